#pragma once
// The host's test-control socket: tests and tools outside the process ask it
// about the host and, later, drive the USB stack stand-in through it. One command
// line per connection, answered with one line ("ok ..." or "error <why>"). Only
// root and the host's own user are served (SO_PEERCRED), as on the device interface.
//
// Threads: one thread accepts and answers, one client at a time; stop() wakes and
// joins it. The handler runs on that thread.

#include <functional>
#include <string>
#include <thread>

namespace drvhost {

class TestControl {
public:
    using Handler = std::function<std::string(const std::string& line)>;
    using Log = std::function<void(const std::string&)>;

    TestControl(std::string path, Handler handler, Log log);
    ~TestControl();  // stop()
    TestControl(const TestControl&) = delete;
    TestControl& operator=(const TestControl&) = delete;

    bool start(std::string* why);
    void stop();

private:
    void run();
    void serve(int fd);

    const std::string path_;
    const Handler handler_;
    const Log log_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace drvhost
