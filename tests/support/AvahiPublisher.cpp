/*
 * Builds avahi-publish command lines for a hub service or an address entry, runs them as a
 * background child whose standard error goes to a file of its own, and counts the entry as live
 * once that file shows the daemon's confirmation. Withdrawing stops the child; the destructor does
 * so only while the object still owns its process, which a moved-from publisher no longer does.
 */
#include "tests/support/AvahiPublisher.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "tests/support/TestEnv.h"

namespace {
// Numbers each publisher's stderr file so that publishers never share one; atomic, so increments
// from several threads still give distinct numbers.
std::atomic<int> g_counter{0};
}

AvahiPublisher::AvahiPublisher(std::vector<std::string> argv)
    : argv_(std::move(argv)),
      errPath_(testenv::path("avahi-publish" + std::to_string(++g_counter) + ".stderr")),
      process_(std::make_unique<testenv::ChildProcess>()) {}

AvahiPublisher AvahiPublisher::hub(const std::string& name, int port, const std::string& serial) {
    return AvahiPublisher({"avahi-publish", "-s", name, "_velmora._tcp", std::to_string(port), "SN=" + serial});
}

AvahiPublisher AvahiPublisher::address(const std::string& hostName, const std::string& address) {
    return AvahiPublisher({"avahi-publish", "-a", "-R", hostName, address});
}

AvahiPublisher::~AvahiPublisher() {
    if (process_) withdraw();
}

bool AvahiPublisher::start(std::chrono::milliseconds deadline) {
    if (!process_->start(argv_, testenv::ChildOptions().output({}, errPath_))) return false;
    // Rereads the whole stderr file every 20 ms until the confirmation text appears or the
    // deadline passes; a file not created yet reads as empty.
    return testenv::waitFor(
        [&] {
            std::ifstream in(errPath_);
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find("Established under name") != std::string::npos;
        },
        deadline, std::chrono::milliseconds(20));
}

void AvahiPublisher::withdraw() { process_->stop(); }
