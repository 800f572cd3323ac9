#include "tests/tools/hubsim/UsbDescriptors.h"

#include <algorithm>

namespace {

constexpr uint8_t kDevice = 1, kConfiguration = 2, kString = 3, kInterface = 4, kEndpoint = 5, kQualifier = 6,
                  kOtherSpeed = 7, kBos = 15, kCapability = 16, kCompanion = 0x30;

void put16(std::vector<uint8_t>& d, uint16_t v) {
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
}

void putInterface(std::vector<uint8_t>& d, uint8_t number, uint8_t alternate, uint8_t endpoints) {
    d.insert(d.end(), {9, kInterface, number, alternate, endpoints, 0xFF, 0, 0, 0});
}

void putEndpoint(std::vector<uint8_t>& d, uint8_t address, uint8_t type, uint16_t maxPacket, uint8_t interval) {
    d.insert(d.end(), {7, kEndpoint, address, type});
    put16(d, maxPacket);
    d.push_back(interval);
}

// A configuration descriptor (type 2, or 7 for the other speed's) with its
// interfaces and endpoints after it; wTotalLength covers them all.
std::vector<uint8_t> configurationOf(uint8_t type, uint8_t interfaces, const std::vector<uint8_t>& body,
                                   uint8_t maxPower) {
    std::vector<uint8_t> d{9, type};
    put16(d, uint16_t(9 + body.size()));
    // Bus powered (bit 7 always set); maxPower in the speed's units.
    d.insert(d.end(), {interfaces, 1, 0, 0x80, maxPower});
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// The loopback device's interfaces at one speed: high-speed sizes and intervals
// when high is set, full-speed ones otherwise.
std::vector<uint8_t> loopbackInterfaces(bool high, std::vector<UsbDescriptors::Endpoint>* endpoints) {
    const uint16_t bulk = high ? 512 : 64;
    // 8 ms and 1 ms: frames of 1 ms at full speed, 2^(bInterval-1) microframes of
    // 125 us at high speed.
    const uint8_t interruptInterval = high ? 7 : 8;
    const uint8_t isoInterval = high ? 4 : 1;
    std::vector<uint8_t> d;
    putInterface(d, 0, 0, 3);
    putEndpoint(d, 0x01, 2, bulk, 0);
    putEndpoint(d, 0x81, 2, bulk, 0);
    putEndpoint(d, 0x82, 3, 8, interruptInterval);
    putInterface(d, 1, 0, 0);
    putInterface(d, 1, 1, 2);
    // Asynchronous isochronous endpoints (bits 2-3 = 01).
    putEndpoint(d, 0x03, 0x05, 192, isoInterval);
    putEndpoint(d, 0x83, 0x05, 192, isoInterval);
    if (endpoints)
        *endpoints = {{0x01, 2, bulk, 0}, {0x81, 2, bulk, 0}, {0x82, 3, 8, 8000}, {0x03, 1, 192, 1000},
                      {0x83, 1, 192, 1000}};
    return d;
}

std::vector<uint8_t> stringDescriptor(const std::string& text) {
    // One UTF-16 code unit per byte of the (ASCII) scenario text, at most 126 of them.
    const size_t units = std::min<size_t>(text.size(), 126);
    std::vector<uint8_t> d{uint8_t(2 + 2 * units), kString};
    for (size_t i = 0; i < units; ++i) put16(d, uint8_t(text[i]));
    return d;
}

}  // namespace

bool UsbDescriptors::parseKind(const std::string& kind, Speed* speed) {
    if (kind == "full") *speed = Speed::Full;
    else if (kind == "high") *speed = Speed::High;
    else if (kind == "super") *speed = Speed::Super;
    else return false;
    return true;
}

const UsbDescriptors::Endpoint* UsbDescriptors::endpoint(uint8_t address) const {
    for (const auto& e : endpoints)
        if (e.address == address) return &e;
    return nullptr;
}

UsbDescriptors UsbDescriptors::build(Speed speed, uint16_t vendorId, uint16_t productId, const std::string& vendor,
                                     const std::string& product, const std::string& serial) {
    UsbDescriptors u;
    u.speed = speed;
    const bool super = speed == Speed::Super;
    const uint8_t serialIndex = serial.empty() ? 0 : 3;
    u.device = {18, kDevice};
    put16(u.device, super ? 0x0320 : 0x0200);
    // Class, subclass and protocol given per interface; endpoint 0's packet size
    // (for super speed the exponent: 2^9 = 512).
    u.device.insert(u.device.end(), {0, 0, 0, uint8_t(super ? 9 : 64)});
    put16(u.device, vendorId);
    put16(u.device, productId);
    put16(u.device, 0x0100);
    u.device.insert(u.device.end(), {1, 2, serialIndex, 1});

    if (super) {
        std::vector<uint8_t> body;
        putInterface(body, 0, 0, 2);
        for (uint8_t address : {uint8_t(0x01), uint8_t(0x81)}) {
            putEndpoint(body, address, 2, 1024, 0);
            // Bursts of 16 packets, no streams; wBytesPerInterval is 0 for bulk.
            body.insert(body.end(), {6, kCompanion, 15, 0, 0, 0});
        }
        u.configuration = configurationOf(kConfiguration, 1, body, 25);  // 25 x 8 mA
        u.endpoints = {{0x01, 2, 1024, 0}, {0x81, 2, 1024, 0}};
        u.bos = {5, kBos, 0, 0, 2};
        // USB 2.0 extension: link power management.
        u.bos.insert(u.bos.end(), {7, kCapability, 2, 0x02, 0, 0, 0});
        // Super-speed capability: full, high and super speed; full speed is the
        // lowest with all functions; U1 exit 10 us, U2 exit 2047 us.
        u.bos.insert(u.bos.end(), {10, kCapability, 3, 0, 0x0E, 0, 1, 10, 0xFF, 0x07});
        u.bos[2] = uint8_t(u.bos.size());
    } else {
        const bool high = speed == Speed::High;
        u.configuration = configurationOf(kConfiguration, 2, loopbackInterfaces(high, &u.endpoints), 50);  // 100 mA
        if (high) {
            // How the device would look at full speed.
            u.qualifier = {10, kQualifier};
            put16(u.qualifier, 0x0200);
            u.qualifier.insert(u.qualifier.end(), {0, 0, 0, 64, 1, 0});
            u.otherSpeedConfiguration = configurationOf(kOtherSpeed, 2, loopbackInterfaces(false, nullptr), 50);
        }
    }
    u.strings[0] = {4, kString, 0x09, 0x04};
    u.strings[1] = stringDescriptor(vendor);
    u.strings[2] = stringDescriptor(product);
    if (serialIndex) u.strings[3] = stringDescriptor(serial);
    return u;
}
