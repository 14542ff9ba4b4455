// Touch sense over the simulated GPIO lines: TouchDetected from the input's
// interrupt, the enable output, lines that cannot be obtained, and Free.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "boardlink/TouchSense.h"
#include "containers/AutomationData.h"
#include "platform/hw/SimGpio.h"
#include "platform/hw/SimHardwareBus.h"
#include "util/ProcessGlobals.h"

using namespace std::chrono_literals;
using SimGpio::Fault;

namespace {

// Each test runs TouchSense against simulated lines and judges it from three sides: the line state
// kept by SimGpio, the flags in the shared AutomationData image, and the text the module prints
// and logs. The image, the logger and the verbosity are process-wide, so the fixture puts them in
// a known state before each test. Init and Free go through fixture wrappers that record whether
// teardown still has to free the module. Touch changes the input and then waits for the interrupt
// callbacks, so the assertions after it need no sleeps. The last test gives up that lockstep and
// lets threads run against Free.
constexpr auto kWait = 10s;  // upper bound of every wait; normally met in microseconds
constexpr unsigned int kEnableLine = 114;
constexpr unsigned int kTouchedLine = 113;

// Plays the robot's part: the module finds out about the enable request through this flag in the
// shared image, not through a call.
void SetTouchSenseEnable(bool on)
{
    AutomationData::WeldCommandFlags.Set(AutomationData::WeldCommandFlags_e::TouchSenseEnable, on);
}

bool TouchDetected() { return AutomationData::WeldOutputFlags.Get(AutomationData::WeldOutputFlags_e::TouchDetected); }

// The count belongs to the simulated line and not to the module, so it can still be read after
// Free and shows whether a callback ran late.
uint64_t InterruptCalls() { return SimGpio::GetLine(kTouchedLine).interruptCalls; }

class TouchSenseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimHardwareBus::SetAutoConnect(false);
        SimGpio::Reset();
        SetTouchSenseEnable(false);
        // The image outlives a test, so a touch detected by an earlier test would otherwise still
        // be set here.
        AutomationData::WeldOutputFlags.Set(AutomationData::WeldOutputFlags_e::TouchDetected, false);
        g_VerbosityLevel = 0;
        // The sink writes into m_Log, so a test can compare the logged text, which differs in
        // places from the printed text.
        g_Logger = std::make_shared<spdlog::logger>("Automation",
                                                    std::make_shared<spdlog::sinks::ostream_sink_mt>(m_Log));
        // Level and message only: without a timestamp the expected log lines can be fixed strings
        // such as "info: TouchSense - ...".
        g_Logger->set_pattern("%l: %v");
    }
    void TearDown() override
    {
        // Free on a module that is not initialised reports an error, hence the flag. It comes
        // before Reset so that the module gives up its lines and its interrupt thread while the
        // simulated state it set up is still there.
        if (m_Initialised) TouchSense::Free();
        SimGpio::Reset();
        // The sink refers to m_Log, which is destroyed with the fixture after TearDown. Dropping
        // the global logger here keeps it from pointing at a dead stream.
        g_Logger.reset();
        g_VerbosityLevel = 0;
    }

    void Init()
    {
        TouchSense::Init();
        // Set even when a line could not be obtained: the module then still counts as initialised
        // and has to be freed.
        m_Initialised = true;
    }
    void Free()
    {
        TouchSense::Free();
        m_Initialised = false;
    }
    // Console lines printed by action.
    template <typename Action>
    std::string Printed(Action action)
    {
        // GoogleTest allows one stdout capture at a time, so an action must not call Printed
        // itself.
        testing::internal::CaptureStdout();
        action();
        return testing::internal::GetCapturedStdout();
    }
    // Grows over the whole test, so tests that loop over several failures search it with find
    // instead of comparing all of it.
    std::string Log() const { return m_Log.str(); }
    // Drives the touched input and waits until its callbacks have run.
    static void Touch(bool level)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(SimGpio::SetInput(kTouchedLine, level));
        // Also succeeds when no callback is attached to the line, which the tests with a missing
        // input or a freed module rely on.
        ASSERT_TRUE(SimGpio::WaitForInterrupts(kTouchedLine, kWait));
    }

    std::ostringstream m_Log;
    bool m_Initialised = false;
};

TEST_F(TouchSenseTest, TouchDetectedFollowsTheInputOnlyWhileEnabled)
{
    Init();
    // The input alternates from row to row, so each row is a real edge. The last row starts with
    // TouchDetected on from the row before, and so shows that the flag is cleared when touch sense
    // is off.
    const struct {
        bool enable;  // WeldCommandFlags TouchSenseEnable
        bool input;
        bool detected;
    } steps[] = {
        {false, true, false},  // a touch while touch sense is off
        {false, false, false},
        {true, true, true},
        {true, false, false},  // released
        {true, true, true},
        {false, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "enable " << step.enable << " input " << step.input);
        // Set before the edge, because the callback that this edge triggers has to see the new
        // enable state.
        SetTouchSenseEnable(step.enable);
        const uint64_t before = InterruptCalls();
        Touch(step.input);
        EXPECT_EQ(InterruptCalls(), before + 1) << "every edge runs the callback";
        EXPECT_EQ(TouchDetected(), step.detected);
    }
}

TEST_F(TouchSenseTest, EnableOutputFollowsSetTouchEnablePin)
{
    Init();
    EXPECT_TRUE(SimGpio::GetLine(kEnableLine).held);
    EXPECT_FALSE(SimGpio::GetLine(kEnableLine).outputHigh);

    // 4 is the lowest level at which a successful drive is printed; the second half repeats the
    // call at 3 and expects silence.
    g_VerbosityLevel = 4;
    std::string printed = Printed([] { EXPECT_TRUE(TouchSense::SetTouchEnablePin(true)); });
    EXPECT_TRUE(SimGpio::GetLine(kEnableLine).outputHigh);
    EXPECT_TRUE(IsTouchEnableOn());
    EXPECT_EQ(printed, "Automation: TouchSense::SetTouchEnablePin - value: 1\n");

    g_VerbosityLevel = 3;
    printed = Printed([] { EXPECT_TRUE(TouchSense::SetTouchEnablePin(false)); });
    EXPECT_FALSE(SimGpio::GetLine(kEnableLine).outputHigh);
    EXPECT_FALSE(IsTouchEnableOn());
    EXPECT_EQ(printed, "");
}

TEST_F(TouchSenseTest, FailedDriveIsReportedAndLeavesTheEnableStateOff)
{
    Init();
    // Start from on, so that the off state expected after the failure is a change and not a
    // leftover.
    ASSERT_TRUE(TouchSense::SetTouchEnablePin(true));
    ASSERT_TRUE(IsTouchEnableOn());

    SimGpio::SetFault(kEnableLine, Fault::SetValue, true);
    // The verbosity is still 0 here: a failed drive is printed regardless of it, unlike a
    // successful one. The printed line carries the value, the logged one does not.
    const std::string printed = Printed([] { EXPECT_FALSE(TouchSense::SetTouchEnablePin(true)); });
    EXPECT_FALSE(IsTouchEnableOn());
    EXPECT_EQ(printed, "Automation: TouchSense - Failure setting Touch Sense Enable Pin - GPIO4_IO18 - value: 1\n");
    EXPECT_NE(Log().find("info: TouchSense - Failure setting Touch Sense Enable Pin - GPIO4_IO18 \n"),
              std::string::npos)
        << Log();
}

TEST_F(TouchSenseTest, MissingEnablePinLeavesTheTouchedInputWorking)
{
    // Leave the enable state on from an earlier run, so that "stays off" can fail.
    Init();
    ASSERT_TRUE(TouchSense::SetTouchEnablePin(true));
    Free();

    SimGpio::SetFault(kEnableLine, Fault::Request, true);
    // The exact comparison below also shows that the failed enable line causes no message about
    // the touched input.
    std::string printed = Printed([&] { Init(); });
    EXPECT_EQ(printed, "Automation: TouchSense - Failure initializing Touch Sense Enable Output Pin - GPIO4_IO18\n");
    EXPECT_NE(Log().find("info: TouchSense - Failure initializing Touch Sense Enable Output Pin - GPIO4_IO18 \n"),
              std::string::npos)
        << Log();

    g_VerbosityLevel = 4;
    printed = Printed([] { EXPECT_FALSE(TouchSense::SetTouchEnablePin(true)); });
    EXPECT_FALSE(IsTouchEnableOn());
    EXPECT_EQ(printed,
              "Automation: FAIL - TouchSense - Touch Sense Enable Pin not initialized - GPIO4_IO18 - value: 1\n");
    // A call without an enable pin is refused at any level, but the refusal is printed from 4
    // upwards.
    g_VerbosityLevel = 3;
    EXPECT_EQ(Printed([] { TouchSense::SetTouchEnablePin(true); }), "");

    SetTouchSenseEnable(true);
    Touch(true);
    EXPECT_TRUE(TouchDetected());
}

TEST_F(TouchSenseTest, MissingTouchedInputLeavesTheEnablePinWorking)
{
    const struct {
        Fault fault;
        const char* message;
    } cases[] = {
        {Fault::Request, "TouchSense - Failure initializing Touched Input Pin - GPIO1_IO08"},
        {Fault::StartInterrupt, "TouchSense - Failure initializing Touched Input Pin IRQ - GPIO1_IO08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Clears the fault of the previous round; otherwise the second round would fail at the
        // request and never reach the interrupt start.
        SimGpio::Reset();
        SimGpio::SetFault(kTouchedLine, c.fault, true);
        const std::string printed = Printed([&] { Init(); });
        EXPECT_EQ(printed, std::string("Automation: ") + c.message + "\n");
        EXPECT_NE(Log().find(std::string("info: ") + c.message + " \n"), std::string::npos) << Log();

        EXPECT_TRUE(TouchSense::SetTouchEnablePin(true));
        EXPECT_TRUE(SimGpio::GetLine(kEnableLine).outputHigh);
        EXPECT_TRUE(IsTouchEnableOn());

        EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
        SetTouchSenseEnable(true);
        // The edge arrives with touch sense enabled, so only the absent callback explains why
        // TouchDetected stays off.
        Touch(true);
        EXPECT_FALSE(TouchDetected());
        Touch(false);
        SetTouchSenseEnable(false);
        // Captured and dropped: what Free prints after a partial Init is not checked here.
        Printed([&] { Free(); });
    }
}

TEST_F(TouchSenseTest, SecondInitDoesNothing)
{
    Init();
    // A second request would now fail and say so.
    SimGpio::SetFault(kEnableLine, Fault::Request, true);
    SimGpio::SetFault(kTouchedLine, Fault::Request, true);
    EXPECT_EQ(Printed([&] { Init(); }), "");
    // A second thread would mean that the interrupt had been started again on the same line.
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 1u);
    EXPECT_TRUE(TouchSense::SetTouchEnablePin(true));
    SetTouchSenseEnable(true);
    Touch(true);
    EXPECT_TRUE(TouchDetected());
}

TEST_F(TouchSenseTest, FreeEndsTheInterruptThreadAndReleasesTheLines)
{
    Init();
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 1u);
    EXPECT_EQ(Printed([&] { Free(); }), "");
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
    EXPECT_FALSE(SimGpio::GetLine(kEnableLine).held);
    EXPECT_FALSE(SimGpio::GetLine(kTouchedLine).held);
    EXPECT_FALSE(TouchSense::SetTouchEnablePin(true));

    SetTouchSenseEnable(true);
    const uint64_t before = InterruptCalls();
    Touch(true);
    EXPECT_EQ(InterruptCalls(), before);
    EXPECT_FALSE(TouchDetected());
    // Back to low, so that the Touch(true) after the new Init is an edge again. With the input
    // left high there would be no change and no callback.
    Touch(false);

    // Both lines can be had again.
    Init();
    EXPECT_TRUE(TouchSense::SetTouchEnablePin(true));
    Touch(true);
    EXPECT_TRUE(TouchDetected());
}

TEST_F(TouchSenseTest, FreeTwiceReportsTheModuleNotInitialised)
{
    Init();
    Free();
    const std::string printed = Printed([&] { Free(); });
    EXPECT_EQ(printed, "Automation: TouchSense - ERROR - Free called when module is not initialized\n");
    // Compares the whole log, so it also proves that Init and the first Free logged nothing.
    EXPECT_EQ(Log(), "info: TouchSense - ERROR - Free called when module is not initialized\n");
}

TEST_F(TouchSenseTest, FreeReportsEachStepThatFails)
{
    const struct {
        unsigned int line;
        Fault fault;
        const char* message;
    } cases[] = {
        {kTouchedLine, Fault::StopInterrupt, "TouchSense - Failure stopping Touched Input Pin IRQ - GPIO1_IO08"},
        {kTouchedLine, Fault::Free, "TouchSense - Failure freeing Touched Input Pin - GPIO1_IO08"},
        {kEnableLine, Fault::Free, "TouchSense - Failure freeing Touch Enable Pin - GPIO4_IO18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        SimGpio::Reset();
        Init();
        SimGpio::SetFault(c.line, c.fault, true);
        // Exact equality: one failing step yields one message, and the steps around it neither
        // fail nor report.
        EXPECT_EQ(Printed([&] { Free(); }), std::string("Automation: ") + c.message + "\n");
        EXPECT_NE(Log().find(std::string("info: ") + c.message + " \n"), std::string::npos) << Log();
        // Whatever failed, the module is no longer initialised.
        EXPECT_NE(Printed([] { TouchSense::Free(); }).find("Free called when module is not initialized"),
                  std::string::npos);
    }
    // A failed stop alone still ends the thread: freeing the line does.
    SimGpio::Reset();
    Init();
    SimGpio::SetFault(kTouchedLine, Fault::StopInterrupt, true);
    Printed([&] { Free(); });
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
}

TEST_F(TouchSenseTest, FreeWhileTheInputChattersEndsTheCallbacks)
{
    Init();
    SetTouchSenseEnable(true);
    std::atomic<bool> stop{false};
    std::thread input([&] {
        for (bool level = true; !stop; level = !level) SimGpio::SetInput(kTouchedLine, level);
    });
    std::thread automation([&] {
        // Meanwhile the automation thread drives the output and the robot the flag.
        for (int i = 0; i < 2000; ++i) {
            // Even rounds drive the output high and odd ones low, while callbacks run on the
            // interrupt thread.
            TouchSense::SetTouchEnablePin(i % 2 == 0);
            (void)IsTouchEnableOn();
            // The last round has i = 1999, and 1999 % 3 is 1, so touch sense ends enabled. A
            // callback after Free on a high input would therefore set TouchDetected and be
            // noticed.
            SetTouchSenseEnable(i % 3 != 0);
        }
    });
    automation.join();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (InterruptCalls() < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // EXPECT and not ASSERT: returning from the test while the input thread is still joinable
    // would terminate the process.
    EXPECT_GE(InterruptCalls(), 200u);

    Free();
    EXPECT_EQ(SimGpio::RunningInterruptThreads(), 0u);
    const uint64_t callsAtFree = InterruptCalls();
    // The last callback before Free may have left the flag on. It is cleared only after Free has
    // returned, so a later true can only come from a late callback.
    AutomationData::WeldOutputFlags.Set(AutomationData::WeldOutputFlags_e::TouchDetected, false);
    std::this_thread::sleep_for(20ms);  // the input keeps changing
    stop = true;
    input.join();
    EXPECT_EQ(InterruptCalls(), callsAtFree);
    EXPECT_FALSE(TouchDetected()) << "no callback wrote after Free";
}

}  // namespace
