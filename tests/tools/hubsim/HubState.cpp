/*
 * Keeps the hub's group and device records behind one mutex and answers bind and unbind requests
 * against them. Readers get copies, so no caller holds a reference into the vectors. Each change
 * is made under the lock, and the lock is released before announceGroup or announceDevice takes it
 * again to call every registered listener. The mutex is not recursive, so announcing while still
 * holding it would deadlock. Listener callbacks run with the lock held, so they must not call any
 * method here that locks.
 */
#include "tests/tools/hubsim/HubState.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

constexpr int32_t kBusy = -6;
constexpr int32_t kInUseFlags = 0x03;
constexpr int32_t kFreeFlags = 0x01;

// Lowercase hex of the MD5 digest, 32 characters. bindDevice compares it with the client's hex as
// plain strings, so upper-case hex from a client does not match.
std::string md5Hex(const std::string& text) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), hash, &length, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) hex += {digits[hash[i] >> 4], digits[hash[i] & 15]};
    return hex;
}

}  // namespace

HubState::HubState(const Scenario& scenario)
    : admin(scenario.admin), groups_(scenario.groups), devices_(scenario.devices) {}

// Returns a copy made under the lock, so the caller can walk it while other sessions bind or
// update.
std::vector<Scenario::Group> HubState::groups() {
    std::lock_guard<std::mutex> g(lock);
    return groups_;
}

std::vector<Scenario::Device> HubState::devices() {
    std::lock_guard<std::mutex> g(lock);
    return devices_;
}

std::optional<Scenario::Group> HubState::group(uint8_t number) {
    std::lock_guard<std::mutex> g(lock);
    const Scenario::Group* found = findGroup(number);
    return found ? std::optional<Scenario::Group>(*found) : std::nullopt;
}

std::optional<Scenario::Device> HubState::device(uint32_t address) {
    std::lock_guard<std::mutex> g(lock);
    const Scenario::Device* found = findDevice(address);
    return found ? std::optional<Scenario::Device>(*found) : std::nullopt;
}

// The caller holds lock. With duplicate numbers the first record wins, and the pointer is good
// only until groups_ grows.
Scenario::Group* HubState::findGroup(uint8_t number) {
    for (auto& g : groups_)
        if (g.number == number) return &g;
    return nullptr;
}

Scenario::Device* HubState::findDevice(uint32_t address) {
    for (auto& d : devices_)
        if (d.address == address) return &d;
    return nullptr;
}

// Checks run in order. An unknown address gives -1, and a record whose flags have bit 0x02 set
// gives kBusy. Then comes the password check, then the scenario's bindResult. Only a result of
// exactly 1 marks the record in use and stores who bound it. Example: for a device with password
// "pw", a client sending md5Hex("pw") gets bindResult, while a plain bind gets -7.
int32_t HubState::bindDevice(uint32_t address, const Scenario::Binding& who, const std::string* passwordHex) {
    int32_t result;
    {
        std::lock_guard<std::mutex> g(lock);
        Scenario::Device* d = findDevice(address);
        if (!d) return -1;
        if (d->flags & 0x02) return kBusy;
        if (!d->password.empty() && !passwordHex) {
            result = -7;
        } else if (!d->password.empty() && *passwordHex != md5Hex(d->password)) {
            result = d->wrongPasswordResult;
        } else {
            result = d->bindResult;
        }
        if (result != 1) return result;
        d->flags = kInUseFlags;
        d->bound = who;
    }
    announceDevice(address);
    return result;
}

// Unlike a bind, any non-negative unbindResult, 0 included, frees the record and clears its
// binding; a negative one leaves the record untouched.
int32_t HubState::unbindDevice(uint32_t address) {
    int32_t result;
    {
        std::lock_guard<std::mutex> g(lock);
        Scenario::Device* d = findDevice(address);
        if (!d) return -1;
        result = d->unbindResult;
        if (result < 0) return result;
        d->flags = kFreeFlags;
        d->bound = Scenario::Binding{};
    }
    announceDevice(address);
    return result;
}

int32_t HubState::bindGroup(uint8_t number, const Scenario::Binding& who) {
    int32_t result;
    {
        std::lock_guard<std::mutex> g(lock);
        Scenario::Group* gr = findGroup(number);
        if (!gr) return -1;
        if (gr->flags & 0x02) return kBusy;
        result = gr->bindResult;
        if (result != 1) return result;
        gr->flags = kInUseFlags;
        gr->bound = who;
    }
    announceGroup(number);
    return result;
}

int32_t HubState::unbindGroup(uint8_t number) {
    int32_t result;
    {
        std::lock_guard<std::mutex> g(lock);
        Scenario::Group* gr = findGroup(number);
        if (!gr) return -1;
        result = gr->unbindResult;
        if (result < 0) return result;
        gr->flags = kFreeFlags;
        gr->bound = Scenario::Binding{};
    }
    announceGroup(number);
    return result;
}

// The first parse only finds the number and rejects bad fields before the shared list is touched.
// The second applies the same fields to the stored record, so fields not named keep their values:
// "number=3 nickname=x" on group 3 changes only the nickname. A new record starts from a default
// Group.
bool HubState::updateGroup(const std::string& fields, std::string* error) {
    Scenario::Group parsed;
    if (!Scenario::applyGroupFields(fields, &parsed, error)) return false;
    {
        std::lock_guard<std::mutex> g(lock);
        Scenario::Group* gr = findGroup(parsed.number);
        if (!gr) {
            groups_.push_back(Scenario::Group{});
            gr = &groups_.back();
        }
        if (!Scenario::applyGroupFields(fields, gr, error)) return false;
    }
    announceGroup(parsed.number);
    return true;
}

bool HubState::updateDevice(const std::string& fields, std::string* error) {
    Scenario::Device parsed;
    if (!Scenario::applyDeviceFields(fields, &parsed, error)) return false;
    {
        std::lock_guard<std::mutex> g(lock);
        Scenario::Device* d = findDevice(parsed.address);
        if (!d) {
            devices_.push_back(Scenario::Device{});
            d = &devices_.back();
        }
        if (!Scenario::applyDeviceFields(fields, d, error)) return false;
    }
    announceDevice(parsed.address);
    return true;
}

// Tokens count up from 1 and are never reused; removing an unknown token does nothing.
int HubState::addListener(Listener listener) {
    std::lock_guard<std::mutex> g(lock);
    listeners_.emplace_back(nextToken, std::move(listener));
    return nextToken++;
}

void HubState::removeListener(int token) {
    std::lock_guard<std::mutex> g(lock);
    listeners_.remove_if([token](const auto& l) { return l.first == token; });
}

void HubState::announceGroup(uint8_t number) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& entry : listeners_) entry.second.groupChanged(number);
}

void HubState::announceDevice(uint32_t address) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& entry : listeners_) entry.second.deviceChanged(address);
}
