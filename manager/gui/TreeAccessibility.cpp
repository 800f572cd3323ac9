#include "manager/gui/TreeAccessibility.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace {

void describeWidget(GtkWidget* widget, const wxString& name, const wxString& description) {
    if (!widget) return;
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (!accessible) return;
    atk_object_set_name(accessible, name.utf8_str());
    atk_object_set_description(accessible, description.utf8_str());
}

// The widget that takes the keyboard focus: a reader announces it when the user
// tabs into the tree.
GtkWidget* focusWidget(wxWindow* window) { return window->m_wxwindow ? window->m_wxwindow : window->m_widget; }

}  // namespace

namespace treeaccessibility {

void describe(wxWindow* window, const wxString& name, const wxString& description) {
    if (!window) return;
    describeWidget(window->m_widget, name, description);
    if (focusWidget(window) != window->m_widget) describeWidget(focusWidget(window), name, description);
}

}  // namespace treeaccessibility
