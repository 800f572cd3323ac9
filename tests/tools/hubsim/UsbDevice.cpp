/*
 * Simulates one USB device behind the hub: handle routes each transfer message to the control,
 * bulk and interrupt, isochronous, pipe or port-reset code, and each of these appends answer
 * messages, each with a log text, to the caller's out vector. Bulk OUT data is acknowledged into a
 * loop buffer from which waiting bulk IN transfers are filled, while interrupt IN transfers queue
 * until tick reaches their due time or reportNow releases one. Isochronous OUT packets are kept
 * and replayed to later IN transfers. Halted endpoints, pending queues, configuration and
 * alternate setting persist across calls; SET_CONFIGURATION, SET_INTERFACE and resetPort clear
 * parts of them, and the caller must poll nextTick and call tick for interrupt reports to go out.
 */
#include "tests/tools/hubsim/UsbDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "manager/hublink/transport/FrameCodec.h"

namespace {

// The loopback pair and the report endpoint get special handling; their addresses match the
// endpoints UsbDescriptors builds for full and high speed.
constexpr uint8_t kBulkOut = 0x01, kBulkIn = 0x81, kInterruptIn = 0x82;

// get16 assembles little-endian bytes, while get32 and put32 copy in host byte order through
// memcpy.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Formats an endpoint address for the log, for example 0x81; eight bytes hold the four characters
// and the terminator.
std::string hexByte(uint8_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

// An answer with the request's id, class and address.
HubMessagePtr answerTo(uint8_t type, uint32_t payload, uint32_t requestId, uint64_t requestClass, uint32_t address) {
    // When create returns null, that null is passed back and every caller drops the answer without
    // logging it.
    HubMessagePtr m(HubMessage::create(type, payload));
    if (!m) return m;
    m->requestId = requestId;
    m->requestClass = requestClass;
    m->address = address;
    return m;
}

// Whether an answer of this payload size fits in one frame.
bool fitsFrame(uint64_t payload) { return payload + HubMessage::kHeaderSize <= FrameCodec::kMaxSize; }

}  // namespace

// The epoch is the origin of the interrupt schedule: report ticks fall on whole multiples of the
// interval counted from construction.
UsbDevice::UsbDevice(UsbDescriptors descriptors) : desc(std::move(descriptors)), epoch(Clock::now()) {}

// Lets the caller route only these message types to handle; handle itself ignores any other type.
bool UsbDevice::handles(uint8_t type) {
    switch (type) {
        case 16: case 21: case 25: case 31: case 33: case 39: case 84:
            return true;
        default:
            return false;
    }
}

void UsbDevice::handle(const HubMessage& m, Clock::time_point now, std::vector<Answer>& out) {
    // Request keeps the fields each answer echoes, so answers can be built after the message is
    // gone.
    const Request r{m.type, m.requestId, m.requestClass, m.address};
    switch (m.type) {
        case 16: control(r, m, out); break;
        case 21: bulkOrInterrupt(r, m, now, out); break;
        case 39: case 84: isochronous(r, m, out); break;
        case 31: case 33: pipeRequest(r, m, out); break;
        case 25: resetPort(r, out); break;
        default: break;
    }
}

// ---- control -------------------------------------------------------------------

void UsbDevice::control(const Request& r, const HubMessage& m, std::vector<Answer>& out) {
    // Eight bytes nobody reads, the setup packet, then the OUT data.
    constexpr uint32_t kSetup = 16;
    // Status stays 0 unless the setup is malformed or the request is unsupported; actual counts
    // the bytes of the data stage that were moved.
    int32_t status = 0;
    uint32_t actual = 0;
    std::vector<uint8_t> inData;
    std::string setup = "none";
    // A payload too short for the setup is still answered, with kInvalid, no data and the setup
    // logged as "none".
    if (m.payloadLength < kSetup) {
        status = kInvalid;
    } else {
        const uint8_t* p = m.payload();
        // The eight setup bytes sit at offsets 8 to 15; a device descriptor request logs as
        // "80,06,0100,0000,18", wLength printed in decimal.
        const uint8_t bmRequestType = p[8], bRequest = p[9];
        const uint16_t wValue = get16(p + 10), wIndex = get16(p + 12), wLength = get16(p + 14);
        char text[64];
        std::snprintf(text, sizeof text, "%02x,%02x,%04x,%04x,%u", bmRequestType, bRequest, wValue, wIndex, wLength);
        setup = text;
        const bool in = bmRequestType & 0x80;
        std::vector<uint8_t> outData;
        // Host-to-device: the data stage is all there, or the request is malformed.
        if (!in && m.payloadLength != kSetup + uint32_t(wLength))
            status = kInvalid;
        else if (!in)
            outData.assign(p + kSetup, p + kSetup + wLength);
        // An unsupported or rejected standard request stalls, as a real device does.
        if (status == 0 && !standardRequest(bmRequestType, bRequest, wValue, wIndex, outData, &inData, out))
            status = kStall;
        // OUT requests and failed requests return no data, whatever standardRequest put in inData.
        if (status != 0 || !in) inData.clear();
        // The host may ask for less than the descriptor holds: a configuration request with
        // wLength 9 gets the first 9 bytes, whose wTotalLength tells the full size.
        if (inData.size() > wLength) inData.resize(wLength);
        // For IN the returned byte count; for OUT the whole data stage, which the length check
        // above required to be complete.
        if (status == 0) actual = in ? uint32_t(inData.size()) : wLength;
    }
    // Answer type 17 carries status at offset 8, actual length at 12 and the IN data from 16.
    HubMessagePtr a = answerTo(17, kSetup + uint32_t(inData.size()), r.requestId, r.requestClass, r.address);
    if (!a) return;
    put32(a->payload() + 8, uint32_t(status));
    put32(a->payload() + 12, actual);
    if (!inData.empty()) std::memcpy(a->payload() + kSetup, inData.data(), inData.size());
    out.push_back({std::move(a), "kind=control setup=" + setup + " status=" + std::to_string(status) +
                                     " length=" + std::to_string(actual)});
}

// The high byte of wValue selects the type and the low byte the index; device, configuration and
// other-speed need index 0, strings come from the map, and qualifier and BOS ignore the index. An
// empty descriptor, such as the qualifier of a full-speed device, returns false so the request
// stalls.
bool UsbDevice::getDescriptor(uint16_t wValue, std::vector<uint8_t>* inData) const {
    const uint8_t type = uint8_t(wValue >> 8), index = uint8_t(wValue);
    const std::vector<uint8_t>* d = nullptr;
    switch (type) {
        case 1: d = index == 0 ? &desc.device : nullptr; break;
        case 2: d = index == 0 ? &desc.configuration : nullptr; break;
        case 3: {
            const auto it = desc.strings.find(index);
            d = it == desc.strings.end() ? nullptr : &it->second;
            break;
        }
        case 6: d = &desc.qualifier; break;
        case 7: d = index == 0 ? &desc.otherSpeedConfiguration : nullptr; break;
        case 15: d = &desc.bos; break;
        default: break;
    }
    if (!d || d->empty()) return false;
    *inData = *d;
    return true;
}

// Returns false to make the caller stall; besides filling inData it may add answers to out, when
// setting a halt kills waiting transfers.
bool UsbDevice::standardRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                const std::vector<uint8_t>& outData, std::vector<uint8_t>* inData,
                                std::vector<Answer>& out) {
    // Class and vendor requests: this device has none.
    if ((bmRequestType & 0x60) != 0) return false;
    const bool in = bmRequestType & 0x80;
    const uint8_t recipient = bmRequestType & 0x1F;
    const bool super = desc.speed == UsbDescriptors::Speed::Super;
    const uint8_t endpoint = uint8_t(wIndex);
    // The low byte of wIndex names the endpoint; endpoint 0 counts in either direction although it
    // is not in the descriptor's endpoint list.
    const bool knownEndpoint = (endpoint & 0x7F) == 0 || desc.endpoint(endpoint);
    // Interface 1, the isochronous one, exists only at full and high speed.
    const auto validInterface = [&](uint16_t i) { return i == 0 || (i == 1 && !super); };
    switch (bRequest) {
        case 0:  // GET_STATUS
            if (!in) return false;
            // Bit 1 reports remote wakeup as set by SET_FEATURE; bit 0, self powered, stays clear.
            if (recipient == 0) *inData = {uint8_t(remoteWakeup ? 2 : 0), 0};  // bus powered
            else if (recipient == 1 && validInterface(wIndex)) *inData = {0, 0};
            else if (recipient == 2 && knownEndpoint) *inData = {uint8_t(halted[endpoint] ? 1 : 0), 0};
            else return false;
            return true;
        case 1:    // CLEAR_FEATURE
        case 3: {  // SET_FEATURE
            if (in) return false;
            const bool set = bRequest == 3;
            // Halting endpoint 0 is accepted but changes nothing.
            if (recipient == 2 && wValue == 0 && knownEndpoint) {  // ENDPOINT_HALT
                if ((endpoint & 0x7F) == 0) return true;
                halted[endpoint] = set;
                // Setting a halt answers every waiting transfer on that endpoint with kStall at
                // once.
                if (set) killEndpoint(endpoint, kStall, out);
                return true;
            }
            if (recipient == 0 && wValue == 1) {  // DEVICE_REMOTE_WAKEUP
                remoteWakeup = set;
                return true;
            }
            // U1 and U2 enable of a super-speed device; function suspend.
            if (super && ((recipient == 0 && (wValue == 48 || wValue == 49)) || (recipient == 1 && wValue == 0)))
                return true;
            return false;
        }
        case 5:  // SET_ADDRESS
            // USB addresses run from 0 to 127; the address is stored but nothing else in this file
            // reads it.
            if (in || recipient != 0 || wValue > 127 || wIndex != 0) return false;
            deviceAddress = uint8_t(wValue);
            return true;
        case 6:  // GET_DESCRIPTOR
            return in && recipient == 0 && getDescriptor(wValue, inData);
        case 8:  // GET_CONFIGURATION
            if (!in || recipient != 0) return false;
            *inData = {configuration};
            return true;
        case 9:  // SET_CONFIGURATION
            // Only configuration 0 (unconfigured) and 1 exist.
            if (in || recipient != 0 || wValue > 1) return false;
            configuration = uint8_t(wValue);
            // A (re)configured device starts its endpoints afresh.
            halted.clear();
            isoAlternate = 0;
            return true;
        case 10:  // GET_INTERFACE
            // Interface requests need a configured device, as in the USB address state an
            // interface does not exist.
            if (!in || recipient != 1 || configuration == 0 || !validInterface(wIndex)) return false;
            *inData = {uint8_t(wIndex == 1 ? isoAlternate : 0)};
            return true;
        case 11:  // SET_INTERFACE
            if (in || recipient != 1 || configuration == 0 || !validInterface(wIndex)) return false;
            // Interface 0 has only alternate 0; interface 1 has alternates 0 and 1.
            if (wIndex == 0 ? wValue != 0 : wValue > 1) return false;
            if (wIndex == 1) {
                // The interface's endpoints start afresh, whichever setting it takes.
                isoAlternate = uint8_t(wValue);
                // Kept isochronous packets are discarded, so an IN after the switch starts with no
                // replay data.
                isoPackets.clear();
                halted.erase(0x03);
                halted.erase(0x83);
            }
            return true;
        case 48:  // SET_SEL: six bytes of exit latencies
            // SET_SEL must bring exactly its six bytes; SET_ISOCH_DELAY below must bring none.
            return super && !in && recipient == 0 && outData.size() == 6;
        case 49:  // SET_ISOCH_DELAY
            return super && !in && recipient == 0 && outData.empty();
        default:
            return false;
    }
}

// ---- bulk and interrupt ---------------------------------------------------------

void UsbDevice::bulkAnswer(const Request& r, uint8_t endpoint, uint32_t length, int32_t result, const uint8_t* data,
                           uint32_t dataSize, std::vector<Answer>& out) {
    // Answer type 22 holds the 32-bit result, then any IN data; an endpoint whose descriptor is
    // interrupt logs as interrupt, any other, unknown included, as bulk.
    HubMessagePtr a = answerTo(22, 4 + dataSize, r.requestId, r.requestClass, r.address);
    if (!a) return;
    put32(a->payload(), uint32_t(result));
    if (dataSize) std::memcpy(a->payload() + 4, data, dataSize);
    const UsbDescriptors::Endpoint* e = desc.endpoint(endpoint);
    const char* kind = e && e->type == 3 ? "interrupt" : "bulk";
    out.push_back({std::move(a), std::string("kind=") + kind + " endpoint=" + hexByte(endpoint) +
                                     " length=" + std::to_string(length) + " result=" + std::to_string(result)});
}

// Field offsets: endpoint at 0, flags at 4, pipe type at 5, length at 9, OUT data from 13.
void UsbDevice::bulkOrInterrupt(const Request& r, const HubMessage& m, Clock::time_point now,
                                std::vector<Answer>& out) {
    // Endpoint (32 bits), flags (8), pipe type (32), transfer length (32), OUT data.
    constexpr uint32_t kFields = 13;
    // Too short to name an endpoint, so the answer logs endpoint 0 and length 0.
    if (m.payloadLength < kFields) {
        bulkAnswer(r, 0, 0, kInvalid, nullptr, 0, out);
        return;
    }
    const uint32_t endpointField = get32(m.payload());
    const uint32_t length = get32(m.payload() + 9);
    const uint8_t endpoint = uint8_t(endpointField);
    const bool in = endpoint & 0x80;
    // A value above 0xFF cannot be an endpoint address, even if its low byte matches one.
    const UsbDescriptors::Endpoint* e = endpointField > 0xFF ? nullptr : desc.endpoint(endpoint);
    // Isochronous and unknown endpoints are refused here; they have their own message types.
    if (!e || (e->type != 2 && e->type != 3)) {
        bulkAnswer(r, endpoint, length, kNoEndpoint, nullptr, 0, out);
        return;
    }
    // OUT carries exactly its length; IN asks for no more than an answer can hold.
    if ((!in && m.payloadLength != kFields + uint64_t(length)) || (in && !fitsFrame(4 + uint64_t(length)))) {
        bulkAnswer(r, endpoint, length, kInvalid, nullptr, 0, out);
        return;
    }
    // A halted endpoint fails each new transfer until a CLEAR_FEATURE or a reset pipe.
    if (halted[endpoint]) {
        bulkAnswer(r, endpoint, length, kStall, nullptr, 0, out);
        return;
    }
    Pending p;
    p.request = r;
    p.length = length;
    if (endpoint == kInterruptIn) {
        auto& waiting = pending[kInterruptIn];
        // A report made ready by reportNow goes only to a transfer that finds no queue, so queue
        // order is kept.
        if (reportReady && waiting.empty()) {
            reportReady = false;
            sendReport(p, out);
            return;
        }
        // One report per tick: a second waiting transfer gets the tick after.
        p.due = nextInterruptTick(waiting.empty() ? now : waiting.back().due);
        // Interrupt transfers wait for tick; they never join the bulk loop.
        waiting.push_back(std::move(p));
        return;
    }
    // OUT transfers carry their bytes into the queue; IN transfers start empty and collect data in
    // fillFromLoop.
    if (!in) p.data.assign(m.payload() + kFields, m.payload() + kFields + length);
    // Queuing first and then running the loop lets one call both take this OUT and satisfy INs
    // that were already waiting.
    pending[endpoint].push_back(std::move(p));
    runLoop(out);
}

// Repeats until a pass changes neither the chunk count nor the byte count of the loop: draining
// into INs may free room for more OUTs, which may complete more INs.
void UsbDevice::runLoop(std::vector<Answer>& out) {
    auto& outs = pending[kBulkOut];
    auto& ins = pending[kBulkIn];
    for (;;) {
        const auto before = std::make_pair(loop.size(), loopBytes);
        // Take OUT data while the loop has room; one transfer always fits an empty loop.
        while (!outs.empty() && (loopBytes == 0 || loopBytes + outs.front().data.size() <= kLoopLimit)) {
            Pending p = std::move(outs.front());
            outs.pop_front();
            const uint32_t n = uint32_t(p.data.size());
            loopBytes += n;
            loop.push_back({std::move(p.data), 0});
            // An OUT is answered, with its byte count, only when it enters the loop; one that does
            // not fit waits unanswered, like a NAKed transfer.
            bulkAnswer(p.request, kBulkOut, p.length, int32_t(n), nullptr, 0, out);
        }
        while (!ins.empty()) {
            int32_t result = 0;
            // A false return leaves the IN at the front with the bytes it has gathered so far kept
            // in its data, to be continued on a later pass.
            if (!fillFromLoop(ins.front(), &result)) break;
            Pending p = std::move(ins.front());
            ins.pop_front();
            // A zero or negative result, such as kOverflow, sends no data, so bytes gathered
            // before an overflow are dropped.
            const uint32_t dataSize = result > 0 ? uint32_t(p.data.size()) : 0;
            bulkAnswer(p.request, kBulkIn, p.length, result, p.data.data(), dataSize, out);
        }
        if (std::make_pair(loop.size(), loopBytes) == before) return;
    }
}

// Moves loop data into one IN transfer in whole packets of the IN endpoint's size (64 at full, 512
// at high, 1024 at super speed). For example, at full speed an IN of 512 and an OUT of 100: 64
// bytes move, then the short rest of 36 ends the transfer with result 100. An IN of 100 against an
// OUT of 150 takes 64, then finds a full packet larger than the 36 bytes of room, drops it and
// returns kOverflow.
bool UsbDevice::fillFromLoop(Pending& p, int32_t* result) {
    const UsbDescriptors::Endpoint* e = desc.endpoint(kBulkIn);
    const size_t packet = e ? e->maxPacket : 64;
    size_t room = p.length - p.data.size();
    while (!loop.empty()) {
        Chunk& c = loop.front();
        if (c.data.empty()) {
            // A zero-length OUT transfer: a zero-length packet ends the IN transfer.
            loop.pop_front();
            *result = int32_t(p.data.size());
            return true;
        }
        // A buffer that is exactly full completes the transfer, leaving the rest of the chunk for
        // the next IN.
        if (room == 0) break;
        const size_t avail = c.data.size() - c.offset;
        size_t take = std::min(avail / packet, room / packet) * packet;  // whole packets that fit
        bool shortPacket = false;
        if (take == 0) {
            // One packet: the rest of the OUT transfer's last (short) packet, or a
            // full packet the buffer has no room for.
            const size_t next = std::min(avail, packet);
            if (next > room) {
                // The device sends more than the buffer holds: the packet is lost.
                c.offset += next;
                loopBytes -= next;
                if (c.offset == c.data.size()) loop.pop_front();
                *result = kOverflow;
                return true;
            }
            take = next;
            shortPacket = next < packet;
        }
        p.data.insert(p.data.end(), c.data.begin() + long(c.offset), c.data.begin() + long(c.offset + take));
        c.offset += take;
        loopBytes -= take;
        room -= take;
        if (c.offset == c.data.size()) loop.pop_front();
        if (shortPacket) {
            *result = int32_t(p.data.size());
            return true;
        }
    }
    if (room > 0) return false;  // the device NAKs until more comes
    *result = int32_t(p.data.size());
    return true;
}

// Returns the first tick strictly after `after`: with 8000 us and after = epoch + 13 ms, 13000 /
// 8000 = 1, plus one, gives epoch + 16 ms; after = epoch + 16 ms gives 24 ms. Without the endpoint
// the period defaults to 8000 us.
UsbDevice::Clock::time_point UsbDevice::nextInterruptTick(Clock::time_point after) const {
    const UsbDescriptors::Endpoint* e = desc.endpoint(kInterruptIn);
    const auto period = std::chrono::microseconds(e ? e->intervalUs : 8000);
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(after - epoch);
    return epoch + (since / period + 1) * period;
}

// The counter is raised before the length check, so a buffer under four bytes, answered with
// kOverflow, still uses up a count; the first report carries 1.
void UsbDevice::sendReport(Pending& p, std::vector<Answer>& out) {
    uint8_t report[4];
    put32(report, ++reports);
    if (p.length < sizeof report)
        bulkAnswer(p.request, kInterruptIn, p.length, kOverflow, nullptr, 0, out);
    else
        bulkAnswer(p.request, kInterruptIn, p.length, int32_t(sizeof report), report, sizeof report, out);
}

// The queue's due times only grow, so the front holds the earliest one.
std::optional<UsbDevice::Clock::time_point> UsbDevice::nextTick() const {
    const auto it = pending.find(kInterruptIn);
    if (it == pending.end() || it->second.empty()) return std::nullopt;
    return it->second.front().due;
}

// Sends every report that has come due, oldest first; several go at once if the caller was late.
void UsbDevice::tick(Clock::time_point now, std::vector<Answer>& out) {
    auto& waiting = pending[kInterruptIn];
    while (!waiting.empty() && waiting.front().due <= now) {
        Pending p = std::move(waiting.front());
        waiting.pop_front();
        sendReport(p, out);
    }
}

// Answers the oldest waiting transfer at once, or, with none waiting, keeps one report ready for
// the next.
void UsbDevice::reportNow(std::vector<Answer>& out) {
    auto& waiting = pending[kInterruptIn];
    if (waiting.empty()) {
        reportReady = true;
        return;
    }
    Pending p = std::move(waiting.front());
    waiting.pop_front();
    sendReport(p, out);
}

// Stalls an endpoint from outside; an unknown endpoint, endpoint 0 included, returns false and
// changes nothing.
bool UsbDevice::halt(uint8_t endpoint, std::vector<Answer>& out) {
    if (!desc.endpoint(endpoint)) return false;
    halted[endpoint] = true;
    killEndpoint(endpoint, kStall, out);
    return true;
}

// Swapping empties the queue before answering, so the endpoint has nothing pending afterwards;
// partial IN data is dropped and each answer carries only the result.
void UsbDevice::killEndpoint(uint8_t endpoint, int32_t result, std::vector<Answer>& out) {
    const auto it = pending.find(endpoint);
    if (it == pending.end()) return;
    std::deque<Pending> waiting;
    waiting.swap(it->second);
    for (const Pending& p : waiting) bulkAnswer(p.request, endpoint, p.length, result, nullptr, 0, out);
}

// ---- isochronous ----------------------------------------------------------------

void UsbDevice::isochronous(const Request& r, const HubMessage& m, std::vector<Answer>& out) {
    // Endpoint (32), flags (8), buffer length (32), start frame (32), packet count
    // (32), then 12 bytes per packet (its length first), then OUT data.
    constexpr uint32_t kFields = 17;
    // Offsets: endpoint at 0, flags at 4, buffer length at 5, start frame at 9, packet count at
    // 13, packet table from 17. Fields are read only when present, so a short message logs zeros.
    const uint8_t* p = m.payload();
    const uint32_t endpointField = m.payloadLength >= kFields ? get32(p) : 0;
    const uint8_t endpoint = uint8_t(endpointField);
    const uint32_t bufferLength = m.payloadLength >= kFields ? get32(p + 5) : 0;
    const uint32_t packets = m.payloadLength >= kFields ? get32(p + 13) : 0;
    const bool in = endpoint & 0x80;
    const UsbDescriptors::Endpoint* e = endpointField > 0xFF ? nullptr : desc.endpoint(endpoint);

    // Answer type 40 with a 12-byte payload holding only the result.
    auto fail = [&](int32_t result) {
        // A failed transfer carries no packets; the driver reads nothing after the result.
        HubMessagePtr a = answerTo(40, 12, r.requestId, r.requestClass, r.address);
        if (!a) return;
        put32(a->payload(), uint32_t(result));
        out.push_back({std::move(a), "kind=iso endpoint=" + hexByte(endpoint) + " packets=" + std::to_string(packets) +
                                         " length=" + std::to_string(bufferLength) +
                                         " result=" + std::to_string(result)});
    };
    // Computed in 64 bits so a huge packet count cannot wrap past the payload length check.
    const uint64_t table = kFields + 12ull * packets;
    if (m.payloadLength < kFields || packets == 0 || table > m.payloadLength) return fail(kInvalid);
    // The isochronous pair exists only while its interface has alternate setting 1.
    if (!e || e->type != 1 || isoAlternate != 1) return fail(kNoEndpoint);
    std::vector<uint32_t> full(packets);
    uint64_t sum = 0;
    // The packet lengths must add up to the buffer length: 192, 192 and 100 need a buffer length
    // of 484.
    for (uint32_t i = 0; i < packets; ++i) sum += full[i] = get32(p + kFields + 12 * i);
    // OUT must carry exactly the table and the buffer; an IN answer must fit in one frame.
    if (sum != bufferLength || (!in && m.payloadLength != table + bufferLength) ||
        (in && !fitsFrame(12 + 12ull * packets + bufferLength)))
        return fail(kInvalid);
    if (halted[endpoint]) return fail(kStall);

    std::vector<uint32_t> actual(packets, 0);
    std::vector<uint32_t> status(packets, 0);  // USBD statuses, as the driver hands them on
    // IN data laid out as in the transfer buffer: each packet at its offset.
    std::vector<uint8_t> data(in ? bufferLength : 0, 0);
    uint64_t offset = 0, total = 0;
    for (uint32_t i = 0; i < packets; ++i) {
        if (in) {
            // Each IN packet replays the oldest kept OUT packet; with none kept it stays empty
            // with status 0.
            if (!isoPackets.empty()) {
                std::vector<uint8_t> packet = std::move(isoPackets.front());
                isoPackets.pop_front();
                actual[i] = uint32_t(std::min<size_t>(packet.size(), full[i]));
                // A kept packet longer than the IN slot is cut to the slot and flagged with
                // kIsoOverrun.
                if (packet.size() > full[i]) status[i] = kIsoOverrun;
                if (actual[i]) std::memcpy(data.data() + offset, packet.data(), actual[i]);
            }
        } else if (full[i] > e->maxPacket) {
            status[i] = kIsoNotSent;  // longer than the endpoint's packets
        } else {
            const uint8_t* at = p + table + offset;
            isoPackets.emplace_back(at, at + full[i]);
            // Only the newest kIsoKept packets are kept; the oldest give way.
            if (isoPackets.size() > kIsoKept) isoPackets.pop_front();
            actual[i] = full[i];
        }
        // The offset advances by the requested length, so each packet has its own slot in the
        // buffer whatever its actual length.
        offset += full[i];
        total += actual[i];
    }

    // Newer hubs answer IN data packed, packet after packet, in a batch that the
    // manager spreads out again; OUT answers carry no data and go as they are.
    const bool batch = m.type == 84 && in;
    // A batch carries only the actual bytes; otherwise the whole buffer goes back, gaps included.
    uint64_t dataSize = in ? (batch ? total : bufferLength) : 0;
    // Batched IN answers use type 83; everything else uses type 40.
    HubMessagePtr a = answerTo(batch ? 83 : 40, uint32_t(12 + 12ull * packets + dataSize), r.requestId,
                               r.requestClass, r.address);
    if (!a) return;
    uint8_t* q = a->payload();
    // Total actual bytes first; then each packet's entry at 12 + 12 i holds its requested length,
    // actual length and status.
    put32(q, uint32_t(total));
    for (uint32_t i = 0; i < packets; ++i) {
        put32(q + 12 + 12 * i, full[i]);
        put32(q + 16 + 12 * i, actual[i]);
        put32(q + 20 + 12 * i, status[i]);
    }
    uint8_t* area = q + 12 + 12 * packets;
    // Packs packets back to back: requested 192, 192 with actual 100, 192 copies 100 bytes from
    // offset 0, then 192 from offset 192, 292 bytes in all.
    if (batch) {
        uint64_t from = 0;
        for (uint32_t i = 0; i < packets; ++i) {
            std::memcpy(area, data.data() + from, actual[i]);
            area += actual[i];
            from += full[i];
        }
    } else if (in && bufferLength) {
        std::memcpy(area, data.data(), bufferLength);
    }
    std::string lengths;
    // The log lists at most the first 64 actual lengths.
    for (uint32_t i = 0; i < packets && i < 64; ++i) lengths += (i ? "," : "") + std::to_string(actual[i]);
    out.push_back({std::move(a), "kind=iso endpoint=" + hexByte(endpoint) + " packets=" + std::to_string(packets) +
                                     " length=" + std::to_string(bufferLength) + " result=" + std::to_string(total) +
                                     " lengths=" + lengths});
}

// ---- pipes and port -------------------------------------------------------------

void UsbDevice::pipeRequest(const Request& r, const HubMessage& m, std::vector<Answer>& out) {
    // Type 31 resets a pipe and is answered with 32; type 33 aborts it and is answered with 34. A
    // short payload uses 0x100, which fails the endpoint check.
    const bool abort = r.type == 33;
    const uint32_t endpointField = m.payloadLength >= 4 ? get32(m.payload()) : 0x100;
    const uint8_t endpoint = uint8_t(endpointField);
    int32_t result = 0;
    // Endpoint 0 is not in the descriptor's endpoint list, so requests on it fail with kInvalid.
    if (endpointField > 0xFF || !desc.endpoint(endpoint)) {
        result = kInvalid;
    } else if (abort) {
        // What waits on the pipe is answered first, then the abort itself.
        killEndpoint(endpoint, kKilled, out);
    } else {
        // A reset pipe clears the halt but leaves waiting transfers queued.
        halted[endpoint] = false;
    }
    HubMessagePtr a = answerTo(abort ? 34 : 32, 4, r.requestId, r.requestClass, r.address);
    if (!a) return;
    put32(a->payload(), uint32_t(result));
    out.push_back({std::move(a), std::string("kind=") + (abort ? "abort_pipe" : "reset_pipe") +
                                     " endpoint=" + hexByte(endpoint) + " result=" + std::to_string(result)});
}

void UsbDevice::resetPort(const Request& r, std::vector<Answer>& out) {
    // Every queue, interrupt and bulk alike, is answered with kKilled before the reset's own
    // answer.
    for (auto& [endpoint, waiting] : pending) {
        (void)waiting;
        killEndpoint(endpoint, kKilled, out);
    }
    // A reset device is back in its default state, with nothing in its buffers.
    deviceAddress = 0;
    configuration = 0;
    isoAlternate = 0;
    remoteWakeup = false;
    reportReady = false;
    halted.clear();
    // Data already acknowledged to OUT transfers is lost with the loop.
    loop.clear();
    loopBytes = 0;
    isoPackets.clear();
    // The reset always succeeds: type 26 with result 0.
    HubMessagePtr a = answerTo(26, 4, r.requestId, r.requestClass, r.address);
    if (!a) return;
    put32(a->payload(), 0);
    out.push_back({std::move(a), "kind=reset_port result=0"});
}
