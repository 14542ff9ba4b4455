#pragma once
// Memory slots of the simulated power source: the fields a slot holds, by
// token, with the unit each is written in and the settings it accepts.
//
// A slot field is written with its own unit code and read with unit code
// kUnitAny. Presets keep the power source's own units: wire speed in inches
// per minute, voltage in tenths of a volt, arc length 0..1000 (500 = no
// trim, 5 per tenth), arc control 0..1000 (500 = no trim, 20 per step).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace KavenorApi {

namespace SimToken {
// Presets.
constexpr uint16_t kWireSpeed = 1566;
constexpr uint16_t kVoltage = 1542;
constexpr uint16_t kArcLength = 1575;
constexpr uint16_t kArcControl = 1649;
// Program identity of the slot.
constexpr uint16_t kProgramNumber = 1060;  // position in the program list + 1
constexpr uint16_t kPartHigh = 1873;       // high half of the program's part number
constexpr uint16_t kPartLow = 1872;        // low half
constexpr uint16_t kApiProcess = 1537;     // 4642, 4645, 4659 or 4663
constexpr uint16_t kProcessOption = 1584;  // 1 for every process but 4642
// Machine-wide configuration, read only.
constexpr uint16_t kUnits = 2365;   // kWordOn metric, kWordOff English
constexpr uint16_t kMarket = 2310;  // kWordOn EU, kWordOff US
}  // namespace SimToken

// Unit code of a read: "whatever the field holds".
constexpr uint16_t kUnitAny = 1023;
constexpr uint16_t kUnitProgramNumber = 512;
constexpr uint16_t kUnitProcessCode = 513;

// Setting words of the on/off and mode fields.
constexpr uint16_t kWordOff = 49157;
constexpr uint16_t kWordOn = 49158;
constexpr uint16_t kWordMode1 = 49162;
constexpr uint16_t kWordMode2 = 49163;

enum class SimFieldKind : uint8_t {
    kNumber,    // any 16-bit value
    kOnOff,     // kWordOff or kWordOn
    kThreeWay,  // kWordOff, kWordMode1 or kWordMode2
};

struct SimFieldSpec {
    uint16_t token;
    uint16_t unit;
    SimFieldKind kind;
    uint16_t initial;  // value of a fresh slot
    const char* name;
};

// The weld-sequence fields of a slot, after the four presets.
constexpr std::size_t kSimSequenceFieldCount = 22;
extern const std::array<SimFieldSpec, kSimSequenceFieldCount> kSimSequenceFields;
// The four presets.
extern const std::array<SimFieldSpec, 4> kSimPresetFields;

// The description of a preset or sequence field, or null.
const SimFieldSpec* FindSlotField(uint16_t token);
// Whether value is one of the settings the field accepts.
bool AcceptsValue(const SimFieldSpec& fieldDef, uint16_t value);

// The weld program a memory slot carries.
struct SimProgram {
    uint16_t processCode = 4360;  // program-record process code
    uint16_t processMode = 49284;
    uint16_t wireType = 100;
    uint16_t wireSize = 35;  // thousandths of an inch
    uint16_t gas = 1020;
    bool synergic = true;
    uint16_t number = 0;      // position in the program list + 1; 0 = not from the list
    uint32_t partNumber = 0;
};

// One memory slot: presets, the program and the weld-sequence fields.
struct SimSlot {
    uint16_t wireSpeed = 300;   // inches per minute
    uint16_t voltage = 235;     // tenths of a volt
    uint16_t arcLength = 500;   // 500 = no trim; 5 per tenth
    uint16_t arcControl = 500;  // 500 = no trim; 20 per step
    SimProgram program;
    std::array<uint16_t, kSimSequenceFieldCount> sequence = InitialSequence();

    // Storage of a preset or sequence field; null for other tokens.
    uint16_t* Field(uint16_t token);
    std::optional<uint16_t> FieldValue(uint16_t token) const;

    static std::array<uint16_t, kSimSequenceFieldCount> InitialSequence();
};

}  // namespace KavenorApi
