// The desktop program started without arguments while the service runs (with the
// display the test run provides): it becomes the service-mode desktop, keeps
// polling the service, and ends by itself with exit code 0 when the service stops.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

TEST(ServiceDesktopProcess, RunsBesideTheServiceAndEndsWhenItStops) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (make test does)";
    testenv::ServiceInstance service("desktop-service");
    ASSERT_TRUE(service.ready()) << service.log();

    const std::string out = testenv::path("desktop-service.out");
    testenv::ChildProcess desktop({testenv::buildDir() + "/velmmanager"}, testenv::ChildOptions().output(out, out));
    // An ordinary desktop would have ended at once (a service runs): this one stays.
    EXPECT_FALSE(desktop.waitExit(3s)) << readFile(out);

    EXPECT_EQ(service.process().stop(20s), 0);
    const auto status = desktop.waitExit(15s);
    ASSERT_TRUE(status) << readFile(out);
    EXPECT_EQ(*status, 0) << readFile(out);
}
