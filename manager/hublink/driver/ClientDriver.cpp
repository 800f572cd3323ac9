#include "manager/hublink/driver/ClientDriver.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/QualifiedAddressPayload.h"

namespace {
// The connection state that ends a connection (its record's last state).
constexpr int32_t kConnectionClosed = 5;
}  // namespace

ClientDriver::ClientDriver(Application& application) : application_(application) {
    for (uint8_t t : {16, 21, 23, 25, 29, 31, 33, 36, 38, 61}) dispatchTable_[t] = &ClientDriver::forwardToHub;
    for (uint8_t t : {39, 53, 54}) dispatchTable_[t] = &ClientDriver::forwardConverted;
    dispatchTable_[drivermsg::kHubLoginAck] = &ClientDriver::handleHubLoginAck;
    dispatchTable_[drivermsg::kHubLogoutAck] = &ClientDriver::freeMessage;
    dispatchTable_[drivermsg::kPortAssignment] = &ClientDriver::callPortAssignment;
    boundOn_ = appevents::busTarget();
    if (boundOn_) {
        boundOn_->Bind(wxEVT_THREAD, &ClientDriver::handleStopRequest, this, ID_STOP_CLIENT_DRIVER);
        boundOn_->Bind(wxEVT_THREAD, &ClientDriver::handleConnectionEvent, this, ID_CONNECTION_EVENT);
    }
}

ClientDriver::~ClientDriver() { unbindEvents(); }

void ClientDriver::unbindEvents() {
    if (boundOn_) {
        boundOn_->Unbind(wxEVT_THREAD, &ClientDriver::handleStopRequest, this, ID_STOP_CLIENT_DRIVER);
        boundOn_->Unbind(wxEVT_THREAD, &ClientDriver::handleConnectionEvent, this, ID_CONNECTION_EVENT);
    }
    boundOn_ = nullptr;
}

void ClientDriver::handleStopRequest(wxThreadEvent&) {
    unbindEvents();
    stop();
    // Only now may the connections close: the relay no longer sends on them.
    appevents::post(ID_STOP_CONNECTION_MANAGER);
}

void ClientDriver::handleConnectionEvent(wxThreadEvent& event) {
    event.Skip();
    if (!appevents::hasPayload<ConnectionEvent>(event)) return;
    const ConnectionEvent record = event.GetPayload<ConnectionEvent>();
    if (record.state != kConnectionClosed) return;
    const int c = record.connectionId;
    {
        std::lock_guard<std::mutex> g(carriedLock_);
        for (auto it = carried_.begin(); it != carried_.end();)
            it = int((it->first >> 32) & 0xFFFF) == c ? carried_.erase(it) : std::next(it);
    }
    std::lock_guard<std::mutex> devices(openDevicesLock_);
    std::lock_guard<std::mutex> tx(txLock_);
    for (auto it = openDevices_.begin(); it != openDevices_.end();) {
        if (int((*it >> 32) & 0xFFFF) == c) {
            queueLocked(drivermsg::deviceUnbind(uint32_t(*it)), c);
            placed_.erase(*it);
            it = openDevices_.erase(it);
        } else {
            ++it;
        }
    }
    // Behind the unbinds: the addresses go only once the driver has unplugged the
    // devices that used them.
    queueLocked(drivermsg::connectionClosed(c), c);
}

void ClientDriver::unbindAll() {
    std::lock_guard<std::mutex> devices(openDevicesLock_);
    std::lock_guard<std::mutex> tx(txLock_);
    for (uint64_t k : openDevices_) queueLocked(drivermsg::deviceUnbind(uint32_t(k)), int((k >> 32) & 0xFFFF));
    openDevices_.clear();
    placed_.clear();
}

void ClientDriver::noteQueued(const HubMessage& message, int connectionId) {
    if (message.type != drivermsg::kDeviceBind && message.type != drivermsg::kDeviceUnbind) return;
    const uint64_t k = key(connectionId, message.address);
    std::lock_guard<std::mutex> g(carriedLock_);
    if (message.type == drivermsg::kDeviceUnbind) {
        carried_.erase(k);
        return;
    }
    if (carried_.size() >= kMaxCarried && !carried_.count(k)) return;
    HubMessagePtr copy(HubMessage::create(message.type, message.payloadLength));
    if (!copy) return;
    std::memcpy(copy->bytes(), message.bytes(), size_t(message.totalSize()));
    carried_[k] = std::move(copy);
}

std::vector<ClientDriver::CarriedDevice> ClientDriver::takeCarriedDevices() {
    std::map<uint64_t, HubMessagePtr> taken;
    {
        std::lock_guard<std::mutex> g(carriedLock_);
        taken.swap(carried_);
    }
    std::vector<CarriedDevice> out;
    for (auto& [k, record] : taken) {
        const int connectionId = int((k >> 32) & 0xFFFF);
        const bool plugged = plugs(connectionId, uint32_t(k));
        out.push_back({connectionId, uint32_t(k), std::move(record), plugged});
    }
    return out;
}

bool ClientDriver::carriesDevices() {
    std::lock_guard<std::mutex> g(carriedLock_);
    return !carried_.empty();
}

bool ClientDriver::carries(int connectionId, uint32_t hubAddress) {
    std::lock_guard<std::mutex> g(carriedLock_);
    return carried_.count(key(connectionId, hubAddress)) != 0;
}

bool ClientDriver::plugs(int connectionId, uint32_t hubAddress) {
    std::lock_guard<std::mutex> g(openDevicesLock_);
    // Placed alone is enough: the driver places only what it took, and its
    // assignment may be read before the write thread hears that it took the bind.
    return placed_.count(key(connectionId, hubAddress)) != 0;
}

void ClientDriver::forget(uint64_t deviceKey) {
    std::lock_guard<std::mutex> g(carriedLock_);
    carried_.erase(deviceKey);
}

void ClientDriver::reportSessionEnded() { appevents::post(ID_DRIVER_SESSION_ENDED); }

void ClientDriver::reportNotPlaced(int connectionId, uint32_t hubAddress, const char* why) {
    appevents::post(ID_DEVICE_NOT_PLACED, AddressConnIdStringPayload(hubAddress, uint16_t(connectionId), why));
}

int ClientDriver::getBoundDeviceCount() {
    std::lock_guard<std::mutex> g(openDevicesLock_);
    return int(openDevices_.size());
}

void ClientDriver::queueLocked(HubMessagePtr message, int connectionId) {
    if (!message) return;
    Backlog& b = backlog_[connectionId];
    ++b.messages;
    b.bytes += message->totalSize();
    mostQueued_ = std::max(mostQueued_, b.messages);
    txQueue_.push_back({std::move(message), connectionId});
    txReady_.notify_one();
}

void ClientDriver::waitForRoom(int connectionId, const std::atomic<bool>& giveUp) {
    std::unique_lock<std::mutex> g(txLock_);
    const auto it = backlog_.find(connectionId);
    if (it == backlog_.end() || !writerRunning_ || giveUp) return;
    if (it->second.messages < kMaxQueuedPerConnection && it->second.bytes < kMaxQueuedBytesPerConnection) return;
    ++roomWaiters_;
    roomFreed_.wait(g, [&] {
        const auto now = backlog_.find(connectionId);
        return giveUp || !writerRunning_ || now == backlog_.end() ||
               (now->second.messages <= kMaxQueuedPerConnection / 2 &&
                now->second.bytes <= kMaxQueuedBytesPerConnection / 2);
    });
    --roomWaiters_;
}

void ClientDriver::wakeRoomWaiters() {
    std::lock_guard<std::mutex> g(txLock_);
    roomFreed_.notify_all();
}

void ClientDriver::setWriterRunning(bool running) {
    std::lock_guard<std::mutex> g(txLock_);
    writerRunning_ = running;
    roomFreed_.notify_all();
}

size_t ClientDriver::mostQueuedForOneConnection() {
    std::lock_guard<std::mutex> g(txLock_);
    return mostQueued_;
}

void ClientDriver::queueToDriver(HubMessage* message, int connectionId) {
    HubMessagePtr owned(message);
    // A hub's message for a device it has not bound to this machine through that
    // link (another client's, one whose bind was kept from the driver, or one the
    // hub made up) has no port to reach: it is dropped here and takes no local
    // address, of which the devices of every hub share one table. An unbind of
    // such a device has no port to empty.
    const bool forADevice = owned && owned->type != drivermsg::kDeviceBind &&
                            (owned->type == drivermsg::kDeviceUnbind || owned->address != 0);
    if (forADevice && connectionId >= 0 && connectionId != kNoConnection && !carries(connectionId, owned->address))
        return;
    const bool bindRecord = owned && owned->type == drivermsg::kDeviceBind;
    if (owned) noteQueued(*owned, connectionId);
    {
        std::lock_guard<std::mutex> g(txLock_);
        queueLocked(std::move(owned), connectionId);
    }
    // A session that ended carrying nothing waits for the next use to be opened
    // again; a device the hub bound since then cannot wait for that: it is plugged
    // into a new session now, or let go. Noted before the test, so that an end
    // reported after it finds the device carried.
    if (bindRecord && hasEnded()) reportSessionEnded();
}

ClientDriver::TxRecord ClientDriver::driverTxBlockingTake() {
    TxRecord record;
    {
        std::unique_lock<std::mutex> g(txLock_);
        txReady_.wait(g, [this] { return !txQueue_.empty(); });
        record = std::move(txQueue_.front());
        txQueue_.pop_front();
        const auto it = backlog_.find(record.connectionId);
        if (it != backlog_.end()) {
            Backlog& b = it->second;
            --b.messages;
            b.bytes -= record.message->totalSize();
            const bool drained = b.messages <= kMaxQueuedPerConnection / 2 && b.bytes <= kMaxQueuedBytesPerConnection / 2;
            if (b.messages == 0) backlog_.erase(it);
            if (roomWaiters_ && drained) roomFreed_.notify_all();
        }
    }
    if (traceMessages_) wxLogMessage("u->d:%02d %02d", int(record.message->type), int(record.message->address));
    return record;
}

void ClientDriver::handleDriverRxMsg(HubMessage* message, int connectionId) {
    HubMessagePtr owned(message);
    if (!owned) return;
    const uint8_t type = owned->type;
    const Handler handler = type < dispatchTable_.size() ? dispatchTable_[type] : nullptr;
    if (!handler) {
        wxLogWarning("ClientDriver no handler function for msg %d", int(type));
        return;
    }
    if (traceMessages_) wxLogMessage("d->u:%02d %02d", int(type), int(owned->address));
    (this->*handler)(owned.release(), connectionId);
}

void ClientDriver::handleHubLoginAck(HubMessage* message, int) {
    HubMessagePtr owned(message);
    const auto version = drivermsg::loginAnswerVersion(owned->bytes(), size_t(owned->totalSize()));
    if (!version) {
        wxLogWarning("ClientDriver login answer of %u payload bytes is too short", unsigned(owned->payloadLength));
        return;
    }
    wxLogInfo("Connected to the %s Driver (Version %d)", "Velmora Manager", *version);
    {
        std::lock_guard<std::mutex> g(loginLock_);
        driverVersion_ = *version;
    }
    loginAnswered_.notify_all();
}

bool ClientDriver::waitForLoginAnswer(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(loginLock_);
    loginAnswered_.wait_for(g, timeout, [this] { return driverVersion_.load() != -1 || loginWaitAbandoned_; });
    return driverVersion_.load() != -1;
}

void ClientDriver::abandonLoginWait() {
    {
        std::lock_guard<std::mutex> g(loginLock_);
        loginWaitAbandoned_ = true;
    }
    loginAnswered_.notify_all();
}

void ClientDriver::freeMessage(HubMessage* message, int) { HubMessage::destroy(message); }

void ClientDriver::forwardToHub(HubMessage* message, int connectionId) {
    HubMessagePtr owned(message);
    if (hubLinks_) hubLinks_->send(connectionId, std::move(owned));
}

void ClientDriver::forwardConverted(HubMessage* message, int connectionId) {
    HubMessagePtr owned(message);
    drivermsg::HubVersion version;
    if (!hubLinks_ || !hubLinks_->hubVersion(connectionId, version)) return;
    owned->type = drivermsg::typeForHub(owned->type, version);
    hubLinks_->send(connectionId, std::move(owned));
}

void ClientDriver::callPortAssignment(HubMessage* message, int connectionId) {
    handlePortAssignment(message, connectionId);
}

void ClientDriver::handlePortAssignment(HubMessage* message, int) { HubMessage::destroy(message); }

uint8_t ClientDriver::compressAddress(uint32_t hubAddress, int connectionId, bool take) {
    const uint64_t k = key(connectionId, hubAddress);
    std::lock_guard<std::mutex> g(addressLock_);
    int firstFree = 0;
    // The whole range is searched: a device keeps its address even when a lower
    // slot has become free since.
    for (int slot = kFirstLocalAddress; slot <= kLastLocalAddress; ++slot) {
        if (addressTable_[slot] == k) return uint8_t(slot);
        if (!firstFree && addressTable_[slot] == 0) firstFree = slot;
    }
    if (!take) return 0;
    if (firstFree) {
        addressTable_[firstFree] = k;
        return uint8_t(firstFree);
    }
    wxLogError("Internal error, out of addresses!");
    return 0;
}

int ClientDriver::expandAddress(uint32_t& addressField) {
    const unsigned slot = addressField & 0xFF;
    uint64_t k = 0;
    if (slot >= unsigned(kFirstLocalAddress) && slot <= unsigned(kLastLocalAddress)) {
        std::lock_guard<std::mutex> g(addressLock_);
        k = addressTable_[slot];
    }
    addressField = uint32_t(k);
    return int((k >> 32) & 0xFFFF);
}

void ClientDriver::releaseConnectionAddresses(int connectionId) {
    std::lock_guard<std::mutex> g(addressLock_);
    for (int slot = kFirstLocalAddress; slot <= kLastLocalAddress; ++slot)
        if (addressTable_[slot] && int((addressTable_[slot] >> 32) & 0xFFFF) == connectionId) addressTable_[slot] = 0;
}

std::vector<std::pair<int, uint32_t>> ClientDriver::takeBoundDevices(int connectionId) {
    std::vector<std::pair<int, uint32_t>> out;
    std::lock_guard<std::mutex> g(openDevicesLock_);
    for (auto it = openDevices_.begin(); it != openDevices_.end();) {
        const int c = int((*it >> 32) & 0xFFFF);
        if (connectionId == kAnyConnection || c == connectionId) {
            out.emplace_back(c, uint32_t(*it));
            placed_.erase(*it);
            it = openDevices_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void ClientDriver::noteWritten(uint8_t type, int connectionId, uint32_t hubAddress) {
    if (type != drivermsg::kDeviceBind && type != drivermsg::kDeviceUnbind) return;
    std::lock_guard<std::mutex> g(openDevicesLock_);
    const uint64_t k = key(connectionId, hubAddress);
    if (type == drivermsg::kDeviceBind) {
        openDevices_.insert(k);
    } else {
        openDevices_.erase(k);
        placed_.erase(k);
    }
}

void ClientDriver::notePortAssignment(int connectionId, uint32_t hubAddress, uint32_t port) {
    // The unbind of the device is on its way already (or it was never ours): what
    // the driver says of its bind decides nothing any more.
    if (!carries(connectionId, hubAddress)) return;
    // Only now is a use of the device done: the hub's bind alone plugs nothing in,
    // and a record the driver refuses (its session taken), never gets, or can
    // place on no port would leave the device bound at the hub for nothing.
    if (port == 0) {
        reportNotPlaced(connectionId, hubAddress, "the virtual host controller has no free port of its speed");
        return;
    }
    {
        std::lock_guard<std::mutex> g(openDevicesLock_);
        placed_.insert(key(connectionId, hubAddress));
    }
    appevents::post(ID_DEVICE_PLUGGED, QualifiedAddressPayload(hubAddress, uint16_t(connectionId)));
}

bool ClientDriver::prepareForDriver(HubMessage& message, int connectionId, uint32_t* hubAddress) {
    const uint32_t a = message.address;
    if (hubAddress) *hubAddress = a;
    if (message.type == drivermsg::kDeviceBind && message.totalSize() < drivermsg::kBindMinimumSize) {
        wxLogError("ClientDriver bind record of %u payload bytes is too short, need %u", unsigned(message.payloadLength),
                   unsigned(drivermsg::kBindMinimumSize - HubMessage::kHeaderSize));
        return false;
    }
    if (a != 0) {
        // Only the bind record gives a device its address: whatever else comes for
        // a device without one belongs to a bind that got none, and is dropped.
        const bool bind = message.type == drivermsg::kDeviceBind;
        const uint8_t local = compressAddress(a, connectionId, bind);
        if (local == 0) {
            if (bind) {
                // Nothing of it reaches the driver, not even the hub's unbind.
                forget(key(connectionId, a));
                reportNotPlaced(connectionId, a, "no local address is left for it");
            }
            return false;
        }
        message.address = local;
    }
    if (message.type == drivermsg::kDeviceBind) {
        const uint16_t c = uint16_t(connectionId);
        std::memcpy(message.bytes() + drivermsg::kBindConnectionIdOffset, &c, 2);
        std::memcpy(message.bytes() + drivermsg::kBindHubAddressOffset, &a, 4);
    }
    return true;
}
