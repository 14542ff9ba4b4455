#pragma once
// The simulated power source behind the machine API: a link that comes up
// a short while after start, status records at a steady rate (and at once
// after a change), a machine summary, system control flags, actuator flags
// with the arc-detect indication they cause, eight memory slots with their
// fields, a program list, normal and service mode, and fault modes driven
// from outside (SimControl.h).
//
// Actions: one at a time. Its result goes eActionResultRequested (first
// 2 ms), eActionResultQueued (to 5 ms), eActionResultRunning, then, once
// its run time has passed, eActionResultDone (select slot, or a slot list
// without fields), eActionResultData (slot list: the answer is read with
// ResultSlot) or eActionResultFailed (code and value say why). A finished
// action is held until a query with release frees it; the query that frees
// it still returns the result, the next one eActionResultNone. A release of
// an action still running does nothing, except for a stuck action held
// longer than the stuck-release time, which is abandoned.
//
// Every public operation takes the object's lock briefly, so any thread may
// call any of them; time comes only from the clock passed in.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/KavenorMachineEnums.h"
#include "platform/machine/KavenorMachineRecords.h"
#include "platform/machine/SimConfig.h"
#include "platform/machine/SimControl.h"

class WakeUp;

namespace KavenorApi {

class SimPowerSource {
public:
    using DataKind = KavenorMachineCommon::DataKindEnum;
    using FlagSet = KavenorMachineCommon::SystemControlFlagSetEnum;
    using ActionResult = KavenorMachineCommon::ActionResultEnum;
    using SystemMode = KavenorMachineCommon::SystemModeEnum;

    static constexpr uint16_t kContactor = 0x0008;
    static constexpr std::chrono::milliseconds kRequestedFor{2};
    static constexpr std::chrono::milliseconds kQueuedUntil{5};

    SimPowerSource(const SimConfig& config, SimClock clock);

    // Moves the simulation to the clock's present: link, mode change,
    // action progress, arc detect, and a status record when the period has
    // passed or something changed.
    void Update();
    // When Update has timed work next: the link coming up, a status record,
    // the end of a mode change or of an action, arc detect; at once while a
    // change waits for its status record; SteadyTime::max() when nothing is
    // timed. On the clock passed in.
    SteadyTime NextUpdateDue() const;
    // Signalled after every change another thread makes that gives Update
    // work or moves NextUpdateDue (not owned; null: none).
    void SetWakeUp(WakeUp* wakeUp);

    bool IsConnected() const;
    // The arc burns: the contactor has been on for the arc-detect delay,
    // without an error, while connected.
    bool IsArcDetected() const;
    // Connected and data of that kind delivered (status: and not held back
    // by neverReady).
    bool IsDataValid(DataKind kind) const;
    // 0 until the first data of that kind (and for unknown kinds). Counters
    // keep counting across reconnections; the summary counter moves on each.
    uint32_t Counter(DataKind kind) const;

    bool GetStatus(KavenorMachineStatus& out) const;  // false without valid status data
    bool GetInfo(KavenorMachineInfo& out) const;      // false until the summary arrived
    bool GetParts(KavenorMachinePartList& out) const;
    bool GetProgramList(KavenorMachineProgramList& out, unsigned int first) const;  // false while not connected
    uint8_t ActiveSlot() const;  // 1..8, 0 while not connected

    // Held locally, so they work before the link is up; unknown sets read 0
    // and refuse writes.
    uint16_t GetControlFlags(FlagSet set) const;
    bool SetControlFlags(FlagSet set, uint16_t flags);

    // True when the flags were sent: connected, in normal mode and not
    // changing it, and different from the held ones.
    bool SetActuatorFlags(uint16_t flags);
    uint16_t GetActuatorFlags() const;

    // Return the action's handle, or 0 when refused: not connected, not in
    // normal mode or changing it, or the previous action not yet released.
    uint32_t RequestSelectSlot(uint32_t slotId);
    uint32_t RequestSlotList(const KavenorMachineSlotList& slots);
    // Handle 0 asks about whatever action is held; a handle no longer held
    // reads eActionResultNone with code and value 0.
    ActionResult ActionResultOf(uint32_t handle, uint32_t& code, uint32_t& value, bool release);
    // The answer of the last slot list that finished with data.
    uint32_t ResultSlotCount() const;
    KavenorMachineSlot ResultSlot(uint32_t index) const;  // empty slot past the end
    // Memory slot index 0..7 with every field it holds.
    KavenorMachineSlot MemorySlot(uint32_t index) const;

    // The mode the daemon asks for (1 normal, 3 service; other values are
    // ignored). A change takes the mode-switch time, during which
    // IsModeBusy is true.
    void RequestMode(uint8_t mode);
    // eSystemModeUnknown while not connected. Without refresh: the mode the
    // last status record reported.
    SystemMode GetMode(bool refresh);
    bool IsModeBusy();

    // Outside control (SimControl.h).
    void ApplyControl(const SimControl& control);
    void SetControlError(const std::string& text);
    SimState State() const;
    // Called, under the object's lock, after every change of what State()
    // reports; it must not call back into this object.
    void SetChangeListener(std::function<void()> listener);

private:
    struct Action {
        uint32_t handle = 0;
        KavenorMachineCommon::ActionEnum kind = KavenorMachineCommon::eActionNone;
        SteadyTime requestedAt{};
        std::chrono::milliseconds runTime{};
        bool stuck = false;
        bool failInjected = false;
        uint32_t slotId = 0;
        KavenorMachineSlotList list;
        ActionResult result = KavenorMachineCommon::eActionResultRequested;
        uint32_t code = 0;
        uint32_t value = 0;
    };

    bool CanStartActionLocked() const;
    uint32_t StartActionLocked(Action action);
    void AdvanceActionLocked(SteadyTime now);
    void CompleteActionLocked();
    void AdvanceModeLocked(SteadyTime now);
    void ConnectLocked();
    void DisconnectLocked();
    void MarkChangedLocked();
    bool StatusValidLocked() const;
    void ProduceStatusLocked(SteadyTime now);
    void FillStatusLocked(KavenorMachineStatus& status) const;

    const SimConfig m_Config;
    const SimClock m_Clock;

    mutable std::mutex m_Mutex;
    std::function<void()> m_Listener;
    WakeUp* m_WakeUp = nullptr;

    // Link.
    bool m_LinkWanted;
    SteadyTime m_ConnectAt;
    bool m_Connected = false;
    bool m_NeverReady;

    // Data.
    uint32_t m_StatusCounter = 0;
    uint32_t m_SummaryCounter = 0;
    KavenorMachineStatus m_Status;
    SteadyTime m_LastStatus{};
    bool m_ChangePending = false;

    // Machine.
    std::array<uint16_t, KavenorMachineCommon::kSystemControlFlagSetCount> m_ControlFlags{};
    uint16_t m_ActuatorFlags = 0;
    SteadyTime m_ContactorOnAt{};
    bool m_ArcDetect = false;
    bool m_Error;
    uint32_t m_ErrorCode;
    bool m_Metric;
    bool m_MarketEu;
    uint8_t m_ActiveSlot;
    std::array<SimSlot, kMemorySlotCount> m_Slots;

    // System mode.
    SystemMode m_Mode = KavenorMachineCommon::eSystemModeNormal;
    SystemMode m_ReportedMode = KavenorMachineCommon::eSystemModeNormal;
    uint8_t m_RequestedMode = KavenorMachineCommon::eSystemModeNormal;
    bool m_ModeSwitching = false;
    SystemMode m_ModeTarget = KavenorMachineCommon::eSystemModeNormal;
    SteadyTime m_ModeDoneAt{};

    // Actions.
    uint32_t m_NextHandle = 1;
    std::optional<Action> m_Action;
    std::vector<KavenorMachineSlot> m_ResultSlots;
    bool m_StuckBusy = false;
    uint32_t m_FailNext = 0;

    std::string m_LastControlError;
};

}  // namespace KavenorApi
