/*
 * Starts programs from tests with fork and execvpe: runProgram runs one to its end while draining
 * its output through two pipes, and ChildProcess keeps one in the background and caches its status
 * once reaped. Both build argv and the environment as owned strings plus null-terminated pointer
 * arrays before forking, because the child may only make async-signal-safe calls. start, running,
 * waitExit and stop all go through reap, which fills status_ once; after that the pid is not
 * waited on again.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace testenv {

namespace {

// The environment is built before fork: after fork only async-signal-safe calls.
std::vector<std::string> buildEnv(const EnvChanges& changes) {
    // Copies each variable of the test process except those named in changes, then appends each
    // change that has a value, so a nullopt change removes the variable; e.g. {DISPLAY: nullopt,
    // A: "1"} drops DISPLAY and any old A and adds A=1.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (changes.count(name)) continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// The pointers alias the strings' buffers, so the strings must outlive the array and must not
// change size meanwhile.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

int openOutput(const std::string& path) {
    // An empty path discards the output; any other file is created or truncated and is readable
    // only by its owner.
    if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Gives -1 where the kernel lacks pidfd_open; waitExit then falls back to polling by sleeping.
int pidFdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

bool processGone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No stat file, or an empty one, means the process no longer exists.
    if (!std::getline(stat, text)) return true;
    // The state letter follows the command name's closing parenthesis and a space; searching from
    // the end copes with a name that contains ')' itself, e.g. "42 (a) b) Z 1" gives 'Z'.
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

RunResult runProgram(const std::vector<std::string>& argvIn, const EnvChanges& changes,
                     std::chrono::milliseconds deadline) {
    RunResult result;
    std::vector<std::string> args = argvIn;
    std::vector<std::string> env = buildEnv(changes);
    auto argv = pointers(args);
    auto envp = pointers(env);

    int out[2], err[2];
    // The pipes are close-on-exec; the dup2 copies on the standard streams lose that flag, so only
    // those survive exec in the child.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }

    const auto end = std::chrono::steady_clock::now() + deadline;
    // A stream stays open until read returns 0 or fails; closing the parent's write ends above is
    // what lets end-of-file arrive once the child closes its copies.
    bool outOpen = true, errOpen = true;
    char buf[4096];
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // At the deadline the child is killed and reading stops without draining; the waitpid
        // below then reaps it.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // A negative fd makes poll ignore that entry, so a closed stream is no longer watched.
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        // EINTR only retries; any other poll failure ends the reading.
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR lead to a read too, which returns the 0 that marks the stream
            // closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fds[i].fd, buf, sizeof(buf));
            if (r <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // exitCode keeps -1 when a signal ended the program, and signal stays 0 after a normal exit.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    start(argv, options);
}

ChildProcess::~ChildProcess() {
    stop();
    closeFd(pidFd_);
}

bool ChildProcess::start(const std::vector<std::string>& argvIn, const ChildOptions& options) {
    // Refuses an empty argv, and a new start while the previous program has not been reaped; a
    // reaped one may be replaced.
    if (argvIn.empty() || (pid_ > 0 && !status_)) return false;
    closeFd(pidFd_);
    status_.reset();
    pid_ = -1;

    std::vector<std::string> args = argvIn;
    std::vector<std::string> env = buildEnv(options.env);
    auto argv = pointers(args);
    auto envp = pointers(env);
    int in[2] = {-1, -1};
    if (options.stdinPipe) {
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
    } else {
        in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in[0] < 0) return false;
    }
    const int out = openOutput(options.stdoutPath);
    // Unlike stdout, an empty stderr path gives -1, so the child keeps the test's own standard
    // error.
    const int err = options.stderrPath.empty() ? -1 : openOutput(options.stderrPath);
    // Taken before fork: if the parent died before prctl took effect, getppid differs and the
    // child exits instead of outliving the test.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that dies must not leave its programs running.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], STDIN_FILENO);
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    // On a failed fork the write end of a stdin pipe is closed as well, since no child will read
    // it.
    if (pid < 0) {
        if (in[1] >= 0) ::close(in[1]);
        return false;
    }
    pid_ = pid;
    stdinFd_ = in[1];
    // May be -1; waitExit copes with that.
    pidFd_ = pidFdOf(pid);
    return true;
}

bool ChildProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r;
    do {
        // With WNOHANG, waitpid returns 0 while the program runs, which then fails the r != pid_
        // check.
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    // A signal-ended program gets 128 plus the signal, e.g. SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

// A program never started counts as not running; asking also reaps an ended one.
bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

bool ChildProcess::writeStdin(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(stdinFd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A failure other than EINTR, or no progress, ends the write; a partial write resumes
        // after the bytes already taken.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeStdin() { closeFd(stdinFd_); }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (running()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidFd_ >= 0) {
            // Sleeps until the program ends or the deadline passes.
            pollfd p{pidFd_, POLLIN, 0};
            // A poll timeout or error just goes round the loop, which checks the deadline again.
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) reap(true);
        } else {
            // A kernel without process descriptors: look again in a moment.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    // Stdin is closed even when no program was started.
    closeStdin();
    if (pid_ <= 0) return -1;
    // An ended program is only reaped; a running one gets SIGTERM, then SIGKILL and a blocking
    // reap once the grace period runs out.
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!waitExit(grace)) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
    }
    return status_.value_or(-1);
}

}  // namespace testenv
