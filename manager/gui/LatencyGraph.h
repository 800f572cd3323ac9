#pragma once
// The keep-alive latency chart of the "Statistics" window: one coloured line per
// hub connection over its last kSamples keep-alive answers, with a title, a grid,
// a millisecond scale, time labels and a legend.
//
// The graph listens to the application bus (latency samples and connection
// events) only while it exists, so a closed window costs nothing: no timer, no
// handler, no history. Every sample and every resize repaints the whole chart;
// painting goes through a back buffer so that the repaints do not flicker.
//
// Threads: everything runs on the GUI thread; samples and connection events come
// as queued application events.

#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/panel.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class wxDC;
class wxPaintEvent;
class wxThreadEvent;

// One connection's history.
class LatencyEntry : public wxObject {
public:
    static constexpr int kSamples = 30;

    // The connection name of the connection's first sample; never updated.
    wxString name;
    // One of LatencyGraph::colourNames().
    wxString colourName;
    // Milliseconds, index 0 oldest, the last one newest; 0 stands for a missing
    // sample.
    std::array<float, kSamples> samples{};
};

class LatencyGraph : public wxPanel {
public:
    // keepAlivePeriod: seconds between two samples of a connection, for the time
    // labels only.
    LatencyGraph(wxWindow* parent, int keepAlivePeriod);
    ~LatencyGraph() override;

    LatencyGraph(const LatencyGraph&) = delete;
    LatencyGraph& operator=(const LatencyGraph&) = delete;

    void handleLatencyStatistic(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handlePaintEvent(wxPaintEvent& event);

    // Draws the whole chart for a surface of the given size.
    void paint(wxDC& dc, const wxSize& size);

    // The colours of new entries in turn, names of the toolkit's colour database.
    static const std::array<const char*, 20>& colourNames();
    // The colour in which an entry's line and legend are drawn.
    wxColour lineColour(const wxString& colourName) const;
    // The top of the millisecond scale for the largest sample: the next multiple
    // of 10 above it, or 0 when there is no sample.
    static unsigned scaleMaximum(float largestSample);

    // Ascending connection id.
    const std::map<uint16_t, LatencyEntry>& entries() const { return entries_; }

private:
    void bindAppEvents();
    void unbindAppEvents();

    int keepAlivePeriod;
    std::unique_ptr<wxColourDatabase> colours;
    std::map<uint16_t, LatencyEntry> entries_;
    // The bus the handlers were bound on (null when none was there).
    wxEvtHandler* bus = nullptr;
};
