// bench_script: the script engine against the reference Lua 5.4 interpreter, on the
// same work written in both languages, measured in the same run.
//
//   parse+run  a 2,000-line script (functions with loops, arithmetic, strings,
//              vectors and maps, then a call of each), parsed and run from its text
//   calls      one script function called 100,000 times with a string argument:
//              from the host in our engine; from Lua code in Lua, which makes Lua's
//              side cheaper than a call through its C interface would be
//
// Both sides are timed as processor time of their own process (std::clock in ours,
// os.clock in Lua), each the median of several rounds. Lua runs as the `lua5.4`
// program; without it only our figures are printed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script/Engine.h"

namespace {

constexpr int kFunctions = 133;  // 15 lines each, about 2,000 lines in all
constexpr int kCalls = 100000;
constexpr int kRounds = 7;

std::string ourScript() {
    std::string s;
    for (int i = 0; i < kFunctions; ++i) {
        std::string n = std::to_string(i);
        s += "def f" + n + "(n) {\n";
        s += "  var total = 0\n";
        s += "  var parts = []\n";
        s += "  for (var k = 0; k < n; ++k) {\n";
        s += "    if (k % 3 == 0) {\n";
        s += "      total += k * " + n + "\n";
        s += "    } else {\n";
        s += "      total -= 1\n";
        s += "    }\n";
        s += "    parts.push_back(to_string(k))\n";
        s += "  }\n";
        s += "  var text = join(parts, \",\")\n";
        s += "  var m = [\"a\": total, \"b\": text.size()]\n";
        s += "  return m[\"a\"] + m[\"b\"]\n";
        s += "}\n";
    }
    s += "var sum = 0\n";
    for (int i = 0; i < kFunctions; ++i) s += "sum += f" + std::to_string(i) + "(40)\n";
    return s;
}

std::string luaScript() {
    std::string s;
    for (int i = 0; i < kFunctions; ++i) {
        std::string n = std::to_string(i);
        s += "function f" + n + "(n)\n";
        s += "  local total = 0\n";
        s += "  local parts = {}\n";
        s += "  for k = 0, n - 1 do\n";
        s += "    if k % 3 == 0 then\n";
        s += "      total = total + k * " + n + "\n";
        s += "    else\n";
        s += "      total = total - 1\n";
        s += "    end\n";
        s += "    parts[#parts + 1] = tostring(k)\n";
        s += "  end\n";
        s += "  local text = table.concat(parts, \",\")\n";
        s += "  local m = {a = total, b = #text}\n";
        s += "  return m.a + m.b\n";
        s += "end\n";
    }
    s += "sum = 0\n";
    for (int i = 0; i < kFunctions; ++i) s += "sum = sum + f" + std::to_string(i) + "(40)\n";
    return s;
}

const char* const kOurHandler = "def handler(name) { if (name == \"ok\") { 1 } else { name.size() } }";
const char* const kLuaHandler = "function handler(name) if name == \"ok\" then return 1 else return #name end end";

double seconds(std::clock_t a, std::clock_t b) { return static_cast<double>(b - a) / CLOCKS_PER_SEC; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double parseRun = 0;
    double calls = 0;
    std::string sum;
};

Figures ours(const std::string& text) {
    Figures f;
    std::vector<double> runs, calls;
    for (int r = 0; r < kRounds; ++r) {
        std::clock_t a = std::clock();
        script::Engine e;
        e.eval(text, "bench");
        std::clock_t b = std::clock();
        runs.push_back(seconds(a, b));
        f.sum = e.toString(e.eval("sum"));
    }
    for (int r = 0; r < kRounds; ++r) {
        script::Engine e;
        e.eval(kOurHandler);
        script::Value fn = e.eval("handler");
        script::Value arg("a button name");
        std::clock_t a = std::clock();
        for (int i = 0; i < kCalls; ++i) e.call(fn, {arg});
        std::clock_t b = std::clock();
        calls.push_back(seconds(a, b));
    }
    f.parseRun = median(runs);
    f.calls = median(calls);
    return f;
}

bool lua(const std::string& text, Figures& f) {
    namespace fs = std::filesystem;
    if (std::system("command -v lua5.4 > /dev/null 2>&1") != 0) return false;
    fs::path dir = fs::temp_directory_path() / ("bench_script." + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "work.lua") << text;
    std::ofstream(dir / "bench.lua")
        << "local f = io.open(arg[1]); local src = f:read('a'); f:close()\n"
        << "local rounds, calls = " << kRounds << ", " << kCalls << "\n"
        << "local function median(t) table.sort(t); return t[#t // 2 + 1] end\n"
        << "local runs, callt = {}, {}\n"
        << "for r = 1, rounds do\n"
        << "  local a = os.clock(); local chunk = assert(load(src)); chunk(); runs[r] = os.clock() - a\n"
        << "end\n"
        << "local fsum = sum\n"
        << kLuaHandler << "\n"
        << "for r = 1, rounds do\n"
        << "  local s = 'a button name'; local a = os.clock()\n"
        << "  for i = 1, calls do handler(s) end\n"
        << "  callt[r] = os.clock() - a\n"
        << "end\n"
        << "print(string.format('%.6f %.6f %d', median(runs), median(callt), fsum))\n";
    std::string cmd = "lua5.4 " + (dir / "bench.lua").string() + " " + (dir / "work.lua").string();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[256] = {0};
    bool ok = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    fs::remove_all(dir);
    if (!ok) return false;
    std::istringstream in(line);
    in >> f.parseRun >> f.calls >> f.sum;
    return static_cast<bool>(in);
}

}  // namespace

int main() {
    const std::string text = ourScript();
    const std::string luaText = luaScript();
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    Figures o = ours(text);
    Figures l;
    bool haveLua = lua(luaText, l);
    std::printf("script engine against lua5.4 (median of %d rounds, processor time)\n", kRounds);
    std::printf("%-34s %12s %12s %8s\n", "work", "engine", "lua5.4", "ratio");
    auto row = [&](const std::string& name, double ours, double theirs) {
        if (haveLua)
            std::printf("%-34s %9.2f ms %9.2f ms %7.1fx\n", name.c_str(), ours * 1e3, theirs * 1e3, ours / theirs);
        else
            std::printf("%-34s %9.2f ms %12s %8s\n", name.c_str(), ours * 1e3, "-", "-");
    };
    row("parse+run " + std::to_string(lines) + "-line script", o.parseRun, l.parseRun);
    row("100000 calls with a string", o.calls, l.calls);
    if (haveLua && o.sum != l.sum) {
        std::printf("results differ: engine %s, lua %s\n", o.sum.c_str(), l.sum.c_str());
        return 1;
    }
    if (!haveLua) std::printf("lua5.4 not found: install it with scripts/install-deps\n");
    return 0;
}
