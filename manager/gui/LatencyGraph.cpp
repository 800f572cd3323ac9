#include "manager/gui/LatencyGraph.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>

#include <algorithm>
#include <cmath>

#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/ConnectionLatencyStatisticPayload.h"

namespace {

// Shared by every graph of the process and never reset: a window opened later
// goes on with the colours where the previous one stopped.
uint8_t colourIndex = 0;

// A sample above this is no latency a hub link can have; keeping samples below it
// keeps every scale value within an unsigned 32-bit number.
constexpr float kLargestSampleMs = 1.0e9f;

// The grid stays in the background; the scale and the middle time label are
// quieter than the black ends of the axes yet still easy to read on white.
wxColour gridColour() { return wxColour(230, 230, 230); }
wxColour mutedTextColour() { return wxColour(120, 120, 120); }

// Connection states in which a connection keeps its line.
constexpr int kStateActive = 1;
constexpr int kStateAuthenticating = 4;

// Truncation toward zero, as a coordinate (far outside any surface at worst).
int toPixel(double value) { return static_cast<int>(std::clamp(std::trunc(value), -1.0e9, 1.0e9)); }

// The scale's text beside the i-th grid line from the top, for the scale's top M.
wxString scaleText(unsigned M, int i) {
    return wxString::Format("%u", static_cast<unsigned>(toPixel(M - i * (M / 10.0))));
}

}  // namespace

const std::array<const char*, 20>& LatencyGraph::colourNames() {
    static const std::array<const char*, 20> names = {
        "BLUE",           "CYAN",       "FOREST GREEN",    "RED",             "CORAL",
        "DARK ORCHID",    "BROWN",      "BLACK",           "AQUAMARINE",      "CADET BLUE",
        "CORNFLOWER BLUE", "DARK GREY", "BLUE VIOLET",     "DARK SLATE BLUE", "DARK SLATE GREY",
        "DARK TURQUOISE", "FIREBRICK",  "ORANGE",          "YELLOW",          "TAN"};
    return names;
}

unsigned LatencyGraph::scaleMaximum(float largestSample) {
    if (!(largestSample > 0)) return 0;
    const auto whole = static_cast<unsigned>(std::min(largestSample, kLargestSampleMs));
    return whole / 10 * 10 + 10;
}

wxColour LatencyGraph::lineColour(const wxString& colourName) const {
    const wxColour colour = colours->Find(colourName);
    // The light ones of the list (cyan, yellow, aquamarine...) are darkened so
    // that their line and legend text stand out from the white chart.
    const double luminance = 0.299 * colour.Red() + 0.587 * colour.Green() + 0.114 * colour.Blue();
    return luminance > 160 ? colour.ChangeLightness(65) : colour;
}

LatencyGraph::LatencyGraph(wxWindow* parent, int keepAlivePeriod_)
    : keepAlivePeriod(keepAlivePeriod_), colours(std::make_unique<wxColourDatabase>()) {
    // The paint handler clears and draws everything through its back buffer; an
    // erase of its own before each paint would show as flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER | wxFULL_REPAINT_ON_RESIZE,
           "panel");
    // The chart's own white: on a dialog's grey the light grid would not show.
    SetBackgroundColour(*wxWHITE);
    Bind(wxEVT_PAINT, &LatencyGraph::handlePaintEvent, this);
    bindAppEvents();
}

LatencyGraph::~LatencyGraph() { unbindAppEvents(); }

void LatencyGraph::bindAppEvents() {
    bus = appevents::busTarget();
    if (!bus) return;
    bus->Bind(wxEVT_THREAD, &LatencyGraph::handleLatencyStatistic, this, ID_LATENCY_STATISTIC);
    bus->Bind(wxEVT_THREAD, &LatencyGraph::handleConnectionEvent, this, ID_CONNECTION_EVENT);
}

void LatencyGraph::unbindAppEvents() {
    if (!bus) return;
    bus->Unbind(wxEVT_THREAD, &LatencyGraph::handleLatencyStatistic, this, ID_LATENCY_STATISTIC);
    bus->Unbind(wxEVT_THREAD, &LatencyGraph::handleConnectionEvent, this, ID_CONNECTION_EVENT);
    bus = nullptr;
}

void LatencyGraph::handleLatencyStatistic(wxThreadEvent& event) {
    event.Skip();
    const auto sample = appevents::payload<ConnectionLatencyStatisticPayload>(event);
    if (!sample) return;
    auto it = entries_.find(sample->connectionId);
    if (it == entries_.end()) {
        LatencyEntry entry;
        entry.name = sample->connectionName;
        entry.colourName = colourNames()[colourIndex];
        colourIndex = static_cast<uint8_t>((colourIndex + 1) % colourNames().size());
        it = entries_.emplace(sample->connectionId, std::move(entry)).first;
    }
    auto& samples = it->second.samples;
    std::move(samples.begin() + 1, samples.end(), samples.begin());
    const float latency = sample->latency;
    samples.back() = std::isfinite(latency) && latency > 0 ? std::min(latency, kLargestSampleMs) : 0.0f;
    Refresh(true);
}

void LatencyGraph::handleConnectionEvent(wxThreadEvent& event) {
    event.Skip();
    const auto record = appevents::payload<ConnectionEvent>(event);
    if (!record || record->state == kStateActive || record->state == kStateAuthenticating) return;
    if (entries_.erase(record->connectionId)) Refresh(true);
}

void LatencyGraph::handlePaintEvent(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    paint(dc, GetClientSize());
}

void LatencyGraph::paint(wxDC& dc, const wxSize& size) {
    const int W = size.x;
    const int H = size.y;
    dc.SetFont(GetFont());

    const auto legendText = [](uint16_t id, const LatencyEntry& e) {
        return wxString::Format("%s (%u)", e.name, static_cast<unsigned>(id));
    };
    int L = 0;
    float largest = 0;
    for (const auto& [id, entry] : entries_) {
        L = std::max(L, dc.GetTextExtent(legendText(id, entry)).x);
        for (float s : entry.samples) largest = std::max(largest, s);
    }
    const wxString title = Globals::translate("LATENCY_GRAPH_TITLE");
    const wxSize titleSize = dc.GetTextExtent(title);
    const int TW = titleSize.x;
    const int TH = titleSize.y;
    const unsigned M = scaleMaximum(largest);
    // The scale's texts stand left of the plot with a tick's length to spare; the
    // plot moves right for a scale whose texts need more than the usual 40 pixels.
    int scaleWidth = dc.GetTextExtent("0ms").x;
    if (M != 0) {
        scaleWidth = std::max(scaleWidth, dc.GetTextExtent(wxString::Format("%ums", M)).x);
        for (int i = 1; i <= 9; ++i) scaleWidth = std::max(scaleWidth, dc.GetTextExtent(scaleText(M, i)).x);
    }
    const int X = std::max(40, 5 + scaleWidth + 5);
    const int PW = W - L - 10 - X;
    const int PH = H - TH - 50;

    // 1. Background.
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);

    // 2. Title and 3. plot frame.
    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText(title, (W - TW) / 2, 5);
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(X, TH + 10, W - L - 9 - X, H - TH - 49);

    // 4.-6. Grid, with the scale beside its horizontal lines.
    dc.SetPen(wxPen(gridColour(), 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(mutedTextColour());
    for (int i = 1; i <= 9; ++i) {
        const double y = TH + 10 + static_cast<double>(i) * PH / 10;
        dc.DrawLine(X + 1, toPixel(y), W - L - 11, toPixel(y));
        if (M == 0) continue;
        const wxString label = scaleText(M, i);
        const wxSize ls = dc.GetTextExtent(label);
        dc.DrawText(label, X - 5 - ls.x, toPixel(y - ls.y / 2.0));
    }
    for (int j = 1; j <= 29; ++j) {
        const int x = toPixel(X + static_cast<double>(j) * PW / 30);
        dc.DrawLine(x, TH + 11, x, H - 41);
    }

    // 7. Without a sample there is nothing to scale.
    if (M == 0) return;

    // 8.-10. The ends of the scale.
    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText("0ms", 5, toPixel(H - 40 - TH / 2.0));
    dc.DrawLine(X - 5, H - 40, X, H - 40);
    dc.DrawLine(X, H - 40, X, H - 35);
    dc.DrawText(wxString::Format("%ums", M), 5, toPixel(TH + 10 - TH / 2.0));
    dc.DrawLine(X - 5, TH + 10, X, TH + 10);

    // 11.-13. Time labels: the newest sample is now, the oldest 30 periods ago.
    const int xNow = toPixel(X + 29.0 * PW / 30);
    const wxString now = Globals::translate("LATENCY_NOW");
    dc.DrawText(now, xNow - dc.GetTextExtent(now).x / 2, H - 35);
    dc.DrawLine(xNow, H - 40, xNow, H - 35);
    const wxString ago = Globals::translate("LATENCY_NSEC_AGO");
    const int span = LatencyEntry::kSamples * keepAlivePeriod;
    dc.DrawText(wxString::Format(ago, span), X, H - 35);
    dc.SetTextForeground(mutedTextColour());
    const wxString middle = wxString::Format(ago, toPixel(span * 0.5));
    dc.DrawText(middle, toPixel(X + PW / 2.0 - dc.GetTextExtent(middle).x / 2.0), H - 35);

    // 14. Legend and lines; a missing sample leaves a gap.
    int k = 0;
    for (const auto& [id, entry] : entries_) {
        const wxColour colour = lineColour(entry.colourName);
        dc.SetPen(wxPen(colour, 1, wxPENSTYLE_SOLID));
        dc.SetTextForeground(colour);
        dc.DrawText(legendText(id, entry), W - 5 - L, TH + 10 + k * TH);
        const auto x = [&](int i) { return toPixel(X + static_cast<double>(i) * PW / 30); };
        const auto y = [&](float s) { return H - 40 - toPixel(s / static_cast<double>(M) * PH); };
        for (int i = 0; i + 1 < LatencyEntry::kSamples; ++i) {
            const float a = entry.samples[i], b = entry.samples[i + 1];
            if (a != 0 && b != 0) dc.DrawLine(x(i), y(a), x(i + 1), y(b));
        }
        ++k;
    }
}
