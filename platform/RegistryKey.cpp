/*
 * Maps registry keys onto folders: a key path is split on backslashes, and each name is looked up
 * under its parent's "keys" folder, first by its escaped name and then by a case-insensitive scan.
 * Values live in one text file per key; every read parses the whole file and every change rewrites
 * it, so a RegistryKey holds only its folder and name and caches no values. Names are
 * percent-escaped on the way to disk and unescaped on the way back.
 */
#include "platform/RegistryKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/AtomicFile.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

const char* const kValuesFile = "values";
const char* const kSubkeyFolder = "keys";

// Folds each byte on its own, so letters encoded in several UTF-8 bytes must match exactly.
bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "%XX" for "%", control characters and the given special characters.
std::string percentEncode(const std::string& text, const char* special) {
    std::string out;
    for (unsigned char c : text) {
        // With special "/", "a/b%" becomes "a%2Fb%25"; a newline becomes "%0A", which keeps each
        // value on a single line of the values file.
        if (c == '%' || c < 0x20 || c == 0x7f || (c && std::strchr(special, c))) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Key names may hold any character but "\", so the file name is escaped: "/", "%",
// control characters and the names "." and ".." cannot reach the file system as they are.
std::string escapeName(const std::string& name) {
    std::string out = percentEncode(name, "/");
    // Only a whole name of dots is replaced: "..x" stays as it is, while "." becomes "%2E", which
    // unescapeName turns back into ".".
    if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string unescapeName(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied unchanged; "%4" at the end of a name
        // stays "%4".
        if (text[i] == '%' && i + 2 < text.size()) {
            int h = hexValue(text[i + 1]), l = hexValue(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Values file: one line per value, "<dword|sz>:<escaped name>=<escaped data>".
std::string escapeField(const std::string& s) { return percentEncode(s, "="); }

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// The folder of an existing subkey, found without regard to letter case.
std::optional<fs::path> findSubkeyFolder(const fs::path& keyFolder, const std::string& name) {
    // The exact escaped name is tried first to spare a directory scan; a missing "keys" folder
    // makes both steps end in nullopt.
    fs::path exact = keyFolder / kSubkeyFolder / escapeName(name);
    std::error_code ec;
    if (fs::is_directory(exact, ec)) return exact;
    for (const auto& entry : fs::directory_iterator(keyFolder / kSubkeyFolder, ec)) {
        if (entry.is_directory(ec) && equalNoCase(unescapeName(entry.path().filename().string()), name))
            return entry.path();
    }
    return std::nullopt;
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

RegistryKey::RegistryKey(std::string f, std::string n) : folder(std::move(f)), keyName(std::move(n)) {}

std::string RegistryKey::rootFolder(RegistryRoot root) {
    if (root == RegistryRoot::LocalMachine) return envOr("VELM_REGISTRY_DIR", "/var/lib/velm/registry");
    // Without XDG_DATA_HOME or HOME this is /tmp/.local/share/velm/registry; a variable set to an
    // empty string counts as unset.
    std::string data = envOr("XDG_DATA_HOME", envOr("HOME", "/tmp") + "/.local/share");
    return data + "/velm/registry";
}

std::optional<RegistryKey> RegistryKey::open(RegistryRoot root, const std::string& path) {
    fs::path cur = rootFolder(root);
    std::error_code ec;
    // Unlike create, open never makes the root folder; an empty path opens the root itself, with
    // an empty name.
    if (!fs::is_directory(cur, ec)) return std::nullopt;
    std::string name;
    for (const auto& part : splitPath(path)) {
        auto next = findSubkeyFolder(cur, part);
        if (!next) return std::nullopt;
        cur = *next;
        // The name comes from the folder that was found, so it keeps the stored letter case:
        // asking for FOO finds keys/Foo and names the key Foo.
        name = unescapeName(cur.filename().string());
    }
    return RegistryKey(cur.string(), name);
}

std::optional<RegistryKey> RegistryKey::create(RegistryRoot root, const std::string& path) {
    fs::path cur = rootFolder(root);
    std::error_code ec;
    fs::create_directories(cur, ec);
    if (!fs::is_directory(cur, ec)) return std::nullopt;
    std::string name;
    for (const auto& part : splitPath(path)) {
        auto next = findSubkeyFolder(cur, part);
        if (!next) {
            // A new subkey takes the letter case of the requested part.
            fs::path made = cur / kSubkeyFolder / escapeName(part);
            fs::create_directories(made, ec);
            if (ec) return std::nullopt;
            next = made;
        }
        cur = *next;
        name = unescapeName(cur.filename().string());
    }
    return RegistryKey(cur.string(), name);
}

std::vector<RegistryKey::Value> RegistryKey::readValues() const {
    std::vector<Value> values;
    std::ifstream in(fs::path(folder) / kValuesFile, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        // The first "=" after the colon ends the name, because any "=" inside a name or data was
        // written as %3D by escapeField.
        size_t eq = line.find('=', colon == std::string::npos ? 0 : colon);
        if (colon == std::string::npos || eq == std::string::npos) continue;  // damaged line
        std::string type = line.substr(0, colon);
        Kind kind;
        if (type == "dword") kind = Kind::Dword;
        else if (type == "sz") kind = Kind::String;
        else continue;
        values.push_back({kind, unescapeName(line.substr(colon + 1, eq - colon - 1)),
                          unescapeName(line.substr(eq + 1))});
    }
    return values;
}

bool RegistryKey::writeValues(const std::vector<Value>& values) {
    std::ostringstream text;
    for (const auto& v : values)
        text << (v.kind == Kind::Dword ? "dword:" : "sz:") << escapeField(v.name) << '='
             << escapeField(v.data) << '\n';
    const std::string target = (fs::path(folder) / kValuesFile).string();
    // The whole file is replaced in a single call; the result is true only when that call returns
    // 0.
    return writeFileAtomically(target, text.str(), 0644, false) == 0;
}

std::optional<RegistryKey::Value> RegistryKey::findValue(const std::string& name) const {
    for (auto& v : readValues())
        if (equalNoCase(v.name, name)) return v;
    return std::nullopt;
}

bool RegistryKey::setValue(const std::string& name, Kind kind, const std::string& data) {
    auto values = readValues();
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return equalNoCase(v.name, name); });
    if (it != values.end()) {
        // A matched value keeps its stored name and its place in the file; only its kind and data
        // change.
        it->kind = kind;
        it->data = data;
    } else {
        values.push_back({kind, name, data});
    }
    return writeValues(values);
}

bool RegistryKey::readDword(const std::string& name, uint32_t& value) const {
    auto v = findValue(name);
    if (!v || v->kind != Kind::Dword) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v->data.c_str(), &end, 10);
    // Rejects empty text, trailing characters and anything above 4294967295, so "12x" and
    // "4294967296" both return false.
    if (v->data.empty() || *end || errno || n > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(n);
    return true;
}

bool RegistryKey::readString(const std::string& name, std::string& value) const {
    auto v = findValue(name);
    if (!v || v->kind != Kind::String) return false;
    value = v->data;
    return true;
}

bool RegistryKey::writeDword(const std::string& name, uint32_t value) {
    return setValue(name, Kind::Dword, std::to_string(value));
}

bool RegistryKey::writeString(const std::string& name, const std::string& value) {
    return setValue(name, Kind::String, value);
}

bool RegistryKey::deleteValue(const std::string& name) {
    auto values = readValues();
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return equalNoCase(v.name, name); });
    if (it == values.end()) return false;
    values.erase(it);
    return writeValues(values);
}

std::vector<std::string> RegistryKey::subkeyNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(folder) / kSubkeyFolder, ec))
        if (entry.is_directory(ec)) names.push_back(unescapeName(entry.path().filename().string()));
    // Names equal apart from case fall back to byte order, so "ABC" sorts before "abc" and the
    // order stays the same from call to call.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        std::string la = lower(a), lb = lower(b);
        return la != lb ? la < lb : a < b;
    });
    return names;
}

std::optional<RegistryKey> RegistryKey::openSubkey(const std::string& name) const {
    // A backslash would make the name a path; only a direct child is opened here, matched without
    // regard to case.
    if (name.find('\\') != std::string::npos) return std::nullopt;
    auto f = findSubkeyFolder(folder, name);
    if (!f) return std::nullopt;
    return RegistryKey(f->string(), unescapeName(f->filename().string()));
}

}  // namespace platform
