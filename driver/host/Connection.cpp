/*
 * Bridges one client socket to device controls on a single thread. run polls the socket and a
 * wake-up eventfd, and takeFrames cuts whole request frames out of in_ and turns each into issue
 * or cancel. Completions arrive on other threads through completed, which takes the call out of
 * Shared::calls and appends a reply frame to Shared::out. Shared is the only state both sides
 * touch, always under its lock, and completions hold it weakly so that answers after the end are
 * dropped. At the end every outstanding call is cancelled, replies are awaited up to the grace
 * period, then the file handle is closed and reported.
 */
#include "driver/host/Connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/DeviceFrames.h"

namespace drvhost {
namespace {

// Both the size of each recv and the amount of consumed input past which takeFrames compacts in_.
constexpr size_t kReadChunk = 65536;

// The reply to a completed control. Data travels only with success, and then as
// many bytes as the driver said it returned, never more than the caller's buffer
// holds; on any other status the information goes back as it is (the size needed,
// for STATUS_BUFFER_TOO_SMALL).
std::vector<uint8_t> replyFrame(uint64_t tag, uint32_t capacity, const kmodel::IoCompletion& c) {
    devframes::ReplyHeader h;
    h.tag = tag;
    h.status = static_cast<uint32_t>(c.status);
    size_t data = 0;
    if (h.status == devframes::kStatusSuccess) {
        // For example, success with information 100, capacity 64 and 80 output bytes gives data
        // 64, so the frame is the header plus 64 bytes and information reports 64.
        data = std::min<size_t>({static_cast<size_t>(c.information), capacity, c.output.size()});
        h.information = data;
        h.dataLength = static_cast<uint32_t>(data);
    } else {
        // No data follows the header in this case.
        h.information = c.information;
    }
    std::vector<uint8_t> frame(devframes::kReplyHeaderSize + data);
    devframes::encodeReply(h, frame.data());
    if (data) std::memcpy(frame.data() + devframes::kReplyHeaderSize, c.output.data(), data);
    return frame;
}

}  // namespace

// wakeFd stays -1 when eventfd failed in the Connection constructor, so there is then nothing to
// close.
Connection::Shared::~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
}

// Adding one to the eventfd counter makes the socket thread's poll return; the descriptor is
// nonblocking, so a completing thread never waits here.
void Connection::Shared::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

Connection::Connection(int fd, uid_t uid, WDFDEVICE device, Log log, Closed closed, std::chrono::milliseconds grace,
                       Observe observe)
    : fd_(fd), uid_(uid), device_(device), log_(std::move(log)), closed_(std::move(closed)), grace_(grace),
      observe_(std::move(observe)), file_(device), shared_(std::make_shared<Shared>()) {
    // Nonblocking, so neither wake nor the drain in run can block.
    shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// requestStop makes run leave its loop, at the latest after the grace period; the socket is closed
// only once the thread no longer uses it.
Connection::~Connection() {
    requestStop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void Connection::start() {
    // The thread uses this, so the Connection must outlive it; the destructor joins it.
    thread_ = std::thread([this] { run(); });
}

void Connection::requestStop() {
    {
        std::lock_guard g(shared_->lock);
        shared_->stopRequested = true;
    }
    // The flag is read under the lock at the top of each pass of run, so a wake-up after that read
    // still makes poll return and the flag is seen.
    shared_->wake();
}

// Includes calls still being issued, whose entries are null.
size_t Connection::outstanding() const {
    std::lock_guard g(shared_->lock);
    return shared_->calls.size();
}

void Connection::completed(const std::weak_ptr<Shared>& weak, uint64_t tag, uint32_t capacity,
                           const kmodel::IoCompletion& completion) {
    auto shared = weak.lock();
    if (!shared) return;  // the connection has ended; nobody waits for this answer
    // Built before taking the lock, so the encoding and the copy of the output do not hold up the
    // socket thread.
    std::vector<uint8_t> frame = replyFrame(tag, capacity, completion);
    std::shared_ptr<kmodel::IoCall> call;  // released outside the lock
    {
        std::lock_guard g(shared->lock);
        auto it = shared->calls.find(tag);
        // A tag no longer in the map was cleared when run ended; its reply is dropped.
        if (it == shared->calls.end()) return;
        call = std::move(it->second);
        shared->calls.erase(it);
        shared->codes.erase(tag);
        // Each reply is appended whole, in completion order, so frames never interleave in the
        // stream.
        shared->out.insert(shared->out.end(), frame.begin(), frame.end());
    }
    shared->wake();
}

void Connection::issue(uint64_t tag, uint32_t code, uint32_t capacity, const uint8_t* input, uint32_t length) {
    if (observe_) observe_(code, input, length);
    {
        std::lock_guard g(shared_->lock);
        // The null entry reserves the tag: takeFrames rejects a duplicate by it, and cancel and
        // cancelAll skip it until the call is stored.
        shared_->calls.emplace(tag, nullptr);
        shared_->codes[tag] = code;
    }
    std::weak_ptr<Shared> weak = shared_;
    // The completion may run before deviceControl returns (a request the framework
    // refuses at once), so the tag is in the map first and the call is stored only
    // when it is still outstanding.
    auto call = kmodel::IoCall::deviceControl(
        device_, code, std::vector<uint8_t>(input, input + length), capacity,
        [weak, tag, capacity](const kmodel::IoCompletion& c) { completed(weak, tag, capacity, c); }, file_.object());
    std::lock_guard g(shared_->lock);
    auto it = shared_->calls.find(tag);
    // If completed already ran, the tag is gone and the call is released here; otherwise it is
    // kept so that cancel can reach it.
    if (it != shared_->calls.end()) it->second = std::move(call);
}

void Connection::cancel(uint64_t tag) {
    std::shared_ptr<kmodel::IoCall> call;
    {
        std::lock_guard g(shared_->lock);
        auto it = shared_->calls.find(tag);
        // The shared_ptr is copied so the cancel runs after the lock is released.
        if (it != shared_->calls.end()) call = it->second;
    }
    // A tag that is not outstanding has completed meanwhile: nothing to cancel.
    if (call) call->cancel();
}

// Collected under the lock and cancelled after it, because completed takes the same non-recursive
// mutex. Entries still null, or without a code, are not counted.
size_t Connection::cancelControls(uint32_t code) {
    std::vector<std::shared_ptr<kmodel::IoCall>> calls;
    {
        std::lock_guard g(shared_->lock);
        for (auto& [tag, call] : shared_->calls) {
            const auto c = shared_->codes.find(tag);
            if (call && c != shared_->codes.end() && c->second == code) calls.push_back(call);
        }
    }
    for (auto& c : calls) c->cancel();
    return calls.size();
}

// Used when the connection begins to end; calls still being issued are skipped.
void Connection::cancelAll() {
    std::vector<std::shared_ptr<kmodel::IoCall>> calls;
    {
        std::lock_guard g(shared_->lock);
        for (auto& [tag, call] : shared_->calls)
            if (call) calls.push_back(call);
    }
    for (auto& c : calls) c->cancel();
}

bool Connection::takeFrames() {
    for (;;) {
        const size_t have = in_.size() - inStart_;
        // A partial header waits for the next recv.
        if (have < devframes::kRequestHeaderSize) break;
        const uint8_t* p = in_.data() + inStart_;
        devframes::RequestHeader h;
        std::string why;
        if (!devframes::decodeRequest(p, h, &why)) {
            if (log_) log_("connection uid=" + std::to_string(uid_) + ": bad frame (" + why + "), closing it");
            return false;
        }
        // The frame is taken only when both the header and its input are buffered; otherwise the
        // loop waits for more bytes.
        const size_t whole = devframes::kRequestHeaderSize + size_t(h.inputLength);
        if (have < whole) break;
        const uint8_t* input = p + devframes::kRequestHeaderSize;
        if (h.operation == devframes::kDeviceControl) {
            bool taken;
            {
                std::lock_guard g(shared_->lock);
                taken = shared_->calls.count(h.tag) != 0;
            }
            if (taken) {
                // Its answer could not be told from the first one's.
                if (log_)
                    log_("connection uid=" + std::to_string(uid_) + ": tag " + std::to_string(h.tag) +
                         " is outstanding already, closing it");
                return false;
            }
            issue(h.tag, h.controlCode, h.outputCapacity, input, h.inputLength);
        } else if (h.operation == devframes::kCancel) {
            // A tag that is unknown or still being issued is ignored.
            cancel(h.tag);
        } else if (log_) {
            log_("connection uid=" + std::to_string(uid_) + ": unknown operation " + std::to_string(h.operation) +
                 " with tag " + std::to_string(h.tag) + " skipped");
        }
        // Unknown operations are consumed too, by their inputLength, so that the stream stays in
        // step.
        inStart_ += whole;
    }
    // Keeps the buffer from growing with what was taken already.
    if (inStart_ > 0 && (inStart_ == in_.size() || inStart_ > kReadChunk)) {
        in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(inStart_));
        inStart_ = 0;
    }
    return true;
}

void Connection::run() {
    // Serving reads frames and sends replies. Ending reads nothing and waits for the cancelled
    // calls' replies until the deadline.
    enum class Phase { Serving, Ending };
    Phase phase = Phase::Serving;
    bool peerGone = false;  // nothing more is read, nothing more can be sent
    std::chrono::steady_clock::time_point deadline;
    std::vector<uint8_t> sending;
    size_t sent = 0;
    // Runs once: the deadline is set by the first cause of the end, and later calls return at
    // once.
    auto beginEnd = [&] {
        if (phase == Phase::Ending) return;
        phase = Phase::Ending;
        deadline = std::chrono::steady_clock::now() + grace_;
        cancelAll();
    };
    std::vector<uint8_t> chunk(kReadChunk);
    for (;;) {
        bool stop;
        size_t left;
        {
            std::lock_guard g(shared_->lock);
            // A new batch is taken from out only after the previous one is wholly sent, so reply
            // frames leave in order.
            if (sending.size() == sent && !shared_->out.empty()) {
                sending.swap(shared_->out);
                shared_->out.clear();
                sent = 0;
            }
            stop = shared_->stopRequested;
            left = shared_->calls.size();
        }
        if (stop) beginEnd();
        // Once the peer is gone, replies are discarded instead of sent.
        if (peerGone) {
            sending.clear();
            sent = 0;
        }
        const bool unsent = sending.size() > sent;
        // The end also needs an empty out: a reply appended after the snapshot sends the loop
        // round again to take it.
        if (phase == Phase::Ending && left == 0 && !unsent) {
            std::lock_guard g(shared_->lock);
            if (shared_->out.empty()) break;
            continue;
        }
        int timeout = -1;
        if (phase == Phase::Ending) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                if (log_ && left > 0)
                    log_("connection uid=" + std::to_string(uid_) + ": " + std::to_string(left) +
                         " requests still outstanding after the close");
                break;
            }
            // duration_cast truncates, so one millisecond is added; for example 2.4 ms left gives
            // 3, and poll does not return just short of the deadline.
            timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        }
        // A negative descriptor makes poll ignore that entry; its events gain POLLIN only while
        // serving and POLLOUT only when bytes wait.
        pollfd fds[2] = {{shared_->wakeFd, POLLIN, 0}, {peerGone ? -1 : fd_, short(0), 0}};
        if (phase == Phase::Serving) fds[1].events |= POLLIN;
        if (unsent) fds[1].events |= POLLOUT;
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            // Reading resets the eventfd counter, so the next poll blocks again.
            [[maybe_unused]] ssize_t r = ::read(shared_->wakeFd, &n, sizeof n);
        }
        if (!peerGone && (fds[1].revents & POLLOUT) && unsent) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send only advances
            // sent.
            const ssize_t n = ::send(fd_, sending.data() + sent, sending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                peerGone = true;
        }
        // POLLHUP and POLLERR also lead to recv, which then reports the end (0) or the error.
        if (!peerGone && phase == Phase::Serving && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                in_.insert(in_.end(), chunk.begin(), chunk.begin() + n);
                if (!takeFrames()) {
                    ::shutdown(fd_, SHUT_RDWR);
                    peerGone = true;
                    beginEnd();
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                peerGone = true;
                beginEnd();
            }
        } else if (!peerGone && phase == Phase::Ending && (fds[1].revents & (POLLHUP | POLLERR))) {
            peerGone = true;
        }
    }
    {
        std::lock_guard g(shared_->lock);
        shared_->calls.clear();  // what the driver never completed; its answers go nowhere
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The handle's end reaches the driver through the framework: its cleanup now,
    // its close once the last request sent through it has completed.
    file_.close();
    // Reported after the close has gone to the framework.
    if (closed_) closed_(file_.object());
    // Set last, so reap and connections() count it finished only after closed_ ran; the thread may
    // still be exiting, and the destructor joins it.
    finished_ = true;
}

}  // namespace drvhost
