#pragma once
// Parts of the standard library that several of its files share: ranges, the
// comparison of containers and objects, and the installers of each part.

#include <cstddef>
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

void installContainers(Engine& e);
void installJson(Engine& e);

}  // namespace script
