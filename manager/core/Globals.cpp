// The low-level Blowfish calls are deprecated in OpenSSL 3 but still present; this
// unit asks for the 1.1.1 interface rather than loading the legacy provider.
#define OPENSSL_API_COMPAT 10101
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include "manager/core/Globals.h"

#include <wx/convauto.h>
#include <wx/tokenzr.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "manager/core/BuiltInFiles.h"
#include "manager/events/Utf8Text.h"
#include "platform/RegistryKey.h"

namespace Globals {

namespace {

std::mutex g_languageMutex;
wxString g_currentLanguage;  // guarded: wxString copies are not safe across threads

// The vector the hub-administration peers use too.
const unsigned char kBlowfishIv[8] = {0x5a, 0x17, 0xc3, 0xe9, 0x0b, 0x4d, 0x6f, 0x28};

const char* const kHostControllerClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{36fc9e60-c465-11cf-8056-444553540000}";
const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

wxString readRegistryString(const platform::RegistryKey& key, const char* name, bool* ok = nullptr) {
    std::string value;
    bool found = key.readString(name, value);
    if (ok) *ok = found;
    return found ? Utf8Text::decode(value) : wxString();
}

}  // namespace

const wxString& languageTable() {
    static const wxString table = getBuiltInFile("language.txt");
    return table;
}

void setLanguage(const wxString& language) {
    std::lock_guard<std::mutex> lock(g_languageMutex);
    g_currentLanguage = wxString(language.wc_str());  // an independent copy
}

wxString currentLanguage() {
    std::lock_guard<std::mutex> lock(g_languageMutex);
    return wxString(g_currentLanguage.wc_str());
}

wxString translate(const wxString& key) { return translateIn(languageTable(), currentLanguage(), key); }

wxString translateXrc(const wxString& xrc) { return translateXrcIn(languageTable(), currentLanguage(), xrc); }

wxString translateIn(const wxString& table, const wxString& language, const wxString& key) {
    const size_t section = table.find(language);
    if (section == wxString::npos) return key;
    // The line feed before and the tab after keep a key from matching a longer key
    // that starts with it. The search is not bounded by the section's end, so a key
    // the section lacks falls through to the later sections.
    const size_t at = table.find(wxString("\n") + key + "\t", section);
    if (at == wxString::npos) return key;
    const size_t eq = table.find('=', at);
    if (eq == wxString::npos) return key;
    const size_t end = table.find('\n', eq);
    if (end == wxString::npos) return key;
    wxString text = table.substr(eq + 1, end - eq - 1);
    text.Replace("\\n", "\n");
    return text;
}

wxString translateXrcIn(const wxString& table, const wxString& language, const wxString& xrc) {
    wxString result(xrc.wc_str());
    bool inSection = false;
    size_t start = 0;
    while (start <= table.length()) {
        size_t end = table.find('\n', start);
        const wxString line = table.substr(start, end == wxString::npos ? wxString::npos : end - start);
        if (!inSection) {
            if (line == language) inSection = true;
        } else {
            const size_t eq = line.find('=');
            if (eq == wxString::npos) break;  // the section's closing empty line
            wxString key = line.substr(0, eq);
            wxString value = line.substr(eq + 1);
            key.Trim(true).Trim(false);
            value.Trim(true).Trim(false);
            if (!key.empty()) result.Replace(key, value, true);
        }
        if (end == wxString::npos) break;
        start = end + 1;
    }
    return result;
}

wxString getInstalledDriverVersion() {
    wxString result = "Unknown";
    auto classKey = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, kHostControllerClassKey);
    if (!classKey) return result;
    for (const auto& name : classKey->subkeyNames()) {
        auto sub = classKey->openSubkey(name);
        if (!sub) continue;
        bool ok = false;
        wxString id = readRegistryString(*sub, "MatchingDeviceId", &ok);
        if (!ok) continue;
        id.MakeUpper();
        if (id == "ROOT\\VELM3HC" || id == "ROOT\\NRHCD") {
            wxString version = readRegistryString(*sub, "DriverVersion", &ok);
            if (ok) result = version;
            break;
        }
    }
    return result;
}

wxString getInstalledProductInfo(wxString& keyName, wxString& installDate, wxString& installSource) {
    wxString result = "Unknown";
    keyName = installDate = installSource = "Unknown";
    auto uninstall = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, kUninstallKey);
    if (!uninstall) return result;
    for (const auto& name : uninstall->subkeyNames()) {
        auto sub = uninstall->openSubkey(name);
        if (!sub) continue;
        bool ok = false;
        wxString displayName = readRegistryString(*sub, "DisplayName", &ok);
        if (!ok || displayName.Upper() != "ORVANTO VELMORA MANAGER") continue;
        keyName = Utf8Text::decode(name);
        wxString v = readRegistryString(*sub, "DisplayVersion", &ok);
        if (ok) result = v;
        v = readRegistryString(*sub, "InstallDate", &ok);
        if (ok) installDate = v;
        v = readRegistryString(*sub, "InstallSource", &ok);
        if (ok) installSource = v;
        break;
    }
    return result;
}

void parseHostPort(const wxString& text, wxString& host, int& port, int defaultPort) {
    wxString t = text;
    t.Trim(true).Trim(false);
    auto portAfter = [&](size_t colon) {
        // strtol saturates where atoi would overflow; the port of a text without
        // numerals or out of range is not something callers rely on.
        long v = std::strtol(t.substr(colon + 1).utf8_str(), nullptr, 10);
        return static_cast<int>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
    };
    const size_t bracket = t.find(']');
    if (bracket != wxString::npos) {
        const size_t colon = t.rfind(':');
        if (colon != wxString::npos && colon > bracket) {
            host = unbracketedHost(t.substr(0, colon));
            port = portAfter(colon);
        } else {
            host = unbracketedHost(t);
            port = defaultPort;
        }
        return;
    }
    const size_t colon = t.find(':');
    if (colon != wxString::npos && t.find(':', colon + 1) == wxString::npos) {
        host = t.substr(0, colon);
        port = portAfter(colon);
        return;
    }
    host = t;
    port = defaultPort;
}

wxString unbracketedHost(const wxString& host) {
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]")) return host.Mid(1, host.length() - 2);
    return host;
}

wxString indentLines(const wxString& text, int blanks) {
    wxString out;
    const wxString pad(' ', blanks > 0 ? blanks : 0);
    wxStringTokenizer lines(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        wxString line = lines.GetNextToken();
        if (line.empty()) continue;
        out << pad << line.Trim(false) << "\n";
    }
    return out;
}

unsigned portOnHubFromAddress(uint32_t address) {
    while (address > 9999) address /= 10;
    return address % 100;
}

int adjustFileOwnership(const wxString&) { return 0; }

wxString readTextFile(const wxString& path) {
    // Read without the toolkit's file class: a missing file is an ordinary case
    // here (no rotated log yet), and its error record would land in the very log
    // whose text is being read.
    std::ifstream in(path.fn_str(), std::ios::binary);
    if (!in) return wxString();
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return wxString();
    return wxString(bytes.data(), wxConvAuto(wxFONTENCODING_ISO8859_1), bytes.size());
}

void blowfishCfb64(const unsigned char* key, int keyLength, const unsigned char iv[8], const unsigned char* in,
                   unsigned char* out, long length, bool encrypt) {
    if (length <= 0) return;
    // BF_set_key reads at least one key byte; an empty key from a C string was its
    // terminating zero, so that is what the hub side derives too.
    static const unsigned char kZero = 0;
    if (!key || keyLength <= 0) {
        key = &kZero;
        keyLength = 1;
    }
    BF_KEY schedule;
    BF_set_key(&schedule, keyLength, key);
    unsigned char vector[8];
    std::memcpy(vector, iv, sizeof vector);
    int position = 0;
    BF_cfb64_encrypt(in, out, length, &schedule, vector, &position, encrypt ? BF_ENCRYPT : BF_DECRYPT);
    OPENSSL_cleanse(&schedule, sizeof schedule);
}

void blowfishEncrypt(const unsigned char* key, int keyLength, const unsigned char* in, unsigned char* out,
                     long length) {
    blowfishCfb64(key, keyLength, kBlowfishIv, in, out, length, true);
}

void blowfishDecrypt(const unsigned char* key, int keyLength, const unsigned char* in, unsigned char* out,
                     long length) {
    blowfishCfb64(key, keyLength, kBlowfishIv, in, out, length, false);
}

}  // namespace Globals

bool isToggleNeeded(const wxString& current, const wxString& requested) {
    if (requested.empty()) return true;
    const bool currentOn = current == "1";
    const bool requestedOn = requested.IsSameAs("on", false) || requested == "1";
    return currentOn != requestedOn;
}
