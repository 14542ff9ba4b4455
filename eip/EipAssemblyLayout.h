#pragma once
// The layout of the EtherNet/IP application assemblies and the p-code
// tables: what EIPApplication.cpp reads and writes word by word, and what
// tools/eip-reference-doc prints into docs/eip-reference.md. Words are 16
// bits, little-endian; word n is bytes 2n and 2n+1.
//
//   112  O->T 24 bytes  command bits, weld values, one p-code request
//   100  T->O 18 bytes  status bits, actual values, p-code answer
//   101  T->O 22 bytes  as 100, plus memory number and program status word
//   113  O->T 10 bytes  counts as a connection; its data are not used
//
// A p-code request is either a set (word 9 = id, word 10 = value) or, when
// word 9 is 0, a get (word 8 = id); the answer is echoed in words 6 and 7 of
// the input assemblies.

#include <cstddef>
#include <cstdint>

#include "containers/AutomationData.h"

namespace EipAssembly {
inline constexpr uint32_t kCommand = 112;
inline constexpr uint32_t kCommandAux = 113;
inline constexpr uint32_t kStatus = 100;
inline constexpr uint32_t kStatusExt = 101;
inline constexpr uint32_t kCommandBytes = 24;
inline constexpr uint32_t kStatusBytes = 18;
inline constexpr uint32_t kStatusExtBytes = 22;
inline constexpr std::size_t kCommandWords = kCommandBytes / 2;
}  // namespace EipAssembly

namespace EipLayout {

// A bit of a word and the data-image element it stands for.
struct BitElement {
    uint16_t bit;
    std::size_t element;
};

// A word of an assembly and the data-image element it carries as it is.
struct WordElement {
    std::size_t word;
    std::size_t element;
};

// ---- Assembly 112 ------------------------------------------------------------

inline constexpr std::size_t kCommandBitsWord = 0;
inline constexpr std::size_t kGetPCodeWord = 8;
inline constexpr std::size_t kSetPCodeWord = 9;
inline constexpr std::size_t kSetValueWord = 10;

// Word 0 into WeldCommandFlags; other bits are ignored.
inline constexpr BitElement kCommandBits[] = {
    {0x0010, AutomationData::WeldCommandFlags_e::SimulationMode},
    {0x0200, AutomationData::WeldCommandFlags_e::WeldStart},
    {0x0008, AutomationData::WeldCommandFlags_e::GasPurge},
    {0x0004, AutomationData::WeldCommandFlags_e::FeedForward},
    {0x0002, AutomationData::WeldCommandFlags_e::FeedRetract},
    {0x0800, AutomationData::WeldCommandFlags_e::TouchSenseEnable},
};

// Words copied into WeldCommandValues as they are.
inline constexpr WordElement kCommandValueWords[] = {
    {1, AutomationData::WeldCommandValues_e::WFS},
    {2, AutomationData::WeldCommandValues_e::Voltage},
    {3, AutomationData::WeldCommandValues_e::ArcControl},
    {4, AutomationData::WeldCommandValues_e::MemoryNumber},
};
// WeldCommandValues ArcLength = word kArcLengthSourceWord x kArcLengthFactor
// / the robot model's divisor, computed without cutting the product to 16
// bits; the quotient is then cut to 16 bits.
inline constexpr std::size_t kArcLengthSourceWord = 2;
inline constexpr unsigned kArcLengthFactor = 2;
inline constexpr uint16_t kArcLengthDivisorModel0 = 10;
inline constexpr uint16_t kArcLengthDivisorModel1 = 1;

// Every WeldCommandValues element comes from exactly one word.
constexpr bool CommandValuesComplete()
{
    namespace WCV = AutomationData::WeldCommandValues_e;
    for (std::size_t element = 0; element < WCV::kElements.size(); ++element) {
        int sources = element == WCV::ArcLength ? 1 : 0;
        for (const WordElement& w : kCommandValueWords) sources += w.element == element ? 1 : 0;
        if (sources != 1) return false;
    }
    return true;
}
static_assert(CommandValuesComplete(), "every WeldCommandValues element needs exactly one source word");

// Sequence fields the EtherNet/IP robot never drives: every handled
// assembly 112 sets them to 0 in SequenceCommandValues.
inline constexpr std::size_t kUnusedSequenceFields[] = {
    AutomationData::SequenceValues_e::PreflowEnable, AutomationData::SequenceValues_e::StartMode,
    AutomationData::SequenceValues_e::CraterMode, AutomationData::SequenceValues_e::BurnbackTime,
    AutomationData::SequenceValues_e::PostflowEnable,
};

// ---- Assemblies 100 and 101 --------------------------------------------------

inline constexpr std::size_t kStatusBitsWord = 0;
inline constexpr std::size_t kPCodeIdWord = 6;
inline constexpr std::size_t kPCodeValueWord = 7;
// Assembly 101 only.
inline constexpr std::size_t kMemoryWord = 9;
inline constexpr std::size_t kProgramWord = 10;

// WeldOutputFlags into word 0; only these bits are written.
inline constexpr BitElement kStatusBits[] = {
    {0x0001, AutomationData::WeldOutputFlags_e::ArcDetect},
    {0x0002, AutomationData::WeldOutputFlags_e::FeedRetractStatus},
    {0x0004, AutomationData::WeldOutputFlags_e::FeedForwardStatus},
    {0x0008, AutomationData::WeldOutputFlags_e::GasStatus},
    {0x0010, AutomationData::WeldOutputFlags_e::TouchDetected},
    {0x0100, AutomationData::WeldOutputFlags_e::Error},
    {0x0200, AutomationData::WeldOutputFlags_e::ContactorStatus},
    {0x0400, AutomationData::WeldOutputFlags_e::OutputFlag7},
    {0x0800, AutomationData::WeldOutputFlags_e::TouchSenseEnabled},
};

// WeldFbValues into words 1..5.
inline constexpr WordElement kActualValueWords[] = {
    {1, AutomationData::WeldFbValues_e::ActualWFS},
    {2, AutomationData::WeldFbValues_e::ActualArcCurrent},
    {3, AutomationData::WeldFbValues_e::ActualArcVoltage},
    {4, AutomationData::WeldFbValues_e::ErrorCode},
    {5, AutomationData::WeldFbValues_e::ScaledFbValue4},
};

// ---- Program status word -----------------------------------------------------

// One field of the program status word: (value & mask) << shift. The set
// p-code 800 writes it into ProgramCommandValues `command`; the program
// status word reads it from WeldFbValues `feedback`.
struct ProgramField {
    unsigned shift;
    uint16_t mask;
    std::size_t command;
    std::size_t feedback;
};
inline constexpr ProgramField kProgramFields[] = {
    {13, 0x07, AutomationData::ProgramCommandValues_e::Proc, AutomationData::WeldFbValues_e::ActiveProcess},
    {8, 0x1F, AutomationData::ProgramCommandValues_e::GT, AutomationData::WeldFbValues_e::ActiveGasType},
    {4, 0x0F, AutomationData::ProgramCommandValues_e::WT, AutomationData::WeldFbValues_e::ActiveWiretype},
    {0, 0x0F, AutomationData::ProgramCommandValues_e::WS, AutomationData::WeldFbValues_e::ActiveWireSize_In},
};

// ---- P-codes -----------------------------------------------------------------

inline constexpr uint16_t kPCodeProgram = 800;
inline constexpr uint16_t kPCodeRunIn = 801;
inline constexpr uint16_t kPCodeRetract = 802;
inline constexpr uint16_t kPCodeProfilePulse = 803;

// Set p-codes that are only echoed (id and value), and the fixed answers of
// the gets.
inline constexpr uint16_t kEchoSetPCodes[] = {100, 101, 102, 131, 139, 204, 205, 629, 674};
inline constexpr uint16_t kGetPCodesZero[] = {101, 131, 204, 629};
inline constexpr uint16_t kGetPCodesOne[] = {102, 139, 205, 674};

// Values of 801 and 802: the amount in bits 9-0, the mode (801, bits 11-10)
// or the enable (802, bit 10) above it. 803: bit 0.
inline constexpr uint16_t kSequenceValueMask = 0x03FF;
inline constexpr unsigned kSequenceModeShift = 10;
inline constexpr uint16_t kRunInModeMask = 0x3;
inline constexpr uint16_t kRetractEnableMask = 0x1;
inline constexpr uint16_t kProfilePulseMask = 0x1;

// Run-in mode 3 counts as 0; only the timed mode carries a time.
inline constexpr uint16_t kRunInModeOff = 0;
inline constexpr uint16_t kRunInModeTimed = 2;
inline constexpr uint16_t kRunInModeInvalid = 3;
inline constexpr uint16_t kRunInTimeMin = 50;
inline constexpr uint16_t kRunInTimeMax = 500;
inline constexpr uint16_t kRetractDistanceMin = 1;
inline constexpr uint16_t kRetractDistanceMax = 15;

}  // namespace EipLayout
