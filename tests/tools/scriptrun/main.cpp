// scriptrun [--max-steps N] FILE: runs a script with the standard library. print
// and puts write to standard output; a script error is written with its line to
// standard error and the exit status is 1 (2 when the file cannot be read or the
// arguments are wrong). The run has the engine's bound in steps, as the dialog's
// runs have; --max-steps changes it (0: none).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "script/Engine.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: scriptrun [--max-steps N] FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    script::Limits limits;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--max-steps") == 0 && i + 1 < argc) {
            const char* text = argv[++i];
            char* end = nullptr;
            errno = 0;
            const unsigned long long steps = std::strtoull(text, &end, 10);
            if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE) return usage();
            limits.maxSteps = steps;
        } else if (!file && argv[i][0] != '-') {
            file = argv[i];
        } else {
            return usage();
        }
    }
    if (!file) return usage();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "scriptrun: cannot read %s\n", file);
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    script::Engine engine(limits);
    try {
        engine.eval(text.str(), file);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
