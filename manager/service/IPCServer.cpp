#include "manager/service/IPCServer.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>

#include "manager/core/Application.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"

namespace {

bool isAsciiBlank(wxUniChar c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The C library's unsigned conversion: leading blanks and a sign accepted, but at
// least one digit, every character consumed and the value within `max`.
bool parseUnsigned(const wxString& text, unsigned long long max, unsigned long long* value) {
    const std::string bytes = text.utf8_string();
    if (bytes.empty()) return false;
    const char* begin = bytes.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE || v > max) return false;
    // strtoull accepts " +5" and "-5"; an input without any digit gives end == begin.
    *value = v;
    return true;
}

constexpr int kInUse = 2;

}  // namespace

IPCServer::IPCServer(Application& application, bool isService) : application_(application), isService_(isService) {
    addDeviceCommands(commands_);
    addUseCommands(commands_);
    addHubListCommands(commands_);
    addInterfaceCommands(commands_);
    addInstanceCommands(commands_);
    bindAppEvents();
}

IPCServer::~IPCServer() {
    IPCServer::stop();
    // Waits whose connection threads never came to remove them (none once the
    // concrete server has joined its threads).
    std::lock_guard<std::mutex> lock(waitListLock_);
    for (ListenFor* wait : waitList_) delete wait;
    waitList_.clear();
}

// ---------------------------------------------------------------------------
// Bus

void IPCServer::bindAppEvents() {
    if (bound_) return;
    bus_ = appevents::busTarget();
    if (!bus_) return;
    bus_->Bind(wxEVT_THREAD, &IPCServer::handleDeviceEvent, this, ID_DEVICE_EVENT);
    bus_->Bind(wxEVT_THREAD, &IPCServer::handleGroupEvent, this, ID_GROUP_EVENT);
    bus_->Bind(wxEVT_THREAD, &IPCServer::handleIpcRequest, this, ID_IPC_REQUEST);
    bound_ = true;
}

void IPCServer::unbindAppEvents() {
    if (!bound_) return;
    bus_->Unbind(wxEVT_THREAD, &IPCServer::handleDeviceEvent, this, ID_DEVICE_EVENT);
    bus_->Unbind(wxEVT_THREAD, &IPCServer::handleGroupEvent, this, ID_GROUP_EVENT);
    bus_->Unbind(wxEVT_THREAD, &IPCServer::handleIpcRequest, this, ID_IPC_REQUEST);
    bound_ = false;
}

void IPCServer::stop() {
    // Unbound first: requests still queued on the bus then never reach this object,
    // so nothing on the event-loop thread writes into a reply slot from here on.
    unbindAppEvents();
    stopFlag_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        for (SyncClass* sync : pending_) {
            std::lock_guard<std::mutex> syncLock(sync->mutex);
            sync->abandoned = true;
            sync->condition.notify_all();
        }
    }
    // Wake the connection threads that wait for a state change; they see the stop
    // flag and give up. The lock makes sure a thread between its check and its wait
    // cannot miss the notification.
    std::lock_guard<std::mutex> lock(waitListLock_);
    for (ListenFor* wait : waitList_) {
        std::lock_guard<std::mutex> waitLock(wait->mutex);
        wait->condition.notify_all();
    }
}

// ---------------------------------------------------------------------------
// Request path (connection thread)

wxString IPCServer::processRequest(const wxString& request, int access, bool* answered) {
    if (answered) *answered = false;
    SyncClass sync;
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        // Without a bus nobody would ever answer.
        if (stopping() || !bus_) return wxString();
        pending_.insert(&sync);
    }

    wxString reply;
    bool abandoned = false;
    {
        std::unique_lock<std::mutex> lock(sync.mutex);
        // Posted with the slot's lock held, so the answer cannot come before we wait.
        appevents::post(ID_IPC_REQUEST, IPCRequestPayload(&sync, request.Clone(), access));
        sync.condition.wait(lock, [&] { return sync.done || sync.abandoned; });
        // An answer that came just before the stop is still an answer.
        abandoned = !sync.done;
        reply.swap(sync.reply);
    }
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        pending_.erase(&sync);
    }

    if (ListenFor* wait = sync.listenFor) {
        bool placedNowhere = false;
        {
            std::unique_lock<std::mutex> lock(wait->mutex);
            const auto done = [&] { return wait->signalled && wait->plugged; };
            const auto ended = [&] { return done() || wait->refused || stopping(); };
            while (!ended()) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
                if (!wait->condition.wait_until(lock, deadline, ended)) {
                    reply = "FAILED";
                    // The hub bound the device here, and the driver placed it on no
                    // port all this time: a driver that says nothing of a bind it has
                    // no port for, or a bind record that never reached it.
                    placedNowhere = wait->kind == ListenFor::UseDevice && wait->signalled;
                    break;
                }
            }
            if (wait->refused)
                reply = "FAILED";
            else if (!done() && stopping())
                abandoned = true;
        }
        // Answered FAILED, so it is not left bound to this machine for nothing.
        if (placedNowhere)
            appevents::post(ID_DEVICE_NOT_PLACED,
                            AddressConnIdStringPayload(uint32_t(wait->target), wait->connectionId,
                                                       "the virtual host controller placed it on no port"));
        removeListenFor(wait);
    }
    if (abandoned) return wxString();
    if (answered) *answered = true;
    return reply;
}

ListenFor* IPCServer::addListenFor(int target, int connectionId, int kind) {
    auto* wait = new ListenFor(target, static_cast<uint16_t>(connectionId), kind);
    std::lock_guard<std::mutex> lock(waitListLock_);
    waitList_.push_back(wait);
    return wait;
}

void IPCServer::removeListenFor(ListenFor* wait) {
    {
        std::lock_guard<std::mutex> lock(waitListLock_);
        waitList_.remove(wait);
    }
    delete wait;
}

// ---------------------------------------------------------------------------
// Request handling (event-loop thread)

wxString IPCServer::trimAscii(const wxString& text) {
    size_t begin = 0;
    size_t end = text.length();
    while (begin < end && isAsciiBlank(text[begin])) ++begin;
    while (end > begin && isAsciiBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<wxString> IPCServer::splitAtCommas(const wxString& text) {
    std::vector<wxString> pieces;
    if (text.empty()) return pieces;
    size_t last = text.length();
    while (last > 0 && text[last - 1] == ',') --last;
    if (last == 0) {
        pieces.emplace_back();  // commas alone
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == wxString::npos || comma >= last) {
            pieces.push_back(text.substr(start, last - start));
            return pieces;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

wxString IPCServer::afterComma(const wxString& text, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        const size_t comma = text.find(',', at);
        if (comma == wxString::npos) return wxString();
        at = comma + 1;
    }
    return text.substr(at);
}

IpcCommand IPCServer::parseRequest(const wxString& request) {
    IpcCommand command;
    command.text = trimAscii(request);
    const std::vector<wxString> pieces = splitAtCommas(command.text);
    if (!pieces.empty()) command.word = trimAscii(pieces[0]).Upper();
    wxString* args[] = {&command.arg1, &command.arg2, &command.arg3};
    for (size_t i = 1; i < pieces.size() && i <= 3; ++i) *args[i - 1] = trimAscii(pieces[i]);
    return command;
}

wxString IPCServer::interpret(const wxString& request, int access, ListenFor** wait) {
    if (wait) *wait = nullptr;
    IpcCommand command = parseRequest(request);
    command.access = access;

    if (command.word == "IS SERVICE") {
        // Answered whatever the caller's access: it tells a caller that a service
        // runs even when it will refuse everything else.
    } else if (command.word == "SHOW") {
        if (!(access & 2)) return "ERROR: Invalid access for action";
    } else if (access == 0) {
        return "ERROR: Invalid access for action";
    }

    const auto found = commands_.find(command.word);
    if (found == commands_.end()) return "ERROR: Unknown IPC request";
    wxString reply = found->second(*this, command);
    if (command.wait) {
        if (wait)
            *wait = command.wait;
        else
            removeListenFor(command.wait);  // nobody would wait for it
    }
    return reply;
}

void IPCServer::handleIpcRequest(wxThreadEvent& event) {
    // The request stops here: no other handler answers it.
    const std::optional<IPCRequestPayload> payload = appevents::payload<IPCRequestPayload>(event);
    if (!payload || !payload->sync) return;
    SyncClass* sync = payload->sync;
    ListenFor* wait = nullptr;
    wxString reply = interpret(payload->request, payload->access, &wait);

    std::lock_guard<std::mutex> lock(sync->mutex);
    // Handed over, not copied: a full-state reply runs to megabytes, and nothing
    // else holds this text, so no buffer is shared between the two threads.
    sync->reply.swap(reply);
    sync->listenFor = wait;
    sync->done = true;
    sync->condition.notify_all();
}

bool IPCServer::hasWaits() {
    std::lock_guard<std::mutex> lock(waitListLock_);
    return !waitList_.empty();
}

void IPCServer::signalWaits(int kindA, int kindB, uint32_t target, uint16_t connectionId, bool inUse) {
    std::lock_guard<std::mutex> lock(waitListLock_);
    for (ListenFor* wait : waitList_) {
        if (wait->kind != kindA && wait->kind != kindB) continue;
        if (static_cast<uint32_t>(wait->target) != target || wait->connectionId != connectionId) continue;
        // Use waits want the record in use by this client; stop-using waits want
        // it not in use.
        const bool wantsInUse = wait->kind == kindA;
        if (wantsInUse != inUse) continue;
        std::lock_guard<std::mutex> waitLock(wait->mutex);
        wait->signalled = true;
        wait->condition.notify_all();
    }
}

void IPCServer::markWaits(int kind, uint32_t target, uint16_t connectionId, bool ListenFor::*flag) {
    std::lock_guard<std::mutex> lock(waitListLock_);
    for (ListenFor* wait : waitList_) {
        if (wait->kind != kind) continue;
        if (static_cast<uint32_t>(wait->target) != target || wait->connectionId != connectionId) continue;
        std::lock_guard<std::mutex> waitLock(wait->mutex);
        wait->*flag = true;
        wait->condition.notify_all();
    }
}

void IPCServer::refuseUseWaits(int kind, uint32_t target, uint16_t connectionId) {
    markWaits(kind, target, connectionId, &ListenFor::refused);
}

void IPCServer::confirmUseWaits(int kind, uint32_t target, uint16_t connectionId) {
    signalWaits(kind, -1, target, connectionId, true);
}

void IPCServer::notePlugged(uint32_t address, uint16_t connectionId) {
    markWaits(ListenFor::UseDevice, address, connectionId, &ListenFor::plugged);
}

void IPCServer::confirmStopWaits(int kind, uint32_t target, uint16_t connectionId) {
    signalWaits(-1, kind, target, connectionId, false);
}

void IPCServer::handleDeviceEvent(wxThreadEvent& event) {
    event.Skip();  // the other handlers of the record run as well
    // Every device record of every hub passes here; only a waiting command needs
    // it, so the record is not copied out while none waits.
    if (!hasWaits() || !appevents::hasPayload<DeviceEvent>(event)) return;
    const DeviceEvent record = event.GetPayload<DeviceEvent>();
    const bool inUseByUs = record.state == kInUse && record.connectionUUID == record.boundConnectionUUID;
    // A stop-using wait is satisfied by any state other than "in use".
    if (inUseByUs) signalWaits(ListenFor::UseDevice, -1, record.address, record.connectionId, true);
    if (record.state != kInUse) signalWaits(-1, ListenFor::StopUsingDevice, record.address, record.connectionId, false);
}

void IPCServer::handleGroupEvent(wxThreadEvent& event) {
    event.Skip();
    if (!hasWaits() || !appevents::hasPayload<GroupEvent>(event)) return;
    const GroupEvent record = event.GetPayload<GroupEvent>();
    const bool inUseByUs = record.state == kInUse && record.connectionUUID == record.boundConnectionUUID;
    if (inUseByUs) signalWaits(ListenFor::UseGroup, -1, record.group, record.connectionId, true);
    if (record.state != kInUse) signalWaits(-1, ListenFor::StopUsingGroup, record.group, record.connectionId, false);
}

// ---------------------------------------------------------------------------
// Address parsers

bool IPCServer::parseDeviceAddress(const wxString& text, unsigned* address, int* connectionId) {
    const size_t dot = text.rfind('.');
    if (dot != wxString::npos) {
        unsigned long long value = 0;
        if (!parseUnsigned(text.substr(dot + 1), UINT32_MAX, &value)) return false;
        const int id = application_.getConnectionIdForHub(text.substr(0, dot));
        if (id < 0) return false;
        *address = static_cast<unsigned>(value);
        *connectionId = id;
        return true;
    }
    unsigned long long value = 0;
    if (!parseUnsigned(text, ULLONG_MAX, &value)) return false;
    *address = static_cast<unsigned>(value & 0xffffffffULL);
    *connectionId = static_cast<int>((value >> 32) & 0xffffULL);
    return true;
}

bool IPCServer::parseGroupAddress(const wxString& text, int* group, int* connectionId) {
    const size_t dot = text.rfind('.');
    if (dot == wxString::npos) return false;
    unsigned long long value = 0;
    // Groups travel as 8-bit numbers: a larger one would name another group on the
    // wire than the one its wait compares.
    if (!parseUnsigned(text.substr(dot + 1), 255, &value) || value == 0) return false;
    const int id = application_.getConnectionIdForHub(text.substr(0, dot));
    if (id < 0) return false;
    *group = static_cast<int>(value);
    *connectionId = id;
    return true;
}
