#include "manager/hublink/connection/Connection.h"

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <system_error>

#include "manager/core/Application.h"
#include "manager/core/ThreadLogging.h"
#include "manager/core/VisibleText.h"
#include "manager/events/AppEvents.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/ConnectionLatencyStatisticPayload.h"
#include "manager/hublink/transport/FrameCodec.h"
#include "manager/hublink/transport/HubMessageType.h"
#include "manager/hublink/transport/HubSerial.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/hublink/connection/HubText.h"
#include "manager/hublink/connection/ProtocolHandler.h"
#include "manager/events/ServerConfigChangedEvent.h"
#include "manager/events/SetDebugLevelPayload.h"
#include "manager/hublink/transport/Transport.h"

namespace {

// Login answer layout: offsets from the start of the message.
constexpr uint32_t kLoginAnswerMinPayload = 802;  // 801 or less is refused
constexpr uint8_t kProtocolVersion = 8;
constexpr size_t kAnswerProtocol = 33, kAnswerName = 34, kAnswerSerial = 162, kAnswerUuid = 201,
                 kAnswerMajor = 217, kAnswerMinor = 218, kAnswerRevision = 219, kAnswerRemoteAdmin = 220,
                 kAnswerModel = 221, kAnswerInterface = 477, kAnswerEasyFindAvailable = 733,
                 kAnswerEasyFindEnabled = 734, kAnswerEasyFindId = 735, kAnswerServerError = 751,
                 kAnswerBuild = 755;

// Login message layout.
constexpr uint32_t kLoginPayload = 160;
constexpr size_t kLoginClientId = 33, kLoginHostName = 97, kLoginVersion = 161;

// Local isochronous answer: what is read of the driver's transfer.
constexpr size_t kIsoEndpoint = 33, kIsoPacketCount = 46, kIsoPackets = 50, kIsoEntry = 12;
constexpr uint32_t kIsoInputBit = 0x80;
constexpr auto kIsoAnswerDelay = std::chrono::milliseconds(5);

constexpr auto kConnectErrorDelay = std::chrono::seconds(3);
constexpr int64_t kNsPerSecond = 1000000000;

uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void writeU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

Connection::Connection(std::shared_ptr<Transport> transport_, Application& application_, uint16_t connectionId_,
                       DriverRelaySlot& driverRelaySlot_)
    : application(application_),
      connectionId(connectionId_),
      driverRelaySlot(driverRelaySlot_),
      transport(std::move(transport_)),
      isoAnswers(driverRelaySlot_, connectionId_) {
    transport->setOwner(this);
    initialise();
    try {
        bindEvents();
        protocolHandler = std::make_unique<ProtocolHandler>(*this, driverRelaySlot);
        if (transport->needsConnect()) {
            startThread(connectThread, &Connection::connectThreadRoutine);
        } else {
            std::lock_guard<std::mutex> guard(stateMutex);
            startConnection();
        }
    } catch (...) {
        // Nothing may stay bound to, or run on, an object that was never made.
        runCloseSequence(false);
        throw;
    }
}

Connection::~Connection() {
    if (closeThread.joinable()) {
        closeThread.join();
    } else if (!closeRequested) {
        runCloseSequence(false);
    }
    transport->setOwner(nullptr);
}

void Connection::initialise() {
    state = CONNECTION_INITIALISED;
    lastRxTime = nowNs();
    connectedTime = -1;  // none until the link starts
    keepAlivePeriod = application.configReadIntAtLeast("/Transport/KeepAlivePeriod", 3, 1);
    keepAliveTimeout = application.configReadIntAtLeast("/Transport/KeepAliveTimeout", 20, 15);
    debugFlags = application.configReadInt("/Transport/ConnectionDebug", 0);
}

void Connection::bindEvents() {
    bus = appevents::busTarget();
    if (!bus) return;
    bus->Bind(wxEVT_THREAD, &Connection::handleCloseConnection, this, ID_CLOSE_CONNECTION);
    bus->Bind(wxEVT_THREAD, &Connection::handleServerConfigChanged, this, ID_SERVER_CONFIG_CHANGED);
    bus->Bind(wxEVT_THREAD, &Connection::handleSetHubDebugLevel, this, ID_SET_HUB_DEBUG_LEVEL);
    eventsBound = true;
}

void Connection::unbindEvents() {
    if (!eventsBound) return;
    bus->Unbind(wxEVT_THREAD, &Connection::handleCloseConnection, this, ID_CLOSE_CONNECTION);
    bus->Unbind(wxEVT_THREAD, &Connection::handleServerConfigChanged, this, ID_SERVER_CONFIG_CHANGED);
    bus->Unbind(wxEVT_THREAD, &Connection::handleSetHubDebugLevel, this, ID_SET_HUB_DEBUG_LEVEL);
    eventsBound = false;
}

void Connection::startThread(platform::Thread& thread, void (Connection::*routine)()) {
    thread = startLoggingThread(routine, this);
}

// ---------------------------------------------------------------------------
// Queries

void Connection::send(HubMessage* message) {
    // The event loop and the driver relay serve every hub and must never wait for
    // one; the receive thread waits for room before it reads (rxThreadRoutine).
    // Once the send thread has ended the queue frees the message at once: nothing
    // queued then would ever go out.
    txQueue.append(message);
}

void Connection::sendBuilt(HubMessage* message) {
    // A message that could not be made must not become the send thread's stop entry.
    if (message) send(message);
}

wxString Connection::getPeerAddressString() { return transport->getPeerAddressString(); }

wxString Connection::getSslPeerInfoString() {
    std::lock_guard<std::mutex> guard(identityMutex);
    return sslPeerInfo.Clone();
}

wxString Connection::getHost() const { return transport->getHost(); }

int Connection::getPort() const { return transport->getPort(); }

bool Connection::isSecure() const { return transport->isSecure(); }

bool Connection::isSameHub(const wxString& host, int port) const {
    return port == transport->getPort() && host == transport->getHost();
}

bool Connection::isSameHubText(const wxString& hostColonPort) const {
    // Without a ':' the host part is empty and the whole text is the port.
    const wxString host = hostColonPort.BeforeLast(':');
    const wxString portText = hostColonPort.AfterLast(':');
    // The C library's reading: leading blanks and a sign allowed, digits up to the
    // first other character, 0 without any.
    const long port = std::strtol(portText.utf8_str().data(), nullptr, 10);
    return isSameHub(host, static_cast<int>(port));
}

bool Connection::hasServerSerial(const wxString& serial) {
    std::lock_guard<std::mutex> guard(identityMutex);
    return serial == serverSerial;
}

bool Connection::holdsServerSerial(const wxString& serial) {
    std::lock_guard<std::mutex> guard(identityMutex);
    return !heldSerial.empty() && serial == heldSerial;
}

void Connection::holdServerSerial(const wxString& serial) {
    std::lock_guard<std::mutex> guard(identityMutex);
    heldSerial = serial.Clone();
}

void Connection::getUuid(uint8_t out[16]) {
    std::lock_guard<std::mutex> guard(identityMutex);
    std::memcpy(out, uuid.data(), uuid.size());
}

Connection::Uuid Connection::getUuid() {
    std::lock_guard<std::mutex> guard(identityMutex);
    return uuid;
}

wxString Connection::getServerSerial() {
    std::lock_guard<std::mutex> guard(identityMutex);
    return serverSerial.Clone();
}

wxString Connection::getServerName() {
    std::lock_guard<std::mutex> guard(identityMutex);
    return serverName.Clone();
}

wxString Connection::getInterfaceName() {
    std::lock_guard<std::mutex> guard(identityMutex);
    return interfaceName.Clone();
}

wxString Connection::getFailureText() {
    return Application::connectionFailureText(serverError, clientError, false);
}

// ---------------------------------------------------------------------------
// Connect and start

void Connection::connectThreadRoutine() {
    std::lock_guard<std::mutex> guard(stateMutex);
    if (closing) return;  // closed before the attempt began: the close completes on its own
    if (application.isHubHidden(transport->getHost(), transport->getPort(), true)) clientError = CLIENT_ERROR_HIDDEN;
    state = CONNECTION_CONNECTING;
    postConnectionEvent();
    if (clientError == CLIENT_ERROR_HIDDEN) {
        closeOnConnectError(
            wxString::Format("Hub %s:%u is hidden", transport->getHost(), static_cast<unsigned>(transport->getPort())));
        return;
    }
    wxString failure = transport->connect();
    if (failure.empty() && transport->isSecure()) failure = transport->connectSsl();
    // A close that came meanwhile aborted the attempt; it needs no second close.
    if (closing) return;
    if (!failure.empty()) {
        if (transport->isHidden()) clientError = CLIENT_ERROR_HIDDEN;
        closeOnConnectError(failure);
        return;
    }
    try {
        startConnection();
    } catch (const std::system_error& e) {
        wxLogError("Connection %d cannot start its threads: %s", static_cast<int>(connectionId), e.what());
        error = true;
        requestClose();
    }
}

void Connection::closeOnConnectError(const wxString& text) {
    error = true;
    // The text names the host, which a hub may have announced on the network.
    wxLogMessage("%s", VisibleText::of(text));
    try {
        startThread(connectErrorThread, &Connection::delayedCloseThreadRoutine);
    } catch (const std::system_error&) {
        requestClose();
    }
}

void Connection::delayedCloseThreadRoutine() {
    std::unique_lock<std::mutex> guard(wakeMutex);
    // The close sequence wakes this wait; a close is then under way already.
    if (wakeCondition.wait_for(guard, kConnectErrorDelay, [this] { return closing.load(); })) return;
    guard.unlock();
    requestClose();
}

void Connection::startConnection() {
    connectedTime = static_cast<int64_t>(wxDateTime::GetTimeNow());
    state = CONNECTION_STARTED;
    {
        const wxString peerInfo = transport->isSecure() ? transport->getSslPeerInfoString() : wxString();
        std::lock_guard<std::mutex> guard(identityMutex);
        sslPeerInfo = peerInfo;
    }
    wxLogMessage("%s:%d connected as connection %u %s", VisibleText::of(transport->getHost()), transport->getPort(),
                 static_cast<unsigned>(connectionId), transport->isSecure() ? "(secure)" : "");
    postConnectionEvent();
    startThread(txThread, &Connection::txThreadRoutine);
    startThread(rxThread, &Connection::rxThreadRoutine);
    sendBuilt(buildLoginMsg());
    // The first keepalive request therefore follows the login message.
    startThread(pingThread, &Connection::serverPingThreadRoutine);
}

HubMessage* Connection::buildLoginMsg() {
    const wxString clientId = application.configReadString("/Settings/ClientId", wxString());
    std::lock_guard<std::mutex> guard(loginMutex);
    HubMessage* msg = HubMessage::create(MSG_CLIENT_LOGIN, kLoginPayload);
    if (!msg) return nullptr;
    uint8_t* bytes = msg->bytes();
    HubText::putUtf8Field(bytes + kLoginClientId, 64, clientId);
    HubText::putUtf8Field(bytes + kLoginHostName, 64, wxGetHostName());
    HubText::putUtf8Field(bytes + kLoginVersion, 32, kProductVersion);
    return msg;
}

HubMessage* Connection::buildDebugLevelMsg(uint8_t level, const wxString& text) {
    HubMessage* msg = HubMessage::create(MSG_SET_DEBUG_LEVEL, 33);
    if (!msg) return nullptr;
    msg->payload()[0] = level;
    HubText::putUtf8Field(msg->payload() + 1, 32, text);
    return msg;
}

// ---------------------------------------------------------------------------
// Send and receive

void Connection::txThreadRoutine() {
    const bool optimizeIsoOut = application.configReadBool("/General/OptimizeIsoOut", false);
    GrowableBuffer frameBuffer;
    HubMessage* failed = nullptr;
    while (true) {
        HubMessage* msg = txQueue.take();
        if (!msg) break;
        if (debugFlags & 2) wxLogMessage("tx %d %d", int(msg->type), int(uint32_t(msg->payloadLength)));

        // Decided before the send, which frees the message. Input transfers
        // (direction bit set) are always answered by the hub.
        HubMessagePtr answer;
        if (optimizeIsoOut && msg->type == MSG_ISO_TRANSFER && msg->totalSize() >= kIsoEndpoint + 4 &&
            !(readU32(msg->bytes() + kIsoEndpoint) & kIsoInputBit)) {
            answer.reset(buildLocalIsoAnswer(*msg));
            if (!answer) {
                // A transfer whose packet list does not fit its own length is no
                // transfer: neither the hub nor the driver gets anything of it.
                HubMessage::destroy(msg);
                continue;
            }
        }
        if (!transport->sendMsg(msg, frameBuffer)) {
            failed = msg;
            break;
        }
        if (answer) isoAnswers.queue(answer.release(), kIsoAnswerDelay);
    }
    frameBuffer.release();
    // A failure after our own shutdown, or after the receive side has already
    // ended (the link as a whole is gone and the close is on its way), is no news.
    if (failed && !closing && !transport->wasShutDown() && !rxEnded) {
        // The hub can no longer hear us, however alive its own messages keep the
        // receive side: the record says so, and the keepalive watch closes the
        // link at its next check (it looks at txEnded, set only after this record
        // went out, so the record comes before the closed one).
        error = true;
        postConnectionEvent();
    }
    HubMessage::destroy(failed);
    txEnded = true;
    // Frees what is left and whatever comes later, and lets a receive thread that
    // waits for room go on: the keepalive watch closes the link.
    txQueue.end();
}

HubMessage* Connection::buildLocalIsoAnswer(const HubMessage& transfer) {
    const uint64_t size = transfer.totalSize();
    if (size < kIsoPackets) {
        wxLogError("Isochronous transfer of %llu bytes too short for its packet count, dropped",
                   static_cast<unsigned long long>(size));
        return nullptr;
    }
    const uint64_t n = readU32(transfer.bytes() + kIsoPacketCount);
    const uint64_t answerSize = 33 + kIsoEntry * (n + 1);
    if (kIsoPackets + kIsoEntry * n > size || answerSize > FrameCodec::kMaxSize) {
        wxLogError("Isochronous transfer with %llu packets in %llu bytes, dropped", static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(size));
        return nullptr;
    }
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += readU32(transfer.bytes() + kIsoPackets + kIsoEntry * i);
    HubMessage* answer = HubMessage::create(MSG_ISO_TRANSFER_ACK, static_cast<uint32_t>(kIsoEntry * (n + 1)));
    if (!answer) return nullptr;
    uint8_t* a = answer->bytes();
    std::memcpy(a + 5, transfer.bytes() + 5, 24);
    writeU32(a + 29, static_cast<uint32_t>(kIsoEntry * (n + 1)));
    writeU32(a + 33, static_cast<uint32_t>(sum));
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t length = readU32(transfer.bytes() + kIsoPackets + kIsoEntry * i);
        writeU32(a + 45 + kIsoEntry * i, length);
        writeU32(a + 49 + kIsoEntry * i, length);
    }
    return answer;
}

void Connection::rxThreadRoutine() {
    while (!rxStop) {
        // Whatever is answered to the hub's messages (here, by the protocol handler
        // or by the application) goes into the send queue. Once a hub that reads
        // none of it has filled the queue, its next message stays in the socket and
        // TCP holds the hub back; the hub then falls silent and the keepalive watch
        // closes the link at its time-out. The close ends this wait at once.
        txQueue.waitForRoom();
        if (rxStop) break;
        HubMessagePtr msg(transport->readMsg());
        if (!msg) break;
        if (debugFlags & 2) wxLogMessage("rx %d %d", int(msg->type), int(uint32_t(msg->payloadLength)));
        dispatchRxMsg(std::move(msg));
    }
    rxEnded = true;
}

void Connection::dispatchRxMsg(HubMessagePtr msg) {
    lastRxTime = nowNs();
    switch (msg->type) {
        case MSG_CLIENT_PING:
            handleClientPingMsg(std::move(msg));
            break;
        case MSG_SERVER_PING_ACK:
            handleLatencyMsg(std::move(msg));
            break;
        case MSG_SERVER_LOGIN_ACK:
            handleServerLoginAckMsg(std::move(msg));
            break;
        default:
            protocolHandler->enqueue(msg.release());
    }
}

// ---------------------------------------------------------------------------
// Login

void Connection::handleServerLoginAckMsg(HubMessagePtr msg) {
    std::lock_guard<std::mutex> guard(stateMutex);
    // A close under way takes no login any more.
    if (state == CONNECTION_CLOSED || closing) return;
    bindToProtocolHandler(*msg);
    if (state == CONNECTION_CLOSED || state == CONNECTION_ERROR) return;
    state = serverError != 0 ? CONNECTION_ERROR : CONNECTION_LOGGED_IN;
    postConnectionEvent();
    if (serverError != 0) {
        wxLogError("Server error %d, closing connection %d", int(serverError), int(connectionId));
        transport->shutdown();
    }
    if (state == CONNECTION_LOGGED_IN) sendBuilt(HubMessage::create(MSG_CLIENT_LOGIN_COMPLETE, 0));
}

bool Connection::readLoginAnswer(const HubMessage& msg, LoginAnswer* out) {
    const uint8_t* b = msg.bytes();
    if (msg.payloadLength < kLoginAnswerMinPayload || b[kAnswerProtocol] != kProtocolVersion) return false;
    LoginAnswer& a = *out;
    a.hasName = b[kAnswerName] != 0;
    a.serverName = HubText::utf8Field(b + kAnswerName, 128);
    a.serverSerial = HubText::utf8Field(b + kAnswerSerial, 37);
    std::memcpy(a.uuid.data(), b + kAnswerUuid, a.uuid.size());
    a.serverMajor = b[kAnswerMajor];
    a.serverMinor = b[kAnswerMinor];
    a.serverRevision = b[kAnswerRevision];
    a.remoteAdmin = b[kAnswerRemoteAdmin] == 1;
    a.modelName = HubText::utf8Field(b + kAnswerModel, 256);
    a.interfaceName = HubText::utf8Field(b + kAnswerInterface, 256);
    a.easyFindAvailable = b[kAnswerEasyFindAvailable] != 0;
    a.easyFindEnabled = b[kAnswerEasyFindEnabled] != 0;
    std::memcpy(a.easyFindId.data(), b + kAnswerEasyFindId, a.easyFindId.size());
    std::memcpy(&a.serverError, b + kAnswerServerError, sizeof a.serverError);
    // The build text runs to the end of the message at the latest.
    a.buildstring = HubText::utf8Field(b + kAnswerBuild, msg.totalSize() - kAnswerBuild);
    return true;
}

void Connection::bindToProtocolHandler(const HubMessage& msg) {
    LoginAnswer answer;
    if (!readLoginAnswer(msg, &answer)) {
        wxLogError("This Manager is not compatible with the Hub at %s. Please visit %s", getPeerAddressString(),
                   kSupportUrl);
        clientError = CLIENT_ERROR_INCOMPATIBLE;
        refuse();
        return;
    }
    const wxString serial = answer.serverSerial;
    // The serial number names the hub's pinned certificate and its settings keys.
    if (!HubSerial::isSafe(serial)) {
        wxLogError("The Hub at %s reports an unusable serial number \"%s\", closing connection %d",
                   getPeerAddressString(), VisibleText::of(serial), int(connectionId));
        clientError = CLIENT_ERROR_INCOMPATIBLE;
        refuse();
        return;
    }
    protocolVersion = kProtocolVersion;
    {
        std::lock_guard<std::mutex> guard(identityMutex);
        if (answer.hasName) serverName = answer.serverName;
        serverSerial = serial;
        uuid = answer.uuid;
        remoteAdmin = answer.remoteAdmin;
        modelName = answer.modelName;
        interfaceName = answer.interfaceName;
        easyFindAvailable = answer.easyFindAvailable;
        easyFindEnabled = answer.easyFindEnabled;
        easyFindId = answer.easyFindId;
        buildstring = answer.buildstring;
    }
    serverMajor = answer.serverMajor;
    serverMinor = answer.serverMinor;
    serverRevision = answer.serverRevision;
    serverError = answer.serverError;

    // A plain link has no certificate to check: only a TLS link is pinned.
    if (transport->isSecure()) {
        const wxString certFailure = transport->checkServerCert(serial);
        if (!certFailure.empty()) {
            wxLogMessage("Invalid certificate provided by server %s. (%s)", serial, certFailure);
            clientError = CLIENT_ERROR_HUB_CERT;
            refuse();
            return;
        }
    }
    if (application.hasDuplicateConnection(serial, connectionId)) {
        clientError = CLIENT_ERROR_DUPLICATE;
        wxLogMessage("Duplicate connection %d to %s, closing.", int(connectionId), serial);
        refuse();
    }
}

void Connection::refuse() {
    state = CONNECTION_ERROR;
    postConnectionEvent();
    transport->shutdown();
}

// ---------------------------------------------------------------------------
// Keepalive

int64_t Connection::nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t Connection::secondsSince(int64_t thenNs) {
    return nowNs() / kNsPerSecond - thenNs / kNsPerSecond;
}

void Connection::handleClientPingMsg(HubMessagePtr) {
    HubMessage* ack = HubMessage::create(MSG_CLIENT_PING_ACK, 4);
    if (!ack) return;
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    writeU32(ack->payload(), now);
    if (debugFlags & 1) wxLogMessage("Client keepalive %d", static_cast<int>(now));
    sendBuilt(ack);
}

void Connection::handleLatencyMsg(HubMessagePtr) {
    const int64_t now = nowNs();
    lastRxTime = now;
    // An answer that no request waits for (a hub that sends more answers than it
    // was asked for) is measured from the newest request.
    const int64_t askedNs = pendingKeepalives.answered().value_or(lastPingTime.load());
    const float latency = static_cast<float>(now - askedNs) / 1000000.0f;
    // Counted with the hub's other events: a hub that sends nothing but these
    // answers is held back like any other.
    protocolHandler->events().post(ID_LATENCY_STATISTIC,
                                   ConnectionLatencyStatisticPayload(connectionId, latency, getServerName()));
}

void Connection::requestClose() { appevents::postInt(ID_CLOSE_CONNECTION, connectionId); }

void Connection::serverPingThreadRoutine() {
    auto finish = [this] {
        // The close sequence ends this thread itself; only an unasked end of the
        // link needs the close request.
        if (!closing) requestClose();
    };
    // Either side's thread ends for good when its half of the link fails.
    auto linkFailed = [this] { return rxEnded || txEnded; };
    while (!pingStop) {
        const int64_t pingNs = nowNs();
        lastPingTime = pingNs;
        // Noted before the request is queued: its answer may come at once.
        pendingKeepalives.sent(pingNs);
        sendBuilt(HubMessage::create(MSG_SERVER_PING, 0));
        {
            // Sleeps until the whole-second reading of the clock has moved on by
            // the period (the moment secondsSince reaches it), or until the close
            // sequence stops this thread: no wake-ups in between.
            const Clock::time_point due{std::chrono::seconds(pingNs / kNsPerSecond + keepAlivePeriod)};
            std::unique_lock<std::mutex> guard(wakeMutex);
            if (wakeCondition.wait_until(guard, due, [this] { return pingStop.load(); })) {
                if (linkFailed()) finish();
                return;
            }
        }
        if (linkFailed()) return finish();
        if (pingStop) return;
        const int64_t sincePing = secondsSince(lastPingTime);
        const int64_t silence = secondsSince(lastRxTime);
        if (silence >= keepAliveTimeout) {
            if (clientError == 0 && serverError == 0)
                wxLogWarning("Server keepalive timeout, shutting down connection %u... (%d, %d) %d/%d",
                             static_cast<unsigned>(connectionId), int(sincePing), int(silence), keepAlivePeriod,
                             keepAliveTimeout);
            return finish();
        }
        if (silence >= 2 * keepAlivePeriod) {
            wxLogMessage("Server keepalive miss on connection %u: %d > %d (%d, %d) %d/%d",
                         static_cast<unsigned>(connectionId), int(silence), keepAlivePeriod, int(sincePing),
                         int(silence), keepAlivePeriod, keepAliveTimeout);
        } else if (debugFlags & 1) {
            wxLogMessage("Server keepalive: %u (%d, %d) %d/%d", static_cast<unsigned>(connectionId), int(sincePing),
                         int(silence), keepAlivePeriod, keepAliveTimeout);
        }
    }
}

// ---------------------------------------------------------------------------
// Close

void Connection::handleCloseConnection(wxThreadEvent& event) {
    event.Skip();  // the other connections see every close request
    const int id = event.GetInt();
    if (id != -1 && id != connectionId) return;
    if (closeRequested) return;
    closeRequested = true;
    unbindEvents();
    if (protocolHandler) protocolHandler->unbindAppEvents();
    try {
        startThread(closeThread, &Connection::closeConnection);
    } catch (const std::system_error& e) {
        // Without a thread of its own the close runs here, holding the event loop
        // for as long as the threads take to end.
        wxLogError("Connection %d cannot start its close thread: %s", int(connectionId), e.what());
        closeConnection();
    }
}

void Connection::closeConnection() { runCloseSequence(true); }

void Connection::runCloseSequence(bool postClosed) {
    if (!postClosed) {
        // Called on the event-loop thread without a close request: the bindings
        // go first, as the close request would have done.
        closeRequested = true;
        unbindEvents();
        if (protocolHandler) protocolHandler->unbindAppEvents();
    }
    {
        std::lock_guard<std::mutex> guard(wakeMutex);
        closing = true;
        wakeCondition.notify_all();
    }
    // A receive thread held back by a hub that does not read goes on now.
    txQueue.stop();
    // A connect attempt holds stateMutex until it ends; make it end now.
    transport->abortConnect();
    if (connectThread.joinable()) connectThread.join();
    if (connectErrorThread.joinable()) connectErrorThread.join();

    bool open;
    {
        std::lock_guard<std::mutex> guard(stateMutex);
        const int s = state;
        open = s == CONNECTION_LOGGED_IN || s == CONNECTION_CONNECTING || s == CONNECTION_STARTED ||
               s == CONNECTION_ERROR || s == CONNECTION_INITIALISED;
        if (open) {
            if (debugFlags & 2) wxLogMessage("Closing connection %d", int(connectionId));
            transport->shutdown();
            rxStop = true;
            transport->wakeReader();
            // A receive thread held back by a full backlog ends now too.
            if (protocolHandler) protocolHandler->stopWaiting();
        }
    }
    if (open) {
        // The receive thread may be waiting for stateMutex with a login answer:
        // it is joined without the lock, and finds the close under way.
        if (rxThread.joinable()) rxThread.join();
        {
            std::lock_guard<std::mutex> guard(wakeMutex);
            pingStop = true;
            wakeCondition.notify_all();
        }
        if (pingThread.joinable()) pingThread.join();
        if (txThread.joinable()) {
            send(nullptr);
            txThread.join();
        }
        isoAnswers.stop();
        if (protocolHandler) {
            protocolHandler->enqueue(nullptr);
            protocolHandler->join();
            protocolHandler.reset();
        }
        transport->releaseResources();
        std::lock_guard<std::mutex> guard(stateMutex);
        state = CONNECTION_CLOSED;
    }
    if (postClosed) postConnectionEvent();
}

// ---------------------------------------------------------------------------
// Events

void Connection::handleServerConfigChanged(wxThreadEvent& event) {
    event.Skip();
    const auto payload = appevents::payload<ServerConfigChangedEvent>(event);
    if (!payload || payload->connectionId != connectionId) return;
    const ServerConfigChangedEvent& change = *payload;
    {
        std::lock_guard<std::mutex> guard(identityMutex);
        serverName = change.serverName.Clone();
        easyFindAvailable = change.easyFindAvailable;
        easyFindEnabled = change.easyFindEnabled;
        easyFindId = change.easyFindId;
    }
    postConnectionEvent();
}

void Connection::handleSetHubDebugLevel(wxThreadEvent& event) {
    // One connection takes it: the event is not passed on.
    const auto payload = appevents::payload<SetDebugLevelPayload>(event);
    if (payload) sendBuilt(buildDebugLevelMsg(payload->level, payload->text));
}

ConnectionEvent Connection::makeConnectionEvent() {
    ConnectionEvent e;
    {
        std::lock_guard<std::mutex> guard(identityMutex);
        e.serverName = serverName.Clone();
        e.interfaceName = interfaceName.Clone();
        e.modelName = modelName.Clone();
        e.serverSerial = serverSerial.Clone();
        e.remoteAdmin = remoteAdmin;
        e.uuid = uuid;
        e.easyFindAvailable = easyFindAvailable;
        e.easyFindEnabled = easyFindEnabled;
        e.easyFindId = easyFindId;
        e.buildstring = buildstring.Clone();
    }
    e.serverMajor = serverMajor;
    e.serverMinor = serverMinor;
    e.serverRevision = serverRevision;
    e.serverError = serverError;
    e.clientError = clientError;
    e.connectionId = connectionId;
    e.state = state;
    e.connectedTime = connectedTime;
    e.error = error;
    e.host = transport->getHost();
    e.port = transport->getPort();
    e.secure = transport->isSecure();
    e.transportId = transport->getTransportId();
    e.peer = transport->getPeerAddressString();
    const wxString nameKey = HubSettingsKeys::hubLocalName(e.serverSerial);
    if (!nameKey.empty()) e.localName = application.configReadString(nameKey, wxString());
    return e;
}

void Connection::postConnectionEvent() { appevents::post(ID_CONNECTION_EVENT, makeConnectionEvent()); }
