#pragma once
// A hub's administration start data (owned bytes) with the connection and the
// hub's name. Id 72.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

class StartServerAdminPayload : public wxObject {
public:
    StartServerAdminPayload() = default;
    StartServerAdminPayload(const void* bytes, size_t length, uint16_t connectionId_, const wxString& serverName_)
        : data(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + (bytes ? length : 0)),
          connectionId(connectionId_),
          serverName(serverName_) {}

    int32_t size() const { return static_cast<int32_t>(data.size()); }

    std::vector<uint8_t> data;
    uint16_t connectionId = 0;
    wxString serverName;
};
