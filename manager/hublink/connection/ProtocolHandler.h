#pragma once
// The dispatcher of one hub connection's messages and the sender of the user's
// requests to that hub.
//
// Inbound: the connection's receive thread enqueues every hub message that the
// connection does not answer itself; the handler's own thread takes them one at a
// time, in arrival order, and calls the handler registered for the message's type
// (ProtocolHandlerMessages.cpp). Outbound: eleven request ids of the event bus are
// bound on the application object; each request names a connection, and the
// handler of that connection builds the hub message and queues it on the
// connection (ProtocolHandlerRequests.cpp). Every request travels on to the other
// connections' handlers.
//
// Whoever takes a message from the queue owns it: the type's handler frees it or
// hands it to the driver relay.
//
// One hub's backlog is bounded along the whole way its messages go: the receive
// queue, the events posted for the application (an EventQuota shared with the
// connection's receive thread) and the driver relay's queue for this connection.
// Where one is full the thread before it waits, down to the receive thread, which
// then reads nothing more from the hub: TCP holds the hub back, and nothing it
// sent is dropped or reordered. stopWaiting ends every such wait for the close.

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "manager/events/EventQuota.h"
#include "manager/hublink/connection/HubMessageQueue.h"
#include "manager/hublink/transport/HubMessage.h"
#include "platform/Thread.h"

class ClientDriver;
class Connection;
class DriverRelaySlot;
class DeviceEvent;
class GroupEvent;
class ServerConfigChangedEvent;

class ProtocolHandler : public wxObject {
public:
    // Binds the request ids on the application event bus and starts the thread.
    // Event-loop thread. A thread that cannot be started throws
    // std::system_error, the bindings undone.
    ProtocolHandler(Connection& connection, DriverRelaySlot& driverRelaySlot);
    // unbindAppEvents and join must have run before (the connection's close does
    // both); a thread still running is asked to end and joined here.
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Queues a received message, which the handler takes over; null ends the
    // thread. Waits while the receive queue is full (see above), until
    // stopWaiting. Any thread.
    void enqueue(HubMessage* message);
    // Event-loop thread.
    void unbindAppEvents();
    // The close: no wait for room goes on or begins, in the receive queue, for the
    // events or in the driver relay, so that the receive thread and the handler's
    // thread end at once. Any thread, before the join.
    void stopWaiting();
    // Waits for the thread to end; never from the handler's own thread.
    void join();

    // The bounds of one hub's backlog: the receive queue admits a message while it
    // holds fewer than kMaxQueuedMessages and fewer than kMaxQueuedBytes (a record
    // flood fills it by count, large transfer answers by bytes); at most
    // kMaxPendingEvents of the connection's events wait on the bus. Large enough
    // that both sides run in long batches, small enough that the bus drains in a
    // few milliseconds.
    static constexpr size_t kMaxQueuedMessages = 1024;
    static constexpr uint64_t kMaxQueuedBytes = 8u << 20;
    static constexpr size_t kMaxPendingEvents = 1024;

    // The application events of this connection's hub messages go through here.
    EventQuota& events() { return *eventQuota; }
    const HubMessageQueue& receiveQueue() const { return rxQueue; }

    // The most devices one hub may report at once: a hub has at most 32 ports (a
    // group's port mask is 32 bits), and a USB bus behind a port at most 127
    // devices (its addresses are 7 bits). Records of further devices are dropped,
    // with one log line per link: a hub that reports more cannot be a hub, and
    // every record costs the event loop and every text of the command channel.
    static constexpr size_t kMaxDevices = 32 * 127;

    // Hands a message to the driver relay with this connection's id, or frees it
    // when no relay exists (false).
    bool forwardToDriver(HubMessagePtr message);

    // Type 68: the MD5 of the password's UTF-8 bytes in 32 lower-case hexadecimal
    // characters. The caller owns the message.
    static HubMessage* buildUseDeviceWithPasswordMsg(uint32_t address, const wxString& password);

    // --- decoders of the hub's messages (ProtocolHandlerMessages.cpp) ---
    // The fields that a device record (type 19) or a group record (type 78)
    // carries; false when the payload is shorter than the record's minimum.
    static bool readDeviceRecord(const HubMessage& msg, DeviceEvent* out);
    static bool readGroupRecord(const HubMessage& msg, GroupEvent* out);
    // The answer to a group bind (type 80) or unbind (type 82): the hub's result
    // and the group's number; false when the payload is shorter than 7 (bind) or 5
    // (unbind) bytes.
    struct GroupAnswer {
        int32_t result = 0;
        uint8_t group = 0;
    };
    static bool readGroupBindAck(const HubMessage& msg, GroupAnswer* out);
    static bool readGroupUnbindAck(const HubMessage& msg, GroupAnswer* out);
    // The hub's name, serial number and easy-find state of a configuration change
    // (type 44); the connection id is left as it is. False when the payload is
    // shorter than 169 bytes.
    static bool readServerConfigChange(const HubMessage& msg, ServerConfigChangedEvent* out);
    // The text of a hub message (type 27, from offset 33) or of a hub text (type
    // 48, from offset 65 after two identifiers). Either ends at the message's last
    // byte at the latest, which is never part of it. False without a payload
    // (type 27) or with fewer than 33 payload bytes (type 48).
    static bool readServerMessage(const HubMessage& msg, wxString* text);
    static bool readServerText(const HubMessage& msg, wxString* text);
    // The isochronous result message (type 40) that a batch answer (type 83)
    // becomes, owned by the caller; null with the reason in *why when a count or
    // length of the batch does not fit the message.
    static HubMessage* rebuildIsoBatch(const HubMessage& batch, const char** why);

    // --- request handlers (event-loop thread; ProtocolHandlerRequests.cpp) ---
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handlePerformUseGroup(wxThreadEvent& event);
    void handlePerformStopUsingGroup(wxThreadEvent& event);
    void handlePortPowerControl(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handlePerformUseDeviceWithPassword(wxThreadEvent& event);
    void handleToggleEasyFind(wxThreadEvent& event);
    void handleSendHubMessage57(wxThreadEvent& event);
    void handleRemoteExec(wxThreadEvent& event);
    void handleSetAdminPassword(wxThreadEvent& event);

private:
    using Handler = void (ProtocolHandler::*)(HubMessagePtr);

    void initHandlers();
    void bindAppEvents();
    void rxThreadRoutine();

    // --- message handlers (the handler's thread; ProtocolHandlerMessages.cpp) ---
    void handleDeviceInfoMsg(HubMessagePtr msg);
    void handleGroupInfoMsg(HubMessagePtr msg);
    void handleDeviceBindAck(HubMessagePtr msg);
    void handleDeviceUnbindAck(HubMessagePtr msg);
    void handleGroupBindAck(HubMessagePtr msg);
    void handleGroupUnbindAck(HubMessagePtr msg);
    void handlePowerPortAck(HubMessagePtr msg);
    void handleServerConfigChange(HubMessagePtr msg);
    void handleServerMessageMsg(HubMessagePtr msg);
    void handleServerTextMsg(HubMessagePtr msg);
    void handleStartServerAdminMsg(HubMessagePtr msg);
    void handleRemoteExecResponseMsg(HubMessagePtr msg);
    void handleUseDeviceNoticeMsg(HubMessagePtr msg);
    void handleIsoBatchAck(HubMessagePtr msg);
    void forwardUnchanged(HubMessagePtr msg) { forwardToDriver(std::move(msg)); }

    // False (logged with text when it is not null) when the payload is shorter
    // than minimum.
    static bool hasLength(const HubMessage& msg, uint32_t minimum, const char* text);
    // Sends a header-only request to this connection's hub.
    void sendRequest(uint8_t type, uint32_t address);
    void sendBytes(uint8_t type, const std::vector<uint8_t>& bytes);

    // The addresses of the devices the hub reports now; the handler's thread only.
    // (Group records need no such bound: a group number is one byte.)
    std::unordered_set<uint32_t> deviceAddresses;
    bool deviceBoundLogged = false;

    std::array<Handler, 256> handlers{};
    HubMessageQueue rxQueue{kMaxQueuedMessages, kMaxQueuedBytes};
    std::shared_ptr<EventQuota> eventQuota = EventQuota::create(kMaxPendingEvents);
    // Set by stopWaiting; the relay's wait for room reads it under its own lock.
    std::atomic<bool> closing{false};
    // The relay whose room the handler's thread waits for, so that stopWaiting can
    // wake that wait; relayWaitLock guards it.
    std::mutex relayWaitLock;
    std::shared_ptr<ClientDriver> relayWaitedOn;
    DriverRelaySlot& driverRelaySlot;
    Connection& connection;
    wxEvtHandler* bus = nullptr;  // the application object the requests are bound on
    bool eventsBound = false;
    platform::Thread rxThread;
};
