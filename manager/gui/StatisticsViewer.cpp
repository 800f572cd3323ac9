/*
 * Builds the statistics dialog around one latency graph that a vertical sizer stretches over the
 * whole client area, then shows it without a modal loop.
 */
#include "manager/gui/StatisticsViewer.h"

#include <wx/sizer.h>

#include "manager/core/Globals.h"
#include "manager/gui/LatencyGraph.h"

StatisticsViewer::StatisticsViewer(wxWindow* parent, int keepAlivePeriod)
    : wxDialog(parent, wxID_ANY, Globals::translate("STATISTICS_BUTTON_LABEL"), wxDefaultPosition, wxSize(500, 300),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxFULL_REPAINT_ON_RESIZE) {
    // A child window, so the dialog destroys it with itself and graph_ is valid only while the
    // dialog lives.
    graph_ = new LatencyGraph(this, keepAlivePeriod);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(graph_, 1, wxEXPAND, 0);
    SetSizer(sizer);
    Show();
}
