// scriptrun FILE: runs a script with the standard library. print and puts write to
// standard output; a script error is written with its line to standard error and
// the exit status is 1 (2 when the file cannot be read).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "script/Engine.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: scriptrun FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "scriptrun: cannot read %s\n", argv[1]);
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    script::Engine engine;
    try {
        engine.eval(text.str(), argv[1]);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
