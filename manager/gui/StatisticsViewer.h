#pragma once
// The modeless "Statistics" window: nothing but the latency chart, filling it.
// The GUI controller keeps one at a time and destroys it when the user closes it;
// the chart's history goes with it.

#include <wx/dialog.h>

class LatencyGraph;

class StatisticsViewer : public wxDialog {
public:
    // Shows itself. keepAlivePeriod: seconds, for the chart's time labels.
    StatisticsViewer(wxWindow* parent, int keepAlivePeriod);

    LatencyGraph* graph() const { return graph_; }

private:
    LatencyGraph* graph_ = nullptr;
};
