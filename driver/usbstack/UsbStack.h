#pragma once
// The stand-in for the USB hub driver and USB core above the host controller. It
// calls the driver through the extension model as a real USB core does:
//
// - start: root-hub information and both port-information blocks, then power on
//   every port;
// - port changes: on every "port changed" it sends the root hub's interrupt
//   transfer, asks the status of each flagged port, clears the change bits it saw,
//   and on a new connection resets the port and waits for the reset change;
// - enumeration, in the real order: device add (speed, port path), default
//   endpoint add, enable, GET_DESCRIPTOR(device, 8), address, update, the whole
//   device descriptor, the configuration (9 bytes, then whole), the BOS at super
//   speed, SET_CONFIGURATION, endpoint add for each endpoint of the active
//   settings (with its companion at super speed), endpoints configure, start;
// - removal (disconnect, stop): abort and purge every endpoint, each waited for
//   until the driver completes it, disable, delete;
// - the client side: list devices, submit URBs to their endpoints, cancel, reset
//   a device or the controller, completions with the URB's status, lengths, data;
// - alternate settings: the old setting's endpoints aborted and purged, the new
//   ones added, endpoints configure (new ones enabled, old ones disabled), then
//   SET_INTERFACE to the device; the old endpoints are deleted only once the
//   device took the setting, and a refused SET_INTERFACE restores the old ones;
// - a device reset: as a USB core resets a configured device, the device gets its
//   address, configuration and alternate settings back before clients may submit
//   again (resetDevice below).
//
// It checks the driver as it goes: every request completes exactly once, abort
// and purge complete only through the driver's completion calls, and no transfer
// of an endpoint remains when the endpoint is deleted. What it found is in
// faults().
//
// Model choice: for a USB 3 port it asks the extended port status (type 2), for
// a USB 2 port the plain one (type 0), as a USB 3 hub driver does.
//
// Threads: one hub thread of its own runs start-up, port changes, enumeration and
// removal; "port changed" only wakes it. The client calls come from any thread;
// `lock_` guards the devices and transfers. Completions arrive on the driver's
// threads (the DPC among them) and only record and notify under `lock_`.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/Ucx.h"
#include "driver/usbstack/ControlText.h"
#include "driver/usbstack/Descriptors.h"

namespace usbstack {

struct StackOptions {
    // How long one request to the driver may take before the stack cancels it.
    std::chrono::milliseconds requestLimit{5000};
    // How long a port reset may take to show its change.
    std::chrono::milliseconds resetLimit{2000};
    std::function<void(const std::string&)> log;
};

class UsbStack {
public:
    UsbStack(WDFDEVICE device, StackOptions options = {});
    ~UsbStack();  // stop()
    UsbStack(const UsbStack&) = delete;
    UsbStack& operator=(const UsbStack&) = delete;

    // Asks the root hub, powers the ports and starts the hub thread; false with
    // the reason when the device has no root hub or a start-up request fails.
    bool start(std::string* why);
    // Removes every device (its transfers cancelled and completed), ends the hub
    // thread and wakes every waiting client.
    void stop();

    std::vector<DeviceListing> devices() const;
    // Waits until the listing satisfies the test; false at the deadline.
    bool waitDevices(const std::function<bool(const std::vector<DeviceListing>&)>& test,
                     std::chrono::milliseconds limit) const;

    std::optional<uint64_t> submit(const SubmitRequest& request, std::string* why);
    bool cancel(uint64_t urb, std::string* why);
    // Takes the URB's completion once it has one; nothing at the deadline.
    std::optional<Completion> wait(uint64_t urb, std::chrono::milliseconds limit, std::string* why);
    std::vector<Completion> takeCompletions(unsigned max);
    // A device reset through the controller, then what a USB core does before
    // class drivers may use the device again: the endpoints' transfers ended, the
    // reset (every endpoint but the default one disabled), the address, the device
    // descriptor read again and compared, the configuration's endpoints on setting 0
    // made and enabled, SET_CONFIGURATION, then each interface that was on another
    // alternate setting swapped back to it with SET_INTERFACE. Submissions are
    // refused meanwhile ("resetting"). False with the reason when the reset or a
    // step after it fails; the device is then "failed" until it is unplugged.
    bool resetDevice(unsigned id, std::string* why);
    // The controller's reset: every occupied port shows a new connection and its
    // device is enumerated anew.
    bool resetController(std::string* why);
    // Selects an alternate setting of an interface of a configured device; false
    // with the reason when the device, interface or setting is unknown or the
    // device refuses it (the interface then keeps its old setting).
    bool selectAlternate(unsigned id, uint8_t interfaceNumber, uint8_t alternateSetting, std::string* why);

    // One line of the test-control text (ControlText.h); its one-line answer.
    // "status" is the host's own and not answered here.
    std::string command(const std::string& line);

    // What the stack's own checks found, one line each.
    std::vector<std::string> faults() const;
    // The requests the stack made of the root hub and the USB devices, in order
    // ("interrupt", "port-status 3", "device-add 3", "descriptor device 8", ...).
    std::vector<std::string> trail() const;

    unsigned ports20() const { return ports20_; }
    unsigned ports30() const { return ports30_; }

private:
    struct Endpoint {
        UCXENDPOINT handle = nullptr;
        EndpointInfo info;  // address 0 for the default endpoint
    };
    enum class State { Enumerating, Configured, Resetting, Failed, Removing };
    struct Device {
        unsigned id = 0;
        unsigned port = 0;
        Speed speed = Speed::Full;
        State state = State::Enumerating;
        UCXUSBDEVICE handle = nullptr;
        Endpoint ep0;
        std::vector<Endpoint> endpoints;
        uint16_t maxPacket0 = 8;
        unsigned address = 0;
        Bytes deviceDescriptor, config, bos;
        ConfigurationInfo configuration;
        std::map<uint8_t, uint8_t> alternates;  // interface -> its active setting
        // One change of the device's endpoints at a time: an alternate setting or
        // the removal. Held across requests to the driver, never with lock_.
        std::mutex setup;
    };
    struct Transfer;

    static constexpr size_t kTrailLimit = 8192;

    // The "port changed" wake-up may still run on the model's worker after it is
    // cleared, so it holds this token, not the stack: stop() unhooks the stack
    // from it under its lock.
    struct WakeToken {
        std::mutex lock;
        UsbStack* owner = nullptr;
    };
    void portChanged();
    void unhookWake();

    std::vector<DeviceListing> listLocked() const;
    void hubThread();
    void handlePortChanges();
    bool resetPort(unsigned port, std::string* why);
    void enumerate(unsigned port, Speed speed);
    bool enumerateSteps(Device& d, std::string* why);
    void remove(unsigned id);
    // Aborts, then purges each endpoint, each waited for until the driver
    // completes it; then waits until no transfer of the device that `mine`
    // selects is open.
    void quiesce(unsigned id, const std::vector<Endpoint>& endpoints, const std::function<bool(uint8_t)>& mine);
    bool addEndpoints(Device& d, const std::vector<EndpointInfo>& infos, std::vector<Endpoint>* added, std::string* why);
    // Swaps the interface's endpoints for those of the setting and sends
    // SET_INTERFACE; on a failure the interface keeps its old setting. The caller
    // holds the device's `setup` and has checked the setting exists.
    bool changeAlternate(Device& d, uint8_t interfaceNumber, uint8_t alternateSetting, std::string* why);
    // The reset of a configured device and what follows it, as resetDevice gives it.
    bool resetSteps(Device& d, const std::vector<Endpoint>& endpoints, std::string* why);
    bool configureEndpoints(Device& d, const std::vector<Endpoint>& enable, const std::vector<Endpoint>& disable,
                            uint8_t interfaceNumber, uint8_t alternateSetting, std::string* why);

    // Root-hub requests; false with why on a failure.
    bool rootHub(kmodel::RootHubCall call, PVOID arg, std::string* why);
    bool portFeature(bool set, uint16_t selector, unsigned port, std::string* why);
    std::optional<std::pair<uint16_t, uint16_t>> portStatus(unsigned port, std::string* why);
    bool deviceRequest(Device& d, kmodel::UsbDeviceCall call, PVOID params, const char* name, std::string* why);
    std::optional<Bytes> control(Device& d, const SetupPacket& setup, const Bytes& out, std::string* why);
    bool waitIo(const std::shared_ptr<kmodel::IoCall>& io, const std::string& what, std::string* why);

    void onComplete(uint64_t id, const kmodel::IoCompletion& result);
    void fault(const std::string& text);
    void note(const std::string& text);
    void noteLocked(const std::string& text);  // with lock_ held
    void logLine(const std::string& text) const;
    std::string state(State s) const;
    bool isUsb3Port(unsigned port) const { return port > ports20_; }

    const WDFDEVICE device_;
    const StackOptions options_;
    unsigned ports20_ = 0, ports30_ = 0;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;  // devices, completions, port changes, stop
    bool stopping_ = false;
    bool started_ = false;
    unsigned portChanges_ = 0;  // "port changed" calls not yet looked at
    std::map<unsigned, std::shared_ptr<Device>> devices_;  // by id
    unsigned nextDeviceId_ = 1;
    unsigned nextAddress_ = 1;
    std::map<uint64_t, std::shared_ptr<Transfer>> transfers_;  // submitted, not yet taken
    // Submissions between their look at the endpoint and the extension taking
    // the URB, by endpoint: an abort or purge begins only once its endpoint has
    // none, so no transfer reaches an endpoint while it is being ended.
    std::map<UCXENDPOINT, unsigned> submitting_;
    std::deque<uint64_t> completed_;                            // ids in completion order, not yet taken
    uint64_t nextUrb_ = 1;
    std::vector<std::string> faults_;
    std::vector<std::string> trail_;
    std::thread thread_;
    std::shared_ptr<WakeToken> wake_ = std::make_shared<WakeToken>();
};

}  // namespace usbstack
