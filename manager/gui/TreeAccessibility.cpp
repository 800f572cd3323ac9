#include "manager/gui/TreeAccessibility.h"

#include <gtk/gtk.h>
#include <wx/treectrl.h>
#include <wx/window.h>

#include <map>
#include <string>
#include <vector>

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

// What the tree's accessible object knows of the tree. The tree clears `tree`
// when it is destroyed: a reader may hold the accessible object longer.
struct RowSource {
    wxTreeCtrl* tree = nullptr;
    std::vector<AtkObject*> rows;  // one reference each, made on first use
};

const char* const kSourceKey = "velm-tree-rows";

void freeSource(gpointer data) {
    auto* source = static_cast<RowSource*>(data);
    for (AtkObject* row : source->rows)
        if (row) g_object_unref(row);
    delete source;
}

RowSource* sourceOf(AtkObject* accessible) {
    auto* source = static_cast<RowSource*>(g_object_get_data(G_OBJECT(accessible), kSourceKey));
    return source && source->tree ? source : nullptr;
}

// The rows in the order they are shown from the top, collapsed ones included.
void collectRows(wxTreeCtrl& tree, const wxTreeItemId& item, std::vector<wxTreeItemId>& out) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree.GetFirstChild(item, cookie); child.IsOk(); child = tree.GetNextChild(item, cookie)) {
        out.push_back(child);
        collectRows(tree, child, out);
    }
}

std::vector<wxTreeItemId> rowsOf(wxTreeCtrl& tree) {
    std::vector<wxTreeItemId> out;
    const wxTreeItemId root = tree.GetRootItem();
    if (!root.IsOk()) return out;
    if (!tree.HasFlag(wxTR_HIDE_ROOT)) out.push_back(root);
    collectRows(tree, root, out);
    return out;
}

// The widget's own accessible class is the parent of a class made here for it,
// which adds the rows after the widget's own children; the tree's accessible
// object is moved to that class (it has the same layout, nothing of its own).
AtkObjectClass* ownClass(AtkObject* accessible) {
    return ATK_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(accessible)));
}

gint ownChildren(AtkObject* accessible) {
    AtkObjectClass* own = ownClass(accessible);
    return own->get_n_children ? own->get_n_children(accessible) : 0;
}

gint childCount(AtkObject* accessible) {
    const gint own = ownChildren(accessible);
    RowSource* source = sourceOf(accessible);
    return own + (source ? static_cast<gint>(rowsOf(*source->tree).size()) : 0);
}

AtkObject* refChild(AtkObject* accessible, gint index) {
    const gint own = ownChildren(accessible);
    if (index < own) return index < 0 ? nullptr : ownClass(accessible)->ref_child(accessible, index);
    RowSource* source = sourceOf(accessible);
    if (!source) return nullptr;
    const std::vector<wxTreeItemId> rows = rowsOf(*source->tree);
    const size_t row = static_cast<size_t>(index - own);
    if (row >= rows.size()) return nullptr;
    if (source->rows.size() < rows.size()) source->rows.resize(rows.size(), nullptr);
    AtkObject*& object = source->rows[row];
    if (!object) {
        object = ATK_OBJECT(g_object_new(ATK_TYPE_OBJECT, nullptr));
        atk_object_set_role(object, ATK_ROLE_TREE_ITEM);
        atk_object_set_parent(object, accessible);
    }
    // The text of the row that is at this place now.
    atk_object_set_name(object, source->tree->GetItemText(rows[row]).utf8_str());
    return ATK_OBJECT(g_object_ref(object));
}

void rowsClassInit(gpointer klass, gpointer) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_n_children = childCount;
    atk->ref_child = refChild;
}

GType rowsClassFor(GType own) {
    static std::map<GType, GType> made;
    const auto known = made.find(own);
    if (known != made.end()) return known->second;
    GTypeQuery query;
    g_type_query(own, &query);
    if (query.type == 0) return 0;
    const std::string name = std::string("VelmTreeRows") + g_type_name(own);
    const GType type = g_type_register_static_simple(own, name.c_str(), query.class_size, rowsClassInit,
                                                     query.instance_size, nullptr, GTypeFlags(0));
    // The class stays for the life of the process, as every widget class does.
    g_type_class_ref(type);
    made.emplace(own, type);
    return type;
}

}  // namespace

namespace treeaccessibility {

void describe(wxWindow* window, const wxString& name, const wxString& description) {
    if (!window) return;
    describeWidget(window->m_widget, name, description);
    if (focusWidget(window) != window->m_widget) describeWidget(focusWidget(window), name, description);
}

void exposeRows(wxTreeCtrl* tree) {
    if (!tree || !focusWidget(tree)) return;
    AtkObject* accessible = gtk_widget_get_accessible(focusWidget(tree));
    if (!accessible || g_object_get_data(G_OBJECT(accessible), kSourceKey)) return;
    const GType type = rowsClassFor(G_OBJECT_TYPE(accessible));
    if (!type) return;
    auto* source = new RowSource;
    source->tree = tree;
    g_object_set_data_full(G_OBJECT(accessible), kSourceKey, source, freeSource);
    // Every instance holds a reference on its class, given back when it is freed:
    // the object now holds one on its new class instead of its old one.
    GTypeInstance* instance = reinterpret_cast<GTypeInstance*>(accessible);
    GTypeClass* old = instance->g_class;
    instance->g_class = static_cast<GTypeClass*>(g_type_class_ref(type));
    g_type_class_unref(old);
    tree->Bind(wxEVT_DESTROY, [source, tree](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == tree) source->tree = nullptr;
        event.Skip();
    });
}

}  // namespace treeaccessibility
