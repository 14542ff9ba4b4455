/*
 * Builds the simulator's configuration from a JSON scenario, with the built-in configuration as
 * the starting point and the fallback. Text from the file is parsed into a cJSON tree, and
 * ReadScenario then applies it section by section to a copy, which replaces the caller's
 * configuration only when every section was accepted. A key left out keeps the value already
 * there, apart from the keys that are required and the members of a new program or part. Programs
 * are read before slots, because slots refer to them by number. The first problem ends the
 * reading, and its text travels up through the error argument to ScenarioConfig, which reports it.
 */
#include "platform/machine/SimScenario.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/machine/SimJson.h"
#include "util/Console.h"
#include "util/FileAccess.h"
#include "util/JsonFile.h"

namespace KavenorApi {

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using SimJson::Element;
using SimJson::Member;

constexpr const char* kSource = "AutomationModule/Platform/Machine/SimScenario";
// Upper limit for each timing: 600000 ms is ten minutes.
constexpr uint64_t kMaxTimingMs = 600000;

// Null means the key is absent. A key present with a JSON null still returns an item, a difference
// ReadAmps depends on.
const cJSON* Get(const cJSON* object, const char* name) { return cJSON_GetObjectItemCaseSensitive(object, name); }

// An absent key counts as success and leaves out alone, so callers set the default beforehand and
// check required keys themselves. The caller must choose a max that fits T, as the value is
// narrowed by a plain cast after the range check.
template <typename T>
bool ReadNumber(const cJSON* object, const char* name, const std::string& where, uint64_t min, uint64_t max, T& out,
                std::string& error)
{
    const cJSON* item = Get(object, name);
    if (!item) return true;
    uint64_t value = 0;
    if (!SimJson::ReadUnsigned(item, Member(where, name), min, max, value, error)) return false;
    out = static_cast<T>(value);
    return true;
}

// Follows the same rule as ReadNumber: absent is success and keeps the current value.
bool ReadFlag(const cJSON* object, const char* name, const std::string& where, bool& out, std::string& error)
{
    const cJSON* item = Get(object, name);
    return !item || SimJson::ReadBool(item, Member(where, name), out, error);
}

// Writes straight into config and may leave it half changed on failure, which is harmless only
// because ReadScenario passes its working copy.
bool ReadTimings(const cJSON* object, SimConfig& config, std::string& error)
{
    const char* where = "timings";
    if (!SimJson::CheckObject(object, where,
                              {"connectDelayMs", "statusPeriodMs", "arcDetectDelayMs", "selectSlotMs", "slotListMs",
                               "modeSwitchMs", "stuckReleaseMs"},
                              error)) {
        return false;
    }
    // Each row holds a reference to a member of config, so assigning to value in the loop changes
    // the configuration itself. A new timing needs a row here and its name in the list of allowed
    // keys above, or the key is refused.
    struct Timing {
        const char* name;
        std::chrono::milliseconds& value;
        // Lower limit in milliseconds. The status period starts at 1 so that it can never be zero;
        // the other timings accept 0.
        uint64_t min;
    } timings[] = {
        {"connectDelayMs", config.connectDelay, 0},   {"statusPeriodMs", config.statusPeriod, 1},
        {"arcDetectDelayMs", config.arcDetectDelay, 0}, {"selectSlotMs", config.selectSlotTime, 0},
        {"slotListMs", config.slotListTime, 0},       {"modeSwitchMs", config.modeSwitchTime, 0},
        {"stuckReleaseMs", config.stuckReleaseTime, 0},
    };
    for (Timing& t : timings) {
        // Starts from the current setting, so an absent key writes the same number back.
        uint64_t ms = static_cast<uint64_t>(t.value.count());
        if (!ReadNumber(object, t.name, where, t.min, kMaxTimingMs, ms, error)) return false;
        t.value = std::chrono::milliseconds(ms);
    }
    return true;
}

// Fills one program from scratch; nothing is inherited from the program that stood at this
// position in the old list.
bool ReadProgram(const cJSON* object, const std::string& where, SimProgramRecord& p, std::string& error)
{
    if (!SimJson::CheckObject(object, where,
                              {"processCode", "processMode", "wireType", "wireSize", "gas", "ampLimit",
                               "packageSystem", "available", "synergic", "partNumber"},
                              error)) {
        return false;
    }
    // ReadNumber accepts absent keys, so without this check a program lacking its wire size, say,
    // would quietly get the record's default of 35.
    for (const char* required : {"processCode", "wireType", "wireSize", "gas"}) {
        if (!Get(object, required)) {
            error = Member(where, required) + ": missing";
            return false;
        }
    }
    p = SimProgramRecord();
    // The record's default mode is 49284, one of the modes of process 4360, and would be wrong for
    // another process, so an omitted mode reads 0. Other omitted keys keep the record's defaults:
    // amp limit 300, package system 0, available and synergic.
    p.processMode = 0;
    p.partNumber = 0;
    return ReadNumber(object, "processCode", where, 0, UINT16_MAX, p.processCode, error) &&
           ReadNumber(object, "processMode", where, 0, UINT16_MAX, p.processMode, error) &&
           ReadNumber(object, "wireType", where, 0, UINT16_MAX, p.wireType, error) &&
           ReadNumber(object, "wireSize", where, 0, UINT16_MAX, p.wireSize, error) &&
           ReadNumber(object, "gas", where, 0, UINT16_MAX, p.gas, error) &&
           ReadNumber(object, "ampLimit", where, 0, UINT16_MAX, p.ampLimit, error) &&
           ReadNumber(object, "packageSystem", where, 0, UINT16_MAX, p.packageSystem, error) &&
           ReadFlag(object, "available", where, p.available, error) &&
           ReadFlag(object, "synergic", where, p.synergic, error) &&
           ReadNumber(object, "partNumber", where, 0, UINT32_MAX, p.partNumber, error);
}

// Replaces the whole list instead of merging into it. At least one program is required because
// ReadScenario falls back to program 1 for slots whose number no longer exists.
bool ReadPrograms(const cJSON* array, std::vector<SimProgramRecord>& programs, std::string& error)
{
    if (!cJSON_IsArray(array) || cJSON_GetArraySize(array) == 0) {
        error = "programs: expected an array of at least one program";
        return false;
    }
    programs.clear();
    std::size_t index = 0;
    // Follows the sibling links, since fetching cJSON array items by index walks from the start
    // each time. The position in the file becomes the program's number, less one.
    for (const cJSON* item = array->child; item; item = item->next, ++index) {
        SimProgramRecord record;
        if (!ReadProgram(item, Element("programs", index), record, error)) return false;
        programs.push_back(record);
    }
    return true;
}

// Sets slot fields by token, each key being the token in decimal. Fields not mentioned keep their
// values, and those handled before a failure stay written in the slot.
bool ReadSlotFields(const cJSON* object, const std::string& where, SimSlot& slot, std::string& error)
{
    if (!cJSON_IsObject(object)) {
        error = where + ": expected an object of token: value";
        return false;
    }
    for (const cJSON* item = object->child; item; item = item->next) {
        const std::string name = Member(where, item->string);
        char* end = nullptr;
        const unsigned long token = std::strtoul(item->string, &end, 10);
        // The key must be non-empty, be a number to its last character and fit 16 bits. So "12x"
        // is refused by the end check, and 65536 by the range check, before the cast could turn it
        // into token 0.
        const SimFieldSpec* fieldDef = (*item->string && !*end && token <= UINT16_MAX)
                                       ? FindSlotField(static_cast<uint16_t>(token))
                                       : nullptr;
        if (!fieldDef) {
            error = name + ": not a slot field token";
            return false;
        }
        uint64_t value = 0;
        if (!SimJson::ReadUnsigned(item, name, 0, UINT16_MAX, value, error)) return false;
        // The 16-bit range alone is not enough: a field may accept fewer values, and its
        // definition decides.
        if (!AcceptsValue(*fieldDef, static_cast<uint16_t>(value))) {
            error = name + ": " + std::to_string(value) + " is not a setting of " + fieldDef->name;
            return false;
        }
        *slot.Field(fieldDef->token) = static_cast<uint16_t>(value);
    }
    return true;
}

// Slots may come in any order and need not all be given, since each entry names its slot by
// number. programSet is marked only for entries that choose a program, so that ReadScenario knows
// which slots it must still match to a new list.
bool ReadSlots(const cJSON* array, SimConfig& config, std::array<bool, kMemorySlotCount>& programSet,
               std::string& error)
{
    if (!cJSON_IsArray(array)) {
        error = "slots: expected an array";
        return false;
    }
    // Marks slot numbers already used; without it a second entry for the same slot would silently
    // override parts of the first.
    std::array<bool, kMemorySlotCount> seen{};
    std::size_t index = 0;
    for (const cJSON* item = array->child; item; item = item->next, ++index) {
        const std::string where = Element("slots", index);
        if (!SimJson::CheckObject(item, where,
                                  {"number", "program", "wireSpeed", "voltage", "arcLength", "arcControl", "fields"},
                                  error)) {
            return false;
        }
        // An absent number would pass ReadNumber and leave 0, and number - 1 would then index
        // before the start of the arrays.
        if (!Get(item, "number")) {
            error = Member(where, "number") + ": missing";
            return false;
        }
        uint8_t number = 0;
        if (!ReadNumber(item, "number", where, 1, kMemorySlotCount, number, error)) return false;
        if (seen[number - 1]) {
            error = Member(where, "number") + ": slot " + std::to_string(number) + " is given twice";
            return false;
        }
        seen[number - 1] = true;
        SimSlot& slot = config.slots[number - 1];
        if (const cJSON* program = Get(item, "program")) {
            uint64_t n = 0;
            // The limit is the size of the list in force, which is already the scenario's own list
            // if it has one. With five programs, 5 is accepted and 6 refused.
            if (!SimJson::ReadUnsigned(program, Member(where, "program"), 1, config.programs.size(), n, error)) {
                return false;
            }
            // The slot receives a copy, so the program list must be final by now.
            slot.program = ProgramFromRecord(config.programs[n - 1], static_cast<uint16_t>(n));
            programSet[number - 1] = true;
        }
        if (!ReadNumber(item, "wireSpeed", where, 0, UINT16_MAX, slot.wireSpeed, error) ||
            !ReadNumber(item, "voltage", where, 0, UINT16_MAX, slot.voltage, error) ||
            !ReadNumber(item, "arcLength", where, 0, UINT16_MAX, slot.arcLength, error) ||
            !ReadNumber(item, "arcControl", where, 0, UINT16_MAX, slot.arcControl, error)) {
            return false;
        }
        // Read after the named settings, so a token that addresses the same setting as one of them
        // wins.
        if (const cJSON* fields = Get(item, "fields")) {
            if (!ReadSlotFields(fields, Member(where, "fields"), slot, error)) return false;
        }
    }
    return true;
}

// Taking the array by reference keeps its size known, so sizeof out below is the buffer's size and
// not a pointer's.
bool ReadText(const cJSON* object, const char* name, char (&out)[KavenorMachineInfo::kTextSize],
              std::string& error)
{
    const cJSON* item = Get(object, name);
    if (!item) return true;
    std::string text;
    const std::string where = Member("machineInfo", name);
    if (!SimJson::ReadString(item, where, text, error)) return false;
    // Equal length is refused too, because one byte must remain for the terminating zero.
    if (text.size() >= sizeof out) {
        error = where + ": longer than " + std::to_string(sizeof out - 1) + " characters";
        return false;
    }
    // Clearing the whole buffer supplies the terminator and removes the tail of a longer earlier
    // text.
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), text.size());
    return true;
}

// Distinguishes three cases: an absent key keeps the current rating, null marks it as not
// available, and a number of zero or more replaces it.
bool ReadAmps(const cJSON* object, const char* name, double& out, std::string& error)
{
    const cJSON* item = Get(object, name);
    if (!item) return true;
    if (cJSON_IsNull(item)) {
        out = KavenorMachineInfo::kNotAvailable;
        return true;
    }
    if (!cJSON_IsNumber(item) || item->valuedouble < 0) {
        error = Member("machineInfo", name) + ": expected a number of amperes or null";
        return false;
    }
    out = item->valuedouble;
    return true;
}

// The chain stops at the first failure, so error holds the text of that one problem. Members read
// before it are already changed in info, which belongs to the working copy.
bool ReadMachineInfo(const cJSON* object, KavenorMachineInfo& info, std::string& error)
{
    return SimJson::CheckObject(object, "machineInfo",
                                {"firmwarePart", "programSet", "programLibrary", "tokenRevision", "ampsClass",
                                 "maxOutputCurrent"},
                                error) &&
           ReadText(object, "firmwarePart", info.firmware_part, error) &&
           ReadText(object, "programSet", info.program_set, error) &&
           ReadText(object, "programLibrary", info.program_library, error) &&
           ReadNumber(object, "tokenRevision", "machineInfo", 0, UINT32_MAX, info.token_revision, error) &&
           ReadAmps(object, "ampsClass", info.amps_class, error) &&
           ReadAmps(object, "maxOutputCurrent", info.max_output_current, error);
}

// Given parts replace the old ones entirely; without them the existing list stays and only its
// count can change.
bool ReadPartList(const cJSON* object, KavenorMachinePartList& parts, std::string& error)
{
    using P = KavenorMachinePartList;
    if (!SimJson::CheckObject(object, "partList", {"entryCount", "parts"}, error)) return false;
    P list;
    if (const cJSON* array = Get(object, "parts")) {
        // The size is checked before the loop because entries is a fixed array, written by index
        // without a further test.
        if (!cJSON_IsArray(array) || cJSON_GetArraySize(array) > static_cast<int>(P::kMaxEntries)) {
            error = "partList.parts: expected an array of at most " + std::to_string(P::kMaxEntries) + " parts";
            return false;
        }
        std::size_t index = 0;
        for (const cJSON* item = array->child; item; item = item->next, ++index) {
            const std::string where = Element("partList.parts", index);
            P::PartStruct& part = list.entries[index];
            if (!SimJson::CheckObject(item, where, {"partNumber", "revision", "type"}, error) ||
                !ReadNumber(item, "partNumber", where, 0, UINT32_MAX, part.part_number, error) ||
                !ReadNumber(item, "revision", where, 0, UINT16_MAX, part.revision, error) ||
                !ReadNumber(item, "type", where, 0, UINT16_MAX, part.part_type, error)) {
                return false;
            }
        }
        list.entry_count = static_cast<uint32_t>(index);
    } else {
        list = parts;
    }
    // Comes after the count was taken from the array, so an explicit entryCount overrides it: two
    // parts with entryCount 5 report 5 entries, of which two were filled from the file.
    if (!ReadNumber(object, "entryCount", "partList", 0, UINT32_MAX, list.entry_count, error)) return false;
    parts = list;
    return true;
}

// The empty path given to the helpers stands for the top level of the document. The order of the
// sections matters for programs and slots; the others do not depend on each other.
bool ReadScenario(const cJSON* root, SimConfig& out, std::string& error)
{
    if (!SimJson::CheckObject(root, "",
                              {"timings", "connected", "neverReady", "error", "errorCode", "metric", "market",
                               "activeSlot", "programs", "slots", "machineInfo", "partList"},
                              error)) {
        return false;
    }
    // All sections work on this copy, so a scenario that fails in its last section leaves out
    // exactly as it was.
    SimConfig config = out;
    if (const cJSON* timings = Get(root, "timings")) {
        if (!ReadTimings(timings, config, error)) return false;
    }
    if (!ReadFlag(root, "connected", "", config.connected, error) ||
        !ReadFlag(root, "neverReady", "", config.neverReady, error) ||
        !ReadFlag(root, "error", "", config.error, error) ||
        !ReadNumber(root, "errorCode", "", 0, UINT32_MAX, config.errorCode, error) ||
        !ReadFlag(root, "metric", "", config.metric, error) ||
        !ReadNumber(root, "activeSlot", "", 1, kMemorySlotCount, config.activeSlot, error)) {
        return false;
    }
    if (const cJSON* market = Get(root, "market")) {
        std::string text;
        if (!SimJson::ReadString(market, "market", text, error)) return false;
        // The comparison is exact, so "eu" is refused.
        if (text != "EU" && text != "US") {
            error = "market: \"" + text + "\" is neither \"EU\" nor \"US\"";
            return false;
        }
        config.marketEu = text == "EU";
    }
    const cJSON* programs = Get(root, "programs");
    // Must stay ahead of the slots, whose program numbers are checked against this list and copied
    // from it.
    if (programs && !ReadPrograms(programs, config.programs, error)) return false;
    std::array<bool, kMemorySlotCount> programSet{};
    if (const cJSON* slots = Get(root, "slots")) {
        if (!ReadSlots(slots, config, programSet, error)) return false;
    }
    if (programs) {
        // Slots the file leaves alone carry a program of the new list.
        for (std::size_t i = 0; i < kMemorySlotCount; ++i) {
            if (programSet[i]) continue;
            uint16_t number = config.slots[i].program.number;
            // A number that still exists is kept but now means the new list's record. With five
            // new programs, a slot on program 5 takes the new fifth record, while one on 13 falls
            // back to program 1.
            if (number == 0 || number > config.programs.size()) number = 1;
            // Copied again even when the number stays the same, because the slot still holds the
            // values of the old list's record.
            config.slots[i].program = ProgramFromRecord(config.programs[number - 1], number);
        }
    }
    if (const cJSON* info = Get(root, "machineInfo")) {
        if (!ReadMachineInfo(info, config.info, error)) return false;
    }
    if (const cJSON* parts = Get(root, "partList")) {
        if (!ReadPartList(parts, config.parts, error)) return false;
    }
    out = std::move(config);
    return true;
}

}  // namespace

// The tree is owned by root and freed on every return, so nothing kept in config may point into
// it.
bool ParseScenario(const std::string& text, SimConfig& config, std::string& error)
{
    const char* end = nullptr;
    JsonPtr root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false), &cJSON_Delete);
    if (!root) {
        const std::size_t offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
        const auto line = 1 + std::count(text.begin(), text.begin() + std::min(offset, text.size()), '\n');
        error = "not valid JSON (line " + std::to_string(line) + ")";
        return false;
    }
    return ReadScenario(root.get(), config, error);
}

// Both kinds of failure, reading and parsing, end up in error, worded to follow the path and a
// colon in ScenarioConfig's message.
bool LoadScenarioFile(const std::string& path, SimConfig& config, std::string& error)
{
    const FileRead file = ReadRegularFile(path, kMaxJsonFileBytes);
    if (!file.ok) {
        error = "the file " + file.error;
        return false;
    }
    return ParseScenario(file.content, config, error);
}

// Never fails: an empty path selects the built-in configuration without a message, and a file that
// cannot be used leads to the same configuration after an error line. A caller cannot tell these
// cases apart from the result.
SimConfig ScenarioConfig(const std::string& path)
{
    SimConfig config;
    if (path.empty()) return config;
    std::string error;
    if (!LoadScenarioFile(path, config, error)) {
        ErrorLine(-EINVAL, kSource, __LINE__,
                  "Simulated power source: scenario file " + path + ": " + error + ". Using the built-in scenario.");
        return SimConfig();
    }
    Console("Simulated power source: scenario " + path);
    return config;
}

}  // namespace KavenorApi
