/*
 * Implements Clock with the monotonic steady clock and a real thread sleep, as one shared instance
 * built on first use.
 */
#include "modbus/CycleClock.h"

#include <thread>

namespace Modbus {

namespace {
class SteadyClock : public Clock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    void SleepFor(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

Clock& SystemClock()
{
    static SteadyClock clock;
    return clock;
}

}  // namespace Modbus
