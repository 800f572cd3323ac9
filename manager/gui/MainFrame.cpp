/*
 * Loads the main window from the user-interface document and checks that the hub tree and every
 * info-panel row exist before load() hands the frame out. Layout() also lays out the frame's
 * non-top-level children that have a sizer.
 */
#include "manager/gui/MainFrame.h"

#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "manager/gui/SortedTreeCtrl.h"

MainFrame* MainFrame::load() {
    auto* frame = new MainFrame;  // the toolkit owns it once created
    if (!wxXmlResource::Get()->LoadFrame(frame, nullptr, "mainFrame")) {
        delete frame;  // never created: no window to destroy
        wxLogError("The user interface has no main frame");
        return nullptr;
    }
    // The frame exists now, so it is taken down through the toolkit rather than deleted.
    if (!frame->findParts()) {
        frame->Destroy();
        return nullptr;
    }
    return frame;
}

bool MainFrame::findParts() {
    // dynamic_cast yields null for a control of another class as well as for a missing one.
    tree_ = dynamic_cast<SortedTreeCtrl*>(FindWindow(XRCID("treeCtrl")));
    if (!tree_) {
        wxLogError("The main frame has no hub tree of class SortedTreeCtrl");
        return false;
    }
    for (int i = 0; i < kInfoRows; ++i) {
        // Rows are named paneTextL0 to paneTextL14 and paneTextR0 to paneTextR14. The first
        // incomplete row stops the search.
        labels_[i] = dynamic_cast<wxStaticText*>(FindWindow(XRCID(wxString::Format("paneTextL%i", i))));
        values_[i] = dynamic_cast<wxStaticText*>(FindWindow(XRCID(wxString::Format("paneTextR%i", i))));
        if (!labels_[i] || !values_[i]) {
            wxLogError("The main frame lacks row %d of the info panel", i);
            return false;
        }
    }
    return true;
}

bool MainFrame::Layout() {
    const bool done = wxFrame::Layout();
    // Top-level windows among the children are skipped.
    for (wxWindow* child : GetChildren())
        if (child->GetSizer() && !child->IsTopLevel()) child->Layout();
    return done;
}
