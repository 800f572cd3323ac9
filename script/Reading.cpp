// The library's reading of texts: comparisons and searches that count the bytes
// they read (Engine::countRead), so that a call over a long text costs what it
// reads. A search counts every byte it compares, not only the places it looks
// at: one that compares a long part at every place of a long text meets the step
// bound as soon as that work passes it. find_first_of and the like read their
// list once, into a table, and each byte of the text once.
#include <algorithm>
#include <array>
#include <cstring>

#include "script/Library.h"

namespace script {

namespace {

constexpr size_t npos = std::string::npos;

// Long scans are counted in pieces: the bound ends one that reads past it after
// at most this much more.
constexpr size_t kPiece = 64u << 10;

// Bytes read, handed to the engine a piece at a time.
class Tally {
public:
    explicit Tally(const Engine& e) : e_(e) {}
    void add(uint64_t n) {
        read_ += n;
        if (read_ >= kPiece) flush();
    }
    void flush() {
        const uint64_t n = read_;
        read_ = 0;
        e_.countRead(n);
    }

private:
    const Engine& e_;
    uint64_t read_ = 0;
};

// The rest of `t` after its first byte matched at `at`: whether all of it matches,
// counting what the comparison read.
bool restMatches(std::string_view s, size_t at, std::string_view t, Tally& tally) {
    if (t.size() == 1) return true;
    const size_t same = commonPrefix(s.substr(at + 1, t.size() - 1), t.substr(1));
    tally.add(std::min(same + 1, t.size() - 1));
    return same == t.size() - 1;
}

}  // namespace

size_t commonPrefix(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    // whole blocks while they match, growing: short texts take one small block,
    // long ones few calls
    for (size_t block = 16; i + block <= n && std::memcmp(a.data() + i, b.data() + i, block) == 0;
         block = std::min<size_t>(block * 2, 4096))
        i += block;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

int compareCounting(std::string_view a, std::string_view b, uint64_t& read) {
    const size_t same = commonPrefix(a, b);
    read += same + 1;
    if (same < a.size() && same < b.size())
        return static_cast<unsigned char>(a[same]) < static_cast<unsigned char>(b[same]) ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int compareText(const Engine& e, std::string_view a, std::string_view b) {
    uint64_t read = 0;
    const int c = compareCounting(a, b, read);
    e.countRead(read);
    return c;
}

bool sameText(const Engine& e, std::string_view a, std::string_view b) {
    return a.size() == b.size() && compareText(e, a, b) == 0;
}

size_t findText(const Engine& e, std::string_view s, std::string_view t, size_t pos) {
    if (t.empty()) return pos <= s.size() ? pos : npos;
    if (pos >= s.size() || t.size() > s.size() - pos) return npos;
    Tally tally(e);
    const size_t last = s.size() - t.size();  // the last place a match may begin
    size_t at = pos;
    while (at <= last) {
        const size_t span = std::min(last - at + 1, kPiece);
        const void* hit = std::memchr(s.data() + at, t[0], span);
        if (!hit) {
            tally.add(span);
            at += span;
            continue;
        }
        const size_t found = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
        tally.add(found - at + 1);
        if (restMatches(s, found, t, tally)) {
            tally.flush();
            return found;
        }
        at = found + 1;
    }
    tally.flush();
    return npos;
}

size_t rfindText(const Engine& e, std::string_view s, std::string_view t, size_t pos) {
    if (t.size() > s.size()) return npos;
    const size_t start = std::min(s.size() - t.size(), pos);
    if (t.empty()) return start;
    Tally tally(e);
    size_t end = start + 1;  // the places not yet tried: [0, end)
    while (end > 0) {
        const size_t span = std::min(end, kPiece);
        const void* hit = memrchr(s.data() + end - span, t[0], span);
        if (!hit) {
            tally.add(span);
            end -= span;
            continue;
        }
        const size_t found = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
        tally.add(end - found);
        if (restMatches(s, found, t, tally)) {
            tally.flush();
            return found;
        }
        end = found;
    }
    tally.flush();
    return npos;
}

size_t findOf(const Engine& e, std::string_view s, std::string_view list, size_t pos, bool forward, bool members) {
    if (members && list.empty()) return npos;
    // the list is read once, into a table, whatever its length: a text byte stops
    // the search where its entry is `members`
    std::array<bool, 256> in{};
    for (const char c : list) in[static_cast<unsigned char>(c)] = true;
    const bool* const stops = in.data();
    const auto* const text = reinterpret_cast<const unsigned char*>(s.data());
    Tally tally(e);
    tally.add(list.size());
    if (forward) {
        for (size_t from = pos; from < s.size(); from += kPiece) {
            const unsigned char* p = text + from;
            const unsigned char* const to = text + std::min(s.size(), from + kPiece);
            while (p != to && stops[*p] != members) ++p;
            tally.add(static_cast<size_t>(p - (text + from)) + (p != to));
            if (p != to) {
                tally.flush();
                return static_cast<size_t>(p - text);
            }
        }
    } else if (!s.empty()) {
        // [0, end) not yet tried
        for (size_t end = std::min(pos, s.size() - 1) + 1; end > 0;) {
            const size_t from = end - std::min(end, kPiece);
            const unsigned char* p = text + end;
            while (p != text + from && stops[p[-1]] != members) --p;
            tally.add(static_cast<size_t>(text + end - p) + (p != text + from));
            if (p != text + from) {
                tally.flush();
                return static_cast<size_t>(p - 1 - text);
            }
            end = from;
        }
    }
    tally.flush();
    return npos;
}

}  // namespace script
