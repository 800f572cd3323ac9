#pragma once
// An X display of a test's own: an Xvfb of its own, stopped when the object goes.
//
// The server picks a free display number itself and names it once it takes
// connections: two tests that each looked for a number without a socket could
// pick the same one, and the second would then run on the first one's server.
// Keys do not repeat: on a busy machine a typed key can stay down longer than the
// repeat delay, and "saved" would come out as "saveeed".
// It does not reset when its last client goes: a reset also drops every client
// whose connection set-up is under way, so a program started just then (the
// window manager after a probe of the display, a test program after another
// one ended) could not open the display at all.

#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

class OwnDisplay {
public:
    OwnDisplay()
        : server({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset", "-r"},
                 testenv::ChildOptions().output(testenv::path("xvfb.out"), testenv::path("xvfb.err"))) {
        testenv::waitFor([&] {
            const std::string said = readFile(testenv::path("xvfb.out"));
            // The number, then a line end, once the server is ready.
            if (said.empty() || said.back() != '\n') return !server.running();
            number = said.substr(0, said.size() - 1);
            return true;
        });
    }

    bool ok() const { return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos; }
    // ":<number>", for DISPLAY.
    std::string name() const { return ":" + number; }
    // What the server said, for a failure's message.
    static std::string log() { return readFile(testenv::path("xvfb.err")); }

private:
    testenv::ChildProcess server;
    std::string number;
};
