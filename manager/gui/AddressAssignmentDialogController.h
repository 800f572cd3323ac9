#pragma once
// Which hub device sits on which port of the virtual root hub, and the fixed
// assignments the user keeps for them. A fixed assignment is the entry
// "<port>=<hub serial>.<device address>" of "/General/AssignedVirtualPorts" (entries
// joined by ","); the driver relay hands that list to the driver when it starts,
// so an edit here reaches the driver at its next start. The list shows the fixed
// entries in bold and the ports the driver gave to the devices in use in the
// normal font; a fixed entry wins over the driver's port for the same device.
//
// Everything runs on the GUI thread: the handlers in the modal loop, and the
// device events, which the same thread's event loop dispatches while the dialog is
// open. The dialog runs in the constructor: create it as a local object, it returns
// when the user closes it.

#include <wx/dialog.h>
#include <wx/string.h>

#include <array>
#include <cstdint>
#include <vector>

class Application;
class wxCheckBox;
class wxKeyEvent;
class wxListCtrl;
class wxListEvent;
class wxThreadEvent;

class AddressAssignmentDialogController {
public:
    AddressAssignmentDialogController(wxWindow* parent, Application& application);
    ~AddressAssignmentDialogController();

    AddressAssignmentDialogController(const AddressAssignmentDialogController&) = delete;
    AddressAssignmentDialogController& operator=(const AddressAssignmentDialogController&) = delete;

    enum Column { Host, Device, Port };

    // The setting with a fixed entry for (hub, device) on `port`; an existing entry
    // for that device stays as it is.
    static wxString withAssignment(const wxString& setting, const wxString& hub, const wxString& device,
                                   const wxString& port);
    // The setting without the first entry for (hub, device).
    static wxString withoutAssignment(const wxString& setting, const wxString& hub, const wxString& device);
    // The leading decimal number of a text; 0 for none. Held to 32 bits.
    static uint32_t leadingNumber(const wxString& text);
    // Order of two cells of a column: by text, case ignored, when the first starts
    // with a character above '9'; otherwise by their leading numbers.
    static int compareCells(const wxString& a, const wxString& b);

private:
    void refreshList();
    void sort();
    void setBold(long row, bool bold);
    void assignRows(bool selectedOnly);
    void unassignRows(bool selectedOnly);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleCharHook(wxKeyEvent& event);
    void handleColumnClick(wxListEvent& event);
    void handleCloseButton();
    wxString setting() const;
    void store(const wxString& value);

    bool ascending = true;
    int sortColumn = Port;
    wxListCtrl* list = nullptr;
    wxDialog dialog;
    wxWindow* parent;
    Application& application;
    wxCheckBox* menuOptionBox = nullptr;
    bool bound = false;
    // The texts of each row, by the row's item data, for sorting.
    std::vector<std::array<wxString, 3>> rowTexts;
};
