// The standard library of the language: conversions, strings, containers, the
// functional helpers, output and evaluation. No module loading and no file access.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "script/Library.h"

namespace script {

namespace {

// Returns the Vector behind `v` when it holds one. Any other kind throws an EvalError naming the
// calling function and the type it got, so a script sees "push_back needs a Vector, not a …".
VectorObj& vectorOf(const Engine& e, const Value& v, const char* fn) {
    if (v.kind() != Kind::Vector) throw ScriptError(std::string(fn) + " needs a Vector, not a " + e.typeName(v));
    return *static_cast<VectorObj*>(v.object());
}

MapObj& mapOf(const Engine& e, const Value& v, const char* fn) {
    if (v.kind() != Kind::Map) throw ScriptError(std::string(fn) + " needs a Map, not a " + e.typeName(v));
    return *static_cast<MapObj*>(v.object());
}

// Turns a script index into a position. With allowEnd the position equal to the size is also
// accepted, as insert_at needs. Example: size 3 accepts 0..2, and 3 only with allowEnd. Negative
// or larger values throw OutOfRange, and a non-integer throws EvalError.
size_t index(const Value& i, size_t size, bool allowEnd) {
    int64_t n;
    if (!indexNumber(i, n)) throw ScriptError("an index must be an integer");
    if (n < 0 || static_cast<uint64_t>(n) > size || (!allowEnd && static_cast<uint64_t>(n) == size))
        throw ScriptError("index " + std::to_string(n) + " out of range (size " + std::to_string(size) + ")",
                          ErrorClass::OutOfRange);
    return static_cast<size_t>(n);
}

// The six ASCII whitespace bytes, tested directly so that the result does not depend on the
// locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Every lambda captures the engine by reference, so the engine must outlive its function table.
// The container, JSON and prelude parts are installed after the basic functions.
void Engine::installStdLib() {
    Engine& e = *this;

    // print and puts write the text of to_string, the script's own where it has one
    addFunction("print", [&e](const Value& v) { e.write(e.text(v) + "\n"); });
    addFunction("puts", [&e](const Value& v) { e.write(e.text(v)); });
    // When scriptText() is set, scriptedText lets a script's own to_string decide the text;
    // otherwise the engine's built-in toString is used.
    addFunction("to_string", [&e](const Value& v) {
        return e.string(e.scriptText() ? e.scriptedText(v, true) : e.toString(v));
    });
    // A range's size is hi - lo, taken before the kind is looked at. Only strings, vectors and
    // maps have a size otherwise; any other kind throws, and so does empty().
    auto sizeOf = [&e](const Value& v) -> size_t {
        if (const Range* r = rangeOf(e, v)) return r->hi - r->lo;
        switch (v.kind()) {
            case Kind::String: return v.asString().size();
            case Kind::Vector: return static_cast<VectorObj*>(v.object())->items.size();
            case Kind::Map: return static_cast<MapObj*>(v.object())->items.size();
            default: throw ScriptError("a " + e.typeName(v) + " has no size");
        }
    };
    addFunction("size", [sizeOf](const Value& v) { return sizeOf(v); });
    addFunction("length", [sizeOf](const Value& v) { return sizeOf(v); });
    addFunction("empty", [sizeOf](const Value& v) { return sizeOf(v) == 0; });

    // Strings: positions and lengths are size_t, as in the standard library, so -1
    // means "to the end" and a missing find result compares equal to -1. Searches
    // and trims count what they read; substr counts what it builds.
    addFunction("find", [&e](const std::string& s, const std::string& t) { return findText(e, s, t, 0); });
    addFunction("find", [&e](const std::string& s, const std::string& t, size_t pos) { return findText(e, s, t, pos); });
    addFunction("rfind", [&e](const std::string& s, const std::string& t) { return rfindText(e, s, t, std::string::npos); });
    addFunction("rfind", [&e](const std::string& s, const std::string& t, size_t pos) { return rfindText(e, s, t, pos); });
    // pos may equal the length, which yields an empty text; one past it throws OutOfRange. An
    // overlong len is clipped by std::string::substr. Example: substr("abc", 1, -1) gives "bc",
    // because -1 becomes npos; substr("abc", 4) throws.
    addFunction("substr", [&e](const std::string& s, size_t pos, size_t len) {
        if (pos > s.size())
            throw ScriptError("substr: position " + std::to_string(pos) + " beyond the length " + std::to_string(s.size()),
                              ErrorClass::OutOfRange);
        return e.string(s.substr(pos, len));
    });
    addFunction("substr", [&e](const std::string& s, size_t pos) {
        if (pos > s.size())
            throw ScriptError("substr: position " + std::to_string(pos) + " beyond the length " + std::to_string(s.size()),
                              ErrorClass::OutOfRange);
        return e.string(s.substr(pos));
    });
    // Counts only the skipped whitespace as read. Example: "  ab" gives a = 2, counts 2 and
    // returns "ab".
    addFunction("trim_start", [&e](const std::string& s) {
        size_t a = 0;
        while (a < s.size() && isSpace(s[a])) ++a;
        e.countRead(a);
        return e.string(s.substr(a));
    });
    // Walks back from the end over whitespace. Example: "ab \n" stops at b = 2, counts 2 and
    // returns "ab".
    addFunction("trim_end", [&e](const std::string& s) {
        size_t b = s.size();
        while (b > 0 && isSpace(s[b - 1])) --b;
        e.countRead(s.size() - b);
        return e.string(s.substr(0, b));
    });

    // Containers.
    addFunction("Vector", [&e]() { return Value::adopt(new VectorObj(&e.meter())); });
    addFunction("Map", [&e]() { return Value::adopt(new MapObj(&e.meter())); });
    // The item is owned first and room is made next, so a refused growth throws ScriptMemoryError
    // before the vector changes. recount then charges any capacity that push_back added.
    addFunction("push_back", [&e](const Value& v, const Value& item) {
        auto& vec = vectorOf(e, v, "push_back");
        Value copy = e.own(item);
        vec.makeRoom(1);
        vec.items.push_back(std::move(copy));
        vec.recount();
    });
    addFunction("pop_back", [&e](const Value& v) {
        // A range is shortened by rangePopBack. A vector's capacity stays the same after pop_back,
        // so its charge stays too.
        if (Range* r = rangeOf(e, v)) return rangePopBack(*r);
        auto& vec = vectorOf(e, v, "pop_back");
        if (vec.items.empty()) throw ScriptError("pop_back on an empty Vector", ErrorClass::OutOfRange);
        vec.items.pop_back();
    });
    addFunction("back", [&e](const Value& v) -> Value {
        if (const Range* r = rangeOf(e, v)) return rangeBack(e, *r);
        auto& vec = vectorOf(e, v, "back");
        if (vec.items.empty()) throw ScriptError("back of an empty Vector", ErrorClass::OutOfRange);
        return entryValue(vec.items.back());
    });
    addFunction("front", [&e](const Value& v) -> Value {
        if (const Range* r = rangeOf(e, v)) return rangeFront(e, *r);
        auto& vec = vectorOf(e, v, "front");
        if (vec.items.empty()) throw ScriptError("front of an empty Vector", ErrorClass::OutOfRange);
        return entryValue(vec.items.front());
    });
    // the elements after the place move: each counts as copied
    addFunction("erase_at", [&e](const Value& v, const Value& i) {
        auto& vec = vectorOf(e, v, "erase_at");
        const size_t at = index(i, vec.items.size(), false);
        // Charges (size - at) copies, including the erased element. Example: size 5, at 1 gives 4
        // * kValueCopied.
        e.countRead((vec.items.size() - at) * Engine::kValueCopied);
        vec.items.erase(vec.items.begin() + static_cast<std::ptrdiff_t>(at));
    });
    addFunction("insert_at", [&e](const Value& v, const Value& i, const Value& item) {
        auto& vec = vectorOf(e, v, "insert_at");
        // Because allowEnd is set, at == size appends; the charge is then zero copies.
        size_t at = index(i, vec.items.size(), true);
        e.countRead((vec.items.size() - at) * Engine::kValueCopied);
        Value copy = e.own(item);
        vec.makeRoom(1);
        vec.items.insert(vec.items.begin() + static_cast<std::ptrdiff_t>(at), std::move(copy));
        vec.recount();
    });
    // A map drops its entries and key bytes, and recount lowers its charge to the bare object's
    // cost. A vector's clear keeps its capacity, so its charge is unchanged.
    addFunction("clear", [&e](const Value& v) {
        if (v.kind() == Kind::Map) {
            auto& m = mapOf(e, v, "clear");
            m.items.clear();
            m.keyBytes = 0;
            m.recount();
            return;
        }
        auto& vec = vectorOf(e, v, "clear");
        vec.items.clear();
    });
    // first is returned as stored; second goes through entryValue, the same as the elements of a
    // vector.
    auto pairPart = [&e](const Value& p, bool first) -> Value {
        if (p.kind() != Kind::Pair) throw ScriptError("a " + e.typeName(p) + " is no Pair");
        auto* o = static_cast<PairObj*>(p.object());
        return first ? o->first : entryValue(o->second);
    };
    addFunction("first", [pairPart](const Value& p) { return pairPart(p, true); });
    addFunction("second", [pairPart](const Value& p) { return pairPart(p, false); });

    // Functional helpers.
    // The language's join is untyped: a class's method join(x) comes before it.
    // Each element's text is that of to_string.
    addFunction("join", [&e](const Value& v, const Value& separator) {
        if (!separator.isString()) throw ScriptError("join needs a string to join with, not a " + e.typeName(separator));
        const std::string& delim = separator.asString();
        const Range* r = rangeOf(e, v);
        // A vector's elements are copied into `items` on the next line, so that copy is charged
        // first.
        if (!r) e.countRead(vectorOf(e, v, "join").items.size() * Engine::kValueCopied);
        const std::vector<Value> items = r ? rangeElements(e, *r) : vectorOf(e, v, "join").items;
        std::string out;
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += delim;
            out += e.text(entryValue(items[i]));
            // Checked after each element, against the whole limit of the run, so a growing text is
            // refused soon after it passes it. A maxMemory of 0 disables the check.
            if (e.limits().maxMemory && out.size() > e.limits().maxMemory)
                throw ScriptMemoryError("join: text beyond the memory limit of the script run");
        }
        return e.string(std::move(out));
    });

    // Types, errors and evaluation.
    addFunction("type_name", [&e](const Value& v) { return e.string(e.typeName(v)); });
    addFunction("is_type", [&e](const Value& v, const std::string& t) { return e.typeMatches(v, t); });
    addFunction("runtime_error", [&e](const std::string& m) { return Value::adopt(new ErrorObj(m, &e.meter())); });
    addFunction("what", [&e](const Value& err) -> Value {
        if (err.kind() != Kind::Error) throw ScriptError("a " + e.typeName(err) + " is no runtime_error");
        return e.string(static_cast<ErrorObj*>(err.object())->message);
    });
    // Parsing is charged by text length times kParseWeight before evaluation starts. The text runs
    // under the name "__EVAL__", which is what error places show.
    addFunction("eval", [&e](const std::string& text) {
        e.countRead(text.size() * Engine::kParseWeight);
        return e.eval(text, "__EVAL__");
    });
    installContainers(e);
    installJson(e);
    installPrelude();
}

}  // namespace script
