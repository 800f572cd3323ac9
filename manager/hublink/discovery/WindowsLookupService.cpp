/*
 * Browses DNS-SD for one service type on a thread per pass and reports each service it resolves as
 * a TLS TCP transport. It also runs the blocking A/AAAA record queries behind ResolveAddress.
 * During DNSServiceProcessResult, browseReply only queues Found entries. Once the library returns,
 * the pass thread resolves each entry and polls until resolveReply marks it answered. A pass is
 * owned by current or lingering under the base's lock. stopLookupThread waits two seconds for a
 * pass to end, then moves it to lingering, where it is joined at the next start or in the
 * destructor. state is 0 while auto-find is on and 1 while it is off, as start and stop set it.
 */
#include "manager/core/ThreadLogging.h"
#include "manager/hublink/discovery/WindowsLookupService.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/Utf8Text.h"
#include "manager/hublink/discovery/ResolvedAddressList.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "platform/DnsSdDaemon.h"
#include "platform/ErrorText.h"

namespace {

using Clock = std::chrono::steady_clock;

// Releases a DNS-SD request when the scope ends.
struct ServiceRef {
    // Failure paths set ref to null so that this guard frees nothing for a request that was not
    // created.
    DNSServiceRef ref = nullptr;
    ~ServiceRef() {
        if (ref) DNSServiceRefDeallocate(ref);
    }
};

struct ResolveContext {
    // The BrowsePass, passed as void* through the resolve request. answered is set by the first
    // resolveReply and ends resolve's poll loop.
    void* pass;
    bool answered = false;
};

// Matches fe80::/10: for fe80, 0x80 & 0xc0 is 0x80, so it is link-local; for fec0, the same test
// gives 0xc0, so it is not.
bool isLinkLocal(const uint8_t a[16]) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

}  // namespace

// The reply functions of the DNS-SD library, called inside DNSServiceProcessResult
// on the thread that waits for the request.
struct DnsSdCallbacks {
    using Pass = WindowsLookupService::BrowsePass;

    static void DNSSD_API browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      DNSServiceErrorType errorCode, const char* serviceName, const char* regtype,
                                      const char* replyDomain, void* context) {
        // The context is the BrowsePass given to DNSServiceBrowse in lookupThreadRoutine.
        auto* pass = static_cast<Pass*>(context);
        WindowsLookupService& self = *pass->service;
        if (errorCode != kDNSServiceErr_NoError) {
            wxLogError("%s, dnsServiceBrowseReply error %d", self.name, static_cast<int>(errorCode));
            return;
        }
        // A service that went away: its connection notices that by itself.
        if (!(flags & kDNSServiceFlagsAdd)) return;
        // Resolved by the browse thread as soon as the library has returned: a new
        // request made from inside the library's reply would nest its locks.
        pass->found.push_back({interfaceIndex, serviceName ? serviceName : "", regtype ? regtype : "",
                               replyDomain ? replyDomain : ""});
    }

    // One browse answer to a host name and port; the browse thread waits for it.
    static void resolve(Pass* pass, const Pass::Found& found) {
        WindowsLookupService& self = *pass->service;
        ServiceRef resolve;
        ResolveContext rc{pass};
        const DNSServiceErrorType err =
            DNSServiceResolve(&resolve.ref, 0, found.interfaceIndex, found.name.c_str(), found.type.c_str(),
                              found.domain.c_str(), &DnsSdCallbacks::resolveReply, &rc);
        if (err != kDNSServiceErr_NoError) {
            resolve.ref = nullptr;
            wxLogError("%s, dnsServiceBrowseReply->DNSServiceResolve returned an error %d", self.name,
                       static_cast<int>(err));
            return;
        }
        const int fd = DNSServiceRefSockFD(resolve.ref);
        if (fd == -1) {
            wxLogMessage("dnsServiceBrowseReply->DNSServiceRefSockFD returned an invalid socket");
            return;
        }
        // The library's socket also carries its own traffic, so one readable wake-up
        // need not bring the answer: wait on until the answer came, the resolver time
        // is up, or the pass is asked to end.
        const auto deadline = Clock::now() + std::chrono::seconds(self.resolverTimeout);
        while (!rc.answered && !pass->stop.load()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            // Each poll waits at most 500 ms, so the stop flag is checked at least twice a second.
            // With 1300 ms left, the wait is 500 ms.
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 500)));
            if (n > 0) {
                const DNSServiceErrorType perr = DNSServiceProcessResult(resolve.ref);
                if (perr != kDNSServiceErr_NoError) {
                    wxLogMessage("dnsServiceBrowseReply->DNSServiceProcessResult returned an error %d",
                                 static_cast<int>(perr));
                    break;
                }
            } else if (n < 0) {
                const int e = errno;
                wxLogError("nsServiceBrowseReply->select returned %d, error %lu (%s)", n,
                           static_cast<unsigned long>(e), errorText(e));
                break;
            }
        }
    }

    static void DNSSD_API resolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType errorCode,
                                       const char*, const char* hosttarget, uint16_t port, uint16_t,
                                       const unsigned char*, void* context) {
        auto* rc = static_cast<ResolveContext*>(context);
        // The first answer is the one that counts.
        if (rc->answered) return;
        rc->answered = true;
        WindowsLookupService& self = *static_cast<Pass*>(rc->pass)->service;
        if (errorCode != kDNSServiceErr_NoError) {
            wxLogError("%s, dnsServiceResolveReply error %d", self.name, static_cast<int>(errorCode));
            return;
        }
        // The library gives the port in network byte order.
        const int hostPort = ntohs(port);
        // The name is whatever a host on the network announced.
        const wxString host = Utf8Text::decode(hosttarget);
        const wxString text = wxString::Format("%s:%d", host, hostPort);
        // Hubs found on the network are always reached over TLS.
        auto transport =
            std::make_shared<TCPTransport>(TCPTransport::kInvalidSocket, &self.application, host, hostPort, true);
        // One report is posted per resolved service, labelled "host:port".
        LookupService::postLookupStateChange(&self, std::move(transport), text);
    }

    static void DNSSD_API addressReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       DNSServiceErrorType errorCode, const char*, uint16_t rrtype, uint16_t,
                                       uint16_t rdlen, const void* rdata, uint32_t, void* context) {
        auto* list = static_cast<ResolvedAddressList*>(context);
        // Failed answers, removals and answers without data add nothing.
        if (errorCode != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || !rdata) return;
        // The record data comes from the network: only whole addresses are taken.
        if (rrtype == kDNSServiceType_A && rdlen == 4) {
            list->addIPv4(static_cast<const uint8_t*>(rdata));
        } else if (rrtype == kDNSServiceType_AAAA && rdlen == 16) {
            const auto* a = static_cast<const uint8_t*>(rdata);
            // Only a link-local address needs its interface; any other address gets scope 0.
            list->addIPv6(a, isLinkLocal(a) ? interfaceIndex : 0);
        }
    }
};

WindowsLookupService::WindowsLookupService(Application& application, const wxString& name,
                                           const wxString& serviceType)
    : LookupService(application, name),
      resolverTimeout(static_cast<uint8_t>(application.configReadIntAtLeast("/General/BonjourResolverTimeout", 2, 2))),
      serviceType(serviceType),
      lookupTimeout(static_cast<uint8_t>(application.configReadIntAtLeast("/General/BonjourLookupTimeout", 4, 4))) {
    // Browsing may start here, so the pass thread can run before construction of any derived
    // object finishes.
    if (application.configReadBool("/General/AutoFind", application.autoFindDefault)) start();
}

WindowsLookupService::~WindowsLookupService() {
    WindowsLookupService::unbindEvents();
    wxMutexLocker g(lock);
    if (current) lingering.push_back(std::move(current));
    // Every stop flag is set before the first join, so the passes wind down together rather than
    // one after another.
    for (auto& pass : lingering) pass->stop = true;
    for (auto& pass : lingering) pass->thread.join();
    lingering.clear();
}

void WindowsLookupService::unbindEvents() { LookupService::unbindEvents(); }

void WindowsLookupService::start() {
    wxMutexLocker g(lock);
    // Runs only when off (state 1), so a second start does not create a second pass.
    if (state != 1) return;
    startLookupThread();
    state = 0;
    wxLogMessage("Auto-find (%s) on", name);
}

void WindowsLookupService::stop() {
    wxMutexLocker g(lock);
    if (state != 0) return;
    stopLookupThread();
    wxLogMessage("Auto-find (%s) stopped", name);
    state = 1;
}

void WindowsLookupService::refresh() {
    // A refresh while browsing replaces the running pass with a fresh one; with AutoFind off or
    // browsing stopped, it does nothing.
    if (!application.configReadBool("/General/AutoFind", application.autoFindDefault)) return;
    wxMutexLocker g(lock);
    if (state != 0) return;
    stopLookupThread();
    startLookupThread();
}

bool WindowsLookupService::isBrowsing() {
    wxMutexLocker g(lock);
    // A lingering pass still counts as browsing until its thread has ended.
    if (current && !current->hasEnded()) return true;
    for (auto& pass : lingering)
        if (!pass->hasEnded()) return true;
    return false;
}

void WindowsLookupService::BrowsePass::markEnded() {
    std::lock_guard<std::mutex> g(endLock);
    // ended changes under endLock before the notify, so waitEnded cannot miss it.
    ended = true;
    endWake.notify_all();
}

bool WindowsLookupService::BrowsePass::hasEnded() {
    std::lock_guard<std::mutex> g(endLock);
    return ended;
}

bool WindowsLookupService::BrowsePass::waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(endLock);
    // Returns true once the pass has ended, or false after limit.
    return endWake.wait_for(g, limit, [this] { return ended; });
}

void WindowsLookupService::startLookupThread() {
    // Passes that have ended since the last stop are joined and dropped before a new one is added.
    reapEndedPasses();
    auto pass = std::make_unique<BrowsePass>();
    pass->service = this;
    // The raw pointer stays valid for the thread's whole life, because every path joins the thread
    // before it destroys the pass.
    BrowsePass* p = pass.get();
    pass->thread = startLoggingThread([this, p] {
        lookupThreadRoutine(p);
        // Runs after every return of the routine, including the early ones, so waitEnded and
        // hasEnded always see the end.
        p->markEnded();
    });
    current = std::move(pass);
}

void WindowsLookupService::stopLookupThread() {
    if (!current) return;
    current->stop = true;
    // Only a pass known to have ended is joined here, so this never blocks longer than the
    // two-second wait.
    if (current->waitEnded(std::chrono::seconds(2))) {
        current->thread.join();
        current.reset();
        return;
    }
    wxLogMessage("%s,DNSLookup thread timed out waiting for exit", name);
    // It ends at its next look at its own flag; joined before this service goes.
    lingering.push_back(std::move(current));
}

void WindowsLookupService::reapEndedPasses() {
    for (auto it = lingering.begin(); it != lingering.end();) {
        if ((*it)->hasEnded()) {
            (*it)->thread.join();
            it = lingering.erase(it);
        } else {
            ++it;
        }
    }
}

void WindowsLookupService::lookupThreadRoutine(BrowsePass* pass) {
    // The status text is cleared on both exits below.
    appevents::postText(ID_STATUS_TEXT, Globals::translate("PLEASE_WAIT_SEARCHING_HUBS"));
    ServiceRef browse;
    const std::string type = serviceType.utf8_string();
    const DNSServiceErrorType err = DNSServiceBrowse(&browse.ref, 0, 0, type.c_str(), nullptr,
                                                     &DnsSdCallbacks::browseReply, pass);
    if (err != kDNSServiceErr_NoError) {
        browse.ref = nullptr;
        appevents::postText(ID_STATUS_TEXT, wxString());
        // Here the library gives a daemon it cannot reach its generic code.
        const bool notRunning =
            err == kServiceNotRunning || (err == kDNSServiceErr_Unknown && !platform::dnsSdDaemonReachable());
        if (notRunning)
            appevents::post(ID_DNSSD_NOT_RUNNING);
        else
            wxLogMessage("%s, Failed to start DNSServiceBrowse, error %d", name, static_cast<int>(err));
        return;
    }
    const int fd = DNSServiceRefSockFD(browse.ref);
    // idle is never reset, so it counts every empty second of the pass. With lookupTimeout 4, the
    // pass ends at the fourth empty poll, even if answers came in between.
    uint8_t idle = 0;
    while (!pass->stop.load()) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 1000);
        if (n > 0) {
            const DNSServiceErrorType perr = DNSServiceProcessResult(browse.ref);
            // One answer after another, as they came.
            std::vector<BrowsePass::Found> found;
            // Swapping empties the list before resolving, so the next DNSServiceProcessResult
            // starts with an empty list. resolve runs outside the library's call.
            found.swap(pass->found);
            // Each resolve blocks for up to resolverTimeout seconds; meanwhile the browse socket
            // is not polled.
            for (const BrowsePass::Found& f : found) DnsSdCallbacks::resolve(pass, f);
            // An error is acted on only after the services found in that round have been resolved.
            if (perr != kDNSServiceErr_NoError) {
                wxLogMessage("%s, there was an dnssd error %d", name, static_cast<int>(perr));
                break;
            }
        } else if (n == 0) {
            // 8 bits wide, as the setting is kept: a time-out of 256 counts 256 seconds.
            if (++idle == lookupTimeout) break;
        } else {
            wxLogMessage("%s, dnssd select error returned %d", name, n);
            break;
        }
    }
    pass->stop = true;
    appevents::postText(ID_STATUS_TEXT, wxString());
}

int WindowsLookupService::ResolveAddress(const wxString& host, const wxString& portText, const addrinfo& hints,
                                         addrinfo** result, bool useAllAddresses) {
    *result = nullptr;
    // Text that is not a number gives port 0. The uint16_t cast keeps only the low 16 bits, so
    // 70000 becomes 4464.
    const long port = std::strtol(portText.utf8_str(), nullptr, 10);
    ResolvedAddressList list(static_cast<uint16_t>(port), hints, useAllAddresses);

    // The library has no address lookup of its own: one record query for IPv4 and
    // one for IPv6, waited on together.
    const std::string name = host.utf8_string();
    // Both guards deallocate their query on every return, including when the second query fails
    // after the first was made.
    ServiceRef queries[2];
    const uint16_t types[2] = {kDNSServiceType_A, kDNSServiceType_AAAA};
    for (int i = 0; i < 2; ++i) {
        const DNSServiceErrorType err = DNSServiceQueryRecord(&queries[i].ref, 0, 0, name.c_str(), types[i],
                                                              kDNSServiceClass_IN, &DnsSdCallbacks::addressReply,
                                                              &list);
        if (err != kDNSServiceErr_NoError) {
            queries[i].ref = nullptr;
            wxLogMessage("Resolve returned error %d.", static_cast<int>(err));
            // Returns 0 with a null result; no answer was processed yet, so the list holds
            // nothing.
            return 0;
        }
    }

    // Answers do not end the wait: every answer that comes within five idle seconds
    // is collected.
    int timeouts = 0;
    bool failed = false;
    // timeouts is never reset. The wait lasts at least five seconds and keeps going as long as
    // polls keep finding answers.
    while (!failed && timeouts < 5) {
        pollfd p[2] = {{DNSServiceRefSockFD(queries[0].ref), POLLIN, 0},
                       {DNSServiceRefSockFD(queries[1].ref), POLLIN, 0}};
        const int n = ::poll(p, 2, 1000);
        if (n == 0) {
            ++timeouts;
        } else if (n < 0) {
            wxLogMessage("ResolveAddress: dnssd select error returned %d", n);
            failed = true;
        } else {
            for (int i = 0; i < 2 && !failed; ++i) {
                // poll reports POLLHUP and POLLERR even without asking, so these are handed to
                // DNSServiceProcessResult too.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const DNSServiceErrorType err = DNSServiceProcessResult(queries[i].ref);
                if (err != kDNSServiceErr_NoError) {
                    wxLogMessage("ResolveAddress: there was a dnssd error %d", static_cast<int>(err));
                    failed = true;
                }
            }
        }
    }
    *result = list.release();
    return 0;
}

// The nodes were allocated by ResolvedAddressList, so its freeList must release them.
void WindowsLookupService::freeResolvedAddresses(addrinfo* list) { ResolvedAddressList::freeList(list); }
