// pipepeer: listens on the command pipe ($VELM_PIPE_PATH) as a running manager
// would, records every request it receives and answers as told, so that tests can
// run the real command tool against the real socket layer.
//
//   pipepeer [--record FILE] [--reply TEXT | --reply-file FILE] [--mode MODE] [--ready FILE]
//
//   --record FILE      append each request to FILE, one per line
//   --reply TEXT       the reply to every request (default "OK")
//   --reply-file FILE  the reply is the content of FILE (read once at start)
//   --reply-to REQ=TEXT  reply TEXT to the request REQ (may repeat; others get --reply)
//   --mode MODE        normal | close-mid-reply (half a reply, then close) |
//                      oversize-reply (a reply of 1,048,577 bytes) | no-reply (close unanswered)
//   --ready FILE       created once the socket listens
//
// Runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "platform/PipeListener.h"
#include "platform/PipePath.h"

namespace {

PipeListener* g_listener = nullptr;

void onSignal(int) {
    if (g_listener) g_listener->stop();  // an atomic store and an eventfd write
}

int usage() {
    std::fprintf(stderr,
                 "usage: pipepeer [--record FILE] [--reply TEXT | --reply-file FILE] [--reply-to REQ=TEXT]\n"
                 "                [--mode normal|close-mid-reply|oversize-reply|no-reply] [--ready FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string recordFile, readyFile, mode = "normal", reply = "OK";
    std::map<std::string, std::string> replies;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--record" && (v = next())) {
            recordFile = v;
        } else if (a == "--ready" && (v = next())) {
            readyFile = v;
        } else if (a == "--mode" && (v = next())) {
            mode = v;
        } else if (a == "--reply" && (v = next())) {
            reply = v;
        } else if (a == "--reply-to" && (v = next())) {
            std::string pair = v;
            auto eq = pair.find('=');
            if (eq == std::string::npos) return usage();
            replies[pair.substr(0, eq)] = pair.substr(eq + 1);
        } else if (a == "--reply-file" && (v = next())) {
            std::ifstream in(v, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "pipepeer: cannot read %s\n", v);
                return 1;
            }
            reply.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            return usage();
        }
    }
    if (mode != "normal" && mode != "close-mid-reply" && mode != "oversize-reply" && mode != "no-reply")
        return usage();

    std::signal(SIGPIPE, SIG_IGN);
    PipeListener listener;
    const std::string path = PipePath::serverPath(::geteuid());
    if (int err = listener.open(path, ::geteuid())) {
        std::fprintf(stderr, "pipepeer: cannot listen on %s: %s\n", path.c_str(), std::strerror(err));
        return 1;
    }
    g_listener = &listener;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (!readyFile.empty()) std::ofstream(readyFile) << path << "\n";

    while (!listener.stopped()) {
        int err = 0;
        PipeSocket conn = listener.accept(err);
        if (!conn.valid()) break;
        while (true) {
            std::string request;
            PipeSocket::ReadResult r = conn.readMessage(request, PipeSocket::kMessageLimit, err);
            if (r == PipeSocket::ReadResult::TooLarge) continue;  // no reply, as the manager does
            if (r != PipeSocket::ReadResult::Complete) break;
            if (!recordFile.empty()) {
                std::ofstream out(recordFile, std::ios::app | std::ios::binary);
                out << request << "\n";
            }
            auto it = replies.find(request);
            const std::string& answer = it != replies.end() ? it->second : reply;
            if (mode == "no-reply") break;
            if (mode == "close-mid-reply") {
                // A header that promises the whole reply, then half of it.
                const uint32_t len = static_cast<uint32_t>(answer.size()) + 16;
                const unsigned char header[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                                 static_cast<unsigned char>(len >> 16),
                                                 static_cast<unsigned char>(len >> 24)};
                conn.writeRaw(header, sizeof(header), err);
                conn.writeRaw(answer.data(), answer.size() / 2, err);
                break;
            }
            if (mode == "oversize-reply") {
                conn.writeMessage(std::string(PipeSocket::kMessageLimit + 1, 'x'), err);
                continue;
            }
            if (!conn.writeMessage(answer, err)) break;
        }
    }
    g_listener = nullptr;
    return 0;
}
