#pragma once
// Callable values: script functions (def and lambdas), native functions and the
// overload sets that gather every function of one name.

#include <memory>
#include <string>
#include <vector>

#include "script/Value.h"

namespace script {

struct FuncDecl;

struct FunctionObj : Object {
    enum class Type : uint8_t { Script, Native, Overloads };
    Type type;
    // Where the function stands among those of its overload set that take a call's
    // arguments equally well, lower first (Engine::defineFunction sets it).
    uint32_t standing = 0;
    std::string name;
    FunctionObj(Type t, std::string n) : Object(Kind::Function), type(t), name(std::move(n)) {}
};

struct ScriptFn : FunctionObj {
    std::shared_ptr<FuncDecl> decl;
    std::vector<Value> captures;  // cells
    Meter* meter = nullptr;       // closures made by a script count against its memory
    size_t counted = 0;
    ScriptFn(std::shared_ptr<FuncDecl> d, std::string n)
        : FunctionObj(Type::Script, std::move(n)), decl(std::move(d)) {}
    ~ScriptFn() override { refund(meter, counted); }
};

// How well an argument fits a parameter, best first.
enum Fit : int { NoFit = -1, ExactFit = 0, RelatedFit = 1, ConvertedFit = 2 };

// The fit of a native parameter that takes any value. Such a parameter fits
// exactly, but a call ranks a function lower for each of them (NativeFn::takesAny).
inline int anyValueFit(Engine&, const Value&, const NativeType*) { return ExactFit; }

struct NativeFn : FunctionObj {
    // Per parameter: the fit of an argument; `type` is the parameter's native type, if any.
    using FitFn = int (*)(Engine&, const Value&, const NativeType*);
    std::vector<FitFn> fits;
    std::vector<const NativeType*> types;
    std::vector<std::string> typeNames;  // for error texts
    // A parameter that receives the caller's variable itself (its cell) when the
    // argument names one; -1: none. Only natives that keep a reference set it.
    int refParam = -1;
    explicit NativeFn(std::string n) : FunctionObj(Type::Native, std::move(n)) {}
    size_t arity() const { return fits.size(); }
    bool takesAny(size_t i) const { return fits[i] == &anyValueFit; }
    // `args` holds arity() values that the call may change (conversions).
    virtual Value invoke(Engine& e, Value* args) = 0;
};

struct OverloadSet : FunctionObj {
    std::vector<Value> functions;  // ScriptFn or NativeFn, in the order of definition
    bool passesRefs = false;       // one of them takes references (a script function): its calls pass them
    explicit OverloadSet(std::string n) : FunctionObj(Type::Overloads, std::move(n)) {}
};

}  // namespace script
