// The hub tree of the real desktop application: records of a stand-in hub, and
// records posted on the application's bus for the cases a hub cannot be made to
// send, appear, change and vanish as rows with their texts and images; selection
// and expansion survive the changes.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/statusbr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/GroupEvent.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/TreeItemData.h"
#include "tests/gui/GuiHarness.h"
#include "tests/gui/ScrollBars.h"
#include "tests/support/HubSimProcess.h"

namespace {

const char* const kScenario =
    "[hub]\nserial = HUBSIM0001\nname = Office-Hub\nmodel = VH-4\nbuild = 3.2.1 (build 17)\n"
    "[listen]\naddress = 127.0.0.1\nport = 0\n"
    "[groups]\n"
    "group = number=1 flags=1 portmask=3 nickname=Desk\n"
    "group = number=2 flags=1 portmask=12 nickname=Lab\n"
    "[devices]\n"
    "device = address=11 vendor_id=0x0781 product_id=0x5567 product=Cruzer group=1 serial=S1 configurations=1 "
    "class=8\n"
    "device = address=12 vendor_id=0x0781 product_id=0x5567 group=1 serial=ABC configurations=1 class=8\n"
    "device = address=21 vendor_id=0x05ac product_id=0x12ab product=iPad_Air group=2 configurations=1 class=6\n"
    "device = address=22 vendor_id=0x046d product_id=0x082c product=Cam group=2 configurations=1 class=14\n"
    "device = address=23 vendor_id=0x04d9 product_id=0x1603 product=Keyboard group=2 configurations=1 class=3 "
    "protocol=1 flags=3 client_id=LAPTOP bound_ip=192.168.1.20\n";

std::string settingsFor(const HubSimProcess& hub) {
    return "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=gui-test\nManualHubs=" + hub.manualHubList() +
           "\n";
}

std::array<uint8_t, 16> uuid(uint8_t fill) {
    std::array<uint8_t, 16> u;
    u.fill(fill);
    return u;
}

ConnectionEvent hubRecord(uint16_t id, int state, const wxString& name, bool secure = false) {
    ConnectionEvent r;
    r.connectionId = id;
    r.state = state;
    r.serverName = name;
    r.secure = secure;
    r.host = "127.0.0.1";
    r.port = 18574;
    return r;
}

GroupEvent groupRecord(uint16_t id, uint8_t group, uint8_t state, const wxString& nickname) {
    GroupEvent g;
    g.connectionId = id;
    g.group = group;
    g.state = state;
    g.nickname = nickname;
    g.connectionUUID = uuid(1);
    g.boundConnectionUUID = state == 2 ? uuid(1) : uuid(0);
    return g;
}

DeviceEvent deviceRecord(uint16_t id, uint8_t group, uint32_t address, const wxString& product) {
    DeviceEvent d;
    d.connectionId = id;
    d.group = group;
    d.address = address;
    d.state = 1;
    d.product = product;
    d.numConfigurations = 1;
    d.firstInterfaceClass = 8;
    d.connectionUUID = uuid(1);
    return d;
}

// Records the lookup requests that reach the application (bound after the GUI:
// it runs first). The toolkit unbinds it when it goes.
struct LookupRecorder : wxEvtHandler {
    LookupRecorder() { wxTheApp->Bind(wxEVT_THREAD, &LookupRecorder::on, this, ID_LOOKUP_STATE_CONTROL); }
    void on(wxThreadEvent& e) {
        seen.push_back(e.GetPayload<LookupStateControlEvent>());
        e.Skip();
    }
    std::vector<LookupStateControlEvent> seen;
};


const ConnectionTreeItemData* hubData(SortedTreeCtrl* tree, const wxTreeItemId& row) {
    return row.IsOk() ? dynamic_cast<const ConnectionTreeItemData*>(tree->GetItemData(row)) : nullptr;
}

template <typename T>
void postAndPump(int id, const T& payload) {
    appevents::post(id, payload);
    testenv::pumpEvents();
}

}  // namespace

TEST(HubTree, RecordsOfAHubAppearChangeAndVanishWithTheirTextsAndImages) {
    HubSimProcess hub(kScenario);
    ASSERT_TRUE(hub.start());
    const std::string control = "";
    GuiHarness h("tree-hubsim", settingsFor(hub));
    ASSERT_TRUE(h.start());
    SortedTreeCtrl* tree = h.tree();
    ASSERT_TRUE(h.pumpUntil([&] { return h.row("Keyboard").IsOk() && h.row("Cam").IsOk(); }));

    const wxTreeItemId root = tree->GetRootItem();
    ASSERT_EQ(h.childTexts(root), std::vector<wxString>{"Office-Hub"});
    const wxTreeItemId hubRow = h.children(root)[0];
    EXPECT_EQ(tree->GetItemImage(hubRow), 3);  // active, unencrypted
    EXPECT_EQ(h.childTexts(hubRow), (std::vector<wxString>{"Desk ", "Lab "}));
    struct Expected {
        const char* text;
        int image;
    };
    const Expected rows[] = {
        {"Desk ", 16},
        {"Lab ", 16},
        {"Cruzer ", 7},
        {"Mass storage, 0781:5567, s/n: ABC ", 7},
        {"iPad_Air ", 6},
        {"Cam ", 5},
        {"Keyboard (In use by LAPTOP at 192.168.1.20)", 10},
    };
    for (const Expected& e : rows) {
        SCOPED_TRACE(e.text);
        const wxTreeItemId item = h.row(e.text);
        ASSERT_TRUE(item.IsOk());
        EXPECT_EQ(tree->GetItemText(item), e.text);
        EXPECT_EQ(tree->GetItemImage(item), e.image);
    }
    // Code-unit order: upper case before lower case.
    EXPECT_EQ(h.childTexts(h.row("Lab")),
              (std::vector<wxString>{"Cam ", "Keyboard (In use by LAPTOP at 192.168.1.20)", "iPad_Air "}));
    EXPECT_EQ(h.gui()->statusBarCtrl()->GetStatusText(1), "1 Hub active, 1 total");

    // The user's selection and expansion stay while the hub's records change.
    const wxTreeItemId cruzer = h.row("Cruzer");
    tree->Expand(h.row("Desk"));
    tree->Collapse(h.row("Lab"));
    h.select(cruzer);
    ASSERT_EQ(hub.command("device address=11 product=Cruzer_Glide"), "ok");
    ASSERT_TRUE(h.pumpUntil([&] { return tree->GetItemText(cruzer) == "Cruzer_Glide "; }));
    EXPECT_TRUE(tree->IsSelected(cruzer));
    EXPECT_EQ(tree->GetFocusedItem(), cruzer);
    EXPECT_TRUE(tree->IsExpanded(h.row("Desk")));
    EXPECT_FALSE(tree->IsExpanded(h.row("Lab")));
    EXPECT_EQ(h.infoRows()[1], "Product:=Cruzer_Glide");

    // A device in use elsewhere whose user hides who it is.
    ASSERT_EQ(hub.command("device address=22 flags=3 hide_client_info=1"), "ok");
    ASSERT_TRUE(h.pumpUntil([&] { return h.row("Cam (In use elsewhere)").IsOk(); }));

    // Gone devices and groups take their rows with them.
    ASSERT_EQ(hub.command("device address=12 flags=0"), "ok");
    ASSERT_TRUE(h.pumpUntil([&] { return !h.row("Mass storage").IsOk(); }));
    ASSERT_EQ(hub.command("group number=2 flags=0"), "ok");
    ASSERT_TRUE(h.pumpUntil([&] { return !h.row("Lab").IsOk(); }));
    EXPECT_FALSE(h.row("Cam").IsOk());
    EXPECT_TRUE(h.row("Cruzer").IsOk());

    // A hub that goes away keeps its row with the red cross, without its groups.
    hub.stop();
    ASSERT_TRUE(h.pumpUntil([&] { return tree->GetItemImage(hubRow) == 17; }));
    EXPECT_TRUE(h.children(hubRow).empty());
    EXPECT_EQ(h.gui()->statusBarCtrl()->GetStatusText(1), "0 Hubs active, 1 total");
}

TEST(HubTree, HubRowsShowTheirStateSortActiveFirstAndGoWhenHidden) {
    GuiHarness h("tree-hubs");
    ASSERT_TRUE(h.start());
    SortedTreeCtrl* tree = h.tree();
    const wxTreeItemId root = tree->GetRootItem();

    struct Case {
        const char* name;
        ConnectionEvent record;
        const char* text;
        int image;
    };
    ConnectionEvent local = hubRecord(1, 1, "Name", true);
    local.localName = "Local";
    ConnectionEvent serialOnly = hubRecord(1, 1, "");
    serialOnly.serverSerial = "SER1";
    const Case cases[] = {
        {"attempting to connect", hubRecord(1, 3, "Alpha"), "Connecting to Alpha...", 1},
        {"active over TLS, local name first", local, "Local", 18},
        {"active without TLS, serial when nameless", serialOnly, "SER1", 3},
        {"nameless and serial-less: host and port", hubRecord(1, 1, ""), "127.0.0.1:18574", 3},
        {"failed", hubRecord(1, 5, "Alpha"), "Alpha", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        postAndPump(ID_CONNECTION_EVENT, c.record);
        ASSERT_EQ(h.children(root).size(), 1u);  // one row per connection id, updated in place
        EXPECT_EQ(tree->GetItemText(h.children(root)[0]), c.text);
        EXPECT_EQ(tree->GetItemImage(h.children(root)[0]), c.image);
    }

    // A failed hub loses its groups and devices.
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 1, "Alpha"));
    postAndPump(ID_GROUP_EVENT, groupRecord(1, 1, 1, "Desk"));
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 1, 5, "Stick"));
    ASSERT_TRUE(h.row("Stick").IsOk());
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 6, "Alpha"));
    EXPECT_TRUE(h.children(h.row("Alpha")).empty());

    // Active hubs first, then those on their way, then the rest; by text inside.
    postAndPump(ID_CONNECTION_EVENT, hubRecord(2, 1, "beta"));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(3, 1, "Beta"));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(4, 2, "Able"));
    EXPECT_EQ(h.childTexts(root), (std::vector<wxString>{"Beta", "beta", "Connecting to Able...", "Alpha"}));
    EXPECT_EQ(h.gui()->statusBarCtrl()->GetStatusText(1), "2 Hubs active, 4 total");

    // A hidden hub goes, with everything under it.
    ConnectionEvent hidden = hubRecord(3, 1, "Beta");
    hidden.clientError = 4;
    postAndPump(ID_CONNECTION_EVENT, hidden);
    EXPECT_EQ(h.childTexts(root), (std::vector<wxString>{"beta", "Connecting to Able...", "Alpha"}));

    // A refresh drops the failed hubs and asks every lookup to look again.
    LookupRecorder recorder;
    std::vector<LookupStateControlEvent>& lookups = recorder.seen;
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 5, "Alpha"));
    postAndPump(ID_REFRESH, EmptyPayload());
    EXPECT_EQ(h.childTexts(root), (std::vector<wxString>{"beta", "Connecting to Able..."}));
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].state, 2);
    EXPECT_TRUE(lookups[0].name.empty());
}

TEST(HubTree, GroupAndDeviceRowsFollowTheirRecords) {
    GuiHarness h("tree-devices");
    ASSERT_TRUE(h.start());
    SortedTreeCtrl* tree = h.tree();
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 1, "Hub"));

    // A device before its group: a nameless placeholder group shows it at once,
    // and the group's record names the row.
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 1, 5, "Stick"));
    const wxTreeItemId stick = h.row("Stick");
    ASSERT_TRUE(stick.IsOk());
    const wxTreeItemId placeholder = tree->GetItemParent(stick);
    EXPECT_EQ(tree->GetItemText(placeholder), "");
    postAndPump(ID_GROUP_EVENT, groupRecord(1, 1, 1, "Desk"));
    EXPECT_EQ(tree->GetItemText(placeholder), "Desk ");
    postAndPump(ID_GROUP_EVENT, groupRecord(1, 1, 2, "Desk"));
    EXPECT_EQ(tree->GetItemText(placeholder), "Desk (In use by you)");

    // A device that changes group moves; group 0 and records of unknown hubs show
    // nowhere.
    postAndPump(ID_GROUP_EVENT, groupRecord(1, 2, 1, "Lab"));
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 2, 5, "Stick"));
    EXPECT_EQ(tree->GetItemText(tree->GetItemParent(h.row("Stick"))), "Lab ");
    EXPECT_TRUE(h.children(h.row("Desk")).empty());
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 0, 6, "NoGroup"));
    postAndPump(ID_DEVICE_EVENT, deviceRecord(9, 1, 7, "NoHub"));
    postAndPump(ID_GROUP_EVENT, groupRecord(9, 1, 1, "NoHubGroup"));
    EXPECT_FALSE(h.row("NoGroup").IsOk());
    EXPECT_FALSE(h.row("NoHub").IsOk());

    // The virtual port of a device in use here stays through records that carry
    // none, and goes once it is no longer in use here.
    DeviceEvent used = deviceRecord(1, 2, 5, "Stick");
    used.state = 2;
    used.boundConnectionUUID = used.connectionUUID;
    postAndPump(ID_DEVICE_EVENT, used);
    postAndPump(ID_ADDRESS_ASSIGNED, AddressConnIdStringPayload(5, 1, "7"));
    auto port = [&] { return dynamic_cast<DeviceTreeItemData*>(tree->GetItemData(h.row("Stick")))->virtualPort; };
    EXPECT_EQ(port(), 7);
    postAndPump(ID_DEVICE_EVENT, used);
    EXPECT_EQ(port(), 7);
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 2, 5, "Stick"));
    EXPECT_EQ(port(), 0);
    postAndPump(ID_ADDRESS_ASSIGNED, AddressConnIdStringPayload(5, 1, "x9"));
    EXPECT_EQ(port(), 0);

    // Device labels and images by kind, name and use.
    struct Case {
        const char* name;
        std::function<void(DeviceEvent&)> change;
        const char* text;
        int image;
    };
    const Case cases[] = {
        {"local name first", [](DeviceEvent& d) { d.localName = "Mine  "; }, "Mine ", 7},
        {"nickname before product", [](DeviceEvent& d) { d.nickname = "Nick"; }, "Nick ", 7},
        {"iPad in any case", [](DeviceEvent& d) { d.product = "my ipAD"; }, "my ipAD ", 6},
        {"webcam by its ids", [](DeviceEvent& d) { d.idVendor = 0x046d, d.idProduct = 0x082c; }, "Stick ", 5},
        {"bluetooth by name", [](DeviceEvent& d) { d.product = "Bluetooth Dongle"; }, "Bluetooth Dongle ", 9},
        {"mouse", [](DeviceEvent& d) { d.firstInterfaceClass = 3, d.firstInterfaceProtocol = 2; }, "Stick ", 11},
        {"several configurations", [](DeviceEvent& d) { d.numConfigurations = 2; }, "Stick ", 4},
        {"nameless mass storage",
         [](DeviceEvent& d) { d.product = "", d.idVendor = 0x0781, d.idProduct = 0x5567, d.deviceSerial = "ABC"; },
         "Mass storage, 0781:5567, s/n: ABC ", 7},
        {"in use elsewhere, hidden",
         [](DeviceEvent& d) { d.state = 2, d.boundConnectionUUID = uuid(9), d.hideClientInfo = true; },
         "Stick (In use elsewhere)", 7},
        {"in use elsewhere, by user and address",
         [](DeviceEvent& d) {
             d.state = 2, d.boundConnectionUUID = uuid(9), d.clientId = "LAPTOP (bob)";
             d.boundConnectionIp = {192, 168, 1, 20};
         },
         "Stick (In use by LAPTOP at 192.168.1.20)", 7},
        {"in use elsewhere, by host name",
         [](DeviceEvent& d) { d.state = 2, d.boundConnectionUUID = uuid(9), d.boundClientHostname = "pc7"; },
         "Stick (In use by  at pc7)", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceEvent d = deviceRecord(1, 2, 5, "Stick");
        c.change(d);
        postAndPump(ID_DEVICE_EVENT, d);
        const auto rows = h.children(h.row("Lab"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(tree->GetItemText(rows[0]), c.text);
        EXPECT_EQ(tree->GetItemImage(rows[0]), c.image);
    }

    // State 0 removes a device, then a group with what is under it.
    DeviceEvent gone = deviceRecord(1, 2, 5, "Stick");
    gone.state = 0;
    postAndPump(ID_DEVICE_EVENT, gone);
    EXPECT_TRUE(h.children(h.row("Lab")).empty());
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 1, 8, "Other"));
    postAndPump(ID_GROUP_EVENT, groupRecord(1, 1, 0, "Desk"));
    EXPECT_FALSE(h.row("Desk").IsOk());
    EXPECT_FALSE(h.row("Other").IsOk());
}

TEST(HubTree, CollapsingTheRootExpandsItAgainAndASelectionNeverMixesKinds) {
    GuiHarness h("tree-window-events");
    ASSERT_TRUE(h.start());
    SortedTreeCtrl* tree = h.tree();
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 1, "Hub"));
    postAndPump(ID_GROUP_EVENT, groupRecord(1, 1, 1, "Desk"));
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 1, 5, "Stick"));
    const wxTreeItemId root = tree->GetRootItem();

    tree->Collapse(root);
    testenv::pumpEvents();
    EXPECT_TRUE(tree->IsExpanded(root));
    EXPECT_TRUE(tree->IsExpanded(h.row("Hub")));

    h.select(h.row("Hub"));
    tree->SelectItem(h.row("Stick"));  // as Ctrl and a click do
    testenv::pumpEvents();
    wxArrayTreeItemIds selected;
    EXPECT_EQ(tree->GetSelections(selected), 0u);
}

// A screen reader walking the main window's accessible objects (GTK's
// accessibility layer, which the desktop's accessibility bus serves) finds the
// tree by its name and description; the widget that takes the focus carries both,
// and has one child per row, named by the row's text, as the rows change.
TEST(HubTree, AnAccessibilityReaderFindsTheTreeByItsNameAndDescriptionAndReadsEveryRow) {
    GuiHarness h("tree-accessible");
    ASSERT_TRUE(h.start());
    h.gui()->frame()->Show();
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 1, "Alpha"));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(2, 3, "Beta"));
    postAndPump(ID_GROUP_EVENT, groupRecord(1, 1, 1, "Desk"));
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 1, 11, "Disk"));
    postAndPump(ID_DEVICE_EVENT, deviceRecord(1, 1, 12, "Camera"));
    testenv::pumpEvents();

    struct Found {
        wxString name;
        wxString description;
    };
    const auto seen = [](AtkObject* object) {
        Found f;
        if (const char* n = atk_object_get_name(object)) f.name = wxString::FromUTF8(n);
        if (const char* d = atk_object_get_description(object)) f.description = wxString::FromUTF8(d);
        return f;
    };
    // Depth first from the window, as a reader reaches it.
    std::vector<Found> named;
    std::function<void(AtkObject*, int)> walk = [&](AtkObject* object, int depth) {
        const Found f = seen(object);
        if (f.name == "Tree Control window") named.push_back(f);
        if (depth > 12) return;
        for (int i = 0; i < atk_object_get_n_accessible_children(object); ++i) {
            AtkObject* child = atk_object_ref_accessible_child(object, i);
            if (!child) continue;
            walk(child, depth + 1);
            g_object_unref(child);
        }
    };
    walk(gtk_widget_get_accessible(static_cast<GtkWidget*>(h.gui()->frame()->GetHandle())), 0);
    ASSERT_FALSE(named.empty());
    for (const Found& f : named) EXPECT_EQ(f.description, "Tree Control description");

    // The tree's own widgets, the outer one and the one that takes the focus.
    SortedTreeCtrl* tree = h.gui()->tree();
    for (GtkWidget* widget : {tree->m_widget, tree->m_wxwindow}) {
        if (!widget) continue;
        const Found f = seen(gtk_widget_get_accessible(widget));
        EXPECT_EQ(f.name, "Tree Control window");
        EXPECT_EQ(f.description, "Tree Control description");
    }

    // The rows as the tree shows them from the top, and as a reader reads them:
    // the focus widget's children that are tree items.
    const auto shown = [&] {
        std::vector<wxString> out;
        std::function<void(const wxTreeItemId&)> add = [&](const wxTreeItemId& item) {
            out.push_back(tree->GetItemText(item));
            for (const auto& c : h.children(item)) add(c);
        };
        add(tree->GetRootItem());
        return out;
    };
    const auto read = [&](int* count) {
        AtkObject* object = gtk_widget_get_accessible(tree->m_wxwindow ? tree->m_wxwindow : tree->m_widget);
        std::vector<wxString> out;
        *count = atk_object_get_n_accessible_children(object);
        for (int i = 0; i < *count; ++i) {
            AtkObject* child = atk_object_ref_accessible_child(object, i);
            if (!child) continue;
            if (atk_object_get_role(child) == ATK_ROLE_TREE_ITEM) {
                out.push_back(seen(child).name);
                EXPECT_EQ(atk_object_get_parent(child), object);
            }
            g_object_unref(child);
        }
        return out;
    };
    const std::vector<wxString> before = shown();
    ASSERT_EQ(before.size(), 6u);  // the root, two hubs, a group and two devices
    int count = 0;
    EXPECT_EQ(read(&count), before);
    EXPECT_GE(count, 6);

    // A row goes and another changes its text: the reader reads the tree as it is.
    postAndPump(ID_CONNECTION_EVENT, hubRecord(2, 1, "Beta"));
    DeviceEvent gone = deviceRecord(1, 1, 12, "Camera");
    gone.state = 0;
    postAndPump(ID_DEVICE_EVENT, gone);
    const std::vector<wxString> after = shown();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_NE(after, before);
    int countAfter = 0;
    EXPECT_EQ(read(&countAfter), after);
    EXPECT_EQ(countAfter, count - 1);
}

// A row longer than the tree is wide can be scrolled to, with a scroll bar in
// sight; a tree whose rows all fit has none.
TEST(HubTree, ALongRowCanBeScrolledToWithABarInSight) {
    GuiHarness h("tree-long-row");
    ASSERT_TRUE(h.start());
    h.gui()->frame()->SetSize(700, 400);
    h.gui()->frame()->Show();
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 1, "Short"));
    SortedTreeCtrl* tree = h.tree();
    HorizontalScroll scroll;
    ASSERT_TRUE(h.pumpUntil([&] { return tree->GetSize().GetWidth() > 100; }));
    testenv::pumpEvents();
    scroll = horizontalScrollOf(tree->m_widget);
    EXPECT_FALSE(scroll.wider) << scroll.said;

    postAndPump(ID_CONNECTION_EVENT, hubRecord(2, 1, wxString('W', 40) + " a hub with a name far longer than the tree"));
    EXPECT_TRUE(h.pumpUntil([&] {
        scroll = horizontalScrollOf(tree->m_widget);
        return scroll.wider && scroll.barShown;
    }, std::chrono::seconds(5)))
        << scroll.said;
}

// Every retry of a hub that refused the connection is a new connection, and the
// refresh before it clears the ended row: the user's choice of that hub follows
// it to its new row, with its state in the info panel, and a row the user did
// not choose is not chosen for them.
TEST(HubTree, TheChosenRowOfARefusingHubStaysChosenOverItsRetries) {
    const int port = testenv::freeLoopbackPort();
    const wxString label = wxString::Format("127.0.0.1:%d", port);
    GuiHarness h("tree-retry-selection",
                 "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=gui-test\nManualHubs=" +
                     label.utf8_string() + "\n");
    ASSERT_TRUE(h.start());
    SortedTreeCtrl* tree = h.tree();
    // A second hub that the user does not choose, so there is a row to fall to.
    postAndPump(ID_CONNECTION_EVENT, hubRecord(900, 1, "Steady"));
    const auto ended = [&] {
        const wxTreeItemId row = h.row(label);
        const auto* d = hubData(tree, row);
        return d && d->state == 5 ? d->connectionId : -1;
    };
    ASSERT_TRUE(h.pumpUntil([&] { return ended() >= 0; }));
    h.select(h.row(label));
    ASSERT_EQ(h.infoRows()[0].utf8_string(), "State:=Unable to connect");
    // The panel between the refresh that clears the chosen row and the retry's
    // row: the refresh asks the lookups to start again once it has cleared.
    std::vector<wxString> cleared;
    BusLook look(ID_LOOKUP_STATE_CONTROL, [&] {
        if (cleared.empty()) cleared = h.infoRows();
    });

    for (int retry = 0; retry < 2; ++retry) {
        SCOPED_TRACE(retry);
        const int before = ended();
        cleared.clear();
        appevents::post(ID_REFRESH, EmptyPayload());  // as the refresh period's tick does
        ASSERT_TRUE(h.pumpUntil([&] { return ended() >= 0 && ended() != before; }));
        EXPECT_EQ(cleared, infoPanelOfNoRow());
        const wxTreeItemId row = h.row(label);
        EXPECT_TRUE(tree->IsSelected(row));
        EXPECT_EQ(tree->GetFocusedItem(), row);
        EXPECT_EQ(h.infoRows()[0].utf8_string(), "State:=Unable to connect");
        EXPECT_FALSE(tree->IsSelected(h.row("Steady")));
    }

    // Once the user has chosen another row, a retry leaves that choice alone.
    h.select(h.row("Steady"));
    const int before = ended();
    appevents::post(ID_REFRESH, EmptyPayload());
    ASSERT_TRUE(h.pumpUntil([&] { return ended() >= 0 && ended() != before; }));
    EXPECT_FALSE(tree->IsSelected(h.row(label)));
    EXPECT_TRUE(tree->IsSelected(h.row("Steady")));
    EXPECT_EQ(tree->GetFocusedItem(), h.row("Steady"));
}

// The count in the status bar follows the rows whichever way they go: the
// refresh that clears the ended hubs (after a reset of the settings without the
// client id, every hub ends and none comes back) leaves it telling what is left.
TEST(HubTree, TheStatusBarCountsTheRowsAfterARefreshClearsEndedHubs) {
    GuiHarness h("tree-refresh-count");
    ASSERT_TRUE(h.start());
    SortedTreeCtrl* tree = h.tree();
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 1, "Alpha"));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(2, 1, "Beta"));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(3, 1, "Gamma"));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(4, 6, "Refusing"));
    EXPECT_EQ(h.gui()->statusBarCtrl()->GetStatusText(1).utf8_string(), "3 Hubs active, 4 total");

    // Two end; the refresh takes their rows.
    postAndPump(ID_CONNECTION_EVENT, hubRecord(1, 5, "Alpha"));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(2, 5, "Beta"));
    EXPECT_EQ(h.gui()->statusBarCtrl()->GetStatusText(1).utf8_string(), "1 Hub active, 4 total");
    // The root's summary in the panel counts what is left too.
    h.select(tree->GetRootItem());
    postAndPump(ID_REFRESH, EmptyPayload());
    EXPECT_EQ(h.childTexts(tree->GetRootItem()), (std::vector<wxString>{"Gamma", "Refusing"}));
    EXPECT_EQ(h.gui()->statusBarCtrl()->GetStatusText(1).utf8_string(), "1 Hub active, 2 total");
    std::vector<std::string> summary;  // rows 5 to 7, as one line each (the panel wraps its labels)
    for (int row = 5; row < 8; ++row) {
        wxString text = h.infoRows()[row];
        text.Replace("\n", " ");
        summary.push_back(text.utf8_string());
    }
    EXPECT_EQ(summary,
              (std::vector<std::string>{"Active (unencrypted)=1",
                                        (GUIController::connectionStateText(6, false, false, 0, 0) + "=1").utf8_string(),
                                        "="}));

    // Every hub ends, as the reset closes them all.
    postAndPump(ID_CONNECTION_EVENT, hubRecord(3, 5, "Gamma"));
    postAndPump(ID_CONNECTION_EVENT, hubRecord(4, 5, "Refusing"));
    EXPECT_EQ(h.gui()->statusBarCtrl()->GetStatusText(1).utf8_string(), "0 Hubs active, 2 total");
    postAndPump(ID_REFRESH, EmptyPayload());
    EXPECT_TRUE(h.children(tree->GetRootItem()).empty());
    EXPECT_EQ(h.gui()->statusBarCtrl()->GetStatusText(1).utf8_string(), "0 Hubs active, 0 total");
}

// The tree lets many rows be chosen, so a focused row that goes raises no
// selection change: each way a row goes leaves no row focused and the panel
// describing none.
TEST(HubTree, WhereverTheFocusedRowGoesThePanelDescribesNoRow) {
    GuiHarness h("tree-focused-row-goes");
    ASSERT_TRUE(h.start());
    SortedTreeCtrl* tree = h.tree();
    // Hub n is named "Hub<n>" and has group 1 with the device "Disk<n>".
    auto hub = [](uint16_t id, int state, int clientError = 0) {
        ConnectionEvent r = hubRecord(id, state, wxString::Format("Hub%d", id));
        r.clientError = clientError;
        return r;
    };
    auto disk = [](uint16_t id, uint8_t state) {
        DeviceEvent d = deviceRecord(id, 1, 7, wxString::Format("Disk%d", id));
        d.state = state;
        return d;
    };
    struct Case {
        const char* name;
        int hubState;
        bool deviceFocused;  // else the hub's row
        std::function<void(uint16_t)> go;
    };
    const Case cases[] = {
        {"an ended hub at the refresh", 5, false, [](uint16_t) { postAndPump(ID_REFRESH, EmptyPayload()); }},
        {"a hidden hub", 1, false, [&](uint16_t id) { postAndPump(ID_CONNECTION_EVENT, hub(id, 1, 4)); }},
        {"a hub that ends under its focused device", 1, true,
         [&](uint16_t id) { postAndPump(ID_CONNECTION_EVENT, hub(id, 5)); }},
        {"a removed group under its focused device", 1, true,
         [](uint16_t id) { postAndPump(ID_GROUP_EVENT, groupRecord(id, 1, 0, "Desk")); }},
        {"a removed device", 1, true, [&](uint16_t id) { postAndPump(ID_DEVICE_EVENT, disk(id, 0)); }},
    };
    uint16_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        postAndPump(ID_CONNECTION_EVENT, hub(id, 1));
        postAndPump(ID_GROUP_EVENT, groupRecord(id, 1, 1, "Desk"));
        postAndPump(ID_DEVICE_EVENT, disk(id, 1));
        if (c.hubState != 1) postAndPump(ID_CONNECTION_EVENT, hub(id, c.hubState));
        const wxString focus = wxString::Format(c.deviceFocused ? "Disk%d" : "Hub%d", id);
        ASSERT_TRUE(h.row(focus).IsOk());
        h.select(h.row(focus));
        ASSERT_NE(h.infoRows(), infoPanelOfNoRow());
        c.go(id);
        EXPECT_FALSE(h.row(focus).IsOk());
        EXPECT_FALSE(tree->GetFocusedItem().IsOk());
        EXPECT_EQ(h.infoRows(), infoPanelOfNoRow());
        postAndPump(ID_CONNECTION_EVENT, hub(id, 1, 4));  // nothing of this case is left for the next
    }
}
