#pragma once
// Time as a connection's request cycle sees it: the steady clock and a sleep.
// Tests put in a fake one.

#include <chrono>

namespace Modbus {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint Now() = 0;
    virtual void SleepFor(std::chrono::microseconds duration) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for; holds no state,
// so every connection thread may use it.
Clock& SystemClock();

}  // namespace Modbus
