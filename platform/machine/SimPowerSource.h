#pragma once
// The simulated power source behind the machine API: a link that comes up
// a short while after start, status records at a steady rate (and at once
// after a change), a machine summary, system control flags, actuator flags
// with the arc-detect indication they cause, and eight memory slots.
//
// Not simulated yet: slot actions (accepted, then reported failed with
// eActionErrorNotSupported), slot data, the program list, service mode,
// scenario files and outside control of the simulation.
//
// Every public operation takes the object's lock briefly, so any thread may
// call any of them; time comes only from the clock passed in.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/machine/KavenorMachineEnums.h"
#include "platform/machine/KavenorMachineRecords.h"

namespace KavenorApi {

using SteadyTime = std::chrono::steady_clock::time_point;
// Source of "now"; tests pass a clock they move by hand.
using SimClock = std::function<SteadyTime()>;
SimClock RealClock();

// The weld program a memory slot carries.
struct SimProgram {
    uint16_t processCode = 4360;  // program-record process code
    uint16_t processMode = 49284;
    uint16_t wireType = 100;
    uint16_t wireSize = 35;  // thousandths of an inch
    uint16_t gas = 1020;
    bool synergic = true;
};

// Presets of one memory slot, as the slot fields hold them.
struct SimSlot {
    uint16_t wireSpeed = 300;   // inches per minute
    uint16_t voltage = 235;     // tenths of a volt
    uint16_t arcLength = 500;   // 500 = no trim; 5 per tenth
    uint16_t arcControl = 500;  // 500 = no trim; 20 per step
    SimProgram program;
};

struct SimConfig {
    std::chrono::milliseconds connectDelay{500};
    std::chrono::milliseconds statusPeriod{40};    // 25 records a second
    std::chrono::milliseconds arcDetectDelay{30};  // contactor on -> arc detect
    uint8_t activeSlot = 1;                        // 1..8
    std::array<SimSlot, kMemorySlotCount> slots{};
    KavenorMachineInfo info = DefaultInfo();
    KavenorMachinePartList parts = DefaultParts();
    uint16_t accessFlags = KavenorMachineCommon::kSystemControlPanelAccess;  // flag set 0 at start

    static KavenorMachineInfo DefaultInfo();
    static KavenorMachinePartList DefaultParts();
};

class SimPowerSource {
public:
    using DataKind = KavenorMachineCommon::DataKindEnum;
    using FlagSet = KavenorMachineCommon::SystemControlFlagSetEnum;
    using ActionResult = KavenorMachineCommon::ActionResultEnum;

    static constexpr uint16_t kContactor = 0x0008;

    SimPowerSource(const SimConfig& config, SimClock clock);

    // Moves the simulation to the clock's present: connects once the delay
    // has passed, raises or drops arc detect, produces a status record when
    // the period has passed or something changed.
    void Update();

    bool IsConnected() const;
    // Connected and data of that kind delivered at least once.
    bool IsDataValid(DataKind kind) const;
    // 0 until the first data of that kind (and for unknown kinds).
    uint32_t Counter(DataKind kind) const;

    bool GetStatus(KavenorMachineStatus& out) const;  // false while not connected
    bool GetInfo(KavenorMachineInfo& out) const;      // false until the summary arrived
    bool GetParts(KavenorMachinePartList& out) const;
    uint8_t ActiveSlot() const;  // 1..8, 0 while not connected

    // Held locally, so they work before the link is up; unknown sets read 0
    // and refuse writes.
    uint16_t GetControlFlags(FlagSet set) const;
    bool SetControlFlags(FlagSet set, uint16_t flags);

    // True when the flags were sent: connected and different from the held ones.
    bool SetActuatorFlags(uint16_t flags);
    uint16_t GetActuatorFlags() const;

    // One action at a time. Returns its handle, or 0 when refused (not
    // connected, or the previous action not yet released).
    uint32_t RequestAction(KavenorMachineCommon::ActionEnum action);
    // Handle 0 asks about whatever action is held. Releasing a finished
    // action frees the API; a handle no longer held reads eActionResultNone.
    ActionResult ActionResultOf(uint32_t handle, uint32_t& code, uint32_t& value, bool release);

private:
    void ProduceStatus(SteadyTime now);
    void FillStatus(KavenorMachineStatus& status) const;

    const SimConfig m_Config;
    const SimClock m_Clock;
    const SteadyTime m_ConnectAt;

    mutable std::mutex m_Mutex;
    bool m_Connected = false;
    uint32_t m_StatusCounter = 0;
    uint32_t m_SummaryCounter = 0;
    KavenorMachineStatus m_Status;
    SteadyTime m_LastStatus{};
    bool m_ChangePending = false;

    std::array<uint16_t, KavenorMachineCommon::kSystemControlFlagSetCount> m_ControlFlags{};
    uint16_t m_ActuatorFlags = 0;
    SteadyTime m_ContactorOnAt{};
    bool m_ArcDetect = false;
    uint8_t m_ActiveSlot;
    std::array<SimSlot, kMemorySlotCount> m_Slots;

    uint32_t m_NextHandle = 1;
    uint32_t m_ActionHandle = 0;  // 0 = no action held
    ActionResult m_ActionResult = KavenorMachineCommon::eActionResultNone;
    uint32_t m_ActionCode = 0;
    uint32_t m_ActionValue = 0;
};

}  // namespace KavenorApi
