#pragma once
// The script engine: one interpreter state (globals, functions, native types and
// handles) into which a host registers its types and functions and evaluates
// script text.
//
// Threading: an engine and every value it made belong to the thread that uses the
// engine; nothing here is locked. Natives may call back into the engine (eval, call)
// while a script runs: evaluation is re-entrant.
//
// Registration:
//   engine.addType<Widget>("Widget");
//   engine.addBaseClass<Widget, Button>();        // Button* passes as Widget*; Widget* as Button* when it is one
//   engine.addFunction("Label", &Button::label);  // method: the object is the first argument (a.Label())
//   engine.addFunction("Find", [&](const std::string& n) -> Widget* { ... });
//   engine.addConversion<std::string, Text>([](const std::string& s) { return Text(s); });
//   engine.addText<Text>([](const Text& t) { return t.utf8(); });
// Native parameters: Value, std::string (by value or const&), std::string_view, bool,
// the arithmetic types, T* (null allowed), T& / const T& / T (null is an error).
// Results: void, the same kinds, T* and T& (borrowed), T by value (boxed copy).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "script/Function.h"
#include "script/ScriptError.h"
#include "script/Value.h"

namespace script {

struct Limits {
    unsigned maxCallDepth = 0;            // nested calls of script functions and evals; 0: bounded by the stack only
    size_t maxStackBytes = 0;             // native stack one run may use; 0: what the thread has, less a reserve
    unsigned maxNesting = 200;            // nesting of the source and of values
    size_t maxMemory = 64u << 20;         // live bytes of strings and containers
    // Text natives read from files the user chose (externalString): one file of
    // just under 2 GiB written out as escaped hexadecimal fits.
    size_t maxExternal = size_t(11) << 30;
    // Statements per run (each host call of eval or call): far above any dialog
    // handler, which runs in milliseconds; 0: no limit.
    uint64_t maxSteps = 5'000'000;
};

struct NativeType {
    std::string name;
    std::type_index id;
    struct Cast {
        const NativeType* other;
        void* (*cast)(void*);  // a downcast gives null when the object is not of that class
    };
    std::vector<Cast> bases;    // upcasts
    std::vector<Cast> derived;  // checked downcasts
    struct Conversion {
        std::function<int(Engine&, const Value&)> fit;
        std::function<Value(Engine&, const Value&)> convert;
    };
    std::vector<Conversion> conversions;  // into this type
    std::function<std::string(void*)> text;  // what to_string and print show; null: the type's name
    explicit NativeType(std::type_index i) : name(i.name()), id(i) {}
};

class ValueStack {
public:
    Value* push(size_t n);
    void pop(Value* p, size_t n);

private:
    struct Chunk {
        std::unique_ptr<Value[]> values;
        size_t capacity = 0;
        size_t used = 0;
    };
    std::vector<Chunk> chunks_;
    size_t current_ = 0;
};

struct Program;
struct Frame;

class Engine {
public:
    explicit Engine(Limits limits = Limits());
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs script text; definitions and top-level variables stay for later calls.
    // Returns the value of the last top-level expression statement.
    Value eval(std::string_view source, std::string_view name = "__EVAL__");
    // Calls a function value or the function (or function variable) of that name.
    Value call(const Value& function, std::span<const Value> args);
    Value call(const Value& function, std::initializer_list<Value> args) {
        return call(function, std::span<const Value>(args.begin(), args.size()));
    }
    Value callByName(std::string_view name, std::initializer_list<Value> args);

    // Where print and puts write; the default writes to standard output.
    void setOutput(std::function<void(std::string_view)> out) { output_ = std::move(out); }
    void write(std::string_view text) const;

    const Limits& limits() const { return limits_; }
    Meter& meter() { return *meter_; }

    // ---- registration
    template <class T>
    void addType(std::string name) {
        const_cast<NativeType*>(typeOf<T>())->name = std::move(name);
        ++version_;
    }
    template <class Base, class Derived>
    void addBaseClass();
    template <class F>
    void addFunction(const std::string& name, F f);
    template <class R, class... A>
    void addFunction(const std::string& name, R (*f)(A...));
    template <class C, class R, class... A>
    void addFunction(const std::string& name, R (C::*m)(A...));
    template <class C, class R, class... A>
    void addFunction(const std::string& name, R (C::*m)(A...) const);
    template <class From, class To, class F>
    void addConversion(F f);
    // What to_string, print and "${...}" show for a value of type T.
    template <class T, class F>
    void addText(F f) {
        const_cast<NativeType*>(typeOf<T>())->text = [f](void* p) { return std::string(f(*static_cast<T*>(p))); };
    }
    void addNative(const std::string& name, Value function);  // a NativeFn value
    // Defines or replaces a global variable.
    void setGlobal(const std::string& name, Value v);

    // ---- handles: native objects owned by the engine and deleted by the script
    // (HandleObj says how long they live). The object's footprint counts against
    // the memory limit while it lives: past the limit, newHandle throws the
    // memory-limit error and the object goes.
    template <class T>
    Value newHandle(std::unique_ptr<T> object);
    // Deletes the handle's object; false when the value is no live handle of
    // this engine.
    bool deleteHandle(const Value& handle);

    // ---- values
    template <class T>
    const NativeType* typeOf() {
        auto it = types_.find(std::type_index(typeid(T)));
        if (it != types_.end()) return it->second.get();
        auto t = std::make_unique<NativeType>(std::type_index(typeid(T)));
        auto* raw = t.get();
        types_.emplace(t->id, std::move(t));
        return raw;
    }
    template <class T>
    Value native(T* p) {
        return Value::adopt(new NativeObj(const_cast<std::remove_const_t<T>*>(p), typeOf<std::remove_const_t<T>>()));
    }
    Value string(std::string s) { return Value::adopt(new StringObj(std::move(s), meter_)); }
    // Text a native read from a file the user chose: counted in its own allowance,
    // not as the script's growth (what the script makes from it is).
    Value externalString(std::string s) { return Value::adopt(new StringObj(std::move(s), meter_, true)); }
    // The engine's own text of a value (its to_string): a container's from its
    // elements' texts, a native's from addText.
    std::string toString(const Value& v) const;
    // The text that the script's to_string gives for a value, as print, puts, join,
    // "${...}" and the texts of containers use it: the engine's own until a script
    // defines a function named to_string, then whichever to_string a call of it
    // picks, the engine's own giving a container's text from its elements' calls.
    std::string text(const Value& v) {
        return scriptText_ ? scriptedText(v, false) : toString(v);
    }
    // The engine's to_string once a script defined one: a container's text from
    // the to_string that a call picks for each element (`own`: v itself by the
    // engine's rules; otherwise the call is made for v too).
    std::string scriptedText(const Value& v, bool own);
    std::string typeName(const Value& v) const;

    // Fit and conversion of a value to a native type (the binding templates use these).
    int nativeFit(const Value& v, const NativeType* want);
    void* nativePointer(const Value& v, const NativeType* want);  // null for a null pointer
    Value convertTo(const Value& v, const NativeType* want);

    // ---- interpreter internals (used by the tree)
    // `refs`, when given, holds per argument the cell of the caller's variable that
    // it names (void for other arguments): a script function's parameter is then
    // that variable, as the language passes arguments by reference.
    Value callValue(const Value& function, Value* args, size_t n, const Frame* caller, int line,
                    const Value* refs = nullptr);
    Value* findGlobal(const std::string& name);
    Object* findFunctions(const std::string& name);  // an OverloadSet or null
    uint64_t version() const { return version_; }
    void defineFunction(const std::string& name, Value function);
    // Operators and compound assignments a script defined (`+`, `+=` ...): the
    // bits operatorBit and compoundBit of the tree's operator codes.
    uint32_t scriptOperators() const { return scriptOps_; }
    // Whether a script defined a function named to_string (text then calls it).
    bool scriptText() const { return scriptText_; }
    // Calls the script's definition of operator `name` that takes a and b; false
    // when none does (by its types or guard). `converting`: only the definitions
    // that take them once a number among them is converted to a parameter's type.
    // `refs`, when given, as for callValue: a compound assignment passes its variable.
    bool callOperator(const char* name, Value& a, Value& b, const Frame* caller, int line, Value& out,
                      bool converting = false, const Value* refs = nullptr);
    void defineGlobal(const std::string& name, Value v);
    // The cell that holds a global variable (void when there is none), and binding a
    // name to a cell: a reference declared at the top level shares its variable.
    Value globalCell(const std::string& name);
    void bindGlobal(const std::string& name, Value cell);
    // One statement or call. The bytes of values built since the run began count
    // too (one step per KiB), and so do errors thrown (addSteps) and what the
    // library reads (countRead): the step bound is then a bound of the run's time
    // whatever its statements do.
    void step() {
        if (limits_.maxSteps != 0 && ++steps_ + builtSteps() > limits_.maxSteps) stepLimitReached();
    }
    void addSteps(uint64_t n) { steps_ += n; }
    // Writing a value's text is work too: one step per value written and per KiB
    // of text, within a run.
    void countText(uint64_t values, size_t bytes) const;
    // Reading is work too, whether or not anything is built of it: a library call
    // that searches, compares, converts or walks a text, a key or a container
    // counts the bytes it read, one step per kReadBytesPerStep within a run, and
    // the run ends at its bound as soon as they pass it. Bytes, not time: the same
    // script ends at the same step on any machine.
    void countRead(uint64_t bytes) const {
        if (depth_ == 0 || limits_.maxSteps == 0) return;  // the host's own reading, outside any run
        read_ += bytes;
        if (read_ < kReadBytesPerStep) return;
        steps_ += read_ / kReadBytesPerStep;
        read_ %= kReadBytesPerStep;
        if (steps_ + builtSteps() > limits_.maxSteps) stepLimitReached();
    }
    // A scan of memory (a search, a comparison, a copy) reads about this much in
    // the time of a statement.
    static constexpr uint64_t kReadBytesPerStep = 64;
    // Parsing (a number, JSON, script source) does many times the work per byte
    // of a scan: each byte it reads counts this many times.
    static constexpr uint64_t kParseWeight = 8;
    // An element compared, handed to a function or put into a result, or a map's
    // entry copied, costs about a statement; an element of a vector copied or
    // moved as it stands, the bytes of its value.
    static constexpr uint64_t kElementRead = kReadBytesPerStep;
    static constexpr uint64_t kValueCopied = sizeof(Value);
    static constexpr uint64_t kThrowSteps = 100;  // what throwing or passing on an error costs
    // An error's text is copied on its way to a catch: built, given its place, kept
    // as its message and its what(), made the value a catch gets. The text stays
    // whole (it is what the script and the log read), and what it costs is counted
    // instead: wherever the engine makes an error or a caught error's value, its
    // text counts as parsing counts (kParseWeight per byte), whatever it quotes (a
    // key, a thrown text, a name, a path). A loop that fails again and again with a
    // long text then ends at the bound within a few turns, where each turn copies
    // the text some times.
    void countErrorText(size_t bytes) const { countRead(bytes * kParseWeight); }
    [[noreturn]] void stepLimitReached() const;
    // Whether the native stack of this run is used up (all but its reserve).
    bool stackLow() const {
        return static_cast<const char*>(__builtin_frame_address(0)) < stackFloor_;
    }
    // Script classes: the attributes each object of a class starts with.
    void addAttribute(const std::string& cls, const std::string& name);
    Value newObject(const std::string& cls);
    // Copies a container that is shared, so that the variable that takes it owns it.
    Value own(Value v, unsigned depth = 0);
    bool typeMatches(const Value& v, const std::string& type) const;
    [[noreturn]] void fail(const Frame& f, int line, const std::string& message,
                           ErrorClass cls = ErrorClass::EvalError) const;
    Value runMain(const Program& p);

    template <class F, class R, class... A>
    void addTyped(const std::string& name, F f);

private:
    friend struct RunScope;
    // `convert`: a number may be converted to the type of a parameter that names
    // another number type; otherwise only arguments of the parameters' types match.
    Value callScript(const ScriptFn& fn, Value* args, size_t n, bool& matched, const Value* refs, bool convert);
    Value callOverloads(const Value& function, Value* args, size_t n, const Frame* caller, int line,
                        const Value* refs);
    int fitOf(const FunctionObj* f, Value* args, size_t n);
    size_t nextCandidate(const OverloadSet& set, Value* args, size_t n, int level, bool scriptsOnly, uint64_t& rank);
    [[noreturn]] void callFailed(const Value& function, const Value* args, size_t n, const Frame* caller, int line,
                                 int why) const;
    [[noreturn]] void callTooDeep(const FuncDecl& d) const;
    Value callNative(NativeFn& fn, Value* args, size_t n, const Frame* caller, int line, const Value* refs = nullptr);
    void installStdLib();
    void installPrelude();

    Limits limits_;
    Meter* meter_;
    std::function<void(std::string_view)> output_;
    std::unordered_map<std::string, Value> globals_;  // each a cell: references share them
    std::unordered_map<std::string, Value> functions_;
    std::unordered_map<std::type_index, std::unique_ptr<NativeType>> types_;
    uint64_t version_ = 1;
    uint64_t builtSteps() const { return (meter_->built - builtAtStart_) >> 10; }

    mutable uint64_t steps_ = 0;  // texts and reads count their work (countText, countRead)
    mutable uint64_t read_ = 0;   // bytes read short of a step
    uint32_t scriptOps_ = 0;
    bool scriptText_ = false;
    unsigned textDepth_ = 0;  // texts being made through to_string calls, one inside the other
    uint64_t builtAtStart_ = 0;
    unsigned depth_ = 0;
    const char* stackFloor_ = nullptr;
    std::unordered_map<std::string, std::vector<std::string>> classes_;
    ValueStack stack_;
};

}  // namespace script

#include "script/Binding.h"
