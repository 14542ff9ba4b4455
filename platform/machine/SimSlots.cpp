/*
 * Holds the field tables of a memory slot and the lookups over them. A token leads either to its
 * description, used to check unit and value, or to its storage in a slot. Presets are stored in
 * named members, sequence fields in an array that runs parallel to their table.
 */
#include "platform/machine/SimSlots.h"

namespace KavenorApi {

namespace {
using K = SimFieldKind;
}  // namespace

// A fresh SimSlot takes its presets from its own member defaults, so the initial values here have
// to agree with those.
const std::array<SimFieldSpec, 4> kSimPresetFields = {{
    {SimToken::kWireSpeed, 552, K::kNumber, 300, "wireSpeed"},
    {SimToken::kVoltage, 533, K::kNumber, 235, "voltage"},
    {SimToken::kArcLength, 559, K::kNumber, 500, "arcLength"},
    {SimToken::kArcControl, 594, K::kNumber, 500, "arcControl"},
}};

// The row position is also the index into SimSlot::sequence. Token 1588 is in row 1, so its value
// is sequence[1] and starts as 5.
const std::array<SimFieldSpec, kSimSequenceFieldCount> kSimSequenceFields = {{
    {1669, 513, K::kOnOff, kWordOff, "preflowEnable"},
    {1588, 527, K::kNumber, 5, "preflowTime"},
    {1623, 513, K::kThreeWay, kWordOff, "runInMode"},
    {1589, 552, K::kNumber, 150, "runInWireSpeed"},
    {1690, 513, K::kThreeWay, kWordOff, "startMode"},
    {1595, 552, K::kNumber, 250, "startWireSpeed"},
    {1596, 533, K::kNumber, 220, "startVoltage"},
    {1597, 559, K::kNumber, 500, "startArcLength"},
    {1598, 527, K::kNumber, 1, "startDwellTime"},
    {1599, 527, K::kNumber, 1, "startRampTime"},
    {1692, 513, K::kThreeWay, kWordOff, "profilePulseMode"},
    {1691, 513, K::kThreeWay, kWordOff, "craterMode"},
    {1590, 528, K::kNumber, 5, "burnbackTime"},
    {1670, 513, K::kOnOff, kWordOn, "postflowEnable"},
    {1591, 527, K::kNumber, 10, "postflowTime"},
    {1696, 513, K::kOnOff, kWordOff, "retractEnable"},
    {1698, 601, K::kNumber, 0, "retractDistance"},
    {1604, 531, K::kNumber, 0, "profilePulseFrequency"},
    {1602, 533, K::kNumber, 200, "profilePulseVoltage"},
    {1603, 559, K::kNumber, 500, "profilePulseArcLength"},
    {1601, 552, K::kNumber, 0, "profilePulseWireSpeed"},
    {1693, 518, K::kNumber, 0, "sequenceValue21"},
}};

const SimFieldSpec* FindSlotField(uint16_t token)
{
    for (const SimFieldSpec& fieldDef : kSimPresetFields) {
        if (fieldDef.token == token) return &fieldDef;
    }
    for (const SimFieldSpec& fieldDef : kSimSequenceFields) {
        if (fieldDef.token == token) return &fieldDef;
    }
    return nullptr;
}

bool AcceptsValue(const SimFieldSpec& fieldDef, uint16_t value)
{
    switch (fieldDef.kind) {
    case SimFieldKind::kNumber:
        return true;
    case SimFieldKind::kOnOff:
        return value == kWordOff || value == kWordOn;
    case SimFieldKind::kThreeWay:
        return value == kWordOff || value == kWordMode1 || value == kWordMode2;
    }
    // Reached only by a kind outside the enumeration, which accepts nothing.
    return false;
}

// Serves as the default initializer of SimSlot::sequence, so a new slot starts with the table's
// values.
std::array<uint16_t, kSimSequenceFieldCount> SimSlot::InitialSequence()
{
    std::array<uint16_t, kSimSequenceFieldCount> values{};
    for (std::size_t i = 0; i < kSimSequenceFieldCount; ++i) values[i] = kSimSequenceFields[i].initial;
    return values;
}

namespace {

// One lookup for both constnesses.
template <typename Slot>
auto FieldOf(Slot& slot, uint16_t token) -> decltype(&slot.wireSpeed)
{
    // Preset tokens are matched before the table search. The result is a const pointer when the
    // slot is const, because the return type follows the slot's own constness.
    switch (token) {
    case SimToken::kWireSpeed:
        return &slot.wireSpeed;
    case SimToken::kVoltage:
        return &slot.voltage;
    case SimToken::kArcLength:
        return &slot.arcLength;
    case SimToken::kArcControl:
        return &slot.arcControl;
    default:
        break;
    }
    for (std::size_t i = 0; i < kSimSequenceFieldCount; ++i) {
        if (kSimSequenceFields[i].token == token) return &slot.sequence[i];
    }
    return nullptr;
}

}  // namespace

uint16_t* SimSlot::Field(uint16_t token) { return FieldOf(*this, token); }

std::optional<uint16_t> SimSlot::FieldValue(uint16_t token) const
{
    // A token that is neither preset nor sequence field gives an empty result, so callers must
    // test it or know the token.
    const uint16_t* value = FieldOf(*this, token);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace KavenorApi
