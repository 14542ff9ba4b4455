// The EtherNet/IP application assemblies and p-codes. The thread itself is
// in EIPApplicationThread.cpp, the only place that calls the device layer.

#include "eip/EIPApplication.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include "containers/AutomationData.h"
#include "containers/RobotLink.h"
#include "eip/EipStatus.h"
#include "util/ByteBuffer.h"
#include "util/Console.h"

// The p-code answer shared by the command handler and both input builders. The handler selects the
// id, the value comes from the handler or from BuildAsm101_T2O, and both outlive the cycle. Id 0
// means that nothing is selected, and the builders then force the value to 0.
uint16_t EIPApplication::gPCodeId = 0;
uint16_t EIPApplication::gPCodeValue = 0;
uint16_t EIPApplication::gArcLengthDivisor = EipLayout::kArcLengthDivisorModel0;

namespace {

namespace AD = AutomationData;
namespace WCF = AD::WeldCommandFlags_e;
namespace WCV = AD::WeldCommandValues_e;
namespace WOF = AD::WeldOutputFlags_e;
namespace WFB = AD::WeldFbValues_e;
namespace SEQ = AD::SequenceValues_e;
namespace PCV = AD::ProgramCommandValues_e;

constexpr const char* kSource = "AutomationModule/EIPApplication/EIPApplication";
// These are the line numbers given to ErrorLine. They are fixed values and do not follow the code
// when it moves.
constexpr int kInitErrorLine = 290;
constexpr int kHandleAsm112ErrorLine = 306;
constexpr int kBuildAsm100ErrorLine = 363;
constexpr int kBuildAsm101ErrorLine = 416;

using namespace EipLayout;

template <std::size_t N>
bool Contains(const uint16_t (&list)[N], uint16_t id)
{
    return std::find(std::begin(list), std::end(list), id) != std::end(list);
}

// The little-endian words of an assembly buffer of N words (its size checked by the caller), and back.
template <std::size_t N>
std::array<uint16_t, N> ReadWords(const uint8_t* data)
{
    // Zeroed first, so that the words after a read that fails are 0 and not indeterminate.
    std::array<uint16_t, N> words{};
    ByteReader in(std::span<const uint8_t>(data, 2 * N));
    for (uint16_t& word : words)
        if (!in.U16(word)) break;
    return words;
}

template <std::size_t N>
void WriteWords(uint8_t* data, const std::array<uint16_t, N>& words)
{
    ByteWriter out(std::span<uint8_t>(data, 2 * N));
    for (const uint16_t word : words) out.U16(word);
}

constexpr std::size_t kStatusWords = EipAssembly::kStatusBytes / 2;
constexpr std::size_t kStatusExtWords = EipAssembly::kStatusExtBytes / 2;

std::string AddressText(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

// " w0 w1 ..." for words first..last.
std::string WordsText(const uint16_t* words, std::size_t first, std::size_t last)
{
    std::string text;
    // Both bounds are inclusive: a whole array of n words is passed as 0 and n - 1, and an n of 0
    // must not get here.
    for (std::size_t i = first; i <= last; ++i) text += " " + std::to_string(words[i]);
    return text;
}

void InvalidArguments(int line, const char* operation, const void* data, uint32_t length)
{
    ErrorLine(1, kSource, line,
              std::string("EIPApplication::") + operation + " Invalid arguments (data & length) " + AddressText(data) +
                  " " + std::to_string(length));
    SystemErrorLine(-1);
}

// The active program as the p-code 800 value: Proc 15-13, GT 12-8, WT 7-4, WS 3-0.
uint16_t ProgramStatusWord()
{
    // Each value is masked before it is shifted, so an oversized feedback value loses its high
    // bits and cannot spill into the next field. Proc 2, GT 3, WT 4 and WS 5 give 0x4345.
    unsigned word = 0;
    for (const ProgramField& f : kProgramFields) {
        const unsigned value = AD::WeldFbValues.Get(f.feedback);
        word |= (value & f.mask) << f.shift;
    }
    return static_cast<uint16_t>(word);
}

// Word 0 of an input assembly, changed only in the nine status bits.
void WriteStatusBits(std::span<uint16_t> words)
{
    std::array<bool, WOF::kElements.size()> flags{};
    AD::WeldOutputFlags.Get(0, flags.size(), flags.data());
    uint16_t& word = words[kStatusBitsWord];
    // Bits without an entry in the table keep what the assembly buffer held, which is why the
    // builders read the buffer before they write it back.
    for (const BitElement& b : kStatusBits) {
        if (flags[b.element])
            word = static_cast<uint16_t>(word | b.bit);
        else
            word = static_cast<uint16_t>(word & ~b.bit);
    }
}

// Words 1..7 of both input assemblies.
void WriteActualsAndPCode(std::span<uint16_t> words)
{
    // gPCodeValue must be settled before this runs, since it is copied as it stands.
    for (const WordElement& w : kActualValueWords) words[w.word] = AD::WeldFbValues.Get(w.element);
    words[kPCodeIdWord] = EIPApplication::gPCodeId;
    words[kPCodeValueWord] = EIPApplication::gPCodeValue;
}

// Needs at least five words.
std::string LeadingWordsText(std::span<const uint16_t> words) { return WordsText(words.data(), 0, 4); }

// A get request (word 9 = 0): the id and, where it is fixed, the answer.
void HandleGetPCode(const EIPApplication::CommandWords& w)
{
    const uint16_t id = w[kGetPCodeWord];
    // These ids are only selected here. Their value follows the live feedback and is worked out in
    // BuildAsm101_T2O, so gPCodeValue keeps the former answer until that runs.
    if (id >= kPCodeProgram && id <= kPCodeProfilePulse) {
        EIPApplication::gPCodeId = id;
        if (Verbose(3)) Console("HandleAsm112_O2T get pcode 80x " + WordsText(w.data(), 0, w.size() - 1));
        return;
    }
    const bool zero = Contains(kGetPCodesZero, id);
    const bool one = Contains(kGetPCodesOne, id);
    // An unknown id also drops the earlier selection, so the scanner reads id 0 and not an answer
    // to a request it no longer makes.
    if (!zero && !one) {
        EIPApplication::gPCodeId = 0;
        EIPApplication::gPCodeValue = 0;
        if (Verbose(3)) Console("HandleAsm112_O2T - Get P-code not valid ID. ID = " + std::to_string(id));
        return;
    }
    EIPApplication::gPCodeId = id;
    // An id found in both lists would be answered with 1.
    EIPApplication::gPCodeValue = one ? 1 : 0;
    if (Verbose(3))
        Console("HandleAsm112_O2T get pcode " + std::to_string(id) + " " + WordsText(w.data(), 0, w.size() - 1));
}

// The connection the robot link shows: a running owner's, 112's first,
// else an idle owner's.
std::optional<RobotLink::IoConnection> ShownConnection(const EipCycleOps& ops)
{
    std::optional<Eip::IoConnectionStatus> shown;
    for (const uint32_t instance : {EipAssembly::kCommand, EipAssembly::kCommandAux}) {
        std::optional<Eip::IoConnectionStatus> owner = ops.ownerConnection(instance);
        // A running owner ends the search, while an idle one is only remembered. With 112 idle and
        // the auxiliary assembly running, the auxiliary owner is shown; with both idle, 112's is.
        if (owner && ops.isAssemblyRunning(instance)) {
            shown = owner;
            break;
        }
        if (!shown) shown = owner;
    }
    if (!shown) return std::nullopt;
    const Eip::IoConnectionInfo& info = shown->info;
    return RobotLink::IoConnection{static_cast<uint32_t>(info.tToORpi.count()),
                                   info.oToTId,
                                   info.tToOId,
                                   shown->received,
                                   shown->sent,
                                   info.address,
                                   info.originatorPort};
}

}  // namespace

uint32_t EipTickCounter::Advance(Clock::time_point now)
{
    // The first call only sets the reference and reports 0, so time spent before the thread began
    // cycling is not counted.
    if (!m_Started) {
        m_Started = true;
        m_Reference = now;
        return 0;
    }
    if (now <= m_Reference) return 0;
    // A call 4.7 ms after the reference returns 4 and leaves 0.7 ms over; another 4.4 ms later the
    // interval is 5.1 ms and the call returns 5.
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_Reference);
    // The cap keeps the cast below in range. Milliseconds beyond it are not lost, because the
    // reference moves by the capped count and later calls return the rest.
    const auto ticks = std::min<std::chrono::milliseconds::rep>(whole.count(), UINT32_MAX);
    // The reference moves on by the milliseconds counted only; the rest of
    // this interval counts towards the next call.
    m_Reference += std::chrono::milliseconds(ticks);
    return static_cast<uint32_t>(ticks);
}

namespace {
EipTickCounter g_EipTicks;
}  // namespace

// Each call uses up the time it reports. A second caller would take milliseconds away from the
// count that RunCycles hands to the stack.
uint32_t GetEipTicks() { return g_EipTicks.Advance(EipTickCounter::Clock::now()); }

EipTickCounter::Clock::time_point EipTicksReached() { return g_EipTicks.Reached(); }

// The divisor returns to that of model 0 whatever g_RobotModel says, so Init or ApplyRobotModel
// has to follow where model 1 is in use.
void EIPApplication::ResetState()
{
    gPCodeId = 0;
    gPCodeValue = 0;
    gArcLengthDivisor = kArcLengthDivisorModel0;
}

// Only 0 or 1 leaves here, so the error branch of ApplyRobotModel serves direct callers.
void EIPApplication::Init() { ApplyRobotModel(g_RobotModel.load() ? 1 : 0); }

void EIPApplication::ApplyRobotModel(unsigned model)
{
    if (model == 0) {
        gArcLengthDivisor = kArcLengthDivisorModel0;
    } else if (model == 1) {
        gArcLengthDivisor = kArcLengthDivisorModel1;
    } else {
        // The divisor in force is kept when the model is refused.
        ErrorLine(1, kSource, kInitErrorLine, "EIPApplication::Init Invalid Robot Model " + std::to_string(model));
        SystemErrorLine(-1);
        Console("Init Invalid arguments");
    }
}

void EIPApplication::RunCycles(const EipCycleOps& ops)
{
    std::mutex cycleMutex;
    bool firstPass = true;
    while (g_Running.load() && EipThreadEnabled.load()) {
        // Init runs inside the loop, so a thread started with either flag already false skips it
        // and goes straight to the clean-up below.
        if (firstPass) {
            Init();
            Console("EIP Thread Running.");
            firstPass = false;
        }
        ops.wait();
        // A stop that came during the wait (a Modbus client taking over)
        // gets no further pass: its command would reach the image.
        if (!g_Running.load() || !EipThreadEnabled.load()) break;
        std::lock_guard lock(cycleMutex);
        // The ticks are taken after the wait, so they cover the wait as well as the work of the
        // cycle before.
        RunCycle(ops, GetEipTicks());
    }
    // No scanner is served from here on: what the last cycle saw is cleared,
    // so the robot link counts this fieldbus as gone now, not never
    // (connected) or after the countdown (activity).
    if (RobotLink::EtherNetIP.IsConnected())
        RobotLink::ClientChanged(RobotLink::Fieldbus::EtherNetIP, false, RobotLink::EtherNetIP.Peer());
    // Must come after the departure report: it zeroes the connection count which the test above
    // reads.
    RobotLink::EtherNetIP.Ended();
    Console("Shutting EIP Thread now.");
}

void EIPApplication::RunCycle(const EipCycleOps& ops, uint32_t ticks)
{
    // A count outside 4 to 50 is only logged; process gets it unchanged, 0 included.
    if (ticks < 4) {
        if (Verbose(5)) Console("EIP thread local ticks < 4.");
    } else if (ticks > 50) {
        if (Verbose(3)) Console("EIP thread local ticks > 50 : " + std::to_string(ticks));
    }
    // Comes before the queries below, so that connections and buffers are looked at after this
    // cycle's traffic was handled.
    ops.process(ticks);

    const bool connected =
        ops.isAssemblyRunning(EipAssembly::kCommand) || ops.isAssemblyRunning(EipAssembly::kCommandAux);
    // This can be an idle owner while connected is false. The link then shows its parameters but
    // has no peer and counts no connection.
    const std::optional<RobotLink::IoConnection> shown = ShownConnection(ops);
    RobotLink::EtherNetIP.SetIoConnection(shown);
    // The peer follows the connection shown: another originator taking its
    // place is a departure and an arrival.
    const std::string peer = connected && shown ? shown->Peer() : "";
    // The old peer and the old connected state are read before ClientChanged and SetConnections
    // overwrite them; the comparisons below depend on that.
    const std::string kept = RobotLink::EtherNetIP.Peer();
    const bool wasConnected = RobotLink::EtherNetIP.IsConnected();
    const bool replaced = wasConnected && connected && peer != kept;
    if (connected && !wasConnected) Console("EIP Client connected");
    // If one originator takes over from another between two cycles, both conditions hold: the
    // observer hears the old peer leave, then the new one arrive. An unchanged peer reports
    // nothing.
    if (wasConnected && (!connected || replaced))
        RobotLink::ClientChanged(RobotLink::Fieldbus::EtherNetIP, false, kept);
    if (connected && (!wasConnected || replaced)) RobotLink::ClientChanged(RobotLink::Fieldbus::EtherNetIP, true, peer);
    // Set after both reports, so an observer that asks IsConnected during its call still sees the
    // state of the previous cycle.
    RobotLink::EtherNetIP.SetConnections(connected ? 1 : 0);

    // Only a run-mode owner of 112 writes the command into the image.
    if (RobotLink::EtherNetIP.IsConnected() && ops.isAssemblyRunning(EipAssembly::kCommand)) {
        if (Verbose(3)) Console("EIP 112 outputs valid.");
        // Passed by reference, so the callback may change it. HandleAsm112_O2T receives the result
        // and refuses a null buffer or any other length.
        uint32_t size = EipAssembly::kCommandBytes;
        const uint8_t* command = ops.getAssemblyBuffer(EipAssembly::kCommand, size);
        HandleAsm112_O2T(command, size);
    }
    // The inputs follow the image in every cycle, whatever consumes 112:
    // input-only and listen-only connections and explicit reads get them as
    // fresh as an owner does.
    BuildInputs(ops.getAssemblyBuffer);
}

void EIPApplication::BuildInputs(uint8_t* (*getAssemblyBuffer)(uint32_t instance, uint32_t& size))
{
    // 100 before 101, so that 100 carries the p-code value 101 computed
    // the time before.
    uint32_t size = EipAssembly::kStatusBytes;
    uint8_t* status = getAssemblyBuffer(EipAssembly::kStatus, size);
    BuildAsm100_T2O(status, size);
    // Assigned anew because the first callback may have changed size.
    size = EipAssembly::kStatusExtBytes;
    uint8_t* statusExt = getAssemblyBuffer(EipAssembly::kStatusExt, size);
    BuildAsm101_T2O(statusExt, size);
}

void EIPApplication::HandleAsm112_O2T(const uint8_t* data, uint32_t length)
{
    // Checked before ReadWords, which takes the length for granted. A refused buffer leaves the
    // image and the p-code as they were and does not count as activity.
    if (data == nullptr || length != EipAssembly::kCommandBytes) {
        InvalidArguments(kHandleAsm112ErrorLine, "HandleAsm112_O2T", data, length);
        Console("HandleAsm112_O2T Invalid arguments");
        return;
    }
    const CommandWords w = ReadWords<EipAssembly::kCommandWords>(data);
    if (Verbose(2)) Console("HandleAsm112_O2T " + WordsText(w.data(), 0, 5));

    // The Set below writes the whole range, so an element without a command word is written as 0
    // and does not keep its old value.
    uint16_t values[WCV::kElements.size()] = {};
    for (const WordElement& e : kCommandValueWords) values[e.element] = w[e.word];
    // Multiplying before dividing keeps the fraction that an integer division done first would
    // drop. The quotient is then narrowed to 16 bits. It is stored after the table loop, so it
    // wins over an entry for the same element.
    values[WCV::ArcLength] = static_cast<uint16_t>((w[kArcLengthSourceWord] * kArcLengthFactor) / gArcLengthDivisor);
    AD::WeldCommandValues.Set(0, std::size(values), values);

    // As with the values, the whole range is written: a flag without a command bit becomes false.
    bool flags[WCF::kElements.size()] = {};
    for (const BitElement& b : kCommandBits) flags[b.element] = (w[kCommandBitsWord] & b.bit) != 0;
    AD::WeldCommandFlags.Set(0, std::size(flags), flags);

    // A non-zero id here makes this a set request, and the get word is then not looked at. The
    // assembly is handled anew in each cycle, so a request left standing is applied again every
    // time.
    if (w[kSetPCodeWord] != 0) {
        if (!SetPCode(w)) {
            gPCodeId = 0;
            gPCodeValue = 0;
            if (Verbose(2))
                Console("HandleAsm112_O2T - Set P-code not valid ID. ID = " + std::to_string(w[kSetPCodeWord]));
        }
    } else {
        HandleGetPCode(w);
    }

    // Runs for get and set requests alike, and after SetPCode, so these fields end each handled
    // command at 0.
    for (std::size_t element : kUnusedSequenceFields)
        AD::SequenceCommandValues.UpdateUnmarked(element, [](uint16_t) { return uint16_t{0}; });

    RobotLink::EtherNetIP.MarkActivity();
}

// Returns false only for an id that has no case and is not in the echo list, and nothing has been
// changed by then. Values out of range are clamped or masked, not refused. The ids with a case of
// their own leave gPCodeValue alone, because BuildAsm101_T2O derives it from feedback.
bool EIPApplication::SetPCode(const CommandWords& request)
{
    const uint16_t id = request[kSetPCodeWord];
    const uint16_t v = request[kSetValueWord];
    switch (id) {
    case kPCodeProgram: {
        uint16_t program[PCV::kElements.size()] = {};
        // The reverse of ProgramStatusWord, using the same table: 0x4345 splits into Proc 2, GT 3,
        // WT 4 and WS 5.
        for (const ProgramField& f : kProgramFields) program[f.command] = static_cast<uint16_t>((v >> f.shift) & f.mask);
        AD::ProgramCommandValues.Set(0, std::size(program), program);
        gPCodeId = id;
        if (Verbose(2)) Console("HandleAsm112_O2T set p-code 800: " + std::to_string(v));
        return true;
    }
    case kPCodeRunIn: {
        uint16_t mode = (v >> kSequenceModeShift) & kRunInModeMask;
        // The invalid mode is treated as off, which also makes the time 0 below. Only the timed
        // mode carries a time, and one under the minimum is raised to it.
        if (mode == kRunInModeInvalid) mode = kRunInModeOff;
        const uint16_t time = mode == kRunInModeTimed
                                  ? std::clamp<uint16_t>(v & kSequenceValueMask, kRunInTimeMin, kRunInTimeMax)
                                  : uint16_t{0};
        AD::SequenceCommandValues.Set(SEQ::RunInMode, mode);
        AD::SequenceCommandValues.Set(SEQ::RunInWFS, time);
        gPCodeId = id;
        break;
    }
    case kPCodeRetract: {
        const uint16_t enable = (v >> kSequenceModeShift) & kRetractEnableMask;
        // A disabled retract stores distance 0 whatever the request holds, so no earlier distance
        // lingers in the image.
        const uint16_t distance =
            enable == 0 ? uint16_t{0}
                        : std::clamp<uint16_t>(v & kSequenceValueMask, kRetractDistanceMin, kRetractDistanceMax);
        AD::SequenceCommandValues.Set(SEQ::RetractEnable, enable);
        AD::SequenceCommandValues.Set(SEQ::RetractDistance, distance);
        gPCodeId = id;
        break;
    }
    case kPCodeProfilePulse:
        AD::SequenceCommandValues.Set(SEQ::ProfilePulseMode, static_cast<uint16_t>(v & kProfilePulseMask));
        gPCodeId = id;
        break;
    default:
        // Ids in the echo list have no effect on the image; the value is just kept and sent back
        // as the answer.
        if (!Contains(kEchoSetPCodes, id)) return false;
        gPCodeId = id;
        gPCodeValue = v;
        break;
    }
    if (Verbose(3))
        Console("HandleAsm112_O2T set pcode " + std::to_string(id) + " " +
                WordsText(request.data(), 0, request.size() - 1));
    return true;
}

void EIPApplication::BuildAsm100_T2O(uint8_t* data, uint32_t length)
{
    if (data == nullptr || length != EipAssembly::kStatusBytes) {
        InvalidArguments(kBuildAsm100ErrorLine, "BuildAsm100_T2O", data, length);
        return;
    }
    auto words = ReadWords<kStatusWords>(data);
    WriteStatusBits(words);
    // For any other id the value is sent as last settled, so in the cycle that switches to a
    // feedback p-code this assembly pairs the new id with the previous value.
    if (gPCodeId == 0) gPCodeValue = 0;
    WriteActualsAndPCode(words);
    WriteWords(data, words);
    if (Verbose(3)) Console("EIPApplication::BuildAsm100_T2O Data: " + LeadingWordsText(words));
}

void EIPApplication::BuildAsm101_T2O(uint8_t* data, uint32_t length)
{
    if (data == nullptr || length != EipAssembly::kStatusExtBytes) {
        InvalidArguments(kBuildAsm101ErrorLine, "BuildAsm101_T2O", data, length);
        return;
    }
    auto words = ReadWords<kStatusExtWords>(data);
    WriteStatusBits(words);
    // The feedback p-codes are worked out anew on each call, so the scanner reads what is reported
    // back and not what it asked for. Fixed answers and echoed values fall to the default and stay
    // as the handler left them.
    switch (gPCodeId) {
    case 0: gPCodeValue = 0; break;
    case kPCodeProgram: gPCodeValue = ProgramStatusWord(); break;
    case kPCodeRunIn:
        // Both parts are masked to their own bits before they are joined, so neither can alter the
        // other. The layout matches the one SetPCode takes apart.
        gPCodeValue = static_cast<uint16_t>(
            (AD::SequenceFbValues.Get(SEQ::RunInWFS) & kSequenceValueMask) |
            ((AD::SequenceFbValues.Get(SEQ::RunInMode) << kSequenceModeShift) & (kRunInModeMask << kSequenceModeShift)));
        break;
    case kPCodeRetract:
        gPCodeValue = static_cast<uint16_t>((AD::SequenceFbValues.Get(SEQ::RetractDistance) & kSequenceValueMask) |
                                            ((AD::SequenceFbValues.Get(SEQ::RetractEnable) << kSequenceModeShift) &
                                             (kRetractEnableMask << kSequenceModeShift)));
        break;
    case kPCodeProfilePulse: gPCodeValue = AD::SequenceFbValues.Get(SEQ::ProfilePulseMode) & kProfilePulseMask; break;
    default: break;
    }
    // Has to follow the switch, which settles the value this copies.
    WriteActualsAndPCode(words);
    words[kMemoryWord] = AD::WeldFbValues.Get(WFB::MemoryNumber);
    // The active program has a word of its own here, so it is sent whichever p-code is selected.
    words[kProgramWord] = ProgramStatusWord();
    WriteWords(data, words);
    if (Verbose(3)) Console("EIPApplication::BuildAsm101_T2O Data: " + LeadingWordsText(words));
}
