#pragma once
// A joinable thread with std::thread's shape (started by its constructor, moved,
// joined; destroying or overwriting one that is still joinable ends the process)
// whose start the program can hand to a layer above. The GUI toolkit keeps state
// for every thread that logs and frees it only when a thread it started itself
// ends: a std::thread that logged leaves that state behind for the life of the
// process. So the program installs a starter that starts the toolkit's threads,
// and every thread of this layer and of the program goes through it. Without a
// starter (the driver host, tests of this layer) a std::thread runs the work.
//
// Threads: the starter is installed once, before the threads it is meant for
// start; a Thread object is used by one thread at a time, as a std::thread is.

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform {

class Thread {
public:
    // The work of one thread: run once on the new thread, and destroyed there as
    // the thread ends (what it holds goes with the thread, as with std::thread).
    class Body {
    public:
        virtual ~Body() = default;
        virtual void run() = 0;
    };

    // A started thread as its starter keeps it. join() returns once the thread has
    // ended; the object is destroyed after that, on the joining thread.
    class Runner {
    public:
        virtual ~Runner() = default;
        virtual void join() = 0;
    };

    // Starts body on a new thread. Throws std::system_error when no thread can be
    // started (body is then destroyed unrun).
    using Starter = std::unique_ptr<Runner> (*)(std::unique_ptr<Body> body);

    // The starter of every later Thread started from a routine (null: this
    // layer's own std::thread).
    static void useStarter(Starter starter);
    // This layer's own start, a std::thread; for starters that cannot take a
    // start themselves.
    static std::unique_ptr<Runner> startOwn(std::unique_ptr<Body> body);

    // routine(args...) on a new thread, the arguments copied or moved in as
    // std::thread does.
    template <typename Routine, typename... Args>
    static std::unique_ptr<Body> bodyOf(Routine&& routine, Args&&... args);

    Thread() noexcept = default;
    template <typename Routine, typename... Args,
              typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<Routine>, Thread>>>
    explicit Thread(Routine&& routine, Args&&... args)
        : Thread(start(bodyOf(std::forward<Routine>(routine), std::forward<Args>(args)...))) {}
    // Takes over a thread that a starter started.
    explicit Thread(std::unique_ptr<Runner> started) noexcept : runner_(std::move(started)) {}
    ~Thread();
    Thread(Thread&& other) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const noexcept { return runner_ != nullptr; }
    // Waits until the thread has ended. Throws std::system_error when there is no
    // thread to join, as std::thread does.
    void join();

private:
    static std::unique_ptr<Runner> start(std::unique_ptr<Body> body);

    std::unique_ptr<Runner> runner_;
};

template <typename Routine, typename... Args>
std::unique_ptr<Thread::Body> Thread::bodyOf(Routine&& routine, Args&&... args) {
    class Bound final : public Body {
    public:
        Bound(Routine&& r, Args&&... a)
            : routine_(std::forward<Routine>(r)), args_(std::forward<Args>(a)...) {}
        void run() override { std::apply(std::move(routine_), std::move(args_)); }

    private:
        // std::apply on a member pointer goes through std::invoke: member routines
        // with their object pointer work as with std::thread.
        std::decay_t<Routine> routine_;
        std::tuple<std::decay_t<Args>...> args_;
    };
    return std::make_unique<Bound>(std::forward<Routine>(routine), std::forward<Args>(args)...);
}

}  // namespace platform
