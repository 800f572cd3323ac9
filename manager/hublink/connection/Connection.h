#pragma once
// The manager's side of one link to one hub. The connection manager creates one
// for every hub a lookup service reports; the connection connects its transport
// (on a thread of its own when the transport has no socket yet), runs the link
// with a send, a receive and a keepalive thread, logs in, hands every hub message
// it does not answer itself to its protocol handler, and reports its state as
// ConnectionEvent records under ID_CONNECTION_EVENT.
//
// It closes on ID_CLOSE_CONNECTION (its own id, or -1 for all): the close thread
// ends every thread the connection started and then posts the record with state
// CONNECTION_CLOSED, after which the connection manager deletes the connection.
// A connection deleted without that close runs the same sequence in its destructor.
//
// Threads: the event-loop thread constructs it, runs its event handlers and
// deletes it; every other thread is its own and is joined in the close sequence.
// stateMutex is held for a connect attempt, for the handling of a login answer and
// while the close sequence tests and sets the state, never while it joins.

#include <wx/event.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "manager/hublink/connection/DelayedDriverAnswers.h"
#include "manager/hublink/connection/HubMessageQueue.h"
#include "manager/hublink/connection/PendingKeepalives.h"
#include "manager/hublink/transport/HubMessage.h"
#include "manager/hublink/transport/TransportOwner.h"
#include "platform/Thread.h"

class Application;
class DriverRelaySlot;
class ConnectionEvent;
class ProtocolHandler;
class Transport;

class Connection : public wxEvtHandler, public TransportOwner {
public:
    enum State : int32_t {
        CONNECTION_NEW = 0,
        CONNECTION_LOGGED_IN = 1,
        CONNECTION_INITIALISED = 2,
        CONNECTION_CONNECTING = 3,
        CONNECTION_STARTED = 4,
        CONNECTION_CLOSED = 5,
        CONNECTION_ERROR = 6,
    };
    enum ClientError : int32_t {
        CLIENT_ERROR_NONE = 0,
        CLIENT_ERROR_HUB_CERT = 1,
        CLIENT_ERROR_DUPLICATE = 2,
        CLIENT_ERROR_INCOMPATIBLE = 3,
        CLIENT_ERROR_HIDDEN = 4,
    };

    using Uuid = std::array<uint8_t, 16>;

    // Takes the transport over and starts at once: with a transport that still
    // needs its connect step the connect thread runs it, otherwise the link starts
    // here. Binds ID_CLOSE_CONNECTION, ID_SERVER_CONFIG_CHANGED and
    // ID_SET_HUB_DEBUG_LEVEL on the application event bus. driverRelaySlot is the
    // application's slot of its client-driver relay, read anew whenever a message
    // is due for the driver. Event-loop thread only; a thread that cannot be
    // started throws std::system_error after undoing the bindings.
    Connection(std::shared_ptr<Transport> transport, Application& application, uint16_t connectionId,
               DriverRelaySlot& driverRelaySlot);
    // Event-loop thread. Joins the close thread, or runs the close sequence itself
    // when no close was requested. What is left in the send queue is freed with it.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues a message for the send thread, which takes it over (null ends that
    // thread); once the send thread has ended, the message is freed at once. Any
    // thread; never waits, even past the send queue's bound.
    void send(HubMessage* message);

    // The send queue's bound. A hub that stops reading while it keeps sending
    // would have its answers (keepalive answers, login completes, whatever the
    // application answers to its messages) pile up without end: once the queue
    // holds kMaxSendMessages or kMaxSendBytes, the receive thread reads nothing
    // more until the send thread has sent half, so TCP holds that hub back. Far
    // above what a hub that reads ever leaves queued.
    static constexpr size_t kMaxSendMessages = 4096;
    static constexpr uint64_t kMaxSendBytes = 32u << 20;
    const HubMessageQueue& sendQueue() const { return txQueue; }

    // --- queries, any thread ---
    wxString getPeerAddressString();
    // The TLS peer text taken when the link came up; empty on a plain link.
    wxString getSslPeerInfoString();
    wxString getHost() const;
    int getPort() const;
    bool isSecure() const;
    // True when the port equals the transport's and the host text is the same.
    bool isSameHub(const wxString& host, int port) const;
    // The same for "host:port", split at the last ':'.
    bool isSameHubText(const wxString& hostColonPort) const;
    bool hasServerSerial(const wxString& serial);
    // The serial number this link holds its hub by: recorded only when the
    // duplicate test let its login through, by the connection manager under its map
    // lock, and empty until then. A link refused as a duplicate never holds one.
    bool holdsServerSerial(const wxString& serial);
    void holdServerSerial(const wxString& serial);
    void getUuid(uint8_t out[16]);
    Uuid getUuid();
    wxString getServerSerial();
    wxString getServerName();
    wxString getInterfaceName();
    uint8_t getServerMajor() const { return serverMajor; }
    uint8_t getServerMinor() const { return serverMinor; }
    uint8_t getServerRevision() const { return serverRevision; }
    int getState() const { return state; }
    // Logged in, and the link still carries what is sent and answered: neither of
    // its sides has ended and no close has been asked for. A link whose hub has
    // gone stays logged in until the keepalive watch closes it; what it held is
    // held no more from the moment it ends.
    bool isLinkUp() const {
        return state == CONNECTION_LOGGED_IN && !closeRequested && !closing && !rxEnded && !txEnded;
    }
    int getClientError() const { return clientError; }
    int getServerError() const { return serverError; }
    Application& getApplication() { return application; }

    // --- TransportOwner ---
    int getConnectionId() const override { return connectionId; }
    bool isRxStopRequested() const override { return rxStop; }
    void setError() override { error = true; }
    // Why the manager or the hub refused the link; empty while neither did.
    wxString getFailureText() override;

    // What a hub's login answer (type 2) says about the hub.
    struct LoginAnswer {
        bool hasName = false;  // false when the name field starts with a zero byte
        wxString serverName;
        wxString serverSerial;
        wxString modelName;
        wxString interfaceName;
        wxString buildstring;
        Uuid uuid{};
        Uuid easyFindId{};
        uint8_t serverMajor = 0;
        uint8_t serverMinor = 0;
        uint8_t serverRevision = 0;
        bool remoteAdmin = false;
        bool easyFindAvailable = false;
        bool easyFindEnabled = false;
        int32_t serverError = 0;
    };
    // Decodes a login answer; false when it is not of this manager's protocol (a
    // payload of 801 bytes or fewer, or a protocol byte other than 8).
    static bool readLoginAnswer(const HubMessage& message, LoginAnswer* out);

    // The login message (193 bytes); the caller owns it.
    HubMessage* buildLoginMsg();
    // The hub debug-level message (66 bytes); the caller owns it.
    static HubMessage* buildDebugLevelMsg(uint8_t level, const wxString& text);
    // The local answer (type 40) to an isochronous output transfer, owned by the
    // caller; null when the transfer's packet list does not fit in the message or
    // the answer would exceed the message size limit (logged).
    static HubMessage* buildLocalIsoAnswer(const HubMessage& transfer);

    // --- event handlers (event-loop thread) ---
    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetHubDebugLevel(wxThreadEvent& event);

private:
    using Clock = std::chrono::steady_clock;

    void initialise();
    void bindEvents();
    void unbindEvents();
    void startThread(platform::Thread& thread, void (Connection::*routine)());
    void sendBuilt(HubMessage* message);

    // Thread routines.
    void connectThreadRoutine();
    void txThreadRoutine();
    void rxThreadRoutine();
    void serverPingThreadRoutine();
    void closeConnection();
    void delayedCloseThreadRoutine();

    // The caller holds stateMutex.
    void startConnection();
    void closeOnConnectError(const wxString& text);
    void bindToProtocolHandler(const HubMessage& message);
    void refuse();

    // The close sequence; postClosed: post the record with state 5 at its end.
    void runCloseSequence(bool postClosed);
    void requestClose();
    void postConnectionEvent();
    ConnectionEvent makeConnectionEvent();

    void dispatchRxMsg(HubMessagePtr message);
    void handleServerLoginAckMsg(HubMessagePtr message);
    void handleLatencyMsg(HubMessagePtr message);
    void handleClientPingMsg(HubMessagePtr message);

    // Whole seconds since a monotonic reading, by the readings' whole-second parts.
    static int64_t secondsSince(int64_t thenNs);
    static int64_t nowNs();

    Application& application;
    const uint16_t connectionId;
    DriverRelaySlot& driverRelaySlot;
    std::shared_ptr<Transport> transport;
    wxEvtHandler* bus = nullptr;  // the application object the handlers are bound on
    bool eventsBound = false;

    // The hub's identity, written by the receive thread during login and by the
    // event loop on a configuration change; read through copies under identityMutex.
    std::mutex identityMutex;
    wxString serverName;
    wxString serverSerial;
    wxString heldSerial;
    wxString modelName;
    wxString interfaceName;
    wxString buildstring;
    wxString sslPeerInfo;
    Uuid uuid{};
    Uuid easyFindId{};
    bool easyFindAvailable = false;
    bool easyFindEnabled = false;
    bool remoteAdmin = false;
    std::atomic<uint8_t> serverMajor{0};
    std::atomic<uint8_t> serverMinor{0};
    std::atomic<uint8_t> serverRevision{0};
    std::atomic<uint8_t> protocolVersion{0};

    std::atomic<int64_t> lastRxTime{0};    // monotonic nanoseconds
    std::atomic<int64_t> lastPingTime{0};  // written by the keepalive thread only
    // The requests a latency sample is measured from.
    PendingKeepalives pendingKeepalives;
    std::atomic<int64_t> connectedTime{-1};  // seconds; -1: not started
    int keepAlivePeriod = 3;
    int keepAliveTimeout = 20;
    int debugFlags = 0;

    std::atomic<int32_t> state{CONNECTION_NEW};
    std::atomic<bool> error{false};
    std::atomic<int32_t> serverError{0};
    std::atomic<int32_t> clientError{0};

    std::atomic<bool> pingStop{false};
    std::atomic<bool> rxStop{false};
    std::atomic<bool> rxEnded{false};
    // Set when the send thread ends; send() drops messages from then on.
    std::atomic<bool> txEnded{false};
    // Set once a close was requested: a connect in progress gives up, a login
    // answer is no longer taken, the keepalive watch stops asking for the close.
    std::atomic<bool> closing{false};
    std::atomic<bool> closeRequested{false};  // set on the event-loop thread only

    HubMessageQueue txQueue{kMaxSendMessages, kMaxSendBytes};

    std::mutex stateMutex;
    std::mutex loginMutex;
    // Wakes the keepalive thread's and the connect-error thread's waits.
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;

    std::unique_ptr<ProtocolHandler> protocolHandler;
    DelayedDriverAnswers isoAnswers;

    platform::Thread connectErrorThread;
    platform::Thread txThread;
    platform::Thread rxThread;
    platform::Thread connectThread;
    platform::Thread pingThread;
    platform::Thread closeThread;
};
