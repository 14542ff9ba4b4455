/*
 * Defines the shared data image that robot-side servers and the automation core exchange, and a
 * directory for finding a block's name, direction and element table from its address. The blocks
 * are constinit, so code running in another file's static initialisation already sees their start
 * values. Each block guards itself with its own mutex; nothing here locks across two blocks, so
 * values read from different blocks may come from different moments.
 */
#include "containers/AutomationData.h"

#include <algorithm>

namespace AutomationData {

static_assert(std::atomic<uint16_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Weld command flags start changed: the first automation cycle in Run sends
// an all-off weld-flags command before the robot has written anything.
constinit WeldCommandFlagsBlock WeldCommandFlags{{}, true};
// Default construction gives zero or false elements and a clear changed flag. A first write equal
// to the start value, such as WFS = 0, therefore leaves the flag clear and TakeIfChanged returns
// nothing.
constinit CPCommandFlagsBlock CPCommandFlags;
constinit WeldCommandValuesBlock WeldCommandValues;
constinit SequenceCommandValuesBlock SequenceCommandValues;
// No program request until a robot writes one: a robot that only connects
// and reads changes nothing.
constinit ProgramCommandValuesBlock ProgramCommandValues{ProgramCommandValues_e::kNoRequest};
constinit RobotFeedbackValuesBlock RobotFeedbackValues;
constinit CPCommandValuesBlock CPCommandValues;

constinit WeldOutputFlagsBlock WeldOutputFlags;
constinit CPOutputFlagsBlock CPOutputFlags;
constinit WeldFbValuesBlock WeldFbValues;
constinit SequenceFbValuesBlock SequenceFbValues;
constinit CPFbValuesBlock CPFbValues;
// Units and market start undetermined (as if written with Set, so changed).
constinit ATLConfigFbValuesBlock ATLConfigFbValues{
    {ATLConfigFbValues_e::kUndetermined, ATLConfigFbValues_e::kUndetermined, 0}, true};

constinit std::array<PresetDataBlock, kMemorySlotCount> PresetData;

// Slot n is PresetData[n - 1], so the start value 0 has to be ruled out before it is used to
// index.
constinit std::atomic<uint16_t> ActiveMemory{0};
constinit std::atomic<bool> gMetricUnits{false};

void ResetWeldCommandFlags()
{
    WeldCommandFlags.Fill(false);
    // Fill leaves the changed flag alone, so the mark is needed even if the flags were already
    // off. It comes last because the two calls lock separately: marked first, a take in between
    // could carry the old flags and clear the mark, and the all-off state would never be sent.
    WeldCommandFlags.MarkChanged();
}

const std::array<BlockInfo, 13> kBlocks{{
    {"WeldCommandFlags", BlockDirection::RobotToDaemon, WeldCommandFlags_e::kElements, &WeldCommandFlags, nullptr},
    {"CPCommandFlags", BlockDirection::RobotToDaemon, CPCommandFlags_e::kElements, &CPCommandFlags, nullptr},
    {"WeldCommandValues", BlockDirection::RobotToDaemon, WeldCommandValues_e::kElements, nullptr, &WeldCommandValues},
    {"SequenceCommandValues", BlockDirection::RobotToDaemon, SequenceCommandValues_e::kElements, nullptr,
     &SequenceCommandValues},
    {"ProgramCommandValues", BlockDirection::RobotToDaemon, ProgramCommandValues_e::kElements, nullptr,
     &ProgramCommandValues},
    {"RobotFeedbackValues", BlockDirection::RobotToDaemon, RobotFeedbackValues_e::kElements, nullptr,
     &RobotFeedbackValues},
    {"CPCommandValues", BlockDirection::RobotToDaemon, CPCommandValues_e::kElements, nullptr, &CPCommandValues},
    {"WeldOutputFlags", BlockDirection::DaemonToRobot, WeldOutputFlags_e::kElements, &WeldOutputFlags, nullptr},
    {"CPOutputFlags", BlockDirection::DaemonToRobot, CPOutputFlags_e::kElements, &CPOutputFlags, nullptr},
    {"WeldFbValues", BlockDirection::DaemonToRobot, WeldFbValues_e::kElements, nullptr, &WeldFbValues},
    {"SequenceFbValues", BlockDirection::DaemonToRobot, SequenceFbValues_e::kElements, nullptr, &SequenceFbValues},
    {"CPFbValues", BlockDirection::DaemonToRobot, CPFbValues_e::kElements, nullptr, &CPFbValues},
    {"ATLConfigFbValues", BlockDirection::DaemonToRobot, ATLConfigFbValues_e::kElements, nullptr, &ATLConfigFbValues},
}};

const BlockInfo* FindBlock(const ContainerProtected<bool>* block)
{
    // Value blocks have a null flags pointer, so without the null test a null argument would match
    // the WeldCommandValues entry.
    const auto it = std::find_if(kBlocks.begin(), kBlocks.end(),
                                 [block](const BlockInfo& info) { return block != nullptr && info.flags == block; });
    return it == kBlocks.end() ? nullptr : &*it;
}

const BlockInfo* FindBlock(const ContainerProtected<uint16_t>* block)
{
    // Compares addresses, not tables, since SequenceCommandValues and SequenceFbValues share one
    // element table. A PresetData block matches no entry and gives nullptr.
    const auto it = std::find_if(kBlocks.begin(), kBlocks.end(),
                                 [block](const BlockInfo& info) { return block != nullptr && info.values == block; });
    return it == kBlocks.end() ? nullptr : &*it;
}

}  // namespace AutomationData
