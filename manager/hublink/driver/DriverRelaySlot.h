#pragma once
// Where the application keeps its client-driver relay. The relay comes with the
// first device used and goes again when its start fails or at the teardown, both
// on the event-loop thread, while connection threads (the protocol handlers, the
// local isochronous answers) and queries from other threads read it at any moment.
// A reader therefore holds the relay by shared ownership: a relay taken out of the
// slot lives on until the last reader lets it go.
//
// Threads: set and reset on the event-loop thread only; get and queueToDriver from
// any thread. `lock` guards `relay` and is held only to copy or swap the pointer,
// or for one queueToDriver.

#include <memory>
#include <mutex>

#include "manager/hublink/transport/HubMessage.h"

class ClientDriver;

class DriverRelaySlot {
public:
    DriverRelaySlot() = default;
    ~DriverRelaySlot();
    DriverRelaySlot(const DriverRelaySlot&) = delete;
    DriverRelaySlot& operator=(const DriverRelaySlot&) = delete;

    // The relay, or none; the caller may use it for as long as it holds it.
    std::shared_ptr<ClientDriver> get() const;
    explicit operator bool() const { return get() != nullptr; }

    // Hands a message to the relay in the slot; false when there is none (the
    // message is freed). A relay that set() replaces has had its last message once
    // set() returns: what it still carries can be taken over from it then without
    // losing a device whose bind record was on its way.
    bool queueToDriver(HubMessagePtr message, int connectionId);

    // Puts a relay in, in place of the one there (which is taken out as by reset).
    void set(std::unique_ptr<ClientDriver> relay);
    // Takes the relay out. Its bus bindings are released here, on the event-loop
    // thread, because its last owner may be a connection thread.
    void reset();

private:
    mutable std::mutex lock;
    std::shared_ptr<ClientDriver> relay;
};
