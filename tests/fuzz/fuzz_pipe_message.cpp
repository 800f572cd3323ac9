// Fuzz target: the pipe message reader fed arbitrary bytes from its peer. Whatever
// arrives, every message it hands on is within the limit and whole, and it ends
// without crashing or hanging when the bytes run out. Each message is then read
// as text the way the pipe's two ends read it, and a message that was UTF-8 comes
// back unchanged when written again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "manager/events/Utf8Text.h"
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
            const wxString text = Utf8Text::decode(message);
            if (text.Find(wxUniChar(Utf8Text::kReplacement)) == wxNOT_FOUND && Utf8Text::encode(text) != message)
                std::abort();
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
