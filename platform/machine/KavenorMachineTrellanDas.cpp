/*
 * Answers the machine API out of one simulated power source, m_Sim. Update is the main loop's
 * step: it hands over the wanted mode, lets the simulation run, then passes the arc on and copies
 * the counters out. Queries and slot actions go straight to the simulation on the calling thread.
 * When a socket is configured, a bus link works on that same simulation object.
 */
#include "platform/machine/KavenorMachineTrellanDas.h"

#include <utility>

#include "platform/hw/SimCoprocessor.h"
#include "platform/machine/SimBusLink.h"
#include "platform/machine/SimScenario.h"
#include "util/Environment.h"

namespace KavenorApi {

namespace {

SimConfig DaemonConfig()
{
    // The scenario is loaded first and the two settings below overwrite its values, so a scenario
    // cannot move the daemon to another socket or detach the coprocessor.
    SimConfig config = ScenarioConfig(GetEnvironment().simScenario);
    config.busSocket = ResolvePath(BuiltinPath::kBusSocket);
    config.feedsCoprocessorArc = true;
    return config;
}

}  // namespace

KavenorMachineTrellanDas::KavenorMachineTrellanDas(SystemMonitorEnum monitor, bool autoConnect,
                                                   unsigned char nodeAddress)
    : KavenorMachineTrellanDas(monitor, autoConnect, nodeAddress, DaemonConfig(), RealClock())
{
}

KavenorMachineTrellanDas::KavenorMachineTrellanDas(SystemMonitorEnum, bool, unsigned char, const SimConfig& config,
                                                   SimClock clock)
    : m_Sim(config, std::move(clock)), m_FeedsCoprocessorArc(config.feedsCoprocessorArc)
{
    // Created in the body, once m_Sim exists, because the link keeps a reference to it. An empty
    // path leaves m_Bus null.
    if (!config.busSocket.empty()) m_Bus = std::make_unique<SimBusLink>(m_Sim, config.busSocket);
}

// Defined here because the header only declares SimBusLink, and unique_ptr needs the complete type
// to delete it.
KavenorMachineTrellanDas::~KavenorMachineTrellanDas() = default;

void KavenorMachineTrellanDas::Update(bool poll)
{
    if (!poll) return;
    // Storing requested_mode notifies nobody, so its value is carried over here, ahead of the step
    // that is to act on it.
    m_Sim.RequestMode(requested_mode);
    m_Sim.Update();
    // Every pass, so the coprocessor learns of a change of the arc within one.
    if (m_FeedsCoprocessorArc) SimCoprocessor::SetArc(m_Sim.IsArcDetected());
    // Copied after the step, so a reader sees what this pass produced. Only entries 1 and 5 are
    // filled here.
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

unsigned int KavenorMachineTrellanDas::GetSlotCount() { return m_Sim.ResultSlotCount(); }

KavenorMachineSlot KavenorMachineTrellanDas::GetConstSlot(unsigned int index, bool fromResult)
{
    return fromResult ? m_Sim.ResultSlot(index) : m_Sim.MemorySlot(index);
}

unsigned int KavenorMachineTrellanDas::RequestAction(ActionEnum action, unsigned int slotId, unsigned int)
{
    // An action that does not take a slot id gives 0, the same answer as a refusal by the
    // simulation.
    return action == eActionSelectSlot ? m_Sim.RequestSelectSlot(slotId) : 0;
}

unsigned int KavenorMachineTrellanDas::RequestAction(ActionEnum action, const KavenorMachineSlotList& slots)
{
    return action == eActionSlotList ? m_Sim.RequestSlotList(slots) : 0;
}

KavenorMachineCommon::ActionResultEnum KavenorMachineTrellanDas::GetRequestedActionResult(unsigned int handle,
                                                                                        unsigned int& code,
                                                                                        unsigned int& value,
                                                                                        bool release)
{
    return m_Sim.ActionResultOf(handle, code, value, release);
}

KavenorMachineCommon::SystemModeEnum KavenorMachineTrellanDas::GetSystemMode(bool refresh)
{
    // Handed over here as well, so a caller that has just stored a mode does not get an answer
    // that ignores it until the next Update.
    m_Sim.RequestMode(requested_mode);
    return m_Sim.GetMode(refresh);
}

bool KavenorMachineTrellanDas::IsMachineConnected() { return m_Sim.IsConnected(); }

bool KavenorMachineTrellanDas::IsMachineBusy(bool)
{
    m_Sim.RequestMode(requested_mode);
    return m_Sim.IsModeBusy();
}

unsigned int KavenorMachineTrellanDas::GetActiveSlot()
{
    const uint8_t slot = m_Sim.ActiveSlot();
    // Slot 3 gives 64512 + 3 = 64515. Unknown stays 0, since adding the base would give 64512,
    // which is no slot id.
    return slot == 0 ? 0 : kSlotIdBase + slot;
}

bool KavenorMachineTrellanDas::GetMachineInfo(KavenorMachineInfo& info, unsigned int page, bool)
{
    // Any page but 1 fails before the simulation is asked, leaving info untouched.
    return page == 1 && m_Sim.GetInfo(info);
}

bool KavenorMachineTrellanDas::GetMachineStatus(KavenorMachineStatus& status, bool)
{
    return m_Sim.GetStatus(status);
}

bool KavenorMachineTrellanDas::GetPartList(KavenorMachinePartList& parts, bool) { return m_Sim.GetParts(parts); }

bool KavenorMachineTrellanDas::GetProgramList(KavenorMachineProgramList& programs, unsigned int first, bool)
{
    return m_Sim.GetProgramList(programs, first);
}

bool KavenorMachineTrellanDas::IsDataValid(DataKindEnum kind) { return m_Sim.IsDataValid(kind); }

bool KavenorMachineTrellanDas::SetActuatorFlags(unsigned short flags) { return m_Sim.SetActuatorFlags(flags); }

unsigned short KavenorMachineTrellanDas::GetActuatorFlags() { return m_Sim.GetActuatorFlags(); }

}  // namespace KavenorApi
