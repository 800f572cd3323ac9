#include "tests/tools/hubsim/Scenario.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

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
    if (kind == "repeat") {
        const auto c2 = rest.find(':');
        uint64_t byte, count;
        if (c2 == std::string::npos || !parseUnsigned("0x" + rest.substr(0, c2), 255, &byte) ||
            !parseUnsigned(rest.substr(c2 + 1), 16u << 20, &count))
            return false;
        out->assign(count, static_cast<uint8_t>(byte));
        return true;
    }
    if (kind == "random") {
        uint64_t count;
        if (!parseUnsigned(rest, 16u << 20, &count)) return false;
        std::mt19937 gen(12345);
        out->resize(count);
        for (auto& b : *out) b = static_cast<uint8_t>(gen());
        return true;
    }
    return false;
}

}  // namespace

bool Scenario::parseMessage(const std::string& spec, Message* out, std::string* error) {
    std::istringstream tokens(spec);
    std::string token;
    bool haveType = false;
    while (tokens >> token) {
        const auto eq = token.find('=');
        if (eq == std::string::npos) {
            *error = "expected key=value: " + token;
            return false;
        }
        const std::string key = token.substr(0, eq);
        const std::string value = token.substr(eq + 1);
        uint64_t v = 0;
        bool ok = true;
        if (key == "type") {
            ok = parseUnsigned(value, 255, &v);
            out->type = static_cast<uint8_t>(v);
            haveType = ok;
        } else if (key == "address") {
            ok = parseUnsigned(value, UINT32_MAX, &v);
            out->address = static_cast<uint32_t>(v);
        } else if (key == "control_timeout") {
            ok = parseUnsigned(value, UINT32_MAX, &v);
            out->controlTimeout = static_cast<uint32_t>(v);
        } else if (key == "request_id") {
            ok = parseUnsigned(value, UINT32_MAX, &v);
            out->requestId = static_cast<uint32_t>(v);
        } else if (key == "request_class") {
            ok = parseUnsigned(value, UINT64_MAX, &v);
            out->requestClass = v;
        } else if (key == "payload") {
            ok = parsePayload(value, &out->payload);
        } else {
            *error = "unknown message field: " + key;
            return false;
        }
        if (!ok) {
            *error = "bad value for " + key + ": " + value;
            return false;
        }
    }
    if (!haveType) *error = "a message needs type=";
    return haveType;
}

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
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return fail("bad section line");
            section = line.substr(1, line.size() - 2);
            if (section != "hub" && section != "listen" && section != "on_connect")
                return fail("unknown section " + section);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) return fail("expected key = value");
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        uint64_t v = 0;
        if (section == "hub") {
            if (key == "serial")
                out->hub.serial = value;
            else if (key == "name")
                out->hub.name = value;
            else
                return fail("unknown key " + key);
        } else if (section == "listen") {
            if (key == "address")
                out->listen.address = value;
            else if (key == "address6")
                out->listen.address6 = value;
            else if (key == "port" && parseUnsigned(value, 65535, &v))
                out->listen.port = static_cast<int>(v);
            else if (key == "port6" && parseUnsigned(value, 65535, &v))
                out->listen.port6 = static_cast<int>(v);
            else if (key == "tls" && parseUnsigned(value, 1, &v))
                out->listen.tls = v != 0;
            else if (key == "cert")
                out->listen.cert = value;
            else if (key == "key")
                out->listen.key = value;
            else if (key == "compression_limit" && parseUnsigned(value, UINT32_MAX, &v))
                out->listen.compressionLimit = static_cast<uint32_t>(v);
            else
                return fail("unknown key or bad value: " + key);
        } else if (section == "on_connect") {
            if (key != "send") return fail("unknown key " + key);
            Message m;
            std::string why;
            if (!parseMessage(value, &m, &why)) return fail(why);
            out->onConnect.push_back(std::move(m));
        } else {
            return fail("key outside a section");
        }
    }
    if (out->listen.tls && (out->listen.cert.empty() || out->listen.key.empty()))
        return fail("tls needs cert and key");
    return true;
}
