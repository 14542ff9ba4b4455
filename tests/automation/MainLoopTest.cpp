// The main loop's passes on the simulated power source (real clock) and an
// in-process broker: what ends each wait, and the health monitor watching
// a loop that a test seam holds up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "automation/AutomationMonitor.h"
#include "automation/AutomationShim.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "tests/util/ScratchDir.h"
#include "util/ProcessGlobals.h"
#include "util/WakeUp.h"

namespace {

using namespace KavenorApi;
using namespace std::chrono_literals;
using Wake = AutomationShim::MainLoopWake;

constexpr auto kWait = 10s;  // bound of every wait here; normally met in milliseconds
constexpr const char* kStalled = "Process is NOT working as expected. Health: 0";

// Counts passes and, while told to, holds the next pass at its start.
struct PassGate {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned passes = 0;
    bool hold = false;
    bool held = false;

    static void Hook();
    // Waits until `more` further passes have started; false after kWait.
    bool WaitPasses(unsigned more)
    {
        std::unique_lock lock(mutex);
        const unsigned target = passes + more;
        return changed.wait_for(lock, kWait, [&] { return passes >= target; });
    }
    bool WaitHeld()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return held; });
    }
    void Hold(bool on)
    {
        std::lock_guard lock(mutex);
        hold = on;
        changed.notify_all();
    }
};
PassGate g_Gate;

void PassGate::Hook()
{
    std::unique_lock lock(g_Gate.mutex);
    ++g_Gate.passes;
    g_Gate.changed.notify_all();
    g_Gate.held = g_Gate.hold;
    g_Gate.changed.wait(lock, [] { return !g_Gate.hold; });
    g_Gate.held = false;
}

class MainLoopTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(broker.Start(socket), 0);
        ASSERT_EQ(client.Connect(socket), 0);
        g_WatchdogCounter = kWatchdogAlive;
    }
    void TearDown() override
    {
        client.Disconnect();
        shim.reset();
        AutomationShim::s_MainLoopPassHook = nullptr;
        g_WatchdogCounter = kWatchdogAlive;
    }

    void MakeShim(std::chrono::steady_clock::duration bound)
    {
        AutomationShimOptions options;
        options.server.startWorker = false;
        options.server.busSocketPath = socket;
        options.startAutomationThread = false;
        options.deviceInfoPath = dir.File("auto_tl_info.json");
        options.firmwareInfoPath = dir.File("firmware.info");
        options.mainLoopBound = bound;
        machine = std::make_unique<KavenorMachineTrellanDas>(KavenorMachineCommon::eSystemMonitorAutomation, true,
                                                             1, config, RealClock());
        shim = std::make_unique<AutomationShim>(*machine, &client, options);
    }

    // Runs step (a pass, a wait) on this thread; one still waiting after
    // kWait is woken and reported as timed out.
    Wake Rescued(const std::function<Wake()>& step, bool& timedOut)
    {
        std::mutex mutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::thread rescuer([&] {
            std::unique_lock lock(mutex);
            if (!doneChanged.wait_for(lock, kWait, [&] { return done; })) {
                timedOut = true;
                g_MainLoopWakeUp.Signal();
            }
        });
        const Wake wake = step();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        doneChanged.notify_all();
        rescuer.join();
        return wake;
    }
    Wake Pass(bool& timedOut)
    {
        return Rescued([this] { return shim->MainLoopPass(); }, timedOut);
    }

    uint32_t StatusCounter() const
    {
        return machine->update_counters[KavenorMachineCommon::eDataKindStatus].load();
    }

    ScratchDir dir;
    std::string socket = dir.File("bus.sock");
    Kavenor::BusBroker broker;
    Kavenor::EventClient client;
    SimConfig config;
    std::unique_ptr<KavenorMachineTrellanDas> machine;
    std::unique_ptr<AutomationShim> shim;
};

// With a bound of an hour, only the power source's records can end the
// waits of an idle loop: each wait ends at the next record, and the pass
// after it takes that record.
TEST_F(MainLoopTest, AnIdleLoopWakesForEachStatusRecord)
{
    config.connectDelay = 20ms;
    config.statusPeriod = 30ms;
    MakeShim(1h);

    bool timedOut = false;
    for (int i = 0; i < 50 && !AutomationShim::IsFeedbackValid() && !timedOut; ++i) Pass(timedOut);
    ASSERT_FALSE(timedOut) << "the loop slept through the link coming up";
    ASSERT_TRUE(AutomationShim::IsFeedbackValid());
    // The change the first record answered may still wake one pass.
    Pass(timedOut);

    // Each pass takes the record the wait before it ended for, and waits for the next one.
    for (int record = 0; record < 4; ++record) {
        const uint32_t before = StatusCounter();
        EXPECT_EQ(Pass(timedOut), Wake::MachineDue) << "record " << record;
        ASSERT_FALSE(timedOut) << "the loop slept through status record " << record;
        EXPECT_EQ(StatusCounter(), before + 1) << "one record a pass";
    }
}

// Each producer of a pass's work signals the wake-up: with the bound and
// the next status record an hour away, only the signal ends the wait.
TEST_F(MainLoopTest, EveryProducerOfWorkWakesTheLoop)
{
    config.connectDelay = 0ms;
    config.statusPeriod = 1h;
    MakeShim(1h);
    Kavenor::EventClient bus;
    ASSERT_EQ(bus.Connect(socket), 0);

    bool timedOut = false;
    for (int i = 0; i < 10 && !AutomationShim::IsFeedbackValid() && !timedOut; ++i) Pass(timedOut);
    ASSERT_TRUE(AutomationShim::IsFeedbackValid());

    const struct {
        const char* producer;
        std::function<void()> act;
    } cases[] = {
        {"actuator request of the state machine", [] { AutomationShim::ApplyWeldCommandFlags(false, false, false, true); }},
        {"weld command from the bus", [&] {
             Kavenor::PSWeldCommand command(Kavenor::PSCommandType_e::Write);
             command.SetFlag(Kavenor::PSWeldFlags_e::Gas, false);
             EXPECT_EQ(bus.Publish(AutomationShim::kWeldCommandChannel, command), 0);
         }},
        {"feedback request from the bus", [&] {
             Kavenor::PSCommandBase command;
             command.SetCommandType(Kavenor::PSCommandType_e::FeedbackRequest);
             EXPECT_EQ(bus.Publish(AutomationShim::kCommandRequestChannel, command), 0);
         }},
        {"service-mode request", [] { AutomationShim::RequestServiceMode(false); }},
        {"power source control from the bus", [&] {
             SimControl control;
             control.error = true;
             machine->Simulation().ApplyControl(control);
         }},
        // Last: its end is timed work the cases after it would have to wait for.
        {"slot action started by the command server", [&] {
             EXPECT_NE(machine->RequestAction(KavenorMachineCommon::eActionSelectSlot, kSlotIdBase + 2, 0), 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.producer);
        // The work of the case before is done and its signals are taken.
        for (int i = 0; i < 5; ++i) {
            machine->Update(true);
            shim->Update();
        }
        g_MainLoopWakeUp.WaitFor(0s);
        ASSERT_GT(machine->NextUpdateDue(), WakeUp::Clock::now() + 30min);

        c.act();
        bool lost = false;
        EXPECT_EQ(Rescued([this] { return shim->WaitForWork(); }, lost), Wake::Signalled);
        EXPECT_FALSE(lost) << "the signal never came";
    }
}

// The health monitor's check on a loop held up in the test seam: the
// watchdog word stays 0, so the next check reports the loop; an idle loop,
// with nothing to wake it, re-arms it within the bound.
TEST_F(MainLoopTest, TheHealthMonitorReportsAHeldUpLoop)
{
    config.connected = false;  // nothing the power source does wakes the loop
    MakeShim(std::chrono::milliseconds(100));
    AutomationShim::s_MainLoopPassHook = &PassGate::Hook;
    AutomationMonitor monitor(nullptr, 2500000);  // a watchdog check on every tick

    // Ended on every way out of the test, a failed assertion included.
    struct Loop {
        explicit Loop(AutomationShim& shim) : thread([this, &shim] {
            while (!stop) shim.MainLoopPass();
        }) {}
        ~Loop()
        {
            stop = true;
            g_Gate.Hold(false);
            g_MainLoopWakeUp.Signal();
            thread.join();
        }
        std::atomic<bool> stop{false};
        std::thread thread;
    } loop(*shim);
    const auto tick = [&] {
        testing::internal::CaptureStdout();
        monitor.Tick();
        return testing::internal::GetCapturedStdout();
    };

    ASSERT_TRUE(g_Gate.WaitPasses(1));
    EXPECT_EQ(tick().find(kStalled), std::string::npos);
    // The first of two passes started after the check ran to its end.
    ASSERT_TRUE(g_Gate.WaitPasses(2)) << "an idle loop passes at least once per bound";
    EXPECT_EQ(tick().find(kStalled), std::string::npos) << "the idle loop re-armed the watchdog";

    g_Gate.Hold(true);
    ASSERT_TRUE(g_Gate.WaitHeld());
    tick();  // whether the pass before the held one re-armed after the last check is open
    EXPECT_NE(tick().find(kStalled), std::string::npos) << "the held-up loop is reported";
    EXPECT_NE(tick().find(kStalled), std::string::npos) << "on every check while it is held";

    g_Gate.Hold(false);
    ASSERT_TRUE(g_Gate.WaitPasses(1));  // the held pass ran to its end
    EXPECT_EQ(tick().find(kStalled), std::string::npos) << "the loop runs again";
}

}  // namespace
