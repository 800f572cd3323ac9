// Fuzz target: the pipe message reader fed arbitrary bytes from its peer. Whatever
// arrives, every message it hands on is within the limit and whole, and it ends
// without crashing or hanging when the bytes run out.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "platform/PipeSocket.h"

namespace {
// A small limit so that short inputs reach the oversize path too.
constexpr size_t kLimit = 2048;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    PipeSocket writer(fds[0]), reader(fds[1]);
    std::thread feed([&] {
        int err = 0;
        writer.writeRaw(data, size, err);
        writer.close();
    });
    std::string message;
    int err = 0;
    for (;;) {
        PipeSocket::ReadResult r = reader.readMessage(message, kLimit, err);
        if (r == PipeSocket::ReadResult::Complete) {
            if (message.size() > kLimit) std::abort();
            continue;
        }
        if (r == PipeSocket::ReadResult::TooLarge) {
            if (!message.empty()) std::abort();
            continue;
        }
        break;
    }
    feed.join();
    return 0;
}
