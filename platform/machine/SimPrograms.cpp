/*
 * Supplies the simulated power source with its built-in programs and slot presets, and translates
 * program data into the codes its records and slot tokens use. A program's number is its list
 * position plus one, and a slot holds its own copy of the program, made by ProgramFromRecord.
 * Token values are worked out from that copy, while the program list record is filled from the
 * list itself. The functions keep no state between calls, so they need no lock and may be called
 * in any order.
 */
#include "platform/machine/SimPrograms.h"

#include <algorithm>

namespace KavenorApi {

namespace {

struct ProcessCodes {
    uint16_t processCode;  // in program records
    uint16_t apiCode;      // in the program tokens
    uint32_t family;       // in the status record
};
// A process missing here is still allowed in a program record; both of its translated codes then
// read 0, as for process 4380 in the default list.
constexpr ProcessCodes kProcesses[] = {
    {4360, 4642, 10},
    {4361, 4645, 11},
    {4367, 4659, 14},
    {4370, 4663, 15},
};
constexpr uint16_t kApiProcessWithoutOption = 4642;

const ProcessCodes* FindProcess(uint16_t processCode)
{
    for (const ProcessCodes& p : kProcesses) {
        if (p.processCode == processCode) return &p;
    }
    return nullptr;
}

constexpr uint16_t kModeA = 49284;  // the two modes of process 4360
constexpr uint16_t kModeB = 49493;

}  // namespace

// The order of the rows is part of the data: DefaultSlots refers to programs by number, so a row
// inserted or removed in the middle changes what the slots after it carry. Rows 2 and 15 agree in
// process, mode, wire, size and gas, and differ in amp limit, package system and part number.
std::vector<SimProgramRecord> DefaultPrograms()
{
    // process, mode, wire type, size, gas, amp limit, package system, available, synergic, part number
    return {
        {4360, kModeA, 100, 35, 1120, 300, 0, true, true, 11700101},     // 1
        {4360, kModeA, 100, 45, 1120, 350, 0, true, true, 11700102},     // 2
        {4360, kModeA, 100, 35, 120, 300, 0, true, true, 11700103},      // 3
        {4360, kModeA, 100, 52, 1085, 400, 1, true, true, 11700104},     // 4
        {4360, kModeB, 100, 45, 1020, 350, 1, true, true, 11700201},     // 5
        {4360, kModeB, 6000, 45, 1085, 350, 0, true, true, 11700202},    // 6
        {4367, 0, 3000, 62, 120, 400, 0, true, false, 11700301},         // 7
        {4367, 0, 6107, 52, 1120, 400, 0, true, false, 11700302},        // 8
        {4361, 0, 21040, 47, 100, 250, 2, true, true, 11700401},         // 9
        {4361, 0, 21600, 62, 100, 300, 2, true, true, 11700402},         // 10
        {4361, 0, 21060, 47, 3245, 250, 2, true, true, 11700403},        // 11
        {4370, 0, 10400, 35, 2005, 250, 0, true, true, 11700501},        // 12
        {4370, 0, 10700, 45, 10200, 300, 32768, true, true, 11700502},   // 13
        {4360, kModeA, 100, 30, 1005, 200, 0, false, true, 11700105},    // 14: not available
        {4360, kModeA, 100, 45, 1120, 330, 1, true, true, 11700106},     // 15: same program as 2
        {4380, 0, 100, 35, 1120, 300, 0, true, false, 11700601},         // 16: process unknown to automation
    };
}

std::array<SimSlot, kMemorySlotCount> DefaultSlots()
{
    struct Preset {
        uint16_t program, wireSpeed, voltage, arcLength, arcControl;
    };
    // One row for each slot in slot order. The first value is a program number, not an index, and
    // must lie within the default list because the lookup below does not check it.
    constexpr Preset kPresets[kMemorySlotCount] = {
        {1, 300, 235, 500, 500}, {2, 350, 250, 500, 500}, {5, 400, 265, 550, 600}, {7, 250, 220, 500, 500},
        {9, 420, 210, 480, 440}, {12, 280, 240, 520, 500}, {13, 320, 255, 500, 540}, {3, 200, 195, 500, 500},
    };
    const std::vector<SimProgramRecord> programs = DefaultPrograms();
    std::array<SimSlot, kMemorySlotCount> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Preset& p = kPresets[i];
        slots[i].wireSpeed = p.wireSpeed;
        slots[i].voltage = p.voltage;
        slots[i].arcLength = p.arcLength;
        slots[i].arcControl = p.arcControl;
        // Numbers count from 1 and the vector from 0: slot 4 names program 7, which is programs[6]
        // with part number 11700301.
        slots[i].program = ProgramFromRecord(programs[p.program - 1], p.program);
    }
    return slots;
}

// Amp limit, package system and availability are not carried over, so a caller that needs them
// must go back to the record. The number is stored as given, without a check that it belongs to
// this record.
SimProgram ProgramFromRecord(const SimProgramRecord& record, uint16_t number)
{
    SimProgram program;
    program.processCode = record.processCode;
    program.processMode = record.processMode;
    program.wireType = record.wireType;
    program.wireSize = record.wireSize;
    program.gas = record.gas;
    program.synergic = record.synergic;
    program.number = number;
    program.partNumber = record.partNumber;
    return program;
}

uint16_t ApiProcessCode(uint16_t processCode)
{
    const ProcessCodes* p = FindProcess(processCode);
    return p ? p->apiCode : 0;
}

uint32_t ProcessFamily(uint16_t processCode)
{
    const ProcessCodes* p = FindProcess(processCode);
    return p ? p->family : 0;
}

// Keep this list in step with the cases of ProgramTokenValue, which must answer the same tokens.
bool IsProgramToken(uint16_t token)
{
    switch (token) {
    case SimToken::kProgramNumber:
    case SimToken::kPartHigh:
    case SimToken::kPartLow:
    case SimToken::kApiProcess:
    case SimToken::kProcessOption:
        return true;
    default:
        return false;
    }
}

// Any token but the API process gets the program-number unit, even one that is no program token,
// so the result means something only where IsProgramToken holds.
uint16_t ProgramTokenUnit(uint16_t token)
{
    return token == SimToken::kApiProcess ? kUnitProcessCode : kUnitProgramNumber;
}

// On false, value is left as the caller had it.
bool ProgramTokenValue(const SimProgram& program, uint16_t token, uint16_t& value)
{
    const uint16_t api = ApiProcessCode(program.processCode);
    switch (token) {
    case SimToken::kProgramNumber:
        value = program.number;
        return true;
    case SimToken::kPartHigh:
        // Part number 11700101 splits into 178 here and 34693 in the low half, since 178 * 65536 +
        // 34693 gives it back.
        value = static_cast<uint16_t>(program.partNumber >> 16);
        return true;
    case SimToken::kPartLow:
        value = static_cast<uint16_t>(program.partNumber & 0xFFFF);
        return true;
    case SimToken::kApiProcess:
        value = api;
        return true;
    case SimToken::kProcessOption:
        // Process 4361 maps to 4645 and gets option 1; 4360 maps to 4642 and gets 0, as does an
        // unknown process, whose code is 0.
        value = (api != 0 && api != kApiProcessWithoutOption) ? 1 : 0;
        return true;
    default:
        return false;
    }
}

void FillProgramList(const std::vector<SimProgramRecord>& programs, unsigned int first,
                     KavenorMachineProgramList& out)
{
    // Clamping keeps the subtraction below from wrapping: with 16 programs, first 20 gives from 16
    // and count 0, and first 10 gives count 6.
    const std::size_t from = std::min<std::size_t>(first, programs.size());
    const std::size_t count = programs.size() - from;
    out.record_count = static_cast<uint32_t>(count);
    for (std::size_t i = 0; i < KavenorMachineProgramList::kMaxPrograms; ++i) {
        KavenorMachineProgramList::ProgramStruct& r = out.records[i];
        // Unused entries are cleared because out may still hold records from an earlier call.
        if (i >= count) {
            r = {};
            out.part_number[i] = 0;
            continue;
        }
        const SimProgramRecord& p = programs[from + i];
        r.process_code = p.processCode;
        r.process_mode = p.processMode;
        r.wire_type_code = p.wireType;
        r.wire_size_code = p.wireSize;
        r.gas_code = p.gas;
        r.amp_limit = p.ampLimit;
        r.package_system = p.packageSystem;
        r.availability = p.available ? kProgramAvailable : kProgramNotAvailable;
        out.part_number[i] = p.partNumber;
    }
}

}  // namespace KavenorApi
