// The application event bus on the toolkit's real event loop: delivery from many
// threads, dispatch order among bindings, Skip(), and the payloads' lifetime.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

#include "manager/events/AppEvents.h"

namespace {

// A payload that counts its living copies, so that a leak or a second free shows.
struct Counted : wxObject {
    // Shared by every copy: each constructor adds one and the destructor takes one away, so zero
    // at the end of a test means each copy the bus made was destroyed exactly once.
    static std::atomic<int> alive;
    int thread = 0;
    int seq = 0;
    Counted(int t = 0, int s = 0) : thread(t), seq(s) { ++alive; }
    // Counts itself as a new living copy, because posting and reading a payload make copies and
    // each one has to be balanced by a destructor.
    Counted(const Counted& o) : wxObject(), thread(o.thread), seq(o.seq) { ++alive; }
    Counted& operator=(const Counted&) = default;
    ~Counted() override { --alive; }
};
std::atomic<int> Counted::alive{0};

constexpr int kStopId = 9000;  // test-only id that ends the loop

// Runs the toolkit's event loop on this thread until kStopId arrives.
void runLoop(const std::function<void()>& whileRunning = {}) {
    std::unique_ptr<wxEventLoopBase> loop(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
    auto stop = [&loop](wxThreadEvent&) { loop->Exit(0); };
    // Bound before the poster thread starts, so a kStopId that thread posts can never arrive
    // unbound and leave the loop running forever.
    wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, stop, kStopId);
    std::thread poster;
    if (whileRunning) poster = std::thread(whileRunning);
    {
        // The activator makes this loop the active one only for this block, so posted events are
        // dispatched by it while Run() lasts.
        wxEventLoopActivator active(loop.get());
        loop->Run();
    }
    // The poster posts kStopId last, so once Run() returns it is finishing and the join does not
    // wait long.
    if (poster.joinable()) poster.join();
    wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, stop, kStopId);
}

struct Recorder {
    std::vector<std::string>* log;
    std::string name;
    bool skip;
    void handle(wxThreadEvent& e) {
        log->push_back(name);
        // Without Skip() dispatch stops at this binding; with it the event goes on to bindings
        // made earlier.
        if (skip) e.Skip();
    }
};

}  // namespace

TEST(EventBus, EventsFromManyThreadsArriveOnceEachInPostingOrderPerThread) {
    // 8 threads times 400 posts gives 3200 events, enough for the posters to interleave.
    constexpr int kThreads = 8, kPerThread = 400, kId = ID_CONNECTION_EVENT;
    const std::thread::id loopThread = std::this_thread::get_id();
    std::map<int, std::vector<int>> seen;
    bool allOnLoopThread = true;
    auto handler = [&](wxThreadEvent& e) {
        const Counted c = e.GetPayload<Counted>();
        seen[c.thread].push_back(c.seq);
        allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
    };
    wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, handler, kId);
    runLoop([&] {
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i) appevents::post(kId, Counted(t, i));
            });
        for (auto& p : posters) p.join();
        // Posted only after every poster has joined, so the stop event is queued behind all 3200
        // events.
        appevents::post(kStopId);  // queued after every event above
    });
    wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, handler, kId);

    EXPECT_TRUE(allOnLoopThread);
    ASSERT_EQ(seen.size(), size_t(kThreads));
    for (const auto& [t, seqs] : seen) {
        SCOPED_TRACE(t);
        ASSERT_EQ(seqs.size(), size_t(kPerThread));
        // Order is checked per thread only: thread t's events must arrive as 0, 1, ... 399, while
        // threads may interleave freely.
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seqs[i], i);
    }
    EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(EventBus, NewestBindingRunsFirstAndSkipPassesTheEventOn) {
    struct Case {
        const char* name;
        std::vector<bool> skips;  // per binding, in binding order
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"all pass on", {true, true, true}, {"2", "1", "0"}},
        {"middle one stops it", {true, false, true}, {"2", "1"}},
        {"newest stops it", {true, true, false}, {"2"}},
        {"oldest does not skip", {false, true, true}, {"2", "1", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        std::vector<Recorder> recs;
        for (size_t i = 0; i < c.skips.size(); ++i) recs.push_back({&log, std::to_string(i), c.skips[i]});
        // The handlers keep pointers into recs, which is never resized after this point, so those
        // pointers stay valid.
        for (auto& r : recs) wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, &Recorder::handle, &r, ID_USE_DEVICE);
        runLoop([] {
            appevents::post(ID_USE_DEVICE);
            appevents::post(kStopId);
        });
        for (auto& r : recs) wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, &Recorder::handle, &r, ID_USE_DEVICE);
        EXPECT_EQ(log, c.expected);
    }
}

TEST(EventBus, PayloadsAreFreedOnceWhetherHandledUnboundOrLeftInTheQueue) {
    int handled = 0;
    auto handler = [&](wxThreadEvent& e) {
        // Every payload's seq is 1, so the sum counts the events handled.
        handled += e.GetPayload<Counted>().seq;
        e.Skip();
    };
    wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, handler, ID_DEVICE_EVENT);
    runLoop([] {
        for (int i = 0; i < 100; ++i) {
            appevents::post(ID_DEVICE_EVENT, Counted(0, 1));
            // An event for an id with no binding is dropped, and its payload must still be freed.
            appevents::post(ID_ADD_KNOWN_HUB_ID, Counted(0, 1));  // nobody binds it
        }
        appevents::post(kStopId);
    });
    EXPECT_EQ(Counted::alive.load(), 0);
    // Events still queued when the loop has ended are discarded with their payloads.
    std::thread([] {
        for (int i = 0; i < 50; ++i) appevents::post(ID_DEVICE_EVENT, Counted(0, 1));
    }).join();
    EXPECT_EQ(handled, 100);
    EXPECT_GT(Counted::alive.load(), 0);
    // Dropping the pending events destroys their 50 payloads, which brings the count back to zero.
    wxAppConsole::GetInstance()->DeletePendingEvents();
    EXPECT_EQ(Counted::alive.load(), 0);
    wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, handler, ID_DEVICE_EVENT);
}

TEST(EventBus, TextAndIntegerEventsCarryTheirValues) {
    wxString text;
    int value = 0;
    auto onText = [&](wxThreadEvent& e) { text = e.GetString(); };
    auto onInt = [&](wxThreadEvent& e) { value = e.GetInt(); };
    wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, onText, ID_STATUS_TEXT);
    wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, onInt, ID_CLOSE_CONNECTION);
    runLoop([] {
        // Non-ASCII text checks that the string survives the post unchanged; the negative integer
        // does the same for signed values.
        appevents::postText(ID_STATUS_TEXT, wxString::FromUTF8("Suche läuft"));
        appevents::postInt(ID_CLOSE_CONNECTION, -1);
        appevents::post(kStopId);
    });
    wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, onText, ID_STATUS_TEXT);
    wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, onInt, ID_CLOSE_CONNECTION);
    EXPECT_EQ(text, wxString::FromUTF8("Suche läuft"));
    EXPECT_EQ(value, -1);
}
