#pragma once
// The real window-less service instance ("velmmanager -n") on a pipe, with its
// settings and log in a folder of its own, and the real command tool against it.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

namespace testenv {

class ServiceInstance {
public:
    // Starts the instance and waits until it says it runs; ready() tells whether it
    // did. extra: environment changes of its own.
    explicit ServiceInstance(const std::string& name, const std::string& pipe = std::getenv("VELM_PIPE_PATH"),
                             const EnvChanges& extra = {})
        : pipe_(pipe) {
        std::filesystem::remove(pipe_);
        folder_ = path(name);
        std::filesystem::create_directories(folder_);
        log_ = folder_ + "/velm.log";
        EnvChanges env = headless();
        for (const auto& [k, v] : extra) env[k] = v;
        env["VELM_PIPE_PATH"] = pipe_;
        process_.start({buildDir() + "/velmmanager", "-n", "-e", "-c", settingsPath(), "-l", log_},
                       ChildOptions().environment(env));
        ready_ = waitFor(
            [&] { return readFile(log_).find("Velmora Manager is running as a service") != std::string::npos; });
    }

    bool ready() const { return ready_; }
    std::string log() const { return readFile(log_); }
    ChildProcess& process() { return process_; }
    const std::string& pipe() const { return pipe_; }
    const std::string& folder() const { return folder_; }
    std::string settingsPath() const { return folder_ + "/velm.ini"; }

private:
    std::string pipe_;
    std::string folder_;
    std::string log_;
    bool ready_ = false;
    ChildProcess process_;
};

// Writes the settings file the instance of this name reads, before it starts; the
// file is the user's own (the program refuses one that others may change).
inline void writeInstanceSettings(const std::string& name, const std::string& text) {
    const std::string folder = path(name);
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/velm.ini";
    writeFile(ini, text);
    std::filesystem::permissions(ini, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
}

// The command tool with these arguments ("-t", "LIST"), without a display.
inline RunResult commandTool(std::vector<std::string> args, const EnvChanges& extra = {}) {
    args.insert(args.begin(), buildDir() + "/velmmanager");
    EnvChanges env = headless();
    for (const auto& [k, v] : extra) env[k] = v;
    return runProgram(args, env, std::chrono::seconds(60));
}

}  // namespace testenv
