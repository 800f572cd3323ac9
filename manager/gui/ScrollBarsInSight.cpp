#include "manager/gui/ScrollBarsInSight.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace scrollbars {

void keepInSight(wxWindow* window) {
    if (!window) return;
    GtkWidget* scrolled = window->m_widget;
    if (!GTK_IS_SCROLLED_WINDOW(scrolled)) {
        // A multi-line text control: its text view sits in a scrolled window.
        GtkWidget* inner = window->GetConnectWidget();
        scrolled = inner ? gtk_widget_get_parent(inner) : nullptr;
    }
    if (!scrolled || !GTK_IS_SCROLLED_WINDOW(scrolled)) return;
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
}

}  // namespace scrollbars
