/*
 * Replaces the process's active wxLog target with one that keeps each record's level and UTF-8
 * text in memory, and restores the previous target on destruction. The queries flush pending
 * messages first and then read a copy of what was kept.
 */
#include "tests/support/LogCapture.h"

#include "tests/support/TestEnv.h"

class LogCapture::Target : public wxLog {
public:
    // Guards items between the logging calls and the test's reads.
    std::mutex lock;
    std::vector<Record> items;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        std::lock_guard<std::mutex> g(lock);
        items.push_back({level, msg.utf8_string()});
    }
};

LogCapture::LogCapture() : target(new Target) {
    // Raised to the highest level so no message is dropped before it reaches the target.
    wxLog::SetLogLevel(wxLOG_Max);
    previous = wxLog::SetActiveTarget(target);
}

LogCapture::~LogCapture() {
    wxLog::FlushActive();
    wxLog* mine = wxLog::SetActiveTarget(previous);
    // SetActiveTarget hands back the target it replaces, which is this capture's own.
    delete mine;
}

std::vector<LogCapture::Record> LogCapture::records() {
    wxLog::FlushActive();
    std::lock_guard<std::mutex> g(target->lock);
    return target->items;
}

bool LogCapture::contains(const std::string& text, int level) {
    for (const auto& r : records())
        if (r.text.find(text) != std::string::npos && (level < 0 || static_cast<int>(r.level) == level)) return true;
    return false;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds deadline) {
    return testenv::waitFor([&] { return contains(text); }, deadline);
}

std::string LogCapture::dump() {
    std::string all;
    for (const auto& r : records()) all += std::to_string(r.level) + " " + r.text + "\n";
    return all;
}

void LogCapture::clear() {
    wxLog::FlushActive();
    std::lock_guard<std::mutex> g(target->lock);
    target->items.clear();
}
