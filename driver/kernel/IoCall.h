#pragma once
// The caller's side of a request, as the I/O manager and the USB stack above
// the driver see it: a device control sent to a device (its default queue) or
// an internal request with "others" arguments put straight into a queue, a
// cancel, and the completion with status, information and the output buffer.
//
// The completion callback runs on the thread that completed the request (which
// may be a DPC thread at dispatch level): it must not block.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/kernel/ModelObject.h"
#include "driver/kernel/WdfIo.h"

namespace kmodel {

struct IoCompletion {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // The output buffer as the driver left it, as far as the information says it
    // returned (the whole buffer when that is larger): a reader with a buffer of
    // megabytes gets back only the message in it.
    std::vector<uint8_t> output;
};

// A caller's output buffer: zero when the driver gets it, as the I/O manager
// hands it over. A large one is mapped page by page as the driver writes to it,
// so a buffer of megabytes for a message of a few kilobytes costs those
// kilobytes, not a clearing of the whole.
class ZeroedBuffer {
public:
    ZeroedBuffer() = default;
    explicit ZeroedBuffer(size_t size);
    ~ZeroedBuffer();
    ZeroedBuffer(ZeroedBuffer&& other) noexcept;
    ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept;
    ZeroedBuffer(const ZeroedBuffer&) = delete;
    ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void release();
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};

class Request;

// A handle a caller opened on a device. When the driver configured file objects
// (WdfDeviceInitSetFileObjectConfig) it has one, which the driver sees as the
// file object of every request sent through it (WdfRequestGetFileObject);
// otherwise object() is null. close() (or the destructor) ends the handle: the
// driver's cleanup callback runs on the closing thread, its close callback once
// every request sent through the handle has completed.
class FileHandle {
public:
    explicit FileHandle(WDFDEVICE device);
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    WDFFILEOBJECT object() const;
    void close();

private:
    ObjectRef file_;
};

class IoCall {
public:
    using Done = std::function<void(const IoCompletion&)>;

    // file: the file object of the handle the caller sent it through
    // (FileHandle::object()), null for none.
    static std::shared_ptr<IoCall> deviceControl(WDFDEVICE device, ULONG code, std::vector<uint8_t> input,
                                                 size_t outputCapacity, Done done = {}, WDFFILEOBJECT file = nullptr);
    // completing: the model's own bookkeeping, run as the request completes,
    // before anyone can see the completion.
    static std::shared_ptr<IoCall> internalControl(WDFQUEUE queue, ULONG code, PVOID arg1, PVOID arg2 = nullptr,
                                                   PVOID arg4 = nullptr, Done done = {},
                                                   std::function<void()> completing = {});
    // A request handed straight to a driver callback (the host-controller
    // extension's requests): the driver owns it from the start, no queue holds it.
    static std::shared_ptr<IoCall> driverOwned(WDFDEVICE device, ULONG code, PVOID arg1, PVOID arg2 = nullptr,
                                               PVOID arg4 = nullptr, Done done = {});
    ~IoCall();
    IoCall(const IoCall&) = delete;
    IoCall& operator=(const IoCall&) = delete;

    // Asks for cancellation; false when the request has completed already.
    bool cancel();
    bool wait(std::chrono::milliseconds limit) const;
    bool done() const;
    IoCompletion result() const;
    // How often the request was completed: exactly once is the rule.
    int completions() const;
    WDFREQUEST request() const;

    // The caller's buffers and the completion, shared with the request.
    struct State {
        mutable std::mutex lock;
        mutable std::condition_variable cv;
        std::vector<uint8_t> input;
        ZeroedBuffer output;
        IoCompletion completion;
        int completions = 0;
        Done done;
        std::function<void()> completing;
    };

private:
    IoCall() = default;
    std::shared_ptr<State> state;
    Request* req = nullptr;  // referenced while this call lives
};

// The device leaves its working state (D0) or enters it again, as the power
// manager moves it. Its power-managed queues stop delivering while it is out of
// D0 (they still take requests; a retrieve finds them paused) and start again,
// without telling the driver, when it is back. Model choice: leaving D0 does not
// wait for the requests those queues delivered (no stop callbacks are modelled).
void setDevicePower(WDFDEVICE device, bool working);

// Waits until no driver callback of the queue (ready notification, cancel,
// stop or purge callback) is scheduled or running; false at the deadline.
bool waitQueueCallbacksIdle(WDFQUEUE queue, std::chrono::milliseconds limit);

}  // namespace kmodel
