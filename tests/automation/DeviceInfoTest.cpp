// The device-information file: contents, member order, and rewriting only
// when the machine-summary counter moves. Written into a scratch directory.

#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "automation/AutomationShim.h"
#include "tests/util/ScratchDir.h"
#include "util/ProcessGlobals.h"
#include "util/SelfTest.h"

namespace {

using namespace KavenorApi;
using Parts = KavenorMachinePartList;
using Members = std::vector<std::pair<std::string, std::string>>;

// The file tests build a Scenario, which holds a scratch directory, a SummaryMachine with fixed
// data and a logger that prints into a string. Write() runs the shim's writer on these and returns
// what went to standard output; Read() parses the written file into ordered name/value lists that
// can be compared whole. The counter in `built` lives in the Scenario, so consecutive writes of
// one test share it. The logger and the fault state are process-wide, so the Scenario sets them up
// when it is made and resets them when it goes.
constexpr const char* kGoodBootcmdCommand =
    "printf '%s\\n' 'bootcmd=if run loadscript; then source ${loadaddr};fi;'";

// Answers the writer's queries from public members, so a test changes a field and the next Write()
// sees it. The three flags make one query fail at a time.
class SummaryMachine : public KavenorMachineTrellanDas {
public:
    // Builds a complete summary: four parts of four types and six summary values. The cases of the
    // last test start from this state and take something away.
    SummaryMachine() : KavenorMachineTrellanDas(eSystemMonitorAutomation, true, 1, SimConfig(), RealClock())
    {
        std::strcpy(info.firmware_part, "S30800-7");
        std::strcpy(info.program_set, "PSET-4.2");
        std::strcpy(info.program_library, "PLIB-12.0.3");
        info.token_revision = 17;
        // Written as a JSON number, so the test reads it back as "400", while 450.5 keeps its
        // fraction.
        info.amps_class = 400.0;
        info.max_output_current = 450.5;
        AddPart(4812301, 0x0443, Parts::kPartTypeWeldControl);
        AddPart(4812455, 0x0040, Parts::kPartTypeWireFeeder);
        AddPart(4812560, 0x0021, Parts::kPartTypeUserInterface);
        AddPart(4812677, 0x0062, Parts::kPartTypeCoprocessor);
        // Differs from the 0 that Scenario::built starts with, so the first Write() finds
        // something new.
        update_counters[eDataKindSummary] = 1;
    }
    void AddPart(uint32_t number, uint16_t revision, uint16_t type)
    {
        // Appends at the current count. A case that needs its own list first assigns an empty
        // Parts() and then adds.
        parts.entries[parts.entry_count++] = {number, revision, type};
    }
    // Changing info alone leaves the counter as it is, so a test that expects a rewrite has to
    // call this too.
    void NewSummary() { ++update_counters[eDataKindSummary]; }

    bool IsDataValid(DataKindEnum kind) override { return kind == eDataKindSummary && summaryValid; }
    bool GetMachineInfo(KavenorMachineInfo& out, unsigned int page, bool) override
    {
        // Only page 1 exists here. On failure `out` stays untouched, so the writer must go by the
        // return value.
        if (!infoAvailable || page != 1) return false;
        out = info;
        return true;
    }
    bool GetPartList(Parts& out, bool) override
    {
        if (!partsAvailable) return false;
        out = parts;
        return true;
    }

    KavenorMachineInfo info;
    Parts parts;
    bool summaryValid = true;
    bool infoAvailable = true;
    bool partsAvailable = true;
};

// Member names and values of a JSON object, in file order.
Members MembersOf(const cJSON* object)
{
    Members members;
    // A null object gives an empty list, so a missing object looks like an empty one here. The
    // check on the root list is what tells them apart. cJSON links members in file order, which
    // keeps the order testable.
    for (const cJSON* item = object ? object->child : nullptr; item; item = item->next) {
        std::string value;
        if (cJSON_IsString(item)) {
            value = item->valuestring;
        } else if (cJSON_IsNumber(item)) {
            std::ostringstream text;
            // The stream's default format drops trailing zeros: 400.0 becomes "400", 450.5 stays
            // "450.5".
            text << item->valuedouble;
            value = text.str();
        } else if (cJSON_IsObject(item)) {
            // A nested object is reduced to its member count, such as "{6}", and "{0}" means that
            // it was written but is empty.
            value = "{" + std::to_string(cJSON_GetArraySize(item)) + "}";
        }
        // The key is set for members of an object. Array elements have none, so this function must
        // be given objects only.
        members.emplace_back(item->string, value);
    }
    return members;
}

// A scratch directory with firmware.info, a machine with a full summary, a
// self test that passed and a logger whose lines the test can read.
class Scenario {
public:
    Scenario()
    {
        // The sink keeps a reference to m_Log, so the logger must be gone before m_Log is
        // destroyed; the destructor sees to that.
        g_Logger = std::make_shared<spdlog::logger>("Automation",
                                                     std::make_shared<spdlog::sinks::ostream_sink_mt>(m_Log));
        // Level and text only, without a time, so that log lines can be compared exactly.
        g_Logger->set_pattern("%l %v");
        ClearFaults();
        // The scratch directory plays the SD card and the command prints a bootcmd line; together
        // they make all three checks pass.
        AutomationModuleFaults::RunBIST(dir.Path(), kGoodBootcmdCommand);
        // Firmware and UbootVersion are the two whose values appear in the output. CarrierBoot
        // does not, yet leaving it out causes a warning.
        dir.Write("firmware.info",
                  R"({"Firmware":"2.4.1","CarrierApp":"1.7","CarrierBoot":"1.2","UbootVersion":"2020.04-k3"})");
    }
    ~Scenario()
    {
        g_Logger.reset();
        ClearFaults();
    }

    // One call of the writer; returns what it printed.
    std::string Write()
    {
        // GoogleTest allows one stdout capture at a time, so it has to be closed again by
        // GetCapturedStdout() before the next Write().
        testing::internal::CaptureStdout();
        AutomationShim::WriteDeviceInfoFile(machine, output, dir.File("firmware.info"), built);
        return testing::internal::GetCapturedStdout();
    }
    // The written file's objects, in file order.
    struct File {
        Members root, firmwares, summary, bist;
    };
    File Read() const
    {
        File file;
        cJSON* tree = cJSON_Parse(ScratchDir::Read(output).c_str());
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A null tree
        // is harmless below: the cJSON lookups return null and the lists stay empty.
        EXPECT_NE(tree, nullptr) << "unparsable " << output;
        file.root = MembersOf(tree);
        file.firmwares = MembersOf(cJSON_GetObjectItemCaseSensitive(tree, "AutoTrellanWeldFirmwares"));
        file.summary = MembersOf(cJSON_GetObjectItemCaseSensitive(tree, "AutoTrellanWeldSystemSummary"));
        file.bist = MembersOf(cJSON_GetObjectItemCaseSensitive(tree, "AutoTrellanWeld_Brx_BIST"));
        // MembersOf() has copied all texts into strings, so nothing in `file` points into the
        // tree.
        cJSON_Delete(tree);
        return file;
    }
    std::string Log() const { return m_Log.str(); }

    // Declared before `output`, whose initializer calls dir.File().
    ScratchDir dir;
    std::string output = dir.File("auto_tl_info.json");
    SummaryMachine machine;
    uint32_t built = 0;

private:
    std::ostringstream m_Log;
};

using File = Scenario::File;
using Member = std::pair<std::string, std::string>;

// The blanks at the end of the names are part of the file's text and are compared too.
const Members kAllPass = {{"InternalFaultCheck ", "Pass"}, {"SDCardCheck ", "Pass"}, {"EnvironmentCheck ", "Pass"}};

TEST(DeviceInfo, WritesSummaryFirmwaresAndSelfTestInOrder)
{
    Scenario t;
    const std::string out = t.Write();
    EXPECT_NE(out.find("Automation: Update Auto TL Information file - Counter: 1\n"), std::string::npos) << out;

    const File file = t.Read();
    // The six firmware members are four part numbers and two versions.
    EXPECT_EQ(file.root, (Members{{"AutoTrellanWeldFirmwares", "{6}"},
                                  {"AutoTrellanWeldSystemSummary", "{6}"},
                                  {"AutoTrellanWeld_Brx_BIST", "{3}"}}));
    EXPECT_EQ(file.firmwares, (Members{{"WeldControlPN", "4812301AB3"},
                                       {"WireFeederPN", "4812455B"},
                                       {"UIMeterPN", "4812560A1"},
                                       {"BRX_CoProcessorPN", "4812677C2"},
                                       {"BRX_SOMAppVer", "2.4.1"},
                                       {"BRX_SOMUbootVer", "2020.04-k3"}}));
    EXPECT_EQ(file.summary, (Members{{"FirmwarePart ", "S30800-7"},
                                     {"ProgramSet ", "PSET-4.2"},
                                     {"ProgramLibrary ", "PLIB-12.0.3"},
                                     {"TokenRevision", "17"},
                                     {"AmpsClass", "400"},
                                     {"MaxOutCurrent(Amps)", "450.5"}}));
    EXPECT_EQ(file.bist, kAllPass);
    EXPECT_EQ(t.Log(), "") << "every version was found";
}

TEST(DeviceInfo, RewritesOnlyWhenTheSummaryCounterMoves)
{
    Scenario t;
    t.machine.summaryValid = false;
    EXPECT_EQ(t.Write(), "") << "summary never valid";
    EXPECT_FALSE(std::filesystem::exists(t.output));

    // The refused call must not have stored the counter, or this write would be skipped as already
    // done.
    t.machine.summaryValid = true;
    t.Write();
    ASSERT_TRUE(std::filesystem::exists(t.output));
    // A marker instead of the real contents: a rewrite with equal data would otherwise go
    // unnoticed.
    t.dir.Write("auto_tl_info.json", "left alone");
    EXPECT_EQ(t.Write(), "") << "same counter";
    EXPECT_EQ(ScratchDir::Read(t.output), "left alone");

    // The counter goes from 1 to 2 while `built` still stands for 1.
    t.machine.NewSummary();
    t.machine.info.token_revision = 18;
    EXPECT_NE(t.Write().find("Automation: Update Auto TL Information file - Counter: 2\n"), std::string::npos);
    ASSERT_EQ(t.Read().summary.size(), 6u);
    EXPECT_EQ(t.Read().summary[3], (Member{"TokenRevision", "18"}));
}

// Bits 10 to 14 give the first letter, bits 5 to 9 the second and bits 0 to 4 the number. For
// 0x0443 these are 1, 2 and 3, hence "AB3". A first letter of index 0 and a number of 0 are left
// out, while a second letter of index 0 shows as "-".
TEST(DeviceInfoPartNumber, RevisionLettersAndNumber)
{
    const struct {
        uint16_t revision;
        const char* text;
    } cases[] = {
        {0x0443, "123456AB3"},  // letter, letter, number
        {0x0000, "123456-"},    // the second letter is always written
        {0x002C, "123456A12"},
        {0x8020, "123456A"},  // bit 15 unused
        {0x7FFF, "1234560031"},  // indices 25..31 are zeros
    };
    for (const auto& c : cases) {
        // Shows the revision in decimal, so 0x0443 appears as 1091.
        SCOPED_TRACE(c.revision);
        EXPECT_EQ(AutomationShim::PartNumberText(123456, c.revision), c.text);
    }
}

TEST(DeviceInfo, MissingOrPartialDataStillWritesTheFile)
{
    struct Case {
        const char* name;
        std::function<void(Scenario&)> prepare;
        // An ASSERT inside such a lambda ends only the lambda; the loop goes on with the next
        // case.
        std::function<void(const File&, const std::string& out, const std::string& log)> check;
    };
    const Case cases[] = {
        {"no machine summary",
         [](Scenario& t) { t.machine.infoAvailable = false; },
         [](const File& f, const std::string& out, const std::string&) {
             EXPECT_NE(out.find("Automation: Valid machine summary info from KMT not available!"), std::string::npos);
             EXPECT_EQ(f.root[1], (Member{"AutoTrellanWeldSystemSummary", "{0}"}));
             EXPECT_EQ(f.firmwares.size(), 6u);
         }},
        {"no part list: empty firmwares, firmware.info not read",
         [](Scenario& t) {
             t.machine.partsAvailable = false;
             // An empty object would cause a warning for the missing CarrierBoot if it were read,
             // so the empty log shows that the file was left alone.
             t.dir.Write("firmware.info", "{}");
         },
         [](const File& f, const std::string& out, const std::string& log) {
             EXPECT_NE(out.find("Automation: Valid parts list info (firmware info) from KMT not available!"),
                       std::string::npos);
             EXPECT_EQ(f.root[0], (Member{"AutoTrellanWeldFirmwares", "{0}"}));
             EXPECT_EQ(log, "");
         }},
        {"entry count 40: only the first 32 entries are scanned",
         [](Scenario& t) {
             t.machine.parts = Parts();
             // The last of the 32 slots. The count of 40 must not lead past it, and the zeroed
             // slots before it add no members.
             t.machine.parts.entries[31] = {777, 0x0020, Parts::kPartTypeWireFeeder};
             t.machine.parts.entry_count = 40;
         },
         [](const File& f, const std::string&, const std::string&) {
             EXPECT_EQ(f.firmwares, (Members{{"WireFeederPN", "777A"},
                                             {"BRX_SOMAppVer", "2.4.1"},
                                             {"BRX_SOMUbootVer", "2020.04-k3"}}));
         }},
        {"first entry of a type has part number 0",
         [](Scenario& t) {
             t.machine.parts = Parts();
             t.machine.AddPart(0, 0x0020, Parts::kPartTypeWeldControl);
             // The entry with number 0 is passed over, and this one, the first with a real number,
             // wins over 556: 0x0040 gives "555B".
             t.machine.AddPart(555, 0x0040, Parts::kPartTypeWeldControl);
             t.machine.AddPart(556, 0x0060, Parts::kPartTypeWeldControl);
         },
         [](const File& f, const std::string&, const std::string&) {
             ASSERT_FALSE(f.firmwares.empty());
             EXPECT_EQ(f.firmwares[0], (Member{"WeldControlPN", "555B"}));
         }},
        {"entry count 0: versions only",
         [](Scenario& t) { t.machine.parts.entry_count = 0; },
         [](const File& f, const std::string&, const std::string&) {
             // An empty list that was delivered still gets the versions, unlike a list that could
             // not be had.
             EXPECT_EQ(f.firmwares, (Members{{"BRX_SOMAppVer", "2.4.1"}, {"BRX_SOMUbootVer", "2020.04-k3"}}));
         }},
        {"amps class not available",
         [](Scenario& t) { t.machine.info.amps_class = KavenorMachineInfo::kNotAvailable; },
         [](const File& f, const std::string&, const std::string&) {
             // The member is left out rather than written as 0, so the last value moves up to
             // index 4.
             ASSERT_EQ(f.summary.size(), 5u);
             EXPECT_EQ(f.summary[4], (Member{"MaxOutCurrent(Amps)", "450.5"}));
         }},
        {"texts that fill their whole field",
         [](Scenario& t) { std::memset(t.machine.info.firmware_part, 'F', KavenorMachineInfo::kTextSize); },
         [](const File& f, const std::string&, const std::string&) {
             ASSERT_FALSE(f.summary.empty());
             // The field has no terminating zero here, so the text must be cut at the field size.
             EXPECT_EQ(f.summary[0].second, std::string(KavenorMachineInfo::kTextSize, 'F'));
         }},
        {"self test not run",
         [](Scenario&) { ClearFaults(); },
         [](const File& f, const std::string&, const std::string&) {
             // Cleared results read as "Fail": a self test that never ran must not look passed.
             EXPECT_EQ(f.bist,
                       (Members{{"InternalFaultCheck ", "Fail"}, {"SDCardCheck ", "Fail"}, {"EnvironmentCheck ", "Fail"}}));
         }},
        {"self test with an SD card fault",
         [](Scenario& t) { AutomationModuleFaults::RunBIST(t.dir.File("no-card"), kGoodBootcmdCommand); },
         [](const File& f, const std::string&, const std::string&) {
             // The missing directory also fails InternalFaultCheck, while the environment check
             // still passes on its good command.
             EXPECT_EQ(f.bist,
                       (Members{{"InternalFaultCheck ", "Fail"}, {"SDCardCheck ", "Fail"}, {"EnvironmentCheck ", "Pass"}}));
         }},
        {"firmware.info missing",
         [](Scenario& t) { std::filesystem::remove(t.dir.File("firmware.info")); },
         [](const File& f, const std::string&, const std::string& log) {
             // Both versions stay as empty members behind the four part numbers, so the layout
             // does not change.
             ASSERT_EQ(f.firmwares.size(), 6u);
             EXPECT_EQ(f.firmwares[4], (Member{"BRX_SOMAppVer", ""}));
             EXPECT_EQ(f.firmwares[5], (Member{"BRX_SOMUbootVer", ""}));
             EXPECT_EQ(log, "");
         }},
        {"firmware.info unparsable",
         [](Scenario& t) { t.dir.Write("firmware.info", "{\"Firmware\":"); },
         [](const File& f, const std::string&, const std::string& log) {
             ASSERT_EQ(f.firmwares.size(), 6u);
             EXPECT_EQ(f.firmwares[4].second, "");
             EXPECT_EQ(log, "");
         }},
        {"firmware.info a directory",
         [](Scenario& t) {
             // The file has to go first, since a directory cannot be created under a name in use.
             std::filesystem::remove(t.dir.File("firmware.info"));
             std::filesystem::create_directory(t.dir.File("firmware.info"));
         },
         [](const File& f, const std::string& out, const std::string& log) {
             ASSERT_EQ(f.firmwares.size(), 6u);
             EXPECT_EQ(f.firmwares[4].second, "");
             EXPECT_EQ(f.firmwares[5].second, "");
             // The rest of the scratch directory's name varies, so the text is checked in two
             // pieces, before and after it.
             const std::string line = "KM::AutomationShim - firmware versions not read: /tmp/am-test-";
             const std::string reason = "/firmware.info is a directory, not a regular file\n";
             EXPECT_NE(out.find("Automation: " + line), std::string::npos) << out;
             EXPECT_NE(out.find(reason), std::string::npos) << out;
             // 8 is the length of "warning " from the logger's pattern.
             EXPECT_EQ(log.substr(0, 8 + line.size()), "warning " + line) << log;
             // The minimum keeps the start position from wrapping around when the log is shorter
             // than the expected end.
             EXPECT_EQ(log.substr(log.size() - std::min(log.size(), reason.size())), reason) << log;
         }},
        {"firmware.info without CarrierBoot, with a number for UbootVersion",
         [](Scenario& t) {
             t.dir.Write("firmware.info", R"({"Firmware":"2.5.0","CarrierApp":"1.7","UbootVersion":2020})");
         },
         [](const File& f, const std::string&, const std::string& log) {
             ASSERT_EQ(f.firmwares.size(), 6u);
             EXPECT_EQ(f.firmwares[4].second, "2.5.0");
             EXPECT_EQ(f.firmwares[5].second, "");
             // One warning for the missing CarrierBoot and one for UbootVersion, whose number is
             // not turned into text.
             EXPECT_EQ(log,
                       "warning KM::AutomationShim - Co Processor App version not found\n"
                       "warning KM::AutomationShim - U-Boot version not found\n");
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Scenario for each case starts `built` at 0 again, so each case really writes.
        Scenario t;
        c.prepare(t);
        const std::string out = t.Write();
        ASSERT_TRUE(std::filesystem::exists(t.output));
        c.check(t.Read(), out, t.Log());
    }
}

}  // namespace
