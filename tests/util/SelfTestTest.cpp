/*
 * Runs the self test with a substitute mount path and shell command, then compares the fault
 * queries, the fault word and the printed report. Faults and the done flag outlive a run, so
 * ClearFaults has to come before each one.
 */
#include <gtest/gtest.h>

#include "tests/util/ScratchDir.h"
#include "util/SelfTest.h"

namespace {
// Passing the text as an argument to %s keeps percent signs and backslashes in it literal. It must
// not contain a single quote, which would end the shell quoting.
std::string PrintCommand(const std::string& text) { return "printf '%s\\n' '" + text + "'"; }
}  // namespace

TEST(SelfTest, ChecksAndResults)
{
    ScratchDir dir;
    const std::string mounted = dir.Path();
    const std::string unmounted = dir.File("missing");
    const std::string good = kExpectedBootcmd;
    struct Case {
        const char* name;
        std::string mount;
        std::string command;
        bool sd, env;
        // Bit 0 is set with either failure, bit 8 with the SD card and bit 16 with the
        // environment. 65537 is 0x10001, and 0x101 | 0x10001 gives the 0x10101 of the last case.
        uint32_t faults;
    } cases[] = {
        {"all pass", mounted, PrintCommand(good), false, false, 0},
        {"no SD card", unmounted, PrintCommand(good), true, false, 0x101},
        {"trailing blank", mounted, PrintCommand(good + " "), false, true, 65537},
        {"tool missing", mounted, "no-such-fw-printenv 2>/dev/null", false, true, 65537},
        {"both", unmounted, "true", true, true, 0x10101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFaults();
        EXPECT_FALSE(IsBistDone());
        testing::internal::CaptureStdout();
        AutomationModuleFaults::RunBIST(c.mount, c.command);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(IsBistDone());
        EXPECT_EQ(IsSdCardFault(), c.sd);
        EXPECT_EQ(IsEnvironmentFault(), c.env);
        EXPECT_EQ(IsInternalFault(), c.sd || c.env);
        EXPECT_EQ(GetFaults(), c.faults);
        EXPECT_NE(out.find(std::string("Automation: AutomationModuleFaults::RunBIST - SD Card Check: ") +
                           (c.sd ? "FAILED" : "PASS") + "\n"),
                  std::string::npos);
        EXPECT_NE(out.find("Automation: AutomationModuleFaults::RunBIST - Bootcmd Env Check - " + c.command + "\n"),
                  std::string::npos);
        EXPECT_NE(out.find(std::string("Automation: AutomationModuleFaults::RunBIST - Bootcmd Env Check: ") +
                           (c.env ? "FAILED" : "PASS") + "\n"),
                  std::string::npos);
    }
}

TEST(SelfTest, PrintsTheBootCommandAsRead)
{
    ClearFaults();
    testing::internal::CaptureStdout();
    AutomationModuleFaults::RunBIST("/", PrintCommand("bootcmd=other"));
    // The leading line break makes sure that the text starts a line of its own.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nAutomation: bootcmd=other\n"), std::string::npos);
}
