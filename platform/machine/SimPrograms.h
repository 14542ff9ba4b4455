#pragma once
// The program list of the simulated power source and how a slot-field
// write selects one of its programs.
//
// A program is selected in a slot by writing its number (list position + 1)
// to SimToken::kProgramNumber; the part-number halves, the API process code
// and the process option written with it must match that program, and the
// program must be available.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/machine/KavenorMachineRecords.h"
#include "platform/machine/SimSlots.h"

namespace KavenorApi {

constexpr uint16_t kProgramAvailable = 49157;
constexpr uint16_t kProgramNotAvailable = 49158;

struct SimProgramRecord {
    uint16_t processCode = 4360;
    uint16_t processMode = 49284;
    uint16_t wireType = 100;
    uint16_t wireSize = 35;  // thousandths of an inch
    uint16_t gas = 1120;
    uint16_t ampLimit = 300;
    uint16_t packageSystem = 0;
    bool available = true;
    bool synergic = true;
    uint32_t partNumber = 0;
};

// Every process, several wire types, sizes and gases, one program that is
// not available, one duplicate of an earlier program and one process the
// automation does not know.
std::vector<SimProgramRecord> DefaultPrograms();
// Eight slots, each carrying a different program of DefaultPrograms().
std::array<SimSlot, kMemorySlotCount> DefaultSlots();

// The program a slot carries once record number (position + 1) is selected.
SimProgram ProgramFromRecord(const SimProgramRecord& record, uint16_t number);

// Program-record process code -> API process code (0 for an unknown one).
uint16_t ApiProcessCode(uint16_t processCode);
// Process family the status record reports for a program-record process code (0 unknown).
uint32_t ProcessFamily(uint16_t processCode);

// The values of the program tokens for the program a slot carries; false
// for a token that is not one of them.
bool ProgramTokenValue(const SimProgram& program, uint16_t token, uint16_t& value);
bool IsProgramToken(uint16_t token);
uint16_t ProgramTokenUnit(uint16_t token);

// The records from position first on; record_count is the number of records
// from there, of which at most KavenorMachineProgramList::kMaxPrograms are held.
void FillProgramList(const std::vector<SimProgramRecord>& programs, unsigned int first,
                     KavenorMachineProgramList& out);

}  // namespace KavenorApi
