#pragma once
// The host's test-control socket: tests and tools outside the process ask it
// about the host and drive the USB stack stand-in through it. A client sends
// command lines and gets one answer line for each ("ok ..." or "error <why>"), in
// order; it may send one line and close, or keep the connection for many (the
// commands: driver/usbstack/ControlText.h). Only root and the host's own user are
// served (SO_PEERCRED), as on the device interface.
//
// Threads: one thread accepts; each client has a thread of its own (at most
// kMaxClients at once; more are answered "error busy"), so a client waiting for a
// completion does not hold up another. The handler runs on the client's thread
// and must return when the host stops. stop() wakes every thread and joins it.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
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

    static constexpr size_t kMaxClients = 8;

private:
    struct Client {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void run();
    void serve(int fd);
    bool answer(int fd, const std::string& text);
    void reapClients(bool all);

    const std::string path_;
    const Handler handler_;
    const Log log_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
    std::list<Client> clients_;  // the accepting thread's own; stop() after joining it
};

}  // namespace drvhost
