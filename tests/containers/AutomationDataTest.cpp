// The automation data image: start values, element layout, block directory
// and ResetWeldCommandFlags.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "containers/AutomationData.h"

namespace {

using namespace AutomationData;

// Checks the shared image from two sides: a snapshot of every block in kBlocks, held as BlockState
// by name, and the live objects themselves. StartValues uses the snapshot because tests in the
// process may already have written to the live blocks by the time it runs. The layout test
// compares the directory with names written out by hand, so that moving or renaming an element has
// to be done in both places. ResetWeldCommandFlags changes the live weld command flags and leaves
// them off.
struct BlockState {
    std::vector<uint16_t> values;  // flags as 0/1
    bool changed = false;
};

// Walks the block directory and copies each block through whichever of its two pointers is set,
// widening flags to 0 or 1 so that both kinds fit one value type.
std::map<std::string, BlockState> TakeSnapshot()
{
    std::map<std::string, BlockState> snapshot;
    for (const BlockInfo& info : kBlocks) {
        // Creates the entry on first use. Two blocks with the same name would share one entry and
        // append their values to it.
        BlockState& state = snapshot[std::string(info.name)];
        if (info.flags != nullptr) {
            for (std::size_t i = 0; i < info.flags->Size(); ++i) state.values.push_back(info.flags->Get(i));
            state.changed = info.flags->IsChanged();
        } else {
            for (std::size_t i = 0; i < info.values->Size(); ++i) state.values.push_back(info.values->Get(i));
            state.changed = info.values->IsChanged();
        }
    }
    return snapshot;
}

// Taken during this file's dynamic initialisation, before any test has
// written to the image: the blocks are constant-initialised, so this already
// sees their start values.
const std::map<std::string, BlockState> kAtStart = TakeSnapshot();

TEST(AutomationData, StartValues)
{
    // ProgramCommandValues reads "no request" until a robot writes it.
    const std::map<std::string, std::vector<uint16_t>> nonZero{{"ATLConfigFbValues", {2, 2, 0}},
                                                               {"ProgramCommandValues", {65535, 65535, 65535, 65535}}};
    // Names that occur twice would collapse into one map entry, so equal sizes also prove that the
    // names are unique.
    ASSERT_EQ(kAtStart.size(), kBlocks.size());
    for (const auto& [name, state] : kAtStart) {
        SCOPED_TRACE(name);
        const auto it = nonZero.find(name);
        // A block without an entry in nonZero is compared with zeros of its own length, so a wrong
        // length passes here; ElementLayout checks the lengths.
        const std::vector<uint16_t> expected =
            it != nonZero.end() ? it->second : std::vector<uint16_t>(state.values.size(), 0);
        EXPECT_EQ(state.values, expected);
        // Weld command flags start changed so the first Run cycle sends all-off;
        // ATLConfigFbValues because its undetermined values are written with Set.
        EXPECT_EQ(state.changed, name == "WeldCommandFlags" || name == "ATLConfigFbValues");
    }
}

TEST(AutomationData, PresetDataAndScalarsStartEmpty)
{
    // Read from the live image and not from the snapshot, so this holds only as long as nothing
    // earlier in the process has written to the presets or the scalars.
    ASSERT_EQ(PresetData.size(), 8u);
    for (std::size_t slot = 0; slot < PresetData.size(); ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(PresetData[slot].Size(), 9u);
        EXPECT_FALSE(PresetData[slot].Captured.load());
        EXPECT_FALSE(PresetData[slot].IsChanged());
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(PresetData[slot].Get(i), 0);
    }
    EXPECT_EQ(ActiveMemory.load(), 0);
    EXPECT_FALSE(gMetricUnits.load());
}

// The element order is the robot's register layout.
TEST(AutomationData, ElementLayout)
{
    // Used for both the command and the feedback block, which must therefore keep the same order.
    // Positions run from 0, PreflowEnable, to 21, SequenceValue21.
    const std::vector<std::string_view> sequence{
        "PreflowEnable",  "PreflowTime",      "RunInMode",           "RunInWFS",
        "StartMode",      "StartWFS",         "StartVoltage",        "StartArcLength",
        "StartDwellTime", "StartRampTime",    "ProfilePulseMode",    "CraterMode",
        "BurnbackTime",   "PostflowEnable",   "PostflowTime",        "RetractEnable",
        "RetractDistance", "ProfilePulseFrequency", "ProfilePulseVoltage", "ProfilePulseArcLength",
        "ProfilePulseWFS", "SequenceValue21"};
    const std::map<std::string_view, std::pair<BlockDirection, std::vector<std::string_view>>> expected{
        {"WeldCommandFlags",
         {BlockDirection::RobotToDaemon,
          {"SimulationMode", "WeldStart", "GasPurge", "FeedForward", "FeedRetract", "TouchSenseEnable"}}},
        {"CPCommandFlags",
         {BlockDirection::RobotToDaemon,
          {"CPCommandFlag0", "CPCommandFlag1", "CPCommandFlag2", "CPCommandFlag3", "CPCommandFlag4",
           "CPCommandFlag5"}}},
        {"WeldCommandValues",
         {BlockDirection::RobotToDaemon, {"WFS", "Voltage", "ArcLength", "ArcControl", "MemoryNumber"}}},
        {"SequenceCommandValues", {BlockDirection::RobotToDaemon, sequence}},
        {"ProgramCommandValues", {BlockDirection::RobotToDaemon, {"Proc", "WT", "WS", "GT"}}},
        {"RobotFeedbackValues", {BlockDirection::RobotToDaemon, {"ScaleDivisor"}}},
        {"CPCommandValues", {BlockDirection::RobotToDaemon, {"CPCommandValue0", "CPCommandValue1", "CPCommandValue2"}}},
        {"WeldOutputFlags",
         {BlockDirection::DaemonToRobot,
          {"ArcDetect", "ContactorStatus", "GasStatus", "FeedForwardStatus", "FeedRetractStatus", "TouchSenseEnabled",
           "TouchDetected", "OutputFlag7", "Synergic", "Error", "PSConnected", "Ready"}}},
        {"CPOutputFlags", {BlockDirection::DaemonToRobot, {"CPOutputFlag0", "CPOutputFlag1", "CPOutputFlag2"}}},
        {"WeldFbValues",
         {BlockDirection::DaemonToRobot,
          {"ActualWFS", "ActualArcVoltage", "ActualArcCurrent", "FbValue3", "FbValue4", "ScaledFbValue4", "PresetWFS",
           "PresetVoltage", "PresetArcLen", "PresetArcCon", "MemoryNumber", "ActiveProcess", "ActiveWiretype",
           "ActiveWireSize_In", "ActiveGasType", "FbValue15", "ErrorCode"}}},
        {"SequenceFbValues", {BlockDirection::DaemonToRobot, sequence}},
        {"CPFbValues", {BlockDirection::DaemonToRobot, {"CPFbValue0", "CPFbValue1", "CPFbValue2"}}},
        {"ATLConfigFbValues", {BlockDirection::DaemonToRobot, {"Units", "Market", "BistFaults"}}},
    };
    // With equal counts and distinct names, finding each directory entry in the table below also
    // means that no expected block is absent from the directory.
    ASSERT_EQ(kBlocks.size(), expected.size());
    for (const BlockInfo& info : kBlocks) {
        SCOPED_TRACE(std::string(info.name));
        const auto it = expected.find(info.name);
        ASSERT_NE(it, expected.end());
        EXPECT_EQ(info.direction, it->second.first);
        // Exactly one pointer may be set. This has to be fatal, because the next statement
        // dereferences values whenever flags is null.
        ASSERT_EQ((info.flags != nullptr) + (info.values != nullptr), 1);
        const std::size_t size = info.flags != nullptr ? info.flags->Size() : info.values->Size();
        ASSERT_EQ(size, it->second.second.size());
        // Fatal as well, since the loop below indexes the elements and the expected names up to
        // size.
        ASSERT_EQ(info.elements.size(), size);
        for (std::size_t i = 0; i < size; ++i) {
            EXPECT_EQ(info.elements[i].name, it->second.second[i]) << "element " << i;
            // The stored index must equal the position in the list, so looking an element up by
            // its index and walking the list give the same element.
            EXPECT_EQ(info.elements[i].index, i);
        }
    }

    std::vector<std::string_view> presets;
    for (const ElementName& e : PresetData_e::kElements) presets.push_back(e.name);
    // The order differs from ProgramCommandValues: presets end in WT, GT, WS, while the command
    // block has WT, WS, GT. Copying between the two by position would swap the last two values.
    EXPECT_EQ(presets, (std::vector<std::string_view>{"WFS", "Voltage", "ArcLength", "ArcControl", "Reserved", "Proc",
                                                       "WT", "GT", "WS"}));

    std::vector<std::size_t> modes;
    for (std::size_t i = 0; i < sequence.size(); ++i)
        if (SequenceValues_e::IsMode(i)) modes.push_back(i);
    // The positions of the names ending in Mode or Enable: 0 is PreflowEnable, 2 RunInMode, 4
    // StartMode, 10 ProfilePulseMode, 11 CraterMode, 13 PostflowEnable and 15 RetractEnable.
    EXPECT_EQ(modes, (std::vector<std::size_t>{0, 2, 4, 10, 11, 13, 15}));
    // Pins the sum of position and key offset: for the last element, at position 21, the offset
    // has to be 5.
    EXPECT_EQ(SequenceValues_e::SequenceValue21 + SequenceValues_e::kValueKeyOffset, 26u);
}

TEST(AutomationData, FindBlockByAddress)
{
    const BlockInfo* info = FindBlock(&WeldFbValues);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "WeldFbValues");
    info = FindBlock(&CPCommandFlags);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "CPCommandFlags");

    // Has the element type and length of a real block such as CPFbValues, so it shows that the
    // lookup goes by address and not by shape.
    ArrayProtected<uint16_t, 3> other;
    EXPECT_EQ(FindBlock(&other), nullptr);
    // Presets live in the image but are not listed in the directory.
    EXPECT_EQ(FindBlock(&PresetData[0]), nullptr);
    // A block of values has a null flags pointer, so a plain pointer comparison would match it
    // here; null has to be refused first. The cast selects the lookup for flag blocks.
    EXPECT_EQ(FindBlock(static_cast<const ContainerProtected<bool>*>(nullptr)), nullptr);
}

// Marks the block changed even when every flag was already off, so the next
// cycle always sends an all-off command.
TEST(AutomationData, ResetWeldCommandFlags)
{
    // The order matters: the second round sets nothing and relies on the first having left every
    // flag off.
    for (bool anyOn : {true, false}) {
        SCOPED_TRACE(anyOn ? "flags on" : "flags already off");
        if (anyOn) {
            ASSERT_TRUE(WeldCommandFlags.Set(WeldCommandFlags_e::WeldStart, true));
            ASSERT_TRUE(WeldCommandFlags.Set(WeldCommandFlags_e::TouchSenseEnable, true));
        }
        // Setting the flags marks the block as changed too. Clearing the mark here means that the
        // one found below was made by the reset.
        WeldCommandFlags.ClearChanged();

        ResetWeldCommandFlags();
        EXPECT_TRUE(WeldCommandFlags.IsChanged());
        for (std::size_t i = 0; i < WeldCommandFlags.Size(); ++i) EXPECT_FALSE(WeldCommandFlags.Get(i)) << i;
    }
}

}  // namespace
