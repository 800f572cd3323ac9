#pragma once
// What the stand-in hub is and does, read from a scenario file:
//
//   # comment
//   [hub]
//   serial = HUBSIM0001
//   name = hubsim
//   [listen]
//   address = 127.0.0.1        IPv4 listener (port 0: any free port)
//   port = 0
//   address6 = ::1             optional IPv6 listener
//   port6 = 0
//   tls = 1                    TLS on both listeners, with cert and key (PEM files)
//   cert = /path/hub.crt
//   key = /path/hub.key
//   compression_limit = 384    frames longer than this are offered to LZ4
//   [on_connect]
//   send = type=20 address=7 payload=hex:0102ff
//   send = type=21 payload=text:hello           (text without blanks; hex for any bytes)
//   send = type=22 payload=repeat:41:100000     (byte 0x41, 100000 times)
//   send = type=23 payload=random:65536         (fixed-seed noise)
//
// A message may also set control_timeout, request_id and request_class. Unknown
// sections or keys are errors, so that a mistyped scenario does not pass quietly.

#include <cstdint>
#include <string>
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
    };

    struct Listen {
        std::string address = "127.0.0.1";
        int port = 0;
        std::string address6;  // empty: no IPv6 listener
        int port6 = 0;
        bool tls = false;
        std::string cert;
        std::string key;
        uint32_t compressionLimit = 384;
    };

    Hub hub;
    Listen listen;
    std::vector<Message> onConnect;

    // False with a reason (file, line) when the file cannot be read or is malformed.
    static bool load(const std::string& path, Scenario* out, std::string* error);
    static bool parseMessage(const std::string& spec, Message* out, std::string* error);
};
