#pragma once
// A LocalApplication for unit tests, bound on the test process's toolkit object,
// with parts that record what the start-up and the stop do with them. The service
// operations are fakes because the service manager layer does not exist yet, and
// so is the driver relay (no driver runs in a unit test); the pipe is the real
// socket, the settings file and the log file are real files, and the connection
// manager is the program's own.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <wx/app.h>
#include <wx/cmdline.h>

#include "manager/application/CommandLine.h"
#include "manager/application/ComponentFactory.h"
#include "manager/application/LocalApplication.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "manager/hublink/discovery/ConnectionManager.h"
#include "manager/service/Controller.h"
#include "manager/service/IPCServer.h"
#include "manager/service/WindowsService.h"
#include "tests/support/TestEnv.h"

struct CallLog {
    std::vector<std::string> calls;
    void add(const std::string& c) { calls.push_back(c); }
};

class FakeService : public WindowsService {
public:
    explicit FakeService(CallLog& log) : log_(log) {}
    void StopComplete() override {
        log_.add("service.StopComplete");
        WindowsService::StopComplete();
    }
    bool installed = false, setInstalledOk = true, installOk = true, startOk = true, stopOk = true, removeOk = true;
    bool isInstalled() override { return installed; }
    bool setInstalled(bool flag) override {
        log_.add(flag ? "setInstalled(1)" : "setInstalled(0)");
        return setInstalledOk;
    }
    bool install(Application&) override { return log_.add("install"), installOk; }
    bool start(Application&) override { return log_.add("start"), startOk; }
    bool stop(Application&) override { return log_.add("stop"), stopOk; }
    bool remove(Application&) override { return log_.add("remove"), removeOk; }

private:
    CallLog& log_;
};

class FakeIpcServer : public IPCServer {
public:
    FakeIpcServer(Application& a, bool service, CallLog& log, bool startOk)
        : IPCServer(a, service), log_(log), startOk_(startOk) {}
    bool start() override { return log_.add(isServiceInstance() ? "ipc.start(service)" : "ipc.start"), startOk_; }
    void stop() override { log_.add("ipc.stop"); }

private:
    CallLog& log_;
    bool startOk_;
};

class FakeController : public Controller {
public:
    FakeController(CallLog& log, std::string kind) : log_(log), kind_(std::move(kind)) {}
    void start() override { log_.add(kind_ + ".start"); }
    void stop() override { log_.add(kind_ + ".stop"); }

private:
    CallLog& log_;
    std::string kind_;
};

// A relay with `boundDevices` devices in use; it answers the stop request through
// the relay base as every relay does.
class FakeClientDriver : public ClientDriver {
public:
    FakeClientDriver(Application& a, CallLog& log, int boundDevices)
        : ClientDriver(a), log_(log), boundDevices_(boundDevices) {}
    ~FakeClientDriver() override { log_.add("driver deleted"); }
    bool start(Application&) override { return true; }
    void stop() override { log_.add("driver.stop"); }
    int getBoundDeviceCount() override { return boundDevices_; }

private:
    CallLog& log_;
    int boundDevices_;
};

class RecordingConnectionManager : public ConnectionManager {
public:
    RecordingConnectionManager(Application& a, DriverRelaySlot& slot, CallLog& log)
        : ConnectionManager(a, slot), log_(log) {}
    ~RecordingConnectionManager() override { log_.add("connection manager deleted"); }

private:
    CallLog& log_;
};

class TestComponents : public ComponentFactory {
public:
    CallLog log;
    FakeService service{log};
    bool ipcStartOk = true;
    int driverDevices = -1;  // devices in use of the relay; -1: no driver

    std::unique_ptr<IPCServer> createIpcServer(LocalApplication& a, bool serviceInstance) override {
        return std::make_unique<FakeIpcServer>(a, serviceInstance, log, ipcStartOk);
    }
    std::unique_ptr<Controller> createController(LocalApplication&, bool serviceInstance) override {
        log.add(serviceInstance ? "console controller" : "gui controller");
        return std::make_unique<FakeController>(log, serviceInstance ? "console" : "gui");
    }
    std::unique_ptr<ConnectionManager> createConnectionManager(LocalApplication& a,
                                                               DriverRelaySlot& slot) override {
        log.add("connection manager");
        return std::make_unique<RecordingConnectionManager>(a, slot, log);
    }
    std::unique_ptr<ClientDriver> createClientDriver(LocalApplication& a) override {
        if (driverDevices < 0) return nullptr;
        return std::make_unique<FakeClientDriver>(a, log, driverDevices);
    }
    WindowsService& windowsService() override { return service; }
};

class TestApplication : public LocalApplication {
public:
    explicit TestApplication(ComponentFactory& components, std::vector<std::string> args = {},
                             CallLog* log = nullptr)
        : LocalApplication(wxAppConsole::GetInstance(), components), args_(std::move(args)), log_(log) {}

    int endedWith = -1;  // the code of an immediate process end, if any
    // The user's answer to a question box. No by default, so that a question asked
    // where none is expected does not pass for an answer the code gave itself.
    int answer = wxNO;
    std::vector<std::pair<wxString, long>> questions;  // text and box style

protected:
    bool runToolkitInit() override {
        std::vector<std::string> all = {"velmmanager"};
        all.insert(all.end(), args_.begin(), args_.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        wxCmdLineParser parser(static_cast<int>(all.size()), argv.data());
        describeCommandLine(parser);
        if (parser.Parse(false) != 0) return false;
        return applyCommandLine(parser, *this);
    }
    void endProcessNow(int code) override {
        endedWith = code;
        if (log_) log_->add("end " + std::to_string(code));
    }
    int showQuestionBox(const wxString& question, const wxString&, long style) override {
        questions.emplace_back(question, style);
        return answer;
    }

private:
    std::vector<std::string> args_;
    CallLog* log_;
};

// Runs every event queued on the test process's toolkit object, including the ones
// its handlers queue and the ones the parts' own threads post meanwhile (the
// connection manager's stop thread): it returns once the queue has stayed empty
// for a moment.
inline void drainEvents() {
    wxAppConsole* app = wxAppConsole::GetInstance();
    const auto quiet = std::chrono::milliseconds(150);
    auto lastEvent = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastEvent < quiet) {
        if (app->HasPendingEvents()) {
            while (app->HasPendingEvents()) app->ProcessPendingEvents();
            lastEvent = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// Runs the queued events until `done` holds (what a thread of the parts posts may
// come late on a busy machine), then drains the rest; false when it never held.
template <typename Done>
bool drainEventsUntil(Done done, std::chrono::milliseconds deadline = testenv::kPatience) {
    wxAppConsole* app = wxAppConsole::GetInstance();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (app->HasPendingEvents()) {
            while (app->HasPendingEvents()) app->ProcessPendingEvents();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    drainEvents();
    return true;
}
