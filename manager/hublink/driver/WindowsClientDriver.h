#pragma once
// The relay on the driver's device interface (platform/DeviceInterface): it opens
// the interface, keeps one read control pending on a read thread (every message
// the driver sends completes it) and writes each queued message with one write
// control on a write thread. It runs the relay's start (open, threads, login,
// version check, the settings the driver needs) and stop (unbind, logout, join,
// close), and answers the debug-level and text-command requests.
//
// A driver that vanishes or stops answering never holds the program: the login
// and logout answers are awaited at most `answerWait`; after that the interface
// is closed, which completes every outstanding control as aborted, and both
// threads end on it. A logout whose write failed is not awaited at all.
//
// Another manager on this machine may log in to the driver while this one holds
// its session: the latest login wins, and the driver unplugs this one's devices.
// The driver then completes this relay's parked read as access denied, and
// refuses its writes the same way; either tells the relay that its session was
// taken (wasTaken). From then on it writes nothing more (what it would write
// could only be refused), its read thread ends, and the application hears of it
// as of any end of the session and lets the hub free what this relay carried.
// It does not log in again: that would take the session back from the other
// manager and unplug its devices in turn. Its stop is quiet: the unbinds and the
// logout of a session that is no longer its are not written.
//
// Threads: start, stop, stopThreads and the bound handlers run on the event-loop
// thread; the read thread is the only caller of handleDriverRxMsg, the write
// thread the only writer. threadLock_ guards the threads' state flags.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "manager/hublink/driver/ClientDriver.h"
#include "platform/DeviceInterface.h"
#include "platform/Thread.h"

class WindowsClientDriver : public ClientDriver {
public:
    struct Timing {
        // How long the login and the logout answers are awaited.
        std::chrono::milliseconds answerWait{10000};
        // The pause before waiting again on a read that completed as aborted.
        std::chrono::milliseconds abortedPause{1000};
    };

    static constexpr int kMinDriverVersion = 2;
    static constexpr int kMaxDriverVersion = 3;
    // Results of start's steps (Windows error codes).
    static constexpr uint32_t kErrorBadDriver = 2001;

    explicit WindowsClientDriver(Application& application);
    WindowsClientDriver(Application& application, Timing timing);
    // Ends threads still running (a stop that never came); normally stop() has.
    ~WindowsClientDriver() override;

    bool start(Application& application) override;
    void stop() override;
    bool hasEnded() override;
    bool wasTaken() override;
    void unbindEvents() override;

    // Finds the first entry of the interface folder and opens it; 0 or an error code.
    uint32_t openHub();
    // Logs out, ends both threads and closes the interface.
    void stopThreads();

    // ID_SET_DRIVER_DEBUG_LEVEL (SetDebugLevelPayload): message 49. Not passed on.
    void setDebugLevel(wxThreadEvent& event);
    // ID_DRIVER_TEXT_COMMAND (the text in the event's string): message 55; the
    // address-instance-id command is also remembered in the settings. Not passed on.
    void handleTextCommand(wxThreadEvent& event);

protected:
    // The driver's port for a bound device: the device's use is done
    // (notePortAssignment), and the port goes out as ID_ADDRESS_ASSIGNED. Port 0:
    // the driver had no free port for it.
    void handlePortAssignment(HubMessage* message, int connectionId) override;

private:
    void rxThreadRoutine();
    void txThreadRoutine();
    // One read; true to end the read loop. lastType: the type of the message read.
    bool processRxOverlapped(uint8_t* buffer, uint32_t size, int& lastType);
    // One write; false to end the write loop.
    bool processTxOverlapped(TxRecord& record);
    // Unplugs these devices, in order; false when a write ended the loop.
    bool writeUnbinds(const std::vector<std::pair<int, uint32_t>>& devices);
    // Waits until the thread's flag is set or the deadline passes.
    bool waitEnded(const bool& ended, std::chrono::steady_clock::time_point deadline);
    void markEnded(bool& ended);
    // Sleeps for `pause` or until the interface is closed; false when closed.
    bool pauseUnlessClosed(std::chrono::milliseconds pause);
    // The driver refused a read or a write of this relay as access denied:
    // another manager's login has taken the session. Logs it once and tells the
    // application (unless the relay is being stopped). Either thread.
    void noteTaken();

    const Timing timing_;
    DeviceInterface device_;
    platform::Thread rxThread_;
    platform::Thread txThread_;

    std::mutex threadLock_;
    std::condition_variable threadEnded_;
    bool rxEnded_ = false;      // under threadLock_
    bool txEnded_ = false;      // under threadLock_
    bool closing_ = false;      // under threadLock_: the interface is being closed
    bool stopping_ = false;     // under threadLock_: stopThreads ends the threads
    bool logoutFailed_ = false; // under threadLock_: the logout's write failed, so no answer comes
    bool taken_ = false;        // under threadLock_: another manager's login took the session

    wxEvtHandler* requestsBoundOn_ = nullptr;
};
