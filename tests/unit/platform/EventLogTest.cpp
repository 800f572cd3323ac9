/*
 * Checks that reportEvent sends each event to syslog, tagged with its source under the daemon
 * facility, and writes nothing for an empty source.
 */
#include <gtest/gtest.h>

#include "platform/EventLog.h"
#include "tests/support/SyslogCapture.h"

TEST(EventLog, ReportsGoToSyslogUnderTheSourceWithDaemonFacility) {
    auto records = testenv::captureSyslog([] {
        platform::reportEvent("Orvanto Velmora Manager", platform::EVENTLOG_INFORMATION_TYPE, "first");
        // The "%s" must come through literally rather than be read as a format directive.
        platform::reportEvent("Orvanto Velmora Manager", platform::EVENTLOG_ERROR_TYPE, "second 100%s");
        platform::reportEvent("", platform::EVENTLOG_ERROR_TYPE, "dropped");
    });
    // An empty result means syslog could not be captured on this machine.
    if (!records) GTEST_SKIP() << "no private mount namespace on this machine";
    ASSERT_EQ(records->size(), 2u);
    // LOG_DAEMON (24) + LOG_INFO (6), then + LOG_ERR (3)
    EXPECT_EQ((*records)[0].rfind("<30>", 0), 0u) << (*records)[0];
    EXPECT_NE((*records)[0].find("Orvanto Velmora Manager["), std::string::npos);
    EXPECT_NE((*records)[0].find("]: first"), std::string::npos);
    EXPECT_EQ((*records)[1].rfind("<27>", 0), 0u) << (*records)[1];
    EXPECT_NE((*records)[1].find("]: second 100%s"), std::string::npos);
}
