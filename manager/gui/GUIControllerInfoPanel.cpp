// The info panel beside the hub tree: fifteen rows of a label and a value that
// describe the focused row. Rebuilt from the row's record copy every time; it
// keeps no state of its own.

#include <wx/frame.h>
#include <wx/stattext.h>

#include <arpa/inet.h>

#include <algorithm>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/gui/GUIController.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/TreeItemData.h"

namespace {

wxString boundAddressText(const std::array<uint8_t, 4>& ip4, const std::array<uint8_t, 16>& ip6) {
    if (ip4 != std::array<uint8_t, 4>{}) return wxString::Format("%u.%u.%u.%u", ip4[0], ip4[1], ip4[2], ip4[3]);
    char text[INET6_ADDRSTRLEN] = {};
    // INET6_ADDRSTRLEN holds the longest IPv6 text; if inet_ntop fails, the result is an empty
    // string rather than a partial buffer.
    if (!inet_ntop(AF_INET6, ip6.data(), text, sizeof text)) return wxString();
    return wxString::FromAscii(text);
}

// Who uses a group or device, as the panel's status row says it.
template <typename D>
wxString useStatusText(const D& d, const char* freeKey, const char* mineKey, const char* elsewhereKey,
                       const char* userPrefix, const char* hostPrefix) {
    // Each state other than 2 gives the free text. In state 2 the order is: bound to this
    // connection, then hidden client info, then the detailed text.
    if (d.state != 2) return Globals::translate(freeKey);
    if (d.connectionUUID == d.boundConnectionUUID) return Globals::translate(mineKey);
    if (d.hideClientInfo) return Globals::translate(elsewhereKey);
    wxString text = "being used by:\n";
    // The user and host lines are left out when empty, but the IP line is always added, so the
    // text has two to four lines, each ending in a newline.
    if (!d.clientId.empty()) text += userPrefix + d.clientId + "\n";
    if (!d.boundClientHostname.empty()) text += hostPrefix + d.boundClientHostname + "\n";
    text += "IP: " + wxString::Format("%s\n", boundAddressText(d.boundConnectionIp, d.boundConnectionIp6));
    return text;
}

// The columns' widths in the document; the label column grows for a longer
// label, the value column only for a word longer than its wrapping width.
constexpr int kLabelWidth = 100;
// Both widths are minimums that showWrapped enlarges; an empty row still keeps the columns at 100
// and 160.
constexpr int kValueWidth = 160;
// Values wrap at this width; labels never wrap (a bold "Assigned Port:" is wider
// than the label column, and its two halves would stand beside two value lines).
constexpr int kValueWrapWidth = 160;
// Passing this as the wrap width makes showWrapped skip Wrap entirely.
constexpr int kNoWrap = -1;

// Sets and wraps the text, and lets its column give it the room the lines take: a
// fixed width would cut a line that wrapping left wider than the column, or a
// word longer than the wrapping width.
void showWrapped(wxStaticText* text, const wxString& label, int wrapWidth, int columnWidth) {
    text->SetLabel(label);
    if (wrapWidth != kNoWrap) text->Wrap(wrapWidth);
    // The best size is cached, so without this call the minimum width would be computed from the
    // previous label's size.
    text->InvalidateBestSize();
    // Only the width is fixed here. A wrapped value whose longest word measures 200 gets a minimum
    // of 200; shorter text keeps the column width.
    text->SetMinSize(wxSize(std::max(columnWidth, text->GetBestSize().x), -1));
}

}  // namespace

// Every row goes back to empty text at its base column width. Rows whose controls are not built
// yet are skipped.
void GUIController::clearInfoPanel() {
    for (int i = 0; i < kInfoRows; ++i) {
        if (paneTextL[i]) showWrapped(paneTextL[i], wxString(), kNoWrap, kLabelWidth);
        if (paneTextR[i]) showWrapped(paneTextR[i], wxString(), kValueWrapWidth, kValueWidth);
    }
}

void GUIController::setInfoRow(int row, const wxString& label, const wxString& value) {
    // Rows outside 0 to 14, or rows not yet built, are dropped silently, so callers may advance
    // row counters without checks.
    if (row < 0 || row >= kInfoRows || !paneTextL[row] || !paneTextR[row]) return;
    showWrapped(paneTextL[row], label, kNoWrap, kLabelWidth);
    showWrapped(paneTextR[row], value, kValueWrapWidth, kValueWidth);
}

void GUIController::setInfoValueColour(const wxColour& colour) {
    // Only row 0's value is coloured. clearInfoPanel does not reset colour, so each branch of
    // updateInfoPanel that fills row 0 sets the colour itself.
    if (paneTextR[0]) paneTextR[0]->SetForegroundColour(colour);
}

wxColour GUIController::stateColour(const wxString& text) {
    // Matching is by prefix of the state text: "Active…" is green; "Waiting", "Attempt" and
    // "Authenticating" prefixes are black; any other text, including empty, is red.
    if (text.StartsWith("Active")) return wxColour(0, 128, 0);
    if (text.StartsWith("Waiting") || text.StartsWith("Attempt") || text.StartsWith("Authenticating"))
        return *wxBLACK;
    return *wxRED;
}

// Counts are keyed by the full state text, so hubs with identical text share one entry, and the
// map's CodeUnitLess order sets the order of the summary rows.
std::map<wxString, int, CodeUnitLess> GUIController::countHubStates() {
    std::map<wxString, int, CodeUnitLess> counts;
    if (!treeCtrl) return counts;
    const wxTreeItemId root = treeCtrl->GetRootItem();
    wxTreeItemIdValue cookie;
    for (wxTreeItemId hub = treeCtrl->GetFirstChild(root, cookie); hub.IsOk();
         hub = treeCtrl->GetNextChild(root, cookie)) {
        const auto* d = dynamic_cast<const ConnectionTreeItemData*>(treeCtrl->GetItemData(hub));
        // Children of the root that carry no hub data are not counted.
        if (!d) continue;
        ++counts[connectionStateText(d->state, d->secure, d->error, d->serverError, d->clientError)];
    }
    return counts;
}

void GUIController::updateInfoPanel() {
    if (!treeCtrl || !mainFrame) return;
    // Clearing first removes rows left over from a longer description of the previously focused
    // row.
    clearInfoPanel();
    const wxTreeItemId focused = treeCtrl->GetFocusedItem();
    if (!focused.IsOk()) {
        setInfoRow(0, "Velmora", wxString());
        return;
    }
    auto* data = dynamic_cast<TreeItemData*>(treeCtrl->GetItemData(focused));
    const int kind = data ? data->kind : -1;
    if (focused == treeCtrl->GetRootItem() || kind == TreeItemData::kRoot) {
        setInfoValueColour(*wxBLACK);
        setInfoRow(0, "Velmora", application.serviceMode ? "SERVICE MODE" : "");
        setInfoRow(1, "Manager", wxString("Version ") + kProductVersion);
        if (application.serviceMode) setInfoRow(2, "Service", "Version " + application.serviceVersionText);
        // Row 3 stays empty as a gap. State counts start at row 5 and stop at row 14, so at most
        // ten distinct states are listed.
        setInfoRow(4, "Connection", "Summary");
        int row = 5;
        for (const auto& [text, count] : countHubStates()) {
            if (row >= kInfoRows) break;
            setInfoRow(row++, text, wxString::Format("%d", count));
        }
    } else if (auto* hub = dynamic_cast<ConnectionTreeItemData*>(data)) {
        const wxString state =
            connectionStateText(hub->state, hub->secure, hub->error, hub->serverError, hub->clientError);
        wxString version;
        // The build string's first word wins, so "2.1.7 extra" shows as "2.1.7". Without a build
        // string a major of 0 leaves the version empty; otherwise it shows major.minor.revision.
        if (hub->buildstring.empty()) {
            if (hub->serverMajor != 0)
                version = wxString::Format("%d.%d.%d", hub->serverMajor, hub->serverMinor, hub->serverRevision);
        } else {
            version = hub->buildstring.BeforeFirst(' ');
        }
        // The looked-up peer is written back into the row's record copy, so later panels and the
        // next record (through hubPeerText) reuse it without asking again.
        if (hub->peer.empty()) hub->peer = application.getConnectionIpString(hub->connectionId);
        wxString address = hub->peer;
        // The fallback order is peer, then host, then server name, always followed by the port;
        // for example, empty peer, host "h" and port 1234 give "h:1234".
        if (address.empty()) address = !hub->host.empty() ? hub->host : hub->serverName;
        address += wxString::Format(":%d", hub->port);
        setInfoRow(0, "State:", state);
        setInfoValueColour(stateColour(state));
        setInfoRow(2, "Name:", hub->serverName);
        // Row 1 is left empty. The counter lets the optional local-name row push the rows after it
        // down by one.
        int row = 3;
        if (!hub->localName.empty()) setInfoRow(row++, "Local Name:", hub->localName);
        setInfoRow(row++, "Model:", hub->modelName);
        setInfoRow(row++, "Version:", version);
        setInfoRow(row++, "Address:", address);
        setInfoRow(row++, "Serial:", hub->serverSerial);
    } else if (const auto* group = dynamic_cast<const GroupTreeItemData*>(data)) {
        setInfoValueColour(*wxBLACK);
        setInfoRow(0, "Group No:", wxString::Format("%d", group->group));
        setInfoRow(1, "Group Name:", group->nickname);
        int row = 2;
        if (!group->localName.empty()) setInfoRow(row++, "Local Name:", group->localName);
        setInfoRow(row, "Status:",
                   useStatusText(*group, "NO_ONE_IS_USING_THIS_GROUP", "YOU_ARE_USING_THIS_GROUP",
                                 "GROUP_INUSE_ELSEWHERE", "user: ", "host: "));
    } else if (const auto* device = dynamic_cast<const DeviceTreeItemData*>(data)) {
        const wxTreeItemId parent = treeCtrl->GetItemParent(focused);
        // The device is described only when its parent row carries item data; otherwise the panel
        // stays cleared.
        if (parent.IsOk() && treeCtrl->GetItemData(parent)) {
            setInfoValueColour(*wxBLACK);
            setInfoRow(0, "Vendor:", device->vendor);
            setInfoRow(1, "Product:", device->product);
            int row = 2;
            if (!device->localName.empty()) setInfoRow(row++, "Local Name:", device->localName);
            // The ids are zero-padded to four upper-case hex digits, for example 0x1A becomes
            // "0x001A".
            setInfoRow(row++, "Vendor ID:", wxString::Format("0x%04X", device->idVendor));
            setInfoRow(row++, "Product ID:", wxString::Format("0x%04X", device->idProduct));
            setInfoRow(row++, "Address:", wxString::Format("%u", device->address));
            setInfoRow(row++, "Serial:", device->deviceSerial);
            setInfoRow(row++, "Port on Hub:", wxString::Format("%u", device->portOnHub));
            // A virtual port of 0 means no assignment, and the row is omitted.
            if (device->virtualPort != 0)
                setInfoRow(row++, "Assigned Port:", wxString::Format("%u", static_cast<unsigned>(device->virtualPort)));
            setInfoRow(row, "Status:",
                       useStatusText(*device, "NO_ONE_IS_USING_THIS_DEVICE", "YOU_ARE_USING_THIS_DEVICE",
                                     "DEVICE_INUSE_ELSEWHERE", "User: ", "Host: "));
        }
    }
    // The minimum sizes set by showWrapped take effect only after the frame lays itself out again.
    mainFrame->Layout();
}
