#pragma once
// One client of the device interface: a handle opened on the device. Its frames
// (platform/DeviceFrames.h) become device controls sent to the device's default
// queue; each completion goes back as a reply frame with the request's tag. A cancel
// frame cancels the tagged request. When the client closes its end, or the host
// stops, every request still outstanding is cancelled and its answer sent (where the
// client still listens), then the handle's close reaches the driver.
//
// Threads: one thread per connection runs the socket (poll over the socket and a
// wake-up eventfd): it reads frames, issues the controls and writes the replies.
// Completions arrive on whichever model thread completed the request (possibly
// a DPC thread, or this thread when the framework refuses a request at once); they
// only queue the reply under Shared::lock and wake the socket thread, never block.
// The IoCall objects live in Shared::calls until their completion or the end of the
// connection; the completion holds only a weak reference to Shared.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/IoCall.h"

namespace drvhost {

class Connection {
public:
    using Log = std::function<void(const std::string&)>;
    // The handle was closed (after the framework told the driver), with the file
    // object its requests carried (null when the driver configured none).
    using Closed = std::function<void(WDFFILEOBJECT)>;
    // Sees each device control as it is issued (code, input), on the socket thread,
    // before the driver has it.
    using Observe = std::function<void(uint32_t code, const uint8_t* input, uint32_t length)>;

    // Takes fd (a connected socket); closeGrace bounds the wait for the driver to
    // complete the cancelled requests at the end.
    Connection(int fd, uid_t uid, WDFDEVICE device, Log log, Closed closed, std::chrono::milliseconds closeGrace,
               Observe observe = {});
    ~Connection();  // stops and joins
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    // Asks the connection to end; it cancels what is outstanding, sends the answers
    // and closes. Does not wait: the destructor joins.
    void requestStop();
    bool finished() const { return finished_.load(); }
    size_t outstanding() const;
    uid_t uid() const { return uid_; }
    // Cancels the outstanding controls with this code, as the I/O manager would
    // cancel them under the client; how many were outstanding.
    size_t cancelControls(uint32_t code);

private:
    struct Shared {
        std::mutex lock;
        // By tag; null while the call is being issued.
        std::map<uint64_t, std::shared_ptr<kmodel::IoCall>> calls;
        std::map<uint64_t, uint32_t> codes;  // the control code of each call
        std::vector<uint8_t> out;  // reply frames not yet sent
        bool stopRequested = false;
        int wakeFd = -1;
        ~Shared();
        void wake();
    };

    void run();
    // Handles every whole frame at the front of in; false when the stream is out
    // of step (the connection then ends).
    bool takeFrames();
    void issue(uint64_t tag, uint32_t code, uint32_t capacity, const uint8_t* input, uint32_t length);
    void cancel(uint64_t tag);
    void cancelAll();
    static void completed(const std::weak_ptr<Shared>& weak, uint64_t tag, uint32_t capacity,
                          const kmodel::IoCompletion& completion);

    int fd_;
    const uid_t uid_;
    const WDFDEVICE device_;
    const Log log_;
    const Closed closed_;
    const std::chrono::milliseconds grace_;
    const Observe observe_;
    kmodel::FileHandle file_;  // what the driver sees of this handle
    std::shared_ptr<Shared> shared_;
    std::vector<uint8_t> in_;  // the socket thread's
    size_t inStart_ = 0;
    std::thread thread_;
    std::atomic<bool> finished_{false};
};

}  // namespace drvhost
