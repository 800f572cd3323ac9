#pragma once
// A hub's answer to an administration request: the bytes are owned and copied with
// the event. Id 74.

#include <wx/object.h>

#include <cstdint>
#include <vector>

class RemoteExecResponse : public wxObject {
public:
    RemoteExecResponse() = default;
    RemoteExecResponse(const void* bytes, size_t length, uint32_t connectionId_ = 0)
        : data(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + (bytes ? length : 0)),
          connectionId(connectionId_) {}

    int32_t size() const { return static_cast<int32_t>(data.size()); }

    std::vector<uint8_t> data;
    // The connection the answer came on: an administration run takes only the
    // answers of its own hub.
    uint32_t connectionId = 0;
};
