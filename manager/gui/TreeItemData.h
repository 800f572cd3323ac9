#pragma once
// What each row of the hub tree carries: the kind of the row and a copy of the
// last record that the row shows. The info panel and the menus read these copies;
// the GUI keeps no other model of the hubs, groups and devices.
//
// The four classes form one family and are small, so they share this header.

#include <wx/string.h>
#include <wx/treebase.h>

#include <array>
#include <cstdint>

#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"

class TreeItemData : public wxTreeItemData {
public:
    enum Kind : int { kRoot = 0, kHub = 1, kDevice = 2, kGroup = 3 };
    explicit TreeItemData(int kind_) : kind(kind_) {}
    int kind;
};

class RootTreeItemData : public TreeItemData {
public:
    RootTreeItemData() : TreeItemData(kRoot) {}
};

class ConnectionTreeItemData : public TreeItemData {
public:
    ConnectionTreeItemData(const ConnectionEvent& record, const wxString& peerText);

    wxString serverSerial;
    uint8_t serverMajor, serverMinor, serverRevision;
    bool remoteAdmin;
    wxString serverName, modelName, interfaceName, localName, host;
    int port;
    bool error, secure;
    uint16_t connectionId;
    int state;
    int64_t connectedTime;
    ConnectionEvent::Id uuid, transportId;
    bool easyFindAvailable, easyFindEnabled;
    ConnectionEvent::Id easyFindId;
    int serverError, clientError;
    wxString buildstring;
    wxString peer;
};

class GroupTreeItemData : public TreeItemData {
public:
    explicit GroupTreeItemData(const GroupEvent& record);
    // The placeholder of a group whose record has not come yet, made from one of
    // its device records: no port mask, and "(noname)" as both names.
    explicit GroupTreeItemData(const DeviceEvent& device);

    uint16_t connectionId;
    uint8_t group;
    uint8_t state;
    uint32_t portmask;
    wxString serverSerial, serverName, serverInterfaceName;
    std::array<uint8_t, 16> connectionUUID, boundConnectionUUID;
    std::array<uint8_t, 4> boundConnectionIp;  // network order; all zero when none
    std::array<uint8_t, 16> boundConnectionIp6;
    wxString boundClientHostname, nickname, localName, clientId;
    bool hideClientInfo;
};

class DeviceTreeItemData : public TreeItemData {
public:
    explicit DeviceTreeItemData(const DeviceEvent& record);

    wxString vendor, product;
    uint16_t idVendor, idProduct;
    uint32_t address;
    uint16_t connectionId;
    uint8_t group, portOnHub;
    wxString serverSerial, serverName, serverInterfaceName, deviceSerial;
    uint8_t state;
    std::array<uint8_t, 16> connectionUUID, boundConnectionUUID;
    std::array<uint8_t, 4> boundConnectionIp;
    std::array<uint8_t, 16> boundConnectionIp6;
    wxString boundClientHostname, localName, clientId;
    uint8_t numConfigurations, numInterfacesInFirstConfiguration, firstInterfaceClass, firstInterfaceSubClass,
        firstInterfaceProtocol;
    bool hideClientInfo;
    int virtualPort;
};

// In use by this client: in use, and bound by this client's own connection (the
// hub reports the UUID of the connection that bound it).
inline bool inUseByThisClient(int state, const std::array<uint8_t, 16>& connectionUUID,
                              const std::array<uint8_t, 16>& boundConnectionUUID) {
    return state == 2 && connectionUUID == boundConnectionUUID;
}
inline bool inUseElsewhere(int state, const std::array<uint8_t, 16>& connectionUUID,
                           const std::array<uint8_t, 16>& boundConnectionUUID) {
    return state == 2 && connectionUUID != boundConnectionUUID;
}
