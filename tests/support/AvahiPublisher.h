#pragma once
// An announcement on the private avahi-daemon of scripts/with-avahi, made with
// avahi-publish and withdrawn when the object goes (or on withdraw()).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

class AvahiPublisher {
public:
    // A hub: the service "_velmora._tcp" on this machine's name, with "SN=<serial>".
    static AvahiPublisher hub(const std::string& name, int port, const std::string& serial);
    // A host name with one address, without the reverse entry.
    static AvahiPublisher address(const std::string& hostName, const std::string& address);

    AvahiPublisher(AvahiPublisher&&) = default;
    ~AvahiPublisher();

    // Starts avahi-publish and waits until the daemon has established the entry.
    bool start(std::chrono::milliseconds deadline = testenv::kPatience);
    void withdraw();

private:
    explicit AvahiPublisher(std::vector<std::string> argv);

    std::vector<std::string> argv_;
    std::string errPath_;
    std::unique_ptr<testenv::ChildProcess> process_;
};
