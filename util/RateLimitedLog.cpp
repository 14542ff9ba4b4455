#include "util/RateLimitedLog.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <vector>

#include "util/Console.h"
#include "util/ProcessGlobals.h"

namespace {

// Every RateLimitedLog of the process, for FlushAll. Never destroyed, so
// statics ending at exit can still leave it.
struct Registry {
    std::mutex mutex;
    std::vector<RateLimitedLog*> logs;
};
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// Set when an occurrence is held back, taken by WaitForHeld. Its lock is
// taken under a log's own lock, never the other way round.
struct HeldSignal {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool held = false;
};
HeldSignal& TheHeldSignal()
{
    static HeldSignal* signal = new HeldSignal;
    return *signal;
}

}  // namespace

RateLimitedLog::RateLimitedLog(std::string what, spdlog::level::level_enum level, int consoleAbove, Clock clock)
    : m_What(std::move(what)), m_Level(level), m_ConsoleAbove(consoleAbove), m_Clock(std::move(clock))
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.logs.push_back(this);
}

RateLimitedLog::~RateLimitedLog()
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    std::erase(registry.logs, this);
}

std::chrono::steady_clock::time_point RateLimitedLog::Now() const
{
    return m_Clock ? m_Clock() : std::chrono::steady_clock::now();
}

bool RateLimitedLog::Admit()
{
    const auto now = Now();
    Held held;
    {
        std::lock_guard lock(m_Mutex);
        if (m_Open && now - m_PeriodStart < kPeriod) {
            Hold();
            return false;
        }
        held = TakeHeld(now, false);
        if (held.count == 0) {
            // After a quiet second: this occurrence is written and opens a period.
            m_Open = true;
            m_PeriodStart = now;
            return true;
        }
        // A flood goes on: this occurrence is counted in the next line.
        Hold();
    }
    WriteCount(held);
    return false;
}

void RateLimitedLog::Hold()
{
    if (m_Held++ != 0) return;
    HeldSignal& signal = TheHeldSignal();
    std::lock_guard lock(signal.mutex);
    signal.held = true;
    signal.changed.notify_all();
}

bool RateLimitedLog::Flush(bool forced)
{
    Held held;
    bool stillHeld = false;
    {
        std::lock_guard lock(m_Mutex);
        held = TakeHeld(Now(), forced);
        stillHeld = m_Held != 0;
    }
    if (held.count > 0) WriteCount(held);
    return stillHeld;
}

bool RateLimitedLog::FlushAll(bool forced)
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    bool stillHeld = false;
    for (RateLimitedLog* log : registry.logs) stillHeld = log->Flush(forced) || stillHeld;
    return stillHeld;
}

void RateLimitedLog::WaitForHeld(std::stop_token stop)
{
    HeldSignal& signal = TheHeldSignal();
    std::unique_lock lock(signal.mutex);
    signal.changed.wait(lock, stop, [&signal] { return signal.held; });
    signal.held = false;
}

RateLimitedLog::Held RateLimitedLog::TakeHeld(std::chrono::steady_clock::time_point now, bool forced)
{
    if (!m_Open || (!forced && now - m_PeriodStart < kPeriod)) return {};
    if (m_Held == 0) {
        // A quiet second: the next occurrence is written again.
        m_Open = false;
        return {};
    }
    const Held held{m_Held, now - m_PeriodStart};
    m_Held = 0;
    m_PeriodStart = now;
    return held;
}

void RateLimitedLog::WriteCount(const Held& held) const
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(held.span).count());
    const std::string line = m_What + ": " + std::to_string(held.count) + " more in the last " + seconds + " s";
    if (m_Level != spdlog::level::off && g_Logger) g_Logger->log(m_Level, "{}", line);
    if (Verbose(m_ConsoleAbove)) Console(line);
}
