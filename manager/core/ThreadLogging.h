#pragma once
// Records logged on the program's own threads reach the log target when they are
// logged. The toolkit keeps records of threads other than the main one until the
// event loop flushes them: a connection's records came to the file seconds late,
// stamped with the time of writing, and after later records of the main thread.
// A thread that routes its logging hands each record to the active target at
// once; the target writes it under its own lock, so records of every thread are
// in the file in the order they were logged.
//
// Every thread the program starts routes its logging first: startLoggingThread
// does it for the thread it starts; a thread started elsewhere (a platform
// layer's) calls routeThreadLogging itself. Records of threads that never do (a
// library's) still take the toolkit's way.
//
// The program's threads are the toolkit's own (ToolkitThread.h): the toolkit
// frees what it keeps for a thread that logs only as one of its own threads ends.

#include <functional>
#include <utility>

#include "manager/core/ToolkitThread.h"
#include "platform/Thread.h"

// Routes this thread's records (idempotent; nothing on the main thread, whose
// records the toolkit writes at once already).
void routeThreadLogging();

// Called by the main thread, once the toolkit runs and before the program starts
// its threads (only the first call does anything). The toolkit makes the lock of
// its per-thread log state when a thread other than the main one first uses it;
// made here, on a thread of its own that is joined, no two of the program's
// threads can make it at the same time. From here on the platform layers' threads
// are the toolkit's too.
void prepareThreadLogging();

// A thread running routine(args...) with its logging routed; the arguments are
// copied or moved in as std::thread does. Throws std::system_error when no thread
// can be started.
template <typename Routine, typename... Args>
platform::Thread startLoggingThread(Routine&& routine, Args&&... args) {
    return platform::Thread(ToolkitThread::start(platform::Thread::bodyOf(
        [](auto&& r, auto&&... a) {
            routeThreadLogging();
            std::invoke(std::forward<decltype(r)>(r), std::forward<decltype(a)>(a)...);
        },
        std::forward<Routine>(routine), std::forward<Args>(args)...)));
}
