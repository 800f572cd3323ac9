#pragma once
// The application of a desktop user whose manager runs as the service: it owns no
// hub connections, driver relay, settings file or pipe server. Everything it knows
// comes from the service through the pipe:
// - a poll thread asks for the full state once a period and posts what changed as
//   the same connection, group and device events the hub link posts in the
//   service, so the GUI builds its tree as it does in the ordinary application;
// - every Application operation is one pipe request;
// - the user's request events are forwarded to the service ("EVT," and the
//   payload's XML, or a command word for three toggles).
//
// This class holds everything of that below the window; ServiceGUIApplication adds
// the toolkit's application, the message boxes and the GUI controller.
//
// Threads: start, the operations, the forwarders and the exit handler run on the
// event-loop thread. The poll thread only sends its requests, compares, and posts
// to the bus; the diff is its own. `stopPolling_` and the poll's canceller are the
// only state the two threads share (atomic / locked inside the canceller).

#include <wx/event.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "manager/core/Application.h"
#include "manager/service/ServiceStateDiff.h"
#include "manager/service/WindowsIPCClient.h"
#include "platform/Thread.h"

class ServiceApplication : public Application {
public:
    // The verdict of the start-up checks.
    enum class StartCheck {
        Accepted,
        NotRunning,    // no answer to "IS SERVICE"
        NoAccess,      // "TRUE,NOAUTH": the service refuses this user
        DesktopShown,  // an ordinary desktop instance answered; it was told to show itself
        NoVersion,     // "VERSION" failed
        VersionError,  // "VERSION" answered "ERROR:..."
        TooOld,        // a service older than 3.1.2
    };
    struct StartResult {
        StartCheck check = StartCheck::NotRunning;
        wxString message;  // the text for the user (empty when none is shown)
        long style = 0;    // the message box style for it
    };

    // The oldest service this desktop can drive is 3.1.2 (its fourth number is not compared).
    static bool versionAccepted(const wxString& version, int numbers[4]);

    // `period`: the pause before each poll. `requestTimeout`: how long any request
    // waits for a service that makes no progress.
    explicit ServiceApplication(std::chrono::milliseconds period = std::chrono::seconds(1),
                                std::chrono::milliseconds requestTimeout = std::chrono::seconds(30));
    ~ServiceApplication() override;

    // The checks before the window: is a service there, may this user use it, is
    // it new enough. Keeps the service's version text on success.
    StartResult checkService();

    // Binds the forwarders and the exit handler on `bus`, reads the language and
    // qualification settings from the service, creates and starts the controller,
    // and starts the poll thread.
    bool start(wxEvtHandler* bus);

    // The exit sequence: stops and deletes the controller, unbinds, ends the poll
    // thread (its request in flight is cut off), then endProcess().
    void handleExitRequest(wxThreadEvent& event);

    const wxString& serviceVersion() const { return serviceVersionText; }

    // The event's int of the ID_REFRESH that a poll posts for "clear_connections":
    // that refresh came from the service and is not sent back to it.
    static constexpr int kPollRefresh = 1;

    // The longest full-state reply the poll takes. The state of a large
    // installation (a hundred hubs of sixteen devices is over a megabyte) passes
    // the pipe's limit for one message, which still bounds every other reply and
    // every request; the poll's own reply gets a bound of its own.
    static constexpr size_t kFullStateLimit = 64u * 1024 * 1024;

    // ---- Application operations, each one pipe request -----------------------
    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configReadString(const wxString& key, wxString* out) override;
    bool configReadString(const wxString& key, wxString* out, const wxString& def) override;
    wxString configReadString(const wxString& key, const wxString& def) override;
    bool configReadLong(const wxString& key, long* out, long def) override;
    long configReadLong(const wxString& key, long def) override;
    long configReadLongAtLeast(const wxString& key, long def, long minimum) override;
    int configReadInt(const wxString& key, int def) override;
    int configReadIntAtLeast(const wxString& key, int def, int minimum) override;
    bool configReadBool(const wxString& key, bool def) override;
    void configReset() override;
    wxString getConnectionIpString(int connectionId) override;
    int getDriverVersion() override;
    wxString getDriverAddressAssignments() override;
    wxString getSslPeerInfoString(int connectionId) override;
    wxString certList(const wxString& folder) override;
    bool certAdd(const wxString& name, const wxString& text) override;
    bool certRemove(const wxString& name) override;
    void responseOutputter(const wxString& text) override;
    wxString getLogText() override;
    wxString CreateSupportZip(const wxString& versionText) override;

    // ---- forwarders (bound by start) ------------------------------------------
    void forwardQualifiedGroupPayload(wxThreadEvent& event);
    void forwardQualifiedAddressPayload(wxThreadEvent& event);
    void forwardIgnoreDevicePayload(wxThreadEvent& event);
    void forwardAddressConnIdStringPayload(wxThreadEvent& event);
    void forwardToggleAutoUsePayload(wxThreadEvent& event);
    void forwardToggleAutoUseGroupPayload(wxThreadEvent& event);
    void forwardRenameServerPayload(wxThreadEvent& event);
    void forwardHostPortPayload(wxThreadEvent& event);
    void forwardEmptyPayload(wxThreadEvent& event);
    void forwardAutoFindToggle(wxThreadEvent& event);
    void forwardAutoConnectAllToggle(wxThreadEvent& event);
    void forwardUseAllHubAddrsToggle(wxThreadEvent& event);

protected:
    // The GUI controller to run (the window, or a stand-in).
    virtual std::unique_ptr<Controller> createController() = 0;
    // Makes `code` the current language.
    virtual void selectLanguage(const wxString& code);
    // The poll thread read a reply that is no XML document: tell the user (from
    // the event-loop thread) with this text, then ask for the exit. The default
    // only posts the exit request.
    virtual void reportBadState(const wxString& text);
    // Ends the process once the exit sequence has run.
    virtual void endProcess() = 0;

    // Sends one request with this application's timeout.
    bool request(const wxString& text, wxString& reply);
    WindowsIPCClient::Options requestOptions() const;

private:
    void bindAppEvents();
    void unbindAppEvents();
    void pollThreadRoutine();
    // Compares one full-state reply with the previous one and posts the changes.
    // False when the reply was no document (the poll then ends).
    bool parsePollingXml(const std::string& text);
    template <typename Payload>
    void forwardPayload(wxThreadEvent& event);
    void sendWord(const char* word);

    const std::chrono::milliseconds period_;
    const std::chrono::milliseconds requestTimeout_;
    wxEvtHandler* bus_ = nullptr;
    std::unique_ptr<Controller> controller_;

    platform::Thread pollThread_;
    std::atomic<bool> stopPolling_{false};
    std::mutex pollLock_;  // guards the wait of the poll thread's pause
    std::condition_variable pollWake_;
    IpcRequestCanceller pollCanceller_;
    ServiceStateDiff diff_;  // the poll thread's own
};
