#pragma once
// The machine object of the power source, backed by the simulated power
// source (SimPowerSource, configured by SimConfig / a scenario file).
//
// Update runs on the main thread; every other operation may be called from
// any thread. The public settings and counters are atomics.
//
// The daemon's constructor reads the scenario named by AUTOMATION_SIM
// (SimScenario.h; a bad file: an error line and the built-in scenario) and
// attaches the simulation to the event bus at the default bus socket
// (SimBusLink.h); its arc is what the simulated coprocessor measures
// (SimCoprocessor.h), passed on by every Update. The test constructor takes
// a configuration and a clock; it attaches to the bus only when the
// configuration names a socket, and to the coprocessor only when it says so.
//
// Slot actions, polled with GetRequestedActionResult, follow the progress
// of SimPowerSource.h: requested, queued, running, then done (select slot),
// done with data (slot list; the answer through GetSlotCount/GetConstSlot)
// or failed (ActionErrorEnum in code), held until released.
// requested_mode is carried out with a busy period (IsMachineBusy); the
// timing settings are kept for the caller, the simulation has its own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/machine/KavenorMachine.h"
#include "platform/machine/SimPowerSource.h"

namespace KavenorApi {

class SimBusLink;

class KavenorMachineTrellanDas : public KavenorMachine {
public:
    // The daemon's constructor: the AUTOMATION_SIM scenario, the real clock
    // and the event bus. monitor, autoConnect and nodeAddress choose the
    // link on the target; the simulation has a single link and does not
    // use them.
    KavenorMachineTrellanDas(SystemMonitorEnum monitor, bool autoConnect, unsigned char nodeAddress);
    // For tests: a chosen simulation and clock.
    KavenorMachineTrellanDas(SystemMonitorEnum monitor, bool autoConnect, unsigned char nodeAddress,
                             const SimConfig& config, SimClock clock);

    ~KavenorMachineTrellanDas() override;

    // Public settings, kept as set; the simulation has its own timings.
    std::atomic<uint32_t> action_timeout_ms{1000};  // how long one action may take
    std::atomic<uint32_t> link_timeout_ms{1000};    // silence after which the link counts as lost
    std::atomic<bool> keep_alive{false};            // poll the power source while idle
    // 1 normal, 3 service: the mode the daemon asks for.
    std::atomic<unsigned char> requested_mode{eSystemModeNormal};
    // Indexed by DataKindEnum; a counter moves when new data of its kind arrive.
    std::array<std::atomic<uint32_t>, kDataKindCount> update_counters{};

    // Main loop, every pass: poll the power source (false: do nothing).
    void Update(bool poll);
    // The main loop waits for work: until this time (the steady clock), or
    // until the wake-up is signalled, which happens whenever the power
    // source gave Update work (a change made by another thread, an action
    // started). See SimPowerSource::NextUpdateDue.
    std::chrono::steady_clock::time_point NextUpdateDue() const { return m_Sim.NextUpdateDue(); }
    void SetWakeUp(WakeUp* wakeUp) { m_Sim.SetWakeUp(wakeUp); }

    // Held by the machine object, so they can be used before the link is up.
    // refresh is accepted for the caller's sake; the simulation holds the
    // only copy. An unknown set reads 0 and refuses writes.
    unsigned short GetSystemControlFlags(SystemControlFlagSetEnum set, bool refresh);
    bool SetSystemControlFlags(unsigned short flags, SystemControlFlagSetEnum set);

    // Slots of the last action that finished with data.
    unsigned int GetSlotCount();
    // fromResult: slot index of that answer; otherwise memory slot index
    // 0..7 with every field it holds. An empty slot past the end.
    KavenorMachineSlot GetConstSlot(unsigned int index, bool fromResult);
    // Return a handle to poll, or 0 when refused (see SimPowerSource.h).
    // eActionSelectSlot takes the slot id (option unused), eActionSlotList a
    // slot list; any other pairing is refused.
    unsigned int RequestAction(ActionEnum action, unsigned int slotId, unsigned int option);
    unsigned int RequestAction(ActionEnum action, const KavenorMachineSlotList& slots);
    // Progress of the action with this handle (0: whatever action is held);
    // release frees a finished action.
    ActionResultEnum GetRequestedActionResult(unsigned int handle, unsigned int& code, unsigned int& value,
                                              bool release);

    SystemModeEnum GetSystemMode(bool refresh) override;
    bool IsMachineConnected() override;
    bool IsMachineBusy(bool refresh) override;
    unsigned int GetActiveSlot() override;
    bool GetMachineInfo(KavenorMachineInfo& info, unsigned int page, bool refresh = false) override;
    bool GetMachineStatus(KavenorMachineStatus& status, bool refresh = false) override;
    bool GetPartList(KavenorMachinePartList& parts, bool refresh = false) override;
    bool GetProgramList(KavenorMachineProgramList& programs, unsigned int first, bool refresh = false) override;
    bool IsDataValid(DataKindEnum kind) override;

    bool SetActuatorFlags(unsigned short flags) override;
    unsigned short GetActuatorFlags() override;

    // The simulation itself, for tests and tools in the same process.
    SimPowerSource& Simulation() { return m_Sim; }

private:
    SimPowerSource m_Sim;
    const bool m_FeedsCoprocessorArc;
    std::unique_ptr<SimBusLink> m_Bus;  // declared after m_Sim: goes first
};

}  // namespace KavenorApi
