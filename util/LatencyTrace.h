#pragma once
// Time stamps of a robot's weld-value write on its way to the power source,
// for bench/weld_latency.py. With AUTOMATION_LATENCY_TRACE=1 in the
// environment each hand-off prints
//
//   Automation: Latency <stage> mark=<mark> t=<microseconds, monotonic clock>
//
// where mark is the wire speed the write carries, so the stages of one write
// can be matched. Off (the default), a stamp costs one load of a flag.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/Console.h"

inline bool LatencyTraceOn()
{
    static const bool on = [] {
        const char* value = std::getenv("AUTOMATION_LATENCY_TRACE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return on;
}

inline void LatencyStamp(const char* stage, int64_t mark)
{
    if (!LatencyTraceOn()) return;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    Console(std::string("Latency ") + stage + " mark=" + std::to_string(mark) + " t=" + std::to_string(now.count()));
}
