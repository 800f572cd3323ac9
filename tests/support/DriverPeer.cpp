#include "tests/support/DriverPeer.h"

#include <regex>

#include "tests/support/PeerControl.h"
#include "tests/support/TestEnv.h"

namespace {

class StandInPeer : public DriverPeer {
public:
    explicit StandInPeer(int version) : sim_(version) {}
    Kind kind() const override { return Kind::StandIn; }
    bool start() override { return sim_.start(); }
    void stop() override { sim_.stop(); }
    std::vector<std::string> messages() override {
        std::vector<std::string> out;
        for (auto& l : sim_.logLines())
            if (l.rfind("msg ", 0) == 0) out.push_back(std::move(l));
        return out;
    }
    std::string text() override { return sim_.logText(); }
    DriverSimProcess* standIn() override { return &sim_; }

private:
    DriverSimProcess sim_;
};

class RealDriverPeer : public DriverPeer {
public:
    // A few ports of each kind: the stack powers every port at the start.
    RealDriverPeer() : host_("velm3hc", {"--usb2-ports", "8", "--usb3-ports", "8"}), control_(host_.controlPath()) {}
    Kind kind() const override { return Kind::RealDriver; }
    bool start() override { return host_.start(); }
    void stop() override {
        // Controls can only be read from a running host, so they are saved before it stops;
        // stopping a host already gone keeps last_ as it was.
        if (host_.process.running()) {
            // What it saw stays readable after it has gone.
            last_ = readControls();
            host_.stop();
        }
    }
    // After the host has gone, the lines saved at stop are returned.
    std::vector<std::string> messages() override { return host_.process.running() ? readControls() : last_; }
    std::string text() override { return host_.errText(); }
    testenv::DriverHostProcess* host() override { return &host_; }

private:
    std::vector<std::string> readControls() {
        const std::string answer = control_.command("controls");
        std::vector<std::string> out;
        // A failed or unexpected answer gives no messages rather than an error.
        if (answer.rfind("ok count=", 0) != 0) return out;
        const auto items = usbstack::answerItems(answer);
        for (size_t i = 1; i < items.size(); ++i) out.emplace_back(items[i]);
        return out;
    }

    testenv::DriverHostProcess host_;
    testenv::UsbControlClient control_;
    std::vector<std::string> last_;
};

}  // namespace

std::unique_ptr<DriverPeer> DriverPeer::make(Kind kind, int version) {
    if (kind == Kind::StandIn) return std::make_unique<StandInPeer>(version);
    // Any kind other than StandIn gives a real host, which ignores version.
    return std::make_unique<RealDriverPeer>();
}

size_t DriverPeer::count(const std::vector<std::string>& fragments) {
    return testenv::countLinesWithAll(messages(), fragments);
}

bool DriverPeer::waitFor(const std::vector<std::string>& fragments, std::chrono::milliseconds deadline) {
    return testenv::waitFor([&] { return count(fragments) > 0; }, deadline);
}

std::vector<int> DriverPeer::types() {
    std::vector<int> out;
    // Only lines starting "msg type=<digits> " count, e.g. "msg type=3 address=5 ..." gives 3.
    static const std::regex re("^msg type=(\\d+) ");
    for (const auto& l : messages()) {
        std::smatch m;
        if (std::regex_search(l, m, re)) out.push_back(std::stoi(m[1]));
    }
    return out;
}

std::vector<std::string> DriverPeer::typesAndAddresses() {
    std::vector<std::string> out;
    // The same line gives "3:5" here; lines without an address right after the type are skipped.
    static const std::regex re("^msg type=(\\d+) address=(\\d+) ");
    for (const auto& l : messages()) {
        std::smatch m;
        if (std::regex_search(l, m, re)) out.push_back(m[1].str() + ":" + m[2].str());
    }
    return out;
}
