#pragma once
// Every test process runs in a temporary folder of its own, with the platform
// layers' variables pointing inside it, so nothing touches the real home, /run or
// /var/lib. The folder is emptied before each test and removed when the process ends.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testenv {

// The temporary folder of this test process.
const std::string& dir();

// Empties the folder and lays out its sub-folders again: the test main calls it
// before every run of every test, so that no run sees what an earlier one left
// (a pinned certificate, settings, a registry key), also with --gtest_repeat.
void startAfresh();

// A path inside it.
std::string path(const std::string& name);

// Folder of the built programs (velmmanager, hubsim, ...).
std::string buildDir();
std::string sourceDir();

// A TCP port of 127.0.0.1 that nothing listens on (free a moment ago).
int freeLoopbackPort();

// The deadline of every wait for something that is due to happen. Only a safety
// net: a wait ends as soon as what it waits for holds, and a machine with every
// core busy under the sanitizers must never reach it. Waits that show something
// does NOT happen pass their own short deadline instead.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(90);

// True in a thread-sanitizer build. There every memory access and every hand-off
// between threads costs many times what it costs elsewhere, and on a loaded
// machine each hand-off also waits its turn for a core: a test that repeats a
// step a thousand times to meet a rare order repeats it fewer times there, so
// that it stays within its time-out while it still checks what it was written for.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Polls cond until it holds or the deadline passes; returns the last result.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds deadline = kPatience,
             std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace testenv
