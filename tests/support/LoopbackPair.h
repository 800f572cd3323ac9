#pragma once
// A connected TCP pair on 127.0.0.1: one end for the code under test, the other
// for the test playing the peer. Both ends are closed unless taken.

class LoopbackPair {
public:
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool isOk() const { return local_ >= 0 && peer_ >= 0; }
    int port() const { return port_; }
    // The end for the code under test; the caller closes it from now on.
    int takeLocal();
    // The peer's end for code that closes it itself.
    int takePeer();
    // The peer's end (blocking), closed by the pair.
    int peer() const { return peer_; }
    // Reads exactly n bytes from the peer's end within timeoutMs; false otherwise.
    bool peerRead(void* buffer, unsigned n, int timeoutMs = 5000);
    bool peerWrite(const void* data, unsigned n);
    // Bytes waiting at the peer's end right now.
    int peerPending() const;
    void closePeer();

private:
    int local_ = -1;
    int peer_ = -1;
    int port_ = 0;
};
