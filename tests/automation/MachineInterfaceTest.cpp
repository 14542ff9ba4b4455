// MachineInterface: the latched ready query and what it passes to the machine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "automation/MachineInterface.h"
#include "tests/machine/FakeClock.h"

namespace {

using namespace KavenorApi;
using C = KavenorMachineCommon;

// A machine whose connection, status validity and answers the test sets.
class SettableMachine : public KavenorMachineTrellanDas {
public:
    // The tests never call Update on this machine, so readiness rests on the overridden answers
    // and the status counter they set, not on simulated time.
    SettableMachine() : KavenorMachineTrellanDas(eSystemMonitorAutomation, true, 1, SimConfig(), RealClock()) {}

    bool IsMachineConnected() override { return connected; }
    // Other data kinds stay invalid whatever statusValid holds.
    bool IsDataValid(DataKindEnum kind) override { return kind == eDataKindStatus && statusValid; }
    unsigned int GetActiveSlot() override { return activeSlot; }
    bool GetProgramList(KavenorMachineProgramList& programs, unsigned int first, bool) override
    {
        // The requested start index is kept for the test to check, and the count and one record
        // are filled so it can see that its own list object reached the machine.
        programFirst = first;
        programs.record_count = 2;
        programs.records[1].gas_code = 1020;
        return true;
    }

    // Writes the inherited counter directly, so a test can also take it back to 0.
    void SetStatusCounter(uint32_t value) { update_counters[eDataKindStatus] = value; }

    // These are atomic because LatchIsSharedSafely queries the machine from two threads at once.
    std::atomic<bool> connected{false};
    std::atomic<bool> statusValid{false};
    std::atomic<unsigned int> activeSlot{0};
    // Starts at 99 so that the 0 expected later can only come from a call.
    std::atomic<unsigned int> programFirst{99};
};

class MachineInterfaceTest : public testing::Test {
protected:
    SettableMachine machine;
    // Declared after machine because it is bound to it: members are built in order and destroyed
    // in reverse, so the machine outlives it.
    MachineInterface mi{machine};
};

TEST_F(MachineInterfaceTest, ReadyOnceConnectedWithCountedStatusAndLatchedUntilDisconnect)
{
    EXPECT_FALSE(mi.IsReady()) << "not connected";

    machine.connected = true;
    machine.statusValid = true;
    EXPECT_FALSE(mi.IsReady()) << "connected, but no status record counted yet";

    machine.SetStatusCounter(1);
    EXPECT_TRUE(mi.IsReady());

    // Latched: a passing gap in the status data does not clear it.
    machine.statusValid = false;
    // The connection stays up while both status conditions are taken away, so the next true can
    // come only from the latch.
    machine.SetStatusCounter(0);
    EXPECT_TRUE(mi.IsReady());

    machine.connected = false;
    EXPECT_FALSE(mi.IsReady());
    machine.connected = true;
    // statusValid is still false and the counter still 0 from the latch check, so a true here
    // would mean the latch had outlived the disconnection.
    EXPECT_FALSE(mi.IsReady()) << "re-evaluated after the disconnection";
    machine.statusValid = true;
    machine.SetStatusCounter(7);
    EXPECT_TRUE(mi.IsReady());
}

TEST_F(MachineInterfaceTest, ResetReadyMakesTheNextQueryLookAgain)
{
    machine.connected = true;
    machine.statusValid = true;
    machine.SetStatusCounter(3);
    ASSERT_TRUE(mi.IsReady());

    // The machine stays connected with valid status. Without the reset the latch would still
    // answer true despite the counter of 0.
    machine.SetStatusCounter(0);
    mi.ResetReady();
    EXPECT_FALSE(mi.IsReady());
    machine.SetStatusCounter(4);
    EXPECT_TRUE(mi.IsReady());
}

TEST_F(MachineInterfaceTest, SlotActionHooksRestoreTheActionTimeout)
{
    machine.action_timeout_ms = 17;
    mi.PrepareSlotAction();
    EXPECT_EQ(machine.action_timeout_ms.load(), 3000u);
    // Set to 17 again because the first hook left 3000, which would hide a second hook that writes
    // nothing.
    machine.action_timeout_ms = 17;
    mi.FinishSlotAction();
    EXPECT_EQ(machine.action_timeout_ms.load(), 3000u);
    EXPECT_EQ(machine.link_timeout_ms.load(), 1000u) << "only the first timing setting is written";
}

TEST_F(MachineInterfaceTest, ForwardsQueriesToTheMachine)
{
    machine.activeSlot = 64515;
    EXPECT_EQ(mi.GetActiveSlot(), 64515u);

    KavenorMachineProgramList programs;
    EXPECT_TRUE(mi.GetProgramList(programs));
    EXPECT_EQ(machine.programFirst.load(), 0u) << "the list is read from the first program on";
    EXPECT_EQ(programs.record_count, 2u);
    EXPECT_EQ(programs.records[1].gas_code, 1020);
}

// The slot actions reach the simulated machine itself.
TEST(MachineInterfaceSimTest, SlotActionsAreTheMachines)
{
    FakeClock clock;
    KavenorMachineTrellanDas das(C::eSystemMonitorAutomation, true, 1, SimConfig(), clock.Clock());
    MachineInterface mi(das);
    unsigned int code = 0, value = 0;

    EXPECT_EQ(mi.RequestAction(C::eActionSelectSlot, 64514, 0), 0u) << "refused while not connected";

    // The fake clock moves only through Advance, and one step past the delay lets the next Update
    // find the link up.
    clock.Advance(SimConfig().connectDelay.count() + 1);
    das.Update(true);
    ASSERT_TRUE(das.IsMachineConnected());
    // The link alone does not make the interface ready. A counted status record is needed too, so
    // time moves on and Update runs again.
    clock.Advance(100);
    das.Update(true);
    EXPECT_TRUE(mi.IsReady());

    // Asked with handle 0 before and after the request, so the change away from None is due to
    // that request.
    EXPECT_EQ(das.GetRequestedActionResult(0, code, value, false), C::eActionResultNone);
    const unsigned int handle = mi.RequestAction(C::eActionSelectSlot, 64514, 0);
    EXPECT_NE(handle, 0u);
    EXPECT_NE(das.GetRequestedActionResult(0, code, value, false), C::eActionResultNone)
        << "the machine holds the action requested through the interface";
    EXPECT_EQ(mi.GetRequestedActionResult(handle, code, value, false),
              das.GetRequestedActionResult(handle, code, value, false));
}

// The command-server thread and the main thread both use the latch.
TEST(MachineInterfaceThreadsTest, LatchIsSharedSafely)
{
    SettableMachine machine;
    MachineInterface mi(machine);
    // All that the query reads is set before the thread starts and then left alone, so only the
    // latch changes during the overlap.
    machine.connected = true;
    machine.statusValid = true;
    machine.SetStatusCounter(1);

    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::thread server([&] {
        while (!stop) {
            (void)mi.IsReady();
            // Counts this thread's queries only, so the loop below waits for real progress here.
            ++queries;
        }
    });
    // Reset and query on this side until both sides have overlapped for a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline keeps the test from hanging if the server thread stalls, and the count check
    // below then fails.
    while (queries < 5000 && std::chrono::steady_clock::now() < deadline) {
        mi.ResetReady();
        (void)mi.IsReady();
    }
    // No fatal assertion may come before the join, since leaving the test with a joinable thread
    // would terminate the process.
    stop = true;
    server.join();
    EXPECT_GE(queries.load(), 5000);
    EXPECT_TRUE(mi.IsReady()) << "still connected with counted status data";
}

}  // namespace
