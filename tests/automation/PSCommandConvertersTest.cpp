// Value conversions between command values and slot-field values, through
// the converters bound to each value key.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "automation/PSCommandConverters.h"
#include "containers/AutomationData.h"

namespace {

using Kavenor::PSValues_e;

// Write turns a command value into a slot-field value, Read turns a slot-field value into a
// command value. The direction also picks which converter table a case uses.
enum class Direction { Write, Read };

// One conversion with its expected result. For Read, in must lie within 0..65535, because the test
// narrows it to 16 bits before the call.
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
    // Metric lengths are divided by 2.54 on write and multiplied by it on read: 253 / 2.54 = 99.6
    // gives 100, and 13 x 2.54 = 33.02 gives 33. The two directions are not inverses for every
    // key: ArcLength writes 500 as 500 but reads 500 as 100, so each direction has its own
    // expected values.
    const ConversionCase cases[] = {
        // length: the power source's in/min as is in English units; cm/min
        // (x 2.54, to the nearest) on the robot's side in metric units
        {"length inch", PSValues_e::WFS, Direction::Write, false, 254, 254},
        {"length inch negative", PSValues_e::WFS, Direction::Write, false, -3, 0},
        {"length metric", PSValues_e::WFS, Direction::Write, true, 254, 100},
        {"length metric rounds up", PSValues_e::RunInWFS, Direction::Write, true, 253, 100},
        {"length metric rounds down", PSValues_e::RunInWFS, Direction::Write, true, 764, 301},
        {"length metric 3329", PSValues_e::StartWFS, Direction::Write, true, 3329, 1311},
        {"length metric wide product", PSValues_e::ProfilePulseWFS, Direction::Write, true, 100000, 39370},
        {"length metric negative", PSValues_e::RetractDistance, Direction::Write, true, -254, 0},
        {"length metric saturates", PSValues_e::WFS, Direction::Write, true, 2000000000, 65535},
        {"length metric largest int", PSValues_e::WFS, Direction::Write, true, INT32_MAX, 65535},
        {"length read inch", PSValues_e::WFS, Direction::Read, false, 301, 301},
        {"length read metric", PSValues_e::WFS, Direction::Read, true, 300, 762},
        {"length read metric rounds up", PSValues_e::RunInWFS, Direction::Read, true, 301, 765},
        {"length read metric rounds down", PSValues_e::StartWFS, Direction::Read, true, 333, 846},
        {"length read metric retract", PSValues_e::RetractDistance, Direction::Read, true, 13, 33},
        {"length read metric pulse", PSValues_e::ProfilePulseWFS, Direction::Read, true, 307, 780},
        {"length read metric top", PSValues_e::WFS, Direction::Read, true, 65535, 65535},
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

    // Both tables are built once, before any case sets the units. The same WFS converter must give
    // 254 for 254 in English units and 100 in metric, so it has to look at the unit setting on
    // each call.
    const auto write = KavenorApi::MakeWriteConverters();
    const auto read = KavenorApi::MakeReadConverters();
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for every case, since the table mixes units and the global would otherwise carry
        // over from the case before.
        AutomationData::gMetricUnits = c.metric;
        // The numeric value of the key is the index into both tables.
        const auto key = static_cast<std::size_t>(c.key);
        if (c.direction == Direction::Write) {
            // The full 32-bit value goes in, so clamping inputs such as -3 or INT32_MAX is left to
            // the converter.
            EXPECT_EQ(write[key](c.in), c.out);
        } else {
            EXPECT_EQ(read[key](static_cast<uint16_t>(c.in)), c.out);
        }
    }
    // The setting is global and outlives this test, so it is put back for the tests that run after
    // it in the same process.
    AutomationData::gMetricUnits = false;
}

// Every wire speed or length the power source reports, converted to the
// robot's unit and written back unchanged, reaches the power source as the
// same value. With metric units 25801 in/min is 65534.54 cm/min, the largest
// that fits the robot's 16 bits; above it the robot sees 65535, which goes
// back as 25801.
TEST(PSCommandConverters, LengthsRoundTripOverTheWholeRange)
{
    // 25801 reaches 65535 by rounding. 25802 would be 65537.08 and is cut to 65535, so both come
    // back as 25801.
    constexpr int32_t kLargestMetric = 25801;
    const auto write = KavenorApi::MakeWriteConverters();
    const auto read = KavenorApi::MakeReadConverters();
    for (const PSValues_e key : {PSValues_e::WFS, PSValues_e::RunInWFS, PSValues_e::StartWFS,
                                 PSValues_e::RetractDistance, PSValues_e::ProfilePulseWFS}) {
        for (const bool metric : {false, true}) {
            SCOPED_TRACE(std::string(metric ? "metric " : "English ") + std::to_string(static_cast<int>(key)));
            AutomationData::gMetricUnits = metric;
            const auto k = static_cast<std::size_t>(key);
            // Mismatches are counted rather than asserted one by one, because ten passes over
            // 65536 values could flood the output. Only the first one is kept for the message.
            int mismatches = 0;
            int32_t first = -1;
            int32_t firstRead = 0;
            // Starts below 0 so that a reading of 0 for the first value counts as distinct.
            int32_t previous = -1;
            // v is wider than 16 bits on purpose: a uint16_t would wrap to 0 after 65535 and the
            // loop would never end.
            for (int32_t v = 0; v <= UINT16_MAX; ++v) {
                // In metric units, rounding here is off by at most 0.5, which is under 0.2 after
                // dividing by 2.54, so the write rounds back to the same value. For example, 301
                // reads as 765, and 765 / 2.54 = 301.18 gives 301.
                const int32_t robot = read[k](static_cast<uint16_t>(v));
                // Above the limit the reading is stuck at the top: 30000 reads as 65535 and is
                // expected back as 25801.
                const int32_t expected = metric ? std::min(v, kLargestMetric) : v;
                // Distinct power-source values stay distinct up to the top.
                const bool distinct = robot > previous || (metric && v > kLargestMetric);
                // The range check on robot is needed because the converter returns more than 16
                // bits and could exceed what the robot's field holds.
                if (write[k](robot) != expected || !distinct || robot > UINT16_MAX) {
                    if (mismatches++ == 0) {
                        first = v;
                        firstRead = robot;
                    }
                }
                // Updated after a mismatch too, so each value is compared with its direct
                // neighbour.
                previous = robot;
            }
            EXPECT_EQ(mismatches, 0) << "first at " << first << ", read as " << firstRead << ", written back as "
                                     << write[k](firstRead);
        }
    }
    AutomationData::gMetricUnits = false;
}

}  // namespace
