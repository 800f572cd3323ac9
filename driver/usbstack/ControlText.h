#pragma once
// The text of the host's test-control socket, written and read: the parser knows
// no sockets, so the host and the tests' client share it.
//
// One command per line; words separated by blanks; numbers decimal, or hex with
// "0x"; bytes as hex digits, two per byte. Every answer is one line, "ok ..." or
// "error <why>"; a list of items follows the head, each item after " ; ".
//
//   status                       ok connections=<n> outstanding=<n> interfaces=<paths>
//   list                         ok devices=<n> ; id=<n> port=<n> speed=<low|full|high|super>
//                                state=<state> device=<hex> config=<hex> [bos=<hex>] ; ...
//   submit device=<id> ep=<address> [setup=<16 hex digits>] [length=<n>] [data=<hex>]
//          [packets=<n>,<n>,...]
//                                ok urb=<n>
//       Endpoint 0 takes a setup packet; its direction is the setup's: IN reads
//       length bytes (wLength when not given), OUT sends data (exactly wLength
//       bytes). Other endpoints take the direction of their address: IN reads
//       length bytes, OUT sends data. Isochronous transfers give the length of
//       each packet; for OUT the packets' lengths add up to data's length.
//   cancel urb=<n>               ok
//   reset device=<id>            ok        (the device is reset and gets its address, configuration
//                                          and alternate settings back)
//   reset controller             ok
//   altsetting device=<id> interface=<n> setting=<n>
//                                ok        (the interface's endpoints are those of the setting)
//   wait urb=<n> [timeout=<ms>]  ok <completion>, or "error timeout"; the completion is taken
//   completions [max=<n>]        ok count=<n> ; <completion> ; ...   (taken, oldest first)
//   controls                     ok count=<n> dropped=<n> ; <text> ; ...
//       The device controls clients have issued to the driver, oldest first, as
//       the driver's host describes them (velm3hc: the header of each message
//       written to it); read only, kept until the host ends. The newest are kept
//       when there are too many; dropped counts the others.
//   cancel-controls code=<n>     ok cancelled=<n>
//       Cancels the outstanding device controls of that code of every client
//       (velm3hc: as the system would cancel them under the client).
//
// A completion reads
//   urb=<n> device=<id> ep=<address> status=0x<NTSTATUS> usbd=0x<URB status> length=<n>
//   [data=<hex>] [packets=<length>:0x<status>,...]
// where length is the bytes moved and data the bytes read (IN only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/usbstack/Descriptors.h"

namespace usbstack {

// The largest transfer the socket carries, and so the longest command line.
constexpr size_t kMaxTransferBytes = 1u << 20;
constexpr size_t kMaxIsoPackets = 1024;
constexpr size_t kMaxCommandLine = 2 * kMaxTransferBytes + 4096;

std::string toHex(const uint8_t* data, size_t size);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
std::optional<Bytes> fromHex(std::string_view text);

struct SubmitRequest {
    unsigned device = 0;
    uint8_t endpoint = 0;
    std::optional<SetupPacket> setup;
    std::optional<uint32_t> length;
    Bytes data;
    std::vector<uint32_t> packets;
};

struct Command {
    enum class Kind { Status, List, Submit, Cancel, ResetDevice, ResetController, Wait, Completions, AlternateSetting, Controls };
    Kind kind = Kind::Status;
    SubmitRequest submit;
    uint64_t urb = 0;
    unsigned device = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint32_t timeoutMs = 0;
    unsigned max = 0;  // 0: all
};

std::optional<Command> parseCommand(std::string_view line, std::string* why);
std::string formatSubmit(const SubmitRequest& s);

struct IsoPacketResult {
    uint32_t length = 0;
    uint32_t status = 0;
};

struct Completion {
    uint64_t urb = 0;
    unsigned device = 0;
    uint8_t endpoint = 0;
    uint32_t status = 0;  // NTSTATUS of the request
    uint32_t usbd = 0;    // the URB's status
    uint32_t length = 0;  // bytes moved
    Bytes data;           // bytes read
    std::vector<IsoPacketResult> packets;
};

std::string formatCompletion(const Completion& c);
std::optional<Completion> parseCompletion(std::string_view text, std::string* why);

struct DeviceListing {
    unsigned id = 0;
    unsigned port = 0;
    Speed speed = Speed::Full;
    std::string state;
    Bytes device, config, bos;
};

std::string formatListing(const DeviceListing& d);
std::optional<DeviceListing> parseListing(std::string_view text, std::string* why);

// The items of an answer: its head ("ok count=2") and each item after " ; ".
std::vector<std::string_view> answerItems(std::string_view answer);

}  // namespace usbstack
