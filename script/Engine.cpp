#include "script/Engine.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "script/Ast.h"
#include "script/Library.h"
#include "script/Parser.h"

namespace script {
Value runTopLevel(Frame& f, const Block& body);
}

namespace script {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

// What a run leaves of its thread's stack for the work that follows the last check:
// natives, the parser of a nested eval, writing a value, unwinding an error.
// Sanitized builds use several times the stack per frame.
constexpr size_t kStackReserve = kSanitized ? (1u << 20) : (256u << 10);
// The thread sanitizer records stacks of at most 65,536 frames and stops the
// program on a deeper one: its builds keep a run to 4 MiB, which frames of 64 bytes
// or more cannot fill with that many.
constexpr size_t kStackCeiling = kThreadSanitized ? size_t(4) << 20 : size_t(64) << 20;

// The lowest address of this thread's stack, or null when it cannot be known.
// Asked once per thread: for the main thread the answer comes from reading the
// process's memory map, far too slow for every host call.
const char* threadStackLow() {
    thread_local const char* low = [] {
        const char* found = nullptr;
#ifdef __linux__
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) found = static_cast<const char*>(addr);
            pthread_attr_destroy(&attr);
        }
#endif
        return found;
    }();
    return low;
}

// The lowest address a run starting at `here` may use on this thread's stack.
const char* stackFloorFrom(const char* here, size_t cap) {
    const char* low = threadStackLow();
    const size_t available = (low && low < here) ? static_cast<size_t>(here - low) : (1u << 20);
    size_t usable = available - std::min(kStackReserve, available / 2);
    usable = std::min(usable, kStackCeiling);
    if (cap != 0) usable = std::min(usable, cap);
    return here - usable;
}

}  // namespace

// One entry into the engine from the host or from a native: bounds the nesting of
// runs and, for the outermost one, starts the step count and the stack budget.
struct RunScope {
    Engine& e;
    explicit RunScope(Engine& engine) : e(engine) {
        if (e.depth_ == 0) {
            e.steps_ = 0;
            e.read_ = 0;
            e.builtAtStart_ = e.meter_->built;
            e.stackFloor_ = stackFloorFrom(static_cast<const char*>(__builtin_frame_address(0)), e.limits_.maxStackBytes);
        }
        if (e.limits_.maxCallDepth != 0 && e.depth_ >= e.limits_.maxCallDepth)
            throw ScriptLimitError("recursion limit of " + std::to_string(e.limits_.maxCallDepth) + " calls reached");
        if (e.stackLow()) throw ScriptLimitError("recursion too deep (the native stack is used up)");
        ++e.depth_;
    }
    ~RunScope() { --e.depth_; }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
};

Value* ValueStack::push(size_t n) {
    while (true) {
        if (current_ < chunks_.size()) {
            Chunk& c = chunks_[current_];
            if (c.capacity - c.used >= n) {
                Value* p = c.values.get() + c.used;
                c.used += n;
                return p;
            }
            if (c.used == 0) {
                c.capacity = std::max<size_t>(n, 4096);
                c.values.reset(new Value[c.capacity]);
                continue;
            }
            ++current_;
            continue;
        }
        Chunk c;
        c.capacity = std::max<size_t>(n, 4096);
        c.values.reset(new Value[c.capacity]);
        chunks_.push_back(std::move(c));
    }
}

void ValueStack::pop(Value* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = Value();
    Chunk& c = chunks_[current_];
    c.used -= n;
    if (c.used == 0 && current_ > 0) --current_;
}

Engine::Engine(Limits limits) : limits_(limits), meter_(new Meter) {
    meter_->limit = limits_.maxMemory;
    meter_->externalLimit = limits_.maxExternal;
    installStdLib();
}

Engine::~Engine() {
    // Closures that reach themselves through their cells form cycles of counts:
    // emptying every cell breaks them.
    meter_->clearCells();
    globals_.clear();
    functions_.clear();
    meter_->releaseHandles();
    meter_->clearCells();
    meter_->release();
}

void Engine::write(std::string_view text) const {
    if (output_) output_(text);
    else std::fwrite(text.data(), 1, text.size(), stdout);
}

void Engine::fail(const Frame& f, int line, const std::string& message, ErrorClass cls) const {
    countErrorText(message.size());
    throw ScriptError(f.fn->where(line), message, cls);
}

Value Engine::eval(std::string_view source, std::string_view name) {
    RunScope run(*this);
    // A host's evaluation may parse a little past a limit that the values filled;
    // a script's own eval may not.
    Parser parser(source, std::string(name), limits_.maxNesting, stackFloor_, meter_, depth_ == 1 ? (64u << 10) : 0);
    Program program = parser.parse();
    return runMain(program);
}

Value Engine::runMain(const Program& p) {
    const FuncDecl& d = *p.main;
    Value* slots = stack_.push(d.slotCount);
    struct Pop {
        ValueStack& s;
        Value* p;
        size_t n;
        ~Pop() { s.pop(p, n); }
    } pop{stack_, slots, d.slotCount};
    Frame frame{*this, slots, nullptr, &d, Value()};
    return runTopLevel(frame, static_cast<const Block&>(*d.body));
}

Value Engine::call(const Value& function, std::span<const Value> args) {
    RunScope run(*this);
    std::vector<Value> a(args.begin(), args.end());
    return callValue(function, a.data(), a.size(), nullptr, 0);
}

Value Engine::callByName(std::string_view name, std::initializer_list<Value> args) {
    std::string n(name);
    Value fn;
    if (Value* v = findGlobal(n)) fn = *v;
    else if (Object* o = findFunctions(n)) {
        ++o->refs;
        fn = Value::adopt(o);
    } else {
        throw ScriptError("unknown function '" + n + "'");
    }
    return call(fn, std::span<const Value>(args.begin(), args.size()));
}

Value* Engine::findGlobal(const std::string& name) {
    auto it = globals_.find(name);
    return it == globals_.end() ? nullptr : &static_cast<CellObj*>(it->second.object())->value;
}

Value Engine::globalCell(const std::string& name) {
    auto it = globals_.find(name);
    return it == globals_.end() ? Value() : it->second;
}

void Engine::bindGlobal(const std::string& name, Value cell) {
    globals_[name] = std::move(cell);
    ++version_;  // the cached places of that name are gone
}

Object* Engine::findFunctions(const std::string& name) {
    auto it = functions_.find(name);
    return it == functions_.end() ? nullptr : it->second.object();
}

void Engine::setGlobal(const std::string& name, Value v) {
    auto it = globals_.find(name);
    if (it != globals_.end()) {
        static_cast<CellObj*>(it->second.object())->value = std::move(v);
        return;
    }
    globals_.emplace(name, Value::adopt(new CellObj(std::move(v), meter_)));
    ++version_;
}

void Engine::defineGlobal(const std::string& name, Value v) {
    // A declaration makes a new variable: a reference to the old one keeps the old.
    auto it = globals_.find(name);
    if (it != globals_.end() && it->second.useCount() > 1) {
        it->second = Value::adopt(new CellObj(std::move(v), meter_));
        ++version_;
        return;
    }
    setGlobal(name, std::move(v));
}

namespace {

// Among the functions that take a call's arguments equally well, the language
// tries those with fewer parameters that take any value (untyped or Object; a
// native's Value) first, so that a script's typed function comes before a library
// function taking any value; at equal counts a guarded script function before the
// rest.
uint32_t standing(const FunctionObj* f) {
    uint32_t any = 0;
    bool guard = false;
    if (f->type == FunctionObj::Type::Script) {
        const FuncDecl& d = *static_cast<const ScriptFn*>(f)->decl;
        for (const Param& p : d.params) any += p.type.empty() || p.type == "Object";
        guard = d.guard != nullptr;
    } else if (f->type == FunctionObj::Type::Native) {
        auto* nf = static_cast<const NativeFn*>(f);
        for (size_t i = 0; i < nf->arity(); ++i) any += nf->takesAny(i);
    }
    return any << 1 | uint32_t(!guard);
}

}  // namespace

namespace {

// The functions that the language's prelude writes in script with untyped
// parameters and no guard, by name and number of parameters (its forms of
// to_string are guarded). Some of them are natives here, taking any value; some
// (new, and generate_range with an inserter) are not offered at all.
bool preludeFunction(std::string_view name, size_t arity) {
    static const struct {
        std::string_view name;
        size_t arity;
    } kPrelude[] = {
        {"back_inserter", 1}, {"collate", 2},  {"contains", 2},       {"drop", 2},           {"drop_while", 2},
        {"eq", 2},            {"even", 1},     {"filter", 2},         {"find", 2},           {"generate_range", 2},
        {"generate_range", 3}, {"gt", 2},      {"insert_at", 3},      {"join", 2},           {"lt", 2},
        {"map", 2},           {"max", 2},      {"min", 2},            {"new", 1},            {"odd", 1},
        {"print", 1},         {"product", 1},  {"puts", 1},           {"reverse", 1},        {"sum", 1},
        {"take", 2},          {"take_while", 2}, {"zip", 2},          {"zip_with", 3},
    };
    for (const auto& p : kPrelude)
        if (p.arity == arity && p.name == name) return true;
    return false;
}

// Whether a script's definition `d` would stand in the place of `o`, a function of
// the same name: neither has a guard and their parameters have the same types, an
// untyped parameter being of a type of its own. The language refuses it.
bool samePlace(const FuncDecl& d, const FuncDecl& o) {
    return !d.guard && !o.guard && d.constructs == o.constructs && d.params.size() == o.params.size() &&
           std::equal(d.params.begin(), d.params.end(), o.params.begin(),
                      [](const Param& x, const Param& y) { return x.type == y.type; });
}

}  // namespace

void Engine::defineFunction(const std::string& name, Value function) {
    auto* fn = static_cast<FunctionObj*>(function.object());
    if (fn->type == FunctionObj::Type::Script) {
        // refused before anything changes, as the language refuses it, in this
        // evaluation or a later one
        const FuncDecl& d = *static_cast<ScriptFn*>(fn)->decl;
        const bool untyped = std::all_of(d.params.begin(), d.params.end(), [](const Param& p) { return p.type.empty(); });
        bool taken = !d.guard && untyped && d.constructs.empty() && preludeFunction(name, d.params.size());
        if (Object* found = findFunctions(name))
            for (const Value& existing : static_cast<OverloadSet*>(found)->functions) {
                auto* other = static_cast<FunctionObj*>(existing.object());
                if (other->type == FunctionObj::Type::Script && samePlace(d, *static_cast<ScriptFn*>(other)->decl)) taken = true;
            }
        if (taken) throw ScriptError("Function redefined '" + name + "'");
    }
    auto it = functions_.find(name);
    if (it == functions_.end()) {
        it = functions_.emplace(name, Value::adopt(new OverloadSet(name))).first;
        ++version_;
    }
    auto* set = static_cast<OverloadSet*>(it->second.object());
    fn->standing = standing(fn);
    if (fn->type == FunctionObj::Type::Native && static_cast<NativeFn*>(fn)->refParam >= 0) set->passesRefs = true;
    if (fn->type == FunctionObj::Type::Script) {
        for (unsigned i = 0; i < kOpCount; ++i) {
            const Op op = static_cast<Op>(i);
            if (name == opText(op)) scriptOps_ |= operatorBit(op);
            const char* compound = compoundText(op);
            if (compound && name == compound) scriptOps_ |= compoundBit(op);
        }
        if (name == "to_string") scriptText_ = true;
        set->passesRefs = true;
    }
    set->functions.push_back(std::move(function));
}

void Engine::addNative(const std::string& name, Value function) { defineFunction(name, std::move(function)); }

void Engine::addAttribute(const std::string& cls, const std::string& name) {
    auto& attrs = classes_[cls];
    if (std::find(attrs.begin(), attrs.end(), name) == attrs.end()) attrs.push_back(name);
}

Value Engine::newObject(const std::string& cls) {
    auto* o = new DynObj(cls, meter_);
    Value v = Value::adopt(o);
    auto it = classes_.find(cls);
    if (it != classes_.end())
        for (const auto& a : it->second) o->attr(a);
    return v;
}

bool Engine::deleteHandle(const Value& handle) {
    if (handle.kind() != Kind::Handle) return false;
    auto* h = static_cast<HandleObj*>(handle.object());
    if (!h->ptr || h->meter != meter_) return false;
    h->release();
    return true;
}

namespace {

// Pointer of class `from` as class `to`, through the registered relations: upwards
// always, downwards only when the object is of that class. `found` tells whether
// the classes are related at all (a null pointer converts to null).
void* relate(const NativeType* from, void* p, const NativeType* to, bool down, bool& found, int depth = 0) {
    if (from == to) {
        found = true;
        return p;
    }
    if (depth > 16) return nullptr;
    const auto& links = down ? from->derived : from->bases;
    for (const auto& link : links) {
        bool f = false;
        void* q = p ? link.cast(p) : nullptr;
        if (p && !q) continue;  // not of that derived class
        void* r = relate(link.other, q, to, down, f, depth + 1);
        if (f) {
            found = true;
            return r;
        }
    }
    return nullptr;
}

// Across: down to a class that the object really is, then up to `to` (a combo box
// reached as a window, passed where its other base is expected).
void* across(const NativeType* from, void* p, const NativeType* to, bool& found, int depth = 0) {
    if (!p || depth > 16) return nullptr;
    for (const auto& link : from->derived) {
        void* q = link.cast(p);
        if (!q) continue;
        bool f = false;
        void* r = relate(link.other, q, to, false, f);
        if (!f) r = across(link.other, q, to, f, depth + 1);
        if (f) {
            found = true;
            return r;
        }
    }
    return nullptr;
}

}  // namespace

int Engine::nativeFit(const Value& v, const NativeType* want) {
    void* ptr = nullptr;
    const NativeType* type = nullptr;
    switch (v.kind()) {
        case Kind::Native: {
            auto* o = static_cast<NativeObj*>(v.object());
            ptr = o->ptr;
            type = o->type;
            break;
        }
        case Kind::Boxed: {
            auto* o = static_cast<BoxedObj*>(v.object());
            ptr = o->get();
            type = o->type;
            break;
        }
        case Kind::Handle: {
            auto* o = static_cast<HandleObj*>(v.object());
            type = o->type;
            ptr = o->ptr;
            break;
        }
        default: {
            for (const auto& c : want->conversions)
                if (c.fit(*this, v) != NoFit) return ConvertedFit;
            return NoFit;
        }
    }
    if (type == want) return ExactFit;
    bool found = false;
    relate(type, ptr, want, false, found);
    if (found) return RelatedFit;
    relate(type, ptr, want, true, found);
    if (!found) across(type, ptr, want, found);
    return found ? RelatedFit : NoFit;
}

void* Engine::nativePointer(const Value& v, const NativeType* want) {
    void* ptr = nullptr;
    const NativeType* type = nullptr;
    switch (v.kind()) {
        case Kind::Native: {
            auto* o = static_cast<NativeObj*>(v.object());
            ptr = o->ptr;
            type = o->type;
            break;
        }
        case Kind::Boxed: {
            auto* o = static_cast<BoxedObj*>(v.object());
            ptr = o->get();
            type = o->type;
            break;
        }
        case Kind::Handle: {
            auto* o = static_cast<HandleObj*>(v.object());
            if (!o->ptr) throw ScriptError("the " + o->type->name + " was already deleted");
            ptr = o->ptr;
            type = o->type;
            break;
        }
        default: throw ScriptError("a " + typeName(v) + " is no " + want->name);
    }
    bool found = false;
    void* r = relate(type, ptr, want, false, found);
    if (!found) r = relate(type, ptr, want, true, found);
    if (!found) r = across(type, ptr, want, found);
    if (!found) throw ScriptError("a " + type->name + " is no " + want->name);
    return r;
}

Value Engine::convertTo(const Value& v, const NativeType* want) {
    for (const auto& c : want->conversions)
        if (c.fit(*this, v) != NoFit) return c.convert(*this, v);
    throw ScriptError("a " + typeName(v) + " cannot be converted to " + want->name);
}

Value Engine::own(Value v, unsigned depth) {
    switch (v.kind()) {
        case Kind::Vector:
        case Kind::Map:
        case Kind::Boxed:
        case Kind::Dynamic:
            if (v.useCount() == 1 && depth == 0) return v;
            break;
        case Kind::Cell:
            // a variable that a map keeps by reference (insert_ref): the copy takes
            // its value, in a container of its own
            return own(Value(static_cast<CellObj*>(v.object())->value), std::max(depth, 1u));
        default: return v;
    }
    if (depth > limits_.maxNesting) throw ScriptLimitError("value nested too deeply");
    if (v.kind() == Kind::Boxed) return Value::adopt(static_cast<BoxedObj*>(v.object())->clone());
    // a copy reads what it copies: each element, and a map's keys
    if (v.kind() == Kind::Dynamic) {
        // an object is copied when a variable takes it, as the language does
        auto* src = static_cast<DynObj*>(v.object());
        countRead(src->attrs.size() * kElementRead);
        Value result = Value::adopt(new DynObj(src->className, meter_));
        auto* dst = static_cast<DynObj*>(result.object());
        for (const auto& [k, item] : src->attrs) dst->attr(k) = own(item, depth + 1);
        return result;
    }
    if (v.kind() == Kind::Vector) {
        auto* src = static_cast<VectorObj*>(v.object());
        countRead(src->items.size() * kValueCopied);
        auto* dst = new VectorObj(meter_);
        Value result = Value::adopt(dst);
        dst->makeRoom(src->items.size());
        for (const auto& item : src->items) dst->items.push_back(own(item, depth + 1));
        return result;
    }
    auto* src = static_cast<MapObj*>(v.object());
    countRead(src->keyBytes + src->items.size() * kElementRead);
    auto* dst = new MapObj(meter_);
    Value result = Value::adopt(dst);
    for (const auto& [k, item] : src->items) {
        dst->items.emplace_hint(dst->items.end(), k, own(item, depth + 1));
        dst->keyBytes += k.size();
    }
    dst->recount();
    return result;
}

std::string Engine::typeName(const Value& v) const {
    switch (v.kind()) {
        case Kind::Void: return "void";
        case Kind::Bool: return "bool";
        case Kind::Char: return "char";
        case Kind::Int: return "int";
        case Kind::UInt: return "unsigned_int";
        case Kind::Long: return "long";
        case Kind::ULong: return "size_t";
        case Kind::Double: return "double";
        case Kind::String: return "string";
        case Kind::Vector: return "Vector";
        case Kind::Map: return "Map";
        case Kind::Pair: return "Pair";
        case Kind::Function: return "Function";
        case Kind::Native: return static_cast<NativeObj*>(v.object())->type->name;
        case Kind::Boxed: return static_cast<BoxedObj*>(v.object())->type->name;
        case Kind::Handle: return static_cast<HandleObj*>(v.object())->type->name;
        case Kind::Dynamic: return static_cast<DynObj*>(v.object())->className;
        case Kind::Error: return errorClassName(static_cast<ErrorObj*>(v.object())->cls);
        case Kind::Cell: return typeName(static_cast<CellObj*>(v.object())->value);
    }
    return "?";
}

bool Engine::typeMatches(const Value& v, const std::string& type) const {
    std::string name = typeName(v);
    if (name == type) return true;
    if (type == "Object") return true;
    if (v.kind() == Kind::Dynamic && type == "Dynamic_Object") return true;
    if (v.kind() == Kind::Error) return errorClassIs(static_cast<ErrorObj*>(v.object())->cls, type);
    if (v.kind() == Kind::Pair && type == "Map_Pair") return static_cast<PairObj*>(v.object())->first.isString();
    if (v.kind() == Kind::ULong && (type == "unsigned_long" || type == "uint64_t")) return true;
    if (v.kind() == Kind::Long && (type == "long_long" || type == "int64_t")) return true;
    if (v.kind() == Kind::Native || v.kind() == Kind::Boxed || v.kind() == Kind::Handle) {
        for (const auto& [id, t] : types_)
            if (t->name == type) return const_cast<Engine*>(this)->nativeFit(v, t.get()) <= RelatedFit &&
                                        const_cast<Engine*>(this)->nativeFit(v, t.get()) != NoFit;
    }
    return false;
}

namespace {

void appendNumber(std::string& out, const Value& v) {
    char buf[40];
    switch (v.kind()) {
        case Kind::Double:
            // as a standard stream writes it by default: six significant digits
            std::snprintf(buf, sizeof buf, "%g", v.rawDouble());
            break;
        case Kind::ULong: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.rawUInt())); break;
        case Kind::UInt: std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v.rawUInt())); break;
        default: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.rawInt())); break;
    }
    out += buf;
}

// Containers read as the language's to_string writes them: "[1, two]" for a vector,
// "[<a, 1>, <b, 2>]" for a map (its pairs), every element by its own text.
// `written` counts the values written, the work of writing them.
void appendValue(const Engine& e, std::string& out, const Value& v, unsigned depth, uint64_t& written) {
    if (depth > e.limits().maxNesting) throw ScriptLimitError("value nested too deeply to be written");
    ++written;
    if (e.limits().maxMemory != 0 && out.size() > e.limits().maxMemory)
        throw ScriptMemoryError("text of a value beyond the memory limit of the script run");
    switch (v.kind()) {
        case Kind::Void: break;
        case Kind::Bool: out += v.asBool() ? "true" : "false"; break;
        case Kind::Char: out += v.asChar(); break;
        case Kind::String: out += v.asString(); break;
        case Kind::Vector: {
            out += '[';
            bool first = true;
            for (const auto& item : static_cast<VectorObj*>(v.object())->items) {
                if (!first) out += ", ";
                first = false;
                appendValue(e, out, item, depth + 1, written);
            }
            out += ']';
            break;
        }
        case Kind::Map: {
            out += '[';
            bool first = true;
            for (const auto& [k, item] : static_cast<MapObj*>(v.object())->items) {
                if (!first) out += ", ";
                first = false;
                out += '<';
                out += k;
                out += ", ";
                appendValue(e, out, item, depth + 1, written);
                out += '>';
            }
            out += ']';
            break;
        }
        case Kind::Pair: {
            auto* p = static_cast<PairObj*>(v.object());
            out += '<';
            appendValue(e, out, p->first, depth + 1, written);
            out += ", ";
            appendValue(e, out, p->second, depth + 1, written);
            out += '>';
            break;
        }
        case Kind::Dynamic: out += static_cast<DynObj*>(v.object())->className; break;
        case Kind::Function: out += "Function " + static_cast<FunctionObj*>(v.object())->name; break;
        case Kind::Error: out += static_cast<ErrorObj*>(v.object())->message; break;
        case Kind::Cell: appendValue(e, out, static_cast<CellObj*>(v.object())->value, depth + 1, written); break;
        case Kind::Native: {
            auto* o = static_cast<NativeObj*>(v.object());
            if (o->type->text && o->ptr) out += o->type->text(o->ptr);
            else out += e.typeName(v);
            break;
        }
        case Kind::Boxed: {
            auto* o = static_cast<BoxedObj*>(v.object());
            if (o->type->text) out += o->type->text(o->get());
            else out += e.typeName(v);
            break;
        }
        case Kind::Handle: out += e.typeName(v); break;
        default: appendNumber(out, v); break;
    }
}

}  // namespace

std::string Engine::toString(const Value& v) const {
    if (v.isString()) {
        countText(1, v.asString().size());
        return v.asString();
    }
    std::string out;
    uint64_t written = 0;
    appendValue(*this, out, v, 0, written);
    countText(written, out.size());
    return out;
}

void Engine::countText(uint64_t values, size_t bytes) const {
    if (depth_ == 0 || limits_.maxSteps == 0) return;  // the host's own texts, outside any run
    steps_ += values + (bytes >> 10);
    if (steps_ + builtSteps() > limits_.maxSteps) stepLimitReached();
}

std::string Engine::scriptedText(const Value& v, bool own) {
    if (!own) {
        Object* set = findFunctions("to_string");
        if (!set) return toString(v);
        const Value fn = Value::adopt((++set->refs, set));
        Value arg = v;
        const Value r = callValue(fn, &arg, 1, nullptr, 0);
        if (!r.isString()) throw ScriptError("to_string gave a " + typeName(r) + ", not a string");
        return r.asString();
    }
    // Each element's text is a call that may reach the container again (a Map
    // that holds its own variable): bounded as the engine's own texts are.
    if (textDepth_ >= limits_.maxNesting || stackLow()) throw ScriptLimitError("value nested too deeply to be written");
    ++textDepth_;
    struct Leave {
        unsigned& depth;
        ~Leave() { --depth; }
    } leave{textDepth_};
    std::string out;
    uint64_t written = 1;
    auto add = [&](const Value& item) {
        ++written;
        out += scriptedText(entryValue(item), false);
        if (limits_.maxMemory != 0 && out.size() > limits_.maxMemory)
            throw ScriptMemoryError("text of a value beyond the memory limit of the script run");
    };
    // the elements are held while their calls run: a call may change the container
    auto list = [&](const std::vector<Value>& items) {
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            add(items[i]);
        }
        out += ']';
    };
    if (const Range* r = rangeOf(*this, v)) {
        list(rangeElements(*this, *r));
        countText(written, out.size());
        return out;
    }
    switch (v.kind()) {
        case Kind::Vector: {
            const auto& items = static_cast<VectorObj*>(v.object())->items;
            countRead(items.size() * kValueCopied);
            list(std::vector<Value>(items));
            break;
        }
        case Kind::Map: {
            // its elements are its pairs, each written by the to_string that takes a pair
            const auto& m = *static_cast<MapObj*>(v.object());
            countRead(m.keyBytes + m.items.size() * kElementRead);
            std::vector<Value> pairs;
            for (const auto& [k, item] : m.items) pairs.push_back(Value::adopt(new PairObj(string(k), entryValue(item), meter_)));
            list(pairs);
            break;
        }
        case Kind::Pair: {
            auto* p = static_cast<PairObj*>(v.object());
            const Value first = p->first, second = p->second;
            out += '<';
            add(first);
            out += ", ";
            add(second);
            out += '>';
            break;
        }
        default: return toString(v);
    }
    countText(written, out.size());
    return out;
}

// The error paths of a call build texts: kept out of line, so that the frames of
// the calls that recursion stacks up stay small.
[[noreturn, gnu::noinline]] void Engine::callFailed(const Value& function, const Value* args, size_t n,
                                                    const Frame* caller, int line, int why) const {
    std::string msg;
    if (why == 0) {
        msg = "a " + typeName(function) + " is not a function";
    } else {
        const std::string& name = static_cast<FunctionObj*>(function.object())->name;
        countRead(n * kElementRead);  // each argument's type written
        std::string list = "(";
        for (size_t i = 0; i < n; ++i) list += (i ? ", " : "") + typeName(args[i]);
        list += ")";
        msg = why == 1 ? "no function '" + name + "' takes " + list
                       : "the call of '" + name + "' with " + list + " fits more than one function";
    }
    if (caller) fail(*caller, line, msg);
    throw ScriptError(msg);
}

namespace {

// The number types that a script function's parameter may name.
bool numberKind(std::string_view type, Kind& kind) {
    static const struct {
        std::string_view name;
        Kind kind;
    } kNumbers[] = {{"int", Kind::Int},           {"double", Kind::Double},       {"char", Kind::Char},
                    {"unsigned_int", Kind::UInt}, {"long", Kind::Long},           {"long_long", Kind::Long},
                    {"int64_t", Kind::Long},      {"size_t", Kind::ULong},        {"unsigned_long", Kind::ULong},
                    {"uint64_t", Kind::ULong}};
    for (const auto& n : kNumbers)
        if (n.name == type) {
            kind = n.kind;
            return true;
        }
    return false;
}

// How an argument fits a typed parameter of a script function: by its type (or a
// base), or as a number that the language converts to the number type the
// parameter names, which counts as a conversion when the call picks a function.
int paramFit(const Engine& e, const Value& v, const std::string& type) {
    if (e.typeMatches(v, type)) return ExactFit;
    Kind kind;
    return v.isNumber() && numberKind(type, kind) ? ConvertedFit : NoFit;
}

}  // namespace

int Engine::fitOf(const FunctionObj* f, Value* args, size_t n) {
    if (f->type == FunctionObj::Type::Script) {
        const FuncDecl& d = *static_cast<const ScriptFn*>(f)->decl;
        if (d.params.size() != n) return NoFit;
        int fit = ExactFit;
        for (size_t i = 0; i < n; ++i) {
            if (d.params[i].type.empty()) continue;
            const int arg = paramFit(*this, args[i], d.params[i].type);
            if (arg == NoFit) return NoFit;
            fit = std::max(fit, arg);
        }
        return fit;
    }
    if (f->type != FunctionObj::Type::Native) return NoFit;
    auto* nf = static_cast<const NativeFn*>(f);
    if (nf->arity() != n) return NoFit;
    int fit = ExactFit;
    for (size_t i = 0; i < n; ++i) {
        int arg = nf->fits[i](*this, args[i], nf->types[i]);
        if (arg == NoFit) return NoFit;
        fit = std::max(fit, arg);
    }
    return fit;
}

// The next function of `set` that a call tries among those that take the
// arguments at `level`: by their standing, then in the order of definition.
// `rank` is the place of the one tried before (0 before the first) and becomes
// that of the one returned; npos when none is left.
inline size_t Engine::nextCandidate(const OverloadSet& set, Value* args, size_t n, int level,
                                    bool scriptsOnly, uint64_t& rank) {
    uint64_t best = UINT64_MAX;
    for (size_t c = 0; c < set.functions.size(); ++c) {
        auto* f = static_cast<const FunctionObj*>(set.functions[c].object());
        if (scriptsOnly && f->type != FunctionObj::Type::Script) continue;
        const uint64_t place = (uint64_t(f->standing) << 32 | c) + 1;
        // the place first: the fit costs more, and only one that would come next needs it
        if (place <= rank || place >= best || fitOf(f, args, n) != level) continue;
        best = place;
    }
    if (best == UINT64_MAX) return std::string::npos;
    rank = best;
    return static_cast<size_t>((best - 1) & 0xffffffffu);
}

Value Engine::callValue(const Value& function, Value* args, size_t n, const Frame* caller, int line,
                        const Value* refs) {
    if (!function.isFunction()) callFailed(function, args, n, caller, line, 0);
    auto* fo = static_cast<FunctionObj*>(function.object());
    switch (fo->type) {
        case FunctionObj::Type::Script: {
            bool matched = false;
            Value r = callScript(*static_cast<ScriptFn*>(fo), args, n, matched, refs, true);
            if (!matched) callFailed(function, args, n, caller, line, 1);
            return r;
        }
        case FunctionObj::Type::Native: {
            auto* nf = static_cast<NativeFn*>(fo);
            if (fitOf(nf, args, n) == NoFit) callFailed(function, args, n, caller, line, 1);
            return callNative(*nf, args, n, caller, line, refs);
        }
        case FunctionObj::Type::Overloads: break;
    }
    return callOverloads(function, args, n, caller, line, refs);
}

// Exact fits first, then fits through base classes, each in the order of
// nextCandidate; then fits through conversions: a native when it alone fits that
// way, else the script functions in that order (a guard may still refuse).
Value Engine::callOverloads(const Value& function, Value* args, size_t n, const Frame* caller, int line,
                            const Value* refs) {
    auto* set = static_cast<OverloadSet*>(function.object());
    for (int level : {ExactFit, RelatedFit}) {
        uint64_t rank = 0;
        for (size_t c; (c = nextCandidate(*set, args, n, level, false, rank)) != std::string::npos;) {
            Value keep = set->functions[c];  // a call may redefine the function
            auto* f = static_cast<FunctionObj*>(keep.object());
            if (f->type == FunctionObj::Type::Script) {
                bool matched = false;
                Value r = callScript(*static_cast<ScriptFn*>(f), args, n, matched, refs, false);
                if (matched) return r;
                continue;  // its guard refused the arguments
            }
            return callNative(*static_cast<NativeFn*>(f), args, n, caller, line, refs);
        }
    }
    size_t converted = 0, which = 0;
    for (size_t c = 0; c < set->functions.size(); ++c) {
        auto* f = static_cast<FunctionObj*>(set->functions[c].object());
        if (f->type == FunctionObj::Type::Native && fitOf(f, args, n) == ConvertedFit) {
            ++converted;
            which = c;
        }
    }
    if (converted == 1) {
        Value keep = set->functions[which];
        return callNative(*static_cast<NativeFn*>(keep.object()), args, n, caller, line, refs);
    }
    uint64_t rank = 0;
    for (size_t c; (c = nextCandidate(*set, args, n, ConvertedFit, true, rank)) != std::string::npos;) {
        Value keep = set->functions[c];
        bool matched = false;
        Value r = callScript(*static_cast<ScriptFn*>(keep.object()), args, n, matched, refs, true);
        if (matched) return r;
    }
    callFailed(function, args, n, caller, line, converted > 1 ? 2 : 1);
}

bool Engine::callOperator(const char* name, Value& a, Value& b, const Frame* caller, int line, Value& out,
                          bool converting, const Value* refs) {
    Object* found = findFunctions(name);
    if (!found) return false;
    Value set(Value::adopt((++found->refs, found)));  // a call may redefine the operator
    Value args[2] = {a, b};
    auto& functions = static_cast<OverloadSet*>(found)->functions;
    uint64_t rank = 0;
    for (size_t c; (c = nextCandidate(*static_cast<OverloadSet*>(found), args, 2, converting ? ConvertedFit : ExactFit,
                                      true, rank)) != std::string::npos;) {
        Value keep = functions[c];
        bool matched = false;
        try {
            out = callScript(*static_cast<ScriptFn*>(keep.object()), args, 2, matched, refs, converting);
        } catch (const ScriptLimitError&) {
            throw;
        } catch (const ScriptThrow&) {
            throw;
        } catch (const ScriptError& e) {
            if (e.located() || !caller) throw;
            fail(*caller, line, e.message());
        }
        if (matched) return true;
    }
    return false;
}

[[noreturn, gnu::noinline]] void Engine::stepLimitReached() const {
    throw ScriptLimitError("step limit of " + std::to_string(limits_.maxSteps) + " steps of the script run reached");
}

[[noreturn, gnu::noinline]] void Engine::callTooDeep(const FuncDecl& d) const {
    if (limits_.maxCallDepth != 0 && depth_ >= limits_.maxCallDepth)
        throw ScriptLimitError("recursion limit of " + std::to_string(limits_.maxCallDepth) + " calls reached in '" + d.name + "'");
    throw ScriptLimitError("recursion too deep in '" + d.name + "' (the native stack is used up)");
}

Value Engine::callScript(const ScriptFn& fn, Value* args, size_t n, bool& matched, const Value* refs, bool convert) {
    const FuncDecl& d = *fn.decl;
    matched = false;
    if (d.params.size() != n) return Value();
    bool converting = false;
    for (size_t i = 0; i < n; ++i) {
        if (d.params[i].type.empty()) continue;
        const int fit = paramFit(*this, args[i], d.params[i].type);
        if (fit == NoFit || (fit == ConvertedFit && !convert)) return Value();
        converting = converting || fit == ConvertedFit;
    }
    if ((limits_.maxCallDepth != 0 && depth_ >= limits_.maxCallDepth) || stackLow()) callTooDeep(d);
    step();
    ++depth_;
    Value* slots = stack_.push(d.slotCount);
    struct Pop {
        Engine& e;
        Value* p;
        size_t n;
        ~Pop() {
            e.stack_.pop(p, n);
            --e.depth_;
        }
    } pop{*this, slots, d.slotCount};
    for (size_t i = 0; i < n; ++i) {
        Kind number;
        if (converting && !d.params[i].type.empty() && !typeMatches(args[i], d.params[i].type) &&
            numberKind(d.params[i].type, number)) {
            // a converted number is a value of its own, not the caller's variable
            Value c = convertNumber(args[i], number);
            slots[i] = d.captured[i] ? Value::adopt(new CellObj(std::move(c), meter_)) : std::move(c);
        } else if (refs && refs[i].kind() == Kind::Cell) {
            slots[i] = refs[i];
        } else {
            slots[i] = d.captured[i] ? Value::adopt(new CellObj(args[i], meter_)) : args[i];
        }
    }
    Value object;
    if (!d.constructs.empty()) {
        // a constructor: `this` is a new object of its class, and the call gives it
        object = newObject(d.constructs);
        slots[d.thisSlot] = d.captured[d.thisSlot] ? Value::adopt(new CellObj(object, meter_)) : object;
    }
    Frame frame{*this, slots, fn.captures.data(), &d, Value()};
    if (d.guard) {
        Value g = d.guard->eval(frame);
        if (!g.isBool() || !g.asBool()) return Value();
    }
    matched = true;
    // A parameter that is the caller's variable needs no second hold on its value:
    // a string appended to in the body then grows in place.
    if (refs)
        for (size_t i = 0; i < n; ++i)
            if (refs[i].kind() == Kind::Cell && slots[i].isObject() && slots[i].object() == refs[i].object()) args[i] = Value();
    d.body->exec(frame);
    if (!d.constructs.empty()) return object;
    return std::move(frame.ret);
}

Value Engine::callNative(NativeFn& fn, Value* args, size_t n, const Frame* caller, int line, const Value* refs) {
    auto where = [&] { return caller ? caller->fn->where(line) : std::string(); };
    if (refs && fn.refParam >= 0 && static_cast<size_t>(fn.refParam) < n && refs[fn.refParam].kind() == Kind::Cell)
        args[fn.refParam] = refs[fn.refParam];
    try {
        return fn.invoke(*this, args);
    } catch (const ScriptLimitError& e) {
        if (e.located()) throw;
        throw ScriptLimitError(where(), e.message());
    } catch (const ScriptThrow&) {
        throw;
    } catch (const ScriptError& e) {
        if (e.located()) throw;
        countErrorText(e.message().size());
        if (e.message().compare(0, fn.name.size(), fn.name) == 0) throw ScriptError(where(), e.message(), e.errorClass());
        throw ScriptError(where(), fn.name + ": " + e.message(), e.errorClass());
    } catch (const std::bad_alloc&) {
        throw ScriptLimitError(where(), fn.name + ": out of memory");
    } catch (const std::exception& e) {
        // a host's native may quote what the script gave it (a name, a path)
        countErrorText(std::strlen(e.what()));
        throw ScriptError(where(), fn.name + ": " + e.what(), errorClassOf(e));
    } catch (...) {
        // a native that throws something else still fails only the script
        throw ScriptError(where(), fn.name + ": unknown exception");
    }
}

}  // namespace script
