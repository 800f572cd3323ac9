#pragma once
// The hub tree for screen readers: its name and description, and one accessible
// child per row whose name is the row's text, so that a reader can tell the
// number of rows and read each one. The toolkit of this platform is built without
// its own accessibility objects, so all of it is given to the toolkit's widgets
// in GTK's accessibility layer (ATK), which the desktop's accessibility bus reads.

#include <wx/string.h>

class wxTreeCtrl;
class wxWindow;

namespace treeaccessibility {

inline constexpr const char* kName = "Tree Control window";
inline constexpr const char* kDescription = "Tree Control description";

// Names the window's widgets (the outer one and the one that takes the focus).
void describe(wxWindow* window, const wxString& name, const wxString& description);

// Gives the widget of the tree that takes the focus one accessible child per row,
// after the children it has of its own: rows in the order they are shown from
// the top (the root first unless it is hidden), collapsed ones included, each
// named by its current text. The children follow the tree as it changes.
void exposeRows(wxTreeCtrl* tree);

}  // namespace treeaccessibility
