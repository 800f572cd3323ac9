// Fuzz target of the decoders of hub messages: the login answer, the device and
// group records, the answers to group binds and unbinds, the hub's configuration
// change, message and text (with the rendering that takes a hub's texts into the
// log), the isochronous batch answer that is rebuilt for the driver, and the
// local answer to an isochronous transfer. The input is one whole
// message; its length field is made to match the input, as the frame reader
// guarantees for every message it hands on. Every decoder sees every input: the
// connection and its protocol handler pick them by the type byte, which a hub
// sets as it likes.

#include <wx/init.h>
#include <wx/log.h>

#include <cstdint>
#include <cstring>

#include "manager/core/VisibleText.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"
#include "manager/hublink/transport/HubMessage.h"
#include "manager/hublink/connection/ProtocolHandler.h"
#include "manager/events/ServerConfigChangedEvent.h"

namespace {

class DiscardLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { (void)msg.length(); }
};

// Reads every byte of a result, so that the sanitizer sees any read past its end.
uint32_t touch(const HubMessage* msg) {
    uint32_t sum = 0;
    if (!msg) return sum;
    for (uint64_t i = 0; i < msg->totalSize(); ++i) sum += msg->bytes()[i];
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static wxInitializer wx;
    static bool quiet = (delete wxLog::SetActiveTarget(new DiscardLog), true);
    (void)quiet;
    if (size < HubMessage::kHeaderSize || size > (1u << 20)) return 0;
    HubMessagePtr msg(HubMessage::copyOf(data, static_cast<uint32_t>(size)));
    if (!msg) return 0;
    msg->payloadLength = static_cast<uint32_t>(size - HubMessage::kHeaderSize);

    Connection::LoginAnswer login;
    if (Connection::readLoginAnswer(*msg, &login))
        (void)(login.serverName.length() + VisibleText::of(login.serverSerial).length() + login.modelName.length() +
               login.interfaceName.length() + login.buildstring.length());
    ServerConfigChangedEvent config;
    if (ProtocolHandler::readServerConfigChange(*msg, &config))
        (void)(config.serverName.length() + config.serverSerial.length());
    wxString text;
    if (ProtocolHandler::readServerMessage(*msg, &text)) (void)VisibleText::of(text).length();
    if (ProtocolHandler::readServerText(*msg, &text)) (void)VisibleText::of(text).length();
    ProtocolHandler::GroupAnswer groupAnswer;
    (void)ProtocolHandler::readGroupBindAck(*msg, &groupAnswer);
    (void)ProtocolHandler::readGroupUnbindAck(*msg, &groupAnswer);

    DeviceEvent device;
    if (ProtocolHandler::readDeviceRecord(*msg, &device)) (void)device.vendor.length();
    GroupEvent group;
    if (ProtocolHandler::readGroupRecord(*msg, &group)) (void)group.nickname.length();

    const char* why = nullptr;
    HubMessagePtr batch(ProtocolHandler::rebuildIsoBatch(*msg, &why));
    volatile uint32_t sink = touch(batch.get());
    HubMessagePtr answer(Connection::buildLocalIsoAnswer(*msg));
    sink = sink + touch(answer.get());
    (void)sink;
    return 0;
}
