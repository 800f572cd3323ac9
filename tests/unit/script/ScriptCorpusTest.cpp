// Runs every script of corpus/ through the engine: NAME.script must write exactly
// NAME.out (empty when absent) and, when NAME.err exists, end with an error whose
// text holds the line of NAME.err (the place "NAME.script:LINE: " included).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script/Engine.h"

namespace {

namespace fs = std::filesystem;

// Builds the path from VELM_SOURCE_DIR, so the corpus is found whatever directory the test runs
// in.
fs::path corpusDir() { return fs::path(VELM_SOURCE_DIR) / "tests/unit/script/corpus"; }

std::vector<std::string> corpusNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(corpusDir()))
        if (e.path().extension() == ".script") names.push_back(e.path().stem().string());
    // Directory order is unspecified, so sorting keeps the test order and list the same from run
    // to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const fs::path& p) {
    // Binary mode keeps every byte, line ends included, for exact comparison with the captured
    // output.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ScriptCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(ScriptCorpus, WritesItsOutputAndEndsAsExpected) {
    const std::string name = GetParam();
    const fs::path dir = corpusDir();
    const std::string source = readFile(dir / (name + ".script"));
    // A missing .out file means the script must write nothing at all.
    const std::string expectedOut = fs::exists(dir / (name + ".out")) ? readFile(dir / (name + ".out")) : "";
    std::string expectedErr;
    if (fs::exists(dir / (name + ".err"))) {
        // Trailing newlines are dropped, so a file's final newline need not appear in the error
        // text.
        expectedErr = readFile(dir / (name + ".err"));
        while (!expectedErr.empty() && expectedErr.back() == '\n') expectedErr.pop_back();
    }

    script::Engine engine;
    std::string out;
    engine.setOutput([&out](std::string_view text) { out += text; });
    std::string error;
    try {
        // Passing NAME.script as the source name is what puts "NAME.script:LINE: " into error
        // texts.
        engine.eval(source, name + ".script");
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(out, expectedOut);
    if (expectedErr.empty()) {
        EXPECT_EQ(error, "");
    } else {
        // Only containment is checked, so the error may carry more text around the expected line.
        EXPECT_NE(error.find(expectedErr), std::string::npos) << "error text: " << error;
    }
}

// Each script's stem becomes its test name, so stems must be names that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Corpus, ScriptCorpus, ::testing::ValuesIn(corpusNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
