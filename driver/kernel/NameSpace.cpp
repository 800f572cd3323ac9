/*
 * Keeps an in-memory table of the names devices publish, with every member function taking one
 * mutex. Device names, symbolic links and presets share one map keyed by the ASCII-lowercased
 * name, so a link can collide with a device name and the reverse. Links are also kept in the
 * spelling they were given, for listing. Interfaces are stored per device as GUID text, optionally
 * followed by a backslash and the UTF-8 reference. removeDevice drops every name, link and
 * interface owned by one device pointer.
 */
#include "driver/kernel/NameSpace.h"

#include <cstdio>

namespace kmodel {

// Lowers only A to Z, so u"\\Device\\Foo" and u"\\DEVICE\\foo" share one key while letters outside
// ASCII keep their case.
std::u16string MemoryNameSpace::key(const std::u16string& name) {
    std::u16string k = name;
    for (auto& c : k)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return k;
}

NTSTATUS MemoryNameSpace::addDeviceName(const std::u16string& name, const void* device) {
    std::lock_guard l(lock);
    // emplace leaves an existing entry in place, a preset included, and reports false, which
    // becomes the collision status.
    if (!names.emplace(key(name), device).second) return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
}

NTSTATUS MemoryNameSpace::addSymbolicLink(const std::u16string& link, const void* device) {
    std::lock_guard l(lock);
    if (!names.emplace(key(link), device).second) return STATUS_OBJECT_NAME_COLLISION;
    // The spelling-preserving entry is added only after the case-folded name was accepted, so the
    // two maps never disagree about which links exist.
    links.emplace(link, device);
    return STATUS_SUCCESS;
}

NTSTATUS MemoryNameSpace::addDeviceInterface(const GUID& g, const std::u16string& reference, const void* device) {
    std::string entry = guidText(g);
    // An empty reference gives the bare "{GUID}" form; otherwise the reference follows a single
    // backslash, converted from UTF-16.
    if (!reference.empty()) entry += "\\" + toUtf8(reference);
    std::lock_guard l(lock);
    // Only the same entry from the same device collides; another device may publish an identical
    // interface string.
    for (auto& [d, e] : interfaces)
        if (e == entry && d == device) return STATUS_OBJECT_NAME_COLLISION;
    interfaces.emplace(device, entry);
    return STATUS_SUCCESS;
}

void MemoryNameSpace::removeDevice(const void* device) {
    std::lock_guard l(lock);
    // Presets carry a null owner, so removing any non-null device leaves them in place.
    std::erase_if(names, [&](auto& e) { return e.second == device; });
    std::erase_if(links, [&](auto& e) { return e.second == device; });
    interfaces.erase(device);
}

void MemoryNameSpace::presetExisting(const std::u16string& name) {
    std::lock_guard l(lock);
    names.emplace(key(name), nullptr);
}

bool MemoryNameSpace::hasName(const std::u16string& name) const {
    std::lock_guard l(lock);
    return names.count(key(name)) != 0;
}

std::vector<std::u16string> MemoryNameSpace::symbolicLinks(const void* device) const {
    std::lock_guard l(lock);
    std::vector<std::u16string> out;
    for (auto& [n, d] : links)
        if (d == device) out.push_back(n);
    return out;
}

std::vector<std::string> MemoryNameSpace::deviceInterfaces(const void* device) const {
    std::lock_guard l(lock);
    std::vector<std::string> out;
    auto [b, e] = interfaces.equal_range(device);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
}

std::string guidText(const GUID& g) {
    char buf[40];
    // Each field is printed as fixed-width upper-case hex, so a Data1 of 0x1A2B prints as
    // 00001A2B. The result is 38 characters, which fits the 40-byte buffer with its terminator.
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string toUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // A high surrogate followed by a low one joins into one code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        // Chooses the 1- to 4-byte form by range; for example U+00E9 becomes 0xC0 | 3 = 0xC3, then
        // 0x80 | 0x29 = 0xA9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace kmodel
