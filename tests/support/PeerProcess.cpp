/*
 * Starts a program as a child with a pipe on its standard input and files, or /dev/null, on its
 * output and error, then follows it by pid. running reaps it without blocking and keeps the exit
 * status, which waitExit polls for. stop closes the pipe, sends SIGTERM and falls back to SIGKILL.
 */
#include "tests/support/PeerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

int openOutput(const std::string& path) {
    if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Truncated on each start and readable only by the owner.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                         const std::string& stderrPath) {
    if (argv.empty()) return false;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    int out = openOutput(stdoutPath);
    int err = openOutput(stderrPath);
    std::vector<char*> args;
    // Built before fork, so the child does no allocation before exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    // In the child, dup2 clears O_CLOEXEC on descriptors 0 to 2 only, so these are the only ones
    // the program gets; 127 marks a failed exec.
    if (pid == 0) {
        // A test that dies must not leave its peers running.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl, no death signal would ever come, so the child quits
        // instead of running on.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out);
    ::close(err);
    if (pid < 0) {
        ::close(in[1]);
        return false;
    }
    pid_ = pid;
    stdinFd_ = in[1];
    // A status left from an earlier run would otherwise make running report false.
    status_.reset();
    return true;
}

bool PeerProcess::running() {
    // Once reaped, the pid is not waited on again; the kept status answers instead.
    if (pid_ < 0 || status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // For example, a peer ended by SIGTERM (15) gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

bool PeerProcess::writeStdin(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(stdinFd_, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void PeerProcess::closeStdin() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

std::optional<int> PeerProcess::waitExit(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (running()) {
        // Polls every 10 ms; a process never started gives an empty result.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void PeerProcess::stop(std::chrono::milliseconds grace) {
    // Closing stdin first lets a peer that reads it see end of file.
    closeStdin();
    if (pid_ < 0) return;
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!waitExit(grace)) {
            ::kill(pid_, SIGKILL);
            waitExit(std::chrono::seconds(5));
        }
    }
    // status_ stays, so waitExit still returns the last exit status.
    pid_ = -1;
}
