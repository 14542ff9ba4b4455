// Scenario files of the simulated power source.

#include "platform/machine/SimScenario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/machine/SimHarness.h"

namespace {

using namespace SimTest;
using S = KavenorMachineStatus;

// The directory comes from a macro set by the build. File names are appended with their own
// leading slash.
const std::string kScenarios = AM_MACHINE_SCENARIOS;

// One text sets members of every section, and the checks then follow the path from the JSON names
// to the fields of the config. The slot entry refers to a program of the list in the same text, so
// the result also shows that slots are resolved against the new list.
TEST(SimScenario, EverySectionOverridesTheBuiltInValues)
{
    const std::string text = R"({
      "timings": {"connectDelayMs": 50, "statusPeriodMs": 20, "arcDetectDelayMs": 10, "selectSlotMs": 15,
                  "slotListMs": 12, "modeSwitchMs": 700, "stuckReleaseMs": 4000},
      "connected": false, "neverReady": true, "error": true, "errorCode": 41,
      "metric": true, "market": "EU", "activeSlot": 2,
      "programs": [
        {"processCode": 4367, "wireType": 3000, "wireSize": 62, "gas": 120, "partNumber": 9000001, "synergic": false},
        {"processCode": 4360, "processMode": 49493, "wireType": 100, "wireSize": 45, "gas": 1020,
         "ampLimit": 280, "packageSystem": 2, "available": false}
      ],
      "slots": [{"number": 2, "program": 1, "wireSpeed": 333, "voltage": 222, "arcLength": 450, "arcControl": 560,
                 "fields": {"1669": 49158, "1591": 25}}],
      "machineInfo": {"firmwarePart": "FW-9", "programSet": "SET-1", "programLibrary": "LIB-2",
                      "tokenRevision": 5, "ampsClass": null, "maxOutputCurrent": 350},
      "partList": {"entryCount": 40, "parts": [{"partNumber": 123456, "revision": 1091, "type": 24}]}
    })";
    // A fresh config already holds the built-in scenario; parsing lays the given members over it.
    SimConfig config;
    std::string error;
    ASSERT_TRUE(ParseScenario(text, config, error)) << error;

    EXPECT_EQ(config.connectDelay.count(), 50);
    EXPECT_EQ(config.statusPeriod.count(), 20);
    EXPECT_EQ(config.arcDetectDelay.count(), 10);
    EXPECT_EQ(config.selectSlotTime.count(), 15);
    EXPECT_EQ(config.slotListTime.count(), 12);
    EXPECT_EQ(config.modeSwitchTime.count(), 700);
    EXPECT_EQ(config.stuckReleaseTime.count(), 4000);
    EXPECT_FALSE(config.connected);
    EXPECT_TRUE(config.neverReady);
    EXPECT_TRUE(config.error);
    EXPECT_EQ(config.errorCode, 41u);
    EXPECT_TRUE(config.metric);
    // The market is a word in the file but a flag in the config.
    EXPECT_TRUE(config.marketEu);
    EXPECT_EQ(config.activeSlot, 2);

    // A given program list replaces the built-in one and is not appended to it.
    ASSERT_EQ(config.programs.size(), 2u);
    // The first program leaves out the mode, amp limit and availability, and gets 0, 300 and
    // available. The second one sets its own values, so the two records together cover both the
    // defaults and the overrides.
    EXPECT_EQ(config.programs[0].processMode, 0) << "defaults of a program record";
    EXPECT_EQ(config.programs[0].ampLimit, 300);
    EXPECT_TRUE(config.programs[0].available);
    EXPECT_FALSE(config.programs[0].synergic);
    EXPECT_FALSE(config.programs[1].available);
    EXPECT_EQ(config.programs[1].packageSystem, 2);

    // Slot numbers start at 1, so the slot given as number 2 is at index 1.
    const SimSlot& slot = config.slots[1];
    EXPECT_EQ(slot.program.number, 1);
    // The file names the program by number alone; its wire type and part number are filled into
    // the slot from the program list.
    EXPECT_EQ(slot.program.wireType, 3000);
    EXPECT_EQ(slot.program.partNumber, 9000001u);
    EXPECT_EQ(slot.wireSpeed, 333);
    EXPECT_EQ(slot.voltage, 222);
    EXPECT_EQ(slot.arcLength, 450);
    EXPECT_EQ(slot.arcControl, 560);
    // Entries under "fields" are keyed by the token number written as text and are read back by
    // that number. The value 49158 in the file is the word for on.
    EXPECT_EQ(slot.FieldValue(1669), kWordOn);
    EXPECT_EQ(slot.FieldValue(1591), 25);
    // The built-in slots had programs of the old list, whose numbers may not exist in a list of
    // two. Slots without an entry in the file therefore fall back to program 1, the one number
    // that a list with at least one program is sure to have.
    for (const SimSlot& other : config.slots) {
        EXPECT_EQ(other.program.number, 1) << "a slot kept a program of the replaced list";
    }

    EXPECT_STREQ(config.info.firmware_part, "FW-9");
    EXPECT_STREQ(config.info.program_library, "LIB-2");
    EXPECT_EQ(config.info.token_revision, 5u);
    // A null in the file means that the machine does not report the value, which is different from
    // leaving the member out.
    EXPECT_EQ(config.info.amps_class, KavenorMachineInfo::kNotAvailable);
    EXPECT_EQ(config.info.max_output_current, 350.0);
    // The entry count is taken as given and not derived from the parts listed: 40 here, with one
    // part in the array.
    EXPECT_EQ(config.parts.entry_count, 40u);
    EXPECT_EQ(config.parts.entries[0].part_number, 123456u);
    EXPECT_EQ(config.parts.entries[0].revision, 1091);
    EXPECT_EQ(config.parts.entries[1].part_number, 0u) << "built-in parts left behind";
}

// Samples a few values of different sections against a default config, to show that absent members
// change nothing.
TEST(SimScenario, AnEmptyObjectIsTheBuiltInScenario)
{
    SimConfig config;
    std::string error;
    ASSERT_TRUE(ParseScenario("{}", config, error)) << error;
    const SimConfig builtIn;
    EXPECT_EQ(config.programs.size(), builtIn.programs.size());
    EXPECT_EQ(config.slots[2].voltage, builtIn.slots[2].voltage);
    EXPECT_EQ(config.connectDelay, builtIn.connectDelay);
    EXPECT_TRUE(config.connected);
}

TEST(SimScenario, BadContentNamesTheMemberAndLeavesTheConfigAlone)
{
    // Builds a list of 33 parts, one over the limit of 32. The comma goes before each part but the
    // first, to keep the JSON valid so that the count is what gets refused.
    const std::string parts33 = [] {
        std::string s = R"({"partList": {"parts": [)";
        for (int i = 0; i < 33; ++i) s += std::string(i ? "," : "") + R"({"partNumber": 1, "type": 24})";
        return s + "]}}";
    }();
    struct Case {
        std::string text;
        // Looked for as a part of the message, so a case can pin the full wording or just the path
        // of the member. Paths index arrays from 0, while slot and program numbers start at 1: a
        // second entry for slot 3 is reported as slots[1]. The case with program 17 counts on the
        // built-in list being shorter than that, since it gives no programs of its own.
        const char* expected;
    } cases[] = {
        {"{\n\"metric\": true,\n\"activeSlot\": x\n}", "not valid JSON (line 3)"},
        {"[1, 2]", "expected an object"},
        {R"({"colour": 1})", "colour: unknown member"},
        {R"({"timings": {"statusPeriodMs": 0}})", "timings.statusPeriodMs"},
        {R"({"timings": {"connectDelay": 5}})", "timings.connectDelay: unknown member"},
        {R"({"timings": {"slotListMs": -1}})", "timings.slotListMs"},
        {R"({"metric": "yes"})", "metric: expected true or false"},
        {R"({"market": "UK"})", "market: \"UK\""},
        {R"({"activeSlot": 9})", "activeSlot"},
        {R"({"errorCode": 1.5})", "errorCode"},
        {R"({"programs": []})", "programs: expected an array of at least one program"},
        {R"({"programs": [{"processCode": 4360, "wireSize": 35, "gas": 100}]})", "programs[0].wireType: missing"},
        {R"({"programs": [{"processCode": 70000, "wireType": 1, "wireSize": 35, "gas": 100}]})",
         "programs[0].processCode"},
        {R"({"slots": [{"program": 1}]})", "slots[0].number: missing"},
        {R"({"slots": [{"number": 0}]})", "slots[0].number"},
        {R"({"slots": [{"number": 3}, {"number": 3}]})", "slots[1].number: slot 3 is given twice"},
        {R"({"slots": [{"number": 2, "program": 17}]})", "slots[0].program"},
        {R"({"slots": [{"number": 1, "fields": {"1669": 7}}]})", "slots[0].fields.1669: 7 is not a setting"},
        {R"({"slots": [{"number": 1, "fields": {"9999": 1}}]})", "slots[0].fields.9999: not a slot field token"},
        {R"({"machineInfo": {"firmwarePart": "0123456789012345678901234567890123"}})",
         "machineInfo.firmwarePart: longer than 31 characters"},
        {R"({"machineInfo": {"ampsClass": "400"}})", "machineInfo.ampsClass"},
        {parts33, "partList.parts: expected an array of at most 32 parts"},
        {R"({"partList": {"parts": [{"partNumber": 1, "kind": 24}]}})", "partList.parts[0].kind: unknown member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SimConfig config;
        // A value set by hand before the parse. It would be lost if a failed parse reset the
        // config to the built-in values, and the program count below would change if a list were
        // applied before the error was found.
        config.slots[0].voltage = 111;
        std::string error;
        EXPECT_FALSE(ParseScenario(c.text, config, error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(config.slots[0].voltage, 111);
        EXPECT_EQ(config.programs.size(), DefaultPrograms().size());
    }
}

// Gives each test a directory of its own under /tmp and removes it afterwards. Files made in it
// have to be listed for removal, because the directory can be deleted only when it is empty.
class ScenarioFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/am-sim-scenario.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override
    {
        // The files go first: rmdir fails on a directory that still has entries.
        for (const std::string& f : m_Files) std::remove(f.c_str());
        rmdir(m_Dir.c_str());
    }
    std::string File(const std::string& name, const std::string& text)
    {
        const std::string path = m_Dir + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before the path is handed to the reader.
        std::ofstream(path) << text;
        m_Files.push_back(path);
        return path;
    }

    std::string m_Dir;
    std::vector<std::string> m_Files;
};

TEST_F(ScenarioFileTest, ABadFileGivesOneErrorLineAndTheBuiltInScenario)
{
    // Not created, and so not listed for removal either.
    const std::string missing = m_Dir + "/missing.json";
    const std::string bad = File("bad.json", R"({"slots": [{"number": 12}]})");
    // Read whole, a FIFO would block the start-up until a writer came.
    const std::string fifo = m_Dir + "/fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Made without the File helper, so it is listed by hand; otherwise the directory would stay
    // behind.
    m_Files.push_back(fifo);
    // The size is 16 bytes up to the 6, then 1048576 spaces and the closing brace, 1048593 in all.
    // The content is valid JSON that selects slot 6, so reading it in spite of the limit would
    // show up as active slot 6 instead of 1.
    const std::string huge = File("huge.json", "{\"activeSlot\": 6" + std::string(1 << 20, ' ') + "}");
    for (const std::string& path : {missing, bad, fifo, huge}) {
        SCOPED_TRACE(path);
        // Only one capture of stderr may be open at a time, so each one is fetched before the next
        // begins.
        testing::internal::CaptureStderr();
        const SimConfig config = ScenarioConfig(path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("scenario file " + path + ": "), std::string::npos) << err;
        EXPECT_NE(err.find("built-in scenario"), std::string::npos) << err;
        // Counting line breaks catches both a second message and a message that spans several
        // lines.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(config.activeSlot, 1);
        EXPECT_EQ(config.programs.size(), DefaultPrograms().size());
    }
    // The loop checked what the four failures have in common. From here on each file is loaded
    // again for the reason specific to it.
    testing::internal::CaptureStderr();
    ScenarioConfig(missing);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
    testing::internal::CaptureStderr();
    ScenarioConfig(bad);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("slots[0].number"), std::string::npos);
    testing::internal::CaptureStderr();
    ScenarioConfig(fifo);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(fifo + ": the file is a FIFO, not a regular file."),
              std::string::npos);
    testing::internal::CaptureStderr();
    ScenarioConfig(huge);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(": the file is 1048593 bytes, over the limit of 1048576."),
              std::string::npos);

    const std::string good = File("good.json", R"({"activeSlot": 6})");
    // Counterpart to the failures: a readable file does take effect, so the built-in slot 1 seen
    // above comes from the fallback.
    EXPECT_EQ(ScenarioConfig(good).activeSlot, 6);
    EXPECT_EQ(ScenarioConfig("").activeSlot, 1);
}

// A power source with more programs than the daemon reads.
class ManyProgramsTest : public SimFixture {
protected:
    // The scenario is loaded into the config before connecting, because the tests expect the
    // connected machine to report its programs. A failed assertion here keeps the test bodies from
    // running.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(LoadScenarioFile(kScenarios + "/programs-320.json", config, error)) << error;
        Connect();
    }
};

// The count tells how many programs remain from the requested position, not how many fit into the
// list. From position 0 it is 320 while the records are checked up to index 299; a second call
// from position 300 gives the other 20, with program 320 at index 19.
TEST_F(ManyProgramsTest, ListHolds300OfItsRecordsAndCountsAll)
{
    ASSERT_EQ(config.programs.size(), 320u);
    KavenorMachineProgramList list;
    ASSERT_TRUE(sim->GetProgramList(list, 0));
    EXPECT_EQ(list.record_count, 320u);
    EXPECT_EQ(list.part_number[299], config.programs[299].partNumber);
    EXPECT_EQ(list.records[299].gas_code, config.programs[299].gas);
    ASSERT_TRUE(sim->GetProgramList(list, 300));
    EXPECT_EQ(list.record_count, 20u);
    EXPECT_EQ(list.part_number[19], config.programs[319].partNumber);
}

TEST_F(ManyProgramsTest, ProgramsPastTheFirst300AreStillCarriedAndSelectable)
{
    // Program 310 is at index 309. The scenario file is expected to give it to slot 2, which is
    // selected next so that the status record describes that slot.
    const SimProgramRecord& p310 = config.programs[309];
    ASSERT_EQ(SelectSlot(SlotId(2)).result, C::eActionResultDone);
    Run(1);
    S s = Status();
    EXPECT_EQ(s.int_values[S::kIntWireType], p310.wireType);
    EXPECT_EQ(s.int_values[S::kIntGas], p310.gas);
    EXPECT_EQ(s.real_values[S::kRealPresetWireSpeed], 410.5);

    const SimProgramRecord& p320 = config.programs[319];
    // Sends three of the five selection fields. The process code and option are left out, and the
    // number with its matching part number is enough for the selection to be accepted.
    const Outcome out = SlotList(List(SlotId(2), {Write(SimToken::kProgramNumber, 512, 320),
                                                  Write(SimToken::kPartHigh, 512, p320.partNumber >> 16),
                                                  Write(SimToken::kPartLow, 512, p320.partNumber & 0xFFFF)}));
    EXPECT_EQ(out.result, C::eActionResultData);
    Run(1);
    s = Status();
    // Slot 2 is still the active one, so loading a program into it also changes the status record.
    EXPECT_EQ(static_cast<uint16_t>(s.real_values[S::kRealWireSize] * 1000), p320.wireSize);
    EXPECT_EQ(s.int_values[S::kIntGas], p320.gas);
}

}  // namespace
