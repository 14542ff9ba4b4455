/*
 * Captures stdout and stderr to pin the exact text of console and error lines, and checks which
 * verbosity levels pass the gate.
 */
#include <gtest/gtest.h>

#include "util/Console.h"

TEST(Console, LineFormats)
{
    testing::internal::CaptureStdout();
    Console("hello");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Automation: hello\n");

    testing::internal::CaptureStderr();
    ErrorLine(-111, "AutomationModule/main", 425, "Could not connect to the server at /x.");
    // On Linux 111 is ECONNREFUSED, which gives the second expected line.
    SystemErrorLine(111);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Automation: [ERROR (-111)] in AutomationModule/main@ line 425: Could not connect to the server at /x.\n"
              "Connection refused\n");
}

TEST(Console, VerbosityGate)
{
    // A message passes when its level is strictly below this global.
    g_VerbosityLevel = 2;
    EXPECT_TRUE(Verbose(0));
    EXPECT_TRUE(Verbose(1));
    EXPECT_FALSE(Verbose(2));
    g_VerbosityLevel = 0;
    EXPECT_FALSE(Verbose(0));
}
