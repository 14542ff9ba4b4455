#pragma once
// The live view of the daemon, driven once per automation cycle (5 ms):
//
//   "automation_diagnostics"  one labelled snapshot of the data image (every
//                             block of kBlocks, the presets), the robot link,
//                             the power source, the board links, the faults
//                             and the state machine's state; sent on change,
//                             at most 20 times and at least once a second
//                             (DiagnosticsRate)
//   "automation_event"        edges seen between two cycles (power source,
//                             board links, arc, memory and program) go to
//                             the event log, which is drained here
//   "automation_weld_record"  one record per weld (WeldRecorder)
//
// A cycle takes a cheap snapshot (plain values, one lock per block) and
// compares it with the last one: every 10th cycle between welds, every
// cycle while an arc burns and shortly after. JSON is only built when a
// message is due. Packet counters ride along but do not count as a change.
//
// Cycle runs on the automation thread only. NoteCommand may be called from
// any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "automation/AutomationStateMachine.h"
#include "automation/WeldRecorder.h"
#include "containers/RobotLink.h"

namespace Kavenor {
class EventClient;
class PSCommandBase;
}  // namespace Kavenor
class EventLog;

// Sent on change, at most once per kMinInterval, at least once per
// kMaxInterval. A change within kMinInterval of the last message is kept
// and sent as soon as the interval is over.
class DiagnosticsRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kMinInterval = std::chrono::milliseconds(50);
    static constexpr Clock::duration kMaxInterval = std::chrono::seconds(1);

    // changed: the snapshot differs from the last one. True when a message
    // is to go out now (counted as sent).
    bool Due(bool changed, Clock::time_point now);

private:
    bool m_Sent = false;
    bool m_Pending = false;
    Clock::time_point m_Last{};
};

// The weld outputs on before and off now, turned off because the gate's
// conditions failed: one "failsafe" event naming them and the first
// condition that failed, in the daemon's event log.
void ReportFailsafe(const WeldOutputGate::Outputs& before, const WeldOutputGate::Outputs& now,
                    IAutomationLinks& links);

// Who asked for a memory or program change.
enum class ChangeOrigin : uint8_t { Robot, Bus };

class Diagnostics {
public:
    static constexpr const char* kChannel = "automation_diagnostics";
    static constexpr const char* kTypeName = "AutomationDiagnostics";
    static constexpr const char* kWeldRecordChannel = "automation_weld_record";
    static constexpr const char* kWeldRecordTypeName = "AutomationWeldRecord";
    // A change reported within this time after a request is the requester's.
    static constexpr std::chrono::seconds kOriginTime{5};

    // One fault: a name for programs, a text for people, its query.
    struct Fault {
        const char* name;
        const char* text;
        bool (*active)();
    };
    static const std::vector<Fault>& Faults();

    // client is not owned; null publishes nothing (events are still
    // written). Robot clients' connects and departures go to the daemon's
    // event log from then on.
    explicit Diagnostics(Kavenor::EventClient* client, EventLog& events,
                         std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now);

    // One automation cycle.
    void Cycle(AutomationState_e state);

    // A memory (SetMemory) or program (SetProgram) command that was queued;
    // other commands are ignored.
    static void NoteCommand(const Kavenor::PSCommandBase& command, ChangeOrigin by);

    // What a cycle compares: everything the message shows but the counters.
    struct Snapshot {
        AutomationState_e state{};
        RobotLink::Fieldbus fieldbus{};
        bool connected = false;
        bool communicating = false;
        std::string peer;
        std::size_t modbusConnections = 0;
        std::size_t eipConnections = 0;
        // The scanner's I/O connection (its counters are read when a message is built).
        bool eipDetails = false;
        uint32_t eipRpiUs = 0;
        uint32_t eipOToTId = 0;
        uint32_t eipTToOId = 0;
        bool psConnected = false;
        bool psReady = false;
        bool serviceMode = false;
        bool metric = false;
        bool carrierUp = false;
        bool coprocUp = false;
        uint32_t faults = 0;  // bit i: Faults()[i]
        uint16_t activeMemory = 0;
        std::vector<uint16_t> image;  // the elements of kBlocks in order, then PresetData
        uint16_t captured = 0;        // bit i: slot i + 1 captured
        bool operator==(const Snapshot&) const = default;
    };

private:
    void Capture(AutomationState_e state, Snapshot& into);
    uint16_t Image(const Snapshot& snapshot, std::size_t block, std::size_t element) const;
    WeldSample Sample(const Snapshot& snapshot) const;
    void ReportEdges(const Snapshot& before, const Snapshot& now);
    void Publish(const char* channel, const char* type, const std::string& json);
    std::string BuildJson(const Snapshot& snapshot);
    std::string BuildRecordJson(const WeldRecord& record);

    Kavenor::EventClient* m_Client;
    EventLog& m_Events;
    const std::function<std::chrono::steady_clock::time_point()> m_Clock;
    const std::chrono::steady_clock::time_point m_Start;
    DiagnosticsRate m_Rate;
    WeldRecorder m_Recorder;
    std::vector<std::size_t> m_BlockOffsets;  // in Snapshot::image, per kBlocks entry
    std::size_t m_PresetOffset = 0;
    uint64_t m_Seq = 0;
    uint64_t m_RecordSeq = 0;
    Snapshot m_Now;       // this cycle's
    Snapshot m_Previous;  // the last cycle's
    bool m_HavePrevious = false;
    unsigned m_QuietCycles = 0;
    std::optional<std::chrono::steady_clock::time_point> m_ArcSeenAt;
    Snapshot m_Sent;  // of the last message
};
