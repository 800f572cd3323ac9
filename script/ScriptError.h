#pragma once
// Errors of the script engine. Every error that leaves the engine derives from
// std::exception; its text names the evaluation and the line ("name:12: message").

#include <stdexcept>
#include <string>

#include "script/Value.h"

namespace script {

class ScriptError : public std::runtime_error {
public:
    // `where` is "name:line" or empty when the place is not known yet; `cls` is the
    // class a script catches it as.
    ScriptError(const std::string& where, const std::string& message, ErrorClass cls = ErrorClass::EvalError)
        : std::runtime_error(where.empty() ? message : where + ": " + message),
          message_(message),
          located_(!where.empty()),
          class_(cls) {}
    explicit ScriptError(const std::string& message, ErrorClass cls = ErrorClass::EvalError)
        : ScriptError(std::string(), message, cls) {}
    // The message without its place.
    const std::string& message() const { return message_; }
    bool located() const { return located_; }
    ErrorClass errorClass() const { return class_; }

private:
    std::string message_;
    bool located_;
    ErrorClass class_;
};

// The class of a standard exception that a native let out.
ErrorClass errorClassOf(const std::exception& e);

// A limit of the engine was reached (recursion, memory, steps, nesting). Scripts
// cannot catch it: a script that loops on its own errors must still end.
class ScriptLimitError : public ScriptError {
public:
    using ScriptError::ScriptError;
};

// A memory limit that refused an allocation before it happened: the run stays
// within its limit, so scripts may catch it like their other errors.
class ScriptMemoryError : public ScriptError {
public:
    using ScriptError::ScriptError;
};

// A value thrown by the script with throw(x).
class ScriptThrow : public ScriptError {
public:
    ScriptThrow(const std::string& where, const std::string& text, Value v)
        : ScriptError(where, text), value_(std::move(v)) {}
    const Value& value() const { return value_; }

private:
    Value value_;
};

}  // namespace script
