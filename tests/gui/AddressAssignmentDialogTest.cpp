// The port assignment dialog against the real application: the devices in use and
// the ports the driver gave them reach the application as the hub link's and the
// relay's events do, the fixed assignments are the settings file's, and what the
// dialog stores is checked in the list the driver relay hands the stand-in driver
// host when it next starts.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>

#include <functional>
#include <regex>

#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/gui/AddressAssignmentDialogController.h"
#include "manager/gui/MainFrame.h"
#include "manager/hublink/driver/WindowsClientDriver.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FileText.h"

using namespace std::chrono_literals;

namespace {

const char* const kKey = "/General/AssignedVirtualPorts";

std::string settingsWith(const std::string& general) {
    return "[General]\nAutoFind=0\nEncryptAll=0\n" + general + "\n[Settings]\nClientId=gui-test\n";
}

template <typename T>
void postAndPump(int id, const T& payload) {
    appevents::post(id, payload);
    testenv::pumpEvents();
}

void hub(uint16_t id, const wxString& serial) {
    ConnectionEvent c;
    c.connectionId = id;
    c.state = 1;
    c.serverName = "Hub-" + serial;
    c.serverSerial = serial;
    c.host = "127.0.0.1";
    c.peer = "127.0.0.1";
    c.port = 18574;
    postAndPump(ID_CONNECTION_EVENT, c);
}

// A device this client uses, on the port the driver gave it (0: none yet); state 0
// is a device that went away.
void device(uint16_t id, uint32_t address, int port, uint8_t state = 2) {
    DeviceEvent d;
    d.connectionId = id;
    d.address = address;
    d.state = state;
    d.product = "Disk";
    d.connectionUUID.fill(1);
    d.boundConnectionUUID.fill(1);
    d.virtualPort = port;
    postAndPump(ID_DEVICE_EVENT, d);
}

// The rows as "host/device/port", a "*" after the bold ones.
std::vector<std::string> rows(wxListCtrl* list) {
    std::vector<std::string> out;
    for (long r = 0; r < list->GetItemCount(); ++r) {
        std::string row = (list->GetItemText(r, 0) + "/" + list->GetItemText(r, 1) + "/" + list->GetItemText(r, 2))
                              .utf8_string();
        if (list->GetItemFont(r).GetWeight() == wxFONTWEIGHT_BOLD) row += "*";
        out.push_back(row);
    }
    return out;
}

void selectOnly(wxListCtrl* list, const std::vector<std::string>& wanted) {
    for (long r = 0; r < list->GetItemCount(); ++r) {
        const std::string row =
            (list->GetItemText(r, 0) + "/" + list->GetItemText(r, 1) + "/" + list->GetItemText(r, 2)).utf8_string();
        const bool on = std::find(wanted.begin(), wanted.end(), row) != wanted.end();
        list->SetItemState(r, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    }
}

long selectedCount(wxListCtrl* list) { return list->GetSelectedItemCount(); }

void columnClick(wxListCtrl* list, int column) {
    wxListEvent ev(wxEVT_LIST_COL_CLICK, list->GetId());
    ev.SetEventObject(list);
    ev.SetColumn(column);
    list->GetEventHandler()->ProcessEvent(ev);
}

void key(wxDialog* dialog, int code) {
    wxKeyEvent ev(wxEVT_CHAR_HOOK);
    ev.m_keyCode = code;
    ev.SetEventObject(dialog);
    dialog->GetEventHandler()->ProcessEvent(ev);
}

// Opens the dialog and plays the script in it; the dialog is not run modally.
void play(GuiHarness& h, const std::function<void(wxDialog*, wxListCtrl*)>& script) {
    h.modal.answer = [&](wxDialog* d) -> int {
        if (d->GetName() == "addressAssignmentDialog") script(d, control<wxListCtrl>(d, "listCtrl"));
        return wxID_OK;
    };
    { AddressAssignmentDialogController dialog(h.gui()->frame(), *h.app); }
    testenv::pumpEvents();
    h.modal.answer = nullptr;
}

// The port list the driver relay sends the driver host at its start, decoded from
// the message (UTF-16LE text ended by a 16-bit zero after the 33-byte header).
std::string listTheDriverReceives(Application& app) {
    DriverSimProcess sim;
    if (!sim.start()) return "driversim did not start: " + sim.logText();
    // The driver's answers get the program's own wait (a busy machine's stand-in
    // may take seconds to answer the login); only the pause after an aborted read,
    // which the stop may meet, is shortened.
    WindowsClientDriver::Timing timing;
    timing.abortedPause = 50ms;
    WindowsClientDriver relay(app, timing);
    if (!relay.start(app)) return "the relay did not start: " + sim.logText();
    const bool sent = sim.waitForLog({"msg type=85 "});
    relay.stop();
    testenv::pumpEvents();
    if (!sent) return "no port list: " + sim.logText();
    std::smatch m;
    for (const std::string& line : sim.logLines()) {
        static const std::regex re("^msg type=85 .* bytes=([0-9a-f]+)");
        if (!std::regex_search(line, m, re)) continue;
        const std::string hex = m[1];
        std::string text;
        for (size_t i = 66; i + 4 <= hex.size(); i += 4) {
            const int unit = std::stoi(hex.substr(i, 2), nullptr, 16) | (std::stoi(hex.substr(i + 2, 2), nullptr, 16) << 8);
            if (unit == 0) return text;
            text += static_cast<char>(unit);
        }
        return "unended list: " + line;
    }
    return "no port list";
}

}  // namespace

// A fixed entry wins over the driver's port and shows in bold, even for a device
// not in use; a device without a port shows nothing. Assign, unassign and assign
// again each reach the driver's list at the relay's next start.
TEST(AddressAssignment, AssignUnassignAndReassignReachTheDriversList) {
    GuiHarness h("port-assignment", settingsWith("AssignedVirtualPorts=9=ABC.7,3=GONE.1,0=ABC.8"));
    ASSERT_TRUE(h.start());
    hub(3, "ABC");
    hub(4, "XYZ");
    device(3, 7, 5);    // fixed on 9
    device(3, 12, 2);
    device(3, 8, 0);    // no port yet
    device(4, 7, 4);    // the same address on another hub
    EXPECT_EQ(listTheDriverReceives(*h.app), "9=ABC.7,3=GONE.1,0=ABC.8");

    play(h, [&](wxDialog* d, wxListCtrl* list) {
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/12/2", "GONE/1/3*", "XYZ/7/4", "ABC/7/9*"}));
        selectOnly(list, {"ABC/12/2", "ABC/7/9"});
        click(control<wxButton>(d, "assignButton"));
        // A device with a fixed entry keeps its port.
        EXPECT_EQ(h.app->configReadString(kKey, "?"), "9=ABC.7,3=GONE.1,0=ABC.8,2=ABC.12");
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/12/2*", "GONE/1/3*", "XYZ/7/4", "ABC/7/9*"}));
    });
    EXPECT_EQ(listTheDriverReceives(*h.app), "9=ABC.7,3=GONE.1,0=ABC.8,2=ABC.12");

    play(h, [&](wxDialog* d, wxListCtrl* list) {
        selectOnly(list, {"ABC/7/9", "GONE/1/3"});
        click(control<wxButton>(d, "unassignButton"));
        // The rows stay until the next refresh, in the normal font.
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/12/2*", "GONE/1/3", "XYZ/7/4", "ABC/7/9"}));
        EXPECT_EQ(h.app->configReadString(kKey, "?"), "0=ABC.8,2=ABC.12");
    });
    EXPECT_EQ(listTheDriverReceives(*h.app), "0=ABC.8,2=ABC.12");

    // Reopened, ABC's device 7 shows the driver's port, and is fixed there.
    play(h, [&](wxDialog* d, wxListCtrl* list) {
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/12/2*", "XYZ/7/4", "ABC/7/5"}));
        selectOnly(list, {"ABC/7/5"});
        click(control<wxButton>(d, "assignButton"));
        EXPECT_EQ(h.app->configReadString(kKey, "?"), "0=ABC.8,2=ABC.12,5=ABC.7");
        // Delete on the keyboard releases the selection too.
        selectOnly(list, {"ABC/12/2"});
        key(d, WXK_NUMPAD_DELETE);
        EXPECT_EQ(h.app->configReadString(kKey, "?"), "0=ABC.8,5=ABC.7");
    });
    EXPECT_EQ(listTheDriverReceives(*h.app), "0=ABC.8,5=ABC.7");

    play(h, [&](wxDialog* d, wxListCtrl* list) {
        click(control<wxButton>(d, "unassignAllButton"));
        EXPECT_EQ(h.app->configReadString(kKey, "?"), "0=ABC.8");
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/12/2", "XYZ/7/4", "ABC/7/5"}));
        click(control<wxButton>(d, "assignAllButton"));
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/12/2*", "XYZ/7/4*", "ABC/7/5*"}));
    });
    EXPECT_EQ(listTheDriverReceives(*h.app), "0=ABC.8,2=ABC.12,4=XYZ.7,5=ABC.7");
    EXPECT_NE(readFile(h.ini).find("AssignedVirtualPorts=0=ABC.8,2=ABC.12,4=XYZ.7,5=ABC.7"), std::string::npos)
        << readFile(h.ini);
}

TEST(AddressAssignment, EmptyWithoutDevicesOrEntries) {
    GuiHarness h("port-assignment-empty", settingsWith(""));
    ASSERT_TRUE(h.start());
    hub(3, "ABC");
    device(3, 7, 0);
    play(h, [&](wxDialog* d, wxListCtrl* list) {
        EXPECT_EQ(rows(list), std::vector<std::string>{});
        EXPECT_EQ(list->GetColumnCount(), 3);
        click(control<wxButton>(d, "assignAllButton"));
    });
    EXPECT_EQ(h.app->configReadString(kKey, "?"), "?");  // nothing to store, nothing written
}

// The headers sort; a device event rebuilds the list from the records as that
// event leaves them, back in port order and without the selection.
TEST(AddressAssignment, SortsByColumnAndFollowsDeviceEvents) {
    GuiHarness h("port-assignment-sort", settingsWith(""));
    ASSERT_TRUE(h.start());
    hub(3, "bcd");
    hub(4, "ABC");
    hub(5, "Hub9");
    device(3, 100, 1);
    device(4, 7, 3);
    device(5, 12, 2);
    play(h, [&](wxDialog*, wxListCtrl* list) {
        const std::vector<std::string> byPort = {"bcd/100/1", "Hub9/12/2", "ABC/7/3"};
        EXPECT_EQ(rows(list), byPort);
        columnClick(list, 2);
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/7/3", "Hub9/12/2", "bcd/100/1"}));
        columnClick(list, 0);  // letters: case ignored
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/7/3", "bcd/100/1", "Hub9/12/2"}));
        columnClick(list, 1);  // figures: by number, not text
        EXPECT_EQ(rows(list), (std::vector<std::string>{"ABC/7/3", "Hub9/12/2", "bcd/100/1"}));
        columnClick(list, 1);
        EXPECT_EQ(rows(list), (std::vector<std::string>{"bcd/100/1", "Hub9/12/2", "ABC/7/3"}));

        selectOnly(list, {"Hub9/12/2"});
        device(4, 40, 4);     // a new device with a port
        device(3, 100, 0, 0); // gone
        EXPECT_EQ(rows(list), (std::vector<std::string>{"Hub9/12/2", "ABC/7/3", "ABC/40/4"}));
        EXPECT_EQ(selectedCount(list), 0);
    });
    // Closed, the dialog follows no more device events.
    device(4, 41, 6);
}

// Close stores the menu option; the close box and Escape do not. The dialog runs
// for real here.
TEST(AddressAssignment, OnlyCloseStoresTheMenuOption) {
    GuiHarness h("port-assignment-option", settingsWith(""));
    ASSERT_TRUE(h.start());
    struct Case {
        const char* how;
        bool stored;
    };
    const Case cases[] = {{"close box", false}, {"escape", false}, {"close", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        h.app->configWriteBool("/General/AssignDeviceMenuItem", false);
        bool shownChecked = true;
        h.modal.answer = [&](wxDialog* d) -> int {
            d->CallAfter([&, d] {
                auto* box = control<wxCheckBox>(d, "assignDeviceMenuItemCheckBox");
                shownChecked = box->GetValue();
                box->SetValue(true);
                if (std::string(c.how) == "close box") d->Close();
                if (std::string(c.how) == "escape") key(d, WXK_ESCAPE);
                if (std::string(c.how) == "close") click(d->FindWindow(wxID_OK));
                if (d->IsModal()) {
                    ADD_FAILURE() << "still open";
                    d->EndModal(wxID_OK);
                }
            });
            return wxID_NONE;
        };
        { AddressAssignmentDialogController dialog(h.gui()->frame(), *h.app); }
        testenv::pumpEvents();
        h.modal.answer = nullptr;
        EXPECT_FALSE(shownChecked);
        EXPECT_EQ(h.app->configReadBool("/General/AssignDeviceMenuItem", false), c.stored);
    }
    // A stored option shows at the next opening.
    play(h, [&](wxDialog* d, wxListCtrl*) {
        EXPECT_TRUE(control<wxCheckBox>(d, "assignDeviceMenuItemCheckBox")->GetValue());
    });
}

// The menu items open the two dialogs.
TEST(AddressAssignment, MenuItemsOpenTheirDialogs) {
    GuiHarness h("hub-dialog-menus", settingsWith(""));
    ASSERT_TRUE(h.start());
    std::vector<wxString> opened;
    h.modal.answer = [&](wxDialog* d) -> int {
        opened.push_back(d->GetName() + ":" + d->GetTitle());
        return wxID_OK;
    };
    for (const char* item : {"menuAddressAssignment", "menuEnterHubCredentials"}) {
        wxCommandEvent ev(wxEVT_MENU, XRCID(item));
        h.gui()->frame()->GetEventHandler()->ProcessEvent(ev);
    }
    testenv::pumpEvents();
    h.modal.answer = nullptr;
    EXPECT_EQ(opened, (std::vector<wxString>{"addressAssignmentDialog:Device Address to Port Assignment",
                                             "addHubCredentials:Manage Hub credentials"}));
}
