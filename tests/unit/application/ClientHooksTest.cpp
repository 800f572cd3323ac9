// Client hooks from a real settings file: which of the three keys of a kind runs,
// the status of a shell hook as logged, elevated hooks through the elevation
// launcher ($VELM_ELEVATE records what it was given), a hook that never ends, and
// hub names that must not reach the shell.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <wx/log.h>

#include "manager/events/DeviceEvent.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An application on a settings file with the given text.
struct HooksApp {
    TestComponents components;
    TestApplication app{components};
    std::string folder;
    // Each app gets a fresh folder holding only the given settings text and loads it as at a
    // normal start.
    HooksApp(const std::string& name, const std::string& ini) : folder(testenv::path("hooks-" + name)) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeFile(folder + "/velm.ini", ini);
        app.configPath = folder + "/velm.ini";
        // wxLogNull silences logging only while loading; each test starts its own capture
        // afterwards.
        wxLogNull quiet;
        app.initializeAndLoadConfig();
    }
};

// The defaults, vendor 0x0AB1, product 0x1234 and address 7, are spelled 0ab1.1234.7 in the keys
// of the first test.
DeviceEvent device(uint16_t vendor = 0x0AB1, uint16_t product = 0x1234, uint32_t address = 7) {
    DeviceEvent d;
    d.idVendor = vendor;
    d.idProduct = product;
    d.address = address;
    return d;
}

std::vector<std::string> executedLines(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.text.rfind("Executed ", 0) == 0) out.push_back(r.text);
    return out;
}

}  // namespace

TEST(ClientHooks, TheFirstKeyPresentWinsEvenWhenEmpty) {
    // The file as a user writes it: vendor 0x0AB1 appears as 0ab1.
    const std::string deviceKey = "onClientBeforeBind.0ab1.1234.7.hub1";
    const std::string modelKey = "onClientBeforeBind.0ab1.1234";
    const std::string hubKey = "onClientBeforeBind.hub1";
    struct Case {
        const char* name;
        std::string ini;     // the [Events] lines
        std::string ran;     // the tag the hook wrote, "" for none
        std::string logged;  // the expected log line, "" for none
    };
    const std::string out = testenv::path("hooks-order.out");
    // Each hook overwrites out with its tag, so the file shows which one ran.
    auto hook = [&](const std::string& tag) { return "echo " + tag + " > " + out; };
    // An empty device value still counts as present: it runs as an empty command, logged as
    // returned 0, and the model and hub keys are never reached. Keys for address 8 or for hub2
    // match nothing, so no hook runs or logs.
    const Case cases[] = {
        {"all three: the device's",
         deviceKey + "=" + hook("device") + "\n" + modelKey + "=" + hook("model") + "\n" + hubKey + "=" + hook("hub") +
             "\n",
         "device", "Executed /Events/" + deviceKey + " \"" + hook("device") + "\" returned 0"},
        {"model and hub: the model's", modelKey + "=" + hook("model") + "\n" + hubKey + "=" + hook("hub") + "\n",
         "model", "Executed /Events/" + modelKey + " \"" + hook("model") + "\" returned 0"},
        {"hub only", hubKey + "=" + hook("hub") + "\n", "hub",
         "Executed /Events/" + hubKey + " \"" + hook("hub") + "\" returned 0"},
        {"an empty device key stops the search",
         deviceKey + "=\n" + modelKey + "=" + hook("model") + "\n" + hubKey + "=" + hook("hub") + "\n", "",
         "Executed /Events/" + deviceKey + " \"\" returned 0"},
        {"another device's and another hub's keys", "onClientBeforeBind.0ab1.1234.8.hub1=" + hook("other") +
                                                         "\nonClientBeforeBind.hub2=" + hook("other") + "\n",
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        HooksApp h("order", "[Events]\n" + c.ini);
        LogCapture log;
        h.app.runClientHook(ClientHookKind::BeforeBind, device(), "hub1");
        EXPECT_EQ(readFile(out), c.ran.empty() ? "" : c.ran + "\n");
        const std::vector<std::string> lines = executedLines(log);
        EXPECT_EQ(lines, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
            << log.dump();
    }
}

TEST(ClientHooks, EachKindReadsOnlyItsOwnKeysInAllThreeForms) {
    const ClientHookKind kinds[] = {ClientHookKind::BeforeBind, ClientHookKind::AfterBind,
                                    ClientHookKind::BeforeUnbind, ClientHookKind::AfterUnbind};
    const char* names[] = {"onClientBeforeBind", "onClientAfterBind", "onClientBeforeUnbind", "onClientAfterUnbind"};
    // Vendor 0x00ff, product 0xbeef, address 300 on hub "lab|eth0".
    const char* forms[] = {".00ff.beef.300.lab|eth0", ".00ff.beef", ".lab|eth0"};
    for (int k = 0; k < 4; ++k) {
        for (const char* form : forms) {
            const std::string key = std::string(names[k]) + form;
            SCOPED_TRACE(key);
            HooksApp h("kinds", "[Events]\n" + key + "=exit 0\n");
            LogCapture log;
            // Each key is run under all four kinds; only the kind it names logs an Executed line.
            for (int run = 0; run < 4; ++run) {
                log.clear();
                h.app.runClientHook(kinds[run], device(0x00ff, 0xbeef, 300), "lab|eth0");
                EXPECT_EQ(executedLines(log), run == k ? std::vector<std::string>{"Executed /Events/" + key +
                                                                                    " \"exit 0\" returned 0"}
                                                       : std::vector<std::string>{})
                    << "run as " << names[run];
            }
        }
    }
}

TEST(ClientHooks, TheShellStatusIsLoggedAsExitCodeOr128PlusSignal) {
    struct Case {
        const char* command;
        int status;
    };
    // A normal exit logs its code; a hook killed by a signal logs 128 plus the signal number, 15
    // for TERM and 9 for KILL; a command not found logs the shell's 127.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + 15},
        {"kill -KILL $$", 128 + 9},
        {"no-such-program-of-velm-tests 2>/dev/null", 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        HooksApp h("status", std::string("[Events]\nonClientAfterUnbind.hub1=") + c.command + "\n");
        LogCapture log;
        h.app.runClientHook(ClientHookKind::AfterUnbind, device(), "hub1");
        EXPECT_EQ(executedLines(log), std::vector<std::string>{"Executed /Events/onClientAfterUnbind.hub1 \"" +
                                                               std::string(c.command) + "\" returned " +
                                                               std::to_string(c.status)});
    }
}

TEST(ClientHooks, ElevatedHooksGoToTheLauncherWithQuotedPathsWhole) {
    // The launcher records its arguments, one a line, and runs nothing.
    const std::string dir = testenv::path("hooks-elevate");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string launcher = dir + "/launcher";
    // The launcher writes its arguments to a temporary file and then renames it, so the test never
    // reads a half-written list.
    writeFile(launcher, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                        "mv \"$0.tmp\" \"$0.args\"\n");
    ::chmod(launcher.c_str(), 0700);
    // VELM_ELEVATE points at the recording launcher for this scope.
    ScopedEnv env("VELM_ELEVATE", launcher);

    const std::string program = dir + "/my tools/mount helper";
    struct Case {
        const char* name;
        std::string command;
        std::string args;  // what the launcher received
        std::string runAs;  // the command in the log line
    };
    // The marker may stand anywhere, with blanks around it; it is removed, the rest is trimmed and
    // split into words, and quotes keep a path with spaces whole. Shell characters such as ; and
    // $( ) reach the launcher as plain arguments.
    const Case cases[] = {
        {"quoted path and arguments", "$ELEVATE$ \"" + program + "\" --mount \"two words\"",
         program + "\n--mount\ntwo words\n", "\"" + program + "\" --mount \"two words\""},
        {"marker at the end, blanks around", "  /usr/bin/true a;b $(c)  $ELEVATE$ ", "/usr/bin/true\na;b\n$(c)\n",
         "/usr/bin/true a;b $(c)"},
        {"a program alone", "$ELEVATE$/usr/bin/true", "/usr/bin/true\n", "/usr/bin/true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(launcher + ".args");
        // Written through the settings, which keep the blanks around the value.
        HooksApp h("elevate-settings", "");
        ASSERT_TRUE(h.app.configWriteString("/Events/onClientBeforeBind.hub1", c.command));
        LogCapture log;
        h.app.runClientHook(ClientHookKind::BeforeBind, device(), "hub1");
        // The launcher may finish after the hook call returns, so the test waits for its file.
        ASSERT_TRUE(testenv::waitFor([&] { return fs::exists(launcher + ".args"); })) << log.dump();
        EXPECT_EQ(readFile(launcher + ".args"), c.args);
        EXPECT_EQ(executedLines(log),
                  std::vector<std::string>{"Executed /Events/onClientBeforeBind.hub1 \"" + c.runAs + "\" returned 0"});
    }
}

TEST(ClientHooks, AHookThatHangsIsWaitedForOnlyUpToItsLimitAndLoggedWhenItEnds) {
    const std::string fifo = testenv::path("hooks-hang.fifo");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // read blocks on the FIFO until a writer opens it, so the hook hangs until released and then
    // exits with 4.
    const std::string command = "read line < " + fifo + "; exit 4";
    HooksApp h("hang", "[Events]\nonClientBeforeBind.hub1=" + command + "\n");
    // The application waits at most 300 ms for a hook before going on.
    h.app.clientHooks.waitLimit = 300ms;

    // Releases the hook when the test says so, or after a deadline, so that a
    // wait without a bound fails the test instead of hanging it.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The releaser writes to the FIFO once the test has measured the call, or after 5 s at the
    // latest.
    std::thread releaser([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, 5s, [&] { return release; });
        }
        // Opening for writing blocks until the hook's read end is open; the written line lets read
        // return.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            (void)!::write(fd, "go\n", 3);
            ::close(fd);
        }
    });

    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    h.app.runClientHook(ClientHookKind::BeforeBind, device(), "hub1");
    const auto took = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_one();
    releaser.join();

    EXPECT_GE(took, 300ms);
    // Well below the 5 s deadline: the call returned after its limit, not when the releaser let
    // the hook end.
    EXPECT_LT(took, 3s) << "the event loop was held until the hook ended";
    EXPECT_TRUE(log.contains("The client hook /Events/onClientBeforeBind.hub1 \"" + command +
                             "\" still runs after 300 ms; going on without waiting for it"))
        << log.dump();
    // No Executed line yet: the hook was still running when the call returned.
    EXPECT_TRUE(executedLines(log).empty());

    // Its result shows once it has ended, at a later hook run.
    const std::string expected = "Executed /Events/onClientBeforeBind.hub1 \"" + command + "\" returned 4";
    // Each poll runs a kind with no key in this file, so it runs nothing itself; the finished
    // hook's result is logged at one of these later runs.
    EXPECT_TRUE(testenv::waitFor([&] {
        h.app.runClientHook(ClientHookKind::AfterUnbind, device(), "hub1");
        return executedLines(log) == std::vector<std::string>{expected};
    })) << log.dump();
}

TEST(ClientHooks, HubNamesNeverReachTheShell) {
    const std::string dir = testenv::path("hooks-names");
    fs::remove_all(dir);
    fs::create_directories(dir);
    ScopedEnv env("VELM_HOOK_TEST_DIR", dir);
    const std::string ran = dir + "/ran";
    const std::string hook = "echo ran >> " + ran;
    // Each embedded command would create a pwned file in the test folder if that part of the hub
    // name ever ran in a shell.
    const std::string go = "cd $VELM_HOOK_TEST_DIR&&touch pwned";
    struct Case {
        const char* name;
        std::string hub;
        std::string key;  // the setting that holds the hook
        bool runs;
    };
    // The first name, shell syntax and all, matches its own key literally and its hook runs once;
    // the second, with ../ in it, must not select /General/Victim.
    const Case cases[] = {
        {"shell syntax in the name",
         "hub;" + go + "1|" + go + "2 `" + go + "3` $(" + go + "4)\"'\\" + go + "5",
         "/Events/onClientAfterBind.hub;" + go + "1|" + go + "2 `" + go + "3` $(" + go + "4)\"'\\" + go + "5",
         true},
        // A name with separators must not select another setting whose text would
        // then run as a command.
        {"a name that climbs out of the hook keys", "x/../../General/Victim", "/General/Victim", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ran);
        HooksApp h("names-settings", "");
        ASSERT_TRUE(h.app.configWriteString(c.key, hook));
        LogCapture log;
        h.app.runClientHook(ClientHookKind::AfterBind, device(), c.hub);
        EXPECT_EQ(readFile(ran), c.runs ? "ran\n" : "") << log.dump();
        // None of the five marker files may exist, whichever case ran.
        for (int i = 1; i <= 5; ++i) EXPECT_FALSE(fs::exists(dir + "/pwned" + std::to_string(i))) << i;
        EXPECT_EQ(executedLines(log).size(), c.runs ? 1u : 0u) << log.dump();
    }
}
