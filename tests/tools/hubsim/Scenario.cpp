/*
 * Reads a scenario file of bracketed sections and "key = value" lines into a Scenario. It also
 * parses the space-separated "key=value" field lists that group, device and message lines use.
 * Each section has its own key table, and the group and device tables fall back to applyBinding
 * for binding fields. The field parsers are public so the control channel can apply the same lines
 * to the live state. Every error names what was wrong, and load prefixes it with the path and
 * line.
 */
#include "tests/tools/hubsim/Scenario.h"

#include "tests/tools/hubsim/UsbDescriptors.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace {

// Strips only spaces, tabs and carriage returns, so a file with CRLF endings reads like one with
// LF.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Uses base 0: "0x10" is 16, and a leading zero means octal, so "010" is 8. Trailing characters,
// overflow and values above max are refused.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

// Follows the same base rules as parseUnsigned, with the value kept within int32_t.
bool parseSigned32(const std::string& text, int32_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// The limit is T with every bit set: for uint8_t, "255" passes and "256" fails. The cast matters
// because ~T(0) of a small type is the int -1.
template <typename T>
bool parseInto(const std::string& text, T* out) {
    uint64_t v;
    if (!parseUnsigned(text, static_cast<T>(~T(0)), &v)) return false;
    *out = static_cast<T>(v);
    return true;
}

// Accepts 0 or 1, written in any base parseUnsigned takes.
bool parseFlag(const std::string& text, bool* out) {
    uint64_t v;
    if (!parseUnsigned(text, 1, &v)) return false;
    *out = v != 0;
    return true;
}

// Appends to out rather than replacing it, which hexpad relies on. An odd length fails; an empty
// text gives no bytes and succeeds.
bool parseHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string byte = text.substr(i, 2);
        unsigned long v = std::strtoul(byte.c_str(), &end, 16);
        if (*end) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// A text field: as written, or "hex:" and the bytes in hex, for texts with blanks,
// line breaks or control characters that a scenario line cannot hold.
int parseText(const std::string& value, std::string* out) {
    // Returns an int so it fits the 1/0 answer of a field table. Example: "hex:6120620a" gives "a
    // b" followed by a line break.
    if (value.rfind("hex:", 0) != 0) return (*out = value, 1);
    std::vector<uint8_t> bytes;
    if (!parseHex(value.substr(4), &bytes)) return 0;
    out->assign(bytes.begin(), bytes.end());
    return 1;
}

bool parseIpv4(const std::string& text, std::array<uint8_t, 4>* out) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    std::memcpy(out->data(), &a, 4);
    return true;
}

// The trailing %c catches extra text: "1.2.3" matches three items, while "1.2.3x" matches four and
// is refused.
bool parseVersion(const std::string& text, Scenario::Hub* hub) {
    unsigned a, b, c;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 || b > 255 || c > 255)
        return false;
    hub->major = static_cast<uint8_t>(a);
    hub->minor = static_cast<uint8_t>(b);
    hub->revision = static_cast<uint8_t>(c);
    return true;
}

// The kind before the first colon picks the form, and the rest may hold further colons. Byte
// counts are capped at 16 << 20, 16 MiB.
bool parsePayload(const std::string& value, std::vector<uint8_t>* out) {
    const auto colon = value.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = value.substr(0, colon);
    const std::string rest = value.substr(colon + 1);
    if (kind == "hex") return parseHex(rest, out);
    if (kind == "text") {
        out->assign(rest.begin(), rest.end());
        return true;
    }
    // The form is repeat:BB:N with BB in hex: "repeat:ff:4" gives four 0xff bytes.
    if (kind == "repeat") {
        const auto c2 = rest.find(':');
        // The byte goes through parseUnsigned with "0x" put in front, so a value above ff fails.
        uint64_t byte, count;
        if (c2 == std::string::npos || !parseUnsigned("0x" + rest.substr(0, c2), 255, &byte) ||
            !parseUnsigned(rest.substr(c2 + 1), 16u << 20, &count))
            return false;
        out->assign(count, static_cast<uint8_t>(byte));
        return true;
    }
    if (kind == "hexpad") {
        // Given bytes, then zeros up to the length: a large record with a few set fields.
        const auto c2 = rest.find(':');
        // hexpad:0102:6 gives 01 02 00 00 00 00; a length below the number of given bytes fails.
        uint64_t count;
        if (c2 == std::string::npos || !parseHex(rest.substr(0, c2), out) ||
            !parseUnsigned(rest.substr(c2 + 1), 16u << 20, &count) || count < out->size())
            return false;
        out->resize(count, 0);
        return true;
    }
    if (kind == "random") {
        uint64_t count;
        if (!parseUnsigned(rest, 16u << 20, &count)) return false;
        // The fixed seed gives the same bytes on every run, so payload hashes stay comparable
        // between runs.
        std::mt19937 gen(12345);
        out->resize(count);
        for (auto& b : *out) b = static_cast<uint8_t>(gen());
        return true;
    }
    return false;
}

// Splits "key=value key=value" and hands each pair to apply, which answers
// 1 (taken), 0 (bad value) or -1 (unknown key).
bool forEachField(const std::string& spec, const std::function<int(const std::string&, const std::string&)>& apply,
                  std::string* error) {
    std::istringstream tokens(spec);
    std::string token;
    // Splits fields on whitespace; a value may contain '=' because only the first one splits. The
    // first bad field stops the walk, but fields before it are already applied to the target.
    while (tokens >> token) {
        const auto eq = token.find('=');
        if (eq == std::string::npos) {
            *error = "expected key=value: " + token;
            return false;
        }
        const std::string key = token.substr(0, eq);
        const std::string value = token.substr(eq + 1);
        const int r = apply(key, value);
        if (r < 0) {
            *error = "unknown field: " + key;
            return false;
        }
        if (r == 0) {
            *error = "bad value for " + key + ": " + value;
            return false;
        }
    }
    return true;
}

// The shared tail of the group and device tables; -1 means the key belongs to neither. bound_uuid
// must be exactly 16 bytes, that is 32 hex digits.
int applyBinding(const std::string& key, const std::string& value, Scenario::Binding* b) {
    if (key == "bound_ip") return parseIpv4(value, &b->ip);
    if (key == "client_id") return (b->clientId = value, 1);
    if (key == "hostname") return (b->hostname = value, 1);
    if (key == "bound_uuid") {
        std::vector<uint8_t> bytes;
        if (!parseHex(value, &bytes) || bytes.size() != 16) return 0;
        std::copy(bytes.begin(), bytes.end(), b->uuid.begin());
        return 1;
    }
    return -1;
}

}  // namespace

// The first token starting with key= wins. A missing key and an empty value both give an empty
// string.
std::string Scenario::fieldOf(const std::string& spec, const std::string& key) {
    std::istringstream tokens(spec);
    std::string token;
    while (tokens >> token)
        if (token.rfind(key + "=", 0) == 0) return token.substr(key.size() + 1);
    return {};
}

// A key given twice keeps its last value.
bool Scenario::applyGroupFields(const std::string& spec, Group* g, std::string* error) {
    return forEachField(
        spec,
        [g](const std::string& key, const std::string& value) -> int {
            if (key == "number") return parseInto(value, &g->number);
            if (key == "flags") return parseInto(value, &g->flags);
            if (key == "portmask") return parseInto(value, &g->portmask);
            if (key == "nickname") return parseText(value, &g->nickname);
            if (key == "hide_client_info") return parseFlag(value, &g->hideClientInfo);
            if (key == "bind_result") return parseSigned32(value, &g->bindResult);
            if (key == "unbind_result") return parseSigned32(value, &g->unbindResult);
            return applyBinding(key, value, &g->bound);
        },
        error);
}

bool Scenario::applyDeviceFields(const std::string& spec, Device* d, std::string* error) {
    return forEachField(
        spec,
        [d](const std::string& key, const std::string& value) -> int {
            if (key == "address") return parseInto(value, &d->address);
            if (key == "vendor_id") return parseInto(value, &d->vendorId);
            if (key == "product_id") return parseInto(value, &d->productId);
            if (key == "vendor") return parseText(value, &d->vendor);
            if (key == "product") return parseText(value, &d->product);
            // The serial is stored as written: unlike the text fields around it, a hex: prefix is
            // kept literally.
            if (key == "serial") return (d->serial = value, 1);
            if (key == "nickname") return parseText(value, &d->nickname);
            if (key == "group") return parseInto(value, &d->group);
            if (key == "flags") return parseInto(value, &d->flags);
            if (key == "configurations") return parseInto(value, &d->configurations);
            if (key == "interfaces") return parseInto(value, &d->interfaces);
            if (key == "class") return parseInto(value, &d->interfaceClass);
            if (key == "subclass") return parseInto(value, &d->interfaceSubClass);
            if (key == "protocol") return parseInto(value, &d->interfaceProtocol);
            if (key == "hide_client_info") return parseFlag(value, &d->hideClientInfo);
            if (key == "record_length") {
                uint64_t v;
                if (!parseUnsigned(value, 500, &v) || v < 227) return 0;
                d->recordLength = static_cast<uint32_t>(v);
                return 1;
            }
            if (key == "password") return (d->password = value, 1);
            // "none" clears the field. Any other value must be a kind parseKind knows, and only
            // the text is stored; the parsed speed is dropped.
            if (key == "usb") {
                UsbDescriptors::Speed speed;
                if (value != "none" && !UsbDescriptors::parseKind(value, &speed)) return 0;
                d->usb = value == "none" ? std::string() : value;
                return 1;
            }
            if (key == "bind_result") return parseSigned32(value, &d->bindResult);
            if (key == "wrong_password_result") return parseSigned32(value, &d->wrongPasswordResult);
            if (key == "unbind_result") return parseSigned32(value, &d->unbindResult);
            return applyBinding(key, value, &d->bound);
        },
        error);
}

// type is the one required field; other fields keep the values the Message already has.
bool Scenario::parseMessage(const std::string& spec, Message* out, std::string* error) {
    bool haveType = false;
    const bool ok = forEachField(
        spec,
        [&](const std::string& key, const std::string& value) -> int {
            // Assigning the bool to haveType also yields 1 or 0 as the table's answer.
            if (key == "type") return haveType = parseInto(value, &out->type);
            if (key == "address") return parseInto(value, &out->address);
            if (key == "control_timeout") return parseInto(value, &out->controlTimeout);
            if (key == "request_id") return parseInto(value, &out->requestId);
            if (key == "request_class") return parseInto(value, &out->requestClass);
            if (key == "payload") return parsePayload(value, &out->payload);
            return -1;
        },
        error);
    if (!ok) return false;
    if (!haveType) *error = "a message needs type=";
    return haveType;
}

namespace {

int applyHubKey(const std::string& key, const std::string& value, Scenario::Hub* hub) {
    if (key == "serial") return parseText(value, &hub->serial);
    if (key == "name") return parseText(value, &hub->name);
    if (key == "model") return parseText(value, &hub->model);
    if (key == "interface") return (hub->interfaceName = value, 1);
    if (key == "build") return (hub->build = value, 1);
    if (key == "version") return parseVersion(value, hub);
    if (key == "protocol") return parseInto(value, &hub->protocol);
    if (key == "server_error") return parseSigned32(value, &hub->serverError);
    if (key == "login_length") {
        uint64_t v;
        if (!parseUnsigned(value, 65536, &v) || v < 1) return 0;
        hub->loginLength = static_cast<uint32_t>(v);
        return 1;
    }
    if (key == "remote_admin") return parseFlag(value, &hub->remoteAdmin);
    if (key == "answer_login") return parseFlag(value, &hub->answerLogin);
    if (key == "answer_keepalive") return parseFlag(value, &hub->answerKeepalive);
    if (key == "keepalive_ms") return parseInto(value, &hub->keepaliveMs);
    if (key == "keepalive_delay_ms") {
        uint64_t v;
        if (!parseUnsigned(value, 600000, &v)) return 0;
        hub->keepaliveDelayMs = static_cast<uint32_t>(v);
        return 1;
    }
    if (key == "power_result") return parseSigned32(value, &hub->powerResult);
    if (key == "answer_bulk") return parseFlag(value, &hub->answerBulk);
    if (key == "log_transfers") return parseFlag(value, &hub->logTransfers);
    return -1;
}

int applyListenKey(const std::string& key, const std::string& value, Scenario::Listen* listen) {
    uint64_t v = 0;
    if (key == "address") return (listen->address = value, 1);
    if (key == "address6") return (listen->address6 = value, 1);
    if (key == "port") return parseUnsigned(value, 65535, &v) ? (listen->port = static_cast<int>(v), 1) : 0;
    if (key == "port6") return parseUnsigned(value, 65535, &v) ? (listen->port6 = static_cast<int>(v), 1) : 0;
    if (key == "tls") return parseFlag(value, &listen->tls);
    if (key == "cert") return (listen->cert = value, 1);
    if (key == "key") return (listen->key = value, 1);
    if (key == "tls_version") {
        if (value != "1.1" && value != "1.2" && value != "1.3") return 0;
        listen->tlsVersion = value;
        return 1;
    }
    if (key == "ciphers") return value.empty() ? 0 : (listen->ciphers = value, 1);
    if (key == "compression_limit") return parseInto(value, &listen->compressionLimit);
    // count must be 1 to 1000, while port and port6 may be 0.
    if (key == "count") return parseUnsigned(value, 1000, &v) && v > 0 ? (listen->count = static_cast<uint32_t>(v), 1) : 0;
    return -1;
}

}  // namespace

bool Scenario::isAdminDocument(const std::string& kind) {
    for (const char* k : {"settings", "malformed", "nodialog", "noscript", "throws", "recursion", "files", "password"})
        if (kind == k) return true;
    return false;
}

// The first hub keeps the plain serial, and later ones get their one-based number: serial "HS" at
// index 1 gives "HS-2".
std::string Scenario::serialOf(const Hub& hub, size_t index) {
    return index == 0 ? hub.serial : hub.serial + "-" + std::to_string(index + 1);
}

// Adds to what out already holds instead of clearing it. On failure, out keeps whatever was parsed
// before the bad line.
bool Scenario::load(const std::string& path, Scenario* out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string section;
    std::string raw;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        *error = path + ":" + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string line = trim(raw);
        // A '#' counts only at the start of a trimmed line; later in a line it is part of the
        // value.
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return fail("bad section line");
            section = line.substr(1, line.size() - 2);
            if (section != "hub" && section != "listen" && section != "on_connect" && section != "groups" &&
                section != "devices" && section != "admin")
                return fail("unknown section " + section);
            continue;
        }
        // The first '=' splits key from value, so "group = number=1 flags=1" leaves the whole
        // field list as the value.
        const auto eq = line.find('=');
        if (eq == std::string::npos) return fail("expected key = value");
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        std::string why;
        if (section == "hub" || section == "listen") {
            const int r = section == "hub" ? applyHubKey(key, value, &out->hub)
                                           : applyListenKey(key, value, &out->listen);
            if (r < 0) return fail("unknown key " + key);
            if (r == 0) return fail("bad value for " + key + ": " + value);
        } else if (section == "on_connect") {
            if (key != "send") return fail("unknown key " + key);
            Message m;
            if (!parseMessage(value, &m, &why)) return fail(why);
            out->onConnect.push_back(std::move(m));
        } else if (section == "admin") {
            if (key == "password") {
                out->admin.password = value;
            } else if (key == "document") {
                if (!isAdminDocument(value)) return fail("bad value for document: " + value);
                out->admin.document = value;
            } else if (key == "on_login") {
                if (!parseFlag(value, &out->admin.onLogin)) return fail("bad value for on_login: " + value);
            } else if (key == "setting") {
                const auto at = value.find('=');
                if (at == std::string::npos || at == 0) return fail("a setting is name=value");
                out->admin.settings.emplace_back(value.substr(0, at), value.substr(at + 1));
            } else {
                return fail("unknown key " + key);
            }
        } else if (section == "groups") {
            if (key != "group") return fail("unknown key " + key);
            Group g;
            if (!applyGroupFields(value, &g, &why)) return fail(why);
            out->groups.push_back(std::move(g));
        } else if (section == "devices") {
            if (key != "device") return fail("unknown key " + key);
            Device d;
            if (!applyDeviceFields(value, &d, &why)) return fail(why);
            out->devices.push_back(std::move(d));
        } else {
            return fail("key outside a section");
        }
    }
    // Checked after the whole file is read, so cert and key may come before or after tls. The
    // error then carries the last line's number.
    if (out->listen.tls && (out->listen.cert.empty() || out->listen.key.empty()))
        return fail("tls needs cert and key");
    return true;
}
