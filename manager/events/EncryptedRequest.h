#pragma once
// An encrypted administration request for a hub, or the new administration
// password: the bytes are owned and copied with the event. Ids 73 and 77.

#include <wx/object.h>

#include <cstdint>
#include <vector>

class EncryptedRequest : public wxObject {
public:
    EncryptedRequest() = default;
    EncryptedRequest(const void* bytes, size_t length, uint32_t connectionId_)
        : data(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + (bytes ? length : 0)),
          connectionId(connectionId_) {}

    // The byte count, kept by the buffer itself so the two cannot disagree.
    int32_t size() const { return static_cast<int32_t>(data.size()); }

    std::vector<uint8_t> data;
    uint32_t connectionId = 0;
};
