#pragma once
// Enumerations of the power-source messages. All are scoped with a fixed
// underlying type; their numbers travel as JSON numbers.

#include <cstddef>
#include <cstdint>

namespace Kavenor {

// Command types of PSCommandBase / PSWeldCommandBase.
enum class PSCommandType_e : uint32_t {
    Read = 0,
    ReadInit = 1,                 // read whose answer also loads the robot's sequence block
    Write = 2,
    FeedbackRequest = 3,          // ask for a PSFeedback publish
    SetProgram = 4,               // PSProgramCommand
    SetMemory = 5,                // value key MemoryNumber = slot 1..8
    ConnectionStatusRequest = 6,  // ask for a PowerSourceConnection publish
    Reserved = 7,                 // accepted and ignored
};

// The 24 feedback values of PSFeedback.
enum class PSFeedback_e : uint32_t {
    Synergic = 0,
    Error = 1,
    ArcDetect = 2,
    OutputFlag7 = 3,
    StatusFlag14 = 4,
    StatusValue0 = 5,
    ErrorCode = 6,
    MemoryNumber = 7,
    ActiveProcess = 8,
    ActiveWiretype = 9,
    ActiveGasType = 10,
    StatusValue6 = 11,
    RealValue0 = 12,
    RealValue1 = 13,
    RealValue2 = 14,
    FbValue4 = 15,
    ActualWFS = 16,
    FbValue3 = 17,
    ActiveWireSize_In = 18,
    RealValue8 = 19,
    PresetVoltage = 20,
    PresetArcLen = 21,
    PresetWFS = 22,
    PresetArcCon = 23,
};
inline constexpr std::size_t kPSFeedbackCount = 24;

// Actuator flags, in the order of the actuator word bits 3, 11, 14, 8.
enum class PSWeldFlags_e : uint32_t {
    Contactor = 0,
    WireFeedForward = 1,
    WireRetract = 2,
    Gas = 3,
};
inline constexpr std::size_t kPSWeldFlagCount = 4;

// Value keys of PSCommand items (slot fields of the power source).
enum class PSValues_e : uint32_t {
    WFS = 0,
    Voltage = 1,
    ArcLength = 2,
    ArcControl = 3,
    MemoryNumber = 4,
    PreflowEnable = 5,
    PreflowTime = 6,
    RunInMode = 7,
    RunInWFS = 8,
    StartMode = 9,
    StartWFS = 10,
    StartVoltage = 11,
    StartArcLength = 12,
    StartDwellTime = 13,
    StartRampTime = 14,
    ProfilePulseMode = 15,
    CraterMode = 16,
    BurnbackTime = 17,
    PostflowEnable = 18,
    PostflowTime = 19,
    RetractEnable = 20,
    RetractDistance = 21,
    ProfilePulseFrequency = 22,
    ProfilePulseVoltage = 23,
    ProfilePulseArcLength = 24,
    ProfilePulseWFS = 25,
    SequenceValue21 = 26,
    Reserved27 = 27,
    Reserved28 = 28,
    Reserved29 = 29,
    Reserved30 = 30,
    Reserved31 = 31,
    Reserved32 = 32,
    Units = 33,
    Market = 34,
};
inline constexpr std::size_t kPSValuesCount = 35;

// Item keys of PSProgramCommand.
enum class ProgramCommand_e : uint32_t {
    Proc = 0,
    WT = 1,
    WS = 2,
    GT = 3,
};
inline constexpr std::size_t kProgramCommandCount = 4;

// Names of the enumerators ("WFS", "Contactor", ...); "" outside the range.
const char* PSFeedbackName(PSFeedback_e e);
const char* PSWeldFlagName(PSWeldFlags_e e);
const char* PSValuesName(PSValues_e e);
const char* ProgramCommandName(ProgramCommand_e e);

// Name tables indexed by number, kPSFeedbackCount / kPSWeldFlagCount entries.
extern const char* const kPSFeedbackNames[kPSFeedbackCount];
extern const char* const kPSWeldFlagNames[kPSWeldFlagCount];

}  // namespace Kavenor
