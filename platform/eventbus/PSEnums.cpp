/*
 * Turns enumerator numbers into readable names through constant tables indexed by the number
 * itself. The four public functions share one bounds-checked lookup, so a number outside its table
 * gives an empty string, never a null pointer. The include is needed for linkage too: its extern
 * declarations make the first two const tables visible to other source files.
 */
#include "platform/eventbus/PSEnums.h"

namespace Kavenor {

// Order must follow PSFeedback_e: entry 16 is ActualWFS, numbered 16 there. A forgotten name at
// the end would compile and leave a null pointer.
const char* const kPSFeedbackNames[kPSFeedbackCount] = {
    "Synergic",      "Error",         "ArcDetect",     "OutputFlag7",   "StatusFlag14",
    "StatusValue0",  "ErrorCode",     "MemoryNumber",  "ActiveProcess", "ActiveWiretype",
    "ActiveGasType", "StatusValue6",  "RealValue0",    "RealValue1",    "RealValue2",
    "FbValue4",      "ActualWFS",     "FbValue3",      "ActiveWireSize_In", "RealValue8",
    "PresetVoltage", "PresetArcLen",  "PresetWFS",     "PresetArcCon",
};

const char* const kPSWeldFlagNames[kPSWeldFlagCount] = {
    "Contactor", "WireFeedForward", "WireRetract", "Gas",
};

namespace {
const char* const kPSValuesNames[kPSValuesCount] = {
    "WFS",           "Voltage",          "ArcLength",       "ArcControl",
    "MemoryNumber",  "PreflowEnable",    "PreflowTime",     "RunInMode",
    "RunInWFS",      "StartMode",        "StartWFS",        "StartVoltage",
    "StartArcLength", "StartDwellTime",  "StartRampTime",   "ProfilePulseMode",
    "CraterMode",    "BurnbackTime",     "PostflowEnable",  "PostflowTime",
    "RetractEnable", "RetractDistance",  "ProfilePulseFrequency", "ProfilePulseVoltage",
    "ProfilePulseArcLength", "ProfilePulseWFS", "SequenceValue21", "Reserved27",
    "Reserved28",    "Reserved29",       "Reserved30",      "Reserved31",
    "Reserved32",    "Units",            "Market",
};

const char* const kProgramCommandNames[kProgramCommandCount] = {"Proc", "WT", "WS", "GT"};

// N is deduced from the table's array type, so the bound follows the table's size. With 35 value
// names, key 34 gives Market and 35 gives the empty string.
template <std::size_t N, typename E>
const char* NameOf(const char* const (&table)[N], E e)
{
    const auto i = static_cast<std::size_t>(e);
    return i < N ? table[i] : "";
}
}  // namespace

const char* PSFeedbackName(PSFeedback_e e) { return NameOf(kPSFeedbackNames, e); }
const char* PSWeldFlagName(PSWeldFlags_e e) { return NameOf(kPSWeldFlagNames, e); }
const char* PSValuesName(PSValues_e e) { return NameOf(kPSValuesNames, e); }
const char* ProgramCommandName(ProgramCommand_e e) { return NameOf(kProgramCommandNames, e); }

}  // namespace Kavenor
