#pragma once
// One simulated USB device behind the stand-in hub: it takes the driver's transfer
// messages as the manager forwards them and gives the hub's acknowledgements, as a
// device on a real hub port would behave. It knows no sockets: the session hands it
// messages and the clock, and sends what it answers.
//
//   type 16 control      -> 17 (CtrlAck): standard requests of endpoint 0
//   type 21 bulk/int     -> 22 (BulkInterruptAck)
//   type 39 isochronous  -> 40 (IsoAck); type 84 (the same request for newer hubs)
//                           -> 83 (the packed batch) for IN, 40 for OUT
//   type 25 reset port   -> 26 (ResetPortAck)
//   type 31 reset pipe   -> 32, type 33 abort pipe -> 34 (PipeRequestAck)
// Every answer carries the request's id, class and address.
//
// Behaviour (endpoints as UsbDescriptors gives them):
// - Bulk loopback: what goes out on 0x01 comes back on 0x81, in order and in the
//   packets it went out in: an OUT transfer that is not a multiple of the packet
//   size ends in a short packet, and an IN transfer ends at a short packet (or when
//   its buffer is full). An IN transfer with nothing to read waits (the device
//   NAKs) until OUT data comes; an OUT transfer waits while 16 MiB are unread.
// - Interrupt IN 0x82: a 4-byte report, the count of reports sent so far (from 1),
//   at the first 8 ms tick after the transfer arrives, or at once after
//   reportNow().
// - Isochronous, while interface 1 has alternate setting 1 (else -108): OUT
//   packets on 0x03 are kept (the last 4096) and come back, each with its length,
//   in the packets of IN transfers on 0x83; an IN packet with nothing to send is
//   empty, as isochronous data never waits. Each packet's status is a USBD status:
//   a packet longer than the IN packet's buffer overruns it, an OUT packet longer
//   than the endpoint's packets is not sent. SET_INTERFACE empties the kept packets.
// - Results in the hub's terms: -2 killed (abort pipe, reset port), -32 stalled
//   (halted endpoint, refused control request), -75 overflow, -108 no such
//   endpoint, -22 a request laid out wrongly.
// - Control: GET_DESCRIPTOR of every kind the device has (device, configuration,
//   string, device qualifier, other-speed configuration, BOS; the rest stall),
//   SET_ADDRESS, SET_CONFIGURATION / GET_CONFIGURATION, SET_INTERFACE /
//   GET_INTERFACE, GET_STATUS (device, interface, endpoint), SET_FEATURE and
//   CLEAR_FEATURE (ENDPOINT_HALT; DEVICE_REMOTE_WAKEUP), and for super speed
//   SET_SEL and SET_ISOCH_DELAY. Class and vendor requests stall.
//
// Not thread-safe: one session's thread owns it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manager/hublink/transport/HubMessage.h"
#include "tests/tools/hubsim/UsbDescriptors.h"

class UsbDevice {
public:
    using Clock = std::chrono::steady_clock;

    struct Answer {
        HubMessagePtr message;
        // For the hub's log: "kind=bulk endpoint=0x81 length=512 result=512" and so on.
        std::string summary;
    };

    static constexpr int32_t kKilled = -2;
    static constexpr int32_t kInvalid = -22;
    static constexpr int32_t kStall = -32;
    static constexpr int32_t kOverflow = -75;
    static constexpr int32_t kNoEndpoint = -108;
    // Packet statuses of isochronous answers are the driver's USBD values: a packet
    // longer than its buffer overruns it; one longer than the endpoint's packets
    // is never sent.
    static constexpr uint32_t kIsoOverrun = 0xC0000008;
    static constexpr uint32_t kIsoNotSent = 0xC0020000;
    static constexpr uint32_t kLoopLimit = 16u << 20;
    static constexpr size_t kIsoKept = 4096;

    explicit UsbDevice(UsbDescriptors descriptors);

    // The message types handle() takes.
    static bool handles(uint8_t type);
    // One request; the answers that are due now are appended to out.
    void handle(const HubMessage& request, Clock::time_point now, std::vector<Answer>& out);
    // When tick() has something to do, if ever.
    std::optional<Clock::time_point> nextTick() const;
    void tick(Clock::time_point now, std::vector<Answer>& out);

    // The hub's switches: halt an endpoint (what waits on it is answered stalled;
    // false for an endpoint the device does not have), send an interrupt report now.
    bool halt(uint8_t endpoint, std::vector<Answer>& out);
    void reportNow(std::vector<Answer>& out);

    const UsbDescriptors& descriptors() const { return desc; }

private:
    struct Request {
        uint8_t type = 0;
        uint32_t requestId = 0;
        uint64_t requestClass = 0;
        uint32_t address = 0;
    };
    struct Pending {
        Request request;
        uint32_t length = 0;
        std::vector<uint8_t> data;  // IN: what has been collected; OUT: the data to take
        Clock::time_point due{};    // interrupt IN: its tick
    };
    struct Chunk {  // one OUT transfer in the loop, read from offset on
        std::vector<uint8_t> data;
        size_t offset = 0;
    };

    void control(const Request& r, const HubMessage& m, std::vector<Answer>& out);
    void bulkOrInterrupt(const Request& r, const HubMessage& m, Clock::time_point now, std::vector<Answer>& out);
    void isochronous(const Request& r, const HubMessage& m, std::vector<Answer>& out);
    void pipeRequest(const Request& r, const HubMessage& m, std::vector<Answer>& out);
    void resetPort(const Request& r, std::vector<Answer>& out);

    // Control request handling: the IN data, or false to stall.
    bool standardRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                         const std::vector<uint8_t>& outData, std::vector<uint8_t>* inData,
                         std::vector<Answer>& out);
    bool getDescriptor(uint16_t wValue, std::vector<uint8_t>* inData) const;

    // The loop: fills waiting IN transfers from the OUT data, and takes waiting
    // OUT transfers while there is room.
    void runLoop(std::vector<Answer>& out);
    // Fills p from the loop; true when the transfer is complete (result set).
    bool fillFromLoop(Pending& p, int32_t* result);
    void killEndpoint(uint8_t endpoint, int32_t result, std::vector<Answer>& out);
    void sendReport(Pending& p, std::vector<Answer>& out);
    Clock::time_point nextInterruptTick(Clock::time_point after) const;

    void bulkAnswer(const Request& r, uint8_t endpoint, uint32_t length, int32_t result, const uint8_t* data,
                    uint32_t dataSize, std::vector<Answer>& out);

    UsbDescriptors desc;
    uint8_t deviceAddress = 0;
    uint8_t configuration = 0;
    uint8_t isoAlternate = 0;
    bool remoteWakeup = false;
    std::map<uint8_t, bool> halted;
    std::map<uint8_t, std::deque<Pending>> pending;  // by endpoint
    std::deque<Chunk> loop;
    uint64_t loopBytes = 0;  // unread bytes in loop
    std::deque<std::vector<uint8_t>> isoPackets;
    uint32_t reports = 0;
    bool reportReady = false;
    Clock::time_point epoch;
};
