#pragma once
// A diagnostic that may repeat many times a second (a bad frame, a refused
// connection) writes its first occurrence, then at most one count line a
// second:
//
//   static RateLimitedLog s_Crc("Header CRC received", spdlog::level::warn, 0);
//   if (s_Crc.Admit()) { ...the site's own console and log lines... }
//
// Admit() is true for an occurrence after a quiet second: the site writes
// its line. Within the second after a written line the occurrences are only
// counted; once that second is over, the next occurrence or the next Flush,
// whichever comes first, writes the count line
//
//   WHAT: N more in the last T s
//
// to the log (at the given level) and to the console (when
// Verbose(consoleAbove)), and counts on for another second. The logger's
// flush thread sleeps in WaitForHeld() until an occurrence is held back,
// then calls FlushAll() a few times a second until nothing is held, and once
// more, forced, at shutdown, so no count is lost when a flood stops.
//
// Thread-safe: Admit() takes a short lock and formats nothing while it counts.

#include <spdlog/common.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

class RateLimitedLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kPeriod{1};
    // consoleAbove: the count line goes to the console too.
    static constexpr int kAlwaysOnConsole = -1;
    static constexpr int kNeverOnConsole = INT_MAX;

    // An empty clock is std::chrono::steady_clock.
    RateLimitedLog(std::string what, spdlog::level::level_enum level, int consoleAbove, Clock clock = {});
    ~RateLimitedLog();
    RateLimitedLog(const RateLimitedLog&) = delete;
    RateLimitedLog& operator=(const RateLimitedLog&) = delete;

    // One occurrence; true when the caller writes its line now.
    [[nodiscard]] bool Admit();
    // Writes the count line when occurrences were held back and their second
    // is over; forced: also before it is over. True while occurrences are
    // still held back.
    bool Flush(bool forced = false);
    // Flush of every RateLimitedLog of the process; true while one of them
    // still holds occurrences back.
    static bool FlushAll(bool forced = false);
    // Blocks until an occurrence was held back since the last return (by
    // any RateLimitedLog of the process) or stop is requested.
    static void WaitForHeld(std::stop_token stop);

private:
    struct Held {
        uint64_t count = 0;
        std::chrono::steady_clock::duration span{};
    };
    std::chrono::steady_clock::time_point Now() const;
    // Under m_Mutex: takes the held-back count when the period is over (or forced).
    Held TakeHeld(std::chrono::steady_clock::time_point now, bool forced);
    // Under m_Mutex: one occurrence more held back (wakes WaitForHeld on the first).
    void Hold();
    void WriteCount(const Held& held) const;

    const std::string m_What;
    const spdlog::level::level_enum m_Level;
    const int m_ConsoleAbove;
    const Clock m_Clock;
    std::mutex m_Mutex;
    bool m_Open = false;  // a period runs: occurrences are counted
    std::chrono::steady_clock::time_point m_PeriodStart;
    uint64_t m_Held = 0;
};
