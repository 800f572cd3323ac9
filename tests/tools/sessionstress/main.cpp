// sessionstress: rounds of two managers and stray clients on velm3hc's device
// interface, counting every message that reaches a manager from outside its own
// session.
//   sessionstress PATH ROUNDS [STRAYS]
// Each round: manager A logs in, binds a device (addresses 1 to 49) and closes,
// in some rounds before its port assignment came; in every fourth round A
// writes a logout first and B's login follows it within 0 to 400 microseconds,
// so that the login often comes before the reply's delivery. Manager B parks a read,
// logs in, binds a device of its own (50 to 99), reads until its assignment,
// answers the stack's first request of its device (the device descriptor's
// head) and waits for the next one, and closes. Meanwhile STRAYS clients
// (default 2) open the interface, bind a device (100 to 199) and write a logout
// (before or after the bind), sometimes park a read, sometimes unbind, and
// close, over and over. Every other client of the odd-numbered strays logs in
// first, while no manager is logged in, and writes its bind and logout only
// once a manager's login has ended its session since: an earlier manager's
// stop; its next read must tell it that its session was taken (access denied).
// A manager's
// first message must be its login answer, a manager hears only of the device it
// bound itself (never of another session's nor of a stray's) and gets a logout
// reply only to a logout it wrote (every taken logout is answered; one the
// driver refused because B's login came first leaves A told that its session
// was taken), every other manager's write is taken, every manager's bind is
// answered with its port assignment, B's device takes B's answer and stays on
// its port, and the driver refuses every bind, unbind and logout of a stray (it
// holds no session). Prints the figures and exits 1 when any of that was not
// so, 2 on bad arguments.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DeviceInterface.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kWriteToDriver = 0x2A0002;
constexpr uint32_t kReadFromDriver = 0x2A0006;
constexpr uint8_t kLogin = 4, kLoginAnswer = 5, kLogout = 6, kLogoutAnswer = 7, kUnbind = 8, kControlTransfer = 16,
                  kControlAnswer = 17, kAbortPipe = 33, kBind = 42, kPortAssignment = 56;
constexpr uint64_t kControlAnswerClass = 5;
constexpr size_t kHeader = 33, kBindPayload = 65878, kSpeedOffset = 37, kHubAddressOffset = 65715,
                 kHubNameOffset = 65847;
// As long as a loaded machine may take for an answer; an answer ends the wait.
constexpr auto kAnswerWait = 60s;

std::vector<uint8_t> message(uint8_t type, uint32_t address, std::vector<uint8_t> payload = {},
                             uint32_t requestId = 0, uint64_t handlerClass = 0) {
    std::vector<uint8_t> b(kHeader, 0);
    b[0] = type;
    const auto length = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) {
        b[5 + i] = uint8_t(requestId >> (8 * i));
        b[25 + i] = uint8_t(address >> (8 * i));
        b[29 + i] = uint8_t(length >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) b[17 + i] = uint8_t(handlerClass >> (8 * i));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The hub's answer to a control transfer that reads the device descriptor's
// first 8 bytes: status 0, 8 bytes, a high-speed device with 64-byte packets
// on endpoint 0.
std::vector<uint8_t> descriptorHeadAnswer(uint32_t address, uint32_t requestId) {
    std::vector<uint8_t> payload(16, 0);
    payload[12] = 8;
    const uint8_t head[8] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
    payload.insert(payload.end(), head, head + 8);
    return message(kControlAnswer, address, payload, requestId, kControlAnswerClass);
}

std::vector<uint8_t> bindMessage(uint32_t address) {
    std::vector<uint8_t> payload(kBindPayload, 0);
    payload[kSpeedOffset - kHeader] = 2;  // high speed
    payload[kHubAddressOffset - kHeader] = uint8_t(address);
    const std::string hub = "STRESSHUB";
    std::copy(hub.begin(), hub.end(), payload.begin() + long(kHubNameOffset - kHeader));
    return message(kBind, address, payload);
}

enum class Written { Taken, Refused, Failed };

// Refused: the driver completed the write with a failure status; Failed: the
// write never reached it or was never answered.
Written outcome(const DeviceRequestPtr& request) {
    if (!request || !request->wait(kAnswerWait)) return Written::Failed;
    if (request->error() == deviceerror::kSuccess) return Written::Taken;
    return request->status() != 0 ? Written::Refused : Written::Failed;
}

// A write on its way; null when it could not be sent.
DeviceRequestPtr issueMessage(DeviceInterface& dev, const std::vector<uint8_t>& msg) {
    DeviceRequestPtr request;
    if (dev.issue(kWriteToDriver, msg.data(), uint32_t(msg.size()), nullptr, 0, request) != deviceerror::kIoPending)
        return nullptr;
    return request;
}

Written writeMessage(DeviceInterface& dev, const std::vector<uint8_t>& msg) { return outcome(issueMessage(dev, msg)); }

bool write(DeviceInterface& dev, const std::vector<uint8_t>& msg) { return writeMessage(dev, msg) == Written::Taken; }

struct Received {
    uint8_t type;
    uint32_t address;
    uint32_t requestId;
};

uint32_t u32At(const uint8_t* b) { return uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24); }

// A manager: its handle and a reader that keeps one read parked and records
// every message, in order.
class Manager {
public:
    bool open(const std::string& path) {
        if (dev_.open(path) != 0) return false;
        reader_ = std::thread([this] { readAll(); });
        return true;
    }
    // The next message after `seen` ones, waiting at most the answer wait.
    bool waitFor(size_t count) {
        std::unique_lock l(lock_);
        return cv_.wait_for(l, kAnswerWait, [&] { return got_.size() >= count || ended_; }) && got_.size() >= count;
    }
    bool waitForAssignment(uint32_t address) {
        return waitUntil([&](const Received& m) { return m.type == kPortAssignment && m.address == address; });
    }
    // Waits until a message matches (true), or a logout reply comes, the reader
    // ends or the answer wait passes (false); Found is the match.
    template <class Match>
    bool waitUntil(Match match, Received* found = nullptr) {
        std::unique_lock l(lock_);
        bool matched = false;
        cv_.wait_for(l, kAnswerWait, [&] {
            for (const auto& m : got_) {
                if (m.type == kLogoutAnswer) return true;
                if (match(m)) {
                    if (found) *found = m;
                    matched = true;
                    return true;
                }
            }
            return ended_;
        });
        return matched;
    }
    // Waits until a read is parked with the driver.
    bool waitForParkedRead() {
        std::unique_lock l(lock_);
        return cv_.wait_for(l, kAnswerWait, [&] { return parked_ || ended_; }) && parked_;
    }
    std::vector<Received> received() {
        std::lock_guard l(lock_);
        return got_;
    }
    // Waits until a logout reply came (true), or the reader ended or the answer
    // wait passed (false).
    bool waitForLogoutReply() {
        return waitUntil([](const Received& m) { return m.type == kLogoutAnswer; }) || hasLogoutReply();
    }
    bool hasLogoutReply() {
        std::lock_guard l(lock_);
        for (const auto& m : got_)
            if (m.type == kLogoutAnswer) return true;
        return false;
    }
    // Whether its reader ended on the driver's word that another login took its
    // session (a read completed as access denied), waiting at most the answer wait.
    bool toldTaken() {
        std::unique_lock l(lock_);
        cv_.wait_for(l, kAnswerWait, [&] { return ended_; });
        return ended_ && endError_ == deviceerror::kAccessDenied;
    }
    DeviceInterface& device() { return dev_; }
    void close() {
        dev_.close();
        if (reader_.joinable()) reader_.join();
    }
    ~Manager() { close(); }

private:
    void readAll() {
        std::vector<uint8_t> buffer(1 << 17);
        for (;;) {
            DeviceRequestPtr request;
            if (dev_.issue(kReadFromDriver, nullptr, 0, buffer.data(), uint32_t(buffer.size()), request) !=
                deviceerror::kIoPending)
                break;
            {
                std::lock_guard l(lock_);
                parked_ = true;
            }
            cv_.notify_all();
            request->wait();
            if (request->error() != deviceerror::kSuccess || request->information() < kHeader) {
                std::lock_guard l(lock_);
                endError_ = request->error();
                break;
            }
            Received r{buffer[0], u32At(&buffer[25]), u32At(&buffer[5])};
            {
                std::lock_guard l(lock_);
                got_.push_back(r);
            }
            cv_.notify_all();
        }
        {
            std::lock_guard l(lock_);
            ended_ = true;
        }
        cv_.notify_all();
    }

    DeviceInterface dev_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Received> got_;
    bool parked_ = false;
    bool ended_ = false;
    uint32_t endError_ = deviceerror::kSuccess;
};

struct Figures {
    std::atomic<long> rounds{0}, strayClients{0}, strayLogins{0}, strayLogouts{0}, stackGaveUp{0};
    std::atomic<long> firstNotLoginAnswer{0}, loginUnanswered{0}, assignmentMissing{0}, earlierSession{0},
        strayMessages{0}, strayWritesTaken{0}, openFailed{0}, unaskedLogoutReplies{0}, managerWritesRefused{0},
        transfersNotAnswered{0}, overtakenLogouts{0}, logoutsUnanswered{0}, takenNotTold{0};
};

// Whether a manager holds the session: stray clients log in only while none
// does, and learn when a manager's login has ended their session.
struct ManagerSessions {
    std::mutex held;  // by the main loop from a manager's login to its close
    std::mutex lock;
    std::condition_variable cv;
    long logins = 0;  // under lock: the managers' logins answered so far
};

void note(const char* who, int round, const char* what, const Received* m = nullptr) {
    if (m)
        std::fprintf(stderr, "round %d: %s: %s (type %u, address %u)\n", round, who, what, unsigned(m->type),
                     unsigned(m->address));
    else
        std::fprintf(stderr, "round %d: %s: %s\n", round, who, what);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sessionstress PATH ROUNDS [STRAYS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int rounds = std::atoi(argv[2]);
    const int strays = argc > 3 ? std::atoi(argv[3]) : 2;
    if (rounds < 1 || strays < 0) return 2;
    Figures f;
    std::atomic<bool> done{false};

    ManagerSessions sessions;
    std::vector<std::thread> strayThreads;
    for (int s = 0; s < strays; ++s)
        strayThreads.emplace_back([&, s] {
            for (unsigned n = 0; !done; ++n) {
                std::vector<uint8_t> buffer(4096);  // outlives the handle: a read may land in it until the close
                DeviceInterface stray;
                if (stray.open(path) != 0) {
                    ++f.openFailed;
                    continue;
                }
                const uint32_t address = 100 + (s * 37 + n) % 100;
                // Every other client of the odd-numbered strays logs in while no
                // manager is logged in, and goes on once a manager's login has
                // ended its session; the others never log in.
                if (s % 2 == 1 && n % 2 == 1) {
                    long loginsBefore = 0;
                    {
                        std::lock_guard gap(sessions.held);
                        {
                            std::lock_guard l(sessions.lock);
                            loginsBefore = sessions.logins;
                        }
                        DeviceRequestPtr answer;
                        const bool parked = stray.issue(kReadFromDriver, nullptr, 0, buffer.data(),
                                                        uint32_t(buffer.size()), answer) == deviceerror::kIoPending;
                        if (!write(stray, message(kLogin, 0)) || !parked || !answer->wait(kAnswerWait) ||
                            answer->error() != deviceerror::kSuccess || buffer[0] != kLoginAnswer)
                            std::fprintf(stderr, "stray %d: its login was not answered\n", s);
                        ++f.strayLogins;
                    }
                    {
                        std::unique_lock l(sessions.lock);
                        sessions.cv.wait(l, [&] { return sessions.logins > loginsBefore || done; });
                        // The run ended with the stray still holding its session:
                        // what it would write now is its own session's.
                        if (sessions.logins == loginsBefore) break;
                    }
                    // A manager's login took its session: its next read says so.
                    DeviceRequestPtr told;
                    if (stray.issue(kReadFromDriver, nullptr, 0, buffer.data(), uint32_t(buffer.size()), told) !=
                            deviceerror::kIoPending ||
                        !told->wait(kAnswerWait) || told->error() != deviceerror::kAccessDenied) {
                        ++f.takenNotTold;
                        std::fprintf(stderr, "stray %d: it was not told that its session was taken\n", s);
                    }
                }
                const auto logout = [&] {
                    ++f.strayLogouts;
                    if (writeMessage(stray, message(kLogout, 0)) == Written::Taken) {
                        ++f.strayWritesTaken;
                        std::fprintf(stderr, "stray %d: its logout was taken\n", s);
                    }
                };
                const bool logoutFirst = (n / 2) % 2 == 0;
                if (logoutFirst) logout();
                if (writeMessage(stray, bindMessage(address)) == Written::Taken) {
                    ++f.strayWritesTaken;
                    std::fprintf(stderr, "stray %d: its bind of address %u was taken\n", s, unsigned(address));
                }
                if (!logoutFirst) logout();
                if (n % 3 == 1) {
                    // A read parked and left: the close takes it back.
                    DeviceRequestPtr request;
                    stray.issue(kReadFromDriver, nullptr, 0, buffer.data(), uint32_t(buffer.size()), request);
                }
                // An unbind of its own device, or of one a manager may hold.
                if (n % 5 == 2 &&
                    writeMessage(stray, message(kUnbind, n % 2 ? address : 50 + n % 50, {0, 0, 0, 0})) == Written::Taken) {
                    ++f.strayWritesTaken;
                    std::fprintf(stderr, "stray %d: its unbind was taken\n", s);
                }
                stray.close();
                ++f.strayClients;
            }
        });

    // The answer to a login written already.
    const auto loginAnswered = [&](Manager& m, const char* who, int round) {
        if (!m.waitFor(1)) {
            ++f.loginUnanswered;
            note(who, round, "no login answer");
            return false;
        }
        {
            std::lock_guard l(sessions.lock);
            ++sessions.logins;
        }
        sessions.cv.notify_all();
        const Received first = m.received().front();
        if (first.type != kLoginAnswer) {
            ++f.firstNotLoginAnswer;
            note(who, round, "first message is not the login answer", &first);
        }
        return true;
    };
    const auto login = [&](Manager& m, const char* who, int round) {
        if (!m.waitForParkedRead()) note(who, round, "no read parked");
        if (!write(m.device(), message(kLogin, 0))) note(who, round, "login not written");
        return loginAnswered(m, who, round);
    };

    // A manager's write, which the driver must take.
    const auto managerWrite = [&](Manager& m, const std::vector<uint8_t>& msg, const char* who, int round,
                                  const char* what) {
        const Written w = writeMessage(m.device(), msg);
        if (w == Written::Refused) {
            ++f.managerWritesRefused;
            note(who, round, what);
        }
        return w == Written::Taken;
    };

    // The stack enumerates B's device: B answers its first request, and the
    // next one comes only when that transfer took the answer and the device is
    // still on its port. A stack that gave the request up first (it waits 5 s)
    // aborts it at the hub instead: that round shows nothing either way.
    const auto answerEnumeration = [&](Manager& m, const char* who, int round, uint32_t own) {
        Received first{};
        if (!m.waitUntil([&](const Received& r) { return r.type == kControlTransfer && r.address == own; }, &first)) {
            ++f.transfersNotAnswered;
            note(who, round, "no request of its device");
            return;
        }
        if (!managerWrite(m, descriptorHeadAnswer(own, first.requestId), who, round, "its answer was refused"))
            return;
        Received next{};
        const bool goesOn = m.waitUntil(
            [&](const Received& r) {
                return r.address == own && (r.type == kAbortPipe ||
                                            (r.type == kControlTransfer && r.requestId != first.requestId));
            },
            &next);
        if (goesOn && next.type == kAbortPipe) {
            ++f.stackGaveUp;
        } else if (!goesOn) {
            ++f.transfersNotAnswered;
            note(who, round, "its device's transfer did not take its answer or the device left its port");
        }
    };

    // Every message but the login answer names the manager's own device, and
    // no logout reply reaches a manager: none wrote a logout.
    const auto check = [&](Manager& m, const char* who, int round, uint32_t own, bool loggedOut = false) {
        for (const auto& r : m.received()) {
            if (r.type == kLogoutAnswer && loggedOut) {
                loggedOut = false;  // one reply was asked for
                continue;
            }
            if (r.type == kLogoutAnswer) {
                ++f.unaskedLogoutReplies;
                note(who, round, "a reply to a logout it never wrote", &r);
                continue;
            }
            if (r.type == kLoginAnswer || r.address == own) continue;
            if (r.address >= 100) {
                ++f.strayMessages;
                note(who, round, "a message about a stray client's device", &r);
            } else {
                ++f.earlierSession;
                note(who, round, r.address < 50 ? "a message of another session (A's device)"
                                                : "a message of another session (B's device)",
                     &r);
            }
        }
    };

    for (int round = 0; round < rounds; ++round) {
        const uint32_t a = 1 + round % 49, b = 50 + round % 50;
        // Every fourth round A's logout is overtaken by B's login.
        const bool overtaken = round % 4 == 3;
        Manager B;
        // No stray logs in from A's login until B closes when B's login
        // overtakes A's logout; else only while each manager holds its session.
        std::unique_lock<std::mutex> held(sessions.held, std::defer_lock);
        bool bOpen = false;
        bool bLoggedIn = false;  // B's login written while A was logging out
        {
            Manager A;
            if (!A.open(path)) {
                ++f.openFailed;
                continue;
            }
            held.lock();
            bool loggedOut = false;
            if (login(A, "A", round)) {
                managerWrite(A, bindMessage(a), "A", round, "its bind was refused");
                // Every other round A leaves at once, its device still enumerating.
                if (round % 2 == 0 && !A.waitForAssignment(a)) {
                    ++f.assignmentMissing;
                    note("A", round, "no port assignment");
                }
                if (overtaken && (bOpen = B.open(path)) && B.waitForParkedRead()) {
                    ++f.overtakenLogouts;
                    bLoggedIn = true;
                    // The login leaves 0 to 400 microseconds after the logout,
                    // timed by the clock rather than a sleep, which may last far
                    // longer than asked.
                    const auto delay = std::chrono::microseconds((round * 37) % 400);
                    const std::vector<uint8_t> logout = message(kLogout, 0);
                    const auto sent = std::chrono::steady_clock::now();
                    const DeviceRequestPtr logoutWrite = issueMessage(A.device(), logout);
                    while (std::chrono::steady_clock::now() - sent < delay) {
                    }
                    if (!write(B.device(), message(kLogin, 0))) note("B", round, "login not written");
                    const Written w = outcome(logoutWrite);
                    loggedOut = w == Written::Taken;
                    if (loggedOut && !A.waitForLogoutReply()) {
                        ++f.logoutsUnanswered;
                        note("A", round, "a logout the driver took went unanswered");
                    } else if (w == Written::Refused && !A.toldTaken()) {
                        ++f.takenNotTold;
                        note("A", round, "its logout was refused, yet it was not told that its session was taken");
                    } else if (w == Written::Failed) {
                        note("A", round, "its logout was not written");
                        ++f.logoutsUnanswered;
                    }
                }
            }
            A.close();
            check(A, "A", round, a, loggedOut);
            if (!bLoggedIn) held.unlock();
        }
        if (!bOpen && !B.open(path)) {
            ++f.openFailed;
            continue;
        }
        {
            if (!held.owns_lock()) held.lock();
            if (bLoggedIn ? loginAnswered(B, "B", round) : login(B, "B", round)) {
                managerWrite(B, bindMessage(b), "B", round, "its bind was refused");
                if (!B.waitForAssignment(b)) {
                    ++f.assignmentMissing;
                    note("B", round, "no port assignment");
                } else {
                    answerEnumeration(B, "B", round, b);
                }
            }
            B.close();
            held.unlock();
        }
        check(B, "B", round, b);
        ++f.rounds;
    }
    done = true;
    {
        std::lock_guard l(sessions.lock);
    }
    sessions.cv.notify_all();
    for (auto& t : strayThreads) t.join();

    std::printf(
        "rounds=%ld stray_clients=%ld stray_logins=%ld stray_logouts=%ld first_not_login_answer=%ld "
        "login_unanswered=%ld earlier_session_messages=%ld stray_messages=%ld stray_writes_taken=%ld "
        "unasked_logout_replies=%ld manager_writes_refused=%ld transfers_not_answered=%ld assignment_missing=%ld "
        "stack_gave_up=%ld open_failed=%ld overtaken_logouts=%ld logouts_unanswered=%ld taken_not_told=%ld\n",
        f.rounds.load(), f.strayClients.load(), f.strayLogins.load(), f.strayLogouts.load(),
        f.firstNotLoginAnswer.load(), f.loginUnanswered.load(), f.earlierSession.load(), f.strayMessages.load(),
        f.strayWritesTaken.load(), f.unaskedLogoutReplies.load(), f.managerWritesRefused.load(),
        f.transfersNotAnswered.load(), f.assignmentMissing.load(), f.stackGaveUp.load(), f.openFailed.load(),
        f.overtakenLogouts.load(), f.logoutsUnanswered.load(), f.takenNotTold.load());
    const bool clean = f.firstNotLoginAnswer == 0 && f.loginUnanswered == 0 && f.earlierSession == 0 &&
                       f.strayMessages == 0 && f.strayWritesTaken == 0 && f.unaskedLogoutReplies == 0 &&
                       f.managerWritesRefused == 0 && f.transfersNotAnswered == 0 && f.assignmentMissing == 0 &&
                       f.logoutsUnanswered == 0 && f.takenNotTold == 0 &&
                       f.rounds == rounds;  // a manager that could not open skipped its round
    return clean ? 0 : 1;
}
