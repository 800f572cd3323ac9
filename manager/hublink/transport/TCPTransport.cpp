/*
 * Carries the hub link over TCP, either plain or TLS. connect resolves the host (through DNS-SD
 * for ".local." names, the neighbour table for MAC-shaped names, and getaddrinfo otherwise),
 * refuses hidden hubs and tries each address in turn with a time limit. connectSsl then makes the
 * TLS handshake, and checkServerCert pins the hub's certificate under its serial number. Reads and
 * writes share the socket through recvLock, sendLock and a wake-up event: a writer sets the event,
 * and the reader blocked in lockRecv steps aside until the write is done. The same event also ends
 * waits for aborts and stops. Failures are given as SSL_ERROR_* kinds, so the plain and TLS paths
 * share one reporting path in safe_report_errors.
 */
#include "manager/hublink/transport/TCPTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "manager/core/Application.h"
#include "manager/events/Utf8Text.h"
#include "manager/hublink/transport/HubSerial.h"
#include "manager/hublink/transport/LocalNameResolver.h"
#include "manager/hublink/transport/SslHelpers.h"
#include "manager/hublink/transport/TransportOwner.h"
#include "platform/NeighbourTable.h"
#include "platform/SocketError.h"
#include "platform/SocketWaiter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the milliseconds left, never negative. A passed deadline gives 0, which is a wait that
// returns at once, whereas a negative value means no limit, as lockRecv's -1 does.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The reason text of the TLS library's latest queued error, or empty.
wxString latestSslReason() {
    const char* r = ERR_reason_error_string(ERR_peek_last_error());
    return Utf8Text::decode(r);
}

wxString latestSslErrorText() {
    char buf[256] = {};
    ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
    return Utf8Text::decode(buf);
}

// Takes the mutex unless it stays held for longer than limit. (A plain try loop:
// the timed lock of the C++ library is not visible to the thread checker.)
bool lockWithin(std::mutex& m, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The lock is polled once a millisecond, so the wait can overrun limit by about that much.
    while (!m.try_lock()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool setNonBlocking(int fd) {
    // Keeps the other status flags and adds O_NONBLOCK; the result is false when either call
    // fails.
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Produces the numeric text of an IPv4 or IPv6 entry, the form passed to isHubHidden. Other
// families, or an entry without an address, give false and the entry is skipped.
bool numericAddressText(const addrinfo* ai, char* text, size_t size) {
    if (ai->ai_family == AF_INET && ai->ai_addr)
        return ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                           static_cast<socklen_t>(size)) != nullptr;
    if (ai->ai_family == AF_INET6 && ai->ai_addr)
        return ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                           static_cast<socklen_t>(size)) != nullptr;
    return false;
}

// The folder part of the settings file's path: certificates live beside it.
wxString settingsFolder(Application* application) {
    // A path with no slash comes back whole. A slash at index 0 gives an empty folder: "/cfg"
    // gives "", which checkServerCert refuses.
    if (!application) return wxString();
    const wxString path = application->getConfigPath();
    const int sep = path.Find('/', true);
    if (sep == wxNOT_FOUND) return path;
    return path.Left(static_cast<size_t>(sep));
}

// Creates a folder and its missing parents; the ones created here are private to
// the user, since they hold the client's key and the hubs it trusts.
bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    struct stat st{};
    // An existing path succeeds only when it is a folder.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t sep = path.find_last_of('/');
    // Parents are made first, by recursion: for "a/b/c" it makes "a", then "a/b", then "a/b/c".
    // EEXIST covers a folder that another thread made in between.
    if (sep != std::string::npos && sep > 0 && !makeFolders(path.substr(0, sep))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

enum class PinRead { Missing, Unreadable, Read };

PinRead readPin(const std::string& file, X509Ptr* out) {
    // The "e" mode flag opens the file close-on-exec. Only ENOENT means there is no pin; any other
    // failure, or a file without a PEM certificate, is Unreadable, so the caller never replaces
    // it.
    FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return errno == ENOENT ? PinRead::Missing : PinRead::Unreadable;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return PinRead::Unreadable;
    out->reset(cert);
    return PinRead::Read;
}

// Writes the pin beside its final name and links it into place, so that a file
// is either whole or absent, and a pin that another connection stored at the same
// moment is never overwritten. Returns 0, EEXIST, or another errno value.
int writePin(const std::string& file, X509* cert) {
    std::string tmp = file + ".XXXXXX";
    // mkstemp creates the temporary file under a unique name beside the final one.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return errno ? errno : EIO;
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return e ? e : EIO;
    }
    bool ok = PEM_write_X509(f, cert) == 1;
    ok = (std::fflush(f) == 0) && ok;
    // The certificate is flushed and synced before its final name appears, so a reader never finds
    // that name with partial content.
    ok = (::fsync(fd) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    int result = ok ? 0 : EIO;
    // link fails with EEXIST when the final name already exists, where rename would replace it.
    // The temporary name is removed in every case.
    if (ok && ::link(tmp.c_str(), file.c_str()) != 0) result = errno ? errno : EIO;
    ::unlink(tmp.c_str());
    return result;
}

}  // namespace

// recvFlags starts as MSG_WAITALL. A socket handed in already open is switched to non-blocking
// here, while one made later by tryAddress is switched there.
TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure)
    : Transport(application, host, port, secure), socket(socket), recvFlags(MSG_WAITALL) {
    // Without a working wake-up event no wait could be interrupted, so isOk reports false.
    if (!wakeEvent.isOk()) {
        constructedOk = false;
        return;
    }
    if (socket != kInvalidSocket && !setNonBlocking(socket)) constructedOk = false;
}

TCPTransport::~TCPTransport() {
    // The TLS objects were freed by releaseResources; free them here too in case the
    // transport never reached a connection.
    freeSsl();
    closeSocket();
}

void TCPTransport::initSslLibrary() {
    static std::once_flag once;
    // The library set-up runs once per process, however many transports start.
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

bool TCPTransport::needsConnect() { return socket.load() == kInvalidSocket; }

bool TCPTransport::isOk() { return constructedOk; }

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length) {
    return ::getpeername(socket.load(), address, length);
}

void TCPTransport::closeSocket() {
    // exchange makes the close happen once, even when two threads close at the same time.
    int fd = socket.exchange(kInvalidSocket);
    if (fd != kInvalidSocket) ::close(fd);
}

int TCPTransport::resolveHost(const wxString& host, const wxString& portText, const addrinfo& hints,
                              addrinfo** result, bool* isMac) {
    *result = nullptr;
    // Six two-character groups split by colons, such as "aa:bb:cc:dd:ee:ff", are taken as a MAC
    // address. Only the length and the colon positions are checked.
    const bool macForm = host.length() == 17 && host[2] == ':' && host[5] == ':' && host[8] == ':' &&
                         host[11] == ':' && host[14] == ':';
    if (macForm) {
        *isMac = true;
        std::optional<in_addr> ip = NeighbourTable::findIPv4(host.ToStdString());
        // -1 is not a getaddrinfo code; isMac makes connect report "MAC error" instead of asking
        // gai_strerror.
        if (!ip) return -1;
        // One node with its address in one block, released by freeMacAddressList.
        auto* block = new char[sizeof(addrinfo) + sizeof(sockaddr_in)]();
        auto* ai = reinterpret_cast<addrinfo*>(block);
        auto* sin = reinterpret_cast<sockaddr_in*>(block + sizeof(addrinfo));
        sin->sin_family = AF_INET;
        sin->sin_addr = *ip;
        // The port text is decimal, so "8443" becomes htons(8443) in network byte order.
        sin->sin_port = htons(static_cast<uint16_t>(std::strtoul(portText.utf8_str(), nullptr, 10)));
        ai->ai_family = AF_INET;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_protocol = IPPROTO_TCP;
        ai->ai_addrlen = sizeof(sockaddr_in);
        ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
        *result = ai;
        return 0;
    }
    *isMac = false;
    return ::getaddrinfo(host.utf8_str(), portText.utf8_str(), &hints, result);
}

// Matches the single new[] block made in resolveHost.
void TCPTransport::freeMacAddressList(addrinfo* list) { delete[] reinterpret_cast<char*>(list); }

// The reader in lockRecv treats this like a writer's wake-up: it clears the event and returns 0 on
// plain TCP, or 1 on TLS.
void TCPTransport::wakeReader() { wakeEvent.set(); }

void TCPTransport::abortConnect() {
    // The flag is checked by connect, connectToAddresses and connectSsl before and between their
    // steps.
    connectAborted = true;
    // The connect steps wait on the wake-up event together with the socket.
    wakeEvent.set();
}

wxString TCPTransport::connect() {
    if (connectAborted) return wxString::Format("Connect to %s:%d aborted", host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is passed as digits, so no service name is looked up. AI_ADDRCONFIG leaves out
    // address families this machine has no address for.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    const wxString portText = wxString::Format("%d", port);

    addrinfo* list = nullptr;
    bool isMac = false;
    int rc;
    // The match ignores case, so "Hub.LOCAL." also goes to LocalNameResolver.
    const bool viaDnsSd = host.Lower().EndsWith(".local.");
    if (viaDnsSd) {
        const bool useAll = application && application->configReadBool("/General/UseAllHubAddresses", false);
        rc = LocalNameResolver::instance().resolveAddress(host.utf8_string(), portText.utf8_string(), hints, &list,
                                                           useAll);
    } else {
        rc = resolveHost(host, portText, hints, &list, &isMac);
    }
    if (rc != 0) {
        const wxString reason = isMac ? wxString("MAC error") : wxString::FromUTF8(::gai_strerror(rc));
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", reason, host, portText);
    }

    // Each source of the list has its own release: the resolver's own, the single MAC block, or
    // freeaddrinfo.
    auto freeList = [&] {
        if (viaDnsSd)
            LocalNameResolver::instance().freeResolvedAddresses(list);
        else if (isMac)
            freeMacAddressList(list);
        else if (list)
            ::freeaddrinfo(list);
    };

    // If any resolved address belongs to a hidden hub, the whole connect is refused, not just that
    // address, and hidden is set.
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (!numericAddressText(ai, text, sizeof text)) continue;
        if (application && application->isHubHidden(wxString::FromAscii(text), port, false)) {
            hidden = true;
            freeList();
            return wxString::Format("Hub %s:%d is hidden", host, port);
        }
    }

    wxString result = connectToAddresses(list);
    freeList();
    return result;
}

wxString TCPTransport::connectToAddresses(const addrinfo* list) {
    // Addresses are tried in the resolver's order until one connects, and an abort stops the walk
    // between tries.
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (connectAborted) break;
        if (tryAddress(ai)) return wxString();
    }
    if (connectAborted) return wxString::Format("Connect to %s:%d aborted", host, port);
    return wxString::Format("Could not connect to %s:%d", host, port);
}

int TCPTransport::openSocket(const addrinfo* ai) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes.
    return ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
}

namespace {

// A connect to a port of this machine that nothing listens on can pick that very
// port as its own (TCP's simultaneous open): the socket then talks to itself and
// every message the manager sends comes back as the hub's. Nobody answers there.
bool connectedToItself(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
        return false;
    // Endpoints of different families cannot be the same, and any other family counts as not
    // connected to itself.
    if (local.ss_family != remote.ss_family) return false;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
        return l.sin_port == r.sin_port && l.sin_addr.s_addr == r.sin_addr.s_addr;
    }
    if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
        return l.sin6_port == r.sin6_port && std::memcmp(&l.sin6_addr, &r.sin6_addr, sizeof l.sin6_addr) == 0;
    }
    return false;
}

}  // namespace

bool TCPTransport::tryAddress(const addrinfo* ai) {
    int fd = openSocket(ai);
    if (fd < 0) return false;
    // The socket is stored before the checks, so fail's closeSocket closes it and getPeerName
    // works during the connect.
    socket = fd;
    setPeerAddress(ai->ai_addr, ai->ai_addrlen);
    auto fail = [&] {
        closeSocket();
        clearPeerAddress();
        return false;
    };
    const int one = 1;
    // TCP_NODELAY sends small messages at once instead of holding them back to join them.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail();
    if (!setNonBlocking(fd)) return fail();
    // A non-blocking connect may finish at once, and the self-connect check still applies then.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return connectedToItself(fd) ? fail() : true;
    // EINPROGRESS means the connect goes on in the background. The wait that follows allows
    // kConnectTimeoutMs and ends early on an abort.
    if (errno != EINPROGRESS) return fail();
    // Only an abort sets the wake-up event while the link is being made.
    if (SocketWaiter::waitPair(fd, POLLOUT, wakeEvent.fd(), kConnectTimeoutMs) != SocketWaiter::SocketSignalled)
        return fail();
    // Once the socket is writable, the connect's outcome shows only in SO_ERROR; a nonzero value,
    // such as a refusal, fails this address.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) return fail();
    // Counted as the refused connect it stands for.
    if (connectedToItself(fd)) return fail();
    return true;
}

void TCPTransport::shutdown() {
    const int fd = socket.load();
    if (fd == kInvalidSocket) return;
    markShutDown();
    // A TLS link that safe_report_errors marked failed gets no close alert, since the library does
    // not allow SSL_shutdown after a fatal error.
    if (secure && ssl && !tlsFailed) {
        // The close alert is a write on the TLS connection, so it goes through the
        // same exclusion as every other write. A writer stuck on a hub that no longer
        // reads must not hold the close up: then only the socket is shut.
        if (lockWithin(sendLock, std::chrono::milliseconds(2 * kIoWaitMs))) {
            // Wakes a reader blocked in lockRecv. It releases recvLock and then queues on
            // sendLock, which is held here, so recvLock comes free for the alert.
            wakeEvent.set();
            {
                std::lock_guard<std::mutex> lock(recvLock);
                SSL_shutdown(ssl);
                ERR_clear_error();
            }
            sendLock.unlock();
        }
    }
    ::shutdown(fd, SHUT_RDWR);
}

void TCPTransport::freeSsl() {
    // The handle is freed before the context it was made from. Both pointers are cleared, so a
    // second call does nothing.
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (sslContext) SSL_CTX_free(sslContext);
    sslContext = nullptr;
}

// Without a handle, any failure is classed as SSL_ERROR_SSL.
int TCPTransport::getSslError(int result) { return ssl ? SSL_get_error(ssl, result) : SSL_ERROR_SSL; }

// This is the writer's entry. It takes sendLock, sets the wake-up event so that a reader blocked
// in lockRecv lets go of recvLock, then takes recvLock. It returns 1 with both locks held, or -1
// with neither and the kind in errorKind; SSL_ERROR_NONE means the TLS link had already failed and
// was reported.
int TCPTransport::lockSend(int* errorKind) {
    sendLock.lock();
    if (!wakeEvent.set()) {
        SocketError::set(errno);
        sendLock.unlock();
        *errorKind = SSL_ERROR_SYSCALL;
        return -1;
    }
    recvLock.lock();
    if (secure && tlsFailed) {
        recvLock.unlock();
        sendLock.unlock();
        *errorKind = SSL_ERROR_NONE;
        return -1;
    }
    return 1;
}

// Releases the locks in the reverse order of lockSend.
void TCPTransport::unlockSend() {
    recvLock.unlock();
    sendLock.unlock();
}

// This is the reader's entry. It returns 1 with recvLock held when a read may go ahead, 0 with the
// lock released when the caller should come back, and -1 with the lock released on error.
int TCPTransport::lockRecv(int* errorKind) {
    recvLock.lock();
    // The reads set waitForReadable when the socket had nothing; until then a read goes straight
    // ahead without a wait.
    if (!waitForReadable) return 1;
    // No time limit: a writer, a stop request (wakeReader) and the end of the link
    // all end the wait, so an idle link costs no wake-ups.
    switch (SocketWaiter::waitPair(socket.load(), POLLIN, wakeEvent.fd(), -1)) {
        case SocketWaiter::SocketSignalled:
            waitForReadable = false;
            return 1;
        case SocketWaiter::WakeSignalled:
            // The event is cleared before stepping aside, so the next wait does not wake at once
            // for the same writer.
            if (!wakeEvent.reset()) {
                SocketError::set(errno);
                recvLock.unlock();
                *errorKind = SSL_ERROR_SYSCALL;
                return -1;
            }
            // A writer wants the link: step aside until its whole write is done.
            recvLock.unlock();
            // Taking sendLock waits until the writer's unlockSend. recvLock is then retaken while
            // sendLock is still held, the same order lockSend uses, and only then is sendLock let
            // go.
            sendLock.lock();
            recvLock.lock();
            sendLock.unlock();
            if (secure) {
                if (tlsFailed) {
                    recvLock.unlock();
                    *errorKind = SSL_ERROR_NONE;
                    return -1;
                }
                // The write may have pulled received records into the TLS layer, where
                // the socket no longer shows them.
                waitForReadable = false;
                return 1;
            }
            // On plain TCP waitForReadable is still set, so the caller's retry waits on the socket
            // again.
            recvLock.unlock();
            return 0;
        case SocketWaiter::TimedOut:
            recvLock.unlock();
            return 0;
        case SocketWaiter::Failed:
            break;
    }
    recvLock.unlock();
    *errorKind = SSL_ERROR_SYSCALL;
    return -1;
}

void TCPTransport::unlockRecv() { recvLock.unlock(); }

int TCPTransport::recv(uint8_t* buffer, int length, int* errorKind) {
    // ENOBUFS is retried for up to 16 attempts, 333 ms apart, about 5 seconds in all. The loop
    // ends without returning only when the last attempt is interrupted by a signal, and that case
    // is reported as ENOBUFS.
    constexpr int kAttempts = 16;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        ssize_t n = ::recv(socket.load(), buffer, static_cast<size_t>(length), recvFlags);
        if (n > 0) return static_cast<int>(n);
        // Zero bytes is the hub's orderly close, reported as SSL_ERROR_ZERO_RETURN in the same way
        // as a TLS close.
        if (n == 0) {
            *errorKind = SSL_ERROR_ZERO_RETURN;
            return -1;
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (SocketError::isWouldBlock(e)) {
            // There is nothing to read yet: 0 tells the caller to come back, and lockRecv will
            // then wait on the socket first.
            waitForReadable = true;
            return 0;
        }
        if (SocketError::isNoBufferSpace(e) && attempt < kAttempts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(333));
            wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
            continue;
        }
        SocketError::set(e);
        *errorKind = SSL_ERROR_SYSCALL;
        return -1;
    }
    SocketError::set(ENOBUFS);
    *errorKind = SSL_ERROR_SYSCALL;
    return -1;
}

int TCPTransport::send(const uint8_t* data, int length, int* errorKind) {
    while (true) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE signal. A
        // partial count is returned as it is.
        ssize_t n = ::send(socket.load(), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        const int e = errno;
        if (e == EINTR) continue;
        if (!SocketError::isWouldBlock(e)) {
            SocketError::set(e);
            *errorKind = SSL_ERROR_SYSCALL;
            return -1;
        }
        // Each would-block period has its own kIoWaitMs limit, and timing out returns 0 with
        // nothing sent. A wake-up only clears the event and goes on waiting until the same
        // deadline.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kIoWaitMs);
        bool writable = false;
        while (!writable) {
            switch (SocketWaiter::waitPair(socket.load(), POLLOUT, wakeEvent.fd(), remainingMs(deadline))) {
                case SocketWaiter::SocketSignalled:
                    writable = true;
                    break;
                case SocketWaiter::WakeSignalled:
                    if (!wakeEvent.reset()) {
                        SocketError::set(errno);
                        *errorKind = SSL_ERROR_SYSCALL;
                        return -1;
                    }
                    break;
                case SocketWaiter::TimedOut:
                    return 0;
                case SocketWaiter::Failed:
                    *errorKind = SSL_ERROR_SYSCALL;
                    return -1;
            }
        }
    }
}

int TCPTransport::sslRecv(uint8_t* buffer, int length, int* errorKind) {
    ERR_clear_error();
    // errno is cleared so that an SSL_ERROR_SYSCALL carries this call's error, not a stale one.
    errno = 0;
    const int n = SSL_read(ssl, buffer, length);
    if (n > 0) return n;
    const int err = SSL_get_error(ssl, n);
    // Both wants set waitForReadable, so the next lockRecv waits for incoming data before reading
    // again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        waitForReadable = true;
        return 0;
    }
    if (err == SSL_ERROR_SYSCALL) SocketError::set(errno);
    *errorKind = err;
    return -1;
}

int TCPTransport::sslSend(const uint8_t* data, int length, int* errorKind) {
    // tookWake records that one of the waits below cleared the wake-up event; giveWakeBack sets
    // the event again on success or timeout.
    bool tookWake = false;
    auto giveWakeBack = [&]() -> bool {
        // A reader may still be waiting for the wake-up that this write consumed.
        if (tookWake && !wakeEvent.set()) {
            SocketError::set(errno);
            *errorKind = SSL_ERROR_SYSCALL;
            return false;
        }
        return true;
    };
    while (true) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(ssl, data, length);
        if (n > 0) return giveWakeBack() ? n : -1;
        const int err = SSL_get_error(ssl, n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            if (err == SSL_ERROR_SYSCALL) SocketError::set(errno);
            *errorKind = err;
            return -1;
        }
        // SSL_write may need to read first, for example during a key update, so the wait follows
        // the direction the library asks for.
        const short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        // Each retry waits at most kIoWaitMs, and a timeout returns 0 with nothing written.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kIoWaitMs);
        bool ready = false;
        while (!ready) {
            switch (SocketWaiter::waitPair(socket.load(), events, wakeEvent.fd(), remainingMs(deadline))) {
                case SocketWaiter::SocketSignalled:
                    ready = true;
                    break;
                case SocketWaiter::WakeSignalled:
                    if (!wakeEvent.reset()) {
                        SocketError::set(errno);
                        *errorKind = SSL_ERROR_SYSCALL;
                        return -1;
                    }
                    tookWake = true;
                    break;
                case SocketWaiter::TimedOut:
                    return giveWakeBack() ? 0 : -1;
                case SocketWaiter::Failed:
                    *errorKind = SSL_ERROR_SYSCALL;
                    return -1;
            }
        }
    }
}

void TCPTransport::logSslErrorQueue(const char* direction) {
    // Every logged line names the link by its owner's connection id and the direction.
    SslErrorContext context{direction, ownerConnectionId()};
    ERR_print_errors_cb(log_ssl_errors, &context);
}

void TCPTransport::safe_report_errors(int result, const char* direction) {
    if (result == SSL_ERROR_NONE) return;
    // Only these two kinds mark the TLS link failed. From then on lockSend refuses with
    // SSL_ERROR_NONE, lockRecv does the same after stepping aside, and shutdown sends no close
    // alert.
    if (result == SSL_ERROR_SSL || result == SSL_ERROR_SYSCALL) tlsFailed = true;
    if (reportOwnClose(direction)) {
        // The TLS library's account of it (an end without the hub's close alert)
        // is no news either.
        ERR_clear_error();
        return;
    }
    switch (result) {
        case SSL_ERROR_SSL:
            logSslErrorQueue(direction);
            return;
        case SSL_ERROR_SYSCALL:
            // A system error with nothing queued, or any system error on plain TCP, is reported by
            // Transport::safe_report_errors with -1.
            if (!secure || ERR_peek_error() == 0)
                Transport::safe_report_errors(-1, direction);
            else
                logSslErrorQueue(direction);
            return;
        case SSL_ERROR_ZERO_RETURN:
            wxLogMessage("Connection %d remotely disconnected gracefully (%s)", ownerConnectionId(), direction);
            return;
        // Any other kind, such as a want that reached here, is logged with its number.
        default:
            wxLogWarning("Connection %d %s didnt complete due to SSL error %d", ownerConnectionId(), direction,
                         result);
    }
}

wxString TCPTransport::connectSsl() {
    if (connectAborted) return wxString::Format("SSL_connect aborted while connecting to %s:%d", host, port);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return wxString::Format("Failed to create SSL context when connecting to %s:%d, %s", host, port,
                                latestSslReason());
    // The context is stored at once in sslContext, so freeSsl or the destructor releases it on any
    // later exit.
    sslContext = ctx;
    const wxString clientCert = application->configReadString("/General/SSLClientCert", wxString());
    // Protocols below TLS 1.2 and TLS compression are turned off, and the server's cipher order
    // takes precedence.
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION);
    // Clearing these options refuses renegotiation with servers that lack the secure-renegotiation
    // extension.
    SSL_CTX_clear_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
    // Without auto-retry, SSL_read and SSL_write return WANT_READ or WANT_WRITE after internal
    // records, and sslRecv and sslSend handle that with their waits.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Only AES-GCM and AES-CCM suites with ECDH, DH or RSA key exchange are allowed. This list
    // governs TLS 1.2 and below, not the TLS 1.3 suites.
    SSL_CTX_set_cipher_list(ctx, "ECDH+AESGCM:DH+AESGCM:RSA+AESGCM:RSA+AESCCM:!aNULL:!MD5:!DSS");

    wxString error = load_client_cert(*application, ctx, clientCert);
    if (!error.empty()) {
        freeSsl();
        return error;
    }
    // A CA file is optional. Without one, chains are judged by ssl_server_verify_callback alone,
    // and the hub is checked against its pin by checkServerCert.
    const wxString caFile = application->configReadString("/General/SSLCAFile", wxString());
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.utf8_str(), nullptr) != 1) {
        error = "Error in SSL_CTX_load_verify_locations, " + latestSslErrorText();
        freeSsl();
        return error;
    }
    // The hub must present a certificate, and the handshake fails without one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_server_verify_callback);
    ssl = SSL_new(ctx);
    if (!ssl)
        return wxString::Format("Failed to create SSL handle when connecting to %s:%d, %s", host, port,
                                latestSslReason());
    if (SSL_set_fd(ssl, socket.load()) != 1) {
        return wxString::Format("SSL_set_fd error %d(%d) when connecting to %s:%d, %s", SSL_get_error(ssl, 0), 0,
                                host, port, latestSslReason());
    }
    // Each step of the handshake waits up to kConnectTimeoutMs on its own, so the whole handshake
    // may take several such periods.
    while (true) {
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1) return wxString();
        // A result of 0 is a controlled end of the handshake by the other side.
        if (r == 0) return wxString::Format("SSL_connect was shutdown while connecting to %s:%d", host, port);
        const int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            wxString reason = latestSslReason();
            // When the queue is empty, a system error is explained from errno instead.
            if (reason.empty() && err == SSL_ERROR_SYSCALL && errno) reason = Utf8Text::decode(std::strerror(errno));
            return wxString::Format("SSL_connect error %d(%d) when connecting to %s:%d, %s", err, r, host, port,
                                    reason);
        }
        const short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        switch (SocketWaiter::waitPair(socket.load(), events, wakeEvent.fd(), kConnectTimeoutMs)) {
            case SocketWaiter::SocketSignalled:
                break;
            case SocketWaiter::WakeSignalled:
                // A wake-up that is not an abort is cleared and the handshake goes on; one that
                // cannot be cleared ends it.
                if (connectAborted)
                    return wxString::Format("SSL_connect aborted while connecting to %s:%d", host, port);
                if (!wakeEvent.reset())
                    return wxString::Format("SSL_connect timed out while connecting to %s:%d", host, port);
                break;
            case SocketWaiter::TimedOut:
            case SocketWaiter::Failed:
                return wxString::Format("SSL_connect timed out while connecting to %s:%d", host, port);
        }
    }
}

wxString TCPTransport::checkServerCert(const wxString& serial) {
    // The serial number becomes a file name: a hub must not be able to pick a path.
    if (!HubSerial::isSafe(serial))
        return wxString::Format("Hub serial number \"%s\" cannot name a certificate file", serial);
    // SSL_get1_peer_certificate adds a reference, and X509Ptr drops it on every return.
    X509Ptr cert(ssl ? SSL_get1_peer_certificate(ssl) : nullptr);
    if (!cert) return "Server did not provide certificate!";

    wxString result;
    // Pins live in "velmcerts" beside the settings file, one PEM file per serial; serial "A1"
    // gives "<folder>/velmcerts/A1.pem".
    const std::string folder = (settingsFolder(application) + "/velmcerts").utf8_string();
    const std::string file = folder + "/" + serial.utf8_string() + ".pem";
    // An empty settings folder would put the pins at the filesystem root, so it is refused.
    if (settingsFolder(application).empty() || !makeFolders(folder)) {
        result = wxString::Format("Unable to save cert for server %s", serial);
    } else {
        X509Ptr pinned;
        // This is trust on first use. A stored pin must equal the presented certificate exactly,
        // and a missing pin is stored when AutoRegisterHubCert allows it (the default is true).
        // Any error leaves result non-empty, which fails the check.
        switch (readPin(file, &pinned)) {
            case PinRead::Read:
                if (X509_cmp(pinned.get(), cert.get()) != 0) result = "Cert DOES NOT match previous connection cert";
                break;
            case PinRead::Unreadable:
                // Replacing a pin that cannot be read would trust whatever this hub
                // presents now.
                result = wxString::Format("Unable to read cert for server %s", serial);
                break;
            case PinRead::Missing:
                if (!application->configReadBool("/General/AutoRegisterHubCert", true)) {
                    result = wxString::Format("No cert for server %s", serial);
                    break;
                }
                switch (writePin(file, cert.get())) {
                    case 0:
                        break;
                    case EEXIST:
                        // Another connection pinned this hub meanwhile: hold to that pin.
                        if (readPin(file, &pinned) != PinRead::Read)
                            result = wxString::Format("Unable to read cert for server %s", serial);
                        else if (X509_cmp(pinned.get(), cert.get()) != 0)
                            result = "Cert DOES NOT match previous connection cert";
                        break;
                    default:
                        result = wxString::Format("Unable to save cert for server %s", serial);
                }
                break;
        }
    }
    // Clears whatever the PEM and comparison calls queued, so it is not reported against a later
    // read or write.
    ERR_clear_error();
    return result;
}

wxString TCPTransport::getSslPeerInfoString() {
    if (!ssl) return wxString();
    X509Ptr cert(SSL_get1_peer_certificate(ssl));
    if (!cert) return " No cert provided.";
    char subject[2048] = {};
    char issuer[2048] = {};
    // Passing the size minus one keeps the zero terminator from the initialiser even when a name
    // is cut.
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject - 1);
    X509_NAME_oneline(X509_get_issuer_name(cert.get()), issuer, sizeof issuer - 1);
    // The names are the peer's own bytes.
    return "SSL Subject:" + Utf8Text::decode(subject) + " ,Issuer:" + Utf8Text::decode(issuer);
}
