#pragma once
// The socket layer's last error code of the calling thread, as Windows sockets keep
// it per thread. On Linux the codes are errno values; the hub link's failure table
// tells three classes apart.

class SocketError {
public:
    static void set(int code);
    static int last();

    static bool isBadDescriptor(int code);  // bad descriptor or not a socket
    static bool isResetByPeer(int code);
    static bool isWouldBlock(int code);
    static bool isNoBufferSpace(int code);
};
