/*
 * Supplies a LocalApplication for start-up tests and a ComponentFactory whose products append
 * short strings to one shared CallLog, so a test can assert the exact order of install, start, IPC
 * and controller steps. TestComponents owns the log and the FakeService and hands every fake a
 * reference to that log, so the factory must outlive the application and everything it creates.
 * The outcome flags on FakeService and ipcStartOk let a test make any single step fail.
 * TestApplication parses its argument words with the real command-line description and records a
 * requested process end instead of exiting.
 */
#pragma once
// A LocalApplication for unit tests, bound on the test process's toolkit object,
// with parts that record what the start-up does with them. The service operations
// are fakes because the service manager layer does not exist yet; the pipe is the
// real socket.

#include <memory>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/cmdline.h>

#include "manager/core/CommandLine.h"
#include "manager/core/ComponentFactory.h"
#include "manager/core/LocalApplication.h"
#include "manager/hublink/ClientDriver.h"
#include "manager/hublink/ConnectionManager.h"
#include "manager/service/Controller.h"
#include "manager/service/IPCServer.h"
#include "manager/service/WindowsService.h"

// Steps in the order they happened; tests compare this vector against expected sequences.
struct CallLog {
    std::vector<std::string> calls;
    void add(const std::string& c) { calls.push_back(c); }
};

class FakeService : public WindowsService {
public:
    explicit FakeService(CallLog& log) : log_(log) {}
    // installed is what isInstalled reports; each *Ok flag is what the matching call returns, and
    // all succeed by default.
    bool installed = false, setInstalledOk = true, installOk = true, startOk = true, stopOk = true, removeOk = true;
    bool isInstalled() override { return installed; }
    bool setInstalled(bool flag) override {
        log_.add(flag ? "setInstalled(1)" : "setInstalled(0)");
        return setInstalledOk;
    }
    // The comma operator logs the step first and then yields the flag as the result.
    bool install(LocalApplication&) override { return log_.add("install"), installOk; }
    bool start(LocalApplication&) override { return log_.add("start"), startOk; }
    bool stop(LocalApplication&) override { return log_.add("stop"), stopOk; }
    bool remove(LocalApplication&) override { return log_.add("remove"), removeOk; }

private:
    CallLog& log_;
};

class FakeIpcServer : public IPCServer {
public:
    FakeIpcServer(Application& a, bool service, CallLog& log, bool startOk)
        : IPCServer(a, service), log_(log), startOk_(startOk) {}
    // The log entry tells an IPC server made for the service instance apart from one made for the
    // interactive instance.
    bool start() override { return log_.add(isServiceInstance() ? "ipc.start(service)" : "ipc.start"), startOk_; }
    void stop() override { log_.add("ipc.stop"); }

private:
    CallLog& log_;
    bool startOk_;
};

class FakeController : public Controller {
public:
    // kind_ prefixes each entry, so a log shows which controller was started or stopped.
    FakeController(CallLog& log, std::string kind) : log_(log), kind_(std::move(kind)) {}
    void start() override { log_.add(kind_ + ".start"); }
    void stop() override { log_.add(kind_ + ".stop"); }

private:
    CallLog& log_;
    std::string kind_;
};

class TestComponents : public ComponentFactory {
public:
    CallLog log;
    FakeService service{log};
    // Copied into each FakeIpcServer when it is created, so it must be set before the application
    // builds its server.
    bool ipcStartOk = true;

    std::unique_ptr<IPCServer> createIpcServer(LocalApplication& a, bool serviceInstance) override {
        return std::make_unique<FakeIpcServer>(a, serviceInstance, log, ipcStartOk);
    }
    std::unique_ptr<Controller> createController(LocalApplication&, bool serviceInstance) override {
        // A service instance gets the console controller and an interactive one the GUI
        // controller; the choice is logged when it is made, before either start.
        log.add(serviceInstance ? "console controller" : "gui controller");
        return std::make_unique<FakeController>(log, serviceInstance ? "console" : "gui");
    }
    std::unique_ptr<ConnectionManager> createConnectionManager(LocalApplication& a,
                                                               std::unique_ptr<ClientDriver>& slot) override {
        log.add("connection manager");
        return std::make_unique<ConnectionManager>(a, slot);
    }
    // No client driver is ever built by this factory.
    std::unique_ptr<ClientDriver> createClientDriver(LocalApplication&) override { return nullptr; }
    WindowsService& windowsService() override { return service; }
};

class TestApplication : public LocalApplication {
public:
    // Binds to the wxAppConsole instance the test process already has, so no second toolkit object
    // is made; args are the command-line words after the program name.
    explicit TestApplication(ComponentFactory& components, std::vector<std::string> args = {})
        : LocalApplication(wxAppConsole::GetInstance(), components), args_(std::move(args)) {}

    int endedWith = -1;  // the code of an immediate process end, if any

protected:
    // Builds a C-style argv with a fixed program name first and a null pointer last, then applies
    // the real option description; a parse failure returns false before anything is applied. For
    // args {"-x"}, argc is 2 and argv is {"velmmanager", "-x", nullptr}.
    bool runToolkitInit() override {
        std::vector<std::string> all = {"velmmanager"};
        all.insert(all.end(), args_.begin(), args_.end());
        std::vector<char*> argv;
        // data() gives writable pointers into the strings held by all, which stay alive until the
        // parser is done with them.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        wxCmdLineParser parser(static_cast<int>(all.size()), argv.data());
        describeCommandLine(parser);
        // Parse(false) suppresses the usage text; any non-zero result, a help request included,
        // counts as failure.
        if (parser.Parse(false) != 0) return false;
        return applyCommandLine(parser, *this);
    }
    // Records the code instead of ending the test process, so the test can check it afterwards.
    void endProcessNow(int code) override { endedWith = code; }

private:
    std::vector<std::string> args_;
};
