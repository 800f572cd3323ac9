// The info panel beside the hub tree describes the focused row: the program and
// the hubs' states for the root, and each kind's own fields for a hub, a group
// and a device; the hub's state text has its colour.

#include <gtest/gtest.h>

#include <set>

#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"
#include "manager/gui/MainFrame.h"
#include "tests/gui/GuiHarness.h"
#include "tests/gui/TextFit.h"
#include "tests/support/HubSimProcess.h"

namespace {

std::array<uint8_t, 16> uuid(uint8_t fill) {
    std::array<uint8_t, 16> u;
    u.fill(fill);
    return u;
}

template <typename T>
void postAndPump(int id, const T& payload) {
    appevents::post(id, payload);
    testenv::pumpEvents();
}

ConnectionEvent hubRecord(uint16_t id, int state, const wxString& name, bool secure = false) {
    ConnectionEvent r;
    r.connectionId = id;
    r.state = state;
    r.serverName = name;
    r.secure = secure;
    r.host = "10.0.0.9";
    r.peer = "10.0.0.9";
    r.port = 18574;
    return r;
}

// Line breaks as blanks: the panel wraps its texts to the width of its columns.
wxString unwrapped(wxString text) {
    text.Replace("\n", " ");
    return text.Trim();
}

std::vector<wxString> unwrapped(std::vector<wxString> rows) {
    for (auto& r : rows) r = unwrapped(r);
    return rows;
}

// A label is never broken over lines: the label column is as wide as its
// longest label.
::testing::AssertionResult oneLineLabels(const GuiHarness& h) {
    for (int row = 0; row < 15; ++row) {
        wxStaticText* label = h.gui()->infoLabel(row);
        if (label->GetLabel().Find('\n') != wxNOT_FOUND)
            return ::testing::AssertionFailure() << "row " << row << " breaks \"" << label->GetLabel() << "\"";
        if (!label->GetLabel().empty()) {
            if (auto whole = wholeOnScreen(label); !whole) return whole << " (row " << row << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// The rows as "label=value" without line breaks, and without the empty rows at
// the end.
std::vector<wxString> shown(const GuiHarness& h) {
    std::vector<wxString> rows = unwrapped(h.infoRows());
    while (!rows.empty() && rows.back() == "=") rows.pop_back();
    return rows;
}

}  // namespace

TEST(InfoPanel, ShowsTheFieldsOfAStandInHubAndItsGroupsAndDevices) {
    HubSimProcess hub(
        "[hub]\nserial = HUBSIM0001\nname = Office-Hub\nmodel = VH-4\nbuild = 3.2.1 (build 17)\n"
        "[listen]\naddress = 127.0.0.1\nport = 0\n"
        "[groups]\ngroup = number=1 flags=1 portmask=3 nickname=Desk\n"
        "group = number=2 flags=3 portmask=12 nickname=Lab client_id=LAPTOP hostname=pc7 bound_ip=192.168.1.20\n"
        "[devices]\ndevice = address=11 vendor_id=0x0781 product_id=0x5567 vendor=SanDisk product=Cruzer group=1 "
        "serial=S1 configurations=1 class=8\n");
    ASSERT_TRUE(hub.start());
    GuiHarness h("info-hubsim", "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=gui-test\nManualHubs=" +
                                    hub.manualHubList() + "\n");
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.pumpUntil([&] { return h.row("Cruzer").IsOk() && h.row("Lab").IsOk(); }));

    const wxString address = wxString::Format("Address:=127.0.0.1:%d", hub.port());
    h.select(h.row("Office-Hub"));
    EXPECT_EQ(shown(h), (std::vector<wxString>{"State:=Active (unencrypted)", "=", "Name:=Office-Hub", "Model:=VH-4",
                                               "Version:=3.2.1", address, "Serial:=HUBSIM0001"}));
    EXPECT_EQ(h.gui()->infoValue(0)->GetForegroundColour(), wxColour(0, 128, 0));

    h.select(h.row("Desk"));
    EXPECT_EQ(shown(h), (std::vector<wxString>{"Group No:=1", "Group Name:=Desk", "Status:=No one is using this group"}));
    h.select(h.row("Lab"));
    EXPECT_EQ(shown(h), (std::vector<wxString>{"Group No:=2", "Group Name:=Lab",
                                               "Status:=being used by: user: LAPTOP host: pc7 IP: 192.168.1.20"}));

    h.select(h.row("Cruzer"));
    EXPECT_EQ(shown(h), (std::vector<wxString>{"Vendor:=SanDisk", "Product:=Cruzer", "Vendor ID:=0x0781",
                                               "Product ID:=0x5567", "Address:=11", "Serial:=S1", "Port on Hub:=11",
                                               "Status:=No one is using this device"}));

    h.select(h.tree()->GetRootItem());
    EXPECT_EQ(shown(h), (std::vector<wxString>{"Velmora=", "Manager=Version 3.1.26.1", "=", "=",
                                               "Connection=Summary", "Active (unencrypted)=1"}));
}

TEST(InfoPanel, EachKindShowsItsOwnRowsAndTheHubsStateHasItsColour) {
    GuiHarness h("info-records");
    ASSERT_TRUE(h.start());

    // The root sums the hubs up by state text, in code-unit order.
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 1, "A", true));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(2, 1, "B", true));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(3, 1, "C", true));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(4, 2, "D"));
    h.select(h.tree()->GetRootItem());
    const std::vector<wxString> root = shown(h);
    ASSERT_EQ(root.size(), 7u);
    EXPECT_EQ(root[5], "Active (secure)=3");
    EXPECT_EQ(root[6], "Waiting=1");

    // Hubs: the version text, the local name's row and the state's colour.
    struct HubCase {
        const char* name;
        std::function<void(ConnectionEvent&)> change;
        std::vector<wxString> rows;
        wxColour colour;
    };
    const HubCase hubs[] = {
        {"no build text, major 0: no version", [](ConnectionEvent&) {},
         {"State:=Active (unencrypted)", "=", "Name:=H", "Model:=", "Version:=", "Address:=10.0.0.9:18574", "Serial:="},
         wxColour(0, 128, 0)},
        {"version numbers and a local name",
         [](ConnectionEvent& r) { r.serverMajor = 2, r.serverMinor = 5, r.serverRevision = 1, r.localName = "Mine"; },
         {"State:=Active (unencrypted)", "=", "Name:=H", "Local Name:=Mine", "Model:=", "Version:=2.5.1",
          "Address:=10.0.0.9:18574", "Serial:="},
         wxColour(0, 128, 0)},
        {"waiting is black", [](ConnectionEvent& r) { r.state = 2; },
         {"State:=Waiting", "=", "Name:=H", "Model:=", "Version:=", "Address:=10.0.0.9:18574", "Serial:="},
         *wxBLACK},
        {"failed is red, and the host stands in for a missing peer",
         [](ConnectionEvent& r) { r.connectionId = 10, r.state = 5, r.peer = "", r.host = "hub.local"; },
         {"State:=Unable to connect", "=", "Name:=H", "Model:=", "Version:=", "Address:=hub.local:18574", "Serial:="},
         *wxRED},
    };
    for (const HubCase& c : hubs) {
        SCOPED_TRACE(c.name);
        ConnectionEvent r = hubRecord(9, 1, "H");
        c.change(r);
        postAndPump(ID_CONNECTION_EVENT, r);
        h.select(h.row(r.state == 2 ? "Connecting to H" : r.localName.empty() ? "H" : "Mine"));
        EXPECT_EQ(shown(h), c.rows);
        EXPECT_EQ(h.gui()->infoValue(0)->GetForegroundColour(), c.colour);
    }

    // Groups in use elsewhere: hidden client information or the user, host and IP.
    postAndPump(ID_CONNECTION_EVENT, hubRecord(5, 1, "GroupHub"));
    GroupEvent g;
    g.connectionId = 5;
    g.group = 3;
    g.state = 2;
    g.nickname = "Desk";
    g.connectionUUID = uuid(1);
    g.boundConnectionUUID = uuid(2);
    g.hideClientInfo = true;
    postAndPump(ID_GROUP_EVENT, g);
    h.select(h.row("Desk"));
    EXPECT_EQ(shown(h), (std::vector<wxString>{"Group No:=3", "Group Name:=Desk", "Status:=In use elsewhere"}));
    g.hideClientInfo = false;
    g.clientId = "bob";
    g.localName = "Front desk";
    g.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    postAndPump(ID_GROUP_EVENT, g);
    EXPECT_EQ(shown(h), (std::vector<wxString>{"Group No:=3", "Group Name:=Desk", "Local Name:=Front desk",
                                               "Status:=being used by: user: bob IP: fe80::1"}));

    // A device with a local name and an assigned port shows both, in use here.
    DeviceEvent d;
    d.connectionId = 5;
    d.group = 3;
    d.address = 12;
    d.state = 2;
    d.vendor = "Acme";
    d.product = "Widget";
    d.localName = "Scanner";
    d.idVendor = 0x1234;
    d.idProduct = 0xabcd;
    d.portOnHub = 4;
    d.virtualPort = 6;
    d.deviceSerial = "SN";
    d.connectionUUID = d.boundConnectionUUID = uuid(3);
    postAndPump(ID_DEVICE_EVENT, d);
    h.select(h.row("Scanner"));
    EXPECT_EQ(shown(h), (std::vector<wxString>{"Vendor:=Acme", "Product:=Widget", "Local Name:=Scanner",
                                               "Vendor ID:=0x1234", "Product ID:=0xABCD", "Address:=12", "Serial:=SN",
                                               "Port on Hub:=4", "Assigned Port:=6",
                                               "Status:=You are using this device"}));
    h.gui()->frame()->Show();
    h.gui()->frame()->Layout();
    testenv::pumpEvents();
    EXPECT_TRUE(oneLineLabels(h));

    // When the focused row goes, only the program's name is left.
    d.state = 0;
    postAndPump(ID_DEVICE_EVENT, d);
    EXPECT_EQ(shown(h), std::vector<wxString>{"Velmora="});
}

// Every text the panel can show is whole on screen: each wrapped line fits the
// width its text gets, all lines fit its height, the label column stays left of
// the values and both stay inside the window. Labels are bold, in a column 100
// wide that grows for a longer one, and never break; the hubs' state texts stand
// in the label column of the root's summary; the use texts are the languages' own.
TEST(InfoPanel, EveryTextItCanShowIsWholeInEveryLanguage) {
    GuiHarness h("info-whole");
    ASSERT_TRUE(h.start());
    MainFrame* frame = h.gui()->frame();
    frame->Show();
    testenv::pumpEvents();

    std::set<wxString> labels = {"Velmora", "Manager", "Service", "Connection", "State:", "Name:", "Local Name:",
                                 "Model:", "Version:", "Address:", "Serial:", "Group No:", "Group Name:",
                                 "Status:", "Vendor:", "Product:", "Vendor ID:", "Product ID:", "Port on Hub:",
                                 "Assigned Port:"};
    for (int state = 0; state <= 7; ++state)
        for (bool secure : {false, true})
            for (bool error : {false, true})
                for (int serverError : {0, 1, 2, 3})
                    for (int clientError : {0, 2, 3, 4, 5})
                        labels.insert(GUIController::connectionStateText(state, secure, error, serverError, clientError));

    const auto show = [&](const wxString& label, const wxString& value) {
        h.gui()->clearInfoPanel();
        h.gui()->setInfoRow(5, label, value);
        frame->Layout();
        EXPECT_EQ(h.gui()->infoLabel(5)->GetLabel().utf8_string(), label.utf8_string()) << "a label broken over lines";
        EXPECT_TRUE(wholeOnScreen(h.gui()->infoLabel(5)));
        EXPECT_TRUE(wholeOnScreen(h.gui()->infoValue(5)));
        EXPECT_LE(h.gui()->infoLabel(5)->GetRect().GetRight(), h.gui()->infoValue(5)->GetRect().GetLeft());
    };
    for (const wxString& label : labels) {
        SCOPED_TRACE(label);
        show(label, "1");
    }

    const wxString before = Globals::currentLanguage();
    for (const char* language : {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"}) {
        Globals::setLanguage(language);
        for (const char* key : {"NO_ONE_IS_USING_THIS_GROUP", "YOU_ARE_USING_THIS_GROUP", "GROUP_INUSE_ELSEWHERE",
                                "NO_ONE_IS_USING_THIS_DEVICE", "YOU_ARE_USING_THIS_DEVICE", "DEVICE_INUSE_ELSEWHERE"}) {
            SCOPED_TRACE(std::string(language) + " " + key);
            show("Status:", Globals::translate(key));
        }
    }
    Globals::setLanguage(before);
    show("Status:", "being used by:\nUser: LAPTOP-OF-THE-FRONT-DESK\nHost: pc7\nIP: fe80::1234:5678:9abc:def0\n");
}
