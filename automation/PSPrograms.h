#pragma once
// The program library: translates between the robot's program selection
// (Proc, WT, WS, GT: indices into the name tables below) and the power
// source's program list and codes.
//
// Init and PopulateSlotRequest run on the command server's worker thread
// only. The code maps are filled by the constructor and only read after it,
// so the lookups may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/eventbus/PSCommand.h"
#include "platform/machine/KavenorMachineRecords.h"

// One program of the power source, found by its four robot-side indices.
struct ProgramEntry {
    uint16_t program_number = 0;  // position in the program list + 1
    uint16_t part_high = 0;       // part number, high 16 bits
    uint16_t part_low = 0;        // part number, low 16 bits
    uint16_t api_process_code = 0;
    uint16_t amp_limit = 0;
    uint16_t package_system = 0;
    uint16_t available = 0;  // 1: the program can be selected

    bool operator==(const ProgramEntry&) const = default;
};

struct PackageSystem {
    const char* name;
    uint16_t number;
};

class PSPrograms {
public:
    // Name tables; the position is the robot-side index.
    static constexpr std::array<const char*, 5> Processes = {"Tesmar", "Orlind", "Quaven", "Lusket", "Nembrol"};
    static constexpr std::array<const char*, 9> WireTypes = {
        "Steel ER70S",   "Metal Core",    "Flux Core EXXT",        "Aluminum 4XXX",         "Aluminum 4943",
        "Aluminum 5XXX", "Stainless Steel ER3XX", "Stainless Steel ER4XX", "Metal Core E70C"};
    static constexpr std::array<const char*, 9> WireSizes_Inch = {
        "0.030", "0.035", "0.040", "0.045", "3/64", "0.052", "0.062 (1/16)", "0.078 (5/64)", "0.093 (3/32)"};
    static constexpr std::array<const char*, 9> WireSizes_mm = {"0.8", "0.9", "1.0", "1.2", "1.2",
                                                                "1.4", "1.6", "2.0", "2.4"};
    static constexpr std::array<const char*, 19> GasTypes = {"100% Ar",
                                                             "98% Ar / 2% CO2",
                                                             "95% Ar / 5% CO2",
                                                             "90% Ar / 10% CO2",
                                                             "85% Ar / 15% CO2",
                                                             "80% Ar / 20% CO2",
                                                             "75% Ar / 25% CO2",
                                                             "100% CO2",
                                                             "98% Ar / 2% O2",
                                                             "95% Ar / 5% O2",
                                                             "100% He",
                                                             "75% He / 25% Ar",
                                                             "50% He / 50% Ar",
                                                             "25% He / 75% Ar",
                                                             "81% Ar / 18% He / 1% CO2",
                                                             "66% Ar / 33% He / 1% CO2",
                                                             "90% He / 7.5% Ar / 2.5% CO2",
                                                             "82% Ar / 18% CO2",
                                                             "92% Ar / 8% CO2"};
    static constexpr std::array<PackageSystem, 4> PackageSystems = {
        {{"AllSystems", 0}, {"AdvancedPrestanSystem", 1}, {"PushPullSystem", 2}, {"NoSystem", 32768}}};

    // "Not found" results of the lookups.
    static constexpr uint16_t kNoProcess = 5;
    static constexpr uint16_t kUnknownWireType = 9;
    static constexpr uint16_t kUnknownWireSize = 9;
    static constexpr uint16_t kUnknownGasType = 19;

    // Availability word of a program the power source offers.
    static constexpr uint16_t kProgramAvailable = 49157;
    static constexpr std::size_t kMaxPrograms = KavenorApi::KavenorMachineProgramList::kMaxPrograms;

    // File names, in the library directory and in the web directory.
    static constexpr const char* kLibraryFile = "programs_lib.json";
    static constexpr const char* kDebugFile = "programs_lib_debug.json";

    // The slot fields that select a program: program number, part number
    // high and low, API process code, and a flag for non-pulse processes.
    static constexpr std::size_t kSlotFieldCount = 5;
    using SlotFields = std::array<KavenorApi::KavenorMachineSlot::FieldStruct, kSlotFieldCount>;

    PSPrograms();

    // Rebuilds the program map from the machine's list and rewrites the
    // files programs_lib.json and programs_lib_debug.json in the resolved
    // "/Kavenor/" directory and, as copies, in the resolved "/srv/www/".
    void Init(const KavenorApi::KavenorMachineProgramList& programs);
    // The same with the two directories given (tests use scratch folders).
    void Init(const KavenorApi::KavenorMachineProgramList& programs, const std::string& libraryDirectory,
              const std::string& webDirectory);

    // The slot fields for the requested (Proc, WT, WS, GT) items: true when
    // that program exists and is available. fields are pre-filled either way.
    bool PopulateSlotRequest(const std::vector<Kavenor::PSCommandItem>& items, SlotFields& fields) const;
    bool PopulateSlotRequest(const Kavenor::PSProgramCommand& command, SlotFields& fields) const
    {
        return PopulateSlotRequest(command.GetItems(), fields);
    }

    // Robot-side index of a power-source code, or the "not found" value above.
    uint16_t GetProcessIndex(uint16_t apiProcessCode, uint16_t processMode) const;
    uint16_t GetWireTypeIndex(uint16_t wireTypeCode) const;
    uint16_t GetWireSizeIndex(uint16_t wireSizeCode) const;
    uint16_t GetGasTypeIndex(uint16_t gasCode) const;

    // Program key: Proc in bits 0-7, GT 8-15, WS 16-23, WT 24-31.
    static uint32_t ProgramKey(uint8_t proc, uint8_t wireType, uint8_t wireSize, uint8_t gasType)
    {
        return uint32_t{proc} | uint32_t{gasType} << 8 | uint32_t{wireSize} << 16 | uint32_t{wireType} << 24;
    }
    // The entry of a key, or null (worker thread only, like Init).
    const ProgramEntry* FindProgram(uint32_t key) const;
    std::size_t ProgramCount() const { return m_Programs.size(); }

private:
    std::unordered_map<uint32_t, ProgramEntry> m_Programs;
    std::unordered_map<uint16_t, uint16_t> m_GasMap;
    std::unordered_map<uint16_t, uint16_t> m_WireSizeMap;
    std::unordered_map<uint16_t, uint16_t> m_WireTypeMap;
};
