// The automation state machine driven cycle by cycle. The shim, the monitor,
// touch sense and the self test are a fake; a small stand-in for the power
// source answers memory changes the way the feedback mapping does (the new
// slot's presets loaded into the robot's weld values without the changed
// flag, the slot captured, ActiveMemory set).

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automation/AutomationShim.h"
#include "automation/AutomationStateMachine.h"
#include "containers/AutomationData.h"
#include "platform/eventbus/KavenorMessages.h"
#include "platform/hw/SimHardwareBus.h"
#include "platform/machine/KavenorMachineTrellanDas.h"
#include "tests/machine/FakeClock.h"
#include "tests/util/ScratchDir.h"
#include "util/ProcessGlobals.h"

namespace {

namespace AD = AutomationData;
namespace WCF = AutomationData::WeldCommandFlags_e;
namespace WCV = AutomationData::WeldCommandValues_e;
namespace WOF = AutomationData::WeldOutputFlags_e;
namespace WFV = AutomationData::WeldFbValues_e;
namespace PCV = AutomationData::ProgramCommandValues_e;
namespace ATL = AutomationData::ATLConfigFbValues_e;
namespace PRE = AutomationData::PresetData_e;
using Kavenor::PSCommandType_e;
using State = AutomationState_e;

// Microseconds per automation cycle. The tests count cycles instead of time, so changing it shifts
// their cycle counts: a 1.5 s wait is 1,500,000 / 5000 = 300 cycles.
constexpr uint32_t kPeriodUs = 5000;
constexpr uint16_t kNone = PCV::kNoRequest;

// A command entry cut down to key and value, so whole command lists can be compared with one
// EXPECT_EQ and printed on a mismatch.
struct Item {
    uint32_t key;
    int32_t value;
    bool operator==(const Item&) const = default;
};
// Keeps the order of the entries, so comparisons check the order in which the machine packs a
// command as well as its contents. Serves both m_Values and m_Modes.
std::vector<Item> Items(const std::vector<Kavenor::PSCommandItem>& items)
{
    std::vector<Item> out;
    for (const auto& item : items) out.push_back({item.key, item.value});
    return out;
}
// Lives in the same namespace as Item so that GoogleTest finds it by argument-dependent lookup and
// prints the fields rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const Item& item) { return os << "{" << item.key << "," << item.value << "}"; }

// One accepted command with the cycle it came in. The number is FakeLinks::cycle, which the
// fixture's Cycle() advances; a test that calls Run() directly leaves it at 0.
struct Sent {
    int cycle;
    Kavenor::PSCommandBase command;
};

// One full set of requests, in the argument order of ApplyWeldCommandFlags. A value-initialised
// Actuators{} means everything off, and the tests use it that way.
struct Actuators {
    bool contactor, feedForward, retract, gas;
    bool operator==(const Actuators&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Actuators& a)
{
    return os << "{contactor " << a.contactor << ", forward " << a.feedForward << ", retract " << a.retract
              << ", gas " << a.gas << "}";
}

// Stands in for everything the state machine talks to. Tests steer it through the public flags and
// read back what the machine did from the recording vectors, which grow until a test clears them.
class FakeLinks : public IAutomationLinks {
public:
    // Returning false plays a queue that takes nothing: the command is counted in refused but not
    // recorded in sent, and onCommand isn't called. A test can therefore tell an attempt from a
    // delivery.
    bool HandleCommandRequest(Kavenor::PSCommandBase* command) override
    {
        if (refuse) {
            ++refused;
            return false;
        }
        // Stores a copy as the base type, so a test that wants program fields builds a
        // PSProgramCommand from it again.
        sent.push_back({cycle, *command});
        // Runs inside the machine's Run(), on the calling thread. A handler that changed the image
        // here would do so in mid-cycle, which is why the fixture's handler just notes the slot
        // and leaves the answer to Cycle().
        if (onCommand) onCommand(*command);
        return true;
    }
    // Records each call, including one that repeats the previous values, so tests can check how
    // often outputs are applied and not just the final state.
    void ApplyWeldCommandFlags(bool contactor, bool feedForward, bool retract, bool gas) override
    {
        applied.push_back({contactor, feedForward, retract, gas});
        // The shim's entry point is static, so this reaches whichever shim state exists in the
        // process. Off by default to keep the other tests independent of it.
        if (forwardToShim) KavenorApi::AutomationShim::ApplyWeldCommandFlags(contactor, feedForward, retract, gas);
    }
    bool IsPSError() override { return psError; }
    bool IsPSConnected() override { return connected; }
    bool IsPSReady() override { return ready; }
    bool IsRobotClientConnected() override { return client; }
    bool IsRobotCommActive() override { return comm; }
    void InitTouchSense() override { ++touchInits; }
    void FreeTouchSense() override { ++touchFrees; }
    // Besides recording the write, sets the level that IsTouchEnableOn reports, so the machine
    // reads back the pin it has just driven.
    bool SetTouchEnablePin(bool value) override
    {
        touchPin.push_back(value);
        touchOn = value;
        return true;
    }
    bool IsTouchEnableOn() override { return touchOn; }
    bool IsInternalFault() override { return internalFault; }
    bool IsSdCardFault() override { return sdCardFault; }
    bool IsEnvironmentFault() override { return environmentFault; }

    // The actuator requests in force: the last ones applied.
    Actuators Outputs() const { return applied.empty() ? Actuators{} : applied.back(); }

    // Commands of one type, in order.
    std::vector<Sent> Of(PSCommandType_e type) const
    {
        // Returns copies, so a result stays usable after links.sent is cleared or grows.
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.command.GetCommandType() == type) out.push_back(s);
        return out;
    }

    // By default the power source is there and ready and no robot is, so a fresh fixture can run
    // its start-up without further set-up.
    bool connected = true, ready = true, client = false, comm = false, psError = false;
    bool touchOn = false, internalFault = false, sdCardFault = false, environmentFault = false;
    bool forwardToShim = false;
    bool refuse = false;  // the queue is full
    int refused = 0;
    int cycle = 0;
    int touchInits = 0, touchFrees = 0;
    std::vector<Sent> sent;
    std::vector<Actuators> applied;
    std::vector<bool> touchPin;
    std::function<void(const Kavenor::PSCommandBase&)> onCommand;
};

// What slot s holds on the stand-in power source; every slot differs.
struct Slot {
    // The first four are weld values, the last four the program in the order process, wire type,
    // wire size, gas type.
    uint16_t wfs, voltage, arcLength, arcControl, proc, wt, ws, gt;
};
// Meant for slots 1 to 8. Slot 5 gives wfs 500, voltage 155, arcLength 5, arcControl 10 and
// program 0, 5, 3, 15. Above 8 the wire size 8 - s would wrap to a huge unsigned value.
Slot SlotPresets(uint16_t s)
{
    return {static_cast<uint16_t>(100 * s), static_cast<uint16_t>(150 + s), static_cast<uint16_t>(s),
            static_cast<uint16_t>(2 * s), static_cast<uint16_t>(s % 5), static_cast<uint16_t>(s),
            static_cast<uint16_t>(8 - s), static_cast<uint16_t>(10 + s)};
}

// The image as the feedback mapping leaves it once the power source reports slot s.
void PowerSourceReports(uint16_t s)
{
    const Slot p = SlotPresets(s);
    AD::WeldCommandValues.Set(WCV::Voltage, p.voltage);
    // The robot's block holds arc length shifted by 100 and arc control shifted by 25, while the
    // preset block below holds them unshifted. Slot 3 gives 103 and 31 here, but 3 and 6 there.
    AD::WeldCommandValues.Set(WCV::ArcLength, static_cast<uint16_t>(p.arcLength + 100));
    AD::WeldCommandValues.Set(WCV::ArcControl, static_cast<uint16_t>(p.arcControl + 25));
    AD::WeldCommandValues.Set(WCV::WFS, p.wfs);
    // Without this the loaded presets would look like a robot write and the machine would send
    // them straight back. MemoryNumber in this block is left alone, so it keeps the robot's last
    // request.
    AD::WeldCommandValues.ClearChanged();
    // Wire size comes before gas type here, but after it in the preset block below. Swapping the
    // two would go unnoticed by the compiler, as all are uint16_t.
    const std::array<uint16_t, 5> fb{s, p.proc, p.wt, p.ws, p.gt};
    AD::WeldFbValues.Set(WFV::MemoryNumber, fb.size(), fb.data());
    // Elements 5 to 8 are process, wire type, gas type, wire size. For slot 3 the array is 300,
    // 153, 3, 6, 0, 3, 3, 13, 5.
    const std::array<uint16_t, 9> presets{p.wfs, p.voltage, p.arcLength, p.arcControl, 0, p.proc, p.wt, p.gt, p.ws};
    AD::PresetData[s - 1].Set(0, presets.size(), presets.data());
    AD::PresetData[s - 1].Captured = true;
    AD::ActiveMemory = s;
}

// The image is global and outlives each test, so every test that looks at it has to start from
// here. Changed flags are cleared after the fills, so that no block passes for a fresh robot
// write.
void ResetImage()
{
    AD::WeldCommandFlags.Fill(false);
    AD::WeldCommandFlags.ClearChanged();
    AD::WeldCommandValues.Fill(0);
    AD::WeldCommandValues.ClearChanged();
    AD::SequenceCommandValues.Fill(0);
    AD::SequenceCommandValues.ClearChanged();
    // Filled with the no-request mark and not with 0, because four zeros would be a complete
    // program request.
    AD::ProgramCommandValues.Fill(kNone);
    AD::ProgramCommandValues.ClearChanged();
    AD::RobotFeedbackValues.Fill(0);
    AD::WeldOutputFlags.Fill(false);
    AD::WeldFbValues.Fill(0);
    AD::ATLConfigFbValues.Fill(0);
    AD::ATLConfigFbValues.ClearChanged();
    for (auto& slot : AD::PresetData) {
        slot.Fill(0);
        slot.Captured = false;
    }
    AD::ActiveMemory = 0;
    // Puts the sequence read back to due, so the next start-up sends its ReadInit again whatever
    // an earlier test left behind.
    ReadInitRequest = kReadInitDue;
}

// Reads the whole block in one Get, so a test compares a single snapshot.
std::vector<uint16_t> BlockValues(ContainerProtected<uint16_t>& block)
{
    std::vector<uint16_t> out(block.Size());
    block.Get(0, out.size(), out.data());
    return out;
}

// Drives a real AutomationModule against FakeLinks and the global image. The power source's
// answers are delayed by whole cycles, so the machine has to wait for them as it would on
// hardware.
class StateMachineTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetImage();
        // Arms the answer to a memory request. A later SetMemory overwrites the slot and restarts
        // the countdown, so only the newest request is answered. With answerMemory false the
        // request is recorded but stays unanswered.
        links.onCommand = [this](const Kavenor::PSCommandBase& command) {
            if (command.GetCommandType() != PSCommandType_e::SetMemory || !answerMemory) return;
            pendingSlot = static_cast<uint16_t>(command.m_Values.at(0).value);
            answerIn = kAnswerCycles;
        };
        // Built after the image reset, so the machine starts on clean blocks, and with a debug
        // file in the test's own scratch directory.
        machine = std::make_unique<AutomationModule>(kPeriodUs, links, dir.File("slot_data_initial_debug.json"));
    }
    // Destroys the machine while links still exists, because its destructor calls back into links
    // to free touch sense.
    void TearDown() override { machine.reset(); }

    // One automation cycle, then the power source's side.
    void Cycle(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            // Advanced before Run(), so commands sent in the first cycle carry the number 1.
            ++links.cycle;
            machine->Run();
            // The countdown includes the cycle that sent the request. With kAnswerCycles = 2, a
            // request in cycle 10 is answered after the Run() of cycle 11 and first seen by the
            // machine in cycle 12.
            if (pendingSlot != 0 && --answerIn <= 0) {
                PowerSourceReports(pendingSlot);
                pendingSlot = 0;
            }
        }
    }
    // Runs the start-up to state Run; the power source starts on slot `active`.
    void ReachRun(uint16_t active = 5)
    {
        PowerSourceReports(active);
        // Bounded, so a machine that gets stuck fails the assertion below instead of hanging the
        // run. 5000 cycles leave room even when every slot runs into its 300-cycle wait.
        for (int i = 0; i < 5000 && machine->GetState() != State::Run; ++i) Cycle();
        // A fatal assertion in a helper leaves just the helper; the calling test goes on with its
        // next line.
        ASSERT_EQ(machine->GetState(), State::Run);
    }
    // In Run with a robot connected and talking, its weld commands seen off;
    // nothing recorded yet.
    void ServeRobot()
    {
        // Starts on slot 5, so tests built on this can rely on weld values 500, 155, 105, 35 and
        // program 0, 5, 3, 15.
        ReachRun();
        links.client = links.comm = true;
        // A robot is served from its second connected cycle; two served
        // cycles see its weld commands off and leave a program pass next.
        Cycle(3);
        // Drops the start-up traffic, so tests can count commands from zero. The refused and
        // touch-init counters are not reset here.
        links.sent.clear();
        links.applied.clear();
        links.touchPin.clear();
    }
    // Order of the flags: simulation, start, gas, forward, retract, touch.
    void SetFlags(std::array<bool, 6> flags)
    {
        AD::WeldCommandFlags.Set(0, flags.size(), flags.data());
        // Marks the block even if no value differs, like a robot that rewrites the same commands.
        // Set alone leaves the block unmarked when the values are the ones it already holds.
        AD::WeldCommandFlags.MarkChanged();
    }

    static constexpr int kAnswerCycles = 2;
    ScratchDir dir;
    FakeLinks links;
    std::unique_ptr<AutomationModule> machine;
    // Set to false to play a power source that takes memory requests and never switches.
    bool answerMemory = true;
    // 0 means no answer is outstanding, which works because no slot has that number.
    uint16_t pendingSlot = 0;
    int answerIn = 0;
};

// ---- Start-up ---------------------------------------------------------------------

TEST_F(StateMachineTest, StartUpReadsTheSequenceCyclesEverySlotAndReturnsToTheActiveOne)
{
    // Slot 5 is active before the start-up begins; this is the slot the machine must return to
    // after trying all eight.
    PowerSourceReports(5);

    Cycle();
    ASSERT_EQ(links.sent.size(), 1u);
    const auto& read = links.sent[0].command;
    EXPECT_EQ(read.GetCommandType(), PSCommandType_e::ReadInit);
    std::vector<Item> keys5To26;
    // The read lists 22 keys, 5 to 26, each with value 0; they are the same keys the sequence
    // write uses.
    for (uint32_t key = 5; key <= 26; ++key) keys5To26.push_back({key, 0});
    EXPECT_EQ(Items(read.m_Values), keys5To26);
    EXPECT_TRUE(read.m_Modes.empty());

    // One cycle has already run, so this makes 20.
    Cycle(19);
    EXPECT_EQ(machine->GetState(), State::NotConnected) << "20 cycles";
    Cycle();
    EXPECT_EQ(machine->GetState(), State::CycleMemories) << "the 21st ready cycle";

    for (int i = 0; i < 500 && machine->GetState() != State::Run; ++i) Cycle();
    ASSERT_EQ(machine->GetState(), State::Run);
    std::vector<int32_t> slots;
    for (const Sent& s : links.Of(PSCommandType_e::SetMemory)) {
        ASSERT_EQ(s.command.m_Values.size(), 1u);
        EXPECT_EQ(s.command.m_Values[0].key, static_cast<uint32_t>(Kavenor::PSValues_e::MemoryNumber));
        slots.push_back(s.command.m_Values[0].value);
    }
    // Eight slots in turn, then the one that was active before. The last request is needed because
    // trying the slots has left the power source on 8.
    EXPECT_EQ(slots, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 5}));
    EXPECT_EQ(links.Of(PSCommandType_e::ReadInit).size(), 1u);
    // One read plus nine memory requests and nothing else: the presets loaded on each switch must
    // not come back as writes.
    EXPECT_EQ(links.sent.size(), 10u);
    EXPECT_EQ(AD::ActiveMemory.load(), 5);

    // The debug file: the active slot and every slot's program.
    Kavenor::PSMemorySlot file;
    std::string error;
    ASSERT_TRUE(file.FromJson(ScratchDir::Read(machine->DebugSlotFilePath()), error)) << error;
    // The file names the slot active after the return, not slot 8, the last one tried.
    EXPECT_EQ(file.GetMemory(), 5);
    ASSERT_EQ(file.GetPrograms().size(), 8u);
    for (uint16_t s = 1; s <= 8; ++s) {
        const Slot p = SlotPresets(s);
        EXPECT_EQ(file.GetPrograms()[s - 1], (Kavenor::ProgramType{p.proc, p.wt, p.ws, p.gt})) << "slot " << s;
    }

    // Ready follows the state at the start of a cycle.
    EXPECT_FALSE(AD::WeldOutputFlags.Get(WOF::Ready));
    // The cycle that enters Run still publishes the old state, so Ready needs one more cycle.
    Cycle();
    EXPECT_TRUE(AD::WeldOutputFlags.Get(WOF::Ready));
    EXPECT_TRUE(AD::WeldOutputFlags.Get(WOF::PSConnected));
}

TEST_F(StateMachineTest, ASlotThePowerSourceNeverSelectsIsLeftAfterTheWait)
{
    answerMemory = false;
    // Sets just the active slot and no presets; with answers switched off this number stays 2 for
    // the whole test.
    AD::ActiveMemory = 2;
    Cycle(21);
    ASSERT_EQ(machine->GetState(), State::CycleMemories);
    for (int i = 0; i < 4000 && machine->GetState() != State::Run; ++i) Cycle();
    ASSERT_EQ(machine->GetState(), State::Run);

    const auto memory = links.Of(PSCommandType_e::SetMemory);
    ASSERT_EQ(memory.size(), 9u);
    EXPECT_EQ(memory.back().command.m_Values[0].value, 2) << "back to the slot active before";
    // Each slot waits 300 cycles (1.5 s) plus the cycles that close one step
    // and open the next; slot 2, already active, is left at once.
    std::vector<int> gaps;
    for (std::size_t i = 1; i < memory.size(); ++i) gaps.push_back(memory[i].cycle - memory[i - 1].cycle);
    // Gaps between requests 1 to 8 and the final return to 2. The second gap is 3 because slot 2
    // is already active; the other seven run into the wait. Together 7 * 303 + 3 = 2124 cycles,
    // well inside the 4000 above.
    EXPECT_EQ(gaps, (std::vector<int>{303, 3, 303, 303, 303, 303, 303, 303}));
}


TEST_F(StateMachineTest, WithNoSlotActiveBeforeTheCycleThereIsNothingToReturnTo)
{
    // ResetImage has left ActiveMemory at 0 and no slot is reported beforehand, unlike in
    // ReachRun.
    for (int i = 0; i < 500 && machine->GetState() != State::Run; ++i) Cycle();
    ASSERT_EQ(machine->GetState(), State::Run);
    std::vector<int32_t> slots;
    for (const Sent& s : links.Of(PSCommandType_e::SetMemory)) slots.push_back(s.command.m_Values[0].value);
    EXPECT_EQ(slots, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "no memory 0 is ever asked for";
    Kavenor::PSMemorySlot file;
    std::string error;
    ASSERT_TRUE(file.FromJson(ScratchDir::Read(machine->DebugSlotFilePath()), error)) << error;
    // With no return step the power source stays on the last slot tried, and the file records
    // that.
    EXPECT_EQ(file.GetMemory(), 8);
}

TEST_F(StateMachineTest, TheFirstCycleDependsOnConnectionAndReadiness)
{
    struct Row {
        const char* name;
        bool connected, ready, readInit;
    };
    // The third row shows that the read and the PSConnected output both follow readiness; the
    // connection query alone starts nothing in this first cycle.
    const Row rows[] = {
        {"neither", false, false, false},
        {"connected, not ready", true, false, false},
        {"ready, not connected", false, true, true},
        {"connected and ready", true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetImage();
        links.sent.clear();
        // The new machine is constructed before the old one is destroyed, so for a moment two
        // exist and the instance count doesn't drop to zero between rows.
        machine = std::make_unique<AutomationModule>(kPeriodUs, links, dir.File("slot.json"));
        links.connected = row.connected;
        links.ready = row.ready;
        Cycle();
        EXPECT_EQ(links.Of(PSCommandType_e::ReadInit).size(), row.readInit ? 1u : 0u);
        EXPECT_EQ(links.sent.size(), row.readInit ? 1u : 0u);
        EXPECT_EQ(AD::WeldOutputFlags.Get(WOF::PSConnected), row.ready);
        EXPECT_FALSE(AD::WeldOutputFlags.Get(WOF::Ready));
        EXPECT_EQ(machine->GetState(), State::NotConnected);
    }
}

TEST_F(StateMachineTest, LosingThePowerSourceStartsOverAndDropsTheRequestInProgress)
{
    ServeRobot();
    answerMemory = false;
    AD::WeldCommandValues.Set(WCV::MemoryNumber, 3);
    Cycle();
    ASSERT_EQ(links.Of(PSCommandType_e::SetMemory).size(), 1u) << "a memory change is in progress";

    links.ready = false;
    // Captures all five cycles and compares the complete output, so a line printed on every cycle
    // of the loss would fail the test.
    testing::internal::CaptureStdout();
    Cycle(5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(machine->GetState(), State::NotConnected);
    EXPECT_EQ(out, "Automation: Automation Run: AutomationState_e::NotConnected\n") << "once, on the transition";
    EXPECT_FALSE(AD::WeldOutputFlags.Get(WOF::Ready));
    EXPECT_FALSE(AD::WeldOutputFlags.Get(WOF::PSConnected));

    links.sent.clear();
    links.ready = true;
    answerMemory = true;
    Cycle();
    // A request still held as pending would block this read for up to its 1.5 s timeout; a restart
    // must begin with an empty slate.
    ASSERT_EQ(links.sent.size(), 1u) << "the pending memory change does not hold the read off";
    EXPECT_EQ(links.sent[0].command.GetCommandType(), PSCommandType_e::ReadInit);
    for (int i = 0; i < 500 && machine->GetState() != State::Run; ++i) Cycle();
    EXPECT_EQ(machine->GetState(), State::Run);
    // Slots 1 to 8 and the return to 5. The request for slot 3 was never answered, so 5 is still
    // the active slot.
    EXPECT_EQ(links.Of(PSCommandType_e::SetMemory).size(), 9u) << "the slots are cycled again";
}

// ---- Robot client ---------------------------------------------------------------------

TEST_F(StateMachineTest, ARobotIsServedFromItsSecondConnectedCycle)
{
    ReachRun();
    links.sent.clear();
    AD::WeldCommandFlags.MarkChanged();  // as at start-up: an all-off command is due
    AD::WeldCommandValues.Set(WCV::WFS, 250);
    links.client = links.comm = true;

    // The first connected cycle must leave both pending blocks untouched; the next one then
    // handles both.
    Cycle();
    EXPECT_TRUE(links.applied.empty());
    EXPECT_TRUE(links.sent.empty());

    Cycle();
    EXPECT_EQ(links.applied, (std::vector<Actuators>{{false, false, false, false}}));
    ASSERT_EQ(links.Of(PSCommandType_e::Write).size(), 1u);
}

TEST_F(StateMachineTest, LosingTheRobotTurnsTheWeldFlagsOffOnce)
{
    struct Row {
        const char* name;
        bool client, comm;
        const char* line;
    };
    const Row rows[] = {
        {"client disconnected", false, true,
         "Automation: Automation Run: Robot client disconnect - turn off weld commands.\n"},
        {"traffic stopped", true, false,
         "Automation: Automation Run: Robot client comm activity down - turn off weld commands.\n"},
    };
    ServeRobot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        links.client = links.comm = true;
        // After a reconnection the first cycle isn't served yet. The second sees the cleared flags
        // as off, which lets the outputs come on again below.
        Cycle(2);
        links.applied.clear();
        SetFlags({false, true, true, false, false, true});
        Cycle();
        // Start and gas come through. Touch is requested too, but has no place among the four
        // actuators.
        ASSERT_EQ(links.applied, (std::vector<Actuators>{{true, false, false, true}}));
        links.applied.clear();

        links.client = row.client;
        links.comm = row.comm;
        testing::internal::CaptureStdout();
        Cycle(5);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
        // One single all-off call in five cycles: the loss acts on the transition and doesn't
        // repeat while it lasts.
        EXPECT_EQ(links.applied, (std::vector<Actuators>{{false, false, false, false}}));
        EXPECT_EQ(links.touchPin.back(), false);
        // The robot's own command block is cleared as well, so the old commands don't linger in
        // the image until the robot writes again.
        for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(AD::WeldCommandFlags.Get(i)) << "flag " << i;
    }
}

// Safety is a level: a loss of anything the weld outputs depend on turns
// them all off at once, without waiting for a robot write, and keeps them
// off; after the return each output needs its own command seen off, then
// on. The robot keeps writing its commands through the loss, as an
// EtherNet/IP scanner does with every datagram.
TEST_F(StateMachineTest, AfterEveryLossEachWeldOutputNeedsItsCommandOffThenOn)
{
    struct Row {
        const char* name;
        // A pointer to the FakeLinks member that plays the loss, so all five causes run through
        // the same steps.
        bool FakeLinks::*input;
        // The value that means lost: true for the error flag, false for the four that report
        // something present.
        bool lostValue;
        const char* line;  // printed with the loss
    };
    const Row rows[] = {
        {"power-source error", &FakeLinks::psError, true, "Power-source error - turn off weld commands."},
        {"robot disconnected", &FakeLinks::client, false, "Robot client disconnect - turn off weld commands."},
        {"robot silent", &FakeLinks::comm, false, "Robot client comm activity down - turn off weld commands."},
        {"power source not ready", &FakeLinks::ready, false, "AutomationState_e::NotConnected"},
        {"power source disconnected", &FakeLinks::connected, false, "AutomationState_e::NotConnected"},
    };
    const std::array<bool, 6> welding{false, true, true, true, false, false};  // start, gas, forward
    const std::array<bool, 6> startOff{false, false, true, true, false, false};
    const std::array<bool, 6> gasForwardOff{false, true, false, false, false, false};
    ServeRobot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs every output seen off beforehand. ServeRobot provides that for the first
        // row, the SetFlags({}) at the end of the loop for the later ones.
        SetFlags(welding);
        Cycle();
        ASSERT_EQ(links.Outputs(), (Actuators{true, true, false, true}));

        links.*row.input = row.lostValue;
        testing::internal::CaptureStdout();
        Cycle();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(links.Outputs(), Actuators{}) << "off at once";
        EXPECT_NE(out.find(std::string("Automation: Automation Run: ") + row.line + "\n"), std::string::npos) << out;
        // Writes the same commands again during the loss. The outputs must follow the loss and not
        // the newest write.
        SetFlags(welding);
        Cycle(3);
        EXPECT_EQ(links.Outputs(), Actuators{}) << "off during the loss";

        links.*row.input = !row.lostValue;
        // The commands are on when the input comes back, so a machine that looked at levels alone
        // would switch everything on here.
        SetFlags(welding);  // held through the return
        // Ends at once if the machine is still in Run; after a lost power source it sits through
        // the whole start-up.
        for (int i = 0; i < 5000 && machine->GetState() != State::Run; ++i) Cycle();
        ASSERT_EQ(machine->GetState(), State::Run);
        Cycle(50);
        EXPECT_EQ(links.Outputs(), Actuators{}) << "nothing comes back by itself";

        // Start is now seen off, while gas and forward are still held on from before the loss.
        // Each output has its own release, so none may come on yet.
        SetFlags(startOff);
        Cycle();
        EXPECT_EQ(links.Outputs(), Actuators{}) << "gas and feed wait for their own edges";
        SetFlags(welding);
        Cycle();
        EXPECT_EQ(links.Outputs(), (Actuators{true, false, false, false})) << "WeldStart off, then on";
        // Keeps start on and takes gas and forward off, so that the next write gives those two
        // their edge without dropping the contactor.
        SetFlags(gasForwardOff);
        Cycle();
        SetFlags(welding);
        Cycle();
        EXPECT_EQ(links.Outputs(), (Actuators{true, true, false, true}));

        // Everything off and seen off, ready for the next row.
        SetFlags({});
        Cycle();
    }
}

// Commands written while the power source was still being set up (after a
// power-source return the Modbus server is already up) are not a fresh
// command: nothing comes on at Run, whether the robot is still talking or
// has fallen silent since.
TEST_F(StateMachineTest, CommandsWrittenBeforeRunNeedAFreshEdge)
{
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent at Run" : "talking at Run");
        ResetImage();
        links.applied.clear();
        machine = std::make_unique<AutomationModule>(kPeriodUs, links, dir.File("slot.json"));
        PowerSourceReports(5);
        links.client = links.comm = true;
        Cycle(21);
        ASSERT_EQ(machine->GetState(), State::CycleMemories);
        // Written while the slots are still being tried, when robot commands are not served. The
        // machine must not take them as a new edge once it reaches Run.
        SetFlags({false, true, true, false, false, false});
        if (silent) links.comm = false;
        for (int i = 0; i < 5000 && machine->GetState() != State::Run; ++i) Cycle();
        ASSERT_EQ(machine->GetState(), State::Run);
        Cycle(50);
        // Checks every call since the machine was built, so even a single cycle with an output on
        // would show.
        for (const Actuators& a : links.applied) EXPECT_EQ(a, Actuators{});
        // A silent robot isn't served, so the off and on sequence below applies to the talking
        // case alone.
        if (silent) continue;

        // The first off the machine sees in Run. It releases the outputs, and the next write turns
        // the contactor on.
        SetFlags({false, false, false, false, false, false});
        Cycle();
        SetFlags({false, true, false, false, false, false});
        Cycle();
        EXPECT_EQ(links.Outputs(), (Actuators{true, false, false, false}));
        SetFlags({});
        Cycle();
        links.client = links.comm = false;
    }
}

// ---- Weld flags ---------------------------------------------------------------------

TEST_F(StateMachineTest, WeldFlagsBecomeActuatorRequests)
{
    ServeRobot();
    struct Row {
        const char* name;
        std::array<bool, 6> flags;  // simulation, start, gas, forward, retract, touch
        bool psError;
        Actuators expected;
        bool touchPin;
    };
    // The order of the rows matters, since an output forced off needs its command seen off before
    // it works again. The touch row, with start off, sits between the power-source error and the
    // next row that starts a weld.
    const Row rows[] = {
        {"all off", {false, false, false, false, false, false}, false, {false, false, false, false}, false},
        {"weld start", {false, true, false, false, false, false}, false, {true, false, false, false}, false},
        {"simulation blocks the contactor", {true, true, false, false, false, false}, false,
         {false, false, false, false}, false},
        {"power-source error blocks every output", {false, true, true, false, false, false}, true,
         {false, false, false, false}, false},
        {"touch sense enable", {false, false, false, false, false, true}, false, {false, false, false, false}, true},
        {"no touch sensing while welding", {false, true, false, false, false, true}, false,
         {true, false, false, false}, false},
        {"feed forward", {false, false, false, true, false, false}, false, {false, true, false, false}, false},
        {"retract and gas", {false, false, true, false, true, false}, false, {false, false, true, true}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        links.applied.clear();
        links.touchPin.clear();
        links.psError = row.psError;
        SetFlags(row.flags);
        Cycle();
        // Compares the whole list, so a marked block must lead to exactly one application and one
        // pin write.
        EXPECT_EQ(links.applied, std::vector<Actuators>{row.expected});
        EXPECT_EQ(links.touchPin, std::vector<bool>{row.touchPin});
        EXPECT_FALSE(AD::WeldCommandFlags.IsChanged());
    }

    links.applied.clear();
    AD::WeldCommandFlags.Set(WCF::FeedRetract, true);  // the value it already holds
    Cycle(2);
    EXPECT_TRUE(links.applied.empty()) << "an unchanged block sends nothing";
}

// The real shim behind the actuator requests, on the simulated power source.
TEST(StateMachineOnTheShim, WeldFlagsReachThePowerSourceOnlyWhileItsFeedbackIsValid)
{
    ResetImage();
    ScratchDir dir;
    FakeClock clock;
    KavenorApi::SimConfig config;
    KavenorApi::KavenorMachineTrellanDas ps{KavenorApi::KavenorMachineCommon::eSystemMonitorAutomation, true, 1,
                                            config, clock.Clock()};
    KavenorApi::AutomationShimOptions options;
    options.server.startWorker = false;
    options.deviceInfoPath = dir.File("auto_tl_info.json");
    options.firmwareInfoPath = dir.File("firmware.info");
    testing::internal::CaptureStderr();  // the shim reports its null client
    KavenorApi::AutomationShim shim(ps, nullptr, options);
    testing::internal::GetCapturedStderr();
    // One round of the simulated hardware in a fixed order: time moves on, the power source
    // updates, then the shim reads it. Separate from machine.Run(), so the test decides when
    // feedback becomes valid.
    auto pass = [&] {
        clock.Advance(1);
        ps.Update(true);
        shim.Update();
    };
    pass();
    ASSERT_FALSE(KavenorApi::AutomationShim::IsFeedbackValid());

    FakeLinks links;
    // Requests are still recorded by the fake, so the test can compare what the machine asked for
    // with what the shim kept.
    links.forwardToShim = true;
    AutomationModule machine(kPeriodUs, links, dir.File("slot.json"));
    PowerSourceReports(1);
    for (int i = 0; i < 2000 && machine.GetState() != State::Run; ++i) {
        machine.Run();
        // Answers right after the cycle, without the fixture's delay. It repeats the same slot
        // until the next request, which changes nothing.
        if (!links.sent.empty() && links.sent.back().command.GetCommandType() == PSCommandType_e::SetMemory) {
            PowerSourceReports(static_cast<uint16_t>(links.sent.back().command.m_Values[0].value));
        }
    }
    ASSERT_EQ(machine.GetState(), State::Run);
    links.client = links.comm = true;
    machine.Run();
    machine.Run();  // served: the weld commands are seen off

    AD::WeldCommandFlags.Set(WCF::WeldStart, true);
    AD::WeldCommandFlags.Set(WCF::GasPurge, true);
    machine.Run();
    // The machine has done its part; the zero on the next line is therefore the shim's decision
    // and not a missing request.
    ASSERT_EQ(links.applied.back(), (Actuators{true, false, false, true}));
    EXPECT_EQ(KavenorApi::AutomationShim::GetCommandedActuatorFlags(), 0) << "feedback not valid: discarded";

    for (int i = 0; i < 2000 && !KavenorApi::AutomationShim::IsFeedbackValid(); ++i) pass();
    ASSERT_TRUE(KavenorApi::AutomationShim::IsFeedbackValid());
    // A change to one flag makes the machine apply the whole set, so contactor and gas, discarded
    // earlier, now arrive together with forward.
    AD::WeldCommandFlags.Set(WCF::FeedForward, true);
    machine.Run();
    // The three bits together are 0x0908. The exact comparison also shows that no other actuator
    // bit is set.
    constexpr uint16_t kContactorForwardGas = 0x0008 | 0x0800 | 0x0100;
    EXPECT_EQ(KavenorApi::AutomationShim::GetCommandedActuatorFlags(), kContactorForwardGas);
    // The shim holds the request until its next update; before this round the power source hasn't
    // received it.
    pass();
    EXPECT_EQ(ps.GetActuatorFlags(), kContactorForwardGas);

    // Leave no actuator request behind for later tests.
    KavenorApi::AutomationShim::ApplyWeldCommandFlags(false, false, false, false);
    // Carries the all-off request on to the simulated power source.
    pass();
}

// ---- Weld values and memory changes -----------------------------------------------------

TEST_F(StateMachineTest, WeldValuesBecomeOneWriteCommand)
{
    ServeRobot();
    struct Row {
        const char* name;
        std::array<uint16_t, 4> robot;  // WFS, Voltage, ArcLength, ArcControl
        // Order differs from the robot's block: voltage comes first, WFS second.
        std::vector<Item> sent;         // Voltage, WFS, ArcLength, ArcControl
    };
    // Voltage and WFS pass unchanged; arc length is multiplied by 5 and arc control by 20, each
    // limited to 1000. So 100 gives 500 and 25 gives 500, while 250 would give 1250 and 60 would
    // give 1200, and both end at 1000.
    const Row rows[] = {
        {"typical", {300, 215, 100, 25}, {{1, 215}, {0, 300}, {2, 500}, {3, 500}}},
        {"zero", {0, 0, 0, 0}, {{1, 0}, {0, 0}, {2, 0}, {3, 0}}},
        {"at the limits", {65535, 65535, 200, 50}, {{1, 65535}, {0, 65535}, {2, 1000}, {3, 1000}}},
        {"beyond the limits", {1, 2, 250, 60}, {{1, 2}, {0, 1}, {2, 1000}, {3, 1000}}},
        {"largest", {1, 2, 65535, 65535}, {{1, 2}, {0, 1}, {2, 1000}, {3, 1000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        links.sent.clear();
        // Writes the first four elements and leaves MemoryNumber as it is, so no memory change
        // gets in the way.
        AD::WeldCommandValues.Set(0, row.robot.size(), row.robot.data());
        AD::WeldCommandValues.MarkChanged();
        Cycle();
        ASSERT_EQ(links.sent.size(), 1u);
        EXPECT_EQ(links.sent[0].command.GetCommandType(), PSCommandType_e::Write);
        EXPECT_EQ(Items(links.sent[0].command.m_Values), row.sent);
        EXPECT_TRUE(links.sent[0].command.m_Modes.empty());
    }
    links.sent.clear();
    AD::WeldCommandValues.Set(WCV::WFS, 1);  // the value it holds
    Cycle(4);
    EXPECT_TRUE(links.sent.empty());
}

TEST_F(StateMachineTest, AMemoryChangeIsSentOnceAndTheNewSlotsValuesAreNotSentBack)
{
    ServeRobot();  // on slot 5
    AD::WeldCommandValues.Set(WCV::MemoryNumber, 3);
    Cycle();
    ASSERT_EQ(links.sent.size(), 1u) << "the memory change alone, not the block as weld values";
    EXPECT_EQ(links.sent[0].command.GetCommandType(), PSCommandType_e::SetMemory);
    // Key 4 is the memory number, 3 the slot wanted.
    EXPECT_EQ(Items(links.sent[0].command.m_Values), (std::vector<Item>{{4, 3}}));

    // Time for the switch, the load of the presets, and the follow-up read.
    Cycle(50);  // the power source switches and its slot-3 presets land in the robot's block
    EXPECT_EQ(links.Of(PSCommandType_e::SetMemory).size(), 1u);
    EXPECT_TRUE(links.Of(PSCommandType_e::Write).empty()) << "the loaded presets are not echoed";
    EXPECT_EQ(links.Of(PSCommandType_e::ReadInit).size(), 1u) << "the new slot's sequence values are read";
    const Slot p = SlotPresets(3);
    // Slot 3 gives 300, 153, 103, 31. The last element is still the robot's request; it now equals
    // the active slot and asks for nothing more.
    EXPECT_EQ(BlockValues(AD::WeldCommandValues),
              (std::vector<uint16_t>{p.wfs, p.voltage, static_cast<uint16_t>(p.arcLength + 100),
                                     static_cast<uint16_t>(p.arcControl + 25), 3}));

    links.sent.clear();
    // Checks that loading the presets hasn't left the block deaf: the next robot change must be
    // noticed.
    AD::WeldCommandValues.Set(WCV::WFS, 777);
    Cycle();
    ASSERT_EQ(links.Of(PSCommandType_e::Write).size(), 1u) << "robot writes are served again";
    EXPECT_EQ(links.sent[0].command.m_Values[1].value, 777);
}

TEST_F(StateMachineTest, AMemoryChangeThePowerSourceIgnoresIsRetriedAfterTheTimeout)
{
    ServeRobot();
    answerMemory = false;
    AD::WeldCommandValues.Set(WCV::MemoryNumber, 3);
    // Requests fall in cycles 1, 303 and 605 of these 700; a fourth would come in cycle 907.
    Cycle(700);
    const auto memory = links.Of(PSCommandType_e::SetMemory);
    ASSERT_EQ(memory.size(), 3u);
    // Abandoned once more than 300 cycles (1.5 s) have passed, asked again on the next cycle.
    EXPECT_EQ(memory[1].cycle - memory[0].cycle, 302);
    EXPECT_EQ(memory[2].cycle - memory[1].cycle, 302);
    EXPECT_EQ(memory[2].command.m_Values[0].value, 3);
    // A block that asks for a memory change isn't sent as weld values, not even between two
    // attempts.
    EXPECT_TRUE(links.Of(PSCommandType_e::Write).empty());
}

TEST_F(StateMachineTest, MemoryNumbersThatRequestNothing)
{
    ServeRobot();  // on slot 5
    // 0, 9 and 65535 lie outside slots 1 to 8, and 5 is already active. The test looks at memory
    // requests alone; ordinary weld writes are not ruled out.
    for (uint16_t memory : {0, 9, 65535, 5}) {
        SCOPED_TRACE(memory);
        AD::WeldCommandValues.Set(WCV::MemoryNumber, memory);
        Cycle(4);
        EXPECT_TRUE(links.Of(PSCommandType_e::SetMemory).empty());
    }
}

// ---- Program selection -----------------------------------------------------------------

TEST_F(StateMachineTest, AProgramRequestIsSentOnceAndHoldsOtherWorkOff)
{
    ServeRobot();  // slot 5: program 0, 5, 3, 15
    const std::array<uint16_t, 4> request{1, 2, 3, 4};
    // Differs from the active program 0, 5, 3, 15, otherwise the request would be dropped as
    // already met.
    AD::ProgramCommandValues.Set(0, request.size(), request.data());
    AD::SequenceCommandValues.Set(0, 7);
    // Programs are looked at every other cycle, so two cycles are sure to contain a program pass.
    Cycle(2);

    const auto programs = links.Of(PSCommandType_e::SetProgram);
    ASSERT_EQ(programs.size(), 1u);
    const Kavenor::PSProgramCommand program(programs[0].command);
    EXPECT_EQ(program.Get(Kavenor::ProgramCommand_e::Proc), 1);
    EXPECT_EQ(program.Get(Kavenor::ProgramCommand_e::WT), 2);
    EXPECT_EQ(program.Get(Kavenor::ProgramCommand_e::WS), 3);
    EXPECT_EQ(program.Get(Kavenor::ProgramCommand_e::GT), 4);
    // Taking a request puts the elements back to the no-request mark, which is what keeps it from
    // being sent again.
    EXPECT_EQ(BlockValues(AD::ProgramCommandValues), (std::vector<uint16_t>{kNone, kNone, kNone, kNone}));
    EXPECT_FALSE(AD::ProgramCommandValues.IsChanged());

    // 100 program passes (every other cycle) of hold-off, then the new
    // program's sequence values are read and the held sequence write goes out.
    Cycle(400);
    EXPECT_EQ(links.Of(PSCommandType_e::SetProgram).size(), 1u);
    const auto reads = links.Of(PSCommandType_e::ReadInit);
    const auto writes = links.Of(PSCommandType_e::Write);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(writes.size(), 1u);
    // Program passes lie at even distances from the send, and 100 of them, counting the sending
    // one, end at distance 198. The read follows in the next cycle, 199.
    EXPECT_EQ(reads[0].cycle - programs[0].cycle, 199);
    // Read and held write leave in the same cycle; the sequence write waited from before the
    // program was sent.
    EXPECT_EQ(writes[0].cycle, reads[0].cycle);
}

TEST_F(StateMachineTest, ProgramRequestsThatSendNothing)
{
    ServeRobot();
    const Slot active = SlotPresets(5);
    struct Row {
        const char* name;
        std::array<uint16_t, 4> request;
        std::vector<uint16_t> after;
    };
    // The active program counts as fulfilled and is cleared. A request with one element missing
    // stays in the block, waiting for the rest, so that row has to come last.
    const Row rows[] = {
        {"the active program", {active.proc, active.wt, active.ws, active.gt}, {kNone, kNone, kNone, kNone}},
        {"one element without a request", {1, kNone, 3, 4}, {1, kNone, 3, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AD::ProgramCommandValues.Set(0, row.request.size(), row.request.data());
        Cycle(4);
        EXPECT_TRUE(links.Of(PSCommandType_e::SetProgram).empty());
        EXPECT_EQ(BlockValues(AD::ProgramCommandValues), row.after);
    }
}

// ---- Sequence values -------------------------------------------------------------------

TEST_F(StateMachineTest, SequenceValuesAreSentWithTheirLimits)
{
    ServeRobot();
    struct Row {
        const char* name;
        std::array<uint16_t, 22> robot;
        std::vector<Item> modes;
        std::vector<Item> values;
    };
    // Element i of the robot's block belongs to key i + 5. The value 10 * i + 3 differs for every
    // element, so a swapped pair shows up in the comparison.
    std::array<uint16_t, 22> distinct{}, zero{}, high{};
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        distinct[i] = static_cast<uint16_t>(10 * i + 3);
        high[i] = 1000;
    }
    // Keys 12 and 24 are multiplied by 5: 73 gives 365 and 193 gives 965, with 1000 as limit. Keys
    // 6 and 19 are held to 1 to 300, 13 and 14 to 1 to 100, 11 to 10 to 440, and 26 to at most 30.
    const Row rows[] = {
        {"distinct",
         distinct,
         {{18, 133}, {5, 3}, {20, 153}, {7, 23}, {9, 43}, {16, 113}, {15, 103}},
         {{19, 143}, {6, 13}, {21, 163}, {8, 33}, {14, 93}, {13, 83}, {11, 63}, {10, 53}, {12, 365}, {17, 123},
          {22, 173}, {23, 183}, {24, 965}, {25, 203}, {26, 30}}},
        {"zero",
         zero,
         {{18, 0}, {5, 0}, {20, 0}, {7, 0}, {9, 0}, {16, 0}, {15, 0}},
         {{19, 1}, {6, 1}, {21, 0}, {8, 0}, {14, 1}, {13, 1}, {11, 10}, {10, 0}, {12, 0}, {17, 0}, {22, 0}, {23, 0},
          {24, 0}, {25, 0}, {26, 0}}},
        {"high",
         high,
         {{18, 1000}, {5, 1000}, {20, 1000}, {7, 1000}, {9, 1000}, {16, 1000}, {15, 1000}},
         {{19, 300}, {6, 300}, {21, 1000}, {8, 1000}, {14, 100}, {13, 100}, {11, 440}, {10, 1000}, {12, 1000},
          {17, 1000}, {22, 1000}, {23, 1000}, {24, 1000}, {25, 1000}, {26, 30}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        links.sent.clear();
        AD::SequenceCommandValues.Set(0, row.robot.size(), row.robot.data());
        AD::SequenceCommandValues.MarkChanged();
        // Sequence values are handled every other cycle, so two cycles are needed to be sure of
        // one pass.
        Cycle(2);
        ASSERT_EQ(links.sent.size(), 1u);
        EXPECT_EQ(links.sent[0].command.GetCommandType(), PSCommandType_e::Write);
        EXPECT_EQ(Items(links.sent[0].command.m_Modes), row.modes);
        EXPECT_EQ(Items(links.sent[0].command.m_Values), row.values);
    }
    links.sent.clear();
    Cycle(4);
    EXPECT_TRUE(links.sent.empty());
}

// ---- A full command queue ---------------------------------------------------------------

// A command the queue refuses is handed over again on a later cycle, with
// the newest values the robot wrote meanwhile: the last value always
// reaches the power source, once.
TEST_F(StateMachineTest, ARefusedCommandIsSentAgainWithTheNewestValues)
{
    namespace SEQ = AutomationData::SequenceValues_e;
    struct Row {
        const char* name;
        // Makes the robot ask for something, with a number that tells the first attempt from the
        // second.
        std::function<void(uint16_t)> write;
        PSCommandType_e type;
        // Digs out of the sent command the number that shows which write it carries.
        std::function<int32_t(const Kavenor::PSCommandBase&)> value;
    };
    const Row rows[] = {
        {"weld values", [](uint16_t v) { AD::WeldCommandValues.Set(WCV::WFS, v); }, PSCommandType_e::Write,
         [](const Kavenor::PSCommandBase& c) { return c.m_Values.at(1).value; }},  // Voltage, WFS, ...
        {"sequence values", [](uint16_t v) { AD::SequenceCommandValues.Set(SEQ::PreflowTime, v); },
         PSCommandType_e::Write,
         [](const Kavenor::PSCommandBase& c) { return c.m_Values.at(1).value; }},  // PostflowTime, PreflowTime, ...
        {"memory change", [](uint16_t v) { AD::WeldCommandValues.Set(WCV::MemoryNumber, v); },
         PSCommandType_e::SetMemory, [](const Kavenor::PSCommandBase& c) { return c.m_Values.at(0).value; }},
        {"program", [](uint16_t v) {
             // Gas type varies while the others stay fixed, so the request is complete each time
             // and differs from the active program.
             const std::array<uint16_t, 4> program{1, 2, 3, v};
             AD::ProgramCommandValues.Set(0, program.size(), program.data());
         },
         PSCommandType_e::SetProgram,
         [](const Kavenor::PSCommandBase& c) {
             return static_cast<int32_t>(Kavenor::PSProgramCommand(c).Get(Kavenor::ProgramCommand_e::GT));
         }},
        {"sequence read", [](uint16_t) { ReadInitRequest = kReadInitDue; }, PSCommandType_e::ReadInit,
         [](const Kavenor::PSCommandBase& c) { return static_cast<int32_t>(c.m_Values.size()); }},
    };
    const std::map<std::string, int32_t> last{
        {"weld values", 4}, {"sequence values", 4}, {"memory change", 4}, {"program", 4}, {"sequence read", 22}};
    ServeRobot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Longer than the 199 cycles a program change holds other work back, so a row isn't
        // delayed by the one before it.
        Cycle(400);  // hold-offs of the previous row over
        links.sent.clear();
        links.refused = 0;
        links.refuse = true;
        row.write(3);
        Cycle(4);
        // Overwrites the value while the first attempt is still being refused; the 3 must not show
        // up later as a command of its own.
        row.write(4);
        Cycle(4);
        EXPECT_GT(links.refused, 0);
        ASSERT_TRUE(links.Of(row.type).empty());

        links.refuse = false;
        Cycle(4);
        const auto sent = links.Of(row.type);
        // Exactly one command after two writes and several refusals: the attempts collapse into
        // the newest value and no backlog is sent.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(row.value(sent[0].command), last.at(row.name));
        Cycle(10);
        EXPECT_EQ(links.Of(row.type).size(), 1u) << "sent once";
    }
}

// A robot value whose command was refused is still the robot's: a read-back
// the power source loads into the block meanwhile does not replace it.
TEST_F(StateMachineTest, ARefusedRobotValueSurvivesALoadFromThePowerSource)
{
    namespace SEQ = AutomationData::SequenceValues_e;
    ServeRobot();
    links.refuse = true;
    AD::SequenceCommandValues.Set(SEQ::PreflowTime, 42);
    // Lets the machine take the 42 and have it refused, so the value is back in the robot's hands
    // when the read-back arrives.
    Cycle(2);
    ASSERT_GT(links.refused, 0);
    const std::array<uint16_t, 2> at{SEQ::PreflowTime, SEQ::PostflowTime};
    const std::array<uint16_t, 2> readBack{7, 8};
    // Loads both elements without marking them. PreflowTime is still waiting to be sent and keeps
    // its 42, while PostflowTime has no robot value pending and takes the 8.
    ASSERT_TRUE(AD::SequenceCommandValues.LoadUnmarked(at, readBack));

    links.refuse = false;
    Cycle(2);
    const auto writes = links.Of(PSCommandType_e::Write);
    ASSERT_EQ(writes.size(), 1u);
    const std::vector<Item> values = Items(writes[0].command.m_Values);
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values[0], (Item{19, 8})) << "the loaded PostflowTime";
    EXPECT_EQ(values[1], (Item{6, 42})) << "the robot's PreflowTime";
}

// ---- Console lines -------------------------------------------------------------------

TEST_F(StateMachineTest, CommandLinesAppearAtTheirVerbosity)
{
    ServeRobot();  // on slot 5: program 0, 5, 3, 15
    struct Row {
        int verbosity;
        bool published;  // above 0
        bool detail;     // above 2
    };
    const Row rows[] = {{0, false, false}, {1, true, false}, {3, true, true}};
    uint16_t memory = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.verbosity);
        const uint16_t from = memory;
        // Alternates between slots 5 and 3, so each row asks for a real change and the line always
        // has something to report.
        memory = memory == 5 ? 3 : 5;
        g_VerbosityLevel = row.verbosity;
        testing::internal::CaptureStdout();
        AD::WeldCommandValues.Set(WCV::MemoryNumber, memory);
        // Leaves time for the switch to finish, so the completion line is printed before the
        // program request starts and the current program values are those of the new slot.
        Cycle(10);
        const std::array<uint16_t, 4> program{1, 2, 3, 4};
        AD::ProgramCommandValues.Set(0, program.size(), program.data());
        Cycle(2);
        const std::string out = testing::internal::GetCapturedStdout();
        // The level is global, so it goes back to 0 before the checks and before later tests run.
        g_VerbosityLevel = 0;

        // The line shows the feedback before the change: slot 3 gives 3, 3, 5, 13 and slot 5 gives
        // 0, 5, 3, 15.
        const Slot active = SlotPresets(memory);
        const std::string memoryLine = "Automation: AutomationModule::SendWeldCommandValues: Publish memory change "
                                       "command Act: " + std::to_string(from) + " Cmd: " + std::to_string(memory) + "\n";
        const std::string programLine =
            "Automation: AutomationModule::SendProgramCommands: Published program command:  Proc: 1 WT: 2 WS: 3 GT: "
            "4 Current Values: Proc: " + std::to_string(active.proc) + " WT: " + std::to_string(active.wt) +
            " WS: " + std::to_string(active.ws) + " GT: " + std::to_string(active.gt) + "\n";
        const std::string detailLine = "Automation: AutomationModule::SendWeldCommandValues: Memory request complete.\n";
        EXPECT_EQ(out.find(memoryLine) != std::string::npos, row.published) << out;
        EXPECT_EQ(out.find(programLine) != std::string::npos, row.published) << out;
        EXPECT_EQ(out.find(detailLine) != std::string::npos, row.detail) << out;
        Cycle(400);  // program hold-off over
    }
}

// ---- Memory-slot response ---------------------------------------------------------------

TEST_F(StateMachineTest, TheMemorySlotResponseCarriesEverySlotsProgram)
{
    for (std::size_t i = 0; i < 8; ++i) {
        const auto n = static_cast<uint16_t>(i);
        const std::array<uint16_t, 9> presets{1, 2, 3, 4, 0, static_cast<uint16_t>(10 + n),
                                              static_cast<uint16_t>(20 + n), static_cast<uint16_t>(30 + n),
                                              static_cast<uint16_t>(40 + n)};
        AD::PresetData[i].Set(0, presets.size(), presets.data());
    }
    AD::ActiveMemory = 4;
    // Fewer, none or more programs than slots in the message beforehand. The result must be eight
    // in each case, so old entries are replaced and not added to.
    for (std::size_t before : {0u, 3u, 12u}) {
        SCOPED_TRACE(before);
        Kavenor::PSMemorySlot message;
        message.GetPrograms().resize(before, Kavenor::ProgramType{9, 9, 9, 9});
        // The response text is expected at level 3 and must be absent at level 0.
        g_VerbosityLevel = before == 3 ? 3 : 0;
        testing::internal::CaptureStdout();
        const bool built = PSEventHandlers::BuildMemorySlotResponse(&message);
        const std::string out = testing::internal::GetCapturedStdout();
        g_VerbosityLevel = 0;
        ASSERT_TRUE(built);
        // rfind with position 0 matches at the start of the text alone, so this tests for a
        // prefix.
        EXPECT_EQ(out.rfind("Automation: PSEventHandlers:BuildMemorySlotResponse response:", 0) == 0, before == 3)
            << out;
        EXPECT_EQ(message.GetMemory(), 4);
        ASSERT_EQ(message.GetPrograms().size(), 8u);
        for (uint16_t i = 0; i < 8; ++i) {
            // process, wire type, wire size, gas type = presets 5, 6, 8, 7
            EXPECT_EQ(message.GetPrograms()[i],
                      (Kavenor::ProgramType{static_cast<uint16_t>(10 + i), static_cast<uint16_t>(20 + i),
                                            static_cast<uint16_t>(40 + i), static_cast<uint16_t>(30 + i)}));
        }
    }
}

TEST_F(StateMachineTest, NoMemorySlotResponseWithoutAMessageOrAnActiveSlot)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PSEventHandlers::BuildMemorySlotResponse(nullptr));
    const std::string err = testing::internal::GetCapturedStderr();
    // The position in the text, with its number 801, is part of the comparison; the printed line
    // has to keep it.
    EXPECT_EQ(err.rfind("Automation: [ERROR (0)] in AutomationModule/Automation/AutomationStateMachine@ line 801: "
                        "BuildMemorySlotResponse - data/event argument null.\n",
                        0),
              0u)
        << err;

    // One below and one above the valid slots 1 to 8.
    for (uint16_t active : {0, 9}) {
        SCOPED_TRACE(active);
        AD::ActiveMemory = active;
        Kavenor::PSMemorySlot message;
        // A recognisable number that must still be there afterwards: a refused response leaves the
        // message as it was.
        message.SetMemory(7);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(PSEventHandlers::BuildMemorySlotResponse(&message));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Automation: PSEventHandlers:BuildMemorySlotResponse - Memory value not valid\n");
        EXPECT_EQ(message.GetMemory(), 7);
        EXPECT_TRUE(message.GetPrograms().empty());
    }
}

// ---- Outputs ---------------------------------------------------------------------------

TEST_F(StateMachineTest, DerivedOutputsAreRefreshedInEveryState)
{
    // Keeps the machine in NotConnected, so the outputs checked here are derived without a power
    // source.
    links.ready = false;
    struct Row {
        uint16_t value, divisor, scaled;
    };
    // Divisor 0 means value * 10, otherwise value * 100 / divisor, cut to 16 bits. So 7 / 3 gives
    // 700 / 3 = 233, 65535 gives 655350 mod 65536 = 65526, and 1000 / 1 gives 100000 mod 65536 =
    // 34464.
    const Row rows[] = {{7, 0, 70}, {65535, 0, 65526}, {7, 3, 233}, {1000, 1, 34464}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.value << " / " << row.divisor);
        AD::WeldFbValues.Set(WFV::FbValue4, row.value);
        AD::RobotFeedbackValues.Set(0, row.divisor);
        Cycle();
        EXPECT_EQ(AD::WeldFbValues.Get(WFV::ScaledFbValue4), row.scaled);
    }

    for (bool touchOn : {false, true}) {
        SCOPED_TRACE(touchOn);
        links.touchOn = touchOn;
        // Set anew in each round, because the machine clears a detected touch while touch sensing
        // is off.
        AD::WeldOutputFlags.Set(WOF::TouchDetected, true);
        Cycle();
        EXPECT_EQ(AD::WeldOutputFlags.Get(WOF::TouchSenseEnabled), touchOn);
        EXPECT_EQ(AD::WeldOutputFlags.Get(WOF::TouchDetected), touchOn);
    }
}

TEST_F(StateMachineTest, SelfTestFaultsReachTheRobotWithoutMarkingTheBlock)
{
    // Both faults are present from the start, so the first check shows that the SD-card bit is
    // held back until Run.
    links.internalFault = true;
    links.sdCardFault = true;
    Cycle();
    EXPECT_EQ(AD::ATLConfigFbValues.Get(ATL::BistFaults), ATL::kBistInternalFault) << "bit 0 every cycle";
    ReachRun();
    Cycle();
    EXPECT_EQ(AD::ATLConfigFbValues.Get(ATL::BistFaults), ATL::kBistInternalFault | ATL::kBistSdCardFault)
        << "all bits on entering Run";
    // Only bit 0 follows its input from cycle to cycle; the SD-card bit keeps the value taken on
    // entering Run.
    links.internalFault = false;
    Cycle();
    EXPECT_EQ(AD::ATLConfigFbValues.Get(ATL::BistFaults), ATL::kBistSdCardFault);
    EXPECT_FALSE(AD::ATLConfigFbValues.IsChanged());
}

// Touch sense is shared by all machines in the process, so it is counted: a second machine must
// not initialise it again, nor the first to go take it away from the other.
TEST(StateMachineInstances, TouchSenseIsInitialisedByTheFirstAndReleasedByTheLast)
{
    ScratchDir dir;
    FakeLinks links;
    auto first = std::make_unique<AutomationModule>(kPeriodUs, links, dir.File("slot.json"));
    auto second = std::make_unique<AutomationModule>(kPeriodUs, links, dir.File("slot.json"));
    EXPECT_EQ(links.touchInits, 1);
    first.reset();
    EXPECT_EQ(links.touchFrees, 0);
    second.reset();
    EXPECT_EQ(links.touchFrees, 1);
}

// The production links: the monitor's queries (all true in functional-test
// mode), touch sense on the simulated lines, and no shim to take commands.
TEST(StateMachineInProduction, WithoutAShimTheCommandsAreDropped)
{
    ResetImage();
    // Process-wide, like the test mode below; both are put back at the end so that later tests
    // find them as usual.
    SimHardwareBus::SetAutoConnect(false);
    g_FunctionalTestMode = true;
    // Capture starts before the constructor, so that a line printed while the machine is being
    // built is included.
    testing::internal::CaptureStdout();
    {
        AutomationModule machine(kPeriodUs, nullptr);
        // CycleMemories begins around cycle 21 and the first slot may wait 300 cycles, so after
        // 100 the machine is still in that state.
        for (int i = 0; i < 100; ++i) machine.Run();
        EXPECT_EQ(machine.GetState(), State::CycleMemories) << "the read and the memory requests went nowhere";
        EXPECT_TRUE(AD::WeldOutputFlags.Get(WOF::PSConnected));
        EXPECT_FALSE(AD::WeldOutputFlags.Get(WOF::TouchSenseEnabled));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    g_FunctionalTestMode = false;
    SimHardwareBus::SetAutoConnect(true);
    EXPECT_NE(out.find("Automation: AutomationModule - null shim argument, power-source commands are dropped."),
              std::string::npos)
        << out;
}

// ---- Beside the other threads -----------------------------------------------------------

// The robot writes its weld values in quick pairs while the automation
// thread cycles and a feedback thread updates the outputs. The second write
// of a pair often lands while the cycle is taking the first; it must still
// be sent, at the latest on the next cycles.
TEST_F(StateMachineTest, ARobotWriteDuringACycleIsNeverLost)
{
    ServeRobot();
    constexpr int kPairs = 2000;
    std::atomic<int> cycles{0};
    std::atomic<int> lastWfs{-1};
    std::atomic<bool> stop{false};
    // Replaces the fixture's handler, so memory requests would go unanswered here; the test makes
    // none. Runs on the automation thread, hence the atomic.
    links.onCommand = [&](const Kavenor::PSCommandBase& command) {
        if (command.GetCommandType() == PSCommandType_e::Write) lastWfs = command.m_Values.at(1).value;
    };

    std::thread automation([&] {
        while (!stop.load()) {
            Cycle();
            // Counted after the cycle is complete, so the main thread can tell finished cycles
            // from one still running.
            ++cycles;
        }
    });
    // Adds traffic on the other blocks, so the automation cycle competes with a second writer
    // while the pairs arrive.
    std::thread feedback([&] {
        for (uint16_t v = 0; !stop.load(); ++v) {
            AD::WeldFbValues.Set(WFV::FbValue4, v);
            AD::WeldOutputFlags.Get(WOF::Ready);
        }
    });
    int lost = 0;
    uint32_t spin = 1;
    for (int pair = 1; pair <= kPairs; ++pair) {
        // Pair n writes 2n - 1 and then 2n, up to 4000. Each value differs from the one before, so
        // every write is a real change, and an odd number left at the end shows a lost second
        // write.
        const auto second = static_cast<uint16_t>(2 * pair);
        AD::WeldCommandValues.Set(WCV::WFS, static_cast<uint16_t>(second - 1));
        // A small pseudo-random sequence with a fixed start; the unsigned multiplication wraps as
        // intended.
        spin = spin * 1103515245u + 12345u;
        // A delay of 0 to 399 atomic reads, which moves the second write to varying points within
        // the cycle.
        for (uint32_t i = (spin >> 16) % 400; i > 0; --i) cycles.load(std::memory_order_relaxed);
        AD::WeldCommandValues.Set(WCV::WFS, second);
        // A cycle may already be under way when this is read. Waiting for three completions
        // therefore covers at least two cycles that began after the second write.
        const int seen = cycles.load();
        while (cycles.load() < seen + 3) std::this_thread::yield();
        if (lastWfs.load() != second) ++lost;
    }
    // Both threads use local variables of this test by reference, so they have to be stopped and
    // joined before it returns.
    stop = true;
    automation.join();
    feedback.join();
    EXPECT_EQ(lost, 0) << "of " << kPairs << " pairs";
}

}  // namespace
