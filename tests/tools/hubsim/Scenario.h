#pragma once
// What the stand-in hub is and does, read from a scenario file:
//
//   # comment
//   [hub]
//   serial = HUBSIM0001
//   name = hubsim              texts (serial, name, model; nickname, vendor, product below)
//                              may be given as hex:<bytes> for blanks and control characters
//   model = hubsim-model
//   interface = eth0
//   version = 2.5.0            major.minor.revision of the login answer
//   build = hubsim-build       build text at the end of the login answer
//   protocol = 8               protocol version byte of the login answer
//   server_error = 0           server error of the login answer
//   login_length = 900         payload length of the login answer (801 or less is short)
//   remote_admin = 0
//   answer_login = 1           0: the login is never answered
//   answer_keepalive = 1       0: keepalive requests (type 12) stay unanswered
//   keepalive_ms = 0           period of the hub's own keepalives (type 14); 0: none
//   keepalive_delay_ms = 0     hold each keepalive answer (type 13) this long, as
//                              a slow link would (at most 600000)
//   power_result = 0           result of port power answers (type 52)
//   answer_bulk = 0            1: bulk and interrupt transfers (type 21) are answered
//                              at once with a BulkInterruptAck (type 22, request id
//                              and class echoed): for an IN endpoint (bit 7 set) the
//                              requested length of fixed-seed noise after the result,
//                              for OUT the result alone, the OUT bytes received
//   log_transfers = 1          0: transfers (type 21) and their answers stay out of
//                              the log (a benchmark's load would fill it and be
//                              slowed by it); every other message is still logged
//   [listen]
//   address = 127.0.0.1        IPv4 listener (port 0: any free port)
//   port = 0
//   address6 = ::1             optional IPv6 listener
//   port6 = 0
//   count = 1                  IPv4 listeners, each on its own free port and each a hub
//                              of its own: the first has the serial above, listener
//                              n (from 2) the serial followed by "-n"
//   tls = 1                    TLS on both listeners, with cert and key (PEM files)
//   cert = /path/hub.crt
//   key = /path/hub.key
//   tls_version = 1.2          the one TLS version offered (1.1, 1.2 or 1.3); default
//                              1.2 and newer
//   ciphers = ECDHE-ECDSA-AES256-SHA   the cipher list of TLS 1.2 and older (with
//                              tls_version 1.2 or 1.1 all that the hub offers)
//   compression_limit = 384    frames longer than this are offered to LZ4
//   [on_connect]
//   send = type=20 address=7 payload=hex:0102ff
//   send = type=21 payload=text:hello           (text without blanks; hex for any bytes)
//   send = type=22 payload=repeat:41:100000     (byte 0x41, 100000 times)
//   send = type=23 payload=random:65536         (fixed-seed noise)
//   send = type=42 payload=hexpad:01000000:65878 (these bytes, then zeros to 65878)
//   [admin]                    the hub's administration (see HubAdmin.h)
//   password = secret          administrator password (UTF-8; empty allowed)
//   document = settings        settings, malformed, nodialog, noscript, throws,
//                              recursion, files or password
//   on_login = 0               1: the start data (type 58) follows the login
//   setting = hubname=Office   a setting that requests read and write (several)
//   [groups]
//   group = number=1 flags=1 portmask=3 nickname=Desk bind_result=1 unbind_result=0
//   [devices]
//   device = address=11234 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Widget group=1 serial=SN1
//   (one line each; further fields: flags, nickname, password, bind_result, ...)
//   device = address=11235 vendor_id=0x1234 product_id=0x0002 vendor=Acme product=Loop serial=LB1 usb=high
//   device = address=11236 vendor_id=0x1234 product_id=0x0003 vendor=Acme product=Fast usb=super
//
// usb= puts a simulated USB device behind the hub (UsbDevice.h, UsbDescriptors.h):
//   full    full speed: bulk loopback 0x01 -> 0x81, interrupt IN 0x82 (a 4-byte
//           counter report every 8 ms), isochronous loopback 0x03 -> 0x83 in
//           interface 1, alternate 1; standard control requests
//   high    the same at high speed (512-byte bulk packets, device qualifier and
//           other-speed configuration)
//   super   super speed: bulk loopback 0x01 -> 0x81 of 1024 bytes with companion
//           descriptors, and a BOS
// The descriptors carry the line's vendor_id, product_id, vendor, product and
// serial. The hub answers the transfers of a bound simulated device (types 16,
// 21, 25, 31, 33, 39, 84) as a hub does, and its bind answer carries the device's
// speed at offset 37 (high speed for devices without usb=). Each answered transfer
// is logged as "usb session=N address=A kind=... endpoint=... length=... result=..."
// (control: "setup=bmRequestType,bRequest,wValue,wIndex,wLength status= length=";
// isochronous: "packets= lengths=" with each packet's actual length). Switches on
// the control socket (HubSim.h): "usb <address> delay <ms>", "usb <address> stall
// <endpoint>", "usb <address> report"; "misbehave close_mid_frame" or stopping
// hubsim unplugs the hub in the middle of a transfer.
//
// A message may also set control_timeout, request_id and request_class. Group and
// device fields are listed with Scenario::applyGroupField / applyDeviceField; the
// control channel's "group" and "device" commands take the same fields. Unknown
// sections, keys or fields are errors, so that a mistyped scenario does not pass
// quietly. Groups and devices are announced once the manager completes its login
// (type 11), groups first.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Scenario {
    struct Message {
        uint8_t type = 0;
        uint32_t controlTimeout = 0;
        uint32_t requestId = 0;
        uint64_t requestClass = 0;
        uint32_t address = 0;
        std::vector<uint8_t> payload;
    };

    struct Hub {
        std::string serial = "HUBSIM0001";
        std::string name = "hubsim";
        std::string model = "hubsim-model";
        std::string interfaceName = "eth0";
        std::string build = "hubsim-build";
        uint8_t major = 2, minor = 5, revision = 0;
        uint8_t protocol = 8;
        int32_t serverError = 0;
        uint32_t loginLength = 900;
        bool remoteAdmin = false;
        bool answerLogin = true;
        bool answerKeepalive = true;
        uint32_t keepaliveMs = 0;
        uint32_t keepaliveDelayMs = 0;
        int32_t powerResult = 0;
        bool answerBulk = false;
        bool logTransfers = true;
    };

    struct Listen {
        std::string address = "127.0.0.1";
        int port = 0;
        std::string address6;  // empty: no IPv6 listener
        int port6 = 0;
        bool tls = false;
        std::string cert;
        std::string key;
        std::string tlsVersion;  // empty: 1.2 and newer
        std::string ciphers;     // empty: the library's default
        uint32_t compressionLimit = 384;
        uint32_t count = 1;
    };

    // One of the administration documents HubAdmin can serve.
    static bool isAdminDocument(const std::string& kind);

    // The serial number of the hub behind IPv4 listener `index` (from 0).
    static std::string serialOf(const Hub& hub, size_t index);

    // Who uses a group or device: set by a bind through a session, or given.
    struct Binding {
        std::array<uint8_t, 16> uuid{};
        std::array<uint8_t, 4> ip{};
        std::string clientId;
        std::string hostname;
    };

    struct Group {
        uint8_t number = 0;
        uint8_t flags = 1;  // the hub's state flag byte: 0 gone, bit 0x02 in use
        uint32_t portmask = 0;
        std::string nickname;
        bool hideClientInfo = false;
        int32_t bindResult = 1;
        int32_t unbindResult = 0;
        Binding bound;
    };

    struct Device {
        uint32_t address = 0;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::string vendor;
        std::string product;
        std::string serial;
        std::string nickname;
        uint8_t group = 0;
        uint8_t flags = 1;
        uint8_t configurations = 1;
        uint8_t interfaces = 1;
        uint8_t interfaceClass = 0;
        uint8_t interfaceSubClass = 0;
        uint8_t interfaceProtocol = 0;
        bool hideClientInfo = false;
        std::string usb;  // empty: no simulated device; else full, high or super
        uint32_t recordLength = 500;  // payload length of its device record (type 19)
        std::string password;         // not empty: a bind needs it (result -7 without)
        int32_t bindResult = 1;
        int32_t wrongPasswordResult = -7;
        int32_t unbindResult = 0;
        Binding bound;
    };

    struct Admin {
        std::string password;
        std::string document = "settings";
        bool onLogin = false;
        std::vector<std::pair<std::string, std::string>> settings;
    };

    Hub hub;
    Listen listen;
    Admin admin;
    std::vector<Message> onConnect;
    std::vector<Group> groups;
    std::vector<Device> devices;

    // False with a reason (file, line) when the file cannot be read or is malformed.
    static bool load(const std::string& path, Scenario* out, std::string* error);
    static bool parseMessage(const std::string& spec, Message* out, std::string* error);
    // "key=value key=value ..." applied field by field; false with a reason at the
    // first unknown key or bad value.
    static bool applyGroupFields(const std::string& spec, Group* group, std::string* error);
    static bool applyDeviceFields(const std::string& spec, Device* device, std::string* error);
    // The value of one key of a field list, or empty.
    static std::string fieldOf(const std::string& spec, const std::string& key);
};
