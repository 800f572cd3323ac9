#pragma once
// Waits on a socket and a wake-up event together, the way the hub link waited on
// its socket event and its wake event. The socket comes first: when both are
// ready, the socket is reported.

class SocketWaiter {
public:
    enum Result { SocketSignalled, WakeSignalled, TimedOut, Failed };

    // events: POLLIN or POLLOUT for the socket. A socket in error or hung up counts
    // as signalled, so that the next read or write reports why. A negative
    // timeoutMs waits until one of the two is signalled.
    static Result waitPair(int socketFd, short events, int wakeFd, int timeoutMs);
};
