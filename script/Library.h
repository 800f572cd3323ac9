#pragma once
// Parts of the standard library that several of its files share: ranges, the
// comparison of containers and objects, and the installers of each part.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/Engine.h"

namespace script {

// A view of the elements of a Vector, the characters of a string or the pairs of a
// Map, walked from either end (the language's Range). `source` is a cell holding
// the Vector or string: the engine empties every cell when it ends, so a range
// that reached its own container through a script's references frees all the same.
// A Map's pairs are gathered into a Vector when the range is made.
struct Range {
    Value source;
    size_t lo = 0;  // [lo, hi): the elements not yet popped
    size_t hi = 0;
    bool reversed = false;  // retro: front is the element at hi - 1
};

// The range a value holds, or null when it is no Range.
Range* rangeOf(Engine& e, const Value& v);
// The remaining elements of a range, front first; a container that shrank under
// the range is an out_of_range error.
std::vector<Value> rangeElements(Engine& e, const Range& r);
Value rangeFront(Engine& e, const Range& r);
Value rangeBack(Engine& e, const Range& r);
void rangePopFront(Range& r);
void rangePopBack(Range& r);

// An index as the language takes it: an integer, or a double truncated toward
// zero as its conversion to the index's integer type truncates it. False for what
// is no number and for a double that no 64-bit integer holds (NaN, infinite,
// beyond the range), whose conversion would be undefined: the caller refuses it
// as it refuses any index that is no integer.
inline bool indexNumber(const Value& i, int64_t& n) {
    if (i.kind() == Kind::Double) {
        const double d = i.rawDouble();
        if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) return false;
        n = static_cast<int64_t>(d);
        return true;
    }
    if (!i.isNumber()) return false;
    n = i.toInt64();
    return true;
}

// generate_range(x, y): x, x + 1, ... while the value is at most y, each of x's
// type (the language's `++`); empty when y is below x or either is NaN.
Value generateRange(Engine& e, const Value& x, const Value& y);

// The value of an element (a vector's item, a map's entry, an object's attribute)
// or of a Map_Pair's second: the cell it holds when a reference shares it
// (elementCell), or when insert_ref kept the variable it was given.
inline const Value& entryValue(const Value& v) {
    return v.kind() == Kind::Cell ? static_cast<CellObj*>(v.object())->value : v;
}

// `==` of two Vectors, Maps, Pairs or script objects: element by element (an
// object: its class and every attribute). Elements that cannot be compared are
// unequal.
bool valuesEqual(Engine& e, const Value& a, const Value& b);

// Refuses, before anything grows, `bytes` more than the memory limit allows.
void checkRoom(Engine& e, size_t bytes);

// ---- reading texts and keys, counted as the step bound counts reading
// (Engine::countRead). Positions and npos mean what they mean for std::string;
// every byte a search compares counts, however hostile the text and what it seeks.

// How many leading bytes a and b share.
size_t commonPrefix(std::string_view a, std::string_view b);
// a against b as std::string compares them (below, equal or above 0); `read`
// grows by what the comparison read.
int compareCounting(std::string_view a, std::string_view b, uint64_t& read);
int compareText(const Engine& e, std::string_view a, std::string_view b);
// Texts of different lengths differ without being read.
bool sameText(const Engine& e, std::string_view a, std::string_view b);
size_t findText(const Engine& e, std::string_view s, std::string_view t, size_t pos);
size_t rfindText(const Engine& e, std::string_view s, std::string_view t, size_t pos);
// find_first_of (forward, members), find_last_of, find_first_not_of and
// find_last_not_of (backward from pos) of the characters of `list`.
size_t findOf(const Engine& e, std::string_view s, std::string_view list, size_t pos, bool forward, bool members);

// A key that a map's lookup compares with its keys, counting what each comparison
// reads: a long key costs what it costs to find, not one step.
struct CountedKey {
    std::string_view text;
    uint64_t* read;
};
inline bool operator<(const CountedKey& k, const std::string& s) { return compareCounting(k.text, s, *k.read) < 0; }
inline bool operator<(const std::string& s, const CountedKey& k) { return compareCounting(s, k.text, *k.read) < 0; }

// The entry of `key` in a map (of values or of attributes), or its end.
template <class M>
auto findKey(const Engine& e, M& items, std::string_view key) {
    uint64_t read = 0;
    auto it = items.find(CountedKey{key, &read});
    e.countRead(read);
    return it;
}

// Where `key` is or would go in a map; `present` tells which.
template <class M>
auto keyPlace(const Engine& e, M& items, std::string_view key, bool& present) {
    uint64_t read = 0;
    auto it = items.lower_bound(CountedKey{key, &read});
    present = it != items.end() && !(CountedKey{key, &read} < it->first);
    e.countRead(read);
    return it;
}

void installContainers(Engine& e);
void installJson(Engine& e);

}  // namespace script
