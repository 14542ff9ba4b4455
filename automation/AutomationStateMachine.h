#pragma once
// The automation state machine: one cycle every 5 ms on the automation
// thread (after the monitor's Tick) turns the robot's command blocks of the
// data image into power-source commands.
//
//   NotConnected   waits for the power source to be ready, asks for the
//                  sequence values (ReadInit) and, 20 cycles later, saves
//                  the active memory slot
//   CycleMemories  selects slots 1..8 one after the other so the feedback
//                  mapping captures their presets, returns to the saved
//                  slot and writes the debug slot file
//   Run            while a robot client is connected: weld flags, weld
//                  values, memory changes, program selection, sequence
//                  values and read-backs whenever their blocks change;
//                  weld flags off when the client or its traffic is lost
//
// The weld outputs follow WeldOutputGate's rule, a level checked every
// cycle. A command the shim's queue refuses is handed over again on a later
// cycle, with the newest values of its block.
//
// Every command goes to the shim's command intake; nothing here talks to
// the machine API. All timing is counted in cycles, so a test drives Run
// directly. Everything the machine reaches outside the data image goes
// through IAutomationLinks, which production builds on the shim.
//
// Threads: Run and the Send/Update operations run on the automation thread
// only. GetState may be read from anywhere. BuildMemorySlotResponse is
// called from the automation thread and from bus callbacks; it reads the
// preset blocks one lock at a time.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "containers/AutomationData.h"
#include "platform/eventbus/KavenorMessages.h"

namespace KavenorApi {
class AutomationShim;
}

enum class AutomationState_e : uint8_t {
    NotConnected = 1,
    CycleMemories = 2,
    Run = 3,
};

// 2 while a ReadInit read of the sequence values is due, 0 otherwise.
extern std::atomic<uint8_t> ReadInitRequest;
inline constexpr uint8_t kReadInitDue = 2;

// What the state machine needs outside the data image.
class IAutomationLinks {
public:
    virtual ~IAutomationLinks() = default;

    // The shim's command intake (queued for the command server); false when
    // the command was not queued (queue full, no shim).
    virtual bool HandleCommandRequest(Kavenor::PSCommandBase* command) = 0;
    // The shim's actuator word: contactor, wire feed forward, wire retract, gas.
    virtual void ApplyWeldCommandFlags(bool contactor, bool wireFeedForward, bool wireRetract, bool gas) = 0;
    // The power source's error indication as last mapped.
    virtual bool IsPSError() = 0;

    // The monitor's queries.
    virtual bool IsPSConnected() = 0;
    virtual bool IsPSReady() = 0;
    virtual bool IsRobotClientConnected() = 0;
    virtual bool IsRobotCommActive() = 0;

    // Touch sense.
    virtual void InitTouchSense() = 0;
    virtual void FreeTouchSense() = 0;
    virtual bool SetTouchEnablePin(bool value) = 0;
    virtual bool IsTouchEnableOn() = 0;

    // Self-test results.
    virtual bool IsInternalFault() = 0;
    virtual bool IsSdCardFault() = 0;
    virtual bool IsEnvironmentFault() = 0;
};

// The weld outputs (contactor, wire feed forward, wire retract, gas) follow
// the robot's command flags only while everything they depend on holds: the
// state machine in Run (power source connected and ready), no power-source
// error, a robot client connected and communicating. Any loss of these turns
// every output off at once and disarms it. After the return an output arms
// again once a cycle sees its own command flag off (WeldStart for the
// contactor, FeedForward, FeedRetract, GasPurge): the robot turns each
// command off and on again, and a command held through the loss never comes
// back by itself, whichever fieldbus carried it.
class WeldOutputGate {
public:
    struct Outputs {
        bool contactor = false;
        bool wireFeedForward = false;
        bool wireRetract = false;
        bool gas = false;
        bool operator==(const Outputs&) const = default;
    };
    using Flags = std::array<bool, AutomationData::WeldCommandFlags_e::kElements.size()>;

    // One cycle: holds = every condition above holds now; flags = the
    // robot's weld command flags. The outputs to request.
    Outputs Update(bool holds, const Flags& flags);

private:
    std::array<bool, 4> m_Armed{};  // in Outputs order
};

class AutomationModule {
public:
    // Written under the resolved "/Kavenor/" at the end of the memory cycle.
    static constexpr const char* kDebugSlotFileName = "slot_data_initial_debug.json";

    // Production: commands go to shim (not owned; a null shim drops them),
    // the queries to the monitor, touch sense and the self test.
    AutomationModule(uint32_t period_us, KavenorApi::AutomationShim* shim);
    // links is not owned and must outlive the machine. An empty
    // debugSlotFilePath means the built-in one.
    AutomationModule(uint32_t period_us, IAutomationLinks& links, std::string debugSlotFilePath = {});
    // The last instance releases the touch-sense hardware.
    ~AutomationModule();
    AutomationModule(const AutomationModule&) = delete;
    AutomationModule& operator=(const AutomationModule&) = delete;

    // One cycle.
    void Run();

    // The steps of a cycle, in the order Run uses them.
    void UpdateOutputs(bool ready);
    void ResetState();
    // take: take the robot's weld command flags when changed (the touch-sense
    // output follows them); outputsAllowed: WeldOutputGate's conditions hold.
    // The actuator requests go to the shim when the flags were taken or the
    // gated outputs changed.
    void SendWeldCommandFlags(bool take, bool outputsAllowed);
    void SendWeldCommandValues();
    void SendProgramCommands();
    void SendSequenceCommands();
    void SendReadRequest();

    AutomationState_e GetState() const { return state.load(); }
    const std::string& DebugSlotFilePath() const { return m_DebugSlotFilePath; }

private:
    AutomationModule(uint32_t period, std::unique_ptr<IAutomationLinks> owned, IAutomationLinks* links,
                     std::string debugSlotFilePath);
    void EnterNotConnected();
    void RunNotConnected();
    void RunCycleMemories();
    void RunRun(bool clientConnected, bool commActive);
    void ProgramHoldOff();
    bool HandOverMemoryChange(uint16_t target);
    void WriteDebugSlotFile();
    void WriteBistFaults();

    std::unique_ptr<IAutomationLinks> m_OwnedLinks;
    IAutomationLinks& m_Links;
    const std::string m_DebugSlotFilePath;

    // Timing in cycles; 0 when the period is 0.
    const uint32_t period_us;
    const uint32_t memory_timeout;  // memory request of the Run state (1.5 s)
    const uint32_t cycle_wait;      // each memory step of the memory cycle (1.5 s)
    const uint32_t program_wait;    // hold-off after a program command (0.5 s)

    bool prev_client_connected = false;
    // NotConnected: cycles since ready. Run: 0 = program work next, 1 = sequence work next.
    uint32_t cycle_counter = 0;
    bool prev_comm_active = false;

    bool memory_pending = false;
    uint16_t memory_request = 0;
    uint16_t saved_memory = 0;
    uint32_t wait_count = 0;

    uint32_t program_wait_count = 0;
    bool program_pending = false;

    bool prev_ps_ready = false;
    bool prev_ps_error = false;  // as last seen in Run

    WeldOutputGate m_WeldGate;
    WeldOutputGate::Flags m_WeldFlags{};     // as last taken
    WeldOutputGate::Outputs m_WeldOutputs{};  // as last handed to the shim

    std::atomic<AutomationState_e> state{AutomationState_e::NotConnected};
    AutomationState_e prev_state{static_cast<AutomationState_e>(0)};
};

class PSEventHandlers {
public:
    // Fills message with the active memory slot and the program of each of
    // the eight slots from the captured presets. False for a null message or
    // while no valid slot is active.
    static bool BuildMemorySlotResponse(Kavenor::PSMemorySlot* message);
};
