// Device-information file for the web pages: machine summary, board part
// numbers, the module's versions and the self-test verdicts.

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "automation/AutomationShim.h"
#include "util/Console.h"
#include "util/FileAccess.h"
#include "util/JsonFile.h"
#include "util/Log.h"
#include "util/SelfTest.h"

namespace KavenorApi {

namespace {

// Index 0 is the hyphen, 1..24 the letters without I and O, 25..31 zeros.
constexpr char kRevisionLetters[] = "-ABCDEFGHJKLMNPQRSTUVWXYZ0000000";
// The table needs 32 characters plus the NUL, because PartNumberText indexes it with five-bit
// values (0..31) and makes no range check of its own. Dropping one of the trailing zeros stops the
// build here.
static_assert(sizeof kRevisionLetters == 33);

struct PartRow {
    const char* key;
    uint16_t partType;
};
// The row order is the order of the members in the file. AddPartNumbers writes no member for a row
// that finds no part, so a reader has to expect missing keys.
constexpr PartRow kPartRows[] = {
    {"WeldControlPN", KavenorMachinePartList::kPartTypeWeldControl},
    {"WireFeederPN", KavenorMachinePartList::kPartTypeWireFeeder},
    {"UIMeterPN", KavenorMachinePartList::kPartTypeUserInterface},
    {"BRX_CoProcessorPN", KavenorMachinePartList::kPartTypeCoprocessor},
};

// A fixed text field: up to its NUL, never past its end.
template <std::size_t N>
std::string FieldText(const char (&field)[N])
{
    // strnlen stops at N, so a field filled to its last byte without a NUL still gives a string of
    // N characters.
    return std::string(field, strnlen(field, N));
}

// The line number is a fixed value chosen by the caller, so it stays the same in the error log
// when the code around the call moves.
void ReportNullObject(int line, const std::string& what)
{
    ErrorLine(-1, kShimErrorSource, line, "JSON object (" + what + ") created is null!");
    SystemErrorLine(1);
}

struct Versions {
    std::string firmware;
    std::string carrierApp;
    std::string carrierBoot;
    std::string uboot;
};

// A missing or unparsable file leaves every version empty without a word;
// one that cannot be read (not a regular file, over the size limit) is
// reported. A member that is missing or not a string is reported like a
// missing one.
Versions ReadVersions(const std::string& path)
{
    Versions versions;
    const FileRead file = ReadRegularFile(path, kMaxJsonFileBytes);
    if (!file.ok) {
        if (!file.Missing()) {
            const std::string line = "KM::AutomationShim - firmware versions not read: " + path + " " + file.error;
            Console(line);
            LogWarning("{}", line);
        }
        return versions;
    }
    // The parse is given the size, so the content needs no closing NUL. The tree is owned here;
    // the strings are copied into versions before it is deleted.
    cJSON* tree = cJSON_ParseWithLength(file.content.data(), file.content.size());
    if (!tree) return versions;
    if (!ReadStringFromJSON(tree, "Firmware", &versions.firmware))
        LogWarning("KM::AutomationShim - SOM App firmware version not found");
    if (!ReadStringFromJSON(tree, "CarrierApp", &versions.carrierApp))
        LogWarning("KM::AutomationShim - Co Processor App version not found");
    if (!ReadStringFromJSON(tree, "CarrierBoot", &versions.carrierBoot))
        LogWarning("KM::AutomationShim - Co Processor App version not found");
    if (!ReadStringFromJSON(tree, "UbootVersion", &versions.uboot))
        LogWarning("KM::AutomationShim - U-Boot version not found");
    cJSON_Delete(tree);
    return versions;
}

void AddSummary(cJSON* summary, const KavenorMachineInfo& info)
{
    // The keys of the text members end in a space, and that space is part of the key: a lookup of
    // "ProgramSet" without it finds nothing.
    cJSON_AddStringToObject(summary, "FirmwarePart ", FieldText(info.firmware_part).c_str());
    cJSON_AddStringToObject(summary, "ProgramSet ", FieldText(info.program_set).c_str());
    cJSON_AddStringToObject(summary, "ProgramLibrary ", FieldText(info.program_library).c_str());
    cJSON_AddNumberToObject(summary, "TokenRevision", info.token_revision);
    // A value that is not available leaves its member out, so the sentinel never shows up as a
    // number.
    if (info.amps_class != KavenorMachineInfo::kNotAvailable)
        cJSON_AddNumberToObject(summary, "AmpsClass", info.amps_class);
    if (info.max_output_current != KavenorMachineInfo::kNotAvailable)
        cJSON_AddNumberToObject(summary, "MaxOutCurrent(Amps)", info.max_output_current);
}

void AddPartNumbers(cJSON* firmwares, const KavenorMachinePartList& parts)
{
    // The count comes with the record, so it is cut to the size of the array before the loop uses
    // it as a bound.
    const std::size_t count = std::min<std::size_t>(parts.entry_count, KavenorMachinePartList::kMaxEntries);
    for (const PartRow& row : kPartRows) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto& entry = parts.entries[i];
            // The first entry with the right type and a part number other than 0 wins. The break
            // below keeps a later duplicate from adding the same key a second time, which cJSON
            // would accept.
            if (entry.part_type != row.partType || entry.part_number == 0) continue;
            cJSON_AddStringToObject(firmwares, row.key,
                                    AutomationShim::PartNumberText(entry.part_number, entry.revision).c_str());
            break;
        }
    }
}

// Until the self test is done the verdict is Fail even with no fault flagged, so a Pass means
// tested and found good.
const char* Verdict(bool fault) { return (!IsBistDone() || fault) ? "Fail" : "Pass"; }
}  // namespace

std::string AutomationShim::PartNumberText(uint32_t partNumber, uint16_t revision)
{
    std::string text = std::to_string(partNumber);
    // Three five-bit fields, bit 15 unused: for part 12345 a revision of 0x0443 splits into 1, 2
    // and 3 and gives 12345AB3.
    const unsigned first = (revision >> 10) & 0x1Fu;
    const unsigned second = (revision >> 5) & 0x1Fu;
    const unsigned number = revision & 0x1Fu;
    // A first field of 0 is left out, but a second field of 0 prints the hyphen, so revision 0 of
    // part 12345 reads 12345-.
    if (first != 0) text += kRevisionLetters[first];
    text += kRevisionLetters[second];
    if (number != 0) text += std::to_string(number);
    return text;
}

void AutomationShim::WriteDeviceInfoFile()
{
    WriteDeviceInfoFile(m_Das, m_DeviceInfoPath, m_FirmwareInfoPath, s_DeviceInfoCounter);
}

void AutomationShim::WriteDeviceInfoFile(KavenorMachineTrellanDas& machine, const std::string& outputPath,
                                         const std::string& firmwareInfoPath, uint32_t& builtCounter)
{
    // Data that is not valid counts as counter 0, so losing a summary that was already written out
    // also changes the counter and rewrites the file once.
    const uint32_t counter = machine.IsDataValid(KavenorMachineCommon::eDataKindSummary)
                                 ? machine.update_counters[KavenorMachineCommon::eDataKindSummary].load()
                                 : 0;
    if (counter == builtCounter) return;

    cJSON* root = cJSON_CreateObject();
    cJSON* summary = cJSON_CreateObject();
    cJSON* firmwares = cJSON_CreateObject();
    cJSON* selfTest = cJSON_CreateObject();
    // Of the four objects only the root is indispensable. This return comes before builtCounter is
    // set, so the next call tries again; cJSON_Delete accepts null for a child that could not be
    // created.
    if (!root) {
        ReportNullObject(960, "parent tl info");
        cJSON_Delete(summary);
        cJSON_Delete(firmwares);
        cJSON_Delete(selfTest);
        return;
    }

    Console("Update Auto TL Information file - Counter: " + std::to_string(counter));

    KavenorMachineInfo info;
    // When the data cannot be read the object stays empty, but it still goes into the file below.
    if (!machine.GetMachineInfo(info, 1)) {
        Console("Valid machine summary info from KMT not available!");
    } else if (!summary) {
        ReportNullObject(851, "summary");
    } else {
        AddSummary(summary, info);
    }

    KavenorMachinePartList parts;
    if (!machine.GetPartList(parts)) {
        Console("Valid parts list info (firmware info) from KMT not available!");
    } else if (!firmwares) {
        ReportNullObject(909, "firmware info");
    } else {
        const Versions versions = ReadVersions(firmwareInfoPath);
        AddPartNumbers(firmwares, parts);
        cJSON_AddStringToObject(firmwares, "BRX_SOMAppVer", versions.firmware.c_str());
        cJSON_AddStringToObject(firmwares, "BRX_SOMUbootVer", versions.uboot.c_str());
    }

    // Set whether or not both parts above were available: the next write waits for the summary
    // counter to move, and a change of the part list alone does not start one.
    builtCounter = counter;

    if (selfTest) {
        cJSON_AddStringToObject(selfTest, "InternalFaultCheck ", Verdict(IsInternalFault()));
        cJSON_AddStringToObject(selfTest, "SDCardCheck ", Verdict(IsSdCardFault()));
        cJSON_AddStringToObject(selfTest, "EnvironmentCheck ", Verdict(IsEnvironmentFault()));
    }

    // Adding a child hands it over to root, so deleting root after the save frees the whole tree
    // and the children must not be deleted on their own.
    if (firmwares) cJSON_AddItemToObject(root, "AutoTrellanWeldFirmwares", firmwares);
    if (summary) cJSON_AddItemToObject(root, "AutoTrellanWeldSystemSummary", summary);
    if (selfTest) cJSON_AddItemToObject(root, "AutoTrellanWeld_Brx_BIST", selfTest);

    SaveAJSONFile(root, outputPath);
    cJSON_Delete(root);
}

}  // namespace KavenorApi
