/*
 * Checks the helpers for shell commands, files and time against the real system. Commands run
 * through a shell, so the cases can use quoting, pipes and redirection.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/util/ScratchDir.h"
#include "util/SystemHelpers.h"

TEST(ExecuteCommand, RemovesExactlyOneTrailingNewline)
{
    struct Case {
        const char* command;
        const char* expected;
    } cases[] = {
        {"printf 'ab\\n'", "ab"},
        {"printf 'ab'", "ab"},  // no newline: nothing removed
        {"printf 'a'", "a"},
        {"printf '\\n'", ""},
        {"true", ""},
        {"printf 'x\\ny\\n'", "x\ny"},
        {"printf 'ab\\n\\n'", "ab\n"},
        {"echo out; echo err >&2", "out"},  // stdout only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ExecuteCommand(c.command), c.expected);
    }
}

TEST(ExecuteCommand, LongLinesComeBackWhole)
{
    // Longer than the 256-byte read buffer.
    std::string expected(1000, 'z');
    // printf pads an empty string to 1000 blanks and tr turns them into z. With the newline that
    // is 1001 bytes, which takes at least four reads.
    EXPECT_EQ(ExecuteCommand("printf '%1000s\\n' '' | tr ' ' z"), expected);
}

TEST(ExecuteCommand, MissingProgramGivesEmptyOutput)
{
    // The result is the same as for a command that succeeds without output, such as true, so
    // callers cannot tell the two apart by it.
    EXPECT_EQ(ExecuteCommand("no-such-program-am-test 2>/dev/null"), "");
}

TEST(FileHelpers, ExistsAndDelete)
{
    ScratchDir dir;
    const std::string path = dir.Write("f", "x");
    EXPECT_TRUE(FileExists(path));
    EXPECT_TRUE(FileExists(dir.Path()));
    EXPECT_TRUE(DeleteFile(path));
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(DeleteFile(path));
}

TEST(TimeHelpers, WallClockMillisecondsAndMonotonicSeconds)
{
    const uint64_t before = GetTimeMilliseconds();
    // 2020-01-01 as a sanity floor: the value is in milliseconds, not seconds.
    EXPECT_GT(before, 1577836800000ULL);

    const auto start = std::chrono::steady_clock::now();
    double previous = GetElapsedSeconds(start);
    EXPECT_GE(previous, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double later = GetElapsedSeconds(start);
    // One millisecond below the sleep leaves room for rounding. The upper bound of 5 would catch a
    // value in milliseconds, which would be 20 or more.
    EXPECT_GE(later, 0.019);
    EXPECT_LT(later, 5.0);
    EXPECT_GE(GetTimeMilliseconds(), before);
}
