#include "tests/support/TestEnv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testenv {

namespace {

struct TempRoot {
    std::string root;
    TempRoot() {
        char tmpl[] = "/tmp/velmtest-XXXXXX";
        const char* base = std::getenv("VELM_TEST_TMP");
        std::string t = base ? std::string(base) + "/velmtest-XXXXXX" : std::string(tmpl);
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        root = t;
        namespace fs = std::filesystem;
        for (const char* sub : {"home", "config", "data", "runtime", "scm", "registry", "devices", "docs", "tmp"})
            fs::create_directories(root + "/" + sub);
        fs::permissions(root + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (root + "/docs").c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        setenv("VELM_PIPE_PATH", (root + "/runtime/velm-pipe").c_str(), 1);
        setenv("VELM_SCM_DIR", (root + "/scm").c_str(), 1);
        setenv("VELM_REGISTRY_DIR", (root + "/registry").c_str(), 1);
        setenv("VELM_DEVICE_DIR", (root + "/devices").c_str(), 1);
        setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        // DNS-SD goes through the system bus: outside scripts/with-avahi (which points
        // it at a private bus) a test must never browse the real network.
        if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root + "/no-system-bus").c_str(), 1);
    }
    ~TempRoot() {
        if (!std::getenv("VELM_KEEP_TEST_TMP")) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    }
};

TempRoot& root() {
    static TempRoot r;
    return r;
}

// Created before main so that every variable is in place before any test code runs.
[[maybe_unused]] const bool g_made = (root(), true);

}  // namespace

const std::string& dir() { return root().root; }

std::string path(const std::string& name) { return dir() + "/" + name; }

std::string buildDir() { return VELM_BUILD_DIR; }

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
}
std::string sourceDir() { return VELM_SOURCE_DIR; }

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
             std::chrono::milliseconds step) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace testenv
