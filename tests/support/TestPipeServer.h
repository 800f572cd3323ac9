#pragma once
// An in-process server on the real pipe socket for unit tests: it accepts one
// connection at a time, records each request and answers as the test says.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PipeListener.h"

namespace testenv {

class TestPipeServer {
public:
    struct Answer {
        enum Kind {
            Reply,          // one framed message holding `bytes`
            Raw,            // `bytes` written as they are (a broken frame, say)
            CloseNoReply,   // close the connection without answering
        } kind = Reply;
        std::string bytes;
    };
    using Responder = std::function<Answer(const std::string& request, int accessFlags)>;

    // Listens on `path` (PipeListener rules). openError() tells whether it did.
    TestPipeServer(const std::string& path, Responder responder);
    ~TestPipeServer();
    TestPipeServer(const TestPipeServer&) = delete;
    TestPipeServer& operator=(const TestPipeServer&) = delete;

    int openError() const { return openError_; }
    std::vector<std::string> requests();
    int tooLargeCount();
    void stop();

    static Answer reply(const std::string& text) { return {Answer::Reply, text}; }

private:
    void run();

    PipeListener listener_;
    Responder responder_;
    int openError_ = 0;
    std::mutex lock_;
    std::vector<std::string> requests_;
    int tooLarge_ = 0;
    PipeSocket* current_ = nullptr;  // the connection being served, to wake it on stop
    std::thread thread_;
};

}  // namespace testenv
