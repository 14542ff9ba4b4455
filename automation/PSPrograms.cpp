/*
 * Turns the machine's program list into a map from a packed four-index key to the values that
 * select a program, and writes the same data out as JSON. The constructor fills the code-to-index
 * maps, which Init uses to translate each record's codes; records with a code outside the tables
 * are skipped. PopulateSlotRequest goes the other way: it packs the requested indices into the
 * same key, finds the entry and copies its values into the slot fields. It therefore finds a
 * program only after Init has run, and each Init empties the map before refilling it.
 */
#include "automation/PSPrograms.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>

#include "containers/AutomationData.h"
#include "util/Console.h"
#include "util/Environment.h"
#include "util/JsonFile.h"

using KavenorApi::KavenorMachineProgramList;

namespace {

constexpr const char* kSource = "AutomationModule/Automation/PSPrograms";
// Starting bucket count for the program map, not a limit: the map grows past it if needed.
constexpr std::size_t kProgramBuckets = 200;

// Program-record process code -> API process code.
struct ProcessCodes {
    uint16_t recordCode;
    uint16_t apiCode;
};
// Init skips a record whose process code has no row here. The rest of the code works with the API
// code, so a record with 4370 is handled as 4663 from then on.
constexpr std::array<ProcessCodes, 4> kProcessCodes = {{{4360, 4642}, {4367, 4659}, {4370, 4663}, {4361, 4645}}};

constexpr uint16_t kApiProcessTesmar = 4642;  // pulse family: two process modes
constexpr uint16_t kApiProcessOrlind = 4659;
constexpr uint16_t kApiProcessLusket = 4645;
constexpr uint16_t kApiProcessNembrol = 4663;
// These modes tell apart the two processes that share API code 4642: 49284 gives index 0 and 49493
// gives index 2.
constexpr uint16_t kModeTesmar = 49284;
constexpr uint16_t kModeQuaven = 49493;

// The position of a code in these three tables is the robot-side index, so the order must match
// the name tables in PSPrograms. For example, wire size code 45 stands at position 3, as do
// "0.045" and "1.2".
constexpr std::array<uint16_t, 9> kWireTypeCodes = {100, 6000, 3000, 21040, 21060, 21600, 10400, 10700, 6107};
constexpr std::array<uint16_t, 9> kWireSizeCodes = {30, 35, 40, 45, 47, 52, 62, 78, 93};
constexpr std::array<uint16_t, 19> kGasCodes = {100,  1005, 1020, 1045, 1070,  1095,  1120,  120,  2005, 2020,
                                                110,  3370, 3245, 3120, 10200, 10030, 10400, 1085, 1035};
// These checks compare lengths only. A code added or moved out of step with its name still
// compiles and then selects the wrong name.
static_assert(kWireTypeCodes.size() == PSPrograms::WireTypes.size());
static_assert(kWireSizeCodes.size() == PSPrograms::WireSizes_Inch.size());
static_assert(PSPrograms::WireSizes_mm.size() == PSPrograms::WireSizes_Inch.size());
static_assert(kGasCodes.size() == PSPrograms::GasTypes.size());

// Slot fields that select a program: token, unit.
constexpr uint16_t kTokenProgramNumber = 1060;
constexpr uint16_t kTokenPartHigh = 1873;
constexpr uint16_t kTokenPartLow = 1872;
constexpr uint16_t kTokenProcess = 1537;
constexpr uint16_t kTokenNotPulse = 1584;
constexpr uint16_t kUnitNumber = 512;
constexpr uint16_t kUnitCode = 513;

template <typename Table>
void FillCodeMap(std::unordered_map<uint16_t, uint16_t>& map, const Table& codes)
{
    for (std::size_t i = 0; i < codes.size(); ++i) {
        map.emplace(codes[i], static_cast<uint16_t>(i));  // a repeated code keeps its first index
    }
}

// The unknown value passed in equals the size of the matching name table, so a result below it can
// be used directly as an array index.
uint16_t Lookup(const std::unordered_map<uint16_t, uint16_t>& map, uint16_t code, uint16_t unknown)
{
    const auto it = map.find(code);
    return it == map.end() ? unknown : it->second;
}

// Array of strings; null when it cannot be created.
template <typename Names>
cJSON* StringArray(const Names& names, const char* suffix = "")
{
    // The caller owns the returned array until it adds it to a tree. When one string cannot be
    // created the partial array is freed, so a shortened table, whose length would no longer match
    // the indices, is never returned.
    cJSON* array = cJSON_CreateArray();
    if (!array) return nullptr;
    for (const char* name : names) {
        cJSON* item = cJSON_CreateString((std::string(name) + suffix).c_str());
        if (!item) {
            cJSON_Delete(array);
            return nullptr;
        }
        cJSON_AddItemToArray(array, item);
    }
    return array;
}

void AddNumber(cJSON* object, const char* name, double value) { cJSON_AddNumberToObject(object, name, value); }

std::string InDirectory(const std::string& directory, const char* name)
{
    // A slash is added only where it is missing: "/a" and "/a/" both give "/a/name". An empty
    // directory gives the bare name, which is relative to the working directory.
    if (!directory.empty() && directory.back() != '/') return directory + "/" + name;
    return directory + name;
}

// True when the directory exists or could be created.
bool EnsureDirectory(const std::string& directory)
{
    struct stat info {};
    if (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    // Creates the last path component only, so the parent must exist. A path that exists but is
    // not a directory also ends here, and mkdir then fails.
    return mkdir(directory.c_str(), 0775) == 0;
}

void AddNameTables(cJSON* library)
{
    if (cJSON* processes = StringArray(PSPrograms::Processes)) cJSON_AddItemToObject(library, "Processes", processes);
    if (cJSON* wireTypes = StringArray(PSPrograms::WireTypes)) cJSON_AddItemToObject(library, "WireTypes", wireTypes);
    // Read once, so that "Units" and "WireSizes" agree even if the setting changes meanwhile. A
    // later change reaches the file only with the next Init.
    const bool metric = AutomationData::gMetricUnits.load();
    cJSON* wireSizes = metric ? StringArray(PSPrograms::WireSizes_mm, "mm") : StringArray(PSPrograms::WireSizes_Inch, "In");
    if (wireSizes) {
        cJSON_AddStringToObject(library, "Units", metric ? "Metric" : "English");
        cJSON_AddItemToObject(library, "WireSizes", wireSizes);
    }
    if (cJSON* inch = StringArray(PSPrograms::WireSizes_Inch)) cJSON_AddItemToObject(library, "WireSizes_Inch", inch);
    if (cJSON* mm = StringArray(PSPrograms::WireSizes_mm)) cJSON_AddItemToObject(library, "WireSizes_mm", mm);
    if (cJSON* gases = StringArray(PSPrograms::GasTypes)) cJSON_AddItemToObject(library, "GasTypes", gases);
    if (cJSON* systems = cJSON_CreateObject()) {
        for (const PackageSystem& system : PSPrograms::PackageSystems) AddNumber(systems, system.name, system.number);
        cJSON_AddItemToObject(library, "PackageSystems", systems);
    }
}

}  // namespace

PSPrograms::PSPrograms() : m_Programs(kProgramBuckets)
{
    FillCodeMap(m_GasMap, kGasCodes);
    FillCodeMap(m_WireSizeMap, kWireSizeCodes);
    FillCodeMap(m_WireTypeMap, kWireTypeCodes);
}

void PSPrograms::Init(const KavenorMachineProgramList& programs)
{
    Init(programs, ResolvePath(BuiltinPath::kKavenorDirectory), ResolvePath(BuiltinPath::kWebDirectory));
}

void PSPrograms::Init(const KavenorMachineProgramList& programs, const std::string& libraryDirectory,
                      const std::string& webDirectory)
{
    Console("PSPrograms - Init.");
    // Invalidates every pointer FindProgram has returned so far.
    m_Programs.clear();

    cJSON* library = cJSON_CreateObject();
    cJSON* debug = cJSON_CreateObject();
    if (library && debug) AddNameTables(library);

    Console("PSPrograms - File Opened. Prog count: " + std::to_string(programs.record_count));
    // The arrays may stay null when memory is short. The loop checks them before each use, so the
    // program map is still built in full without any JSON.
    cJSON* libraryPrograms = library ? cJSON_CreateArray() : nullptr;
    cJSON* debugPrograms = debug ? cJSON_CreateArray() : nullptr;

    // A reported count above kMaxPrograms is cut to that limit before it is used as an index.
    const std::size_t count = std::min<std::size_t>(programs.record_count, kMaxPrograms);
    for (std::size_t i = 0; i < count; ++i) {
        const KavenorMachineProgramList::ProgramStruct& record = programs.records[i];
        const auto process = std::find_if(kProcessCodes.begin(), kProcessCodes.end(),
                                          [&](const ProcessCodes& c) { return c.recordCode == record.process_code; });
        if (process == kProcessCodes.end()) continue;
        const uint16_t apiProcess = process->apiCode;

        const uint16_t p = GetProcessIndex(apiProcess, record.process_mode);
        const uint16_t w = GetWireTypeIndex(record.wire_type_code);
        const uint16_t s = GetWireSizeIndex(record.wire_size_code);
        const uint16_t g = GetGasTypeIndex(record.gas_code);
        // Each "not found" value is one past its table. Passing this test therefore makes the name
        // lookups below valid and lets the indices fit the key's single bytes.
        if (p >= kNoProcess || w >= kUnknownWireType || s >= kUnknownWireSize || g >= kUnknownGasType) continue;

        // With p = 2, w = 3, s = 4 and g = 1 the key is 0x03040102: wire type, wire size, gas,
        // process from the top byte down.
        const uint32_t key = ProgramKey(static_cast<uint8_t>(p), static_cast<uint8_t>(w), static_cast<uint8_t>(s),
                                        static_cast<uint8_t>(g));
        const uint32_t partNumber = programs.part_number[i];
        const bool available = record.availability == kProgramAvailable;
        ProgramEntry entry;
        // Counts positions in the machine's own list, so skipped records still use up a number:
        // the record at i = 4 is program 5 whatever came before it.
        entry.program_number = static_cast<uint16_t>(i + 1);
        entry.part_high = static_cast<uint16_t>(partNumber >> 16);
        entry.part_low = static_cast<uint16_t>(partNumber & 0xFFFF);
        entry.api_process_code = apiProcess;
        entry.amp_limit = record.amp_limit;
        entry.package_system = record.package_system;
        // Programs that are not available stay in the map; PopulateSlotRequest turns them down by
        // this flag.
        entry.available = available ? 1 : 0;
        m_Programs.emplace(key, entry);  // the lower position keeps the key

        // The library file lists available programs only, while the debug file below also gets the
        // others, with the raw codes they were translated from.
        if (available && libraryPrograms) {
            if (cJSON* item = cJSON_CreateObject()) {
                AddNumber(item, "PROC", p);
                AddNumber(item, "WT", w);
                AddNumber(item, "WS", s);
                AddNumber(item, "GT", g);
                AddNumber(item, "AmpLimit", record.amp_limit);
                AddNumber(item, "PackageSystem", record.package_system);
                AddNumber(item, "ProgramAvailable", 1);
                cJSON_AddItemToArray(libraryPrograms, item);
            }
        }
        if (debugPrograms) {
            if (cJSON* item = cJSON_CreateObject()) {
                AddNumber(item, "PROC", p);
                AddNumber(item, "WT", w);
                AddNumber(item, "WS", s);
                AddNumber(item, "GT", g);
                const std::string text = std::string(Processes[p]) + ", " + WireTypes[w] + ", " + WireSizes_Inch[s] +
                                         ", " + GasTypes[g];
                cJSON_AddStringToObject(item, "ProgramString", text.c_str());
                AddNumber(item, "ProgramAvailable", available ? 1 : 0);
                AddNumber(item, "AmpLimit", record.amp_limit);
                AddNumber(item, "PackageSystem", record.package_system);
                AddNumber(item, "ATL_KEY", key & 0xFFFF);
                AddNumber(item, "TL_ProgramID", static_cast<double>(i));
                AddNumber(item, "TL_PROC", apiProcess);
                AddNumber(item, "TL_WT", record.wire_type_code);
                AddNumber(item, "TL_WS", record.wire_size_code);
                AddNumber(item, "TL_GT", record.gas_code);
                AddNumber(item, "TL_PartNo", partNumber & 0xFFFF);
                cJSON_AddItemToArray(debugPrograms, item);
            }
        }
    }

    if (library && debug) {
        // Adding an array hands its ownership to the tree, which frees it when the tree is
        // deleted.
        if (libraryPrograms) cJSON_AddItemToObject(library, "Programs", libraryPrograms);
        if (debugPrograms) cJSON_AddItemToObject(debug, "Programs", debugPrograms);
        libraryPrograms = debugPrograms = nullptr;  // owned by the trees now
        SaveAJSONFile(library, InDirectory(libraryDirectory, kLibraryFile));
        SaveAJSONFile(debug, InDirectory(libraryDirectory, kDebugFile));

        if (EnsureDirectory(webDirectory)) {
            SaveAJSONFile(library, InDirectory(webDirectory, kLibraryFile));
            SaveAJSONFile(debug, InDirectory(webDirectory, kDebugFile));
        } else {
            ErrorLine(0, kSource, 495, "Error creating directory " + webDirectory);
            SystemErrorLine(0);
        }
        Console("PSPrograms - File Closed.");
    } else {
        Console("PSPrograms - Error - Json objects null.");
    }

    // Frees the arrays only if they were never attached, which is the case when one of the two
    // trees could not be created. After a normal run both are null, and cJSON_Delete accepts null.
    cJSON_Delete(libraryPrograms);
    cJSON_Delete(debugPrograms);
    cJSON_Delete(library);
    cJSON_Delete(debug);
}

bool PSPrograms::PopulateSlotRequest(const std::vector<Kavenor::PSCommandItem>& items, SlotFields& fields) const
{
    // Set before any check, so a caller that gets false still has the tokens and units, with zero
    // values.
    fields = {{{kTokenProgramNumber, kUnitNumber, 0, 0},
               {kTokenPartHigh, kUnitNumber, 0, 0},
               {kTokenPartLow, kUnitNumber, 0, 0},
               {kTokenProcess, kUnitCode, 0, 0},
               {kTokenNotPulse, kUnitNumber, 0, 0}}};

    if (items.size() != Kavenor::kProgramCommandCount) return false;
    // The values are taken by position below, so the keys must be exactly 0, 1, 2, 3 in that
    // order.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].key != i) return false;
    }
    if (Verbose(3)) Console("PSPrograms::PopulateSlotRequest - Valid labels");

    // Each index is one byte of the key; anything outside 0..255 names no program.
    std::array<uint8_t, Kavenor::kProgramCommandCount> index{};
    bool inRange = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const int32_t value = items[i].value;
        // The range has to be noted before the cast, which wraps: 256 would become 0 and -1 would
        // become 255, and the key could then match a program nobody asked for.
        if (value < 0 || value > 255) inRange = false;
        index[i] = static_cast<uint8_t>(value);
    }
    const uint32_t key = ProgramKey(index[0], index[1], index[2], index[3]);  // Proc, WT, WS, GT
    if (Verbose(3)) Console("PSPrograms::PopulateSlotRequest - Key: " + std::to_string(key));
    if (!inRange) return false;

    const ProgramEntry* entry = FindProgram(key);
    if (!entry || entry->available != 1) return false;

    // The order follows the token list at the top of this function; the two must be changed
    // together.
    fields[0].value = entry->program_number;
    fields[1].value = entry->part_high;
    fields[2].value = entry->part_low;
    fields[3].value = entry->api_process_code;
    // Processes 0 and 2 share API code 4642 and give 0; processes 1, 3 and 4 give 1.
    fields[4].value = entry->api_process_code != kApiProcessTesmar ? 1 : 0;
    return true;
}

// Expects the API code, not the record code, which Init translates first. The mode matters only
// for 4642; with any mode other than the two known ones that code gives kNoProcess, and Init drops
// the record.
uint16_t PSPrograms::GetProcessIndex(uint16_t apiProcessCode, uint16_t processMode) const
{
    if (apiProcessCode == kApiProcessTesmar && processMode == kModeTesmar) return 0;
    if (apiProcessCode == kApiProcessOrlind) return 1;
    if (apiProcessCode == kApiProcessTesmar && processMode == kModeQuaven) return 2;
    if (apiProcessCode == kApiProcessLusket) return 3;
    if (apiProcessCode == kApiProcessNembrol) return 4;
    return kNoProcess;
}

uint16_t PSPrograms::GetWireTypeIndex(uint16_t wireTypeCode) const
{
    return Lookup(m_WireTypeMap, wireTypeCode, kUnknownWireType);
}

uint16_t PSPrograms::GetWireSizeIndex(uint16_t wireSizeCode) const
{
    return Lookup(m_WireSizeMap, wireSizeCode, kUnknownWireSize);
}

uint16_t PSPrograms::GetGasTypeIndex(uint16_t gasCode) const { return Lookup(m_GasMap, gasCode, kUnknownGasType); }

// The pointer refers to the entry inside the map and is valid only until the next Init.
const ProgramEntry* PSPrograms::FindProgram(uint32_t key) const
{
    const auto it = m_Programs.find(key);
    return it == m_Programs.end() ? nullptr : &it->second;
}
