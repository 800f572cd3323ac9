#pragma once
// A manual-reset event that one thread sets to wake another thread out of a wait
// on a socket. It stands in for a Windows manual-reset event object: an eventfd
// that stays readable from set() until reset().

class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    bool isOk() const { return fd_ >= 0; }
    bool set();
    bool reset();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};
