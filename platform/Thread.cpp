/*
 * Starts each Thread through the starter set by useStarter, or through a std::thread wrapper when
 * none is set, and keeps the result as a Runner that join() waits on and then destroys.
 */
#include "platform/Thread.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// Atomic, so a starter stored on one thread is read safely when another thread starts one.
std::atomic<Thread::Starter> g_starter{nullptr};

class OwnRunner final : public Thread::Runner {
public:
    explicit OwnRunner(std::unique_ptr<Thread::Body> body)
        // The body is destroyed with the lambda, on the new thread as it ends.
        : thread_([body = std::move(body)] { body->run(); }) {}
    void join() override { thread_.join(); }

private:
    std::thread thread_;
};

}  // namespace

void Thread::useStarter(Starter starter) { g_starter.store(starter); }

std::unique_ptr<Thread::Runner> Thread::startOwn(std::unique_ptr<Body> body) {
    return std::make_unique<OwnRunner>(std::move(body));
}

std::unique_ptr<Thread::Runner> Thread::start(std::unique_ptr<Body> body) {
    const Starter starter = g_starter.load();
    return starter ? starter(std::move(body)) : startOwn(std::move(body));
}

Thread::~Thread() {
    if (joinable()) std::terminate();
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (joinable()) std::terminate();
    runner_ = std::move(other.runner_);
    return *this;
}

void Thread::join() {
    // Joining an empty Thread throws, as std::thread does.
    if (!runner_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no thread to join");
    runner_->join();
    // The reset makes joinable() false and destroys the Runner here, on the joining thread.
    runner_.reset();
}

}  // namespace platform
