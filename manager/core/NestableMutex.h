#pragma once
// A plain mutex that lets the thread already holding it ask again without
// blocking: the nested request neither takes nor releases the lock. The settings
// store, the log targets and the hub table rely on this, because the toolkit may
// log (and a handler may read a setting) from inside an operation that already
// holds the lock on the same thread.

#include <atomic>
#include <mutex>
#include <thread>

class NestableMutex {
public:
    NestableMutex() = default;
    NestableMutex(const NestableMutex&) = delete;
    NestableMutex& operator=(const NestableMutex&) = delete;

    // True when the calling thread holds the lock.
    bool heldByCurrentThread() const {
        return owner.load(std::memory_order_acquire) == std::this_thread::get_id();
    }

private:
    friend class NestableLock;
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
};

// Scoped holder: locks unless the calling thread already holds the mutex.
class NestableLock {
public:
    explicit NestableLock(NestableMutex& m) : mutex(m), nested(m.heldByCurrentThread()) {
        if (!nested) {
            mutex.mutex.lock();
            mutex.owner.store(std::this_thread::get_id(), std::memory_order_release);
        }
    }
    ~NestableLock() {
        if (!nested) {
            mutex.owner.store(std::thread::id(), std::memory_order_release);
            mutex.mutex.unlock();
        }
    }
    NestableLock(const NestableLock&) = delete;
    NestableLock& operator=(const NestableLock&) = delete;

private:
    NestableMutex& mutex;
    bool nested;
};
