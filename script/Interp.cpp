// Evaluation of the syntax tree.
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "script/Ast.h"
#include "script/Engine.h"
#include "script/Library.h"

namespace script {

const char* opText(Op op) {
    switch (op) {
        case Op::Add: return "+";
        case Op::Sub: return "-";
        case Op::Mul: return "*";
        case Op::Div: return "/";
        case Op::Mod: return "%";
        case Op::Shl: return "<<";
        case Op::Shr: return ">>";
        case Op::BitAnd: return "&";
        case Op::BitOr: return "|";
        case Op::BitXor: return "^";
        case Op::Eq: return "==";
        case Op::Ne: return "!=";
        case Op::Lt: return "<";
        case Op::Le: return "<=";
        case Op::Gt: return ">";
        case Op::Ge: return ">=";
    }
    return "?";
}

const char* compoundText(Op op) {
    switch (op) {
        case Op::Add: return "+=";
        case Op::Sub: return "-=";
        case Op::Mul: return "*=";
        case Op::Div: return "/=";
        case Op::Mod: return "%=";
        case Op::Shl: return "<<=";
        case Op::Shr: return ">>=";
        case Op::BitAnd: return "&=";
        case Op::BitOr: return "|=";
        case Op::BitXor: return "^=";
        default: return nullptr;
    }
}

namespace {

int rank(Kind k) {
    switch (k) {
        case Kind::Char:
        case Kind::Int: return 1;
        case Kind::UInt: return 2;
        case Kind::Long: return 3;
        case Kind::ULong: return 4;
        case Kind::Double: return 5;
        default: return 0;
    }
}

// The type C++ computes in for two arithmetic operands.
Kind common(Kind a, Kind b) {
    int r = std::max(rank(a), rank(b));
    switch (r) {
        case 1: return Kind::Int;
        case 2: return Kind::UInt;
        case 3: return Kind::Long;
        case 4: return Kind::ULong;
        default: return Kind::Double;
    }
}

Value makeOfKind(Kind k, uint64_t bits) {
    switch (k) {
        case Kind::Int: return Value(static_cast<int>(static_cast<uint32_t>(bits)));
        case Kind::UInt: return Value(static_cast<unsigned>(bits));
        case Kind::Long: return Value(static_cast<long>(bits));
        default: return Value(static_cast<unsigned long>(bits));
    }
}

bool compareResult(Op op, int c) {
    switch (op) {
        case Op::Eq: return c == 0;
        case Op::Ne: return c != 0;
        case Op::Lt: return c < 0;
        case Op::Le: return c <= 0;
        case Op::Gt: return c > 0;
        default: return c >= 0;
    }
}

template <class T>
int cmp(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

bool isCompare(Op op) { return op >= Op::Eq; }

// Whether the script's definitions of an operator may take its operands with a
// number converted, once the built-in operator refused them. Two numbers always
// take the built-in arithmetic, as in the language.
bool convertedOperands(Engine& e, Op op, const Value& a, const Value& b) {
    return (e.scriptOperators() & operatorBit(op)) && a.isNumber() != b.isNumber();
}

void checkGrowth(Engine& e, size_t bytes) {
    const Meter& m = e.meter();
    if (m.limit != 0 && (bytes > m.limit || m.used > m.limit - bytes))
        throw ScriptMemoryError("memory limit of the script run reached (" + std::to_string(m.limit) + " bytes)");
}

[[noreturn]] void divideByZero() { throw ScriptError("divide by zero", ErrorClass::ArithmeticError); }

Value numeric(Engine& eng, Op op, const Value& a, const Value& b) {
    Kind k = common(a.kind(), b.kind());
    if (isCompare(op)) {
        int c;
        if (k == Kind::Double) {
            double x = a.toDouble(), y = b.toDouble();
            if (std::isnan(x) || std::isnan(y)) return Value(op == Op::Ne);
            c = cmp(x, y);
        } else if (k == Kind::ULong || k == Kind::UInt) {
            uint64_t x = a.toUInt64(), y = b.toUInt64();
            if (k == Kind::UInt) {
                x &= 0xffffffffu;
                y &= 0xffffffffu;
            }
            c = cmp(x, y);
        } else {
            c = cmp(a.toInt64(), b.toInt64());
        }
        return Value(compareResult(op, c));
    }
    if (op == Op::Shl || op == Op::Shr) {
        Kind lk = a.kind() == Kind::Char ? Kind::Int : a.kind();
        if (lk == Kind::Double || b.kind() == Kind::Double)
            throw ScriptError(std::string("'") + opText(op) + "' needs integers");
        int64_t count = b.kind() == Kind::ULong && b.rawUInt() > 64 ? 64 : b.toInt64();
        int width = (lk == Kind::Int || lk == Kind::UInt) ? 32 : 64;
        if (count < 0 || count >= width) throw ScriptError("shift count " + std::to_string(count) + " out of range");
        if (op == Op::Shl) return makeOfKind(lk, a.toUInt64() << count);
        switch (lk) {
            case Kind::Int: return Value(static_cast<int>(static_cast<int32_t>(a.toInt64()) >> count));
            case Kind::UInt: return Value(static_cast<unsigned>(static_cast<uint32_t>(a.toUInt64()) >> count));
            case Kind::Long: return Value(static_cast<long>(a.toInt64() >> count));
            default: return Value(static_cast<unsigned long>(a.toUInt64() >> count));
        }
    }
    (void)eng;
    if (k == Kind::Double) {
        double x = a.toDouble(), y = b.toDouble();
        switch (op) {
            case Op::Add: return Value(x + y);
            case Op::Sub: return Value(x - y);
            case Op::Mul: return Value(x * y);
            case Op::Div:
                // the language checks the divisor in its own type: an integer zero is
                // an error even where the dividend makes the quotient a double
                if (b.kind() != Kind::Double && b.toUInt64() == 0) divideByZero();
                return Value(x / y);
            default: throw ScriptError(std::string("'") + opText(op) + "' needs integers");
        }
    }
    const bool isSigned = k == Kind::Int || k == Kind::Long;
    uint64_t x = a.toUInt64(), y = b.toUInt64();
    switch (op) {
        case Op::Add: return makeOfKind(k, x + y);
        case Op::Sub: return makeOfKind(k, x - y);
        case Op::Mul: return makeOfKind(k, x * y);
        case Op::BitAnd: return makeOfKind(k, x & y);
        case Op::BitOr: return makeOfKind(k, x | y);
        case Op::BitXor: return makeOfKind(k, x ^ y);
        case Op::Div:
        case Op::Mod: {
            if (k == Kind::Int || k == Kind::UInt ? (y & 0xffffffffu) == 0 : y == 0) divideByZero();
            if (isSigned) {
                int64_t sx = k == Kind::Int ? static_cast<int32_t>(x) : static_cast<int64_t>(x);
                int64_t sy = k == Kind::Int ? static_cast<int32_t>(y) : static_cast<int64_t>(y);
                if (sy == -1) return makeOfKind(k, op == Op::Div ? 0 - static_cast<uint64_t>(sx) : 0);
                return makeOfKind(k, static_cast<uint64_t>(op == Op::Div ? sx / sy : sx % sy));
            }
            if (k == Kind::UInt) {
                x &= 0xffffffffu;
                y &= 0xffffffffu;
            }
            return makeOfKind(k, op == Op::Div ? x / y : x % y);
        }
        default: break;
    }
    throw ScriptError("bad operator");
}

}  // namespace

bool valuesEqual(Engine& e, const Value& a, const Value& b);  // the standard library's (Containers.cpp)

Value binaryOp(Engine& eng, Op op, const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) return numeric(eng, op, a, b);
    const Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::String && (kb == Kind::String || kb == Kind::Char)) {
        const std::string& x = a.asString();
        if (op == Op::Add) {
            if (kb == Kind::Char) {
                checkGrowth(eng, x.size() + 1);
                std::string s;
                s.reserve(x.size() + 1);
                s += x;
                s += b.asChar();
                return eng.string(std::move(s));
            }
            const std::string& y = b.asString();
            checkGrowth(eng, x.size() + y.size());
            std::string s;
            s.reserve(x.size() + y.size());
            s += x;
            s += y;
            return eng.string(std::move(s));
        }
        if (isCompare(op) && kb == Kind::String) {
            // a long comparison is work (compareText counts it); texts of different
            // lengths are unequal unread
            const std::string& y = b.asString();
            if ((op == Op::Eq || op == Op::Ne) && x.size() != y.size()) return Value(op == Op::Ne);
            return Value(compareResult(op, compareText(eng, x, y)));
        }
    }
    if (ka == Kind::Char && kb == Kind::String && op == Op::Add) {
        checkGrowth(eng, b.asString().size() + 1);
        return eng.string(std::string(1, a.asChar()) + b.asString());
    }
    if (ka == Kind::Bool && kb == Kind::Bool && (op == Op::Eq || op == Op::Ne))
        return Value((a.asBool() == b.asBool()) == (op == Op::Eq));
    if (op == Op::Eq || op == Op::Ne) {
        bool same = false;
        bool known = true;
        if (ka == Kind::Void || kb == Kind::Void) same = ka == kb;
        else if (ka == Kind::Native && kb == Kind::Native)
            same = static_cast<NativeObj*>(a.object())->ptr == static_cast<NativeObj*>(b.object())->ptr;
        else if ((ka == Kind::Handle && kb == Kind::Handle) || (ka == Kind::Function && kb == Kind::Function))
            same = a.object() == b.object();  // a handle is one object, shared by every value of it
        else if (ka == kb && (ka == Kind::Vector || ka == Kind::Map || ka == Kind::Pair || ka == Kind::Dynamic))
            same = valuesEqual(eng, a, b);
        else known = false;
        if (known) return Value(same == (op == Op::Eq));
    }
    // Comparisons that try every element catch and drop this refusal: its text
    // (a class's name may be long) counts where it is made.
    std::string refusal =
        std::string("operator '") + opText(op) + "' cannot take " + eng.typeName(a) + " and " + eng.typeName(b);
    eng.countErrorText(refusal.size());
    throw ScriptError(refusal);
}

namespace {

bool truth(Frame& f, const Value& v, int line, const char* what) {
    if (!v.isBool()) f.eng.fail(f, line, std::string(what) + " is not a boolean but a " + f.eng.typeName(v));
    return v.asBool();
}

Value cell(Engine& e, Value v) { return Value::adopt(new CellObj(std::move(v), &e.meter())); }

void bind(Frame& f, uint32_t slot, Value v) {
    if (v.kind() == Kind::Cell) f.slots[slot] = std::move(v);  // a reference: shares the cell
    else if (f.fn->captured[slot]) f.slots[slot] = cell(f.eng, std::move(v));
    else f.slots[slot] = std::move(v);
}

// ---- a string's characters, which are no values of their own

// Makes the string that `holder` holds its own (a copy when anything else holds
// it), so that a character can be written in place.
void ownString(Value& holder, Meter* m) {
    auto* s = static_cast<StringObj*>(holder.object());
    if (holder.useCount() == 1 && s->meter && !s->external) return;
    holder = Value::adopt(new StringObj(std::string(s->s), m));
}

// Once a call or a loop's turn is over, what it left in the character it was lent
// goes into the string (unless it is still the character it was, or no character
// now: the string holds characters only). Once only: the string is let go.
void settleCharacter(Lent& l) {
    if (l.text.kind() != Kind::Cell) return;
    const Value text = std::move(l.text);
    auto* holder = static_cast<CellObj*>(text.object());
    const Value& now = static_cast<CellObj*>(l.character.object())->value;
    if (now.kind() != Kind::Char || now.asChar() == l.was || !holder->value.isString() ||
        l.at >= holder->value.asString().size())
        return;
    ownString(holder->value, holder->meter);
    static_cast<StringObj*>(holder->value.object())->s[l.at] = now.asChar();
}

// Once the call is over, an element lent to it is a plain value again if nothing
// else holds its cell.
void giveBack(Lent& l) {
    Value* e = nullptr;
    if (l.container.kind() == Kind::Vector) {
        auto& v = static_cast<VectorObj*>(l.container.object())->items;
        // the index was in range when lent; the call may have shrunk the vector
        const uint64_t n = l.key.toUInt64();
        if (n < v.size()) e = &v[n];
    } else if (!l.container.isVoid()) {
        auto& m = l.container.kind() == Kind::Map ? static_cast<MapObj*>(l.container.object())->items
                                                  : static_cast<DynObj*>(l.container.object())->attrs;
        auto it = m.find(l.attribute ? *l.attribute : l.key.asString());
        if (it != m.end()) e = &it->second;
    }
    if (e) unshareElement(*e);
    l.container = Value();
}

// Once an assignment wrote the character of a string (Index::target), the string
// takes it. The string was made its holder's own before anything else ran: while
// only the holder and `t` hold it, it is written in place, wherever the holder now is.
[[gnu::noinline]] void putCharacter(Frame& f, Target& t, int line) {
    if (t.character.kind() != Kind::Char)
        f.eng.fail(f, line, "a character of a string takes a char, not a " + f.eng.typeName(t.character));
    const char c = t.character.asChar();
    if (t.text.useCount() == 1) return;  // what held the string let go of it meanwhile
    if (t.text.useCount() > 2) {
        // the index's own code shared the string: its holder takes a copy, when it
        // can be named again without running that code twice
        if (!t.names->nameAgain(f)) f.eng.fail(f, line, "the string was shared while its index was worked out");
        Value outer;
        Value* holder = t.names->place(f, outer);
        if (!holder || !holder->isString() || holder->object() != t.text.object()) return;
        t.text = Value();
        ownString(*holder, &f.eng.meter());
        static_cast<StringObj*>(holder->object())->s[t.at] = c;
        return;
    }
    static_cast<StringObj*>(t.text.object())->s[t.at] = c;
}

// Gives the error in flight the place of the statement that raised it. Called from
// a handler, out of line: the frames that recursion stacks up stay small.
[[noreturn, gnu::noinline]] void relocate(const Frame& f, int line) {
    f.eng.addSteps(Engine::kThrowSteps);  // each level an error passes costs a throw
    try {
        throw;
    } catch (const ScriptLimitError& e) {
        if (e.located()) throw;
        throw ScriptLimitError(f.fn->where(line), e.message());
    } catch (const ScriptThrow&) {
        throw;
    } catch (const ScriptMemoryError& e) {
        if (e.located()) throw;
        throw ScriptMemoryError(f.fn->where(line), e.message(), e.errorClass());
    } catch (const ScriptError& e) {
        if (e.located()) throw;
        f.eng.countErrorText(e.message().size());
        throw ScriptError(f.fn->where(line), e.message(), e.errorClass());
    } catch (const std::bad_alloc&) {
        throw ScriptLimitError(f.fn->where(line), "out of memory");
    } catch (const std::exception& e) {
        f.eng.countErrorText(std::strlen(e.what()));
        throw ScriptError(f.fn->where(line), e.what(), errorClassOf(e));
    }
}

template <class Fn>
Flow guarded(Frame& f, int line, Fn&& run) {
    try {
        return run();
    } catch (...) {
        relocate(f, line);
    }
}

}  // namespace

Value* Expr::place(Frame&, Value&) const { return nullptr; }

Value Expr::ref(Frame&) const { return Value(); }

bool Expr::rebind(Frame&, Value) const { return false; }

Value Expr::lend(Frame& f, Lent&) const { return ref(f); }

Value LocalGet::ref(Frame& f) const {
    Value& v = f.slots[slot];
    if (v.kind() != Kind::Cell) v = cell(f.eng, std::move(v));
    return v;
}

bool LocalGet::rebind(Frame& f, Value c) const {
    f.slots[slot] = std::move(c);
    return true;
}

Value CaptureGet::ref(Frame& f) const { return f.captures[index]; }

Value GlobalGet::ref(Frame& f) const { return f.eng.globalCell(name); }

bool GlobalGet::rebind(Frame& f, Value c) const {
    if (!find(f)) f.eng.fail(f, line, "assignment to '" + name + "', which was never declared (declare it with var)");
    f.eng.bindGlobal(name, std::move(c));
    return true;
}

Value Interpolation::eval(Frame& f) const {
    std::string out = texts[0];
    for (size_t i = 0; i < parts.size(); ++i) {
        Value v = parts[i]->eval(f);
        std::string piece = f.eng.text(v);  // what to_string gives, as the language writes it
        checkGrowth(f.eng, out.size() + piece.size() + texts[i + 1].size());
        out += piece;
        out += texts[i + 1];
    }
    return f.eng.string(std::move(out));
}

Value LocalGet::eval(Frame& f) const {
    const Value& v = f.slots[slot];
    if (v.kind() == Kind::Cell) return static_cast<CellObj*>(v.object())->value;
    return v;
}

Value* LocalGet::place(Frame& f, Value&) const {
    Value& v = f.slots[slot];
    if (v.kind() == Kind::Cell) return &static_cast<CellObj*>(v.object())->value;
    return &v;
}

Value CaptureGet::eval(Frame& f) const { return static_cast<CellObj*>(f.captures[index].object())->value; }

Value* CaptureGet::place(Frame& f, Value&) const { return &static_cast<CellObj*>(f.captures[index].object())->value; }

Value* GlobalGet::find(Frame& f) const {
    if (version != f.eng.version()) {
        var = f.eng.findGlobal(name);
        version = f.eng.version();
    }
    return var;
}

Value GlobalGet::eval(Frame& f) const {
    if (Value* v = find(f)) return *v;
    if (Object* fns = f.eng.findFunctions(name)) {
        ++fns->refs;
        return Value::adopt(fns);
    }
    f.eng.fail(f, line, "unknown name '" + name + "'");
}

Value* GlobalGet::place(Frame& f, Value&) const {
    if (Value* v = find(f)) return v;
    f.eng.fail(f, line, "assignment to '" + name + "', which was never declared (declare it with var)");
}

Value VectorLit::eval(Frame& f) const {
    auto* v = new VectorObj(&f.eng.meter());
    Value result = Value::adopt(v);
    v->makeRoom(items.size());
    for (const auto& e : items) v->items.push_back(f.eng.own(e->eval(f)));
    v->recount();
    return result;
}

Value RangeLit::eval(Frame& f) const {
    Value a = from->eval(f), b = to->eval(f);
    // the language makes [a..b] with generate_range: a double or a char end counts
    // as it does, in the type of the start (['a'..'c'] is a range of chars)
    const auto counted = [](const Value& v) { return v.kind() == Kind::Double || v.kind() == Kind::Char; };
    if (a.isNumber() && b.isNumber() && (counted(a) || counted(b))) return generateRange(f.eng, a, b);
    if (!a.isNumber() || !b.isNumber()) f.eng.fail(f, line, "a range needs integer ends");
    int64_t x = a.toInt64(), y = b.toInt64();
    auto* v = new VectorObj(&f.eng.meter());
    Value result = Value::adopt(v);
    if (y >= x) {
        uint64_t n = static_cast<uint64_t>(y) - static_cast<uint64_t>(x) + 1;
        if (n > (std::numeric_limits<size_t>::max() / sizeof(Value))) f.eng.fail(f, line, "range too large");
        checkGrowth(f.eng, n * sizeof(Value));
        f.eng.countRead(n * Engine::kValueCopied);  // each value made is work, as a copy is
        v->items.reserve(n);
        for (int64_t i = x;; ++i) {
            v->items.push_back(a.kind() == Kind::Int && b.kind() == Kind::Int ? Value(static_cast<int>(i)) : Value(static_cast<long>(i)));
            if (i == y) break;
        }
    }
    v->recount();
    return result;
}

Value MapLit::eval(Frame& f) const {
    auto* m = new MapObj(&f.eng.meter());
    Value result = Value::adopt(m);
    for (const auto& [k, v] : items) {
        Value key = k->eval(f);
        if (!key.isString()) f.eng.fail(f, k->line, "a map key must be a string, not a " + f.eng.typeName(key));
        Value val = f.eng.own(v->eval(f));
        auto [it, inserted] = m->items.insert_or_assign(key.asString(), std::move(val));
        if (inserted) m->keyBytes += it->first.size();
    }
    m->recount();
    return result;
}

namespace {

// The nodes of a chain from the top down to its foot (whose left side is no node
// of the chain). Short chains, the common ones, need no allocation.
template <class N>
class Spine {
public:
    explicit Spine(const N* top) {
        for (const N* n = top; n; n = n->chained ? static_cast<const N*>(n->left.get()) : nullptr) {
            if (count_ < kInline) inline_[count_] = n;
            else {
                if (more_.empty()) more_.assign(inline_, inline_ + kInline);
                more_.push_back(n);
            }
            ++count_;
        }
    }
    size_t size() const { return count_; }
    const N* operator[](size_t i) const { return more_.empty() ? inline_[i] : more_[i]; }

private:
    static constexpr size_t kInline = 8;
    const N* inline_[kInline];
    std::vector<const N*> more_;
    size_t count_ = 0;
};

// Takes over the left side of a chain node by node, so that its nodes are freed
// one at a time instead of one inside the other.
template <class N>
void unchain(N& top) {
    while (top.chained) {
        auto* next = static_cast<N*>(top.left.get());
        ExprPtr grand = std::move(next->left);
        top.chained = next->chained;
        next->chained = false;
        top.left = std::move(grand);
    }
}

}  // namespace

Binary::~Binary() { unchain(*this); }

Logical::~Logical() { unchain(*this); }

Value Binary::apply(Frame& f, Value a, Value b) const {
    if ((f.eng.scriptOperators() & operatorBit(op)) && !(a.isNumber() && b.isNumber())) [[unlikely]] {
        // the script's own definitions of the operator come first, where they take the
        // operands; between two numbers the built-in arithmetic stands, as in the language
        Value out;
        if (f.eng.callOperator(opText(op), a, b, &f, line, out)) return out;
    }
    if (a.kind() == Kind::Int && b.kind() == Kind::Int) {
        // the common case without the general promotion
        int64_t x = a.rawInt(), y = b.rawInt();
        switch (op) {
            case Op::Add: return Value(static_cast<int>(static_cast<uint32_t>(x + y)));
            case Op::Sub: return Value(static_cast<int>(static_cast<uint32_t>(x - y)));
            case Op::Lt: return Value(x < y);
            case Op::Le: return Value(x <= y);
            case Op::Gt: return Value(x > y);
            case Op::Ge: return Value(x >= y);
            case Op::Eq: return Value(x == y);
            case Op::Ne: return Value(x != y);
            default: break;
        }
    }
    std::exception_ptr refused;
    try {
        return binaryOp(f.eng, op, a, b);
    } catch (const ScriptLimitError&) {
        relocate(f, line);
    } catch (const ScriptThrow&) {
        relocate(f, line);
    } catch (const ScriptError&) {
        if (!convertedOperands(f.eng, op, a, b)) relocate(f, line);
        refused = std::current_exception();
    } catch (...) {
        relocate(f, line);
    }
    Value out;
    if (f.eng.callOperator(opText(op), a, b, &f, line, out, true)) return out;
    try {
        std::rethrow_exception(refused);
    } catch (...) {
        relocate(f, line);
    }
}

namespace {

[[gnu::noinline]] Value evalChain(Frame& f, const Binary* top) {
    Spine<Binary> nodes(top);
    Value acc = nodes[nodes.size() - 1]->left->eval(f);
    for (size_t i = nodes.size(); i-- > 0;) {
        f.eng.step();
        Value b = nodes[i]->right->eval(f);
        acc = nodes[i]->apply(f, std::move(acc), std::move(b));
    }
    return acc;
}

}  // namespace

Value Binary::eval(Frame& f) const {
    if (chained) return evalChain(f, this);
    // left before right: C++ leaves the order of arguments open
    Value a = left->eval(f);
    Value b = right->eval(f);
    return apply(f, std::move(a), std::move(b));
}

namespace {

const char* side(const Logical* n, bool left) {
    if (n->isAnd) return left ? "the left side of '&&'" : "the right side of '&&'";
    return left ? "the left side of '||'" : "the right side of '||'";
}

[[gnu::noinline]] bool evalChain(Frame& f, const Logical* top) {
    Spine<Logical> nodes(top);
    const Logical* foot = nodes[nodes.size() - 1];
    bool acc = truth(f, foot->left->eval(f), foot->line, side(foot, true));
    for (size_t i = nodes.size(); i-- > 0;) {
        const Logical* n = nodes[i];
        if (n->isAnd ? !acc : acc) continue;  // decided: the right side is not evaluated
        f.eng.step();
        acc = truth(f, n->right->eval(f), n->line, side(n, false));
    }
    return acc;
}

}  // namespace

Value Logical::eval(Frame& f) const {
    if (chained) return Value(evalChain(f, this));
    bool l = truth(f, left->eval(f), line, side(this, true));
    if (isAnd ? !l : l) return Value(l);
    return Value(truth(f, right->eval(f), line, side(this, false)));
}

const Expr& Ternary::chosen(Frame& f) const {
    return truth(f, cond->eval(f), line, "the condition of '?'") ? *yes : *no;
}

Value Ternary::eval(Frame& f) const { return chosen(f).eval(f); }

Value* Ternary::place(Frame& f, Value& keep) const { return chosen(f).place(f, keep); }

Value* Ternary::target(Frame& f, Target& t) const { return chosen(f).target(f, t); }

Value Ternary::ref(Frame& f) const { return chosen(f).ref(f); }

Value Unary::eval(Frame& f) const {
    Value v = operand->eval(f);
    if (op == '!') return Value(!truth(f, v, line, "the operand of '!'"));
    if (!v.isNumber()) f.eng.fail(f, line, std::string("'") + op + "' cannot take a " + f.eng.typeName(v));
    if (op == '+') return v.kind() == Kind::Char ? Value(static_cast<int>(v.rawInt())) : v;
    Kind k = v.kind() == Kind::Char ? Kind::Int : v.kind();
    if (op == '-') {
        if (k == Kind::Double) return Value(-v.rawDouble());
        return makeOfKind(k, 0 - v.toUInt64());
    }
    if (k == Kind::Double) f.eng.fail(f, line, "'~' needs an integer");
    return makeOfKind(k, ~v.toUInt64());
}

Value IncDec::eval(Frame& f) const {
    Target t;
    Value* p = target->target(f, t);
    if (!p) f.eng.fail(f, line, "'++' and '--' need a variable");
    if (!p->isNumber()) f.eng.fail(f, line, "'++' and '--' cannot take a " + f.eng.typeName(*p));
    Value old = *p;
    Kind k = old.kind();
    Value now;
    if (k == Kind::Double) now = Value(old.rawDouble() + (increment ? 1.0 : -1.0));
    else if (k == Kind::Char) now = Value::character(static_cast<char>(old.rawInt() + (increment ? 1 : -1)));
    else now = makeOfKind(k, old.toUInt64() + (increment ? 1 : static_cast<uint64_t>(-1)));
    *p = now;
    if (!t.text.isVoid()) putCharacter(f, t, line);
    return prefix ? now : old;
}

namespace {

// Between two numbers an assignment keeps the type of the variable, as the
// language's numbers do: the new value is converted to it (a double given to an
// int truncates). Any other value replaces the old one as it is.
Value keepingType(const Value& old, Value now) {
    if (old.isNumber() && now.isNumber() && old.kind() != now.kind()) return convertNumber(now, old.kind());
    return now;
}

// A compound assignment that the script defines (`/=`) takes the variable itself
// as its left side, as a call takes a variable: the function changes it through
// that parameter, and what the function gives is the value of the assignment. An
// element or attribute is lent to it in a variable of its own and written back.
// False when no definition takes the two values.
[[gnu::noinline]] bool scriptCompound(const Assign& a, Frame& f, Value& right, Value& out) {
    Engine& e = f.eng;
    Value variable = a.target->ref(f);
    // a cell that nothing else holds is a value in a variable of its own (a string's character)
    const bool lent = variable.kind() != Kind::Cell || variable.useCount() == 1;
    if (variable.kind() != Kind::Cell) variable = cell(e, a.target->eval(f));
    Value left = static_cast<CellObj*>(variable.object())->value;
    if (left.isNumber() && right.isNumber()) return false;  // two numbers: the built-in arithmetic
    const Value refs[2] = {variable, Value()};
    const char* name = compoundText(a.op);
    // as the operators try them: the definitions that take the values as they are,
    // then those that take them once a number is converted (never two numbers)
    if (!e.callOperator(name, left, right, &f, a.line, out, false, refs) &&
        !(left.isNumber() != right.isNumber() && e.callOperator(name, left, right, &f, a.line, out, true, refs)))
        return false;
    if (lent) {
        // the function may have changed the container: the place is taken after it
        Target t;
        Value* p = a.target->target(f, t);
        if (!p) e.fail(f, a.line, "this expression cannot be assigned to");
        *p = e.own(static_cast<CellObj*>(variable.object())->value);
        if (!t.text.isVoid()) putCharacter(f, t, a.line);
    }
    return true;
}

}  // namespace

namespace {

// An assignment to an element or attribute, or to a string's character: out of
// line, so that the frames of the assignments to variables that recursion stacks
// up stay small.
[[gnu::noinline]] Value assignTarget(const Assign& a, Frame& f, Value& v) {
    Target t;
    Value* p = a.target->target(f, t);
    if (!p) f.eng.fail(f, a.line, "this expression cannot be assigned to");
    if (t.text.isVoid()) return a.store(f, p, v);
    // a string's character: a char, or a number converted as for a char variable
    *p = keepingType(*p, a.hasOp ? binaryOp(f.eng, a.op, *p, v) : std::move(v));
    putCharacter(f, t, a.line);
    return *p;
}

}  // namespace

Value Assign::eval(Frame& f) const {
    Value v = value->eval(f);
    if (hasOp && (f.eng.scriptOperators() & compoundBit(op))) [[unlikely]] {
        Value out;
        if (scriptCompound(*this, f, v, out)) return out;
    }
    if (!target->variable()) return assignTarget(*this, f, v);
    Value keep;
    Value* p = target->place(f, keep);
    if (!p) f.eng.fail(f, line, "this expression cannot be assigned to");
    return store(f, p, v);
}

Value Assign::store(Frame& f, Value* p, Value& v) const {
    if (!hasOp) {
        *p = keepingType(*p, f.eng.own(std::move(v)));
        return *p;
    }
    // s += t on a string that nobody else holds grows it in place. The value of the
    // last expression statement (what a function without return gives) may hold it
    // too: that value is this statement's result next, so it lets go now.
    if (op == Op::Add && p->isString() && p->useCount() == 2 && f.ret.isObject() && f.ret.object() == p->object())
        f.ret = Value();
    if (op == Op::Add && p->isString() && (v.isString() || v.kind() == Kind::Char) && p->useCount() == 1) {
        auto* s = static_cast<StringObj*>(p->object());
        if (s->meter && !s->external) {
            size_t add = v.isString() ? v.asString().size() : 1;
            checkGrowth(f.eng, s->s.size() + add);
            if (v.isString()) s->s += v.asString();
            else s->s += v.asChar();
            s->recount();
            return *p;
        }
    }
    // A compound assignment is the script's own (above) or the built-in one: the
    // language makes none from a binary operator that a script defines.
    Value r;
    try {
        r = binaryOp(f.eng, op, *p, v);
    } catch (const ScriptLimitError&) {
        throw;
    } catch (const ScriptThrow&) {
        throw;
    } catch (const ScriptError& e) {
        if (e.located()) throw;
        f.eng.fail(f, line, e.message(), e.errorClass());
    }
    *p = keepingType(*p, std::move(r));
    return *p;
}

// a := b makes the variable a name what b names: b's variable, or b's value in a
// variable of its own (a container is then shared, not copied).
Value RefAssign::eval(Frame& f) const {
    Value c = value->ref(f);
    Value v = c.kind() == Kind::Cell ? static_cast<CellObj*>(c.object())->value : value->eval(f);
    if (c.kind() != Kind::Cell) c = cell(f.eng, v);
    if (target->rebind(f, c)) return v;
    Value keep;
    Value* p = target->place(f, keep);
    if (!p) f.eng.fail(f, line, "this expression cannot be assigned to");
    *p = std::move(v);
    return *p;
}

namespace {

// The element `i` of the container `o` as the container holds it (a cell once a
// reference to it was taken). A string's character is no element of its own: it
// goes to `character`, or is refused when there is none to give it to (an
// assignment). `insert`: a key the map lacks is added (an assignment's place);
// otherwise it is an out_of_range error.
Value* elementAt(const Index& x, Frame& f, const Value& o, const Value& i, bool insert, Value* character) {
    switch (o.kind()) {
        case Kind::Vector: {
            auto& items = static_cast<VectorObj*>(o.object())->items;
            int64_t n;
            if (!indexNumber(i, n)) f.eng.fail(f, x.line, "a vector index must be an integer");
            if (n < 0 || static_cast<uint64_t>(n) >= items.size())
                f.eng.fail(f, x.line, "index " + std::to_string(n) + " out of range (size " + std::to_string(items.size()) + ")",
                           ErrorClass::OutOfRange);
            return &items[static_cast<size_t>(n)];
        }
        case Kind::String: {
            if (!character) f.eng.fail(f, x.line, "characters of a string cannot be assigned to");
            const std::string& s = o.asString();
            int64_t n;
            if (!indexNumber(i, n)) f.eng.fail(f, x.line, "a string index must be an integer");
            if (n < 0 || static_cast<uint64_t>(n) >= s.size())
                f.eng.fail(f, x.line, "index " + std::to_string(n) + " out of range (size " + std::to_string(s.size()) + ")",
                           ErrorClass::OutOfRange);
            *character = Value::character(s[static_cast<size_t>(n)]);
            return nullptr;
        }
        case Kind::Map: {
            if (!i.isString()) f.eng.fail(f, x.line, "a map key must be a string, not a " + f.eng.typeName(i));
            auto* m = static_cast<MapObj*>(o.object());
            if (!insert) {
                auto it = findKey(f.eng, m->items, i.asString());
                if (it == m->items.end())
                    f.eng.fail(f, x.line, "the map has no key \"" + i.asString() + "\"", ErrorClass::OutOfRange);
                return &it->second;
            }
            bool present;
            auto it = keyPlace(f.eng, m->items, i.asString(), present);
            if (!present) {
                it = m->items.emplace_hint(it, i.asString(), Value());
                m->keyBytes += it->first.size();
                m->recount();
            }
            return &it->second;
        }
        default: f.eng.fail(f, x.line, "a " + f.eng.typeName(o) + " cannot be indexed");
    }
}

}  // namespace

Value Index::eval(Frame& f) const {
    Value o = object->eval(f);
    Value i = index->eval(f);
    Value character;
    const Value* e = elementAt(*this, f, o, i, false, &character);
    return e ? entryValue(*e) : character;
}

// An element passed to a function or named by a reference variable is that
// element (its cell). The container is whatever `object` gives, a variable's own
// or a temporary: containers travel shared. A key that a map lacks is added, as
// indexing adds it. A string's character comes in a cell of its own, which `lent`
// writes back into the string that the object names when the call is over
// (settleCharacter); a string that cannot be named again without running code
// twice is a temporary's, and the character a value of its own.
Value Index::lend(Frame& f, Lent& lent) const {
    Value o = object->eval(f);
    Value i = index->eval(f);
    Value character;
    Value* e = elementAt(*this, f, o, i, true, &character);
    if (e) {
        Value c = elementCell(*e, &f.eng.meter());
        lent.container = std::move(o);
        lent.key = std::move(i);
        return c;
    }
    Value c = cell(f.eng, character);
    if (object->nameAgain(f)) {
        Value holder = object->lend(f, lent);
        if (holder.kind() == Kind::Cell) {
            lent.text = std::move(holder);
            lent.character = c;
            lent.at = static_cast<size_t>(i.toInt64());
            lent.was = character.asChar();
        }
    }
    return c;
}

Value Index::ref(Frame& f) const {
    Lent kept;  // a reference variable keeps the element's cell
    return lend(f, kept);
}

// The place of an element, or of a string's character (given in `t.character`;
// putCharacter writes it into the string). The container is held by the variable
// or element that `object` names, and in `t.keep` while the assignment writes.
Value* Index::target(Frame& f, Target& t) const {
    Value outer;
    Value* holder = object->place(f, outer);
    if (!holder) f.eng.fail(f, line, "only elements of variables can be assigned to");
    if (!holder->isString()) {
        t.keep = *holder;
        Value i = index->eval(f);
        Value* e = elementAt(*this, f, t.keep, i, true, nullptr);
        // an element that a reference shares (or an entry that insert_ref made) is written through its cell
        if (e->kind() == Kind::Cell) return &static_cast<CellObj*>(e->object())->value;
        return e;
    }
    // the string is made the holder's own now, while the holder is where it was
    // found: working out the index may run code that moves it
    ownString(*holder, &f.eng.meter());
    t.text = *holder;
    t.keep = std::move(outer);
    t.names = object.get();
    Value i = index->eval(f);
    elementAt(*this, f, t.text, i, false, &t.character);
    t.at = static_cast<size_t>(i.toInt64());
    return &t.character;
}

Value* Index::place(Frame& f, Value& keep) const {
    Target t;
    Value* p = target(f, t);
    if (!t.text.isVoid()) f.eng.fail(f, line, "characters of a string cannot be assigned to here");
    keep = std::move(t.keep);
    return p;
}

namespace {

struct Args {
    Value small[6];
    std::vector<Value> large;
    Value* data = small;
    explicit Args(size_t n) {
        if (n > 6) {
            large.resize(n);
            data = large.data();
        }
    }
};

}  // namespace

Value* NameCall::place(Frame& f, Value& keep) const {
    if (!method || parens || args.size() != 1) return nullptr;
    keep = args[0]->eval(f);
    if (keep.kind() == Kind::Pair && callee.name == "second") {
        // a pair's value is a place, as the value of a map's entry that a walk gives
        // (its cell) is: p.second = x writes to the map. Its key is no place.
        Value& v = static_cast<PairObj*>(keep.object())->second;
        if (v.kind() == Kind::Cell) return &static_cast<CellObj*>(v.object())->value;
        return &v;
    }
    if (keep.kind() != Kind::Dynamic)
        f.eng.fail(f, line, "'" + callee.name + "' is no attribute of a " + f.eng.typeName(keep));
    Value& a = static_cast<DynObj*>(keep.object())->attr(callee.name);
    // an attribute that a reference shares is written through its cell
    if (a.kind() == Kind::Cell) return &static_cast<CellObj*>(a.object())->value;
    return &a;
}

namespace {

// obj.name reads an attribute; obj.name(...) calls the attribute when it holds a
// function and no method of that name takes the object. False: no attribute.
// With `lent`, obj.name gives the attribute's cell, and `lent` where it is.
[[gnu::noinline]] bool attributeCall(const NameCall& c, Frame& f, Value* a, Value& out, Lent* lent) {
    Engine& e = f.eng;
    auto* o = static_cast<DynObj*>(a[0].object());
    auto it = o->attrs.find(c.callee.name);
    if (it == o->attrs.end()) return false;
    if (!c.parens) {
        if (!lent) {
            out = entryValue(it->second);
            return true;
        }
        out = elementCell(it->second, &e.meter());
        lent->container = a[0];
        lent->attribute = &c.callee.name;
        return true;
    }
    Value fn = entryValue(it->second);
    if (!fn.isFunction() || e.findFunctions(c.callee.name)) return false;
    out = e.callValue(fn, a + 1, c.args.size() - 1, &f, c.line);
    return true;
}

// push_back on a string variable changes that variable alone.
[[gnu::noinline]] void pushBackChar(const NameCall& c, Frame& f, Value* a) {
    Engine& e = f.eng;
    Value keep;
    Value* p = c.args[0]->place(f, keep);
    if (!p || !p->isString()) e.fail(f, c.line, "push_back needs a string variable");
    Value ch = a[1];
    if (ch.kind() != Kind::Char) e.fail(f, c.line, "push_back on a string takes a char, not a " + e.typeName(ch));
    a[0] = Value();
    auto* s = static_cast<StringObj*>(p->object());
    checkGrowth(e, s->s.size() + 1);
    if (p->useCount() == 1 && s->meter && !s->external) {
        s->s += ch.asChar();
        s->recount();
        return;
    }
    std::string grown;
    grown.reserve(s->s.size() + 1);
    grown += s->s;
    grown += ch.asChar();
    *p = e.string(std::move(grown));
}

[[noreturn, gnu::noinline]] void unknownFunction(const NameCall& c, Frame& f, const Value& first) {
    if (c.method)
        f.eng.fail(f, c.line, "unknown function '" + c.callee.name + "' (called as a method of a " + f.eng.typeName(first) + ")");
    f.eng.fail(f, c.line, "unknown function '" + c.callee.name + "'");
}

}  // namespace

namespace {

// Whether a call of this function value may bind the caller's variables to its
// parameters: script functions, and the natives that keep a reference.
bool takesRefs(const Value& fn) {
    if (!fn.isFunction()) return false;
    auto* fo = static_cast<FunctionObj*>(fn.object());
    switch (fo->type) {
        case FunctionObj::Type::Script: return true;
        case FunctionObj::Type::Native: return static_cast<NativeFn*>(fo)->refParam >= 0;
        case FunctionObj::Type::Overloads: return static_cast<OverloadSet*>(fo)->passesRefs;
    }
    return false;
}

// The elements lent to one call, given back however the call ends. Declared
// before the arguments and their cells, so that it outlives them: an element whose
// cell only the container holds then is a plain value again.
struct Lending {
    // made for the first element lent: most calls lend none, and the frames of the
    // calls that recursion stacks up stay small
    std::unique_ptr<std::vector<Lent>> items;
    Lending() = default;
    Lending(const Lending&) = delete;
    Lending& operator=(const Lending&) = delete;
    void add(Lent l) {
        if (!items) items = std::make_unique<std::vector<Lent>>();
        items->push_back(std::move(l));
    }
    // Once the call returned: the characters lent go into their strings.
    void settle() {
        for (Lent& l : *items) settleCharacter(l);
    }
    ~Lending() {
        if (!items) return;
        for (auto l = items->rbegin(); l != items->rend(); ++l) {
            try {
                settleCharacter(*l);  // the call failed: what it assigned stays all the same
            } catch (...) {
                // a copy of the string past the memory limit: the call's own error goes on
            }
            l->character = Value();
            giveBack(*l);
        }
    }
};

// A call to which elements or characters were lent: the characters go into their
// strings once it returned.
[[gnu::noinline]] Value callLending(Engine& e, const Value& fn, Value* args, size_t n, Frame& f, int line,
                                    const Value* refs, Lending& lending) {
    Value result = e.callValue(fn, args, n, &f, line, refs);
    lending.settle();
    return result;
}

// Evaluates the arguments left to right; with `refs`, an argument that names a
// variable or an element is also given as its cell (an element's in `lending`).
[[gnu::noinline]] void evalArgs(Frame& f, const std::vector<ExprPtr>& args, Value* out, Value* refs, Lending& lending) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (refs) {
            Lent lent;
            Value c = args[i]->lend(f, lent);
            if (c.kind() == Kind::Cell) {
                out[i] = static_cast<CellObj*>(c.object())->value;
                refs[i] = std::move(c);
                if (!lent.container.isVoid() || !lent.text.isVoid()) lending.add(std::move(lent));
                continue;
            }
        }
        out[i] = args[i]->eval(f);
    }
}

}  // namespace

// Inlined into eval: each level of a script's recursion passes through eval, and its
// frame alone, not a second one, then stands on the native stack.
[[gnu::always_inline]] inline Value NameCall::run(Frame& f, Lent* attribute) const {
    Engine& e = f.eng;
    auto resolve = [&] {
        if (callee.version != e.version() || (!callee.var && !functions)) {
            callee.var = e.findGlobal(callee.name);
            functions = callee.var ? nullptr : e.findFunctions(callee.name);
            callee.version = e.version();
        }
    };
    resolve();
    const bool wantRefs = callee.var ? takesRefs(*callee.var)
                                     : functions && static_cast<OverloadSet*>(functions)->passesRefs;
    Lending lending;
    Args a(args.size());
    Args r(wantRefs ? args.size() : 0);
    evalArgs(f, args, a.data, wantRefs ? r.data : nullptr, lending);
    const Value* refs = wantRefs ? r.data : nullptr;
    if (method) {
        Value out;
        if (a.data[0].kind() == Kind::Dynamic && attributeCall(*this, f, a.data, out, attribute)) return out;
        if (args.size() == 2 && a.data[0].isString() && callee.name == "push_back") {
            pushBackChar(*this, f, a.data);
            return Value();
        }
    }
    resolve();  // the arguments may have defined the name
    if (callee.var) {
        Value fn = *callee.var;  // the call may assign the variable
        if (lending.items) [[unlikely]]
            return callLending(e, fn, a.data, args.size(), f, line, takesRefs(fn) ? refs : nullptr, lending);
        return e.callValue(fn, a.data, args.size(), &f, line, takesRefs(fn) ? refs : nullptr);
    }
    if (!functions) unknownFunction(*this, f, a.data[0]);
    ++functions->refs;
    Value fn = Value::adopt(functions);
    if (lending.items) [[unlikely]] return callLending(e, fn, a.data, args.size(), f, line, refs, lending);
    return e.callValue(fn, a.data, args.size(), &f, line, refs);
}

Value NameCall::eval(Frame& f) const { return run(f, nullptr); }

Value NameCall::lend(Frame& f, Lent& lent) const {
    if (!method || parens || args.size() != 1) return Value();
    Value v = run(f, &lent);
    // a.name that called a function: its result, in a variable of its own
    return lent.attribute ? v : cell(f.eng, std::move(v));
}

bool NameCall::nameAgain(Frame& f) const {
    if (!method || parens || args.size() != 1 || !args[0]->quiet()) return false;
    const Value o = args[0]->eval(f);
    return o.kind() == Kind::Dynamic && static_cast<DynObj*>(o.object())->attrs.count(callee.name) != 0;
}

Value NameCall::ref(Frame& f) const {
    Lent kept;  // a reference variable keeps the attribute's cell
    return lend(f, kept);
}

Value ValueCall::eval(Frame& f) const {
    Value fn = callee->eval(f);
    const bool wantRefs = takesRefs(fn);
    Lending lending;
    Args a(args.size());
    Args r(wantRefs ? args.size() : 0);
    evalArgs(f, args, a.data, wantRefs ? r.data : nullptr, lending);
    if (lending.items) return callLending(f.eng, fn, a.data, args.size(), f, line, wantRefs ? r.data : nullptr, lending);
    return f.eng.callValue(fn, a.data, args.size(), &f, line, wantRefs ? r.data : nullptr);
}

Value Lambda::eval(Frame& f) const {
    auto* fn = new ScriptFn(decl, "lambda");
    Value result = Value::adopt(fn);
    const size_t cost = sizeof(ScriptFn) + sources.size() * (sizeof(Value) + sizeof(CellObj));
    charge(&f.eng.meter(), cost);
    fn->meter = &f.eng.meter();
    fn->counted = cost;
    fn->captures.reserve(sources.size());
    for (const auto& s : sources) {
        if (s.fromCapture) {
            fn->captures.push_back(f.captures[s.index]);
        } else {
            Value& slot = f.slots[s.index];
            if (slot.kind() != Kind::Cell) slot = cell(f.eng, std::move(slot));
            fn->captures.push_back(slot);
        }
    }
    return result;
}

Flow ExprStmt::exec(Frame& f) const {
    // A function without return gives the value of the last expression it ran.
    f.ret = expr->eval(f);
    return Flow::Normal;
}

Flow VarDecl::exec(Frame& f) const {
    Value v;
    if (init && reference) {
        // a reference to a variable is that variable; to any other value, the value
        v = init->ref(f);
        if (v.isVoid()) v = init->eval(f);
    } else if (init) {
        v = f.eng.own(init->eval(f));
    }
    if (global && v.kind() == Kind::Cell) {
        f.eng.bindGlobal(name, std::move(v));
        return Flow::Normal;
    }
    if (keyword && !reference) {
        // `global` names the global of that name when there is one: it assigns
        // that variable, which references to it then read
        if (Value* existing = f.eng.findGlobal(name)) {
            if (init) *existing = keepingType(*existing, std::move(v));
            return Flow::Normal;
        }
    }
    if (global) f.eng.defineGlobal(name, std::move(v));
    else bind(f, slot, std::move(v));
    return Flow::Normal;
}

DeclExpr::~DeclExpr() = default;

Value DeclExpr::eval(Frame& f) const {
    decl->exec(f);
    return variable->eval(f);
}

Value* DeclExpr::place(Frame& f, Value& keep) const {
    decl->exec(f);
    return variable->place(f, keep);
}

Value DeclExpr::ref(Frame& f) const {
    decl->exec(f);
    return variable->ref(f);
}

Value NamespaceExpr::eval(Frame& f) const {
    Value n = name->eval(f);
    if (!n.isString() || n.asString().empty()) f.eng.fail(f, line, "namespace needs a name");
    Value space = f.eng.newObject("Namespace");
    f.eng.defineGlobal(n.asString(), space);
    return space;
}

Flow Block::exec(Frame& f) const {
    for (const auto& s : stmts) {
        const Stmt* st = s.get();
        f.eng.step();
        Flow fl = guarded(f, st->line, [&] { return st->exec(f); });
        if (fl != Flow::Normal) return fl;
    }
    return Flow::Normal;
}

// The top level of an evaluation keeps the value of each expression statement:
// eval("name") gives the function or variable of that name.
Value runTopLevel(Frame& f, const Block& body) {
    Value last;
    for (const auto& s : body.stmts) {
        const Stmt* st = s.get();
        f.eng.step();
        auto* es = dynamic_cast<const ExprStmt*>(st);
        Flow fl = guarded(f, st->line, [&] {
            if (es) {
                last = es->expr->eval(f);
                return Flow::Normal;
            }
            last = Value();
            return st->exec(f);
        });
        if (fl == Flow::Return) return std::move(f.ret);
    }
    return last;
}

If::~If() {
    while (elseIf) {
        auto* next = static_cast<If*>(otherwise.get());
        StmtPtr rest = std::move(next->otherwise);
        elseIf = next->elseIf;
        next->elseIf = false;
        otherwise = std::move(rest);
    }
}

Flow If::exec(Frame& f) const {
    for (const If* n = this;;) {
        if (n->init) n->init->exec(f);
        if (truth(f, n->cond->eval(f), n->line, "the condition of 'if'")) return n->then->exec(f);
        if (!n->otherwise) return Flow::Normal;
        if (!n->elseIf) return n->otherwise->exec(f);
        n = static_cast<const If*>(n->otherwise.get());
        f.eng.step();
    }
}

Flow Switch::exec(Frame& f) const {
    Value v = subject->eval(f);
    size_t start = cases.size();
    for (size_t i = 0; i < cases.size() && start == cases.size(); ++i) {
        if (!cases[i].value) continue;
        Value c = cases[i].value->eval(f);
        Value same;
        try {
            same = binaryOp(f.eng, Op::Eq, v, c);
        } catch (const ScriptLimitError&) {
            throw;
        } catch (const ScriptThrow&) {
            throw;
        } catch (const ScriptError& e) {
            f.eng.fail(f, cases[i].value->line, e.message(), e.errorClass());
        }
        if (same.isBool() && same.asBool()) start = i;
    }
    if (start == cases.size())
        for (size_t i = 0; i < cases.size(); ++i)
            if (!cases[i].value) start = i;
    // from the matching case on, every body runs until a break: cases fall through
    for (size_t i = start; i < cases.size(); ++i) {
        f.eng.step();
        Flow fl = cases[i].body->exec(f);
        if (fl == Flow::Break) break;
        if (fl != Flow::Normal) return fl;
    }
    return Flow::Normal;
}

Flow While::exec(Frame& f) const {
    while (truth(f, cond->eval(f), line, "the condition of 'while'")) {
        f.eng.step();
        Flow fl = body->exec(f);
        if (fl == Flow::Break) break;
        if (fl == Flow::Return) return fl;
    }
    return Flow::Normal;
}

Flow For::exec(Frame& f) const {
    if (init) init->exec(f);
    while (!cond || truth(f, cond->eval(f), line, "the condition of 'for'")) {
        f.eng.step();
        Flow fl = body->exec(f);
        if (fl == Flow::Break) break;
        if (fl == Flow::Return) return fl;
        if (step) step->eval(f);
    }
    return Flow::Normal;
}

namespace {

// The turn of one character of a walked string: what the body leaves in the loop
// variable goes into the string, however the turn ends.
struct CharacterTurn {
    Lent& l;
    ~CharacterTurn() {
        try {
            settleCharacter(l);
        } catch (...) {
            // a copy of the string past the memory limit: the body's own error goes on
        }
    }
};

}  // namespace

// for (c : s): the loop variable is the character itself, and what the body
// leaves in it goes into the string after its turn. The string is read where it
// is now, up to its length when the loop began. A string that cannot be named
// again without running code twice is a temporary's: its characters are values
// of their own.
[[gnu::noinline]] Flow ForRange::walkString(Frame& f, Value text) const {
    // the cell of the variable, element or attribute that holds the string; an
    // element or attribute is lent for the loop
    struct Held {
        Lent lent;
        Value cell;
        ~Held() {
            cell = Value();
            giveBack(lent);
        }
    } held;
    if (range->nameAgain(f)) held.cell = range->lend(f, held.lent);
    if (held.cell.kind() != Kind::Cell) {
        f.eng.countRead(text.asString().size());  // the copy, read whole however soon the loop ends
        const std::string s = text.asString();
        for (char c : s) {
            f.eng.step();
            bind(f, slot, Value::character(c));
            Flow fl = body->exec(f);
            if (fl == Flow::Break) break;
            if (fl == Flow::Return) return fl;
        }
        return Flow::Normal;
    }
    const size_t n = text.asString().size();
    text = Value();  // the variable alone holds it, to be written in place
    const Value& now = static_cast<CellObj*>(held.cell.object())->value;
    Value spare;  // one cell, lent to each character in turn
    for (size_t i = 0; i < n && now.isString() && i < now.asString().size(); ++i) {
        Lent turn;
        turn.at = i;
        turn.was = now.asString()[i];
        if (spare.kind() == Kind::Cell && spare.useCount() == 1)
            static_cast<CellObj*>(spare.object())->value = Value::character(turn.was);
        else
            spare = cell(f.eng, Value::character(turn.was));
        turn.character = spare;
        turn.text = held.cell;
        Flow fl;
        {
            CharacterTurn settle{turn};
            f.eng.step();
            bind(f, slot, turn.character);
            fl = body->exec(f);
            f.slots[slot] = Value();
            settleCharacter(turn);
        }
        turn.character = Value();
        if (fl == Flow::Break) break;
        if (fl == Flow::Return) return fl;
    }
    return Flow::Normal;
}

Flow ForRange::exec(Frame& f) const {
    Value r = range->eval(f);
    auto run = [&](Value item) {
        f.eng.step();
        bind(f, slot, std::move(item));
        return body->exec(f);
    };
    switch (r.kind()) {
        case Kind::Vector: {
            // The loop variable is the element itself. An element that nothing holds
            // but the vector once its turn is over is a plain value again, so that a
            // walk leaves no cells behind. The walk goes by position over the vector
            // as it is now (the language's own walk is undefined once the body
            // changes the vector): elements the body adds are reached, the walk ends
            // where the vector now ends, and after an erase at or before the current
            // position it goes on at the next position, past the element that moved
            // into the current one.
            auto* v = static_cast<VectorObj*>(r.object());
            Value spare;  // one cell, lent to each element in turn
            for (size_t i = 0; i < v->items.size(); ++i) {
                Flow fl = run(elementCell(v->items[i], &f.eng.meter(), &spare));
                f.slots[slot] = Value();
                if (i < v->items.size()) unshareElement(v->items[i], &spare);
                if (fl == Flow::Break) break;
                if (fl == Flow::Return) return fl;
            }
            return Flow::Normal;
        }
        case Kind::Map: {
            // The walk is live, as the language walks its map with an iterator: an
            // entry that the body erases before the walk reaches it is not seen, and
            // one it adds after the current key is. No iterator is held across the
            // body: each turn looks up the first key after the one just walked, so a
            // body that erases its own entry (where the language's iterator would
            // dangle) or empties the map goes on with the key after it, or ends.
            // The loop variable is the entry itself: its value is the entry's cell,
            // so that what the body writes to m[key] shows in p.second and what it
            // writes to p.second is in the map. An entry that nothing holds but the
            // map once its turn is over is a plain value again, as a vector's
            // element is; one the body erased stays with the pair while it lasts.
            auto* m = static_cast<MapObj*>(r.object());
            std::string key;
            Value spare;  // one cell, lent to each entry in turn
            auto it = m->items.begin();
            while (it != m->items.end()) {
                f.eng.countRead(it->first.size() + Engine::kElementRead);
                key = it->first;
                Flow fl = run(Value::adopt(new PairObj(f.eng.string(key), elementCell(it->second, &f.eng.meter(), &spare),
                                                       &f.eng.meter())));
                f.slots[slot] = Value();
                bool present;
                it = keyPlace(f.eng, m->items, key, present);
                if (present) unshareElement((it++)->second, &spare);
                if (fl == Flow::Break) break;
                if (fl == Flow::Return) return fl;
            }
            return Flow::Normal;
        }
        case Kind::String: return walkString(f, std::move(r));
        default: break;
    }
    const Range* walked = rangeOf(f.eng, r);
    if (!walked) f.eng.fail(f, line, "a " + f.eng.typeName(r) + " cannot be walked by a ranged for");
    // A copy walks, one element at a time: the Range itself stays as it was, and
    // the elements are not gathered first, so a long Range costs only its steps.
    Range rest = *walked;
    while (rest.lo < rest.hi) {
        Value item = rangeFront(f.eng, rest);
        rangePopFront(rest);
        Flow fl = run(std::move(item));
        if (fl == Flow::Break) break;
        if (fl == Flow::Return) return fl;
    }
    return Flow::Normal;
}

Flow Return::exec(Frame& f) const {
    f.ret = value ? value->eval(f) : Value();
    return Flow::Return;
}

Flow Try::exec(Frame& f) const {
    std::exception_ptr pending;
    Value caught;
    bool failed = false;
    Flow result = Flow::Normal;
    try {
        result = body->exec(f);
    } catch (const ScriptLimitError&) {
        throw;
    } catch (const ScriptThrow& t) {
        caught = t.value();
        failed = true;
        pending = std::current_exception();
    } catch (const ScriptError& e) {
        f.eng.countErrorText(e.message().size());
        caught = Value::adopt(new ErrorObj(e.message(), &f.eng.meter(), e.errorClass()));
        failed = true;
        pending = std::current_exception();
    }
    if (failed) {
        f.eng.addSteps(Engine::kThrowSteps);
        for (const auto& c : catches) {
            if (!c.type.empty() && !f.eng.typeMatches(caught, c.type)) continue;
            if (c.bind) bind(f, c.slot, caught);
            pending = nullptr;
            if (finally) {
                try {
                    result = c.body->exec(f);
                } catch (const ScriptLimitError&) {
                    throw;
                } catch (const ScriptError&) {
                    pending = std::current_exception();
                }
            } else {
                result = c.body->exec(f);
            }
            break;
        }
    }
    if (finally) {
        Value returning = f.ret;  // the finally block's expressions must not replace it
        Flow fl = finally->exec(f);
        if (fl != Flow::Normal) return fl;
        f.ret = std::move(returning);
    }
    if (pending) std::rethrow_exception(pending);
    return result;
}

Flow Throw::exec(Frame& f) const {
    Value v = value->eval(f);
    std::string text;
    if (v.kind() == Kind::Error) text = static_cast<ErrorObj*>(v.object())->message;
    else if (v.isString()) text = v.asString();
    else text = "script threw " + f.eng.typeName(v) + " " + f.eng.toString(v);
    f.eng.countErrorText(text.size());
    throw ScriptThrow(f.fn->where(line), text, std::move(v));
}

Flow AttrDecl::exec(Frame& f) const {
    f.eng.addAttribute(cls, name);
    return Flow::Normal;
}

Flow Def::exec(Frame& f) const {
    f.eng.defineFunction(decl->name, Value::adopt(new ScriptFn(decl, decl->name)));
    return Flow::Normal;
}

}  // namespace script
