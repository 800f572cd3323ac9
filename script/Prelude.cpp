// The rest of the language's library: the string methods, the number conversions,
// the operators as functions (`+`) and the functional helpers of its prelude.
// The helpers are natives here rather than script text: they run without the
// interpreter's dispatch, count each element they take or give as read
// (Engine::countRead), and every script function they call back counts its steps.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>
#include <locale>
#include <streambuf>
#include <type_traits>

#include "script/Ast.h"
#include "script/Library.h"

namespace script {

Value binaryOp(Engine& eng, Op op, const Value& a, const Value& b);

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const Engine& e, const std::string& s, bool front, bool back) {
    size_t a = 0, b = s.size();
    if (front)
        while (a < b && isBlank(s[a])) ++a;
    if (back)
        while (b > a && isBlank(s[b - 1])) --b;
    e.countRead(a + (s.size() - b));  // the blanks read; what stays counts as built
    return s.substr(a, b - a);
}

// The elements of a vector, the characters of a string or the pairs of a map, for
// the helpers that walk any of them. Holds the container while the walk calls
// back into scripts that may change or drop it. Each element taken counts as read.
class Items {
public:
    Items(Engine& e, const Value& c, const char* fn) : e_(e), keep_(c) {
        if (const Range* r = rangeOf(e, c)) {
            ranged_ = true;
            list_ = rangeElements(e, *r);
            return;
        }
        switch (c.kind()) {
            case Kind::Vector:
            case Kind::String: break;
            case Kind::Map: {
                const auto& m = *static_cast<MapObj*>(c.object());
                e.countRead(m.keyBytes + m.items.size() * Engine::kElementRead);
                for (const auto& [k, v] : m.items) pairs_.emplace_back(k, entryValue(v));
                break;
            }
            default: throw ScriptError(std::string(fn) + " cannot walk a " + e.typeName(c));
        }
    }
    size_t size() const {
        if (ranged_) return list_.size();
        switch (keep_.kind()) {
            case Kind::Vector: return static_cast<VectorObj*>(keep_.object())->items.size();
            case Kind::String: return keep_.asString().size();
            default: return pairs_.size();
        }
    }
    Value at(size_t i) const {
        e_.countRead(Engine::kElementRead);
        if (ranged_) return list_[i];
        switch (keep_.kind()) {
            case Kind::Vector: return entryValue(static_cast<VectorObj*>(keep_.object())->items[i]);
            case Kind::String: return Value::character(keep_.asString()[i]);
            default: return Value::adopt(new PairObj(e_.string(pairs_[i].first), pairs_[i].second, &e_.meter()));
        }
    }
    bool isString() const { return !ranged_ && keep_.kind() == Kind::String; }

private:
    Engine& e_;
    Value keep_;
    bool ranged_ = false;
    std::vector<Value> list_;  // the elements of a range
    std::vector<std::pair<std::string, Value>> pairs_;
};

// Collects results into a container of the kind the helper gives back: a string
// for a string's characters, else a vector.
class Output {
public:
    Output(Engine& e, bool text) : e_(e), text_(text) {
        if (!text_) {
            vec_ = new VectorObj(&e.meter());
            result_ = Value::adopt(vec_);
        }
    }
    void add(const Value& v) {
        if (text_) {
            if (v.kind() != Kind::Char) throw ScriptError("a string holds characters, not a " + e_.typeName(v));
            const Meter& m = e_.meter();
            if (m.limit != 0 && chars_.size() + 1 + m.used > m.limit)
                throw ScriptMemoryError("memory limit of the script run reached (" + std::to_string(m.limit) + " bytes)");
            chars_ += v.asChar();
            return;
        }
        e_.countRead(Engine::kElementRead);
        Value copy = e_.own(v);
        vec_->makeRoom(1);
        vec_->items.push_back(std::move(copy));
        vec_->recount();
    }
    Value done() { return text_ ? e_.string(std::move(chars_)) : std::move(result_); }

private:
    Engine& e_;
    bool text_;
    std::string chars_;
    VectorObj* vec_ = nullptr;
    Value result_;
};

Value call1(Engine& e, const Value& f, Value a) { return e.callValue(f, &a, 1, nullptr, 0); }

Value call2(Engine& e, const Value& f, Value a, Value b) {
    Value args[2] = {std::move(a), std::move(b)};
    return e.callValue(f, args, 2, nullptr, 0);
}

bool test(Engine& e, const Value& f, const Value& item, const char* fn) {
    Value ok = call1(e, f, item);
    if (!ok.isBool()) throw ScriptError(std::string(fn) + ": the function must give a bool, not a " + e.typeName(ok));
    return ok.asBool();
}

size_t count(const Value& n, const char* fn) {
    if (!n.isNumber() || n.kind() == Kind::Double) throw ScriptError(std::string(fn) + " needs an integer count");
    int64_t v = n.toInt64();
    if (v < 0) throw ScriptError(std::string(fn) + ": count " + std::to_string(v) + " is negative");
    return static_cast<size_t>(v);
}

// Whether a call of `f` with these arguments finds a function: by the number and
// the types of the parameters (guards are not run).
bool callable(Engine& e, const Value& f, const Value* args, size_t n) {
    if (!f.isFunction()) return false;
    auto* fo = static_cast<FunctionObj*>(f.object());
    switch (fo->type) {
        case FunctionObj::Type::Script: {
            const FuncDecl& d = *static_cast<ScriptFn*>(fo)->decl;
            if (d.params.size() != n) return false;
            for (size_t i = 0; i < n; ++i)
                if (!d.params[i].type.empty() && !e.typeMatches(args[i], d.params[i].type)) return false;
            return true;
        }
        case FunctionObj::Type::Native: {
            auto* nf = static_cast<NativeFn*>(fo);
            if (nf->arity() != n) return false;
            for (size_t i = 0; i < n; ++i)
                if (nf->fits[i](e, args[i], nf->types[i]) == NoFit) return false;
            return true;
        }
        case FunctionObj::Type::Overloads:
            for (const auto& g : static_cast<OverloadSet*>(fo)->functions)
                if (callable(e, g, args, n)) return true;
            return false;
    }
    return false;
}

// l OP r where a comparison takes the two values, tried in the order the operator
// itself follows: the script's definitions that take them as they are (never for
// two numbers), the built-in comparison, the script's definitions that take them
// once a number is converted. False when none takes them; a comparison that fails
// as it runs is an error as ever.
bool compared(Engine& e, Op op, const Value& l, const Value& r, Value& out) {
    Value a = l, b = r;
    const bool scripted = (e.scriptOperators() & operatorBit(op)) && !(a.isNumber() && b.isNumber());
    if (scripted && e.callOperator(opText(op), a, b, nullptr, 0, out)) return true;
    try {
        out = binaryOp(e, op, a, b);
        return true;
    } catch (const ScriptLimitError&) {
        throw;
    } catch (const ScriptThrow&) {
        throw;
    } catch (const ScriptError&) {
        // the built-in comparisons refuse only values of kinds they cannot compare
    }
    return scripted && a.isNumber() != b.isNumber() && e.callOperator(opText(op), a, b, nullptr, 0, out, true);
}

// a OP b as the operator in a script gives it: the script's definitions that take
// the values as they are (never two numbers), the built-in operator, then the
// script's definitions that take them once a number is converted.
Value operate(Engine& e, Op op, const Value& l, const Value& r) {
    Value a = l, b = r, out;
    const bool scripted = (e.scriptOperators() & operatorBit(op)) && !(a.isNumber() && b.isNumber());
    if (scripted && e.callOperator(opText(op), a, b, nullptr, 0, out)) return out;
    try {
        return binaryOp(e, op, a, b);
    } catch (const ScriptLimitError&) {
        throw;
    } catch (const ScriptThrow&) {
        throw;
    } catch (const ScriptError&) {
        if (!scripted || a.isNumber() == b.isNumber() || !e.callOperator(opText(op), a, b, nullptr, 0, out, true)) throw;
    }
    return out;
}

// A formatted read of a character type would take one character, not a number:
// these read their text as a number, with an error where it holds none.
template <class T>
constexpr bool readsACharacter = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                 std::is_same_v<T, unsigned char>;

// A number at the start of the text, read as a formatted read of the type reads
// it: white space skipped, 0 where no number stands, the nearest value of the type
// where the number lies beyond it ("12x" 12, "port 7" 0, "99999999999" as an int
// the largest int). `read` is how far the read went, the character that ended it
// included.
template <class T>
T readNumber(const std::string& s, size_t& read) {
    // read in place: a copy would double a long text outside the script's meter
    struct Source : std::streambuf {
        explicit Source(const std::string& text) {
            char* p = const_cast<char*>(text.data());  // only ever read
            setg(p, p, p + text.size());
        }
        size_t taken() const { return static_cast<size_t>(gptr() - eback()); }
    } source(s);
    std::istream in(&source);
    in.imbue(std::locale::classic());
    T v{};
    in >> v;
    read = std::min(source.taken() + 1, s.size());
    return v;
}

// Parsing is counted by the bytes it read (Engine::kParseWeight).
void countParsed(const Engine& e, size_t read) { e.countRead(read * Engine::kParseWeight); }

template <class T>
Value parseNumber(Engine& e, const std::string& s, const char* fn) {
    if constexpr (!readsACharacter<T>) {
        size_t read = 0;
        T v = readNumber<T>(s, read);
        countParsed(e, read);
        return binding::result<T>(e, std::move(v));
    } else {
        errno = 0;
        char* end = nullptr;
        const char* p = s.c_str();
        Value out;
        if constexpr (std::is_same_v<T, char>) {
            long long v = std::strtoll(p, &end, 10);
            out = Value::character(static_cast<char>(v));
        } else if constexpr (std::is_signed_v<T>) {
            long long v = std::strtoll(p, &end, 10);
            if (errno != ERANGE && (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())) errno = ERANGE;
            out = binding::result<T>(e, static_cast<T>(v));
        } else {
            while (*p == ' ' || *p == '\t') ++p;
            if (*p == '-') {
                countParsed(e, static_cast<size_t>(p - s.c_str()) + 1);
                throw ScriptError(std::string(fn) + ": \"" + s.substr(0, 40) + "\" is negative", ErrorClass::OutOfRange);
            }
            unsigned long long v = std::strtoull(p, &end, 10);
            if (errno != ERANGE && v > std::numeric_limits<T>::max()) errno = ERANGE;
            out = binding::result<T>(e, static_cast<T>(v));
        }
        // strtoll and strtoull skip white space first, and give no end where no
        // digit follows it
        const size_t blanks = std::min(s.find_first_not_of(" \t\n\v\f\r"), s.size());
        countParsed(e, std::min((end == p ? blanks : static_cast<size_t>(end - s.c_str())) + 1, s.size()));
        if (end == p) throw ScriptError(std::string(fn) + ": \"" + s.substr(0, 40) + "\" is not a number", ErrorClass::InvalidArgument);
        if (errno == ERANGE) throw ScriptError(std::string(fn) + ": \"" + s.substr(0, 40) + "\" is out of range", ErrorClass::OutOfRange);
        return out;
    }
}

template <class T>
Value castNumber(Engine& e, const Value& v) {
    if constexpr (std::is_floating_point_v<T>) return binding::result<T>(e, static_cast<T>(v.toDouble()));
    else if constexpr (std::is_unsigned_v<T>) return binding::result<T>(e, static_cast<T>(v.toUInt64()));
    else return binding::result<T>(e, static_cast<T>(v.toInt64()));
}

// T(number) converts as a C++ cast; to_T(x) also reads a string.
template <class T>
void addNumberType(Engine& e, const std::string& name) {
    e.addFunction(name, [&e, name](const Value& v) -> Value {
        if (!v.isNumber() && !v.isBool()) throw ScriptError(name + " cannot take a " + e.typeName(v));
        return castNumber<T>(e, v);
    });
    const std::string to = "to_" + name;
    e.addFunction(to, [&e, to](const Value& v) -> Value {
        if (v.isString()) return parseNumber<T>(e, v.asString(), to.c_str());
        if (v.isNumber() || v.isBool()) return castNumber<T>(e, v);
        throw ScriptError(to + " cannot take a " + e.typeName(v));
    });
}

}  // namespace

Value generateRange(Engine& e, const Value& x, const Value& y) {
    if (!x.isNumber() || !y.isNumber())
        throw ScriptError("generate_range needs numbers, not " + e.typeName(x) + " and " + e.typeName(y));
    // The count of values is known before any is made: a range that the memory
    // limit cannot hold is refused before it grows to the limit. (NaN is no span.)
    const double span = y.toDouble() - x.toDouble();
    if (span >= 0) {
        const double values = std::floor(span) + 1;
        checkRoom(e, values < 1e15 ? static_cast<size_t>(values) * sizeof(Value) : std::numeric_limits<size_t>::max());
    }
    Output out(e, false);
    const Value one = x.kind() == Kind::Double ? Value(1.0) : Value(1);
    Value i = x;
    while (binaryOp(e, Op::Le, i, y).asBool()) {
        out.add(i);
        // at y the next value is past it, and may not exist in i's type
        if (!binaryOp(e, Op::Lt, i, y).asBool()) break;
        Value next = binaryOp(e, Op::Add, i, one);
        if (next.kind() != i.kind()) next = convertNumber(next, i.kind());  // a char counts on as a char
        // A double past 2^53, which one no longer changes, or an integer at the top
        // of its type, which would wrap round: the language's loop would never end.
        if (!binaryOp(e, Op::Lt, i, next).asBool())
            throw ScriptError("generate_range cannot count on by one from " + e.toString(i), ErrorClass::RangeError);
        i = std::move(next);
    }
    return out.done();
}

void Engine::installPrelude() {
    Engine& e = *this;

    // ---- strings
    // find_first_of and the like: a position, or npos (-1 as a size_t) when none
    struct Finder {
        const char* name;
        bool forward;
        bool members;
    } const finders[] = {
        {"find_first_of", true, true},
        {"find_last_of", false, true},
        {"find_first_not_of", true, false},
        {"find_last_not_of", false, false},
    };
    for (const Finder& f : finders) {
        auto find = [&e, f](const std::string& s, const std::string& list, size_t pos) {
            return findOf(e, s, list, pos, f.forward, f.members);
        };
        const size_t from = f.forward ? 0 : std::string::npos;
        addFunction(f.name, [find, from](const std::string& s, const std::string& list) { return find(s, list, from); });
        addFunction(f.name, find);
    }
    addFunction("ltrim", [&e](const std::string& s) { return e.string(trimmed(e, s, true, false)); });
    addFunction("lstrim", [&e](const std::string& s) { return e.string(trimmed(e, s, true, false)); });
    addFunction("rtrim", [&e](const std::string& s) { return e.string(trimmed(e, s, false, true)); });
    addFunction("trim", [&e](const std::string& s) { return e.string(trimmed(e, s, true, true)); });
    // The script has no pointers: the C forms give the text itself.
    for (const char* name : {"c_str", "data"}) {
        std::string n = name;
        addFunction(n, [&e, n](const Value& s) -> Value {
            if (!s.isString()) throw ScriptError(n + " needs a string, not a " + e.typeName(s));
            return s;
        });
    }

    // ---- conversions
    addNumberType<int>(e, "int");
    addNumberType<unsigned>(e, "unsigned_int");
    addNumberType<long>(e, "long");
    addNumberType<unsigned long>(e, "unsigned_long");
    addNumberType<long long>(e, "long_long");
    addNumberType<unsigned long long>(e, "unsigned_long_long");
    addNumberType<size_t>(e, "size_t");
    addNumberType<double>(e, "double");
    addNumberType<float>(e, "float");
    addNumberType<long double>(e, "long_double");
    addNumberType<char>(e, "char");
    addNumberType<int8_t>(e, "int8_t");
    addNumberType<int16_t>(e, "int16_t");
    addNumberType<int32_t>(e, "int32_t");
    addNumberType<int64_t>(e, "int64_t");
    addNumberType<uint8_t>(e, "uint8_t");
    addNumberType<uint16_t>(e, "uint16_t");
    addNumberType<uint32_t>(e, "uint32_t");
    addNumberType<uint64_t>(e, "uint64_t");

    // ---- operators as functions
    struct Named {
        const char* name;
        Op op;
    } const ops[] = {
        {"+", Op::Add},    {"-", Op::Sub},     {"*", Op::Mul},  {"/", Op::Div},  {"%", Op::Mod},  {"<<", Op::Shl},
        {">>", Op::Shr},   {"&", Op::BitAnd},  {"|", Op::BitOr}, {"^", Op::BitXor}, {"==", Op::Eq}, {"!=", Op::Ne},
        {"<", Op::Lt},     {"<=", Op::Le},     {">", Op::Gt},   {">=", Op::Ge},
    };
    for (const Named& n : ops) {
        Op op = n.op;
        addFunction(n.name, [&e, op](const Value& a, const Value& b) { return binaryOp(e, op, a, b); });
    }
    addFunction("-", [&e](const Value& a) -> Value {
        if (!a.isNumber()) throw ScriptError("'-' cannot take a " + e.typeName(a));
        return binaryOp(e, Op::Sub, a.kind() == Kind::Double ? Value(0.0) : Value(0), a);
    });
    addFunction("!", [](bool b) { return !b; });

    // ---- the prelude
    // max(a, b) is a when a > b, min(a, b) a when a < b, else b: each asks only its
    // own operator, the script's where it takes the values
    for (const Op op : {Op::Gt, Op::Lt}) {
        const char* name = op == Op::Gt ? "max" : "min";
        addFunction(name, [&e, op, name](const Value& a, const Value& b) {
            const Value r = operate(e, op, a, b);
            if (!r.isBool()) throw ScriptError(std::string(name) + ": '" + opText(op) + "' gave a " + e.typeName(r) + ", not a bool");
            return r.asBool() ? a : b;
        });
    }
    auto parity = [&e](const Value& x) {
        if (!x.isNumber()) throw ScriptError("even and odd need a number, not a " + e.typeName(x));
        Value r = binaryOp(e, Op::Eq, binaryOp(e, Op::Mod, x, Value(2)), Value(0));
        return r.asBool();
    };
    addFunction("even", [parity](const Value& x) { return parity(x); });
    addFunction("odd", [parity](const Value& x) { return !parity(x); });

    // lt and gt order values of any kinds: by the operator where it takes them,
    // else by the names of their types; eq finds values unequal that no `==` takes.
    for (const Op op : {Op::Lt, Op::Gt}) {
        addFunction(op == Op::Lt ? "lt" : "gt", [&e, op](const Value& l, const Value& r) -> Value {
            Value out;
            if (compared(e, op, l, r, out)) return out;
            const std::string x = e.typeName(l), y = e.typeName(r);
            return Value(op == Op::Lt ? x < y : x > y);
        });
    }
    addFunction("eq", [&e](const Value& l, const Value& r) -> Value {
        Value out;
        return compared(e, Op::Eq, l, r, out) ? out : Value(false);
    });
    // any_of and all_of stop at the first element that decides
    for (const bool any : {true, false}) {
        const char* name = any ? "any_of" : "all_of";
        addFunction(name, [&e, any, name](const Value& c, const Value& f) {
            Items items(e, c, name);
            for (size_t i = 0; i < items.size(); ++i)
                if (test(e, f, items.at(i), name) == any) return any;
            return !any;
        });
    }

    addFunction("for_each", [&e](const Value& c, const Value& f) {
        Items items(e, c, "for_each");
        for (size_t i = 0; i < items.size(); ++i) call1(e, f, items.at(i));
    });
    addFunction("map", [&e](const Value& c, const Value& f) {
        Items items(e, c, "map");
        Output out(e, false);
        for (size_t i = 0; i < items.size(); ++i) out.add(call1(e, f, items.at(i)));
        return out.done();
    });
    addFunction("filter", [&e](const Value& c, const Value& f) {
        Items items(e, c, "filter");
        Output out(e, items.isString());
        for (size_t i = 0; i < items.size(); ++i) {
            Value item = items.at(i);
            if (test(e, f, item, "filter")) out.add(item);
        }
        return out.done();
    });
    // foldl gives its function the element first, then the running value:
    // foldl(["a", "b"], `+`, "") is "ba". reduce runs the other way round.
    addFunction("foldl", [&e](const Value& c, const Value& f, const Value& initial) {
        Items items(e, c, "foldl");
        Value acc = initial;
        for (size_t i = 0; i < items.size(); ++i) acc = call2(e, f, items.at(i), std::move(acc));
        return acc;
    });
    auto fold = [&e](const Value& c, Op op, Value acc, const char* fn) {
        Items items(e, c, fn);
        for (size_t i = 0; i < items.size(); ++i) acc = binaryOp(e, op, acc, items.at(i));
        return acc;
    };
    addFunction("sum", [fold](const Value& c) { return fold(c, Op::Add, Value(0.0), "sum"); });
    addFunction("product", [fold](const Value& c) { return fold(c, Op::Mul, Value(1.0), "product"); });
    addFunction("reduce", [&e](const Value& c, const Value& f) {
        Items items(e, c, "reduce");
        if (items.size() < 2) throw ScriptError("reduce needs at least two elements");
        Value acc = items.at(0);
        for (size_t i = 1; i < items.size(); ++i) acc = call2(e, f, std::move(acc), items.at(i));
        return acc;
    });
    addFunction("take", [&e](const Value& c, const Value& n) {
        Items items(e, c, "take");
        Output out(e, items.isString());
        const size_t k = std::min(count(n, "take"), items.size());
        for (size_t i = 0; i < k; ++i) out.add(items.at(i));
        return out.done();
    });
    addFunction("drop", [&e](const Value& c, const Value& n) {
        Items items(e, c, "drop");
        Output out(e, items.isString());
        for (size_t i = std::min(count(n, "drop"), items.size()); i < items.size(); ++i) out.add(items.at(i));
        return out.done();
    });
    addFunction("take_while", [&e](const Value& c, const Value& f) {
        Items items(e, c, "take_while");
        Output out(e, items.isString());
        for (size_t i = 0; i < items.size(); ++i) {
            Value item = items.at(i);
            if (!test(e, f, item, "take_while")) break;
            out.add(item);
        }
        return out.done();
    });
    addFunction("drop_while", [&e](const Value& c, const Value& f) {
        Items items(e, c, "drop_while");
        Output out(e, items.isString());
        size_t i = 0;
        while (i < items.size() && test(e, f, items.at(i), "drop_while")) ++i;
        for (; i < items.size(); ++i) out.add(items.at(i));
        return out.done();
    });
    auto reversed = [&e](const Value& c, const char* fn) {
        Items items(e, c, fn);
        Output out(e, items.isString());
        for (size_t i = items.size(); i-- > 0;) out.add(items.at(i));
        return out.done();
    };
    addFunction("reverse", [reversed](const Value& c) { return reversed(c, "reverse"); });
    addFunction("concat", [&e](const Value& x, const Value& y) {
        Items a(e, x, "concat"), b(e, y, "concat");
        Output out(e, a.isString() && b.isString());
        for (size_t i = 0; i < a.size(); ++i) out.add(a.at(i));
        for (size_t i = 0; i < b.size(); ++i) out.add(b.at(i));
        return out.done();
    });
    addFunction("generate_range", [&e](const Value& x, const Value& y) { return generateRange(e, x, y); });
    auto collate = [&e](const Value& x, const Value& y) {
        Output out(e, false);
        out.add(x);
        out.add(y);
        return out.done();
    };
    addFunction("collate", collate);
    auto zipWith = [&e](const Value& f, const Value& x, const Value& y) {
        Items a(e, x, "zip_with"), b(e, y, "zip_with");
        Output out(e, false);
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.add(call2(e, f, a.at(i), b.at(i)));
        return out.done();
    };
    addFunction("zip_with", zipWith);
    addFunction("zip", [&e](const Value& x, const Value& y) {
        Items a(e, x, "zip"), b(e, y, "zip");
        Output out(e, false);
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            Output pair(e, false);
            pair.add(a.at(i));
            pair.add(b.at(i));
            out.add(pair.done());
        }
        return out.done();
    });
    // call_exists(f, arguments...): up to five arguments
    addFunction("call_exists", [&e](const Value& f) { return callable(e, f, nullptr, 0); });
    addFunction("call_exists", [&e](const Value& f, const Value& a) { return callable(e, f, &a, 1); });
    addFunction("call_exists", [&e](const Value& f, const Value& a, const Value& b) {
        const Value args[] = {a, b};
        return callable(e, f, args, 2);
    });
    addFunction("call_exists", [&e](const Value& f, const Value& a, const Value& b, const Value& c) {
        const Value args[] = {a, b, c};
        return callable(e, f, args, 3);
    });
    addFunction("call_exists", [&e](const Value& f, const Value& a, const Value& b, const Value& c, const Value& d) {
        const Value args[] = {a, b, c, d};
        return callable(e, f, args, 4);
    });
    addFunction("call_exists",
                [&e](const Value& f, const Value& a, const Value& b, const Value& c, const Value& d, const Value& g) {
                    const Value args[] = {a, b, c, d, g};
                    return callable(e, f, args, 5);
                });
}

}  // namespace script
