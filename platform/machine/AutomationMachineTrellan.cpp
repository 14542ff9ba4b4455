/*
 * Presents the machine object to the automation side, forwarding the actuator flags and holding
 * only the automation type itself.
 */
#include "platform/machine/AutomationMachineTrellan.h"

namespace AutomationApi {

AutomationMachineTrellan::AutomationMachineTrellan(KavenorApi::KavenorMachine& machine) : m_Machine(machine) {}

void AutomationMachineTrellan::Update() {}

bool AutomationMachineTrellan::IsConnected()
{
    // A mode change can be pending while the mode still reads normal, so the busy test is needed
    // too. Passing false accepts what is already known.
    return m_Machine.IsMachineConnected() &&
           m_Machine.GetSystemMode(false) == KavenorApi::KavenorMachineCommon::eSystemModeNormal &&
           !m_Machine.IsMachineBusy(false);
}

unsigned short AutomationMachineTrellan::GetActuatorFlags() { return m_Machine.GetActuatorFlags(); }

bool AutomationMachineTrellan::SetActuatorFlags(unsigned short flags) { return m_Machine.SetActuatorFlags(flags); }

AutomationTypeEnum AutomationMachineTrellan::GetAutomationType() { return m_Type.load(); }

void AutomationMachineTrellan::SetAutomationType(AutomationTypeEnum type) { m_Type.store(type); }

}  // namespace AutomationApi
