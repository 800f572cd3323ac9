#pragma once
// A hub's serial number names its pinned certificate file and its settings keys, so
// only a plain name is taken: not empty, not starting with ".", and nothing but
// A-Z a-z 0-9 . _ - (no path separator, no "..", no control characters).

#include <wx/string.h>

class HubSerial {
public:
    static bool isSafe(const wxString& serial);
};
