/*
 * Checks the bytes of USB descriptors against the standard's rules for the device's speed and
 * turns them into structs. The device and configuration head checks need only the first 8 or 9
 * bytes, so bMaxPacketSize0 or wTotalLength can be learned from a partial read; the full parsers
 * repeat those checks on the whole descriptor. parseConfiguration walks the configuration's
 * descriptors once, building interface settings, attaching each super-speed companion to the
 * endpoint just before it, and finally collecting the endpoints of all alternate settings 0.
 * checkBos validates only framing and counts, and the setup helpers build the standard
 * GET_DESCRIPTOR and SET_CONFIGURATION requests.
 */
#include "driver/usbstack/Descriptors.h"

#include <algorithm>

namespace usbstack {
namespace {

// Little-endian, as all multi-byte descriptor fields are.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

template <typename T>
std::optional<T> fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
}

bool oneOf(uint16_t v, std::initializer_list<uint16_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// The maximum packet size and interval rules of the USB standard, per speed and
// endpoint type. Returns an empty text when the endpoint is acceptable.
std::string endpointFault(const EndpointInfo& ep, Speed speed) {
    // wMaxPacketSize packs the size in bits 0-10 and additional transactions in bits 11-12: 0x1400
    // is 1024 bytes with 2 extra, three transactions per microframe.
    const uint16_t raw = ep.maxPacketSize();
    const uint16_t size = raw & 0x7FF;
    const unsigned extra = (raw >> 11) & 3;  // additional transactions per microframe (high speed)
    if (raw & 0xC000) return "reserved bits set in wMaxPacketSize";
    // Endpoint 0 is the default control endpoint and never appears in a configuration; bits 4-6 of
    // the address are reserved, and bit 7 gives the direction.
    if ((ep.address() & 0x0F) == 0) return "endpoint number 0 outside the default endpoint";
    if (ep.address() & 0x70) return "reserved bits set in bEndpointAddress";
    // Only high-speed interrupt and isochronous endpoints may add transactions; an extra count of
    // 3 is refused for every type.
    if (extra && (speed != Speed::High || ep.type() == EndpointType::Bulk || ep.type() == EndpointType::Control))
        return "additional transactions on an endpoint that cannot have them";
    if (extra == 3) return "additional transactions 3 is reserved";
    switch (ep.type()) {
        case EndpointType::Control:
            // Any endpoint descriptor of control type is refused.
            return "a control endpoint besides the default one";
        case EndpointType::Bulk:
            if (speed == Speed::Low) return "bulk endpoint on a low-speed device";
            // Bulk sizes are fixed per speed except at full speed, which allows four powers of
            // two.
            if (speed == Speed::Full && !oneOf(size, {8, 16, 32, 64})) return "full-speed bulk packet size not 8/16/32/64";
            if (speed == Speed::High && size != 512) return "high-speed bulk packet size not 512";
            if (speed == Speed::Super && size != 1024) return "super-speed bulk packet size not 1024";
            return {};
        case EndpointType::Interrupt: {
            // Interrupt limits grow from 8 bytes at low speed to 64 at full and 1024 above; the
            // interval must be nonzero, and at high and super speed it is an exponent, so at most
            // 16.
            const uint16_t limit = speed == Speed::Low ? 8 : speed == Speed::Full ? 64 : 1024;
            if (size == 0 || size > limit) return "interrupt packet size out of range";
            if (ep.interval() == 0) return "interrupt interval 0";
            if ((speed == Speed::High || speed == Speed::Super) && ep.interval() > 16) return "interrupt interval above 16";
            return {};
        }
        case EndpointType::Isochronous: {
            if (speed == Speed::Low) return "isochronous endpoint on a low-speed device";
            // An isochronous packet may be 0 bytes; full speed allows up to 1023, faster speeds
            // 1024, and the interval must be 1-16 at every speed.
            const uint16_t limit = speed == Speed::Full ? 1023 : 1024;
            if (size > limit) return "isochronous packet size out of range";
            if (ep.interval() == 0 || ep.interval() > 16) return "isochronous interval outside 1-16";
            return {};
        }
    }
    // Reached only for a type value outside the enumeration, which is accepted.
    return {};
}

// Requires ep.companion to hold a value: the six companion bytes with bLength already set to 6.
std::string companionFault(const EndpointInfo& ep) {
    const auto& c = *ep.companion;
    const uint8_t maxBurst = c[2];
    const uint8_t attributes = c[3];
    if (maxBurst > 15) return "companion bMaxBurst above 15";
    // The low five bits of bmAttributes hold MaxStreams for bulk endpoints, the low two bits Mult
    // for isochronous ones.
    if (ep.type() == EndpointType::Bulk && (attributes & 0x1F) > 16) return "companion MaxStreams above 16";
    if (ep.type() == EndpointType::Isochronous && (attributes & 3) > 2) return "companion Mult above 2";
    // Compares the whole wMaxPacketSize, so a bursting endpoint must declare exactly 1024 with no
    // extra-transaction bits.
    if (maxBurst && ep.maxPacketSize() != 1024) return "a burst on an endpoint whose packets are not 1024 bytes";
    return {};
}

}  // namespace

// parseListing matches these names back to speeds, so each must stay distinct; "?" is only for
// values outside the enumeration.
const char* speedName(Speed speed) {
    switch (speed) {
        case Speed::Low: return "low";
        case Speed::Full: return "full";
        case Speed::High: return "high";
        case Speed::Super: return "super";
    }
    return "?";
}

const char* endpointTypeName(EndpointType type) {
    switch (type) {
        case EndpointType::Control: return "control";
        case EndpointType::Isochronous: return "isochronous";
        case EndpointType::Bulk: return "bulk";
        case EndpointType::Interrupt: return "interrupt";
    }
    return "?";
}

// The endpoint-0 packet size each speed starts from; at full speed the device descriptor may
// report a smaller one, which parseMaxPacket0 accepts.
uint16_t defaultMaxPacket0(Speed speed) {
    switch (speed) {
        case Speed::Low: return 8;
        case Speed::Full: return 64;
        case Speed::High: return 64;
        case Speed::Super: return 512;
    }
    return 8;
}

std::optional<uint16_t> parseMaxPacket0(const Bytes& b, Speed speed, std::string* why) {
    // Eight bytes suffice, as bMaxPacketSize0 is byte 7; bLength must still claim the full 18.
    if (b.size() < 8) return fail<uint16_t>(why, "device descriptor head of " + std::to_string(b.size()) + " bytes, need 8");
    if (b[0] < 18 || b[1] != desc::kDevice) return fail<uint16_t>(why, "not a device descriptor");
    const uint8_t m = b[7];
    // At super speed the field is an exponent: 9 means 2^9 = 512 bytes, and nothing else is
    // accepted. Below super speed the byte is the size itself.
    if (speed == Speed::Super) {
        if (m != 9) return fail<uint16_t>(why, "super-speed bMaxPacketSize0 not 9 (512 bytes)");
        return uint16_t(512);
    }
    if (speed == Speed::Low && m != 8) return fail<uint16_t>(why, "low-speed bMaxPacketSize0 not 8");
    if (speed == Speed::Full && !oneOf(m, {8, 16, 32, 64})) return fail<uint16_t>(why, "full-speed bMaxPacketSize0 not 8/16/32/64");
    if (speed == Speed::High && m != 64) return fail<uint16_t>(why, "high-speed bMaxPacketSize0 not 64");
    return uint16_t(m);
}

std::optional<DeviceDescriptor> parseDeviceDescriptor(const Bytes& b, Speed speed, std::string* why) {
    // Needs all 18 bytes; any beyond them are ignored. parseMaxPacket0 repeats the head and speed
    // checks and sets why itself.
    if (b.size() < 18) return fail<DeviceDescriptor>(why, "device descriptor of " + std::to_string(b.size()) + " bytes, need 18");
    if (!parseMaxPacket0(b, speed, why)) return std::nullopt;
    DeviceDescriptor d;
    d.bcdUSB = le16(&b[2]);
    d.bDeviceClass = b[4];
    d.bDeviceSubClass = b[5];
    d.bDeviceProtocol = b[6];
    // Kept as the raw byte, so at super speed it holds 9, not 512.
    d.bMaxPacketSize0 = b[7];
    d.idVendor = le16(&b[8]);
    d.idProduct = le16(&b[10]);
    d.bcdDevice = le16(&b[12]);
    d.iManufacturer = b[14];
    d.iProduct = b[15];
    d.iSerialNumber = b[16];
    d.bNumConfigurations = b[17];
    if (d.bNumConfigurations == 0) return fail<DeviceDescriptor>(why, "no configurations");
    // bcdUSB is binary-coded decimal, 0x0300 being version 3.0, so comparing it as a number orders
    // versions.
    if (speed == Speed::Super && d.bcdUSB < 0x0300) return fail<DeviceDescriptor>(why, "super-speed device with bcdUSB below 3.0");
    return d;
}

std::optional<uint16_t> parseConfigurationHead(const Bytes& b, std::string* why) {
    if (b.size() < 9) return fail<uint16_t>(why, "configuration head of " + std::to_string(b.size()) + " bytes, need 9");
    // bLength may exceed 9; the walk below starts after however many bytes it claims.
    if (b[0] < 9 || b[1] != desc::kConfiguration) return fail<uint16_t>(why, "not a configuration descriptor");
    const uint16_t total = le16(&b[2]);
    // wTotalLength covers the whole configuration, so it can never be shorter than its own head.
    if (total < b[0]) return fail<uint16_t>(why, "wTotalLength " + std::to_string(total) + " below the descriptor's own length");
    return total;
}

std::optional<ConfigurationInfo> parseConfiguration(const Bytes& b, Speed speed, std::string* why) {
    const auto total = parseConfigurationHead(b, why);
    if (!total) return std::nullopt;
    // The buffer must be exactly wTotalLength bytes: a short read and trailing bytes are both
    // refused.
    if (b.size() != *total)
        return fail<ConfigurationInfo>(why, "configuration of " + std::to_string(b.size()) + " bytes, wTotalLength " +
                                                std::to_string(*total));
    ConfigurationInfo c;
    c.wTotalLength = *total;
    c.bNumInterfaces = b[4];
    c.bConfigurationValue = b[5];
    // Byte 6, the configuration's string index, is not kept.
    c.bmAttributes = b[7];
    c.bMaxPower = b[8];
    if (c.bConfigurationValue == 0) return fail<ConfigurationInfo>(why, "bConfigurationValue 0");

    std::vector<uint8_t> interfaces;  // numbers seen with alternate setting 0
    unsigned endpointsLeft = 0;       // of the current setting, still to come
    // Set after each super-speed endpoint and cleared by its companion; while set, only a
    // companion may come next.
    EndpointInfo* waitingCompanion = nullptr;
    for (size_t at = b[0]; at < b.size();) {
        const uint8_t len = b[at];
        // A length below 2 would never advance past the type byte, and one beyond the remaining
        // bytes would read past the end; at < b.size() keeps the subtraction from wrapping.
        if (len < 2 || len > b.size() - at)
            return fail<ConfigurationInfo>(why, "descriptor at offset " + std::to_string(at) + " of length " +
                                                    std::to_string(len) + " runs past the configuration");
        const uint8_t type = b[at + 1];
        if (waitingCompanion && type != desc::kSuperSpeedCompanion)
            return fail<ConfigurationInfo>(why, "super-speed endpoint without its companion");
        if (type == desc::kInterface) {
            if (len < 9) return fail<ConfigurationInfo>(why, "interface descriptor shorter than 9 bytes");
            // The previous setting must have received all the endpoints it announced before
            // another begins.
            if (endpointsLeft) return fail<ConfigurationInfo>(why, "interface with fewer endpoints than it announced");
            InterfaceSetting setting;
            setting.interfaceNumber = b[at + 2];
            setting.alternateSetting = b[at + 3];
            endpointsLeft = b[at + 4];
            if (c.setting(setting.interfaceNumber, setting.alternateSetting))
                return fail<ConfigurationInfo>(why, "interface " + std::to_string(setting.interfaceNumber) +
                                                        " alternate setting " +
                                                        std::to_string(setting.alternateSetting) + " twice");
            // Only alternate settings 0 count towards bNumInterfaces, so each interface is counted
            // once however many settings it has.
            if (setting.alternateSetting == 0) interfaces.push_back(setting.interfaceNumber);
            c.settings.push_back(std::move(setting));
        } else if (type == desc::kEndpoint) {
            if (len < 7) return fail<ConfigurationInfo>(why, "endpoint descriptor shorter than 7 bytes");
            if (c.settings.empty() || endpointsLeft == 0)
                return fail<ConfigurationInfo>(why, "endpoint outside an interface's announced endpoints");
            --endpointsLeft;
            InterfaceSetting& setting = c.settings.back();
            EndpointInfo ep;
            ep.interfaceNumber = setting.interfaceNumber;
            ep.alternateSetting = setting.alternateSetting;
            std::copy_n(&b[at], 7, ep.descriptor.begin());
            // Longer endpoint descriptors are cut to the standard 7 bytes, and bLength is set to
            // match.
            ep.descriptor[0] = 7;
            if (const std::string fault = endpointFault(ep, speed); !fault.empty())
                return fail<ConfigurationInfo>(why, "endpoint " + std::to_string(ep.address()) + ": " + fault);
            // Within one setting an address is used once; the default settings of
            // all interfaces are active together, so they share one address space.
            auto clash = [&](const InterfaceSetting& other) {
                // So 0x81 may appear in both setting 0 and setting 1 of one interface, but not in
                // setting 0 of two interfaces, nor twice within one setting.
                const bool together = &other == &setting || (other.alternateSetting == 0 && setting.alternateSetting == 0);
                return together && std::any_of(other.endpoints.begin(), other.endpoints.end(),
                                               [&](const EndpointInfo& e) { return e.address() == ep.address(); });
            };
            if (std::any_of(c.settings.begin(), c.settings.end(), clash))
                return fail<ConfigurationInfo>(why, "endpoint " + std::to_string(ep.address()) + " twice");
            setting.endpoints.push_back(ep);
            // The companion follows at once, before any other interface descriptor,
            // so the pointer stays valid until it is filled.
            if (speed == Speed::Super) waitingCompanion = &setting.endpoints.back();
        } else if (type == desc::kSuperSpeedCompanion) {
            if (len < 6) return fail<ConfigurationInfo>(why, "companion descriptor shorter than 6 bytes");
            if (speed != Speed::Super) return fail<ConfigurationInfo>(why, "companion descriptor below super speed");
            // A companion with no endpoint waiting for it, such as a second one in a row, is
            // skipped without error.
            if (waitingCompanion) {
                std::array<uint8_t, 6> comp{};
                std::copy_n(&b[at], 6, comp.begin());
                // Only the standard 6 bytes are copied, so bLength is set to match.
                comp[0] = 6;
                waitingCompanion->companion = comp;
                if (const std::string fault = companionFault(*waitingCompanion); !fault.empty())
                    return fail<ConfigurationInfo>(why, "endpoint " + std::to_string(waitingCompanion->address()) +
                                                            ": " + fault);
                waitingCompanion = nullptr;
            }
        } else if (type == desc::kConfiguration || type == desc::kDevice) {
            // A nested device or configuration descriptor is refused; any other type falls through
            // to be skipped.
            return fail<ConfigurationInfo>(why, "a device or configuration descriptor inside the configuration");
        }
        // Class and vendor descriptors are the class driver's business: skipped.
        at += len;
    }
    // A super-speed configuration ending with an endpoint still owes its companion.
    if (waitingCompanion) return fail<ConfigurationInfo>(why, "super-speed endpoint without its companion");
    if (endpointsLeft) return fail<ConfigurationInfo>(why, "interface with fewer endpoints than it announced");
    // Interface 0 with settings 0 and 1 plus interface 1 with setting 0 makes two interfaces, so
    // bNumInterfaces must be 2.
    if (interfaces.size() != c.bNumInterfaces)
        return fail<ConfigurationInfo>(why, "bNumInterfaces " + std::to_string(c.bNumInterfaces) + " but " +
                                                std::to_string(interfaces.size()) + " interfaces");
    for (const InterfaceSetting& s : c.settings) {
        // An interface seen only with nonzero settings is refused, whatever order its settings
        // came in.
        if (!c.setting(s.interfaceNumber, 0))
            return fail<ConfigurationInfo>(why, "interface " + std::to_string(s.interfaceNumber) +
                                                    " without its alternate setting 0");
        // c.endpoints gathers the endpoints of every setting 0, in descriptor order: those active
        // once the configuration is selected.
        if (s.alternateSetting == 0) c.endpoints.insert(c.endpoints.end(), s.endpoints.begin(), s.endpoints.end());
    }
    return c;
}

// Linear search returning the first match, or nullptr; the pointer lives in settings and is
// invalidated when that vector grows.
const InterfaceSetting* ConfigurationInfo::setting(uint8_t interfaceNumber, uint8_t alternateSetting) const {
    for (const InterfaceSetting& s : settings)
        if (s.interfaceNumber == interfaceNumber && s.alternateSetting == alternateSetting) return &s;
    return nullptr;
}

std::optional<uint16_t> parseBosHead(const Bytes& b, std::string* why) {
    // Five bytes give bLength, type, wTotalLength and bNumDeviceCaps.
    if (b.size() < 5) return fail<uint16_t>(why, "BOS head of " + std::to_string(b.size()) + " bytes, need 5");
    if (b[0] < 5 || b[1] != desc::kBos) return fail<uint16_t>(why, "not a BOS descriptor");
    const uint16_t total = le16(&b[2]);
    if (total < b[0]) return fail<uint16_t>(why, "BOS wTotalLength below the descriptor's own length");
    return total;
}

bool checkBos(const Bytes& b, std::string* why) {
    const auto total = parseBosHead(b, why);
    if (!total) return false;
    if (b.size() != *total) {
        if (why) *why = "BOS of " + std::to_string(b.size()) + " bytes, wTotalLength " + std::to_string(*total);
        return false;
    }
    unsigned caps = 0;
    // Each capability needs at least bLength, its type and a capability type, 3 bytes; caps counts
    // them as the walk advances.
    for (size_t at = b[0]; at < b.size(); ++caps) {
        const uint8_t len = b[at];
        if (len < 3 || len > b.size() - at || b[at + 1] != desc::kDeviceCapability) {
            if (why) *why = "BOS capability at offset " + std::to_string(at) + " is malformed";
            return false;
        }
        at += len;
    }
    // bNumDeviceCaps at byte 4 must equal the capabilities found; their contents are never
    // inspected.
    if (caps != b[4]) {
        if (why) *why = "bNumDeviceCaps " + std::to_string(b[4]) + " but " + std::to_string(caps) + " capabilities";
        return false;
    }
    return true;
}

// Each 16-bit field goes low byte first: wValue 0x0200 becomes 0x00, 0x02.
std::array<uint8_t, 8> SetupPacket::bytes() const {
    return {bmRequestType, bRequest, uint8_t(wValue), uint8_t(wValue >> 8), uint8_t(wIndex), uint8_t(wIndex >> 8),
            uint8_t(wLength), uint8_t(wLength >> 8)};
}

// Reads eight bytes from b, the inverse of bytes.
SetupPacket SetupPacket::fromBytes(const uint8_t* b) {
    return {b[0], b[1], le16(b + 2), le16(b + 4), le16(b + 6)};
}

SetupPacket getDescriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t languageId) {
    // 0x80 is a standard device-to-host request to the device and 6 is GET_DESCRIPTOR; the type
    // goes in wValue's high byte and the index in its low byte, so type 2 index 0 gives 0x0200,
    // and wIndex carries the language ID used for string descriptors.
    return {0x80, 6, uint16_t(type << 8 | index), languageId, length};
}

// Request 9 is SET_CONFIGURATION, host-to-device with no data stage; the value is
// bConfigurationValue, and 0 would leave the device unconfigured.
SetupPacket setConfiguration(uint8_t value) { return {0x00, 9, value, 0, 0}; }

}  // namespace usbstack
