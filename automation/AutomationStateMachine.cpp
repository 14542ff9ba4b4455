/*
 * Carries the robot's commands from the shared AutomationData blocks to the power source, one step
 * per call of Run. Once the power source is ready, it asks for the sequence values, steps through
 * the memory slots so that their presets get captured, and then serves the robot. In normal
 * running a command that IAutomationLinks refuses stays in its block or goes back to it and is
 * tried again. A memory or program change holds back the other value commands until the feedback
 * confirms it or a wait runs out. Weld outputs take a separate way through a gate that wants a
 * fresh command after an interruption.
 */
#include "automation/AutomationStateMachine.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "automation/AutomationMonitor.h"
#include "automation/AutomationShim.h"
#include "automation/Diagnostics.h"
#include "boardlink/TouchSense.h"
#include "containers/AutomationData.h"
#include "util/Console.h"
#include "util/LatencyTrace.h"
#include "util/Environment.h"
#include "util/FileAccess.h"
#include "util/SelfTest.h"

// Not 0 while a read of the sequence values is owed. It is set again after a memory or program
// change, and SendReadRequest clears it once the read has been accepted, so a refused read stays
// owed.
std::atomic<uint8_t> ReadInitRequest{kReadInitDue};

namespace {

constexpr const char* kSource = "AutomationModule/Automation/AutomationStateMachine";

namespace AD = AutomationData;
namespace WCF = AutomationData::WeldCommandFlags_e;
namespace WCV = AutomationData::WeldCommandValues_e;
namespace WOF = AutomationData::WeldOutputFlags_e;
namespace WFV = AutomationData::WeldFbValues_e;
namespace PCV = AutomationData::ProgramCommandValues_e;
namespace SEQ = AutomationData::SequenceValues_e;
namespace ATL = AutomationData::ATLConfigFbValues_e;
namespace PRE = AutomationData::PresetData_e;
using Kavenor::PSValues_e;

// The robot's arc length (0..200) and arc control (0..50) are sent scaled.
constexpr uint16_t kMaxArcLength = 200;
// Full scale comes out as 1000 for both settings: 200 times 5 for the arc length, 50 times 20 for
// the arc control.
constexpr int kArcLengthFactor = 5;
constexpr uint16_t kMaxArcControl = 50;
constexpr int kArcControlFactor = 20;

// Slot 9 of the memory cycle stands for the slot that was active before it.
constexpr uint16_t kReturnStep = 9;
// NotConnected cycles after the ReadInit read before the memory cycle starts.
constexpr uint32_t kReadSettleCycles = 19;

// The first and last value key of the ReadInit read of the sequence values.
constexpr uint32_t kFirstSequenceKey = 5;
// Both ends are included, so the read asks for 22 keys, as many as SequenceCommandValues has
// elements.
constexpr uint32_t kLastSequenceKey = 26;

// A memory number of 0 is not a slot; the code below takes it as no slot active or no change
// wanted.
bool IsSlot(uint16_t memory) { return memory >= 1 && memory <= AD::kMemorySlotCount; }

// The robot's command flag of each weld output, in WeldOutputGate::Outputs
// order (contactor, wire feed forward, wire retract, gas).
constexpr std::array<std::size_t, 4> kOutputCommands{WCF::WeldStart, WCF::FeedForward, WCF::FeedRetract,
                                                     WCF::GasPurge};

uint32_t Cycles(uint64_t microseconds, uint64_t periodUs)
{
    return periodUs == 0 ? 0 : static_cast<uint32_t>(microseconds / periodUs);
}

// A sequence element on its way out: clamped to low..high, then multiplied.
struct SequenceRule {
    // The limits apply to the robot's number and the factor comes after them, so a start arc
    // length of 250 is cut to 200 and sent as 1000.
    PSValues_e key;
    uint16_t low;
    uint16_t high;
    int factor;
};
// As an upper limit this lets any 16-bit value through.
constexpr uint16_t kAny = 65535;

// Sequence elements sent as modes (as they are), in send order.
constexpr std::array<PSValues_e, 7> kSequenceModes{
    PSValues_e::PostflowEnable, PSValues_e::PreflowEnable, PSValues_e::RetractEnable, PSValues_e::RunInMode,
    PSValues_e::StartMode,      PSValues_e::CraterMode,    PSValues_e::ProfilePulseMode,
};
// Sequence elements sent as values, in send order, with their limits.
constexpr std::array<SequenceRule, 15> kSequenceValues{{
    {PSValues_e::PostflowTime, 1, 300, 1},
    {PSValues_e::PreflowTime, 1, 300, 1},
    {PSValues_e::RetractDistance, 0, kAny, 1},
    {PSValues_e::RunInWFS, 0, kAny, 1},
    {PSValues_e::StartRampTime, 1, 100, 1},
    {PSValues_e::StartDwellTime, 1, 100, 1},
    {PSValues_e::StartVoltage, 10, 440, 1},
    {PSValues_e::StartWFS, 0, kAny, 1},
    {PSValues_e::StartArcLength, 0, kMaxArcLength, kArcLengthFactor},
    {PSValues_e::BurnbackTime, 0, kAny, 1},
    {PSValues_e::ProfilePulseFrequency, 0, kAny, 1},
    {PSValues_e::ProfilePulseVoltage, 0, kAny, 1},
    {PSValues_e::ProfilePulseArcLength, 0, kMaxArcLength, kArcLengthFactor},
    {PSValues_e::ProfilePulseWFS, 0, kAny, 1},
    {PSValues_e::SequenceValue21, 0, 30, 1},
}};

// Valid for sequence keys alone: the subtraction is unsigned, so a key below the offset would wrap
// to a huge index.
std::size_t SequenceIndex(PSValues_e key) { return static_cast<std::size_t>(key) - SEQ::kValueKeyOffset; }

// Touch sense belongs to the process: the first instance initialises it, the
// last one releases it.
std::mutex s_TouchSenseMutex;
// Guarded by s_TouchSenseMutex, which is also held during the init and release calls, so that one
// instance cannot start touch sense while another is still releasing it.
unsigned s_Instances = 0;

// Production links: the shim, the monitor, touch sense and the self test.
class ShimLinks final : public IAutomationLinks {
public:
    // The shim is borrowed, not owned, and may be null; it must outlive this object.
    explicit ShimLinks(KavenorApi::AutomationShim* shim) : m_Shim(shim) {}

    bool HandleCommandRequest(Kavenor::PSCommandBase* command) override
    {
        // Without a shim the result is false, which the state machine treats as a refusal.
        const bool queued = m_Shim && m_Shim->HandleCommandRequest(command);
        // Noted after acceptance, so a command that is refused and sent again on later cycles is
        // recorded once.
        if (queued) Diagnostics::NoteCommand(*command, ChangeOrigin::Robot);
        return queued;
    }
    void ApplyWeldCommandFlags(bool contactor, bool wireFeedForward, bool wireRetract, bool gas) override
    {
        KavenorApi::AutomationShim::ApplyWeldCommandFlags(contactor, wireFeedForward, wireRetract, gas);
    }
    bool IsPSError() override { return KavenorApi::AutomationShim::IsPSError(); }
    // The leading colons pick the global function. Without them the name would find this method,
    // which would then call itself without end.
    bool IsPSConnected() override { return ::IsPSConnected(); }
    bool IsPSReady() override { return ::IsPSReady(); }
    bool IsRobotClientConnected() override { return ::IsRobotClientConnected(); }
    bool IsRobotCommActive() override { return ::IsRobotCommActive(); }
    void InitTouchSense() override { TouchSense::Init(); }
    void FreeTouchSense() override { TouchSense::Free(); }
    bool SetTouchEnablePin(bool value) override { return TouchSense::SetTouchEnablePin(value); }
    bool IsTouchEnableOn() override { return ::IsTouchEnableOn(); }
    bool IsInternalFault() override { return ::IsInternalFault(); }
    bool IsSdCardFault() override { return ::IsSdCardFault(); }
    bool IsEnvironmentFault() override { return ::IsEnvironmentFault(); }

private:
    KavenorApi::AutomationShim* m_Shim;
};

std::string DefaultDebugSlotFilePath()
{
    return ResolvePath(BuiltinPath::kKavenorDirectory) + AutomationModule::kDebugSlotFileName;
}

}  // namespace

// ---- Weld-output gate ----------------------------------------------------------

WeldOutputGate::Outputs WeldOutputGate::Update(bool holds, const Flags& flags)
{
    // An output follows its command only after the command has been seen off while the gate is
    // held open. If WeldStart stays on through a power-source error, the contactor remains off
    // when the error clears: losing permission disarms it, and only WeldStart going off arms it
    // again for the next start.
    std::array<bool, 4> on{};
    for (std::size_t i = 0; i < kOutputCommands.size(); ++i) {
        const bool commanded = flags[kOutputCommands[i]];
        if (!holds) {
            m_Armed[i] = false;
        } else if (!commanded) {
            m_Armed[i] = true;
        }
        on[i] = m_Armed[i] && commanded;
    }
    // Simulation: weld without an arc.
    if (flags[WCF::SimulationMode]) on[0] = false;
    return {on[0], on[1], on[2], on[3]};
}

// ---- Construction ------------------------------------------------------------

AutomationModule::AutomationModule(uint32_t period_us, KavenorApi::AutomationShim* shim)
    : AutomationModule(period_us, std::make_unique<ShimLinks>(shim), nullptr, {})
{
    if (!shim) Console("AutomationModule - null shim argument, power-source commands are dropped.");
}

AutomationModule::AutomationModule(uint32_t period_us, IAutomationLinks& links, std::string debugSlotFilePath)
    : AutomationModule(period_us, nullptr, &links, std::move(debugSlotFilePath))
{
}

// Takes its links from one of two places: a non-null links pointer is used as it is, otherwise
// owned must hold an object. m_Links may refer into m_OwnedLinks, so m_OwnedLinks has to be
// declared first. program_wait is worked out with twice the period because program passes come
// every second cycle in the Run state; at 10000 microseconds that makes 50 passes for one second.
AutomationModule::AutomationModule(uint32_t period, std::unique_ptr<IAutomationLinks> owned, IAutomationLinks* links,
                                   std::string debugSlotFilePath)
    : m_OwnedLinks(std::move(owned)),
      m_Links(links ? *links : *m_OwnedLinks),
      m_DebugSlotFilePath(debugSlotFilePath.empty() ? DefaultDebugSlotFilePath() : std::move(debugSlotFilePath)),
      period_us(period),
      memory_timeout(Cycles(1500000, period)),
      cycle_wait(Cycles(1500000, period)),
      program_wait(Cycles(1000000, 2ull * period))
{
    std::lock_guard lock(s_TouchSenseMutex);
    if (s_Instances++ == 0) m_Links.InitTouchSense();
}

AutomationModule::~AutomationModule()
{
    // The count and the release share one lock with the constructor. m_Links is still valid here,
    // since members are destroyed after this body.
    std::lock_guard lock(s_TouchSenseMutex);
    if (--s_Instances == 0) m_Links.FreeTouchSense();
}

// ---- The cycle -----------------------------------------------------------------

void AutomationModule::Run()
{
    // The four states are read once, so the whole cycle decides on the same picture even if the
    // connection changes meanwhile.
    const bool connected = m_Links.IsPSConnected();
    const bool ready = m_Links.IsPSReady();
    const bool clientConnected = m_Links.IsRobotClientConnected();
    const bool commActive = m_Links.IsRobotCommActive();
    // Runs before the state step, so the Ready flag goes on one cycle after the machine has
    // entered the Run state.
    UpdateOutputs(ready);

    if (!(connected && ready)) {
        EnterNotConnected();
        // Ready without connected still lets the settling count run, but the state is put back to
        // NotConnected at the start of the next such cycle.
        if (ready) RunNotConnected();
    } else {
        switch (state.load()) {
        case AutomationState_e::Run:
            RunRun(clientConnected, commActive);
            break;
        case AutomationState_e::CycleMemories:
            RunCycleMemories();
            break;
        case AutomationState_e::NotConnected:
            EnterNotConnected();
            RunNotConnected();
            break;
        default:
            state = AutomationState_e::NotConnected;
            break;
        }
    }

    // Stored after the state step, because RunRun finds a lost client by comparing these with the
    // present values.
    prev_client_connected = clientConnected;
    prev_comm_active = commActive;
    prev_ps_ready = ready;
}

void AutomationModule::EnterNotConnected()
{
    state = AutomationState_e::NotConnected;
    // The state is set on each call, but the rest is done once per entry. Repeating the reset
    // would put cycle_counter back to 0 each time and the settling count would never end.
    if (prev_state == AutomationState_e::NotConnected) return;
    ResetState();
    // Take is false, so a change the robot has made stays marked in its block, while the gate
    // disarms and the outputs go off.
    SendWeldCommandFlags(false, false);
    Console("Automation Run: AutomationState_e::NotConnected");
    prev_state = AutomationState_e::NotConnected;
}

// Ready: ask for the sequence values at once, start the memory cycle on the
// 21st ready cycle, when the read has had time to be answered.
void AutomationModule::RunNotConnected()
{
    // A count of 0 means the read has not been asked for since the reset. The count moves on even
    // if the queue refuses the read; it then stays due and goes out in the Run state.
    if (cycle_counter == 0) {
        ReadInitRequest = kReadInitDue;
        SendReadRequest();
        if (Verbose(2)) Console("Automation Run: AutomationState_e::NotConnected - Send Read request");
        ++cycle_counter;
    } else if (cycle_counter > kReadSettleCycles) {
        // Back to 0 because the Run state uses the same counter to alternate its passes and starts
        // with a program pass. The slot is saved now, as the cycle is about to change it.
        cycle_counter = 0;
        saved_memory = AD::ActiveMemory.load();
        state = AutomationState_e::CycleMemories;
    } else {
        ++cycle_counter;
    }
}

// Selects slots 1..8 and then the saved slot, each until the power source
// reports it active or cycle_wait cycles have passed; the feedback mapping
// captures each slot's presets meanwhile.
void AutomationModule::RunCycleMemories()
{
    if (prev_state != AutomationState_e::CycleMemories) {
        Console("Automation Run: AutomationState_e::CycleMemories");
        prev_state = AutomationState_e::CycleMemories;
    }

    // A step takes at least three cycles: this one picks the number, the next sends it and later
    // ones wait. memory_request starts at 0, so the first step is slot 1.
    if (!memory_pending) {
        ++memory_request;
        wait_count = 0;
        memory_pending = true;
        if (Verbose(2)) {
            Console("Automation Run: AutomationState_e::CycleMemories - Memory Request: " +
                    std::to_string(memory_request));
        }
        return;
    }

    if (memory_request >= 1 && memory_request <= kReturnStep) {
        const uint16_t target = memory_request == kReturnStep ? saved_memory : memory_request;
        // A wait count of 0 means not sent yet. Setting it to 1 at once makes sure a slot is
        // requested a single time, whatever the queue answers.
        if (wait_count == 0) {
            wait_count = 1;
            if (!IsSlot(target)) {
                // No slot was active before the cycle: nothing to return to.
                memory_pending = false;
                return;
            }
            if (Verbose(0)) {
                Console("AutomationModule::SendWeldCommandValues: Publish memory change command Active: " +
                        std::to_string(AD::ActiveMemory.load()) + " Command: " + std::to_string(target));
            }
            // A step the queue refused waits out its time like one the power
            // source does not carry out.
            static_cast<void>(HandOverMemoryChange(target));
            if (Verbose(2)) Console("AutomationModule::SendWeldCommandValues: Published memory change command.");
        } else {
            // ActiveMemory is set by the feedback mapping after the slot's presets have been
            // stored, so a match also means they are captured. A slot that does not answer is
            // given up, and the cycle goes on with the next one.
            if (AD::ActiveMemory.load() == target || wait_count > cycle_wait) memory_pending = false;
            ++wait_count;
        }
        return;
    }

    // Reached with memory_request at 10, when all nine steps are over. The pending mark has to be
    // cleared too, or the Run state would take it for a memory change under way and hold back the
    // robot's values.
    WriteDebugSlotFile();
    memory_request = 0;
    wait_count = 0;
    memory_pending = false;
    state = AutomationState_e::Run;
}

void AutomationModule::RunRun(bool clientConnected, bool commActive)
{
    if (prev_state != AutomationState_e::Run) {
        Console("Automation Run: AutomationState_e::Run");
        WriteBistFaults();
        prev_state = AutomationState_e::Run;
    }

    // A robot is served from its second connected cycle. Losing it clears
    // its weld command flags, so they read back off.
    const bool served = prev_client_connected && clientConnected;
    // Two ways to lose the robot: the client goes away, or it stays connected but its
    // communication stops. Both are caught on the change, so the flags are cleared once and not on
    // each cycle that follows.
    bool lost = false;
    if (prev_client_connected && !clientConnected) {
        Console("Automation Run: Robot client disconnect - turn off weld commands.");
        lost = true;
    } else if (served && !commActive && prev_comm_active) {
        Console("Automation Run: Robot client comm activity down - turn off weld commands.");
        lost = true;
    }
    if (lost) AD::ResetWeldCommandFlags();

    // The comparison with the previous cycle is for the message alone; the outputs stay barred for
    // as long as the error lasts.
    const bool psError = m_Links.IsPSError();
    if (psError && !prev_ps_error) Console("Automation Run: Power-source error - turn off weld commands.");
    prev_ps_error = psError;

    // On the cycle the client goes, prev_client_connected is still true, so the flags cleared
    // above can be taken in the same call.
    SendWeldCommandFlags(prev_client_connected, served && commActive && !psError);
    if (!served || lost) return;
    SendWeldCommandValues();
    // Program commands take one cycle, sequence writes and reads the next. In the second kind the
    // write is handed over before the read.
    if (cycle_counter == 0) {
        SendProgramCommands();
        cycle_counter = 1;
    } else {
        SendSequenceCommands();
        SendReadRequest();
        cycle_counter = 0;
    }
}

// ---- Outputs ---------------------------------------------------------------------

void AutomationModule::UpdateOutputs(bool ready)
{
    AD::WeldOutputFlags.Set(WOF::PSConnected, ready);
    AD::WeldOutputFlags.Set(WOF::Ready, ready && state.load() == AutomationState_e::Run);

    const bool touchEnabled = m_Links.IsTouchEnableOn();
    AD::WeldOutputFlags.Set(WOF::TouchSenseEnabled, touchEnabled);
    // With touch sensing off an old detection would otherwise stay in the image.
    if (!touchEnabled) AD::WeldOutputFlags.Set(WOF::TouchDetected, false);

    const uint32_t value = AD::WeldFbValues.Get(WFV::FbValue4);
    const uint32_t divisor = AD::RobotFeedbackValues.Get(AutomationData::RobotFeedbackValues_e::ScaleDivisor);
    // Multiplied before dividing to keep the fraction: 235 with a divisor of 40 gives 587, where
    // dividing first would give 500. A divisor of 0 means a plain factor of 10.
    const uint32_t scaled = divisor != 0 ? 100 * value / divisor : 10 * value;
    AD::WeldFbValues.Set(WFV::ScaledFbValue4, static_cast<uint16_t>(scaled));

    // This one bit is refreshed on each cycle; the SD card and environment bits are written when
    // the Run state is entered.
    const bool internalFault = m_Links.IsInternalFault();
    AD::ATLConfigFbValues.UpdateUnmarked(ATL::BistFaults, [internalFault](uint16_t faults) {
        return static_cast<uint16_t>(internalFault ? (faults | ATL::kBistInternalFault)
                                                   : (faults & ~ATL::kBistInternalFault));
    });
}

// The three self-test bits, without marking the block changed.
void AutomationModule::WriteBistFaults()
{
    uint16_t bits = 0;
    if (m_Links.IsInternalFault()) bits |= ATL::kBistInternalFault;
    if (m_Links.IsSdCardFault()) bits |= ATL::kBistSdCardFault;
    if (m_Links.IsEnvironmentFault()) bits |= ATL::kBistEnvironmentFault;
    // The mask clears the three bits before the new ones go in, so a fault that has gone
    // disappears and any other bit of the element is kept.
    constexpr uint16_t kAllBits = ATL::kBistInternalFault | ATL::kBistSdCardFault | ATL::kBistEnvironmentFault;

    AD::ATLConfigFbValues.UpdateUnmarked(
        ATL::BistFaults, [bits](uint16_t faults) { return static_cast<uint16_t>((faults & ~kAllBits) | bits); });
}

// Leaves saved_memory and ReadInitRequest alone. The first is written again before each memory
// cycle, the second is set as soon as the power source is ready.
void AutomationModule::ResetState()
{
    memory_pending = false;
    memory_request = 0;
    wait_count = 0;
    program_pending = false;
    program_wait_count = 0;
    cycle_counter = 0;
}

// ---- Commands ----------------------------------------------------------------------

void AutomationModule::SendWeldCommandFlags(bool take, bool outputsAllowed)
{
    bool taken = false;
    if (take) {
        // The flags are kept in m_WeldFlags, because the gate needs them on later cycles when the
        // robot has changed nothing.
        if (const auto flags = AD::WeldCommandFlags.TakeIfChanged()) {
            m_WeldFlags = *flags;
            taken = true;
            // No touch sensing while welding.
            m_Links.SetTouchEnablePin(m_WeldFlags[WCF::TouchSenseEnable] && !m_WeldFlags[WCF::WeldStart]);
        }
    }
    // Runs on each call and not just when flags were taken: permission can come and go while the
    // robot's flags stay the same.
    const WeldOutputGate::Outputs outputs = m_WeldGate.Update(outputsAllowed, m_WeldFlags);
    if (!outputsAllowed) ReportFailsafe(m_WeldOutputs, outputs, m_Links);
    // Newly taken flags are applied even if the four outputs come out the same; otherwise a
    // difference in the outputs is what triggers the call.
    if (!taken && outputs == m_WeldOutputs) return;
    m_WeldOutputs = outputs;
    if (Verbose(2)) Console("AutomationModule::SendWeldCommandFlags: Sending weld flags command");
    m_Links.ApplyWeldCommandFlags(outputs.contactor, outputs.wireFeedForward, outputs.wireRetract, outputs.gas);
}

bool AutomationModule::HandOverMemoryChange(uint16_t target)
{
    Kavenor::PSCommand command(Kavenor::PSCommandType_e::SetMemory);
    command.InsertValue(PSValues_e::MemoryNumber, target);
    return m_Links.HandleCommandRequest(&command);
}

void AutomationModule::SendWeldCommandValues()
{
    // Decides about the memory first, since a slot change makes the weld values of the old slot
    // pointless. When a wait ends here the function goes on, so waiting values can leave in the
    // same cycle.
    if (memory_pending) {
        if (AD::WeldFbValues.Get(WFV::MemoryNumber) == memory_request) {
            memory_pending = false;
            wait_count = 0;
            if (Verbose(2)) Console("AutomationModule::SendWeldCommandValues: Memory request complete.");
            // The new slot has its own sequence values, so they are read again. After a timeout
            // this happens too, as the slot that is really active is then uncertain.
            ReadInitRequest = kReadInitDue;
        } else if (++wait_count > memory_timeout) {
            memory_pending = false;
            wait_count = 0;
            if (Verbose(2)) Console("AutomationModule::SendWeldCommandValues: Timeout - Memory request aborted.");
            ReadInitRequest = kReadInitDue;
        }
    } else if (!program_pending) {
        const uint16_t command = AD::WeldCommandValues.Get(WCV::MemoryNumber);
        const uint16_t actual = AD::WeldFbValues.Get(WFV::MemoryNumber);
        // A number outside the slots is ignored. After a timeout the robot's number still differs
        // from the reported one, so unless either has changed the same slot is asked for again on
        // the next cycle.
        if (command != actual && IsSlot(command)) {
            // Refused: asked again next cycle; the weld values wait for it.
            if (!HandOverMemoryChange(command)) return;
            memory_pending = true;
            wait_count = 0;
            memory_request = command;
            if (Verbose(0)) {
                Console("AutomationModule::SendWeldCommandValues: Publish memory change command Act: " +
                        std::to_string(actual) + " Cmd: " + std::to_string(command));
            }
            // The new slot brings its own presets; what the robot wrote with
            // the memory number is not sent.
            AD::WeldCommandValues.ClearChanged();
            if (Verbose(2)) Console("AutomationModule::SendWeldCommandValues: Published memory change command.");
        }
    }

    // Nothing has been taken yet, so what the robot writes during the wait stays marked in the
    // block and goes out afterwards.
    if (memory_pending || program_pending) return;
    const auto taken = AD::WeldCommandValues.TakeIfChanged();
    if (!taken) return;
    const std::array<uint16_t, 5>& values = *taken;
    LatencyStamp("take", values[WCV::WFS]);

    Kavenor::PSCommand command(Kavenor::PSCommandType_e::Write);
    command.InsertValue(PSValues_e::Voltage, values[WCV::Voltage]);
    command.InsertValue(PSValues_e::WFS, values[WCV::WFS]);
    // Limited before scaling: 150 is sent as 750, while 200 and anything above it are sent as
    // 1000.
    command.InsertValue(PSValues_e::ArcLength, kArcLengthFactor * std::min(values[WCV::ArcLength], kMaxArcLength));
    command.InsertValue(PSValues_e::ArcControl,
                        kArcControlFactor * std::min(values[WCV::ArcControl], kMaxArcControl));
    if (Verbose(2)) Console("AutomationModule::SendWeldCommandValues: Publish weld values command");
    if (!m_Links.HandleCommandRequest(&command)) {
        // Sent again next cycle, with whatever the robot wrote since.
        AD::WeldCommandValues.UndoTake();
        return;
    }
    if (Verbose(2)) Console("AutomationModule::SendWeldCommandValues: Published weld values command.");
}

void AutomationModule::SendProgramCommands()
{
    if (memory_pending || program_pending) {
        // While a program is pending this call is what counts the wait down; for a memory change
        // it does nothing.
        ProgramHoldOff();
        return;
    }

    auto& block = AD::ProgramCommandValues;
    const std::array<uint16_t, 4> request = block.Snapshot();
    // A request is complete when all four elements are filled in. As long as one still says no
    // request, nothing is sent and the others are left in the block.
    if (std::find(request.begin(), request.end(), PCV::kNoRequest) != request.end()) {
        ProgramHoldOff();
        return;
    }

    // ActiveProcess, ActiveWiretype, ActiveWireSize_In, ActiveGasType line up
    // with Proc, WT, WS, GT.
    std::array<uint16_t, 4> active{};
    AD::WeldFbValues.Get(WFV::ActiveProcess, active.size(), active.data());
    // A request for the program already running is not sent, but it is cleared below like one that
    // was.
    if (request != active) {
        Kavenor::PSProgramCommand command;
        command.Set(Kavenor::ProgramCommand_e::Proc, request[PCV::Proc]);
        command.Set(Kavenor::ProgramCommand_e::WT, request[PCV::WT]);
        command.Set(Kavenor::ProgramCommand_e::WS, request[PCV::WS]);
        command.Set(Kavenor::ProgramCommand_e::GT, request[PCV::GT]);
        // Refused: the request stays in the block for the next program pass.
        if (!m_Links.HandleCommandRequest(&command)) return;
        // From here the weld values, the sequence values and the reads are held back until
        // ProgramHoldOff ends the wait.
        program_pending = true;
        program_wait_count = 0;
        if (Verbose(0)) {
            Console("AutomationModule::SendProgramCommands: Published program command:  Proc: " +
                    std::to_string(request[PCV::Proc]) + " WT: " + std::to_string(request[PCV::WT]) +
                    " WS: " + std::to_string(request[PCV::WS]) + " GT: " + std::to_string(request[PCV::GT]) +
                    " Current Values: Proc: " + std::to_string(active[0]) + " WT: " + std::to_string(active[1]) +
                    " WS: " + std::to_string(active[2]) + " GT: " + std::to_string(active[3]));
        }
    }

    // The request is handled: back to "no request". A request the robot
    // wrote since the copy above is kept for the next pass.
    block.ResetIfUnchanged(request, PCV::kNoRequest);
    // Counts the sending pass as the first of the wait, so a program_wait of 0 or 1 ends it at
    // once.
    ProgramHoldOff();
}

// After a program command: wait program_wait passes, then read the
// sequence values of the new program.
void AutomationModule::ProgramHoldOff()
{
    if (!program_pending) return;
    // The wait goes by time alone; the feedback is not checked for the new program.
    if (++program_wait_count >= program_wait) {
        program_pending = false;
        program_wait_count = 0;
        ReadInitRequest = kReadInitDue;
    }
}

void AutomationModule::SendSequenceCommands()
{
    // Returning before the take keeps the robot's changes marked until the memory or program
    // change is over.
    if (memory_pending || program_pending) return;
    const auto taken = AD::SequenceCommandValues.TakeIfChanged();
    if (!taken) return;
    const std::array<uint16_t, 22>& values = *taken;

    Kavenor::PSCommand command(Kavenor::PSCommandType_e::Write);
    for (PSValues_e key : kSequenceModes) command.InsertMode(key, values[SequenceIndex(key)]);
    for (const SequenceRule& rule : kSequenceValues) {
        // A start voltage of 5 is raised to 10 and one of 500 cut to 440, so a sequence element
        // the robot left at 0 still goes out within its limits.
        const uint16_t value = std::clamp(values[SequenceIndex(rule.key)], rule.low, rule.high);
        command.InsertValue(rule.key, rule.factor * value);
    }
    if (Verbose(2)) Console("AutomationModule::SendSequenceCommands: Publish write sequence values.");
    if (!m_Links.HandleCommandRequest(&command)) {
        // Marks the values as changed again, so the next sequence pass, two cycles later, sends
        // them.
        AD::SequenceCommandValues.UndoTake();
        return;
    }
    if (Verbose(2)) Console("AutomationModule::SendWeldCommandValues: Published write sequence values.");
}

void AutomationModule::SendReadRequest()
{
    if (ReadInitRequest.load() == 0 || memory_pending || program_pending) return;
    Kavenor::PSCommand command(Kavenor::PSCommandType_e::ReadInit);
    // The request names the keys it wants; the 0 that goes with each is not a value to be set.
    for (uint32_t key = kFirstSequenceKey; key <= kLastSequenceKey; ++key) {
        command.InsertValue(static_cast<PSValues_e>(key), 0);
    }
    if (Verbose(2)) Console("AutomationModule::SendReadRequest: Publish read values (sequence).");
    if (!m_Links.HandleCommandRequest(&command)) return;  // still due
    if (Verbose(2)) Console("AutomationModule::SendWeldCommandValues: Published read values (sequence).");
    // Cleared only on this path, after the read has been accepted.
    ReadInitRequest = 0;
}

// The programs of all slots as captured during the memory cycle, for
// whoever debugs the start-up. A message that could not be filled is
// written all the same; a file that cannot be written is skipped silently.
void AutomationModule::WriteDebugSlotFile()
{
    Kavenor::PSMemorySlot message;
    PSEventHandlers::BuildMemorySlotResponse(&message);
    std::string text;
    message.ToJson(text);
    text += '\n';

    std::string error;
    ReplaceFile(m_DebugSlotFilePath, text, error);
}

// ---- Memory-slot response ------------------------------------------------------------

bool PSEventHandlers::BuildMemorySlotResponse(Kavenor::PSMemorySlot* message)
{
    if (!message) {
        ErrorLine(0, kSource, 801, "BuildMemorySlotResponse - data/event argument null.");
        SystemErrorLine(0);
        return false;
    }
    // Read once, so the number that is checked is also the one put into the message, even if the
    // slot changes meanwhile.
    const uint16_t active = AD::ActiveMemory.load();
    // Returns before the message is touched, so without an active slot it keeps what it held.
    if (!IsSlot(active)) {
        Console("PSEventHandlers:BuildMemorySlotResponse - Memory value not valid");
        return false;
    }

    message->SetMemory(static_cast<unsigned char>(active));
    auto& programs = message->GetPrograms();
    programs.resize(AD::kMemorySlotCount);
    // Entry i describes slot i + 1. A slot that was not captured is listed as well, with whatever
    // its preset block holds.
    for (std::size_t i = 0; i < AD::kMemorySlotCount; ++i) {
        std::array<uint16_t, PRE::kElements.size()> presets{};
        AD::PresetData[i].Get(0, presets.size(), presets.data());
        programs[i].process = presets[PRE::Proc];
        programs[i].wireType = presets[PRE::WT];
        programs[i].wireSize = presets[PRE::WS];
        programs[i].gasType = presets[PRE::GT];
    }
    if (Verbose(2)) Console("PSEventHandlers:BuildMemorySlotResponse response:" + message->GetString());
    return true;
}
