/*
 * Sets up one connection's handler. A 256-entry table maps message types to member handlers, the
 * request ids are bound on the application bus, and a thread takes messages from rxQueue and runs
 * the handler for each. Messages leave through forwardToDriver, which first waits for room in the
 * current relay's queue for this connection. relayWaitedOn records that relay so that stopWaiting
 * can wake the wait.
 */
#include "manager/core/ThreadLogging.h"
#include "manager/hublink/connection/ProtocolHandler.h"

#include <wx/log.h>

#include "manager/events/AppEvents.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/hublink/driver/DriverRelaySlot.h"
#include "manager/hublink/transport/HubMessageType.h"

namespace {

struct RequestBinding {
    int id;
    void (ProtocolHandler::*handler)(wxThreadEvent&);
};

// Each id is bound to its member with this object as the handler, so unbinding must pass the same
// pairs; this table serves both.
const RequestBinding kRequests[] = {
    {ID_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
    {ID_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
    {ID_USE_GROUP, &ProtocolHandler::handlePerformUseGroup},
    {ID_STOP_USING_GROUP, &ProtocolHandler::handlePerformStopUsingGroup},
    {ID_PORT_POWER_CONTROL, &ProtocolHandler::handlePortPowerControl},
    {ID_SEND_HUB_MESSAGE_57, &ProtocolHandler::handleSendHubMessage57},
    {ID_REMOTE_EXEC, &ProtocolHandler::handleRemoteExec},
    {ID_SET_ADMIN_PASSWORD, &ProtocolHandler::handleSetAdminPassword},
    {ID_IGNORE_DEVICE, &ProtocolHandler::handleIgnoreDevice},
    {ID_BIND_WITH_PASSWORD, &ProtocolHandler::handlePerformUseDeviceWithPassword},
    {ID_TOGGLE_EASY_FIND, &ProtocolHandler::handleToggleEasyFind},
};

}  // namespace

ProtocolHandler::ProtocolHandler(Connection& connection_, DriverRelaySlot& driverRelaySlot_)
    : driverRelaySlot(driverRelaySlot_), connection(connection_) {
    // The table is filled and the events are bound before the thread starts, so the thread never
    // reads the table while it is being filled.
    initHandlers();
    bindAppEvents();
    try {
        rxThread = startLoggingThread(&ProtocolHandler::rxThreadRoutine, this);
    } catch (...) {
        // Without this, the bus would keep calling into an object whose construction failed.
        unbindAppEvents();
        throw;
    }
}

ProtocolHandler::~ProtocolHandler() {
    if (rxThread.joinable()) {
        // stopWaiting runs first, so a thread held in a handler's wait is freed to take the null;
        // push never waits for a null.
        stopWaiting();
        enqueue(nullptr);
        rxThread.join();
    }
}

void ProtocolHandler::initHandlers() {
    handlers.fill(nullptr);
    // The listed types go to the relay unchanged; every type left null is logged and dropped by
    // the thread.
    for (uint8_t type : {17, 22, 24, 26, 30, 32, 34, 35, 37, 40, 62})
        handlers[type] = &ProtocolHandler::forwardUnchanged;
    handlers[MSG_DEVICE_UNBIND_ACK] = &ProtocolHandler::handleDeviceUnbindAck;
    handlers[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfoMsg;
    handlers[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessageMsg;
    handlers[MSG_DEVICE_BIND_ACK] = &ProtocolHandler::handleDeviceBindAck;
    handlers[MSG_SERVER_CONFIG_CHANGE] = &ProtocolHandler::handleServerConfigChange;
    handlers[MSG_SERVER_TEXT] = &ProtocolHandler::handleServerTextMsg;
    handlers[MSG_PORT_POWER_ACK] = &ProtocolHandler::handlePowerPortAck;
    handlers[MSG_START_SERVER_ADMIN] = &ProtocolHandler::handleStartServerAdminMsg;
    handlers[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponseMsg;
    handlers[MSG_USE_DEVICE_NOTICE] = &ProtocolHandler::handleUseDeviceNoticeMsg;
    handlers[MSG_GROUP_INFO] = &ProtocolHandler::handleGroupInfoMsg;
    handlers[MSG_GROUP_BIND_ACK] = &ProtocolHandler::handleGroupBindAck;
    handlers[MSG_GROUP_UNBIND_ACK] = &ProtocolHandler::handleGroupUnbindAck;
    handlers[MSG_ISO_BATCH_ACK] = &ProtocolHandler::handleIsoBatchAck;
}

void ProtocolHandler::bindAppEvents() {
    bus = appevents::busTarget();
    // Without a bus, nothing is bound, and eventsBound stays false, so unbindAppEvents does
    // nothing.
    if (!bus) return;
    for (const RequestBinding& r : kRequests) bus->Bind(wxEVT_THREAD, r.handler, this, r.id);
    eventsBound = true;
}

void ProtocolHandler::unbindAppEvents() {
    if (!eventsBound) return;
    for (const RequestBinding& r : kRequests) bus->Unbind(wxEVT_THREAD, r.handler, this, r.id);
    eventsBound = false;
}

void ProtocolHandler::enqueue(HubMessage* message) { rxQueue.push(message); }

void ProtocolHandler::stopWaiting() {
    // closing is set before the waits are woken, so each woken wait can see it.
    closing = true;
    rxQueue.stop();
    eventQuota->stop();
    std::shared_ptr<ClientDriver> relay;
    {
        std::lock_guard<std::mutex> guard(relayWaitLock);
        // Copied under the lock and woken outside it; the copy keeps the relay alive even if
        // forwardToDriver resets relayWaitedOn meanwhile.
        relay = relayWaitedOn;
    }
    if (relay) relay->wakeRoomWaiters();
}

void ProtocolHandler::join() {
    if (rxThread.joinable()) rxThread.join();
}

void ProtocolHandler::rxThreadRoutine() {
    while (true) {
        HubMessagePtr msg(rxQueue.take());
        if (!msg) return;
        const Handler handler = handlers[msg->type];
        if (handler) {
            (this->*handler)(std::move(msg));
        } else {
            // The message is freed as msg leaves scope.
            wxLogError("(HubProtocolHandler) no handler function for msg %d", int(msg->type));
        }
    }
}

bool ProtocolHandler::forwardToDriver(HubMessagePtr message) {
    const int connectionId = connection.getConnectionId();
    // Waits outside the slot's lock, which the event loop takes to change relays.
    if (std::shared_ptr<ClientDriver> relay = driverRelaySlot.get()) {
        {
            std::lock_guard<std::mutex> guard(relayWaitLock);
            // Published before waiting, so that stopWaiting can wake this very wait.
            relayWaitedOn = relay;
        }
        relay->waitForRoom(connectionId, closing);
        std::lock_guard<std::mutex> guard(relayWaitLock);
        relayWaitedOn.reset();
    }
    // The relay comes with the first device used; until then answers go nowhere.
    // Through the slot: a relay whose driver session ended hands what it carries
    // on to the next one, and a bind record must reach one or the other.
    return driverRelaySlot.queueToDriver(std::move(message), connectionId);
}

bool ProtocolHandler::hasLength(const HubMessage& msg, uint32_t minimum, const char* text) {
    // For example, a minimum of 7 with a 5-byte payload returns false, logging text if it is
    // given.
    if (msg.payloadLength >= minimum) return true;
    if (text) wxLogError("%s", text);
    return false;
}
