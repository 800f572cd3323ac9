// The "Statistics" window and its latency chart: one window at a time, opened
// from the application event and destroyed by its close; the samples of each
// connection kept in order with gaps, entries dropped when their connection
// leaves the active states, colours continuing from window to window, the scale,
// the chart painted where its numbers say, and a hub whose keepalive answers come
// 250 ms late seen at about 250 ms.

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/ConnectionLatencyStatisticPayload.h"
#include "manager/gui/LatencyGraph.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/StatisticsViewer.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/HubSimProcess.h"

namespace {

// The open statistics windows that are not on their way out.
std::vector<StatisticsViewer*> openViewers() {
    std::vector<StatisticsViewer*> out;
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* v = dynamic_cast<StatisticsViewer*>(w); v && !v->IsBeingDeleted()) out.push_back(v);
    return out;
}

void sample(uint16_t id, float ms, const wxString& name = "hub") {
    appevents::post(ID_LATENCY_STATISTIC, ConnectionLatencyStatisticPayload(id, ms, name));
}

void connectionState(uint16_t id, int state) {
    ConnectionEvent r;
    r.connectionId = id;
    r.state = state;
    r.serverName = "hub";
    appevents::post(ID_CONNECTION_EVENT, r);
}

// The chart as painted on a surface of the given size.
wxImage painted(LatencyGraph* graph, const wxSize& size) {
    wxBitmap bitmap(size);
    wxMemoryDC dc(bitmap);
    graph->paint(dc, size);
    dc.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

std::vector<float> lastSamples(const LatencyEntry& entry, size_t count) {
    return {entry.samples.end() - static_cast<long>(count), entry.samples.end()};
}

class StatisticsWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(h.start()); }
    // Opens the window (once) and gives its chart.
    LatencyGraph* open() {
        appevents::post(ID_SHOW_STATISTICS);
        testenv::pumpEvents();
        const auto viewers = openViewers();
        return viewers.size() == 1 ? viewers[0]->graph() : nullptr;
    }
    void close() {
        for (auto* v : openViewers()) v->Close();
        wxTheApp->ProcessIdle();  // the deferred deletion
    }
    GuiHarness h{"statistics"};
};

}  // namespace

TEST_F(StatisticsWindow, OneWindowAtATimeDestroyedByItsCloseAndEmptyWhenReopened) {
    LatencyGraph* graph = open();
    ASSERT_NE(graph, nullptr);
    StatisticsViewer* viewer = openViewers()[0];
    EXPECT_EQ(viewer->GetTitle(), "Statistics");
    EXPECT_EQ(viewer->GetParent(), h.gui()->frame());
    EXPECT_TRUE(viewer->IsShown());
    EXPECT_FALSE(viewer->IsModal());
    EXPECT_TRUE(viewer->HasFlag(wxRESIZE_BORDER));
    EXPECT_EQ(graph->GetSize(), viewer->GetClientSize());  // the chart fills the window

    appevents::post(ID_SHOW_STATISTICS);
    sample(7, 12.5f);
    testenv::pumpEvents();
    EXPECT_EQ(openViewers().size(), 1u);
    EXPECT_EQ(graph->entries().size(), 1u);

    // Closed means gone, not hidden: nothing listens to the samples any more.
    close();
    EXPECT_TRUE(openViewers().empty());
    for (wxWindow* w : wxTopLevelWindows) EXPECT_EQ(dynamic_cast<StatisticsViewer*>(w), nullptr);
    sample(7, 13.0f);
    testenv::pumpEvents();

    graph = open();
    ASSERT_NE(graph, nullptr);
    EXPECT_TRUE(graph->entries().empty());
    sample(7, 14.0f);
    testenv::pumpEvents();
    ASSERT_EQ(graph->entries().size(), 1u);
    EXPECT_EQ(lastSamples(graph->entries().at(7), 2), (std::vector<float>{0, 14.0f}));
    close();
}

TEST_F(StatisticsWindow, SamplesShiftInPerConnectionAndEntriesLeaveWithTheirConnection) {
    LatencyGraph* graph = open();
    ASSERT_NE(graph, nullptr);
    // Connection 9 delivers first, yet the legend order is by connection id.
    sample(9, 40.0f, "Lab-Hub");
    sample(3, 5.0f, "Office-Hub");
    sample(9, 0.0f, "renamed");  // a missing sample: kept as a gap
    sample(9, 42.5f, "renamed");
    sample(3, std::numeric_limits<float>::quiet_NaN(), "Office-Hub");
    testenv::pumpEvents();

    ASSERT_EQ(graph->entries().size(), 2u);
    EXPECT_EQ(graph->entries().begin()->first, 3);
    const LatencyEntry& lab = graph->entries().at(9);
    EXPECT_EQ(lab.name, "Lab-Hub");  // the first sample's name stays
    EXPECT_EQ(lastSamples(lab, 4), (std::vector<float>{0, 40.0f, 0, 42.5f}));
    EXPECT_EQ(lastSamples(graph->entries().at(3), 3), (std::vector<float>{0, 5.0f, 0}));
    for (int i = 0; i < LatencyEntry::kSamples + 5; ++i) sample(3, static_cast<float>(100 + i));
    testenv::pumpEvents();
    const LatencyEntry& office = graph->entries().at(3);
    EXPECT_EQ(office.samples.front(), 105.0f);  // the oldest beyond 30 fell out
    EXPECT_EQ(office.samples.back(), 134.0f);

    // Authenticating and active keep the line; every other state drops it at once.
    const struct {
        int state;
        bool kept;
    } states[] = {{1, true}, {4, true}, {2, false}, {3, false}, {5, false}, {6, false}};
    for (const auto& c : states) {
        sample(20, 8.0f);
        connectionState(20, c.state);
        testenv::pumpEvents();
        EXPECT_EQ(graph->entries().count(20), c.kept ? 1u : 0u) << "state " << c.state;
    }
    EXPECT_EQ(graph->entries().size(), 2u);
    close();
}

TEST_F(StatisticsWindow, ColoursGoRoundTheListAcrossWindows) {
    const auto& names = LatencyGraph::colourNames();
    LatencyGraph* graph = open();
    ASSERT_NE(graph, nullptr);
    sample(1, 1.0f);
    testenv::pumpEvents();
    ASSERT_EQ(graph->entries().size(), 1u);
    const wxString first = graph->entries().at(1).colourName;
    const auto start = std::find(names.begin(), names.end(), first) - names.begin();
    ASSERT_LT(start, 20);
    // A connection that comes back starts a new entry with the next colour.
    connectionState(1, 5);
    sample(1, 1.0f);
    testenv::pumpEvents();
    EXPECT_EQ(graph->entries().at(1).colourName, names[(start + 1) % 20]);
    close();

    // The next window goes on where this one stopped; the 21st entry after the
    // first has its colour again.
    graph = open();
    ASSERT_NE(graph, nullptr);
    for (uint16_t id = 2; id <= 20; ++id) sample(id, 1.0f);
    testenv::pumpEvents();
    for (uint16_t id = 2; id <= 20; ++id) EXPECT_EQ(graph->entries().at(id).colourName, names[(start + id) % 20]) << id;
    EXPECT_EQ(graph->entries().at(20).colourName, first);
    close();
}

TEST(LatencyScale, NextMultipleOfTenAboveTheLargestSample) {
    const struct {
        float largest;
        unsigned top;
    } cases[] = {{0.0f, 0},     {0.4f, 10},  {9.9f, 10},
                 {10.0f, 20},   {12.5f, 20}, {25.0f, 30},
                 {250.3f, 260}, {-3.0f, 0},  {std::numeric_limits<float>::infinity(), 1000000010u}};
    for (const auto& c : cases) EXPECT_EQ(LatencyGraph::scaleMaximum(c.largest), c.top) << c.largest;
}

// The chart drawn into a bitmap: the lines lie where the scale puts the samples,
// in the entry's colour, with a gap at a missing sample.
TEST_F(StatisticsWindow, LinesArePaintedOnTheScaleWithGaps) {
    LatencyGraph* graph = open();
    ASSERT_NE(graph, nullptr);
    // Samples 24..29: 10, 10, 0, 20, 20, 20 (scale top 30).
    for (float ms : {10.0f, 10.0f, 0.0f, 20.0f, 20.0f, 20.0f}) sample(5, ms, "Office-Hub");
    testenv::pumpEvents();
    const wxColour colour = graph->lineColour(graph->entries().at(5).colourName);
    ASSERT_TRUE(colour.IsOk());

    const wxSize size(500, 300);
    const wxImage image = painted(graph, size);
    wxMemoryDC measure;
    measure.SetFont(graph->GetFont());
    const int legend = measure.GetTextExtent("Office-Hub (5)").x;
    const int th = measure.GetTextExtent(Globals::translate("LATENCY_GRAPH_TITLE")).y;
    const int pw = size.x - legend - 50, ph = size.y - th - 50;
    const auto x = [&](int i) { return static_cast<int>(40 + i * pw / 30.0); };
    const auto y = [&](float ms) { return size.y - 40 - static_cast<int>(ms / 30.0 * ph); };
    const auto isLine = [&](int px, int py) {
        return image.GetRed(px, py) == colour.Red() && image.GetGreen(px, py) == colour.Green() &&
               image.GetBlue(px, py) == colour.Blue();
    };
    // Somewhere in the middle of each drawn segment, at its height.
    EXPECT_TRUE(isLine((x(24) + x(25)) / 2, y(10)));
    EXPECT_TRUE(isLine((x(27) + x(28)) / 2, y(20)));
    EXPECT_TRUE(isLine((x(28) + x(29)) / 2, y(20)));
    // Nothing but background and grid between the samples on either side of the
    // gap (a slanted line there would be smoothed into other shades).
    const wxColour background = graph->GetBackgroundColour();
    const auto isEmpty = [&](int px, int py) {
        const wxColour c(image.GetRed(px, py), image.GetGreen(px, py), image.GetBlue(px, py));
        return c == wxColour(background.Red(), background.Green(), background.Blue()) || c == wxColour(230, 230, 230);
    };
    for (int px = x(25) + 2; px <= x(27) - 2; ++px)
        for (int py = y(20) - 2; py <= y(10) + 2; ++py) ASSERT_TRUE(isEmpty(px, py)) << px << "," << py;
    close();
}

// A hub whose keepalive answers come 250 ms late: the chart shows its line at
// about 250 ms.
TEST(StatisticsWithHub, DelayedKeepaliveAnswersShowAsTheirLatency) {
    HubSimProcess hub(
        "[hub]\nserial = HUBSIM0001\nname = Slow-Hub\nkeepalive_delay_ms = 250\n"
        "[listen]\naddress = 127.0.0.1\nport = 0\n");
    ASSERT_TRUE(hub.start());
    GuiHarness h("statistics-hub",
                 "[General]\nAutoFind=0\nEncryptAll=0\n[Transport]\nKeepAlivePeriod=1\n"
                 "[Settings]\nClientId=gui-test\nManualHubs=" +
                     hub.manualHubList() + "\n");
    ASSERT_TRUE(h.start());
    appevents::post(ID_SHOW_STATISTICS);
    testenv::pumpEvents();
    ASSERT_EQ(openViewers().size(), 1u);
    LatencyGraph* graph = openViewers()[0]->graph();

    const auto samplesSeen = [&] {
        if (graph->entries().size() != 1) return size_t{0};
        const auto& s = graph->entries().begin()->second.samples;
        return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](float v) { return v != 0; }));
    };
    ASSERT_TRUE(h.pumpUntil([&] { return samplesSeen() >= 4; })) << samplesSeen() << " samples";
    const LatencyEntry& entry = graph->entries().begin()->second;
    EXPECT_EQ(entry.name, "Slow-Hub");
    // Every answer, the first one after the login included, is measured from the
    // request it answers: never below the hub's delay. A busy machine may hold up
    // single answers by any amount; the line still lies at about 250 ms.
    const auto first = std::find_if(entry.samples.begin(), entry.samples.end(), [](float v) { return v != 0; });
    const auto shown = static_cast<size_t>(entry.samples.end() - first);
    for (auto it = first; it != entry.samples.end(); ++it) EXPECT_GE(*it, 250.0f);
    const auto near = static_cast<size_t>(std::count_if(first, entry.samples.end(), [](float v) { return v <= 750.0f; }));
    EXPECT_GE(2 * near, shown) << near << " of " << shown << " samples up to 750 ms";
    for (auto* v : openViewers()) v->Close();
}

// The scale's texts stay left of the plot, a tick's length clear of its frame and
// inside the chart, whatever the scale's top: the plot moves right for wide ones.
TEST_F(StatisticsWindow, TheScaleStaysClearOfThePlotAtEveryScale) {
    LatencyGraph* graph = open();
    ASSERT_NE(graph, nullptr);
    const wxSize size(500, 300);
    wxMemoryDC measure;
    measure.SetFont(graph->GetFont());
    const int th = measure.GetTextExtent(Globals::translate("LATENCY_GRAPH_TITLE")).y;
    const int top = th + 10, bottom = size.y - 40;
    uint16_t id = 60;
    for (float largest : {5.0f, 75.0f, 95.0f, 995.0f, 99995.0f, 5.0e8f}) {
        SCOPED_TRACE(largest);
        connectionState(id - 1, 0);  // the previous case's line goes
        sample(id, largest / 2, "Hub");
        sample(id, largest, "Hub");
        testenv::pumpEvents();
        ASSERT_EQ(graph->entries().size(), 1u);
        ++id;

        const wxImage image = painted(graph, size);
        const auto blank = [&](int x, int y) {
            return image.GetRed(x, y) == 255 && image.GetGreen(x, y) == 255 && image.GetBlue(x, y) == 255;
        };
        const auto dark = [&](int x, int y) {
            return image.GetRed(x, y) < 100 && image.GetGreen(x, y) < 100 && image.GetBlue(x, y) < 100;
        };
        // The frame's left side: the first column dark from its top to its bottom.
        int frame = -1;
        for (int x = 0; x < size.x / 2 && frame < 0; ++x) {
            bool line = true;
            for (int y = top; y <= bottom && line; ++y) line = dark(x, y);
            if (line) frame = x;
        }
        ASSERT_GE(frame, 40);
        // Nothing but the two ticks in the tick's length before the frame; nothing
        // at the chart's left edge; and the top of the scale is written.
        for (int y = 0; y < size.y; ++y) {
            if (y == top || y == bottom) continue;
            for (int x = frame - 4; x < frame; ++x) ASSERT_TRUE(blank(x, y)) << x << "," << y;
            ASSERT_TRUE(blank(0, y)) << y;
        }
        bool written = false;
        for (int y = top - th; y <= top + th && !written; ++y)
            for (int x = 1; x < frame - 5 && !written; ++x) written = !blank(x, y);
        EXPECT_TRUE(written);
    }
    close();
}
