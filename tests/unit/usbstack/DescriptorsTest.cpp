// The descriptors as the stack reads them: a well-formed device's descriptors give
// their fields and active endpoints, and each fault a real USB core refuses is
// refused with its reason, whatever bytes the device sends.

#include <gtest/gtest.h>

#include <functional>

#include "driver/usbstack/Descriptors.h"

using namespace usbstack;

namespace {

// The device descriptor the tests start from. As the first test expects, idVendor 0x1234 and
// idProduct 0x5678 sit low byte first at bytes 8 to 11. TheDeviceDescriptorIsCheckedForItsSpeed
// edits bytes 3, 7 and 17 of copies of it.
const Bytes kDevice = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};

// Interface 0: a bulk pair and an interrupt IN endpoint, a class descriptor between.
// Interface 1: no endpoints in alternate setting 0, an isochronous pair in setting 1.
Bytes highSpeedConfig() {
    Bytes b = {9, 2, 0, 0, 2, 1, 0, 0x80, 50,
               9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
               5, 0x24, 1, 2, 3,
               7, 5, 0x81, 2, 0x00, 0x02, 0,
               7, 5, 0x02, 2, 0x00, 0x02, 0,
               7, 5, 0x83, 3, 8, 0, 4,
               9, 4, 1, 0, 0, 0xFF, 0, 0, 0,
               9, 4, 1, 1, 2, 0xFF, 0, 0, 0,
               7, 5, 0x84, 1, 192, 0, 1,
               7, 5, 0x05, 1, 192, 0, 1};
    // The total length is set from the vector's size, 76 bytes here, so the table need not be
    // recounted by hand. Only the low byte is written, which works while the table stays under 256
    // bytes.
    b[2] = uint8_t(b.size());
    return b;
}

// One interface with a bulk IN endpoint and a bulk OUT endpoint, each followed by a six-byte
// companion. The first companion carries 15 and 4, which the first test reads back.
Bytes superSpeedConfig() {
    Bytes b = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
               9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
               7, 5, 0x81, 2, 0x00, 0x04, 0,
               6, 48, 15, 4, 0, 0,
               7, 5, 0x02, 2, 0x00, 0x04, 0,
               6, 48, 0, 0, 0, 0};
    // 9 + 9 + 7 + 6 + 7 + 6 gives a total length of 44 bytes.
    b[2] = uint8_t(b.size());
    return b;
}

}  // namespace

TEST(Descriptors, AWellFormedDeviceGivesItsFieldsAndTheEndpointsOfSettingZero) {
    std::string why;
    // The first eight bytes are enough to learn the control endpoint's packet size, here 64.
    EXPECT_EQ(parseMaxPacket0(Bytes(kDevice.begin(), kDevice.begin() + 8), Speed::High, &why), 64) << why;
    const auto d = parseDeviceDescriptor(kDevice, Speed::High, &why);
    ASSERT_TRUE(d) << why;
    EXPECT_EQ(d->idVendor, 0x1234);
    EXPECT_EQ(d->idProduct, 0x5678);
    EXPECT_EQ(d->bcdUSB, 0x0200);
    EXPECT_EQ(d->iSerialNumber, 3);

    const Bytes config = highSpeedConfig();
    // From the 9-byte head alone, parseConfigurationHead gives the total length, 76. A caller
    // needs that length before it can ask for the whole configuration.
    EXPECT_EQ(parseConfigurationHead(Bytes(config.begin(), config.begin() + 9), &why), config.size());
    const auto c = parseConfiguration(config, Speed::High, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->bConfigurationValue, 1);
    // endpoints holds only alternate setting 0 of each interface. The class descriptor between
    // interface 0 and its endpoints is stepped over.
    ASSERT_EQ(c->endpoints.size(), 3u);  // the isochronous pair is in setting 1
    EXPECT_EQ(c->endpoints[0].address(), 0x81);
    EXPECT_EQ(c->endpoints[0].type(), EndpointType::Bulk);
    EXPECT_EQ(c->endpoints[0].maxPacketSize(), 512);
    EXPECT_EQ(c->endpoints[1].address(), 0x02);
    EXPECT_FALSE(c->endpoints[1].in());
    EXPECT_EQ(c->endpoints[2].type(), EndpointType::Interrupt);
    EXPECT_EQ(c->endpoints[2].interval(), 4);
    EXPECT_FALSE(c->endpoints[2].companion);
    // Every setting is kept, the ones without endpoints too, for a later SET_INTERFACE.
    ASSERT_EQ(c->settings.size(), 3u);
    // setting(interface, alternate) returns a kept setting, or null when there is none, as for
    // alternate 2 and for interface 2 below.
    ASSERT_TRUE(c->setting(1, 0));
    EXPECT_TRUE(c->setting(1, 0)->endpoints.empty());
    const InterfaceSetting* iso = c->setting(1, 1);
    ASSERT_TRUE(iso);
    ASSERT_EQ(iso->endpoints.size(), 2u);
    EXPECT_EQ(iso->endpoints[0].address(), 0x84);
    EXPECT_EQ(iso->endpoints[0].type(), EndpointType::Isochronous);
    EXPECT_EQ(iso->endpoints[1].interfaceNumber, 1);
    EXPECT_EQ(iso->endpoints[1].alternateSetting, 1);
    EXPECT_FALSE(c->setting(1, 2));
    EXPECT_FALSE(c->setting(2, 0));

    const auto s = parseConfiguration(superSpeedConfig(), Speed::Super, &why);
    ASSERT_TRUE(s) << why;
    ASSERT_EQ(s->endpoints.size(), 2u);
    ASSERT_TRUE(s->endpoints[0].companion);
    EXPECT_EQ((*s->endpoints[0].companion)[2], 15);  // bMaxBurst
    EXPECT_EQ((*s->endpoints[0].companion)[3], 4);   // streams
    // At super speed, byte 3 holds 3 and byte 7 holds an exponent: 9 gives 512.
    EXPECT_EQ(parseMaxPacket0({18, 1, 0, 3, 0, 0, 0, 9}, Speed::Super, &why), 512) << why;
}

TEST(Descriptors, RefusesWhatARealHostRefuses) {
    using Edit = std::function<void(Bytes&)>;
    struct Case {
        const char* name;
        Speed speed;
        bool super;  // start from the super-speed configuration
        Edit edit;
        const char* why;
    };
    // at(i, v) makes an edit that writes one byte. In highSpeedConfig's 76 bytes, the interfaces
    // start at 9, 44 and 53 and the endpoints at 23, 30, 37, 62 and 69. So at(43, 17) changes the
    // interrupt endpoint's interval and at(71, 0x84) changes the last endpoint's address. In
    // superSpeedConfig, the first endpoint starts at 18 and its companion at 25.
    auto at = [](size_t i, uint8_t v) { return [i, v](Bytes& b) { b[i] = v; }; };
    // Edits that add or remove bytes adjust byte 2 to match, except the case that tests exactly
    // that mismatch. The full-speed and low-speed cases leave the bytes alone: the same bulk
    // endpoints are refused only because of the speed given.
    const Case cases[] = {
        {"total length beyond the bytes", Speed::High, false, at(2, 200), "wTotalLength"},
        {"bytes beyond the total length", Speed::High, false, [](Bytes& b) { b.push_back(0); }, "wTotalLength"},
        {"a descriptor of length 0", Speed::High, false, at(18, 0), "runs past"},
        {"a descriptor running past the end", Speed::High, false, [](Bytes& b) { b[b.size() - 7] = 9; }, "runs past"},
        {"an endpoint shorter than 7 bytes", Speed::High, false, [](Bytes& b) { b[23] = 6; b.erase(b.begin() + 29); b[2]--; }, "shorter than 7"},
        {"an interface announcing an endpoint too many", Speed::High, false, at(13, 4), "fewer endpoints"},
        {"an endpoint beyond those announced", Speed::High, false, at(13, 2), "outside an interface"},
        {"high-speed bulk of 64 bytes", Speed::High, false, [](Bytes& b) { b[27] = 64; b[28] = 0; }, "not 512"},
        {"full-speed bulk of 512 bytes", Speed::Full, false, [](Bytes&) {}, "not 8/16/32/64"},
        {"bulk on a low-speed device", Speed::Low, false, [](Bytes&) {}, "low-speed"},
        {"interrupt interval 0", Speed::High, false, at(43, 0), "interval 0"},
        {"high-speed interrupt interval 17", Speed::High, false, at(43, 17), "above 16"},
        {"endpoint number 0", Speed::High, false, at(25, 0x80), "endpoint number 0"},
        {"the same endpoint twice", Speed::High, false, at(32, 0x81), "twice"},
        {"the same endpoint twice in an alternate setting", Speed::High, false, at(71, 0x84), "endpoint 132 twice"},
        {"an alternate setting given twice", Speed::High, false, at(56, 0), "interface 1 alternate setting 0 twice"},
        {"an alternate setting without setting 0", Speed::High, false, at(46, 2), "interface 1 without its alternate setting 0"},
        {"reserved bits in wMaxPacketSize", Speed::High, false, at(42, 0x80), "reserved"},
        {"bNumInterfaces off", Speed::High, false, at(4, 3), "bNumInterfaces"},
        {"bConfigurationValue 0", Speed::High, false, at(5, 0), "bConfigurationValue 0"},
        {"a companion below super speed", Speed::High, false, [](Bytes& b) { b.insert(b.begin() + 30, {6, 48, 0, 0, 0, 0}); b[2] += 6; }, "below super speed"},
        {"super-speed endpoint without companion", Speed::Super, true, [](Bytes& b) { b.erase(b.end() - 6, b.end()); b[2] -= 6; }, "without its companion"},
        {"super-speed bulk of 512 bytes", Speed::Super, true, at(23, 0x02), "not 1024"},
        {"companion burst of 16", Speed::Super, true, at(27, 16), "bMaxBurst"},
        {"companion with 17 streams", Speed::Super, true, at(28, 17), "MaxStreams"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so edits do not carry over between cases.
        Bytes b = c.super ? superSpeedConfig() : highSpeedConfig();
        c.edit(b);
        std::string why;
        // The parse must fail, and its reason must contain the case's fragment.
        EXPECT_FALSE(parseConfiguration(b, c.speed, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(Descriptors, TheDeviceDescriptorIsCheckedForItsSpeed) {
    struct Case {
        const char* name;
        Bytes bytes;
        Speed speed;
        bool ok;
    };
    // superDevice puts 3 in byte 3 and the exponent 9 in byte 7. superAsTwo puts 2 back into byte
    // 3, and noConfigs sets byte 17 to 0.
    Bytes superDevice = kDevice;
    superDevice[3] = 3;
    superDevice[7] = 9;
    Bytes noConfigs = kDevice;
    noConfigs[17] = 0;
    Bytes superAsTwo = superDevice;
    superAsTwo[3] = 2;
    // kDevice, with 64, is accepted at full and high speed but refused at low and at super speed.
    const Case cases[] = {
        {"high speed with 64", kDevice, Speed::High, true},
        {"full speed with 64", kDevice, Speed::Full, true},
        {"low speed with 64", kDevice, Speed::Low, false},
        {"super speed with exponent 9", superDevice, Speed::Super, true},
        {"super speed with 64", kDevice, Speed::Super, false},
        {"super speed claiming USB 2", superAsTwo, Speed::Super, false},
        {"17 bytes", Bytes(kDevice.begin(), kDevice.end() - 1), Speed::High, false},
        {"not a device descriptor", Bytes{18, 2, 0, 2, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Speed::High, false},
        {"no configurations", noConfigs, Speed::High, false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(parseDeviceDescriptor(c.bytes, c.speed, &why).has_value(), c.ok) << c.name << ": " << why;
    }
    std::string why;
    // Seven bytes are too few to read the packet size. At high speed, 32 is refused where 64 was
    // accepted.
    EXPECT_FALSE(parseMaxPacket0({18, 1, 0, 2, 0, 0, 0}, Speed::High, &why));
    EXPECT_FALSE(parseMaxPacket0({18, 1, 0, 2, 0, 0, 0, 32}, Speed::High, &why));
}

TEST(Descriptors, TheBosIsWalkedToItsEnd) {
    // A 5-byte head stating a total of 22 and two capabilities, followed by capabilities of 7 and
    // 10 bytes: 5 + 7 + 10 = 22.
    const Bytes good = {5, 15, 22, 0, 2, 7, 16, 2, 2, 0, 0, 0, 10, 16, 3, 0, 14, 0, 1, 10, 0xFF, 0x07};
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    // countOff claims three capabilities. capOverrun makes the second capability 11 bytes, so it
    // ends at 23, past the stated 22. short_ holds 21 bytes against its stated 22.
    Bytes countOff = good;
    countOff[4] = 3;
    Bytes capOverrun = good;
    capOverrun[12] = 11;
    Bytes short_ = good;
    short_.pop_back();
    const Case cases[] = {
        {"two capabilities", good, true},
        {"announces three", countOff, false},
        {"a capability past the end", capOverrun, false},
        {"shorter than its total", short_, false},
        {"head only", Bytes(good.begin(), good.begin() + 4), false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(checkBos(c.bytes, &why), c.ok) << c.name << ": " << why;
    }
}
