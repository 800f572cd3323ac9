// Scripts that try to harm the program: each ends in a script error (or runs), and
// the program, its stack and its memory stay whole.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "script/Engine.h"

namespace {

struct Outcome {
    bool failed = false;
    bool limit = false;
    std::string text;
};

Outcome run(script::Engine& e, const std::string& source) {
    Outcome o;
    try {
        e.eval(source);
    } catch (const script::ScriptLimitError& err) {
        o.failed = o.limit = true;
        o.text = err.what();
    } catch (const std::exception& err) {
        o.failed = true;
        o.text = err.what();
    }
    return o;
}

// A native value class that scripts hold by value.
struct Blob {
    std::string s;
    size_t size() const { return s.size(); }
};

script::Limits smallLimits() {
    script::Limits l;
    l.maxMemory = 4u << 20;
    l.maxSteps = 2'000'000;
    return l;
}

// A script that makes `s` a text of 2^doublings copies of `fill`.
std::string longText(const char* fill, int doublings, const char* name = "s") {
    return std::string("var ") + name + " = \"" + fill + "\"\nfor (var i = 0; i < " + std::to_string(doublings) + "; ++i) { " +
           name + " += " + name + " }\n";
}

// A 4 MiB text and the copies a run makes of it need more than the small limit.
constexpr size_t kRoomForLongTexts = 64u << 20;

// `call` again and again over `s`, a 4 MiB text of `fill`, after `setup`.
std::string loopOverLongText(const char* fill, const std::string& call, const std::string& setup = "") {
    return longText(fill, 22) + setup + "while (true) { var x = " + call + " }";
}

// `statements` again and again over `v`, a Vector of 100,000 numbers, after `setup`.
std::string loopOverLongVector(const std::string& statements, const std::string& setup = "") {
    return "var v = generate_range(1, 100000)\n" + setup + "while (true) { " + statements + " }";
}

struct Runaway {
    const char* name;  // also the test's name
    std::string source;
    const char* expected;  // part of the error text
    size_t memory = 0;     // 0: the small limit
    // When given, the script counts its loop's turns in `turns`, and the bound must
    // end the loop within this many: each turn costs what it copies, not a few steps.
    int64_t maxTurns = 0;
    // 0: the small limit's; a smaller one for a row whose every turn copies a long
    // text, which the sanitized builds do slowly: a tenth of the bound still gives
    // a loop that did not count its copies a hundred thousand turns.
    uint64_t steps = 0;
};

void PrintTo(const Runaway& r, std::ostream* out) { *out << r.name; }

std::string testName(const ::testing::TestParamInfo<Runaway>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The script runs under the small limits and ends with its error; the engine
// stays usable afterwards. Each row is a test of its own, so that the rows run
// apart (and side by side) under the sanitizers.
void expectEndsInItsError(const Runaway& c) {
    script::Limits limits = smallLimits();
    if (c.memory != 0) limits.maxMemory = c.memory;
    if (c.steps != 0) limits.maxSteps = c.steps;
    script::Engine e(limits);
    e.setOutput([](std::string_view) {});
    Outcome o = run(e, c.source);
    EXPECT_TRUE(o.failed);
    EXPECT_NE(o.text.find(c.expected), std::string::npos) << o.text;
    if (c.maxTurns != 0) {
        EXPECT_LE(e.eval("turns").rawInt(), c.maxTurns);
    }
    EXPECT_EQ(e.toString(e.eval("1 + 1")), "2");
}

// `body` again and again in a try over `s`, a 4 MiB text of "a", after `setup`;
// the loop counts its turns.
std::string failingOverLongText(const std::string& body, const std::string& setup = "") {
    return "var turns = 0\n" + longText("a", 22) + setup + "while (true) { ++turns; try { " + body + " } catch (e) { } }";
}

const std::vector<Runaway>& limitRows() {
    static const std::vector<Runaway> rows = {
        {"recursion", "def down(n) { down(n + 1) }\ndown(0)", "__EVAL__:1: recursion too deep in 'down'"},
        {"recursion through lambdas", "var f\nf = fun(n) { f(n + 1) }\nf(0)", "recursion too deep in 'lambda'"},
        {"recursion through eval", "def again() { eval(\"again()\") }\nagain()", "the native stack is used up"},
        {"recursion through the prelude", "def f(n) { map([n], f) }\nf(0)", "recursion too deep in 'f'"},
        // each call holds a deep expression: the native stack runs out before the call count
        {"recursion inside deep expressions", [] {
             std::string e = "f(n + 1)";
             for (int i = 0; i < 95; ++i) e = "(1 + " + e + ")";
             return "def f(n) { return " + e + " }\nf(0)";
         }(), "recursion too deep in 'f'"},
        {"string growth", "var s = \"x\"\nwhile (true) { s += s }", "memory limit of the script run reached"},
        {"string growth by +", "var s = \"x\"\nwhile (true) { s = s + s }", "memory limit"},
        {"vector growth", "var v = []\nwhile (true) { v.push_back(\"a long enough string\") }", "memory limit"},
        {"map growth", "var m = [:]\nvar i = 0\nwhile (true) { m[to_string(i)] = i; ++i }", "memory limit"},
        {"copies of copies", "var v = [1,2,3,4,5,6,7,8]\nwhile (true) { v = [v, v] }", "limit"},
        {"closures", "var f = fun() { 0 }\nwhile (true) { var g = f; f = fun() { g } }", "memory limit"},
        {"huge range", "var v = [0..2000000000]", "memory limit"},
        {"endless loop", "while (true) { }", "__EVAL__:1: step limit of 2000000 steps of the script run reached"},
        {"endless for", "for (;;) { }", "step limit"},
        {"catch cannot swallow limits", "while (true) { try { while (true) { } } catch (e) { } }", "step limit"},
        {"finally loops again", "try { while (true) {} } finally { while (true) {} }", "step limit"},
        // (deep, yet small enough for the 4 MiB that these runs leave their tokens)
        {"deep parentheses", std::string(10000, '(') + "1" + std::string(10000, ')'), "nesting too deep"},
        {"deep unary", std::string(10000, '-') + "1", "nesting too deep"},
        {"deep blocks", std::string(10000, '{') + std::string(10000, '}'), "nesting too deep"},
        {"deep lambdas", [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += "fun() { ";
             for (int i = 0; i < 5000; ++i) s += "} ";
             return s;
         }(), "nesting too deep"},
        {"deep interpolation", [] {
             std::string s = "1";
             for (int i = 0; i < 300; ++i) s = "\"${" + s + "}\"";
             return s;
         }(), "nesting too deep"},
        {"deeply nested value", "var v = []\nvar r := v\nfor (var i = 0; i < 20000; ++i) { r.push_back([]); r := r[0] }\nprint(v)",
         "nested too deeply"},
        // writing a value's text is work: a step per value written and per KiB
        {"writing a long Vector", "var v = generate_range(1, 100000)\nwhile (true) { puts(v) }", "__EVAL__:2: step limit"},
        {"writing a long Vector through the script's to_string",
         "def to_string(int i) { \"i\" }\nvar v = generate_range(1, 100000)\nwhile (true) { puts(v) }", "step limit"},
        {"writing a long text", "var s = \"x\"\nfor (var i = 0; i < 20; ++i) { s += s }\nwhile (true) { puts(s) }",
         "step limit of 200000 steps", 0, 0, 200'000},
        {"throwing a long Vector", "var v = generate_range(1, 100000)\nwhile (true) { try { throw(v) } catch (e) { } }",
         "step limit"},
        {"joining a long Vector", "var v = generate_range(1, 100000)\nwhile (true) { v.join(\",\") }", "step limit"},
        // each element a ranged for takes from a Range is a step, even with an empty body
        {"ranged for over long Ranges", "var v = [0..100000]\nfor (x : range(v)) { for (y : retro(range(v))) { } }",
         "__EVAL__:2: step limit"},
        // a library call counts what it reads: a loop of calls over a 4 MiB text ends
        // at the bound within seconds, not hours
        {"to_int of a long text", loopOverLongText("9", "to_int(s)"), "__EVAL__:3: step limit", kRoomForLongTexts},
        {"to_double of a long text", loopOverLongText("9", "to_double(s)"), "step limit", kRoomForLongTexts},
        {"rfind in a long text", loopOverLongText("a", "s.rfind(\"b\")"), "step limit", kRoomForLongTexts},
        {"find_first_of in a long text", loopOverLongText("a", "s.find_first_of(\"b\")"), "step limit", kRoomForLongTexts},
        {"find_last_not_of in a long text", loopOverLongText("a", "s.find_last_not_of(\"a\")"), "step limit",
         kRoomForLongTexts},
        {"find in a long text", loopOverLongText("a", "s.find(\"b\")"), "step limit", kRoomForLongTexts},
        {"a long key of a Map", loopOverLongText("a", "m[s]", "var m = Map()\nm[s] = 1\n"), "__EVAL__:5: step limit",
         kRoomForLongTexts},
        // an error's text counts as it is copied: a loop that fails with a long text
        // (a key that fails at its first byte, a thrown text, a name, a class's name
        // in a refusal that a comparison drops) ends within a few turns, where each
        // turn copies the text into errors some times and used to count a few steps
        {"at of a missing long key", failingOverLongText("m.at(s)", "var m = [\"b\": 1]\n"), "__EVAL__:5: step limit",
         kRoomForLongTexts, 10},
        {"index of a missing long key", failingOverLongText("m[s]", "var m = [\"b\": 1]\n"), "step limit",
         kRoomForLongTexts, 10},
        {"throwing a long text", failingOverLongText("throw(s)"), "step limit", kRoomForLongTexts, 10},
        {"a long unknown name", failingOverLongText("f()", "eval(\"def f() { \" + s + \" }\")\n"), "step limit",
         kRoomForLongTexts, 10},
        {"comparing with an object of a long class name",
         failingOverLongText("[1, 2, 3].contains(o)", "eval(\"class \" + s + \" { def \" + s + \"() { } }\")\n"
                                                      "var o = eval(s + \"()\")\n"),
         "step limit", kRoomForLongTexts, 10},
    };
    return rows;
}

// Every library call that walks a text or a container counts what it walks, or a
// loop of such calls holds the desktop's thread for hours before its bound.
const std::vector<Runaway>& libraryRows() {
    static const std::vector<Runaway> rows = {
        {"to_char of a number after long blanks", loopOverLongText(" ", "to_char(t)", "var t = s + \"7\"\n"), "step limit",
         kRoomForLongTexts},
        {"find of a character in a long text", loopOverLongText("a", "s.find('b')"), "step limit", kRoomForLongTexts},
        {"count of a long key", loopOverLongText("a", "m.count(s)", "var m = [\"k\": 1]\nm[s + \"\"] = 1\n"), "step limit",
         kRoomForLongTexts},
        {"comparing Maps with a long key", loopOverLongText("a", "m == n", "var m = Map()\nm[s] = 1\nvar n = clone(m)\n"),
         "step limit", kRoomForLongTexts},
        {"trim of long blanks", loopOverLongText(" ", "trim(s)"), "step limit", kRoomForLongTexts},
        {"eval of a long comment", loopOverLongText(" ", "eval(c)", "var c = \"//\" + s\n"), "step limit", kRoomForLongTexts},
        {"from_json of long blanks", loopOverLongText(" ", "from_json(j)", "var j = s + \"1\"\n"), "step limit",
         kRoomForLongTexts},
        {"a ranged for over a copy of a long text", longText("a", 22) + "while (true) { for (c : s.c_str()) { break } }",
         "step limit", kRoomForLongTexts},
        // searches that would compare a long part at every place of a long text end
        // at the bound too: what they compare counts, not only where they look
        {"find that compares at every place", longText("a", 20) + longText("a", 12, "t") + "t += \"b\"\ns.find(t)",
         "step limit"},
        {"rfind that compares at every place", longText("a", 20) + longText("a", 12, "t") + "t += \"b\"\ns.rfind(t)",
         "step limit"},
        {"find_first_of a long list", longText("a", 20) + longText("b", 20, "t") + "while (true) { s.find_first_of(t) }",
         "step limit", kRoomForLongTexts},
        // ... and so does each element of a container that a call compares, hands on, moves or copies
        {"contains in a long Vector", loopOverLongVector("v.contains(-1)"), "__EVAL__:2: step limit"},
        {"find in a long Vector", loopOverLongVector("find(v, -1)"), "step limit"},
        {"comparing long Vectors", loopOverLongVector("var x = v == w", "var w = clone(v)\n"), "step limit"},
        {"foldl with a library function", loopOverLongVector("foldl(v, `+`, 0)"), "step limit"},
        {"insert_at the front of a long Vector", loopOverLongVector("v.insert_at(0, 1); v.erase_at(0)"), "step limit"},
        {"calling with a long Vector of arguments", loopOverLongVector("try { call(size, v) } catch (e) { }"), "step limit"},
        {"to_json of a long Vector", loopOverLongVector("to_json(v)"), "step limit"},
        {"a ranged for that leaves a long Map at once",
         "var m = Map()\nfor (var i = 0; i < 20000; ++i) { m[to_string(i)] = i }\nwhile (true) { for (p : m) { break } }",
         "step limit"},
    };
    return rows;
}

// A walk over a Map is live: a body that keeps adding a key ahead of the walk
// keeps it going, and the step bound ends it.
TEST(ScriptHostile, MapWalksThatTheBodyRefillsEndAtTheBound) {
    const Runaway cases[] = {
        {"a ranged for whose body puts the next key in place of its own",
         "var m = [\"1000000\": 0]\nfor (p : m) { m.erase(p.first); m[to_string(to_int(p.first) + 1)] = 0 }",
         "__EVAL__:2: step limit"},
    };
    for (const Runaway& c : cases) expectEndsInItsError(c);
}

// Values made or copied element by element count each element as work, not only
// their bytes: a loop that copies or makes a long Vector meets the bound within a
// few dozen turns, where the bytes alone would let it run a thousand.
const std::vector<Runaway>& elementRows() {
    static const std::vector<Runaway> rows = {
        {"copying a long Vector", "var turns = 0\nvar v = generate_range(1, 100000)\nwhile (true) { var w = v; ++turns }",
         "step limit", kRoomForLongTexts, 199},
        {"a long range literal", "var turns = 0\nwhile (true) { var v = [1..100000]; ++turns }", "step limit",
         kRoomForLongTexts, 199},
        {"generate_range", "var turns = 0\nwhile (true) { generate_range(1, 100000); ++turns }", "step limit",
         kRoomForLongTexts, 199},
    };
    return rows;
}

// Every row of the tables above is a test of its own, named after its table and
// itself: LimitsEndRunawayScripts/ScriptHostileRunaway.EndsInItsError/endless_loop.
class ScriptHostileRunaway : public ::testing::TestWithParam<Runaway> {};

TEST_P(ScriptHostileRunaway, EndsInItsError) { expectEndsInItsError(GetParam()); }

INSTANTIATE_TEST_SUITE_P(LimitsEndRunawayScripts, ScriptHostileRunaway, ::testing::ValuesIn(limitRows()), testName);
INSTANTIATE_TEST_SUITE_P(LibraryCallsEndAtTheBoundWhateverTheyRead, ScriptHostileRunaway,
                         ::testing::ValuesIn(libraryRows()), testName);
INSTANTIATE_TEST_SUITE_P(EachElementMadeOrCopiedCountsAsWork, ScriptHostileRunaway, ::testing::ValuesIn(elementRows()),
                         testName);

// What a dialog does with a hub's answer (a few thousand lines read with find and
// substr, numbers, a Map of settings, a search, JSON both ways, and a few hundred
// errors thrown and caught) stays far below the bound although every call counts
// what it reads and every error its text: it runs within a tenth of the dialog's
// steps.
TEST(ScriptHostile, OrdinaryWorkOnOrdinaryTextsStaysFarBelowTheBound) {
    script::Limits limits;
    limits.maxSteps = limits.maxSteps / 10;
    script::Engine e(limits);
    std::string out;
    e.setOutput([&out](std::string_view t) { out += t; });
    Outcome o = run(e, R"(
        var reply = ""
        for (var i = 0; i < 2000; ++i) { reply += "port.${i}.name = Device number ${i} on the hub\r\n" }
        var settings = Map()
        var at = 0
        while (true) {
          var end = reply.find("\r\n", at)
          if (end == -1) { break }
          var line = reply.substr(at, end - at)
          var eq = line.find_first_of("=")
          settings[trim(line.substr(0, eq))] = trim(line.substr(eq + 1))
          at = end + 2
        }
        var names = []
        for (p : settings) { if (p.first.rfind(".name") != -1) { names.push_back(p.second) } }
        var total = 0
        for (var i = 0; i < 2000; ++i) { total += to_int(settings["port.${i}.name"].substr(14)) }
        var found = names.contains("Device number 1999 on the hub")
        var back = from_json(to_json(settings))
        var missing = 0
        for (var i = 0; i < 200; ++i) {
          try { settings.at("port.${i}.speed") } catch (e) { ++missing }
          try { throw("port ${i} does not answer") } catch (e) { ++missing }
        }
        print("${settings.size()} ${total} ${found} ${back == settings} ${missing}")
    )");
    EXPECT_FALSE(o.failed) << o.text;
    EXPECT_EQ(out, "2000 1999000 true true 400\n");
}

TEST(ScriptHostile, ValuesThatCopyTextCountAgainstTheLimit) {
    // Each element holds a copy of a 64 KiB text: the limit of 4 MiB must stop the
    // loop after a few dozen, not when the vector's own slots fill it.
    const char* sources[] = {
        "var made = 0\nvar big = \"x\"\nfor (var i = 0; i < 16; ++i) { big += big }\nvar v = []\n"
        "while (true) { v.push_back(runtime_error(big)); ++made }",
        "var made = 0\nvar big = \"x\"\nfor (var i = 0; i < 16; ++i) { big += big }\nvar v = []\n"
        "while (true) { v.push_back(Text(big)); ++made }",
    };
    for (const char* source : sources) {
        script::Engine e(smallLimits());
        e.addType<Blob>("Blob");
        e.addFunction("Text", [](const std::string& s) { return Blob{s}; });
        Outcome o = run(e, source);
        EXPECT_TRUE(o.failed) << o.text;
        EXPECT_NE(o.text.find("memory limit"), std::string::npos) << o.text;
        EXPECT_LT(e.eval("made").rawInt(), 100) << source;
    }
}

TEST(ScriptHostile, MemoryIsGivenBackWhenValuesGo) {
    script::Engine e(smallLimits());
    // Many short-lived strings and vectors, far more than the limit in total.
    Outcome o = run(e, R"(
        def churn(n) { var v = []; for (var i = 0; i < n; ++i) { v.push_back("text ${i}") }; v.size() }
        var total = 0
        for (var round = 0; round < 100; ++round) { total += churn(2000) }
    )");
    EXPECT_FALSE(o.failed) << o.text;
    const size_t idle = e.meter().used;
    run(e, "var big = []\nfor (var i = 0; i < 20000; ++i) { big.push_back(\"text ${i}\") }\nbig = []");
    EXPECT_LT(e.meter().used, idle + 4096);
}

// An element that a parameter or a loop variable refers to is shared through a cell,
// which counts in the memory bound: once the call or the walk is over, the element
// is a plain value again, or passing every element of a large vector to a function
// would fill the bound with cells nobody uses.
TEST(ScriptHostile, ElementsLentToReferencesAreGivenBack) {
    script::Engine e(smallLimits());
    Outcome o = run(e, R"(
        var v = []
        for (var i = 0; i < 40000; ++i) { v.push_back(i) }
        var m = ["a": 0]
        class C { attr y; def C() { this.y = 0 } }
        var c = C()
        def touch(x) { x += 1 }
    )");
    ASSERT_FALSE(o.failed) << o.text;
    const size_t idle = e.meter().used;
    // each on its own: a walk would give back what the calls left, and the calls what a walk left
    for (const char* lend : {"for (var i = 0; i < 40000; ++i) { touch(v[i]) }", "for (x : v) { x += 1 }",
                             "for (var i = 0; i < 1000; ++i) { touch(m[\"a\"]); touch(c.y) }"}) {
        o = run(e, lend);
        EXPECT_FALSE(o.failed) << o.text;
        EXPECT_LT(e.meter().used, idle + 4096) << lend;
    }
    EXPECT_EQ(e.toString(e.eval("[v[0], v[39999], m[\"a\"], c.y]")), "[2, 40001, 1000, 1000]");
}

TEST(ScriptHostile, TheSyntaxTreeCountsWhileAFunctionOfItLives) {
    script::Engine e(smallLimits());
    const size_t idle = e.meter().used;
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "x = x + " + std::to_string(i) + "\n";
    e.eval("var big = fun() {\nvar x = 0\n" + body + "x }");
    EXPECT_GT(e.meter().used, idle + 2000 * 100);  // a few nodes of 30 bytes and more per line
    EXPECT_EQ(e.toString(e.eval("big()")), "1999000");
    // the function gone, its tree goes
    e.eval("big = 0");
    EXPECT_LT(e.meter().used, idle + 4096);
    // a script whose tree cannot fit what its values leave is refused while it is read
    Outcome o = run(e, "var keep = \"x\"\nwhile (keep.size() < 2000000) { keep += keep }");
    EXPECT_FALSE(o.failed) << o.text;
    o = run(e, "print(" + [] {
        std::string sum;
        for (int i = 0; i < 200000; ++i) sum += "1+";
        return sum;
    }() + "1)");
    EXPECT_TRUE(o.limit) << o.text;
    EXPECT_NE(o.text.find("the script is too large for the memory limit"), std::string::npos) << o.text;
}

TEST(ScriptHostile, BrokenSourceIsAScriptErrorNamingTheLine) {
    struct Case {
        const char* source;
        const char* expected;
    } cases[] = {
        {"var s = \"open", "__EVAL__:1: unterminated string"},
        {"print(1)\nvar c = 'x", "__EVAL__:2: unterminated character literal"},
        {"def f() {\n  if (true) {", "__EVAL__:2: block opened here is never closed"},
        {"var x = [1, 2", "__EVAL__:1: expected ']' but found the end of the script"},
        {"f(1, 2", "__EVAL__:1: expected ',' but found the end of the script"},
        {"\"${1 + }\"", "__EVAL__:1: expected an expression but found the end of the script"},
        {"\"${\"", "__EVAL__:1: unterminated string"},
        {"var v = 123456789012345678901234567890", "__EVAL__:1: integer literal too large"},
        {"0x", "__EVAL__:1: number without digits"},
        {"12abc", "__EVAL__:1: bad number literal"},
        {"\"\\u12\"", "__EVAL__:1: \\u needs 4 hexadecimal digits"},
        {"\"\\ud800\"", "__EVAL__:1: bad code point"},
        {"''", "__EVAL__:1: a character literal holds one character"},
        {"1 = 2", "__EVAL__:1: the left side of '=' is not a variable or element"},
        {"x.", "__EVAL__:1: expected a function name after '.'"},
        {"def (x) {}", "__EVAL__:1: expected a function name"},
        {"def f(a, a) {}", "__EVAL__:1: parameter 'a' appears twice"},
        {"try { }", "__EVAL__:1: 'try' without 'catch' or 'finally'"},
        {"var", "__EVAL__:1: expected a variable name"},
        {"1 << 40", "__EVAL__:1: shift count 40 out of range"},
        {"-1 >> -1", "__EVAL__:1: shift count -1 out of range"},
        {"(-2147483647 - 1) / -1 + 1.5 + [1][7]", "__EVAL__:1: index 7 out of range"},
        {"9223372036854775807 * 2 + 0.5 < \"s\"", "__EVAL__:1: operator '<' cannot take double and string"},
        {"to_int(1e300)", "__EVAL__:1: to_int: number"},
        {"\"abc\"[3]", "__EVAL__:1: index 3 out of range"},
        {"var s = \"abc\"; s[0] = \"x\"", "__EVAL__:1: a character of a string takes a char, not a string"},
        {"var s = \"abc\"; s[3] = 'x'", "__EVAL__:1: index 3 out of range"},
        {"[1][0] = 2", "__EVAL__:1: only elements of variables can be assigned to"},
        {"for (x : 5) { }", "__EVAL__:1: a int cannot be walked by a ranged for"},
        {"var v = [1]; v.erase_at(-1)", "__EVAL__:1: erase_at: index -1 out of range"},
        {"[].pop_back()", "__EVAL__:1: pop_back on an empty Vector"},
    };
    for (const auto& c : cases) {
        script::Engine e;
        Outcome o = run(e, c.source);
        EXPECT_TRUE(o.failed) << c.source;
        EXPECT_NE(o.text.find(c.expected), std::string::npos) << c.source << " gave: " << o.text;
    }
}

TEST(ScriptHostile, EveryByteValueInSourceTextIsHandled) {
    const char* contexts[] = {"%", "var x = %", "\"a%b\"", "'%'", "print(1)%", "/*%*/", "// %\n1", "\"${%}\"", "f(%)"};
    script::Engine e(smallLimits());
    e.setOutput([](std::string_view) {});
    for (const char* ctx : contexts) {
        for (int b = 0; b < 256; ++b) {
            std::string source;
            for (const char* p = ctx; *p; ++p) {
                if (*p == '%') source += static_cast<char>(b);
                else source += *p;
            }
            try {
                e.eval(source);
            } catch (const script::ScriptError&) {
                // a script error is a fine answer; anything else fails the test
            }
        }
    }
}

TEST(ScriptHostile, MemoryLimitErrorsAreCaughtOnlyWhereTheRunStaysWithinIt) {
    script::Limits limits = smallLimits();
    limits.maxSteps = 20000;  // each round throws: keep the loops short
    script::Engine e(limits);
    std::string out;
    e.setOutput([&out](std::string_view t) { out += t; });
    // a refused growth leaves the run within its limit: the script may go on
    Outcome o = run(e, R"(
        var s = "x"
        var caught = ""
        try { while (true) { s += s } } catch (err) { caught = err.what() }
        print(caught)
        print(s.size() < 4194304)
        try { var v = [0..100000000] } catch (err) { print("range refused") }
    )");
    EXPECT_FALSE(o.failed) << o.text;
    EXPECT_NE(out.find("memory limit of the script run reached (4194304 bytes)\ntrue\nrange refused\n"), std::string::npos)
        << out;
    EXPECT_LE(e.meter().used, e.meter().limit);
    // catching them again and again ends at the step limit, never past the memory limit
    o = run(e, "var t = \"y\"\nwhile (true) { try { t += t } catch (err) { } }");
    EXPECT_TRUE(o.limit) << o.text;
    EXPECT_NE(o.text.find("step limit"), std::string::npos) << o.text;
    EXPECT_LE(e.meter().used, e.meter().limit);
    run(e, "t = \"\"");
    o = run(e, "var keep = []\nwhile (true) { try { keep.push_back(\"a text that the vector keeps\") } catch (err) { } }");
    EXPECT_TRUE(o.limit) << o.text;
    EXPECT_NE(o.text.find("step limit"), std::string::npos) << o.text;
    EXPECT_LE(e.meter().used, e.meter().limit);
}

TEST(ScriptHostile, FileTextFromNativesIsNotTheScriptsGrowth) {
    // What a native read from a file the user chose (GetFileData of a 14 MiB file
    // is 70 MiB of text) passes the 64 MiB limit; what the script makes of it does not.
    script::Limits limits;
    limits.maxExternal = 200u << 20;
    script::Engine e(limits);
    e.addFunction("FileText", [&e](int mib) { return e.externalString(std::string(static_cast<size_t>(mib) << 20, 'a')); });
    std::string out;
    e.setOutput([&out](std::string_view t) { out += t; });
    Outcome o = run(e, R"(
        var data = FileText(70)
        var copy = data
        print(data.size())
        var sent = 0
        for (var at = 0; at < data.size(); at += 4000000) { sent += data.substr(at, 4000000).size() }
        print(sent)
        try { var twice = data + "x" } catch (err) { print(err.what()) }
        try { data += "x" } catch (err) { print(err.what()) }
        try { data.push_back('x') } catch (err) { print(err.what()) }
        print(copy.size())
    )");
    EXPECT_FALSE(o.failed) << o.text;
    std::string refused;
    for (int i = 0; i < 3; ++i) refused += "memory limit of the script run reached (67108864 bytes)\n";
    EXPECT_EQ(out, "73400320\n73400320\n" + refused + "73400320\n");
    // the allowance for file text bounds reading it again and again
    o = run(e, "var all = []\nwhile (true) { all.push_back(FileText(70)) }");
    EXPECT_TRUE(o.failed);
    EXPECT_NE(o.text.find("beyond the allowance of 209715200 bytes for file data"), std::string::npos) << o.text;
    run(e, "all = []\ndata = \"\"\ncopy = \"\"");
    EXPECT_EQ(e.meter().external, 0u);
}

TEST(ScriptHostile, LongFlatExpressionsAndChainsCostNoNativeStack) {
    auto repeat = [](const std::string& piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    // (the whole-process test runs the longest chains; these check the results)
    script::Engine e;
    EXPECT_EQ(e.toString(e.eval(repeat("1+", 29999) + "1")), "30000");
    EXPECT_EQ(e.toString(e.eval(repeat("2*", 10) + repeat("1-", 20000) + "1")), "-18976");
    EXPECT_EQ(e.toString(e.eval(repeat("false||", 29999) + "true")), "true");
    EXPECT_EQ(e.toString(e.eval(repeat("true==", 29999) + "true")), "true");
    EXPECT_EQ(e.toString(e.eval("var n = 0\n" + repeat("n < 5 && ", 20000) + "true")), "true");
    // short-circuit: nothing after the first false is evaluated
    EXPECT_EQ(e.toString(e.eval("false && " + repeat("nothing() && ", 1000) + "true")), "false");
    Outcome o = run(e, "var x = 1\nx" + repeat(".to_string().size()", 25000));
    EXPECT_TRUE(o.limit);
    EXPECT_NE(o.text.find("__EVAL__:2: nesting too deep"), std::string::npos) << o.text;
    o = run(e, "var v = [[1]]\nv" + repeat("[0]", 20000));
    EXPECT_NE(o.text.find("__EVAL__:2: nesting too deep"), std::string::npos) << o.text;
}

TEST(ScriptHostile, OrdinaryRecursionAndElseIfChainsAreNoNesting) {
    script::Engine e;
    std::string chain = "def pick(x) {\n  if (x == 0) { 0 }\n";
    for (int i = 1; i < 250; ++i) chain += "  else if (x == " + std::to_string(i) + ") { " + std::to_string(i) + " }\n";
    chain += "  else { -1 }\n}\npick(249)";
    EXPECT_EQ(e.toString(e.eval(chain)), "249");
    EXPECT_EQ(e.toString(e.eval("pick(1000)")), "-1");
    e.eval("def depth(n) { if (n == 0) { return 0 } return 1 + depth(n - 1) }");
    EXPECT_EQ(e.toString(e.eval("depth(2000)")), "2000");
    Outcome o = run(e, "depth(100000000)");
    EXPECT_TRUE(o.limit);
    EXPECT_NE(o.text.find("recursion too deep in 'depth'"), std::string::npos) << o.text;
    // the engine is whole afterwards
    EXPECT_EQ(e.toString(e.eval("depth(100)")), "100");
}

struct Tracked {
    static inline int live = 0;
    Tracked() { ++live; }
    Tracked(const Tracked&) { ++live; }
    ~Tracked() { --live; }
};

TEST(ScriptHostile, ClosuresThatReachThemselvesAreFreedWithTheEngine) {
    // A lambda that captures the variable holding it forms a cycle of counts; the
    // engine breaks such cycles when it ends.
    {
        script::Engine e;
        e.addType<Tracked>("Tracked");
        e.addFunction("Tracked", [] { return Tracked(); });
        e.eval(R"(
            def make() {
              var keep = Tracked()
              var self
              self = fun(n) { keep; if (n > 0) { self(n - 1) } else { 0 } }
              self(3)
              self
            }
            var kept = make()
            make()
            var loop = []
            loop.push_back(fun() { loop })
        )");
        EXPECT_EQ(Tracked::live, 2);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(ScriptHostile, MapsThatHoldTheirOwnVariableAreFreedWithTheEngine) {
    // insert_ref keeps a variable in a map; a map given its own variable reaches
    // itself, and only the engine's end breaks that cycle.
    {
        script::Engine e(smallLimits());
        e.setOutput([](std::string_view) {});
        e.addType<Tracked>("Tracked");
        e.addFunction("Tracked", [] { return Tracked(); });
        Outcome o = run(e, R"(
            var m = ["t": Tracked()]
            m.insert_ref(Map_Pair("self", m))
            def local() { var n = ["t": Tracked()]; n.insert_ref(Map_Pair("self", n)); n["self"]["self"].size() }
            var sizes = [m["self"]["self"]["self"].size(), local()]
        )");
        ASSERT_FALSE(o.failed) << o.text;
        EXPECT_EQ(e.toString(e.eval("sizes")), "[2, 2]");
        EXPECT_EQ(Tracked::live, 2);
        // walking it without end meets the nesting bound, not the end of the stack
        for (const char* source : {"print(m)", "to_json(m)", "var copy = m", "m == clone(m)"}) {
            Outcome walk = run(e, source);
            EXPECT_TRUE(walk.failed) << source;
            EXPECT_NE(walk.text.find("nested too deeply"), std::string::npos) << source << ": " << walk.text;
        }
        EXPECT_TRUE(e.eval("m == m[\"self\"]").asBool());
    }
    EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
