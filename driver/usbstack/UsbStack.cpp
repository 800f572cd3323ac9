/*
 * A host-side USB stack driven through kmodel calls into a controller extension. start reads the
 * root hub's port counts and numbering, powers every port, hooks the port-changed callback and
 * starts a hub thread. On each port change the hub thread reads the root hub's change bitmap,
 * clears each port's change bits, resets a newly connected port and enumerates the device there:
 * address, descriptors, SET_CONFIGURATION and endpoints. Client calls (submit, cancel, wait,
 * takeCompletions, resetDevice, selectAlternate, all reachable through command) act on configured
 * devices. lock_ guards the device and transfer tables, faults, trail and counters, changed_ wakes
 * every waiter, and each device's setup mutex serialises alternate-setting changes, resets and
 * removal.
 */
#include "driver/usbstack/UsbStack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace usbstack {
namespace {

using kmodel::EndpointCall;
using kmodel::EndpointRequestCall;
using kmodel::IoCall;
using kmodel::IoCompletion;
using kmodel::RootHubCall;
using kmodel::UsbDeviceCall;

// Bits of the first word a port-status read returns. On a USB 2 port, with neither speed bit set,
// the device is taken as full speed in handlePortChanges.
constexpr uint16_t kStatusConnection = 0x0001;
constexpr uint16_t kUsb2LowSpeed = 0x0200;
constexpr uint16_t kUsb2HighSpeed = 0x0400;
// Bits of the second word, the port's change bits. Each one seen set is cleared with the matching
// C_ feature selector: Enable only on USB 2 ports, WarmReset and LinkState only on USB 3 ports.
constexpr uint16_t kChangeConnection = 0x0001;
constexpr uint16_t kChangeEnable = 0x0002;
constexpr uint16_t kChangeReset = 0x0010;
constexpr uint16_t kChangeWarmReset = 0x0020;
constexpr uint16_t kChangeLinkState = 0x0040;

// "0x" and eight hex digits, e.g. 255 gives "0x000000ff"; the ten characters and the terminator
// fit the 16-byte buffer.
std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Only the low byte is printed, so 0x1FF gives "0xff"; four characters and the terminator fit in
// 8.
std::string hex8(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
    return b;
}

// A URB and its buffer, kept alive by the request's completion callback for as
// long as the driver may touch them.
struct UrbBlock {
    // Whole 64-bit words give the URB 8-byte alignment, and the size is rounded up and never below
    // sizeof(URB), e.g. 100 bytes gives (100+7)/8 = 13 words, 104 bytes, all zero.
    std::vector<uint64_t> storage;  // 8-byte aligned URB bytes
    Bytes buffer;
    explicit UrbBlock(size_t urbBytes, size_t bufferBytes)
        : storage((std::max(urbBytes, sizeof(URB)) + 7) / 8, 0), buffer(bufferBytes, 0) {}
    // The storage is never resized after construction, so this pointer stays valid as long as the
    // block.
    URB* urb() { return reinterpret_cast<URB*>(storage.data()); }
};

// The byte count the controller wrote back, read from the union member that matches the header's
// function code; any other function code reports 0.
uint32_t transferLength(const URB* urb) {
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_CONTROL_TRANSFER: return urb->UrbControlTransfer.TransferBufferLength;
        case URB_FUNCTION_CONTROL_TRANSFER_EX: return urb->UrbControlTransferEx.TransferBufferLength;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        case URB_FUNCTION_ISOCH_TRANSFER: return urb->UrbIsochronousTransfer.TransferBufferLength;
        default: return 0;
    }
}

// The buffer must already hold at least length bytes. IN requests allow a short transfer, so a
// device returning fewer bytes than asked is not an error; a zero length passes a null buffer.
void fillControl(UrbBlock& b, const SetupPacket& setup, uint32_t length) {
    auto& u = b.urb()->UrbControlTransferEx;
    u.Hdr.Length = USHORT(sizeof u);
    u.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER_EX;
    u.TransferFlags = setup.in() ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    u.TransferBufferLength = length;
    u.TransferBuffer = length ? b.buffer.data() : nullptr;
    const auto bytes = setup.bytes();
    std::memcpy(u.SetupPacket, bytes.data(), 8);
}

// The largest packet an isochronous endpoint moves in one service interval.
uint32_t isoPacketLimit(const EndpointInfo& ep, Speed speed) {
    // The low 11 bits are the packet size. At high speed, bits 11 and 12 count extra transactions
    // per microframe: 0x1400 gives a size of 1024 and (0x1400 >> 11) & 3 = 2, so 1024 * 3 = 3072.
    const uint32_t size = ep.maxPacketSize() & 0x7FF;
    if (speed == Speed::High) return size * (((ep.maxPacketSize() >> 11) & 3) + 1);
    // At super speed the companion's byte 2 is bMaxBurst and the low two bits of byte 3 are Mult:
    // 1024 with burst 3 and Mult 2 gives 1024 * 4 * 3 = 12288. Without a companion, and at low or
    // full speed, the limit is the plain size.
    if (speed == Speed::Super && ep.companion)
        return size * ((*ep.companion)[2] + 1u) * (((*ep.companion)[3] & 3) + 1u);
    return size;
}

}  // namespace

// One submitted URB, keyed by id in transfers_. Its block keeps the URB and buffer alive until the
// record is erased, done is set only by onComplete, and the completion filled there is moved out
// by wait or takeCompletions.
struct UsbStack::Transfer {
    uint64_t id = 0;
    unsigned device = 0;
    uint8_t endpoint = 0;
    bool in = false;
    std::shared_ptr<UrbBlock> block;
    std::shared_ptr<IoCall> io;
    bool done = false;
    Completion completion;
};

UsbStack::UsbStack(WDFDEVICE device, StackOptions options) : device_(device), options_(std::move(options)) {}

// stop returns at once when start never succeeded, so destroying an unstarted stack does nothing
// more.
UsbStack::~UsbStack() { stop(); }

void UsbStack::logLine(const std::string& text) const {
    if (options_.log) options_.log("usbstack: " + text);
}

// The text is logged before lock_ is taken, and the lock is taken here. Code that already holds
// lock_ (quiesce, onComplete) appends to faults_ directly instead.
void UsbStack::fault(const std::string& text) {
    logLine("FAULT " + text);
    std::lock_guard l(lock_);
    faults_.push_back(text);
}

void UsbStack::note(const std::string& text) {
    std::lock_guard l(lock_);
    noteLocked(text);
}

// At kTrailLimit entries the oldest half goes before the push, e.g. with a limit of 1000, 1000
// entries become 500 and then 501.
void UsbStack::noteLocked(const std::string& text) {
    // A long run keeps only its recent steps.
    if (trail_.size() >= kTrailLimit) trail_.erase(trail_.begin(), trail_.begin() + kTrailLimit / 2);
    trail_.push_back(text);
}

// Returns a copy made under lock_, so callers read it while the hub thread keeps appending.
std::vector<std::string> UsbStack::faults() const {
    std::lock_guard l(lock_);
    return faults_;
}

std::vector<std::string> UsbStack::trail() const {
    std::lock_guard l(lock_);
    return trail_;
}

// Names used in listings and refusal texts; a value outside the enum yields "?".
std::string UsbStack::state(State s) const {
    switch (s) {
        case State::Enumerating: return "enumerating";
        case State::Configured: return "configured";
        case State::Failed: return "failed";
        case State::Resetting: return "resetting";
        case State::Removing: return "removing";
    }
    return "?";
}

// ---- requests to the driver

bool UsbStack::waitIo(const std::shared_ptr<IoCall>& io, const std::string& what, std::string* why) {
    // A null IoCall means the request was never issued.
    if (!io) {
        if (why) *why = what + ": the driver offers no such callback";
        return false;
    }
    // The first wait times out after requestLimit, the request is cancelled and awaited once more,
    // so a call can block for twice requestLimit.
    if (!io->wait(options_.requestLimit)) {
        io->cancel();
        if (!io->wait(options_.requestLimit)) {
            fault(what + " did not complete after its cancel");
            if (why) *why = what + ": no completion";
            return false;
        }
    }
    const IoCompletion r = io->result();
    // A completion count other than one is recorded as a fault, but only the status decides the
    // result.
    if (io->completions() != 1) fault(what + " completed " + std::to_string(io->completions()) + " times");
    if (!NT_SUCCESS(r.status)) {
        if (why) *why = what + ": status " + hex32(uint32_t(r.status));
        return false;
    }
    return true;
}

bool UsbStack::rootHub(RootHubCall call, PVOID arg, std::string* why) {
    // No completion callback is given; arg points at a structure owned by the caller, which
    // outlives this call because waitIo blocks until completion or gives up.
    return waitIo(kmodel::ucxRootHubRequest(device_, call, arg), "root-hub request", why);
}

bool UsbStack::portFeature(bool set, uint16_t selector, unsigned port, std::string* why) {
    auto block = std::make_shared<UrbBlock>(sizeof(URB), 0);
    auto& u = block->urb()->UrbControlTransfer;
    u.Hdr.Length = USHORT(sizeof u);
    u.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
    // 0x23 is a host-to-device class request to an "other" (port) recipient, as the hub class
    // defines. wIndex is the 1-based port number and there is no data stage, which is why the
    // buffer above is empty.
    const SetupPacket setup{0x23, uint8_t(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE), selector,
                            uint16_t(port), 0};
    const auto bytes = setup.bytes();
    std::memcpy(u.SetupPacket, bytes.data(), 8);
    note(std::string(set ? "set-feature " : "clear-feature ") + std::to_string(selector) + " port " +
         std::to_string(port));
    auto io = kmodel::ucxRootHubRequest(device_, set ? RootHubCall::SetPortFeature : RootHubCall::ClearPortFeature,
                                        block->urb(), [block](const IoCompletion&) {});
    return waitIo(io, "port feature " + std::to_string(selector) + " on port " + std::to_string(port), why);
}

std::optional<std::pair<uint16_t, uint16_t>> UsbStack::portStatus(unsigned port, std::string* why) {
    // USB 3 ports are asked with wValue 2 and 8 bytes, USB 2 ports with wValue 0 and 4. Only the
    // first four bytes are used in either case.
    const bool usb3 = isUsb3Port(port);
    const uint16_t length = usb3 ? 8 : 4;
    // The 8-byte zeroed buffer holds either reply, so a short reply reads as zero bits rather than
    // past the end.
    auto block = std::make_shared<UrbBlock>(sizeof(URB), 8);
    auto& u = block->urb()->UrbControlTransfer;
    u.Hdr.Length = USHORT(sizeof u);
    u.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
    u.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    u.TransferBufferLength = length;
    u.TransferBuffer = block->buffer.data();
    // 0xA3 is a device-to-host class request to a port recipient.
    const SetupPacket setup{0xA3, USB_REQUEST_GET_STATUS, uint16_t(usb3 ? 2 : 0), uint16_t(port), length};
    const auto bytes = setup.bytes();
    std::memcpy(u.SetupPacket, bytes.data(), 8);
    note("port-status " + std::to_string(port));
    auto io = kmodel::ucxRootHubRequest(device_, RootHubCall::GetPortStatus, block->urb(),
                                        [block](const IoCompletion&) {});
    if (!waitIo(io, "port status of port " + std::to_string(port), why)) return std::nullopt;
    const Bytes& b = block->buffer;
    // Both words are little-endian: bytes 01 05 01 00 give status 0x0501 and change 0x0001.
    return std::make_pair(uint16_t(b[0] | b[1] << 8), uint16_t(b[2] | b[3] << 8));
}

bool UsbStack::deviceRequest(Device& d, UsbDeviceCall call, PVOID params, const char* name, std::string* why) {
    // The port goes into the trail, so the trail shows which device each request was for.
    note(std::string(name) + " " + std::to_string(d.port));
    return waitIo(kmodel::ucxUsbDeviceRequest(d.handle, call, params), name, why);
}

std::optional<Bytes> UsbStack::control(Device& d, const SetupPacket& setup, const Bytes& out, std::string* why) {
    // The buffer is sized to wLength; for an OUT request the caller's data is copied to its start.
    // Every caller in this file passes empty data.
    auto block = std::make_shared<UrbBlock>(sizeof(URB), setup.wLength);
    if (!setup.in()) std::copy(out.begin(), out.end(), block->buffer.begin());
    fillControl(*block, setup, setup.wLength);
    auto io = kmodel::ucxSubmitUrb(d.ep0.handle, block->urb(), [block](const IoCompletion&) {});
    if (!waitIo(io, "control request " + std::to_string(setup.bRequest), why)) return std::nullopt;
    const URB* urb = block->urb();
    // A completed request can still fail at the USB level; the URB's own status is checked as well
    // as the completion's.
    if (urb->UrbHeader.Status != USBD_STATUS_SUCCESS) {
        if (why) *why = "control request " + std::to_string(setup.bRequest) + ": URB status " + hex32(uint32_t(urb->UrbHeader.Status));
        return std::nullopt;
    }
    const uint32_t got = transferLength(urb);
    if (got > setup.wLength) {
        fault("control transfer reported " + std::to_string(got) + " bytes of " + std::to_string(setup.wLength));
        if (why) *why = "control transfer longer than asked";
        return std::nullopt;
    }
    // Trimmed to the reported count, e.g. asking 18 bytes and getting 8 yields 8, so parsers see
    // exactly what the device sent.
    return Bytes(block->buffer.begin(), block->buffer.begin() + got);
}

// ---- start and stop

bool UsbStack::start(std::string* why) {
    kmodel::UcxControllerView view;
    // Without a controller view that has a root hub there is nothing to ask for ports.
    if (!kmodel::ucxController(device_, &view) || !view.rootHub) {
        if (why) *why = "the device has no root hub";
        return false;
    }
    ROOTHUB_INFO info{};
    info.Size = sizeof info;
    note("root-hub-info");
    // GetInfo fills the port counts that size both port-information requests below.
    if (!rootHub(RootHubCall::GetInfo, &info, why)) return false;
    ports20_ = info.NumberOf20Ports;
    ports30_ = info.NumberOf30Ports;
    // Ports are numbered 1 to ports20_ + ports30_, and the total is held to 255 at most.
    if (ports20_ + ports30_ > 255) {
        if (why) *why = "more than 255 ports";
        return false;
    }

    // Both port-information blocks: entries numbered after each other, USB 2 first.
    std::vector<ROOTHUB_20PORT_INFO> entries20(ports20_);
    // One pointer per entry. The entry vectors are not resized afterwards, so the pointers stay
    // valid for the request.
    std::vector<PROOTHUB_20PORT_INFO> pointers20;
    for (auto& e : entries20) pointers20.push_back(&e);
    ROOTHUB_20PORTS_INFO info20{};
    info20.Size = sizeof info20;
    info20.NumberOfPorts = USHORT(ports20_);
    info20.PortInfoSize = USHORT(sizeof(ROOTHUB_20PORT_INFO));
    info20.PortInfoArray = pointers20.data();
    note("port-info-20");
    if (!rootHub(RootHubCall::Get20PortInfo, &info20, why)) return false;
    std::vector<ROOTHUB_30PORT_INFO> entries30(ports30_);
    std::vector<PROOTHUB_30PORT_INFO> pointers30;
    for (auto& e : entries30) pointers30.push_back(&e);
    ROOTHUB_30PORTS_INFO info30{};
    info30.Size = sizeof info30;
    info30.NumberOfPorts = USHORT(ports30_);
    info30.PortInfoSize = USHORT(sizeof(ROOTHUB_30PORT_INFO));
    info30.PortInfoArray = pointers30.data();
    note("port-info-30");
    if (!rootHub(RootHubCall::Get30PortInfo, &info30, why)) return false;
    // The expected numbering: USB 2 entries 1..ports20_, USB 3 entries following on, e.g. with 4
    // and 2 ports the USB 3 entries are 5 and 6. A mismatch is recorded as a fault and start goes
    // on.
    for (unsigned i = 0; i < ports20_; ++i)
        if (entries20[i].PortNumber != i + 1) fault("USB 2 port entry " + std::to_string(i) + " numbered " + std::to_string(entries20[i].PortNumber));
    for (unsigned i = 0; i < ports30_; ++i)
        if (entries30[i].PortNumber != ports20_ + i + 1)
            fault("USB 3 port entry " + std::to_string(i) + " numbered " + std::to_string(entries30[i].PortNumber));

    {
        // The owner is set under the token's lock before the handler is installed. The handler
        // reaches portChanged only while the owner is non-null, and the lambda holds its own copy
        // of the token pointer.
        std::lock_guard l(wake_->lock);
        wake_->owner = this;
    }
    kmodel::ucxSetPortChangedHandler(device_, [token = wake_] {
        std::lock_guard l(token->lock);
        if (token->owner) token->owner->portChanged();
    });
    // A failed power request unhooks the handler and fails start with started_ still false, so no
    // hub thread runs and stop does nothing.
    for (unsigned port = 1; port <= ports20_ + ports30_; ++port)
        if (!portFeature(true, PORT_POWER, port, why)) {
            unhookWake();
            return false;
        }
    {
        std::lock_guard l(lock_);
        started_ = true;
        stopping_ = false;
        // A count above zero makes the hub thread's first wait return at once, so it scans right
        // after it starts.
        ++portChanges_;  // devices plugged in before the stack came up
    }
    // The thread starts only after started_ is set, so a later stop sees started_ and joins it.
    thread_ = std::thread([this] { hubThread(); });
    logLine("started ports20=" + std::to_string(ports20_) + " ports30=" + std::to_string(ports30_));
    return true;
}

void UsbStack::stop() {
    {
        std::lock_guard l(lock_);
        // Only one call gets past this check; started_ is cleared under the same lock.
        if (!started_) return;
        started_ = false;
        stopping_ = true;
        // Wakes the hub thread, resetPort and any client wait, all of which check stopping_.
        changed_.notify_all();
    }
    // The handler is unhooked before the join, so no port change arrives for a thread that has
    // left.
    unhookWake();
    if (thread_.joinable()) thread_.join();  // it removes every device on its way out
    // Transfers of devices that failed half-way, if any: cancelled and awaited.
    std::vector<std::shared_ptr<IoCall>> left;
    {
        std::lock_guard l(lock_);
        // Transfers still open after every device's removal, each picked up under lock_.
        for (auto& [id, t] : transfers_)
            if (!t->done && t->io) left.push_back(t->io);
    }
    // Cancelled and awaited outside lock_, as each completion runs onComplete, which takes it. One
    // that does not finish in requestLimit is recorded as a fault.
    for (auto& io : left) {
        io->cancel();
        if (!io->wait(options_.requestLimit)) fault("a transfer did not complete at the stop");
    }
}

void UsbStack::portChanged() {
    std::lock_guard l(lock_);
    // Changes are counted, not queued: several arriving before the hub thread wakes give one scan,
    // which reads all ports' change bits anyway.
    ++portChanges_;
    changed_.notify_all();
}

void UsbStack::unhookWake() {
    // The handler is cleared first. Taking the token's lock then waits out a handler call already
    // inside portChanged, so none reaches this object once this returns.
    kmodel::ucxSetPortChangedHandler(device_, {});
    std::lock_guard l(wake_->lock);
    wake_->owner = nullptr;
}

// ---- the hub thread

void UsbStack::hubThread() {
    for (;;) {
        {
            std::unique_lock l(lock_);
            // The counter is zeroed before the scan, so a change arriving during the scan triggers
            // another one.
            changed_.wait(l, [&] { return stopping_ || portChanges_ > 0; });
            if (stopping_) break;
            portChanges_ = 0;
        }
        handlePortChanges();
    }
    // Ids are collected first because remove takes lock_ itself and erases from devices_.
    std::vector<unsigned> ids;
    {
        std::lock_guard l(lock_);
        for (auto& [id, d] : devices_) ids.push_back(id);
    }
    for (unsigned id : ids) remove(id);
}

void UsbStack::handlePortChanges() {
    const unsigned ports = ports20_ + ports30_;
    // Bit 0 of the bitmap is the hub and bit n is port n, so the buffer has ports / 8 + 1 bytes: 6
    // ports need 1 byte, while 8 ports need 2, with port 8 at bit 0 of byte 1.
    auto block = std::make_shared<UrbBlock>(sizeof(URB), ports / 8 + 1);
    auto& u = block->urb()->UrbBulkOrInterruptTransfer;
    u.Hdr.Length = USHORT(sizeof u);
    u.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    u.TransferBufferLength = ULONG(block->buffer.size());
    u.TransferBuffer = block->buffer.data();
    note("interrupt");
    std::string why;
    auto io = kmodel::ucxRootHubRequest(device_, RootHubCall::InterruptTx, block->urb(), [block](const IoCompletion&) {});
    // A failed interrupt transfer ends this scan; the next port change starts another.
    if (!waitIo(io, "interrupt transfer", &why)) {
        logLine(why);
        return;
    }
    const Bytes bitmap = block->buffer;
    if (bitmap[0] & 1) fault("the hub's own bit is set in the port-change bitmap");
    for (unsigned port = 1; port <= ports; ++port) {
        // Port 10 is byte 10 / 8 = 1, bit 10 % 8 = 2.
        if (!(bitmap[port / 8] & (1u << (port % 8)))) continue;
        const auto st = portStatus(port, &why);
        if (!st) {
            logLine(why);
            continue;
        }
        const uint16_t change = st->second;
        const bool usb3 = isUsb3Port(port);
        struct Bit {
            uint16_t mask;
            uint16_t selector;
        };
        // The change bits each port kind has, with the selector that clears each one. Results of
        // these clears go unchecked and only overwrite why.
        const Bit usb2Bits[] = {{kChangeConnection, C_PORT_CONNECTION}, {kChangeEnable, C_PORT_ENABLE}, {kChangeReset, C_PORT_RESET}};
        const Bit usb3Bits[] = {{kChangeConnection, C_PORT_CONNECTION}, {kChangeReset, C_PORT_RESET},
                                {kChangeWarmReset, C_BH_PORT_RESET}, {kChangeLinkState, C_PORT_LINK_STATE}};
        // Both arrays are copied into vectors so the conditional has a single type.
        for (const Bit& b : usb3 ? std::vector<Bit>(std::begin(usb3Bits), std::end(usb3Bits))
                                 : std::vector<Bit>(std::begin(usb2Bits), std::end(usb2Bits)))
            if (change & b.mask) portFeature(false, b.selector, port, &why);
        // Only a connection change leads to removal and enumeration; other change bits are just
        // cleared.
        if (!(change & kChangeConnection)) continue;
        // The port as it is once its change is cleared: a plug or unplug between
        // the read above and the clear leaves no change of its own, so the first
        // read may show a device that has gone, or miss one that came.
        const auto now = portStatus(port, &why);
        if (!now) {
            logLine(why);
            continue;
        }

        // present stays 0 when no listed device is on the port, and 0 is taken as none.
        unsigned present = 0;
        {
            std::lock_guard l(lock_);
            for (auto& [id, d] : devices_)
                if (d->port == port) present = id;
        }
        // Any old device on the port goes first, whether or not the port shows a device now, so a
        // quick unplug and replug yields a fresh device.
        if (present) remove(present);
        if (!(now->first & kStatusConnection)) continue;
        if (!resetPort(port, &why)) {
            logLine("port " + std::to_string(port) + ": " + why);
            continue;
        }
        // The speed is read from the status after the reset.
        const auto after = portStatus(port, &why);
        if (!after) continue;
        Speed speed = Speed::Super;
        // The low-speed bit is tested first: status 0x0503 has the 0x0400 bit and not 0x0200,
        // giving High. A USB 3 port is always taken as Super.
        if (!usb3) speed = after->first & kUsb2LowSpeed ? Speed::Low : after->first & kUsb2HighSpeed ? Speed::High : Speed::Full;
        enumerate(port, speed);
    }
}

bool UsbStack::resetPort(unsigned port, std::string* why) {
    // The change count is read before the reset is issued, so a change arriving before the wait
    // below still counts.
    unsigned seen;
    {
        std::lock_guard l(lock_);
        seen = portChanges_;
    }
    if (!portFeature(true, PORT_RESET, port, why)) return false;
    // The deadline is fixed once, so all the rounds of this loop together stay within resetLimit.
    const auto deadline = std::chrono::steady_clock::now() + options_.resetLimit;
    for (;;) {
        const auto st = portStatus(port, why);
        if (!st) return false;
        if (st->second & kChangeReset) {
            // The reset change is cleared whatever the outcome. The status's enable bit (0x0002)
            // must then be set for the reset to count as done.
            portFeature(false, C_PORT_RESET, port, why);
            if (!(st->first & 0x0002)) {
                if (why) *why = "not enabled after its reset";
                return false;
            }
            return true;
        }
        // The lock is scoped to one round and released before the next status read.
        std::unique_lock l(lock_);
        // The reset ends with a "port changed"; changes of other ports stay counted
        // for the next scan.
        if (!changed_.wait_until(l, deadline, [&] { return stopping_ || portChanges_ != seen; }) || stopping_) {
            if (why) *why = stopping_ ? "stopping" : "no reset change";
            return false;
        }
        // Portchanges_ is never zeroed here, so the hub thread rescans after its current scan and
        // sees other ports' changes.
        seen = portChanges_;
    }
}

// ---- enumeration and removal

void UsbStack::enumerate(unsigned port, Speed speed) {
    // The device is listed before any step, so listings show it as enumerating and remove can find
    // it.
    auto d = std::make_shared<Device>();
    {
        std::lock_guard l(lock_);
        d->id = nextDeviceId_++;
        d->port = port;
        d->speed = speed;
        d->address = nextAddress_;
        // Addresses rotate through 1..127: 5 gives 6 next, and 127 gives 127 % 127 + 1 = 1.
        nextAddress_ = nextAddress_ % 127 + 1;
        devices_[d->id] = d;
        changed_.notify_all();  // listed from now on, as "enumerating"
    }
    std::string why;
    // The steps run without lock_. A failed device stays listed, as "failed", until a connection
    // change on its port or the stop removes it.
    const bool ok = enumerateSteps(*d, &why);
    char ids[16] = {};
    size_t endpoints = 0;
    {
        // Once configured, the device is the test-control socket's too (an
        // alternate setting changes its endpoints): what the line reports is read first.
        std::lock_guard l(lock_);
        if (ok) {
            // Vendor and product as four hex digits each from little-endian bytes 8-11, e.g. bytes
            // 8 and 9 of 0x34 and 0x12 print as "1234".
            std::snprintf(ids, sizeof ids, "%02x%02x:%02x%02x", d->deviceDescriptor[9], d->deviceDescriptor[8],
                          d->deviceDescriptor[11], d->deviceDescriptor[10]);
            endpoints = d->endpoints.size();
        }
        d->state = ok ? State::Configured : State::Failed;
        changed_.notify_all();
    }
    if (ok) {
        logLine("device " + std::to_string(d->id) + " on port " + std::to_string(port) + " configured (" + ids +
                ", " + speedName(speed) + " speed, " + std::to_string(endpoints) + " endpoints)");
    } else {
        logLine("device on port " + std::to_string(port) + " failed: " + why);
    }
}

bool UsbStack::enumerateSteps(Device& d, std::string* why) {
    UCXUSBDEVICE_INFO info{};
    info.Size = sizeof info;
    info.PortPath.Size = sizeof info.PortPath;
    // Depth 1: every device sits directly on a root-hub port.
    info.PortPath.PortPathDepth = 1;
    info.PortPath.PortPath[0] = d.port;
    // The cast relies on Speed's values 0-3 following the same order as USB_DEVICE_SPEED.
    info.DeviceSpeed = USB_DEVICE_SPEED(d.speed);
    note("device-add " + std::to_string(d.port));
    NTSTATUS status = kmodel::ucxUsbDeviceAdd(device_, info, &d.handle);
    if (!NT_SUCCESS(status) || !d.handle) {
        if (why) *why = "device add: status " + hex32(uint32_t(status));
        return false;
    }
    // The default endpoint starts with the speed's default packet size, which is enough for the
    // 8-byte read below.
    d.maxPacket0 = defaultMaxPacket0(d.speed);
    note("default-endpoint-add " + std::to_string(d.maxPacket0));
    status = kmodel::ucxDefaultEndpointAdd(d.handle, d.maxPacket0, &d.ep0.handle);
    if (!NT_SUCCESS(status) || !d.ep0.handle) {
        if (why) *why = "default endpoint add: status " + hex32(uint32_t(status));
        return false;
    }
    USBDEVICE_ENABLE enable{};
    enable.Header.Size = sizeof enable;
    enable.DefaultEndpoint = d.ep0.handle;
    if (!deviceRequest(d, UsbDeviceCall::Enable, &enable, "enable", why)) return false;

    note("descriptor device 8");
    const auto head = control(d, getDescriptor(desc::kDevice, 0, 8), {}, why);
    if (!head) return false;
    const auto mp0 = parseMaxPacket0(*head, d.speed, why);
    if (!mp0) return false;
    // The endpoint is updated only when the device's size differs, e.g. a default of 8 and a
    // reported 64, and d.maxPacket0 follows only after the update succeeds.
    if (*mp0 != d.maxPacket0) {
        DEFAULT_ENDPOINT_UPDATE update{};
        update.Header.Size = sizeof update;
        update.DefaultEndpoint = d.ep0.handle;
        update.MaxPacketSize = *mp0;
        note("default-endpoint-update " + std::to_string(*mp0));
        if (!waitIo(kmodel::ucxEndpointRequest(d.ep0.handle, EndpointRequestCall::DefaultEndpointUpdate, &update),
                    "default endpoint update", why))
            return false;
        d.maxPacket0 = *mp0;
    }

    USBDEVICE_ADDRESS address{};
    address.Header.Size = sizeof address;
    address.DefaultEndpoint = d.ep0.handle;
    // The address was chosen in enumerate; the extension sends the SET_ADDRESS.
    address.UsbDeviceAddress = d.address;
    if (!deviceRequest(d, UsbDeviceCall::Address, &address, "address", why)) return false;

    // Only the first 8 bytes are known here; the rest of the descriptor handed to Update stays
    // zero.
    USB_DEVICE_DESCRIPTOR known{};
    std::memcpy(&known, head->data(), 8);
    USBDEVICE_UPDATE update{};
    update.Header.Size = sizeof update;
    update.DefaultEndpoint = d.ep0.handle;
    update.DeviceDescriptor = &known;
    if (!deviceRequest(d, UsbDeviceCall::Update, &update, "update", why)) return false;

    note("descriptor device 18");
    const auto device = control(d, getDescriptor(desc::kDevice, 0, 18), {}, why);
    // The parsed result only validates; the raw 18 bytes are what the device keeps.
    if (!device || !parseDeviceDescriptor(*device, d.speed, why)) return false;
    note("descriptor configuration 9");
    const auto configHead = control(d, getDescriptor(desc::kConfiguration, 0, 9), {}, why);
    if (!configHead) return false;
    // The 9-byte head gives wTotalLength, e.g. 32, and the second read asks for exactly that many
    // bytes.
    const auto total = parseConfigurationHead(*configHead, why);
    if (!total) return false;
    note("descriptor configuration " + std::to_string(*total));
    const auto config = control(d, getDescriptor(desc::kConfiguration, 0, *total), {}, why);
    if (!config) return false;
    const auto parsed = parseConfiguration(*config, d.speed, why);
    if (!parsed) return false;
    Bytes bos;
    // The BOS is read and checked only at super speed; other speeds keep an empty one.
    if (d.speed == Speed::Super) {
        note("descriptor bos 5");
        const auto bosHead = control(d, getDescriptor(desc::kBos, 0, 5), {}, why);
        if (!bosHead) return false;
        const auto bosTotal = parseBosHead(*bosHead, why);
        if (!bosTotal) return false;
        note("descriptor bos " + std::to_string(*bosTotal));
        const auto whole = control(d, getDescriptor(desc::kBos, 0, *bosTotal), {}, why);
        if (!whole || !checkBos(*whole, why)) return false;
        bos = *whole;
    }
    note("set-configuration " + std::to_string(parsed->bConfigurationValue));
    // SET_CONFIGURATION goes out before the extension has any endpoint of the configuration.
    if (!control(d, setConfiguration(parsed->bConfigurationValue), {}, why)) return false;

    std::vector<Endpoint> added;
    // The list holds alternate setting 0 of every interface.
    const bool allAdded = addEndpoints(d, parsed->endpoints, &added, why);
    {
        // Those added before a failure are deleted with the device.
        std::lock_guard l(lock_);
        // Set even after a partial failure so that remove deletes them.
        d.endpoints = added;
    }
    if (!allAdded) return false;
    // configureEndpoints reads the value from d.configuration, which gets the whole parsed
    // configuration only further down.
    d.configuration.bConfigurationValue = parsed->bConfigurationValue;
    // Interface 0, setting 0 stand for the whole configuration here.
    if (!configureEndpoints(d, added, {}, 0, 0, why)) return false;
    for (const Endpoint& e : added) {
        note("endpoint-start");
        kmodel::ucxEndpointCall(e.handle, EndpointCall::Start);
    }
    // Descriptors and configuration are published under lock_, so listLocked copies consistent
    // bytes. emplace keeps the first entry when an interface number repeats, so every interface
    // starts at setting 0.
    std::lock_guard l(lock_);
    d.deviceDescriptor = *device;
    d.config = *config;
    d.bos = bos;
    d.configuration = *parsed;
    for (const InterfaceSetting& setting : parsed->settings) d.alternates.emplace(setting.interfaceNumber, 0);
    return true;
}

bool UsbStack::addEndpoints(Device& d, const std::vector<EndpointInfo>& infos, std::vector<Endpoint>* added,
                            std::string* why) {
    for (const EndpointInfo& ep : infos) {
        USB_ENDPOINT_DESCRIPTOR descriptor;
        // The 7 stored bytes are copied into the descriptor structure as the device gave them, and
        // the 6 companion bytes likewise when present.
        std::memcpy(&descriptor, ep.descriptor.data(), sizeof descriptor);
        USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion;
        if (ep.companion) std::memcpy(&companion, ep.companion->data(), sizeof companion);
        Endpoint e;
        e.info = ep;
        note("endpoint-add " + hex8(ep.address()));
        const NTSTATUS status = kmodel::ucxEndpointAdd(d.handle, descriptor, ep.companion ? &companion : nullptr, &e.handle);
        if (!NT_SUCCESS(status) || !e.handle) {
            if (why) *why = "endpoint add " + hex8(ep.address()) + ": status " + hex32(uint32_t(status));
            // Stops at the first failure; the endpoints added before it stay in *added for the
            // caller.
            return false;
        }
        added->push_back(e);
    }
    return true;
}

bool UsbStack::configureEndpoints(Device& d, const std::vector<Endpoint>& enable, const std::vector<Endpoint>& disable,
                                  uint8_t interfaceNumber, uint8_t alternateSetting, std::string* why) {
    // The handle vectors live until the request returns. An empty list goes as a null pointer with
    // a count of 0.
    std::vector<UCXENDPOINT> on, off;
    for (const Endpoint& e : enable) on.push_back(e.handle);
    for (const Endpoint& e : disable) off.push_back(e.handle);
    ENDPOINTS_CONFIGURE configure{};
    configure.Header.Size = sizeof configure;
    configure.EndpointsToEnableCount = ULONG(on.size());
    configure.EndpointsToEnable = on.empty() ? nullptr : on.data();
    configure.EndpointsToDisableCount = ULONG(off.size());
    configure.EndpointsToDisable = off.empty() ? nullptr : off.data();
    configure.ConfigurationValue = d.configuration.bConfigurationValue;
    configure.InterfaceNumber = interfaceNumber;
    configure.AlternateSetting = alternateSetting;
    return deviceRequest(d, UsbDeviceCall::EndpointsConfigure, &configure, "endpoints-configure", why);
}

bool UsbStack::selectAlternate(unsigned id, uint8_t interfaceNumber, uint8_t alternateSetting, std::string* why) {
    auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    std::shared_ptr<Device> d;
    {
        std::lock_guard l(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return refuse("no device " + std::to_string(id));
        d = it->second;
    }
    // The setup lock waits for any reset, alternate change or removal of this device already under
    // way.
    std::lock_guard setup(d->setup);
    {
        std::lock_guard l(lock_);
        // Checked again after the setup lock, so a removal or failed reset that finished meanwhile
        // is seen. Choosing the current setting again runs the whole change anyway.
        if (d->state != State::Configured) return refuse("device " + std::to_string(id) + " is " + state(d->state));
        if (!d->alternates.count(interfaceNumber)) return refuse("no interface " + std::to_string(interfaceNumber));
        if (!d->configuration.setting(interfaceNumber, alternateSetting))
            return refuse("interface " + std::to_string(interfaceNumber) + " has no alternate setting " +
                          std::to_string(alternateSetting));
    }
    return changeAlternate(*d, interfaceNumber, alternateSetting, why);
}

bool UsbStack::changeAlternate(Device& d, uint8_t interfaceNumber, uint8_t alternateSetting, std::string* why) {
    // Callers hold the device's setup lock. d.alternates changes only on success, so on failure it
    // still names the setting the device had.
    const InterfaceSetting* setting = d.configuration.setting(interfaceNumber, alternateSetting);
    if (!setting) {
        if (why) *why = "no alternate setting " + std::to_string(alternateSetting);
        return false;
    }
    std::vector<Endpoint> old;
    {
        std::lock_guard l(lock_);
        // The interface's endpoints leave the device's list first, so no new
        // transfer reaches them while they go.
        auto mine = [&](const Endpoint& e) { return e.info.interfaceNumber == interfaceNumber; };
        std::copy_if(d.endpoints.begin(), d.endpoints.end(), std::back_inserter(old), mine);
        d.endpoints.erase(std::remove_if(d.endpoints.begin(), d.endpoints.end(), mine), d.endpoints.end());
    }
    note("alternate " + std::to_string(interfaceNumber) + " " + std::to_string(alternateSetting));
    auto oldAddress = [&](uint8_t address) {
        // Transfers are matched by endpoint address, for quiesce's last wait.
        return std::any_of(old.begin(), old.end(), [&](const Endpoint& e) { return e.info.address() == address; });
    };
    quiesce(d.id, old, oldAddress);

    std::vector<Endpoint> fresh;
    std::string failure;
    // configureEndpoints runs only when every new endpoint was added; it enables the new endpoints
    // and disables the old ones in one request.
    bool ok = addEndpoints(d, setting->endpoints, &fresh, &failure) &&
              configureEndpoints(d, fresh, old, interfaceNumber, alternateSetting, &failure);
    // Whether the controller has already switched, so the rollback below knows to switch it back.
    const bool configured = ok;
    if (ok) {
        note("set-interface " + std::to_string(interfaceNumber) + " " + std::to_string(alternateSetting));
        // 0x01 is a standard host-to-device request to an interface: wValue carries the setting
        // and wIndex the interface.
        const SetupPacket request{0x01, USB_REQUEST_SET_INTERFACE, alternateSetting, interfaceNumber, 0};
        ok = control(d, request, {}, &failure).has_value();
    }
    if (!ok) {
        // The device keeps its old setting: so does the controller.
        std::string ignored;
        // Reverses the switch: the old endpoints are enabled again and the new ones disabled,
        // under the previous setting.
        if (configured) configureEndpoints(d, old, fresh, interfaceNumber, d.alternates.at(interfaceNumber), &ignored);
        for (const Endpoint& e : fresh) {
            note("endpoint-delete " + hex8(e.info.address()));
            kmodel::ucxEndpointDelete(e.handle);
        }
        // The old endpoints were aborted and purged by quiesce, so they are started again before
        // they return to the list.
        for (const Endpoint& e : old) {
            note("endpoint-start");
            kmodel::ucxEndpointCall(e.handle, EndpointCall::Start);
        }
        std::lock_guard l(lock_);
        d.endpoints.insert(d.endpoints.end(), old.begin(), old.end());
        if (why) *why = failure;
        return false;
    }
    // The new endpoints start before they join the device's list, then the old ones are deleted.
    for (const Endpoint& e : fresh) {
        note("endpoint-start");
        kmodel::ucxEndpointCall(e.handle, EndpointCall::Start);
    }
    for (const Endpoint& e : old) {
        note("endpoint-delete " + hex8(e.info.address()));
        kmodel::ucxEndpointDelete(e.handle);
    }
    {
        std::lock_guard l(lock_);
        d.endpoints.insert(d.endpoints.end(), fresh.begin(), fresh.end());
        d.alternates[interfaceNumber] = alternateSetting;
    }
    logLine("device " + std::to_string(d.id) + " interface " + std::to_string(interfaceNumber) + " alternate setting " +
            std::to_string(alternateSetting) + " (" + std::to_string(fresh.size()) + " endpoints)");
    return true;
}

void UsbStack::quiesce(unsigned id, const std::vector<Endpoint>& endpoints, const std::function<bool(uint8_t)>& mine) {
    // The callers have stopped new transfers to these endpoints already; one
    // that looked at its endpoint before that reaches the extension first, as a
    // USB core hands nothing to an endpoint once it has begun to abort it.
    bool returned = true;
    {
        std::unique_lock l(lock_);
        auto onItsWay = [&] {
            return std::find_if(endpoints.begin(), endpoints.end(),
                                [&](const Endpoint& e) { return submitting_.count(e.handle) != 0; });
        };
        if (auto e = onItsWay(); e != endpoints.end()) {
            noteLocked("wait submit " + hex8(e->info.address()));
            // submit decrements submitting_ and notifies changed_ when it hands over or refuses
            // its URB, which ends this wait.
            returned = changed_.wait_for(l, options_.requestLimit, [&] { return onItsWay() == endpoints.end(); });
        }
    }
    if (!returned) fault("a submission to an endpoint of device " + std::to_string(id) + " never returned");
    // Every endpoint is aborted before any is purged, each in list order.
    for (EndpointCall call : {EndpointCall::Abort, EndpointCall::Purge}) {
        const bool abort = call == EndpointCall::Abort;
        for (const Endpoint& e : endpoints) {
            kmodel::UcxEndpointView view;
            // An endpoint the extension no longer reports is skipped.
            if (!kmodel::ucxEndpoint(e.handle, &view)) continue;
            // The count is read before the call, so only a completion newer than it ends the wait.
            const unsigned before = abort ? view.abortsCompleted : view.purgesCompleted;
            note(std::string(abort ? "abort " : "purge ") + hex8(e.info.address()));
            if (!kmodel::ucxEndpointCall(e.handle, call)) continue;
            if (!kmodel::ucxWaitEndpoint(
                    e.handle,
                    [&](const kmodel::UcxEndpointView& v) {
                        return (abort ? v.abortsCompleted : v.purgesCompleted) > before;
                    },
                    options_.requestLimit))
                fault(std::string(abort ? "abort" : "purge") + " of endpoint " + hex8(e.info.address()) + " of device " +
                      std::to_string(id) + " never completed");
        }
    }
    // Every transfer of those endpoints has its completion before any is deleted.
    std::unique_lock l(lock_);
    // Transfers are matched by device id and by the caller's address test, not by handle.
    auto open = [&](const Transfer& t) { return t.device == id && !t.done && mine(t.endpoint); };
    if (!changed_.wait_for(l, options_.requestLimit, [&] {
            return std::none_of(transfers_.begin(), transfers_.end(), [&](const auto& x) { return open(*x.second); });
        }))
        for (auto& [urb, t] : transfers_)
            if (open(*t)) faults_.push_back("transfer urb=" + std::to_string(urb) + " of a deleted endpoint remains");
}

void UsbStack::remove(unsigned id) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard l(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return;
        d = it->second;
        // Removing makes submit, selectAlternate and resetDevice refuse the device from now on, as
        // each asks for Configured.
        d->state = State::Removing;
        changed_.notify_all();
    }
    std::string why;
    // An alternate setting under way ends first.
    std::lock_guard setup(d->setup);
    std::vector<Endpoint> all;
    {
        std::lock_guard l(lock_);
        all = d->endpoints;
    }
    // The default endpoint is null when enumeration failed before it was added.
    if (d->ep0.handle) all.push_back(d->ep0);
    // Every address counts as the device's, so all its transfers, endpoint 0 included, complete
    // before anything is deleted.
    quiesce(id, all, [](uint8_t) { return true; });
    // A null handle means the device add failed and the extension has nothing to delete.
    if (d->handle) {
        USBDEVICE_DISABLE disable{};
        disable.Header.Size = sizeof disable;
        disable.DefaultEndpoint = d->ep0.handle;
        // A failed disable is logged and removal goes on.
        if (!deviceRequest(*d, UsbDeviceCall::Disable, &disable, "disable", &why)) logLine(why);
        for (const Endpoint& e : d->endpoints) {
            note("endpoint-delete " + hex8(e.info.address()));
            kmodel::ucxEndpointDelete(e.handle);
        }
        note("device-delete " + std::to_string(d->port));
        kmodel::ucxUsbDeviceDelete(d->handle);
    }
    {
        std::lock_guard l(lock_);
        // The shared pointer taken above keeps the device alive for the final log line.
        devices_.erase(id);
        changed_.notify_all();
    }
    logLine("device " + std::to_string(id) + " on port " + std::to_string(d->port) + " removed");
}

// ---- the client side

std::vector<DeviceListing> UsbStack::listLocked() const {
    // The caller holds lock_. The descriptor bytes are empty for a device still enumerating or
    // failed, as they are set only at the end of a successful enumeration.
    std::vector<DeviceListing> out;
    for (auto& [id, d] : devices_) {
        DeviceListing x;
        x.id = id;
        x.port = d->port;
        x.speed = d->speed;
        x.state = state(d->state);
        x.device = d->deviceDescriptor;
        x.config = d->config;
        x.bos = d->bos;
        out.push_back(std::move(x));
    }
    return out;
}

std::vector<DeviceListing> UsbStack::devices() const {
    std::lock_guard l(lock_);
    return listLocked();
}

bool UsbStack::waitDevices(const std::function<bool(const std::vector<DeviceListing>&)>& test,
                           std::chrono::milliseconds limit) const {
    std::unique_lock l(lock_);
    // The test runs with lock_ held on each wake of changed_, so it must not call back into the
    // stack. The result is false if the limit passes with the test still failing.
    return changed_.wait_for(l, limit, [&] { return test(listLocked()); });
}

std::optional<uint64_t> UsbStack::submit(const SubmitRequest& r, std::string* why) {
    auto refuse = [&](const std::string& text) -> std::optional<uint64_t> {
        if (why) *why = text;
        return std::nullopt;
    };
    std::shared_ptr<Device> d;
    Endpoint ep;
    {
        std::lock_guard l(lock_);
        auto it = devices_.find(r.device);
        if (it == devices_.end()) return refuse("no device " + std::to_string(r.device));
        d = it->second;
        if (d->state != State::Configured) return refuse("device " + std::to_string(r.device) + " is " + state(d->state));
        if (r.endpoint == 0) {
            ep = d->ep0;
        } else {
            auto e = std::find_if(d->endpoints.begin(), d->endpoints.end(),
                                  [&](const Endpoint& x) { return x.info.address() == r.endpoint; });
            if (e == d->endpoints.end()) return refuse("no endpoint " + hex8(r.endpoint) + " on device " + std::to_string(r.device));
            ep = *e;
        }
        // Counted under the same lock as the lookup, so quiesce, which runs after the endpoint has
        // left the list, waits for this submission.
        ++submitting_[ep.handle];
    }
    // Until the extension has the URB (or the submission is refused) the
    // endpoint counts this one as on its way.
    struct Submitting {
        UsbStack* stack;
        UCXENDPOINT endpoint;
        ~Submitting() {
            std::lock_guard l(stack->lock_);
            auto it = stack->submitting_.find(endpoint);
            if (it != stack->submitting_.end() && --it->second == 0) stack->submitting_.erase(it);
            stack->changed_.notify_all();
        }
    } submitting{this, ep.handle};
    auto t = std::make_shared<Transfer>();
    t->device = r.device;
    t->endpoint = r.endpoint;
    // Endpoint 0 is always control; other endpoints take their type from their descriptor.
    const EndpointType type = r.endpoint == 0 ? EndpointType::Control : ep.info.type();
    if (type != EndpointType::Control && r.setup) return refuse("a setup packet is for endpoint 0");
    if (type != EndpointType::Isochronous && !r.packets.empty()) return refuse("packets are for isochronous endpoints");
    switch (type) {
        case EndpointType::Control: {
            if (!r.setup) return refuse("endpoint 0 needs a setup packet");
            t->in = r.setup->in();
            if (t->in && !r.data.empty()) return refuse("an IN transfer sends no data");
            if (!t->in && r.length) return refuse("an OUT transfer's length is its data's");
            // An IN length defaults to wLength, e.g. 64 with no length gives a 64-byte buffer. An
            // OUT length is the data's size and must equal wLength.
            const uint32_t length = t->in ? r.length.value_or(r.setup->wLength) : uint32_t(r.data.size());
            if (!t->in && length != r.setup->wLength) return refuse("data differs from the setup's wLength");
            t->block = std::make_shared<UrbBlock>(sizeof(URB), length);
            if (!t->in) t->block->buffer = r.data;
            fillControl(*t->block, *r.setup, length);
            break;
        }
        case EndpointType::Bulk:
        case EndpointType::Interrupt: {
            t->in = ep.info.in();
            // IN needs a length and no data; OUT needs non-empty data. An IN length of 0 is
            // accepted and passes a null buffer.
            if (t->in && (!r.length || !r.data.empty())) return refuse("an IN transfer takes a length and no data");
            if (!t->in && (r.length || r.data.empty())) return refuse("an OUT transfer takes data and no length");
            const size_t length = t->in ? *r.length : r.data.size();
            t->block = std::make_shared<UrbBlock>(sizeof(URB), length);
            if (!t->in) t->block->buffer = r.data;
            auto& u = t->block->urb()->UrbBulkOrInterruptTransfer;
            u.Hdr.Length = USHORT(sizeof u);
            u.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            u.TransferFlags = t->in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
            u.TransferBufferLength = ULONG(length);
            u.TransferBuffer = length ? t->block->buffer.data() : nullptr;
            break;
        }
        case EndpointType::Isochronous: {
            t->in = ep.info.in();
            if (r.packets.empty()) return refuse("an isochronous transfer takes its packets' lengths");
            uint64_t total = 0;
            // Each packet must fit the endpoint's limit, and the 64-bit total must stay within
            // kMaxTransferBytes, e.g. {1024, 1024, 512} with a limit of 1024 gives 2560.
            const uint32_t limit = isoPacketLimit(ep.info, d->speed);
            for (uint32_t p : r.packets) {
                if (p > limit) return refuse("a packet of " + std::to_string(p) + " bytes exceeds the endpoint's " + std::to_string(limit));
                total += p;
            }
            if (total > kMaxTransferBytes) return refuse("packets longer than the largest transfer");
            if (t->in && !r.data.empty()) return refuse("an IN transfer sends no data");
            if (!t->in && r.data.size() != total) return refuse("data differs from the packets' lengths");
            if (r.length && *r.length != total) return refuse("length differs from the packets' lengths");
            const ULONG n = ULONG(r.packets.size());
            // The URB grows with the packet count, so the block is sized by GET_ISO_URB_SIZE
            // rather than by sizeof(URB).
            t->block = std::make_shared<UrbBlock>(GET_ISO_URB_SIZE(n), size_t(total));
            if (!t->in) t->block->buffer = r.data;
            auto& u = t->block->urb()->UrbIsochronousTransfer;
            u.Hdr.Length = USHORT(GET_ISO_URB_SIZE(n));
            u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            u.TransferFlags = (t->in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT) |
                              USBD_START_ISO_TRANSFER_ASAP;
            u.TransferBufferLength = ULONG(total);
            u.TransferBuffer = total ? t->block->buffer.data() : nullptr;
            u.NumberOfPackets = n;
            ULONG offset = 0;
            // Offsets accumulate: {100, 200, 50} gives offsets 0, 100 and 300. Lengths start at
            // zero, and on IN the controller reports each one.
            for (ULONG i = 0; i < n; ++i) {
                u.IsoPacket[i].Offset = offset;
                u.IsoPacket[i].Length = 0;
                offset += r.packets[i];
            }
            break;
        }
    }
    uint64_t id;
    {
        std::lock_guard l(lock_);
        // Checked again under lock_, as a stop may have begun during the checks above.
        if (stopping_) return refuse("stopping");
        id = t->id = nextUrb_++;
        // Registered before the submit, so a completion arriving before ucxSubmitUrb returns finds
        // its record.
        transfers_[id] = t;
    }
    auto io = kmodel::ucxSubmitUrb(ep.handle, t->block->urb(), [this, id](const IoCompletion& c) { onComplete(id, c); });
    std::lock_guard l(lock_);
    // Without an IoCall the record is dropped. Otherwise io is stored under lock_, where cancel
    // and stop look for it.
    if (!io) {
        transfers_.erase(id);
        return refuse("the endpoint has no queue");
    }
    t->io = io;
    return id;
}

void UsbStack::onComplete(uint64_t id, const IoCompletion& result) {
    std::lock_guard l(lock_);
    auto it = transfers_.find(id);
    // An unknown or already finished id is recorded as a completed-twice fault and changes
    // nothing.
    if (it == transfers_.end() || it->second->done) {
        faults_.push_back("urb=" + std::to_string(id) + " completed twice");
        return;
    }
    Transfer& t = *it->second;
    URB* urb = t.block->urb();
    Completion& c = t.completion;
    c.urb = id;
    c.device = t.device;
    c.endpoint = t.endpoint;
    c.status = uint32_t(result.status);
    c.usbd = uint32_t(urb->UrbHeader.Status);
    c.length = transferLength(urb);
    // A reported count beyond the buffer is recorded as a fault and capped at the buffer's size.
    if (c.length > t.block->buffer.size()) {
        faults_.push_back("urb=" + std::to_string(id) + " reported " + std::to_string(c.length) + " bytes of a " +
                          std::to_string(t.block->buffer.size()) + "-byte buffer");
        c.length = uint32_t(t.block->buffer.size());
    }
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        const auto& u = urb->UrbIsochronousTransfer;
        for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
            const auto& p = u.IsoPacket[i];
            // OUT packets report length 0, and each packet keeps its own status.
            c.packets.push_back({t.in ? uint32_t(p.Length) : 0u, uint32_t(p.Status)});
            // IN data: each packet's bytes at its offset, as far as it filled them.
            if (t.in) {
                // Offset and length are clamped to the buffer: with 300 bytes, offset 250 and
                // length 100 copy 50. Packets' bytes are joined one after another, so the gaps a
                // short packet leaves do not appear.
                const size_t from = std::min<size_t>(p.Offset, t.block->buffer.size());
                const size_t n = std::min<size_t>(p.Length, t.block->buffer.size() - from);
                c.data.insert(c.data.end(), t.block->buffer.begin() + long(from), t.block->buffer.begin() + long(from + n));
            }
        }
    } else if (t.in && NT_SUCCESS(result.status)) {
        // A failed transfer's buffer holds nothing the device sent.
        c.data.assign(t.block->buffer.begin(), t.block->buffer.begin() + c.length);
    }
    t.done = true;
    // completed_ keeps completion order for takeCompletions.
    completed_.push_back(id);
    changed_.notify_all();
}

bool UsbStack::cancel(uint64_t urb, std::string* why) {
    std::shared_ptr<IoCall> io;
    {
        std::lock_guard l(lock_);
        auto it = transfers_.find(urb);
        if (it == transfers_.end()) {
            if (why) *why = "no urb " + std::to_string(urb);
            return false;
        }
        if (it->second->done) {
            if (why) *why = "urb " + std::to_string(urb) + " has completed";
            return false;
        }
        io = it->second->io;
    }
    // Cancelled outside lock_, as the completion it may bring runs onComplete, which takes it.
    if (io) io->cancel();
    return true;
}

std::optional<Completion> UsbStack::wait(uint64_t urb, std::chrono::milliseconds limit, std::string* why) {
    std::unique_lock l(lock_);
    auto it = transfers_.find(urb);
    if (it == transfers_.end()) {
        if (why) *why = "no urb " + std::to_string(urb);
        return std::nullopt;
    }
    auto t = it->second;
    // A stop ends the wait early; an unfinished transfer then reports "timeout" like an expired
    // limit.
    if (!changed_.wait_for(l, limit, [&] { return t->done || stopping_; }) || !t->done) {
        if (why) *why = "timeout";
        return std::nullopt;
    }
    // The record and its queue entry both go, so each urb can be collected once, by wait or by
    // takeCompletions.
    transfers_.erase(urb);
    completed_.erase(std::remove(completed_.begin(), completed_.end(), urb), completed_.end());
    return std::move(t->completion);
}

std::vector<Completion> UsbStack::takeCompletions(unsigned max) {
    std::lock_guard l(lock_);
    std::vector<Completion> out;
    // max 0 means no limit.
    while (!completed_.empty() && (max == 0 || out.size() < max)) {
        const uint64_t id = completed_.front();
        completed_.pop_front();
        auto it = transfers_.find(id);
        // Ids whose record is already gone are skipped.
        if (it == transfers_.end()) continue;
        out.push_back(std::move(it->second->completion));
        transfers_.erase(it);
    }
    return out;
}

bool UsbStack::resetDevice(unsigned id, std::string* why) {
    auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    std::shared_ptr<Device> d;
    {
        std::lock_guard l(lock_);
        auto it = devices_.find(id);
        if (it == devices_.end() || it->second->state != State::Configured)
            return refuse("no configured device " + std::to_string(id));
        d = it->second;
    }
    std::lock_guard setup(d->setup);
    std::vector<Endpoint> endpoints;
    {
        std::lock_guard l(lock_);
        // A removal may have come first while this waited for the device.
        if (d->state != State::Configured) return refuse("no configured device " + std::to_string(id));
        // Resetting makes submit and selectAlternate refuse the device while the reset runs.
        d->state = State::Resetting;
        endpoints = d->endpoints;
        changed_.notify_all();
    }
    std::string failure;
    const bool ok = resetSteps(*d, endpoints, &failure);
    {
        std::lock_guard l(lock_);
        // A removal that began meanwhile keeps its state.
        if (d->state == State::Resetting) d->state = ok ? State::Configured : State::Failed;
        changed_.notify_all();
    }
    if (!ok) {
        logLine("device " + std::to_string(id) + " failed its reset: " + failure);
        return refuse(failure);
    }
    logLine("device " + std::to_string(id) + " on port " + std::to_string(d->port) + " reset");
    return true;
}

bool UsbStack::resetSteps(Device& d, const std::vector<Endpoint>& endpoints, std::string* why) {
    // What class drivers have waiting on the endpoints ends before the device
    // forgets it.
    quiesce(d.id, endpoints, [](uint8_t address) { return address != 0; });
    std::vector<UCXENDPOINT> handles;
    for (const Endpoint& e : endpoints) handles.push_back(e.handle);
    USBDEVICE_RESET reset{};
    reset.Header.Size = sizeof reset;
    reset.DefaultEndpoint = d.ep0.handle;
    reset.EndpointsToDisableCount = ULONG(handles.size());
    reset.EndpointsToDisable = handles.empty() ? nullptr : handles.data();
    // The extension disables every listed endpoint as part of the device reset.
    if (!deviceRequest(d, UsbDeviceCall::Reset, &reset, "reset", why)) return false;

    // The device is back at address 0 with no configuration: it gets its address,
    // shows it is the same device, and takes its configuration again.
    USBDEVICE_ADDRESS address{};
    address.Header.Size = sizeof address;
    address.DefaultEndpoint = d.ep0.handle;
    address.UsbDeviceAddress = d.address;
    if (!deviceRequest(d, UsbDeviceCall::Address, &address, "address", why)) return false;
    note("descriptor device 18");
    const auto device = control(d, getDescriptor(desc::kDevice, 0, 18), {}, why);
    if (!device) return false;
    // The new 18 bytes must match the stored ones byte for byte.
    if (*device != d.deviceDescriptor) {
        if (why) *why = "the device descriptor changed across the reset";
        return false;
    }

    // The configuration comes back with every interface on setting 0: the
    // endpoints of other settings go, those of setting 0 are made again.
    const std::map<uint8_t, uint8_t> wanted = d.alternates;
    std::vector<Endpoint> kept, gone;
    for (const Endpoint& e : endpoints) {
        const auto it = wanted.find(e.info.interfaceNumber);
        (it == wanted.end() || it->second == 0 ? kept : gone).push_back(e);
    }
    std::vector<EndpointInfo> missing;
    for (const auto& [interfaceNumber, setting] : wanted)
        if (setting != 0) {
            const InterfaceSetting* zero = d.configuration.setting(interfaceNumber, 0);
            if (zero) missing.insert(missing.end(), zero->endpoints.begin(), zero->endpoints.end());
        }
    {
        std::lock_guard l(lock_);
        d.endpoints = kept;
        for (auto& [interfaceNumber, setting] : d.alternates) setting = 0;
    }
    // These were already quiesced and disabled by the reset, so they are just deleted.
    for (const Endpoint& e : gone) {
        note("endpoint-delete " + hex8(e.info.address()));
        kmodel::ucxEndpointDelete(e.handle);
    }
    std::vector<Endpoint> added;
    const bool allAdded = addEndpoints(d, missing, &added, why);
    {
        // Those added before a failure are deleted with the device.
        std::lock_guard l(lock_);
        d.endpoints.insert(d.endpoints.end(), added.begin(), added.end());
    }
    if (!allAdded) return false;
    std::vector<Endpoint> all = kept;
    all.insert(all.end(), added.begin(), added.end());
    // The endpoints are configured under setting 0, then SET_CONFIGURATION goes out, then they
    // start.
    if (!configureEndpoints(d, all, {}, 0, 0, why)) return false;
    note("set-configuration " + std::to_string(d.configuration.bConfigurationValue));
    if (!control(d, setConfiguration(d.configuration.bConfigurationValue), {}, why)) return false;
    for (const Endpoint& e : all) {
        note("endpoint-start");
        kmodel::ucxEndpointCall(e.handle, EndpointCall::Start);
    }

    // Then every interface that was on another setting takes it again.
    for (const auto& [interfaceNumber, setting] : wanted) {
        if (setting == 0) continue;
        std::string failure;
        // The first interface that fails ends the reset, and resetDevice marks the device failed.
        if (!changeAlternate(d, interfaceNumber, setting, &failure)) {
            if (why)
                *why = "interface " + std::to_string(interfaceNumber) + " alternate setting " +
                       std::to_string(setting) + ": " + failure;
            return false;
        }
    }
    return true;
}

bool UsbStack::resetController(std::string* why) {
    note("controller-reset");
    // Only the controller call is made here; listed devices are not touched.
    if (!kmodel::ucxResetController(device_)) {
        if (why) *why = "the controller did not reset";
        return false;
    }
    return true;
}

std::string UsbStack::command(const std::string& line) {
    std::string why;
    // Every reply starts with "ok" or "error"; list replies join their items with " ; ".
    const auto cmd = parseCommand(line, &why);
    if (!cmd) return "error " + why;
    switch (cmd->kind) {
        case Command::Kind::Status:
            // Status and controls are refused here, with a reply naming them the host's.
            return "error status is the host's";
        case Command::Kind::Controls:
            return "error controls is the host's";
        case Command::Kind::List: {
            const auto list = devices();
            std::string out = "ok devices=" + std::to_string(list.size());
            for (const auto& d : list) out += " ; " + formatListing(d);
            return out;
        }
        case Command::Kind::Submit: {
            const auto id = submit(cmd->submit, &why);
            return id ? "ok urb=" + std::to_string(*id) : "error " + why;
        }
        case Command::Kind::Cancel:
            return cancel(cmd->urb, &why) ? "ok" : "error " + why;
        case Command::Kind::ResetDevice:
            return resetDevice(cmd->device, &why) ? "ok" : "error " + why;
        case Command::Kind::ResetController:
            return resetController(&why) ? "ok" : "error " + why;
        case Command::Kind::AlternateSetting:
            return selectAlternate(cmd->device, cmd->interfaceNumber, cmd->alternateSetting, &why) ? "ok"
                                                                                                  : "error " + why;
        case Command::Kind::Wait: {
            const auto c = wait(cmd->urb, std::chrono::milliseconds(cmd->timeoutMs), &why);
            return c ? "ok " + formatCompletion(*c) : "error " + why;
        }
        case Command::Kind::Completions: {
            const auto list = takeCompletions(cmd->max);
            std::string out = "ok count=" + std::to_string(list.size());
            for (const auto& c : list) out += " ; " + formatCompletion(c);
            return out;
        }
    }
    return "error unknown command";
}

}  // namespace usbstack
