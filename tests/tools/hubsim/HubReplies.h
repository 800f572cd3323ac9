#pragma once
// The messages the stand-in hub builds, laid out as the manager reads them: the
// login answer, group and device records, and the answers to bind, unbind and
// power requests. Each returns a whole message; the caller owns it.

#include <array>
#include <string>

#include "manager/hublink/transport/HubMessage.h"
#include "tests/tools/hubsim/Scenario.h"

class HubReplies {
public:
    using Uuid = std::array<uint8_t, 16>;

    // Offset of the hub's serial number in a bind answer (type 42); the driver
    // relay's port pinning reads it there.
    static constexpr size_t kBindAnswerSerialOffset = 65847;
    static constexpr uint32_t kBindAnswerPayload = 65878;

    static HubMessagePtr loginAnswer(const Scenario::Hub& hub, const Uuid& sessionUuid);
    static HubMessagePtr groupInfo(const Scenario::Group& group);
    static HubMessagePtr deviceInfo(const Scenario::Device& device);
    // speed: the device record's speed byte (offset 37): 0 low, 1 full, 2 high, 3 super.
    static HubMessagePtr deviceBindAnswer(uint32_t address, int32_t result, const std::string& hubSerial,
                                          uint8_t speed);
    static HubMessagePtr deviceUnbindAnswer(uint32_t address, int32_t result);
    static HubMessagePtr groupBindAnswer(uint8_t group, int32_t result);
    static HubMessagePtr groupUnbindAnswer(uint8_t group, int32_t result);
    static HubMessagePtr resultAnswer(uint8_t type, uint32_t address, int32_t result);
    static HubMessagePtr empty(uint8_t type);
    // The answer to a bulk or interrupt transfer (type 21): a BulkInterruptAck (type
    // 22) with the request's id, class and address; for an IN endpoint the result
    // is the requested length and that many bytes of fixed-seed noise follow it,
    // for OUT the result is the number of OUT bytes the request carried. Null for a
    // request too short for its fields or asking for more than a frame holds
    // (*why says which).
    static HubMessagePtr bulkAnswer(const HubMessage& request, std::string* why);
};
