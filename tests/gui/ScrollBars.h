#pragma once
// What a user sees of a window's horizontal scrolling in GTK: whether its content
// is wider than the window, and whether a scroll bar is there to reach the rest.
// An overlay scroll bar shows only while the pointer moves over the window, so
// a user who does not know to look for it sees the content cut.

#include <gtk/gtk.h>

#include <string>

struct HorizontalScroll {
    bool wider = false;     // the content reaches past the window's edge
    bool barShown = false;  // a scroll bar that stays in sight
    std::string said;
};

inline HorizontalScroll horizontalScrollOf(GtkWidget* scrolled) {
    HorizontalScroll s;
    if (!GTK_IS_SCROLLED_WINDOW(scrolled)) {
        s.said = "no scrolled window";
        return s;
    }
    GtkScrolledWindow* window = GTK_SCROLLED_WINDOW(scrolled);
    GtkAdjustment* h = gtk_scrolled_window_get_hadjustment(window);
    s.wider = h && gtk_adjustment_get_upper(h) > gtk_adjustment_get_page_size(h) + 1;
    GtkWidget* bar = gtk_scrolled_window_get_hscrollbar(window);
    const bool overlay = gtk_scrolled_window_get_overlay_scrolling(window);
    s.barShown = bar && gtk_widget_get_mapped(bar) && gtk_widget_get_child_visible(bar) && !overlay;
    s.said = "width " + std::to_string(h ? gtk_adjustment_get_upper(h) : 0) + " in " +
             std::to_string(h ? gtk_adjustment_get_page_size(h) : 0) + ", bar mapped " +
             std::to_string(bar && gtk_widget_get_mapped(bar)) + ", overlay " + std::to_string(overlay);
    return s;
}
