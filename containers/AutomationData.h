#pragma once
// The automation data image: the process-wide blocks shared by the fieldbus
// servers (robot side) and the automation core.
//
// Each block is a protected array with its own mutex and changed flag. An
// element is addressed by name through the block's element namespace:
//
//   AutomationData::WeldCommandFlags.Get(AutomationData::WeldCommandFlags_e::WeldStart)
//   AutomationData::WeldFbValues.Set(AutomationData::WeldFbValues_e::ErrorCode, code)
//
// Every element namespace also holds kElements, the {name, index} table of the
// block in element order (log labels, register-map documents); kBlocks lists
// the named blocks with their tables.
//
// The blocks are constant-initialised, so they hold their start values before
// any other static object is constructed.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "containers/ContainerProtected.h"

namespace AutomationData {

struct ElementName {
    std::string_view name;
    std::size_t index;
};

// Element i of the table has index i.
template <std::size_t N>
constexpr bool IsInElementOrder(const std::array<ElementName, N>& elements)
{
    for (std::size_t i = 0; i < N; ++i)
        if (elements[i].index != i) return false;
    return true;
}

// ---- Element names, one namespace per block layout ------------------------

namespace WeldCommandFlags_e {
enum : std::size_t { SimulationMode, WeldStart, GasPurge, FeedForward, FeedRetract, TouchSenseEnable };
inline constexpr std::array<ElementName, 6> kElements{{
    {"SimulationMode", SimulationMode},
    {"WeldStart", WeldStart},
    {"GasPurge", GasPurge},
    {"FeedForward", FeedForward},
    {"FeedRetract", FeedRetract},
    {"TouchSenseEnable", TouchSenseEnable},
}};
}  // namespace WeldCommandFlags_e

// The CP blocks have no consumer; their elements carry numbered names.
namespace CPCommandFlags_e {
enum : std::size_t { CPCommandFlag0, CPCommandFlag1, CPCommandFlag2, CPCommandFlag3, CPCommandFlag4, CPCommandFlag5 };
inline constexpr std::array<ElementName, 6> kElements{{
    {"CPCommandFlag0", CPCommandFlag0},
    {"CPCommandFlag1", CPCommandFlag1},
    {"CPCommandFlag2", CPCommandFlag2},
    {"CPCommandFlag3", CPCommandFlag3},
    {"CPCommandFlag4", CPCommandFlag4},
    {"CPCommandFlag5", CPCommandFlag5},
}};
}  // namespace CPCommandFlags_e

namespace WeldCommandValues_e {
enum : std::size_t { WFS, Voltage, ArcLength, ArcControl, MemoryNumber };
inline constexpr std::array<ElementName, 5> kElements{{
    {"WFS", WFS},
    {"Voltage", Voltage},
    {"ArcLength", ArcLength},
    {"ArcControl", ArcControl},
    {"MemoryNumber", MemoryNumber},
}};
}  // namespace WeldCommandValues_e

// Shared by SequenceCommandValues and SequenceFbValues. Element i travels to
// and from the power source under value key i + kValueKeyOffset.
namespace SequenceValues_e {
enum : std::size_t {
    PreflowEnable,
    PreflowTime,
    RunInMode,
    RunInWFS,
    StartMode,
    StartWFS,
    StartVoltage,
    StartArcLength,
    StartDwellTime,
    StartRampTime,
    ProfilePulseMode,
    CraterMode,
    BurnbackTime,
    PostflowEnable,
    PostflowTime,
    RetractEnable,
    RetractDistance,
    ProfilePulseFrequency,
    ProfilePulseVoltage,
    ProfilePulseArcLength,
    ProfilePulseWFS,
    SequenceValue21,
};
inline constexpr std::size_t kValueKeyOffset = 5;
inline constexpr std::array<ElementName, 22> kElements{{
    {"PreflowEnable", PreflowEnable},
    {"PreflowTime", PreflowTime},
    {"RunInMode", RunInMode},
    {"RunInWFS", RunInWFS},
    {"StartMode", StartMode},
    {"StartWFS", StartWFS},
    {"StartVoltage", StartVoltage},
    {"StartArcLength", StartArcLength},
    {"StartDwellTime", StartDwellTime},
    {"StartRampTime", StartRampTime},
    {"ProfilePulseMode", ProfilePulseMode},
    {"CraterMode", CraterMode},
    {"BurnbackTime", BurnbackTime},
    {"PostflowEnable", PostflowEnable},
    {"PostflowTime", PostflowTime},
    {"RetractEnable", RetractEnable},
    {"RetractDistance", RetractDistance},
    {"ProfilePulseFrequency", ProfilePulseFrequency},
    {"ProfilePulseVoltage", ProfilePulseVoltage},
    {"ProfilePulseArcLength", ProfilePulseArcLength},
    {"ProfilePulseWFS", ProfilePulseWFS},
    {"SequenceValue21", SequenceValue21},
}};
// Elements sent to the power source as modes; all others are sent as values.
constexpr bool IsMode(std::size_t index)
{
    return index == PreflowEnable || index == RunInMode || index == StartMode || index == ProfilePulseMode ||
           index == CraterMode || index == PostflowEnable || index == RetractEnable;
}
}  // namespace SequenceValues_e
namespace SequenceCommandValues_e = SequenceValues_e;
namespace SequenceFbValues_e = SequenceValues_e;

namespace ProgramCommandValues_e {
enum : std::size_t { Proc, WT, WS, GT };
// In any element: no program request.
inline constexpr uint16_t kNoRequest = 65535;
inline constexpr std::array<ElementName, 4> kElements{{
    {"Proc", Proc},
    {"WT", WT},
    {"WS", WS},
    {"GT", GT},
}};
}  // namespace ProgramCommandValues_e

namespace RobotFeedbackValues_e {
enum : std::size_t { ScaleDivisor };
inline constexpr std::array<ElementName, 1> kElements{{
    {"ScaleDivisor", ScaleDivisor},
}};
}  // namespace RobotFeedbackValues_e

namespace CPCommandValues_e {
enum : std::size_t { CPCommandValue0, CPCommandValue1, CPCommandValue2 };
inline constexpr std::array<ElementName, 3> kElements{{
    {"CPCommandValue0", CPCommandValue0},
    {"CPCommandValue1", CPCommandValue1},
    {"CPCommandValue2", CPCommandValue2},
}};
}  // namespace CPCommandValues_e

namespace WeldOutputFlags_e {
enum : std::size_t {
    ArcDetect,
    ContactorStatus,
    GasStatus,
    FeedForwardStatus,
    FeedRetractStatus,
    TouchSenseEnabled,
    TouchDetected,
    OutputFlag7,
    Synergic,
    Error,
    PSConnected,
    Ready,
};
inline constexpr std::array<ElementName, 12> kElements{{
    {"ArcDetect", ArcDetect},
    {"ContactorStatus", ContactorStatus},
    {"GasStatus", GasStatus},
    {"FeedForwardStatus", FeedForwardStatus},
    {"FeedRetractStatus", FeedRetractStatus},
    {"TouchSenseEnabled", TouchSenseEnabled},
    {"TouchDetected", TouchDetected},
    {"OutputFlag7", OutputFlag7},
    {"Synergic", Synergic},
    {"Error", Error},
    {"PSConnected", PSConnected},
    {"Ready", Ready},
}};
}  // namespace WeldOutputFlags_e

namespace CPOutputFlags_e {
enum : std::size_t { CPOutputFlag0, CPOutputFlag1, CPOutputFlag2 };
inline constexpr std::array<ElementName, 3> kElements{{
    {"CPOutputFlag0", CPOutputFlag0},
    {"CPOutputFlag1", CPOutputFlag1},
    {"CPOutputFlag2", CPOutputFlag2},
}};
}  // namespace CPOutputFlags_e

namespace WeldFbValues_e {
enum : std::size_t {
    ActualWFS,
    ActualArcVoltage,
    ActualArcCurrent,
    FbValue3,
    FbValue4,
    ScaledFbValue4,
    PresetWFS,
    PresetVoltage,
    PresetArcLen,
    PresetArcCon,
    MemoryNumber,
    ActiveProcess,
    ActiveWiretype,
    ActiveWireSize_In,
    ActiveGasType,
    FbValue15,
    ErrorCode,
};
inline constexpr std::array<ElementName, 17> kElements{{
    {"ActualWFS", ActualWFS},
    {"ActualArcVoltage", ActualArcVoltage},
    {"ActualArcCurrent", ActualArcCurrent},
    {"FbValue3", FbValue3},
    {"FbValue4", FbValue4},
    {"ScaledFbValue4", ScaledFbValue4},
    {"PresetWFS", PresetWFS},
    {"PresetVoltage", PresetVoltage},
    {"PresetArcLen", PresetArcLen},
    {"PresetArcCon", PresetArcCon},
    {"MemoryNumber", MemoryNumber},
    {"ActiveProcess", ActiveProcess},
    {"ActiveWiretype", ActiveWiretype},
    {"ActiveWireSize_In", ActiveWireSize_In},
    {"ActiveGasType", ActiveGasType},
    {"FbValue15", FbValue15},
    {"ErrorCode", ErrorCode},
}};
}  // namespace WeldFbValues_e

namespace CPFbValues_e {
enum : std::size_t { CPFbValue0, CPFbValue1, CPFbValue2 };
inline constexpr std::array<ElementName, 3> kElements{{
    {"CPFbValue0", CPFbValue0},
    {"CPFbValue1", CPFbValue1},
    {"CPFbValue2", CPFbValue2},
}};
}  // namespace CPFbValues_e

namespace ATLConfigFbValues_e {
enum : std::size_t { Units, Market, BistFaults };
// Units and Market before the power source's configuration has been read.
inline constexpr uint16_t kUndetermined = 2;
// BistFaults bits.
inline constexpr uint16_t kBistInternalFault = 0x0001;
inline constexpr uint16_t kBistSdCardFault = 0x0002;
inline constexpr uint16_t kBistEnvironmentFault = 0x0004;
inline constexpr std::array<ElementName, 3> kElements{{
    {"Units", Units},
    {"Market", Market},
    {"BistFaults", BistFaults},
}};
}  // namespace ATLConfigFbValues_e

// One PresetData block per memory slot; element 4 is always 0.
namespace PresetData_e {
enum : std::size_t { WFS, Voltage, ArcLength, ArcControl, Reserved, Proc, WT, GT, WS };
inline constexpr std::array<ElementName, 9> kElements{{
    {"WFS", WFS},
    {"Voltage", Voltage},
    {"ArcLength", ArcLength},
    {"ArcControl", ArcControl},
    {"Reserved", Reserved},
    {"Proc", Proc},
    {"WT", WT},
    {"GT", GT},
    {"WS", WS},
}};
}  // namespace PresetData_e

// ---- Block classes --------------------------------------------------------

// A block class adds nothing to its array but its name (and its element table).
#define AM_DATA_BLOCK(Name, Type, Count)                                                       \
    class Name##Block : public ArrayProtected<Type, Count> {                                   \
    public:                                                                                    \
        using ArrayProtected<Type, Count>::ArrayProtected;                                     \
        static_assert(Name##_e::kElements.size() == Count && IsInElementOrder(Name##_e::kElements), \
                      "element table of " #Name " out of step with the block");                \
    }

AM_DATA_BLOCK(WeldCommandFlags, bool, 6);
AM_DATA_BLOCK(CPCommandFlags, bool, 6);
AM_DATA_BLOCK(WeldCommandValues, uint16_t, 5);
AM_DATA_BLOCK(SequenceCommandValues, uint16_t, 22);
AM_DATA_BLOCK(ProgramCommandValues, uint16_t, 4);
AM_DATA_BLOCK(RobotFeedbackValues, uint16_t, 1);
AM_DATA_BLOCK(CPCommandValues, uint16_t, 3);
AM_DATA_BLOCK(WeldOutputFlags, bool, 12);
AM_DATA_BLOCK(CPOutputFlags, bool, 3);
AM_DATA_BLOCK(WeldFbValues, uint16_t, 17);
AM_DATA_BLOCK(SequenceFbValues, uint16_t, 22);
AM_DATA_BLOCK(CPFbValues, uint16_t, 3);
AM_DATA_BLOCK(ATLConfigFbValues, uint16_t, 3);

#undef AM_DATA_BLOCK

// The presets of one memory slot, captured from the power source's feedback.
class PresetDataBlock : public ArrayProtected<uint16_t, 9> {
public:
    static_assert(PresetData_e::kElements.size() == 9 && IsInElementOrder(PresetData_e::kElements));
    // Set once the slot's presets have been captured; never cleared.
    std::atomic<bool> Captured{false};
};

// ---- The image ------------------------------------------------------------

// Robot to daemon.
extern WeldCommandFlagsBlock WeldCommandFlags;
extern CPCommandFlagsBlock CPCommandFlags;
extern WeldCommandValuesBlock WeldCommandValues;
extern SequenceCommandValuesBlock SequenceCommandValues;
extern ProgramCommandValuesBlock ProgramCommandValues;
extern RobotFeedbackValuesBlock RobotFeedbackValues;
extern CPCommandValuesBlock CPCommandValues;
// Daemon to robot.
extern WeldOutputFlagsBlock WeldOutputFlags;
extern CPOutputFlagsBlock CPOutputFlags;
extern WeldFbValuesBlock WeldFbValues;
extern SequenceFbValuesBlock SequenceFbValues;
extern CPFbValuesBlock CPFbValues;
extern ATLConfigFbValuesBlock ATLConfigFbValues;

// Memory slots 1..8; PresetData[0] belongs to slot 1.
inline constexpr std::size_t kMemorySlotCount = 8;
extern std::array<PresetDataBlock, kMemorySlotCount> PresetData;

// The memory slot the power source reports active (1..8), 0 until the first report.
extern std::atomic<uint16_t> ActiveMemory;
// True while the power source works in metric units.
extern std::atomic<bool> gMetricUnits;

// All weld command flags off, then the block marked changed, so the next
// automation cycle sends an all-off weld-flags command.
void ResetWeldCommandFlags();

// ---- Block directory ------------------------------------------------------

enum class BlockDirection { RobotToDaemon, DaemonToRobot };

// A named block: exactly one of flags and values is set.
struct BlockInfo {
    std::string_view name;
    BlockDirection direction;
    std::span<const ElementName> elements;
    ContainerProtected<bool>* flags;
    ContainerProtected<uint16_t>* values;
};

// The thirteen named blocks (PresetData is internal and not listed).
extern const std::array<BlockInfo, 13> kBlocks;

// The entry of a block, or nullptr for an object that is not a named block.
const BlockInfo* FindBlock(const ContainerProtected<bool>* block);
const BlockInfo* FindBlock(const ContainerProtected<uint16_t>* block);

}  // namespace AutomationData
