#include "platform/machine/KavenorMachineTrellanDas.h"

#include <utility>

namespace KavenorApi {

KavenorMachineTrellanDas::KavenorMachineTrellanDas(SystemMonitorEnum monitor, bool autoConnect,
                                                   unsigned char nodeAddress)
    : KavenorMachineTrellanDas(monitor, autoConnect, nodeAddress, SimConfig(), RealClock())
{
}

KavenorMachineTrellanDas::KavenorMachineTrellanDas(SystemMonitorEnum, bool, unsigned char, const SimConfig& config,
                                                   SimClock clock)
    : m_Sim(config, std::move(clock))
{
}

void KavenorMachineTrellanDas::Update(bool poll)
{
    if (!poll) return;
    m_Sim.Update();
    update_counters[eDataKindStatus] = m_Sim.Counter(eDataKindStatus);
    update_counters[eDataKindSummary] = m_Sim.Counter(eDataKindSummary);
}

unsigned short KavenorMachineTrellanDas::GetSystemControlFlags(SystemControlFlagSetEnum set, bool)
{
    return m_Sim.GetControlFlags(set);
}

bool KavenorMachineTrellanDas::SetSystemControlFlags(unsigned short flags, SystemControlFlagSetEnum set)
{
    return m_Sim.SetControlFlags(set, flags);
}

unsigned int KavenorMachineTrellanDas::GetSlotCount() { return 0; }

KavenorMachineSlot KavenorMachineTrellanDas::GetConstSlot(unsigned int, bool) { return KavenorMachineSlot(); }

unsigned int KavenorMachineTrellanDas::RequestAction(ActionEnum action, unsigned int, unsigned int)
{
    return m_Sim.RequestAction(action);
}

unsigned int KavenorMachineTrellanDas::RequestAction(ActionEnum action, const KavenorMachineSlotList&)
{
    return m_Sim.RequestAction(action);
}

KavenorMachineCommon::ActionResultEnum KavenorMachineTrellanDas::GetRequestedActionResult(unsigned int handle,
                                                                                        unsigned int& code,
                                                                                        unsigned int& value,
                                                                                        bool release)
{
    return m_Sim.ActionResultOf(handle, code, value, release);
}

KavenorMachineCommon::SystemModeEnum KavenorMachineTrellanDas::GetSystemMode(bool)
{
    return m_Sim.IsConnected() ? eSystemModeNormal : eSystemModeUnknown;
}

bool KavenorMachineTrellanDas::IsMachineConnected() { return m_Sim.IsConnected(); }

bool KavenorMachineTrellanDas::IsMachineBusy(bool) { return false; }

unsigned int KavenorMachineTrellanDas::GetActiveSlot()
{
    const uint8_t slot = m_Sim.ActiveSlot();
    return slot == 0 ? 0 : kSlotIdBase + slot;
}

bool KavenorMachineTrellanDas::GetMachineInfo(KavenorMachineInfo& info, unsigned int page, bool)
{
    return page == 1 && m_Sim.GetInfo(info);
}

bool KavenorMachineTrellanDas::GetMachineStatus(KavenorMachineStatus& status, bool)
{
    return m_Sim.GetStatus(status);
}

bool KavenorMachineTrellanDas::GetPartList(KavenorMachinePartList& parts, bool) { return m_Sim.GetParts(parts); }

bool KavenorMachineTrellanDas::GetProgramList(KavenorMachineProgramList& programs, unsigned int, bool)
{
    programs.record_count = 0;
    return false;
}

bool KavenorMachineTrellanDas::IsDataValid(DataKindEnum kind) { return m_Sim.IsDataValid(kind); }

bool KavenorMachineTrellanDas::SetActuatorFlags(unsigned short flags) { return m_Sim.SetActuatorFlags(flags); }

unsigned short KavenorMachineTrellanDas::GetActuatorFlags() { return m_Sim.GetActuatorFlags(); }

}  // namespace KavenorApi
