#include "manager/events/Base64Id.h"

#include <wx/base64.h>

wxString encodeBase64Id(const uint8_t id[16]) { return wxBase64Encode(id, 16); }

int decodeBase64Id(const wxString& text, uint8_t* destination, size_t destinationSize) {
    if (!destination) return -1;
    const wxScopedCharBuffer ascii = text.utf8_str();
    // A destination too small makes the decoder fail rather than write past it.
    const size_t n = wxBase64Decode(destination, destinationSize, ascii.data(), ascii.length(),
                                    wxBase64DecodeMode_Strict);
    if (n == wxCONV_FAILED) return -1;
    return static_cast<int>(n);
}
