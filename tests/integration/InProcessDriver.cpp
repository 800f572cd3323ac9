/*
 * Runs the driver's own entry point inside a DriverHost in this process and lets a test hold its
 * message delivery by claiming the context's DeliveryActive flag. start() must succeed before the
 * other calls do anything, and stop() releases a held delivery before the host goes.
 */
#include "tests/integration/InProcessDriver.h"

#include "driver/DriverEntryPoints.h"
#include "driver/host/DriverHost.h"
#include "tests/support/TestEnv.h"

InProcessDriver::InProcessDriver() = default;

InProcessDriver::~InProcessDriver() { stop(); }

bool InProcessDriver::start(std::string* why) {
    drvhost::DriverBinding binding;
    binding.entry = DriverEntry;
    binding.serviceName = "velm3hc";
    host_ = std::make_unique<drvhost::DriverHost>(binding, drvhost::HostOptions{});
    if (host_->start(why)) return true;
    // A failed start drops the host, so the other calls see no host and return at once.
    host_.reset();
    return false;
}

void InProcessDriver::stop() {
    releaseDelivery();
    if (host_) host_->stop();
    host_.reset();
}

bool InProcessDriver::holdDelivery() {
    if (!host_ || held_) return held_;
    WDF_CONTROLLER_CONTEXT* ctx = VelmControllerContext(host_->device());
    // The 0-to-1 exchange claims the flag only when no delivery run holds it, and waitFor retries
    // until that happens or gives up with false.
    held_ = testenv::waitFor([&] { return InterlockedCompareExchange(&ctx->DeliveryActive, 1, 0) == 0; });
    return held_;
}

void InProcessDriver::releaseDelivery() {
    if (!host_ || !held_) return;
    held_ = false;
    WDF_CONTROLLER_CONTEXT* ctx = VelmControllerContext(host_->device());
    InterlockedExchange(&ctx->DeliveryActive, 0);
    WdfWorkItemEnqueue(ctx->DeliveryWorkItem);
}

bool InProcessDriver::logoutTaken() {
    if (!host_) return false;
    WDF_CONTROLLER_CONTEXT* ctx = VelmControllerContext(host_->device());
    // An exchange of 0 for 0 reads the flag atomically and leaves any value in place.
    return InterlockedCompareExchange(&ctx->SessionOpen, 0, 0) == SESSION_CLOSING;
}
