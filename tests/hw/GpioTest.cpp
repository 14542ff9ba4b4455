// The ldx_gpio_* functions over the simulated lines: levels, refusals,
// interrupt threads, injected faults and the change observer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/hw/Gpio.h"
#include "platform/hw/SimGpio.h"
#include "platform/hw/SimHardwareBus.h"

using namespace std::chrono_literals;
using Hw::GpioLevel;
using Hw::GpioMode;
using Hw::GpioRequestMode;
using Hw::kGpioFailure;
using Hw::kGpioOk;

namespace {

// Drives the ldx_gpio_* calls as a user of the lines would and checks the outcome from the other
// side through SimGpio, so that a test sees both the returned code and the state of the line. The
// simulated lines are shared by the whole process, so the fixture resets them before and after
// each test and keeps requests from connecting to the event bus. Interrupt tests hand a probe to
// the wait, change the input with SetInput and call WaitForInterrupts before they read the probe,
// because the callback runs on another thread. A probe has to outlive its wait, so the thread is
// ended by a stop, a free or a reset.
constexpr auto kWait = 10s;  // upper bound of every wait; normally met in microseconds
// The tests also use the next three numbers (41 to 43) as independent lines, so this must stay at
// least three below the last valid line.
constexpr unsigned int kLine = 40;

// Counts its calls and remembers the level it read from its line.
struct Probe {
    // A plain pointer that the callback reads on another thread: set it before the wait starts and
    // leave it alone while callbacks can run.
    Hw::GpioLine* line = nullptr;
    std::atomic<int> calls{0};
    // Holds a GpioLevel as an int, so expected levels are cast before comparing. It stays at -2
    // until the first callback.
    std::atomic<int> lastLevel{-2};
    // Starts true and is only ever cleared, so one callback on the test's thread leaves it false
    // for good. It also stays true when no callback ran, so it means something only next to a
    // check of calls.
    std::atomic<bool> onOtherThread{true};
    // Taken when the probe is constructed, so a probe must be created on the thread that runs the
    // test.
    std::thread::id testThread = std::this_thread::get_id();

    // Static, so that it converts to the plain function pointer the wait takes; the probe itself
    // travels as the void pointer.
    static int Callback(void* argument)
    {
        auto* probe = static_cast<Probe*>(argument);
        probe->lastLevel = static_cast<int>(ldx_gpio_get_value(probe->line));
        if (std::this_thread::get_id() == probe->testThread) probe->onOtherThread = false;
        // Counted last, so that whoever sees the new count also sees the level and the thread flag
        // stored for that call.
        ++probe->calls;
        return 0;
    }
};

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any line is requested, because the first request is what would make the
        // connection.
        SimHardwareBus::SetAutoConnect(false);
        SimGpio::Reset();
    }
    void TearDown() override
    {
        // The locals of the test body are gone by now, and an observer left behind by a test that
        // ended early may refer to them. It is removed before the reset, so that changes made by
        // the reset cannot call it.
        SimGpio::SetObserver({});
        SimGpio::Reset();
    }

    // Requests kLine with an interrupt mode and starts waiting with the probe.
    void StartProbe(Probe& probe, GpioMode mode)
    {
        probe.line = ldx_gpio_request(kLine, mode, GpioRequestMode::Shared);
        // ASSERT macros return from the function they stand in, which is why this helper returns
        // void and hands the line back through the probe. A failure here ends the helper, not the
        // calling test.
        ASSERT_NE(probe.line, nullptr);
        ASSERT_EQ(ldx_gpio_start_wait_interrupt(probe.line, &Probe::Callback, &probe), kGpioOk);
    }
};

// Checks the level twice each time, once as the simulation holds it and once as the caller reads
// it back.
TEST_F(GpioTest, OutputDrivesTheLevelItIsGiven)
{
    // Each output mode sets the level on request, whatever the line held before.
    for (auto [mode, before, expected] : {std::tuple{GpioMode::OutputLow, true, false},
                                          std::tuple{GpioMode::OutputHigh, false, true}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // A first holder leaves the line at the opposite of the expected level. In the OutputLow
        // case the line is set high and freed high, so the low level seen afterwards can only come
        // from the new request.
        Hw::GpioLine* prior = ldx_gpio_request(kLine, GpioMode::OutputLow, GpioRequestMode::Shared);
        ASSERT_EQ(ldx_gpio_set_value(prior, before ? GpioLevel::High : GpioLevel::Low), kGpioOk);
        ASSERT_EQ(ldx_gpio_free(prior), kGpioOk);
        EXPECT_EQ(SimGpio::GetLine(kLine).outputHigh, before) << "a freed output keeps its level";

        Hw::GpioLine* line = ldx_gpio_request(kLine, mode, GpioRequestMode::Shared);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->kernelNumber, kLine);
        EXPECT_EQ(SimGpio::GetLine(kLine).outputHigh, expected);
        EXPECT_EQ(ldx_gpio_get_value(line), expected ? GpioLevel::High : GpioLevel::Low);
        ASSERT_EQ(ldx_gpio_free(line), kGpioOk);
    }

    // The loop's last pass left the line high. Requesting it as OutputLow pulls it low, so the
    // high level checked next is the work of ldx_gpio_set_value.
    Hw::GpioLine* line = ldx_gpio_request(kLine, GpioMode::OutputLow, GpioRequestMode::Shared);
    ASSERT_EQ(ldx_gpio_set_value(line, GpioLevel::High), kGpioOk);
    EXPECT_TRUE(SimGpio::GetLine(kLine).outputHigh);
    EXPECT_EQ(ldx_gpio_get_value(line), GpioLevel::High);
    // The level driven from outside is a different thing from what an output drives.
    SimGpio::SetInput(kLine, false);
    EXPECT_EQ(ldx_gpio_get_value(line), GpioLevel::High);
    ASSERT_EQ(ldx_gpio_set_value(line, GpioLevel::Low), kGpioOk);
    EXPECT_FALSE(SimGpio::GetLine(kLine).outputHigh);
}

TEST_F(GpioTest, InputReadsTheLevelDrivenOntoIt)
{
    Hw::GpioLine* line = ldx_gpio_request(kLine, GpioMode::Input, GpioRequestMode::Shared);
    ASSERT_NE(line, nullptr);
    // Nothing has driven the line since the reset, and an undriven input reads low.
    EXPECT_EQ(ldx_gpio_get_value(line), GpioLevel::Low);
    SimGpio::SetInput(kLine, true);
    EXPECT_EQ(ldx_gpio_get_value(line), GpioLevel::High);
}

// Collects calls that must fail, then checks that they left no trace: no level changed, no thread
// started, and the lines still held or free as before.
TEST_F(GpioTest, RefusesWhatTheLineCannotDo)
{
    Hw::GpioLine* input = ldx_gpio_request(kLine, GpioMode::InterruptBothEdges, GpioRequestMode::Shared);
    Hw::GpioLine* plainInput = ldx_gpio_request(kLine + 1, GpioMode::Input, GpioRequestMode::Shared);
    Hw::GpioLine* output = ldx_gpio_request(kLine + 2, GpioMode::OutputLow, GpioRequestMode::Shared);
    Hw::GpioLine* freed = ldx_gpio_request(kLine + 3, GpioMode::OutputLow, GpioRequestMode::Shared);
    // All four handles must exist before the table below, since its initialisers already use them.
    ASSERT_TRUE(input && plainInput && output && freed);
    ASSERT_EQ(ldx_gpio_free(freed), kGpioOk);
    // Its line pointer stays null, because none of the waits given this probe may start.
    Probe probe;

    // The calls are made while the array is being initialised, in the order of the rows; the loop
    // afterwards only compares results. The rows on the freed handle depend on the free above
    // having succeeded, so a new row that changes a line affects the rows after it.
    const struct {
        const char* what;
        int result;
    } refusals[] = {
        {"set an input", ldx_gpio_set_value(input, GpioLevel::High)},
        {"set the error level", ldx_gpio_set_value(output, GpioLevel::Error)},
        {"wait on an output", ldx_gpio_start_wait_interrupt(output, &Probe::Callback, &probe)},
        {"wait on an input without interrupt", ldx_gpio_start_wait_interrupt(plainInput, &Probe::Callback, &probe)},
        {"wait without a callback", ldx_gpio_start_wait_interrupt(input, nullptr, &probe)},
        {"stop a wait that never started", ldx_gpio_stop_wait_interrupt(input)},
        {"set null", ldx_gpio_set_value(nullptr, GpioLevel::High)},
        {"wait on null", ldx_gpio_start_wait_interrupt(nullptr, &Probe::Callback, &probe)},
        {"stop null", ldx_gpio_stop_wait_interrupt(nullptr)},
        {"free null", ldx_gpio_free(nullptr)},
        {"set freed", ldx_gpio_set_value(freed, GpioLevel::High)},
        {"wait on freed", ldx_gpio_start_wait_interrupt(freed, &Probe::Callback, &probe)},
        {"free twice", ldx_gpio_free(freed)},
    };
    for (const auto& refusal : refusals) EXPECT_EQ(refusal.result, kGpioFailure) << refusal.what;
    // Reading has no separate result code: failure is reported as a level of its own, so these two
    // calls cannot share the table.
    EXPECT_EQ(ldx_gpio_get_value(nullptr), GpioLevel::Error);
    EXPECT_EQ(ldx_gpio_get_value(freed), GpioLevel::Error);
    EXPECT_FALSE(SimGpio::GetLine(kLine + 2).outputHigh) << "a refused set changes nothing";
    // Four of the refused calls tried to start a wait with a real callback and one without; none
    // may leave a thread behind.
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);

    // A held line is refused in both request modes; numbers past the last line always.
    EXPECT_EQ(ldx_gpio_request(kLine, GpioMode::InterruptBothEdges, GpioRequestMode::Shared), nullptr);
    EXPECT_EQ(ldx_gpio_request(kLine, GpioMode::Input, GpioRequestMode::Exclusive), nullptr);
    // kLineCount itself is the first number past the end, so this is the tightest check of the
    // upper bound.
    EXPECT_EQ(ldx_gpio_request(SimGpio::kLineCount, GpioMode::Input, GpioRequestMode::Shared), nullptr);
    // A freed line can be requested again, and the new handle works.
    Hw::GpioLine* again = ldx_gpio_request(kLine + 3, GpioMode::OutputHigh, GpioRequestMode::Exclusive);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ldx_gpio_set_value(again, GpioLevel::Low), kGpioOk);
    EXPECT_EQ(ldx_gpio_set_value(freed, GpioLevel::High), kGpioFailure) << "the old handle stays refused";
}

// Plays the same four input levels to each interrupt mode. For the falling mode only the third
// step (high to low) fires, so its last read level is low although the line ends high.
TEST_F(GpioTest, InterruptFiresOnTheEdgesOfItsMode)
{
    // Input levels low -> high -> high -> low -> high: three changes, two rising.
    // The callback reads the level its edge left on the line.
    const struct {
        GpioMode mode;
        int calls;
        GpioLevel lastRead;
    } cases[] = {
        {GpioMode::InterruptBothEdges, 3, GpioLevel::High},
        {GpioMode::InterruptRisingEdge, 2, GpioLevel::High},
        {GpioMode::InterruptFallingEdge, 1, GpioLevel::Low},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Each case ends with the input high. Without this reset the next case would start high,
        // its first step would be no edge, and the line's call counter would carry over.
        SimGpio::Reset();
        // A fresh probe for each case, destroyed at the end of the pass; the free at the bottom
        // ends the thread that uses it first.
        Probe probe;
        StartProbe(probe, c.mode);
        for (bool level : {true, true, false, true}) {
            SimGpio::SetInput(kLine, level);
            // Waiting after every step lets the callback read the level of its own edge before the
            // next step changes it. Steps without an edge must return true as well, since nothing
            // is outstanding.
            ASSERT_TRUE(SimGpio::WaitForInterrupts(kLine, kWait));
        }
        EXPECT_EQ(probe.calls.load(), c.calls);
        // The simulation counts callbacks on its own, and both counts must agree.
        EXPECT_EQ(SimGpio::GetLine(kLine).interruptCalls, static_cast<uint64_t>(c.calls));
        EXPECT_EQ(probe.lastLevel.load(), static_cast<int>(c.lastRead));
        EXPECT_TRUE(probe.onOtherThread.load());
        ASSERT_EQ(ldx_gpio_free(probe.line), kGpioOk);
    }
}

TEST_F(GpioTest, EdgesBeforeTheWaitOrAfterItsEndAreNotDelivered)
{
    Probe probe;
    probe.line = ldx_gpio_request(kLine, GpioMode::InterruptBothEdges, GpioRequestMode::Shared);
    // Raised before anyone waits. This edge must be dropped, not kept for the wait that starts
    // next.
    SimGpio::SetInput(kLine, true);
    ASSERT_EQ(ldx_gpio_start_wait_interrupt(probe.line, &Probe::Callback, &probe), kGpioOk);
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 1u);
    // The second start is refused while the first wait goes on, as the delivery below shows.
    EXPECT_EQ(ldx_gpio_start_wait_interrupt(probe.line, &Probe::Callback, &probe), kGpioFailure)
        << "one wait per line";
    SimGpio::SetInput(kLine, false);
    ASSERT_TRUE(SimGpio::WaitForInterrupts(kLine, kWait));
    // One call, not two: the falling edge arrived, the earlier rising edge did not.
    EXPECT_EQ(probe.calls.load(), 1);

    ASSERT_EQ(ldx_gpio_stop_wait_interrupt(probe.line), kGpioOk);
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
    SimGpio::SetInput(kLine, true);
    // Can be read at once without WaitForInterrupts, because the stop has already ended the thread
    // that would count.
    EXPECT_EQ(probe.calls.load(), 1);

    // A new wait on the same line gets only the edges after it started.
    ASSERT_EQ(ldx_gpio_start_wait_interrupt(probe.line, &Probe::Callback, &probe), kGpioOk);
    // The line went high while nobody waited, so this is a falling edge. It brings the count to 2;
    // a missed edge delivered late would make it 3.
    SimGpio::SetInput(kLine, false);
    ASSERT_TRUE(SimGpio::WaitForInterrupts(kLine, kWait));
    EXPECT_EQ(probe.calls.load(), 2);
    EXPECT_EQ(probe.lastLevel.load(), static_cast<int>(GpioLevel::Low));

    // Freeing the line ends its thread too.
    ASSERT_EQ(ldx_gpio_free(probe.line), kGpioOk);
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
}

// A callback that blocks until released, to catch a stop that returns early.
struct BlockingProbe {
    Hw::GpioLine* line = nullptr;
    // Set after both calls from inside the callback, so a test that sees it true can read their
    // results.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    // Set just before the callback returns, to tell whether a stop came back while the callback
    // was still running.
    std::atomic<bool> done{false};
    std::atomic<int> stopFromInside{-1};
    std::atomic<int> freeFromInside{-1};

    // Tries to end its own wait in both possible ways, reports that it is inside, then holds the
    // interrupt thread until the test releases it.
    static int Callback(void* argument)
    {
        auto* probe = static_cast<BlockingProbe*>(argument);
        probe->stopFromInside = ldx_gpio_stop_wait_interrupt(probe->line);
        probe->freeFromInside = ldx_gpio_free(probe->line);
        probe->entered = true;
        while (!probe->release) std::this_thread::sleep_for(1ms);
        probe->done = true;
        return 0;
    }
};

// Holds a callback open, starts a stop on a second thread, and checks that the stop returns only
// after the callback has finished.
TEST_F(GpioTest, StopWaitsForTheCallbackInProgress)
{
    BlockingProbe probe;
    probe.line = ldx_gpio_request(kLine, GpioMode::InterruptBothEdges, GpioRequestMode::Shared);
    ASSERT_EQ(ldx_gpio_start_wait_interrupt(probe.line, &BlockingProbe::Callback, &probe), kGpioOk);
    SimGpio::SetInput(kLine, true);
    // Bounds the polling below, so a callback that never comes fails the test instead of hanging
    // it.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!probe.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(probe.entered.load());
    // The callback cannot end its own wait (that would wait for itself).
    EXPECT_EQ(probe.stopFromInside.load(), kGpioFailure);
    EXPECT_EQ(probe.freeFromInside.load(), kGpioFailure);

    std::atomic<bool> callbackDoneAtReturn{false};
    std::atomic<int> stopResult{-1};
    // The stop needs a thread of its own: it blocks until the callback ends, and the test thread
    // has to release that callback meanwhile.
    std::thread stopper([&] {
        stopResult = ldx_gpio_stop_wait_interrupt(probe.line);
        // Sampled directly after the stop returns. A stop that did not wait would find done still
        // false here.
        callbackDoneAtReturn = probe.done.load();
    });
    // The length affects only how surely an early return is caught; a stop that waits passes
    // whatever the timing.
    std::this_thread::sleep_for(20ms);  // room for a stop that does not wait to return
    probe.release = true;
    stopper.join();
    EXPECT_EQ(stopResult.load(), kGpioOk);
    EXPECT_TRUE(callbackDoneAtReturn.load());
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
}

// Walks one line through its life with each fault in turn. Each failed call must leave the earlier
// state intact, and the same call must work once its fault is cleared.
TEST_F(GpioTest, InjectedFaultFailsItsCallOnlyUntilCleared)
{
    using SimGpio::Fault;
    Probe probe;
    // Request
    ASSERT_TRUE(SimGpio::SetFault(kLine, Fault::Request, true));
    EXPECT_EQ(ldx_gpio_request(kLine, GpioMode::InterruptBothEdges, GpioRequestMode::Shared), nullptr);
    // A failed request must not take the line, or the request after clearing would be refused as
    // held.
    EXPECT_FALSE(SimGpio::GetLine(kLine).held);
    EXPECT_NE(ldx_gpio_request(kLine + 1, GpioMode::Input, GpioRequestMode::Shared), nullptr) << "other lines work";
    SimGpio::SetFault(kLine, Fault::Request, false);
    probe.line = ldx_gpio_request(kLine, GpioMode::InterruptBothEdges, GpioRequestMode::Shared);
    ASSERT_NE(probe.line, nullptr);

    // StartInterrupt
    SimGpio::SetFault(kLine, Fault::StartInterrupt, true);
    // The handle survives the failed start and is used again for the successful one.
    EXPECT_EQ(ldx_gpio_start_wait_interrupt(probe.line, &Probe::Callback, &probe), kGpioFailure);
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
    SimGpio::SetFault(kLine, Fault::StartInterrupt, false);
    ASSERT_EQ(ldx_gpio_start_wait_interrupt(probe.line, &Probe::Callback, &probe), kGpioOk);

    // StopInterrupt: the thread goes on delivering, and free still ends it.
    SimGpio::SetFault(kLine, Fault::StopInterrupt, true);
    // This fault is left on for the rest of the line's use, to show that ldx_gpio_free ends the
    // thread without depending on it.
    EXPECT_EQ(ldx_gpio_stop_wait_interrupt(probe.line), kGpioFailure);
    SimGpio::SetInput(kLine, true);
    ASSERT_TRUE(SimGpio::WaitForInterrupts(kLine, kWait));
    EXPECT_EQ(probe.calls.load(), 1);

    // Free: the line stays held (and its thread runs) until the fault is cleared.
    SimGpio::SetFault(kLine, Fault::Free, true);
    EXPECT_EQ(ldx_gpio_free(probe.line), kGpioFailure);
    EXPECT_TRUE(SimGpio::GetLine(kLine).held);
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 1u);
    // Request and StartInterrupt are missing from the list because they were cleared, while
    // StopInterrupt is still set.
    EXPECT_EQ(SimGpio::GetLine(kLine).faults,
              (std::vector<Fault>{Fault::StopInterrupt, Fault::Free}));
    SimGpio::SetFault(kLine, Fault::Free, false);
    EXPECT_EQ(ldx_gpio_free(probe.line), kGpioOk);
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);

    // SetValue
    Hw::GpioLine* output = ldx_gpio_request(kLine + 2, GpioMode::OutputLow, GpioRequestMode::Shared);
    SimGpio::SetFault(kLine + 2, Fault::SetValue, true);
    EXPECT_EQ(ldx_gpio_set_value(output, GpioLevel::High), kGpioFailure);
    EXPECT_FALSE(SimGpio::GetLine(kLine + 2).outputHigh);
    SimGpio::SetFault(kLine + 2, Fault::SetValue, false);
    EXPECT_EQ(ldx_gpio_set_value(output, GpioLevel::High), kGpioOk);
    EXPECT_TRUE(SimGpio::GetLine(kLine + 2).outputHigh);
}

// Counts one observer call for each real change. The count is read directly after each call
// without waiting, so the observer has to run before that call returns.
TEST_F(GpioTest, ObserverHearsEveryChangeWithoutTheLockHeld)
{
    std::atomic<int> calls{0};
    std::atomic<bool> lastSeenHigh{false};
    // Reading a line from the observer deadlocks if the simulation still holds its lock.
    SimGpio::SetObserver([&] {
        lastSeenHigh = SimGpio::GetLine(kLine).inputHigh;
        ++calls;
    });
    Hw::GpioLine* output = ldx_gpio_request(kLine + 1, GpioMode::OutputLow, GpioRequestMode::Shared);
    // Taking a line is a change in itself, even though its level stays low.
    EXPECT_EQ(calls.load(), 1);
    ldx_gpio_set_value(output, GpioLevel::High);
    EXPECT_EQ(calls.load(), 2);
    ldx_gpio_set_value(output, GpioLevel::High);
    EXPECT_EQ(calls.load(), 2) << "driving the same level is no change";
    SimGpio::SetInput(kLine, true);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_TRUE(lastSeenHigh.load());
    SimGpio::SetInput(kLine, true);
    EXPECT_EQ(calls.load(), 3) << "nor is an unchanged input";
    SimGpio::SetFault(kLine, SimGpio::Fault::Free, true);
    // Faults belong to the observed state too, though this one has not made any call fail yet.
    EXPECT_EQ(calls.load(), 4);
    ldx_gpio_free(output);
    EXPECT_EQ(calls.load(), 5);
    SimGpio::SetObserver({});
    SimGpio::SetInput(kLine, false);
    // The input did change from high to low here; the count stays because an empty function
    // removes the observer.
    EXPECT_EQ(calls.load(), 5);
}

TEST_F(GpioTest, ResetEndsThreadsAndRefusesOutstandingHandles)
{
    Probe probe;
    StartProbe(probe, GpioMode::InterruptBothEdges);
    // On a line that is never requested, so the reset has to clear faults beyond the lines in use.
    SimGpio::SetFault(kLine + 1, SimGpio::Fault::Request, true);
    SimGpio::SetInput(kLine, true);
    // Makes sure a callback has been counted before the reset, so that the zero below proves the
    // counter was cleared.
    ASSERT_TRUE(SimGpio::WaitForInterrupts(kLine, kWait));

    SimGpio::Reset();
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
    // The test never freed this handle. The reset took the line back, and the old handle must give
    // an error instead of a level.
    EXPECT_EQ(ldx_gpio_get_value(probe.line), GpioLevel::Error);
    const SimGpio::LineState line = SimGpio::GetLine(kLine);
    EXPECT_FALSE(line.held);
    EXPECT_FALSE(line.inputHigh);
    EXPECT_EQ(line.interruptCalls, 0u);
    EXPECT_TRUE(SimGpio::FaultyLines().empty());
}

}  // namespace
