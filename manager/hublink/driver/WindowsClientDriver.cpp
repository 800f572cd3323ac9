#include "manager/hublink/driver/WindowsClientDriver.h"

#include <wx/log.h>

#include <cstring>
#include <memory>
#include <vector>

#include "manager/core/Application.h"
#include "manager/core/ThreadLogging.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/SetDebugLevelPayload.h"
#include "platform/DeviceFrames.h"

namespace {
const char* const kAddressInstanceIdCommand = "SET ADDRESS_INSTANCEID";
}  // namespace

WindowsClientDriver::WindowsClientDriver(Application& application) : WindowsClientDriver(application, Timing{}) {}

WindowsClientDriver::WindowsClientDriver(Application& application, Timing timing)
    : ClientDriver(application), timing_(timing), device_([](const std::string& line) { wxLogError("%s", line); }) {
    requestsBoundOn_ = appevents::busTarget();
    if (requestsBoundOn_) {
        requestsBoundOn_->Bind(wxEVT_THREAD, &WindowsClientDriver::setDebugLevel, this, ID_SET_DRIVER_DEBUG_LEVEL);
        requestsBoundOn_->Bind(wxEVT_THREAD, &WindowsClientDriver::handleTextCommand, this, ID_DRIVER_TEXT_COMMAND);
    }
}

WindowsClientDriver::~WindowsClientDriver() {
    unbindEvents();
    if (txThread_.joinable() || rxThread_.joinable()) stopThreads();
    device_.close();
}

void WindowsClientDriver::unbindEvents() {
    if (requestsBoundOn_) {
        requestsBoundOn_->Unbind(wxEVT_THREAD, &WindowsClientDriver::setDebugLevel, this, ID_SET_DRIVER_DEBUG_LEVEL);
        requestsBoundOn_->Unbind(wxEVT_THREAD, &WindowsClientDriver::handleTextCommand, this,
                                 ID_DRIVER_TEXT_COMMAND);
    }
    requestsBoundOn_ = nullptr;
    ClientDriver::unbindEvents();
}

// ---------------------------------------------------------------------------
// Open, start and stop

uint32_t WindowsClientDriver::openHub() {
    device_.close();
    std::vector<std::string> paths;
    const int listed = DeviceInterface::enumerate(DeviceInterface::interfaceFolder(), paths);
    if (listed != 0) {
        wxLogMessage("SetupDiGetClassDevs failed %d", listed);
        return uint32_t(listed);
    }
    if (paths.empty()) {
        wxLogMessage("SetupDiEnumDeviceInterfaces failed %d, Driver is disabled!", int(deviceerror::kNoMoreItems));
        return deviceerror::kNoMoreItems;
    }
    const int opened = device_.open(paths.front());
    if (opened != 0) {
        wxLogMessage("CreateFile failed");
        return uint32_t(opened);
    }
    return 0;
}

bool WindowsClientDriver::start(Application& application) {
    appevents::postText(ID_STATUS_TEXT, "(Please wait, loading driver...)");
    uint32_t result = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = openHub();
        if (result == 0) break;
    }
    if (result == 0) {
        {
            std::lock_guard<std::mutex> g(threadLock_);
            rxEnded_ = txEnded_ = closing_ = stopping_ = logoutFailed_ = false;
        }
        rxThread_ = startLoggingThread(&WindowsClientDriver::rxThreadRoutine, this);
        // Before the thread starts: it may end at once, and its end must count.
        setWriterRunning(true);
        try {
            txThread_ = startLoggingThread(&WindowsClientDriver::txThreadRoutine, this);
        } catch (...) {
            setWriterRunning(false);
            throw;
        }
        queueToDriver(drivermsg::login().release(), kNoConnection);
        if (!waitForLoginAnswer(timing_.answerWait) && wasTaken()) {
            // Another manager's login came right after ours: it holds the session
            // (noteTaken said so), and this relay stays without one.
            stopThreads();
            result = kErrorBadDriver;
        } else if (getDriverVersion() == -1) {
            // A driver that never answers would hold the program's start for ever.
            wxLogError("The driver did not answer the login within %d s",
                       int(std::chrono::duration_cast<std::chrono::seconds>(timing_.answerWait).count()));
            stopThreads();
            result = kErrorBadDriver;
        } else {
            const int version = getDriverVersion();
            if (version < kMinDriverVersion || version > kMaxDriverVersion) {
                wxLogError(
                    "Driver <-> Manager mismatch. Installed driver is version %u, this Manager supports %s. Please "
                    "reinstall the Manager and matching driver will be installed",
                    unsigned(version), wxString::Format("versions %d-%d", kMinDriverVersion, kMaxDriverVersion));
                stopThreads();
                result = kErrorBadDriver;
            } else {
                if (application.configReadBool("/General/SetAddressInstanceId", false))
                    queueToDriver(drivermsg::textCommand(kAddressInstanceIdCommand).release(), kNoConnection);
                if (version >= 3) {
                    const wxString ports = application.configReadString("/General/AssignedVirtualPorts", wxString());
                    wxLogMessage("Sending port list to driver: %s", ports);
                    queueToDriver(drivermsg::assignedPorts(ports).release(), kNoConnection);
                }
            }
        }
    }
    appevents::postText(ID_STATUS_TEXT, wxString());
    return result == 0;
}

void WindowsClientDriver::stop() {
    unbindAll();
    stopThreads();
}

bool WindowsClientDriver::hasEnded() {
    std::lock_guard<std::mutex> g(threadLock_);
    // One thread alone cannot carry the session: without the reader no answer
    // arrives, without the writer no request leaves.
    return !stopping_ && (rxEnded_ || txEnded_ || taken_);
}

bool WindowsClientDriver::wasTaken() {
    std::lock_guard<std::mutex> g(threadLock_);
    return taken_;
}

void WindowsClientDriver::noteTaken() {
    bool report = false;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        if (taken_) return;
        taken_ = true;
        report = !stopping_;
    }
    wxLogWarning("Another manager holds the virtual host controller now: the devices used here are let go, and "
                 "none can be used until this manager is started again");
    abandonLoginWait();
    if (report) reportSessionEnded();
}

void WindowsClientDriver::stopThreads() {
    const auto deadline = std::chrono::steady_clock::now() + timing_.answerWait;
    bool writerGone = false;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        stopping_ = true;
        writerGone = txEnded_;
    }
    bool ended = true;
    bool noAnswer = false;
    if (txThread_.joinable() && !writerGone) {
        // Written after everything queued before it; the write thread ends on it.
        queueToDriver(drivermsg::logout().release(), -1);
        ended = waitEnded(txEnded_, deadline);
        std::lock_guard<std::mutex> g(threadLock_);
        noAnswer = logoutFailed_ || taken_;
    }
    // The read thread ends on the driver's logout answer; a writer that ended by
    // itself wrote no logout, and a logout that failed, or that a session taken by
    // another manager never wrote, is not answered: no answer will come.
    if (ended && !writerGone && !noAnswer && rxThread_.joinable()) ended = waitEnded(rxEnded_, deadline);
    if (!ended) wxLogError("The driver did not answer the logout; closing its interface");
    {
        std::lock_guard<std::mutex> g(threadLock_);
        closing_ = true;
    }
    threadEnded_.notify_all();
    // Completes whatever is still outstanding as aborted, so both threads end.
    device_.close();
    if (txThread_.joinable()) txThread_.join();
    if (rxThread_.joinable()) rxThread_.join();
}

bool WindowsClientDriver::waitEnded(const bool& ended, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(threadLock_);
    return threadEnded_.wait_until(g, deadline, [&] { return ended; });
}

void WindowsClientDriver::markEnded(bool& ended) {
    bool byItself = false;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        ended = true;
        byItself = !stopping_;
    }
    threadEnded_.notify_all();
    // The devices it carried are plugged in nowhere now; the application decides
    // at once what becomes of them, not at the next use, which may never come.
    if (byItself) reportSessionEnded();
}

bool WindowsClientDriver::pauseUnlessClosed(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> g(threadLock_);
    return !threadEnded_.wait_for(g, pause, [this] { return closing_; });
}

// ---------------------------------------------------------------------------
// The read thread

void WindowsClientDriver::rxThreadRoutine() {
    // Left uncleared: a read fills exactly the bytes it reports, and nothing else
    // of the buffer is read. Clearing 9 MiB held the first read, and with it the
    // login's answer and the first use's reply, for a second and more under the
    // thread sanitizer on a busy machine.
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(devframes::kRxBufferSize);
    int lastType = -1;
    while (!processRxOverlapped(buffer.get(), devframes::kRxBufferSize, lastType) &&
           lastType != drivermsg::kHubLogoutAck) {
    }
    markEnded(rxEnded_);
}

bool WindowsClientDriver::processRxOverlapped(uint8_t* buffer, uint32_t size, int& lastType) {
    lastType = -1;
    DeviceRequestPtr request;
    const uint32_t issued = device_.issueAndWait(devframes::kIoctlUserspaceRx, nullptr, 0, buffer, size, request);
    if (issued != deviceerror::kIoPending) {
        wxLogError("Failed to send rxtxbuffer to driver, %s (0x%08x)", deviceerror::text(issued), issued);
        return true;
    }
    uint32_t error = request->error();
    // An aborted read is waited on again after a pause, five waits in all; a closed
    // interface ends the wait at once.
    for (int waits = 1; error == deviceerror::kOperationAborted && waits < 5; ++waits) {
        if (!pauseUnlessClosed(timing_.abortedPause)) break;
        request->wait();
        error = request->error();
    }
    if (error == deviceerror::kAccessDenied) {
        // The driver tells the holder of a session that a later login took it.
        noteTaken();
        return true;
    }
    if (error != deviceerror::kSuccess) {
        bool expected = false;
        {
            std::lock_guard<std::mutex> g(threadLock_);
            // Our own stop closed the interface under a read that nothing would
            // have completed: the session was no longer ours.
            expected = error == deviceerror::kOperationAborted && closing_ && taken_;
        }
        if (!expected) wxLogError("rx GetOverlappedResult failed, %s (0x%08x)", deviceerror::text(error), error);
        return true;
    }
    const uint64_t received = request->information();
    std::string why;
    if (received > size || !drivermsg::wholeMessage(buffer, size_t(received), &why)) {
        wxLogError("ClientDriver dropped a message from the driver: %s", why.empty() ? "too long" : why);
        return false;
    }
    HubMessage* copy = HubMessage::create(buffer[0], uint32_t(received - HubMessage::kHeaderSize));
    if (!copy) {
        wxLogError("ClientDriver dropped a message of %u bytes from the driver: out of memory", unsigned(received));
        return false;
    }
    std::memcpy(copy->bytes(), buffer, size_t(received));
    lastType = copy->type;
    int connectionId = kNoConnection;
    if (copy->type != drivermsg::kHubLoginAck && copy->type != drivermsg::kHubLogoutAck) {
        uint32_t field = copy->address;
        connectionId = expandAddress(field);
        copy->address = field;
    }
    handleDriverRxMsg(copy, connectionId);
    return false;
}

// ---------------------------------------------------------------------------
// The write thread

void WindowsClientDriver::txThreadRoutine() {
    for (;;) {
        TxRecord record = driverTxBlockingTake();
        if (!record.message) continue;
        if (record.message->type == drivermsg::kConnectionClosed) {
            const int c = int(record.message->address & 0xFFFF);
            // A bind this thread was writing when the connection closed was not yet
            // in the bound set, so the close queued no unbind for it: unplug it here,
            // while its local address still stands.
            const bool open = writeUnbinds(takeBoundDevices(c));
            releaseConnectionAddresses(c);
            if (!open) break;
            continue;
        }
        // Likewise at the stop: a bind being written when the stop unbound what was
        // bound entered the bound set after it, and must not outlive the logout.
        if (record.message->type == drivermsg::kHubLogout && !writeUnbinds(takeBoundDevices(kAnyConnection))) break;
        if (!processTxOverlapped(record)) break;
    }
    // Nothing more leaves the queue: whoever waits for room in it goes on.
    setWriterRunning(false);
    markEnded(txEnded_);
}

bool WindowsClientDriver::writeUnbinds(const std::vector<std::pair<int, uint32_t>>& devices) {
    for (const auto& [connectionId, hubAddress] : devices) {
        TxRecord unbind{drivermsg::deviceUnbind(hubAddress), connectionId};
        if (!processTxOverlapped(unbind)) return false;
    }
    return true;
}

bool WindowsClientDriver::processTxOverlapped(TxRecord& record) {
    HubMessage& m = *record.message;
    const uint8_t type = m.type;
    // Nothing reaches a session that another manager has taken: the driver would
    // refuse it. A bind record not written stays carried, and the application
    // lets the hub free its device.
    if (wasTaken()) return type != drivermsg::kHubLogout;
    uint32_t hubAddress = 0;
    if (!prepareForDriver(m, record.connectionId, &hubAddress)) return true;  // nothing sent for it
    DeviceRequestPtr request;
    const uint32_t issued =
        device_.issueAndWait(devframes::kIoctlUserspaceTx, m.bytes(), uint32_t(m.totalSize()), nullptr, 0, request);
    if (issued != deviceerror::kIoPending) {
        wxLogError("tx GetLastError() != ERROR_IO_PENDING, error %s (0x%08x)", deviceerror::text(issued), issued);
        return false;
    }
    const uint32_t error = request->error();
    if (error == deviceerror::kAccessDenied) {
        // Refused: this relay no longer holds the session. Whatever follows is
        // not written.
        noteTaken();
        if (type == drivermsg::kHubLogout) {
            std::lock_guard<std::mutex> g(threadLock_);
            logoutFailed_ = true;
        }
        return type != drivermsg::kHubLogout;
    }
    if (error != deviceerror::kSuccess) {
        wxLogError("tx GetOverlappedResult failed, %s (%d)", deviceerror::text(error), int(error));
        if (type == drivermsg::kHubLogout) {
            std::lock_guard<std::mutex> g(threadLock_);
            logoutFailed_ = true;
        }
        // The logout is the last message written, answered or not; and a closed
        // or failed interface takes nothing more.
        return type != drivermsg::kHubLogout && device_.isOpen();
    }
    noteWritten(type, record.connectionId, hubAddress);
    return type != drivermsg::kHubLogout;
}

// ---------------------------------------------------------------------------
// Requests

void WindowsClientDriver::setDebugLevel(wxThreadEvent& event) {
    const auto p = appevents::payload<SetDebugLevelPayload>(event);
    if (!p) return;
    queueToDriver(drivermsg::setDebugLevel(p->level, p->text).release(), -1);
}

void WindowsClientDriver::handleTextCommand(wxThreadEvent& event) {
    const wxString text = event.GetString();
    if (text == kAddressInstanceIdCommand) application_.configWriteBool("/General/SetAddressInstanceId", true);
    queueToDriver(drivermsg::textCommand(text).release(), -1);
}

void WindowsClientDriver::handlePortAssignment(HubMessage* message, int connectionId) {
    HubMessagePtr owned(message);
    const auto port = drivermsg::assignedPort(owned->bytes(), size_t(owned->totalSize()));
    if (!port) {
        wxLogWarning("ClientDriver port assignment of %u payload bytes is too short",
                     unsigned(owned->payloadLength));
        return;
    }
    notePortAssignment(connectionId, owned->address, *port);
    // Port 0 names no port: the device was placed nowhere.
    if (*port != 0)
        appevents::post(ID_ADDRESS_ASSIGNED, AddressConnIdStringPayload(owned->address, uint16_t(connectionId),
                                                                        wxString::Format("%u", *port)));
}
