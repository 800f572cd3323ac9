#pragma once
// A framework per test, with a test driver whose device-add creates one named
// device. Model assertions are recorded rather than fatal, so that a test can
// show that a misuse is caught; a test that expects none checks that none came.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/kernel/Framework.h"
#include "driver/kernel/Wdf.h"
#include "tests/support/TestEnv.h"

struct TEST_DEVICE_CONTEXT {
    ULONG value;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_DEVICE_CONTEXT, TestDeviceContext)

// What a test adds to the device-init before the device is created (file
// objects, removal callbacks); cleared for every test.
inline std::function<void(PWDFDEVICE_INIT)> testDeviceInit;

inline NTSTATUS TestEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\kmodel_test");
    NTSTATUS status = WdfDeviceInitAssignName(init, &name);
    if (!NT_SUCCESS(status)) return status;
    if (testDeviceInit) testDeviceInit(init);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_DEVICE_CONTEXT);
    WDFDEVICE device;
    return WdfDeviceCreate(&init, &attributes, &device);
}

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TestEvtDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        testDeviceInit = nullptr;
        start(kmodel::FrameworkOptions{});
    }

    void TearDown() override {
        fw.reset();
        EXPECT_EQ(kmodel::Framework::liveObjects(), 0) << "objects outlived their framework";
        if (expectNoAssertions) {
            auto seen = assertions();
            EXPECT_TRUE(seen.empty()) << seen.front();
        }
    }

    void start(kmodel::FrameworkOptions options) {
        fw.reset();
        fw = std::make_unique<kmodel::Framework>(std::move(options));
        fw->setAssertionHandler([this](const std::string& what) {
            std::lock_guard l(assertLock);
            recorded.push_back(what);
        });
    }

    // Loads the test driver and adds its device.
    WDFDEVICE startDevice(const std::u16string& registryPath = u"\\Registry\\Machine\\System\\Services\\kmodel") {
        EXPECT_EQ(fw->loadDriver(TestDriverEntry, registryPath), STATUS_SUCCESS);
        WDFDEVICE device = nullptr;
        EXPECT_EQ(fw->addDevice(&device), STATUS_SUCCESS);
        return device;
    }

    std::vector<std::string> assertions() {
        std::lock_guard l(assertLock);
        return recorded;
    }

    void clearAssertions() {
        std::lock_guard l(assertLock);
        recorded.clear();
    }

    bool anyAssertion(const std::string& text) {
        for (auto& a : assertions())
            if (a.find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<kmodel::Framework> fw;
    bool expectNoAssertions = true;

private:
    std::mutex assertLock;
    std::vector<std::string> recorded;
};
