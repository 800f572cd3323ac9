// The standard library's errors, its searches and its readers of outside text:
// errors of natives keep their standard class, limits stay uncatchable, searches
// and comparisons of texts give what the standard ones give, from_json refuses hostile
// text within the run's bounds, JSON round-trips, and the references that ranges
// and bound functions hold are given back when the engine ends.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/Engine.h"

namespace {

struct Outcome {
    std::string out;
    std::string error;  // empty: the script ended normally
};

Outcome run(script::Engine& e, const std::string& source) {
    Outcome r;
    e.setOutput([&r](std::string_view t) { r.out += t; });
    try {
        e.eval(source);
    } catch (const std::exception& err) {
        r.error = err.what();
    }
    return r;
}

struct Custom : std::exception {
    const char* what() const noexcept override { return "custom"; }
};

TEST(ScriptLibrary, ErrorsOfNativesAreCaughtByTheirStandardClass) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* typeName;  // what type_name gives in the catch
        const char* caughtBy;  // a base class that catches it
        const char* notBy;     // a class beside it that does not
    } cases[] = {
        {"out_of_range", [] { throw std::out_of_range("o"); }, "out_of_range", "logic_error", "runtime_error"},
        {"invalid_argument", [] { throw std::invalid_argument("i"); }, "invalid_argument", "logic_error", "out_of_range"},
        {"length_error", [] { throw std::length_error("l"); }, "length_error", "exception", "eval_error"},
        {"domain_error", [] { throw std::domain_error("d"); }, "domain_error", "logic_error", "runtime_error"},
        {"logic_error", [] { throw std::logic_error("g"); }, "logic_error", "exception", "out_of_range"},
        {"overflow_error", [] { throw std::overflow_error("v"); }, "overflow_error", "runtime_error", "logic_error"},
        {"range_error", [] { throw std::range_error("r"); }, "range_error", "runtime_error", "eval_error"},
        {"runtime_error", [] { throw std::runtime_error("t"); }, "runtime_error", "exception", "eval_error"},
        {"another exception", [] { throw Custom(); }, "exception", "exception", "runtime_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script::Engine e;
        auto raise = c.raise;
        e.addFunction("Raise", [raise] { raise(); });
        const std::string type = c.typeName;
        Outcome r = run(e, "try { Raise() } catch (" + type + " e) { print(type_name(e)) }\n"
                       "try { Raise() } catch (" + std::string(c.caughtBy) + " e) { print(\"base\") }\n"
                       "try { Raise() } catch (" + std::string(c.notBy) + " e) { print(\"wrong\") } catch (e) { print(\"other\") }");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, type + "\nbase\nother\n");
    }
}

TEST(ScriptLibrary, EngineErrorsHaveTheClassTheLanguageGivesThem) {
    struct Case {
        const char* source;
        const char* typeName;
    } cases[] = {
        {"[1][3]", "out_of_range"},
        {"\"abc\"[7]", "out_of_range"},
        {"[\"a\": 1][\"b\"]", "out_of_range"},
        {"[1].erase_at(4)", "out_of_range"},
        {"[].back()", "out_of_range"},
        {"range([]).pop_front()", "out_of_range"},
        {"1 / 0", "arithmetic_error"},
        {"5 % 0", "arithmetic_error"},
        {"unknown_name", "eval_error"},
        {"1 + \"a\"", "eval_error"},
        {"eval(\"var\")", "eval_error"},
        {"from_json(\"[\")", "runtime_error"},
        {"var big = \"x\"; while (true) { big += big }", "eval_error"},  // the memory limit, refused before it is passed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        script::Limits limits;
        limits.maxMemory = 1u << 20;
        script::Engine e(limits);
        Outcome r = run(e, std::string("try { ") + c.source + " } catch (e) { print(type_name(e)) }");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, std::string(c.typeName) + "\n");
    }
}

TEST(ScriptLibrary, NoClassCatchesTheLimitsOfTheRun) {
    script::Limits limits;
    limits.maxSteps = 100000;
    for (const char* type : {"exception", "runtime_error", "eval_error", "logic_error"}) {
        SCOPED_TRACE(type);
        script::Engine e(limits);
        Outcome r = run(e, std::string("while (true) { try { while (true) { } } catch (") + type + " e) { } }");
        EXPECT_NE(r.error.find("step limit"), std::string::npos) << r.error;
    }
}

// generate_range(x, y) counts up by one from x while the value is at most y. A
// range past the memory limit is refused before it grows, and one whose count
// would never reach y (a double past 2^53, which one no longer changes; an
// integer at the top of its type, which would wrap round) as soon as it stops
// counting: both within a few steps, where building them would meet the step
// bound, which no catch passes.
TEST(ScriptLibrary, GenerateRangeRefusesARangeItCouldNeverBuildAtOnce) {
    const struct {
        const char* call;
        const char* typeName;
    } cases[] = {
        {"generate_range(0, 1e300)", "eval_error"},  // the memory limit
        {"generate_range(1.0, 1.0 / 0.0)", "eval_error"},
        {"generate_range(-1.0 / 0.0, 0)", "eval_error"},
        {"[0.5..1e300]", "eval_error"},
        {"generate_range(9007199254740990.0, 9007199254740994.0)", "range_error"},
        {"generate_range(2147483646, 2147483648.0)", "range_error"},
        {"generate_range('}', 300)", "range_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        script::Limits limits;
        limits.maxSteps = 100000;
        script::Engine e(limits);
        Outcome r = run(e, std::string("try { ") + c.call + " } catch (e) { print(type_name(e)) }");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, std::string(c.typeName) + "\n");
    }
    // up to the top of the type, the range is whole
    script::Engine e;
    Outcome r = run(e, "print(generate_range(2147483645, 2147483647)); print(generate_range(to_char(253), 255).size())");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, "[2147483645, 2147483646, 2147483647]\n3\n");
}

// The searches and comparisons of texts are the library's own (they count what
// they read): each gives what the standard library's gives, at every position.
TEST(ScriptLibrary, TextSearchesAndComparisonsGiveWhatTheStandardOnesGive) {
    std::vector<std::string> texts{""};
    for (size_t from = 0; texts.back().size() < 5; ++from)
        for (const char c : {'a', 'b'}) texts.push_back(texts[from] + c);
    std::vector<std::string> sought(texts.begin(), texts.begin() + 15);  // up to three characters
    for (const char* other : {"c", "ac", "ba"}) sought.emplace_back(other);
    const size_t npos = std::string::npos;
    using Search = size_t (std::string::*)(const std::string&, size_t) const noexcept;
    const struct {
        const char* name;
        Search standard;
        size_t from;  // where the form without a position starts
    } searches[] = {
        {"find", &std::string::find, 0},
        {"rfind", &std::string::rfind, npos},
        {"find_first_of", &std::string::find_first_of, 0},
        {"find_last_of", &std::string::find_last_of, npos},
        {"find_first_not_of", &std::string::find_first_not_of, 0},
        {"find_last_not_of", &std::string::find_last_not_of, npos},
    };
    script::Engine e;
    for (const auto& search : searches) {
        SCOPED_TRACE(search.name);
        for (const std::string& s : texts)
            for (const std::string& t : sought) {
                const script::Value text(s), part(t);
                EXPECT_EQ(e.callByName(search.name, {text, part}).rawUInt(), (s.*search.standard)(t, search.from))
                    << '"' << s << "\" \"" << t << '"';
                for (size_t pos = 0; pos <= s.size() + 1; ++pos)
                    EXPECT_EQ(e.callByName(search.name, {text, part, script::Value(pos)}).rawUInt(),
                              (s.*search.standard)(t, pos))
                        << '"' << s << "\" \"" << t << "\" " << pos;
                EXPECT_EQ(e.callByName(search.name, {text, part, script::Value(npos)}).rawUInt(),
                          (s.*search.standard)(t, npos));
            }
    }
    for (const std::string& s : texts)
        for (const char c : {'a', 'b', 'c'})
            EXPECT_EQ(e.callByName("find", {script::Value(s), script::Value::character(c)}).rawUInt(), s.find(c));
    // bytes compare unsigned, and a text before every longer text it begins
    const std::string compared[] = {"", "a", "ab", "b", "\xff", "a\xff", "\x80" "b", "ab\x01"};
    for (const std::string& a : compared)
        for (const std::string& b : compared) {
            const script::Value x(a), y(b);
            EXPECT_EQ(e.callByName("<", {x, y}).asBool(), a < b) << a << " < " << b;
            EXPECT_EQ(e.callByName("<=", {x, y}).asBool(), a <= b) << a << " <= " << b;
            EXPECT_EQ(e.callByName(">", {x, y}).asBool(), a > b) << a << " > " << b;
            EXPECT_EQ(e.callByName("==", {x, y}).asBool(), a == b) << a << " == " << b;
            EXPECT_EQ(e.callByName("!=", {x, y}).asBool(), a != b) << a << " != " << b;
        }
}

TEST(ScriptLibrary, FromJsonRefusesHostileTextWithinTheBoundsOfTheRun) {
    struct Case {
        const char* name;
        std::string text;
        const char* expected;  // part of the error the script catches
    } cases[] = {
        // the parser's own nesting lives on the heap; the values' nesting is bounded
        {"deep arrays", std::string(200000, '['), "nested deeper than 200 levels"},
        {"deep objects", [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "{\"a\":";
             return s;
         }(), "nested deeper than 200 levels"},
        {"many elements", [] {
             std::string s = "[";
             for (int i = 0; i < 200000; ++i) s += "1,";
             return s + "1]";
         }(), "memory limit of the script run reached"},
        {"many keys", [] {
             std::string s = "{";
             for (int i = 0; i < 50000; ++i) s += "\"key" + std::to_string(i) + "\":0,";
             return s + "\"end\":0}";
         }(), "memory limit of the script run reached"},
        {"a long string", "\"" + std::string(3u << 20, 'x') + "\"", "memory limit of the script run reached"},
        {"bytes that are no UTF-8", "[\"a\xff\"]", "bad JSON at byte 4"},
        {"text after the value", "[1] x", "bad JSON at byte 5"},
        {"a bad literal", "[1, 2, x]", "bad JSON at byte 8"},
        {"an unclosed object", "{\"a\": 1", "bad JSON at byte 8"},
        {"nothing", "", "bad JSON at byte 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script::Limits limits;
        limits.maxMemory = 2u << 20;
        script::Engine e(limits);
        // text from the host, as a dialog's answer would come: not counted as the script's growth
        e.setGlobal("text", script::Value(c.text));
        Outcome r = run(e, "try { from_json(text); print(\"read\") } catch (e) { print(e.what()) }");
        EXPECT_EQ(r.error, "");
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out.substr(0, 300);
        EXPECT_LE(e.meter().used, limits.maxMemory);
    }
}

TEST(ScriptLibrary, JsonRoundTrips) {
    struct Case {
        const char* json;
        const char* written;  // what to_json gives for what from_json read
    } cases[] = {
        {"0", "0"},
        {"-2147483648", "-2147483648"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"0.1", "0.1"},
        {"1e300", "1e+300"},
        {"-2.5e-7", "-2.5e-07"},
        {"2.0", "2.0"},
        {"true", "true"},
        {"null", "null"},
        {"\"\"", "\"\""},
        {"\"tab\\tquote\\\"back\\\\slash\\u0001\"", "\"tab\\tquote\\\"back\\\\slash\\u0001\""},
        {"\"\\u00e9\\ud83d\\ude00\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        {"[]", "[]"},
        {"{}", "{\n\n}"},
        {" [ 1 , [ [ ] ] , { \"b\" : { } , \"a\" : [ null ] } ] ",
         "[1, [[]], {\n    \"a\" : [null],\n    \"b\" : {\n\n    }\n  }]"},
        {"{\"k\": 1, \"k\": 2}", "{\n  \"k\" : 2\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        script::Engine e;
        e.setGlobal("text", script::Value(std::string(c.json)));
        Outcome r = run(e, "var v = from_json(text)\nprint(to_json(v))\nprint(from_json(to_json(v)) == v || type_name(v) == \"void\")");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, std::string(c.written) + "\ntrue\n");
    }
}

TEST(ScriptLibrary, ToJsonIsBoundedByTheMemoryLimit) {
    script::Limits limits;
    limits.maxMemory = 1u << 20;
    script::Engine e(limits);
    // one string of 64 KiB shared by 40 elements: cheap to hold, 2.5 MiB as text
    Outcome r = run(e, "var s = \"x\"\nwhile (s.size() < 65536) { s += s }\nvar v = []\n"
                   "for (var i = 0; i < 40; ++i) { v.push_back(s) }\n"
                   "try { to_json(v) } catch (e) { print(e.what()) }");
    EXPECT_EQ(r.error, "");
    EXPECT_NE(r.out.find("memory limit of the script run reached"), std::string::npos) << r.out;
}

// Ranges, bound functions and inserters hold their values in the engine's cells: a script
// that makes them reach themselves still gives every byte back when the engine ends.
TEST(ScriptLibrary, RangesAndBoundFunctionsThatReachThemselvesAreFreed) {
    const char* scripts[] = {
        "var v = [1]\nvar r = range(v)\nv.push_back(r)\nprint(v.size())",
        "var m = [\"a\": 1]\nvar r = retro(range([m]))\nm[\"self\"] = r\nprint(m.size())",
        "class Node { var next\ndef Node() { this.next = 0 } }\nvar n = Node()\n"
        "n.next = bind(fun(x, y) { y }, n, _)\nprint(n.next(2))",
        "var holder = [0]\nvar f = bind(fun(h, x) { h[0] = x }, _, 0)\nvar g = bind(f, holder)\nholder[0] = g\ng()\nprint(holder[0])",
        "var v = []\nv.push_back(back_inserter(v))\nv[0](1)\nprint(v.size())",
        "var m = [\"a\": 1]\nm.insert_ref(Map_Pair(\"self\", m))\nfor (p : range(m[\"self\"])) { print(p.first) }",
    };
    for (const char* source : scripts) {
        SCOPED_TRACE(source);
        script::Meter* meter = nullptr;
        {
            script::Engine e;
            Outcome r = run(e, source);
            EXPECT_EQ(r.error, "");
            meter = &e.meter();
            meter->retain();
        }
        EXPECT_EQ(meter->used, 0u);
        meter->release();
    }
}

TEST(ScriptLibrary, RangesThatReachThemselvesEndInALimitWhenWritten) {
    struct Case {
        const char* source;
        const char* expected;
    } cases[] = {
        {"var v = [1, 0]\nvar r = range(v)\nv[1] = r\nprint(r)", "value nested too deeply to be written"},
        {"var v = [1, 0]\nvar r = retro(range(v))\nv[1] = r\nprint(v)", "value nested too deeply to be written"},
        {"var v = [1, 0]\nv[1] = range(v)\nprint(join(v, \",\"))", "value nested too deeply to be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        script::Engine e;
        Outcome r = run(e, c.source);
        EXPECT_NE(r.error.find(c.expected), std::string::npos) << r.error;
    }
}

TEST(ScriptLibrary, ComparisonOfDeepValuesIsBounded) {
    script::Engine e;
    // two equal values as deep as values may be: compared without running out of stack
    Outcome r = run(e, "var a = 1\nvar b = 1\nfor (var i = 0; i < 190; ++i) { a = [a]; b = [b] }\nprint(a == b)\n"
                   "b = [2]\nfor (var i = 0; i < 189; ++i) { b = [b] }\nprint(a != b)");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, "true\ntrue\n");
}

}  // namespace
