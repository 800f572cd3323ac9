#pragma once
// The hub tree's name and description for screen readers. The toolkit of this
// platform is built without its own accessibility objects, so they are given to
// the toolkit's widgets in GTK's accessibility layer (ATK), which the desktop's
// accessibility bus reads.

#include <wx/string.h>

class wxWindow;

namespace treeaccessibility {

inline constexpr const char* kName = "Tree Control window";
inline constexpr const char* kDescription = "Tree Control description";

// Names the window's widgets (the outer one and the one that takes the focus).
void describe(wxWindow* window, const wxString& name, const wxString& description);

}  // namespace treeaccessibility
