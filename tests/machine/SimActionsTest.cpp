// Slot actions of the simulated power source: progress, release, what they
// do to the slots, what they refuse, and the fault modes that act on them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/machine/SimHarness.h"

namespace {

using namespace SimTest;
using S = KavenorMachineStatus;

using SimActionsTest = SimFixture;

// Unit codes and field tokens are separate sets: a write names a token together with its unit, and
// a pair that does not match is refused with eActionErrorBadUnit.
constexpr uint16_t kUnitWireSpeed = 552;
constexpr uint16_t kUnitVoltage = 533;
constexpr uint16_t kUnitArcLength = 559;
constexpr uint16_t kUnitArcControl = 594;
constexpr uint16_t kUnitMode = 513;
constexpr uint16_t kTokenPreflowEnable = 1669;
constexpr uint16_t kTokenRunInMode = 1623;
constexpr uint16_t kTokenCraterMode = 1691;
constexpr uint16_t kTokenPostflowTime = 1591;
constexpr uint16_t kUnitTime = 527;

// Follows one select action from request to release. The simulation holds a single action at a
// time, and a request made meanwhile returns handle 0; the finished result keeps its place until a
// query passes true as the last argument.
TEST_F(SimActionsTest, SelectSlotRunsThroughItsStatesAndIsHeldUntilReleased)
{
    Connect();
    // Both start at 99 so that a query which left them untouched would fail the checks below.
    uint32_t code = 99, value = 99;
    const uint32_t handle = sim->RequestSelectSlot(SlotId(3));
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, false), C::eActionResultRequested);
    EXPECT_EQ(sim->ActionResultOf(0, code, value, false), C::eActionResultRequested) << "handle 0: the held action";
    EXPECT_EQ(sim->RequestSelectSlot(SlotId(4)), 0u) << "a second action while one is held";
    EXPECT_EQ(sim->RequestSlotList(List(SlotId(1), {Read(SimToken::kVoltage)})), 0u);

    Run(2);
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, false), C::eActionResultQueued);
    Run(3);
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, false), C::eActionResultRunning);
    // Five steps have run, so selectSlotTime - 6 more make selectSlotTime - 1 in all: the last
    // step at which the action may still be running.
    Run(static_cast<int>(config.selectSlotTime.count()) - 6);
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, false), C::eActionResultRunning);
    EXPECT_EQ(sim->ActiveSlot(), 1) << "selected before the action finished";

    const uint32_t before = StatusCounter();
    // This one step completes the action, so the new slot, the extra status record and the done
    // result must all appear together.
    Run(1);
    EXPECT_EQ(sim->ActiveSlot(), 3);
    EXPECT_EQ(StatusCounter(), before + 1) << "no prompt record after the slot changed";
    EXPECT_EQ(Status().int_values[S::kIntActiveSlot], 3u);
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, false), C::eActionResultDone);
    EXPECT_EQ(code, C::eActionErrorNone);
    EXPECT_EQ(value, SlotId(3));

    Run(1000);
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, false), C::eActionResultDone) << "freed without a release";
    // A handle that is not the held one gives no result and sets the code to 0 without disturbing
    // the held action.
    EXPECT_EQ(sim->ActionResultOf(handle + 1, code, value, false), C::eActionResultNone);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(sim->RequestSelectSlot(SlotId(4)), 0u);

    // The releasing query still returns the final result; from the next query on the action is
    // gone, for its handle and for handle 0 alike.
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, true), C::eActionResultDone) << "the releasing query";
    EXPECT_EQ(sim->ActionResultOf(handle, code, value, true), C::eActionResultNone);
    EXPECT_EQ(sim->ActionResultOf(0, code, value, false), C::eActionResultNone);
    const uint32_t next = sim->RequestSelectSlot(SlotId(4));
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, handle);
}

// The ids cover both sides of the valid range: kSlotIdBase itself is no slot because numbering
// starts at 1, and SlotId(9) lies past the last one. The refused id comes back in value, and the
// active slot stays 1.
TEST_F(SimActionsTest, SelectingSomethingOtherThanAMemorySlotFails)
{
    for (uint32_t id : {0u, 1u, kSlotIdBase, SlotId(9), 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        Connect();
        const Outcome out = SelectSlot(id);
        EXPECT_EQ(out.result, C::eActionResultFailed);
        EXPECT_EQ(out.code, C::eActionErrorBadSlot);
        EXPECT_EQ(out.value, id);
        EXPECT_EQ(out.released, C::eActionResultNone);
        EXPECT_EQ(sim->ActiveSlot(), 1);
    }
}

TEST_F(SimActionsTest, SlotListWritesAFewSlotsAndAnswersWithWhatTheyHold)
{
    Connect();
    const SimSlot slotOneBefore = config.slots[0];
    // As the command server builds a write: a slot for the modes, then one for the values.
    KavenorMachineSlotList list;
    // Both entries address slot 2, yet they are answered separately, so the result has two slots
    // and out.value is 2.
    list.slots.resize(2);
    list.slots[0].slot_id = SlotId(2);
    list.slots[0].AddField(Write(kTokenPreflowEnable, kUnitMode, kWordOn));
    list.slots[0].AddField(Write(kTokenCraterMode, kUnitMode, kWordMode1));
    list.slots[1].slot_id = SlotId(2);
    list.slots[1].AddField({SimToken::kVoltage, kUnitVoltage, 251, 100});
    list.slots[1].AddField(Write(SimToken::kWireSpeed, kUnitWireSpeed, 420));
    // A read names only the token and leaves unit and value to the answer.
    list.slots[1].AddField(Read(kTokenPostflowTime));

    const Outcome out = SlotList(list);
    EXPECT_EQ(out.result, C::eActionResultData);
    EXPECT_EQ(out.code, C::eActionErrorNone);
    EXPECT_EQ(out.value, 2u);
    EXPECT_EQ(out.released, C::eActionResultNone);

    ASSERT_EQ(sim->ResultSlotCount(), 2u);
    const KavenorMachineSlot modes = sim->ResultSlot(0), values = sim->ResultSlot(1);
    EXPECT_EQ(modes.slot_id, SlotId(2));
    ASSERT_EQ(modes.field_count, 2u);
    EXPECT_EQ(modes.fields[0].token, kTokenPreflowEnable);
    EXPECT_EQ(modes.fields[0].value, kWordOn);
    EXPECT_EQ(modes.fields[1].value, kWordMode1);
    ASSERT_EQ(values.field_count, 3u);
    EXPECT_EQ(values.fields[0].value, 251);
    EXPECT_EQ(values.fields[0].unit, kUnitVoltage);
    EXPECT_EQ(values.fields[0].extra, 100) << "extra word not echoed";
    EXPECT_EQ(values.fields[1].value, 420);
    EXPECT_EQ(values.fields[2].token, kTokenPostflowTime);
    EXPECT_EQ(values.fields[2].unit, kUnitTime) << "a read answers with the field's own unit";
    EXPECT_EQ(values.fields[2].value, config.slots[1].FieldValue(kTokenPostflowTime).value());
    // An index past the answer yields an empty slot rather than an error.
    EXPECT_EQ(sim->ResultSlot(2).field_count, 0u);

    // A later read of the same slot sees the writes; slot 1 was left alone.
    EXPECT_EQ(ReadField(SlotId(2), SimToken::kVoltage), 251);
    EXPECT_EQ(ReadField(SlotId(2), kTokenCraterMode), kWordMode1);
    EXPECT_EQ(ReadField(SlotId(1), SimToken::kVoltage), slotOneBefore.voltage);
    // The record holds the preset plus 0.5, so a reader that truncates still gets the whole
    // number: 420.5 reads as 420. Slot 1 is active here, so the write to slot 2 must not show yet.
    EXPECT_EQ(Status().real_values[S::kRealPresetWireSpeed], slotOneBefore.wireSpeed + 0.5);

    // The written slot shows in the status record once selected.
    ASSERT_EQ(SelectSlot(SlotId(2)).result, C::eActionResultDone);
    EXPECT_EQ(Status().real_values[S::kRealPresetWireSpeed], 420.5);
}

TEST_F(SimActionsTest, SlotListWithoutFieldsFinishesWithoutData)
{
    Connect();
    // This first list leaves an answer behind, which the empty list must then clear.
    ASSERT_EQ(SlotList(List(SlotId(1), {Read(SimToken::kVoltage)})).result, C::eActionResultData);
    ASSERT_EQ(sim->ResultSlotCount(), 1u);
    const Outcome out = SlotList(List(SlotId(1), {}));
    EXPECT_EQ(out.result, C::eActionResultDone);
    EXPECT_EQ(sim->ResultSlotCount(), 0u) << "the answer of an earlier action is still offered";
}

TEST_F(SimActionsTest, AFieldThePowerSourceRefusesFailsTheWholeList)
{
    // The value expected with a refusal is the offending token, or the slot id when the slot
    // itself is refused.
    struct Case {
        const char* name;
        uint32_t slotId;
        Field field;
        C::ActionErrorEnum code;
        uint32_t value;
    } cases[] = {
        {"unknown token", SlotId(1), Write(1234, kUnitVoltage, 1), C::eActionErrorUnknownToken, 1234},
        {"token 0", SlotId(1), Write(0, kUnitAny, 0), C::eActionErrorUnknownToken, 0},
        {"read of an unknown token", SlotId(1), Read(4321), C::eActionErrorUnknownToken, 4321},
        {"wrong unit", SlotId(1), Write(SimToken::kWireSpeed, kUnitVoltage, 300), C::eActionErrorBadUnit,
         SimToken::kWireSpeed},
        {"on/off field given 1", SlotId(1), Write(kTokenPreflowEnable, kUnitMode, 1),
         C::eActionErrorBadValue, kTokenPreflowEnable},
        {"three-way field given on", SlotId(1), Write(kTokenRunInMode, kUnitMode, kWordOn), C::eActionErrorBadValue,
         kTokenRunInMode},
        {"units written", SlotId(1), Write(SimToken::kUnits, kUnitMode, kWordOn), C::eActionErrorReadOnly,
         SimToken::kUnits},
        {"market written", SlotId(1), Write(SimToken::kMarket, 512, kWordOn), C::eActionErrorReadOnly,
         SimToken::kMarket},
        {"no memory slot", SlotId(9), Read(SimToken::kVoltage), C::eActionErrorBadSlot, SlotId(9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        // Each list starts with a valid write of 300 to slot 1 and puts the bad field in a second
        // entry, so applying entries as they are checked would leave 300 behind. The configured
        // voltage must differ from 300 for the last check to notice.
        KavenorMachineSlotList list = List(SlotId(1), {Write(SimToken::kVoltage, kUnitVoltage, 300)});
        list.slots.push_back(List(c.slotId, {c.field}).slots[0]);
        const Outcome out = SlotList(list);
        EXPECT_EQ(out.result, C::eActionResultFailed);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.value, c.value);
        EXPECT_EQ(out.released, C::eActionResultNone);
        EXPECT_EQ(sim->ResultSlotCount(), 0u);
        EXPECT_EQ(ReadField(SlotId(1), SimToken::kVoltage), config.slots[0].voltage)
            << "the good field before the refused one was applied";
    }
}

// A robot-side preset goes through the daemon's write conversion into a
// slot field; the status record must give it back through the feedback
// readers (truncation toward zero, offsets, metric wire speed), and the
// slot-list answer through the read conversion.
struct Readers {
    // Truncation goes toward zero for either sign: 23.49 gives 234, and -4.29 gives -42, so the
    // record must never fall short of the intended tenth.
    static int Tenths(double r) { return static_cast<int>(r * 10); }
    static int Real(double r) { return static_cast<int>(r); }
    static int WireSpeed(double r, bool metric)
    {
        if (!metric) return static_cast<int>(r);
        // The fraction is dropped first and the multiplication is done in integers: 100.5 becomes
        // 100, and 1000000 / 3937 gives 254.
        return static_cast<int>(static_cast<uint32_t>(r) * 10000u / 3937u);
    }
};

// Every preset goes into slot 1, the active slot, because the status record shows the presets of
// that slot. Each value is checked on the way back through the status record and, except for wire
// speed, in the slot-list answer too.
TEST_F(SimActionsTest, PresetsWrittenReadBackAsTheSameRobotValues)
{
    enum Preset { kWfs, kVoltage, kArcLength, kArcControl };
    struct Case {
        const char* name;
        Preset preset;
        bool metric;
        std::vector<int> robotValues;
    } cases[] = {
        {"wire speed, English", kWfs, false, {0, 1, 50, 299, 300, 1400, 65535}},
        // Metric speeds that are whole inches per minute survive the daemon's truncating conversions.
        {"wire speed, metric", kWfs, true, {0, 254, 508, 762, 1016, 3302}},
        {"voltage", kVoltage, false, {0, 1, 99, 100, 235, 4400, 65535}},
        {"arc length", kArcLength, false, {0, 1, 23, 57, 99, 100, 101, 123, 177, 199, 200}},
        {"arc control", kArcControl, false, {0, 1, 12, 24, 25, 26, 38, 49, 50}},
    };
    for (const Case& c : cases) {
        // Connect takes over the current config, so metric has to be set before it.
        config.metric = c.metric;
        Connect();
        for (int robot : c.robotValues) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(robot));
            Field field;
            switch (c.preset) {
            case kWfs: {
                // Both truncations must cancel out. For 254 the product 327680066 / 3276800 gives
                // 100, which reads back as 254; 255 would also give 100 and come back as 254. The
                // product is computed in 32 bits, so metric values above 3329 would wrap.
                const uint32_t v = c.metric ? static_cast<uint32_t>(robot) * 1290079u / 3276800u : robot;
                field = Write(SimToken::kWireSpeed, kUnitWireSpeed, static_cast<uint16_t>(v));
                break;
            }
            case kVoltage:
                field = Write(SimToken::kVoltage, kUnitVoltage, static_cast<uint16_t>(robot));
                break;
            case kArcLength:
                // The field counts five per robot step and the reader adds 100 back. For 57 the
                // field is 285 and the record must truncate to -43 tenths; -42 would read as 58.
                field = Write(SimToken::kArcLength, kUnitArcLength, static_cast<uint16_t>(5 * robot));
                break;
            case kArcControl:
                // Twenty per robot step: 12 is written as 240 and must come back from the record
                // as -13, to which the reader adds 25.
                field = Write(SimToken::kArcControl, kUnitArcControl, static_cast<uint16_t>(20 * robot));
                break;
            }
            ASSERT_EQ(SlotList(List(SlotId(1), {field})).result, C::eActionResultData);
            const uint16_t answer = sim->ResultSlot(0).fields[0].value;
            Run(1);
            const S s = Status();
            switch (c.preset) {
            case kWfs:
                EXPECT_EQ(Readers::WireSpeed(s.real_values[S::kRealPresetWireSpeed], c.metric), robot);
                break;
            case kVoltage:
                EXPECT_EQ(Readers::Tenths(s.real_values[S::kRealPresetVoltage]), robot);
                EXPECT_EQ(answer, robot);
                break;
            case kArcLength:
                EXPECT_EQ(Readers::Tenths(s.real_values[S::kRealArcLength]) + 100, robot);
                EXPECT_EQ(answer / 5, robot);
                break;
            case kArcControl:
                EXPECT_EQ(Readers::Real(s.real_values[S::kRealArcControl]) + 25, robot);
                EXPECT_EQ(answer / 20, robot);
                break;
            }
        }
    }
}

TEST_F(SimActionsTest, UnitsAndMarketAnswerOnTheirTokensAndFollowTheControl)
{
    struct Case {
        bool metric, marketEu;
        uint16_t units, market;
    } cases[] = {
        {false, false, kWordOff, kWordOff},
        {true, true, kWordOn, kWordOn},
        {true, false, kWordOn, kWordOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.metric) + std::to_string(c.marketEu));
        config.metric = c.metric;
        config.marketEu = c.marketEu;
        Connect();
        // As the command server reads them: unit code "any", value 0.
        ASSERT_EQ(SlotList(List(SlotId(1), {Read(SimToken::kUnits), Read(SimToken::kMarket)})).result,
                  C::eActionResultData);
        EXPECT_EQ(sim->ResultSlot(0).fields[0].value, c.units);
        EXPECT_EQ(sim->ResultSlot(0).fields[1].value, c.market);

        // The control reverses both settings on the connected simulation, and the following reads
        // must show it without another Connect.
        SimControl flip;
        flip.metric = !c.metric;
        flip.marketEu = !c.marketEu;
        sim->ApplyControl(flip);
        EXPECT_EQ(ReadField(SlotId(1), SimToken::kUnits), c.metric ? kWordOff : kWordOn);
        EXPECT_EQ(ReadField(SlotId(1), SimToken::kMarket), c.marketEu ? kWordOff : kWordOn);
    }
}

TEST_F(SimActionsTest, FailNextActionsFailsThatManyAndChangesNothing)
{
    Connect();
    SimControl fail;
    fail.failNextActions = 2;
    sim->ApplyControl(fail);
    EXPECT_EQ(sim->State().failNextActions, 2u);

    // The two failures are used up by one slot list and one select, so the count covers both kinds
    // of action. The voltage read after them is an action too, and is the first to succeed.
    Outcome out = SlotList(List(SlotId(1), {Write(SimToken::kVoltage, kUnitVoltage, 300)}));
    EXPECT_EQ(out.result, C::eActionResultFailed);
    EXPECT_EQ(out.code, C::eActionErrorFailed);
    EXPECT_EQ(out.released, C::eActionResultNone);
    out = SelectSlot(SlotId(5));
    EXPECT_EQ(out.result, C::eActionResultFailed);
    EXPECT_EQ(out.code, C::eActionErrorFailed);
    EXPECT_EQ(sim->State().failNextActions, 0u);
    EXPECT_EQ(sim->ActiveSlot(), 1);
    EXPECT_EQ(ReadField(SlotId(1), SimToken::kVoltage), config.slots[0].voltage) << "third action failed too";

    EXPECT_EQ(SelectSlot(SlotId(5)).result, C::eActionResultDone);
    EXPECT_EQ(sim->ActiveSlot(), 5);
}

TEST_F(SimActionsTest, StuckActionGivesWayOnlyToAReleaseAfterTheStuckTime)
{
    Connect();
    SimControl stuck;
    stuck.stuckBusy = true;
    sim->ApplyControl(stuck);

    // What the command server does with a memory change: poll about 1 s,
    // then try to release for about 1 s more.
    const uint32_t handle = sim->RequestSelectSlot(SlotId(2));
    ASSERT_NE(handle, 0u);
    // Finish gives up before stuckReleaseTime is over, so its release attempt must leave the
    // action running.
    const Outcome first = Finish(handle);
    EXPECT_EQ(first.result, C::eActionResultRunning);
    EXPECT_EQ(first.released, C::eActionResultRunning) << "let go by the early release";
    uint32_t code = 0, value = 0;
    // 334 rounds of 3 steps are 1002 steps, about the second of retries described above.
    for (int i = 0; i < 334; ++i) {
        ASSERT_EQ(sim->ActionResultOf(0, code, value, true), C::eActionResultRunning) << i;
        Run(3);
    }
    EXPECT_EQ(sim->RequestSelectSlot(SlotId(3)), 0u) << "the API looked free";

    // The busy recovery, once the stuck time has passed.
    Run(static_cast<int>(config.stuckReleaseTime.count()));
    // Time alone does not free the action, nor does a plain query; only a query that asks for
    // release does. That query still reports running, and the one after it finds nothing.
    EXPECT_EQ(sim->ActionResultOf(0, code, value, false), C::eActionResultRunning);
    EXPECT_EQ(sim->ActionResultOf(0, code, value, true), C::eActionResultRunning);
    EXPECT_EQ(sim->ActionResultOf(0, code, value, true), C::eActionResultNone) << "not freed by the release";
    EXPECT_EQ(sim->ActiveSlot(), 1) << "an abandoned select was carried out";

    // Still stuck for the next action; clearing the mode lets it finish.
    const uint32_t next = sim->RequestSelectSlot(SlotId(3));
    ASSERT_NE(next, 0u);
    Run(1000);
    EXPECT_EQ(sim->ActionResultOf(next, code, value, false), C::eActionResultRunning);
    stuck.stuckBusy = false;
    sim->ApplyControl(stuck);
    // No step is run after clearing the mode: the action is long past its time, so it must finish
    // at once.
    EXPECT_EQ(sim->ActionResultOf(next, code, value, false), C::eActionResultDone);
    EXPECT_EQ(sim->ActiveSlot(), 3);
}

}  // namespace
