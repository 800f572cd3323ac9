#pragma once
// The hidden hubs ("/Settings/HiddenHubs"): hubs that are never connected, whether
// found on the network or listed by hand. Keeps the list when hubs are hidden or
// shown again and answers two tests: by name (host text and port on the list) and
// by address (one of the addresses that the list's entries resolve to).

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class Application;

class HiddenHubService : public wxEvtHandler {
public:
    explicit HiddenHubService(Application& application);
    ~HiddenHubService() override;

    // Any thread. Takes no lock.
    bool isHiddenName(const wxString& host, int port);
    // Any thread; resolves the list first when it changed or aged.
    bool isHiddenAddress(const wxString& address, int port);

    void handleLookupStateControl(wxThreadEvent& event);
    void handleAddHiddenHub(wxThreadEvent& event);
    void handleRemoveHiddenHub(wxThreadEvent& event);

    void addHiddenHub(const wxString& host, int port);
    void removeHiddenHub(const wxString& host, int port);

    // The resolved addresses are rebuilt at the first refresh an hour after the last
    // age check.
    static constexpr long kAgeSeconds = 3599;

private:
    struct ResolvedAddress {
        std::string text;  // numeric, as the system writes it
        uint16_t port;
    };

    void resolveHiddenHubs();  // with the lock held

    Application& application;
    wxMutex lock;
    std::vector<ResolvedAddress> resolved;  // guarded by lock
    std::atomic<bool> needsResolve{true};
    std::chrono::steady_clock::time_point lastAgeCheck;  // event-loop thread only
    wxEvtHandler* bus;
};
