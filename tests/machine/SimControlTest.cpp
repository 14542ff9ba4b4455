// Control commands of the simulated power source, as they arrive as JSON.

#include "platform/machine/SimControl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace KavenorApi;

// The values sit on the edges of what is accepted: 4294967295 is the largest errorCode, since
// 4294967296 is refused in the next test, and slot 8 is the last one before the refused 9.
TEST(SimControl, ReadsEveryMember)
{
    SimControl c;
    std::string error;
    ASSERT_TRUE(ParseSimControl(R"({"connected": false, "neverReady": true, "error": true, "errorCode": 4294967295,
        "stuckBusy": true, "failNextActions": 3, "metric": true, "market": "EU", "activeSlot": 8, "report": true})",
                                c, error))
        << error;
    // An empty optional does not compare equal to false, so this also proves that the member was
    // given.
    EXPECT_EQ(c.connected, false);
    EXPECT_EQ(c.neverReady, true);
    EXPECT_EQ(c.error, true);
    EXPECT_EQ(c.errorCode, 4294967295u);
    EXPECT_EQ(c.stuckBusy, true);
    EXPECT_EQ(c.failNextActions, 3u);
    EXPECT_EQ(c.metric, true);
    EXPECT_EQ(c.marketEu, true);
    EXPECT_EQ(c.activeSlot, 8);
    EXPECT_TRUE(c.report);

    SimControl only;
    ASSERT_TRUE(ParseSimControl(R"({"market": "US"})", only, error)) << error;
    EXPECT_EQ(only.marketEu, false);
    // For an optional such as connected the conversion to bool tells whether it holds a value, not
    // what the value is. marketEu stays out of the list because "US" sets it to false.
    EXPECT_FALSE(only.connected || only.neverReady || only.error || only.errorCode || only.stuckBusy ||
                 only.failNextActions || only.metric || only.activeSlot || only.report)
        << "members that were not given are set";
}

// A command is taken whole or not at all. In the colour case a good connected comes before the bad
// member, yet connected must stay empty afterwards.
TEST(SimControl, RefusesAWholeCommandWithABadMember)
{
    struct Case {
        const char* json;
        // A fragment looked for anywhere in the error text, so a bare member name leaves the rest
        // of the wording free.
        const char* expected;
    } cases[] = {
        {"", "not valid JSON"},
        {R"({"connected": false)", "not valid JSON"},
        {"[]", "expected an object"},
        {R"("connected")", "expected an object"},
        {R"({"connected": false, "colour": 1})", "colour: unknown member"},
        {R"({"connected": "no"})", "connected: expected true or false"},
        {R"({"error": 1})", "error: expected true or false"},
        {R"({"errorCode": -1})", "errorCode"},
        {R"({"errorCode": 4294967296})", "errorCode"},
        {R"({"failNextActions": 1.5})", "failNextActions"},
        {R"({"failNextActions": 1000001})", "failNextActions"},
        {R"({"activeSlot": 0})", "activeSlot"},
        {R"({"activeSlot": 9})", "activeSlot"},
        {R"({"market": "DE"})", "market"},
        {R"({"market": 1})", "market: expected a string"},
        {R"({"report": false})", "report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        SimControl control;
        // A value set beforehand shows that a refusal neither overwrites nor clears what the
        // caller already had.
        control.activeSlot = 3;
        std::string error;
        EXPECT_FALSE(ParseSimControl(c.json, control, error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(control.activeSlot, 3);
        EXPECT_FALSE(control.connected.has_value());
    }
}

}  // namespace
