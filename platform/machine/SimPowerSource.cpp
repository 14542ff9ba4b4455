#include "platform/machine/SimPowerSource.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "util/Log.h"

namespace KavenorApi {

namespace {

using Common = KavenorMachineCommon;

// Program-record process code -> process family the status record reports.
struct ProcessFamily {
    uint16_t processCode;
    uint32_t family;
};
constexpr ProcessFamily kProcessFamilies[] = {{4360, 10}, {4361, 11}, {4367, 14}, {4370, 15}};

uint32_t FamilyOf(uint16_t processCode)
{
    for (const ProcessFamily& p : kProcessFamilies) {
        if (p.processCode == processCode) return p.family;
    }
    return 0;
}

// Readers truncate toward zero; storing half a step further from zero keeps
// an integer result from landing just below itself (23 -> 22.999...).
double AwayFromZero(double steps) { return steps + std::copysign(0.5, steps); }

void CopyText(char (&to)[KavenorMachineInfo::kTextSize], const char* text)
{
    std::strncpy(to, text, sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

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

SimPowerSource::SimPowerSource(const SimConfig& config, SimClock clock)
    : m_Config(config),
      m_Clock(std::move(clock)),
      m_ConnectAt(m_Clock() + config.connectDelay),
      m_ActiveSlot(config.activeSlot >= 1 && config.activeSlot <= kMemorySlotCount ? config.activeSlot : 1),
      m_Slots(config.slots)
{
    m_ControlFlags[Common::eSystemControlFlagSetAccess] = config.accessFlags;
}

void SimPowerSource::Update()
{
    std::lock_guard lock(m_Mutex);
    const SteadyTime now = m_Clock();
    if (!m_Connected) {
        if (now < m_ConnectAt) return;
        m_Connected = true;
        ++m_SummaryCounter;
        m_ChangePending = true;
        LogInfo("Simulated power source connected");
    }
    const bool arc = (m_ActuatorFlags & kContactor) && now - m_ContactorOnAt >= m_Config.arcDetectDelay;
    if (arc != m_ArcDetect) {
        m_ArcDetect = arc;
        m_ChangePending = true;
    }
    if (m_ChangePending || now - m_LastStatus >= m_Config.statusPeriod) ProduceStatus(now);
}

void SimPowerSource::ProduceStatus(SteadyTime now)
{
    if (++m_StatusCounter == 0) m_StatusCounter = 1;  // 0 means "none yet"
    FillStatus(m_Status);
    m_Status.update_counter = m_StatusCounter;
    m_LastStatus = now;  // a stalled caller gets one record, not a burst
    m_ChangePending = false;
}

void SimPowerSource::FillStatus(KavenorMachineStatus& s) const
{
    using S = KavenorMachineStatus;
    const SimSlot& slot = m_Slots[m_ActiveSlot - 1];
    const SimProgram& program = slot.program;

    s.Clear();
    s.flags = S::kFlagValid;
    if (program.synergic) s.flags |= S::kFlagSynergic;
    if (m_ArcDetect) s.flags |= S::kFlagArcDetect;

    s.int_values[S::kIntActiveSlot] = m_ActiveSlot;
    s.int_values[S::kIntProcess] = FamilyOf(program.processCode);
    s.int_values[S::kIntProcessMode] = program.processMode;
    s.int_values[S::kIntWireType] = program.wireType;
    s.int_values[S::kIntGas] = program.gas;

    const double presetWireSpeed = slot.wireSpeed + 0.5;
    s.real_values[S::kRealPresetWireSpeed] = presetWireSpeed;
    s.real_values[S::kRealActualWireSpeed] = (m_ActuatorFlags & kContactor) ? presetWireSpeed : 0.0;
    s.real_values[S::kRealWireSize] = (program.wireSize + 0.5) / 1000.0;
    s.real_values[S::kRealPresetVoltage] = (slot.voltage + 0.5) / 10.0;
    // Trims in the units readers expect: arc length in tenths, arc control in steps.
    const int arcLengthTenths = slot.arcLength / 5 - 100;
    s.real_values[S::kRealArcLength] = AwayFromZero(arcLengthTenths) / 10.0;
    const int arcControlSteps = slot.arcControl / 20 - 25;
    s.real_values[S::kRealArcControl] = AwayFromZero(arcControlSteps);
}

bool SimPowerSource::IsConnected() const
{
    std::lock_guard lock(m_Mutex);
    return m_Connected;
}

bool SimPowerSource::IsDataValid(DataKind kind) const
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected) return false;
    if (kind == Common::eDataKindStatus) return m_StatusCounter != 0;
    if (kind == Common::eDataKindSummary) return m_SummaryCounter != 0;
    return false;
}

uint32_t SimPowerSource::Counter(DataKind kind) const
{
    std::lock_guard lock(m_Mutex);
    if (kind == Common::eDataKindStatus) return m_StatusCounter;
    if (kind == Common::eDataKindSummary) return m_SummaryCounter;
    return 0;
}

bool SimPowerSource::GetStatus(KavenorMachineStatus& out) const
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected || m_StatusCounter == 0) return false;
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

uint8_t SimPowerSource::ActiveSlot() const
{
    std::lock_guard lock(m_Mutex);
    return m_Connected ? m_ActiveSlot : 0;
}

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

bool SimPowerSource::SetActuatorFlags(uint16_t flags)
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected || flags == m_ActuatorFlags) return false;
    if ((flags & kContactor) && !(m_ActuatorFlags & kContactor)) m_ContactorOnAt = m_Clock();
    m_ActuatorFlags = flags;
    m_ChangePending = true;
    return true;
}

uint16_t SimPowerSource::GetActuatorFlags() const
{
    std::lock_guard lock(m_Mutex);
    return m_ActuatorFlags;
}

uint32_t SimPowerSource::RequestAction(KavenorMachineCommon::ActionEnum action)
{
    std::lock_guard lock(m_Mutex);
    if (!m_Connected || m_ActionHandle != 0) return 0;
    m_ActionHandle = m_NextHandle;
    if (++m_NextHandle == 0) m_NextHandle = 1;
    // No action is simulated yet: each one fails at once, saying why.
    m_ActionResult = Common::eActionResultFailed;
    m_ActionCode = Common::eActionErrorNotSupported;
    m_ActionValue = action;
    return m_ActionHandle;
}

SimPowerSource::ActionResult SimPowerSource::ActionResultOf(uint32_t handle, uint32_t& code, uint32_t& value,
                                                            bool release)
{
    std::lock_guard lock(m_Mutex);
    if (m_ActionHandle == 0 || (handle != 0 && handle != m_ActionHandle)) {
        code = 0;
        value = 0;
        return Common::eActionResultNone;
    }
    const ActionResult result = m_ActionResult;
    code = m_ActionCode;
    value = m_ActionValue;
    if (release && result >= Common::eActionResultDone) {
        m_ActionHandle = 0;
        m_ActionResult = Common::eActionResultNone;
        m_ActionCode = 0;
        m_ActionValue = 0;
    }
    return result;
}

}  // namespace KavenorApi
