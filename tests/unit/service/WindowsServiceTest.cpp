// The service's control handler and the stop count it shares with the teardown.

#include <gtest/gtest.h>

#include <wx/log.h>

#include <vector>

#include "manager/events/AppExitRequestPayload.h"
#include "manager/service/WindowsService.h"
#include "tests/support/BusRecorder.h"

namespace {

class CaptureLog : public wxLog {
public:
    std::vector<wxString> lines;

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { lines.push_back(msg); }
};

struct Captured {
    Captured() : previous(wxLog::SetActiveTarget(&log)) {}
    ~Captured() { wxLog::SetActiveTarget(previous); }
    CaptureLog log;
    wxLog* previous;
};

}  // namespace

TEST(WindowsService, ControlHandlerAnswersEachControl) {
    struct Case {
        const char* name;
        unsigned long control, eventType, result;
        std::vector<int> posted;
        int pendingStops;
    };
    const Case cases[] = {
        {"stop", WindowsService::SERVICE_CONTROL_STOP, 0, 0, {ID_EXIT_REQUEST}, 1},
        {"interrogate", WindowsService::SERVICE_CONTROL_INTERROGATE, 0, 0, {}, 0},
        {"suspend", WindowsService::SERVICE_CONTROL_POWEREVENT, WindowsService::PBT_APMSUSPEND, 0,
         {ID_CLOSE_ALL_CONNECTIONS}, 0},
        {"resume", WindowsService::SERVICE_CONTROL_POWEREVENT, 7, 0, {}, 0},
        {"pause", 2, 0, 120, {}, 0},
        {"parameter change", 6, 0, 120, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusRecorder bus;
        WindowsService service;
        wxLogNull quiet;
        EXPECT_EQ(service.serviceCtrlHandlerEx(c.control, c.eventType), c.result);
        bus.dispatch();
        std::vector<int> posted;
        for (const auto& ev : bus.events) posted.push_back(ev.GetId());
        EXPECT_EQ(posted, c.posted);
        EXPECT_EQ(service.pendingStops(), c.pendingStops);
        if (c.control == WindowsService::SERVICE_CONTROL_STOP) {
            EXPECT_FALSE(bus.events[0].GetPayload<AppExitRequestPayload>().ask);  // the service never asks
        }
    }
}

TEST(WindowsService, TwoStopsBeforeTheTeardownAreAnsweredOnce) {
    BusRecorder bus;
    WindowsService service;
    Captured captured;
    service.serviceCtrlHandlerEx(WindowsService::SERVICE_CONTROL_STOP, 0);
    service.serviceCtrlHandlerEx(WindowsService::SERVICE_CONTROL_STOP, 0);
    service.StopComplete();
    EXPECT_EQ(captured.log.lines, (std::vector<wxString>{"Service control stop request 1",
                                                         "Service control stop request 2", "Service stopped 2"}));
    EXPECT_EQ(service.pendingStops(), 1);
    EXPECT_EQ(bus.withId(ID_EXIT_REQUEST).size(), 2u);

    // A teardown without a waiting stop request (the pipe's "STOP_SVC") reports nothing.
    WindowsService idle;
    captured.log.lines.clear();
    idle.StopComplete();
    EXPECT_TRUE(captured.log.lines.empty());
}
