// DiagnosticsRate on a fake clock: a change goes out at once, changes come
// out at most every 50 ms (a change inside the interval is kept, not lost),
// and a quiet image still goes out every second.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "automation/Diagnostics.h"

namespace {

using namespace std::chrono_literals;
using Clock = DiagnosticsRate::Clock;

// Feeds one cycle every 5 ms for the given time; the times (ms since start)
// at which a message went out.
std::vector<long> SentAt(DiagnosticsRate& rate, Clock::time_point start, std::chrono::milliseconds length,
                      bool (*changed)(long ms))
{
    std::vector<long> sent;
    for (long ms = 0; ms <= length.count(); ms += 5)
        if (rate.Due(changed(ms), start + std::chrono::milliseconds(ms))) sent.push_back(ms);
    return sent;
}

TEST(DiagnosticsRate, SendsAtMostTwentyAndAtLeastOneMessageASecond)
{
    const Clock::time_point start = Clock::now();
    struct Case {
        const char* name;
        bool (*changed)(long ms);
        std::vector<long> sent;
    };
    const Case cases[] = {
        // The first cycle always sends; then once a second.
        {"quiet", [](long) { return false; }, {0, 1000, 2000}},
        // Every cycle changes: one message per 50 ms.
        {"always changing", [](long) { return true; },
         {0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800, 850, 900, 950, 1000,
          1050, 1100, 1150, 1200, 1250, 1300, 1350, 1400, 1450, 1500, 1550, 1600, 1650, 1700, 1750, 1800, 1850, 1900,
          1950, 2000}},
        // A change right after a message waits for the interval, then goes at once.
        {"change at 10 ms", [](long ms) { return ms == 10; }, {0, 50, 1050}},
        // A change long after the last message goes out in its own cycle.
        {"change at 700 ms", [](long ms) { return ms == 700; }, {0, 700, 1700}},
    };
    for (const Case& c : cases) {
        DiagnosticsRate rate;
        EXPECT_EQ(SentAt(rate, start, 2000ms, c.changed), c.sent) << c.name;
    }
}

}  // namespace
