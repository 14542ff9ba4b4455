// Shim error codes and their texts.

#include <gtest/gtest.h>

#include "automation/ShimError.h"

namespace {

// Pins the text that ShimError gives for each code and how it copies code and text into an
// ApiErrorMessage. The table runs through codes 0 to 15 and two values beyond them; the second
// test fills one message repeatedly, so each fill has to replace what the previous one left.
TEST(ShimErrorTest, TextOfEveryCode)
{
    const struct {
        uint16_t code;
        const char* text;
    } kCases[] = {
        {0, "No Shim Error."},
        {1, "Shim Error - Requested memory slot action resulted in an error."},
        {2, "Shim Error - Feeder state invalid, may be disconnected."},
        {3, "Shim Error - Feeder internal state is non-idle, may be working."},
        {4, "Shim Error - Feeder is not an Prestan type."},
        {5, "Shim Error - Active memory slot is not an advanced/Prestan type."},
        {6, "Shim Error - Welding is in progress."},
        {7, "Shim Error - Welding just ended, please try again in a few seconds."},
        {8, "Shim Error - Feeder is already acting on memory slots."},
        {9, "Shim Error - Shim's memory slot state machine was stuck in infinite loop during requested action."},
        {10, "Shim Error - Unable to set memory slot in KavenorMachineSlotList."},
        {11, "Shim Error - Trying to download less than one memory slot for fleet management."},
        {12, "Shim Error - The Api's slot manager errored when a memory slot action was requested."},
        {13, "Shim Error - Kavenor is updating."},
        {14, "Shim Error - Kavenor is done updating."},
        {15, "Shim Debug Information."},
        {16, "No shim Error."},
        {0xFFFF, "No shim Error."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        ShimError error;
        error.SetCode(c.code);
        // An unknown code is kept as it was set and only its text falls back: 16 stays 16 but
        // reads "No shim Error.", which differs from the text of code 0 in the lower-case s.
        EXPECT_EQ(error.GetCode(), c.code);
        EXPECT_EQ(error.GetText(), c.text);
    }
}

TEST(ShimErrorTest, FillsAnApiErrorMessage)
{
    ShimError error;
    EXPECT_EQ(error.GetCode(), 0) << "never set";

    Kavenor::ApiErrorMessage message;
    // Stale values show that code 0 also overwrites both fields instead of leaving the message
    // alone.
    message.m_Code = 77;
    message.m_Text = "stale";
    error.FillApiErrorMessage(message);
    EXPECT_EQ(message.m_Code, 0u);
    EXPECT_EQ(message.m_Text, "No Shim Error.");

    // SetCode() takes the named constant as well as a plain number; this one is code 13.
    error.SetCode(ShimErrorCode::KavenorUpdating);
    error.FillApiErrorMessage(message);
    EXPECT_EQ(message.m_Code, 13u);
    EXPECT_EQ(message.m_Text, "Shim Error - Kavenor is updating.");

    error.SetCode(0xFFFF);
    error.FillApiErrorMessage(message);
    EXPECT_EQ(message.m_Code, 65535u) << "the code is widened, not truncated or mapped";
}

}  // namespace
