#pragma once
// The driver side of the relay tests, as a process: the stand-in (driversim) or
// the real driver in its host (velm3hc), each serving the device interface in the
// test's $VELM_DEVICE_DIR. Both show the messages the manager wrote to them in the
// same form, so that one test checks either; what only one of them can do is
// reached through standIn() or host().
//
// Threads: one test thread uses a peer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DriverHostProcess.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/TestEnv.h"

class DriverPeer {
public:
    enum class Kind { StandIn, RealDriver };

    // version: the driver version the stand-in's login answers carry (the real
    // driver has its own).
    static std::unique_ptr<DriverPeer> make(Kind kind, int version = 3);
    static std::string name(Kind kind) { return kind == Kind::StandIn ? "driversim" : "velm3hc"; }

    virtual ~DriverPeer() = default;
    virtual Kind kind() const = 0;
    // Starts the process and waits until it serves the interface.
    virtual bool start() = 0;
    // Ends the process: the driver goes away.
    virtual void stop() = 0;
    // One line per message written to the driver, oldest first:
    //   msg type=<t> address=<a> length=<L> size=<33 + L> requestId=<r> requestClass=<c>
    //       [connection=<c> hubaddress=<h>, for a bind] ... bytes=<the first bytes, hex>
    virtual std::vector<std::string> messages() = 0;
    // The process's log, for a failure's message.
    virtual std::string text() = 0;

    virtual DriverSimProcess* standIn() { return nullptr; }
    virtual testenv::DriverHostProcess* host() { return nullptr; }

    // Messages holding every fragment.
    size_t count(const std::vector<std::string>& fragments);
    bool waitFor(const std::vector<std::string>& fragments,
                 std::chrono::milliseconds deadline = testenv::kPatience);
    // "type" or "type:address" of each message, in order.
    std::vector<int> types();
    std::vector<std::string> typesAndAddresses();
};
