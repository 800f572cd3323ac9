#pragma once
// The hub tree: a tree control whose rows sort hubs by how alive they are, then
// every row by its text. Created from the user-interface document by its class
// name ("SortedTreeCtrl"); only SortChildren on one parent ever sorts.

#include <wx/treectrl.h>

// Compares two texts by their UTF-16 code units, case-sensitive, a shorter prefix
// first; negative, 0 or positive. The tree and the info panel's summary order by it.
int compareCodeUnits(const wxString& a, const wxString& b);

struct CodeUnitLess {
    bool operator()(const wxString& a, const wxString& b) const { return compareCodeUnits(a, b) < 0; }
};

class SortedTreeCtrl : public wxTreeCtrl {
public:
    SortedTreeCtrl() = default;

    // Hub rows: active hubs (state 1) first, then hubs on their way (2 to 4), then
    // all others; rows of one class, and all other rows, by their texts.
    int OnCompareItems(const wxTreeItemId& item1, const wxTreeItemId& item2) override;

    // The sort class of a hub state: 1, 2 or 3.
    static int hubSortClass(int state);

private:
    wxDECLARE_DYNAMIC_CLASS(SortedTreeCtrl);
};
