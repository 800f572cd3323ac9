/*
 * Turns the socket's command, completion and device-listing lines into structs and back, with hex
 * helpers for the byte fields. Each parser splits its text into blank-separated words and gathers
 * key=value pairs into a map with fields. It then pulls each known key out with take for numbers,
 * or by hand for hex and text, erasing the key as it goes, and nothingLeft rejects whatever key is
 * still there. The format functions write the same keys, so a formatted line parses back. Failures
 * return nullopt and, when why is non-null, put the reason there.
 */
#include "driver/usbstack/ControlText.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>

namespace usbstack {
namespace {

// Runs of the separator yield no empty words: "a  b " gives "a" and "b", and an empty or
// all-separator line gives none. find's npos is clamped to the line's end so the last word is
// taken too.
std::vector<std::string_view> words(std::string_view line, char separator = ' ') {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = std::min(line.find(separator, at), line.size());
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A number, decimal or with "0x" hex, no larger than limit.
std::optional<uint64_t> number(std::string_view text, uint64_t limit) {
    unsigned base = 10;
    // The prefix counts only when digits follow it: "0x" alone stays decimal and then fails on the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Twenty digits bound the loop; the overflow test below still decides the range, so leading
    // zeros within that length are accepted.
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return std::nullopt;
        // Rejects before multiplying: v*base+d stays within limit exactly when v <=
        // (limit-d)/base. With limit 0xFF and "256", v is 25 at the last digit and (255-6)/10 is
        // 24, so it fails.
        if (v > (limit - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// key=value words; a bare word is stored with an empty value. Nullopt on a key
// given twice.
std::optional<std::map<std::string, std::string_view, std::less<>>> fields(const std::vector<std::string_view>& ws,
                                                                           size_t from, std::string* why) {
    // std::less<> lets find and count take a const char* without building a string key.
    std::map<std::string, std::string_view, std::less<>> out;
    for (size_t i = from; i < ws.size(); ++i) {
        const size_t eq = ws[i].find('=');
        // Without '=' the whole word is the key; with several, only the first splits, so "a=b=c"
        // gives key "a" and value "b=c". "key=" and a bare key both get an empty value, which is a
        // view into the line, so the line must outlive the map.
        const std::string key(ws[i].substr(0, eq));
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : ws[i].substr(eq + 1);
        // emplace keeps the first value, so a repeated key is caught here rather than overwritten.
        if (!out.emplace(key, value).second) {
            if (why) *why = "field given twice: " + key;
            return std::nullopt;
        }
    }
    return out;
}

template <typename T>
std::optional<T> fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
}

using Fields = std::map<std::string, std::string_view, std::less<>>;

// Takes a required or optional numeric field; false (with why) when malformed or
// when required and missing.
bool take(Fields& f, const char* key, uint64_t limit, bool required, uint64_t* out, std::string* why) {
    auto it = f.find(key);
    if (it == f.end()) {
        if (required && why) *why = std::string("missing ") + key;
        // An absent optional key leaves *out untouched, which is why callers set v to 0 before
        // each optional field.
        return !required;
    }
    const auto v = number(it->second, limit);
    // The key is erased even when its value is bad, so nothingLeft sees only keys no caller asked
    // for.
    f.erase(it);
    if (!v) {
        if (why) *why = std::string("bad ") + key;
        return false;
    }
    *out = *v;
    return true;
}

bool nothingLeft(const Fields& f, std::string* why) {
    if (f.empty()) return true;
    // The map is sorted, so the reported key is the alphabetically first of the leftovers.
    if (why) *why = "unknown field: " + f.begin()->first;
    return false;
}

const char hexDigits[] = "0123456789abcdef";

}  // namespace

std::string toHex(const uint8_t* data, size_t size) {
    // Two digits per byte from one table: transfers of a megabyte pass through here.
    static const auto pairs = [] {
        // Entries 2b and 2b+1 hold byte b's high and low digit: byte 0xa7 sits at offsets 334 and
        // 335 as 'a' and '7'.
        std::array<char, 512> t{};
        for (unsigned b = 0; b < 256; ++b) {
            t[2 * b] = hexDigits[b >> 4];
            t[2 * b + 1] = hexDigits[b & 15];
        }
        return t;
    }();
    // The string is sized once and every pair overwritten, so a size of 0 gives an empty string
    // and nothing reallocates in the loop.
    std::string out(size * 2, '0');
    char* o = out.data();
    for (size_t i = 0; i < size; ++i) std::memcpy(o + 2 * i, &pairs[2 * size_t(data[i])], 2);
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    // An odd count can never be whole bytes; an empty text passes and yields empty Bytes.
    if (text.size() % 2) return std::nullopt;
    // A digit's value, or 0x80 for anything else; looked up without a branch per
    // digit, as random data would mispredict every one.
    static const auto values = [] {
        std::array<uint8_t, 256> t;
        // Digit values are at most 15, so bit 7 is set only by the 0x80 marker, and OR-ing every
        // lookup into bad detects any stray character in one test at the end.
        t.fill(0x80);
        for (int c = 0; c < 10; ++c) t['0' + c] = uint8_t(c);
        for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = uint8_t(10 + c);
        return t;
    }();
    Bytes out(text.size() / 2);
    uint8_t bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t hi = values[uint8_t(text[2 * i])], lo = values[uint8_t(text[2 * i + 1])];
        bad |= hi | lo;
        // A bad pair still writes a meaningless byte here; the whole result is dropped below.
        out[i] = uint8_t(hi << 4 | lo);
    }
    if (bad & 0x80) return std::nullopt;
    return out;
}

std::optional<Command> parseCommand(std::string_view line, std::string* why) {
    const auto ws = words(line);
    // An empty or blank line gets the prefix with nothing after it.
    if (ws.empty()) return fail<Command>(why, "unknown command: ");
    Command c;
    const std::string_view verb = ws[0];
    bool known = false;
    // The comparison covers the first word alone, so "status" followed by fields passes here and
    // fails later in nothingLeft.
    for (const char* v : {"status", "list", "submit", "cancel", "wait", "reset", "completions", "altsetting", "controls"}) known = known || verb == v;
    if (!known) {
        std::string_view whole = line;
        while (!whole.empty() && whole.back() == ' ') whole.remove_suffix(1);
        // The answer names the line, not a megabyte of it.
        if (whole.size() > 64) whole = whole.substr(0, 64);
        return fail<Command>(why, "unknown command: " + std::string(whole));
    }
    // Fields begin after the verb; a repeated key fails here with why already set by fields.
    auto f = fields(ws, 1, why);
    if (!f) return std::nullopt;
    uint64_t v = 0;
    if (verb == "status" || verb == "list" || verb == "controls") {
        // These verbs take no fields; any given is reported as unknown by nothingLeft.
        c.kind = verb == "status" ? Command::Kind::Status : verb == "list" ? Command::Kind::List : Command::Kind::Controls;
    } else if (verb == "submit") {
        c.kind = Command::Kind::Submit;
        SubmitRequest& s = c.submit;
        if (!take(*f, "device", 0xFFFF, true, &v, why)) return std::nullopt;
        s.device = unsigned(v);
        if (!take(*f, "ep", 0xFF, true, &v, why)) return std::nullopt;
        s.endpoint = uint8_t(v);
        if (auto it = f->find("setup"); it != f->end()) {
            const auto b = fromHex(it->second);
            // The setup must decode to exactly eight bytes; nothing else about it is checked here.
            if (!b || b->size() != 8) return fail<Command>(why, "bad setup: 16 hex digits");
            s.setup = SetupPacket::fromBytes(b->data());
            f->erase(it);
        }
        v = 0;
        // length is optional, but once present it must be a valid number; taking it as required
        // makes a malformed value fail rather than be ignored.
        if (f->count("length")) {
            if (!take(*f, "length", kMaxTransferBytes, true, &v, why)) return std::nullopt;
            s.length = uint32_t(v);
        }
        if (auto it = f->find("data"); it != f->end()) {
            // Measured before decoding, so an oversize value is refused without allocating its
            // bytes; 2 * kMaxTransferBytes hex digits decode to exactly the largest transfer.
            if (it->second.size() > 2 * kMaxTransferBytes) return fail<Command>(why, "data longer than the largest transfer");
            auto b = fromHex(it->second);
            if (!b) return fail<Command>(why, "bad data: hex digits, two per byte");
            s.data = std::move(*b);
            f->erase(it);
        }
        // Each length is capped at the largest transfer and the list at kMaxIsoPackets; empty
        // items between commas are skipped by words, so "packets=," yields no lengths and is
        // refused below. No check relates the packets to data or to the endpoint here.
        if (auto it = f->find("packets"); it != f->end()) {
            for (auto p : words(it->second, ',')) {
                const auto n = number(p, kMaxTransferBytes);
                if (!n) return fail<Command>(why, "bad packets: lengths separated by commas");
                if (s.packets.size() == kMaxIsoPackets) return fail<Command>(why, "more than 1024 packets");
                s.packets.push_back(uint32_t(*n));
            }
            if (s.packets.empty()) return fail<Command>(why, "bad packets: lengths separated by commas");
            f->erase(it);
        }
    } else if (verb == "cancel" || verb == "wait") {
        c.kind = verb == "cancel" ? Command::Kind::Cancel : Command::Kind::Wait;
        // urb may be any 64-bit value.
        if (!take(*f, "urb", UINT64_MAX, true, &v, why)) return std::nullopt;
        c.urb = v;
        if (c.kind == Command::Kind::Wait) {
            v = 0;
            // timeout is optional with at most 600000 ms; absent, it stays 0.
            if (!take(*f, "timeout", 600000, false, &v, why)) return std::nullopt;
            c.timeoutMs = uint32_t(v);
        }
    } else if (verb == "reset") {
        // Only a bare "controller", or "controller=" with nothing after, selects the controller;
        // "controller=x" falls through to the device form, where nothingLeft then reports
        // controller as unknown.
        if (f->count("controller") && f->at("controller").empty()) {
            c.kind = Command::Kind::ResetController;
            f->erase("controller");
        } else {
            c.kind = Command::Kind::ResetDevice;
            if (!take(*f, "device", 0xFFFF, true, &v, why)) return std::nullopt;
            c.device = unsigned(v);
        }
    } else if (verb == "altsetting") {
        c.kind = Command::Kind::AlternateSetting;
        if (!take(*f, "device", 0xFFFF, true, &v, why)) return std::nullopt;
        c.device = unsigned(v);
        if (!take(*f, "interface", 0xFF, true, &v, why)) return std::nullopt;
        c.interfaceNumber = uint8_t(v);
        if (!take(*f, "setting", 0xFF, true, &v, why)) return std::nullopt;
        c.alternateSetting = uint8_t(v);
    } else if (verb == "completions") {
        c.kind = Command::Kind::Completions;
        v = 0;
        // max is capped at 2^20; 0, also the value when absent, means all.
        if (!take(*f, "max", 1u << 20, false, &v, why)) return std::nullopt;
        c.max = unsigned(v);
    }
    // Every verb ends here, so a line with any key its verb did not take is refused whole.
    if (!nothingLeft(*f, why)) return std::nullopt;
    return c;
}

// For values within parseCommand's limits the line parses back to an equal request; empty data is
// left out and so also returns as empty.
std::string formatSubmit(const SubmitRequest& s) {
    char head[64];
    std::snprintf(head, sizeof head, "submit device=%u ep=0x%02x", s.device, s.endpoint);
    std::string out = head;
    if (s.setup) {
        const auto b = s.setup->bytes();
        out += " setup=" + toHex(b.data(), b.size());
    }
    // Tests the optional, not its value, so an explicit length of 0 is written too.
    if (s.length) out += " length=" + std::to_string(*s.length);
    if (!s.data.empty()) out += " data=" + toHex(s.data);
    if (!s.packets.empty()) {
        out += " packets=";
        for (size_t i = 0; i < s.packets.size(); ++i) out += (i ? "," : "") + std::to_string(s.packets[i]);
    }
    return out;
}

std::string formatCompletion(const Completion& c) {
    char head[160];
    // Status and usbd are written as eight hex digits after 0x, the form number reads back; even
    // twenty-digit urb and ten-digit fields keep the head near 100 characters, inside the buffer.
    std::snprintf(head, sizeof head, "urb=%llu device=%u ep=0x%02x status=0x%08x usbd=0x%08x length=%u",
                  static_cast<unsigned long long>(c.urb), c.device, c.endpoint, c.status, c.usbd, c.length);
    std::string out = head;
    if (!c.data.empty()) out += " data=" + toHex(c.data);
    if (!c.packets.empty()) {
        out += " packets=";
        for (size_t i = 0; i < c.packets.size(); ++i) {
            char p[32];
            // Each packet is "length:0xstatus", joined by commas, the form parseCompletion splits
            // on ':'.
            std::snprintf(p, sizeof p, "%s%u:0x%08x", i ? "," : "", c.packets[i].length, c.packets[i].status);
            out += p;
        }
    }
    return out;
}

std::optional<Completion> parseCompletion(std::string_view text, std::string* why) {
    // Fields begin at the first word, so the text must be the completion alone; a leading "ok"
    // would remain as an unknown field.
    auto f = fields(words(text), 0, why);
    if (!f) return std::nullopt;
    Completion c;
    uint64_t v = 0;
    if (!take(*f, "urb", UINT64_MAX, true, &v, why)) return std::nullopt;
    c.urb = v;
    if (!take(*f, "device", 0xFFFF, true, &v, why)) return std::nullopt;
    c.device = unsigned(v);
    if (!take(*f, "ep", 0xFF, true, &v, why)) return std::nullopt;
    c.endpoint = uint8_t(v);
    if (!take(*f, "status", 0xFFFFFFFF, true, &v, why)) return std::nullopt;
    c.status = uint32_t(v);
    if (!take(*f, "usbd", 0xFFFFFFFF, true, &v, why)) return std::nullopt;
    c.usbd = uint32_t(v);
    if (!take(*f, "length", 0xFFFFFFFF, true, &v, why)) return std::nullopt;
    c.length = uint32_t(v);
    // data is decoded without any check against length.
    if (auto it = f->find("data"); it != f->end()) {
        auto b = fromHex(it->second);
        if (!b) return fail<Completion>(why, "bad data");
        c.data = std::move(*b);
        f->erase(it);
    }
    if (auto it = f->find("packets"); it != f->end()) {
        for (auto p : words(it->second, ',')) {
            const size_t colon = p.find(':');
            const auto len = number(p.substr(0, colon), 0xFFFFFFFF);
            // A packet without ':' has no status and fails, as does either half above 32 bits.
            const auto st = colon == std::string_view::npos ? std::nullopt : number(p.substr(colon + 1), 0xFFFFFFFF);
            if (!len || !st) return fail<Completion>(why, "bad packets");
            c.packets.push_back({uint32_t(*len), uint32_t(*st)});
        }
        f->erase(it);
    }
    if (!nothingLeft(*f, why)) return std::nullopt;
    return c;
}

std::string formatListing(const DeviceListing& d) {
    // state is written as it stands and speed by speedName, which parseListing matches back.
    std::string out = "id=" + std::to_string(d.id) + " port=" + std::to_string(d.port) + " speed=" + speedName(d.speed) +
                      " state=" + d.state + " device=" + toHex(d.device) + " config=" + toHex(d.config);
    if (!d.bos.empty()) out += " bos=" + toHex(d.bos);
    return out;
}

std::optional<DeviceListing> parseListing(std::string_view text, std::string* why) {
    auto f = fields(words(text), 0, why);
    if (!f) return std::nullopt;
    DeviceListing d;
    uint64_t v = 0;
    if (!take(*f, "id", 0xFFFF, true, &v, why)) return std::nullopt;
    d.id = unsigned(v);
    if (!take(*f, "port", 0xFFFF, true, &v, why)) return std::nullopt;
    d.port = unsigned(v);
    // Pulls a raw text value and erases it so nothingLeft does not count it; false when the key is
    // absent.
    auto text_ = [&](const char* key, std::string_view* out) {
        auto it = f->find(key);
        if (it == f->end()) return false;
        *out = it->second;
        f->erase(it);
        return true;
    };
    std::string_view speed, state, device, config, bos;
    if (!text_("speed", &speed) || !text_("state", &state) || !text_("device", &device) || !text_("config", &config))
        return fail<DeviceListing>(why, "missing field");
    bool known = false;
    // Each speed's name is compared; the comma operator sets both d.speed and known on a match.
    for (Speed s : {Speed::Low, Speed::Full, Speed::High, Speed::Super})
        if (speed == speedName(s)) d.speed = s, known = true;
    if (!known) return fail<DeviceListing>(why, "bad speed");
    // Copied, as the view points into text, which the listing must not depend on.
    d.state = std::string(state);
    // Only the hex is checked here; the descriptor bytes themselves are not parsed.
    auto dd = fromHex(device), cd = fromHex(config);
    if (!dd || !cd) return fail<DeviceListing>(why, "bad descriptor bytes");
    d.device = std::move(*dd);
    d.config = std::move(*cd);
    if (text_("bos", &bos)) {
        auto b = fromHex(bos);
        if (!b) return fail<DeviceListing>(why, "bad descriptor bytes");
        d.bos = std::move(*b);
    }
    if (!nothingLeft(*f, why)) return std::nullopt;
    return d;
}

// Always returns at least the head: an answer without " ; " is a single item, an empty answer one
// empty item. "ok count=2 ; a ; b" gives "ok count=2", "a" and "b"; a trailing " ; " adds a final
// empty item.
std::vector<std::string_view> answerItems(std::string_view answer) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        const size_t sep = answer.find(" ; ", at);
        out.push_back(answer.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
        if (sep == std::string_view::npos) break;
        at = sep + 3;
    }
    return out;
}

}  // namespace usbstack
