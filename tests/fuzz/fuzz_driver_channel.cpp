// Fuzz target of the driver's side of the manager channel: every write the
// manager can send, as the driver's write control receives it, with its length
// field left as the input has it (the driver checks 33 + L itself).
//
// Input: one mode byte, then writes, each a 32-bit little-endian length and that
// many bytes (cut short at the input's end). Mode bits: 1 parks a read with room
// before the writes, 2 parks a read too small for any message, 4 leaves a request
// waiting for the hub (id 1, address 1), 8 ends the manager's session after the
// writes. Each input runs on a framework of its own, so that it starts from a
// fresh controller and every object and message it leaves is accounted for.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/DriverEntryPoints.h"
#include "driver/kernel/Framework.h"
#include "driver/kernel/IoCall.h"
#include "platform/RegistryKey.h"

namespace {

using namespace std::chrono_literals;

// Two ports keep each set-up small.
const std::u16string& registryPath() {
    static const std::u16string path = [] {
        if (auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine,
                                                     "System\\Services\\velm3hc_fuzz\\Parameters")) {
            key->writeDword("USB2Ports", 1);
            key->writeDword("USB3Ports", 1);
        }
        return std::u16string(u"\\Registry\\Machine\\System\\Services\\velm3hc_fuzz");
    }();
    return path;
}

void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_driver_channel: check at line %d failed\n", line);
        std::abort();
    }
}
#define check(ok) checkAt((ok), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A registry of the fuzzer's own unless the caller chose one.
    if (!std::getenv("VELM_REGISTRY_DIR")) {
        static char dir[] = "/tmp/velm-fuzz-registry-XXXXXX";
        if (mkdtemp(dir)) setenv("VELM_REGISTRY_DIR", dir, 0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const uint8_t mode = size > 0 ? data[0] : 0;
    size_t at = size > 0 ? 1 : 0;
    std::vector<std::vector<uint8_t>> writes;
    while (at + 4 <= size && writes.size() < 16) {
        size_t n = data[at] | static_cast<size_t>(data[at + 1]) << 8 | static_cast<size_t>(data[at + 2]) << 16 |
                   static_cast<size_t>(data[at + 3]) << 24;
        at += 4;
        n = std::min(n, size - at);
        writes.emplace_back(data + at, data + at + n);
        at += n;
    }

    std::vector<std::shared_ptr<kmodel::IoCall>> calls;
    {
        kmodel::Framework fw;
        check(fw.loadDriver(DriverEntry, registryPath()) == STATUS_SUCCESS);
        WDFDEVICE device = nullptr;
        check(fw.addDevice(&device) == STATUS_SUCCESS);
        WDF_CONTROLLER_CONTEXT* ctx = VelmControllerContext(device);
        if (mode & 1) calls.push_back(kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 4096));
        if (mode & 2) calls.push_back(kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 8));
        if (mode & 4) {
            auto waiting = kmodel::IoCall::internalControl(ctx->PendingQueue, 0x220003, nullptr);
            WDF_OBJECT_ATTRIBUTES a;
            WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, REQUEST_CONTEXT);
            PVOID context = nullptr;
            check(WdfObjectAllocateContext(waiting->request(), &a, &context) == STATUS_SUCCESS);
            static_cast<REQUEST_CONTEXT*>(context)->RequestId = 1;
            static_cast<REQUEST_CONTEXT*>(context)->DeviceAddress = 1;
            calls.push_back(waiting);
        }
        for (auto& w : writes) {
            auto call = kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_TX, w, 0);
            // Every write is answered: none is left with the driver.
            check(call->wait(10s));
            check(call->completions() == 1);
        }
        if (mode & 8) EndManagerSession(device);
    }
    // The framework is gone: whatever the driver still held was completed once.
    for (auto& c : calls) check(c->done() && c->completions() == 1);
    calls.clear();
    check(kmodel::Framework::liveObjects() == 0);
    return 0;
}
