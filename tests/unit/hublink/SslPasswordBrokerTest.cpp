// The TLS key password's way from a connect thread to the event loop and back:
// the request on the bus, the answer handed to the waiting thread, and the waits
// that end without an answer (no event loop yet, or the stop has begun), after
// which a late answer writes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manager/events/GetPasswordPayload.h"
#include "manager/hublink/transport/SslPasswordBroker.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/TestEnv.h"

namespace {

struct Asker {
    explicit Asker(SslKeyPasswordSource& source) {
        thread = std::thread([this, &source] {
            wxString got;
            const bool ok = source.askPassword("GET_SSL_PASSWORD", &got);
            answer = got.utf8_string();
            answered = ok;
            finished = true;
        });
    }
    ~Asker() {
        if (thread.joinable()) thread.join();
    }
    std::thread thread;
    std::atomic<bool> finished{false};
    std::atomic<bool> answered{false};
    std::string answer;
};

std::vector<GetPasswordPayload> requests(BusRecorder& bus) {
    std::vector<GetPasswordPayload> out;
    for (const auto& e : bus.withId(ID_GET_SSL_PASSWORD)) out.push_back(e.GetPayload<GetPasswordPayload>());
    return out;
}

TEST(SslPasswordBroker, AnswerReachesTheWaitingThread) {
    BusRecorder bus;
    SslPasswordBroker broker;
    broker.start();
    EXPECT_EQ(&SslKeyPasswordSource::instance(), &broker);
    Asker asker(SslKeyPasswordSource::instance());
    ASSERT_TRUE(testenv::waitFor([&] { return requests(bus).size() == 1; }));
    const GetPasswordPayload request = requests(bus)[0];
    EXPECT_EQ(request.prompt, "Please enter the password of the client certificate key");
    EXPECT_FALSE(asker.finished);

    // A request that is not waiting here is refused, the real one answered once.
    bool otherDone = false;
    GetPasswordPayload forged(request.prompt, request.lock, request.answered, &otherDone, request.password);
    EXPECT_FALSE(broker.answer(forged, "wrong"));
    EXPECT_TRUE(broker.answer(request, "correct horse"));
    asker.thread.join();
    EXPECT_TRUE(asker.answered);
    EXPECT_EQ(asker.answer, "correct horse");
    EXPECT_FALSE(broker.answer(request, "again")) << "its stack is gone";
    broker.stop();
    EXPECT_NE(&SslKeyPasswordSource::instance(), &broker);
}

TEST(SslPasswordBroker, StopReleasesWaitersAndLateAnswersWriteNothing) {
    BusRecorder bus;
    {
        // Not started: no event loop would answer, so no request is made.
        SslPasswordBroker broker;
        wxString got;
        EXPECT_FALSE(broker.askPassword("GET_SSL_PASSWORD", &got));
        EXPECT_TRUE(requests(bus).empty());
    }
    SslPasswordBroker broker;
    broker.start();
    Asker first(broker), second(broker);
    ASSERT_TRUE(testenv::waitFor([&] { return broker.waitingCount() == 2 && requests(bus).size() == 2; }));
    broker.stop();
    first.thread.join();
    second.thread.join();
    EXPECT_FALSE(first.answered);
    EXPECT_FALSE(second.answered);
    EXPECT_EQ(broker.waitingCount(), 0u);
    // The requests still queued on the bus find nobody waiting (the sanitizer
    // builds would report a write into the released threads' stacks).
    for (const GetPasswordPayload& stale : requests(bus)) EXPECT_FALSE(broker.answer(stale, "late"));
    // And a stopped broker asks nothing more.
    wxString got;
    EXPECT_FALSE(broker.askPassword("GET_SSL_PASSWORD", &got));
    EXPECT_EQ(requests(bus).size(), 2u);
}

}  // namespace
