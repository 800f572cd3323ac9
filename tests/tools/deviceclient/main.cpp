// deviceclient: one device control through the manager's own device-interface
// client, for tests that must act as another user (run under setpriv).
//   deviceclient PATH CODE CAPACITY [HEXINPUT]
// Prints "open=<errno>" when the interface cannot be opened, else
// "error=<code> status=0x<status> information=<n> data=<hex>", and exits 0.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/DeviceInterface.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: deviceclient PATH CODE CAPACITY [HEXINPUT]\n");
        return 2;
    }
    const uint32_t code = uint32_t(std::strtoul(argv[2], nullptr, 0));
    const uint32_t capacity = uint32_t(std::strtoul(argv[3], nullptr, 0));
    std::vector<uint8_t> input;
    const std::string hex = argc > 4 ? argv[4] : "";
    for (size_t i = 0; i + 1 < hex.size(); i += 2) input.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    DeviceInterface device;
    const int err = device.open(argv[1]);
    if (err != 0) {
        std::printf("open=%d\n", err);
        return 0;
    }
    std::vector<uint8_t> output(capacity);
    DeviceRequestPtr request;
    uint32_t issued = device.issue(code, input.data(), uint32_t(input.size()), output.data(), capacity, request);
    if (issued != deviceerror::kIoPending) {
        std::printf("issue=%u\n", issued);
        return 0;
    }
    if (!request->wait(std::chrono::seconds(10))) {
        std::printf("timeout\n");
        return 0;
    }
    std::string data;
    char b[4];
    for (uint64_t i = 0; i < request->information() && request->error() == 0 && i < capacity; ++i) {
        std::snprintf(b, sizeof b, "%02x", output[i]);
        data += b;
    }
    std::printf("error=%u status=0x%08x information=%llu data=%s\n", request->error(), request->status(),
                static_cast<unsigned long long>(request->information()), data.c_str());
    return 0;
}
