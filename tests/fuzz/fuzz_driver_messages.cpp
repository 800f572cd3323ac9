// Fuzz target of the driver's messages as the relay reads them. The first input
// byte picks the hub version of the connection the message maps to; the rest is
// one message exactly as the driver's read control delivered it, length field
// unchanged: the relay checks 33 + L against the bytes before it goes further.
// The same bytes also go the other way, as a message written to the driver, so the
// bind record's fields are written only where the message has room for them, and
// as a hub's answer queued for the driver, which the relay may keep a copy of.

#include <wx/init.h>
#include <wx/log.h>

#include <cstdint>
#include <cstring>

#include "manager/hublink/driver/ClientDriver.h"
#include "manager/hublink/driver/DriverMessages.h"
#include "tests/support/FakeApplication.h"

namespace {

class DiscardLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { (void)msg.length(); }
};

class Relay : public ClientDriver {
public:
    using ClientDriver::ClientDriver;
    bool start(Application&) override { return true; }
    void stop() override {}
};

struct Links : HubLinks {
    drivermsg::HubVersion version;
    volatile uint32_t sink = 0;
    bool hubVersion(int, drivermsg::HubVersion& v) override {
        v = version;
        return true;
    }
    void send(int, HubMessagePtr m) override {
        for (uint64_t i = 0; i < m->totalSize(); ++i) sink = sink + m->bytes()[i];
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static wxInitializer wx;
    static bool quiet = (delete wxLog::SetActiveTarget(new DiscardLog), true);
    static FakeApplication app;
    (void)quiet;
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    Relay relay(app);
    Links links;
    links.version = {mode & 3, 7 + ((mode >> 2) & 3), (mode >> 4) & 7};
    relay.setHubLinks(&links);
    // A few devices in the table, so that expansion finds some of them.
    for (uint32_t d = 0; d < uint32_t(mode & 7); ++d) relay.compressAddress(0x10000 * (d + 1), 1 + int(d & 1));

    (void)drivermsg::loginAnswerVersion(data, size);
    (void)drivermsg::assignedPort(data, size);
    if (!drivermsg::wholeMessage(data, size, nullptr)) return 0;

    HubMessagePtr toDriver(HubMessage::copyOf(data, uint32_t(size)));
    if (toDriver) (void)relay.prepareForDriver(*toDriver, 1, nullptr);
    // Queued as a hub's answer: a bind record is kept for a later session of the
    // driver, an unbind answer forgets it.
    if (HubMessage* queued = HubMessage::copyOf(data, uint32_t(size))) relay.queueToDriver(queued, 1);
    for (auto& carried : relay.takeCarriedDevices()) (void)relay.prepareForDriver(*carried.bindRecord, 1, nullptr);

    HubMessage* fromDriver = HubMessage::copyOf(data, uint32_t(size));
    if (!fromDriver) return 0;
    int connection = ClientDriver::kNoConnection;
    if (fromDriver->type != drivermsg::kHubLoginAck && fromDriver->type != drivermsg::kHubLogoutAck) {
        uint32_t address = fromDriver->address;
        connection = relay.expandAddress(address);
        fromDriver->address = address;
    }
    relay.handleDriverRxMsg(fromDriver, connection);
    return 0;
}
