// The container part of the standard library: element access that raises
// out_of_range, pairs, map insertion, search, copies, ranges and retro, bind with
// `_`, and the comparison of containers and objects.
#include <algorithm>
#include <utility>

#include "script/Ast.h"
#include "script/Library.h"

namespace script {

Value binaryOp(Engine& eng, Op op, const Value& a, const Value& b);

namespace {

constexpr size_t kEntryCost = 64;  // what a map entry costs on top of its key, as the maps count it

[[noreturn]] void outOfRange(const std::string& message) { throw ScriptError(message, ErrorClass::OutOfRange); }

size_t indexOf(const Value& i, size_t size) {
    int64_t n;
    if (!indexNumber(i, n)) throw ScriptError("an index must be an integer");
    if (n < 0 || static_cast<uint64_t>(n) >= size)
        outOfRange("index " + std::to_string(n) + " out of range (size " + std::to_string(size) + ")");
    return static_cast<size_t>(n);
}

MapObj& mapArg(Engine& e, const Value& v, const char* fn) {
    if (v.kind() != Kind::Map) throw ScriptError(std::string(fn) + " needs a Map, not a " + e.typeName(v));
    return *static_cast<MapObj*>(v.object());
}

PairObj& pairArg(Engine& e, const Value& v, const char* fn) {
    if (v.kind() != Kind::Pair) throw ScriptError(std::string(fn) + " needs a Pair, not a " + e.typeName(v));
    return *static_cast<PairObj*>(v.object());
}

// Adds an entry unless the key is there (as a map's insert does); `item` as given.
void insertEntry(Engine& e, MapObj& m, const std::string& key, Value item) {
    bool present;
    const auto at = keyPlace(e, m.items, key, present);
    if (present) return;
    checkRoom(e, kEntryCost + key.size());
    m.items.emplace_hint(at, key, std::move(item));
    m.keyBytes += key.size();
    m.recount();
}

const Value& cellValue(const Value& cell) { return static_cast<CellObj*>(cell.object())->value; }

// ---- comparison: each element compared and each key read counts (Engine::countRead)

bool equalAt(Engine& e, const Value& a, const Value& b, unsigned depth);

bool equalLists(Engine& e, const std::vector<Value>& x, const std::vector<Value>& y, unsigned depth) {
    for (size_t i = 0; i < x.size(); ++i) {
        e.countRead(Engine::kElementRead);
        if (!equalAt(e, x[i], y[i], depth + 1)) return false;
    }
    return true;
}

// Keys first, without calling anything; then the values, held while they are
// compared (a comparison must not reach freed entries).
template <class M>
bool equalEntries(Engine& e, const M& x, const M& y, unsigned depth) {
    if (x.size() != y.size()) return false;
    std::vector<Value> xs, ys;
    xs.reserve(x.size());
    ys.reserve(y.size());
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (!sameText(e, i->first, j->first)) return false;
        e.countRead(2 * Engine::kValueCopied);
        xs.push_back(i->second);
        ys.push_back(j->second);
    }
    return equalLists(e, xs, ys, depth);
}

bool equalAt(Engine& e, const Value& a, const Value& b, unsigned depth) {
    if (depth > e.limits().maxNesting || e.stackLow()) throw ScriptLimitError("values nested too deeply to be compared");
    if (a.kind() == Kind::Cell || b.kind() == Kind::Cell) return equalAt(e, entryValue(a), entryValue(b), depth + 1);
    if (a.isObject() && b.isObject() && a.object() == b.object()) return true;
    const Kind k = a.kind();
    if (k != b.kind() && !(a.isNumber() && b.isNumber())) return false;
    switch (k) {
        case Kind::Vector: {
            const auto& x = static_cast<VectorObj*>(a.object())->items;
            const auto& y = static_cast<VectorObj*>(b.object())->items;
            if (x.size() != y.size()) return false;
            e.countRead(2 * x.size() * Engine::kValueCopied);
            std::vector<Value> xs(x.begin(), x.end()), ys(y.begin(), y.end());
            return equalLists(e, xs, ys, depth);
        }
        case Kind::Map:
            return equalEntries(e, static_cast<MapObj*>(a.object())->items, static_cast<MapObj*>(b.object())->items, depth);
        case Kind::Pair: {
            auto* x = static_cast<PairObj*>(a.object());
            auto* y = static_cast<PairObj*>(b.object());
            Value x1 = x->first, x2 = x->second, y1 = y->first, y2 = y->second;
            return equalAt(e, x1, y1, depth + 1) && equalAt(e, x2, y2, depth + 1);
        }
        case Kind::Dynamic: {
            auto* x = static_cast<DynObj*>(a.object());
            auto* y = static_cast<DynObj*>(b.object());
            return x->className == y->className && equalEntries(e, x->attrs, y->attrs, depth);
        }
        case Kind::Error: {
            auto* x = static_cast<ErrorObj*>(a.object());
            auto* y = static_cast<ErrorObj*>(b.object());
            return x->cls == y->cls && sameText(e, x->message, y->message);
        }
        default: break;
    }
    try {
        Value r = binaryOp(e, Op::Eq, a, b);
        return r.isBool() && r.asBool();
    } catch (const ScriptLimitError&) {
        throw;
    } catch (const ScriptThrow&) {
        throw;
    } catch (const ScriptError&) {
        return false;  // values of kinds without `==` differ
    }
}

// ---- ranges

struct Placeholder {};
Placeholder placeholder;

bool isPlaceholder(const Value& v) {
    return v.kind() == Kind::Native && static_cast<NativeObj*>(v.object())->ptr == &placeholder;
}

Range makeRange(Engine& e, const Value& c) {
    if (Range* r = rangeOf(e, c)) return *r;
    Range r;
    Value walked;
    switch (c.kind()) {
        case Kind::Vector:
            walked = c;
            r.hi = static_cast<VectorObj*>(c.object())->items.size();
            break;
        case Kind::String:
            walked = c;
            r.hi = c.asString().size();
            break;
        case Kind::Map: {
            // a pair made for each entry
            auto& m = *static_cast<MapObj*>(c.object());
            e.countRead(m.keyBytes + m.items.size() * Engine::kElementRead);
            auto* pairs = new VectorObj(&e.meter());
            walked = Value::adopt(pairs);
            pairs->makeRoom(m.items.size());
            for (const auto& [k, v] : m.items)
                pairs->items.push_back(Value::adopt(new PairObj(e.string(k), entryValue(v), &e.meter())));
            r.hi = pairs->items.size();
            break;
        }
        default: throw ScriptError("range needs a Vector, a Map or a string, not a " + e.typeName(c));
    }
    r.source = Value::adopt(new CellObj(std::move(walked), &e.meter()));
    return r;
}

Value rangeAt(Engine& e, const Range& r, size_t i) {
    const Value& c = cellValue(r.source);
    if (c.kind() == Kind::Vector) {
        const auto& items = static_cast<VectorObj*>(c.object())->items;
        if (i >= items.size()) outOfRange("the Vector of this Range lost the element at " + std::to_string(i));
        return entryValue(items[i]);
    }
    if (c.isString() && i < c.asString().size()) return Value::character(c.asString()[i]);
    (void)e;
    outOfRange("the container of this Range is gone");
}

Value boxRange(Engine& e, Range r) {
    return Value::adopt(new BoxedValue<Range>(e.typeOf<Range>(), std::move(r), &e.meter()));
}

// Where `value` is in a walkable container: a range from that element on (empty
// when none). A Map is searched by key, as a map's find does; with `compare`, the
// first element for which compare(element, value) holds. `fn` names the caller.
// Each element tried counts as read.
Value findIn(Engine& e, const Value& c, const Value& value, const Value* compare, const char* fn) {
    Range r = makeRange(e, c);
    const bool byKey = c.kind() == Kind::Map && !compare;
    while (r.lo < r.hi) {
        e.countRead(Engine::kElementRead);
        Value item = rangeFront(e, r);
        bool match;
        if (byKey) {
            match = equalAt(e, static_cast<PairObj*>(item.object())->first, value, 0);
        } else if (compare) {
            Value args[2] = {item, value};
            Value ok = e.callValue(*compare, args, 2, nullptr, 0);
            if (!ok.isBool())
                throw ScriptError(std::string(fn) + ": the comparison must give a bool, not a " + e.typeName(ok));
            match = ok.asBool();
        } else {
            match = equalAt(e, item, value, 0);
        }
        if (match) break;
        rangePopFront(r);
    }
    return boxRange(e, std::move(r));
}

bool foundIn(Engine& e, const Value& c, const Value& value, const Value* compare) {
    const Value found = findIn(e, c, value, compare, "contains");
    const Range* r = rangeOf(e, found);
    return r->lo < r->hi;
}

// ---- bind

// A function with some arguments fixed: each `_` among them is filled, in order,
// by the arguments of the call. The fixed values live in cells, which the engine
// empties when it ends, as it does for the closures of lambdas.
struct BoundFn : NativeFn {
    Value target;              // a cell
    std::vector<Value> fixed;  // a cell per fixed argument; none where a `_` stands
    Meter* meter;
    size_t cost;
    BoundFn(Engine& e, const Value& f, const Value* args, size_t n)
        : NativeFn("bound function"), meter(&e.meter()), cost(sizeof(BoundFn) + n * (sizeof(Value) + sizeof(CellObj))) {
        charge(meter, cost);
        target = Value::adopt(new CellObj(f, meter));
        for (size_t i = 0; i < n; ++i) {
            if (isPlaceholder(args[i])) {
                fixed.emplace_back();
                fits.push_back(&anyValueFit);
                types.push_back(nullptr);
            } else {
                fixed.push_back(Value::adopt(new CellObj(e.own(args[i]), meter)));
            }
        }
    }
    ~BoundFn() override { refund(meter, cost); }
    Value invoke(Engine& e, Value* args) override {
        std::vector<Value> all;
        all.reserve(fixed.size());
        size_t next = 0;
        for (const Value& f : fixed) all.push_back(f.isVoid() ? args[next++] : cellValue(f));
        Value fn = cellValue(target);
        return e.callValue(fn, all.data(), all.size(), nullptr, 0);
    }
};

// bind(f, a, b, ...) for one count of arguments.
struct BindFn : NativeFn {
    explicit BindFn(size_t arity) : NativeFn("bind") {
        fits.assign(arity, &anyValueFit);
        types.assign(arity, nullptr);
    }
    Value invoke(Engine& e, Value* args) override {
        if (!args[0].isFunction()) throw ScriptError("bind needs a function first, not a " + e.typeName(args[0]));
        return Value::adopt(new BoundFn(e, args[0], args + 1, arity() - 1));
    }
};

// back_inserter(v): a function that appends its argument to v itself (not to a
// copy), held in a cell like the values of bound functions.
struct InserterFn : NativeFn {
    Value target;  // a cell holding the Vector
    explicit InserterFn(Engine& e, const Value& v) : NativeFn("back_inserter") {
        fits.push_back(&anyValueFit);
        types.push_back(nullptr);
        target = Value::adopt(new CellObj(v, &e.meter()));
    }
    Value invoke(Engine& e, Value* args) override {
        Value keep = cellValue(target);
        if (keep.kind() != Kind::Vector) throw ScriptError("the Vector of this inserter is gone");
        auto& vec = *static_cast<VectorObj*>(keep.object());
        Value copy = e.own(args[0]);
        vec.makeRoom(1);
        vec.items.push_back(std::move(copy));
        vec.recount();
        return Value();
    }
};

int stringFit(Engine&, const Value& v, const NativeType*) { return v.isString() ? ExactFit : NoFit; }
int mapFit(Engine&, const Value& v, const NativeType*) { return v.kind() == Kind::Map ? ExactFit : NoFit; }

// count(m, key) and erase(m, key): the language types them for a Map, so that no
// other value fits them and a class's method of that name takes its object.
struct MapKeyFn : NativeFn {
    using Body = int (*)(Engine&, MapObj&, const std::string&);
    Body body;
    MapKeyFn(const char* n, Body b) : NativeFn(n), body(b) {
        fits = {&mapFit, &stringFit};
        types = {nullptr, nullptr};
    }
    Value invoke(Engine& e, Value* args) override {
        return Value(body(e, *static_cast<MapObj*>(args[0].object()), args[1].asString()));
    }
};

// Map_Pair(key, value): a map's entry as a map's walk gives it (a Pair whose first
// is the key). When the value is given as a variable, the pair holds that variable
// itself, so that insert_ref keeps it in the map; insert copies its value.
struct MapPairFn : NativeFn {
    MapPairFn() : NativeFn("Map_Pair") {
        fits = {&stringFit, &anyValueFit};
        types = {nullptr, nullptr};
        refParam = 1;
    }
    Value invoke(Engine& e, Value* args) override {
        Value second = args[1].kind() == Kind::Cell ? args[1] : e.own(args[1]);
        return Value::adopt(new PairObj(e.string(args[0].asString()), std::move(second), &e.meter()));
    }
};

constexpr size_t kMaxBound = 8;

}  // namespace

void checkRoom(Engine& e, size_t bytes) {
    const Meter& m = e.meter();
    if (m.limit != 0 && (bytes > m.limit || m.used > m.limit - bytes))
        throw ScriptMemoryError("memory limit of the script run reached (" + std::to_string(m.limit) + " bytes)");
}

bool valuesEqual(Engine& e, const Value& a, const Value& b) { return equalAt(e, a, b, 0); }

Range* rangeOf(Engine& e, const Value& v) {
    if (v.kind() != Kind::Boxed) return nullptr;
    auto* o = static_cast<BoxedObj*>(v.object());
    if (o->type != e.typeOf<Range>()) return nullptr;
    return static_cast<Range*>(o->get());
}

std::vector<Value> rangeElements(Engine& e, const Range& r) {
    e.countRead((r.hi - r.lo) * Engine::kValueCopied);
    std::vector<Value> out;
    out.reserve(r.hi - r.lo);
    for (size_t i = 0; i < r.hi - r.lo; ++i) out.push_back(rangeAt(e, r, r.reversed ? r.hi - 1 - i : r.lo + i));
    return out;
}

Value rangeFront(Engine& e, const Range& r) {
    if (r.lo >= r.hi) outOfRange("front of an empty Range");
    return rangeAt(e, r, r.reversed ? r.hi - 1 : r.lo);
}

Value rangeBack(Engine& e, const Range& r) {
    if (r.lo >= r.hi) outOfRange("back of an empty Range");
    return rangeAt(e, r, r.reversed ? r.lo : r.hi - 1);
}

void rangePopFront(Range& r) {
    if (r.lo >= r.hi) outOfRange("pop_front on an empty Range");
    if (r.reversed) --r.hi;
    else ++r.lo;
}

void rangePopBack(Range& r) {
    if (r.lo >= r.hi) outOfRange("pop_back on an empty Range");
    if (r.reversed) ++r.lo;
    else --r.hi;
}

void installContainers(Engine& e) {
    // ---- element access
    e.addFunction("at", [&e](const Value& c, const Value& i) -> Value {
        if (c.kind() == Kind::Vector) {
            const auto& items = static_cast<VectorObj*>(c.object())->items;
            return entryValue(items[indexOf(i, items.size())]);
        }
        if (c.kind() == Kind::Map) {
            if (!i.isString()) throw ScriptError("a map key must be a string, not a " + e.typeName(i));
            const auto& items = static_cast<MapObj*>(c.object())->items;
            auto it = findKey(e, items, i.asString());
            if (it == items.end()) outOfRange("the map has no key \"" + i.asString() + "\"");
            return entryValue(it->second);
        }
        throw ScriptError("at needs a Vector or a Map, not a " + e.typeName(c));
    });

    // ---- pairs and map insertion
    e.addFunction("Pair", [&e](const Value& a, const Value& b) {
        return Value::adopt(new PairObj(e.own(a), e.own(b), &e.meter()));
    });
    e.addNative("Map_Pair", Value::adopt(new MapPairFn));
    e.addFunction("insert", [&e](const Value& m, const Value& what) {
        auto& map = mapArg(e, m, "insert");
        if (what.kind() == Kind::Map) {
            if (what.object() == m.object()) return;
            // copied first: the entries may share values with the map they go into
            std::vector<std::pair<std::string, Value>> entries;
            for (const auto& [k, v] : static_cast<MapObj*>(what.object())->items)
                if (findKey(e, map.items, k) == map.items.end()) entries.emplace_back(k, v);
            for (auto& [k, v] : entries) insertEntry(e, map, k, e.own(entryValue(v)));
            return;
        }
        auto& p = pairArg(e, what, "insert");
        if (!p.first.isString()) throw ScriptError("insert: a map key must be a string, not a " + e.typeName(p.first));
        insertEntry(e, map, p.first.asString(), e.own(entryValue(p.second)));
    });
    e.addNative("count", Value::adopt(new MapKeyFn("count", [](Engine& e, MapObj& map, const std::string& key) {
                    return findKey(e, map.items, key) != map.items.end() ? 1 : 0;
                })));
    e.addNative("erase", Value::adopt(new MapKeyFn("erase", [](Engine& e, MapObj& map, const std::string& key) {
                    auto it = findKey(e, map.items, key);
                    if (it == map.items.end()) return 0;
                    map.keyBytes -= it->first.size();
                    map.items.erase(it);
                    map.recount();
                    return 1;
                })));
    // The entry is the variable that the Map_Pair was given: assigning either one
    // changes both. A map that comes to hold its own variable keeps its memory
    // until the engine ends, which empties every variable.
    e.addFunction("insert_ref", [&e](const Value& m, const Value& what) {
        auto& map = mapArg(e, m, "insert_ref");
        auto& p = pairArg(e, what, "insert_ref");
        if (!p.first.isString()) throw ScriptError("insert_ref: a map key must be a string, not a " + e.typeName(p.first));
        Value item = p.second;  // held: inserting may drop the pair
        insertEntry(e, map, p.first.asString(), std::move(item));
    });

    // ---- search
    // contains(container, value): whether an element of the container's range is
    // eq to the value, eq being found as a call finds it (a script's own typed eq
    // first). A map's elements are its pairs and a string's its characters, so
    // neither holds a key or a text.
    e.addFunction("contains", [&e](const Value& c, const Value& v) -> bool {
        Object* eq = e.findFunctions("eq");
        if (!eq) throw ScriptError("contains: no function 'eq' to compare with");
        const Value compare = Value::adopt((++eq->refs, eq));
        return foundIn(e, c, v, &compare);
    });
    // contains(container, value, compare): whether compare(element, value) holds
    // for an element, walking the container's range (v.contains(1, lt))
    e.addFunction("contains", [&e](const Value& c, const Value& v, const Value& compare) -> bool {
        if (!compare.isFunction())
            throw ScriptError("contains: the comparison must be a function, not a " + e.typeName(compare));
        return foundIn(e, c, v, &compare);
    });
    // find(string, string) gives a position (defined before); these give a range.
    e.addFunction("find", [&e](const Value& c, const Value& v) -> Value {
        if (c.isString()) {
            if (v.kind() == Kind::Char) {
                const char ch = v.asChar();
                return Value(static_cast<unsigned long>(findText(e, c.asString(), std::string_view(&ch, 1), 0)));
            }
            throw ScriptError("find: a string holds strings and characters, not a " + e.typeName(v));
        }
        return findIn(e, c, v, nullptr, "find");
    });
    e.addFunction("find", [&e](const Value& c, const Value& v, const Value& third) -> Value {
        if (c.isString()) {
            if (!v.isString() || !third.isNumber())
                throw ScriptError("find in a string needs a string and a position");
            return Value(static_cast<unsigned long>(findText(e, c.asString(), v.asString(), third.toUInt64())));
        }
        if (!third.isFunction()) throw ScriptError("find: the comparison must be a function, not a " + e.typeName(third));
        return findIn(e, c, v, &third, "find");
    });

    // ---- copies
    e.addFunction("clone", [&e](const Value& v) -> Value {
        switch (v.kind()) {
            case Kind::Vector:
            case Kind::Map:
            case Kind::Boxed: return e.own(v, 1);
            case Kind::Pair: {
                auto* p = static_cast<PairObj*>(v.object());
                return Value::adopt(new PairObj(e.own(p->first, 1), e.own(p->second, 1), &e.meter()));
            }
            case Kind::Dynamic: {
                auto* src = static_cast<DynObj*>(v.object());
                auto* dst = new DynObj(src->className, &e.meter());
                Value result = Value::adopt(dst);
                std::vector<std::pair<std::string, Value>> attrs(src->attrs.begin(), src->attrs.end());
                for (auto& [name, item] : attrs) dst->attr(name) = e.own(item, 1);
                return result;
            }
            default: return v;
        }
    });

    // ---- ranges
    e.addType<Range>("Range");
    e.addText<Range>([&e](const Range& r) {
        // a range may reach itself through its container: its text is nested as deep
        // as the values' texts may be, no deeper
        thread_local unsigned depth = 0;
        if (depth >= e.limits().maxNesting || e.stackLow()) throw ScriptLimitError("value nested too deeply to be written");
        ++depth;
        struct Leave {
            ~Leave() { --depth; }
        } leave;
        std::string out = "[";
        std::vector<Value> items = rangeElements(e, r);
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            out += e.toString(items[i]);
            checkRoom(e, out.size());
        }
        return out + "]";
    });
    e.addFunction("range", [&e](const Value& c) { return boxRange(e, makeRange(e, c)); });
    e.addFunction("retro", [&e](const Value& c) {
        Range r = makeRange(e, c);
        r.reversed = !r.reversed;
        return boxRange(e, std::move(r));
    });
    e.addFunction("pop_front", [&e](const Value& v) {
        Range* r = rangeOf(e, v);
        if (!r) throw ScriptError("pop_front needs a Range, not a " + e.typeName(v));
        rangePopFront(*r);
    });

    // ---- calls
    e.addFunction("call", [&e](const Value& f, const Value& params) {
        if (params.kind() != Kind::Vector) throw ScriptError("call needs a Vector of arguments, not a " + e.typeName(params));
        e.countRead(static_cast<VectorObj*>(params.object())->items.size() * Engine::kValueCopied);
        std::vector<Value> args;
        for (const Value& a : static_cast<VectorObj*>(params.object())->items) args.push_back(entryValue(a));
        return e.callValue(f, args.data(), args.size(), nullptr, 0);
    });
    e.addFunction("back_inserter", [&e](const Value& v) {
        if (v.kind() != Kind::Vector) throw ScriptError("back_inserter needs a Vector, not a " + e.typeName(v));
        return Value::adopt(new InserterFn(e, v));
    });

    // ---- bind
    e.addType<Placeholder>("Placeholder");
    e.setGlobal("_", e.native(&placeholder));
    for (size_t n = 1; n <= kMaxBound + 1; ++n) e.addNative("bind", Value::adopt(new BindFn(n)));
}

}  // namespace script
