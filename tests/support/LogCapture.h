#pragma once
// Collects the toolkit's log records while it exists (the previous target comes
// back afterwards). Records logged on other threads reach it when the main thread
// flushes, which every query does.

#include <wx/log.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"

class LogCapture {
public:
    struct Record {
        wxLogLevel level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records();
    // True when a record contains text (and has the level, when one is given).
    bool contains(const std::string& text, int level = -1);
    bool waitFor(const std::string& text, std::chrono::milliseconds deadline = testenv::kPatience);
    std::string dump();
    void clear();

private:
    class Target;
    Target* target;    // owned by the toolkit while active
    wxLog* previous;   // given back on destruction
};
