#pragma once
// The stored form of "/General/PresavedPasswords": pairs of "<qualified hub
// name>.<device address>" and the password, all separated by commas. Backslashes
// and commas inside a hub name or a password are escaped with a backslash, so a
// password with a comma cannot break the list; matching is exact.

#include <wx/string.h>

#include <cstdint>
#include <vector>

class PresavedPasswords {
public:
    // The key text of a device: "<hub>.<address>", unescaped.
    static wxString keyText(const wxString& qualifiedHub, uint32_t address);

    // The list's items in order (an empty item between two adjacent commas counts, a
    // comma at the very end yields none), unescaped.
    static std::vector<wxString> split(const wxString& list);
    static wxString join(const std::vector<wxString>& items);

    static wxString escape(const wxString& text);

    // The password of the first pair whose key text equals the key exactly; empty
    // when there is none.
    static wxString find(const wxString& list, const wxString& key);
    // Whether exactly this pair is stored.
    static bool contains(const wxString& list, const wxString& key, const wxString& password);
    // The list with the pair added at the end.
    static wxString append(const wxString& list, const wxString& key, const wxString& password);
    // The list without the first pair of that key (unchanged when there is none).
    static wxString remove(const wxString& list, const wxString& key);
};
