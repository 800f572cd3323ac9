/*
 * Implements values, numeric conversions, error classes and the memory accounting of heap objects.
 * Each metered object charges a shared Meter for its bytes when built or grown and gives them back
 * when destroyed. A charge the limit refuses is undone and turned into a ScriptMemoryError, which
 * scripts may catch. Cells, dynamic objects and handles are linked into lists on their meter, so
 * that clearCells and releaseHandles can reach every live one. destroyObject queues deletions made
 * while another object is being deleted, so freeing a long chain does not recurse.
 */
#include "script/Value.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "script/ScriptError.h"

namespace script {

namespace {
// Bookkeeping overhead counted per object on top of its contents.
constexpr size_t kObjectCost = 48;
// Charged per map entry and per attribute of a DynObj, on top of the key bytes.
constexpr size_t kMapEntryCost = 64;

// Set only while a destroyObject call on this thread is deleting objects.
thread_local std::vector<Object*>* pendingObjects = nullptr;
}  // namespace

// On success the meter stays retained: the caller owns that retain, and refund gives it back. On
// refusal both the bytes and the retain are undone before ScriptMemoryError is thrown.
void charge(Meter* m, size_t n) {
    if (!m) return;
    m->retain();
    try {
        m->add(n);
    } catch (const ScriptLimitError& e) {
        // refused before the object exists: the run stays within its limit
        m->sub(n);
        m->release();
        throw ScriptMemoryError(e.message());
    }
}

void refund(Meter* m, size_t n) {
    if (!m) return;
    m->sub(n);
    m->release();
}

// `built` only grows, as a total of work, while `used` is what is live now. The bytes are added
// before the test, so a caller that catches the error must subtract them again. A limit of 0 means
// no limit.
void Meter::add(size_t n) {
    used += n;
    built += n;
    if (limit != 0 && used > limit)
        throw ScriptLimitError("memory limit of the script run reached (" + std::to_string(limit) + " bytes)");
}

// A nested call only queues its object. The outermost call deletes them one at a time, so nesting
// depth stays constant however deep the chain of owned objects is.
void destroyObject(Object* o) {
    if (pendingObjects) {
        pendingObjects->push_back(o);
        return;
    }
    std::vector<Object*> pending;
    pendingObjects = &pending;
    delete o;
    while (!pending.empty()) {
        Object* next = pending.back();
        pending.pop_back();
        delete next;
    }
    pendingObjects = nullptr;
}

namespace {

struct ErrorClassInfo {
    const char* name;
    ErrorClass base;  // itself for the root
};

// Indexed by the numeric value of ErrorClass; `base` gives the parent class. The static_assert
// checks only the count of entries.
constexpr ErrorClassInfo kErrorClasses[] = {
    {"exception", ErrorClass::Exception},
    {"logic_error", ErrorClass::Exception},
    {"invalid_argument", ErrorClass::LogicError},
    {"domain_error", ErrorClass::LogicError},
    {"length_error", ErrorClass::LogicError},
    {"out_of_range", ErrorClass::LogicError},
    {"runtime_error", ErrorClass::Exception},
    {"range_error", ErrorClass::RuntimeError},
    {"overflow_error", ErrorClass::RuntimeError},
    {"underflow_error", ErrorClass::RuntimeError},
    {"eval_error", ErrorClass::RuntimeError},
    {"arithmetic_error", ErrorClass::RuntimeError},
};
static_assert(std::size(kErrorClasses) == static_cast<size_t>(ErrorClass::ArithmeticError) + 1);

}  // namespace

const char* errorClassName(ErrorClass c) { return kErrorClasses[static_cast<size_t>(c)].name; }

// Walks up the bases until the root, which is its own base. Example: OutOfRange matches
// "logic_error" on the second step, but not "runtime_error", since the walk ends at "exception".
bool errorClassIs(ErrorClass c, std::string_view type) {
    while (true) {
        if (type == errorClassName(c)) return true;
        ErrorClass base = kErrorClasses[static_cast<size_t>(c)].base;
        if (base == c) return false;
        c = base;
    }
}

// ScriptError derives from runtime_error, and each specific standard error derives from
// logic_error or runtime_error, so the parents are tested last.
ErrorClass errorClassOf(const std::exception& e) {
    // most derived first
    if (auto* s = dynamic_cast<const ScriptError*>(&e)) return s->errorClass();
    if (dynamic_cast<const std::invalid_argument*>(&e)) return ErrorClass::InvalidArgument;
    if (dynamic_cast<const std::domain_error*>(&e)) return ErrorClass::DomainError;
    if (dynamic_cast<const std::length_error*>(&e)) return ErrorClass::LengthError;
    if (dynamic_cast<const std::out_of_range*>(&e)) return ErrorClass::OutOfRange;
    if (dynamic_cast<const std::logic_error*>(&e)) return ErrorClass::LogicError;
    if (dynamic_cast<const std::range_error*>(&e)) return ErrorClass::RangeError;
    if (dynamic_cast<const std::overflow_error*>(&e)) return ErrorClass::OverflowError;
    if (dynamic_cast<const std::underflow_error*>(&e)) return ErrorClass::UnderflowError;
    if (dynamic_cast<const std::runtime_error*>(&e)) return ErrorClass::RuntimeError;
    return ErrorClass::Exception;
}

Value::Value(const char* s) : Value(std::string(s)) {}

Value::Value(std::string s) : kind_(Kind::String) { u_.o = new StringObj(std::move(s)); }

const std::string& Value::asString() const { return static_cast<StringObj*>(u_.o)->s; }

// A NaN fails both comparisons and throws. A value in range is truncated toward zero, so 2.9 gives
// 2 and -2.9 gives -2.
int64_t Value::toInt64() const {
    switch (kind_) {
        case Kind::Double: {
            double d = u_.d;
            if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0))
                throw ScriptError("number " + std::to_string(d) + " is out of the integer range");
            return static_cast<int64_t>(d);
        }
        case Kind::Bool: return u_.b ? 1 : 0;
        default: return u_.i;
    }
}

// Negative doubles wrap through int64: -1.0 becomes 2^64 - 1, which is how a script's -1 arrives
// as npos. 2^64 and above, and NaN, throw.
uint64_t Value::toUInt64() const {
    if (kind_ == Kind::Double) {
        double d = u_.d;
        if (d < 0) return static_cast<uint64_t>(toInt64());
        if (!(d < 18446744073709551616.0))
            throw ScriptError("number " + std::to_string(d) + " is out of the integer range");
        return static_cast<uint64_t>(d);
    }
    return static_cast<uint64_t>(toInt64());
}

double Value::toDouble() const {
    switch (kind_) {
        case Kind::Double: return u_.d;
        case Kind::ULong: return static_cast<double>(u_.u);
        case Kind::Bool: return u_.b ? 1 : 0;
        default: return static_cast<double>(u_.i);
    }
}

// Each integer kind is reached through a 64-bit conversion and then narrowed by a static_cast. Any
// other requested kind gives a double.
Value convertNumber(const Value& v, Kind kind) {
    switch (kind) {
        case Kind::Char: return Value::character(static_cast<char>(v.toInt64()));
        case Kind::Int: return Value(static_cast<int>(v.toInt64()));
        case Kind::UInt: return Value(static_cast<unsigned>(v.toUInt64()));
        case Kind::Long: return Value(static_cast<long>(v.toInt64()));
        case Kind::ULong: return Value(static_cast<unsigned long>(v.toUInt64()));
        default: return Value(v.toDouble());
    }
}

// External text is counted against externalLimit in its own counter and never in `used`. The test
// is written so that it cannot overflow. Example: limit 1000, external 900, counted 150 gives 900
// > 850, so the text is refused and the retain is released.
StringObj::StringObj(std::string v, Meter* m, bool externalText)
    : Object(Kind::String), s(std::move(v)), meter(m), external(externalText) {
    if (!meter) return;
    meter->retain();
    counted = s.capacity() + kObjectCost;
    if (external) {
        if (meter->externalLimit != 0 &&
            (counted > meter->externalLimit || meter->external > meter->externalLimit - counted)) {
            meter->release();
            throw ScriptMemoryError("text of " + std::to_string(s.size()) + " bytes beyond the allowance of " +
                                    std::to_string(meter->externalLimit) + " bytes for file data");
        }
        meter->external += counted;
        return;
    }
    try {
        meter->add(counted);
    } catch (const ScriptLimitError& e) {
        meter->sub(counted);
        meter->release();
        throw ScriptMemoryError(e.message());
    }
}

// Returns exactly `counted` to the same counter the constructor charged.
StringObj::~StringObj() {
    if (!meter) return;
    if (external) meter->external -= counted;
    else meter->sub(counted);
    meter->release();
}

// Growth past the limit makes add throw ScriptLimitError, which scripts cannot catch. `counted` is
// already updated at that point, matching what `used` holds.
void StringObj::recount() {
    if (!meter || external) return;
    size_t now = s.capacity() + kObjectCost;
    const size_t before = counted;
    counted = now;
    // only growth counts as work: a string grown in place costs its new bytes
    if (now >= before) meter->add(now - before);
    else meter->sub(before - now);
}

VectorObj::VectorObj(Meter* m) : Object(Kind::Vector), meter(m) {
    if (meter) {
        meter->retain();
        counted = kObjectCost;
        try {
            meter->add(counted);
        } catch (const ScriptLimitError& e) {
            // the destructor does not run for an object whose constructor failed
            meter->sub(counted);
            meter->release();
            throw ScriptMemoryError(e.message());
        }
    }
}

VectorObj::~VectorObj() {
    if (meter) {
        meter->sub(counted);
        meter->release();
    }
}

void VectorObj::recount() {
    if (!meter) return;
    // Capacity is charged, not size, because reserved slots take memory.
    size_t now = items.capacity() * sizeof(Value) + kObjectCost;
    const size_t before = counted;
    counted = now;
    // only growth counts as work: a string grown in place costs its new bytes
    if (now >= before) meter->add(now - before);
    else meter->sub(before - now);
}

// Grows to the larger of size + more and double the capacity. The added bytes are checked against
// the limit before reserve, so a refused growth never allocates. Example: size 4, capacity 4, more
// 1 gives want 8 and a cost of 4 * sizeof(Value).
void VectorObj::makeRoom(size_t more) {
    if (more <= items.capacity() - items.size()) return;
    if (more > (std::numeric_limits<size_t>::max() / sizeof(Value)) / 2 - items.size())
        throw ScriptMemoryError("memory limit of the script run reached");
    const size_t want = std::max(items.size() + more, items.capacity() * 2);
    if (meter && meter->limit != 0) {
        const size_t cost = (want - items.capacity()) * sizeof(Value);
        if (cost > meter->limit || meter->used > meter->limit - cost)
            throw ScriptMemoryError("memory limit of the script run reached (" + std::to_string(meter->limit) + " bytes)");
    }
    items.reserve(want);
    recount();
}

MapObj::MapObj(Meter* m) : Object(Kind::Map), meter(m) {
    if (meter) {
        meter->retain();
        counted = kObjectCost;
        try {
            meter->add(counted);
        } catch (const ScriptLimitError& e) {
            // the destructor does not run for an object whose constructor failed
            meter->sub(counted);
            meter->release();
            throw ScriptMemoryError(e.message());
        }
    }
}

MapObj::~MapObj() {
    if (meter) {
        meter->sub(counted);
        meter->release();
    }
}

// Example: 3 entries with 10 key bytes count 3 * 64 + 10 + 48 = 250.
void MapObj::recount() {
    if (!meter) return;
    size_t now = items.size() * kMapEntryCost + keyBytes + kObjectCost;
    const size_t before = counted;
    counted = now;
    // only growth counts as work: a string grown in place costs its new bytes
    if (now >= before) meter->add(now - before);
    else meter->sub(before - now);
}

}  // namespace script

namespace script {

// The meter must not be null. The cell puts itself at the head of the meter's cell list; the
// caller sets `counted`.
CellObj::CellObj(Value v, Meter* m) : Object(Kind::Cell), value(std::move(v)), meter(m) {
    meter->retain();
    next = meter->cells;
    if (next) next->prev = this;
    meter->cells = this;
}

CellObj::~CellObj() {
    if (prev) prev->next = next;
    else meter->cells = next;
    if (next) next->prev = prev;
    meter->sub(counted);
    meter->release();
}

// Makes an element shareable by wrapping it in a cell in place and returns a second reference to
// that cell. A spare cell that nothing else uses is refilled, which avoids a new charge. Otherwise
// the charge comes before the allocation and is refunded if construction fails.
Value elementCell(Value& element, Meter* m, Value* spare) {
    if (element.kind() == Kind::Cell) return element;
    if (spare && spare->kind() == Kind::Cell && spare->useCount() == 1) {
        static_cast<CellObj*>(spare->object())->value = std::move(element);
        element = std::move(*spare);
        return element;
    }
    // a script can make every element of a large vector a cell: they count in its memory
    charge(m, sizeof(CellObj));
    CellObj* c;
    try {
        c = new CellObj(std::move(element), m);
    } catch (...) {
        refund(m, sizeof(CellObj));
        throw;
    }
    c->counted = sizeof(CellObj);
    // charge and the constructor each retained the meter.
    m->release();  // the cell holds the meter once, for itself and its charge
    element = Value::adopt(c);
    return element;
}

// Undoes elementCell once the element is the cell's only holder. The emptied cell goes to `spare`,
// ready for reuse.
void unshareElement(Value& element, Value* spare) {
    if (element.kind() != Kind::Cell || element.useCount() != 1) return;
    Value v = std::move(static_cast<CellObj*>(element.object())->value);
    if (spare) *spare = std::move(element);
    element = std::move(v);
}

// The meter is dereferenced, so it must not be null. `counted` holds the constructor's charge, and
// each new attribute adds to it.
DynObj::DynObj(std::string cls, Meter* m) : Object(Kind::Dynamic), className(std::move(cls)), meter(m) {
    charge(meter, kObjectCost + className.size());
    counted = kObjectCost + className.size();
    next = meter->objects;
    if (next) next->prev = this;
    meter->objects = this;
}

DynObj::~DynObj() {
    if (prev) prev->next = next;
    else meter->objects = next;
    if (next) next->prev = prev;
    refund(meter, counted);
}

// Only a new name is charged. The reference stays valid while other attributes are added, since
// std::map nodes do not move.
Value& DynObj::attr(const std::string& name) {
    auto it = attrs.find(name);
    if (it != attrs.end()) return it->second;
    const size_t cost = kMapEntryCost + name.size();
    charge(meter, cost);
    meter->release();  // the object holds the meter once, for all its charges
    counted += cost;
    return attrs.emplace(name, Value()).first->second;
}

HandleObj::HandleObj(const NativeType* t, Meter* m, size_t bytes)
    : Object(Kind::Handle), type(t), meter(m), counted(bytes) {
    charge(meter, counted);
    if (!meter) return;
    next = meter->handles;
    if (next) next->prev = this;
    meter->handles = this;
}

// Unlinks and refunds first, then clears `meter` and `ptr`, so a second call does nothing.
void HandleObj::release() {
    // Out of the list and the count before the object goes: its destructor may
    // drop the last value of this handle, or of another one.
    if (meter) {
        if (prev) prev->next = next;
        else meter->handles = next;
        if (next) next->prev = prev;
        prev = next = nullptr;
        refund(meter, counted);
        meter = nullptr;
    }
    if (!ptr) return;
    void* object = ptr;
    ptr = nullptr;
    destroy(object);  // the last use of this handle: it may be gone after it
}

// Each release unlinks the head, so the loop ends once the list is empty.
void Meter::releaseHandles() {
    while (handles) handles->release();
}

// Empties every cell and dynamic object so that reference cycles through them can be freed. The
// extra reference taken on each keeps it alive while the others are emptied.
void Meter::clearCells() {
    std::vector<Object*> all;
    for (CellObj* c = cells; c; c = c->next) {
        ++c->refs;
        all.push_back(c);
    }
    for (DynObj* o = objects; o; o = o->next) {
        ++o->refs;
        all.push_back(o);
    }
    // emptying may free other objects, which leave the lists: empty after gathering
    for (Object* o : all) {
        if (o->kind == Kind::Cell) static_cast<CellObj*>(o)->value = Value();
        else {
            std::map<std::string, Value, std::less<>> attrs;
            // Swapped out, so the object is already empty when the old attributes are destroyed at
            // the end of this block.
            attrs.swap(static_cast<DynObj*>(o)->attrs);
        }
    }
    // Drops the references taken above; an object left with no other holder is freed here.
    for (Object* o : all)
        if (--o->refs == 0) destroyObject(o);
}

}  // namespace script
