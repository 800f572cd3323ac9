#pragma once
// The client-driver relay: carries device traffic between the hub connections and
// the virtual host-controller driver. Created by the application on first need.
//
// The base holds everything that does not depend on how the driver is reached:
// the local address table (the driver knows a device by one byte, the manager by
// its connection id and 32-bit hub address), the queue of messages for the driver,
// the dispatch of the driver's messages by type, and the set of devices bound in
// the driver. It takes part in the stop sequence: it answers ID_STOP_CLIENT_DRIVER
// on the application object by stopping the relay and handing the stop on to the
// connection manager, so every relay stops the same way.
//
// Held by shared ownership (DriverRelaySlot): its last owner may be a connection
// thread, so its destruction needs no thread of its own; the threads it runs have
// ended before (its stop, or its failed start).
//
// Threads: queueToDriver from any thread (connections, protocol handlers) under
// txLock_; the write thread takes from the queue and calls compressAddress,
// releaseConnectionAddresses, takeBoundDevices and noteWritten; the read thread
// calls expandAddress and handleDriverRxMsg (and through it HubLinks::send and
// notePortAssignment); the event-loop thread runs the bound handlers. Locks:
// openDevicesLock_ may be held while txLock_ is taken, never the other way;
// addressLock_ and carriedLock_ are never held with another of these locks.

#include <wx/event.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "manager/hublink/driver/DriverMessages.h"
#include "manager/hublink/transport/HubMessage.h"

class Application;

// How the relay reaches the hub connections; the connection side implements it.
class HubLinks {
public:
    virtual ~HubLinks() = default;
    // The hub version of a live connection; false when there is none.
    virtual bool hubVersion(int connectionId, drivermsg::HubVersion& version) = 0;
    // Sends on the connection, which takes the message over; without a live
    // connection the message is freed.
    virtual void send(int connectionId, HubMessagePtr message) = 0;
};

class ClientDriver {
public:
    // Connection id of messages that belong to no connection.
    static constexpr int kNoConnection = 0xFFFF;
    static constexpr int kFirstLocalAddress = 4;
    static constexpr int kLastLocalAddress = 254;

    // A message waiting for the driver, with the connection it belongs to.
    struct TxRecord {
        HubMessagePtr message;
        int connectionId = -1;
    };

    // Binds ID_STOP_CLIENT_DRIVER and ID_CONNECTION_EVENT on the application object.
    explicit ClientDriver(Application& application);
    virtual ~ClientDriver();
    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    // Opens the driver and logs in; false when the driver cannot be used.
    virtual bool start(Application& application) = 0;
    // Unbinds every bound device, logs out and ends the relay's threads.
    virtual void stop() = 0;
    // How many devices are bound in the driver now.
    virtual int getBoundDeviceCount();
    // True once the driver's session has ended under the relay without a stop
    // (its interface closed, its final answer read, a write that failed): nothing
    // reaches the driver through it any more, and a new relay must open it again.
    virtual bool hasEnded() { return false; }
    // True once another manager's login has taken the driver's session from this
    // relay (the driver said so at a read, or refused a write): nothing this relay
    // would write can plug a device any more, and it must not log in again on its
    // own, which would take the session back from the other manager. It stays so
    // until the program restarts.
    virtual bool wasTaken() { return false; }

    // A device the hub has bound to this client through the relay: the hub's bind
    // record as it came, so that a new session of the driver can plug the device in
    // again after this one ended under it.
    struct CarriedDevice {
        int connectionId = 0;
        uint32_t hubAddress = 0;
        HubMessagePtr bindRecord;
        // The driver placed the device on a port (it may have been unplugged
        // under the relay since). Otherwise the record was still on its way, the
        // driver refused it, or it had no port for the device.
        bool plugged = false;
    };
    // Takes out every device the relay carries (bound, or its bind record still on
    // its way to the driver), in ascending order of connection id and hub address.
    std::vector<CarriedDevice> takeCarriedDevices();
    bool carriesDevices();
    // Whether the relay carries that device (any thread).
    bool carries(int connectionId, uint32_t hubAddress);
    // Whether the driver placed that device on a port (its port assignment came),
    // and no unbind of it has been written since (any thread).
    bool plugs(int connectionId, uint32_t hubAddress);

    // Queues a message for the driver on behalf of a connection (any thread). The
    // relay owns the message from then on.
    virtual void queueToDriver(HubMessage* message, int connectionId);
    // The write thread's take: waits until a record is queued; the caller owns it.
    TxRecord driverTxBlockingTake();

    // What the relay holds for the driver on behalf of one connection is bounded:
    // only a hub that sends answers nobody asked for fills it, while the driver
    // takes one message at a time. Whoever forwards a hub's messages waits for room
    // first (outside the slot's lock); a full connection waits until half of it has
    // been written, so that forwarding and writing run in batches.
    static constexpr size_t kMaxQueuedPerConnection = 1024;
    static constexpr uint64_t kMaxQueuedBytesPerConnection = 32u << 20;
    // Returns once the connection has room, once giveUp is set (then call
    // wakeRoomWaiters), or at once while no write thread runs to make room.
    void waitForRoom(int connectionId, const std::atomic<bool>& giveUp);
    void wakeRoomWaiters();
    // The most messages the relay has held for one connection at once.
    size_t mostQueuedForOneConnection();

    // The read thread hands over every message from the driver, its address field
    // already expanded; the relay owns it from then on.
    void handleDriverRxMsg(HubMessage* message, int connectionId);

    // The local address of a device, given at its first use; 0 when none is left
    // ("Internal error, out of addresses!" is logged). With take false, only an
    // address the device has already: 0, and nothing logged, when it has none.
    uint8_t compressAddress(uint32_t hubAddress, int connectionId, bool take = true);
    // Rewrites a local address into the device's hub address; returns the
    // connection id (0, which no connection has, for a free or unknown slot).
    int expandAddress(uint32_t& addressField);
    void releaseConnectionAddresses(int connectionId);

    // The write thread's step before writing: the address field takes the local
    // address and a bind record gets the connection id and hub address in its
    // fields. False when the message must not reach the driver: no local address is
    // left (a message with address 0 would plug a port for no device), or a bind
    // record too short for its fields. Only a bind record takes a new address; a
    // bind record that gets none is no longer carried, and the application lets
    // its device go (ID_DEVICE_NOT_PLACED).
    bool prepareForDriver(HubMessage& message, int connectionId, uint32_t* hubAddress);

    // The write thread reports each message the driver took: a bind adds the device
    // to the bound set, an unbind removes it.
    void noteWritten(uint8_t type, int connectionId, uint32_t hubAddress);
    // The read thread reports the driver's port assignment of a device it carries:
    // on port 0 (none of its speed was free) the application lets the device go
    // (ID_DEVICE_NOT_PLACED); on any other the device is in use here, and the
    // application hears of it (ID_DEVICE_PLUGGED).
    void notePortAssignment(int connectionId, uint32_t hubAddress, uint32_t port);

    // Removes a connection's devices (every device with kAnyConnection) from the
    // bound set; their connection ids and hub addresses, in ascending order.
    static constexpr int kAnyConnection = -2;
    std::vector<std::pair<int, uint32_t>> takeBoundDevices(int connectionId);

    // The driver's version from its login answer; -1 until that answer arrives.
    int getDriverVersion() const { return driverVersion_.load(); }
    // Waits for the login answer at most `timeout`, or until abandonLoginWait;
    // true once it has come.
    bool waitForLoginAnswer(std::chrono::milliseconds timeout);

    void setHubLinks(HubLinks* links) { hubLinks_ = links; }
    void setTraceMessages(bool on) { traceMessages_ = on; }

    // ID_STOP_CLIENT_DRIVER (no payload): no further stop request reaches this
    // relay, it stops, and ID_STOP_CONNECTION_MANAGER goes on. Not passed on.
    void handleStopRequest(wxThreadEvent& event);
    // ID_CONNECTION_EVENT: a closed connection's bound devices are unbound in the
    // driver, then its local addresses are released. Passed on.
    void handleConnectionEvent(wxThreadEvent& event);

    // Releases the relay's bindings on the bus; safe to call more than once.
    // Event-loop thread: the owner calls it before letting the relay go, so that
    // whichever thread holds the relay last has nothing of the toolkit to undo.
    virtual void unbindEvents();

protected:
    // The driver's port for a bound device (type 56). The base frees it.
    virtual void handlePortAssignment(HubMessage* message, int connectionId);
    // Queues an unbind for every bound device and empties the set (the stop).
    void unbindAll();
    // The driver's session ended under the relay without a stop: the application
    // hears of it on the event loop (ID_DRIVER_SESSION_ENDED). Any thread.
    static void reportSessionEnded();
    // No login answer will come (the session was taken before it): the wait for
    // it ends now.
    void abandonLoginWait();
    // The write thread runs (and so makes room) from setWriterRunning(true) until
    // setWriterRunning(false) as it ends; a wait for room needs it.
    void setWriterRunning(bool running);

    Application& application_;
    std::atomic<int> driverVersion_{-1};

private:
    using Handler = void (ClientDriver::*)(HubMessage*, int);
    void handleHubLoginAck(HubMessage* message, int connectionId);
    void freeMessage(HubMessage* message, int connectionId);
    void forwardToHub(HubMessage* message, int connectionId);
    void forwardConverted(HubMessage* message, int connectionId);
    void callPortAssignment(HubMessage* message, int connectionId);
    void queueLocked(HubMessagePtr message, int connectionId);  // caller holds txLock_
    // Keeps a copy of a bind record, forgets the device at its unbind.
    void noteQueued(const HubMessage& message, int connectionId);

    static uint64_t key(int connectionId, uint32_t hubAddress) {
        return (uint64_t(uint16_t(connectionId)) << 32) | hubAddress;
    }

    std::array<Handler, 255> dispatchTable_{};
    HubLinks* hubLinks_ = nullptr;
    std::atomic<bool> traceMessages_{false};

    // Tells the application that a device the hub bound here cannot be placed,
    // and why. Any thread.
    static void reportNotPlaced(int connectionId, uint32_t hubAddress, const char* why);
    void forget(uint64_t deviceKey);  // no longer carried

    std::mutex openDevicesLock_;
    std::set<uint64_t> openDevices_;
    // Under openDevicesLock_: the devices the driver has placed on a port. Noted by
    // the read thread, which may read a port assignment before the write thread
    // has heard that its bind was taken.
    std::set<uint64_t> placed_;

    // A bind record is some 64 KiB; no more devices can be plugged in than the
    // driver has local addresses for.
    static constexpr size_t kMaxCarried = kLastLocalAddress - kFirstLocalAddress + 1;
    std::mutex carriedLock_;  // never held with another of the relay's locks
    std::map<uint64_t, HubMessagePtr> carried_;

    std::mutex loginLock_;
    std::condition_variable loginAnswered_;
    bool loginWaitAbandoned_ = false;  // under loginLock_

    std::mutex txLock_;
    std::condition_variable txReady_;
    std::deque<TxRecord> txQueue_;
    // Under txLock_: what txQueue_ holds per connection id.
    struct Backlog {
        size_t messages = 0;
        uint64_t bytes = 0;
    };
    std::map<int, Backlog> backlog_;
    size_t mostQueued_ = 0;
    std::condition_variable roomFreed_;
    size_t roomWaiters_ = 0;
    bool writerRunning_ = false;

    std::mutex addressLock_;
    std::array<uint64_t, 255> addressTable_{};  // slot n: key of local address n; 0 free

    wxEvtHandler* boundOn_ = nullptr;
};
