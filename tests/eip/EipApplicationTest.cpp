// The EtherNet/IP application: the command and status bit maps, the weld
// values, the p-codes in both directions, the one-cycle lag of assembly 100,
// refused arguments, the cycles over a fake device layer (the command read
// only from a run-mode owner, the inputs built in every cycle, the status
// cleared when the thread ends), and the tick arithmetic.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "containers/AutomationData.h"
#include "containers/RobotLink.h"
#include "eip/EIPApplication.h"
#include "eip/EipStatus.h"
#include "util/Console.h"
#include "util/ProcessGlobals.h"

namespace {

namespace AD = AutomationData;
namespace WCF = AD::WeldCommandFlags_e;
namespace WCV = AD::WeldCommandValues_e;
namespace WOF = AD::WeldOutputFlags_e;
namespace WFB = AD::WeldFbValues_e;
namespace SEQ = AD::SequenceValues_e;
namespace PCV = AD::ProgramCommandValues_e;
using App = EIPApplication;
using Words = std::vector<std::pair<std::size_t, uint16_t>>;

// Equals no index in the flag loop, so a case with it expects each flag to be false.
constexpr std::size_t kNone = 99;

// Word n is bytes 2n and 2n + 1, low byte first. at() throws beyond the end: assembly 100 has
// words 0 to 8, 101 has 0 to 10 and 112 has 0 to 11.
uint16_t Word(const std::vector<uint8_t>& data, std::size_t n)
{
    return static_cast<uint16_t>(data.at(2 * n) | (data.at(2 * n + 1) << 8));
}

// The inverse of Word, with the same byte order and the same bounds check.
void PutWord(std::vector<uint8_t>& data, std::size_t n, uint16_t value)
{
    data.at(2 * n) = static_cast<uint8_t>(value);
    data.at(2 * n + 1) = static_cast<uint8_t>(value >> 8);
}

// Assembly 112 in an exactly sized heap buffer, so an over-read trips ASan.
std::vector<uint8_t> Command(const Words& words)
{
    std::vector<uint8_t> data(24, 0);
    for (const auto& [n, value] : words) PutWord(data, n, value);
    return data;
}

// Builds the words directly, for calling SetPCode without going through the bytes of assembly 112.
// Words not listed are 0.
App::CommandWords CommandWordsOf(const Words& words)
{
    App::CommandWords w{};
    for (const auto& [n, value] : words) w.at(n) = value;
    return w;
}

// Every element to 0 (false), changed flag clear.
template <typename Block>
void Clear(Block& block)
{
    // The fill comes first and the flag is cleared after it, so the reset itself leaves no mark
    // for a later IsChanged check to find.
    block.Fill({});
    block.ClearChanged();
}

// The data blocks, the application state and the robot link are process-wide, so they are reset
// before and after each test. The two input buffers belong to the fixture and keep their contents
// from one Cycle to the next, as the device's buffers do.
class EipApplicationTest : public testing::Test {
protected:
    void SetUp() override { ResetAll(); }
    void TearDown() override { ResetAll(); }

    // Also called between the cases of a table. It leaves in100 and in101 alone, so a test that
    // needs them at zero has to clear them itself.
    static void ResetAll()
    {
        Clear(AD::WeldCommandFlags);
        Clear(AD::WeldCommandValues);
        Clear(AD::SequenceCommandValues);
        Clear(AD::ProgramCommandValues);
        Clear(AD::WeldOutputFlags);
        Clear(AD::WeldFbValues);
        Clear(AD::SequenceFbValues);
        App::ResetState();
        RobotLink::EtherNetIP.SetConnections(0);
        RobotLink::EtherNetIP.Ended();
        g_RobotModel = false;
        // Several tests compare captured console text exactly, so the verbosity is pinned as well.
        g_VerbosityLevel = 0;
    }

    // One cycle's assembly work in the thread's order: 112, then 100 and 101.
    void Cycle(const Words& words)
    {
        const std::vector<uint8_t> command = Command(words);
        App::HandleAsm112_O2T(command.data(), static_cast<uint32_t>(command.size()));
        // Assembly 100 has to be built before 101: the one-cycle lag that the read-back test
        // checks comes from this order.
        App::BuildAsm100_T2O(in100.data(), static_cast<uint32_t>(in100.size()));
        App::BuildAsm101_T2O(in101.data(), static_cast<uint32_t>(in101.size()));
    }

    std::vector<uint8_t> in100 = std::vector<uint8_t>(18, 0);
    std::vector<uint8_t> in101 = std::vector<uint8_t>(22, 0);
};

// ---- Bits -----------------------------------------------------------------

TEST_F(EipApplicationTest, CommandBitsSetOnlyTheirOwnFlag)
{
    // Word 0 goes to the flags bit by bit. Nothing is cleared between the cases, so each word must
    // also turn off the flag that the case before it set. 0xF5E1 is the complement of 0x0A1E, the
    // six command bits together.
    const struct {
        uint16_t word0;
        std::size_t element;
    } cases[] = {
        {0x0002, WCF::FeedRetract},    {0x0004, WCF::FeedForward}, {0x0008, WCF::GasPurge},
        {0x0010, WCF::SimulationMode}, {0x0200, WCF::WeldStart},   {0x0800, WCF::TouchSenseEnable},
        {0xF5E1, kNone},  // every bit that carries no command
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("word 0 = " + std::to_string(c.word0));
        Cycle({{0, c.word0}});
        for (std::size_t e = 0; e < WCF::kElements.size(); ++e)
            EXPECT_EQ(AD::WeldCommandFlags.Get(e), e == c.element) << WCF::kElements[e].name;
    }
    // All six command bits at once: 0x0002 + 0x0004 + 0x0008 + 0x0010 + 0x0200 + 0x0800 = 0x0A1E.
    Cycle({{0, 0x0A1E}});
    for (std::size_t e = 0; e < WCF::kElements.size(); ++e) EXPECT_TRUE(AD::WeldCommandFlags.Get(e));
}

TEST_F(EipApplicationTest, StatusBitsFollowWeldOutputFlags)
{
    // Nine flags have a bit in word 0 of both inputs. The last three entries expect 0, because
    // those flags appear nowhere in the word.
    const struct {
        std::size_t element;
        uint16_t bit;
    } cases[] = {
        {WOF::ArcDetect, 0x0001},     {WOF::FeedRetractStatus, 0x0002}, {WOF::FeedForwardStatus, 0x0004},
        {WOF::GasStatus, 0x0008},     {WOF::TouchDetected, 0x0010},     {WOF::Error, 0x0100},
        {WOF::ContactorStatus, 0x0200}, {WOF::OutputFlag7, 0x0400},     {WOF::TouchSenseEnabled, 0x0800},
        {WOF::Synergic, 0},           {WOF::PSConnected, 0},            {WOF::Ready, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(WOF::kElements[c.element].name));
        // Only the flags are cleared. The input buffers still hold the previous case's bit, which
        // the next build has to remove.
        Clear(AD::WeldOutputFlags);
        AD::WeldOutputFlags.Set(c.element, true);
        Cycle({});
        EXPECT_EQ(Word(in100, 0), c.bit);
        EXPECT_EQ(Word(in101, 0), c.bit);
    }
}

TEST_F(EipApplicationTest, StatusWordChangesOnlyTheNineStatusBits)
{
    // With every bit set beforehand and all flags false, just the nine status bits may drop:
    // 0xFFFF without 0x0F1F is 0xF0E0. The other seven bits keep what the buffer held.
    PutWord(in100, 0, 0xFFFF);
    PutWord(in101, 0, 0xFFFF);
    Cycle({});
    EXPECT_EQ(Word(in100, 0), 0xF0E0);
    EXPECT_EQ(Word(in101, 0), 0xF0E0);

    // The opposite direction: with all flags true and the word at 0, the nine bits appear and the
    // other seven stay 0.
    AD::WeldOutputFlags.Fill(true);
    PutWord(in100, 0, 0);
    PutWord(in101, 0, 0);
    Cycle({});
    EXPECT_EQ(Word(in100, 0), 0x0F1F);
    EXPECT_EQ(Word(in101, 0), 0x0F1F);
}

// ---- Weld values ----------------------------------------------------------

TEST_F(EipApplicationTest, WeldValuesAndArcLengthPerRobotModel)
{
    // The arc length is twice the voltage, divided by 10 for model false and by 1 for model true.
    // So 253 gives 506 / 10 = 50 or 506, and 65535 gives 131070 / 10 = 13107. With divisor 1 the
    // result is cut to 16 bits: 80000 - 65536 = 14464.
    const struct {
        bool robotModel;
        uint16_t voltage;
        uint16_t arcLength;
    } cases[] = {
        {false, 253, 50},
        {false, 65535, 13107},  // the doubling is not cut to 16 bits before the division
        {true, 253, 506},
        {true, 40000, 14464},  // 80000 truncated to 16 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("model " + std::to_string(c.robotModel) + ", voltage " + std::to_string(c.voltage));
        // Init takes the divisor from g_RobotModel, so the model has to be set before the call.
        g_RobotModel = c.robotModel;
        App::Init();
        // Words 5, 6, 7 and 11 are filled with ones to show that they do not leak into the five
        // weld values.
        Cycle({{1, 410}, {2, c.voltage}, {3, 12}, {4, 6}, {5, 0xFFFF}, {6, 0xFFFF}, {7, 0xFFFF}, {11, 0xFFFF}});
        std::array<uint16_t, 5> values{};
        // The arc length is computed and sits at element 2, so words 3 and 4 of the command land
        // in elements 3 and 4, while words 1 and 2 land in 0 and 1.
        AD::WeldCommandValues.Get(0, values.size(), values.data());
        EXPECT_EQ(values, (std::array<uint16_t, 5>{410, c.voltage, c.arcLength, 12, 6}));
    }
}

TEST_F(EipApplicationTest, UnknownRobotModelKeepsTheDivisor)
{
    // Model 1 has divisor 1, unlike the default of 10, so a refused model that fell back to the
    // default would show as 20 instead of 200 below.
    App::ApplyRobotModel(1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    App::ApplyRobotModel(7);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "Automation: [ERROR (1)] in AutomationModule/EIPApplication/EIPApplication@ line 290: "
                   "EIPApplication::Init Invalid Robot Model 7\n" +
                       SystemErrorText(-1) + "\n");
    EXPECT_EQ(out, "Automation: Init Invalid arguments\n");

    Cycle({{2, 100}});
    EXPECT_EQ(AD::WeldCommandValues.Get(WCV::ArcLength), 200);  // still model 1
}

// ---- Set p-codes into the image -------------------------------------------

TEST_F(EipApplicationTest, SetPCodesWriteTheSequenceCommands)
{
    // The value word packs several fields. For 801, bits 0 to 9 are the run-in speed and bits 10
    // and 11 the mode; the speed is held within 50 to 500 and is kept for mode 2 alone. For 802,
    // bit 10 enables the retract and the distance is held within 1 to 15. For 803 only bit 0
    // counts. 0xFBFF has every bit set except bit 10, so the retract is off despite a non-zero
    // distance.
    const struct {
        const char* name;
        uint16_t id;
        uint16_t value;
        Words expected;  // SequenceCommandValues elements
    } cases[] = {
        {"run-in timed, 20 raised to 50", 801, 2 << 10 | 20, {{SEQ::RunInMode, 2}, {SEQ::RunInWFS, 50}}},
        {"run-in timed, 600 cut to 500", 801, 2 << 10 | 600, {{SEQ::RunInMode, 2}, {SEQ::RunInWFS, 500}}},
        {"run-in timed, 300", 801, 2 << 10 | 300, {{SEQ::RunInMode, 2}, {SEQ::RunInWFS, 300}}},
        {"run-in timed, high bits ignored", 801, 0xF000 | 2 << 10 | 77, {{SEQ::RunInMode, 2}, {SEQ::RunInWFS, 77}}},
        {"run-in mode 1 has no time", 801, 1 << 10 | 300, {{SEQ::RunInMode, 1}, {SEQ::RunInWFS, 0}}},
        {"run-in mode 3 is mode 0", 801, 3 << 10 | 300, {{SEQ::RunInMode, 0}, {SEQ::RunInWFS, 0}}},
        {"retract on, 0 raised to 1", 802, 1 << 10 | 0, {{SEQ::RetractEnable, 1}, {SEQ::RetractDistance, 1}}},
        {"retract on, 16 cut to 15", 802, 1 << 10 | 16, {{SEQ::RetractEnable, 1}, {SEQ::RetractDistance, 15}}},
        {"retract on, 9", 802, 1 << 10 | 9, {{SEQ::RetractEnable, 1}, {SEQ::RetractDistance, 9}}},
        {"retract off clears the distance", 802, 0xFBFF, {{SEQ::RetractEnable, 0}, {SEQ::RetractDistance, 0}}},
        {"profile pulse on", 803, 3, {{SEQ::ProfilePulseMode, 1}}},
        {"profile pulse off", 803, 0xFFFE, {{SEQ::ProfilePulseMode, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAll();
        // A start value no case writes, so a written 0 shows.
        for (const auto& [element, value] : c.expected)
            AD::SequenceCommandValues.UpdateUnmarked(element, [](uint16_t) { return uint16_t{99}; });
        Cycle({{9, c.id}, {10, c.value}});
        for (const auto& [element, value] : c.expected)
            EXPECT_EQ(AD::SequenceCommandValues.Get(element), value) << SEQ::kElements[element].name;
        // The start values were written unmarked, so the changed flag can only come from the
        // p-code.
        EXPECT_TRUE(AD::SequenceCommandValues.IsChanged());
        EXPECT_FALSE(AD::ProgramCommandValues.IsChanged());
        EXPECT_EQ(Word(in101, 6), c.id);
    }
}

TEST_F(EipApplicationTest, ProgramPCodeSetsTheProgramAndReadsItBack)
{
    // 17172 is 2 << 13 | 3 << 8 | 1 << 4 | 4, that is 16384 + 768 + 16 + 4: process, gas type,
    // wire type and wire size from the top down.
    Cycle({{9, 800}, {10, 17172}});
    std::array<uint16_t, 4> program{};
    AD::ProgramCommandValues.Get(0, program.size(), program.data());
    EXPECT_EQ(program[PCV::Proc], 2);
    EXPECT_EQ(program[PCV::GT], 3);
    EXPECT_EQ(program[PCV::WT], 1);
    EXPECT_EQ(program[PCV::WS], 4);
    EXPECT_FALSE(AD::SequenceCommandValues.IsChanged());

    // The power source now reports that program as active.
    AD::WeldFbValues.Set(WFB::ActiveProcess, uint16_t{2});
    AD::WeldFbValues.Set(WFB::ActiveGasType, uint16_t{3});
    AD::WeldFbValues.Set(WFB::ActiveWiretype, uint16_t{1});
    AD::WeldFbValues.Set(WFB::ActiveWireSize_In, uint16_t{4});
    // The get is answered from the feedback values set just above, not from the command that was
    // stored. Word 7 carries the answer and word 10 carries the active program in the same
    // packing.
    Cycle({{8, 800}});
    EXPECT_EQ(Word(in101, 6), 800);
    EXPECT_EQ(Word(in101, 7), 17172);
    EXPECT_EQ(Word(in101, 10), 17172);
}

// ---- Get p-codes with a read-back ------------------------------------------

TEST_F(EipApplicationTest, ReadBackPCodesAndTheLagOfAssembly100)
{
    // Holds the block as a pointer, so one table can feed both the sequence and the weld feedback.
    struct Feedback {
        ContainerProtected<uint16_t>* block;
        std::size_t element;
        uint16_t value;
    };
    auto* seq = &AD::SequenceFbValues;
    auto* weld = &AD::WeldFbValues;
    // Each read-back packs feedback the way the matching set command is laid out, for example 2 <<
    // 10 | 300 = 2348. The masked cases feed values too wide for their fields: process 9 becomes
    // 1, gas type 0x25 becomes 5, wire type 0x13 becomes 3 and wire size 0x1A becomes 0xA, giving
    // 0x2000 + 0x500 + 0x30 + 0xA = 0x253A.
    const struct {
        const char* name;
        uint16_t id;
        std::vector<Feedback> feedback;
        uint16_t expected;
    } cases[] = {
        {"run-in", 801, {{seq, SEQ::RunInWFS, 300}, {seq, SEQ::RunInMode, 2}}, 2348},
        {"run-in masked", 801, {{seq, SEQ::RunInWFS, 0x7FF}, {seq, SEQ::RunInMode, 7}}, 0x0FFF},
        {"retract", 802, {{seq, SEQ::RetractDistance, 12}, {seq, SEQ::RetractEnable, 1}}, 1036},
        {"retract masked", 802, {{seq, SEQ::RetractDistance, 0x405}, {seq, SEQ::RetractEnable, 2}}, 5},
        {"profile pulse", 803, {{seq, SEQ::ProfilePulseMode, 3}}, 1},
        {"program",
         800,
         {{weld, WFB::ActiveProcess, 2}, {weld, WFB::ActiveGasType, 3}, {weld, WFB::ActiveWiretype, 1},
          {weld, WFB::ActiveWireSize_In, 4}},
         17172},
        {"program masked to its fields",
         800,
         {{weld, WFB::ActiveProcess, 9}, {weld, WFB::ActiveGasType, 0x25}, {weld, WFB::ActiveWiretype, 0x13},
          {weld, WFB::ActiveWireSize_In, 0x1A}},
         0x253A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAll();
        // ResetAll does not touch the buffers, and a value left from the previous case would blur
        // the check that word 7 of assembly 100 is still 0.
        std::fill(in100.begin(), in100.end(), 0);
        std::fill(in101.begin(), in101.end(), 0);
        for (const Feedback& f : c.feedback) f.block->Set(f.element, f.value);

        Cycle({{8, c.id}});
        EXPECT_EQ(Word(in101, 6), c.id);
        EXPECT_EQ(Word(in101, 7), c.expected);
        // Assembly 100 is built before 101 computes the value.
        EXPECT_EQ(Word(in100, 6), c.id);
        EXPECT_EQ(Word(in100, 7), 0);

        // The same request again: assembly 100 now picks up the value that the previous build of
        // 101 computed.
        Cycle({{8, c.id}});
        EXPECT_EQ(Word(in100, 7), c.expected);
        EXPECT_EQ(Word(in101, 7), c.expected);
    }
}

// ---- Echoed and fixed p-codes ----------------------------------------------

TEST_F(EipApplicationTest, EchoedFixedAndUnknownPCodes)
{
    struct Case {
        std::string name;
        Words request;
        uint16_t id, value;
    };
    std::vector<Case> cases;
    // A set of one of these ids is echoed with its value and has no other effect on the command
    // blocks.
    for (uint16_t id : {100, 101, 102, 131, 139, 204, 205, 629, 674})
        cases.push_back({"set " + std::to_string(id), {{9, id}, {10, 7}}, id, 7});
    // These ids answer a get with a fixed value, 0 in this group and 1 in the next.
    for (uint16_t id : {101, 131, 204, 629}) cases.push_back({"get " + std::to_string(id), {{8, id}}, id, 0});
    for (uint16_t id : {102, 139, 205, 674}) cases.push_back({"get " + std::to_string(id), {{8, id}}, id, 1});
    // An unknown get is answered with id 0 and value 0. Id 100 belongs here although it can be
    // set, and 804 is the first number after the read-back codes.
    for (uint16_t id : {0, 100, 555, 804}) cases.push_back({"get unknown " + std::to_string(id), {{8, id}}, 0, 0});
    cases.push_back({"set unknown", {{9, 555}, {10, 7}}, 0, 0});
    cases.push_back({"set wins over get", {{8, 102}, {9, 629}, {10, 7}}, 629, 7});
    // A non-zero word 9 rules out the get even when its id is unknown. Otherwise this request
    // would answer 102 with value 1.
    cases.push_back({"unknown set is not a get", {{8, 102}, {9, 555}, {10, 7}}, 0, 0});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The set also leaves id 674 and value 9 in the application's own state, so an expected 0
        // has to be written by the case itself.
        Cycle({{9, 674}, {10, 9}});  // words 6 and 7 non-zero before the case
        Clear(AD::SequenceCommandValues);
        Clear(AD::ProgramCommandValues);
        Cycle(c.request);
        // Both assemblies agree after a single cycle. These values are settled while assembly 112
        // is handled, so they do not show the lag of the read-back codes 800 to 803.
        EXPECT_EQ(Word(in100, 6), c.id);
        EXPECT_EQ(Word(in100, 7), c.value);
        EXPECT_EQ(Word(in101, 6), c.id);
        EXPECT_EQ(Word(in101, 7), c.value);
        EXPECT_FALSE(AD::SequenceCommandValues.IsChanged());
        EXPECT_FALSE(AD::ProgramCommandValues.IsChanged());
    }
    // The return value tells a known id from an unknown one.
    EXPECT_TRUE(App::SetPCode(CommandWordsOf({{9, 629}})));
    EXPECT_FALSE(App::SetPCode(CommandWordsOf({{9, 555}})));
}

// ---- Every handled assembly 112 ---------------------------------------------

TEST_F(EipApplicationTest, HandledCommandZeroesUnusedSequenceFieldsWithoutMarkingChanged)
{
    // None of these requests sets a sequence command: they are an empty command, a get, an echoed
    // set, a program set and a weld start. So the zeroing seen below comes with the handling of
    // assembly 112 itself.
    const Words requests[] = {{}, {{8, 801}}, {{9, 629}, {10, 3}}, {{9, 800}, {10, 17172}}, {{0, 0x0200}, {1, 50}}};
    for (const Words& request : requests) {
        SCOPED_TRACE("request " + std::to_string(&request - requests));
        // 5 is a value the handler does not write here, so each element shows whether it was
        // zeroed or left alone. The fill's own mark is removed before the cycle.
        AD::SequenceCommandValues.Fill(5);
        AD::SequenceCommandValues.ClearChanged();
        // Takes the activity back, so the tick count checked below must come from this cycle and
        // not from the previous request.
        RobotLink::EtherNetIP.Ended();
        Cycle(request);
        for (std::size_t e = 0; e < SEQ::kElements.size(); ++e) {
            const bool zeroed = e == SEQ::PreflowEnable || e == SEQ::StartMode || e == SEQ::CraterMode ||
                                e == SEQ::BurnbackTime || e == SEQ::PostflowEnable;
            EXPECT_EQ(AD::SequenceCommandValues.Get(e), zeroed ? 0 : 5) << SEQ::kElements[e].name;
        }
        EXPECT_FALSE(AD::SequenceCommandValues.IsChanged());
        EXPECT_EQ(RobotLink::EtherNetIP.ActivityTicks(), RobotLink::kActivityTicks);
    }
}

// ---- Input assembly contents -------------------------------------------------

TEST_F(EipApplicationTest, InputAssembliesCarryActualsMemoryAndProgram)
{
    // The feedback values are distinct within words 1 to 5, so a swapped pair would show. FbValue3
    // and PresetWFS get values that none of the expected words contains.
    const std::pair<std::size_t, uint16_t> feedback[] = {
        {WFB::ActualWFS, 0x1234},     {WFB::ActualArcCurrent, 2}, {WFB::ActualArcVoltage, 3},
        {WFB::ErrorCode, 4},          {WFB::ScaledFbValue4, 5},   {WFB::MemoryNumber, 6},
        {WFB::ActiveProcess, 2},      {WFB::ActiveGasType, 3},    {WFB::ActiveWiretype, 1},
        {WFB::ActiveWireSize_In, 4},  {WFB::FbValue3, 77},        {WFB::PresetWFS, 78},
    };
    for (const auto& [element, value] : feedback) AD::WeldFbValues.Set(element, value);
    // Word 8 is not written by either build, so the pattern has to survive in both buffers.
    PutWord(in100, 8, 0xEEEE);
    PutWord(in101, 8, 0xEEEE);
    Cycle({});

    EXPECT_EQ(in101[2], 0x34);  // little-endian
    EXPECT_EQ(in101[3], 0x12);
    for (const std::vector<uint8_t>* in : {&in100, &in101}) {
        EXPECT_EQ(Word(*in, 1), 0x1234);
        EXPECT_EQ(Word(*in, 2), 2);  // current before voltage
        EXPECT_EQ(Word(*in, 3), 3);
        EXPECT_EQ(Word(*in, 4), 4);
        EXPECT_EQ(Word(*in, 5), 5);
        EXPECT_EQ(Word(*in, 8), 0xEEEE);
    }
    // Words 9 and 10 exist in assembly 101 alone, as 100 ends with word 8. The active program is
    // sent although no p-code was requested.
    EXPECT_EQ(Word(in101, 9), 6);
    EXPECT_EQ(Word(in101, 10), 17172);
}

// ---- Refused arguments ------------------------------------------------------

TEST_F(EipApplicationTest, InvalidArgumentsChangeNothing)
{
    // The enumerators also serve as indexes into the table of method names, so the two orders must
    // stay equal.
    enum Op { Handle112, Build100, Build101 };
    // Each method takes one exact length: 24 for 112, 18 for 100 and 22 for 101. The null cases
    // use the right length, so the pointer alone is the reason for the refusal. The last field is
    // the number expected in the error text.
    const struct {
        const char* name;
        Op op;
        bool null;
        uint32_t length;
        int line;
    } cases[] = {
        {"112 null", Handle112, true, 24, 306},  {"112 short", Handle112, false, 23, 306},
        {"112 long", Handle112, false, 25, 306}, {"112 empty", Handle112, false, 0, 306},
        {"100 null", Build100, true, 18, 363},   {"100 short", Build100, false, 17, 363},
        {"100 as 101", Build100, false, 22, 363}, {"101 null", Build101, true, 22, 416},
        {"101 short", Build101, false, 21, 416}, {"101 as 100", Build101, false, 18, 416},
    };
    const char* names[] = {"HandleAsm112_O2T", "BuildAsm100_T2O", "BuildAsm101_T2O"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAll();
        // Non-zero flags and feedback make an accepted build visible, since it would then change
        // the buffer.
        AD::WeldOutputFlags.Fill(true);
        AD::WeldFbValues.Fill(3);
        App::gPCodeValue = 5;  // a build would clear it (id 0)
        // A command that would change every command block if it were taken.
        std::vector<uint8_t> buffer = Command({{0, 0x0A1E}, {1, 1}, {2, 2}, {9, 800}, {10, 0xFFFF}});
        // The buffer is longer than the largest length tested, 25, so a wrongly accepted call
        // stays within it. The filler shows writes past the command's 24 bytes.
        buffer.resize(32, 0xA5);
        const std::vector<uint8_t> before = buffer;
        uint8_t* data = c.null ? nullptr : buffer.data();

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        switch (c.op) {
        case Handle112: App::HandleAsm112_O2T(data, c.length); break;
        case Build100: App::BuildAsm100_T2O(data, c.length); break;
        case Build101: App::BuildAsm101_T2O(data, c.length); break;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(buffer, before);
        EXPECT_FALSE(AD::WeldCommandFlags.IsChanged());
        EXPECT_FALSE(AD::WeldCommandValues.IsChanged());
        EXPECT_FALSE(AD::ProgramCommandValues.IsChanged());
        EXPECT_FALSE(AD::SequenceCommandValues.IsChanged());
        EXPECT_EQ(App::gPCodeId, 0);
        EXPECT_EQ(App::gPCodeValue, 5);
        // A refused command does not count as activity of the client.
        EXPECT_EQ(RobotLink::EtherNetIP.ActivityTicks(), 0);

        // The error text is checked from both ends. What stands between the head and the tail, in
        // the place of the data pointer, is not compared.
        const std::string head = "Automation: [ERROR (1)] in AutomationModule/EIPApplication/EIPApplication@ line " +
                                 std::to_string(c.line) + ": EIPApplication::" + names[c.op] +
                                 " Invalid arguments (data & length) ";
        const std::string tail = " " + std::to_string(c.length) + "\n" + SystemErrorText(-1) + "\n";
        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
        // Keeps the subtraction below from wrapping around and makes sure that head and tail do
        // not share characters.
        ASSERT_GE(err.size(), head.size() + tail.size()) << err;
        EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
        // Only the refused command is also reported on standard output; the two builds write to
        // standard error alone.
        EXPECT_EQ(out, c.op == Handle112 ? "Automation: HandleAsm112_O2T Invalid arguments\n" : "");
    }
}

// ---- One cycle over a fake device layer ---------------------------------------

struct FakeDevice {
    // Kept apart from the owners, so a case can have an owner that is connected but idle: listed
    // there and absent here.
    std::set<uint32_t> running;
    std::map<uint32_t, Eip::IoConnectionStatus> owners;  // by consumed instance
    std::vector<uint8_t> a112 = std::vector<uint8_t>(24, 0);
    std::vector<uint8_t> a100 = std::vector<uint8_t>(18, 0);
    std::vector<uint8_t> a101 = std::vector<uint8_t>(22, 0);
    // The milliseconds of each stack pass. The length doubles as the number of the current pass,
    // which both stop conditions use.
    std::vector<uint32_t> processed;
    std::vector<std::pair<uint32_t, uint32_t>> requests;  // instance, size asked
    // Called by the stack pass with this number, as a Modbus client's
    // take-over or a shutdown would do; 0: never.
    std::size_t stopAtPass = 0;
    void (*stop)() = nullptr;
    // The same from the wait that follows pass number stopInWaitAfter; 0: never.
    std::size_t stopInWaitAfter = 0;
    // The status the thread had published when it was stopped.
    bool connectedAtStop = false;
    bool activeAtStop = false;
    bool detailsAtStop = false;
};
// The functions in the table below capture nothing, so they reach the test's fake through this
// pointer. It does not own the fake; the fixture sets it and clears it again.
FakeDevice* g_Fake = nullptr;

// The entries are positional: the stack pass, whether an instance runs, its connection status, its
// buffer, and the wait between cycles.
const EipCycleOps kFakeOps{
    [](uint32_t ms) {
        // Recorded before the comparison, so the first pass has number 1 and a stopAtPass of 0
        // matches none.
        g_Fake->processed.push_back(ms);
        if (g_Fake->processed.size() != g_Fake->stopAtPass) return;
        // The status is copied before the stop, while it still shows what the earlier cycles
        // published. A stop at the very first pass would find nothing published.
        g_Fake->connectedAtStop = RobotLink::EtherNetIP.IsConnected();
        g_Fake->activeAtStop = RobotLink::EtherNetIP.IsActive();
        g_Fake->detailsAtStop = RobotLink::EtherNetIP.CurrentIoConnection().has_value();
        g_Fake->stop();
    },
    [](uint32_t instance) { return g_Fake->running.count(instance) > 0; },
    [](uint32_t instance) -> std::optional<Eip::IoConnectionStatus> {
        const auto owner = g_Fake->owners.find(instance);
        if (owner == g_Fake->owners.end()) return std::nullopt;
        return owner->second;
    },
    [](uint32_t instance, uint32_t& size) -> uint8_t* {
        // The requested size has to be recorded first, because the same variable is then
        // overwritten with the real one. An unknown instance gives null and size 0, like the
        // device.
        g_Fake->requests.emplace_back(instance, size);
        std::vector<uint8_t>* buffer = instance == 112   ? &g_Fake->a112
                                       : instance == 100 ? &g_Fake->a100
                                       : instance == 101 ? &g_Fake->a101
                                                         : nullptr;
        size = buffer ? static_cast<uint32_t>(buffer->size()) : 0;
        return buffer ? buffer->data() : nullptr;
    },
    [] {
        if (g_Fake->stopInWaitAfter != 0 && g_Fake->processed.size() == g_Fake->stopInWaitAfter) g_Fake->stop();
    },
};

class EipCycleTest : public EipApplicationTest {
protected:
    void SetUp() override
    {
        // The base class resets the shared state first, then the fake is connected for this test.
        EipApplicationTest::SetUp();
        g_Fake = &fake;
    }
    void TearDown() override
    {
        g_Fake = nullptr;
        // The stop functions used by the tests clear these flags, and a later test that runs the
        // loop would otherwise end too soon.
        g_Running = true;
        EipThreadEnabled = true;
        EipApplicationTest::TearDown();
    }

    // Runs one cycle and returns its console output.
    std::string Run(uint32_t ticks)
    {
        // The application's state carries over from one call to the next, so consecutive runs act
        // like consecutive cycles of the thread, and a message that belongs to a change appears in
        // one of them only.
        testing::internal::CaptureStdout();
        App::RunCycle(kFakeOps, ticks);
        return testing::internal::GetCapturedStdout();
    }

    FakeDevice fake;
};

TEST_F(EipCycleTest, WithoutARunningOwnerOnlyTheInputsAreBuilt)
{
    // No connection at all, or one on assembly 113 alone; an input-only or
    // listen-only connection, or an owner in idle mode, runs none of the
    // consumed assemblies either.
    const struct {
        const char* name;
        std::set<uint32_t> running;
        bool connected;
    } cases[] = {{"nothing running", {}, false}, {"113 alone", {113}, true}};
    using Requests = std::vector<std::pair<uint32_t, uint32_t>>;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAll();
        // Assigned in place, so g_Fake keeps pointing at the same object.
        fake = FakeDevice{};
        // A command that would start the weld is waiting in the buffer. It must have no effect as
        // long as no owner runs assembly 112.
        fake.a112 = Command({{0, 0x0200}, {1, 300}, {9, 629}, {10, 7}});
        fake.running = c.running;
        AD::WeldFbValues.Set(WFB::ActualWFS, uint16_t{42});
        AD::WeldFbValues.Set(WFB::ErrorCode, uint16_t{77});
        AD::WeldFbValues.Set(WFB::MemoryNumber, uint16_t{3});

        EXPECT_EQ(Run(5), c.connected ? "Automation: EIP Client connected\n" : "");
        // The value changes between the two cycles, so finding 43 below proves that the inputs
        // were rebuilt and not left over from the first cycle.
        AD::WeldFbValues.Set(WFB::ActualWFS, uint16_t{43});
        EXPECT_EQ(Run(7), "");

        EXPECT_EQ(RobotLink::EtherNetIP.IsConnected(), c.connected);
        EXPECT_EQ(fake.processed, (std::vector<uint32_t>{5, 7}));
        // Two requests for each cycle, with the full sizes, and none for 112: its buffer is not
        // even fetched.
        EXPECT_EQ(fake.requests, (Requests{{100, 18}, {101, 22}, {100, 18}, {101, 22}}));
        EXPECT_FALSE(AD::WeldCommandFlags.IsChanged());
        EXPECT_FALSE(AD::WeldCommandValues.IsChanged());
        EXPECT_FALSE(AD::SequenceCommandValues.IsChanged());
        EXPECT_EQ(App::gPCodeId, 0);
        EXPECT_EQ(RobotLink::EtherNetIP.ActivityTicks(), 0);
        for (const std::vector<uint8_t>* in : {&fake.a100, &fake.a101}) {
            EXPECT_EQ(Word(*in, 1), 43);
            EXPECT_EQ(Word(*in, 4), 77);
            EXPECT_EQ(Word(*in, 6), 0);
        }
        EXPECT_EQ(Word(fake.a101, 9), 3);
    }
}

TEST_F(EipCycleTest, Assembly112RunningHandlesAllThreeAssemblies)
{
    fake.a112 = Command({{0, 0x0200}, {1, 300}, {9, 629}, {10, 7}});
    AD::WeldFbValues.Set(WFB::ActualWFS, uint16_t{42});
    fake.running = {112};

    Run(10);
    EXPECT_TRUE(RobotLink::EtherNetIP.IsConnected());
    // The order matters: the command is taken first, so the p-code 629 already shows in both
    // inputs of the same cycle.
    EXPECT_EQ(fake.requests, (std::vector<std::pair<uint32_t, uint32_t>>{{112, 24}, {100, 18}, {101, 22}}));
    EXPECT_TRUE(AD::WeldCommandFlags.Get(WCF::WeldStart));
    EXPECT_EQ(AD::WeldCommandValues.Get(WCV::WFS), 300);
    EXPECT_EQ(Word(fake.a100, 1), 42);
    EXPECT_EQ(Word(fake.a100, 6), 629);
    EXPECT_EQ(Word(fake.a101, 1), 42);
    EXPECT_EQ(Word(fake.a101, 7), 7);
    EXPECT_EQ(RobotLink::EtherNetIP.ActivityTicks(), RobotLink::kActivityTicks);
}

TEST_F(EipCycleTest, ConnectedFollowsTheConnectionsAndAnnouncesEachNewOne)
{
    // The rows are consecutive cycles without a reset in between. Running 112 or 113 counts as
    // connected, while 101 alone does not. The message appears when the state goes from not
    // connected to connected, so a change from 112 to 113 is silent and the return of 112 after a
    // gap is announced again.
    const struct {
        std::set<uint32_t> running;
        bool connected;
        bool announced;
        bool handled;
    } passes[] = {
        {{}, false, false, false},        {{112}, true, true, true},   {{112, 113}, true, false, true},
        {{113}, true, false, false},      {{}, false, false, false},   {{101}, false, false, false},
        {{112}, true, true, true},
    };
    fake.a112 = Command({{1, 300}});
    for (const auto& p : passes) {
        const auto pass = static_cast<uint16_t>(&p - passes);
        SCOPED_TRACE("pass " + std::to_string(pass));
        fake.running = p.running;
        fake.requests.clear();
        // Cleared for each pass, so a 300 can only come from the command taken in this pass.
        Clear(AD::WeldCommandValues);
        // A different value in each pass shows that the inputs are fresh even when nobody is
        // connected.
        AD::WeldFbValues.Set(WFB::ActualWFS, uint16_t(100 + pass));
        const std::string out = Run(1);
        EXPECT_EQ(RobotLink::EtherNetIP.IsConnected(), p.connected);
        EXPECT_EQ(out, p.announced ? "Automation: EIP Client connected\n" : "");
        EXPECT_EQ(fake.requests.size(), p.handled ? 3u : 2u);
        EXPECT_EQ(AD::WeldCommandValues.Get(WCV::WFS), p.handled ? 300 : 0);
        // The inputs follow the image whatever consumes 112, also after an owner left.
        EXPECT_EQ(Word(fake.a100, 1), 100 + pass);
        EXPECT_EQ(Word(fake.a101, 1), 100 + pass);
    }
}

// Fills a connection status from a few values: the T->O id is the O->T id plus 1, and the two
// packet intervals differ (20 ms and 8 ms) so that a mix-up of the directions shows.
Eip::IoConnectionStatus Owner(uint32_t oToTId, uint32_t address, uint16_t port, uint64_t received, uint64_t sent)
{
    Eip::IoConnectionStatus status;
    status.info.oToTId = oToTId;
    status.info.tToOId = oToTId + 1;
    status.info.oToTRpi = std::chrono::milliseconds(20);
    status.info.tToORpi = std::chrono::milliseconds(8);
    status.info.address = address;
    status.info.originatorPort = port;
    status.received = received;
    status.sent = sent;
    return status;
}

// The observer below captures nothing, so it reaches the test's list through this pointer.
std::vector<std::string>* g_Announced = nullptr;

TEST_F(EipCycleTest, TheOwnersConnectionAndPeerReachTheRobotLink)
{
    const Eip::IoConnectionStatus first = Owner(0x1001, 0x0A000005, 40001, 3, 4);
    // The same connection as the first with higher counters, to tell growing traffic from a change
    // of client.
    const Eip::IoConnectionStatus later = Owner(0x1001, 0x0A000005, 40001, 30, 41);
    const Eip::IoConnectionStatus aux = Owner(0x2001, 0xC0A80102, 2222, 1, 1);
    using Owners = std::map<uint32_t, Eip::IoConnectionStatus>;
    // The interval is the T->O one in microseconds, 8 ms = 8000. After it come the two ids, the
    // received and sent counts, the address and the port.
    const RobotLink::IoConnection firstLink{8000, 0x1001, 0x1002, 3, 4, 0x0A000005, 40001};
    const RobotLink::IoConnection laterLink{8000, 0x1001, 0x1002, 30, 41, 0x0A000005, 40001};
    const RobotLink::IoConnection auxLink{8000, 0x2001, 0x2002, 1, 1, 0xC0A80102, 2222};
    // Consecutive cycles again, each building on the one before. An idle owner already supplies
    // the connection details, but the peer stays empty until the owner runs. On a change of client
    // the old peer is reported as gone before the new one is reported, and higher counters alone
    // report nothing.
    const struct {
        const char* name;
        Owners owners;
        std::set<uint32_t> running;
        std::optional<RobotLink::IoConnection> connection;
        std::string peer;
        std::vector<std::string> announced;  // the robot link's client changes
    } passes[] = {
        {"none", {}, {}, std::nullopt, "", {}},
        {"an idle owner of 112", {{112, first}}, {}, firstLink, "", {}},
        {"it runs", {{112, first}}, {112}, firstLink, "10.0.0.5:40001", {"+10.0.0.5:40001"}},
        {"its traffic grows", {{112, later}}, {112}, laterLink, "10.0.0.5:40001", {}},
        // The connection shown is a running one's, 112's first.
        {"113's owner runs, 112's idles", {{112, later}, {113, aux}}, {113}, auxLink, "192.168.1.2:2222",
         {"-10.0.0.5:40001", "+192.168.1.2:2222"}},
        {"both run", {{112, later}, {113, aux}}, {112, 113}, laterLink, "10.0.0.5:40001",
         {"-192.168.1.2:2222", "+10.0.0.5:40001"}},
        {"gone", {}, {}, std::nullopt, "", {"-10.0.0.5:40001"}},
    };
    std::vector<std::string> announced;
    g_Announced = &announced;
    RobotLink::SetClientObserver([](RobotLink::Fieldbus, bool connected, const std::string& peer) {
        g_Announced->push_back((connected ? "+" : "-") + peer);
    });
    for (const auto& p : passes) {
        SCOPED_TRACE(p.name);
        fake.owners = p.owners;
        fake.running = p.running;
        // Each pass is compared with its own changes only.
        announced.clear();
        Run(1);
        EXPECT_EQ(RobotLink::EtherNetIP.CurrentIoConnection(), p.connection);
        EXPECT_EQ(RobotLink::EtherNetIP.Peer(), p.peer);
        EXPECT_EQ(announced, p.announced);
    }
    // Taken out before the local list goes out of scope, as the observer writes to it through the
    // pointer.
    RobotLink::SetClientObserver(nullptr);
    g_Announced = nullptr;
}

TEST_F(EipCycleTest, TheEndOfTheThreadClearsConnectedAndActivity)
{
    // The loop can end in two ways, through the thread's own enable flag or through the program's
    // running flag, and both must leave the robot link in the same state.
    const struct {
        const char* name;
        void (*stop)();
    } cases[] = {
        {"a Modbus client took over", StopEipThread},
        {"shutdown", [] { g_Running = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAll();
        // Both flags have to be true again, since the previous case ended by clearing one of them.
        g_Running = true;
        EipThreadEnabled = true;
        fake = FakeDevice{};
        fake.running = {112};
        fake.owners = {{112, Owner(0x1001, 0x7F000001, 40001, 1, 1)}};
        // By the third pass two full cycles have published their status, so the fake can record it
        // as connected, active and with details.
        fake.stopAtPass = 3;
        fake.stop = c.stop;

        testing::internal::CaptureStdout();
        // Returns when a flag is cleared, which here happens inside the fake's stack pass. Without
        // a stop set in the fake this call would not come back.
        App::RunCycles(kFakeOps);
        const std::string out = testing::internal::GetCapturedStdout();

        // Connecting is announced once although several cycles run with the same client.
        EXPECT_EQ(out, "Automation: EIP Thread Running.\nAutomation: EIP Client connected\n"
                       "Automation: Shutting EIP Thread now.\n");
        EXPECT_EQ(fake.processed.size(), 3u);
        EXPECT_TRUE(fake.connectedAtStop);
        EXPECT_TRUE(fake.activeAtStop);
        EXPECT_TRUE(fake.detailsAtStop);
        EXPECT_FALSE(RobotLink::EtherNetIP.IsConnected());
        EXPECT_FALSE(RobotLink::EtherNetIP.IsActive());
        EXPECT_FALSE(RobotLink::EtherNetIP.CurrentIoConnection());
        EXPECT_EQ(RobotLink::EtherNetIP.Peer(), "");
    }
}

// A stop that comes while the thread waits (a Modbus client taking over)
// ends it there: no further pass writes EtherNet/IP's command into the image.
TEST_F(EipCycleTest, AStopDuringTheWaitRunsNoFurtherPass)
{
    g_Running = true;
    EipThreadEnabled = true;
    fake.running = {112};
    fake.owners = {{112, Owner(0x1001, 0x7F000001, 40001, 1, 1)}};
    // The stop comes from the wait after pass 2, so a third recorded pass would mean that the loop
    // did not look at the flag again after waiting.
    fake.stopInWaitAfter = 2;
    fake.stop = StopEipThread;
    testing::internal::CaptureStdout();
    App::RunCycles(kFakeOps);
    // Ends the capture; the text itself is not of interest here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake.processed.size(), 2u);
    EXPECT_FALSE(RobotLink::EtherNetIP.IsConnected());
}

// ---- Ticks ----------------------------------------------------------------------

TEST(EipTickCounter, WholeMillisecondsWithTheRemainderCarried)
{
    using std::chrono::microseconds;
    // The fraction below a millisecond is kept for the next call. Steps of 0.7 ms add up to 0.7,
    // 1.4, 2.1 and 2.8, so the whole parts grow by 0, 1, 1 and 0, and ten steps give 7 ticks in
    // total with nothing lost.
    const struct {
        const char* name;
        std::vector<int> stepsUs;
        std::vector<uint32_t> ticks;
    } cases[] = {
        {"ten steps of 0.7 ms", std::vector<int>(10, 700), {0, 1, 1, 0, 1, 1, 0, 1, 1, 1}},
        {"2.5 ms then 0.5 ms", {2500, 500}, {2, 1}},
        {"just under, then the rest", {999, 1}, {0, 1}},
        {"no time, then whole steps", {0, 1000, 40000}, {0, 1, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new counter for each case, so no remainder carries over from the one before.
        EipTickCounter counter;
        // An arbitrary point far from the clock's epoch: the first call only sets the reference.
        EipTickCounter::Clock::time_point now{std::chrono::hours(1000)};
        // Returning 0 here keeps the 1000 hours since the epoch from being counted as elapsed
        // time.
        EXPECT_EQ(counter.Advance(now), 0u);
        std::vector<uint32_t> ticks;
        for (int step : c.stepsUs) {
            now += microseconds(step);
            ticks.push_back(counter.Advance(now));
        }
        EXPECT_EQ(ticks, c.ticks);
    }
}

}  // namespace
