#pragma once
// What a finished slot action does to the memory slots. Pure functions over
// the slots they are given; the timing of an action is SimPowerSource's.
//
// A slot list is carried out all or nothing: each slot names a memory slot
// id; each field with unit kUnitAny is a read, any other unit a write that
// must be the field's own unit and one of its settings. Writing the program
// number selects that program in the slot (see SimPrograms.h). The answer
// holds every requested field, in request order, with its unit and the
// value it holds after the writes.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/machine/KavenorMachineEnums.h"
#include "platform/machine/KavenorMachineRecords.h"
#include "platform/machine/SimPrograms.h"
#include "platform/machine/SimSlots.h"

namespace KavenorApi {

struct SimActionOutcome {
    KavenorMachineCommon::ActionResultEnum result = KavenorMachineCommon::eActionResultFailed;
    uint32_t code = 0;   // KavenorMachineCommon::ActionErrorEnum
    uint32_t value = 0;  // see ActionErrorEnum
    std::vector<KavenorMachineSlot> data;
};

bool IsMemorySlotId(uint32_t slotId);

SimActionOutcome RunSlotList(const KavenorMachineSlotList& request, std::array<SimSlot, kMemorySlotCount>& slots,
                             const std::vector<SimProgramRecord>& programs, bool metric, bool marketEu);

SimActionOutcome RunSelectSlot(uint32_t slotId, uint8_t& activeSlot);

}  // namespace KavenorApi
