#pragma once
// The stand-in driver host: serves the driver's device interface as the real host
// will (the socket $VELM_DEVICE_DIR/{925E81BD-...}/<name> in a 0700 folder, the
// frames of platform/DeviceFrames.h, peers checked with SO_PEERCRED: root or this
// user) and speaks the driver's side of the messages. One session at a time; a
// session ends when the manager closes its end, which cancels what it left
// outstanding.
//
// The driver's side: a message written with the write control (0x2A0002) is
// logged and completed at once; a login (4) is answered with 5 and the chosen
// version, a logout (6) with 7; a bind (42) that completes with success is
// answered with its port assignment (56) before its completion: one port above
// every port given out (an unbind gives its port back). Messages for the manager
// wait in an outbox until a read control (0x2A0006) takes them, oldest first.
//
// Everything runs on one thread: a poll over the listener, the session, the control
// socket and the stop descriptor.
//
// Control socket: one command line per connection, answered "ok" or "error <why>".
//   version <n>                      the version later login answers carry
//   control <addr> <bmRequestType> <bRequest> <wValue> <wIndex> <wLength> [<requestId>]
//   bulk <addr> <endpoint> <length> [<requestId>]       type 21, bulk pipe
//   interrupt <addr> <endpoint> <length> [<requestId>]  type 21, interrupt pipe
//   iso <addr> <endpoint> <packets> <packetLength> [<requestId>]   type 39
//       (OUT data, for an OUT request, is bytes 0, 1, 2, ... modulo 256)
//   noise <addr> <endpoint> <length> <seed> [<requestId>]
//                                    a bulk OUT transfer (type 21) whose data is
//                                    std::mt19937(<seed>) noise, one byte per draw
//   isoout <addr> <endpoint> <len,len,...> [<requestId>]
//                                    an isochronous OUT transfer (39) with packets
//                                    of these lengths (data: the counting pattern)
//   abort <addr> <endpoint>          MSG_ABORT_PIPE (33), request id 0
//   resetpipe <addr> <endpoint>      MSG_RESET_PIPE (31), request id 0
//   resetport <addr> [<requestId>]   ResetPort (25)
//   port <addr> <port>               a port assignment (56)
//   send <hex>                       any bytes as one message (short, unknown types, bad L)
//   rx-fail aborted|failed|denied    completes the oldest read control with
//                                    STATUS_CANCELLED, STATUS_UNSUCCESSFUL or
//                                    STATUS_ACCESS_DENIED (the driver's word that
//                                    another login took the session)
//   stray-reply                      a completion for a tag never issued
//   silence on|off                   stop (or resume) completing anything
//   hold on|off [denied]             log writes but complete them only at "hold off"
//                                    (with STATUS_ACCESS_DENIED after "denied", as
//                                    the driver refuses the writes of a taken session)
//   close                            ends the session
//   load <addr> <endpoint> <length> <outstanding> <count>
//                                    a timed load of <count> bulk transfers (type 21)
//                                    of <length> bytes, <outstanding> of them out at a
//                                    time: each answer (type 22 with its request id)
//                                    sends the next one. Answered "ok" at once; the
//                                    figures follow in the log. OUT data is fixed-seed
//                                    noise (the counting pattern would let the hub
//                                    link's compression hide the bytes). The load's
//                                    requests and answers are not logged one by one.
//
// Log (one line per event, flushed at once):
//   listening path=P
//   session uid=U
//   refused uid=U
//   msg type= address= length= size= requestId= requestClass= [connection= hubaddress=] payloadHash=FNV1A64
//       bytes=HEX(first 256)             (payloadHash: of the L payload bytes, in decimal)
//   bad-message size= length=            (a write whose size is not 33 + L)
//   cancel tag= found=0|1
//   control command=...
//   session closed
//   load done requests= failed= bytes= seconds= mbps= median_us= p99_us=
//       (a round trip runs from the request entering the outbox to its answer's
//       arrival; an answer whose result or length is not the request's counts as
//       failed; MB = 10^6 bytes of transfer data, IN or OUT)
//   load ended reason=...                (a load cut short by the session's end)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class DriverSim {
public:
    DriverSim(std::string logPath, int version);
    ~DriverSim();
    DriverSim(const DriverSim&) = delete;
    DriverSim& operator=(const DriverSim&) = delete;

    // Creates the folder and the socket (replacing a stale one) and the control
    // socket when controlPath is not empty; false with a reason.
    bool start(const std::string& folder, const std::string& name, const std::string& controlPath,
               std::string* error);
    const std::string& path() const { return path_; }

    // Serves until stopFd becomes readable.
    void run(int stopFd);

    // Message builders, the driver's layouts; OUT data is the counting pattern.
    static std::vector<uint8_t> header(uint8_t type, uint32_t address, uint32_t payloadLength,
                                       uint32_t requestId = 0, uint64_t requestClass = 0, uint32_t timeout = 0);
    static std::vector<uint8_t> controlTransfer(uint32_t address, uint8_t bmRequestType, uint8_t bRequest,
                                                uint16_t wValue, uint16_t wIndex, uint16_t wLength, uint32_t requestId);
    static std::vector<uint8_t> bulkInterrupt(uint32_t address, uint32_t endpoint, uint32_t length, bool bulk,
                                              uint32_t requestId);
    static std::vector<uint8_t> isoTransfer(uint32_t address, uint32_t endpoint, uint32_t packets,
                                            uint32_t packetLength, uint32_t requestId);
    // Packets of the given lengths; OUT data is the counting pattern over the buffer.
    static std::vector<uint8_t> isoTransfer(uint32_t address, uint32_t endpoint,
                                            const std::vector<uint32_t>& packetLengths, uint32_t requestId);
    // MSG_ABORT_PIPE (33) or MSG_RESET_PIPE (31).
    static std::vector<uint8_t> pipeRequest(uint8_t type, uint32_t address, uint32_t endpoint);
    static std::vector<uint8_t> portAssignment(uint32_t address, uint32_t port);

private:
    struct PendingRead {
        uint64_t tag;
        uint32_t capacity;
    };

    using Clock = std::chrono::steady_clock;
    struct Load {
        bool running = false;
        bool in = false;
        uint32_t length = 0;
        uint64_t count = 0;
        uint64_t issued = 0;
        uint64_t answered = 0;
        uint64_t failed = 0;
        std::vector<uint8_t> request;  // the template; each copy gets its request id
        std::unordered_map<uint32_t, Clock::time_point> started;  // by request id
        std::vector<int64_t> roundTripsNs;
        Clock::time_point begin;
    };
    // The first request id of a load: far above the ids the tests give by hand.
    static constexpr uint32_t kLoadFirstId = 0x40000000;

    std::string startLoad(uint32_t address, uint32_t endpoint, uint32_t length, uint32_t outstanding,
                          uint64_t count);
    void issueLoadRequest();
    // True when msg was an answer of the running load (taken, not logged).
    bool takeLoadAnswer(const uint8_t* msg);
    void finishLoad();

    void line(const std::string& text);
    void acceptSession();
    void endSession(const char* why);
    // Reads what the session sent and handles every whole frame; false when it ended.
    bool readSession();
    void handleFrame(uint32_t op, uint64_t tag, uint32_t code, uint32_t capacity, const uint8_t* input,
                     uint32_t inputLength);
    void handleMessage(const uint8_t* msg, uint32_t size);
    void reply(uint64_t tag, uint32_t status, uint64_t information, const uint8_t* data, uint32_t length);
    // Hands outbox messages to waiting read controls.
    void deliver();
    void serveControl();
    std::string runCommand(const std::string& command);

    std::string logPath_;
    FILE* log_ = nullptr;
    int version_;
    std::string path_;
    std::string controlPath_;
    int listenFd_ = -1;
    int controlFd_ = -1;
    int sessionFd_ = -1;
    std::vector<uint8_t> inbuf_;
    std::deque<PendingRead> reads_;
    std::deque<std::vector<uint8_t>> outbox_;
    bool silent_ = false;
    bool holding_ = false;
    // A write taken and not completed yet; the address field of a bind or an
    // unbind in it (0 for other messages).
    struct HeldWrite {
        HeldWrite(uint64_t t, const uint8_t* msg, uint32_t size) : tag(t) {
            const auto u32 = [msg](int at) {
                return uint32_t(msg[at]) | uint32_t(msg[at + 1]) << 8 | uint32_t(msg[at + 2]) << 16 |
                       uint32_t(msg[at + 3]) << 24;
            };
            if (size < 33 || uint64_t(u32(29)) + 33 != size) return;
            const uint32_t address = u32(25);
            if (msg[0] == 42) bindAddress = address;
            if (msg[0] == 8) unbindAddress = address;
        }
        uint64_t tag;
        uint32_t bindAddress = 0;
        uint32_t unbindAddress = 0;
    };
    void completeWrite(const HeldWrite& write, uint32_t status);
    std::deque<HeldWrite> heldWrites_;
    std::map<uint32_t, uint32_t> ports_;  // local address -> port
    Load load_;
};
