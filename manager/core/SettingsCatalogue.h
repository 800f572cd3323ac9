#pragma once
// Every key of the settings file with its type, default and minimum, in one
// table. Readers pass these defaults and minimums to the settings operations; the
// operations themselves never write defaults back.

#include <wx/string.h>

#include <vector>

class SettingsCatalogue {
public:
    enum class Type {
        Bool,    // stored as 1 or 0
        Int,     // 32-bit signed, decimal text
        String,  // stored unchanged
        Flag,    // a string that is on only when it is exactly "1"
    };

    struct Entry {
        const char* key;  // a fixed key, or a format for per-object keys
        Type type;
        // Default as text ("1"/"0" for booleans); nullptr for "/General/AutoFind",
        // whose default is the application's autoFindDefault.
        const char* defaultText;
        bool hasMinimum;
        int minimum;
        // Holds passwords: read without environment-variable expansion.
        bool secret;
    };

    // The fixed keys, group by group.
    static const std::vector<Entry>& keys();
    // Formats of the per-object keys (hub, group and device names, auto-use flags,
    // client hooks).
    static const std::vector<Entry>& keyFormats();

    static const Entry* find(const wxString& key);

    // Defaults and minimums of fixed keys (a key that is not in the table: 0 or
    // empty; a key without a minimum: INT_MIN).
    static int intDefault(const wxString& key);
    static int minimum(const wxString& key);
    static bool boolDefault(const wxString& key, bool autoFindDefault);
    static wxString stringDefault(const wxString& key);

    // Environment-variable references in values are expanded on reading, except in
    // values that hold passwords, where "$" and "%" are ordinary characters.
    static bool expandsEnvironment(const wxString& key);
};
