#pragma once
// Values of the script language.
//
// A Value is two words: a kind and either a scalar or a pointer to a reference-counted
// heap object. Strings are shared copy-on-write; vectors and maps are shared by
// reference while they travel (arguments, results, elements) and copied when a
// variable takes them (`var a = b`, `a = b`), so each variable owns its container.
// Reference counts are not atomic: an engine and its values belong to one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace script {

class Engine;
struct NativeType;

enum class Kind : uint8_t {
    Void,
    Bool,
    Char,
    Int,     // 32-bit signed
    UInt,    // 32-bit unsigned
    Long,    // 64-bit signed
    ULong,   // 64-bit unsigned (size_t)
    Double,
    String,
    Vector,
    Map,
    Pair,
    Function,
    Native,  // a borrowed pointer to a native object (may be null)
    Boxed,   // a native object owned by the value
    Handle,  // a native object owned by the engine's handle table
    Dynamic, // an object of a class the script declared
    Error,   // runtime_error
    Cell,    // a variable shared with a closure (never seen by scripts)
};

// Live bytes of one engine's strings and containers, so that a script cannot grow
// them past the engine's limit. Objects keep the meter alive by reference count:
// values handed to the host may outlive the engine.
struct Meter {
    size_t used = 0;
    size_t limit = 0;
    // Text that natives read from files the user chose: not the script's own
    // growth, so it has an allowance of its own.
    size_t external = 0;
    size_t externalLimit = 0;
    uint32_t refs = 1;
    // Bytes ever charged: the work of building values, which the engine counts
    // as steps so that a run that copies large values reaches its step bound soon.
    uint64_t built = 0;
    struct CellObj* cells = nullptr;  // every live cell of the engine
    struct DynObj* objects = nullptr;  // every live script object of the engine
    struct HandleObj* handles = nullptr;  // every handle whose native object lives
    // Empties every cell and script object: closures and objects may reach
    // themselves, and their counts alone would never free them.
    void clearCells();
    // Deletes the native object of every handle: the engine ends, and values that
    // the host still holds find them deleted.
    void releaseHandles();
    void add(size_t n);  // throws ScriptLimitError past the limit
    void sub(size_t n) { used -= n; }
    void retain() { ++refs; }
    void release() {
        if (--refs == 0) delete this;
    }
};

// Charges `n` bytes to a meter (null: none) and keeps it alive; a limit error gives
// everything back before it leaves. `refund` undoes a charge.
void charge(Meter* m, size_t n);
void refund(Meter* m, size_t n);

struct Object {
    uint32_t refs = 1;
    Kind kind;
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
};

// Frees an object whose count reached zero; nested containers are freed by a loop,
// not by recursion, so a deeply nested value cannot exhaust the stack.
void destroyObject(Object* o);

class Value {
public:
    Value() : kind_(Kind::Void) { u_.i = 0; }
    Value(bool b) : kind_(Kind::Bool) { u_.i = 0; u_.b = b; }
    Value(int v) : kind_(Kind::Int) { u_.i = v; }
    Value(unsigned v) : kind_(Kind::UInt) { u_.i = v; }
    Value(long v) : kind_(Kind::Long) { u_.i = v; }
    Value(long long v) : kind_(Kind::Long) { u_.i = v; }
    Value(unsigned long v) : kind_(Kind::ULong) { u_.u = v; }
    Value(unsigned long long v) : kind_(Kind::ULong) { u_.u = v; }
    Value(double v) : kind_(Kind::Double) { u_.d = v; }
    Value(const char* s);
    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    static Value character(char c) {
        Value v;
        v.kind_ = Kind::Char;
        v.u_.i = static_cast<unsigned char>(c);
        return v;
    }
    // Takes over one reference of `o`.
    static Value adopt(Object* o) {
        Value v;
        v.kind_ = o->kind;
        v.u_.o = o;
        return v;
    }

    Value(const Value& other) : kind_(other.kind_), u_(other.u_) {
        if (isObject()) ++u_.o->refs;
    }
    Value(Value&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.kind_ = Kind::Void; }
    Value& operator=(const Value& other) {
        if (this != &other) {
            // read `other` before the old value goes: it may live inside it
            Kind k = other.kind_;
            auto u = other.u_;
            if (other.isObject()) ++u.o->refs;
            drop();
            kind_ = k;
            u_ = u;
        }
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            Kind k = other.kind_;
            auto u = other.u_;
            other.kind_ = Kind::Void;
            drop();
            kind_ = k;
            u_ = u;
        }
        return *this;
    }
    ~Value() { drop(); }

    Kind kind() const { return kind_; }
    bool isObject() const { return kind_ >= Kind::String; }
    bool isVoid() const { return kind_ == Kind::Void; }
    bool isBool() const { return kind_ == Kind::Bool; }
    bool isString() const { return kind_ == Kind::String; }
    bool isNumber() const { return kind_ >= Kind::Char && kind_ <= Kind::Double; }
    bool isFunction() const { return kind_ == Kind::Function; }

    bool asBool() const { return u_.b; }
    char asChar() const { return static_cast<char>(u_.i); }
    int64_t rawInt() const { return u_.i; }
    uint64_t rawUInt() const { return u_.u; }
    double rawDouble() const { return u_.d; }
    Object* object() const { return u_.o; }
    uint32_t useCount() const { return isObject() ? u_.o->refs : 0; }

    const std::string& asString() const;  // kind String only
    // Number conversions with C++ semantics; doubles out of range are an error.
    int64_t toInt64() const;
    uint64_t toUInt64() const;
    double toDouble() const;

private:
    void drop() {
        if (isObject() && --u_.o->refs == 0) destroyObject(u_.o);
    }
    Kind kind_;
    union {
        bool b;
        int64_t i;
        uint64_t u;
        double d;
        Object* o;
    } u_;
};

// A number as the number type `kind`, as C++ converts it (a double to an integer
// truncates toward zero); a double beyond the integer range is an error.
Value convertNumber(const Value& v, Kind kind);

struct StringObj : Object {
    std::string s;
    Meter* meter = nullptr;
    size_t counted = 0;
    bool external = false;  // counted in the meter's external allowance; never grown in place
    explicit StringObj(std::string v, Meter* m = nullptr, bool externalText = false);
    ~StringObj() override;
    void recount();  // after a change of `s`
};

struct VectorObj : Object {
    std::vector<Value> items;
    Meter* meter = nullptr;
    size_t counted = 0;
    explicit VectorObj(Meter* m);
    ~VectorObj() override;
    void recount();
    // Room for `more` elements, refused (catchably) before anything grows when it
    // would pass the limit.
    void makeRoom(size_t more);
};

struct MapObj : Object {
    std::map<std::string, Value, std::less<>> items;
    Meter* meter = nullptr;
    size_t counted = 0;
    size_t keyBytes = 0;
    explicit MapObj(Meter* m);
    ~MapObj() override;
    void recount();
};

struct PairObj : Object {
    Value first, second;
    Meter* meter;
    PairObj(Value a, Value b, Meter* m) : Object(Kind::Pair), first(std::move(a)), second(std::move(b)), meter(m) {
        charge(meter, sizeof(PairObj));
    }
    ~PairObj() override { refund(meter, sizeof(PairObj)); }
};

// The classes of errors as scripts name them in `catch (out_of_range e)`: the
// standard exceptions and the engine's own two, each under its base.
enum class ErrorClass : uint8_t {
    Exception,
    LogicError,       // : Exception
    InvalidArgument,  // : LogicError
    DomainError,      // : LogicError
    LengthError,      // : LogicError
    OutOfRange,       // : LogicError
    RuntimeError,     // : Exception
    RangeError,       // : RuntimeError
    OverflowError,    // : RuntimeError
    UnderflowError,   // : RuntimeError
    EvalError,        // : RuntimeError; what the engine refuses (names, types, calls, syntax)
    ArithmeticError,  // : RuntimeError; division by zero
};
const char* errorClassName(ErrorClass c);
// Whether an error of class `c` is caught by a catch of the type named `type`.
bool errorClassIs(ErrorClass c, std::string_view type);

struct ErrorObj : Object {
    std::string message;
    Meter* meter;
    ErrorClass cls;
    ErrorObj(std::string text, Meter* m, ErrorClass c = ErrorClass::RuntimeError)
        : Object(Kind::Error), message(std::move(text)), meter(m), cls(c) {
        charge(meter, sizeof(ErrorObj) + message.size());
    }
    ~ErrorObj() override { refund(meter, sizeof(ErrorObj) + message.size()); }
};

struct CellObj : Object {
    Value value;
    Meter* meter;  // the engine clears every cell when it ends: closures may form cycles
    size_t counted = 0;  // charged to the meter: the cell of an element (elementCell)
    CellObj* prev = nullptr;
    CellObj* next = nullptr;
    CellObj(Value v, Meter* m);
    ~CellObj() override;
};

// The cell an element becomes (a vector's item, a map's entry, an object's
// attribute) when a reference to it is taken: a parameter, a loop variable or
// `var &r = v[0]`. The element stays that cell, so a write through the container or
// through the reference is seen by both, and a reference outlives the container's
// letting go of the element (a cleared or grown vector) as a value of its own.
// Whatever reads an element reads through its cell (entryValue).
// `spare`, when it holds a cell that nothing else holds, is used instead of a new
// one: a walk lends each element in turn.
Value elementCell(Value& element, Meter* m, Value* spare = nullptr);
// Makes an element that is a cell nobody else holds a plain value again, once the
// reference is gone; `spare`, when given, keeps the cell for the next element.
void unshareElement(Value& element, Value* spare = nullptr);

// An object of a script class: its attributes by name. Objects are shared while
// they travel (arguments, results) and copied when a variable takes one, as the
// language copies on assignment.
struct DynObj : Object {
    std::string className;
    std::map<std::string, Value, std::less<>> attrs;
    Meter* meter;
    size_t counted = 0;
    DynObj* prev = nullptr;
    DynObj* next = nullptr;
    DynObj(std::string cls, Meter* m);
    ~DynObj() override;
    Value& attr(const std::string& name);  // adds the attribute when it is new
};

// A native object reached through a pointer that the host owns.
struct NativeObj : Object {
    void* ptr;
    const NativeType* type;
    NativeObj(void* p, const NativeType* t) : Object(Kind::Native), ptr(p), type(t) {}
};

// A native object held by value (for example a string class of a toolkit).
struct BoxedObj : Object {
    const NativeType* type;
    Meter* meter = nullptr;
    size_t counted = 0;
    explicit BoxedObj(const NativeType* t) : Object(Kind::Boxed), type(t) {}
    ~BoxedObj() override { refund(meter, counted); }
    virtual void* get() = 0;
    virtual BoxedObj* clone() const = 0;
};

// What a native value held by a script costs: its size, and what it holds beyond
// that: the bytes a class says by heldBytes() (a copy of a text it works on), or
// for a string-like class (one with size()) its characters.
template <class T>
size_t footprint(const T& v) {
    if constexpr (requires { v.heldBytes(); }) return sizeof(T) + static_cast<size_t>(v.heldBytes());
    else if constexpr (requires { v.size(); }) return sizeof(T) + static_cast<size_t>(v.size()) * 4;
    else return sizeof(T);
}

template <class T>
struct BoxedValue : BoxedObj {
    T value;
    BoxedValue(const NativeType* t, T v, Meter* m) : BoxedObj(t), value(std::move(v)) {
        charge(m, footprint(value));
        meter = m;
        counted = meter ? footprint(value) : 0;
    }
    void* get() override { return &value; }
    BoxedObj* clone() const override { return new BoxedValue<T>(type, value, meter); }
};

// A native object that the engine owns for the script (Engine::newHandle), shared
// by every value that refers to it. The object goes when the script deletes it,
// when no value refers to it any more, or when the engine ends, whichever comes
// first; a handle whose object went is found out, not followed. Until then the
// object counts against the engine's memory limit with its footprint: it lives
// across runs, and a script that keeps handles must not hold more through them
// than it may hold in strings and containers.
struct HandleObj : Object {
    const NativeType* type;
    void* ptr = nullptr;  // null once the object went
    void (*destroy)(void*) = nullptr;
    Meter* meter;  // null once the object went
    size_t counted;
    HandleObj* prev = nullptr;  // the meter's list of live handles
    HandleObj* next = nullptr;
    // Charges `bytes` (refused past the limit, before anything is held); the
    // object is given afterwards with hold.
    HandleObj(const NativeType* t, Meter* m, size_t bytes);
    ~HandleObj() override { release(); }
    void hold(void* object, void (*deleter)(void*)) {
        ptr = object;
        destroy = deleter;
    }
    // Gives back the charge and deletes the object; nothing once they went.
    void release();
};

}  // namespace script
