#include "manager/core/ToolkitThread.h"

#include <pthread.h>
#include <wx/module.h>

#include <system_error>

namespace {

// As std::thread: an exception that leaves the thread's work ends the process
// (the toolkit would hand it to the application object, which may not exist).
void runToEnd(std::unique_ptr<platform::Thread::Body> body) noexcept { body->run(); }

}  // namespace

std::unique_ptr<platform::Thread::Runner> ToolkitThread::start(std::unique_ptr<platform::Thread::Body> body) {
    // The thread module is one of the toolkit's modules: its threads can be made
    // exactly while they are all initialised.
    if (!wxModule::AreInitialized()) return platform::Thread::startOwn(std::move(body));
    std::unique_ptr<ToolkitThread> thread(new ToolkitThread(std::move(body)));
    if (thread->Create() != wxTHREAD_NO_ERROR)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread could be started");
    // Run only fails on a thread that is not new, and this one was just made.
    thread->Run();
    return thread;
}

ToolkitThread::ToolkitThread(std::unique_ptr<platform::Thread::Body> body)
    : wxThread(wxTHREAD_JOINABLE), body_(std::move(body)) {}

wxThread::ExitCode ToolkitThread::Entry() {
    // Whatever the work holds goes as it ends, on this thread, as with std::thread.
    runToEnd(std::move(body_));
    return nullptr;
}

void ToolkitThread::join() {
    if (wxThread::This() == this)
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "a thread cannot join itself");
    // Joined as the system thread it is, not with the toolkit's wait: on the main
    // thread that wait lets the toolkit's GUI lock go and takes it back after the
    // join, under whatever locks the caller holds (the reverse of the order of
    // every other lock the main thread takes, which the main thread holds the
    // GUI lock under), and on any thread it logs a trace line, which makes the
    // toolkit's record for a joining thread that is not one of its own. None of
    // the program's threads takes the GUI lock. The toolkit joins a thread only in
    // its wait, so the thread is joined once.
    const int err = pthread_join(static_cast<pthread_t>(GetId()), nullptr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "the thread could not be joined");
}
