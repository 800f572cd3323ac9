/*
 * Lists each device the driver has given a port, by hub serial, device and port, and lets the user
 * fix those ports or release them. Fixed assignments live in one setting as comma-separated
 * port=hub.device entries. The rows merge that setting with the driver's current assignments, and
 * fixed rows are shown in bold. The buttons and the Delete key rewrite the setting row by row,
 * device events rebuild the list, and the dialog runs modally inside the constructor.
 */
#include "manager/gui/AddressAssignmentDialogController.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/Application.h"
#include "manager/events/AppEvents.h"

namespace {

// Holds the fixed entries, for example 3=S.12,5=S.7.
const char* const kAssignedPortsKey = "/General/AssignedVirtualPorts";
const char* const kMenuOptionKey = "/General/AssignDeviceMenuItem";

// Entries sit between commas once the list has a comma at each end, so "=" and the
// closing comma bound the hub serial and the device address exactly: hub S's
// device 12 is neither hub XS's device 12 nor S's device 112.
wxString entryKey(const wxString& hub, const wxString& device) { return "=" + hub + "." + device + ","; }

// Strips one comma from each end, so 3=S.12, and ,3=S.12 both become 3=S.12.
wxString normalised(wxString list) {
    if (list.EndsWith(",")) list.RemoveLast();
    if (list.StartsWith(",")) list.erase(0, 1);
    return list;
}

// One entry "P=H.D" taken apart: no "=" gives no port, no "." after it no device.
struct Entry {
    wxString port, hub, device;
};
// For example, 3=S.12 gives port 3, hub S and device 12, while S.12 gives an empty port.
Entry split(const wxString& piece) {
    Entry e;
    const int equals = piece.Find('=');
    if (equals == wxNOT_FOUND) {
        e.hub = piece;
    } else {
        e.port = piece.Left(static_cast<size_t>(equals));
        e.hub = piece.Mid(static_cast<size_t>(equals) + 1);
    }
    const int dot = e.hub.Find('.');
    if (dot != wxNOT_FOUND) {
        e.device = e.hub.Mid(static_cast<size_t>(dot) + 1);
        e.hub = e.hub.Left(static_cast<size_t>(dot));
    }
    return e;
}

}  // namespace

// If the dialog or any control is missing, the constructor logs an error and returns before the
// bus handler is bound.
AddressAssignmentDialogController::AddressAssignmentDialogController(wxWindow* parent_, Application& application_)
    : parent(parent_), application(application_) {
    if (!wxXmlResource::Get()->LoadDialog(&dialog, parent, "addressAssignmentDialog")) {
        wxLogError("The user interface has no dialog addressAssignmentDialog");
        return;
    }
    list = XRCCTRL(dialog, "listCtrl", wxListCtrl);
    menuOptionBox = XRCCTRL(dialog, "assignDeviceMenuItemCheckBox", wxCheckBox);
    auto* assign = XRCCTRL(dialog, "assignButton", wxButton);
    auto* unassign = XRCCTRL(dialog, "unassignButton", wxButton);
    auto* assignAll = XRCCTRL(dialog, "assignAllButton", wxButton);
    auto* unassignAll = XRCCTRL(dialog, "unassignAllButton", wxButton);
    auto* close = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK));
    if (!list || !menuOptionBox || !assign || !unassign || !assignAll || !unassignAll || !close) {
        wxLogError("The dialog addressAssignmentDialog lacks one of its controls");
        return;
    }
    // bound records whether the bus took the handler, so the destructor unbinds only what was
    // bound.
    if (wxEvtHandler* bus = appevents::busTarget()) {
        bus->Bind(wxEVT_THREAD, &AddressAssignmentDialogController::handleDeviceEvent, this, ID_DEVICE_EVENT);
        bound = true;
    }
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { handleCloseButton(); });
    assign->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { assignRows(true); });
    unassign->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { unassignRows(true); });
    assignAll->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { assignRows(false); });
    unassignAll->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { unassignRows(false); });
    dialog.Bind(wxEVT_CHAR_HOOK, &AddressAssignmentDialogController::handleCharHook, this);
    dialog.Bind(wxEVT_LIST_COL_CLICK, &AddressAssignmentDialogController::handleColumnClick, this);
    // Without a Cancel button the toolkit would take the close box for a click of
    // Close, which stores the menu option; only Close stores it.
    dialog.Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { dialog.EndModal(wxID_CANCEL); });

    list->SetFocus();
    menuOptionBox->SetValue(application.configReadBool(kMenuOptionKey, false));
    refreshList();

    // The dialog is shown and raised first so that focus can be checked; if focus lies outside the
    // dialog, the dialog takes it before ShowModal blocks.
    dialog.Centre(wxBOTH);
    dialog.Show();
    dialog.Raise();
    wxWindow* focus = wxWindow::FindFocus();
    if (!focus || !dialog.IsDescendant(focus)) dialog.SetFocus();
    dialog.ShowModal();
}

AddressAssignmentDialogController::~AddressAssignmentDialogController() {
    if (bound)
        if (wxEvtHandler* bus = appevents::busTarget())
            bus->Unbind(wxEVT_THREAD, &AddressAssignmentDialogController::handleDeviceEvent, this, ID_DEVICE_EVENT);
}

wxString AddressAssignmentDialogController::setting() const {
    return application.configReadString(kAssignedPortsKey, wxString());
}

void AddressAssignmentDialogController::store(const wxString& value) {
    application.configWriteString(kAssignedPortsKey, value);
}

// Adds port=hub.device only when no entry for that hub and device exists, whatever its port. With
// 3=S.12 stored, assigning S.12 to port 5 leaves the text as it is, while assigning S.7 to port 5
// gives 3=S.12,5=S.7.
wxString AddressAssignmentDialogController::withAssignment(const wxString& setting, const wxString& hub,
                                                           const wxString& device, const wxString& port) {
    wxString t = "," + setting + ",";
    if (t.find(entryKey(hub, device)) == wxString::npos) t << port << "=" << hub << "." << device;
    return normalised(t);
}

wxString AddressAssignmentDialogController::withoutAssignment(const wxString& setting, const wxString& hub,
                                                              const wxString& device) {
    // To remove S.12 from ,3=S.12,5=S.7, the key =S.12, is found at 2, the comma before it at 0
    // and the comma after it at 7. Erasing 0..7 leaves ,5=S.7, which normalises to 5=S.7.
    wxString t = "," + setting + ",";
    const size_t found = t.find(entryKey(hub, device));
    if (found != wxString::npos) {
        const size_t begin = t.rfind(',', found);
        const size_t end = t.find(',', found);
        if (begin != wxString::npos && end != wxString::npos) t.erase(begin, end - begin);
    }
    return normalised(t);
}

// Reads decimal digits up to the first other character: 12abc gives 12, and an empty or
// non-numeric text gives 0.
uint32_t AddressAssignmentDialogController::leadingNumber(const wxString& text) {
    uint64_t value = 0;
    for (wxUniChar c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c.GetValue() - '0');
        if (value > UINT32_MAX) return UINT32_MAX;  // held, not wrapped
    }
    return static_cast<uint32_t>(value);
}

// A cell starting with a character above 9 compares as text, ignoring case. Otherwise both cells
// compare by leading number, so port 10 sorts after 9. The 64-bit difference keeps the subtraction
// of two large unsigned values from wrapping.
int AddressAssignmentDialogController::compareCells(const wxString& a, const wxString& b) {
    if (!a.empty() && a[0] > '9') return a.CmpNoCase(b);
    const int64_t difference = int64_t(leadingNumber(a)) - int64_t(leadingNumber(b));
    return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

void AddressAssignmentDialogController::refreshList() {
    // ClearAll also drops the columns, so they are inserted again on each rebuild.
    list->ClearAll();
    rowTexts.clear();
    list->InsertColumn(Host, wxGetTranslation("Host"), wxLIST_FORMAT_LEFT, 150);
    list->InsertColumn(Device, wxGetTranslation("Device"));
    list->InsertColumn(Port, wxGetTranslation("Port"));

    // The fixed entries first; a current assignment joins them unless the device
    // has a fixed entry, which wins.
    wxString working = setting() + ",";
    wxStringTokenizer current(application.getDriverAddressAssignments(), ",");
    while (current.HasMoreTokens()) {
        const wxString piece = current.GetNextToken();
        const int equals = piece.Find('=');
        // Searching working for =hub.device, is what lets a fixed entry win, because working ends
        // in a comma; a driver entry without an equals sign is dropped.
        if (equals == wxNOT_FOUND || piece.length() < 2) continue;
        if (working.find("=" + piece.Mid(static_cast<size_t>(equals) + 1) + ",") == wxString::npos)
            working << piece << ",";
    }

    const wxString fixed = "," + setting() + ",";
    wxStringTokenizer pieces(working, ",");
    while (pieces.HasMoreTokens()) {
        const wxString piece = pieces.GetNextToken();
        // Pieces under two characters, such as empty tokens between doubled commas, are skipped.
        if (piece.length() < 2) continue;
        const Entry e = split(piece);
        // A port 0 is a device the driver has given no port: nothing to show or fix.
        if (leadingNumber(e.port) == 0) continue;
        const long row = list->InsertItem(list->GetItemCount(), e.hub);
        list->SetItem(row, Device, e.device);
        list->SetItem(row, Port, e.port);
        // The item data is the index into rowTexts, because SortItems passes item data, not row
        // positions, to the comparison. Each rowTexts entry is kept in Host, Device, Port order,
        // since sort indexes it by column number.
        list->SetItemData(row, static_cast<long>(rowTexts.size()));
        rowTexts.push_back({e.hub, e.device, e.port});
        // The bold test rebuilds the device from its leading number, so a device shown as 007 is
        // looked up as 7.
        const wxString device = wxString::Format("%u", leadingNumber(e.device));
        setBold(row, fixed.find(entryKey(e.hub, device)) != wxString::npos);
    }

    sortColumn = Port;
    ascending = true;
    sort();
}

void AddressAssignmentDialogController::sort() {
    list->SortItems(
        [](wxIntPtr first, wxIntPtr second, wxIntPtr self) -> int {
            // self is this, passed through the SortItems user data; at throws for item data that
            // is not a rowTexts index.
            auto* c = reinterpret_cast<AddressAssignmentDialogController*>(self);
            const int column = c->sortColumn;
            const int order = compareCells(c->rowTexts.at(static_cast<size_t>(first))[static_cast<size_t>(column)],
                                           c->rowTexts.at(static_cast<size_t>(second))[static_cast<size_t>(column)]);
            return c->ascending ? order : -order;
        },
        reinterpret_cast<wxIntPtr>(this));
}

void AddressAssignmentDialogController::setBold(long row, bool bold) {
    wxFont font = list->GetFont();
    font.SetWeight(bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
    list->SetItemFont(row, font);
}

void AddressAssignmentDialogController::assignRows(bool selectedOnly) {
    // Each row rereads the setting before storing, so the entries written for earlier rows are
    // kept. A row whose device already has an entry keeps its old port.
    for (long row = 0; row < list->GetItemCount(); ++row) {
        if (selectedOnly && !(list->GetItemState(row, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED)) continue;
        const wxString port = list->GetItemText(row, Port);
        if (leadingNumber(port) == 0) continue;
        setBold(row, true);
        store(withAssignment(setting(), list->GetItemText(row, Host), list->GetItemText(row, Device), port));
    }
}

void AddressAssignmentDialogController::unassignRows(bool selectedOnly) {
    // The rows stay until the next refresh, in the normal font.
    for (long row = 0; row < list->GetItemCount(); ++row) {
        if (selectedOnly && !(list->GetItemState(row, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED)) continue;
        setBold(row, false);
        // Removes the entry for that hub and device whatever its port; a row with no entry leaves
        // the setting unchanged.
        store(withoutAssignment(setting(), list->GetItemText(row, Host), list->GetItemText(row, Device)));
    }
}

void AddressAssignmentDialogController::handleDeviceEvent(wxThreadEvent& event) {
    // A broadcast: the others get it too. The application's own handler was bound
    // before this one and so runs after it; the list is rebuilt once every handler
    // is done, from the device records as this event leaves them.
    event.Skip();
    dialog.CallAfter([this] { refreshList(); });
}

void AddressAssignmentDialogController::handleCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE) {
        // As the close box: closed without storing the menu option.
        dialog.EndModal(wxID_CANCEL);
        return;
    }
    // Delete releases the selected rows, and Skip passes every key except Escape on to the
    // controls.
    if (event.GetKeyCode() == WXK_DELETE || event.GetKeyCode() == WXK_NUMPAD_DELETE) unassignRows(true);
    event.Skip();
}

void AddressAssignmentDialogController::handleColumnClick(wxListEvent& event) {
    const int column = event.GetColumn();
    // Clicks outside the three columns are ignored. Clicking the same column again reverses the
    // order, and clicking another column sorts it ascending.
    if (column < Host || column > Port) return;
    if (column == sortColumn) {
        ascending = !ascending;
    } else {
        sortColumn = column;
        ascending = true;
    }
    sort();
}

void AddressAssignmentDialogController::handleCloseButton() {
    // The menu option is stored only here; the assignments were already stored as each button
    // acted.
    application.configWriteBool(kMenuOptionKey, menuOptionBox->GetValue());
    dialog.EndModal(wxID_OK);
}
