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
// or for one queueToDriver. `stopsLock` guards the stopped uses and is taken with
// no other lock held.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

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

    // Uses of devices that the user stopped while the hub had yet to answer their
    // bind. The application undoes a bind the hub then makes, so its record must
    // not plug the device into the driver on the way: the machine would see a
    // device arrive that the user had already given up. The application marks and
    // clears them on the event-loop thread as the user's requests come; the
    // protocol handler keeps back the bind record of a marked use, and the
    // application takes it with the bind's acknowledgement and decides: let the
    // device go, or, when the user has asked for it again since, hand the record
    // on after all.
    void markStoppedUse(int connectionId, uint32_t address, bool stopped);
    // A connection that is gone takes its marks and kept records with it.
    void forgetStoppedUses(int connectionId);
    // Protocol handler, with a bind record of the hub: true when the device's use
    // was stopped; the slot then keeps the record.
    bool withholdBind(int connectionId, HubMessagePtr& bindRecord);
    // Protocol handler, with the hub's unbind of a device: true when a kept bind
    // record of it was dropped (the hub let go what it bound; neither goes to the
    // driver).
    bool dropWithheldBind(int connectionId, uint32_t address);
    // Event-loop thread, with the bind's acknowledgement: whether withholdBind
    // kept a bind record of the device back, and that record unless the hub's
    // unbind dropped it since.
    struct WithheldBind {
        bool withheld = false;
        HubMessagePtr record;
    };
    WithheldBind takeWithheldBind(int connectionId, uint32_t address);

private:
    mutable std::mutex lock;
    std::shared_ptr<ClientDriver> relay;

    static uint64_t key(int connectionId, uint32_t address) {
        return (uint64_t(uint16_t(connectionId)) << 32) | address;
    }
    struct Withheld {
        unsigned binds = 0;  // acknowledgements still to come with the decision
        HubMessagePtr record;
    };
    std::mutex stopsLock;
    std::set<uint64_t> stoppedUses;
    std::map<uint64_t, Withheld> withheldBinds;
};
