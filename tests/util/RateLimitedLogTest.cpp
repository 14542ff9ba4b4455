/*
 * Checks a log limiter that lets one occurrence through, counts the following ones and reports
 * them in a count line once a second has passed. FakeClock supplies the time, so most tests step
 * through seconds without sleeping, and CapturedLog puts a string-backed logger into the global
 * g_Logger. Admit answers whether the caller may write its own line; count lines come out of
 * Admit, Flush or FlushAll. FlushAll and WaitForHeld work across limiters, so state left by one
 * test can reach the next.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "util/Console.h"
#include "util/RateLimitedLog.h"

using namespace std::chrono_literals;

namespace {

class FakeClock {
public:
    // The returned function keeps a pointer to this object, so the FakeClock must outlive the
    // limiter. The tests declare it first, which makes it the later one to be destroyed.
    RateLimitedLog::Clock Clock()
    {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_Ms.load())); };
    }
    void Set(int64_t ms) { m_Ms = ms; }
    void Advance(int64_t ms) { m_Ms += ms; }

private:
    // Atomic because the threaded test advances the time in one thread while others read it
    // through Admit.
    std::atomic<int64_t> m_Ms{1000000};
};

// g_Logger writing "LEVEL TEXT" lines into a string.
class CapturedLog {
public:
    CapturedLog()
    {
        // The sink keeps a reference to m_Stream. The destructor therefore drops g_Logger in its
        // body, before the stream member goes away.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_Stream);
        sink->set_pattern("%l %v");
        g_Logger = std::make_shared<spdlog::logger>("rate-test", sink);
        g_Logger->set_level(spdlog::level::trace);
    }
    ~CapturedLog() { g_Logger.reset(); }
    // Returns the text since the previous call and empties the stream. The stream is read outside
    // the sink's lock, so no other thread may be logging at that moment.
    std::string Take()
    {
        g_Logger->flush();
        std::string text = m_Stream.str();
        m_Stream.str("");
        return text;
    }

private:
    std::ostringstream m_Stream;
};

// The held-back counts of the count lines in text.
uint64_t CountedIn(const std::string& text)
{
    static const std::regex line(R"(flood: (\d+) more in the last \d+\.\d s)");
    uint64_t sum = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        sum += std::stoull((*it)[1]);
    return sum;
}

}  // namespace

TEST(RateLimitedLog, FirstOccurrenceThenOneCountLineASecond)
{
    CapturedLog log;
    FakeClock clock;
    RateLimitedLog limited("Header CRC received", spdlog::level::warn, RateLimitedLog::kNeverOnConsole,
                           clock.Clock());
    enum Action { kOccur, kFlush };
    struct Step {
        int64_t at;  // ms
        Action action;
        bool admitted;
        const char* logged;
    };
    // A true from Admit leaves the log empty, since the caller would write that line. The
    // occurrence at 1000 reports the two held at 10 and 999 and is itself held for the next
    // second, so the flush at 2000 again counts two, from 1000 and 1500. At 7000 the span runs
    // from the admitted occurrence at 3100, hence 3.9 s. The quiet seconds that end at 3000 and
    // 9000 make the next occurrence an admitted one.
    const Step steps[] = {
        {0, kOccur, true, ""},
        {10, kOccur, false, ""},
        {999, kOccur, false, ""},
        {999, kFlush, false, ""},  // the second is not over
        {1000, kOccur, false, "warning Header CRC received: 2 more in the last 1.0 s\n"},
        {1500, kOccur, false, ""},
        // The flood stops: the flush after the second writes what is held.
        {2000, kFlush, false, "warning Header CRC received: 2 more in the last 1.0 s\n"},
        {2500, kFlush, false, ""},
        // A quiet second: the next occurrence is written again.
        {3000, kFlush, false, ""},
        {3100, kOccur, true, ""},
        // Without a flush in between, the next occurrence after the second
        // carries the count.
        {3200, kOccur, false, ""},
        {7000, kOccur, false, "warning Header CRC received: 1 more in the last 3.9 s\n"},
        {8000, kFlush, false, "warning Header CRC received: 1 more in the last 1.0 s\n"},
        {9000, kFlush, false, ""},
        {9000, kOccur, true, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        clock.Set(1000000 + step.at);
        if (step.action == kOccur)
            EXPECT_EQ(limited.Admit(), step.admitted);
        else
            limited.Flush();
        EXPECT_EQ(log.Take(), step.logged);
    }
}

TEST(RateLimitedLog, ForcedFlushWritesWhatIsHeldAtOnce)
{
    CapturedLog log;
    FakeClock clock;
    RateLimitedLog limited("flood", spdlog::level::info, RateLimitedLog::kNeverOnConsole, clock.Clock());
    RateLimitedLog quiet("quiet", spdlog::level::info, RateLimitedLog::kNeverOnConsole, clock.Clock());
    EXPECT_TRUE(limited.Admit());
    EXPECT_TRUE(quiet.Admit());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limited.Admit());
    clock.Advance(200);
    // Forced, the flush does not wait for the second to end: 200 ms after the start it reports the
    // 3 held so far over 0.2 s.
    RateLimitedLog::FlushAll(true);
    EXPECT_EQ(log.Take(), "info flood: 3 more in the last 0.2 s\n") << "nothing for a site without held occurrences";
}

// The flush thread sleeps until an occurrence is held back, and FlushAll
// says when nothing is held any more.
TEST(RateLimitedLog, TheFlushWaitEndsWhenSomethingIsHeldBack)
{
    FakeClock clock;
    RateLimitedLog log("flood", spdlog::level::off, RateLimitedLog::kNeverOnConsole, clock.Clock());
    std::stop_source stop;
    std::stop_source stopped;
    stopped.request_stop();
    RateLimitedLog::WaitForHeld(stopped.get_token());  // takes what earlier tests held back
    // The future's destructor waits for this task. Should the wake-up fail, the stop request at
    // the end of the test still releases it, which is why the checks in between use EXPECT and do
    // not return early.
    auto waiter = std::async(std::launch::async, [token = stop.get_token()] { RateLimitedLog::WaitForHeld(token); });
    EXPECT_TRUE(log.Admit());
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "a written occurrence woke the flush";
    EXPECT_FALSE(log.Admit());
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready) << "a held occurrence did not wake the flush";
    // True means something is still held, so the flush thread has to come back. After 1000 ms the
    // count is written and the answer turns false.
    EXPECT_TRUE(RateLimitedLog::FlushAll()) << "the count's second is not over";
    clock.Advance(1000);
    EXPECT_FALSE(RateLimitedLog::FlushAll()) << "the count was written";
    stop.request_stop();
}

TEST(RateLimitedLog, CountLineOnTheConsoleAboveItsLevel)
{
    struct Row {
        // The count line is printed when the verbosity is greater than this value: with 0,
        // verbosity 0 stays silent and 1 prints. Level off keeps the line out of the log, so the
        // console is judged alone.
        int consoleAbove;
        int verbosity;
        bool printed;
    };
    const Row rows[] = {
        {RateLimitedLog::kAlwaysOnConsole, 0, true},
        {0, 0, false},
        {0, 1, true},
        {RateLimitedLog::kNeverOnConsole, 9, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.consoleAbove);
        g_VerbosityLevel = row.verbosity;
        FakeClock clock;
        RateLimitedLog limited("Collision", spdlog::level::off, row.consoleAbove, clock.Clock());
        ASSERT_TRUE(limited.Admit());
        ASSERT_FALSE(limited.Admit());
        clock.Advance(1000);
        testing::internal::CaptureStdout();
        limited.Flush();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  row.printed ? "Automation: Collision: 1 more in the last 1.0 s\n" : "");
    }
    // The verbosity is global and would otherwise carry over into later tests.
    g_VerbosityLevel = 0;
}

// Threads hitting one site while the clock moves and the flush thread runs:
// every occurrence is either written or in exactly one count line.
TEST(RateLimitedLog, NoOccurrenceIsLostAcrossThreads)
{
    CapturedLog log;
    FakeClock clock;
    RateLimitedLog limited("flood", spdlog::level::warn, RateLimitedLog::kNeverOnConsole, clock.Clock());
    constexpr int kThreads = 4;
    constexpr int kOccurrences = 20000;
    std::atomic<uint64_t> admitted{0};
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) {
            // About 143 rounds make one second of fake time, so flushes keep closing seconds while
            // the workers are inside Admit.
            clock.Advance(7);
            RateLimitedLog::FlushAll();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kOccurrences; ++i)
                if (limited.Admit()) ++admitted;
        });
    for (std::thread& t : threads) t.join();
    // The order matters: the workers end first, then the flusher, and the forced flush then
    // collects what the last unfinished second still holds. Reading the log before that would miss
    // occurrences.
    done = true;
    flusher.join();
    RateLimitedLog::FlushAll(true);
    const std::string text = log.Take();
    EXPECT_GE(admitted.load(), 1u);
    // Both sides come to 4 * 20000 = 80000. A smaller sum means a lost occurrence, a larger one
    // means one counted twice.
    EXPECT_EQ(admitted.load() + CountedIn(text), uint64_t{kThreads} * kOccurrences);
}
