#pragma once
// The program's threads as threads of the GUI toolkit. The toolkit makes a record
// for every thread that logs (its log target, whether logging is off, its
// untranslated texts) and frees it only as a thread of its own ends; a std::thread
// would leave its record behind for the life of the process, one for every pipe
// client, hub connection and delayed post. So every thread the program starts is
// one of these while the toolkit runs (platform::Thread's starter, installed by
// prepareThreadLogging, and startLoggingThread).
//
// Before the toolkit's start and after its clean-up (and in programs that never
// start it) a plain std::thread runs the work: the toolkit's threads need its
// thread module. So every thread started here while the toolkit runs must be
// joined before the toolkit's clean-up, as the program's parts are (they are
// released before the application object goes).
//
// Threads: start may be called on any thread; a Runner is joined and destroyed
// by one other thread, as a std::thread is. A thread that starts one of these
// makes a record of its own if it is not one of these itself or the main thread
// (the toolkit logs a trace line there), so the program's threads are started by
// the main thread and by each other.

#include <wx/thread.h>

#include <memory>

#include "platform/Thread.h"

class ToolkitThread final : public wxThread, public platform::Thread::Runner {
public:
    // A platform::Thread::Starter: a joinable toolkit thread while the toolkit
    // runs, else a std::thread. Throws std::system_error when no thread can be
    // started.
    static std::unique_ptr<platform::Thread::Runner> start(std::unique_ptr<platform::Thread::Body> body);

    // Waits until the thread has ended; throws std::system_error on the thread itself.
    void join() override;

private:
    explicit ToolkitThread(std::unique_ptr<platform::Thread::Body> body);
    ExitCode Entry() override;

    std::unique_ptr<platform::Thread::Body> body_;  // moved onto the thread as it starts
};
