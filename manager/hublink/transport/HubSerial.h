#pragma once
// A hub's serial number names its pinned certificate file and its settings keys, so
// only a plain name is taken: the rule of the certificate file names
// (isPlainHubSerial), so that every pinned file can be listed, replaced and removed.

#include <wx/string.h>

class HubSerial {
public:
    static bool isSafe(const wxString& serial);
};
