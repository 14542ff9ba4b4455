// Program library: the robot-side tables built from the machine's program
// list, the lookups, the slot fields of a program selection and the files.

#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "automation/PSPrograms.h"
#include "containers/AutomationData.h"
#include "tests/util/ScratchDir.h"
#include "util/ProcessGlobals.h"

namespace {

using KavenorApi::KavenorMachineProgramList;
using Kavenor::PSCommandItem;
using Field = KavenorApi::KavenorMachineSlot::FieldStruct;

// Records carry availability as one of these two codes; the built entries and the JSON files show
// it as 1 for 49157 and 0 for 49158.
constexpr uint16_t kAvailable = 49157;
constexpr uint16_t kUnavailable = 49158;

// The first five values must be given, while the rest have defaults, so a short list such as
// {4999, 49284, 100, 35, 1020} is an available program with amp limit 300 and part number 0.
struct Program {
    uint16_t process, mode, wireType, wireSize, gas;
    uint16_t ampLimit = 300;
    uint16_t packageSystem = 0;
    uint16_t availability = kAvailable;
    uint32_t partNumber = 0;
};

// Appends one program to the list. Its position matters later, because the tests expect a program
// number equal to position plus one. The caller must leave room in the list.
void Add(KavenorMachineProgramList& list, const Program& p)
{
    // The count before the increment is the position of the new record, and the same index ties
    // the record to its part number in the parallel array.
    const uint32_t i = list.record_count++;
    list.records[i] = {p.process, p.mode, p.wireType, p.wireSize, p.gas, p.ampLimit, p.packageSystem, p.availability};
    list.part_number[i] = p.partNumber;
}

// Builds command items from key and value pairs, keeping the given order and any duplicates. The
// rejection cases depend on that, as they pass lists with swapped or repeated keys.
std::vector<PSCommandItem> Items(std::vector<std::pair<uint32_t, int32_t>> keyed)
{
    std::vector<PSCommandItem> items;
    for (const auto& [key, value] : keyed) items.push_back({"", key, value, true});
    return items;
}
// A well-formed selection: exactly four items with keys 0 to 3 in ascending order. The values are
// robot-side indices, not machine codes, so (0, 0, 1, 2) means process 0, wire type 0, wire size 1
// and gas 2.
std::vector<PSCommandItem> Selection(int32_t proc, int32_t wt, int32_t ws, int32_t gt)
{
    return Items({{0, proc}, {1, wt}, {2, ws}, {3, gt}});
}

// The file as compact JSON text, "" when it is missing or does not parse.
std::string Compact(const std::string& path)
{
    // Parsing and printing again drops the whitespace, so the expected text does not depend on how
    // the file is indented. Member order is kept and is therefore part of the comparison.
    cJSON* tree = cJSON_Parse(ScratchDir::Read(path).c_str());
    if (!tree) return "";
    char* text = cJSON_PrintUnformatted(tree);
    std::string out = text;
    // The text came from the cJSON allocator, so it goes back through cJSON_free. It is copied
    // into out first.
    cJSON_free(text);
    cJSON_Delete(tree);
    return out;
}

// Member name of the file's object, compact.
std::string Member(const std::string& path, const char* name)
{
    // A file that does not parse gives a null tree. cJSON accepts null in both the member lookup
    // and the delete, so the result is then an empty string.
    cJSON* tree = cJSON_Parse(ScratchDir::Read(path).c_str());
    std::string out;
    if (const cJSON* item = cJSON_GetObjectItemCaseSensitive(tree, name)) {
        char* text = cJSON_PrintUnformatted(item);
        out = text;
        cJSON_free(text);
    }
    cJSON_Delete(tree);
    return out;
}

// Gives each test a scratch directory, a list of seven records and a library that has not been
// initialised. Tests may change the list first, but must call InitHere before they look up
// programs or read files.
class PSProgramsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Units and verbosity are process-wide, so they are set here and put back in TearDown; a
        // test that changes them would otherwise affect the ones after it.
        AutomationData::gMetricUnits = false;
        g_VerbosityLevel = 0;
        // Positions 0..6: Tesmar, an unavailable Orlind, an unknown process,
        // a pulse record with an unknown mode, Nembrol, an unknown gas, and a
        // second Tesmar with the same four indices as position 0.
        Add(programs, {4360, 49284, 100, 35, 1020, 300, 1, kAvailable, 0x00012345});
        Add(programs, {4367, 0, 21040, 47, 100, 250, 2, kUnavailable, 0xABCD0001});
        Add(programs, {4999, 49284, 100, 35, 1020});
        Add(programs, {4360, 12345, 100, 35, 1020});
        Add(programs, {4370, 7, 6107, 93, 1035, 400, 32768, kAvailable, 0x00020003});
        Add(programs, {4360, 49284, 100, 35, 9999});
        Add(programs, {4360, 49284, 100, 35, 1020, 310, 1, kAvailable, 0x00056789});
    }
    void TearDown() override
    {
        AutomationData::gMetricUnits = false;
        g_VerbosityLevel = 0;
    }
    std::string LibDir() const { return scratch.Path() + "/Kavenor/"; }
    std::string WebDir() const { return scratch.Path() + "/www/"; }
    // Builds the map and writes the files from the current list. It can be called again after the
    // list changes. Only the library directory is made here; the web directory is left to Init,
    // which one of the tests checks.
    void InitHere()
    {
        std::filesystem::create_directories(LibDir());
        library.Init(programs, LibDir(), WebDir());
    }

    ScratchDir scratch;
    KavenorMachineProgramList programs;
    PSPrograms library;
};

// The code lookups work on a library that was never initialised. The position of a code in its
// table is its index, and an unknown code gives the table size: 5 for processes, 9 for wire types
// and sizes, 19 for gases.
TEST(PSProgramsLookupTest, CodesToRobotIndices)
{
    const PSPrograms library;
    // The mode decides the index only for 4642: 49284 gives 0, 49493 gives 2 and mode 0 gives the
    // not-found value 5. 4659 gives 1 with either mode. 4360 is a code used in list records, not
    // an API code, so it is not found here.
    const struct {
        uint16_t api, mode, expected;
    } kProcesses[] = {
        {4642, 49284, 0}, {4659, 0, 1},   {4659, 49493, 1}, {4642, 49493, 2}, {4645, 1, 3},
        {4663, 0, 4},     {4642, 0, 5},   {4360, 49284, 5}, {0, 0, 5},
    };
    for (const auto& c : kProcesses) {
        SCOPED_TRACE(testing::Message() << c.api << "/" << c.mode);
        EXPECT_EQ(library.GetProcessIndex(c.api, c.mode), c.expected);
    }

    const uint16_t kWireTypes[] = {100, 6000, 3000, 21040, 21060, 21600, 10400, 10700, 6107};
    const uint16_t kWireSizes[] = {30, 35, 40, 45, 47, 52, 62, 78, 93};
    const uint16_t kGases[] = {100, 1005, 1020, 1045, 1070,  1095,  1120,  120,  2005, 2020,
                               110, 3370, 3245, 3120, 10200, 10030, 10400, 1085, 1035};
    for (uint16_t i = 0; i < 9; ++i) {
        EXPECT_EQ(library.GetWireTypeIndex(kWireTypes[i]), i);
        EXPECT_EQ(library.GetWireSizeIndex(kWireSizes[i]), i);
    }
    for (uint16_t i = 0; i < 19; ++i) EXPECT_EQ(library.GetGasTypeIndex(kGases[i]), i);

    EXPECT_EQ(library.GetGasTypeIndex(2005), 8);
    EXPECT_EQ(library.GetWireSizeIndex(47), 4);
    EXPECT_EQ(library.GetGasTypeIndex(9999), 19);
    EXPECT_EQ(library.GetWireTypeIndex(0), 9);
    // 36 lies between the known sizes 35 and 40, which shows that the lookup wants an exact match
    // and does not round to the nearest size.
    EXPECT_EQ(library.GetWireSizeIndex(36), 9);
}

TEST_F(PSProgramsTest, BuildsTheProgramMapFromTheList)
{
    InitHere();
    // Of the seven records, positions 2, 3 and 5 have a code that cannot be translated, and
    // position 6 has the same key as position 0, which leaves three entries.
    EXPECT_EQ(library.ProgramCount(), 3u);

    const ProgramEntry* tesmar = library.FindProgram(PSPrograms::ProgramKey(0, 0, 1, 2));
    ASSERT_NE(tesmar, nullptr);
    // The part number 0x00012345 is split into the high half 0x0001 and the low half 0x2345, and
    // the record code 4360 becomes the API code 4642. The amp limit 300 shows that position 0 won,
    // as position 6 has 310.
    EXPECT_EQ(*tesmar, (ProgramEntry{1, 0x0001, 0x2345, 4642, 300, 1, 1})) << "the lower position keeps the key";

    const ProgramEntry* orlind = library.FindProgram(PSPrograms::ProgramKey(1, 3, 4, 0));
    ASSERT_NE(orlind, nullptr);
    // An unavailable program still gets an entry, with its last field 0. Refusing it is left to
    // PopulateSlotRequest.
    EXPECT_EQ(*orlind, (ProgramEntry{2, 0xABCD, 0x0001, 4659, 250, 2, 0}));

    const ProgramEntry* nembrol = library.FindProgram(PSPrograms::ProgramKey(4, 8, 8, 18));
    ASSERT_NE(nembrol, nullptr);
    // Position 4 gives program number 5 although positions 2 and 3 were left out: numbers follow
    // the place in the list, not the count of accepted programs.
    EXPECT_EQ(*nembrol, (ProgramEntry{5, 0x0002, 0x0003, 4663, 400, 32768, 1}));

    // A new list replaces the old map.
    programs = KavenorMachineProgramList();
    Add(programs, {4361, 0, 100, 30, 100});
    InitHere();
    EXPECT_EQ(library.ProgramCount(), 1u);
    EXPECT_EQ(library.FindProgram(PSPrograms::ProgramKey(0, 0, 1, 2)), nullptr);
    EXPECT_NE(library.FindProgram(PSPrograms::ProgramKey(3, 0, 0, 0)), nullptr);
}

// Checks how record codes turn into process indices and API codes. All cases share wire 6000, size
// 45 and gas 2020, so their keys differ only in the process and each accepted row gets its own
// entry.
TEST_F(PSProgramsTest, EveryProcessOfTheList)
{
    programs = KavenorMachineProgramList();
    const struct {
        uint16_t recordCode, mode;
        int expectedIndex;  // -1: left out
        uint16_t apiCode;
    } kCases[] = {
        {4360, 49284, 0, 4642}, {4367, 3, 1, 4659},  {4360, 49493, 2, 4642}, {4361, 0, 3, 4645},
        {4370, 9, 4, 4663},     {4360, 0, -1, 0},    {4642, 49284, -1, 0},   {0, 0, -1, 0},
    };
    for (const auto& c : kCases) Add(programs, {c.recordCode, c.mode, 6000, 45, 2020});
    InitHere();
    EXPECT_EQ(library.ProgramCount(), 5u);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        if (c.expectedIndex < 0) continue;
        SCOPED_TRACE(testing::Message() << c.recordCode << "/" << c.mode);
        const ProgramEntry* entry = library.FindProgram(PSPrograms::ProgramKey(c.expectedIndex, 1, 3, 9));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->api_process_code, c.apiCode);
        EXPECT_EQ(entry->program_number, i + 1);
    }
}

TEST_F(PSProgramsTest, OnlyTheFirst300PositionsCount)
{
    programs = KavenorMachineProgramList();
    const uint16_t kRecordCodes[] = {4360, 4367, 4361, 4370};
    const uint16_t kWireTypes[] = {100, 6000, 3000, 21040, 21060, 21600, 10400, 10700, 6107};
    const uint16_t kGases[] = {100, 1005, 1020, 1045, 1070, 1095, 1120, 120, 2005};
    // Four processes times nine wire types make 36 combinations per gas, so 300 positions need
    // nine gases and no key repeats. A repeated key would lower the program count and hide a wrong
    // limit.
    for (std::size_t i = 0; i < PSPrograms::kMaxPrograms; ++i) {
        Add(programs, {kRecordCodes[i % 4], 49284, kWireTypes[(i / 4) % 9], 35, kGases[i / 36]});
    }
    // The count now claims 50 positions that were never filled. Init has to stop at 300, while its
    // message still prints the raw 350.
    programs.record_count = 350;  // more than the list holds

    testing::internal::CaptureStdout();
    InitHere();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Automation: PSPrograms - File Opened. Prog count: 350\n"), std::string::npos);
    EXPECT_EQ(library.ProgramCount(), 300u);
    // Position 299 traced: 299 % 4 = 3 gives process 4, (299 / 4) % 9 = 2 gives wire type 2, size
    // 35 gives 1, and 299 / 36 = 8 gives gas 8.
    const ProgramEntry* last = library.FindProgram(PSPrograms::ProgramKey(4, 2, 1, 8));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->program_number, 300);

    cJSON* debug = cJSON_Parse(ScratchDir::Read(LibDir() + "programs_lib_debug.json").c_str());
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(debug, "Programs")), 300);
    cJSON_Delete(debug);
}

TEST_F(PSProgramsTest, LibraryFileContent)
{
    testing::internal::CaptureStdout();
    InitHere();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Automation: PSPrograms - Init.\n"), std::string::npos);
    EXPECT_NE(out.find("Automation: PSPrograms - File Opened. Prog count: 7\n"), std::string::npos);
    EXPECT_NE(out.find("Automation: PSPrograms - File Closed.\n"), std::string::npos);

    // The library file lists available programs only, so the Orlind at position 1 is absent. It is
    // written from the list rather than the map: the second Tesmar appears with its amp limit 310
    // although the map dropped it.
    EXPECT_EQ(Compact(LibDir() + "programs_lib.json"),
              R"j({"Processes":["Tesmar","Orlind","Quaven","Lusket","Nembrol"],)j"
              R"j("WireTypes":["Steel ER70S","Metal Core","Flux Core EXXT","Aluminum 4XXX","Aluminum 4943",)j"
              R"j("Aluminum 5XXX","Stainless Steel ER3XX","Stainless Steel ER4XX","Metal Core E70C"],)j"
              R"j("Units":"English",)j"
              R"j("WireSizes":["0.030In","0.035In","0.040In","0.045In","3/64In","0.052In","0.062 (1/16)In",)j"
              R"j("0.078 (5/64)In","0.093 (3/32)In"],)j"
              R"j("WireSizes_Inch":["0.030","0.035","0.040","0.045","3/64","0.052","0.062 (1/16)","0.078 (5/64)",)j"
              R"j("0.093 (3/32)"],)j"
              R"j("WireSizes_mm":["0.8","0.9","1.0","1.2","1.2","1.4","1.6","2.0","2.4"],)j"
              R"j("GasTypes":["100% Ar","98% Ar / 2% CO2","95% Ar / 5% CO2","90% Ar / 10% CO2","85% Ar / 15% CO2",)j"
              R"j("80% Ar / 20% CO2","75% Ar / 25% CO2","100% CO2","98% Ar / 2% O2","95% Ar / 5% O2","100% He",)j"
              R"j("75% He / 25% Ar","50% He / 50% Ar","25% He / 75% Ar","81% Ar / 18% He / 1% CO2",)j"
              R"j("66% Ar / 33% He / 1% CO2","90% He / 7.5% Ar / 2.5% CO2","82% Ar / 18% CO2","92% Ar / 8% CO2"],)j"
              R"j("PackageSystems":{"AllSystems":0,"AdvancedPrestanSystem":1,"PushPullSystem":2,"NoSystem":32768},)j"
              R"j("Programs":[)j"
              R"j({"PROC":0,"WT":0,"WS":1,"GT":2,"AmpLimit":300,"PackageSystem":1,"ProgramAvailable":1},)j"
              R"j({"PROC":4,"WT":8,"WS":8,"GT":18,"AmpLimit":400,"PackageSystem":32768,"ProgramAvailable":1},)j"
              R"j({"PROC":0,"WT":0,"WS":1,"GT":2,"AmpLimit":310,"PackageSystem":1,"ProgramAvailable":1}]})j");
}

TEST_F(PSProgramsTest, DebugFileContent)
{
    InitHere();
    // The debug file also lists unavailable programs, and TL_ProgramID is the zero-based position.
    // ATL_KEY matches the low 16 bits of the map key, gas times 256 plus process: Nembrol gives 18
    // * 256 + 4 = 4612. TL_PartNo is the low half of the part number, so 0x2345 appears as 9029.
    EXPECT_EQ(Compact(LibDir() + "programs_lib_debug.json"),
              R"j({"Programs":[)j"
              R"j({"PROC":0,"WT":0,"WS":1,"GT":2,"ProgramString":"Tesmar, Steel ER70S, 0.035, 95% Ar / 5% CO2",)j"
              R"j("ProgramAvailable":1,"AmpLimit":300,"PackageSystem":1,"ATL_KEY":512,"TL_ProgramID":0,)j"
              R"j("TL_PROC":4642,"TL_WT":100,"TL_WS":35,"TL_GT":1020,"TL_PartNo":9029},)j"
              R"j({"PROC":1,"WT":3,"WS":4,"GT":0,"ProgramString":"Orlind, Aluminum 4XXX, 3/64, 100% Ar",)j"
              R"j("ProgramAvailable":0,"AmpLimit":250,"PackageSystem":2,"ATL_KEY":1,"TL_ProgramID":1,)j"
              R"j("TL_PROC":4659,"TL_WT":21040,"TL_WS":47,"TL_GT":100,"TL_PartNo":1},)j"
              R"j({"PROC":4,"WT":8,"WS":8,"GT":18,"ProgramString":"Nembrol, Metal Core E70C, 0.093 (3/32), 92% Ar / 8% CO2",)j"
              R"j("ProgramAvailable":1,"AmpLimit":400,"PackageSystem":32768,"ATL_KEY":4612,"TL_ProgramID":4,)j"
              R"j("TL_PROC":4663,"TL_WT":6107,"TL_WS":93,"TL_GT":1035,"TL_PartNo":3},)j"
              R"j({"PROC":0,"WT":0,"WS":1,"GT":2,"ProgramString":"Tesmar, Steel ER70S, 0.035, 95% Ar / 5% CO2",)j"
              R"j("ProgramAvailable":1,"AmpLimit":310,"PackageSystem":1,"ATL_KEY":512,"TL_ProgramID":6,)j"
              R"j("TL_PROC":4642,"TL_WT":100,"TL_WS":35,"TL_GT":1020,"TL_PartNo":26505}]})j");
}

TEST_F(PSProgramsTest, MetricUnitsChangeOnlyTheUnitsAndWireSizes)
{
    // The flag must be set before Init, which writes the unit texts into the file.
    AutomationData::gMetricUnits = true;
    InitHere();
    const std::string lib = LibDir() + "programs_lib.json";
    EXPECT_EQ(Member(lib, "Units"), R"j("Metric")j");
    EXPECT_EQ(Member(lib, "WireSizes"), R"j(["0.8mm","0.9mm","1.0mm","1.2mm","1.2mm","1.4mm","1.6mm","2.0mm","2.4mm"])j");
    EXPECT_EQ(Member(lib, "WireSizes_Inch"),
              R"j(["0.030","0.035","0.040","0.045","3/64","0.052","0.062 (1/16)","0.078 (5/64)","0.093 (3/32)"])j");
    EXPECT_NE(Member(LibDir() + "programs_lib_debug.json", "Programs").find("Tesmar, Steel ER70S, 0.035, "),
              std::string::npos)
        << "the debug text always names the inch size";
}

TEST_F(PSProgramsTest, CopiesGoToTheWebDirectoryCreatedIfNeeded)
{
    ASSERT_FALSE(std::filesystem::exists(WebDir()));
    InitHere();
    ASSERT_TRUE(std::filesystem::is_directory(WebDir()));
    for (const char* name : {"programs_lib.json", "programs_lib_debug.json"}) {
        SCOPED_TRACE(name);
        const std::string original = ScratchDir::Read(LibDir() + name);
        EXPECT_FALSE(original.empty());
        EXPECT_EQ(ScratchDir::Read(WebDir() + name), original);
    }
}

TEST_F(PSProgramsTest, WebDirectoryThatCannotBeCreated)
{
    std::filesystem::create_directories(LibDir());
    // The parent directory does not exist either, and Init does not create it. InitHere always
    // uses WebDir(), whose parent exists, so this test calls Init directly.
    const std::string web = scratch.Path() + "/missing/www/";
    testing::internal::CaptureStderr();
    library.Init(programs, LibDir(), web);
    const std::string err = testing::internal::GetCapturedStderr();

    // Only the first line is compared in full, since the system error text on the next line
    // differs between platforms.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "Automation: [ERROR (0)] in AutomationModule/Automation/PSPrograms@ line 495: Error creating directory " +
                  web + "\n");
    EXPECT_NE(err.find('\n'), err.size() - 1) << "followed by the system error text line";
    EXPECT_FALSE(std::filesystem::exists(scratch.Path() + "/missing"));
    EXPECT_NE(Compact(LibDir() + "programs_lib.json"), "") << "the library files are written all the same";
    EXPECT_NE(Compact(LibDir() + "programs_lib_debug.json"), "");
}

// An allocator that always fails, so that cJSON cannot create any object.
void* FailingMalloc(std::size_t) { return nullptr; }

TEST_F(PSProgramsTest, WithoutJsonObjectsTheMapIsStillBuilt)
{
    cJSON_Hooks hooks{FailingMalloc, std::free};
    // The hooks apply to the whole process. They are reset with nullptr right after Init and
    // before the checks, or later tests could not parse or print JSON.
    cJSON_InitHooks(&hooks);
    testing::internal::CaptureStdout();
    InitHere();
    const std::string out = testing::internal::GetCapturedStdout();
    cJSON_InitHooks(nullptr);

    EXPECT_NE(out.find("Automation: PSPrograms - Error - Json objects null.\n"), std::string::npos);
    EXPECT_EQ(out.find("File Closed"), std::string::npos);
    EXPECT_EQ(library.ProgramCount(), 3u);
    EXPECT_FALSE(std::filesystem::exists(LibDir() + "programs_lib.json"));
    // Init gives up on the files before it reaches the web directory, yet the map is complete.
    EXPECT_FALSE(std::filesystem::exists(WebDir()));
}

TEST_F(PSProgramsTest, SlotFieldsOfAnAvailableProgram)
{
    // Must be added before InitHere, because the map is built there. Its indices are (1, 0, 0, 7),
    // as gas 120 is index 7.
    Add(programs, {4367, 0, 100, 30, 120, 200, 0, kAvailable, 0x00080009});  // position 7: an available Orlind
    InitHere();

    PSPrograms::SlotFields fields;
    ASSERT_TRUE(library.PopulateSlotRequest(Selection(0, 0, 1, 2), fields));
    // The values are, in order, the program number, the high and low halves of the part number,
    // the API process code, and a field that is 0 for this pulse process and 1 for the Orlind
    // below.
    const PSPrograms::SlotFields tesmar = {
        {{1060, 512, 1, 0}, {1873, 512, 0x0001, 0}, {1872, 512, 0x2345, 0}, {1537, 513, 4642, 0}, {1584, 512, 0, 0}}};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fields[i].token, tesmar[i].token);
        EXPECT_EQ(fields[i].unit, tesmar[i].unit);
        EXPECT_EQ(fields[i].value, tesmar[i].value);
        EXPECT_EQ(fields[i].extra, 0);
    }

    ASSERT_TRUE(library.PopulateSlotRequest(Selection(1, 0, 0, 7), fields));
    EXPECT_EQ(fields[0].value, 8);
    EXPECT_EQ(fields[1].value, 0x0008);
    EXPECT_EQ(fields[2].value, 0x0009);
    EXPECT_EQ(fields[3].value, 4659);
    EXPECT_EQ(fields[4].value, 1) << "not the pulse process";

    // The program command message gives the same answer.
    Kavenor::PSProgramCommand command;
    command.Set(Kavenor::ProgramCommand_e::Proc, 4);
    command.Set(Kavenor::ProgramCommand_e::WT, 8);
    command.Set(Kavenor::ProgramCommand_e::WS, 8);
    command.Set(Kavenor::ProgramCommand_e::GT, 18);
    ASSERT_TRUE(library.PopulateSlotRequest(command, fields));
    EXPECT_EQ(fields[0].value, 5);
    EXPECT_EQ(fields[3].value, 4663);
}

// Each case must return false and leave the fields with their tokens and units set but with value
// 0.
TEST_F(PSProgramsTest, SelectionsThatFindNothing)
{
    InitHere();
    const struct {
        const char* what;
        std::vector<PSCommandItem> items;
    } kCases[] = {
        {"three items", Items({{0, 0}, {1, 0}, {2, 1}})},
        {"five items", Items({{0, 0}, {1, 0}, {2, 1}, {3, 2}, {3, 2}})},
        {"keys out of order", Items({{1, 0}, {0, 0}, {2, 1}, {3, 2}})},
        {"no items", {}},
        {"unavailable program", Selection(1, 3, 4, 0)},
        {"no such program", Selection(2, 0, 1, 2)},
        {"process above 255", Selection(256, 0, 1, 2)},
        {"gas above 255", Selection(0, 0, 1, 258)},
        {"negative wire type", Selection(0, -256, 1, 2)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        PSPrograms::SlotFields fields;
        // Values that match no expected field, so the checks below prove that the call overwrites
        // the fields even when it fails.
        fields.fill({7, 7, 7, 7});
        EXPECT_FALSE(library.PopulateSlotRequest(c.items, fields));
        // Pre-filled all the same, nothing selected.
        EXPECT_EQ(fields[0].token, 1060);
        EXPECT_EQ(fields[3].unit, 513);
        EXPECT_EQ(fields[4].token, 1584);
        for (const Field& f : fields) EXPECT_EQ(f.value, 0);
    }
}

TEST_F(PSProgramsTest, SelectionIsTracedAboveVerbosity3)
{
    InitHere();
    PSPrograms::SlotFields fields;
    // Levels on both sides of the limit: 3 prints nothing, 4 prints both lines. The key has the
    // process in the lowest byte, then the gas, then the wire size, so (0, 0, 1, 2) gives 1 *
    // 65536 + 2 * 256 = 66048.
    for (int level : {3, 4}) {
        SCOPED_TRACE(level);
        g_VerbosityLevel = level;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(library.PopulateSlotRequest(Selection(0, 0, 1, 2), fields));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, level > 3 ? "Automation: PSPrograms::PopulateSlotRequest - Valid labels\n"
                                   "Automation: PSPrograms::PopulateSlotRequest - Key: 66048\n"
                                 : "");
    }
}

}  // namespace
