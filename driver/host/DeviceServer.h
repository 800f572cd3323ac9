#pragma once
// Serves one published device interface: accepts clients on its listening socket,
// lets in only root and the host's own user (SO_PEERCRED), and runs each client as
// a Connection of its own, as separate handles opened on the device.
//
// Threads: one accept thread (poll over the listening socket and a stop eventfd);
// each connection has its own thread. The list of connections is guarded by lock;
// finished connections are joined on the next accept and at stop.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver/host/Connection.h"

namespace drvhost {

class DeviceServer {
public:
    using Log = std::function<void(const std::string&)>;
    // A client's handle was closed (its requests are done): the device and the
    // file object the handle's requests carried.
    using HandleClosed = std::function<void(WDFDEVICE, WDFFILEOBJECT)>;

    // observe: handed to each connection (Connection::Observe).
    DeviceServer(WDFDEVICE device, int listenFd, std::string path, Log log, HandleClosed closed,
                 std::chrono::milliseconds closeGrace, Connection::Observe observe = {});
    ~DeviceServer();  // stop()
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    bool start();
    // Stops accepting, ends every connection (outstanding requests cancelled and
    // answered) and joins them all.
    void stop();

    const std::string& path() const { return path_; }
    WDFDEVICE device() const { return device_; }
    size_t connections();
    size_t outstanding();
    // Cancels every client's outstanding controls with this code; how many.
    size_t cancelControls(uint32_t code);

private:
    void acceptLoop();
    void reap();  // joins the connections that have ended

    const WDFDEVICE device_;
    const int listenFd_;  // owned by the name space
    const std::string path_;
    const Log log_;
    const HandleClosed closed_;
    const std::chrono::milliseconds grace_;
    const Connection::Observe observe_;
    int stopFd_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::list<std::unique_ptr<Connection>> connections_;  // lock_
};

}  // namespace drvhost
