/*
 * Turns the running state of the automation into events, live status messages and weld records.
 * Cycle copies shared data into a Snapshot through Capture, compares it with the last one in
 * ReportEdges, feeds a sample of it to the weld recorder and publishes JSON when DiagnosticsRate
 * allows. Snapshots are flat: block values and presets sit in one vector, addressed through
 * offsets that the constructor computes once. Commands queued on other threads leave a note in two
 * atomics, which later lets a change of memory or program be credited to the robot, the bus or the
 * front panel. ReportFailsafe and the robot client observer stand apart from the cycle and post
 * straight to the process-wide event log.
 */
#include "automation/Diagnostics.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>

#include "automation/AutomationMonitor.h"
#include "automation/AutomationShim.h"
#include "automation/EventLog.h"
#include "boardlink/CarrierLinkStatus.h"
#include "boardlink/CoprocSpiLink.h"
#include "containers/AutomationData.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/PSCommand.h"
#include "platform/eventbus/StatusMessages.h"
#include "util/ProcessGlobals.h"
#include "util/SelfTest.h"

namespace {

namespace AD = AutomationData;
namespace WFV = AD::WeldFbValues_e;
namespace WOF = AD::WeldOutputFlags_e;
namespace WCV = AD::WeldCommandValues_e;
namespace PRE = AD::PresetData_e;
using Clock = std::chrono::steady_clock;

const char* StateName(AutomationState_e state)
{
    switch (state) {
    case AutomationState_e::NotConnected:
        return "NotConnected";
    case AutomationState_e::CycleMemories:
        return "CycleMemories";
    case AutomationState_e::Run:
        return "Run";
    }
    // Reached only by a value outside the enumerators. With no default label in the switch,
    // compilers that check enum switches can warn when a new state is added but not named here.
    return "unknown";
}

const char* FieldbusName(RobotLink::Fieldbus fieldbus)
{
    switch (fieldbus) {
    case RobotLink::Fieldbus::Modbus:
        return "modbus";
    case RobotLink::Fieldbus::EtherNetIP:
        return "ethernetip";
    case RobotLink::Fieldbus::None:
        break;
    }
    // None leaves the switch by break, so it shares this answer with any value that has no case.
    return "none";
}

const char* OriginName(ChangeOrigin by) { return by == ChangeOrigin::Robot ? "robot" : "bus"; }

// The power source's codes come without texts; the text names the code.
std::string ErrorText(uint16_t code) { return code == 0 ? "" : "power source error " + std::to_string(code); }

// Positions in kBlocks, found once.
template <typename Block>
std::size_t BlockIndex(const Block& block)
{
    // The pointer difference is an index only if FindBlock returns an entry of kBlocks, so the
    // block passed in must be listed there.
    return static_cast<std::size_t>(AD::FindBlock(&block) - AD::kBlocks.data());
}
struct Blocks {
    std::size_t weldFb = BlockIndex(AD::WeldFbValues);
    std::size_t outputFlags = BlockIndex(AD::WeldOutputFlags);
    std::size_t commandValues = BlockIndex(AD::WeldCommandValues);
};
const Blocks& Positions()
{
    // Built on the first call, and the language makes that initialisation thread-safe. The indices
    // are what Image expects as its block argument.
    static const Blocks blocks;
    return blocks;
}

// Registered by the Diagnostics constructor as the client observer. As a plain function it has no
// m_Events to use and posts to the process-wide log instead.
void PostRobotClient(RobotLink::Fieldbus fieldbus, bool connected, const std::string& peer)
{
    const bool modbus = fieldbus == RobotLink::Fieldbus::Modbus;
    std::string text = modbus ? "Modbus client " : "EtherNet/IP scanner ";
    // An empty peer leaves no gap in the text: "Modbus client connected".
    if (!peer.empty()) text += peer + " ";
    text += connected ? "connected" : "left";
    EventLog::Process().Post(Event{connected ? "robot_connected" : "robot_left", std::move(text)}
                                 .With("fieldbus", FieldbusName(fieldbus))
                                 .With("peer", peer));
}

// The last queued memory and program requests: steady milliseconds << 16 |
// origin << 8 | slot; 0 = none.
std::atomic<uint64_t> s_MemoryNote{0};
// Kept apart from the memory note so that a request of one kind does not overwrite the other.
// Time, origin and slot share one atomic word, so a reader on the automation thread never sees the
// time of one request with the slot of another.
std::atomic<uint64_t> s_ProgramNote{0};

// Note and OriginOf both take their time here and not from the clock handed to Diagnostics, so the
// difference of the two values is a true age.
uint64_t NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

uint64_t Note(ChangeOrigin by, uint16_t slot)
{
    // For origin Bus (1) and slot 3 at 1000 ms this gives 1000 << 16 | 1 << 8 | 3 = 65536259, from
    // which OriginOf shifts and masks the three parts back out. The mask on slot keeps a larger
    // number from spilling into the origin bits.
    return NowMs() << 16 | static_cast<uint64_t>(by) << 8 | (slot & 0xFFu);
}

// The origin of a change just seen: the noted request when it is recent (and
// for the same slot, when slot is given), else the front panel.
const char* OriginOf(const std::atomic<uint64_t>& note, std::optional<uint16_t> slot)
{
    const uint64_t value = note.load();
    if (value == 0) return "front_panel";
    const uint64_t at = value >> 16;
    const auto kMaxAge = static_cast<uint64_t>(std::chrono::milliseconds(Diagnostics::kOriginTime).count());
    // The note was loaded before the clock is read, and the steady clock does not run backwards,
    // so the unsigned subtraction cannot wrap. With kOriginTime at 5 s, an age of exactly 5000 ms
    // still counts as recent.
    if (NowMs() - at > kMaxAge) return "front_panel";
    if (slot && (value & 0xFFu) != *slot) return "front_panel";
    return OriginName(static_cast<ChangeOrigin>((value >> 8) & 0xFFu));
}

// The caller owns the returned object until it is added to a parent, as BuildRecordJson does with
// cJSON_AddItemToObject.
cJSON* Statistic(const WeldStatistic& statistic)
{
    cJSON* object = cJSON_CreateObject();
    cJSON_AddNumberToObject(object, "mean", statistic.mean);
    cJSON_AddNumberToObject(object, "min", statistic.min);
    cJSON_AddNumberToObject(object, "max", statistic.max);
    return object;
}

// Takes ownership of the tree: object and its children are freed here and must not be used
// afterwards. If printing fails, the result is an empty JSON object, so the caller still gets
// valid JSON.
std::string Print(cJSON* object)
{
    char* text = cJSON_PrintUnformatted(object);
    cJSON_Delete(object);
    std::string json = text ? text : "{}";
    cJSON_free(text);
    return json;
}

std::string Seconds(std::chrono::milliseconds duration)
{
    char text[32];
    // One decimal is enough for the event text: 12340 ms becomes "12.3". The exact duration
    // travels beside it as durationMs.
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

}  // namespace

// ---- Rate ------------------------------------------------------------------------

bool DiagnosticsRate::Due(bool changed, Clock::time_point now)
{
    // A change stays pending until a message goes out. Without this, one that came too early would
    // be forgotten if the next call reported no difference.
    m_Pending = m_Pending || changed;
    const Clock::duration since = now - m_Last;
    // The first call is always due. After that, a change 20 ms after a message returns false but
    // stays pending, and the first call at 50 ms or later returns true even if changed is false by
    // then. With nothing pending, the answer turns true once 1 s has passed.
    if (m_Sent && !(m_Pending && since >= kMinInterval) && since < kMaxInterval) return false;
    m_Sent = true;
    m_Pending = false;
    m_Last = now;
    return true;
}

// ---- Fail-safe ---------------------------------------------------------------------

void ReportFailsafe(const WeldOutputGate::Outputs& before, const WeldOutputGate::Outputs& now,
                    IAutomationLinks& links)
{
    // Only a falling edge counts: an output that was already off, or is still on, is not listed.
    const std::pair<bool, const char*> tripped[] = {
        {before.contactor && !now.contactor, "contactor"},
        {before.wireFeedForward && !now.wireFeedForward, "wireFeedForward"},
        {before.wireRetract && !now.wireRetract, "wireRetract"},
        {before.gas && !now.gas, "gas"},
    };
    // The names are joined by commas without spaces, for example "contactor,gas", and the same
    // string serves the text and the output field.
    std::string outputs;
    for (const auto& [off, name] : tripped)
        if (off) outputs += (outputs.empty() ? "" : ",") + std::string(name);
    if (outputs.empty()) return;
    // The first condition that fails gives the reason, so a lost power source is not also reported
    // as not ready. The links are asked at the time of the report, and "not in Run" is what
    // remains when none of them explains the trip.
    const char* reason = !links.IsPSConnected()           ? "power source lost"
                         : !links.IsPSReady()             ? "power source not ready"
                         : !links.IsRobotClientConnected() ? "robot client disconnected"
                         : !links.IsRobotCommActive()      ? "robot traffic stopped"
                         : links.IsPSError()               ? "power source error"
                                                           : "not in Run";
    EventLog::Process().Post(Event{"failsafe", "Fail-safe: " + outputs + " off, " + reason}
                                 .With("output", outputs)
                                 .With("reason", reason));
}

// ---- Faults ----------------------------------------------------------------------

const std::vector<Diagnostics::Fault>& Diagnostics::Faults()
{
    // The position in this table is the bit number in Snapshot::faults and in a weld record's
    // faults, so Capture and both JSON builders depend on the same order. The bits are 32 wide,
    // which limits the table to 32 entries. The lambdas capture nothing, which is what lets them
    // convert to plain function pointers.
    static const std::vector<Fault> faults{
        {"psConnectionFault", "power source not connected", [] { return PSConnectionFault.load(); }},
        {"psReadyFault", "power source connected but not ready", [] { return PSReadyFault.load(); }},
        {"psError", "power source reports an error", [] { return KavenorApi::AutomationShim::IsPSError(); }},
        {"carrierLinkTimeout", "carrier board not answering", [] { return CoprocConnectionTimeout.load(); }},
        {"coprocessorFault", "coprocessor not answering or its device failed", [] { return IsCoprocFault(); }},
        {"internalFault", "self test: internal fault", [] { return IsInternalFault(); }},
        {"sdCardFault", "self test: SD card not mounted", [] { return IsSdCardFault(); }},
        {"environmentFault", "self test: boot environment not as expected", [] { return IsEnvironmentFault(); }},
    };
    return faults;
}

// ---- Origins -----------------------------------------------------------------------

void Diagnostics::NoteCommand(const Kavenor::PSCommandBase& command, ChangeOrigin by)
{
    using Kavenor::PSCommandType_e;
    // A SetMemory without values names no slot and leaves the old note in place; the check also
    // keeps front() off an empty container.
    if (command.GetCommandType() == PSCommandType_e::SetMemory && !command.m_Values.empty()) {
        s_MemoryNote = Note(by, static_cast<uint16_t>(command.m_Values.front().value));
    } else if (command.GetCommandType() == PSCommandType_e::SetProgram) {
        // The slot is a filler here, because ReportEdges looks up program changes without one and
        // OriginOf then goes by age alone.
        s_ProgramNote = Note(by, 0);
    }
}

// ---- The cycle -----------------------------------------------------------------------

Diagnostics::Diagnostics(Kavenor::EventClient* client, EventLog& events, std::function<Clock::time_point()> clock)
    : m_Client(client), m_Events(events), m_Clock(std::move(clock)), m_Start(m_Clock())
{
    // Running sum of the block sizes. Blocks of 10, 4 and 6 elements would get offsets 0, 10 and
    // 14, and the presets would start at 20.
    std::size_t offset = 0;
    for (const AD::BlockInfo& block : AD::kBlocks) {
        m_BlockOffsets.push_back(offset);
        offset += block.elements.size();
    }
    m_PresetOffset = offset;
    RobotLink::SetClientObserver(&PostRobotClient);
}

uint16_t Diagnostics::Image(const Snapshot& snapshot, std::size_t block, std::size_t element) const
{
    // The block must be a valid index of kBlocks and the element must belong to it, since only the
    // end of the whole image is checked below. That check makes a snapshot that was never
    // captured, with its empty image, read as 0.
    const std::size_t at = m_BlockOffsets[block] + element;
    return at < snapshot.image.size() ? snapshot.image[at] : 0;
}

// The target is reused: after the swap at the end of Cycle it holds the snapshot before the last.
// Each field therefore has to be assigned here, also when its value is empty or zero, or old data
// would show up as current. A new field in Snapshot needs its line here too.
void Diagnostics::Capture(AutomationState_e state, Snapshot& into)
{
    into.state = state;
    into.fieldbus = RobotLink::Connected();
    into.connected = RobotLink::IsConnected();
    into.communicating = RobotLink::IsCommunicating();
    into.modbusConnections = RobotLink::Modbus.Connections();
    into.eipConnections = RobotLink::EtherNetIP.Connections();
    // Taken once, so that the interval and both connection ids belong to the same connection.
    // Without one they are zero and eipDetails is false.
    const std::optional<RobotLink::IoConnection> io = RobotLink::EtherNetIP.CurrentIoConnection();
    into.eipDetails = io.has_value();
    into.eipRpiUs = io ? io->rpiUs : 0;
    into.eipOToTId = io ? io->oToTId : 0;
    into.eipTToOId = io ? io->tToOId : 0;
    into.peer = into.fieldbus == RobotLink::Fieldbus::Modbus       ? RobotLink::Modbus.Peer()
                : into.fieldbus == RobotLink::Fieldbus::EtherNetIP ? RobotLink::EtherNetIP.Peer()
                                                                   : std::string();
    into.psConnected = IsPSConnected();
    into.psReady = IsPSReady();
    into.serviceMode = g_ServiceModeActive.load();
    into.metric = AD::gMetricUnits.load();
    into.carrierUp = IsCarrierLinkActive();
    // One bad frame marks the SPI link down; the coprocessor counts as down
    // only once it is at fault (or its carrier link is).
    if (CoprocSpiLink::IsLinkUp()) {
        into.coprocUp = true;
    } else if (IsCoprocFault() || !into.carrierUp) {
        into.coprocUp = false;
    } else {
        // Neither up nor at fault: the last known state is kept, so one bad frame causes no down
        // and up events. Before the first look that state is false.
        into.coprocUp = m_Previous.coprocUp;
    }
    // The bits are only set in the loop, so the old ones must be cleared first.
    into.faults = 0;
    const auto& faults = Faults();
    for (std::size_t i = 0; i < faults.size(); ++i)
        if (faults[i].active()) into.faults |= 1u << i;
    into.activeMemory = AD::ActiveMemory.load();

    // The size does not change after construction, so once both swapped snapshots have been filled
    // this allocates nothing more.
    into.image.resize(m_PresetOffset + AD::kMemorySlotCount * PRE::kElements.size());
    for (std::size_t b = 0; b < AD::kBlocks.size(); ++b) {
        const AD::BlockInfo& block = AD::kBlocks[b];
        uint16_t* out = into.image.data() + m_BlockOffsets[b];
        if (block.values) {
            block.values->Get(0, block.elements.size(), out);
        } else {
            // Flag blocks are read as bools and widened to 0 or 1, so that the image can be
            // compared and printed as plain numbers. The buffer limits a flag block to 32
            // elements.
            std::array<bool, 32> flags{};
            block.flags->Get(0, block.elements.size(), flags.data());
            for (std::size_t e = 0; e < block.elements.size(); ++e) out[e] = flags[e] ? 1 : 0;
        }
    }
    // Cleared because the loop only sets bits: index 2, which is slot 3, sets 0x4. The field has
    // 16 bits, so kMemorySlotCount must not exceed 16.
    into.captured = 0;
    for (std::size_t s = 0; s < AD::kMemorySlotCount; ++s) {
        // Each slot takes the next run of preset elements. With presets starting at 20 and 8
        // elements each, index 2 would begin at 20 + 2 * 8 = 36; BuildJson uses the same sum to
        // read them back.
        AD::PresetData[s].Get(0, PRE::kElements.size(), into.image.data() + m_PresetOffset + s * PRE::kElements.size());
        if (AD::PresetData[s].Captured.load()) into.captured |= 1u << s;
    }
}

// Measured and commanded values come from the snapshot and not from the live containers, so a weld
// record rests on the same values as the events and the message of that cycle.
WeldSample Diagnostics::Sample(const Snapshot& snapshot) const
{
    WeldSample sample;
    // Two clocks on purpose: this one is steady and unaffected when the system time is set, while
    // wallTime supplies the start time printed in the record.
    sample.time = m_Clock();
    sample.wallTime = std::chrono::system_clock::now();
    sample.arc = Image(snapshot, Positions().outputFlags, WOF::ArcDetect) != 0;
    sample.current = Image(snapshot, Positions().weldFb, WFV::ActualArcCurrent);
    sample.voltage = Image(snapshot, Positions().weldFb, WFV::ActualArcVoltage);
    sample.wireSpeed = Image(snapshot, Positions().weldFb, WFV::ActualWFS);
    sample.commandedWireSpeed = Image(snapshot, Positions().commandValues, WCV::WFS);
    sample.commandedVoltage = Image(snapshot, Positions().commandValues, WCV::Voltage);
    sample.commandedArcLength = Image(snapshot, Positions().commandValues, WCV::ArcLength);
    sample.commandedArcControl = Image(snapshot, Positions().commandValues, WCV::ArcControl);
    sample.memorySlot = Image(snapshot, Positions().weldFb, WFV::MemoryNumber);
    sample.process = Image(snapshot, Positions().weldFb, WFV::ActiveProcess);
    sample.wireType = Image(snapshot, Positions().weldFb, WFV::ActiveWiretype);
    sample.wireSize = Image(snapshot, Positions().weldFb, WFV::ActiveWireSize_In);
    sample.gasType = Image(snapshot, Positions().weldFb, WFV::ActiveGasType);
    sample.faults = snapshot.faults;
    sample.psError = Image(snapshot, Positions().outputFlags, WOF::Error) != 0;
    // Any one of the three counts as a lost link: the power source gone, no robot client, or a
    // client that has stopped communicating.
    sample.linkLost = !snapshot.psConnected || !snapshot.connected || !snapshot.communicating;
    return sample;
}

void Diagnostics::Cycle(AutomationState_e state)
{
    // A look at the whole image is most of this cycle's cost. Between welds
    // every kLookEvery-th cycle is enough (a message goes out at most every
    // 50 ms anyway); while the arc is on and for twice the record's settle
    // time after it, every cycle, so that weld records keep their 5 ms samples
    // and the arc's edges their time.
    constexpr unsigned kLookEvery = 10;
    const auto now = m_Clock();
    // Read straight from the container and not from a snapshot, so that an arc starting during the
    // skipped cycles triggers a full look in the same cycle.
    if (AD::WeldOutputFlags.Get(WOF::ArcDetect)) m_ArcSeenAt = now;
    const bool welding = m_ArcSeenAt && now - *m_ArcSeenAt <= 2 * WeldRecorder::kEndSettle;
    // The counter moves only when there is no welding and a previous snapshot exists. Nine calls
    // then return early with counts 1 to 9, and the tenth takes the full look, about 50 ms apart
    // at 5 ms per cycle. The event log is drained on the short path too, so events posted
    // elsewhere do not wait for the next look.
    if (!welding && m_HavePrevious && ++m_QuietCycles < kLookEvery) {
        m_Events.Drain(m_Client);
        return;
    }
    m_QuietCycles = 0;
    Capture(state, m_Now);
    // The first look has nothing to compare with, so states that already hold at start are not
    // reported as edges.
    if (m_HavePrevious) ReportEdges(m_Previous, m_Now);

    // One step may carry several results. The start, the end and the finished record are checked
    // separately, and the optional ones are read only when set.
    const WeldRecorder::Step step = m_Recorder.Sample(Sample(m_Now));
    if (step.arcOn) m_Events.Post(Event{"arc_on", "Arc on (memory " + std::to_string(Image(m_Now, Positions().weldFb, WFV::MemoryNumber)) + ")"});
    if (step.arcOff) {
        m_Events.Post(Event{"arc_off", "Arc off after " + Seconds(*step.arcOff) + " s"}.With(
            "durationMs", static_cast<int64_t>(step.arcOff->count())));
    }
    if (step.record) Publish(kWeldRecordChannel, kWeldRecordTypeName, BuildRecordJson(*step.record));

    // Drained after the posts above, so that edges found in this cycle go out in the same cycle
    // and ahead of the diagnostics message.
    m_Events.Drain(m_Client);

    // Compared with the last message sent and not with the previous look. Several small changes
    // between two messages thus still count as a difference from what the receivers last saw.
    if (m_Rate.Due(!(m_Now == m_Sent), m_Clock())) {
        Publish(kChannel, kTypeName, BuildJson(m_Now));
        m_Sent = m_Now;
    }
    // Exchanges the buffers instead of copying the image. From here on m_Now holds old data until
    // the next Capture, so anything that needs this cycle's values must come before this line.
    std::swap(m_Previous, m_Now);
    m_HavePrevious = true;
}

// Works on two snapshots alone, so a state that flips and returns between two looks leaves no
// event.
void Diagnostics::ReportEdges(const Snapshot& before, const Snapshot& now)
{
    const auto edge = [this](bool was, bool is, const char* on, const char* onText, const char* off,
                             const char* offText) {
        if (!was && is) m_Events.Post(Event{on, onText});
        if (was && !is) m_Events.Post(Event{off, offText});
    };
    edge(before.psConnected, now.psConnected, "ps_connected", "Power source connected", "ps_lost",
         "Power source lost");
    // Only the rising edge has an event; the loss of ready shows in the diagnostics message and as
    // a fault there.
    if (!before.psReady && now.psReady) m_Events.Post(Event{"ps_ready", "Power source ready"});
    edge(before.carrierUp, now.carrierUp, "carrier_up", "Carrier link up", "carrier_down", "Carrier link down");
    edge(before.coprocUp, now.coprocUp, "coprocessor_up", "Coprocessor link up", "coprocessor_down",
         "Coprocessor link down");

    // An error is reported when its flag rises and again when the code changes while the flag
    // stays set: 12 followed by 15 gives two events. A code that changes while the flag is off
    // gives none.
    const bool wasError = Image(before, Positions().outputFlags, WOF::Error) != 0;
    const bool isError = Image(now, Positions().outputFlags, WOF::Error) != 0;
    const uint16_t code = Image(now, Positions().weldFb, WFV::ErrorCode);
    if (isError && (!wasError || code != Image(before, Positions().weldFb, WFV::ErrorCode))) {
        m_Events.Post(Event{"ps_error", "Power source error " + std::to_string(code)}
                          .With("code", static_cast<int64_t>(code))
                          .With("errorText", ErrorText(code)));
    } else if (wasError && !isError) {
        m_Events.Post(Event{"ps_error_cleared", "Power source error cleared"});
    }

    // The memory cycle's own changes are not reported.
    if (before.state != AutomationState_e::Run || now.state != AutomationState_e::Run) return;
    // The slot must match the noted request. If slot 3 was requested but slot 5 becomes active,
    // the change is credited to the front panel even within the 5 s.
    if (now.activeMemory != before.activeMemory) {
        const char* by = OriginOf(s_MemoryNote, now.activeMemory);
        m_Events.Post(Event{"memory_changed", "Memory " + std::to_string(now.activeMemory) + " selected by " + by}
                          .With("slot", static_cast<int64_t>(now.activeMemory))
                          .With("by", by));
    }
    // The four elements together make up the program, so a change in several of them at one look
    // gives a single event that carries all four new values.
    bool programChanged = false;
    for (std::size_t e : {WFV::ActiveProcess, WFV::ActiveWiretype, WFV::ActiveWireSize_In, WFV::ActiveGasType})
        programChanged = programChanged || Image(before, Positions().weldFb, e) != Image(now, Positions().weldFb, e);
    if (programChanged) {
        const char* by = OriginOf(s_ProgramNote, std::nullopt);
        const auto value = [&](std::size_t e) { return static_cast<int64_t>(Image(now, Positions().weldFb, e)); };
        m_Events.Post(Event{"program_changed", "Program (process " + std::to_string(value(WFV::ActiveProcess)) +
                                                   ", wire type " + std::to_string(value(WFV::ActiveWiretype)) +
                                                   ", wire size " + std::to_string(value(WFV::ActiveWireSize_In)) +
                                                   ", gas " + std::to_string(value(WFV::ActiveGasType)) +
                                                   ") selected by " + by}
                          .With("program", value(WFV::ActiveProcess))
                          .With("wireType", value(WFV::ActiveWiretype))
                          .With("wireSize", value(WFV::ActiveWireSize_In))
                          .With("gasType", value(WFV::ActiveGasType))
                          .With("by", by));
    }
}

void Diagnostics::Publish(const char* channel, const char* type, const std::string& json)
{
    // What is lost is made good by the next message (diagnostics) or lost
    // on the bus only (records are in no log).
    if (m_Client) m_Client->Publish(channel, Kavenor::JsonMessage(type, json));
}

// Not const, because each call uses up a sequence number, starting at 1. Call it only for a
// message that is then published, so that a gap in seq tells a receiver that one was missed. Child
// objects hang on root, and Print frees the whole tree.
std::string Diagnostics::BuildJson(const Snapshot& snapshot)
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "seq", static_cast<double>(++m_Seq));
    cJSON_AddNumberToObject(
        root, "uptimeMs",
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(m_Clock() - m_Start).count()));
    cJSON_AddStringToObject(root, "state", StateName(snapshot.state));

    cJSON* link = cJSON_AddObjectToObject(root, "link");
    cJSON_AddStringToObject(link, "fieldbus", FieldbusName(snapshot.fieldbus));
    cJSON_AddBoolToObject(link, "connected", snapshot.connected);
    cJSON_AddBoolToObject(link, "communicating", snapshot.communicating);
    cJSON_AddStringToObject(link, "peer", snapshot.peer.c_str());
    cJSON* modbus = cJSON_AddObjectToObject(link, "modbus");
    cJSON_AddNumberToObject(modbus, "connections", static_cast<double>(snapshot.modbusConnections));
    cJSON_AddNumberToObject(modbus, "requests", static_cast<double>(RobotLink::Modbus.Requests()));
    cJSON_AddNumberToObject(modbus, "exceptions", static_cast<double>(RobotLink::Modbus.Exceptions()));
    cJSON* eip = cJSON_AddObjectToObject(link, "ethernetip");
    cJSON_AddNumberToObject(eip, "connections", static_cast<double>(snapshot.eipConnections));
    cJSON_AddNumberToObject(eip, "rpiUs", snapshot.eipRpiUs);
    cJSON_AddNumberToObject(eip, "otId", snapshot.eipOToTId);
    cJSON_AddNumberToObject(eip, "toId", snapshot.eipTToOId);
    // The counters as they are now, of the same connection only.
    const std::optional<RobotLink::IoConnection> io = RobotLink::EtherNetIP.CurrentIoConnection();
    // The scanner may have reconnected since Capture. Its new counters would then stand beside the
    // old connection's ids, so a different id, or no connection at all, gives 0 for both.
    const bool same = io && io->oToTId == snapshot.eipOToTId;
    cJSON_AddNumberToObject(eip, "received", same ? static_cast<double>(io->received) : 0);
    cJSON_AddNumberToObject(eip, "sent", same ? static_cast<double>(io->sent) : 0);
    cJSON_AddBoolToObject(eip, "connectionDetails", snapshot.eipDetails);

    const uint16_t code = Image(snapshot, Positions().weldFb, WFV::ErrorCode);
    cJSON* ps = cJSON_AddObjectToObject(root, "powerSource");
    cJSON_AddBoolToObject(ps, "connected", snapshot.psConnected);
    cJSON_AddBoolToObject(ps, "ready", snapshot.psReady);
    cJSON_AddBoolToObject(ps, "error", Image(snapshot, Positions().outputFlags, WOF::Error) != 0);
    cJSON_AddNumberToObject(ps, "errorCode", code);
    cJSON_AddStringToObject(ps, "errorText", ErrorText(code).c_str());
    cJSON_AddStringToObject(ps, "mode", snapshot.serviceMode ? "service" : "normal");
    cJSON_AddBoolToObject(ps, "metricUnits", snapshot.metric);

    cJSON_AddBoolToObject(cJSON_AddObjectToObject(root, "carrier"), "up", snapshot.carrierUp);
    cJSON_AddBoolToObject(cJSON_AddObjectToObject(root, "coprocessor"), "up", snapshot.coprocUp);

    cJSON* faults = cJSON_AddArrayToObject(root, "faults");
    const auto& table = Faults();
    // Only active faults are listed. Bits 0 and 2 set (0x5) give psConnectionFault and psError;
    // with no bit set the array is empty but still present.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if ((snapshot.faults & (1u << i)) == 0) continue;
        cJSON* fault = cJSON_CreateObject();
        cJSON_AddStringToObject(fault, "name", table[i].name);
        cJSON_AddStringToObject(fault, "text", table[i].text);
        cJSON_AddItemToArray(faults, fault);
    }

    // The names come from kBlocks itself, so a new block or element appears in the message without
    // a change here. An element's index serves as its position within the block, matching the
    // order in which Capture stored the values. The temporary strings last until the call ends,
    // and cJSON copies the keys.
    cJSON* blocks = cJSON_AddObjectToObject(root, "blocks");
    for (std::size_t b = 0; b < AD::kBlocks.size(); ++b) {
        const AD::BlockInfo& info = AD::kBlocks[b];
        cJSON* block = cJSON_AddObjectToObject(blocks, std::string(info.name).c_str());
        for (const AD::ElementName& element : info.elements)
            cJSON_AddNumberToObject(block, std::string(element.name).c_str(), Image(snapshot, b, element.index));
    }
    cJSON_AddNumberToObject(root, "activeMemory", snapshot.activeMemory);
    cJSON* presets = cJSON_AddArrayToObject(root, "presets");
    for (std::size_t s = 0; s < AD::kMemorySlotCount; ++s) {
        cJSON* preset = cJSON_CreateObject();
        // Slots count from 1 in the message but from 0 in the image and in the captured bits.
        cJSON_AddNumberToObject(preset, "slot", static_cast<double>(s + 1));
        cJSON_AddBoolToObject(preset, "captured", (snapshot.captured & (1u << s)) != 0);
        for (const AD::ElementName& element : PRE::kElements) {
            const std::size_t at = m_PresetOffset + s * PRE::kElements.size() + element.index;
            cJSON_AddNumberToObject(preset, std::string(element.name).c_str(),
                                    at < snapshot.image.size() ? snapshot.image[at] : 0);
        }
        cJSON_AddItemToArray(presets, preset);
    }
    return Print(root);
}

// Memory, program and commanded values are those of the weld's first sample, so a setting changed
// during the weld does not show here. The statistics and the fault bits come from the record as a
// whole. Records have their own sequence, separate from that of the diagnostics messages.
std::string Diagnostics::BuildRecordJson(const WeldRecord& record)
{
    const WeldSample& first = record.first;
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "seq", static_cast<double>(++m_RecordSeq));
    cJSON_AddStringToObject(root, "start", IsoTime(first.wallTime).c_str());
    cJSON_AddNumberToObject(root, "durationMs", static_cast<double>(record.duration.count()));
    cJSON_AddNumberToObject(root, "memorySlot", first.memorySlot);
    cJSON_AddNumberToObject(root, "program", first.process);
    cJSON_AddNumberToObject(root, "wireType", first.wireType);
    cJSON_AddNumberToObject(root, "wireSize", first.wireSize);
    cJSON_AddNumberToObject(root, "gasType", first.gasType);
    cJSON* commanded = cJSON_AddObjectToObject(root, "commanded");
    cJSON_AddNumberToObject(commanded, "wireSpeed", first.commandedWireSpeed);
    cJSON_AddNumberToObject(commanded, "voltage", first.commandedVoltage);
    cJSON_AddNumberToObject(commanded, "arcLength", first.commandedArcLength);
    cJSON_AddNumberToObject(commanded, "arcControl", first.commandedArcControl);
    cJSON* actual = cJSON_AddObjectToObject(root, "actual");
    cJSON_AddItemToObject(actual, "current", Statistic(record.current));
    cJSON_AddItemToObject(actual, "voltage", Statistic(record.voltage));
    cJSON_AddItemToObject(actual, "wireSpeed", Statistic(record.wireSpeed));
    // The bits have the same meaning as in Snapshot::faults, because Sample passes them on
    // unchanged. Records give just the names, without the texts.
    cJSON* faults = cJSON_AddArrayToObject(root, "faults");
    const auto& table = Faults();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (record.faults & (1u << i)) cJSON_AddItemToArray(faults, cJSON_CreateString(table[i].name));
    cJSON_AddStringToObject(root, "end", std::string(WeldEndName(record.end)).c_str());
    return Print(root);
}
