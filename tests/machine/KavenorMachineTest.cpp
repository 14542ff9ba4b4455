/*
 * Drives a simulated power source through the machine object and checks what its callers see:
 * connection, status data, slot actions, mode changes and actuator flags. The fixture owns a fake
 * clock, and time passes just when a test advances it and calls Update, so limits can be checked
 * to the millisecond. An AutomationMachineTrellan sits on top of the same machine object, so flags
 * set through one can be read through the other. Most actions need the link up first, which is
 * what Connect is for. The last test leaves the fake clock aside and runs against real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/machine/AutomationMachineTrellan.h"
#include "platform/machine/KavenorMachineTrellanDas.h"
#include "tests/machine/FakeClock.h"

namespace {

using namespace KavenorApi;
using C = KavenorMachineCommon;
using AutomationApi::AutomationMachineTrellan;

class MachineTest : public testing::Test {
protected:
    // Steps one millisecond at a time instead of jumping, so the machine object gets an update at
    // each moment and a limit is met exactly.
    void Run(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            clock.Advance(1);
            das.Update(true);
        }
    }
    void Connect()
    {
        // 600 ms leaves a margin over the 500 ms that the default configuration needs to connect.
        Run(600);
        ASSERT_TRUE(das.IsMachineConnected());
    }

    // The declaration order matters: das is built from clock and config, and automation refers to
    // das. The clock function also holds a pointer to this object, so clock has to outlive das.
    FakeClock clock;
    SimConfig config;  // connects after 500 ms
    KavenorMachineTrellanDas das{C::eSystemMonitorAutomation, true, 1, config, clock.Clock()};
    AutomationMachineTrellan automation{das};
};

TEST_F(MachineTest, MirrorsTheSimulatedPowerSource)
{
    // Stops one millisecond short of connecting; the single step further down then has to complete
    // it.
    Run(499);
    EXPECT_FALSE(das.IsMachineConnected());
    EXPECT_EQ(das.update_counters[C::eDataKindStatus], 0u);
    EXPECT_EQ(das.update_counters[C::eDataKindSummary], 0u);
    EXPECT_FALSE(das.IsDataValid(C::eDataKindStatus));
    EXPECT_EQ(das.GetActiveSlot(), 0u);
    EXPECT_EQ(das.GetSystemMode(true), C::eSystemModeUnknown);
    KavenorMachineStatus status;
    EXPECT_FALSE(das.GetMachineStatus(status));

    Run(1);
    ASSERT_TRUE(das.IsMachineConnected());
    EXPECT_EQ(das.GetSystemMode(true), C::eSystemModeNormal);
    EXPECT_FALSE(das.IsMachineBusy(true));
    // Slot ids lie 64512 above the memory number, so 64513 is memory 1. The status below reports
    // the same slot as plain 1.
    EXPECT_EQ(das.GetActiveSlot(), 64513u);
    EXPECT_TRUE(das.IsDataValid(C::eDataKindStatus));
    EXPECT_TRUE(das.IsDataValid(C::eDataKindSummary));
    EXPECT_FALSE(das.IsDataValid(static_cast<C::DataKindEnum>(2)));

    Run(1000);
    ASSERT_TRUE(das.GetMachineStatus(status));
    // The two counters can be compared because the clock stands still between the copy and this
    // read.
    EXPECT_EQ(status.update_counter, das.update_counters[C::eDataKindStatus].load());
    EXPECT_EQ(status.int_values[KavenorMachineStatus::kIntActiveSlot], 1u);
    // The summary counter still reads 1 a full second after connecting.
    EXPECT_EQ(das.update_counters[C::eDataKindSummary], 1u);

    KavenorMachineInfo info;
    EXPECT_TRUE(das.GetMachineInfo(info, 1));
    EXPECT_STREQ(info.program_set, config.info.program_set);
    EXPECT_FALSE(das.GetMachineInfo(info, 2)) << "only page 1 exists";
    KavenorMachinePartList parts;
    EXPECT_TRUE(das.GetPartList(parts));
    EXPECT_EQ(parts.entry_count, config.parts.entry_count);

    // Update(false) leaves the link alone.
    const uint32_t counter = das.update_counters[C::eDataKindStatus];
    // Time moves on for 200 ms, so an unchanged counter comes from the false argument and not from
    // a stopped clock.
    for (int i = 0; i < 200; ++i) {
        clock.Advance(1);
        das.Update(false);
    }
    EXPECT_EQ(das.update_counters[C::eDataKindStatus], counter);
}

TEST_F(MachineTest, StartUpSettingsAndFlagsAreKept)
{
    // What main does right after constructing the machine object.
    das.action_timeout_ms = 3000;
    das.link_timeout_ms = 3000;
    das.keep_alive = true;
    const unsigned short flags = das.GetSystemControlFlags(C::eSystemControlFlagSetAccess, true);
    // Clears bit 2 and sets bit 3, leaving other bits alone. The final check for exactly 0x0008
    // therefore also requires that no other bit was set at the start.
    das.SetSystemControlFlags((flags & ~0x0004) | 0x0008, C::eSystemControlFlagSetAccess);
    das.requested_mode = C::eSystemModeService;

    Connect();
    // Connecting and the time after it must not overwrite what was set while the link was still
    // down.
    Run(2000);
    EXPECT_EQ(das.action_timeout_ms, 3000u);
    EXPECT_EQ(das.link_timeout_ms, 3000u);
    EXPECT_TRUE(das.keep_alive);
    EXPECT_EQ(das.requested_mode, C::eSystemModeService);
    EXPECT_EQ(das.GetSystemControlFlags(C::eSystemControlFlagSetAccess, false), 0x0008);
}

// Polls a handle every 3 ms until it has finished, then releases it twice
// (the command server's memory change); returns the result before release.
C::ActionResultEnum Poll(KavenorMachineTrellanDas& das, FakeClock& clock, unsigned int handle,
                         unsigned int& code, unsigned int& value)
{
    C::ActionResultEnum result = C::eActionResultNone;
    // 334 polls of 3 ms bound the wait to about one second of fake time. An action that never
    // finishes returns its last result, and the caller's check then fails.
    for (int polls = 0; polls < 334; ++polls) {
        result = das.GetRequestedActionResult(handle, code, value, false);
        // Relies on the enum order: results from eActionResultDone upwards, eActionResultData
        // among them, count as finished.
        if (result >= C::eActionResultDone) break;
        for (int i = 0; i < 3; ++i) {
            clock.Advance(1);
            das.Update(true);
        }
    }
    // Separate variables keep the release calls from overwriting the code and value returned to
    // the caller.
    unsigned int c = 0, v = 0;
    das.GetRequestedActionResult(handle, c, v, true);
    // The first call with true frees the handle, so asking a second time must find nothing.
    EXPECT_EQ(das.GetRequestedActionResult(handle, c, v, true), C::eActionResultNone) << "not released";
    return result;
}

TEST_F(MachineTest, SlotActionsThroughTheMachineObject)
{
    // Starting at 99 makes the later check for 0 meaningful: the call must have written the code
    // itself.
    unsigned int code = 99, value = 99;
    // A handle of 0 means the request was refused, which is why accepted requests are checked for
    // a non-zero handle.
    EXPECT_EQ(das.RequestAction(C::eActionSelectSlot, 64514, 0), 0u) << "accepted while not connected";
    EXPECT_EQ(das.GetRequestedActionResult(0, code, value, false), C::eActionResultNone);
    EXPECT_EQ(code, 0u);
    Connect();

    // Memory change.
    const unsigned int select = das.RequestAction(C::eActionSelectSlot, 64515, 0);
    ASSERT_NE(select, 0u);
    EXPECT_EQ(Poll(das, clock, select, code, value), C::eActionResultDone);
    EXPECT_EQ(das.GetActiveSlot(), 64515u);
    KavenorMachineStatus status;
    ASSERT_TRUE(das.GetMachineStatus(status));
    EXPECT_EQ(status.int_values[KavenorMachineStatus::kIntActiveSlot], 3u);

    // Write and read back, answered through GetSlotCount / GetConstSlot.
    KavenorMachineSlotList list;
    list.slots.resize(1);
    list.slots[0].slot_id = 64515;
    ASSERT_TRUE(list.slots[0].AddField({1542, 533, 244, 100}));
    ASSERT_TRUE(list.slots[0].AddField({2365, 1023, 0, 0}));
    const unsigned int write = das.RequestAction(C::eActionSlotList, list);
    ASSERT_NE(write, 0u);
    // A slot list ends with Data instead of Done, which tells the caller that an answer is waiting
    // to be read.
    EXPECT_EQ(Poll(das, clock, write, code, value), C::eActionResultData);
    ASSERT_EQ(das.GetSlotCount(), 1u);
    const KavenorMachineSlot answer = das.GetConstSlot(0, true);
    EXPECT_EQ(answer.slot_id, 64515u);
    ASSERT_EQ(answer.field_count, 2u);
    EXPECT_EQ(answer.fields[0].value, 244);
    // The answer is no echo of the request: 49157 is none of the numbers written for token 2365.
    EXPECT_EQ(answer.fields[1].value, 49157) << "English units";

    // The memory slot itself, with every field.
    const KavenorMachineSlot memory = das.GetConstSlot(2, false);
    // With false the index counts memory slots from zero, so index 2 is slot 64515; with true it
    // counts entries of the last answer.
    EXPECT_EQ(memory.slot_id, 64515u);
    bool voltageFound = false;
    // The field is searched by token because a memory slot holds more fields than were written, so
    // its position is not assumed.
    for (uint32_t i = 0; i < memory.field_count; ++i) {
        voltageFound = voltageFound || (memory.fields[i].token == 1542 && memory.fields[i].value == 244);
    }
    EXPECT_TRUE(voltageFound);
    // An index past the end gives an empty slot, both for memory and, on the next line, for the
    // one-entry answer.
    EXPECT_EQ(das.GetConstSlot(8, false).field_count, 0u);
    EXPECT_EQ(das.GetConstSlot(1, true).field_count, 0u);

    // An action paired with the wrong arguments is refused.
    EXPECT_EQ(das.RequestAction(C::eActionSlotList, 64513, 0), 0u);
    EXPECT_EQ(das.RequestAction(C::eActionSelectSlot, list), 0u);
    EXPECT_EQ(das.RequestAction(C::eActionNone, 64513, 0), 0u);

    KavenorMachineProgramList programs;
    ASSERT_TRUE(das.GetProgramList(programs, 0));
    EXPECT_EQ(programs.record_count, config.programs.size());
}

TEST_F(MachineTest, ServiceModeIsReachedAfterABusyPeriodAndLeftTheSameWay)
{
    Connect();
    const int busyMs = static_cast<int>(config.modeSwitchTime.count());
    // The contactor is switched on first so that the check after the loop can show that the mode
    // change dropped it.
    ASSERT_TRUE(automation.SetActuatorFlags(AutomationMachineTrellan::kContactor));
    struct Step {
        C::SystemModeEnum requested, reached;
    } steps[] = {{C::eSystemModeService, C::eSystemModeService}, {C::eSystemModeNormal, C::eSystemModeNormal}};
    for (const Step& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.requested));
        const C::SystemModeEnum from = das.GetSystemMode(true);
        das.requested_mode = step.requested;
        // Busy is reported as soon as the mode is requested, before another Update runs.
        EXPECT_TRUE(das.IsMachineBusy(true));
        Run(busyMs - 1);
        EXPECT_TRUE(das.IsMachineBusy(true));
        // The old mode stays visible until the last millisecond of the switch; the new one appears
        // together with the end of busy.
        EXPECT_EQ(das.GetSystemMode(true), from);
        EXPECT_EQ(das.RequestAction(C::eActionSelectSlot, 64514, 0), 0u) << "an action while the mode changes";
        // The automation object reports itself disconnected while the mode changes, although the
        // link is still up.
        EXPECT_FALSE(automation.IsConnected());
        Run(1);
        EXPECT_FALSE(das.IsMachineBusy(true));
        EXPECT_EQ(das.GetSystemMode(true), step.reached);
        Run(100);
        EXPECT_EQ(das.GetSystemMode(false), step.reached);
    }
    EXPECT_TRUE(automation.IsConnected());
    EXPECT_EQ(das.GetActuatorFlags(), 0) << "output stayed on through service mode";

    // In service mode: no actions, no actuator flags; a lost link reads unknown.
    das.requested_mode = C::eSystemModeService;
    Run(busyMs + 1);
    ASSERT_EQ(das.GetSystemMode(true), C::eSystemModeService);
    EXPECT_EQ(das.RequestAction(C::eActionSelectSlot, 64514, 0), 0u);
    EXPECT_FALSE(das.SetActuatorFlags(AutomationMachineTrellan::kGas));
    // The lambda is called on the spot to build a control with just the link state changed. The
    // effect shows at once, without running the clock.
    das.Simulation().ApplyControl([] {
        SimControl c;
        c.connected = false;
        return c;
    }());
    EXPECT_EQ(das.GetSystemMode(true), C::eSystemModeUnknown);
    EXPECT_FALSE(das.IsMachineBusy(true));
}

TEST_F(MachineTest, AutomationObjectReflectsTheMachine)
{
    automation.Update();
    EXPECT_FALSE(automation.IsConnected());
    EXPECT_FALSE(automation.SetActuatorFlags(AutomationMachineTrellan::kContactor));
    // The refused flags must not be remembered, or they could reach the machine once it connects.
    EXPECT_EQ(automation.GetActuatorFlags(), 0);

    Connect();
    automation.Update();
    EXPECT_TRUE(automation.IsConnected());
    const unsigned short flags = AutomationMachineTrellan::kContactor | AutomationMachineTrellan::kWireFeedForward;
    EXPECT_TRUE(automation.SetActuatorFlags(flags));
    // The return value says whether something changed. Repeating the same flags gives false, yet
    // they stay set, so false alone does not mean an error.
    EXPECT_FALSE(automation.SetActuatorFlags(flags));
    EXPECT_EQ(automation.GetActuatorFlags(), flags);
    EXPECT_EQ(das.GetActuatorFlags(), flags);

    // The status needs some updates before it reports the arc that follows from contactor and wire
    // feed.
    Run(40);
    KavenorMachineStatus status;
    ASSERT_TRUE(das.GetMachineStatus(status));
    EXPECT_TRUE(status.flags & KavenorMachineStatus::kFlagArcDetect);

    EXPECT_EQ(automation.GetAutomationType(), AutomationApi::eAutomationTypeNone);
    automation.SetAutomationType(AutomationApi::eAutomationTypeRobot);
    EXPECT_EQ(automation.GetAutomationType(), AutomationApi::eAutomationTypeRobot);
}

TEST(MachineSlot, AddFieldStopsWhenFull)
{
    KavenorMachineSlot slot;
    for (std::size_t i = 0; i < KavenorMachineSlot::kMaxFields; ++i) {
        // Each token equals its index, so the check of the last field can show that the refused
        // 9999 did not overwrite it.
        ASSERT_TRUE(slot.AddField({static_cast<uint16_t>(i), 1, 2, 3}));
    }
    EXPECT_FALSE(slot.AddField({9999, 0, 0, 0}));
    EXPECT_EQ(slot.field_count, KavenorMachineSlot::kMaxFields);
    EXPECT_EQ(slot.fields[KavenorMachineSlot::kMaxFields - 1].token, KavenorMachineSlot::kMaxFields - 1);
    slot.Clear();
    EXPECT_EQ(slot.field_count, 0u);
    // Clearing makes a full slot usable again.
    EXPECT_TRUE(slot.AddField({1, 0, 0, 0}));
}

// The constructor main uses runs on the real steady clock.
TEST(MachineDefaults, DaemonConstructorConnectsOnTheRealClock)
{
    KavenorMachineTrellanDas das(C::eSystemMonitorAutomation, true, 1);
    // The deadline is there so that a link that never comes up ends in a failed check and not in
    // an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!das.IsMachineConnected() && std::chrono::steady_clock::now() < deadline) {
        das.Update(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(das.IsMachineConnected());
}

}  // namespace
