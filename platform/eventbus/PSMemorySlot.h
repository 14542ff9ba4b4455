#pragma once
// Memory-slot answer: the active memory slot and the program (process, wire
// type, wire size, gas type; robot-side table indices) of each slot.
//
// PSMemorySlotBase holds the data, PSMemorySlot adds the accessors.
//
// JSON: {"memory":3,"programs":[{"process":0,"wireType":1,"wireSize":2,"gasType":4},...]}

#include <cstdint>
#include <vector>

#include "platform/eventbus/KavenorDataTypeBase.h"

namespace Kavenor {

struct ProgramType {
    uint16_t process = 0;   // "process"
    uint16_t wireType = 0;  // "wireType"
    uint16_t wireSize = 0;  // "wireSize"
    uint16_t gasType = 0;   // "gasType"
    bool operator==(const ProgramType&) const = default;
};

class PSMemorySlotBase : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(PSMemorySlotBase)
    uint8_t m_Memory = 0;                 // "memory": active slot 1..8, 0 unknown
    std::vector<ProgramType> m_Programs;  // "programs": slot 1 first

    void Describe(MemberVisitor& v) override;
};

class PSMemorySlot : public PSMemorySlotBase {
    KAVENOR_MESSAGE_TYPE(PSMemorySlot)
    PSMemorySlot() = default;
    explicit PSMemorySlot(const PSMemorySlotBase& data) : PSMemorySlotBase(data) {}

    void SetMemory(unsigned char memory) { m_Memory = memory; }
    unsigned char GetMemory() const { return m_Memory; }
    std::vector<ProgramType>& GetPrograms() { return m_Programs; }
    const std::vector<ProgramType>& GetPrograms() const { return m_Programs; }
};

}  // namespace Kavenor
