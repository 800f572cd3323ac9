// Fuzz target: the command interpreter's parsing and dispatch, in-process. The
// first byte is the caller's access flags, the rest the request bytes as a pipe
// message brings them, decoded as the pipe server decodes them.
// Every request gets a reply; the comma rule, the request split and the address
// parsers keep their invariants; events the words post are dispatched and dropped.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "manager/events/Utf8Text.h"
#include "manager/service/IPCServer.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"

namespace {

class FuzzApplication : public FakeApplication {
public:
    int getConnectionIdForHub(const wxString& hub, int) override {
        if (hub.CmpNoCase("RQ17-Hub") == 0) return 1;
        if (hub.CmpNoCase("lab.hub.2") == 0) return 65535;
        return -1;
    }
};

class FuzzServer : public IPCServer {
public:
    using IPCServer::IPCServer;
    bool start() override { return true; }
};

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static BusRecorder bus;
    static FuzzApplication app;
    static FuzzServer service(app, true);
    static FuzzServer desktop(app, false);

    const int access = data[0] & 3;
    const wxString request = Utf8Text::decode(reinterpret_cast<const char*>(data + 1), size - 1);

    // The comma rule: no piece holds a comma, and none is produced after the last
    // character that is not a comma.
    const std::vector<wxString> pieces = IPCServer::splitAtCommas(request);
    check(request.empty() == pieces.empty());
    for (const wxString& p : pieces) check(p.Find(',') == wxNOT_FOUND);
    if (pieces.size() > 1) check(!pieces.back().empty());

    const IpcCommand command = IPCServer::parseRequest(request);
    check(command.word == command.word.Upper());
    for (const wxString* part : {&command.word, &command.arg1, &command.arg2, &command.arg3, &command.text})
        check(IPCServer::trimAscii(*part) == *part);

    // Each argument as an address, as the device and group words read them.
    for (const wxString* arg : {&command.word, &command.arg1, &command.arg2}) {
        unsigned address = 0;
        int connectionId = -1;
        if (service.parseDeviceAddress(*arg, &address, &connectionId)) check(connectionId >= 0 && connectionId <= 65535);
        int group = 0;
        connectionId = -1;
        if (service.parseGroupAddress(*arg, &group, &connectionId))
            check(group >= 1 && group <= 255 && connectionId >= 0 && arg->Find('.') != wxNOT_FOUND);
    }

    const wxString reply = (data[0] & 4 ? desktop : service).interpret(request, access);
    if (access == 0 && command.word != "IS SERVICE") check(reply == "ERROR: Invalid access for action");
    bus.dispatch();
    bus.events.clear();
    return 0;
}
