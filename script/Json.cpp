// from_json and to_json: JSON text to the language's values and back. Reading uses
// the JSON library's event parser, which keeps its own nesting on the heap; the
// values are built here one event at a time, so that the nesting bound and the
// memory limit of the run refuse a hostile text before it grows.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "script/Library.h"

namespace script {

namespace {

using Json = nlohmann::json;

[[noreturn]] void badJson(const std::string& message) { throw ScriptError("from_json: " + message, ErrorClass::RuntimeError); }

class Builder : public nlohmann::json_sax<Json> {
public:
    explicit Builder(Engine& e) : e_(e) {}

    Value result() { return std::move(result_); }

    bool null() override { return put(Value()); }
    bool boolean(bool b) override { return put(Value(b)); }
    bool number_integer(number_integer_t n) override {
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
            return put(Value(static_cast<int>(n)));
        return put(Value(static_cast<long>(n)));
    }
    bool number_unsigned(number_unsigned_t n) override {
        if (n <= static_cast<number_unsigned_t>(std::numeric_limits<int>::max())) return put(Value(static_cast<int>(n)));
        if (n <= static_cast<number_unsigned_t>(std::numeric_limits<long>::max())) return put(Value(static_cast<long>(n)));
        return put(Value(static_cast<unsigned long>(n)));
    }
    bool number_float(number_float_t d, const string_t&) override { return put(Value(static_cast<double>(d))); }
    bool string(string_t& s) override { return put(e_.string(std::move(s))); }
    bool binary(binary_t&) override { badJson("binary values are not JSON text"); }
    bool start_object(std::size_t) override { return open(Value::adopt(new MapObj(&e_.meter()))); }
    bool key(string_t& k) override {
        levels_.back().key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::adopt(new VectorObj(&e_.meter()))); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The library's text names the line, the column and what it read; its
        // "[json.exception...]" prefix says nothing to a script.
        std::string what = ex.what();
        if (size_t at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
        if (what.size() > 200) what = what.substr(0, 200) + "...";
        badJson("bad JSON at byte " + std::to_string(position) + ": " + what);
    }

private:
    struct Level {
        Value container;
        std::string key;
    };

    bool open(Value container) {
        if (levels_.size() >= e_.limits().maxNesting)
            badJson("JSON nested deeper than " + std::to_string(e_.limits().maxNesting) + " levels");
        Value copy = container;
        put(std::move(copy));
        levels_.push_back({std::move(container), std::string()});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    bool put(Value v) {
        if (levels_.empty()) {
            result_ = std::move(v);
            return true;
        }
        Level& top = levels_.back();
        if (top.container.kind() == Kind::Vector) {
            auto& vec = *static_cast<VectorObj*>(top.container.object());
            vec.makeRoom(1);
            vec.items.push_back(std::move(v));
            vec.recount();
            return true;
        }
        auto& map = *static_cast<MapObj*>(top.container.object());
        auto it = map.items.find(top.key);
        if (it != map.items.end()) {
            it->second = std::move(v);  // a repeated key: the last one counts
            return true;
        }
        checkRoom(e_, 64 + top.key.size());
        map.items.emplace(top.key, std::move(v));
        map.keyBytes += top.key.size();
        map.recount();
        return true;
    }

    Engine& e_;
    Value result_;
    std::vector<Level> levels_;
};

// Scalars and texts are written by the library (escapes, UTF-8 checks and numbers
// that read back the same); the structure is written here, in the language's own
// layout, which scripts may compare as text: an array on one line with ", "
// between its elements; an object's members each on a line of their own, indented
// two blanks per level, as `"key" : value`, joined by ",\n", with the closing
// brace on a line of its own one level out (an empty object is "{\n\n}"). A value
// inside an array is one level deeper although the array keeps to one line.
// Bounded by the nesting and memory limits as every text a script makes; each
// value written and each text escaped counts as read.
class Writer {
public:
    explicit Writer(Engine& e) : e_(e) {}

    void write(const Value& v, unsigned depth) {
        if (depth > e_.limits().maxNesting || e_.stackLow()) throw ScriptLimitError("value nested too deeply to be written as JSON");
        checkRoom(e_, out_.size());
        e_.countRead(Engine::kElementRead);
        switch (v.kind()) {
            case Kind::Void: out_ += "null"; break;
            case Kind::Bool: out_ += v.asBool() ? "true" : "false"; break;
            case Kind::Char: text(std::string(1, v.asChar())); break;
            case Kind::Int:
            case Kind::Long: out_ += std::to_string(v.rawInt()); break;
            case Kind::UInt: out_ += std::to_string(static_cast<uint32_t>(v.rawUInt())); break;
            case Kind::ULong: out_ += std::to_string(v.rawUInt()); break;
            case Kind::Double: out_ += Json(v.rawDouble()).dump(); break;
            case Kind::String: text(v.asString()); break;
            case Kind::Vector: {
                out_ += '[';
                const auto& items = static_cast<VectorObj*>(v.object())->items;
                for (size_t i = 0; i < items.size(); ++i) {
                    if (i) out_ += ", ";
                    write(items[i], depth + 1);
                }
                out_ += ']';
                break;
            }
            case Kind::Map: object(static_cast<MapObj*>(v.object())->items, depth); break;
            case Kind::Dynamic: object(static_cast<DynObj*>(v.object())->attrs, depth); break;
            case Kind::Cell: write(static_cast<CellObj*>(v.object())->value, depth); break;
            default: throw ScriptError("to_json: a " + e_.typeName(v) + " has no JSON form");
        }
    }

    std::string take() { return std::move(out_); }

private:
    void text(const std::string& s) {
        // plain printable ASCII needs no escape: written as it is, the rest by the library
        bool plain = true;
        for (unsigned char c : s)
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
                plain = false;
                break;
            }
        if (!plain) {
            // escaped one character at a time, as parsing reads
            e_.countRead(s.size() * Engine::kParseWeight);
            out_ += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
        e_.countRead(s.size());
        out_ += '"';
        out_ += s;
        out_ += '"';
    }

    template <class M>
    void object(const M& entries, unsigned depth) {
        // depth is at most the nesting bound, checked before: the blanks stay few
        const size_t indent = 2 * (static_cast<size_t>(depth) + 1);
        out_ += "{\n";
        bool first = true;
        for (const auto& [k, item] : entries) {
            if (!first) out_ += ",\n";
            first = false;
            out_.append(indent, ' ');
            text(k);
            out_ += " : ";
            write(item, depth + 1);
        }
        out_ += '\n';
        out_.append(indent - 2, ' ');
        out_ += '}';
    }

    Engine& e_;
    std::string out_;
};

}  // namespace

void installJson(Engine& e) {
    e.addFunction("from_json", [&e](const std::string& text) {
        e.countRead(text.size() * Engine::kParseWeight);
        Builder builder(e);
        Json::sax_parse(text, &builder);
        return builder.result();
    });
    e.addFunction("to_json", [&e](const Value& v) {
        Writer w(e);
        w.write(v, 0);
        return e.string(w.take());
    });
}

}  // namespace script
