/*
 * Reports each hub in the "/Settings/ManualHubs" setting as a lookup result, and keeps that
 * setting up to date when the event bus asks to add or remove a hub. The constructor binds three
 * thread-event handlers and then starts a thread that posts ID_START_MANUAL_LOOKUP after one
 * second, unless the destructor cancels it first. runManualLookup parses each stored entry and
 * posts it as a lookup state change carrying a new, not yet connected TCP transport. Whether that
 * transport uses TLS comes from "/General/EncryptAll". Adding a hub stores the lower-case entry
 * and then reports it; removing a hub only rewrites the setting.
 */
#include "manager/hublink/discovery/ManualLookupService.h"

#include <wx/log.h>

#include <chrono>

#include "manager/core/Application.h"
#include "manager/core/ThreadLogging.h"
#include "manager/events/AppEvents.h"
#include "manager/events/HostPortPayload.h"
#include "manager/hublink/discovery/HubList.h"
#include "manager/hublink/transport/TCPTransport.h"

namespace {
const char* const kManualHubsKey = "/Settings/ManualHubs";
}

ManualLookupService::ManualLookupService(Application& application) : LookupService(application, "Manual") {
    if (wxEvtHandler* b = bus()) {
        b->Bind(wxEVT_THREAD, &ManualLookupService::handleAddKnownHub, this, ID_ADD_KNOWN_HUB);
        b->Bind(wxEVT_THREAD, &ManualLookupService::handleStartManualLookup, this, ID_START_MANUAL_LOOKUP);
        b->Bind(wxEVT_THREAD, &ManualLookupService::handleRemoveKnownHub, this, ID_REMOVE_KNOWN_HUB);
    }
    // The thread starts only after the handlers are bound, so the event it posts a second later
    // reaches handleStartManualLookup.
    delayThread = startLoggingThread(&ManualLookupService::startDelayThreadRoutine, this);
}

ManualLookupService::~ManualLookupService() {
    {
        // The flag is set under delayLock, so the thread's wait predicate cannot check it and then
        // miss the notify. The join comes before unbinding, so the thread never runs after this
        // object is gone.
        std::lock_guard<std::mutex> g(delayLock);
        delayCancelled = true;
    }
    delayWake.notify_all();
    if (delayThread.joinable()) delayThread.join();
    ManualLookupService::unbindEvents();
}

void ManualLookupService::unbindEvents() {
    if (!isBound()) return;
    LookupService::unbindEvents();
    bus()->Unbind(wxEVT_THREAD, &ManualLookupService::handleAddKnownHub, this, ID_ADD_KNOWN_HUB);
    bus()->Unbind(wxEVT_THREAD, &ManualLookupService::handleStartManualLookup, this, ID_START_MANUAL_LOOKUP);
    bus()->Unbind(wxEVT_THREAD, &ManualLookupService::handleRemoveKnownHub, this, ID_REMOVE_KNOWN_HUB);
}

void ManualLookupService::start() { runManualLookup(); }

// Nothing runs between reports, so there is nothing to stop.
void ManualLookupService::stop() {}

void ManualLookupService::refresh() { runManualLookup(); }

void ManualLookupService::startDelayThreadRoutine() {
    std::unique_lock<std::mutex> g(delayLock);
    // wait_for returns true only when cancelled. After a full second without cancellation it
    // returns false, and the lookup is posted.
    if (delayWake.wait_for(g, std::chrono::seconds(1), [this] { return delayCancelled; })) return;
    // The lock is released before posting, so a destructor waiting to cancel is not held up by the
    // post.
    g.unlock();
    appevents::post(ID_START_MANUAL_LOOKUP);
}

void ManualLookupService::handleStartManualLookup(wxThreadEvent&) { start(); }

void ManualLookupService::runManualLookup() {
    const wxString list = application.configReadString(kManualHubsKey, wxString());
    for (const wxString& entry : HubList::split(list)) {
        wxString host;
        long port = 0;
        // Entries that do not parse are skipped without a message.
        if (!HubList::parseEntry(entry, &host, &port)) continue;
        const bool secure = application.configReadBool("/General/EncryptAll", true);
        auto transport = std::make_shared<TCPTransport>(TCPTransport::kInvalidSocket, &application, host,
                                                        static_cast<int>(port), secure);
        postLookupStateChange(this, std::move(transport), entry);
    }
}

void ManualLookupService::handleAddKnownHub(wxThreadEvent& event) {
    // Skip lets other handlers bound to the same id still see the event.
    event.Skip();
    const auto payload = appevents::payload<HostPortPayload>(event);
    if (!payload) return;
    const HostPortPayload& hub = *payload;
    // A comma or a line break inside the host would split the stored list into
    // entries nobody asked for.
    const wxString refused = HubList::whyNotStorable(hub.host, hub.port);
    if (!refused.empty()) {
        wxLogWarning("Known hub \"%s\" port %d not added: %s", HubList::printable(hub.host), int(hub.port), refused);
        return;
    }
    // Only the stored entry and the report's label are lower-cased; the transport keeps the host
    // as given.
    const wxString entry = HubList::entryText(hub.host, hub.port).Lower();
    const wxString list = application.configReadString(kManualHubsKey, wxString());
    // Entries are stored in lower case, but one written by hand may not be; an
    // older list may hold an IPv6 address without brackets.
    if (HubList::containsEntry(list.Lower(), entry) ||
        HubList::containsEntry(list.Lower(), HubList::bareEntryText(hub.host, hub.port).Lower()))
        return;
    // A hub that is already listed returns above, before this write and before any report, so
    // adding it again reports nothing.
    application.configWriteString(kManualHubsKey, HubList::appendEntry(list, entry));
    const bool secure = application.configReadBool("/General/EncryptAll", true);
    auto transport = std::make_shared<TCPTransport>(TCPTransport::kInvalidSocket, &application, hub.host,
                                                    hub.port, secure);
    postLookupStateChange(this, std::move(transport), entry);
}

void ManualLookupService::handleRemoveKnownHub(wxThreadEvent& event) {
    event.Skip();
    if (const auto hub = appevents::payload<HostPortPayload>(event)) removeKnownHub(hub->host, hub->port);
}

void ManualLookupService::removeKnownHub(const wxString& host, int port) {
    // Either form of an IPv6 address goes (older lists hold it without brackets).
    wxString list = application.configReadString(kManualHubsKey, wxString());
    bool removed = false;
    for (const wxString& entry : {HubList::entryText(host, port).Lower(), HubList::bareEntryText(host, port).Lower()})
        removed = HubList::removeEntry(list, entry, &list) || removed;
    if (removed) application.configWriteString(kManualHubsKey, list);
}
