/*
 * Moves a simulated power source through time by hand and checks what a caller can read from it:
 * link state, status records, machine summary, control flags and action results. Each test sets
 * config first, then Start or Connect builds a new source from it, and after that the clock is
 * advanced and Update called. Later changes go in through the setters, the action requests or
 * ApplyControl. Loops over cases build a new source per case, but the fixture's clock runs on and
 * config keeps its earlier changes unless it is reset. Record counters are mostly compared with a
 * value read just before, because periodic records also move them.
 */
#include "platform/machine/SimPowerSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "tests/machine/SimHarness.h"
#include "util/WakeUp.h"

namespace {

using namespace SimTest;
using S = KavenorMachineStatus;
using std::chrono::milliseconds;

constexpr uint16_t kContactor = SimPowerSource::kContactor;

using SimPowerSourceTest = SimFixture;

TEST_F(SimPowerSourceTest, ConnectsOnlyOnceTheDelayHasPassed)
{
    // With a delay of 500 the source must still be silent at 499 ms and be up at 500 ms. A delay
    // of 0 has no moment before it, so that case goes straight to the first Update, which has to
    // connect.
    for (int delay : {0, 1, 500, 2000}) {
        SCOPED_TRACE(delay);
        config.connectDelay = milliseconds(delay);
        Start();
        if (delay > 0) {
            clock.Advance(delay - 1);
            sim->Update();
            EXPECT_FALSE(sim->IsConnected());
            EXPECT_FALSE(sim->IsDataValid(C::eDataKindStatus));
            EXPECT_FALSE(sim->IsDataValid(C::eDataKindSummary));
            S s;
            EXPECT_FALSE(sim->GetStatus(s));
            KavenorMachineInfo info;
            EXPECT_FALSE(sim->GetInfo(info));
            EXPECT_EQ(sim->ActiveSlot(), 0);
            // Flags set without a link are refused and not remembered: the readback stays 0.
            EXPECT_FALSE(sim->SetActuatorFlags(kContactor));
            EXPECT_EQ(sim->GetActuatorFlags(), 0);
            clock.Advance(1);
        }
        sim->Update();
        EXPECT_TRUE(sim->IsConnected());
        EXPECT_TRUE(sim->IsDataValid(C::eDataKindStatus));
        EXPECT_TRUE(sim->IsDataValid(C::eDataKindSummary));
        // The Update that brings the link up also produces the first status record, so no caller
        // sees a connection without data unless neverReady is set.
        EXPECT_EQ(StatusCounter(), 1u);
        const S s = Status();
        EXPECT_EQ(s.update_counter, 1u);
        EXPECT_TRUE(s.flags & S::kFlagValid);
        EXPECT_EQ(sim->ActiveSlot(), 1);
    }
}

TEST_F(SimPowerSourceTest, StatusCounterMovesAtTheProducedRateNotOnEveryUpdate)
{
    struct Case {
        int periodMs;
        uint32_t perSecond;
    } cases[] = {{40, 25}, {10, 100}, {1000, 1}};
    // Each period gets a new source, whose connection record starts the period being measured.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.periodMs);
        config.statusPeriod = milliseconds(c.periodMs);
        Connect();
        const uint32_t first = StatusCounter();

        for (int i = 0; i < 100; ++i) sim->Update();
        EXPECT_EQ(StatusCounter(), first) << "a record for an Update without time passing";

        // Probes both sides of the boundary: for a period of 40 there is no new record at 39 ms
        // and exactly one at 40 ms.
        Run(c.periodMs - 1);
        EXPECT_EQ(StatusCounter(), first);
        Run(1);
        EXPECT_EQ(StatusCounter(), first + 1);
        // Fills up to one full second since the connection: 39 + 1 + 960 ms for a period of 40,
        // which makes 25 records. For a period of 1000 nothing is left to run and the count stays
        // at one.
        Run(1000 - c.periodMs);
        EXPECT_EQ(StatusCounter(), first + c.perSecond);
        EXPECT_EQ(Status().update_counter, StatusCounter());

        // A caller that stalls gets one fresh record, not a burst of them.
        clock.Advance(10 * c.periodMs);
        // After a jump of 400 ms at a period of 40, ten periods have gone by but one record is
        // made. The second Update at the same time must not catch up on the other nine.
        sim->Update();
        sim->Update();
        EXPECT_EQ(StatusCounter(), first + c.perSecond + 1);
    }
}

TEST_F(SimPowerSourceTest, MachineSummaryBecomesValidOnce)
{
    std::strcpy(config.info.firmware_part, "FW-1");
    // The marker for a missing value has to come through as it is, not be replaced by a built-in
    // default.
    config.info.amps_class = KavenorMachineInfo::kNotAvailable;
    config.parts.entry_count = 40;
    // An entry far down the list shows that more than the first few parts are carried over.
    config.parts.entries[31] = {777, 0x0020, KavenorMachinePartList::kPartTypeWireFeeder};
    Connect();
    EXPECT_EQ(sim->Counter(C::eDataKindSummary), 1u);
    // Time alone must not move the summary counter, unlike the status counter. It moves again on a
    // new connection, as the disconnect test shows.
    Run(3000);
    EXPECT_EQ(sim->Counter(C::eDataKindSummary), 1u);
    EXPECT_TRUE(sim->IsDataValid(C::eDataKindSummary));

    KavenorMachineInfo info;
    ASSERT_TRUE(sim->GetInfo(info));
    EXPECT_STREQ(info.firmware_part, "FW-1");
    EXPECT_EQ(info.amps_class, KavenorMachineInfo::kNotAvailable);
    EXPECT_EQ(info.max_output_current, config.info.max_output_current);
    KavenorMachinePartList parts;
    ASSERT_TRUE(sim->GetParts(parts));
    EXPECT_EQ(parts.entry_count, 40u);
    EXPECT_EQ(parts.entries[31].part_number, 777u);
    EXPECT_EQ(parts.entries[31].part_type, KavenorMachinePartList::kPartTypeWireFeeder);
}

TEST_F(SimPowerSourceTest, BuiltInSummaryNamesEveryBoardType)
{
    const KavenorMachinePartList parts = SimConfig::DefaultParts();
    for (uint16_t type : {KavenorMachinePartList::kPartTypeWeldControl, KavenorMachinePartList::kPartTypeWireFeeder,
                          KavenorMachinePartList::kPartTypeUserInterface,
                          KavenorMachinePartList::kPartTypeCoprocessor}) {
        SCOPED_TRACE(type);
        bool found = false;
        for (uint32_t i = 0; i < parts.entry_count; ++i) {
            // Position in the list does not matter, but an entry counts only if its part number is
            // not zero, so an empty entry with the right type does not pass.
            found = found || (parts.entries[i].part_type == type && parts.entries[i].part_number != 0);
        }
        EXPECT_TRUE(found);
    }
    const KavenorMachineInfo info = SimConfig::DefaultInfo();
    EXPECT_GT(std::strlen(info.firmware_part), 0u);
    EXPECT_NE(info.amps_class, KavenorMachineInfo::kNotAvailable);
}

// The return value of SetActuatorFlags tells whether something was sent, not whether the flags are
// in force: false comes back for unchanged flags as well as for a missing link.
TEST_F(SimPowerSourceTest, ActuatorFlagsRoundTripAndReportWhetherSent)
{
    Connect();
    EXPECT_TRUE(sim->SetActuatorFlags(0x4908));
    EXPECT_EQ(sim->GetActuatorFlags(), 0x4908);
    EXPECT_FALSE(sim->SetActuatorFlags(0x4908)) << "unchanged flags are not sent again";
    // The new flags replace the old ones and are not merged with them: 0x0100 after 0x4908 reads
    // back as 0x0100.
    EXPECT_TRUE(sim->SetActuatorFlags(0x0100));
    EXPECT_EQ(sim->GetActuatorFlags(), 0x0100);
    EXPECT_TRUE(sim->SetActuatorFlags(0));
    EXPECT_EQ(sim->GetActuatorFlags(), 0);
}

TEST_F(SimPowerSourceTest, ContactorBringsArcDetectAfterItsDelayAndWireSpeedAtOnce)
{
    Connect();
    Run(5);
    const double preset = Status().real_values[S::kRealPresetWireSpeed];
    ASSERT_GT(preset, 0.0);

    ASSERT_TRUE(sim->SetActuatorFlags(kContactor));
    uint32_t before = StatusCounter();
    // The clock has not moved since the last Update in Run, which already made any periodic record
    // that was due. One more record can therefore come only from the contactor change.
    sim->Update();
    EXPECT_EQ(StatusCounter(), before + 1) << "no prompt record after the contactor came on";
    EXPECT_EQ(Status().real_values[S::kRealActualWireSpeed], preset);
    EXPECT_FALSE(Status().flags & S::kFlagArcDetect);

    Run(29);
    EXPECT_FALSE(Status().flags & S::kFlagArcDetect);
    // Read again because periodic records may have been made during the 29 ms. The next step must
    // add exactly one.
    before = StatusCounter();
    Run(1);
    EXPECT_EQ(StatusCounter(), before + 1) << "arc detect waited for the status period";
    EXPECT_TRUE(Status().flags & S::kFlagArcDetect);
    EXPECT_TRUE(Status().flags & S::kFlagValid);
    EXPECT_EQ(Status().real_values[S::kRealActualWireSpeed], preset);

    ASSERT_TRUE(sim->SetActuatorFlags(0));
    // Switching off has no delay: arc detect and the actual wire speed drop in the same Update.
    sim->Update();
    EXPECT_FALSE(Status().flags & S::kFlagArcDetect);
    EXPECT_EQ(Status().real_values[S::kRealActualWireSpeed], 0.0);
}

TEST_F(SimPowerSourceTest, ArcDetectNeedsTheContactorHeldForTheDelay)
{
    struct Case {
        const char* name;
        int delayMs;
        uint16_t flags;
        int heldMs;
        bool error;
        bool arc;
    } cases[] = {
        {"released one ms early", 30, kContactor, 29, false, false},
        {"held for the delay", 30, kContactor, 30, false, true},
        {"short delay", 5, kContactor | 0x0100, 50, false, true},
        {"gas and wire only", 30, 0x0100 | 0x0800 | 0x4000, 200, false, false},
        {"error indication", 30, kContactor, 200, true, false},
    };
    // The first two cases differ by one millisecond around the delay of 30. The others show that
    // the delay is taken from config, that flags without the contactor bring no arc, and that the
    // error indication holds the arc back however long the contactor is on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.arcDetectDelay = milliseconds(c.delayMs);
        config.error = c.error;
        Connect();
        ASSERT_TRUE(sim->SetActuatorFlags(c.flags)) << "the error indication blocks nothing by itself";
        bool arcSeen = false;
        for (int t = 0; t < c.heldMs; ++t) {
            clock.Advance(1);
            sim->Update();
            // Latched at every millisecond, because a short arc would be gone again by the time
            // the loop ends.
            arcSeen = arcSeen || (Status().flags & S::kFlagArcDetect);
            if (c.error) {
                EXPECT_EQ(Status().real_values[S::kRealActualWireSpeed], 0.0) << "wire fed in error";
            }
        }
        sim->SetActuatorFlags(0);
        // Goes on well past the delay after the release. A contactor held for 29 ms must not bring
        // an arc at 30 ms from a delay that was left running.
        Run(100);
        arcSeen = arcSeen || (Status().flags & S::kFlagArcDetect);
        EXPECT_EQ(arcSeen, c.arc);
        EXPECT_FALSE(Status().flags & S::kFlagArcDetect);
    }
}

TEST_F(SimPowerSourceTest, StatusRecordCarriesTheActiveSlotAndItsProgram)
{
    struct Case {
        uint16_t processCode, processMode;
        uint32_t family;
    } cases[] = {{4360, 49284, 10}, {4360, 49493, 10}, {4367, 0, 14}, {4361, 0, 11}, {4370, 0, 15}, {4999, 0, 0}};
    // The process code alone picks the family: both rows with 4360 give 10 although their modes
    // differ, and the mode is passed on unchanged. A code without a family, 4999, reports 0 and
    // the record stays valid.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processCode);
        config.activeSlot = 3;
        // Slots are numbered from 1 and stored from 0, so slot 3 is at index 2. The last member is
        // false to keep the synergic flag out of the exact comparison of the flags below.
        config.slots[2].program = {c.processCode, c.processMode, 6000, 45, 120, false};
        Connect();
        const S s = Status();
        EXPECT_EQ(s.int_values[S::kIntActiveSlot], 3u);
        EXPECT_EQ(s.int_values[S::kIntProcess], c.family);
        EXPECT_EQ(s.int_values[S::kIntProcessMode], c.processMode);
        EXPECT_EQ(s.int_values[S::kIntWireType], 6000u);
        EXPECT_EQ(s.int_values[S::kIntGas], 120u);
        EXPECT_EQ(s.int_values[S::kIntErrorCode], 0u);
        EXPECT_EQ(s.flags, S::kFlagValid) << "synergic, error or arc detect set without a cause";
    }
    // Drops the slot and program set in the loop, so that the built-in ones are what is read.
    config = SimConfig();
    Connect();
    EXPECT_TRUE(Status().flags & S::kFlagSynergic) << "the built-in program is synergic";
}

TEST_F(SimPowerSourceTest, ActiveSlotOutOfRangeFallsBackToSlotOne)
{
    // 0 and 9 are the nearest values outside 1 to 8. A bad slot in the configuration is replaced
    // by slot 1, while a JSON command with the same value is refused.
    for (uint8_t slot : {0, 9}) {
        config.activeSlot = slot;
        Connect();
        EXPECT_EQ(sim->ActiveSlot(), 1);
    }
}

// Readers truncate toward zero: tenths(R) = trunc(R * 10), real(R) = trunc(R).
// Every slot value must come back exactly, and sit half a step away from the
// next integer toward zero, so a reader's rounding error cannot turn 23 into 22.
::testing::AssertionResult TruncatesTo(double scaled, int expected)
{
    // The half step points away from zero, so the margin is negative for negative values: -100.5
    // for an expected -100 gives -0.5. For an expected 0 either sign truncates correctly.
    const double margin = scaled - expected;
    // A window around 0.5 is used because scaling by 10 or 1000 in floating point need not give
    // exactly one half.
    if (static_cast<int>(scaled) == expected && std::fabs(margin) > 0.4 && std::fabs(margin) < 0.6) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << scaled << " does not truncate safely to " << expected;
}

TEST_F(SimPowerSourceTest, PresetsSurviveTheReadersTruncation)
{
    for (int v = 0; v <= 1500; ++v) {
        SCOPED_TRACE(v);
        // Starts from a plain slot each time, so nothing from the default program or the previous
        // value takes part.
        config.slots[0] = SimSlot{};
        config.slots[0].wireSpeed = static_cast<uint16_t>(v);
        config.slots[0].voltage = static_cast<uint16_t>(v);
        config.slots[0].arcLength = static_cast<uint16_t>(v);
        config.slots[0].arcControl = static_cast<uint16_t>(v);
        config.slots[0].program.wireSize = static_cast<uint16_t>(v);
        Connect();
        const S s = Status();
        ASSERT_TRUE(TruncatesTo(s.real_values[S::kRealPresetVoltage] * 10, v));
        ASSERT_TRUE(TruncatesTo(s.real_values[S::kRealPresetWireSpeed], v));
        // Integer division fixes the step before the offset is taken off: 499 gives 99 - 100 = -1,
        // while 500 to 504 all give 0. The range runs from -100 at 0 to 200 at 1500.
        ASSERT_TRUE(TruncatesTo(s.real_values[S::kRealArcLength] * 10, v / 5 - 100));
        // The same with steps of 20: 0 gives -25, 499 gives 24 - 25 = -1, 500 gives 0 and 1500
        // gives 50.
        ASSERT_TRUE(TruncatesTo(s.real_values[S::kRealArcControl], v / 20 - 25));
        ASSERT_TRUE(TruncatesTo(s.real_values[S::kRealWireSize] * 1000, v));
        // The half step belongs to presets only. With the contactor off the actual wire speed is
        // exactly zero.
        ASSERT_EQ(s.real_values[S::kRealActualWireSpeed], 0.0);
    }
}

TEST_F(SimPowerSourceTest, SystemControlFlagsPerSetWorkBeforeTheLinkIsUp)
{
    Start();
    ASSERT_FALSE(sim->IsConnected());
    // The daemon's start-up: panel access off, remote access on.
    const uint16_t access = sim->GetControlFlags(C::eSystemControlFlagSetAccess);
    EXPECT_EQ(access, C::kSystemControlPanelAccess);
    const uint16_t wanted = (access & ~C::kSystemControlPanelAccess) | C::kSystemControlRemoteAccess;
    EXPECT_TRUE(sim->SetControlFlags(C::eSystemControlFlagSetAccess, wanted));
    EXPECT_EQ(sim->GetControlFlags(C::eSystemControlFlagSetAccess), C::kSystemControlRemoteAccess);
    EXPECT_EQ(sim->GetControlFlags(C::eSystemControlFlagSetOptions), 0) << "sets are not independent";

    EXPECT_TRUE(sim->SetControlFlags(C::eSystemControlFlagSetOptions, 0xA5A5));
    // The count is the first value past the last set. Such a set is refused on writing and reads
    // as 0, and the checks at the end show that the two real sets were not touched.
    const auto unknown = static_cast<C::SystemControlFlagSetEnum>(C::kSystemControlFlagSetCount);
    EXPECT_FALSE(sim->SetControlFlags(unknown, 0xFFFF));
    EXPECT_EQ(sim->GetControlFlags(unknown), 0);

    // Coming up must not reset the flags, since they were written before there was a link.
    clock.Advance(config.connectDelay.count());
    sim->Update();
    ASSERT_TRUE(sim->IsConnected());
    EXPECT_EQ(sim->GetControlFlags(C::eSystemControlFlagSetAccess), C::kSystemControlRemoteAccess);
    EXPECT_EQ(sim->GetControlFlags(C::eSystemControlFlagSetOptions), 0xA5A5);
}

// Builds a command in which only the members touched by the callback are given. ApplyControl
// leaves the state behind the others alone, which lets a test change one thing at a time.
SimControl Control(void (*set)(SimControl&))
{
    SimControl c;
    set(c);
    return c;
}

TEST_F(SimPowerSourceTest, DisconnectDropsEverythingUntilReconnectedAfterTheDelay)
{
    Connect();
    Run(100);
    ASSERT_TRUE(sim->SetActuatorFlags(kContactor));
    Run(50);
    ASSERT_TRUE(Status().flags & S::kFlagArcDetect);
    // Left unfinished on purpose, so that the link drops in the middle of an action.
    const uint32_t handle = sim->RequestSelectSlot(SlotId(3));
    ASSERT_NE(handle, 0u);
    const uint32_t countedBefore = StatusCounter();

    // The checks that follow run without an Update: the disconnect takes effect within
    // ApplyControl itself.
    sim->ApplyControl(Control([](SimControl& c) { c.connected = false; }));
    EXPECT_FALSE(sim->IsConnected());
    EXPECT_FALSE(sim->IsDataValid(C::eDataKindStatus));
    EXPECT_FALSE(sim->IsDataValid(C::eDataKindSummary));
    S s;
    EXPECT_FALSE(sim->GetStatus(s));
    EXPECT_EQ(sim->ActiveSlot(), 0);
    EXPECT_EQ(sim->GetActuatorFlags(), 0) << "output stays on without a link";
    EXPECT_FALSE(sim->SetActuatorFlags(kContactor));
    EXPECT_EQ(sim->RequestSlotList(List(SlotId(1), {Read(SimToken::kVoltage)})), 0u);
    uint32_t code = 0, value = 0;
    // Polled without releasing, so the failed result is still held when the link comes back.
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, false), C::eActionResultFailed);
    EXPECT_EQ(code, C::eActionErrorLinkLost);

    Run(5000);
    EXPECT_FALSE(sim->IsConnected()) << "came back without being asked";
    EXPECT_EQ(StatusCounter(), countedBefore);

    sim->ApplyControl(Control([](SimControl& c) { c.connected = true; }));
    // The full connection delay is served again, counted from the command and not from the first
    // connection.
    Run(static_cast<int>(config.connectDelay.count()) - 1);
    EXPECT_FALSE(sim->IsConnected());
    Run(1);
    ASSERT_TRUE(sim->IsConnected());
    EXPECT_EQ(sim->Counter(C::eDataKindSummary), 2u) << "the summary counter moves on each connection";
    EXPECT_GT(StatusCounter(), countedBefore) << "counters go on across a reconnection";
    EXPECT_EQ(Status().update_counter, StatusCounter());
    EXPECT_FALSE(Status().flags & S::kFlagArcDetect);
    EXPECT_EQ(sim->ActiveSlot(), 1) << "the lost select was carried out";
    // Handle 0 still reaches the failed action here, and passing true releases it. The select on
    // the next line can then be accepted.
    EXPECT_EQ(sim->ActionResultOf(0, code, value, true), C::eActionResultFailed) << "held until released";
    EXPECT_NE(sim->RequestSelectSlot(SlotId(3)), 0u);
}

TEST_F(SimPowerSourceTest, NeverReadyKeepsTheLinkUpWithoutStatusData)
{
    config.neverReady = true;
    Connect();
    Run(3000);
    EXPECT_TRUE(sim->IsConnected());
    EXPECT_TRUE(sim->IsDataValid(C::eDataKindSummary));
    EXPECT_FALSE(sim->IsDataValid(C::eDataKindStatus));
    EXPECT_EQ(StatusCounter(), 0u);
    S s;
    EXPECT_FALSE(sim->GetStatus(s));

    sim->ApplyControl(Control([](SimControl& c) { c.neverReady = false; }));
    // No time passes before this Update, so the record comes from the change itself and not from
    // the status period.
    sim->Update();
    EXPECT_TRUE(sim->IsDataValid(C::eDataKindStatus));
    EXPECT_EQ(StatusCounter(), 1u) << "no prompt record once ready";
    Run(1000);
    const uint32_t counted = StatusCounter();
    EXPECT_GE(counted, 25u);

    sim->ApplyControl(Control([](SimControl& c) { c.neverReady = true; }));
    // Going back to never ready also withdraws the last record: the counter stands still and the
    // data is no longer valid, while the link stays up.
    Run(1000);
    EXPECT_EQ(StatusCounter(), counted);
    EXPECT_FALSE(sim->IsDataValid(C::eDataKindStatus));
    EXPECT_TRUE(sim->IsConnected());
}

TEST_F(SimPowerSourceTest, ErrorIndicationAndCodeComeAndGoPromptly)
{
    Connect();
    Run(100);
    ASSERT_TRUE(sim->SetActuatorFlags(kContactor));
    Run(50);
    ASSERT_TRUE(Status().flags & S::kFlagArcDetect);

    uint32_t before = StatusCounter();
    sim->ApplyControl(Control([](SimControl& c) {
        c.error = true;
        c.errorCode = 17;
    }));
    sim->Update();
    EXPECT_EQ(StatusCounter(), before + 1) << "no prompt record after the error came";
    EXPECT_TRUE(Status().flags & S::kFlagError);
    EXPECT_FALSE(Status().flags & S::kFlagArcDetect) << "arc kept in error";
    EXPECT_EQ(Status().int_values[S::kIntErrorCode], 17u);
    // The contactor flag outlives the error, which is why arc detect can return further down
    // without the flags being set again.
    EXPECT_EQ(sim->GetActuatorFlags(), kContactor) << "the error indication blocks nothing by itself";

    // The error member is not given, so the indication stays on and only the code changes from 17
    // to 23.
    sim->ApplyControl(Control([](SimControl& c) { c.errorCode = 23; }));
    Run(1);
    EXPECT_TRUE(Status().flags & S::kFlagError);
    EXPECT_EQ(Status().int_values[S::kIntErrorCode], 23u);

    sim->ApplyControl(Control([](SimControl& c) { c.error = false; }));
    Run(1);
    EXPECT_FALSE(Status().flags & S::kFlagError);
    EXPECT_EQ(Status().int_values[S::kIntErrorCode], 0u) << "clearing the indication keeps a stale code";
    // With the default delay of 30 this ends 29 ms after the command that cleared the error. The
    // next two steps end at 31 ms, which is enough whether the delay counts from the command or
    // from the Update 1 ms later.
    Run(static_cast<int>(config.arcDetectDelay.count()) - 2);
    EXPECT_FALSE(Status().flags & S::kFlagArcDetect) << "arc detect did not wait its delay after the error";
    Run(2);
    EXPECT_TRUE(Status().flags & S::kFlagArcDetect);
}

TEST_F(SimPowerSourceTest, FrontPanelSlotChangeShowsInTheNextRecord)
{
    Connect();
    Run(100);
    const uint32_t before = StatusCounter();
    sim->ApplyControl(Control([](SimControl& c) { c.activeSlot = 4; }));
    sim->Update();
    EXPECT_EQ(StatusCounter(), before + 1);
    const S s = Status();
    EXPECT_EQ(s.int_values[S::kIntActiveSlot], 4u);
    EXPECT_EQ(sim->ActiveSlot(), 4);
    // Slot 4 is at index 3, and the preset carries the half step that protects it from truncation.
    EXPECT_EQ(s.real_values[S::kRealPresetWireSpeed], config.slots[3].wireSpeed + 0.5);
    EXPECT_EQ(s.int_values[S::kIntWireType], config.slots[3].program.wireType);
}

}  // namespace

namespace {

// The main loop sleeps until NextUpdateDue unless woken: each timed step
// of the simulation is named there, and what another thread starts wakes it.
TEST_F(SimPowerSourceTest, NextUpdateDueNamesEachTimedStep)
{
    config.statusPeriod = std::chrono::seconds(10);  // far behind every other step
    Start();
    WakeUp wakeUp;
    // Has to follow Start, which creates the source that will signal it.
    sim->SetWakeUp(&wakeUp);
    const auto now = [&] { return clock.Clock()(); };
    EXPECT_EQ(sim->NextUpdateDue(), now() + config.connectDelay) << "the link coming up";

    clock.Advance(config.connectDelay.count());
    sim->Update();
    // A wait of zero seconds does not block and only tells whether a signal is pending.
    EXPECT_TRUE(wakeUp.WaitFor(std::chrono::seconds(0))) << "the connection's record is due at once";
    sim->Update();
    EXPECT_EQ(sim->NextUpdateDue(), now() + config.statusPeriod) << "the next status record";

    ASSERT_TRUE(sim->SetActuatorFlags(kContactor));
    // The earliest possible time is already past for any clock value, so a loop sleeping until
    // then does not sleep at all.
    EXPECT_EQ(sim->NextUpdateDue(), SteadyTime::min()) << "a change waits for its record";
    sim->Update();
    // Of several pending steps the earliest is named: arc detect is milliseconds away, the status
    // record up to 10 seconds.
    EXPECT_EQ(sim->NextUpdateDue(), now() + config.arcDetectDelay) << "arc detect";
    clock.Advance(config.arcDetectDelay.count());
    sim->Update();
    ASSERT_TRUE(sim->IsArcDetected());
    // The contactor goes off again so that no arc step is pending to compete with the action timed
    // below.
    ASSERT_TRUE(sim->SetActuatorFlags(0));
    sim->Update();

    // Uses up a signal left by the steps above, which is why the result is ignored. Otherwise the
    // wait after the request could succeed without the request having signalled.
    wakeUp.WaitFor(std::chrono::seconds(0));
    const uint32_t handle = sim->RequestSelectSlot(SlotId(2));
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(wakeUp.WaitFor(std::chrono::seconds(0))) << "an action started elsewhere wakes the loop";
    EXPECT_EQ(sim->NextUpdateDue(), now() + config.selectSlotTime) << "the end of the action";
    EXPECT_EQ(Finish(handle).result, C::eActionResultDone);
    sim->Update();

    sim->RequestMode(C::eSystemModeService);
    EXPECT_TRUE(wakeUp.WaitFor(std::chrono::seconds(0))) << "a mode request wakes the loop";
    sim->Update();
    EXPECT_EQ(sim->NextUpdateDue(), now() + config.modeSwitchTime) << "the end of the mode change";

    SimControl down;
    down.connected = false;
    sim->ApplyControl(down);
    EXPECT_TRUE(wakeUp.WaitFor(std::chrono::seconds(0))) << "outside control wakes the loop";
    // With the latest possible time the loop sleeps until it is woken, for instance by a later
    // command to connect.
    EXPECT_EQ(sim->NextUpdateDue(), SteadyTime::max()) << "nothing timed while the link is down and unwanted";
}

}  // namespace
