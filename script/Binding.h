/*
 * Turns C++ callables into native functions of the engine and maps values across the boundary in
 * both directions. Each addFunction overload reduces a lambda, free function or member pointer to
 * a callable plus its return and parameter types. addTyped wraps that in NativeFnT and records,
 * per parameter, a fit function and a NativeType from the matching Arg specialization. At call
 * time run passes each script argument through Arg<A>::get and the return through result.
 * addBaseClass and addConversion extend the NativeType records that the engine's nativeFit,
 * nativePointer and convertTo read, and newHandle puts an owned object under the meter.
 */
#pragma once
// Templates that turn C++ callables into native functions of the engine
// (included by Engine.h).

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace script {
namespace binding {

// Strips references and cv-qualifiers, so const std::string& and std::string select the same Arg
// specialization.
template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
constexpr bool isString = std::is_same_v<Bare<T>, std::string> || std::is_same_v<Bare<T>, std::string_view>;

// Chooses the Value kind for an arithmetic type by signedness and size: short or int32_t give Int,
// uint32_t gives UInt, int64_t (8 bytes) gives Long. char is tested first because it may be signed
// and would otherwise become Int.
template <class T>
constexpr Kind kindOf() {
    using U = Bare<T>;
    if constexpr (std::is_same_v<U, char>) return Kind::Char;
    else if constexpr (std::is_floating_point_v<U>) return Kind::Double;
    else if constexpr (std::is_signed_v<U> && sizeof(U) <= 4) return Kind::Int;
    else if constexpr (std::is_unsigned_v<U> && sizeof(U) <= 4) return Kind::UInt;
    else if constexpr (std::is_signed_v<U>) return Kind::Long;
    else return Kind::ULong;
}

// Reads through the 64-bit or double accessor and then narrows with static_cast; no range check is
// made here.
template <class N>
N toNumber(const Value& v) {
    if constexpr (std::is_floating_point_v<N>) return static_cast<N>(v.toDouble());
    else if constexpr (std::is_unsigned_v<N>) return static_cast<N>(v.toUInt64());
    else return static_cast<N>(v.toInt64());
}

// The argument side: how well a value fits parameter type T and how it is passed.
template <class T, class Enable = void>
struct Arg;

template <class T>
struct Arg<T, std::enable_if_t<std::is_same_v<Bare<T>, Value>>> {
    // Only parameters of class type have a NativeType; every other specialization returns null.
    static const NativeType* type(Engine&) { return nullptr; }
    static constexpr NativeFn::FitFn fit = &anyValueFit;
    static Value& get(Engine&, Value& v, const NativeType*) { return v; }
};

template <class T>
struct Arg<T, std::enable_if_t<isString<T>>> {
    static const NativeType* type(Engine&) { return nullptr; }
    // A string_view parameter is also given a reference to the stored std::string, and converts
    // from it implicitly.
    static int fit(Engine&, const Value& v, const NativeType*) { return v.isString() ? ExactFit : NoFit; }
    static const std::string& get(Engine&, Value& v, const NativeType*) { return v.asString(); }
};

template <class T>
struct Arg<T, std::enable_if_t<std::is_same_v<Bare<T>, bool>>> {
    static const NativeType* type(Engine&) { return nullptr; }
    static int fit(Engine&, const Value& v, const NativeType*) { return v.isBool() ? ExactFit : NoFit; }
    static bool get(Engine&, Value& v, const NativeType*) { return v.asBool(); }
};

template <class T>
struct Arg<T, std::enable_if_t<std::is_arithmetic_v<Bare<T>> && !std::is_same_v<Bare<T>, bool>>> {
    static const NativeType* type(Engine&) { return nullptr; }
    static int fit(Engine&, const Value& v, const NativeType*) {
        // A value of exactly the parameter's kind scores ExactFit, while any other number scores
        // ConvertedFit: an Int passed to a double parameter is ConvertedFit.
        if (v.kind() == kindOf<T>()) return ExactFit;
        return v.isNumber() ? ConvertedFit : NoFit;
    }
    static Bare<T> get(Engine&, Value& v, const NativeType*) { return toNumber<Bare<T>>(v); }
};

// T* of a class: a native pointer, a boxed value or a handle; null allowed.
template <class T>
struct Arg<T, std::enable_if_t<std::is_pointer_v<Bare<T>> && std::is_class_v<std::remove_pointer_t<Bare<T>>>>> {
    using C = std::remove_cv_t<std::remove_pointer_t<Bare<T>>>;
    static const NativeType* type(Engine& e) { return e.typeOf<C>(); }
    static int fit(Engine& e, const Value& v, const NativeType* t) { return e.nativeFit(v, t); }
    static C* get(Engine& e, Value& v, const NativeType* t) { return static_cast<C*>(e.nativePointer(v, t)); }
};

// T&, const T& and T of a class: as a pointer, but null is an error; other values
// may pass through a registered conversion.
template <class T>
struct Arg<T, std::enable_if_t<std::is_class_v<Bare<T>> && !isString<T> && !std::is_same_v<Bare<T>, Value>>> {
    using C = Bare<T>;
    static const NativeType* type(Engine& e) { return e.typeOf<C>(); }
    static int fit(Engine& e, const Value& v, const NativeType* t) { return e.nativeFit(v, t); }
    static C& get(Engine& e, Value& v, const NativeType* t) {
        // The argument slot itself is replaced by the converted value, so the returned reference
        // points into an object that args[I] keeps alive for the whole call.
        if (v.kind() != Kind::Native && v.kind() != Kind::Boxed && v.kind() != Kind::Handle) v = e.convertTo(v, t);
        void* p = e.nativePointer(v, t);
        // Unlike the pointer form, a null here is an error, because a reference cannot be bound to
        // null.
        if (!p) throw ScriptError("null " + t->name + " used as an object");
        return *static_cast<C*>(p);
    }
};

// The result side.
template <class R>
Value result(Engine& e, R&& r) {
    using U = Bare<R>;
    // The order of these tests matters. bool and char are arithmetic, so they are handled before
    // kindOf. Pointers and lvalue references become non-owning native values, while class values
    // returned by value are moved into a metered BoxedValue.
    if constexpr (std::is_same_v<U, Value>) return std::forward<R>(r);
    else if constexpr (std::is_same_v<U, bool>) return Value(static_cast<bool>(r));
    else if constexpr (std::is_same_v<U, char>) return Value::character(r);
    else if constexpr (std::is_arithmetic_v<U>) {
        constexpr Kind k = kindOf<U>();
        if constexpr (k == Kind::Double) return Value(static_cast<double>(r));
        else if constexpr (k == Kind::Int) return Value(static_cast<int>(r));
        else if constexpr (k == Kind::UInt) return Value(static_cast<unsigned>(r));
        else if constexpr (k == Kind::Long) return Value(static_cast<long>(r));
        else return Value(static_cast<unsigned long>(r));
    } else if constexpr (std::is_same_v<U, std::string>) return e.string(std::forward<R>(r));
    else if constexpr (std::is_same_v<U, std::string_view> || std::is_same_v<U, const char*>) return e.string(std::string(r));
    else if constexpr (std::is_pointer_v<U>) return e.native(r);
    else if constexpr (std::is_lvalue_reference_v<R>) return e.native(&r);
    else return Value::adopt(new BoxedValue<U>(e.typeOf<U>(), std::forward<R>(r), &e.meter()));
}

// types and fits are filled by addTyped after construction, in parameter order, so types[I]
// belongs to the I-th parameter.
template <class F, class R, class... A>
struct NativeFnT : NativeFn {
    F f;
    NativeFnT(std::string n, F fn) : NativeFn(std::move(n)), f(std::move(fn)) {}
    Value invoke(Engine& e, Value* args) override { return run(e, args, std::index_sequence_for<A...>{}); }
    template <size_t... I>
    Value run(Engine& e, Value* args, std::index_sequence<I...>) {
        // A void callable still gives a result, the empty Value.
        if constexpr (std::is_void_v<R>) {
            f(Arg<A>::get(e, args[I], types[I])...);
            return Value();
        } else {
            return result<R>(e, f(Arg<A>::get(e, args[I], types[I])...));
        }
    }
};

// Lambdas and functors are typed through their operator(). A generic lambda or an overloaded
// operator() has no single member pointer, so it does not compile here.
template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
    template <class F>
    static void add(Engine& e, const std::string& n, F f) {
        e.template addTyped<F, R, A...>(n, std::move(f));
    }
};
// A mutable lambda has a non-const operator(), which lands here.
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
    template <class F>
    static void add(Engine& e, const std::string& n, F f) {
        e.template addTyped<F, R, A...>(n, std::move(f));
    }
};

}  // namespace binding

// Free-function and member-pointer arguments pick the more specialized overloads below; this one
// is for everything else.
template <class F>
void Engine::addFunction(const std::string& name, F f) {
    binding::Signature<F>::add(*this, name, std::move(f));
}

template <class R, class... A>
void Engine::addFunction(const std::string& name, R (*f)(A...)) {
    addTyped<R (*)(A...), R, A...>(name, f);
}

template <class C, class R, class... A>
void Engine::addFunction(const std::string& name, R (C::*m)(A...)) {
    // The object becomes the first parameter, bound through Arg<C&>, so a null or mismatched
    // object fails as described at get.
    auto f = [m](C& self, A... a) -> R { return (self.*m)(std::forward<A>(a)...); };
    addTyped<decltype(f), R, C&, A...>(name, std::move(f));
}

template <class C, class R, class... A>
void Engine::addFunction(const std::string& name, R (C::*m)(A...) const) {
    auto f = [m](const C& self, A... a) -> R { return (self.*m)(std::forward<A>(a)...); };
    addTyped<decltype(f), R, const C&, A...>(name, std::move(f));
}

template <class F, class R, class... A>
void Engine::addTyped(const std::string& name, F f) {
    auto* fn = new binding::NativeFnT<F, R, A...>(name, std::move(f));
    // fn is adopted at once, so if a push_back below throws, v frees it. The fold expressions
    // append one fit and one type per parameter, in order.
    Value v = Value::adopt(fn);
    (fn->fits.push_back(binding::Arg<A>::fit), ...);
    (fn->types.push_back(binding::Arg<A>::type(*this)), ...);
    addNative(name, std::move(v));
}

template <class Base, class Derived>
void Engine::addBaseClass() {
    // The upcast goes through Derived* so that static_cast can adjust the address under multiple
    // inheritance.
    static_assert(std::is_base_of_v<Base, Derived>, "Base must be a base class of Derived");
    auto* base = const_cast<NativeType*>(typeOf<Base>());
    auto* derived = const_cast<NativeType*>(typeOf<Derived>());
    derived->bases.push_back({base, [](void* p) -> void* {
                                  return static_cast<Base*>(static_cast<Derived*>(p));
                              }});
    // dynamic_cast needs a polymorphic Base; the downcast yields null when the object is not a
    // Derived.
    if constexpr (std::is_polymorphic_v<Base>) {
        base->derived.push_back({derived, [](void* p) -> void* {
                                     return dynamic_cast<Derived*>(static_cast<Base*>(p));
                                 }});
    }
    ++version_;
}

template <class From, class To, class F>
void Engine::addConversion(F f) {
    auto* to = const_cast<NativeType*>(typeOf<To>());
    const NativeType* from = binding::Arg<const From&>::type(*this);
    NativeType::Conversion c;
    // The conversion is stored on the target type. Its fit asks whether the value would pass as a
    // const From&.
    c.fit = [from](Engine& e, const Value& v) { return binding::Arg<const From&>::fit(e, v, from); };
    c.convert = [from, f](Engine& e, const Value& v) {
        // get may overwrite its Value argument (see Arg get for classes), so it works on a copy
        // and the caller's value stays unchanged.
        Value copy = v;
        return binding::result<To>(e, To(f(binding::Arg<const From&>::get(e, copy, from))));
    };
    to->conversions.push_back(std::move(c));
}

template <class T>
Value Engine::newHandle(std::unique_ptr<T> object) {
    // Charged before the handle holds the object: refused, it goes with `object`.
    auto* h = new HandleObj(typeOf<T>(), meter_, sizeof(HandleObj) + footprint(*object));
    // Ownership moves to the handle only after the handle is constructed. The deleter keeps the
    // static type T, so the object is deleted as a T.
    h->hold(object.release(), [](void* p) { delete static_cast<T*>(p); });
    return Value::adopt(h);
}

}  // namespace script
