/*
 * Each query splits the whole list into unescaped items and walks them two at a time as key and
 * password. Writers escape every item again when joining, so split and join round-trip any text.
 */
#include "manager/core/PresavedPasswords.h"

wxString PresavedPasswords::keyText(const wxString& qualifiedHub, uint32_t address) {
    return wxString::Format("%s.%u", qualifiedHub, address);
}

wxString PresavedPasswords::escape(const wxString& text) {
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text) {
        // Both the escape character and the separator get a backslash, so "a,b" becomes "a\,b".
        if (c == '\\' || c == ',') out += '\\';
        out += c;
    }
    return out;
}

std::vector<wxString> PresavedPasswords::split(const wxString& list) {
    std::vector<wxString> items;
    wxString current;
    bool escaped = false;
    for (wxUniChar c : list) {
        if (escaped) {
            current += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == ',') {
            items.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // An empty list or a final comma adds no last item, so "a," splits to ["a"]. A trailing lone
    // backslash still keeps its item.
    if (!current.empty() || escaped) items.push_back(current);
    return items;
}

wxString PresavedPasswords::join(const std::vector<wxString>& items) {
    wxString out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += escape(items[i]);
    }
    return out;
}

wxString PresavedPasswords::find(const wxString& list, const wxString& key) {
    const auto items = split(list);
    // The bound i + 1 < size skips an odd last item, which has no password.
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i] == key) return items[i + 1];
    return wxString();
}

bool PresavedPasswords::contains(const wxString& list, const wxString& key, const wxString& password) {
    const auto items = split(list);
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i] == key && items[i + 1] == password) return true;
    return false;
}

wxString PresavedPasswords::append(const wxString& list, const wxString& key, const wxString& password) {
    // Existing pairs are not checked, so with a repeated key, find keeps returning the earlier
    // pair.
    const wxString pair = escape(key) + "," + escape(password);
    return list.empty() ? pair : list + "," + pair;
}

wxString PresavedPasswords::remove(const wxString& list, const wxString& key) {
    auto items = split(list);
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i] == key) {
            // Erasing both items keeps the remaining items aligned as key, password. The list is
            // rebuilt from re-escaped items, while a miss returns the input unchanged.
            items.erase(items.begin() + static_cast<long>(i), items.begin() + static_cast<long>(i) + 2);
            return join(items);
        }
    }
    return list;
}
