// Hostile scripts through build/scriptrun, as a whole process: each ends with exit
// status 1 and its error naming the line, within its bound, killed by no signal
// and with no sanitizer report.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace {

std::string repeat(const std::string& piece, int n) {
    std::string out;
    out.reserve(piece.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

struct Hostile {
    const char* name;
    // Made when the case runs: the long sources take seconds to build in sanitized
    // builds, and every process of this program registers every case.
    std::string (*source)();
    const char* error;  // the text after "FILE:"
    const char* maxSteps = "1000000";
};

// gtest prints parameters it cannot name byte by byte: these sources are long
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

testenv::RunResult runScript(const std::string& name, const std::string& source, std::vector<std::string> flags = {}) {
    const std::string file = testenv::path(name + ".script");
    std::ofstream(file, std::ios::binary) << source;
    std::vector<std::string> argv{testenv::buildDir() + "/scriptrun"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(file);
    return testenv::runProgram(argv, {}, std::chrono::seconds(120));
}

std::vector<Hostile> hostileScripts() {
    return {
        // flat chains run without native recursion; the error at their end names the line
        {"sum_chain", [] { return "var x = 1\nprint(" + repeat("1+", 80000) + "\"x\")\n"; },
         "2: operator '+' cannot take int and string"},
        {"and_chain", [] { return "var x = 1\nprint(" + repeat("true&&", 200000) + "1)\n"; },
         "2: the right side of '&&' is not a boolean but a int"},
        {"equality_chain", [] { return "var x = 1\nprint(1" + repeat("==1", 200000) + ")\n"; },
         "2: operator '==' cannot take bool and int"},
        {"method_chain", [] { return "var x = 1\nprint(x" + repeat(".to_string().size()", 25000) + ")\n"; },
         "2: nesting too deep (more than 200 levels)"},
        {"deep_parentheses", [] { return "\n" + repeat("(", 100000) + "1" + repeat(")", 100000); },
         "2: nesting too deep"},
        {"endless_loop", [] { return std::string("var i = 0\nwhile (true) { ++i }\n"); },
         "2: step limit of 1000000 steps of the script run reached"},
        {"deep_recursion", [] { return std::string("def f(n) { 1 + f(n + 1) }\nf(0)\n"); },
         "1: recursion too deep in 'f' (the native stack is used up)"},
        {"memory", [] { return std::string("var s = \"x\"\nwhile (true) { s += s }\n"); },
         "2: memory limit of the script run reached"},
        // appends grow the string in place: the memory bound ends this within seconds
        {"appends", [] { return "var s = \"\"\nwhile (true) { s += \"" + std::string(100, 'y') + "\"; }\n"; },
         "2: memory limit of the script run reached"},
        // each pass copies 16 MiB, or throws: the step bound counts that work
        // (a smaller bound: 200 MiB of copies take a while in sanitized builds)
        {"copies",
         [] {
             return std::string("var big = \"x\"\nfor (var i = 0; i < 24; ++i) { big += big }\n"
                                "while (true) { var t = big + \"\" }\n");
         },
         "3: step limit of 200000 steps of the script run reached", "200000"},
        {"comparisons",
         [] {
             return std::string("var big = \"x\"\nfor (var i = 0; i < 24; ++i) { big += big }\nvar other = big + \"\"\n"
                                "while (true) { if (big == other) { } }\n");
         },
         "4: step limit of 1000000 steps of the script run reached"},
        {"throws", [] { return std::string("var n = 0\nwhile (true) { try { throw(n) } catch (e) { ++n } }\n"); },
         "2: step limit of 1000000 steps of the script run reached"},
        // the tokens and the tree of a 10 MB script would take far more than the memory bound
        {"flat_sum", [] { return "var x = 1\nprint(" + repeat("1+", 5000000) + "1)\n"; },
         "2: the script is too large for the memory limit of the script run"},
        {"many_statements", [] { return "var x = 0; " + repeat("x = 1; ", 1000000); }, "1: the script is too large"},
    };
}

class HostileRun : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileRun, EndsWithItsErrorAndStatusOne) {
    const Hostile& c = GetParam();
    const testenv::RunResult r = runScript(c.name, c.source(), {"--max-steps", c.maxSteps});
    EXPECT_EQ(r.exitCode, 1) << r.err.substr(0, 400);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
    const std::string expected = testenv::path(std::string(c.name) + ".script") + ":" + c.error;
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err.substr(0, 400);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(ScriptRun, HostileRun, ::testing::ValuesIn(hostileScripts()),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

TEST(ScriptRun, OrdinaryScriptsWithinTheBoundsRun) {
    std::string elseIfs = "var x = 249\nif (x == 0) { print(0) }\n";
    for (int i = 1; i < 250; ++i) elseIfs += "else if (x == " + std::to_string(i) + ") { print(" + std::to_string(i) + ") }\n";
    const struct {
        const char* name;
        std::string source;
        const char* out;
    } cases[] = {
        {"sum_chain", "print(" + repeat("1+", 79999) + "1)\n", "80000\n"},
        {"else_if_chain", elseIfs, "249\n"},
        {"recursion", "def f(n) { if (n == 0) { return 0 } return 1 + f(n - 1) }\nprint(f(2000))\n", "2000\n"},
        // appends take amortised constant time in every loop shape
        {"appends_in_for", "var s = \"\"\nfor (var i = 0; i < 400000; ++i) { s += \"x\"; }\nprint(s.size())\n", "400000\n"},
        {"appends_in_function", "def build(n) { var s = \"\"; var i = 0; while (i < n) { s += \"ab\"; ++i }; s }\n"
                                "print(build(300000).size())\n", "600000\n"},
        {"appends_to_a_parameter", "def add(s, n) { var i = 0; while (i < n) { s += \"ab\"; ++i } }\n"
                                   "var t = \"\"\nadd(t, 300000)\nprint(t.size())\n", "600000\n"},
    };
    for (const auto& c : cases) {
        const testenv::RunResult r = runScript(c.name, c.source);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err.substr(0, 400);
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(ScriptRun, TheStepBoundIsAFlag) {
    const std::string loop = "var i = 0\nwhile (i < 50000) { ++i }\nprint(i)\n";
    EXPECT_EQ(runScript("bounded", loop, {"--max-steps", "1000"}).exitCode, 1);
    const testenv::RunResult unbounded = runScript("unbounded", loop, {"--max-steps", "0"});
    EXPECT_EQ(unbounded.exitCode, 0) << unbounded.err;
    EXPECT_EQ(unbounded.out, "50000\n");
    // by default the bound is far above such a loop
    EXPECT_EQ(runScript("default", loop).out, "50000\n");
    EXPECT_EQ(runScript("bad_flag", loop, {"--max-steps", "many"}).exitCode, 2);
}

}  // namespace
