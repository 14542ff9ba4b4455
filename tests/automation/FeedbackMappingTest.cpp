// The shim's feedback mapping: status records handed in by the test, mapped
// into the feedback message and the data image.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "automation/AutomationShim.h"
#include "automation/PSCommandConverters.h"
#include "containers/AutomationData.h"

namespace {

using namespace KavenorApi;
namespace AD = AutomationData;
using E = Kavenor::PSFeedback_e;
using Status = KavenorMachineStatus;

// In normal mode, connected until the test says otherwise, and delivering
// exactly the records the test hands in.
class RecordMachine : public KavenorMachineTrellanDas {
public:
    RecordMachine() : KavenorMachineTrellanDas(eSystemMonitorAutomation, true, 1, SimConfig(), RealClock()) {}

    // A record with a new update counter.
    void Deliver(Status record)
    {
        // Counter and record change under one lock, so GetMachineStatus() cannot return a
        // half-written record.
        std::lock_guard lock(m_Mutex);
        ++m_Counter;
        // The record is a copy, so the caller can deliver the same one again. It then has a new
        // counter but equal contents, which tests use to tell "new" from "changed".
        record.update_counter = m_Counter;
        m_Record = record;
        update_counters[eDataKindStatus] = m_Counter;
    }
    void SetActuators(unsigned short flags)
    {
        std::lock_guard lock(m_Mutex);
        m_Flags = flags;
    }

    SystemModeEnum GetSystemMode(bool) override { return eSystemModeNormal; }
    bool IsMachineConnected() override { return connected.load(); }
    bool IsDataValid(DataKindEnum kind) override
    {
        std::lock_guard lock(m_Mutex);
        return kind == eDataKindStatus && m_Counter != 0;
    }
    bool GetMachineStatus(Status& status, bool) override
    {
        std::lock_guard lock(m_Mutex);
        // Counter 0 means that nothing was delivered yet; `status` is then left alone.
        if (m_Counter == 0) return false;
        status = m_Record;
        return true;
    }
    bool SetActuatorFlags(unsigned short flags) override
    {
        std::lock_guard lock(m_Mutex);
        // Reports whether the word changed, so writing the same flags again returns false.
        if (flags == m_Flags) return false;
        m_Flags = flags;
        return true;
    }
    unsigned short GetActuatorFlags() override
    {
        std::lock_guard lock(m_Mutex);
        return m_Flags;
    }

    std::atomic<bool> connected{true};

private:
    std::mutex m_Mutex;
    uint32_t m_Counter = 0;
    Status m_Record;
    unsigned short m_Flags = 0;
};

// The data image is shared by the whole process, so values of one test would reach the next. Each
// ClearChanged() follows its Fill(), so that the reset itself leaves no pending change behind.
void ResetImage()
{
    AD::WeldFbValues.Fill(0);
    AD::WeldFbValues.ClearChanged();
    AD::WeldCommandValues.Fill(0);
    AD::WeldCommandValues.ClearChanged();
    AD::WeldOutputFlags.Fill(false);
    AD::WeldOutputFlags.ClearChanged();
    AD::WeldCommandFlags.Fill(false);
    AD::WeldCommandFlags.ClearChanged();
    for (auto& preset : AD::PresetData) {
        preset.Fill(0);
        preset.ClearChanged();
        preset.Captured = false;
    }
    AD::ActiveMemory = 0;
    AD::gMetricUnits = false;
}

// No worker and no automation thread: mapping happens only when a test calls it. Both paths lie in
// a directory that should not exist, which keeps the tests away from a real bus socket or
// information file.
AutomationShimOptions TestOptions()
{
    AutomationShimOptions options;
    options.server.startWorker = false;
    options.startAutomationThread = false;
    options.server.busSocketPath = "/nonexistent/kavenor.unix";
    options.deviceInfoPath = "/nonexistent/auto_tl_info.json";
    return options;
}

// A valid record of memory slot 1.
Status BaseRecord()
{
    Status s;
    // Without this flag RefreshMachineStatus() refuses the record.
    s.flags = Status::kFlagValid;
    // A slot within 1..8, so a mapped record also captures its presets, here into PresetData[0].
    s.int_values[Status::kIntActiveSlot] = 1;
    return s;
}

// A test hands a record to the machine, lets the shim fetch it with RefreshMachineStatus() and map
// it with UpdatePSFeedback(), and then reads the static feedback message and the data image. The
// image is reset on both sides of each test.
class FeedbackMappingTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetImage();
        shim.InitPowerSourceConnection();
    }
    void TearDown() override { ResetImage(); }

    // Delivers the record and maps it; both steps must report new data.
    void Map(const Status& record)
    {
        // Deliver() supplies the new counter that the first check needs. The second also needs
        // changed contents or actuator flags, so mapping an identical record twice fails here. A
        // failed ASSERT leaves only Map(), not the calling test.
        machine.Deliver(record);
        ASSERT_TRUE(shim.RefreshMachineStatus());
        ASSERT_TRUE(shim.UpdatePSFeedback());
    }

    RecordMachine machine;
    Kavenor::EventClient client;  // never connected: nothing is published here
    // Declared last because it is built from the machine and the client and must be destroyed
    // before them.
    AutomationShim shim{machine, &client, TestOptions()};
};

using Read = std::function<int()>;
// These helpers return a function instead of a value: the case tables are built before any test
// runs, and the image must be read only after the mapping.
Read Fb(std::size_t e) { return [e] { return int(AD::WeldFbValues.Get(e)); }; }
Read Out(std::size_t e) { return [e] { return int(AD::WeldOutputFlags.Get(e)); }; }
Read Cmd(std::size_t e) { return [e] { return int(AD::WeldCommandValues.Get(e)); }; }
// Slots count from 1 as the robot sees them, the array from 0.
Read Preset(std::size_t slot, std::size_t e) { return [=] { return int(AD::PresetData[slot - 1].Get(e)); }; }
Read Captured(std::size_t slot) { return [slot] { return int(AD::PresetData[slot - 1].Captured.load()); }; }

// One expected image value, with a name that is printed when it does not match.
struct Check {
    const char* what;
    Read actual;
    int expected;
};

// `items` is compared with the feedback message and `image` with the data image. The two can
// rightly differ, since the image holds 16-bit values and adds offsets to some of them.
struct MappingCase {
    const char* name;
    std::function<void(RecordMachine&)> prepare;  // image and machine state before the record
    std::function<void(Status&)> fill;
    std::vector<std::pair<E, int>> items;
    std::vector<Check> image;
};

namespace FB = AD::WeldFbValues_e;
namespace WOF = AD::WeldOutputFlags_e;
namespace WCV = AD::WeldCommandValues_e;
namespace PD = AD::PresetData_e;

const auto kNothing = [](RecordMachine&) {};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kIntMax = std::numeric_limits<int32_t>::max();

// Flag words are given as bits: 0x1005 sets bits 0, 2 and 12. A row lists only the values it is
// about; the rest of the record stays as BaseRecord() made it.
const std::vector<MappingCase> kCases = {
    {"flags: valid, error, arc detect",
     kNothing,
     [](Status& s) { s.flags = 0x1005; },
     {{E::Synergic, 0}, {E::Error, 1}, {E::ArcDetect, 1}, {E::OutputFlag7, 0}, {E::StatusFlag14, 0}},
     {{"Error", Out(WOF::Error), 1},
      {"ArcDetect", Out(WOF::ArcDetect), 1},
      {"Synergic", Out(WOF::Synergic), 0},
      {"IsPSError", [] { return int(AutomationShim::IsPSError()); }, 1}}},
    {"flags: synergic, bits 13 and 14",
     kNothing,
     [](Status& s) { s.flags |= (1u << 3) | (1u << 13) | (1u << 14); },
     {{E::Synergic, 1}, {E::Error, 0}, {E::ArcDetect, 0}, {E::OutputFlag7, 1}, {E::StatusFlag14, 1}},
     {{"Synergic", Out(WOF::Synergic), 1},
      {"OutputFlag7", Out(WOF::OutputFlag7), 1},
      {"Error", Out(WOF::Error), 0},
      {"IsPSError", [] { return int(AutomationShim::IsPSError()); }, 0}}},
    {"simulation mode with weld start: arc detect follows weld start",
     [](RecordMachine&) {
         // The message keeps the machine's own state, 0, while the image shows 1 because WeldStart
         // is set.
         AD::WeldCommandFlags.Set(AD::WeldCommandFlags_e::SimulationMode, true);
         AD::WeldCommandFlags.Set(AD::WeldCommandFlags_e::WeldStart, true);
     },
     [](Status&) {},
     {{E::ArcDetect, 0}},
     {{"ArcDetect", Out(WOF::ArcDetect), 1}}},
    {"simulation mode without weld start: arc detect hidden",
     [](RecordMachine&) { AD::WeldCommandFlags.Set(AD::WeldCommandFlags_e::SimulationMode, true); },
     [](Status& s) { s.flags |= Status::kFlagArcDetect; },
     {{E::ArcDetect, 1}},
     {{"ArcDetect", Out(WOF::ArcDetect), 0}}},
    {"actuator flags of the machine",
     [](RecordMachine& m) { m.SetActuators(0x0108); },
     [](Status&) {},
     {},
     {{"ContactorStatus", Out(WOF::ContactorStatus), 1},
      {"FeedForwardStatus", Out(WOF::FeedForwardStatus), 0},
      {"FeedRetractStatus", Out(WOF::FeedRetractStatus), 0},
      {"GasStatus", Out(WOF::GasStatus), 1}}},
    {"integers",
     kNothing,
     [](Status& s) {
         s.int_values[0] = 77;
         s.int_values[12] = 1234;
         // Wider than 16 bits: the message must carry it uncut.
         s.int_values[6] = 0x12345;
         s.int_values[4] = 2;
     },
     {{E::StatusValue0, 77}, {E::ErrorCode, 1234}, {E::StatusValue6, 0x12345}, {E::MemoryNumber, 2}},
     {{"ErrorCode", Fb(FB::ErrorCode), 1234}, {"MemoryNumber", Fb(FB::MemoryNumber), 2}}},
    {"elements written by others stay as they are",
     [](RecordMachine&) {
         // None of these four may be touched by the mapping, so it has to write single elements
         // and not refill the whole image.
         AD::WeldFbValues.Set(FB::ActualArcVoltage, 211);
         AD::WeldFbValues.Set(FB::ActualArcCurrent, 180);
         AD::WeldFbValues.Set(FB::ScaledFbValue4, 4321);
         AD::WeldFbValues.Set(FB::FbValue15, 15);
     },
     [](Status& s) { s.real_values[3] = 9.9; },
     {{E::FbValue4, 99}},
     {{"FbValue4", Fb(FB::FbValue4), 99},
      {"ActualArcVoltage", Fb(FB::ActualArcVoltage), 211},
      {"ActualArcCurrent", Fb(FB::ActualArcCurrent), 180},
      {"ScaledFbValue4", Fb(FB::ScaledFbValue4), 4321},
      {"FbValue15", Fb(FB::FbValue15), 15}}},
    {"tenths and reals truncate toward zero",
     kNothing,
     [](Status& s) {
         // Some reals are scaled to tenths and others only cut: 12.34 gives 123, while 7.9 gives
         // 7. Cutting goes toward zero, so -0.19 becomes -1.9 and then -1.
         s.real_values[0] = 12.34;
         s.real_values[1] = -0.19;
         s.real_values[2] = 7.9;
         s.real_values[3] = 5.55;
         s.real_values[5] = -3.7;
         s.real_values[8] = 99.99;
         s.real_values[9] = 23.55;
         s.real_values[10] = 12.3;
         // -4.5 is cut to -4 in the message. The image adds 25 and holds 21, while the preset
         // keeps the raw -4, which reads as 65532 in 16 bits.
         s.real_values[13] = -4.5;
     },
     {{E::RealValue0, 123},
      {E::RealValue1, -1},
      {E::RealValue2, 7},
      {E::FbValue4, 55},
      {E::FbValue3, -3},
      {E::RealValue8, 99},
      {E::PresetVoltage, 235},
      {E::PresetArcLen, 123},
      {E::PresetArcCon, -4}},
     {{"FbValue4", Fb(FB::FbValue4), 55},
      {"FbValue3 (low 16 bits of -3)", Fb(FB::FbValue3), 65533},
      {"PresetVoltage", Fb(FB::PresetVoltage), 235},
      {"PresetArcLen (+100)", Fb(FB::PresetArcLen), 223},
      {"PresetArcCon (+25)", Fb(FB::PresetArcCon), 21},
      {"PresetData ArcLength (raw)", Preset(1, PD::ArcLength), 123},
      {"PresetData ArcControl (raw, low 16 bits)", Preset(1, PD::ArcControl), 65532}}},
    {"wire speed, English units",
     kNothing,
     [](Status& s) {
         s.real_values[4] = 300.9;
         s.real_values[12] = 250.5;
     },
     {{E::ActualWFS, 300}, {E::PresetWFS, 250}},
     {{"ActualWFS", Fb(FB::ActualWFS), 300}, {"PresetWFS", Fb(FB::PresetWFS), 250}}},
    {"wire speed, metric units",
     [](RecordMachine&) { AD::gMetricUnits = true; },
     [](Status& s) {
         s.real_values[4] = 300.0;
         // The preset is cut to whole inches before conversion: 250 times 2.54 is 635. Converting
         // 250.5 directly would give 636.
         s.real_values[12] = 250.5;
     },
     {{E::ActualWFS, 762}, {E::PresetWFS, 635}},
     {{"ActualWFS", Fb(FB::ActualWFS), 762}, {"PresetWFS", Fb(FB::PresetWFS), 635}}},
    {"wire speed, metric units, to the nearest cm/min",
     [](RecordMachine&) { AD::gMetricUnits = true; },
     [](Status& s) {
         s.real_values[4] = 301.0;   // 764.54
         s.real_values[12] = 333.5;  // 333 in/min: 845.82
     },
     {{E::ActualWFS, 765}, {E::PresetWFS, 846}},
     {{"ActualWFS", Fb(FB::ActualWFS), 765}, {"PresetWFS", Fb(FB::PresetWFS), 846},
      {"PresetData[1] WFS", Preset(1, PD::WFS), 846}}},
    {"wire speed, metric units, beyond the robot's 16 bits",
     [](RecordMachine&) { AD::gMetricUnits = true; },
     [](Status& s) {
         // 25802 times 2.54 is 65537.08, just beyond 16 bits, so the value stops at 65535 instead
         // of wrapping to a small speed.
         s.real_values[4] = 25802.0;
         s.real_values[12] = 1e12;
     },
     {{E::ActualWFS, 65535}, {E::PresetWFS, 65535}},
     {{"ActualWFS", Fb(FB::ActualWFS), 65535}, {"PresetWFS", Fb(FB::PresetWFS), 65535}}},
    {"reals out of range map to the nearest end, NaN to 0",
     [](RecordMachine&) { AD::gMetricUnits = true; },
     [](Status& s) {
         // Converting a NaN or an out-of-range double to an integer is undefined in C++, so the
         // mapping has to handle these before the cast.
         s.real_values[0] = kNaN;
         s.real_values[1] = 1e300;
         s.real_values[2] = -kInf;
         s.real_values[4] = -5.0;  // metric speed is unsigned
         s.real_values[12] = kNaN;
     },
     {{E::RealValue0, 0},
      {E::RealValue1, kIntMax},
      {E::RealValue2, std::numeric_limits<int32_t>::min()},
      {E::ActualWFS, 0},
      {E::PresetWFS, 0}},
     {}},
    {"process 10 / 49284", kNothing,
     [](Status& s) {
         s.int_values[5] = 10;
         // Process 10 alone does not decide the result; the mode in int_values[19] does: 49284
         // gives 0, 49493 gives 2 and others give 5.
         s.int_values[19] = 49284;
     },
     {{E::ActiveProcess, 0}}, {{"ActiveProcess", Fb(FB::ActiveProcess), 0}}},
    {"process 10 / 49493", kNothing,
     [](Status& s) {
         s.int_values[5] = 10;
         s.int_values[19] = 49493;
     },
     {{E::ActiveProcess, 2}}, {{"ActiveProcess", Fb(FB::ActiveProcess), 2}, {"PresetData Proc", Preset(1, PD::Proc), 2}}},
    {"process 10 / other mode", kNothing,
     [](Status& s) {
         s.int_values[5] = 10;
         s.int_values[19] = 1;
     },
     {{E::ActiveProcess, 5}}, {}},
    {"process 14", kNothing, [](Status& s) { s.int_values[5] = 14; }, {{E::ActiveProcess, 1}}, {}},
    {"process 11", kNothing, [](Status& s) { s.int_values[5] = 11; }, {{E::ActiveProcess, 3}}, {}},
    {"process 15", kNothing, [](Status& s) { s.int_values[5] = 15; }, {{E::ActiveProcess, 4}}, {}},
    {"process 12 (unknown)", kNothing, [](Status& s) { s.int_values[5] = 12; }, {{E::ActiveProcess, 5}}, {}},
    {"lookups: wire type, gas (low 16 bits), wire size",
     kNothing,
     [](Status& s) {
         s.int_values[7] = 6000;
         // The upper half must be ignored: the low 16 bits are 2005, which maps to 8.
         s.int_values[8] = 0x10000u | 2005u;
         s.real_values[7] = 0.0475;
     },
     {{E::ActiveWiretype, 1}, {E::ActiveGasType, 8}, {E::ActiveWireSize_In, 4}},
     {{"ActiveWiretype", Fb(FB::ActiveWiretype), 1},
      {"ActiveGasType", Fb(FB::ActiveGasType), 8},
      {"ActiveWireSize_In", Fb(FB::ActiveWireSize_In), 4},
      {"PresetData WT", Preset(1, PD::WT), 1},
      {"PresetData GT", Preset(1, PD::GT), 8},
      {"PresetData WS", Preset(1, PD::WS), 4}}},
    {"lookups: unknown codes",
     kNothing,
     [](Status& s) {
         // Codes without a match get a fixed index of their own, 9 for wire type and size and 19
         // for gas, and not 0, which is a valid result.
         s.int_values[7] = 1234;
         s.int_values[8] = 9999;
         s.real_values[7] = 0.5;
     },
     {{E::ActiveWiretype, 9}, {E::ActiveGasType, 19}, {E::ActiveWireSize_In, 9}},
     {}},
    {"memory change 3 -> 5 loads the command values without marking them changed",
     [](RecordMachine&) {
         // The image says slot 3 and the record below says 5; this difference is what makes the
         // mapping load the command values.
         AD::WeldFbValues.Set(FB::MemoryNumber, 3);
         AD::WeldCommandValues.Set(WCV::MemoryNumber, 5);
         // Stands for a robot write that was already sent, so a mark seen afterwards could only
         // come from the mapping.
         AD::WeldCommandValues.ClearChanged();
     },
     [](Status& s) {
         s.int_values[4] = 5;
         s.int_values[5] = 14;
         s.int_values[7] = 100;
         s.int_values[8] = 1020;
         s.real_values[7] = 0.0355;
         s.real_values[9] = 23.55;
         // 2.05 becomes 20 tenths. The preset stores 20, the command value 120, because the
         // robot's scale is shifted by 100. Arc control goes the same way with 25: 3 and 28.
         s.real_values[10] = 2.05;
         s.real_values[12] = 300.5;
         s.real_values[13] = 3.5;
     },
     {{E::MemoryNumber, 5}},
     {{"WeldFbValues MemoryNumber", Fb(FB::MemoryNumber), 5},
      {"WeldCommandValues WFS", Cmd(WCV::WFS), 300},
      {"WeldCommandValues Voltage", Cmd(WCV::Voltage), 235},
      {"WeldCommandValues ArcLength", Cmd(WCV::ArcLength), 120},
      {"WeldCommandValues ArcControl", Cmd(WCV::ArcControl), 28},
      {"WeldCommandValues MemoryNumber untouched", Cmd(WCV::MemoryNumber), 5},
      {"WeldCommandValues changed", [] { return int(AD::WeldCommandValues.IsChanged()); }, 0},
      {"PresetData[5] WFS", Preset(5, PD::WFS), 300},
      {"PresetData[5] Voltage", Preset(5, PD::Voltage), 235},
      {"PresetData[5] ArcLength", Preset(5, PD::ArcLength), 20},
      {"PresetData[5] ArcControl", Preset(5, PD::ArcControl), 3},
      {"PresetData[5] Proc", Preset(5, PD::Proc), 1},
      {"PresetData[5] WT", Preset(5, PD::WT), 0},
      {"PresetData[5] GT", Preset(5, PD::GT), 2},
      {"PresetData[5] WS", Preset(5, PD::WS), 1},
      {"PresetData[5] captured", Captured(5), 1},
      {"PresetData[3] not captured", Captured(3), 0},
      {"ActiveMemory", [] { return int(AD::ActiveMemory.load()); }, 5}}},
    {"memory change keeps a pending robot write flagged",
     [](RecordMachine&) {
         AD::WeldFbValues.Set(FB::MemoryNumber, 3);
         // Leaves the changed mark set. If loading the presets cleared it, the robot's write would
         // never be sent.
         AD::WeldCommandValues.Set(WCV::MemoryNumber, 5);  // the robot's write, not yet sent
     },
     [](Status& s) {
         s.int_values[4] = 5;
         s.real_values[12] = 200.5;
     },
     {},
     {{"WeldCommandValues WFS", Cmd(WCV::WFS), 200},
      {"WeldCommandValues changed", [] { return int(AD::WeldCommandValues.IsChanged()); }, 1}}},
    {"same memory: the robot's command values stay",
     [](RecordMachine&) {
         // The same slot as in BaseRecord(), so no memory change is seen and the 111 written by
         // the robot must survive the preset of 200.
         AD::WeldFbValues.Set(FB::MemoryNumber, 1);
         AD::WeldCommandValues.Set(WCV::WFS, 111);
     },
     [](Status& s) { s.real_values[12] = 200.5; },
     {{E::PresetWFS, 200}},
     {{"WeldCommandValues WFS", Cmd(WCV::WFS), 111},
      {"WeldCommandValues changed", [] { return int(AD::WeldCommandValues.IsChanged()); }, 1},
      {"PresetWFS", Fb(FB::PresetWFS), 200},
      {"PresetData[1] WFS", Preset(1, PD::WFS), 200},
      {"PresetData[1] captured", Captured(1), 1}}},
    {"memory outside 1..8: no preset capture, ActiveMemory kept",
     [](RecordMachine&) { AD::ActiveMemory = 2; },
     [](Status& s) {
         // One past the last slot. The number itself is still reported, but it must not be used as
         // an index into PresetData.
         s.int_values[4] = 9;
         s.real_values[12] = 200.5;
     },
     {{E::MemoryNumber, 9}},
     {{"WeldFbValues MemoryNumber", Fb(FB::MemoryNumber), 9},
      {"PresetWFS", Fb(FB::PresetWFS), 200},
      {"ActiveMemory", [] { return int(AD::ActiveMemory.load()); }, 2},
      {"PresetData[1] captured", Captured(1), 0},
      {"PresetData[8] captured", Captured(8), 0}}},
};

TEST_F(FeedbackMappingTest, MapsEachKindOfValueIntoFeedbackAndImage)
{
    for (const MappingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Reset comes before prepare, whose settings would otherwise be wiped. Machine and shim
        // serve all rows, so the actuator flags are set back as well.
        ResetImage();
        machine.SetActuators(0);
        shim.InitPowerSourceConnection();
        c.prepare(machine);
        Status record = BaseRecord();
        c.fill(record);
        // Map() fails for a record that brings nothing new, so each row also checks that its data
        // was noticed.
        Map(record);

        // One copy for all items of the row, taken after the mapping.
        const Kavenor::PSFeedback feedback = AutomationShim::GetPSFeedback();
        EXPECT_TRUE(feedback.m_Connected);
        for (const auto& [item, value] : c.items) {
            EXPECT_EQ(feedback.Get(item), value) << Kavenor::PSFeedbackName(item);
        }
        for (const Check& check : c.image) EXPECT_EQ(check.actual(), check.expected) << check.what;
    }
}

// The wire speeds the robot reads go back through the command server's
// write conversion as the power source's own values: no drift when the robot
// writes back what it read, over the whole range the robot's 16 bits hold
// (metric: up to 25801 in/min, 65535 cm/min). The power source reports
// presets with a half-step (v + 0.5), actual speeds as they are.
TEST_F(FeedbackMappingTest, WireSpeedsWrittenBackReachThePowerSourceUnchanged)
{
    const auto write = KavenorApi::MakeWriteConverters()[static_cast<std::size_t>(Kavenor::PSValues_e::WFS)];
    for (const bool metric : {false, true}) {
        SCOPED_TRACE(metric ? "metric" : "English");
        AD::gMetricUnits = metric;
        int mismatches = 0;
        int first = -1;
        // 25801 in/min is 65534.54 cm/min, which rounds to 65535, the largest value 16 bits hold.
        // In English units the speed itself may go up to 65535.
        for (int v = 0; v <= (metric ? 25801 : UINT16_MAX); ++v) {
            // Each v gives different contents, so Map() finds a change in every pass.
            Status record = BaseRecord();
            record.real_values[4] = v;
            // The half-step must be cut off before the conversion to cm/min, or the preset could
            // come back as a neighbouring value.
            record.real_values[12] = v + 0.5;
            Map(record);
            const int actual = AD::WeldFbValues.Get(FB::ActualWFS);
            const int preset = AD::WeldFbValues.Get(FB::PresetWFS);
            // Rounding to whole cm/min shifts the speed by at most 0.5 cm/min, less than 0.2
            // in/min, so v can be recovered: 301 goes out as 765, which is 301.18 in/min.
            // Mismatches are counted and only the first is kept, giving one message instead of
            // thousands.
            if ((write(actual) != v || write(preset) != v) && mismatches++ == 0) first = v;
        }
        EXPECT_EQ(mismatches, 0) << "first at " << first;
    }
}

TEST_F(FeedbackMappingTest, AnUnchangedRecordLeavesTheImageAlone)
{
    Status record = BaseRecord();
    record.int_values[12] = 42;
    Map(record);
    ASSERT_EQ(AD::WeldFbValues.Get(FB::ErrorCode), 42);

    // Someone else's write must survive a record that brings nothing new.
    AD::WeldFbValues.Set(FB::ErrorCode, 999);
    // Equal contents under a new counter: the refresh accepts the record, but the mapping finds no
    // difference and writes nothing.
    machine.Deliver(record);
    ASSERT_TRUE(shim.RefreshMachineStatus());
    EXPECT_FALSE(shim.UpdatePSFeedback());
    EXPECT_EQ(AD::WeldFbValues.Get(FB::ErrorCode), 999);

    // Only the actuator flags changed: the image is rewritten.
    machine.SetActuators(0x0800);
    machine.Deliver(record);
    ASSERT_TRUE(shim.RefreshMachineStatus());
    EXPECT_TRUE(shim.UpdatePSFeedback());
    EXPECT_TRUE(AD::WeldOutputFlags.Get(WOF::FeedForwardStatus));
    // The rewrite covers the whole image and not just the flags, so the foreign 999 is replaced by
    // the record's 42.
    EXPECT_EQ(AD::WeldFbValues.Get(FB::ErrorCode), 42);
    EXPECT_TRUE(AutomationShim::GetPSFeedback().Get(Kavenor::PSWeldFlags_e::WireFeedForward));
}

// A weld running in memory slot 2: arc, actual wire speed, error and
// synergic flags, and the slot's presets and program.
Status WeldingRecord()
{
    Status s = BaseRecord();
    s.flags |= Status::kFlagArcDetect | Status::kFlagError | Status::kFlagSynergic | (1u << 13);
    // Slot 2, so the presets are expected in PresetData[1] and ActiveMemory becomes 2.
    s.int_values[Status::kIntActiveSlot] = 2;
    s.int_values[Status::kIntErrorCode] = 41;
    s.int_values[Status::kIntProcess] = 14;
    s.int_values[Status::kIntWireType] = 6000;
    s.int_values[Status::kIntGas] = 2005;
    s.real_values[3] = 5.55;
    // Read as 300 while connected. It is the one number among the live values; the others are
    // flags.
    s.real_values[Status::kRealActualWireSpeed] = 300.5;
    s.real_values[5] = 12.0;
    s.real_values[Status::kRealWireSize] = 0.0475;
    s.real_values[Status::kRealPresetVoltage] = 23.55;
    s.real_values[Status::kRealArcLength] = 2.05;
    s.real_values[Status::kRealPresetWireSpeed] = 250.5;
    s.real_values[Status::kRealArcControl] = 3.5;
    return s;
}

// What the power source is doing now, as the weld above shows it.
const std::vector<Check> kLiveWhileWelding = {
    {"ArcDetect", Out(WOF::ArcDetect), 1},
    {"ContactorStatus", Out(WOF::ContactorStatus), 1},
    {"GasStatus", Out(WOF::GasStatus), 1},
    {"FeedForwardStatus", Out(WOF::FeedForwardStatus), 1},
    {"FeedRetractStatus", Out(WOF::FeedRetractStatus), 1},
    {"ActualWFS", Fb(FB::ActualWFS), 300},
};
// Presets, program and configuration: they outlast the connection.
const std::vector<Check> kKeptWhileGone = {
    {"Synergic", Out(WOF::Synergic), 1},
    {"Error", Out(WOF::Error), 1},
    {"OutputFlag7", Out(WOF::OutputFlag7), 1},
    {"FbValue3", Fb(FB::FbValue3), 12},
    {"FbValue4", Fb(FB::FbValue4), 55},
    {"PresetWFS", Fb(FB::PresetWFS), 250},
    {"PresetVoltage", Fb(FB::PresetVoltage), 235},
    {"PresetArcLen", Fb(FB::PresetArcLen), 120},
    {"PresetArcCon", Fb(FB::PresetArcCon), 28},
    {"MemoryNumber", Fb(FB::MemoryNumber), 2},
    {"ActiveProcess", Fb(FB::ActiveProcess), 1},
    {"ActiveWiretype", Fb(FB::ActiveWiretype), 1},
    {"ActiveWireSize_In", Fb(FB::ActiveWireSize_In), 4},
    {"ActiveGasType", Fb(FB::ActiveGasType), 8},
    {"ErrorCode", Fb(FB::ErrorCode), 41},
    {"PresetData[2] WFS", Preset(2, PD::WFS), 250},
    {"PresetData[2] captured", Captured(2), 1},
    {"ActiveMemory", [] { return int(AD::ActiveMemory.load()); }, 2},
};

// The same table serves both states. This works because no expected value in the tables is 0, so a
// live value cannot be mistaken for a cleared one.
void ExpectImage(const std::vector<Check>& checks, bool zero)
{
    for (const Check& check : checks) EXPECT_EQ(check.actual(), zero ? 0 : check.expected) << check.what;
}

TEST_F(FeedbackMappingTest, LiveStateReadsZeroWhileThePowerSourceIsGone)
{
    // A weld through the shim's own connection handling: the connected pass
    // maps the record, the actuator word goes out and comes back.
    const auto weld = [this] {
        machine.Deliver(WeldingRecord());
        // The first pass makes the connection and maps the record, which the next check confirms.
        shim.Update();
        ASSERT_TRUE(AutomationShim::IsFeedbackValid());
        // Sends all four actuator commands; the machine stores the word and returns it from
        // GetActuatorFlags().
        AutomationShim::ApplyWeldCommandFlags(true, true, true, true);
        // The shim takes only records with a new counter, so the record is delivered again to
        // bring the stored flags into the image.
        machine.Deliver(WeldingRecord());
        shim.Update();
    };
    machine.connected = false;
    shim.Update();  // whatever an earlier test left: start disconnected
    machine.connected = true;
    weld();
    {
        SCOPED_TRACE("welding");
        ExpectImage(kLiveWhileWelding, false);
        ExpectImage(kKeptWhileGone, false);
    }

    machine.connected = false;
    // This single pass has to clear the live values and leave the presets and program alone.
    shim.Update();
    {
        SCOPED_TRACE("the pass that finds the power source gone");
        ExpectImage(kLiveWhileWelding, true);
        ExpectImage(kKeptWhileGone, false);
    }

    // Neither a record mapped now nor the simulation-mode echo of WeldStart
    // brings the live state back.
    AD::WeldCommandFlags.Set(AD::WeldCommandFlags_e::SimulationMode, true);
    AD::WeldCommandFlags.Set(AD::WeldCommandFlags_e::WeldStart, true);
    Status later = WeldingRecord();
    // Unlike the 300.5 before, so the record counts as changed and a leaked speed would show as
    // 400.
    later.real_values[Status::kRealActualWireSpeed] = 400.5;
    machine.Deliver(later);
    // Records are still fetched and mapped without a connection; only the live part must stay at
    // zero.
    ASSERT_TRUE(shim.RefreshMachineStatus());
    EXPECT_TRUE(shim.UpdatePSFeedback());
    EXPECT_FALSE(shim.UpdatePSFeedback()) << "nothing new: the echo path";
    shim.Update();
    {
        SCOPED_TRACE("mapping while gone");
        ExpectImage(kLiveWhileWelding, true);
        ExpectImage(kKeptWhileGone, false);
    }
    // With simulation mode left on, ArcDetect would follow WeldStart after reconnecting and no
    // longer show what the record says.
    AD::WeldCommandFlags.Fill(false);

    machine.connected = true;
    // The full cycle again, including the actuator command, shows that nothing stays locked at
    // zero.
    weld();
    {
        SCOPED_TRACE("back again");
        ExpectImage(kLiveWhileWelding, false);
        ExpectImage(kKeptWhileGone, false);
    }
}

TEST_F(FeedbackMappingTest, RefreshTakesOnlyNewValidRecords)
{
    // The machine's counter is still 0, so IsDataValid() says no.
    EXPECT_FALSE(shim.RefreshMachineStatus()) << "no record yet";

    Status record = BaseRecord();
    record.int_values[12] = 7;
    machine.Deliver(record);
    EXPECT_TRUE(shim.RefreshMachineStatus());
    EXPECT_FALSE(shim.RefreshMachineStatus()) << "same counter";

    Status invalid = record;
    // Clears the valid flag while Deliver() still supplies a new counter, so only the flag can be
    // the reason for refusal.
    invalid.flags = 0;
    invalid.int_values[12] = 8;
    machine.Deliver(invalid);
    EXPECT_FALSE(shim.RefreshMachineStatus());
    EXPECT_FALSE(shim.RefreshMachineStatus()) << "still tried again, still invalid";
    // The first valid record was fetched but not yet mapped. The refused one must not have
    // replaced it, so the error code is 7 and not 8.
    ASSERT_TRUE(shim.UpdatePSFeedback());
    EXPECT_EQ(AutomationShim::GetPSFeedback().Get(E::ErrorCode), 7) << "the valid record is kept";

    record.int_values[12] = 9;
    machine.Deliver(record);
    // A refused record does not block the next valid one.
    EXPECT_TRUE(shim.RefreshMachineStatus());
}

TEST(FeedbackMappingWithoutClient, NothingIsMappedAndWeldCommandsAreRefused)
{
    // Built without the fixture, whose shim always has a client.
    RecordMachine machine;
    // Starts before the shim is made, because the constructor itself reports the null client.
    testing::internal::CaptureStderr();
    AutomationShim shim(machine, nullptr, TestOptions());
    EXPECT_FALSE(shim.AreMapsInitialized());
    machine.Deliver(BaseRecord());
    // Fetching a record does not need the maps; mapping it does, so the next call fails.
    EXPECT_TRUE(shim.RefreshMachineStatus());
    EXPECT_FALSE(shim.UpdatePSFeedback());
    Kavenor::PSWeldCommand read(Kavenor::PSCommandType_e::Read);
    EXPECT_FALSE(shim.HandleWeldCommand(&read));
    // A refused command gets no response either, so a caller must go by the return value and not
    // wait for one.
    EXPECT_FALSE(read.IsResponseReady());
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string prefix = "Automation: [ERROR (0)] in AutomationModule/Automation/AutomationShim@ line ";
    // Each message is searched for separately, so other output in between does not matter, but
    // wording and numbers must match exactly.
    EXPECT_NE(err.find(prefix + "332: AutomationShim:: null client parameter.\nSuccess\n"), std::string::npos) << err;
    EXPECT_NE(err.find(prefix + "1197: KM::AutomationShim::GetPSFeedback - Maps not initialized. Update "
                                "InitializeMap function.\nSuccess\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(prefix + "1423: AutomationShim::GetPSFeedback - Maps not initialized. Update "
                                "InitializeMap function.\nSuccess\n"),
              std::string::npos)
        << err;
}

}  // namespace
