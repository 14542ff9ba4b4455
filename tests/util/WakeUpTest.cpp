// The wake-up: signals are kept until a wait takes them, a wait without a
// signal ends at its deadline, and no signal of many producers is lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/WakeUp.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kNeverNeeded = 10s;  // a wait that reaches it means a lost signal

TEST(WakeUpTest, ASignalIsKeptUntilAWaitTakesIt)
{
    WakeUp wakeUp;
    wakeUp.Signal();
    wakeUp.Signal();
    EXPECT_TRUE(wakeUp.WaitUntil(WakeUp::Clock::now() - 1s)) << "given before the wait, taken by it";
    EXPECT_FALSE(wakeUp.WaitFor(0s)) << "several signals before one wait wake it once";
}

TEST(WakeUpTest, AWaitWithoutASignalEndsAtItsDeadline)
{
    WakeUp wakeUp;
    const auto start = WakeUp::Clock::now();
    EXPECT_FALSE(wakeUp.WaitFor(30ms));
    EXPECT_GE(WakeUp::Clock::now() - start, 30ms);
}

TEST(WakeUpTest, EveryProducersLastSignalWakesTheConsumer)
{
    constexpr int kProducers = 6;
    constexpr int kRounds = 2000;
    WakeUp wakeUp;
    std::atomic<int> made{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                made.fetch_add(1);
                wakeUp.Signal();
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    // The consumer sees every item: whatever it takes, a signal after it
    // wakes the next wait, so no wait runs into the long deadline.
    int seen = 0;
    bool lost = false;
    while (seen < kProducers * kRounds && !lost) {
        lost = !wakeUp.WaitFor(kNeverNeeded);
        seen = made.load();
    }
    for (std::thread& t : producers) t.join();
    EXPECT_FALSE(lost) << "a wait ran into its deadline with " << seen << " items made";
    EXPECT_EQ(seen, kProducers * kRounds);
}

}  // namespace
