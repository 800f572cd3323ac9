/*
 * Keeps one temporary folder per test process and points HOME, the XDG folders, TMPDIR and the
 * program's own folder variables inside it. The folder comes from a function-local static, and a
 * namespace-scope initializer forces it into being before main. startAfresh empties the folder and
 * lays out its sub-folders again. The static's destructor removes the folder at process exit
 * unless VELM_KEEP_TEST_TMP is set. The remaining functions are small helpers: paths inside the
 * folder, the build and source folders fixed at compile time, a free loopback port and a polling
 * wait.
 */
#include "tests/support/TestEnv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testenv {

namespace {

struct TempRoot {
    std::string root;
    TempRoot() {
        char tmpl[] = "/tmp/velmtest-XXXXXX";
        const char* base = std::getenv("VELM_TEST_TMP");
        // mkdtemp rewrites the trailing XXXXXX in place, so t must be a writable buffer; with
        // VELM_TEST_TMP=/scratch the folder becomes, e.g., /scratch/velmtest-a1B2c3.
        std::string t = base ? std::string(base) + "/velmtest-XXXXXX" : std::string(tmpl);
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        root = t;
        // The folders exist before any variable names them, so a child process started by a test
        // finds each one in place.
        layOut();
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
    // The folders the variables name, as a new process finds them.
    void layOut() const {
        namespace fs = std::filesystem;
        // owner_all with replace gives mode 0700, so other users cannot enter the folder.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        for (const char* sub : {"home", "config", "data", "runtime", "scm", "registry", "devices", "docs", "tmp"})
            fs::create_directories(root + "/" + sub);
        // The runtime folder is set to 0700 on its own as well, since create_directories gives it
        // the default mode.
        fs::permissions(root + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    // A folder a test closed is opened again, so that its contents can go.
    void openUp() const {
        namespace fs = std::filesystem;
        std::error_code ec;
        // Errors end the walk instead of throwing, since this also runs from the destructor. Owner
        // rights are added on reaching a folder, before increment descends into it, so a folder a
        // test left at mode 0 can still be walked.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            // Symlinks are skipped because fs::permissions follows them, which could change rights
            // outside the test folder.
            if (it->is_directory(kind) && !it->is_symlink(kind))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, kind);
        }
    }
    // Everything a test left goes.
    void empty() const {
        namespace fs = std::filesystem;
        openUp();
        // Entries are collected first and removed afterwards, so removal never disturbs the
        // iterator; the root itself stays, so dir() and the variables remain valid.
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        for (const fs::path& entry : entries) fs::remove_all(entry, ec);
        layOut();
    }
    ~TempRoot() {
        if (!std::getenv("VELM_KEEP_TEST_TMP")) {
            openUp();
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    }
};

TempRoot& root() {
    // Made on first call and destroyed at process exit, after main returns.
    static TempRoot r;
    return r;
}

// Created before main so that every variable is in place before any test code runs.
[[maybe_unused]] const bool g_made = (root(), true);

}  // namespace

const std::string& dir() { return root().root; }

void startAfresh() { root().empty(); }

std::string path(const std::string& name) { return dir() + "/" + name; }

std::string buildDir() { return VELM_BUILD_DIR; }

int freeLoopbackPort() {
    // Binding port 0 lets the kernel choose a port; getsockname reads the choice back before the
    // socket closes, so another process may still take it before the caller binds.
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
    // cond is checked once more after the deadline, so a condition that becomes true during the
    // last sleep still counts; with a zero deadline cond still runs.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace testenv
