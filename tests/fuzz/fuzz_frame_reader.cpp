// Fuzz target of the frame reader: Transport::readMsg over a byte stream that
// holds the fuzzer's input (frame headers, LZ4 bodies, length fields), read until
// the stream ends or a frame is refused. The stream hands out its bytes in pieces
// whose sizes the input's first byte chooses, so partial reads are covered too.

#include <wx/init.h>
#include <wx/log.h>

#include <cstdint>
#include <cstring>

#include "manager/hublink/transport/HubMessage.h"
#include "manager/hublink/transport/Transport.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/TestTransportOwner.h"

namespace {

// Formats and drops every record, so that the log lines' arguments are exercised.
class DiscardLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { (void)msg.length(); }
};

class MemoryTransport : public Transport {
public:
    MemoryTransport(Application* app, const uint8_t* data, size_t size, size_t piece)
        : Transport(app, "fuzz", 1, false), data(data), size(size), piece(piece) {}

    bool needsConnect() override { return false; }
    wxString connect() override { return wxString(); }
    void shutdown() override {}
    wxString connectSsl() override { return wxString(); }
    wxString checkServerCert(const wxString&) override { return wxString(); }
    wxString getSslPeerInfoString() override { return wxString(); }
    void freeSsl() override {}
    int getSslError(int) override { return 0; }
    int recv(uint8_t* buffer, int length, int* errorKind) override {
        if (offset >= size) {
            *errorKind = 6;  // the peer closed the link
            return -1;
        }
        size_t n = std::min({static_cast<size_t>(length), size - offset, piece});
        std::memcpy(buffer, data + offset, n);
        offset += n;
        return static_cast<int>(n);
    }
    int sslRecv(uint8_t* buffer, int length, int* errorKind) override { return recv(buffer, length, errorKind); }
    int send(const uint8_t*, int length, int*) override { return length; }
    int sslSend(const uint8_t*, int length, int*) override { return length; }
    int getPeerName(sockaddr*, socklen_t*) override { return -1; }
    int lockSend(int*) override { return 1; }
    void unlockSend() override {}
    int lockRecv(int*) override { return 1; }
    void unlockRecv() override {}

private:
    const uint8_t* data;
    size_t size;
    size_t piece;
    size_t offset = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static wxInitializer wx;
    delete wxLog::SetActiveTarget(new DiscardLog);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FakeApplication app;
    static TestTransportOwner owner;
    if (size == 0) return 0;
    // First byte: piece size of the stream (1 to 256 bytes, 0 meaning whole reads).
    const size_t piece = data[0] ? data[0] : SIZE_MAX;
    MemoryTransport transport(&app, data + 1, size - 1, piece);
    transport.setOwner(&owner);
    while (HubMessage* msg = transport.readMsg()) {
        // A message handed over is exactly as long as its header says.
        if (msg->totalSize() < HubMessage::kHeaderSize) __builtin_trap();
        volatile uint8_t last = msg->payloadLength ? msg->payload()[msg->payloadLength - 1] : msg->type;
        (void)last;
        HubMessage::destroy(msg);
    }
    return 0;
}
