#pragma once
// A steady clock that moves only when the test says so.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/machine/SimPowerSource.h"

class FakeClock {
public:
    KavenorApi::SimClock Clock()
    {
        return [this] { return KavenorApi::SteadyTime(std::chrono::milliseconds(m_Ms.load())); };
    }
    void Advance(int64_t ms) { m_Ms += ms; }

private:
    std::atomic<int64_t> m_Ms{1000000};
};
