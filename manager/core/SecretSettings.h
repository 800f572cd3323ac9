#pragma once
// The settings file's text with its secrets hidden, for copies that leave the
// machine (the support bundle).

#include <wx/string.h>

class SecretSettings {
public:
    // `iniText` with every value of a key that holds passwords replaced by "***":
    // in the saved device passwords list each password is replaced and the device
    // names stay readable. Keys are recognised by their name in any group and in
    // every line that sets them (a repeated line too); all other lines are kept
    // as they are.
    static wxString masked(const wxString& iniText);

    // A saved-passwords list with every password replaced by "***".
    static wxString maskedPasswordList(const wxString& list);
};
