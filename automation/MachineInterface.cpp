/*
 * Forwards the automation core's calls to the machine API object, which is held by reference and
 * must outlive this one. The state added here is the ready latch, which IsReady sets and clears
 * and ResetReady clears.
 */
#include "automation/MachineInterface.h"

using KavenorApi::KavenorMachineCommon;

MachineInterface::MachineInterface(KavenorApi::KavenorMachineTrellanDas& machine) : m_Machine(machine) {}

unsigned int MachineInterface::RequestAction(ActionEnum action, const KavenorApi::KavenorMachineSlotList& slots)
{
    return m_Machine.RequestAction(action, slots);
}

unsigned int MachineInterface::RequestAction(ActionEnum action, unsigned int slotId, unsigned int option)
{
    return m_Machine.RequestAction(action, slotId, option);
}

KavenorApi::KavenorMachineSlot MachineInterface::GetConstSlot(unsigned int index, bool fromResult)
{
    return m_Machine.GetConstSlot(index, fromResult);
}

unsigned int MachineInterface::GetSlotCount() { return m_Machine.GetSlotCount(); }

IMachineInterface::ActionResultEnum MachineInterface::GetRequestedActionResult(unsigned int handle,
                                                                               unsigned int& code,
                                                                               unsigned int& value, bool release)
{
    return m_Machine.GetRequestedActionResult(handle, code, value, release);
}

// Being connected is not enough to set the latch: valid status data and a non-zero update counter
// are needed too. Once set, it is not checked against the status data again, so a lapse in valid
// data leaves it on until a call here sees a disconnection or ResetReady runs.
bool MachineInterface::IsReady()
{
    if (!m_Machine.IsMachineConnected()) m_Ready = false;
    if (!m_Ready && m_Machine.IsMachineConnected()) {
        m_Ready = m_Machine.IsDataValid(KavenorMachineCommon::eDataKindStatus) &&
                  m_Machine.update_counters[KavenorMachineCommon::eDataKindStatus] != 0;
    }
    return m_Ready;
}

void MachineInterface::ResetReady() { m_Ready = false; }

unsigned int MachineInterface::GetActiveSlot() { return m_Machine.GetActiveSlot(); }

void MachineInterface::PrepareSlotAction() { m_Machine.action_timeout_ms = kSlotActionTimeoutMs; }

void MachineInterface::FinishSlotAction() { m_Machine.action_timeout_ms = kSlotActionTimeoutMs; }

bool MachineInterface::GetProgramList(KavenorApi::KavenorMachineProgramList& programs)
{
    return m_Machine.GetProgramList(programs, 0);
}
