#pragma once
// Records the power-source machine API fills or takes. Plain data with
// virtual destructors; copying a record copies all of it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KavenorApi {

// One status record: flags word F, integer values I[], real values R[].
struct KavenorMachineStatus {
    static constexpr std::size_t kIntCount = 22;
    static constexpr std::size_t kRealCount = 23;
    static constexpr std::size_t kExtraWordCount = 16;

    // Bits of flags.
    static constexpr uint32_t kFlagValid = 1u << 0;
    static constexpr uint32_t kFlagError = 1u << 2;
    static constexpr uint32_t kFlagSynergic = 1u << 3;
    static constexpr uint32_t kFlagArcDetect = 1u << 12;

    // Positions in int_values.
    static constexpr std::size_t kIntActiveSlot = 4;     // memory slot number 1..8
    static constexpr std::size_t kIntProcess = 5;        // process family
    static constexpr std::size_t kIntWireType = 7;       // wire type code
    static constexpr std::size_t kIntGas = 8;            // gas code
    static constexpr std::size_t kIntErrorCode = 12;
    static constexpr std::size_t kIntProcessMode = 19;

    // Positions in real_values.
    static constexpr std::size_t kRealActualWireSpeed = 4;   // inches per minute
    static constexpr std::size_t kRealWireSize = 7;          // inches
    static constexpr std::size_t kRealPresetVoltage = 9;     // volts
    static constexpr std::size_t kRealArcLength = 10;        // trim
    static constexpr std::size_t kRealPresetWireSpeed = 12;  // inches per minute
    static constexpr std::size_t kRealArcControl = 13;       // trim

    virtual ~KavenorMachineStatus() = default;
    void Clear() { *this = KavenorMachineStatus(); }

    uint32_t update_counter = 0;  // the status counter this record was produced with
    uint32_t flags = 0;
    uint32_t int_values[kIntCount] = {};
    double real_values[kRealCount] = {};
    uint32_t extra_words[kExtraWordCount] = {};  // passed along, not interpreted
};

// Machine summary (data kind 5).
struct KavenorMachineInfo {
    static constexpr std::size_t kTextSize = 32;
    static constexpr double kNotAvailable = -1000000.0;

    virtual ~KavenorMachineInfo() = default;

    char firmware_part[kTextSize] = {};  // NUL-terminated texts
    char program_set[kTextSize] = {};
    char program_library[kTextSize] = {};
    uint32_t token_revision = 0;
    double amps_class = kNotAvailable;
    double max_output_current = kNotAvailable;  // amperes
};

// Boards of the welding system (data kind 5).
struct KavenorMachinePartList {
    static constexpr std::size_t kMaxEntries = 32;

    // Values of PartStruct::part_type.
    static constexpr uint16_t kPartTypeWeldControl = 24;
    static constexpr uint16_t kPartTypeWireFeeder = 28;
    static constexpr uint16_t kPartTypeUserInterface = 34;
    static constexpr uint16_t kPartTypeCoprocessor = 40;

    struct PartStruct {
        uint32_t part_number = 0;
        uint16_t revision = 0;  // letters and number packed: bits 10..14, 5..9, 0..4
        uint16_t part_type = 0;
    };

    virtual ~KavenorMachinePartList() = default;

    uint32_t entry_count = 0;  // may exceed kMaxEntries; only kMaxEntries are held
    PartStruct entries[kMaxEntries] = {};
};

// A memory slot and the fields of a slot action.
struct KavenorMachineSlot {
    static constexpr std::size_t kMaxFields = 48;

    struct FieldStruct {
        uint16_t token = 0;  // which setting
        uint16_t unit = 0;   // unit code of value
        uint16_t value = 0;
        uint16_t extra = 0;
    };

    virtual ~KavenorMachineSlot() = default;

    // False when the slot is full.
    bool AddField(const FieldStruct& field)
    {
        if (field_count >= kMaxFields) return false;
        fields[field_count++] = field;
        return true;
    }
    void Clear() { *this = KavenorMachineSlot(); }

    uint32_t slot_id = 0;  // memory slots are 64513..64520
    uint32_t field_count = 0;
    FieldStruct fields[kMaxFields] = {};
};

struct KavenorMachineSlotList {
    virtual ~KavenorMachineSlotList() = default;

    std::vector<KavenorMachineSlot> slots;
};

// Weld programs the power source offers.
struct KavenorMachineProgramList {
    static constexpr std::size_t kMaxPrograms = 300;

    struct ProgramStruct {
        uint16_t process_code = 0;
        uint16_t process_mode = 0;
        uint16_t wire_type_code = 0;
        uint16_t wire_size_code = 0;  // thousandths of an inch
        uint16_t gas_code = 0;
        uint16_t amp_limit = 0;
        uint16_t package_system = 0;
        uint16_t availability = 0;  // 49157 available
    };

    virtual ~KavenorMachineProgramList() = default;

    uint32_t record_count = 0;  // may exceed kMaxPrograms; only kMaxPrograms are held
    ProgramStruct records[kMaxPrograms] = {};
    uint32_t part_number[kMaxPrograms] = {};  // parallel to records
};

// Memory slot number 1..8 <-> machine slot id.
constexpr uint32_t kSlotIdBase = 64512;
constexpr uint32_t kMemorySlotCount = 8;

}  // namespace KavenorApi
