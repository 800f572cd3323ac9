#pragma once
// The manager's side of the driver's device interface: the driver host serves it
// as a Unix stream socket, $VELM_DEVICE_DIR/{925E81BD-...}/<n> (frames in
// platform/DeviceFrames.h). It stands in for a device opened for overlapped I/O:
// a control is issued and completes later, in any order, several at a time;
// closing cancels everything still outstanding.
//
// Threads: issue(), cancel() and the waits may be called from any thread; writes
// to the socket are serialised under writeLock_. Replies are read by one thread at
// a time, whichever holds the read turn (readerBusy_): a thread in
// DeviceInterface::issueAndWait() takes the turn when nobody has it and reads
// replies off the socket itself until its own request is done, completing the
// others' on the way; the others wait for their request or for the turn. So a
// caller that waits for each control it issues is not woken by another thread for
// its completion.
// When no such waiter is there, the background reader, started by open() and
// joined by close(), takes the replies (an epoll on the socket, armed only while
// nobody holds the turn or waits for it, so it stays asleep while waiters read).
// The map of outstanding requests and the turn are guarded by mapLock_. close()
// must not run inside the log sink (it runs on whichever thread reads).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"

// The Windows error codes the callers compare, as the layer reports a request's
// outcome.
namespace deviceerror {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kAccessDenied = 5;         // the driver refuses this handle's write
constexpr uint32_t kInvalidHandle = 6;        // issued on a closed interface
constexpr uint32_t kGenFailure = 31;          // any other failing status
constexpr uint32_t kBrokenPipe = 109;         // the channel failed: host gone or a bad reply
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoPending = 997;

// The error code for a completion status (NTSTATUS).
uint32_t fromStatus(uint32_t status);
// A description of one of the codes above, for the "%s (0x%08x)" texts.
std::string text(uint32_t code);
}  // namespace deviceerror

// One issued control: its outcome once complete. Shared by the issuer and the
// channel; the output buffer given to issue() must stay valid until it completes.
class DeviceRequest {
public:
    // Waits until the request completes or the time-out passes; true when complete.
    bool wait(std::chrono::milliseconds timeout);
    void wait();
    bool done();

    // Valid once complete.
    uint32_t error();        // a deviceerror code
    uint32_t status();       // the host's NTSTATUS (0 when the layer completed it itself)
    uint64_t information();  // bytes returned, or the size needed on kInsufficientBuffer

    uint64_t tag() const { return tag_; }

private:
    friend class DeviceInterface;
    void complete(uint32_t error, uint32_t status, uint64_t information);

    uint64_t tag_ = 0;
    uint8_t* output_ = nullptr;
    uint32_t capacity_ = 0;
    std::mutex lock_;
    std::condition_variable doneCond_;
    bool done_ = false;
    uint32_t error_ = 0;
    uint32_t status_ = 0;
    uint64_t information_ = 0;
};

using DeviceRequestPtr = std::shared_ptr<DeviceRequest>;

class DeviceInterface {
public:
    // Where channel faults are reported: one line per fault.
    using LogSink = std::function<void(const std::string&)>;

    static constexpr const char* kInterfaceClass = "{925E81BD-009B-4FA7-B732-EBBA3150A051}";

    // $VELM_DEVICE_DIR (default /run/velm/devices) / the interface class.
    static std::string interfaceFolder();

    // The interface entries (sockets) in the folder, in name order. Returns 0 (the
    // list may be empty; a missing folder is an empty list) or an errno value.
    static int enumerate(const std::string& folder, std::vector<std::string>& paths);

    explicit DeviceInterface(LogSink log = {});
    ~DeviceInterface();
    DeviceInterface(const DeviceInterface&) = delete;
    DeviceInterface& operator=(const DeviceInterface&) = delete;

    // Connects to the entry at path and checks that the host runs as root or as
    // this user (EACCES otherwise). Returns 0 or an errno value.
    int open(const std::string& path);
    bool isOpen() const { return open_.load(); }

    // Issues a device control. Returns kIoPending with `request` set when the control
    // went out; any other code means it could not be issued (no request).
    uint32_t issue(uint32_t controlCode, const void* input, uint32_t inputLength, void* output,
                   uint32_t outputCapacity, DeviceRequestPtr& request);

    // issue(), then, when it went out, waits until the request completes; while no
    // other thread reads replies this thread reads them itself. The result is
    // issue()'s. The thread counts as waiting from before the control goes out, so
    // that even a reply that comes at once is read by this thread. The interface
    // must outlive the call (close() from another thread is fine: it ends the wait).
    uint32_t issueAndWait(uint32_t controlCode, const void* input, uint32_t inputLength, void* output,
                          uint32_t outputCapacity, DeviceRequestPtr& request);

    // Asks the host to cancel a request still outstanding; it then completes with
    // kOperationAborted. False when it was no longer outstanding or the channel failed.
    bool cancel(const DeviceRequestPtr& request);

    // Completes every outstanding request with kOperationAborted, ends the reader and
    // closes the socket (the host then ends the session). Safe to call twice.
    void close();

    // Outstanding requests (for tests).
    size_t outstanding();

private:
    void readLoop();
    // Reads one reply and completes its request; false when the channel failed
    // (everything outstanding has then been failed). Only the holder of the turn,
    // whose own request (if any) is `own`.
    bool readReply(const DeviceRequest* own);
    // issueAndWait()'s wait, for a thread already counted in waiters_; g holds mapLock_.
    void waitCounted(const DeviceRequestPtr& request, std::unique_lock<std::mutex>& g);
    bool readExact(void* data, size_t size, bool& sawNone);
    bool writeFrame(const uint8_t* header, const void* input, uint32_t inputLength);
    // Ends the channel: every outstanding request completes with `error`.
    void failAll(uint32_t error);
    void channelError(const std::string& why);
    // Arms the background reader's watch on the socket exactly when nobody holds
    // or waits for the turn. Caller holds mapLock_.
    void settleWatch();
    void wakeBackground();

    LogSink log_;
    int fd_ = -1;  // set by open() before any read, cleared by close() under writeLock_ once nobody reads
    int epollFd_ = -1;  // the background reader's: the socket (one-shot) and wakeFd_
    int wakeFd_ = -1;   // an eventfd: close and channel failures end the background reader
    std::atomic<bool> open_{false};
    platform::Thread reader_;
    std::mutex writeLock_;
    std::mutex mapLock_;
    std::condition_variable readCond_;                  // a request done, the turn free, or no waiters left
    std::map<uint64_t, DeviceRequestPtr> outstanding_;  // by tag, under mapLock_
    uint64_t nextTag_ = 1;                              // under mapLock_
    bool failed_ = false;                               // under mapLock_: no more issues
    bool closing_ = false;                              // under mapLock_
    bool readerBusy_ = false;                           // under mapLock_: a thread holds the read turn
    int waiters_ = 0;                                   // under mapLock_: threads inside issueAndWait()
    bool watchArmed_ = false;                           // under mapLock_
};
