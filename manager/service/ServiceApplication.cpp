#include "manager/service/ServiceApplication.h"

#include <wx/defs.h>
#include <wx/log.h>
#include <wx/arrstr.h>

#include <climits>
#include <variant>

#include "manager/core/Globals.h"
#include "manager/core/ThreadLogging.h"
#include "manager/core/VisibleText.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/Utf8Text.h"
#include "manager/service/Controller.h"

ServiceApplication::ServiceApplication(std::chrono::milliseconds period, std::chrono::milliseconds requestTimeout)
    : period_(period), requestTimeout_(requestTimeout) {
    // The fields of the Application part that describe this kind of application.
    autoFindDefault = true;
    serviceMode = true;
}

ServiceApplication::~ServiceApplication() {
    // Normally the exit sequence has ended the thread; a failed start leaves none.
    stopPolling_ = true;
    pollCanceller_.cancel();
    pollWake_.notify_all();
    if (pollThread_.joinable()) pollThread_.join();
}

WindowsIPCClient::Options ServiceApplication::requestOptions() const {
    WindowsIPCClient::Options options;
    options.timeout = requestTimeout_;
    return options;
}

bool ServiceApplication::request(const wxString& text, wxString& reply) {
    wxString error;
    return WindowsIPCClient::sendRequest(text, reply, error, requestOptions());
}

bool ServiceApplication::versionAccepted(const wxString& version, int numbers[4]) {
    wxArrayString pieces = wxSplit(version, '.', '\0');
    for (int i = 0; i < 4; ++i) {
        long value = 0;
        numbers[i] = (i < static_cast<int>(pieces.size()) && pieces[i].ToLong(&value) && value >= INT_MIN &&
                      value <= INT_MAX)
                         ? static_cast<int>(value)
                         : 0;
    }
    if (numbers[0] > 3) return true;
    // 3.1.2 and later: the minor number in the high byte, the third below it.
    return numbers[0] == 3 && ((static_cast<long>(numbers[1]) << 8) | numbers[2]) > 257;
}

ServiceApplication::StartResult ServiceApplication::checkService() {
    const long warning = wxOK | wxICON_EXCLAMATION;
    const long error = wxOK | wxICON_ERROR;
    wxString reply;
    if (!request("IS SERVICE", reply))
        return {StartCheck::NotRunning,
                "The Velmora Manager service is not currently running.\n\nPlease install/start the service first",
                warning};
    if (reply == "TRUE,NOAUTH")
        return {StartCheck::NoAccess, "Please run the Velmora Manager as Administrator to configure the service",
                error};
    if (!reply.StartsWith("TRUE")) {
        // An ordinary desktop instance runs: it shows its own window instead.
        wxString ignored;
        request("SHOW", ignored);
        return {StartCheck::DesktopShown, wxString(), 0};
    }

    wxString version, failure;
    if (!WindowsIPCClient::sendRequest("VERSION", version, failure, requestOptions()))
        return {StartCheck::NoVersion,
                wxString::Format("There was an error communicating with the service, please restart the service (%s)",
                                 failure),
                warning};
    if (version.StartsWith("ERROR:"))
        return {StartCheck::VersionError,
                wxString::Format(
                    "You need to upgrade your Velmora Manager to at least version 3.1.2.1 to use the service GUI (%s)",
                    version),
                error};
    serviceVersionText = version;
    int n[4];
    if (!versionAccepted(version, n))
        return {StartCheck::TooOld,
                wxString::Format("You need to upgrade your Velmora Manager to at least version 3.1.2.1 to use the "
                                 "service GUI. The service is running %d.%d.%d.%d",
                                 n[0], n[1], n[2], n[3]),
                error};
    return {StartCheck::Accepted, wxString(), 0};
}

void ServiceApplication::selectLanguage(const wxString& code) { Globals::setLanguage(code); }

bool ServiceApplication::start(wxEvtHandler* bus) {
    bus_ = bus;
    bindAppEvents();
    selectLanguage(configReadString("/General/Language", "EN-US"));
    qualifyByName = configReadBool("/General/QualifyByName", false);
    qualifyByInterface = configReadBool("/General/QualifyByInterface", false);
    controller_ = createController();
    controller = controller_.get();
    pollThread_ = startLoggingThread([this] { pollThreadRoutine(); });
    if (controller_) controller_->start();
    return true;
}

void ServiceApplication::pollThreadRoutine() {
    // Kept from poll to poll: a state of a megabyte is received into the space
    // the previous one took.
    std::string reply;
    WindowsIPCClient::Options options;
    options.timeout = requestTimeout_;
    options.canceller = &pollCanceller_;
    options.replyLimit = kFullStateLimit;
    while (!stopPolling_) {
        {
            std::unique_lock<std::mutex> lock(pollLock_);
            pollWake_.wait_for(lock, period_, [this] { return stopPolling_.load(); });
        }
        if (stopPolling_) return;
        wxString error;
        if (WindowsIPCClient::sendRequestBytes("GET FULL STATE", reply, error, options)) {
            if (!parsePollingXml(reply)) return;
            continue;
        }
        // Our own exit cut the request off: nothing more to say.
        if (stopPolling_) return;
        // The service has gone: the application ends (each further failure before
        // the exit handler runs asks again; the handler runs once).
        auto* ev = new wxThreadEvent(wxEVT_THREAD, ID_EXIT_REQUEST);
        ev->SetPayload(AppExitRequestPayload(false));
        wxQueueEvent(bus_, ev);
    }
}

bool ServiceApplication::parsePollingXml(const std::string& text) {
    std::vector<ServiceStateDiff::Posting> postings;
    switch (diff_.apply(text, postings)) {
        case ServiceStateDiff::Outcome::Unchanged:
            return true;
        case ServiceStateDiff::Outcome::Malformed:
            reportBadState(
                wxString::Format("Parsing polling xml failed (%s)", VisibleText::of(Utf8Text::decode(text))));
            return false;
        case ServiceStateDiff::Outcome::Applied:
            break;
    }
    for (const ServiceStateDiff::Posting& p : postings) {
        auto* ev = new wxThreadEvent(wxEVT_THREAD, p.eventId);
        std::visit([ev](const auto& payload) { ev->SetPayload(payload); }, p.payload);
        if (p.eventId == ID_REFRESH) ev->SetInt(kPollRefresh);
        wxQueueEvent(bus_, ev);
    }
    return true;
}

void ServiceApplication::reportBadState(const wxString& text) {
    wxLogError("%s", text);
    auto* ev = new wxThreadEvent(wxEVT_THREAD, ID_EXIT_REQUEST);
    ev->SetPayload(AppExitRequestPayload(false));
    wxQueueEvent(bus_, ev);
}

void ServiceApplication::handleExitRequest(wxThreadEvent&) {
    if (controller_) controller_->stop();
    controller_.reset();
    controller = nullptr;
    unbindAppEvents();
    // The poll thread may sit in its pause or in a request to a slow service:
    // wake the one and cut the other off, so the join is prompt.
    stopPolling_ = true;
    pollCanceller_.cancel();
    {
        std::lock_guard<std::mutex> lock(pollLock_);
    }
    pollWake_.notify_all();
    if (pollThread_.joinable()) pollThread_.join();
    endProcess();
}
