/*
 * Keeps the hidden-hub list as text in the configuration and answers whether a hub is hidden. The
 * name test reads the stored text on each call and compares lower-cased entries in both bracketed
 * and bare form. The address test compares against a cached vector of numeric addresses, which is
 * rebuilt under the lock whenever needsResolve is set. Adding or removing an entry sets that flag,
 * and so does a refresh control event that arrives more than kAgeSeconds after the last age check.
 * Add and remove requests arrive as bus events, bound in the constructor and unbound in the
 * destructor.
 */
#include "manager/hublink/discovery/HiddenHubService.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <wx/log.h>

#include "manager/core/Application.h"
#include "manager/events/AppEvents.h"
#include "manager/events/HostPortPayload.h"
#include "manager/hublink/discovery/HubList.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/transport/TCPTransport.h"

namespace {

const char* const kHiddenHubsKey = "/Settings/HiddenHubs";

// The numeric text and port of one resolved address; false for other families.
bool addressOf(const addrinfo* ai, std::string* text, uint16_t* port) {
    // Sized for the longest IPv6 text, which also fits any IPv4 text; the zero fill keeps the
    // buffer terminated.
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET && ai->ai_addr) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) return false;
        *port = ntohs(sin->sin_port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) return false;
        *port = ntohs(sin6->sin6_port);
    } else {
        // Other families, or an entry without an address, are left out of the resolved list.
        return false;
    }
    *text = buf;
    return true;
}

}  // namespace

HiddenHubService::HiddenHubService(Application& application)
    : application(application), lastAgeCheck(std::chrono::steady_clock::now()), bus(appevents::busTarget()) {
    // Without a bus target nothing is bound, and the destructor then unbinds nothing.
    if (bus) {
        bus->Bind(wxEVT_THREAD, &HiddenHubService::handleLookupStateControl, this, ID_LOOKUP_STATE_CONTROL);
        bus->Bind(wxEVT_THREAD, &HiddenHubService::handleAddHiddenHub, this, ID_ADD_HIDDEN_HUB);
        bus->Bind(wxEVT_THREAD, &HiddenHubService::handleRemoveHiddenHub, this, ID_REMOVE_HIDDEN_HUB);
    }
}

HiddenHubService::~HiddenHubService() {
    if (bus) {
        bus->Unbind(wxEVT_THREAD, &HiddenHubService::handleLookupStateControl, this, ID_LOOKUP_STATE_CONTROL);
        bus->Unbind(wxEVT_THREAD, &HiddenHubService::handleAddHiddenHub, this, ID_ADD_HIDDEN_HUB);
        bus->Unbind(wxEVT_THREAD, &HiddenHubService::handleRemoveHiddenHub, this, ID_REMOVE_HIDDEN_HUB);
    }
}

bool HiddenHubService::isHiddenName(const wxString& host, int port) {
    // The stored list and the entry texts are both lower-cased, so the match ignores case.
    const wxString list = application.configReadString(kHiddenHubsKey, wxString()).Lower();
    // An older list may hold an IPv6 address without brackets.
    return HubList::containsEntry(list, HubList::entryText(host, port).Lower()) ||
           HubList::containsEntry(list, HubList::bareEntryText(host, port).Lower());
}

bool HiddenHubService::isHiddenAddress(const wxString& address, int port) {
    wxMutexLocker g(lock);
    // Resolving inside the lock makes a concurrent test wait for the new list instead of reading
    // one that is half built.
    if (needsResolve) resolveHiddenHubs();
    const std::string wanted = address.utf8_string();
    for (const ResolvedAddress& a : resolved) {
        // Entries without text or with port 0 can never match.
        if (a.text.empty() || a.port == 0) continue;
        // strcasecmp lets the hex digits of IPv6 text match in either case; the port must be equal
        // as well.
        if (::strcasecmp(a.text.c_str(), wanted.c_str()) == 0 && a.port == port) return true;
    }
    return false;
}

void HiddenHubService::resolveHiddenHubs() {
    // Cleared first: a change made while this resolves is picked up by a later test.
    needsResolve = false;
    std::vector<ResolvedAddress> collected;
    // split also yields empty pieces; parseEntry refuses them because they hold no colon.
    for (const wxString& entry : HubList::split(application.configReadString(kHiddenHubsKey, wxString()))) {
        wxString host;
        long port = 0;
        if (!HubList::parseEntry(entry, &host, &port)) continue;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // AI_NUMERICSERV fits because the port is always passed as decimal text, formatted below.
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        bool isMac = false;
        // An entry that fails to resolve is skipped, and the remaining entries still count.
        if (TCPTransport::resolveHost(host, wxString::Format("%d", static_cast<int>(port)), hints, &list, &isMac) !=
            0)
            continue;
        std::vector<ResolvedAddress> mine;
        for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
            ResolvedAddress a;
            if (addressOf(ai, &a.text, &a.port)) mine.push_back(a);
        }
        // The list is freed by the routine that matches how resolveHost built it, as reported
        // through isMac.
        if (isMac)
            TCPTransport::freeMacAddressList(list);
        else if (list)
            ::freeaddrinfo(list);
        // Each entry's addresses go in front of those collected so far.
        collected.insert(collected.begin(), mine.begin(), mine.end());
    }
    // One swap replaces the cache; if the list is empty or nothing resolves, the cache becomes
    // empty and no address counts as hidden.
    resolved.swap(collected);
}

void HiddenHubService::handleLookupStateControl(wxThreadEvent& event) {
    // Skip lets the other handlers bound to this id, the lookup services, still see the event.
    event.Skip();
    const auto control = appevents::payload<LookupStateControlEvent>(event);
    // Only the refresh state is acted on (2 is kRefresh in LookupService's ControlState).
    if (!control || control->state != 2) return;
    const auto now = std::chrono::steady_clock::now();
    // With kAgeSeconds 3599, a refresh 3600 seconds after the last check forces a new resolve and
    // restarts the clock.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - lastAgeCheck).count() > kAgeSeconds) {
        needsResolve = true;
        lastAgeCheck = now;
    } else if (needsResolve) {
        lastAgeCheck = now;
    }
}

void HiddenHubService::handleAddHiddenHub(wxThreadEvent& event) {
    event.Skip();
    // Events without a HostPortPayload are ignored.
    if (const auto hub = appevents::payload<HostPortPayload>(event)) addHiddenHub(hub->host, hub->port);
}

void HiddenHubService::handleRemoveHiddenHub(wxThreadEvent& event) {
    event.Skip();
    if (const auto hub = appevents::payload<HostPortPayload>(event)) removeHiddenHub(hub->host, hub->port);
}

void HiddenHubService::addHiddenHub(const wxString& host, int port) {
    // An empty host, a comma or a line break inside it would split the stored list.
    const wxString refused = HubList::whyNotStorable(host, port);
    if (!refused.empty()) {
        wxLogWarning("Hidden hub \"%s\" port %d not added: %s", HubList::printable(host), port, refused);
        return;
    }
    // An entry already present by name, bracketed or bare, is not added a second time.
    if (isHiddenName(host, port)) return;
    const wxString list = application.configReadString(kHiddenHubsKey, wxString()).Lower();
    // The whole stored list is written back lower-cased, with the new entry in bracketed form.
    application.configWriteString(kHiddenHubsKey, HubList::appendEntry(list, HubList::entryText(host, port).Lower()));
    needsResolve = true;
}

void HiddenHubService::removeHiddenHub(const wxString& host, int port) {
    // An empty host or port 0 cannot name a stored entry, so nothing is read or written.
    if (host.empty() || port == 0) return;
    wxString list = application.configReadString(kHiddenHubsKey, wxString()).Lower();
    bool removed = false;
    // removeEntry comes first in the expression, so the bare form is still removed after the
    // bracketed one was found; the list is rewritten only if either form was present.
    for (const wxString& entry : {HubList::entryText(host, port).Lower(), HubList::bareEntryText(host, port).Lower()})
        removed = HubList::removeEntry(list, entry, &list) || removed;
    if (!removed) return;
    application.configWriteString(kHiddenHubsKey, list);
    needsResolve = true;
}
