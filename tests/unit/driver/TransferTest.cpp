// Transfers from the endpoint and stream queues to the manager and back: the
// message each URB becomes, the acknowledgements that finish it (or are
// refused), and the ways a waiting transfer ends without one.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "driver/TransferMessages.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/driver/RootHubFixture.h"

namespace {

constexpr uint32_t kAddress = 7;

void putLe(Bytes& b, size_t offset, uint64_t v, int width) {
    if (b.size() < offset + width) b.resize(offset + width, 0);
    for (int i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLe32(const Bytes& b, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b.at(offset + i)) << (8 * i);
    return v;
}
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes le32(uint32_t v) {
    Bytes b;
    putLe(b, 0, v, 4);
    return b;
}

// A URB with its transfer buffer (and an MDL over it when asked), kept until
// the fixture ends: requests still waiting then are completed at teardown and
// write into them.
struct Transfer {
    std::vector<uint64_t> storage;  // the URB, 8-byte aligned
    Bytes buffer;
    MDL mdl{};
    std::shared_ptr<kmodel::IoCall> call;
    PURB urb() { return reinterpret_cast<PURB>(storage.data()); }
    URB_BULK_OR_INTERRUPT_TRANSFER& bulk() { return urb()->UrbBulkOrInterruptTransfer; }
    URB_CONTROL_TRANSFER& ctrl() { return urb()->UrbControlTransfer; }
    URB_ISOCH_TRANSFER& iso() { return urb()->UrbIsochronousTransfer; }
    NTSTATUS status() {
        EXPECT_TRUE(call->wait(5s)) << "the transfer did not complete";
        return call->result().status;
    }
};

enum class Via { Buffer, Mdl, UnmappableMdl };

class TransferTest : public DriverTest {
protected:
    // Started, logged in, a device at port 1 with kAddress.
    void SetUp() override { startWith(Settings{}); }
    // Transfers still waiting are completed while the framework goes, into
    // their URBs; only then are the callers' requests let go.
    void TearDown() override {
        fw.reset();
        for (auto& t : transfers) t->call.reset();
        DriverTest::TearDown();
    }

    void startWith(const Settings& s) {
        ASSERT_EQ(start(s), STATUS_SUCCESS);
        ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
        ASSERT_EQ(readOne()[0], MSG_HUB_LOGIN_ACK);
        plug(1, kAddress);
    }

    // What a bind leaves in the port record: the device's address and the
    // connection bit.
    void plug(USHORT port, ULONG address) {
        PORT_RECORD& p = ctx->Ports[port - 1];
        WdfSpinLockAcquire(p.Lock);
        p.DeviceAddress = address;
        p.Usb2Status.wPortStatus |= USB2_PORT_CONNECTION;
        WdfSpinLockRelease(p.Lock);
    }

    // An endpoint queue as the endpoint callbacks create it.
    WDFQUEUE endpointQueue(UCHAR endpoint, UCHAR attributes, USHORT port = 1) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        config.EvtIoCanceledOnQueue = EvtIoCanceledOnQueue;
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, ENDPOINT_QUEUE_CONTEXT);
        WDFQUEUE queue = nullptr;
        EXPECT_EQ(WdfIoQueueCreate(device, &config, &a, &queue), STATUS_SUCCESS);
        auto* eq = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(queue);
        eq->PortNumber = port;
        // The plug on the port now, as the device's endpoints are added for it.
        eq->PortGeneration = PortGeneration(&ctx->Ports[port - 1]);
        if (endpoint != 0) {
            eq->bLength = 7;
            eq->bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
            eq->bEndpointAddress = endpoint;
            eq->bmAttributes = attributes;
            eq->wMaxPacketSize = 512;
        }
        EXPECT_EQ(WdfIoQueueReadyNotify(queue, EndpointRequestProcessor, nullptr), STATUS_SUCCESS);
        return queue;
    }

    Transfer& newTransfer(size_t urbBytes, Bytes buffer, Via via) {
        auto& t = *transfers.emplace_back(std::make_unique<Transfer>());
        t.storage.assign((urbBytes + 7) / 8, 0);
        t.buffer = std::move(buffer);
        t.mdl.StartVa = t.buffer.data();
        t.mdl.ByteCount = static_cast<ULONG>(t.buffer.size());
        t.mdl.ModelUnmappable = via == Via::UnmappableMdl;
        return t;
    }
    void setBuffer(Transfer& t, PVOID* buffer, PMDL* mdl, ULONG* length, Via via) {
        *length = static_cast<ULONG>(t.buffer.size());
        if (via == Via::Buffer)
            *buffer = t.buffer.data();
        else
            *mdl = &t.mdl;
    }

    Transfer& bulk(ULONG flags, Bytes buffer, Via via = Via::Buffer) {
        Transfer& t = newTransfer(sizeof(URB), std::move(buffer), via);
        t.urb()->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        t.bulk().TransferFlags = flags;
        setBuffer(t, &t.bulk().TransferBuffer, &t.bulk().TransferBufferMDL, &t.bulk().TransferBufferLength, via);
        return t;
    }
    Transfer& control(USB_DEFAULT_PIPE_SETUP_PACKET setup, Bytes buffer, ULONG flags,
                      std::optional<ULONG> exTimeout = {}) {
        Transfer& t = newTransfer(sizeof(URB), std::move(buffer), Via::Buffer);
        if (exTimeout) {
            URB_CONTROL_TRANSFER_EX& x = t.urb()->UrbControlTransferEx;
            t.urb()->UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER_EX;
            x.TransferFlags = flags;
            x.Timeout = *exTimeout;
            std::memcpy(x.SetupPacket, &setup, 8);
            setBuffer(t, &x.TransferBuffer, &x.TransferBufferMDL, &x.TransferBufferLength, Via::Buffer);
        } else {
            t.urb()->UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
            t.ctrl().TransferFlags = flags;
            std::memcpy(t.ctrl().SetupPacket, &setup, 8);
            setBuffer(t, &t.ctrl().TransferBuffer, &t.ctrl().TransferBufferMDL, &t.ctrl().TransferBufferLength,
                      Via::Buffer);
        }
        return t;
    }
    Transfer& iso(ULONG flags, Bytes buffer, std::vector<ULONG> offsets, ULONG startFrame = 0) {
        const auto n = static_cast<ULONG>(offsets.size());
        Transfer& t = newTransfer(GET_ISO_URB_SIZE(n), std::move(buffer), Via::Buffer);
        t.urb()->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.iso().TransferFlags = flags;
        t.iso().StartFrame = startFrame;
        t.iso().NumberOfPackets = n;
        for (ULONG i = 0; i < n; ++i) t.iso().IsoPacket[i].Offset = offsets[i];
        setBuffer(t, &t.iso().TransferBuffer, &t.iso().TransferBufferMDL, &t.iso().TransferBufferLength, Via::Buffer);
        return t;
    }

    // Hands the URB to the queue as the USB stack above does; done runs as the
    // caller hears of the completion.
    Transfer& submit(WDFQUEUE queue, Transfer& t, kmodel::IoCall::Done done = {}) {
        t.call = kmodel::IoCall::internalControl(queue, IOCTL_INTERNAL_USB_SUBMIT_URB, t.urb(), nullptr, nullptr,
                                                 std::move(done));
        return t;
    }
    // Submits and returns the message the manager reads for it.
    Bytes send(WDFQUEUE queue, Transfer& t) {
        submit(queue, t);
        Bytes m = readOne();
        EXPECT_FALSE(t.call->done()) << "the transfer waits for the hub";
        return m;
    }

    // Nothing reached the manager since the last read: the next message is a
    // marker posted now.
    void expectNothingSent() {
        DRIVER_MSG marker = BuildPortAssignmentMsg(0xEE, 0xEE);
        ASSERT_EQ(PostMsg(&marker, device), STATUS_SUCCESS);
        Bytes next = readOne();
        ASSERT_GE(next.size(), 26u);
        EXPECT_EQ(next[0], MSG_PORT_ASSIGNMENT);
        EXPECT_EQ(next[25], 0xEE) << "a message was sent before the marker";
    }

    // A logged line holding text; a '%' in it stands for the source line number.
    void expectLine(const std::string& text) {
        const auto wild = text.find('%');
        if (wild == std::string::npos) {
            EXPECT_TRUE(logged(text)) << text;
            return;
        }
        auto lines = linesWith(text.substr(wild + 1));
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_NE(lines[0].find(text.substr(0, wild)), std::string::npos) << lines[0];
    }

    static Bytes ack(uint64_t handlerClass, const Bytes& request, const Bytes& payload) {
        return managerMsg(0, handlerClass, getLe32(request, 5), getLe32(request, 25), payload);
    }

    // A device on the port as the stack adds it (its plug as the port holds
    // it now), with its default endpoint, a bulk IN and a bulk OUT, started.
    struct StackDevice {
        UCXUSBDEVICE usb = nullptr;
        UCXENDPOINT ep0 = nullptr;
        UCXENDPOINT in = nullptr;
        UCXENDPOINT out = nullptr;
    };
    StackDevice stackDevice(USHORT port = 1) {
        StackDevice d;
        UCXUSBDEVICE_INFO info{};
        info.Size = sizeof(info);
        info.DeviceSpeed = UsbHighSpeed;
        info.PortPath.PortPathDepth = 1;
        info.PortPath.PortPath[0] = port;
        EXPECT_EQ(kmodel::ucxUsbDeviceAdd(device, info, &d.usb), STATUS_SUCCESS);
        EXPECT_EQ(kmodel::ucxDefaultEndpointAdd(d.usb, 64, &d.ep0), STATUS_SUCCESS);
        const USB_ENDPOINT_DESCRIPTOR in{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, USB_ENDPOINT_TYPE_BULK, 512, 0};
        EXPECT_EQ(kmodel::ucxEndpointAdd(d.usb, in, nullptr, &d.in), STATUS_SUCCESS);
        const USB_ENDPOINT_DESCRIPTOR out{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x02, USB_ENDPOINT_TYPE_BULK, 512, 0};
        EXPECT_EQ(kmodel::ucxEndpointAdd(d.usb, out, nullptr, &d.out), STATUS_SUCCESS);
        // Started by the driver's start callback before the test goes on: the
        // extension's own call runs on a worker, and one that came late would
        // start again a queue the test has stopped since.
        for (UCXENDPOINT e : {d.ep0, d.in, d.out}) EvtUcxEndpointStart(ctx->Controller, e);
        return d;
    }
    static bool endpointDone(UCXENDPOINT endpoint, kmodel::EndpointCall call) {
        const bool purge = call == kmodel::EndpointCall::Purge;
        return kmodel::ucxWaitEndpoint(
            endpoint, [purge](const kmodel::UcxEndpointView& v) { return (purge ? v.purgesCompleted : v.abortsCompleted) == 1; },
            5s);
    }
    // A purge or abort of the endpoint, until it has ended.
    static void endEndpoint(UCXENDPOINT endpoint, kmodel::EndpointCall call) {
        ASSERT_TRUE(kmodel::ucxEndpointCall(endpoint, call));
        ASSERT_TRUE(endpointDone(endpoint, call)) << "it never ended";
    }

    std::deque<std::unique_ptr<Transfer>> transfers;
};

// The message a transfer should become, with the request id the driver gave it.
Bytes expected(uint8_t type, uint64_t handlerClass, const Bytes& sent, const Bytes& payload, uint32_t timeout = 0) {
    Bytes m = managerMsg(type, handlerClass, getLe32(sent, 5), kAddress, payload);
    putLe(m, 1, timeout, 4);
    return m;
}

Bytes setupBytes(USB_DEFAULT_PIPE_SETUP_PACKET s) {
    Bytes b(16, 0);  // the 8 bytes before the setup packet, then the packet
    std::memcpy(b.data() + 8, &s, 8);
    return b;
}

TEST_F(TransferTest, EachTransferKindReachesTheManagerAsItsMessage) {
    const Bytes four = pattern(4, 1), three = pattern(3, 9), iso576 = pattern(576, 3);
    const USB_DEFAULT_PIPE_SETUP_PACKET getDescriptor{0x80, 0x06, 0x0100, 0, 18};
    const USB_DEFAULT_PIPE_SETUP_PACKET setReport{0x21, 0x09, 0x0200, 1, 4};
    struct Case {
        const char* name;
        UCHAR endpoint, attributes;
        std::function<Transfer&()> make;
        std::function<Bytes(const Bytes& sent)> want;
    } cases[] = {
        {"control IN, function 8: timeout 3000, no data", 0, 0,
         [&]() -> Transfer& { return control(getDescriptor, Bytes(18), USBD_TRANSFER_DIRECTION_IN); },
         [&](const Bytes& s) { return expected(16, 5, s, setupBytes(getDescriptor), 3000); }},
        {"control OUT, function 50: its own timeout and the data", 0, 0,
         [&]() -> Transfer& { return control(setReport, four, 0, 500); },
         [&](const Bytes& s) {
             return expected(16, 5, s, concat({setupBytes(setReport), four}), 500);
         }},
        {"bulk OUT without short-ok: flags 2, pipe type 3, the data", 0x02, 2,
         [&]() -> Transfer& { return bulk(0, three); },
         [&](const Bytes& s) {
             return expected(21, 2, s, concat({le32(0x02), {2}, le32(3), le32(3), three}));
         }},
        {"bulk OUT through an MDL", 0x02, 2,
         [&]() -> Transfer& { return bulk(USBD_SHORT_TRANSFER_OK, three, Via::Mdl); },
         [&](const Bytes& s) {
             return expected(21, 2, s, concat({le32(0x02), {0}, le32(3), le32(3), three}));
         }},
        {"bulk IN with short-ok: flags 0, no data", 0x81, 2,
         [&]() -> Transfer& { return bulk(USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN, Bytes(512)); },
         [&](const Bytes& s) {
             return expected(21, 2, s, concat({le32(0x81), {0}, le32(3), le32(512)}));
         }},
        {"interrupt IN: pipe type 1", 0x83, 3,
         [&]() -> Transfer& { return bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(8)); },
         [&](const Bytes& s) {
             return expected(21, 2, s, concat({le32(0x83), {2}, le32(1), le32(8)}));
         }},
        {"isochronous OUT, 3 packets, as soon as possible", 0x03, 1,
         [&]() -> Transfer& {
             return iso(USBD_START_ISO_TRANSFER_ASAP, iso576, {0, 192, 384}, 77);
         },
         [&](const Bytes& s) {
             Bytes p = concat({le32(0x03), {6}, le32(576), le32(77), le32(3)});
             for (uint32_t len : {192u, 192u, 192u}) p = concat({p, le32(len), le32(0), le32(0)});
             return expected(39, 4, s, concat({p, iso576}));
         }},
        {"isochronous IN, packets of 100 and 28, no data", 0x84, 1,
         [&]() -> Transfer& {
             return iso(USBD_SHORT_TRANSFER_OK, Bytes(128), {0, 100}, 5);
         },
         [&](const Bytes& s) {
             Bytes p = concat({le32(0x84), {0}, le32(128), le32(5), le32(2)});
             for (uint32_t len : {100u, 28u}) p = concat({p, le32(len), le32(0), le32(0)});
             return expected(39, 4, s, p);
         }},
    };
    uint32_t lastId = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        WDFQUEUE queue = endpointQueue(c.endpoint, c.attributes);
        Transfer& t = c.make();
        const Bytes sent = send(queue, t);
        EXPECT_EQ(sent, c.want(sent));
        EXPECT_GT(getLe32(sent, 5), lastId) << "every transfer gets the next request id";
        lastId = getLe32(sent, 5);
        EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_SUCCESS);
    }
}

TEST_F(TransferTest, TransfersThatCannotBeSentFailAtOnceWithoutAMessage) {
    const USB_DEFAULT_PIPE_SETUP_PACKET tooLong{0x21, 0x09, 0x0200, 1, 16};
    struct Case {
        const char* name;
        UCHAR endpoint;
        USHORT port;
        std::function<Transfer&()> make;
        NTSTATUS status;
        const char* line;
    } cases[] = {
        {"a port without a device", 0x81, 2, [&]() -> Transfer& { return bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64)); },
         STATUS_NO_SUCH_DEVICE, nullptr},
        {"an OUT buffer no mapping reaches", 0x02, 1,
         [&]() -> Transfer& { return bulk(0, Bytes(64), Via::UnmappableMdl); }, STATUS_INVALID_PARAMETER,
         "ERROR:CreateBulkInterruptMsg(line %) Invalid bulk/int buffer "},
        {"control OUT data longer than its buffer", 0, 1, [&]() -> Transfer& { return control(tooLong, Bytes(8), 0); },
         STATUS_INVALID_PARAMETER, "Invalid ctrl buffer"},
        {"a message over 9 MiB", 0x02, 1, [&]() -> Transfer& { return bulk(0, Bytes(9u << 20)); },
         STATUS_INVALID_PARAMETER, "does not fit in one message"},
        {"a URB function no endpoint carries", 0x02, 1,
         [&]() -> Transfer& {
             Transfer& t = bulk(0, Bytes(4));
             t.urb()->UrbHeader.Function = URB_FUNCTION_OPEN_STATIC_STREAMS;
             return t;
         },
         STATUS_INTERNAL_ERROR, "Unexpected URB type 53 on pipe"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearDebugLines();
        Transfer& t = submit(endpointQueue(c.endpoint, 2, c.port), c.make());
        EXPECT_EQ(t.status(), c.status);
        EXPECT_EQ(t.call->completions(), 1);
        if (c.status == STATUS_NO_SUCH_DEVICE) {
            EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        } else if (c.status != STATUS_INTERNAL_ERROR) {
            EXPECT_EQ(t.urb()->UrbHeader.Status, c.status);
        }
        if (c.line) expectLine(c.line);
        expectNothingSent();
    }
}

TEST_F(TransferTest, BulkAcknowledgementsFinishTheirTransfer) {
    struct Case {
        const char* name;
        UCHAR endpoint;
        size_t bufferLength;
        Via via;
        Bytes payload;
        NTSTATUS status;
        USBD_STATUS urbStatus;
        ULONG length;  // TransferBufferLength afterwards
        size_t copied;  // bytes of the payload's data found in the buffer
        NTSTATUS writeStatus;
        const char* line;
    } cases[] = {
        {"IN 512 answered with 100 bytes", 0x81, 512, Via::Buffer, concat({le32(100), pattern(100, 5)}),
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100, 100, STATUS_SUCCESS, nullptr},
        {"IN through an MDL", 0x81, 64, Via::Mdl, concat({le32(64), pattern(64, 6)}), STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, 64, 64, STATUS_SUCCESS, nullptr},
        {"IN into a buffer no mapping reaches", 0x81, 64, Via::UnmappableMdl, concat({le32(10), pattern(10, 6)}),
         STATUS_NO_MEMORY, USBD_STATUS_SUCCESS, 10, 0, STATUS_SUCCESS, "ERROR:HandleBulkInterruptAck(line"},
        {"IN answered with more than its buffer", 0x81, 512, Via::Buffer, concat({le32(600), pattern(600, 5)}),
         STATUS_INTERNAL_ERROR, USBD_STATUS_INTERNAL_HC_ERROR, 512, 0, STATUS_BUFFER_TOO_SMALL,
         "BulkInterruptAck bad len: ack size 604, needed 604, result: 600, TransferBufferLength 512"},
        {"IN whose data is not all there", 0x81, 512, Via::Buffer, concat({le32(100), pattern(46, 5)}),
         STATUS_INTERNAL_ERROR, USBD_STATUS_INTERNAL_HC_ERROR, 512, 0, STATUS_BUFFER_TOO_SMALL,
         "BulkInterruptAck bad len: ack size 50, needed 104, result: 100, TransferBufferLength 512"},
        {"IN result that would wrap result + 4", 0x81, 512, Via::Buffer, le32(0x7FFFFFFF), STATUS_INTERNAL_ERROR,
         USBD_STATUS_INTERNAL_HC_ERROR, 512, 0, STATUS_BUFFER_TOO_SMALL, "BulkInterruptAck bad len: ack size 4,"},
        {"OUT of 3 bytes done", 0x02, 3, Via::Buffer, le32(3), STATUS_SUCCESS, USBD_STATUS_SUCCESS, 3, 0,
         STATUS_SUCCESS, nullptr},
        {"OUT reporting more than it sent", 0x02, 3, Via::Buffer, le32(600), STATUS_INTERNAL_ERROR,
         USBD_STATUS_INTERNAL_HC_ERROR, 3, 0, STATUS_BUFFER_TOO_SMALL,
         "BulkInterruptAck bad len: ack size 4, needed 4, result: 600, TransferBufferLength 3"},
        {"cancelled at the hub", 0x81, 64, Via::Buffer, le32(static_cast<uint32_t>(-2)), STATUS_CANCELLED,
         USBD_STATUS_CANCELED, 64, 0, STATUS_SUCCESS, "WARN :HandleBulkInterruptAck(line"},
        {"stalled", 0x81, 64, Via::Buffer, le32(static_cast<uint32_t>(-32)), STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID,
         64, 0, STATUS_SUCCESS, "Failed (Address 7, Result -32)"},
        {"device gone", 0x02, 3, Via::Buffer, le32(static_cast<uint32_t>(-108)), STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PIPE_HANDLE, 3, 0, STATUS_SUCCESS, "Failed (Address 7, Result -108)"},
        {"another error", 0x81, 64, Via::Buffer, le32(static_cast<uint32_t>(-71)), STATUS_INTERNAL_ERROR,
         STATUS_INTERNAL_ERROR, 64, 0, STATUS_SUCCESS, "Failed (Address 7, Result -71)"},
        {"too short to hold a result", 0x81, 64, Via::Buffer, Bytes(3, 0), STATUS_INTERNAL_ERROR,
         USBD_STATUS_INTERNAL_HC_ERROR, 64, 0, STATUS_BUFFER_TOO_SMALL,
         "INFO :HandleBulkInterruptAck(line %) BulkInterruptAck message len 3 is too small - need 4!!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearDebugLines();
        const bool in = c.endpoint & 0x80;
        Transfer& t = bulk(USBD_SHORT_TRANSFER_OK | (in ? USBD_TRANSFER_DIRECTION_IN : 0),
                           in ? Bytes(c.bufferLength, 0xCC) : pattern(c.bufferLength, 1), c.via);
        const Bytes sent = send(endpointQueue(c.endpoint, 2), t);
        EXPECT_EQ(writeAndWait(ack(2, sent, c.payload)), c.writeStatus);
        EXPECT_EQ(t.status(), c.status);
        EXPECT_EQ(t.call->completions(), 1);
        EXPECT_EQ(t.urb()->UrbHeader.Status, c.urbStatus);
        EXPECT_EQ(t.bulk().TransferBufferLength, c.length);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(t.bulk().TransferFlags, USBD_SHORT_TRANSFER_OK | (in ? USBD_TRANSFER_DIRECTION_IN : 0));
        }
        if (in) {
            const Bytes data(c.payload.begin() + 4, c.payload.begin() + 4 + static_cast<long>(c.copied));
            EXPECT_TRUE(std::equal(data.begin(), data.end(), t.buffer.begin()));
            EXPECT_TRUE(std::all_of(t.buffer.begin() + static_cast<long>(c.copied), t.buffer.end(),
                                    [](uint8_t b) { return b == 0xCC; }))
                << "nothing written past the copied bytes";
        }
        if (c.line) expectLine(c.line);
    }
}

TEST_F(TransferTest, ControlAcknowledgementsFinishTheirTransfer) {
    const USB_DEFAULT_PIPE_SETUP_PACKET getDescriptor{0x80, 0x06, 0x0100, 0, 18};
    const USB_DEFAULT_PIPE_SETUP_PACKET setReport{0x21, 0x09, 0x0200, 1, 4};
    const Bytes descriptor = pattern(18, 0x12);
    auto ctrlAck = [](int32_t status, int32_t actual, const Bytes& data) {
        return concat({Bytes(8, 0), le32(static_cast<uint32_t>(status)), le32(static_cast<uint32_t>(actual)), data});
    };
    struct Case {
        const char* name;
        bool in;
        Bytes payload;
        NTSTATUS status;
        USBD_STATUS urbStatus;
        ULONG length;
        bool copied;
        NTSTATUS writeStatus;
        const char* line;
    } cases[] = {
        {"IN descriptor read whole", true, ctrlAck(0, 18, descriptor), STATUS_SUCCESS, USBD_STATUS_SUCCESS, 18, true,
         STATUS_SUCCESS, nullptr},
        {"IN read short", true, ctrlAck(0, 8, Bytes(descriptor.begin(), descriptor.begin() + 8)), STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, 8, true, STATUS_SUCCESS, nullptr},
        {"stalled", true, ctrlAck(-32, 0, {}), STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0, false, STATUS_SUCCESS,
         nullptr},
        {"device gone", true, ctrlAck(-108, 0, {}), STATUS_INTERNAL_ERROR, USBD_STATUS_DEVICE_GONE, 0, false,
         STATUS_SUCCESS, nullptr},
        {"another error", true, ctrlAck(-71, 0, {}), STATUS_INTERNAL_ERROR, USBD_STATUS_INTERNAL_HC_ERROR, 0, false,
         STATUS_SUCCESS, nullptr},
        {"IN longer than the buffer", true, ctrlAck(0, 20, pattern(20, 1)), STATUS_INTERNAL_ERROR,
         USBD_STATUS_INTERNAL_HC_ERROR, 18, false, STATUS_BUFFER_TOO_SMALL,
         "CtrlAck bad len Ack->size 36,  needed 36, actual_length 20, TransferBufferLength 18"},
        {"IN whose data is not all there", true, ctrlAck(0, 18, Bytes(4)), STATUS_INTERNAL_ERROR,
         USBD_STATUS_INTERNAL_HC_ERROR, 18, false, STATUS_BUFFER_TOO_SMALL,
         "CtrlAck bad len Ack->size 20,  needed 34, actual_length 18, TransferBufferLength 18"},
        {"IN with a negative length", true, ctrlAck(0, -1, {}), STATUS_INTERNAL_ERROR, USBD_STATUS_INTERNAL_HC_ERROR,
         18, false, STATUS_BUFFER_TOO_SMALL, "actual_length -1,"},
        {"15 bytes are too short", true, Bytes(15, 0), STATUS_INTERNAL_ERROR, USBD_STATUS_INTERNAL_HC_ERROR, 18, false,
         STATUS_BUFFER_TOO_SMALL, "CtrlAck message len 15 is too small, need 16!!"},
        {"OUT done", false, ctrlAck(0, 4, {}), STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4, false, STATUS_SUCCESS, nullptr},
        {"OUT reporting more than it sent", false, ctrlAck(0, 5, {}), STATUS_INTERNAL_ERROR,
         USBD_STATUS_INTERNAL_HC_ERROR, 4, false, STATUS_BUFFER_TOO_SMALL,
         "CtrlAck bad len Ack->size 16,  needed 16, actual_length 5, TransferBufferLength 4"},
    };
    WDFQUEUE queue = endpointQueue(0, 0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearDebugLines();
        Transfer& t = c.in ? control(getDescriptor, Bytes(18, 0xCC), USBD_TRANSFER_DIRECTION_IN)
                           : control(setReport, pattern(4, 2), 0);
        const Bytes sent = send(queue, t);
        EXPECT_EQ(writeAndWait(ack(5, sent, c.payload)), c.writeStatus);
        EXPECT_EQ(t.status(), c.status);
        EXPECT_EQ(t.call->completions(), 1);
        EXPECT_EQ(t.urb()->UrbHeader.Status, c.urbStatus);
        EXPECT_EQ(t.ctrl().TransferBufferLength, c.length);
        if (c.in) {
            const size_t copied = c.copied ? c.length : 0;
            EXPECT_TRUE(std::equal(t.buffer.begin(), t.buffer.begin() + static_cast<long>(copied), descriptor.begin()));
            EXPECT_TRUE(std::all_of(t.buffer.begin() + static_cast<long>(copied), t.buffer.end(),
                                    [](uint8_t b) { return b == 0xCC; }));
        }
        if (c.line) expectLine(c.line);
    }
}

TEST_F(TransferTest, IsochronousAcknowledgementsSetPacketLengthsAndStatuses) {
    auto isoAck = [](int32_t result, std::vector<std::pair<uint32_t, uint32_t>> packets, const Bytes& data) {
        Bytes p = concat({le32(static_cast<uint32_t>(result)), le32(0), le32(0)});
        for (auto [length, status] : packets) p = concat({p, le32(0), le32(length), le32(status)});
        return concat({p, data});
    };
    const Bytes incoming = pattern(576, 0x40);
    struct Case {
        const char* name;
        UCHAR endpoint;
        Bytes payload;
        NTSTATUS status;
        USBD_STATUS urbStatus;
        ULONG length;
        std::vector<std::pair<uint32_t, uint32_t>> packets;  // Length, Status afterwards
        size_t copied;
        NTSTATUS writeStatus;
        const char* line;
    } cases[] = {
        {"IN with the whole buffer", 0x81, isoAck(400, {{192, 0}, {100, 0}, {108, 0xC0000011}}, incoming),
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, 400, {{192, 0}, {100, 0}, {108, 0xC0000011}}, 576, STATUS_SUCCESS,
         "IsoAck - Packets 3, PacketDataLen 36, Payload 400"},
        {"IN whose data stops at the result", 0x81,
         isoAck(200, {{192, 0}, {8, 0}, {0, 0}}, Bytes(incoming.begin(), incoming.begin() + 200)), STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, 200, {{192, 0}, {8, 0}, {0, 0}}, 200, STATUS_SUCCESS, nullptr},
        {"IN data missing", 0x81, isoAck(200, {{192, 0}, {8, 0}, {0, 0}}, Bytes(10)), STATUS_INTERNAL_ERROR,
         USBD_STATUS_INTERNAL_HC_ERROR, 576, {{0, 0}, {0, 0}, {0, 0}}, 0, STATUS_BUFFER_TOO_SMALL,
         "IsoAck IN bad len: ack size 58, size needed 248, result 200, TransferBufferLength 576"},
        {"IN packet longer than asked for", 0x81, isoAck(400, {{193, 0}, {100, 0}, {107, 0}}, incoming),
         STATUS_INTERNAL_ERROR, USBD_STATUS_INTERNAL_HC_ERROR, 576, {{0, 0}, {0, 0}, {0, 0}}, 0,
         STATUS_BUFFER_TOO_SMALL, "IsoAck IN bad packet 0 length 193, room 192"},
        {"OUT done", 0x02, isoAck(576, {{0, 0}, {0, 0x0C0000011}, {0, 0}}, {}), STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         576, {{0, 0}, {0, 0x0C0000011}, {0, 0}}, 0, STATUS_SUCCESS, nullptr},
        {"OUT with bytes after the packets", 0x02, isoAck(576, {{0, 0}, {0, 0}, {0, 0}}, Bytes(4)),
         STATUS_INTERNAL_ERROR, USBD_STATUS_INTERNAL_HC_ERROR, 576, {{0, 0}, {0, 0}, {0, 0}}, 0,
         STATUS_BUFFER_TOO_SMALL, "IsoAck OUT bad len: ack size 52, size needed 48"},
        {"cancelled at the hub", 0x81, isoAck(-2, {}, {}), STATUS_UNSUCCESSFUL, USBD_STATUS_CANCELED, 576,
         {{0, 0}, {0, 0}, {0, 0}}, 0, STATUS_SUCCESS, "failed (Address 7, Result -2)"},
        {"another error", 0x81, isoAck(-71, {}, {}), STATUS_INTERNAL_ERROR, STATUS_INTERNAL_ERROR, 576,
         {{0, 0}, {0, 0}, {0, 0}}, 0, STATUS_SUCCESS, "failed (Address 7, Result -71)"},
        {"too short", 0x81, Bytes(11), STATUS_INTERNAL_ERROR, USBD_STATUS_INTERNAL_HC_ERROR, 576,
         {{0, 0}, {0, 0}, {0, 0}}, 0, STATUS_BUFFER_TOO_SMALL, "IsoAck message len 11 is too small, need 12!!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearDebugLines();
        const bool in = c.endpoint & 0x80;
        Transfer& t = iso(in ? USBD_TRANSFER_DIRECTION_IN : 0, in ? Bytes(576, 0xCC) : pattern(576, 1), {0, 192, 384});
        const Bytes sent = send(endpointQueue(c.endpoint, 1), t);
        EXPECT_EQ(writeAndWait(ack(4, sent, c.payload)), c.writeStatus);
        EXPECT_EQ(t.status(), c.status);
        EXPECT_EQ(t.urb()->UrbHeader.Status, c.urbStatus);
        EXPECT_EQ(t.iso().TransferBufferLength, c.length);
        for (size_t i = 0; i < c.packets.size(); ++i) {
            EXPECT_EQ(t.iso().IsoPacket[i].Length, c.packets[i].first) << "packet " << i;
            EXPECT_EQ(static_cast<uint32_t>(t.iso().IsoPacket[i].Status), c.packets[i].second) << "packet " << i;
        }
        if (in) {
            EXPECT_TRUE(std::equal(t.buffer.begin(), t.buffer.begin() + static_cast<long>(c.copied), incoming.begin()));
            EXPECT_TRUE(std::all_of(t.buffer.begin() + static_cast<long>(c.copied), t.buffer.end(),
                                    [](uint8_t b) { return b == 0xCC; }));
        }
        if (c.line) expectLine(c.line);
    }
}

class IsoClockTest : public TransferTest {
protected:
    void SetUp() override {
        Settings s;
        s.virtualClock = true;
        startWith(s);
    }
};

TEST_F(IsoClockTest, AnAsSoonAsPossibleTransferStartsNPacketsBeforeTheFrameOfItsAnswer) {
    struct Case {
        ULONG frame, packets, startFrame;
    } cases[] = {{5, 8, 2045}, {8, 8, 0}, {100, 8, 92}};
    WDFQUEUE queue = endpointQueue(0x02, 1);
    for (auto& c : cases) {
        SCOPED_TRACE(c.frame);
        std::vector<ULONG> offsets;
        for (ULONG i = 0; i < c.packets; ++i) offsets.push_back(i * 8);
        Transfer& t = iso(USBD_START_ISO_TRANSFER_ASAP, pattern(8 * c.packets, 1), offsets, 1234);
        const Bytes sent = send(queue, t);
        fw->setClock(static_cast<ULONG64>(c.frame) * 8 * 1250);
        ASSERT_EQ(GetFrameClock(), c.frame);
        EXPECT_EQ(writeAndWait(ack(4, sent, concat({le32(8 * c.packets), Bytes(8 + 12 * c.packets, 0)}))),
                  STATUS_SUCCESS);
        EXPECT_EQ(t.status(), STATUS_SUCCESS);
        EXPECT_EQ(t.iso().StartFrame, c.startFrame);
    }
    Transfer& fixed = iso(0, pattern(8, 1), {0}, 1234);
    const Bytes sent = send(queue, fixed);
    EXPECT_EQ(writeAndWait(ack(4, sent, concat({le32(8), Bytes(20, 0)}))), STATUS_SUCCESS);
    EXPECT_EQ(fixed.status(), STATUS_SUCCESS);
    EXPECT_EQ(fixed.iso().StartFrame, 1234u) << "a transfer with its own start frame keeps it";
}

TEST_F(TransferTest, AcknowledgementsWithoutTheirRequestOnlySucceed) {
    WDFQUEUE queue = endpointQueue(0x81, 2);
    Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64));
    const Bytes sent = send(queue, t);
    const uint32_t id = getLe32(sent, 5);
    struct Case {
        const char* name;
        Bytes msg;
        const char* line;
    } cases[] = {
        {"control answer to no request", managerMsg(0, 5, 99, kAddress, Bytes(16)), "Did not find request for id 99"},
        {"control answer naming a bulk transfer", managerMsg(0, 5, id, kAddress, Bytes(16)), nullptr},
        {"isochronous answer naming a bulk transfer", managerMsg(0, 4, id, kAddress, Bytes(12)), nullptr},
        {"reset answer naming a bulk transfer", managerMsg(0, 6, id, kAddress, Bytes(4)),
         "Could not find original reset port request"},
        {"stream answer naming a bulk transfer", managerMsg(0, 1, id, kAddress, Bytes(4)), nullptr},
        {"bulk answer to no request", managerMsg(0, 2, id + 1, kAddress, le32(4)), nullptr},
        {"short bulk answer to no request", managerMsg(0, 2, id + 1, kAddress, Bytes(2)), nullptr},
        {"pipe answer with a failure", managerMsg(0, 3, id, kAddress, le32(static_cast<uint32_t>(-5))),
         "ERROR:HandlePipeRequestAck(line"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearDebugLines();
        EXPECT_EQ(writeAndWait(c.msg), STATUS_SUCCESS);
        if (c.line) expectLine(c.line);
        EXPECT_FALSE(t.call->done()) << "the bulk transfer still waits for its own answer";
    }
    EXPECT_TRUE(logged(") failed (result -5)"));
    EXPECT_EQ(writeAndWait(ack(2, sent, concat({le32(4), pattern(4, 1)}))), STATUS_SUCCESS);
    EXPECT_EQ(t.status(), STATUS_SUCCESS);
}

TEST_F(TransferTest, StreamAndResetAcknowledgementsFinishTheRequestsTheyAnswer) {
    struct Case {
        const char* name;
        uint64_t handlerClass;
        Bytes payload;
        NTSTATUS status;
        NTSTATUS writeStatus;
        const char* line;
    } cases[] = {
        {"streams opened", 1, le32(4), STATUS_SUCCESS, STATUS_SUCCESS, nullptr},
        {"streams refused", 1, le32(static_cast<uint32_t>(-1)), STATUS_NOT_SUPPORTED, STATUS_SUCCESS, nullptr},
        {"stream answer too short", 1, Bytes(3), STATUS_INTERNAL_ERROR, STATUS_BUFFER_TOO_SMALL,
         "StreamAck message len 3 is too small, need 4!!"},
        {"reset done", 6, le32(0), STATUS_SUCCESS, STATUS_SUCCESS, "Remote reset success"},
        {"reset failed", 6, le32(static_cast<uint32_t>(-19)), STATUS_INTERNAL_ERROR, STATUS_SUCCESS,
         "Remote Reset failed (-19)"},
        {"reset answer too short", 6, Bytes(0), STATUS_INTERNAL_ERROR, STATUS_BUFFER_TOO_SMALL,
         "ResetPortAck message len 0 is too small, need 4!!"},
    };
    ULONG id = 1000;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearDebugLines();
        // The waiting request as stream enable and device reset leave it.
        Transfer& t = newTransfer(sizeof(URB), {}, Via::Buffer);
        t.urb()->UrbHeader.Function = URB_FUNCTION_OPEN_STATIC_STREAMS;
        t.call = c.handlerClass == 1
                     ? kmodel::IoCall::internalControl(ctx->PendingQueue, IOCTL_INTERNAL_USB_SUBMIT_URB, t.urb())
                     : kmodel::IoCall::internalControl(ctx->PendingQueue, 0x220007, nullptr);
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, REQUEST_CONTEXT);
        PVOID rc = nullptr;
        ASSERT_EQ(WdfObjectAllocateContext(t.call->request(), &a, &rc), STATUS_SUCCESS);
        static_cast<REQUEST_CONTEXT*>(rc)->RequestId = ++id;
        static_cast<REQUEST_CONTEXT*>(rc)->AnsweredBy = static_cast<UCHAR>(c.handlerClass);
        EXPECT_EQ(writeAndWait(managerMsg(0, c.handlerClass, id, kAddress, c.payload)), c.writeStatus);
        EXPECT_EQ(t.status(), c.status);
        if (c.handlerClass == 1) {
            EXPECT_EQ(t.urb()->UrbHeader.Status,
                      c.writeStatus == STATUS_SUCCESS ? c.status : USBD_STATUS_INTERNAL_HC_ERROR);
        }
        if (c.line) expectLine(c.line);
    }
}

TEST_F(TransferTest, CancellingAPendingTransferAbortsItAtTheHubAndCompletesItOnce) {
    WDFQUEUE queue = endpointQueue(0x81, 2);
    Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64, 0xCC));
    const Bytes sent = send(queue, t);
    ASSERT_TRUE(t.call->cancel());
    EXPECT_EQ(t.status(), STATUS_CANCELLED);
    EXPECT_EQ(readOne(), managerMsg(MSG_ABORT_PIPE, 3, 0, kAddress, le32(0x81)));
    // The hub's late answer finds nothing and writes nothing.
    EXPECT_EQ(writeAndWait(ack(2, sent, concat({le32(64), pattern(64, 1)}))), STATUS_SUCCESS);
    EXPECT_EQ(t.call->completions(), 1);
    EXPECT_TRUE(std::all_of(t.buffer.begin(), t.buffer.end(), [](uint8_t b) { return b == 0xCC; }));

    // One still in its stopped endpoint queue never reached the hub: no abort.
    WdfIoQueueStop(queue, nullptr, nullptr);
    Transfer& queued = submit(queue, bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64)));
    ASSERT_TRUE(queued.call->cancel());
    EXPECT_EQ(queued.status(), STATUS_CANCELLED);
    EXPECT_EQ(queued.call->completions(), 1);
    EXPECT_TRUE(logged("[velm3] WARN :EvtIoCanceledOnQueue(line "));
    expectNothingSent();
}

// The hub's answer finds its transfer in the pending queue just as the caller
// cancels it: by the time the answer looks at what it found, the cancel has
// completed the transfer and its caller may have freed the URB. The answer
// judges what it found by the driver's own record of it, never by the caller's
// request or URB, and then finds nothing to finish.
TEST_F(TransferTest, AnAnswerMeetingTheCancelOfItsTransferReadsNothingOfTheCancelledRequest) {
    const USB_DEFAULT_PIPE_SETUP_PACKET getDescriptor{0x80, 0x06, 0x0100, 0, 18};
    struct Case {
        const char* name;
        UCHAR endpoint, attributes;
        std::function<Transfer&()> make;
        uint64_t handlerClass;
        Bytes payload;
    } cases[] = {
        {"bulk IN", 0x81, 2, [&]() -> Transfer& { return bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64, 0xCC)); }, 2,
         concat({le32(64), pattern(64, 1)})},
        {"control IN", 0, 0,
         [&]() -> Transfer& { return control(getDescriptor, Bytes(18, 0xCC), USBD_TRANSFER_DIRECTION_IN); }, 5,
         concat({Bytes(8), le32(0), le32(18), pattern(18, 2)})},
        {"isochronous IN", 0x83, 1, [&]() -> Transfer& { return iso(USBD_TRANSFER_DIRECTION_IN, Bytes(64, 0xCC), {0}); },
         4, concat({le32(64), le32(0), le32(0), le32(0), le32(64), le32(0), pattern(64, 3)})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer& t = c.make();
        const Bytes sent = send(endpointQueue(c.endpoint, c.attributes), t);
        const std::shared_ptr<kmodel::IoCall> call = t.call;
        fw->beforeCall("WdfIoQueueFindRequest:found", [call] {
            EXPECT_TRUE(call->cancel());
            EXPECT_TRUE(call->wait(5s)) << "the cancel never completed it";
        });
        EXPECT_EQ(writeAndWait(ack(c.handlerClass, sent, c.payload)), STATUS_SUCCESS);
        EXPECT_EQ(t.status(), STATUS_CANCELLED);
        EXPECT_EQ(t.call->completions(), 1);
        EXPECT_TRUE(std::all_of(t.buffer.begin(), t.buffer.end(), [](uint8_t b) { return b == 0xCC; }))
            << "the answer wrote into the cancelled transfer";
        EXPECT_EQ(readOne(), managerMsg(MSG_ABORT_PIPE, 3, 0, kAddress, le32(c.endpoint)));
        expectNothingSent();
    }
}

// Two answered transfers wait for the completion DPC (every processor is
// busy) when the caller cancels a third. One whose end is decided already (the
// hub answered it, or its device's unbind failed it) keeps that end: its data,
// its URB and its status. One still waiting for the hub, or still in its
// endpoint's queue, is cancelled. Either way each completes once, and after the
// answers that were waiting before it.
TEST_F(TransferTest, ACancelMeetingTransfersThatWaitForTheirCompletionKeepsEachEndAndTheirOrder) {
    const USB_DEFAULT_PIPE_SETUP_PACKET getDescriptor{0x80, 0x06, 0x0100, 0, 18};
    const Bytes descriptor = pattern(18, 0x12);
    const auto bulkIn = [&]() -> Transfer& { return bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, Bytes(64, 0xCC)); };
    const auto answer = [&](uint64_t handlerClass, Bytes payload) {
        return [&, handlerClass, payload](const Bytes& sent) {
            EXPECT_EQ(writeAndWait(ack(handlerClass, sent, payload)), STATUS_SUCCESS);
        };
    };
    struct Case {
        const char* name;
        UCHAR endpoint, attributes;  // of the cancelled transfer's queue
        std::function<Transfer&()> make;
        bool inQueue;  // held in its stopped endpoint queue: it never reaches the hub
        std::function<void(const Bytes& sent)> decide;  // what ends it before the cancel; null: nothing
        NTSTATUS status;
        USBD_STATUS urbStatus;
        ULONG length;
        Bytes data;  // what its buffer then begins with
        bool abort;  // the hub is told to give it up
    } cases[] = {
        {"a bulk IN answered with 64 bytes", 0x82, 2, bulkIn, false, answer(2, concat({le32(64), pattern(64, 3)})),
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, 64, pattern(64, 3), false},
        {"a bulk IN answered with a stall", 0x82, 2, bulkIn, false, answer(2, le32(static_cast<uint32_t>(-32))),
         STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 64, Bytes(64, 0xCC), false},
        {"a control IN answered", 0, 0,
         [&]() -> Transfer& { return control(getDescriptor, Bytes(18, 0xCC), USBD_TRANSFER_DIRECTION_IN); }, false,
         answer(5, concat({Bytes(8), le32(0), le32(18), descriptor})), STATUS_SUCCESS, USBD_STATUS_SUCCESS, 18,
         descriptor, false},
        {"a bulk IN failed by its device's unbind", 0x82, 2, bulkIn, false,
         [&](const Bytes&) { EXPECT_EQ(writeAndWait(deviceUnbindMsg(kAddress)), STATUS_SUCCESS); },
         STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0, Bytes(64, 0xCC), false},
        {"a bulk IN waiting for the hub", 0x82, 2, bulkIn, false, nullptr, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0,
         Bytes(64, 0xCC), true},
        {"a bulk IN still in its endpoint's queue", 0x82, 2, bulkIn, true, nullptr, STATUS_CANCELLED,
         USBD_STATUS_CANCELED, 0, Bytes(64, 0xCC), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        plug(1, kAddress);
        std::mutex orderLock;
        std::string order;  // of the completions, as their callers hear of them
        const auto noting = [&](char name) {
            return [&orderLock, &order, name](const kmodel::IoCompletion&) {
                std::lock_guard l(orderLock);
                order += name;
            };
        };
        WDFQUEUE answered = endpointQueue(0x81, 2), own = endpointQueue(c.endpoint, c.attributes);
        Transfer& first = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64, 0xCC));
        Transfer& second = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64, 0xCC));
        Transfer& t = c.make();
        submit(answered, first, noting('1'));
        const Bytes sentFirst = readOne();
        submit(answered, second, noting('2'));
        const Bytes sentSecond = readOne();
        if (c.inQueue) WdfIoQueueStop(own, nullptr, nullptr);
        submit(own, t, noting('t'));
        const Bytes sent = c.inQueue ? Bytes{} : readOne();
        {
            DpcProcessorsHeld held(device);
            EXPECT_EQ(writeAndWait(ack(2, sentFirst, concat({le32(4), pattern(4, 1)}))), STATUS_SUCCESS);
            EXPECT_EQ(writeAndWait(ack(2, sentSecond, concat({le32(4), pattern(4, 2)}))), STATUS_SUCCESS);
            if (c.decide) c.decide(sent);
            ASSERT_TRUE(t.call->cancel());
            // The cancel callback of the queue that holds it has run before the
            // DPC may run again: a cancelled transfer completed there would
            // come first.
            EXPECT_TRUE(kmodel::waitQueueCallbacksIdle(own, testenv::kPatience));
            EXPECT_TRUE(kmodel::waitQueueCallbacksIdle(ctx->PendingQueue, testenv::kPatience));
        }
        EXPECT_EQ(first.status(), STATUS_SUCCESS);
        EXPECT_EQ(second.status(), STATUS_SUCCESS);
        EXPECT_EQ(t.status(), c.status);
        EXPECT_EQ(t.call->completions(), 1);
        // A caller hears of its completion just after its waiter wakes.
        EXPECT_TRUE(testenv::waitFor([&] {
            std::lock_guard l(orderLock);
            return order.size() == 3;
        }));
        {
            std::lock_guard l(orderLock);
            EXPECT_EQ(order, "12t") << "completed in the order their ends were decided";
        }
        EXPECT_EQ(t.urb()->UrbHeader.Status, c.urbStatus);
        EXPECT_EQ(c.endpoint == 0 ? t.ctrl().TransferBufferLength : t.bulk().TransferBufferLength, c.length);
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), t.buffer.begin()));
        if (c.abort) {
            EXPECT_EQ(readOne(), managerMsg(MSG_ABORT_PIPE, 3, 0, kAddress, le32(c.endpoint)));
        }
        expectNothingSent();
    }
}

TEST_F(TransferTest, TheEndOfTheManagersSessionFailsEveryPendingTransfer) {
    plug(2, kAddress + 1);
    WDFQUEUE bulkIn = endpointQueue(0x81, 2), control = endpointQueue(0, 0), other = endpointQueue(0x82, 2, 2);
    std::vector<Transfer*> waiting = {
        &bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64)),
        &this->control(USB_DEFAULT_PIPE_SETUP_PACKET{0x80, 6, 0x0100, 0, 18}, Bytes(18), USBD_TRANSFER_DIRECTION_IN),
        &bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64)),
    };
    send(bulkIn, *waiting[0]);
    send(control, *waiting[1]);
    send(other, *waiting[2]);
    // The manager closes its handle; a new one logging in finds nothing waiting.
    EndManagerSession(device);
    for (Transfer* t : waiting) {
        EXPECT_EQ(t->status(), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(t->call->completions(), 1);
    }
}

TEST_F(TransferTest, ATransferWhoseSessionEndedBeforeItWasSentFailsAndNeverReachesTheNextManager) {
    WDFQUEUE queue = endpointQueue(0x81, 2);
    // The next manager logs in after the transfer found its device on the port
    // and before the transfer waits for the hub: the login unplugs the port and
    // fails what waits already, and the next manager never bound this address.
    fw->beforeCall("WdfRequestForwardToIoQueue",
                   [&] { EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS); });
    Transfer& t = submit(queue, bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64)));
    EXPECT_EQ(t.status(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(t.call->completions(), 1);
    EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(readOne()[0], MSG_HUB_LOGIN_ACK);
    expectNothingSent();
}

// An endpoint the stack has not torn down yet when its device left the port
// belongs to that plug: what it is sent goes nowhere, also once the next
// device has taken the port, as its abort and reset do.
TEST_F(TransferTest, ATransferOfADeviceThatLeftItsPortNeverReachesTheNextDeviceThere) {
    const USB_DEFAULT_PIPE_SETUP_PACKET getDescriptor{0x80, 0x06, 0x0100, 0, 18};
    struct Case {
        const char* name;
        UCHAR endpoint, attributes;
        std::function<Transfer&()> make;
    } cases[] = {
        {"control", 0, 0, [&]() -> Transfer& { return control(getDescriptor, Bytes(18), USBD_TRANSFER_DIRECTION_IN); }},
        {"bulk OUT", 0x02, 2, [&]() -> Transfer& { return bulk(0, pattern(64, 1)); }},
        {"interrupt IN", 0x83, 3, [&]() -> Transfer& { return bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(8)); }},
        {"isochronous IN", 0x84, 1, [&]() -> Transfer& { return iso(USBD_TRANSFER_DIRECTION_IN, Bytes(128), {0, 64}); }},
    };
    // The queues of address 7 at port 1, made while it was there.
    std::vector<WDFQUEUE> queues;
    for (auto& c : cases) queues.push_back(endpointQueue(c.endpoint, c.attributes));
    ASSERT_EQ(writeAndWait(deviceUnbindMsg(kAddress)), STATUS_SUCCESS);
    ASSERT_EQ(writeAndWait(deviceBindMsg(9, USB_SPEED_HIGH)), STATUS_SUCCESS);
    ASSERT_EQ(readOne(), managerMsg(MSG_PORT_ASSIGNMENT, 0, 0, 9, le32(1))) << "address 9 takes port 1";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Transfer& t = submit(queues[i], cases[i].make());
        EXPECT_EQ(t.status(), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(t.call->completions(), 1);
        EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        expectNothingSent();
    }
}

// Whatever the stack asks of a plug goes to the manager only while the port
// still holds that plug and its manager is the one logged in. At a moment
// between the request's look at its port and its post, the manager unbinds the
// device and binds it again (it keeps its local address and takes the port
// again), or the next manager logs in and binds a device of the same address:
// the request ends once (a transfer or a device reset as its device is gone),
// and the manager reads the new port assignment and nothing of the old plug
// after it.
TEST_F(TransferTest, NothingAnOldPlugAskedReachesTheManagerOnceItsPortChanged) {
    const Bytes assignment = managerMsg(MSG_PORT_ASSIGNMENT, 0, 0, kAddress, le32(1));
    const std::function<void()> rebind = [&] {
        ASSERT_EQ(writeAndWait(deviceUnbindMsg(kAddress)), STATUS_SUCCESS);
        ASSERT_EQ(writeAndWait(deviceBindMsg(kAddress, USB_SPEED_HIGH)), STATUS_SUCCESS);
        ASSERT_EQ(readOne(), assignment);
    };
    const std::function<void()> nextManager = [&] {
        login();
        ASSERT_EQ(writeAndWait(deviceBindMsg(kAddress, USB_SPEED_HIGH)), STATUS_SUCCESS);
        ASSERT_EQ(readOne(), assignment);
    };
    std::vector<std::unique_ptr<USBDEVICE_RESET>> resets;  // live until their requests end
    std::vector<std::unique_ptr<ENDPOINT_RESET>> endpointResets;
    using Ask = std::function<std::shared_ptr<kmodel::IoCall>(const StackDevice&)>;
    const Ask bulkOut = [&](const StackDevice& d) {
        Transfer& t = bulk(0, pattern(512, 3));
        return t.call = kmodel::ucxSubmitUrb(d.out, t.urb());
    };
    const Ask controlIn = [&](const StackDevice& d) {
        Transfer& t = control(USB_DEFAULT_PIPE_SETUP_PACKET{0x80, 6, 0x0100, 0, 18}, Bytes(18),
                              USBD_TRANSFER_DIRECTION_IN);
        return t.call = kmodel::ucxSubmitUrb(d.ep0, t.urb());
    };
    const Ask deviceReset = [&](const StackDevice& d) {
        auto& reset = *resets.emplace_back(std::make_unique<USBDEVICE_RESET>());
        reset.DefaultEndpoint = d.ep0;
        return kmodel::ucxUsbDeviceRequest(d.usb, kmodel::UsbDeviceCall::Reset, &reset);
    };
    const Ask openStreams = [&](const StackDevice& d) {
        UCXSSTREAMS streams = nullptr;
        EXPECT_EQ(kmodel::ucxStaticStreamsAdd(d.out, 2, &streams), STATUS_SUCCESS);
        Transfer& t = newTransfer(sizeof(URB), Bytes(2 * sizeof(USBD_STREAM_INFORMATION)), Via::Buffer);
        auto* info = reinterpret_cast<USBD_STREAM_INFORMATION*>(t.buffer.data());
        for (ULONG i = 0; i < 2; ++i) info[i] = USBD_STREAM_INFORMATION{&t.mdl, i + 1, 512, 0};
        URB_OPEN_STATIC_STREAMS& open = t.urb()->UrbOpenStaticStreams;
        open.Hdr.Function = URB_FUNCTION_OPEN_STATIC_STREAMS;
        open.NumberOfStreams = 2;
        open.StreamInfoVersion = URB_OPEN_STATIC_STREAMS_VERSION_100;
        open.StreamInfoSize = sizeof(USBD_STREAM_INFORMATION);
        open.Streams = info;
        return t.call = kmodel::ucxEndpointRequest(d.out, kmodel::EndpointRequestCall::StaticStreamsEnable, t.urb());
    };
    // A bulk IN the hub holds, cancelled by its caller: the cancel tells the hub.
    const Ask cancelHeld = [&](const StackDevice& d) {
        Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64));
        t.call = kmodel::ucxSubmitUrb(d.in, t.urb());
        EXPECT_EQ(readOne().at(0), MSG_BULK_INTERRUPT_TRANSFER);
        EXPECT_TRUE(t.call->cancel());
        return t.call;
    };
    const Ask endpointReset = [&](const StackDevice& d) {
        auto& reset = *endpointResets.emplace_back(std::make_unique<ENDPOINT_RESET>());
        reset.Endpoint = d.in;
        return kmodel::ucxEndpointRequest(d.in, kmodel::EndpointRequestCall::Reset, &reset);
    };
    // No request: the abort ends once every transfer of the endpoint has.
    const Ask endpointAbort = [&](const StackDevice& d) -> std::shared_ptr<kmodel::IoCall> {
        endEndpoint(d.in, kmodel::EndpointCall::Abort);
        return nullptr;
    };
    struct Case {
        const char* name;
        const char* moment;  // the call before which the port changes
        const std::function<void()>& change;
        const Ask& ask;
        NTSTATUS status;
    } cases[] = {
        {"a bulk OUT between its port check and the pending queue", "pool:kq07", rebind, bulkOut,
         STATUS_NO_SUCH_DEVICE},
        {"a control transfer between its port check and the pending queue", "pool:kq06", rebind, controlIn,
         STATUS_NO_SUCH_DEVICE},
        {"a device reset between its port check and the pending queue", "WdfObjectAllocateContext", rebind,
         deviceReset, STATUS_NO_SUCH_DEVICE},
        {"a device reset that the unbind failed in the pending queue", "pool:37kq", rebind, deviceReset,
         STATUS_NO_SUCH_DEVICE},
        {"a stream opening that the unbind failed in the pending queue", "pool:kq37", rebind, openStreams,
         STATUS_NO_SUCH_DEVICE},
        {"the abort of a cancelled transfer the hub held", "pool:kq04", rebind, cancelHeld, STATUS_CANCELLED},
        {"an endpoint reset as the next manager logs in", "pool:kq04", nextManager, endpointReset, STATUS_SUCCESS},
        {"an endpoint abort as the next manager logs in", "pool:kq04", nextManager, endpointAbort, STATUS_SUCCESS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StackDevice d = stackDevice();
        std::promise<void> changed;
        fw->beforeCall(c.moment, [&] {
            c.change();
            changed.set_value();
        });
        const auto call = c.ask(d);
        ASSERT_EQ(changed.get_future().wait_for(10s), std::future_status::ready) << "the moment never came";
        if (call) {
            EXPECT_TRUE(call->wait(5s)) << "it never ended";
            EXPECT_EQ(call->done() ? call->result().status : STATUS_PENDING, c.status);
            EXPECT_EQ(call->completions(), 1);
        }
        expectNothingSent();
        kmodel::ucxUsbDeviceDelete(d.usb);
    }
}

// A transfer given up after it entered the pending queue and before its
// message went: it completes once, cancelled, and its message never goes (the
// hub would hold it after its abort, and a retry would write its data twice).
// The endpoint's next transfer is the one the hub gets.
TEST_F(TransferTest, ATransferGivenUpBeforeItsMessageWentNeverReachesTheHub) {
    struct Case {
        const char* name;
        std::function<void(const StackDevice&, const std::shared_ptr<kmodel::IoCall>&)> giveUp;
        bool abortSent;  // an abort's own message, sent as it starts
    } cases[] = {
        {"its caller cancels it",
         [](const StackDevice&, const std::shared_ptr<kmodel::IoCall>& call) {
             ASSERT_TRUE(call->cancel());
             ASSERT_TRUE(call->wait(5s));
         },
         false},
        {"its endpoint is purged",
         [](const StackDevice& d, const auto&) { endEndpoint(d.in, kmodel::EndpointCall::Purge); }, false},
        {"its endpoint is aborted",
         [](const StackDevice& d, const auto&) { endEndpoint(d.in, kmodel::EndpointCall::Abort); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StackDevice d = stackDevice();
        Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(512, 0xCC));
        // The moment: the transfer waits in the pending queue, its message is
        // about to be queued for the manager. That moment may come before the
        // submission returns.
        std::promise<std::shared_ptr<kmodel::IoCall>> submitted;
        auto call = submitted.get_future().share();
        std::promise<void> gaveUp;
        fw->beforeCall("pool:kq01", [&] {
            c.giveUp(d, call.get());
            gaveUp.set_value();
        });
        t.call = kmodel::ucxSubmitUrb(d.in, t.urb());
        submitted.set_value(t.call);
        ASSERT_EQ(gaveUp.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_EQ(t.status(), STATUS_CANCELLED);
        EXPECT_EQ(t.call->completions(), 1);
        EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(t.bulk().TransferBufferLength, 0u);
        if (c.abortSent) {
            EXPECT_EQ(readOne(), managerMsg(MSG_ABORT_PIPE, 3, 0, kAddress, le32(0x81)));
        }
        // Started again as the endpoint's start does it (its callback returns
        // only then, which the stack does not wait for).
        kmodel::UcxEndpointView view;
        ASSERT_TRUE(kmodel::ucxEndpoint(d.in, &view));
        WdfIoQueueStart(view.queue);
        Transfer& next = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64));
        next.call = kmodel::ucxSubmitUrb(d.in, next.urb());
        const Bytes sent = readOne();
        ASSERT_EQ(sent.at(0), MSG_BULK_INTERRUPT_TRANSFER)
            << "a message of the given-up transfer went first; the next one: "
            << (next.call->done() ? next.call->result().status : STATUS_PENDING);
        EXPECT_EQ(writeAndWait(ack(2, sent, concat({le32(4), pattern(4, 1)}))), STATUS_SUCCESS);
        EXPECT_EQ(next.status(), STATUS_SUCCESS) << "the hub's answer was to the given-up transfer";
        expectNothingSent();
        kmodel::ucxUsbDeviceDelete(d.usb);
    }
}

// The driver has taken a transfer out of its endpoint's queue and builds its
// message when the stack aborts the endpoint. The abort's purge leaves that
// transfer to the driver (it is not marked cancelable), so its message goes to
// the hub after the abort's own; the abort ends only once the transfer has,
// and the hub is told to give it up once more, after it. Its late answer then
// finds nothing.
TEST_F(TransferTest, ATransferTheDriverHeldAsItsEndpointWasAbortedIsAbortedAtTheHubAfterItsMessage) {
    const StackDevice d = stackDevice();
    const Bytes abort = managerMsg(MSG_ABORT_PIPE, 3, 0, kAddress, le32(0x81));
    Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64, 0xCC));
    // Shared with the hooks, which may outlive a failing test's body.
    auto purged = std::make_shared<std::promise<void>>();
    auto atHub = std::make_shared<std::promise<void>>();
    std::shared_future<void> heard = atHub->get_future().share();
    fw->beforeCall("pool:kq07", [this, d, purged, heard] {
        fw->beforeCall("WdfIoQueueStopAndPurge", [purged] { purged->set_value(); });
        // The abort's completion looks for the endpoint's transfers once the
        // hub has this one, which still waits for the hub's answer: nobody
        // cancelled it, and only the abort ends it.
        WDFQUEUE pending = ctx->PendingQueue;
        fw->beforeCall("WdfIoQueueFindRequest", [heard, pending] {
            EXPECT_EQ(heard.wait_for(10s), std::future_status::ready) << "the transfer never reached the hub";
            WDFREQUEST waiting = nullptr;
            EXPECT_EQ(WdfIoQueueFindRequest(pending, nullptr, nullptr, nullptr, &waiting), STATUS_SUCCESS)
                << "the transfer left the pending queue before the abort's completion: it was cancelled";
            if (waiting) WdfObjectDereference(waiting);
        });
        ASSERT_TRUE(kmodel::ucxEndpointCall(d.in, kmodel::EndpointCall::Abort));
        ASSERT_EQ(purged->get_future().wait_for(10s), std::future_status::ready) << "the abort never purged";
    });
    t.call = kmodel::ucxSubmitUrb(d.in, t.urb());
    EXPECT_EQ(readOne(), abort) << "the abort's own message";
    const Bytes sent = readOne();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.at(0), MSG_BULK_INTERRUPT_TRANSFER) << "the transfer the purge left to the driver goes to the hub";
    atHub->set_value();
    EXPECT_EQ(readOne(), abort) << "the hub still holds the transfer";
    ASSERT_TRUE(endpointDone(d.in, kmodel::EndpointCall::Abort)) << "the abort never ended";
    EXPECT_EQ(t.status(), STATUS_CANCELLED);
    EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(t.bulk().TransferBufferLength, 0u);
    EXPECT_EQ(writeAndWait(ack(2, sent, concat({le32(64), pattern(64, 1)}))), STATUS_SUCCESS);
    EXPECT_EQ(t.call->completions(), 1);
    EXPECT_TRUE(std::all_of(t.buffer.begin(), t.buffer.end(), [](uint8_t b) { return b == 0xCC; }))
        << "the late answer wrote into the cancelled transfer";
    expectNothingSent();
    kmodel::ucxUsbDeviceDelete(d.usb);
}

// The logout reply closes the session as it is posted: a transfer whose message
// would follow it (and be dropped as the reply ends the session) fails at once
// instead of waiting for an answer that never comes.
TEST_F(TransferTest, ATransferAfterTheLogoutReplyFailsAtOnce) {
    WDFQUEUE queue = endpointQueue(0x81, 2);
    ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGOUT, 0, 0, 0)), STATUS_SUCCESS);
    Transfer& t = submit(queue, bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64)));
    EXPECT_EQ(t.status(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(t.call->completions(), 1);
    EXPECT_EQ(t.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    DRIVER_MSG late = BuildPortAssignmentMsg(0xEE, 0xEE);
    EXPECT_EQ(PostMsg(&late, device), STATUS_NO_SUCH_DEVICE) << "a message the closing session would drop";
    if (late.bytes) FreeDriverMsg(&late);
    EXPECT_EQ(readOne()[0], MSG_HUB_LOGOUT_ACK);
    login();
    expectNothingSent();
}

// A transfer of the session before, cancelled once the next manager has logged
// in: its abort would name an address the next manager may have given to
// another device.
TEST_F(TransferTest, ACancelAfterTheNextLoginSendsItsAbortToNobody) {
    WDFQUEUE queue = endpointQueue(0x81, 2);
    Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64));
    send(queue, t);
    // The cancel took the transfer out of the pending queue, so the login does
    // not find it; the login comes as the cancel builds its abort.
    fw->beforeCall("pool:kq04", [&] { EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS); });
    ASSERT_TRUE(t.call->cancel());
    EXPECT_EQ(t.status(), STATUS_CANCELLED);
    EXPECT_EQ(t.call->completions(), 1);
    EXPECT_EQ(readOne()[0], MSG_HUB_LOGIN_ACK);
    expectNothingSent();
}

// Id 0 answers no request: a transfer given it when the counter wraps would
// never find its answer.
TEST_F(TransferTest, ATransferRequestIdSkipsZeroWhenTheCounterWraps) {
    WDFQUEUE queue = endpointQueue(0x81, 2);
    ctx->RequestIdCounter = -1;
    Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64));
    const Bytes sent = send(queue, t);
    EXPECT_EQ(getLe32(sent, 5), 1u);
    EXPECT_EQ(writeAndWait(ack(2, sent, concat({le32(4), pattern(4, 1)}))), STATUS_SUCCESS);
    EXPECT_EQ(t.status(), STATUS_SUCCESS);
}

// Whatever ends a transfer without the hub's answer, its URB says why and that
// no byte came back: a class driver reading it must not take it for data. When
// the hub holds the transfer and the manager is still there, the hub is told to
// give it up (an IN it keeps armed would take the device's next data, which
// nobody reads), also when the abort's own message could not be made or queued.
TEST_F(TransferTest, ATransferEndedWithoutTheHubsAnswerSaysWhyAndThatNoByteCameBack) {
    using Step = std::function<void(const StackDevice&, Transfer&)>;
    const Step cancel = [](const StackDevice&, Transfer& t) { ASSERT_TRUE(t.call->cancel()); };
    // An abort whose own message fails at that allocation (its bytes, or its
    // place on the way to the manager).
    const auto abortFailingAt = [&](const char* allocation) -> Step {
        return [this, allocation](const StackDevice& d, Transfer&) {
            fw->failCall(allocation, STATUS_INSUFFICIENT_RESOURCES);
            endEndpoint(d.in, kmodel::EndpointCall::Abort);
        };
    };
    struct Case {
        const char* name;
        Step before;  // before the transfer is submitted to the device's bulk IN endpoint
        bool atHub;   // the transfer's message reaches the manager before it ends
        Step end;
        NTSTATUS status;
        USBD_STATUS urbStatus;
        bool hubTold;  // an abort of the endpoint follows the transfer's message
    } cases[] = {
        {"cancelled in its stopped queue",
         [](const StackDevice& d, Transfer&) {
             kmodel::UcxEndpointView view;
             ASSERT_TRUE(kmodel::ucxEndpoint(d.in, &view));
             WdfIoQueueStop(view.queue, nullptr, nullptr);
         },
         false, cancel, STATUS_CANCELLED, USBD_STATUS_CANCELED, false},
        {"cancelled while the hub has it", nullptr, true, cancel, STATUS_CANCELLED, USBD_STATUS_CANCELED, true},
        {"purged while the hub has it", nullptr, true,
         [](const StackDevice& d, Transfer&) { endEndpoint(d.in, kmodel::EndpointCall::Purge); }, STATUS_CANCELLED,
         USBD_STATUS_CANCELED, true},
        {"aborted while the hub has it", nullptr, true,
         [](const StackDevice& d, Transfer&) { endEndpoint(d.in, kmodel::EndpointCall::Abort); }, STATUS_CANCELLED,
         USBD_STATUS_CANCELED, true},
        {"aborted while the hub has it, the abort's message not made", nullptr, true, abortFailingAt("pool:kq04"),
         STATUS_CANCELLED, USBD_STATUS_CANCELED, true},
        {"aborted while the hub has it, the abort's message not queued", nullptr, true, abortFailingAt("pool:kq01"),
         STATUS_CANCELLED, USBD_STATUS_CANCELED, true},
        {"its device unbound while the hub has it", nullptr, true,
         [&](const StackDevice&, Transfer&) { ASSERT_EQ(writeAndWait(deviceUnbindMsg(kAddress)), STATUS_SUCCESS); },
         STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, false},
        {"its manager gone while the hub has it", nullptr, true,
         [&](const StackDevice&, Transfer&) { EndManagerSession(device); }, STATUS_NO_SUCH_DEVICE,
         USBD_STATUS_DEVICE_GONE, false},
        {"no device on its port any more",
         [&](const StackDevice&, Transfer&) { ASSERT_EQ(writeAndWait(deviceUnbindMsg(kAddress)), STATUS_SUCCESS); },
         false, nullptr, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A manager of its own for each: nothing an earlier case left reaches it.
        login();
        plug(1, kAddress);
        const StackDevice d = stackDevice();
        Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, Bytes(512, 0xCC));
        if (c.before) {
            ASSERT_NO_FATAL_FAILURE(c.before(d, t));
        }
        t.call = kmodel::ucxSubmitUrb(d.in, t.urb());
        if (c.atHub) {
            ASSERT_EQ(readOne().at(0), MSG_BULK_INTERRUPT_TRANSFER);
        }
        if (c.end) {
            ASSERT_NO_FATAL_FAILURE(c.end(d, t));
        }
        EXPECT_EQ(t.status(), c.status);
        EXPECT_EQ(t.call->completions(), 1);
        EXPECT_EQ(t.urb()->UrbHeader.Status, c.urbStatus);
        EXPECT_EQ(t.bulk().TransferBufferLength, 0u);
        if (c.hubTold) {
            EXPECT_EQ(readOne(), managerMsg(MSG_ABORT_PIPE, 3, 0, kAddress, le32(0x81))) << "the hub still holds it";
        }
        if (InterlockedCompareExchange(&ctx->SessionOpen, 0, 0) == SESSION_OPEN) expectNothingSent();
        kmodel::ucxUsbDeviceDelete(d.usb);
    }
}

TEST_F(TransferTest, StreamTransfersCarryTheStreamIdOfTheirPipe) {
    WDFQUEUE endpoint = endpointQueue(0x81, 2);
    // The endpoint with the stream array that opening its streams stored.
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, UCX_ENDPOINT_CONTEXT);
    a.ParentObject = device;
    WDFOBJECT ucxEndpoint = nullptr;
    ASSERT_EQ(WdfObjectCreate(&a, &ucxEndpoint), STATUS_SUCCESS);
    UCX_ENDPOINT_CONTEXT* ep = WdfObjectGet_UCX_ENDPOINT_CONTEXT(ucxEndpoint);
    ep->Queue = endpoint;
    ep->StreamCount = 3;
    ep->StreamInfoSize = sizeof(USBD_STREAM_INFORMATION);
    WDF_OBJECT_ATTRIBUTES ma;
    WDF_OBJECT_ATTRIBUTES_INIT(&ma);
    ma.ParentObject = device;
    PVOID info = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&ma, NonPagedPoolNx, TAG_STREAM_INFO, 3 * sizeof(USBD_STREAM_INFORMATION),
                              &ep->StreamInfo, &info),
              STATUS_SUCCESS);
    int pipes[3];
    auto* streams = static_cast<USBD_STREAM_INFORMATION*>(info);
    for (int i = 0; i < 3; ++i) streams[i] = USBD_STREAM_INFORMATION{&pipes[i], static_cast<ULONG>(i + 1), 1024, 0};

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    WDF_OBJECT_ATTRIBUTES qa;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&qa, STREAM_QUEUE_CONTEXT);
    WDFQUEUE stream = nullptr;
    ASSERT_EQ(WdfIoQueueCreate(device, &config, &qa, &stream), STATUS_SUCCESS);
    *WdfObjectGet_STREAM_QUEUE_CONTEXT(stream) = STREAM_QUEUE_CONTEXT{2, static_cast<UCXENDPOINT>(ucxEndpoint)};
    ASSERT_EQ(WdfIoQueueReadyNotify(stream, StreamRequestProcessor, nullptr), STATUS_SUCCESS);

    Transfer& t = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(32));
    t.bulk().PipeHandle = &pipes[1];
    const Bytes sent = send(stream, t);
    EXPECT_EQ(sent, expected(76, 2, sent, concat({le32(0x81), {2}, le32(2), le32(32)})));
    EXPECT_EQ(writeAndWait(ack(2, sent, concat({le32(32), pattern(32, 4)}))), STATUS_SUCCESS);
    EXPECT_EQ(t.status(), STATUS_SUCCESS);
    EXPECT_EQ(t.buffer, pattern(32, 4));

    struct Case {
        const char* name;
        std::function<void(Transfer&)> change;
        NTSTATUS status;
        const char* line;
    } refused[] = {
        {"a pipe of no stream", [](Transfer& r) { r.bulk().PipeHandle = &r; }, STATUS_NO_SUCH_DEVICE,
         "Did not find StreamId for this PipeHandle!!"},
        {"a transfer that is not bulk",
         [&](Transfer& r) {
             r.bulk().PipeHandle = &pipes[0];
             r.urb()->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
         },
         STATUS_NOT_FOUND, "Unknown stream request type 10"},
    };
    for (auto& c : refused) {
        SCOPED_TRACE(c.name);
        Transfer& r = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(32));
        c.change(r);
        submit(stream, r);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.urb()->UrbHeader.Status, c.status);
        EXPECT_TRUE(logged(c.line)) << c.line;
        expectNothingSent();
    }
}

TEST_F(TransferTest, ConcurrentTransfersOnSeveralEndpointsEachCompleteOnceWithTheirOwnData) {
    constexpr int kEndpoints = 4, kEach = 40;
    std::vector<WDFQUEUE> queues;
    for (int e = 0; e < kEndpoints; ++e) queues.push_back(endpointQueue(static_cast<UCHAR>(0x81 + e), 2));
    std::vector<Transfer*> all(kEndpoints * kEach);
    for (int i = 0; i < kEndpoints * kEach; ++i) all[i] = &bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(256, 0xCC));

    // The hub answers each request with data that names its endpoint, in the
    // order it reads them; its answers race the submissions.
    std::thread hub([&] {
        for (int i = 0; i < kEndpoints * kEach; ++i) {
            Bytes m = readOne();
            if (m.size() < 46) return;
            const uint8_t number = m[33] & 0x0F;
            const uint32_t n = number * 10 + getLe32(m, 5) % 7;
            EXPECT_EQ(writeAndWait(ack(2, m, concat({le32(n), pattern(n, number)}))), STATUS_SUCCESS);
        }
    });
    std::vector<std::thread> submitters;
    for (int e = 0; e < kEndpoints; ++e)
        submitters.emplace_back([&, e] {
            for (int i = 0; i < kEach; ++i) submit(queues[e], *all[e * kEach + i]);
        });
    for (auto& s : submitters) s.join();
    hub.join();
    for (int i = 0; i < kEndpoints * kEach; ++i) {
        Transfer* t = all[i];
        const uint8_t number = static_cast<uint8_t>(1 + i / kEach);
        ASSERT_EQ(t->status(), STATUS_SUCCESS);
        EXPECT_EQ(t->call->completions(), 1);
        const ULONG n = t->bulk().TransferBufferLength;
        ASSERT_EQ(n / 10, number) << "the answer of another endpoint's transfer";
        EXPECT_TRUE(std::equal(t->buffer.begin(), t->buffer.begin() + n, pattern(n, number).begin()));
        EXPECT_TRUE(std::all_of(t->buffer.begin() + n, t->buffer.end(), [](uint8_t b) { return b == 0xCC; }));
    }
}

}  // namespace

namespace {

// The same road as the USB stack takes it: a device and its endpoints created
// through the extension's callbacks, transfers submitted to the queues those
// callbacks made, and the requests of the device callbacks that wait for the
// hub (device reset, opening static streams) finished by their answers.
TEST_F(TransferTest, TransfersAndWaitingDeviceRequestsThroughTheUsbDeviceCallbacks) {
    UCXUSBDEVICE_INFO info{};
    info.Size = sizeof(info);
    info.DeviceSpeed = UsbSuperSpeed;
    info.PortPath.PortPathDepth = 1;
    info.PortPath.PortPath[0] = 1;
    UCXUSBDEVICE usb = nullptr;
    ASSERT_EQ(kmodel::ucxUsbDeviceAdd(device, info, &usb), STATUS_SUCCESS);
    UCXENDPOINT ep0 = nullptr, bulkIn = nullptr;
    ASSERT_EQ(kmodel::ucxDefaultEndpointAdd(usb, 512, &ep0), STATUS_SUCCESS);
    USBDEVICE_ENABLE enable{};
    enable.Header.Size = sizeof(enable);
    enable.DefaultEndpoint = ep0;
    auto enabled = kmodel::ucxUsbDeviceRequest(usb, kmodel::UsbDeviceCall::Enable, &enable);
    ASSERT_TRUE(enabled && enabled->wait(5s));
    const USB_ENDPOINT_DESCRIPTOR descriptor{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, USB_ENDPOINT_TYPE_BULK, 1024, 0};
    const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion{6, USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE,
                                                                 0, 2, 0};
    ASSERT_EQ(kmodel::ucxEndpointAdd(usb, descriptor, &companion, &bulkIn), STATUS_SUCCESS);
    ASSERT_TRUE(kmodel::ucxEndpointCall(bulkIn, kmodel::EndpointCall::Start));

    const USB_DEFAULT_PIPE_SETUP_PACKET getDescriptor{0x80, 0x06, 0x0100, 0, 18};
    Transfer& ctrl = control(getDescriptor, Bytes(18), USBD_TRANSFER_DIRECTION_IN);
    ctrl.call = kmodel::ucxSubmitUrb(ep0, ctrl.urb());
    Bytes sent = readOne();
    EXPECT_EQ(sent, expected(16, 5, sent, setupBytes(getDescriptor), 3000));
    EXPECT_EQ(writeAndWait(ack(5, sent, concat({Bytes(8), le32(0), le32(18), pattern(18, 9)}))), STATUS_SUCCESS);
    EXPECT_EQ(ctrl.status(), STATUS_SUCCESS);
    EXPECT_EQ(ctrl.buffer, pattern(18, 9));

    Transfer& in = bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, Bytes(1024));
    in.call = kmodel::ucxSubmitUrb(bulkIn, in.urb());
    sent = readOne();
    EXPECT_EQ(sent, expected(21, 2, sent, concat({le32(0x81), {0}, le32(3), le32(1024)})));
    EXPECT_EQ(writeAndWait(ack(2, sent, concat({le32(300), pattern(300, 2)}))), STATUS_SUCCESS);
    EXPECT_EQ(in.status(), STATUS_SUCCESS);
    EXPECT_EQ(in.bulk().TransferBufferLength, 300u);

    // Opening two streams waits for the hub's stream answer; a stream transfer
    // then carries the id of its pipe.
    UCXSSTREAMS streams = nullptr;
    ASSERT_EQ(kmodel::ucxStaticStreamsAdd(bulkIn, 2, &streams), STATUS_SUCCESS);
    int pipes[2];
    USBD_STREAM_INFORMATION streamInfo[2] = {{&pipes[0], 1, 1024, 0}, {&pipes[1], 2, 1024, 0}};
    Transfer& open = newTransfer(sizeof(URB), {}, Via::Buffer);
    open.urb()->UrbHeader.Function = URB_FUNCTION_OPEN_STATIC_STREAMS;
    open.urb()->UrbOpenStaticStreams.NumberOfStreams = 2;
    open.urb()->UrbOpenStaticStreams.StreamInfoVersion = URB_OPEN_STATIC_STREAMS_VERSION_100;
    open.urb()->UrbOpenStaticStreams.StreamInfoSize = sizeof(USBD_STREAM_INFORMATION);
    open.urb()->UrbOpenStaticStreams.Streams = streamInfo;
    open.call = kmodel::ucxEndpointRequest(bulkIn, kmodel::EndpointRequestCall::StaticStreamsEnable, open.urb());
    ASSERT_TRUE(open.call);
    sent = readOne();
    ASSERT_EQ(sent.at(0), MSG_ALLOC_STREAMS);
    EXPECT_FALSE(open.call->done());
    EXPECT_EQ(writeAndWait(ack(1, sent, le32(0))), STATUS_SUCCESS);
    EXPECT_EQ(open.status(), STATUS_SUCCESS);

    Transfer& streamed = bulk(USBD_TRANSFER_DIRECTION_IN, Bytes(64));
    streamed.bulk().PipeHandle = &pipes[1];
    streamed.call = kmodel::ucxSubmitStreamUrb(bulkIn, 2, streamed.urb());
    ASSERT_TRUE(streamed.call);
    sent = readOne();
    EXPECT_EQ(sent, expected(76, 2, sent, concat({le32(0x81), {2}, le32(2), le32(64)})));
    EXPECT_EQ(writeAndWait(ack(2, sent, concat({le32(64), pattern(64, 3)}))), STATUS_SUCCESS);
    EXPECT_EQ(streamed.status(), STATUS_SUCCESS);
    EXPECT_EQ(streamed.buffer, pattern(64, 3));

    // A device reset waits for the hub's reset answer; a failed one fails it.
    for (int32_t result : {0, -19}) {
        SCOPED_TRACE(result);
        USBDEVICE_RESET reset{};
        reset.Header.Size = sizeof(reset);
        reset.DefaultEndpoint = ep0;
        auto call = kmodel::ucxUsbDeviceRequest(usb, kmodel::UsbDeviceCall::Reset, &reset);
        ASSERT_TRUE(call);
        sent = readOne();
        EXPECT_EQ(sent, managerMsg(MSG_RESET_PORT, 6, getLe32(sent, 5), kAddress));
        EXPECT_FALSE(call->done());
        EXPECT_EQ(writeAndWait(ack(6, sent, le32(static_cast<uint32_t>(result)))), STATUS_SUCCESS);
        ASSERT_TRUE(call->wait(5s));
        EXPECT_EQ(call->result().status, result == 0 ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR);
    }
}

}  // namespace
