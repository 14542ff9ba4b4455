/*
 * Simulates a welding power source: a link that comes up after a delay, periodic status records,
 * memory slots, timed actions, system modes and injected faults. Nothing here runs by itself; a
 * caller drives it with Update and learns from NextUpdateDue when the next call is due, while
 * changes signal the wake-up object and the listener. Requests only record what is wanted. The
 * Advance helpers later compare the clock with the stored times and carry the step out, from
 * Update or from a query such as ActionResultOf or GetMode. Helpers ending in Locked expect the
 * caller to hold m_Mutex.
 */
#include "platform/machine/SimPowerSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/machine/SimSlotActions.h"
#include "util/Log.h"
#include "util/WakeUp.h"

namespace KavenorApi {

namespace {

using Common = KavenorMachineCommon;

// Readers truncate toward zero; storing half a step further from zero keeps
// an integer result from landing just below itself (23 -> 22.999...).
double AwayFromZero(double steps) { return steps + std::copysign(0.5, steps); }

// strncpy writes no terminator when the text fills the space, so the last byte is set by hand;
// longer text is cut.
void CopyText(char (&to)[KavenorMachineInfo::kTextSize], const char* text)
{
    std::strncpy(to, text, sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

// Shared by the record counters and the action handles: after 4294967295 comes 1, so a stepped
// value is not mistaken for "none" or for a refused request.
uint32_t NextCounter(uint32_t counter) { return counter + 1 == 0 ? 1 : counter + 1; }  // 0 means "none yet"

}  // namespace

SimClock RealClock()
{
    return [] { return std::chrono::steady_clock::now(); };
}

KavenorMachineInfo SimConfig::DefaultInfo()
{
    KavenorMachineInfo info;
    CopyText(info.firmware_part, "S30800-7");
    CopyText(info.program_set, "PSET-4.2");
    CopyText(info.program_library, "PLIB-12.0.3");
    info.token_revision = 17;
    info.amps_class = 400.0;
    info.max_output_current = 450.0;
    return info;
}

KavenorMachinePartList SimConfig::DefaultParts()
{
    using P = KavenorMachinePartList;
    KavenorMachinePartList parts;
    const P::PartStruct entries[] = {
        {4812301, 0x0443, P::kPartTypeWeldControl},
        {4812455, 0x0040, P::kPartTypeWireFeeder},
        {4812560, 0x0021, P::kPartTypeUserInterface},
        {4812677, 0x0062, P::kPartTypeCoprocessor},
    };
    for (const P::PartStruct& e : entries) parts.entries[parts.entry_count++] = e;
    return parts;
}

// The connect time is computed from m_Clock, so the clock has to be declared before m_ConnectAt in
// the class. An active slot outside 1..8, such as 0 or 9, becomes 1, because m_Slots is indexed
// with m_ActiveSlot - 1 without a further check.
SimPowerSource::SimPowerSource(const SimConfig& config, SimClock clock)
    : m_Config(config),
      m_Clock(std::move(clock)),
      m_LinkWanted(config.connected),
      m_ConnectAt(m_Clock() + config.connectDelay),
      m_NeverReady(config.neverReady),
      m_Error(config.error),
      m_ErrorCode(config.errorCode),
      m_Metric(config.metric),
      m_MarketEu(config.marketEu),
      m_ActiveSlot(config.activeSlot >= 1 && config.activeSlot <= kMemorySlotCount ? config.activeSlot : 1),
      m_Slots(config.slots)
{
    m_ControlFlags[Common::eSystemControlFlagSetAccess] = config.accessFlags;
}

// ---- Link, data and the status record ------------------------------------

void SimPowerSource::Update()
{
    std::lock_guard lock(m_Mutex);
    const SteadyTime now = m_Clock();
    if (!m_Connected) {
        // Once the connect time is reached the same call goes on below. ConnectLocked marks a
        // change, so the first status record follows at once unless neverReady holds it back.
        if (!m_LinkWanted || now < m_ConnectAt) return;
        ConnectLocked();
    }
    // The order matters: starting a mode change can clear the actuator flags that the arc test
    // reads, and the status record comes last so that it holds the outcome of all the steps before
    // it.
    AdvanceModeLocked(now);
    AdvanceActionLocked(now);
    const bool contactor = m_ActuatorFlags & kContactor;
    // m_ContactorOnAt means something only while the contactor bit is set, so the bit is tested
    // first. With the default 30 ms, a contactor switched on at 100 ms gives an arc from 130 ms;
    // an error or a cleared bit ends it at the next call.
    const bool arc = contactor && !m_Error && now - m_ContactorOnAt >= m_Config.arcDetectDelay;
    if (arc != m_ArcDetect) {
        m_ArcDetect = arc;
        MarkChangedLocked();
    }
    // A change is reported without waiting for the period. While neverReady holds, the pending
    // mark stays set, so a record follows at once when it ends.
    if (!m_NeverReady && (m_ChangePending || now - m_LastStatus >= m_Config.statusPeriod)) ProduceStatusLocked(now);
}

// Gives the earliest time at which Update has work: SteadyTime::min() stands for now, and
// SteadyTime::max() for nothing timed, so that only a signal brings news. The conditions mirror
// those in Update, and a timed step added there needs its time added here, or it will run late.
SteadyTime SimPowerSource::NextUpdateDue() const
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected) return m_LinkWanted ? m_ConnectAt : SteadyTime::max();
    SteadyTime due = SteadyTime::max();
    const auto atLatest = [&due](SteadyTime at) { due = std::min(due, at); };
    if (!m_NeverReady) atLatest(m_ChangePending ? SteadyTime::min() : m_LastStatus + m_Config.statusPeriod);
    if (m_ModeSwitching) atLatest(m_ModeDoneAt);
    if (!m_ModeSwitching && m_RequestedMode != m_Mode) atLatest(SteadyTime::min());
    // A stuck action has no end of its own. Were it counted, its time would soon lie in the past
    // and the result would stay overdue for as long as it is held.
    if (m_Action && m_Action->result < Common::eActionResultDone && !m_Action->stuck)
        atLatest(m_Action->requestedAt + m_Action->runTime);
    if ((m_ActuatorFlags & kContactor) && !m_Error && !m_ArcDetect)
        atLatest(m_ContactorOnAt + m_Config.arcDetectDelay);
    return due;
}

// The pointer is not owned, so the object has to stay alive until another pointer or null is set
// here. Null turns signalling off.
void SimPowerSource::SetWakeUp(WakeUp* wakeUp)
{
    std::lock_guard lock(m_Mutex);
    m_WakeUp = wakeUp;
}

void SimPowerSource::ConnectLocked()
{
    m_Connected = true;
    // Stepping the counter on each connect lets a reader that compares counters see the machine
    // summary as new.
    m_SummaryCounter = NextCounter(m_SummaryCounter);
    m_ReportedMode = m_Mode;
    MarkChangedLocked();
    LogInfo("Simulated power source connected");
}

// Ends an unfinished action as failed with the link-lost code, so whoever polls its handle still
// gets an answer; the action itself stays until it is released. Slots, the current mode and the
// requested mode outlive the drop.
void SimPowerSource::DisconnectLocked()
{
    m_Connected = false;
    m_ActuatorFlags = 0;
    m_ArcDetect = false;
    m_ModeSwitching = false;  // the request is carried out again after reconnecting
    if (m_Action && m_Action->result < Common::eActionResultDone) {
        m_Action->result = Common::eActionResultFailed;
        m_Action->code = Common::eActionErrorLinkLost;
        m_Action->value = m_Action->kind;
        m_Action->list.slots.clear();
    }
    MarkChangedLocked();
    LogInfo("Simulated power source disconnected");
}

// Each caller holds m_Mutex, so the listener runs under it too and other calls wait until it
// returns. It should just note the change and leave reading State() to another thread.
void SimPowerSource::MarkChangedLocked()
{
    m_ChangePending = true;
    if (m_WakeUp) m_WakeUp->Signal();
    if (m_Listener) m_Listener();
}

// The counter test keeps m_Status from being handed out before it has been filled for the first
// time.
bool SimPowerSource::StatusValidLocked() const { return m_Connected && !m_NeverReady && m_StatusCounter != 0; }

void SimPowerSource::ProduceStatusLocked(SteadyTime now)
{
    m_StatusCounter = NextCounter(m_StatusCounter);
    FillStatusLocked(m_Status);
    m_Status.update_counter = m_StatusCounter;
    m_ReportedMode = m_Mode;
    m_LastStatus = now;  // a stalled caller gets one record, not a burst
    m_ChangePending = false;
}

void SimPowerSource::FillStatusLocked(KavenorMachineStatus& s) const
{
    using S = KavenorMachineStatus;
    // Slots are numbered from 1, the array from 0.
    const SimSlot& slot = m_Slots[m_ActiveSlot - 1];
    const SimProgram& program = slot.program;

    s.Clear();
    s.flags = S::kFlagValid;
    if (m_Error) s.flags |= S::kFlagError;
    if (program.synergic) s.flags |= S::kFlagSynergic;
    if (m_ArcDetect) s.flags |= S::kFlagArcDetect;

    s.int_values[S::kIntActiveSlot] = m_ActiveSlot;
    s.int_values[S::kIntProcess] = ProcessFamily(program.processCode);
    s.int_values[S::kIntProcessMode] = program.processMode;
    s.int_values[S::kIntWireType] = program.wireType;
    s.int_values[S::kIntGas] = program.gas;
    s.int_values[S::kIntErrorCode] = m_ErrorCode;

    // The extra half lets a reader that truncates get the stored number back. A voltage of 235 is
    // sent as 23.55, which times ten and cut is 235 again; wire speed and wire size work the same
    // way.
    const double presetWireSpeed = slot.wireSpeed + 0.5;
    const bool feeding = (m_ActuatorFlags & kContactor) && !m_Error;
    s.real_values[S::kRealPresetWireSpeed] = presetWireSpeed;
    s.real_values[S::kRealActualWireSpeed] = feeding ? presetWireSpeed : 0.0;
    s.real_values[S::kRealWireSize] = (program.wireSize + 0.5) / 1000.0;
    s.real_values[S::kRealPresetVoltage] = (slot.voltage + 0.5) / 10.0;
    // Trims in the units readers expect: arc length in tenths, arc control in steps.
    const int arcLengthTenths = slot.arcLength / 5 - 100;
    // A slot value of 450 gives 450 / 5 - 100 = -10 tenths, sent as -1.05 and read back as -10
    // tenths. 500 is zero trim.
    s.real_values[S::kRealArcLength] = AwayFromZero(arcLengthTenths) / 10.0;
    const int arcControlSteps = slot.arcControl / 20 - 25;
    // 540 / 20 - 25 = 2 steps, sent as 2.5; 500 is zero.
    s.real_values[S::kRealArcControl] = AwayFromZero(arcControlSteps);
}

bool SimPowerSource::IsConnected() const
{
    std::lock_guard lock(m_Mutex);
    return m_Connected;
}

bool SimPowerSource::IsArcDetected() const
{
    std::lock_guard lock(m_Mutex);
    return m_ArcDetect;
}

bool SimPowerSource::IsDataValid(DataKind kind) const
{
    std::lock_guard lock(m_Mutex);
    if (kind == Common::eDataKindStatus) return StatusValidLocked();
    if (kind == Common::eDataKindSummary) return m_Connected && m_SummaryCounter != 0;
    return false;
}

// Unlike IsDataValid this ignores the link: a counter keeps its last value while the link is down,
// so an unchanged or nonzero counter does not show that the data is valid.
uint32_t SimPowerSource::Counter(DataKind kind) const
{
    std::lock_guard lock(m_Mutex);
    if (kind == Common::eDataKindStatus) return m_StatusCounter;
    if (kind == Common::eDataKindSummary) return m_SummaryCounter;
    return 0;
}

// Copies the record made by the last ProduceStatusLocked, so a change of slot or error shows only
// after the next Update. When the result is false, out is left as it was.
bool SimPowerSource::GetStatus(KavenorMachineStatus& out) const
{
    std::lock_guard lock(m_Mutex);
    if (!StatusValidLocked()) return false;
    out = m_Status;
    return true;
}

bool SimPowerSource::GetInfo(KavenorMachineInfo& out) const
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected || m_SummaryCounter == 0) return false;
    out = m_Config.info;
    return true;
}

bool SimPowerSource::GetParts(KavenorMachinePartList& out) const
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected || m_SummaryCounter == 0) return false;
    out = m_Config.parts;
    return true;
}

bool SimPowerSource::GetProgramList(KavenorMachineProgramList& out, unsigned int first) const
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected) {
        // The count is cleared so that a caller does not go on with records from an earlier call.
        out.record_count = 0;
        return false;
    }
    FillProgramList(m_Config.programs, first, out);
    return true;
}

// 0 means the link is down, as slots count from 1.
uint8_t SimPowerSource::ActiveSlot() const
{
    std::lock_guard lock(m_Mutex);
    return m_Connected ? m_ActiveSlot : 0;
}

// ---- Control and actuator flags --------------------------------------------

uint16_t SimPowerSource::GetControlFlags(FlagSet set) const
{
    std::lock_guard lock(m_Mutex);
    return set < m_ControlFlags.size() ? m_ControlFlags[set] : 0;
}

bool SimPowerSource::SetControlFlags(FlagSet set, uint16_t flags)
{
    std::lock_guard lock(m_Mutex);
    if (set >= m_ControlFlags.size()) return false;
    m_ControlFlags[set] = flags;
    return true;
}

// Flags are accepted only in normal mode with no mode change under way. False is also the answer
// when the flags equal the present ones, so it does not by itself mean a refusal.
bool SimPowerSource::SetActuatorFlags(uint16_t flags)
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected || m_Mode != Common::eSystemModeNormal || m_ModeSwitching || flags == m_ActuatorFlags) {
        return false;
    }
    // Only the step from off to on starts the arc delay. Changing other bits while the contactor
    // is on must not restart it.
    if ((flags & kContactor) && !(m_ActuatorFlags & kContactor)) m_ContactorOnAt = m_Clock();
    m_ActuatorFlags = flags;
    MarkChangedLocked();
    return true;
}

uint16_t SimPowerSource::GetActuatorFlags() const
{
    std::lock_guard lock(m_Mutex);
    return m_ActuatorFlags;
}

// ---- Actions -----------------------------------------------------------------

bool SimPowerSource::CanStartActionLocked() const
{
    // There is room for one action, and a finished one keeps its place until ActionResultOf
    // releases it, so a new request is refused until then.
    return m_Connected && !m_Action && m_Mode == Common::eSystemModeNormal && !m_ModeSwitching;
}

// Call only after CanStartActionLocked has agreed, since m_Action is overwritten. The stuck
// setting and one count of the injected failures are taken at the start, so a later change of
// m_FailNext does not affect an action already under way.
uint32_t SimPowerSource::StartActionLocked(Action action)
{
    action.handle = m_NextHandle;
    m_NextHandle = NextCounter(m_NextHandle);
    action.requestedAt = m_Clock();
    action.stuck = m_StuckBusy;
    if (m_FailNext > 0) {
        action.failInjected = true;
        --m_FailNext;
        MarkChangedLocked();
    }
    // The slots read by the last slot list stay available after its release, until the next action
    // starts here.
    m_ResultSlots.clear();
    m_Action = std::move(action);
    if (m_WakeUp) m_WakeUp->Signal();  // its end is a new time for Update
    return m_Action->handle;
}

// Returns a handle for ActionResultOf, or 0 when refused. slotId is not examined here; it goes to
// RunSelectSlot once the run time is over.
uint32_t SimPowerSource::RequestSelectSlot(uint32_t slotId)
{
    std::lock_guard lock(m_Mutex);
    if (!CanStartActionLocked()) return 0;
    Action action;
    action.kind = Common::eActionSelectSlot;
    action.runTime = m_Config.selectSlotTime;
    action.slotId = slotId;
    return StartActionLocked(std::move(action));
}

uint32_t SimPowerSource::RequestSlotList(const KavenorMachineSlotList& slots)
{
    std::lock_guard lock(m_Mutex);
    if (!CanStartActionLocked()) return 0;
    Action action;
    action.kind = Common::eActionSlotList;
    action.runTime = m_Config.slotListTime;
    action.list = slots;
    return StartActionLocked(std::move(action));
}

// The state of an unfinished action follows from its age: requested, then queued, then running.
// Completion is tested first, so an action with a short run time can finish without passing
// through the later states, while a stuck one skips that test and ends up running.
void SimPowerSource::AdvanceActionLocked(SteadyTime now)
{
    // This relies on the order of the result codes: those below eActionResultDone are unfinished,
    // and those from it upward are final and must not be touched again.
    if (!m_Action || m_Action->result >= Common::eActionResultDone) return;
    const auto held = now - m_Action->requestedAt;
    if (!m_Action->stuck && held >= m_Action->runTime) {
        CompleteActionLocked();
    } else if (held < kRequestedFor) {
        m_Action->result = Common::eActionResultRequested;
    } else if (held < kQueuedUntil) {
        m_Action->result = Common::eActionResultQueued;
    } else {
        m_Action->result = Common::eActionResultRunning;
    }
}

// The whole effect of an action happens here in one step at the end of its run time. An injected
// failure takes the first branch and so leaves the slots as they were.
void SimPowerSource::CompleteActionLocked()
{
    Action& a = *m_Action;
    SimActionOutcome outcome;
    if (a.failInjected) {
        outcome.result = Common::eActionResultFailed;
        outcome.code = Common::eActionErrorFailed;
        outcome.value = a.kind;
    } else if (a.kind == Common::eActionSelectSlot) {
        const uint8_t before = m_ActiveSlot;
        // RunSelectSlot works on m_ActiveSlot itself, so the value from before is needed to tell
        // whether it changed.
        outcome = RunSelectSlot(a.slotId, m_ActiveSlot);
        if (m_ActiveSlot != before) MarkChangedLocked();
    } else {
        outcome = RunSlotList(a.list, m_Slots, m_Config.programs, m_Metric, m_MarketEu);
        if (outcome.result == Common::eActionResultData) m_ResultSlots = std::move(outcome.data);
        // A slot list that did not fail is reported as a change without comparing the slots.
        if (outcome.result != Common::eActionResultFailed) MarkChangedLocked();
    }
    a.result = outcome.result;
    a.code = outcome.code;
    a.value = outcome.value;
    a.list.slots.clear();
    if (a.result == Common::eActionResultFailed) {
        LogWarning("Simulated power source: action {} failed, code {} value {}", static_cast<int>(a.kind), a.code,
                   a.value);
    }
}

// Brings the action up to date, reports it and, if asked, releases it. Handle 0 matches whatever
// action is present. The result is read before the release, so the caller that frees a finished
// action still receives its outcome. Releasing an unfinished action does nothing unless it is
// stuck and old enough: with the default 4000 ms, a release after 3999 ms keeps it, and one after
// 4000 ms drops it while still returning the unfinished result.
SimPowerSource::ActionResult SimPowerSource::ActionResultOf(uint32_t handle, uint32_t& code, uint32_t& value,
                                                            bool release)
{
    std::lock_guard lock(m_Mutex);
    const SteadyTime now = m_Clock();
    AdvanceActionLocked(now);
    if (!m_Action || (handle != 0 && handle != m_Action->handle)) {
        code = 0;
        value = 0;
        return Common::eActionResultNone;
    }
    const ActionResult result = m_Action->result;
    code = m_Action->code;
    value = m_Action->value;
    if (release) {
        const bool finished = result >= Common::eActionResultDone;
        const bool abandoned = m_Action->stuck && now - m_Action->requestedAt >= m_Config.stuckReleaseTime;
        if (abandoned && !finished) LogWarning("Simulated power source: stuck action abandoned on release");
        if (finished || abandoned) m_Action.reset();
    }
    return result;
}

uint32_t SimPowerSource::ResultSlotCount() const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<uint32_t>(m_ResultSlots.size());
}

KavenorMachineSlot SimPowerSource::ResultSlot(uint32_t index) const
{
    std::lock_guard lock(m_Mutex);
    return index < m_ResultSlots.size() ? m_ResultSlots[index] : KavenorMachineSlot();
}

// index counts from 0 here, so index 2 is slot 3 with the id kSlotIdBase + 3. An index out of
// range gives a default slot. The link state plays no part.
KavenorMachineSlot SimPowerSource::MemorySlot(uint32_t index) const
{
    std::lock_guard lock(m_Mutex);
    KavenorMachineSlot out;
    if (index >= kMemorySlotCount) return out;
    const SimSlot& slot = m_Slots[index];
    out.slot_id = kSlotIdBase + 1 + index;
    // The field value is dereferenced at once, so each token in the two tables below has to be one
    // that SimSlot knows.
    auto add = [&](const SimFieldSpec& fieldDef) {
        out.AddField({fieldDef.token, fieldDef.unit, *slot.FieldValue(fieldDef.token), 0});
    };
    for (const SimFieldSpec& fieldDef : kSimPresetFields) add(fieldDef);
    for (const SimFieldSpec& fieldDef : kSimSequenceFields) add(fieldDef);
    // These values belong to the slot's program and not to its own fields, so value and unit are
    // looked up by token.
    for (uint16_t token : {SimToken::kProgramNumber, SimToken::kPartHigh, SimToken::kPartLow, SimToken::kApiProcess,
                           SimToken::kProcessOption}) {
        uint16_t value = 0;
        ProgramTokenValue(slot.program, token, value);
        out.AddField({token, ProgramTokenUnit(token), value, 0});
    }
    return out;
}

// ---- System mode -------------------------------------------------------------

void SimPowerSource::RequestMode(uint8_t mode)
{
    // Other modes are ignored. A valid request is kept even while the link is down, and
    // AdvanceModeLocked starts it after the connect.
    if (mode != Common::eSystemModeNormal && mode != Common::eSystemModeService) return;
    std::lock_guard lock(m_Mutex);
    if (mode == m_RequestedMode) return;
    m_RequestedMode = mode;
    MarkChangedLocked();
}

// Finishes a due switch first and then looks for a new one, so a request made meanwhile gets a
// busy period of its own. With the default 1500 ms, asking for service at 0 and for normal again
// at 700 ms reaches service at 1500 ms and normal at 3000 ms at the earliest.
void SimPowerSource::AdvanceModeLocked(SteadyTime now)
{
    if (!m_Connected) return;
    if (m_ModeSwitching && now >= m_ModeDoneAt) {
        m_Mode = m_ModeTarget;
        m_ModeSwitching = false;
        MarkChangedLocked();
        LogInfo("Simulated power source in system mode {}", static_cast<int>(m_Mode));
    }
    if (!m_ModeSwitching && m_RequestedMode != m_Mode) {
        m_ModeSwitching = true;
        m_ModeTarget = static_cast<SystemMode>(m_RequestedMode);
        m_ModeDoneAt = now + m_Config.modeSwitchTime;
        if (m_ModeTarget != Common::eSystemModeNormal) m_ActuatorFlags = 0;  // output off for the update
        MarkChangedLocked();
    }
}

// Without refresh the answer is the mode as of the last status record, connect or refresh, so it
// can lag behind m_Mode.
SimPowerSource::SystemMode SimPowerSource::GetMode(bool refresh)
{
    std::lock_guard lock(m_Mutex);
    AdvanceModeLocked(m_Clock());
    if (!m_Connected) return Common::eSystemModeUnknown;
    if (refresh) m_ReportedMode = m_Mode;
    return m_ReportedMode;
}

// Advancing first makes a query right after RequestMode answer busy, with no Update in between.
bool SimPowerSource::IsModeBusy()
{
    std::lock_guard lock(m_Mutex);
    AdvanceModeLocked(m_Clock());
    return m_Connected && m_ModeSwitching;
}

// ---- Outside control ---------------------------------------------------------

void SimPowerSource::ApplyControl(const SimControl& c)
{
    std::lock_guard lock(m_Mutex);
    const SteadyTime now = m_Clock();
    if (c.neverReady) m_NeverReady = *c.neverReady;
    if (c.connected) {
        if (!*c.connected) {
            m_LinkWanted = false;
            if (m_Connected) DisconnectLocked();
        } else if (!m_Connected && !m_LinkWanted) {
            // Reached only when the link is down and not already wanted, so repeating the command
            // does not restart the connect delay.
            m_LinkWanted = true;
            m_ConnectAt = now + m_Config.connectDelay;
        }
    }
    if (c.error) {
        if (m_Error && !*c.error) m_ContactorOnAt = now;  // arc detect waits its delay again
        m_Error = *c.error;
        if (!m_Error && !c.errorCode) m_ErrorCode = 0;
    }
    if (c.errorCode) m_ErrorCode = *c.errorCode;
    if (c.stuckBusy) {
        m_StuckBusy = *c.stuckBusy;
        // The run time still counts from the request, so an action held longer than that completes
        // at the next advance.
        if (!m_StuckBusy && m_Action) m_Action->stuck = false;
    }
    // Replaces the remaining count and does not add to it; 0 cancels failures not yet used.
    if (c.failNextActions) m_FailNext = *c.failNextActions;
    if (c.metric) m_Metric = *c.metric;
    if (c.marketEu) m_MarketEu = *c.marketEu;
    // No range check is made here. ParseSimControl limits the value to 1..8, and a caller that
    // fills a SimControl itself has to do the same, because m_Slots is indexed with it.
    if (c.activeSlot) m_ActiveSlot = *c.activeSlot;
    // An applied command wipes the reason of an earlier refusal.
    m_LastControlError.clear();
    MarkChangedLocked();
}

void SimPowerSource::SetControlError(const std::string& text)
{
    std::lock_guard lock(m_Mutex);
    m_LastControlError = text;
    MarkChangedLocked();
}

// Takes the whole snapshot under one lock, so its members agree with each other. It reads the live
// members and not the last status record, and it does not advance modes or actions.
SimState SimPowerSource::State() const
{
    std::lock_guard lock(m_Mutex);
    SimState s;
    s.connected = m_Connected;
    s.ready = StatusValidLocked();
    s.neverReady = m_NeverReady;
    s.systemMode = m_Connected ? m_Mode : Common::eSystemModeUnknown;
    s.requestedMode = m_RequestedMode;
    s.modeBusy = m_Connected && m_ModeSwitching;
    s.actuatorFlags = m_ActuatorFlags;
    s.arcDetect = m_ArcDetect;
    s.slot = m_Slots[m_ActiveSlot - 1];
    // The plain slot number, without the half that FillStatusLocked adds for its readers.
    s.actualWireSpeed = ((m_ActuatorFlags & kContactor) && !m_Error) ? s.slot.wireSpeed : 0;
    s.error = m_Error;
    s.errorCode = m_ErrorCode;
    s.activeSlot = m_ActiveSlot;
    s.metric = m_Metric;
    s.marketEu = m_MarketEu;
    s.stuckBusy = m_StuckBusy;
    s.failNextActions = m_FailNext;
    s.lastControlError = m_LastControlError;
    return s;
}

// Listeners are called only under m_Mutex, so once this returns to another thread the old one is
// no longer running. An owner can therefore pass an empty function before it is destroyed.
void SimPowerSource::SetChangeListener(std::function<void()> listener)
{
    std::lock_guard lock(m_Mutex);
    m_Listener = std::move(listener);
}

}  // namespace KavenorApi
