// Value conversions between command values and slot-field values, through
// the converters bound to each value key.

#include <gtest/gtest.h>

#include <string>

#include "automation/PSCommandConverters.h"
#include "containers/AutomationData.h"

namespace {

using Kavenor::PSValues_e;

enum class Direction { Write, Read };

struct ConversionCase {
    const char* what;
    PSValues_e key;
    Direction direction;
    bool metric;
    int32_t in;
    int32_t out;
};

TEST(PSCommandConverters, EachKeyConvertsBothWays)
{
    const ConversionCase cases[] = {
        // length: plain in inches, / 2.54 truncated in metric units
        {"length inch", PSValues_e::WFS, Direction::Write, false, 254, 254},
        {"length metric", PSValues_e::WFS, Direction::Write, true, 254, 100},
        {"length metric truncates", PSValues_e::RunInWFS, Direction::Write, true, 253, 99},
        {"length metric largest 32-bit-safe", PSValues_e::StartWFS, Direction::Write, true, 3329, 1310},
        {"length metric wide product", PSValues_e::ProfilePulseWFS, Direction::Write, true, 100000, 39370},
        {"length metric negative", PSValues_e::RetractDistance, Direction::Write, true, -254, 0},
        {"length metric saturates", PSValues_e::WFS, Direction::Write, true, 2000000000, 65535},
        {"length read stays as is", PSValues_e::WFS, Direction::Read, true, 300, 300},
        // plain write: clamped to 0..65535, never wrapped
        {"plain", PSValues_e::Voltage, Direction::Write, false, 235, 235},
        {"plain negative", PSValues_e::Voltage, Direction::Write, false, -1, 0},
        {"plain top", PSValues_e::BurnbackTime, Direction::Write, false, 65535, 65535},
        {"plain above 16 bits", PSValues_e::PreflowTime, Direction::Write, false, 65536, 65535},
        {"plain ignores metric", PSValues_e::ArcLength, Direction::Write, true, 500, 500},
        {"plain read", PSValues_e::Units, Direction::Read, false, 49158, 49158},
        // on/off
        {"on", PSValues_e::PreflowEnable, Direction::Write, false, 1, 49158},
        {"off", PSValues_e::PostflowEnable, Direction::Write, false, 0, 49157},
        {"other is off", PSValues_e::RetractEnable, Direction::Write, false, 2, 49157},
        {"read on", PSValues_e::PreflowEnable, Direction::Read, false, 49158, 1},
        {"read off", PSValues_e::PostflowEnable, Direction::Read, false, 49157, 0},
        {"read other is off", PSValues_e::RetractEnable, Direction::Read, false, 1, 0},
        // three-way
        {"three-way 1", PSValues_e::RunInMode, Direction::Write, false, 1, 49162},
        {"three-way 2", PSValues_e::StartMode, Direction::Write, false, 2, 49163},
        {"three-way other", PSValues_e::ProfilePulseMode, Direction::Write, false, 3, 49157},
        {"three-way negative", PSValues_e::RunInMode, Direction::Write, false, -1, 49157},
        {"read three-way 2", PSValues_e::StartMode, Direction::Read, false, 49163, 2},
        {"read three-way 1", PSValues_e::RunInMode, Direction::Read, false, 49162, 1},
        {"read three-way other", PSValues_e::ProfilePulseMode, Direction::Read, false, 49158, 0},
        // two-way on write, three-way on read
        {"two-way 1", PSValues_e::CraterMode, Direction::Write, false, 1, 49162},
        {"two-way 2 is off", PSValues_e::CraterMode, Direction::Write, false, 2, 49157},
        {"crater read 2", PSValues_e::CraterMode, Direction::Read, false, 49163, 2},
        // divide by 5 / 20
        {"arc length / 5", PSValues_e::ArcLength, Direction::Read, false, 500, 100},
        {"arc length / 5 truncates", PSValues_e::StartArcLength, Direction::Read, false, 499, 99},
        {"pulse arc length / 5", PSValues_e::ProfilePulseArcLength, Direction::Read, false, 65535, 13107},
        {"arc control / 20", PSValues_e::ArcControl, Direction::Read, false, 500, 25},
        {"arc control / 20 truncates", PSValues_e::ArcControl, Direction::Read, false, 19, 0},
    };

    const auto write = KavenorApi::MakeWriteConverters();
    const auto read = KavenorApi::MakeReadConverters();
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.what);
        AutomationData::gMetricUnits = c.metric;
        const auto key = static_cast<std::size_t>(c.key);
        if (c.direction == Direction::Write) {
            EXPECT_EQ(write[key](c.in), c.out);
        } else {
            EXPECT_EQ(read[key](static_cast<uint16_t>(c.in)), c.out);
        }
    }
    AutomationData::gMetricUnits = false;
}

}  // namespace
