#include "manager/core/SecretSettings.h"

#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include <string>
#include <vector>

#include "manager/core/PresavedPasswords.h"
#include "manager/core/SettingsCatalogue.h"

namespace {

// The last part of a key ("/General/PresavedPasswords" -> "PresavedPasswords").
wxString leafName(const wxString& key) { return key.AfterLast('/'); }

bool isSecretName(const wxString& name, wxString* catalogueKey) {
    for (const auto& entry : SettingsCatalogue::keys()) {
        if (entry.secret && name.IsSameAs(leafName(entry.key), false)) {
            *catalogueKey = entry.key;
            return true;
        }
    }
    return false;
}

// The value of one "name=value" line as the toolkit's file configuration reads it
// (quotes and backslash escapes undone), so the masking sees what the program sees.
wxString decodeValue(const wxString& rawValue) {
    wxLogNull quiet;  // a malformed value is still masked, whatever the parser thinks of it
    const std::string bytes = ("[G]\nK=" + rawValue + "\n").utf8_string();
    wxMemoryInputStream in(bytes.data(), bytes.size());
    wxFileConfig config(in, wxConvUTF8);
    config.SetExpandEnvVars(false);
    wxString value;
    config.Read("/G/K", &value);
    return value;
}

// The value written in the form the toolkit's file configuration writes it.
wxString encodeValue(const wxString& value) {
    wxMemoryInputStream empty("", 0);
    wxFileConfig config(empty, wxConvUTF8);
    config.Write("/G/K", value);
    wxStringOutputStream out(nullptr, wxConvUTF8);
    config.Save(out, wxConvUTF8);
    const wxString text = out.GetString();
    const int start = text.Find("K=");
    if (start == wxNOT_FOUND) return "***";
    return text.Mid(static_cast<size_t>(start) + 2).BeforeFirst('\n');
}

}  // namespace

wxString SecretSettings::maskedPasswordList(const wxString& list) {
    std::vector<wxString> items = PresavedPasswords::split(list);
    // Pairs of device key and password: every second item is a password.
    for (size_t i = 1; i < items.size(); i += 2) items[i] = "***";
    return PresavedPasswords::join(items);
}

wxString SecretSettings::masked(const wxString& iniText) {
    wxString result;
    result.reserve(iniText.length());
    size_t pos = 0;
    while (pos < iniText.length()) {
        size_t end = iniText.find('\n', pos);
        end = end == wxString::npos ? iniText.length() : end + 1;
        wxString line = iniText.substr(pos, end - pos);
        pos = end;

        wxString ending;
        while (!line.empty() && (line.Last() == '\n' || line.Last() == '\r')) {
            ending.Prepend(line.Last());
            line.RemoveLast();
        }
        const size_t equals = line.find('=');
        wxString catalogueKey;
        if (equals != wxString::npos) {
            wxString name = line.Left(equals);
            name.Trim(true).Trim(false);
            if (isSecretName(name, &catalogueKey)) {
                const wxString value = decodeValue(line.Mid(equals + 1).Trim(false));
                const wxString hidden =
                    catalogueKey == "/General/PresavedPasswords" ? maskedPasswordList(value) : wxString("***");
                line = line.Left(equals + 1) + encodeValue(hidden);
            }
        }
        result += line + ending;
    }
    return result;
}
