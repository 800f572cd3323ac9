// The hub tree: one row per hub under the root, per port group under its hub and
// per device under its group, kept from the records the hub link posts. Each row
// carries a copy of its last record; rows are updated in place, so selection and
// expansion survive every record, and a burst of records repaints once.

#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/log.h>
#include <wx/statusbr.h>

#include <arpa/inet.h>

#include "manager/core/Application.h"
#include "manager/core/ConnectionStateText.h"
#include "manager/core/Globals.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupBindAckEvent.h"
#include "manager/events/GroupEvent.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/gui/BuiltInIcon.h"
#include "manager/gui/GUIController.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/TreeItemData.h"

namespace {

// The tree's images, in the order of their indices.
const char* const kTreeImages[] = {
    "bullet_red.png",   "bullet_orange.png", "bullet_green.png", "lock_yellow.png", "question.png",
    "webcam.png",       "iphone.png",        "mass_storage.png", "printer.png",     "bluetooth.png",
    "keyboard.png",     "mouse.png",         "connect.png",      "audio.png",       "monitor_link.png",
    "smartcard.png",    "group.png",         "red-cross.png",    "lock-green.png",
};
// Image indices are positions in this array. TreeImage and the literal indices in deviceIconIndex
// rely on this order, so an added image must go at the end.
static_assert(std::size(kTreeImages) == 19);

// Named indices used by the hub, group and root rows; device rows use bare indices in
// deviceIconIndex.
enum TreeImage : int {
    kImageConnecting = 1,
    kImageUnencrypted = 3,
    kImageRoot = 14,
    kImageGroup = 16,
    kImageClosed = 17,
    kImageSecure = 18,
};

template <typename T>
T* dataOf(wxTreeCtrl* tree, const wxTreeItemId& item) {
    // Returns null for a null tree, an invalid item, or data of another type, so callers can pass
    // the result of a failed lookup straight in.
    if (!tree || !item.IsOk()) return nullptr;
    return dynamic_cast<T*>(tree->GetItemData(item));
}

wxString ipv4Text(const std::array<uint8_t, 4>& ip) {
    return wxString::Format("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
}

wxString ipv6Text(const std::array<uint8_t, 16>& ip) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, ip.data(), text, sizeof text)) return wxString();
    return wxString::FromAscii(text);
}

// Replaces a row's item data: the tree does not delete the data it replaces.
void replaceData(wxTreeCtrl* tree, const wxTreeItemId& item, wxTreeItemData* data) {
    wxTreeItemData* old = tree->GetItemData(item);
    // The new data is set before the old is deleted, so the row never points at freed data.
    tree->SetItemData(item, data);
    delete old;
}

bool isZero(const std::array<uint8_t, 4>& ip) { return ip == std::array<uint8_t, 4>{}; }

// The in-use suffix of a group or device row.
template <typename R>
wxString inUseSuffix(const R& r) {
    // Rules and state test are the same as the panel's useStatusText, so the row label and the
    // status row agree.
    if (r.state != 2) return wxString();
    if (r.connectionUUID == r.boundConnectionUUID) return Globals::translate("IN_USE_BY_YOU");
    if (r.hideClientInfo) return Globals::translate("IN_USE_ELSEWHERE");
    wxString user = r.clientId;
    const size_t paren = user.find(" (");
    // The user text is cut at the first " (", so "u1 (x)" shows as "u1".
    if (paren != wxString::npos) user.Truncate(paren);
    wxString host = r.boundClientHostname;
    // The host falls back to the IPv4 text unless those bytes are all zero, then to the IPv6 text.
    if (host.empty()) host = !isZero(r.boundConnectionIp) ? ipv4Text(r.boundConnectionIp) : ipv6Text(r.boundConnectionIp6);
    return wxString::Format(Globals::translate("IN_USE_BY_AT"), user, host);
}

// Freezes the tree for the length of one handler: the rows change in place and
// the tree repaints once at the end.
class FreezeTree {
public:
    explicit FreezeTree(wxWindow* w) : w_(w) {
        // A null window is accepted; in that case nothing is frozen or thawed.
        if (w_) w_->Freeze();
    }
    ~FreezeTree() {
        // Thawing in the destructor covers every return path of the handler. Copying is deleted so
        // that one freeze is never thawed twice.
        if (w_) w_->Thaw();
    }
    FreezeTree(const FreezeTree&) = delete;
    FreezeTree& operator=(const FreezeTree&) = delete;

private:
    wxWindow* w_;
};

}  // namespace

// ---- building --------------------------------------------------------------------------

void GUIController::buildImageList() {
    // The list is made once and must exist before any row gets an image; treeCtrl must already be
    // built.
    imageList = new wxImageList(16, 16, true);
    for (const char* name : kTreeImages) {
        wxImage image = getBuiltInImage(name);
        if (!image.IsOk()) {
            wxLogError("Built-in image %s is missing", name);
            // A missing image is replaced by a blank 16×16 image so that every later index still
            // matches kTreeImages.
            image = wxImage(16, 16);
        } else if (image.GetWidth() != 16 || image.GetHeight() != 16) {
            image.Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
        }
        imageList->Add(wxBitmap(image));
    }
    // SetImageList does not hand ownership to the tree, so the controller keeps imageList and must
    // free it.
    treeCtrl->SetImageList(imageList);
}

void GUIController::addTreeRoot() {
    // The root carries RootTreeItemData so that kind checks in the panel and menus can recognise
    // it.
    treeCtrl->AddRoot(Globals::translate("TREE_ROOT_LABEL"), kImageRoot, kImageRoot, new RootTreeItemData);
}

// ---- texts -------------------------------------------------------------------------------

wxString GUIController::connectionStateText(int state, bool secure, bool error, int serverError, int clientError) {
    // The global qualifier is needed because unqualified lookup inside the class would find this
    // member and recurse.
    return ::connectionStateText(state, secure, error, serverError, clientError);
}

wxString GUIController::hubLabel(const ConnectionEvent& r) {
    if (!r.localName.empty()) return r.localName;
    if (!r.serverName.empty()) return r.serverName;
    if (!r.serverSerial.empty()) return r.serverSerial;
    // The last fallback is host and port, for example "h:5" when no local name, server name or
    // serial is set.
    return wxString::Format("%s:%u", r.host, static_cast<unsigned>(r.port));
}

wxString GUIController::groupLabel(const GroupEvent& r) {
    const wxString name = !r.localName.empty() ? r.localName : r.nickname;
    return name + " " + inUseSuffix(r);
}

wxString GUIController::deviceKindText(const DeviceEvent& r) {
    // Only devices with exactly one configuration are classified, by their first interface class;
    // class 3 is split by protocol (2 mouse, 1 keyboard).
    if (r.numConfigurations != 1) return "Unknown";
    switch (r.firstInterfaceClass) {
        case 1:
            return "Audio";
        case 2:
            return "Communication";
        case 3:
            return r.firstInterfaceProtocol == 2 ? "Mouse" : r.firstInterfaceProtocol == 1 ? "Keyboard" : "Unknown";
        case 7:
            return "Printer";
        case 8:
            return "Mass storage";
        case 11:
            return "Smartcard";
        case 14:
            return "Webcam";
        default:
            return "Unknown";
    }
}

wxString GUIController::deviceLabel(const DeviceEvent& r) {
    wxString name;
    // The candidates are copies, so trimming the right side never alters the record; the first
    // candidate that is non-empty after trimming is used.
    for (wxString candidate : {r.localName, r.nickname, r.product}) {
        candidate.Trim(true);
        if (!candidate.empty()) {
            name = candidate;
            break;
        }
    }
    if (name.empty())
        name = wxString::Format("%s, %04x:%04x, s/n: %s", deviceKindText(r), r.idVendor, r.idProduct, r.deviceSerial);
    return name + " " + inUseSuffix(r);
}

int GUIController::deviceIconIndex(const DeviceEvent& r) {
    const wxString product = r.product.Upper();
    // Product-name tests come before the class tests. An upper-cased product containing IPHONE,
    // IPOD or IPAD gets iphone.png whatever its class.
    if (product.Contains("IPHONE") || product.Contains("IPOD") || product.Contains("IPAD")) return 6;
    // This one vendor and product pair is given webcam.png (index 5) before any class test.
    if (r.idVendor == 0x046d && r.idProduct == 0x082c) return 5;
    if (product.Contains("BLUETOOTH")) return 9;
    // These indices point into kTreeImages; for example class 3 with protocol 1 gives 10
    // (keyboard.png), and anything unmatched gives 4 (question.png).
    if (r.numConfigurations != 1) return 4;
    switch (r.firstInterfaceClass) {
        case 1:
            return 13;
        case 2:
            return 12;
        case 3:
            return r.firstInterfaceProtocol == 2 ? 11 : r.firstInterfaceProtocol == 1 ? 10 : 4;
        case 7:
            return 8;
        case 8:
            return 7;
        case 11:
            return 15;
        case 14:
            return 5;
        default:
            return 4;
    }
}

// ---- lookups -------------------------------------------------------------------------------

wxTreeItemId GUIController::findConnectionItem(int connectionId) {
    if (!treeCtrl) return wxTreeItemId();
    wxTreeItemIdValue cookie;
    // A linear scan of the root's children that returns the first hub whose record carries the
    // connection id.
    for (wxTreeItemId hub = treeCtrl->GetFirstChild(treeCtrl->GetRootItem(), cookie); hub.IsOk();
         hub = treeCtrl->GetNextChild(treeCtrl->GetRootItem(), cookie)) {
        const auto* d = dataOf<ConnectionTreeItemData>(treeCtrl, hub);
        if (d && d->connectionId == connectionId) return hub;
    }
    return wxTreeItemId();
}

wxTreeItemId GUIController::findGroupItem(int connectionId, int group) {
    if (!treeCtrl) return wxTreeItemId();
    wxTreeItemIdValue hubs;
    const wxTreeItemId root = treeCtrl->GetRootItem();
    // Every hub is scanned rather than only the matching one, because the group's own connection
    // id decides the match; each level keeps its own cookie.
    for (wxTreeItemId hub = treeCtrl->GetFirstChild(root, hubs); hub.IsOk(); hub = treeCtrl->GetNextChild(root, hubs)) {
        wxTreeItemIdValue groups;
        for (wxTreeItemId g = treeCtrl->GetFirstChild(hub, groups); g.IsOk(); g = treeCtrl->GetNextChild(hub, groups)) {
            const auto* d = dataOf<GroupTreeItemData>(treeCtrl, g);
            if (d && d->connectionId == connectionId && d->group == group) return g;
        }
    }
    return wxTreeItemId();
}

// Devices are looked for only at depth three, under groups; a device appended anywhere else would
// never be found.
wxTreeItemId GUIController::findDeviceItem(uint32_t address, int connectionId) {
    if (!treeCtrl) return wxTreeItemId();
    wxTreeItemIdValue hubs;
    const wxTreeItemId root = treeCtrl->GetRootItem();
    for (wxTreeItemId hub = treeCtrl->GetFirstChild(root, hubs); hub.IsOk(); hub = treeCtrl->GetNextChild(root, hubs)) {
        wxTreeItemIdValue groups;
        for (wxTreeItemId g = treeCtrl->GetFirstChild(hub, groups); g.IsOk(); g = treeCtrl->GetNextChild(hub, groups)) {
            wxTreeItemIdValue devices;
            for (wxTreeItemId dev = treeCtrl->GetFirstChild(g, devices); dev.IsOk();
                 dev = treeCtrl->GetNextChild(g, devices)) {
                const auto* d = dataOf<DeviceTreeItemData>(treeCtrl, dev);
                if (d && d->address == address && d->connectionId == connectionId) return dev;
            }
        }
    }
    return wxTreeItemId();
}

uint8_t GUIController::countActiveHubs() {
    uint8_t count = 0;
    if (!treeCtrl) return count;
    wxTreeItemIdValue cookie;
    const wxTreeItemId root = treeCtrl->GetRootItem();
    for (wxTreeItemId hub = treeCtrl->GetFirstChild(root, cookie); hub.IsOk();
         hub = treeCtrl->GetNextChild(root, cookie)) {
        const auto* d = dataOf<ConnectionTreeItemData>(treeCtrl, hub);
        // Counts only hub rows in state 1, the state handleConnectionEvent draws with a lock
        // image.
        if (d && d->state == 1) ++count;
    }
    return count;
}

void GUIController::updateHubCountStatus() {
    setStatus(0, "Ready");
    const wxTreeItemId root = treeCtrl->GetRootItem();
    // The root opens automatically only when it holds exactly one hub, so the first hub becomes
    // visible. A root the user closed stays closed as more hubs arrive.
    if (treeCtrl->GetChildrenCount(root, false) == 1) treeCtrl->Expand(root);
    showHubCount();
}

void GUIController::showHubCount() {
    const int active = countActiveHubs();
    const int total = static_cast<int>(treeCtrl->GetChildrenCount(treeCtrl->GetRootItem(), false));
    // Example: 1 active of 3 gives "1 Hub active, 3 total"; 2 active gives "2 Hubs active, 3
    // total".
    setStatus(1, wxString::Format("%d Hub%s active, %d total", active, active == 1 ? "" : "s", total));
}

namespace {

// Builds the same "host:port" form stored in chosenEndedHub, so handleRefresh and
// handleConnectionEvent compare like with like.
wxString hubKey(const wxString& host, int port) { return wxString::Format("%s:%d", host, port); }

}  // namespace

void GUIController::expandOnFirstChild(const wxTreeItemId& parent) {
    // A new hub or group opens with its first row, so that what a hub offers is
    // seen at once; a row the user closed stays closed while rows are added.
    if (treeCtrl->GetChildrenCount(parent, false) == 1) treeCtrl->Expand(parent);
}

wxString GUIController::hubPeerText(int connectionId, const wxString& fromRecord, const wxString& kept) {
    // Precedence is: the record's peer, then the peer kept on the row, then the application's
    // lookup. A peer once known survives records that carry none.
    if (!fromRecord.empty()) return fromRecord;
    if (!kept.empty()) return kept;
    return application.getConnectionIpString(connectionId);
}

// ---- records ---------------------------------------------------------------------------------

void GUIController::handleConnectionEvent(wxThreadEvent& event) {
    // Skip lets other handlers bound to the same application event run as well.
    event.Skip();
    const auto record = appevents::payload<ConnectionEvent>(event);
    if (!record || !treeCtrl) return;
    FreezeTree frozen(treeCtrl);
    const ConnectionEvent& r = *record;
    wxTreeItemId takeBack;
    if (r.clientError == 4) {
        // A hidden hub goes with everything under it.
        const wxTreeItemId hub = findConnectionItem(r.connectionId);
        if (hub.IsOk()) {
            treeCtrl->DeleteChildren(hub);
            treeCtrl->Delete(hub);
        }
    } else {
        // The setting is read on every record, so a change takes effect with the hub's next
        // record.
        const bool hideUnauthorized = application.configReadBool("/General/HideUnathorized", false);
        const wxString label = hubLabel(r);
        wxString text;
        int image;
        // States 2 to 4 show "Connecting to …" with the orange bullet; state 1 shows the plain
        // label with the green or yellow lock; every other state shows the red cross.
        if (r.state >= 2 && r.state <= 4) {
            text = "Connecting to " + label + "...";
            image = kImageConnecting;
        } else if (r.state == 1) {
            text = label;
            image = r.secure ? kImageSecure : kImageUnencrypted;
        } else {
            text = label;
            image = kImageClosed;
        }
        wxTreeItemId hub = findConnectionItem(r.connectionId);
        wxString keptPeer;
        if (hub.IsOk()) {
            // The kept peer must be read before replaceData frees the old record.
            if (const auto* old = dataOf<ConnectionTreeItemData>(treeCtrl, hub)) keptPeer = old->peer;
            if (treeCtrl->GetItemText(hub) != text) treeCtrl->SetItemText(hub, text);
        } else {
            hub = treeCtrl->AppendItem(treeCtrl->GetRootItem(), text, image, -1);
            // Only a newly appended row can take the focus back, and only when its host:port
            // matches the remembered ended hub.
            if (!chosenEndedHub.empty() && chosenEndedHub == hubKey(r.host, r.port)) takeBack = hub;
        }
        replaceData(treeCtrl, hub, new ConnectionTreeItemData(r, hubPeerText(r.connectionId, r.peer, keptPeer)));
        if (treeCtrl->GetItemImage(hub) != image) treeCtrl->SetItemImage(hub, image);
        // Sorting runs after the label change because the new label can move the row.
        treeCtrl->SortChildren(treeCtrl->GetRootItem());
        // Outside states 1 to 4 the hub's groups and devices are dropped, while the hub row itself
        // stays.
        if (r.state < 1 || r.state > 4) treeCtrl->DeleteChildren(hub);
        if ((r.state == 5 || r.state == 6) && hideUnauthorized) {
            treeCtrl->Delete(hub);
            // The row that was to take the focus back no longer exists, so the take-back is
            // cancelled.
            takeBack = wxTreeItemId();
        }
    }
    if (takeBack.IsOk()) {
        // The retry of the hub the user had chosen: the choice follows the hub.
        chosenEndedHub.clear();
        // The tree allows several selected rows, so everything is unselected before the returning
        // hub becomes the single choice.
        treeCtrl->UnselectAll();
        treeCtrl->SetFocusedItem(takeBack);
        treeCtrl->SelectItem(takeBack);
    }
    // Status and panel are updated last so they describe the tree after every change above.
    updateHubCountStatus();
    updateInfoPanel();
}

void GUIController::handleGroupEvent(wxThreadEvent& event) {
    event.Skip();
    const auto record = appevents::payload<GroupEvent>(event);
    if (!record || !treeCtrl) return;
    FreezeTree frozen(treeCtrl);
    const GroupEvent& r = *record;
    const wxTreeItemId row = findGroupItem(r.connectionId, r.group);
    if (row.IsOk()) {
        if (r.state == 1 || r.state == 2) {
            // This path also names a placeholder group row that handleDeviceEvent made from a
            // device record.
            replaceData(treeCtrl, row, new GroupTreeItemData(r));
            const wxString text = groupLabel(r);
            if (treeCtrl->GetItemText(row) != text) treeCtrl->SetItemText(row, text);
            if (r.state == 2) treeCtrl->SetItemTextColour(row, *wxBLACK);
        } else if (r.state == 0) {
            treeCtrl->DeleteChildren(row);
            treeCtrl->Delete(row);
        }
        // After a state-0 delete the row is gone, so sorting is done only for the rows that
        // remain.
        if (r.state != 0) treeCtrl->SortChildren(treeCtrl->GetItemParent(row));
    } else if (r.state != 0) {
        const wxTreeItemId hub = findConnectionItem(r.connectionId);
        if (hub.IsOk()) {
            treeCtrl->AppendItem(hub, groupLabel(r), kImageGroup, -1, new GroupTreeItemData(r));
            treeCtrl->SortChildren(hub);
            expandOnFirstChild(hub);
        }
    }
    updateInfoPanel();
    setStatus(0, "Ready");
}

void GUIController::handleDeviceEvent(wxThreadEvent& event) {
    event.Skip();
    const auto record = appevents::payload<DeviceEvent>(event);
    if (!record || !treeCtrl) return;
    FreezeTree frozen(treeCtrl);
    // The record is copied because its virtual port is adjusted below.
    DeviceEvent r = *record;
    // Records for hubs not in the tree change nothing but the status text.
    const wxTreeItemId hub = findConnectionItem(r.connectionId);
    if (hub.IsOk()) {
        const wxString label = deviceLabel(r);
        wxTreeItemId row = findDeviceItem(r.address, r.connectionId);
        bool handled = false;
        if (row.IsOk()) {
            const auto* old = dataOf<DeviceTreeItemData>(treeCtrl, row);
            // The driver's port assignment arrives once; later records of the
            // device in use here keep it, any other state has none.
            if (r.virtualPort == 0 && old) r.virtualPort = old->virtualPort;
            if (!inUseByThisClient(r.state, r.connectionUUID, r.boundConnectionUUID)) r.virtualPort = 0;
            // When the group changed, handled stays false, so the code below re-adds the device
            // under its new group.
            if (old && old->group != r.group) {
                treeCtrl->Delete(row);  // it moves to its new group below
            } else if (r.state != 0) {
                if (treeCtrl->GetItemText(row) != label) treeCtrl->SetItemText(row, label);
                const int image = deviceIconIndex(r);
                if (treeCtrl->GetItemImage(row) != image) treeCtrl->SetItemImage(row, image);
                replaceData(treeCtrl, row, new DeviceTreeItemData(r));
                treeCtrl->SortChildren(treeCtrl->GetItemParent(row));
                handled = true;
            } else {
                treeCtrl->Delete(row);
                handled = true;
            }
        }
        // Devices with group 0, or in state 0, get no row.
        if (!handled && r.state != 0 && r.group != 0) {
            wxTreeItemId group = findGroupItem(r.connectionId, r.group);
            if (group.IsOk()) {
                treeCtrl->SetItemTextColour(group, *wxBLACK);
                treeCtrl->AppendItem(group, label, deviceIconIndex(r), -1, new DeviceTreeItemData(r));
                treeCtrl->SortChildren(group);
                expandOnFirstChild(group);
            } else {
                // The group's record has not come yet: a placeholder row shows the
                // device at once and gets its name when the record arrives.
                group = treeCtrl->AppendItem(hub, wxString(), kImageGroup, -1, new GroupTreeItemData(r));
                treeCtrl->AppendItem(group, label, deviceIconIndex(r), -1, new DeviceTreeItemData(r));
                treeCtrl->SortChildren(hub);
                expandOnFirstChild(group);
                expandOnFirstChild(hub);
            }
        }
        updateInfoPanel();
    }
    setStatus(0, "Ready");
}

void GUIController::handleGroupBindAck(wxThreadEvent& event) {
    event.Skip();
    const auto ack = appevents::payload<GroupBindAckEvent>(event);
    if (!ack) return;
    const wxTreeItemId row = findGroupItem(ack->connectionId, static_cast<int>(ack->group));
    // Only the stored state changes; the label and colour wait for the group's next record. dataOf
    // also copes with a null tree or a missing row.
    if (auto* d = dataOf<GroupTreeItemData>(treeCtrl, row)) d->state = 2;
}

// Only Skip is done, so other handlers of this event still run.
void GUIController::handleGroupUnbindAck(wxThreadEvent& event) { event.Skip(); }

void GUIController::handleAddressAssigned(wxThreadEvent& event) {
    event.Skip();
    const auto assigned = appevents::payload<AddressConnIdStringPayload>(event);
    if (!assigned) return;
    // The port is the number the text begins with; anything else is port 0.
    long port = 0;
    const wxString& text = assigned->string;
    size_t digits = 0;
    while (digits < text.length() && text[digits] >= '0' && text[digits] <= '9' && digits < 9) ++digits;
    if (digits > 0) text.substr(0, digits).ToLong(&port);
    if (!findConnectionItem(assigned->connectionId).IsOk()) return;
    const wxTreeItemId row = findDeviceItem(assigned->address, assigned->connectionId);
    // The port is stored on the row's record without a repaint; the panel shows it at its next
    // update.
    if (auto* d = dataOf<DeviceTreeItemData>(treeCtrl, row)) d->virtualPort = static_cast<int>(port);
}

void GUIController::handleSetTreeRootLabel(wxThreadEvent& event) {
    if (!treeCtrl) return;
    // The event's text follows the translated base label after a space, and it replaces the whole
    // root text each time.
    treeCtrl->SetItemText(treeCtrl->GetRootItem(), Globals::translate("TREE_ROOT_LABEL") + " " + event.GetString());
}

void GUIController::handleRefresh(wxThreadEvent& event) {
    event.Skip();
    if (treeCtrl) {
        FreezeTree frozen(treeCtrl);
        const wxTreeItemId root = treeCtrl->GetRootItem();
        const wxTreeItemId focused = treeCtrl->GetFocusedItem();
        wxString chosen;
        bool deleted = false;
        wxTreeItemIdValue cookie;
        wxTreeItemId hub = treeCtrl->GetFirstChild(root, cookie);
        while (hub.IsOk()) {
            // The next sibling is taken before the delete, because the deleted item can no longer
            // lead to the next row.
            const wxTreeItemId next = treeCtrl->GetNextSibling(hub);
            const auto* d = dataOf<ConnectionTreeItemData>(treeCtrl, hub);
            if (d && d->state == 5) {
                // A hub is remembered only when it was both focused and selected, as "host:port"
                // for handleConnectionEvent to match.
                if (hub == focused && treeCtrl->IsSelected(hub)) chosen = hubKey(d->host, d->port);
                treeCtrl->Delete(hub);
                deleted = true;
            }
            hub = next;
        }
        // Kept only now: the deletion's own selection events forget a choice. A
        // refresh that clears no chosen row keeps the choice of the one before
        // (in service mode the service's refresh follows the window's own).
        if (!chosen.empty()) chosenEndedHub = chosen;
        if (deleted) {
            showHubCount();
            // The tree lets many rows be chosen, so a deleted focused row raises no
            // selection change: without this the panel goes on describing a hub
            // that is gone (and the root's summary counts it).
            updateInfoPanel();
        }
    }
    // The lookup request is posted even when the tree does not exist yet.
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent(wxString(), 2));
}

// ---- the tree's own events -------------------------------------------------------------------

void GUIController::handleTreeItemRightClick(wxTreeEvent& event) {
    if (event.GetItem().IsOk()) showItemPopupMenu(event.GetItem());
}

void GUIController::handleTreeItemActivated(wxTreeEvent&) {
    // The focused row decides the action, not the event's item; rows without TreeItemData do
    // nothing.
    const wxTreeItemId focused = treeCtrl->GetFocusedItem();
    const auto* d = dataOf<TreeItemData>(treeCtrl, focused);
    if (!d) return;
    if (d->kind == TreeItemData::kDevice) toggleDeviceUse();
    else if (d->kind == TreeItemData::kGroup) toggleGroupUse();
}

void GUIController::handleTreeSelChanged(wxTreeEvent&) {
    // A row chosen since the refresh is the user's choice now.
    if (treeCtrl->GetFocusedItem().IsOk()) chosenEndedHub.clear();
    updateInfoPanel();
    // A selection never mixes hubs, groups and devices.
    wxArrayTreeItemIds selected;
    const size_t count = treeCtrl->GetSelections(selected);
    if (count < 2) return;
    const auto* first = dataOf<TreeItemData>(treeCtrl, selected[0]);
    // Rows without TreeItemData count as kind -1, so mixing them with typed rows also clears the
    // selection.
    const int kind = first ? first->kind : -1;
    for (size_t i = 1; i < count; ++i) {
        const auto* d = dataOf<TreeItemData>(treeCtrl, selected[i]);
        if ((d ? d->kind : -1) != kind) {
            treeCtrl->UnselectAll();
            return;
        }
    }
}

void GUIController::handleTreeItemCollapsed(wxTreeEvent& event) {
    // The root cannot stay collapsed; collapsing it reopens every row beneath it.
    if (event.GetItem() == treeCtrl->GetRootItem()) treeCtrl->ExpandAll();
}

void GUIController::bindWindowEvents() {
    // Tree events are command events that travel up to the frame, so they are bound on the frame
    // with the tree's id. The frame and the tree must both exist already.
    mainFrame->Bind(wxEVT_SIZE, &GUIController::handleMainFrameSize, this, mainFrame->GetId());
    mainFrame->Bind(wxEVT_MOVE, &GUIController::handleMainFrameMove, this, mainFrame->GetId());
    mainFrame->Bind(wxEVT_CLOSE_WINDOW, &GUIController::handleMainFrameClose, this, mainFrame->GetId());
    const int tree = treeCtrl->GetId();
    mainFrame->Bind(wxEVT_TREE_ITEM_RIGHT_CLICK, &GUIController::handleTreeItemRightClick, this, tree);
    mainFrame->Bind(wxEVT_TREE_ITEM_COLLAPSED, &GUIController::handleTreeItemCollapsed, this, tree);
    mainFrame->Bind(wxEVT_TREE_ITEM_ACTIVATED, &GUIController::handleTreeItemActivated, this, tree);
    mainFrame->Bind(wxEVT_TREE_SEL_CHANGED, &GUIController::handleTreeSelChanged, this, tree);
    bindMenuEvents();
}
