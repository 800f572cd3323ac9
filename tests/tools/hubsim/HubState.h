#pragma once
// The stand-in hub's groups and devices, shared by all its sessions: binds and
// unbinds change them, the control channel changes them, and every change is
// announced to every session that has completed its login.

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/tools/hubsim/HubAdmin.h"
#include "tests/tools/hubsim/Scenario.h"

class HubState {
public:
    // Tells one session to announce a group (by number) or a device (by address).
    struct Listener {
        std::function<void(uint8_t group)> groupChanged;
        std::function<void(uint32_t address)> deviceChanged;
    };

    explicit HubState(const Scenario& scenario);

    std::vector<Scenario::Group> groups();
    std::vector<Scenario::Device> devices();
    std::optional<Scenario::Group> group(uint8_t number);
    std::optional<Scenario::Device> device(uint32_t address);

    // The hub's answers to the requests of one session; a success changes the
    // record and announces it. passwordHex: the 32 hexadecimal characters of a
    // bind with password, or nullptr for a plain bind.
    int32_t bindDevice(uint32_t address, const Scenario::Binding& who, const std::string* passwordHex);
    int32_t unbindDevice(uint32_t address);
    int32_t bindGroup(uint8_t number, const Scenario::Binding& who);
    int32_t unbindGroup(uint8_t number);

    // The control channel's changes: the fields of a group or device line, for the
    // record with that number or address (made when there is none).
    bool updateGroup(const std::string& fields, std::string* error);
    bool updateDevice(const std::string& fields, std::string* error);

    // The administration document and requests, for every session.
    HubAdmin admin;

    // Returns a token for removeListener.
    int addListener(Listener listener);
    void removeListener(int token);

private:
    void announceGroup(uint8_t number);
    void announceDevice(uint32_t address);
    Scenario::Group* findGroup(uint8_t number);
    Scenario::Device* findDevice(uint32_t address);

    std::mutex lock;
    std::vector<Scenario::Group> groups_;
    std::vector<Scenario::Device> devices_;
    std::list<std::pair<int, Listener>> listeners_;
    int nextToken = 1;
};
