#pragma once
// USB descriptors as the stack reads them from a device: the device descriptor
// (also its first 8 bytes, read before the address is set), the configuration
// with its interfaces, endpoints and super-speed companions, and the BOS. Every
// parser is a pure function of the bytes: it checks each length against the
// bytes given and against the USB standard's rules for the device's speed, as a
// real USB core does before it configures anything, and names the first fault.
//
// Also the standard requests the stack sends on the default endpoint.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbstack {

using Bytes = std::vector<uint8_t>;

enum class Speed : uint8_t { Low = 0, Full = 1, High = 2, Super = 3 };
const char* speedName(Speed speed);

namespace desc {
constexpr uint8_t kDevice = 1;
constexpr uint8_t kConfiguration = 2;
constexpr uint8_t kString = 3;
constexpr uint8_t kInterface = 4;
constexpr uint8_t kEndpoint = 5;
constexpr uint8_t kBos = 15;
constexpr uint8_t kDeviceCapability = 16;
constexpr uint8_t kSuperSpeedCompanion = 48;
}  // namespace desc

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
const char* endpointTypeName(EndpointType type);

struct DeviceDescriptor {
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0, bDeviceSubClass = 0, bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
    uint8_t iManufacturer = 0, iProduct = 0, iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;
};

struct EndpointInfo {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    std::array<uint8_t, 7> descriptor{};                 // the endpoint descriptor as the device gave it
    std::optional<std::array<uint8_t, 6>> companion;  // super speed only
    uint8_t address() const { return descriptor[2]; }
    EndpointType type() const { return EndpointType(descriptor[3] & 3); }
    bool in() const { return (descriptor[2] & 0x80) != 0; }
    uint16_t maxPacketSize() const { return uint16_t(descriptor[4] | descriptor[5] << 8); }
    uint8_t interval() const { return descriptor[6]; }
};

// One interface descriptor of a configuration and the endpoints under it.
struct InterfaceSetting {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    std::vector<EndpointInfo> endpoints;
    // Every interface and alternate setting, in the order of the descriptors.
    std::vector<InterfaceSetting> settings;
    const InterfaceSetting* setting(uint8_t interfaceNumber, uint8_t alternateSetting) const;
};

struct ConfigurationInfo {
    uint8_t bConfigurationValue = 0;
    uint16_t wTotalLength = 0;
    uint8_t bNumInterfaces = 0;
    uint8_t bmAttributes = 0;
    uint8_t bMaxPower = 0;
    // The endpoints of every interface's alternate setting 0: the ones a
    // SET_CONFIGURATION makes active.
    std::vector<EndpointInfo> endpoints;
    // Every interface and alternate setting, in the order of the descriptors.
    std::vector<InterfaceSetting> settings;
    const InterfaceSetting* setting(uint8_t interfaceNumber, uint8_t alternateSetting) const;
};

// The maximum packet size of endpoint 0 before the device has told its own.
uint16_t defaultMaxPacket0(Speed speed);

// The first 8 bytes of the device descriptor: bMaxPacketSize0 as a packet size
// (super speed gives it as a power of two), checked for the speed.
std::optional<uint16_t> parseMaxPacket0(const Bytes& bytes, Speed speed, std::string* why);
std::optional<DeviceDescriptor> parseDeviceDescriptor(const Bytes& bytes, Speed speed, std::string* why);
// The 9-byte head of a configuration descriptor: its wTotalLength.
std::optional<uint16_t> parseConfigurationHead(const Bytes& bytes, std::string* why);
std::optional<ConfigurationInfo> parseConfiguration(const Bytes& bytes, Speed speed, std::string* why);
// The 5-byte head of the BOS descriptor: its wTotalLength.
std::optional<uint16_t> parseBosHead(const Bytes& bytes, std::string* why);
// The whole BOS: its capabilities walked and counted.
bool checkBos(const Bytes& bytes, std::string* why);

// A setup packet, the 8 bytes of a control transfer's first stage.
struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::array<uint8_t, 8> bytes() const;
    static SetupPacket fromBytes(const uint8_t* b);
    bool in() const { return (bmRequestType & 0x80) != 0; }
};

SetupPacket getDescriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t languageId = 0);
SetupPacket setConfiguration(uint8_t value);

}  // namespace usbstack
