#pragma once
// The descriptors of the stand-in hub's simulated USB devices, laid out byte for
// byte as the USB standard gives them, so that the USB stack above the driver
// meets what a real device would present:
//
//   full   a full-speed device (bcdUSB 2.00, endpoint 0 of 64 bytes)
//   high   the same device at high speed, with its device qualifier and its
//          other-speed configuration (the full-speed sizes)
//   super  a super-speed device (bcdUSB 3.20, endpoint 0 of 512 bytes), with a
//          BOS and a companion after every endpoint
//
// full and high: configuration 1 with interface 0 (vendor class): bulk OUT 0x01,
// bulk IN 0x81 (the loopback pair; 64 bytes at full speed, 512 at high speed) and
// interrupt IN 0x82 (8 bytes, every 8 ms); interface 1: alternate 0 without
// endpoints (isochronous bandwidth is never part of a default setting) and
// alternate 1 with isochronous OUT 0x03 and IN 0x83 (192 bytes, every 1 ms).
// super: configuration 1 with interface 0: bulk OUT 0x01 and bulk IN 0x81 of 1024
// bytes, bursts of 16, no streams.
//
// Strings: 0 the language list (0x0409), 1 the vendor, 2 the product, 3 the serial
// number (absent, and iSerialNumber 0, when the device has none).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct UsbDescriptors {
    enum class Speed : uint8_t { Low = 0, Full = 1, High = 2, Super = 3 };

    struct Endpoint {
        uint8_t address = 0;
        uint8_t type = 0;  // bmAttributes & 3: 1 isochronous, 2 bulk, 3 interrupt
        uint16_t maxPacket = 0;
        uint32_t intervalUs = 0;  // the service interval, for interrupt and isochronous
    };

    Speed speed = Speed::Full;
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;       // with its interfaces and endpoints
    std::vector<uint8_t> qualifier;           // empty: the device stalls the request
    std::vector<uint8_t> otherSpeedConfiguration;  // empty: likewise
    std::vector<uint8_t> bos;                 // empty: likewise
    std::map<uint8_t, std::vector<uint8_t>> strings;
    std::vector<Endpoint> endpoints;          // the operating speed's, endpoint 0 not among them

    // The kind names of the scenario ("full", "high", "super"); false for any other.
    static bool parseKind(const std::string& kind, Speed* speed);
    static UsbDescriptors build(Speed speed, uint16_t vendorId, uint16_t productId, const std::string& vendor,
                                const std::string& product, const std::string& serial);

    const Endpoint* endpoint(uint8_t address) const;
};
