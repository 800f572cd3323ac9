#pragma once
// The main window: the frame "mainFrame" of the user-interface document with the
// hub tree, the fifteen rows of the info panel, the menu bar and the status bar.
// The GUI controller fills and drives it; the frame itself only finds its parts.

#include <wx/frame.h>

#include <array>

class SortedTreeCtrl;
class wxStaticText;

class MainFrame : public wxFrame {
public:
    static constexpr int kInfoRows = 15;

    // Loads "mainFrame" from the loaded document (no parent); null when the
    // document has no such frame or a part is missing (logged).
    static MainFrame* load();

    SortedTreeCtrl* tree() const { return tree_; }
    wxStaticText* infoLabel(int row) const { return labels_[row]; }
    wxStaticText* infoValue(int row) const { return values_[row]; }

    // Lays out the panel that holds the tree and the info panel as well: the
    // frame's own layout only sizes that panel, which arranges its parts anew only
    // when its size changes, not when a text of the info panel does.
    bool Layout() override;

private:
    MainFrame() = default;
    bool findParts();

    SortedTreeCtrl* tree_ = nullptr;
    std::array<wxStaticText*, kInfoRows> labels_{};
    std::array<wxStaticText*, kInfoRows> values_{};
};
