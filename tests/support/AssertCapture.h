#pragma once
// Counts the toolkit's failed assertions while it exists (the previous handler
// comes back afterwards). The toolkit's default handler only prints and goes on,
// so a test that must see none installs this and checks the count.

#include <wx/debug.h>
#include <wx/string.h>

#include <atomic>
#include <mutex>
#include <string>

class AssertCapture {
public:
    AssertCapture() : previous(wxSetAssertHandler(&record)) { count().store(0); }
    ~AssertCapture() { wxSetAssertHandler(previous); }
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;

    int failures() const { return count().load(); }
    std::string last() const {
        std::lock_guard<std::mutex> lock(mutex());
        return message();
    }

private:
    static std::atomic<int>& count() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& message() {
        static std::string m;
        return m;
    }
    static void record(const wxString& file, int line, const wxString& function, const wxString& condition,
                       const wxString& text) {
        ++count();
        std::lock_guard<std::mutex> lock(mutex());
        message() = std::string(file.utf8_str()) + ":" + std::to_string(line) + " in " +
                    std::string(function.utf8_str()) + ": " + std::string(condition.utf8_str()) + " " +
                    std::string(text.utf8_str());
    }

    wxAssertHandler_t previous;
};
