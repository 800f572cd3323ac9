#pragma once
// The command interpreter behind the pipe. A connection thread hands each request
// to processRequest, which posts it to the event-loop thread as ID_IPC_REQUEST and
// blocks until handleIpcRequest has stored the reply; commands that use or stop
// using a device or group also make it wait for the matching record (ListenFor),
// and a device's use for the driver's taking of its bind record too.
// The concrete server (WindowsIPCServer) adds the pipe listener.
//
// Threads: handleIpcRequest, handleDeviceEvent, handleGroupEvent, every command
// handler and stop run on the event-loop thread; processRequest runs on the
// connection threads, any number at once. waitListLock_ guards waitList_;
// pendingLock_ guards pending_ and stopping_; each SyncClass and ListenFor has its
// own mutex. Order: waitListLock_ before a ListenFor's mutex, pendingLock_ before
// a SyncClass's mutex; a connection thread never holds a ListenFor's mutex while
// it takes waitListLock_.

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "manager/service/IpcCommand.h"

class Application;

// One pending wait for a device's or group's state change. Created by a command
// handler on the event-loop thread, signalled there by the record handlers, and
// waited on and removed by the connection thread that carries the request.
class ListenFor : public wxObject {
public:
    enum Kind { UseDevice = 0, StopUsingDevice = 1, UseGroup = 2, StopUsingGroup = 3 };

    ListenFor(int target_, uint16_t connectionId_, int kind_)
        : target(target_), connectionId(connectionId_), plugged(kind_ != UseDevice), kind(kind_) {}

    int target;             // device address or group number
    uint16_t connectionId;
    bool signalled = false;  // under mutex
    // Under mutex: the driver placed the device on a port, so the device is
    // plugged in here. A device's use is done only then: the hub's record shows
    // what the hub bound, not what the driver carries (it refuses the record of a
    // session another manager has taken, and has no port once all of the device's
    // speed are taken). True from the start for other kinds.
    bool plugged;
    // Under mutex: the use cannot come about however the hub's record reads (the
    // hub bound the device while no driver could take it, and it is let go), so the
    // reply is "FAILED" even when the record's signal came too.
    bool refused = false;
    std::mutex mutex;
    std::condition_variable condition;
    int kind;
};

// The reply slot of one request; lives on the connection thread from the post
// until the reply has been taken. The event-loop thread only writes the reply.
class SyncClass : public wxObject {
public:
    wxString reply;
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;        // under mutex
    bool abandoned = false;   // under mutex: the server stopped before answering
    ListenFor* listenFor = nullptr;
};

// The payload of ID_IPC_REQUEST.
class IPCRequestPayload : public wxObject {
public:
    IPCRequestPayload() = default;
    IPCRequestPayload(SyncClass* sync_, const wxString& request_, int access_)
        : sync(sync_), request(request_), access(access_) {}

    SyncClass* sync = nullptr;
    wxString request;
    int access = 0;  // bit 0 administrator, bit 1 same user as the server
};

class IPCServer : public wxObject {
public:
    static constexpr int kWaitMilliseconds = 4000;

    IPCServer(Application& application, bool isService);
    ~IPCServer() override;

    // Starts serving the pipe; true once the listener runs.
    virtual bool start() = 0;
    // Unbinds the interpreter from the bus and ends every request in flight without
    // a reply (event-loop thread). Idempotent.
    virtual void stop();

    bool isServiceInstance() const { return isService_; }
    Application& application() { return application_; }

    // Connection thread: hands the request to the event-loop thread and returns its
    // reply, after the command's wait when it registered one. `answered` is false
    // when the server stopped first; the reply is then empty and must not be sent.
    wxString processRequest(const wxString& request, int access, bool* answered = nullptr);

    // Registers a wait (event-loop thread, before posting the request it awaits).
    ListenFor* addListenFor(int target, int connectionId, int kind);
    void removeListenFor(ListenFor* wait);

    // "hub.address" (hub name, last dot) or one unsigned 64-bit number (low 32
    // bits the address, next 16 the connection id).
    bool parseDeviceAddress(const wxString& text, unsigned* address, int* connectionId);
    // "hub.group", group a number from 1 to 255 (groups travel as 8-bit numbers).
    bool parseGroupAddress(const wxString& text, int* group, int* connectionId);

    // Event-loop thread: the waits of uses of that device or group (kind UseDevice
    // or UseGroup) end with "FAILED" now.
    void refuseUseWaits(int kind, uint32_t target, uint16_t connectionId);
    // Event-loop thread: the device or group (kind UseDevice or UseGroup) is in use
    // by this client already, so the waits of its use end with "OK" now (a
    // device's once it is plugged in as well).
    void confirmUseWaits(int kind, uint32_t target, uint16_t connectionId);
    // Event-loop thread: the driver has taken the device's bind record, so the
    // waits of its use end with "OK" once its record shows it in use here.
    void notePlugged(uint32_t address, uint16_t connectionId);
    // Event-loop thread: the device or group (kind StopUsingDevice or
    // StopUsingGroup) is not in use and will not be, so the waits of its stop end
    // with "OK" now.
    void confirmStopWaits(int kind, uint32_t target, uint16_t connectionId);

    // Event-loop thread handlers (public so that tests can drive them directly).
    void handleIpcRequest(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleGroupEvent(wxThreadEvent& event);

    // The reply to one request as the event-loop thread decides it: parse, access
    // gate, dispatch. A handler that registers a wait leaves it in command.wait.
    wxString interpret(const wxString& request, int access, ListenFor** wait = nullptr);

    // A request split into its word and arguments: trimmed, split at commas, the
    // word upper-cased; access and wait left for the caller.
    static IpcCommand parseRequest(const wxString& request);
    // The comma rule of requests and of the comma-separated settings lists: runs of
    // text between commas, empty ones kept, none after the last character that is
    // not a comma (",a,,b," gives "", "a", "", "b"; "a," gives "a"; ",,," gives "";
    // "" gives nothing).
    static std::vector<wxString> splitAtCommas(const wxString& text);
    // Everything after the n-th comma of the text, untrimmed, or the empty text when
    // it has fewer commas: the value of the words whose last argument may hold
    // commas itself.
    static wxString afterComma(const wxString& text, int n);
    // Trims blank, tab, line feed, vertical tab, form feed and carriage return.
    static wxString trimAscii(const wxString& text);

    // The texts of HELP, HELP EXAMPLES and LIST.
    static wxString helpText();
    static wxString helpExamplesText();
    wxString listText(bool full);

    // Requests posted to the event loop and not answered yet.
    size_t requestsInFlight() {
        std::lock_guard<std::mutex> lock(pendingLock_);
        return pending_.size();
    }

    // Adds or replaces one word of the dispatch table (tests add words of their own).
    void addCommand(const wxString& word, IpcHandler handler) { commands_[word] = handler; }

protected:
    void bindAppEvents();
    void unbindAppEvents();
    bool stopping() const { return stopFlag_.load(std::memory_order_acquire); }

    Application& application_;
    std::atomic<bool> stopFlag_{false};

private:
    void signalWaits(int kindA, int kindB, uint32_t target, uint16_t connectionId, bool inUse);
    // Sets `flag` in every wait of that kind for that device or group, and wakes it.
    void markWaits(int kind, uint32_t target, uint16_t connectionId, bool ListenFor::*flag);
    // Whether any command waits for a state change.
    bool hasWaits();

    bool isService_;
    wxEvtHandler* bus_ = nullptr;  // the object the three handlers are bound on
    bool bound_ = false;
    IpcCommandTable commands_;

    std::mutex waitListLock_;
    std::list<ListenFor*> waitList_;

    std::mutex pendingLock_;
    std::set<SyncClass*> pending_;
};
