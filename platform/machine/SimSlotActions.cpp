/*
 * Carries out a finished slot action on the memory slots. A slot list is worked through on a copy:
 * for each requested slot the program number is applied first, then the fields are checked in
 * order and the writes stored. The first failure ends the run and leaves the caller's slots as
 * they were. If none fails, the answer is read back from the copy, which then replaces the
 * caller's slots. Selecting a slot checks the id and turns it into a slot number.
 */
#include "platform/machine/SimSlotActions.h"

#include <algorithm>

namespace KavenorApi {

namespace {

using Common = KavenorMachineCommon;

SimActionOutcome Failure(Common::ActionErrorEnum code, uint32_t value)
{
    SimActionOutcome out;
    out.result = Common::eActionResultFailed;
    out.code = code;
    out.value = value;
    return out;
}

// Caps the count stated in the request, so that no loop over its fields runs past kMaxFields.
std::size_t FieldCount(const KavenorMachineSlot& slot)
{
    return std::min<std::size_t>(slot.field_count, KavenorMachineSlot::kMaxFields);
}

// Value and unit a field reads back with.
KavenorMachineSlot::FieldStruct ReadBack(const KavenorMachineSlot::FieldStruct& request, const SimSlot& slot,
                                         bool metric, bool marketEu)
{
    KavenorMachineSlot::FieldStruct out = request;
    if (IsProgramToken(request.token)) {
        ProgramTokenValue(slot.program, request.token, out.value);
        out.unit = ProgramTokenUnit(request.token);
    } else if (request.token == SimToken::kUnits) {
        out.value = metric ? kWordOn : kWordOff;
        out.unit = kUnitAny;
    } else if (request.token == SimToken::kMarket) {
        out.value = marketEu ? kWordOn : kWordOff;
        out.unit = kUnitAny;
    } else if (const SimFieldSpec* fieldDef = FindSlotField(request.token)) {
        // The dereference relies on FindSlotField having found the token: both lookups go through
        // the same four presets and the same sequence table.
        out.value = *slot.FieldValue(request.token);
        out.unit = fieldDef->unit;
    }
    return out;
}

// Selects the program whose number the slot list writes, if it does.
bool SelectProgram(const KavenorMachineSlot& request, SimSlot& slot, const std::vector<SimProgramRecord>& programs,
                   SimActionOutcome& failure)
{
    // Runs as a pass of its own so that program fields listed before the number are still compared
    // with the new program. If the number is written twice, both are checked and the last one
    // stays.
    for (std::size_t i = 0; i < FieldCount(request); ++i) {
        const KavenorMachineSlot::FieldStruct& f = request.fields[i];
        if (f.token != SimToken::kProgramNumber || f.unit == kUnitAny) continue;
        if (f.unit != kUnitProgramNumber) {
            failure = Failure(Common::eActionErrorBadUnit, f.token);
            return false;
        }
        // Numbers count from 1, so with three programs 1 to 3 are in range and number 3 reads
        // programs[2]. The test for 0 must come first, or the index would be -1.
        if (f.value == 0 || f.value > programs.size() || !programs[f.value - 1].available) {
            failure = Failure(Common::eActionErrorProgram, f.value);
            return false;
        }
        slot.program = ProgramFromRecord(programs[f.value - 1], f.value);
    }
    return true;
}

// Checks one field and applies it when it is a write.
bool ApplyField(const KavenorMachineSlot::FieldStruct& f, SimSlot& slot, SimActionOutcome& failure)
{
    const bool read = f.unit == kUnitAny;
    if (IsProgramToken(f.token)) {
        if (read || f.token == SimToken::kProgramNumber) return true;  // the number was applied first
        if (f.unit != ProgramTokenUnit(f.token)) {
            failure = Failure(Common::eActionErrorBadUnit, f.token);
            return false;
        }
        // Other program fields cannot be changed on their own. Writing one is accepted as a
        // confirmation when it equals the selected program's value, and fails otherwise.
        uint16_t expected = 0;
        ProgramTokenValue(slot.program, f.token, expected);
        if (f.value != expected) {
            failure = Failure(Common::eActionErrorProgram, f.token);
            return false;
        }
        return true;
    }
    if (f.token == SimToken::kUnits || f.token == SimToken::kMarket) {
        if (read) return true;
        failure = Failure(Common::eActionErrorReadOnly, f.token);
        return false;
    }
    const SimFieldSpec* fieldDef = FindSlotField(f.token);
    // Stands before the read check, so reading an unknown token fails too and ReadBack never meets
    // one.
    if (!fieldDef) {
        failure = Failure(Common::eActionErrorUnknownToken, f.token);
        return false;
    }
    if (read) return true;
    if (f.unit != fieldDef->unit) {
        failure = Failure(Common::eActionErrorBadUnit, f.token);
        return false;
    }
    if (!AcceptsValue(*fieldDef, f.value)) {
        failure = Failure(Common::eActionErrorBadValue, f.token);
        return false;
    }
    *slot.Field(f.token) = f.value;
    return true;
}

}  // namespace

bool IsMemorySlotId(uint32_t slotId) { return slotId > kSlotIdBase && slotId <= kSlotIdBase + kMemorySlotCount; }

SimActionOutcome RunSlotList(const KavenorMachineSlotList& request, std::array<SimSlot, kMemorySlotCount>& slots,
                             const std::vector<SimProgramRecord>& programs, bool metric, bool marketEu)
{
    std::array<SimSlot, kMemorySlotCount> working = slots;
    SimActionOutcome failure;
    std::size_t fieldTotal = 0;
    for (const KavenorMachineSlot& requested : request.slots) {
        if (!IsMemorySlotId(requested.slot_id)) return Failure(Common::eActionErrorBadSlot, requested.slot_id);
        // The id check above keeps this index in range: kSlotIdBase + 1 gives 0. A slot requested
        // twice builds on its earlier changes.
        SimSlot& slot = working[requested.slot_id - kSlotIdBase - 1];
        if (!SelectProgram(requested, slot, programs, failure)) return failure;
        for (std::size_t i = 0; i < FieldCount(requested); ++i) {
            if (!ApplyField(requested.fields[i], slot, failure)) return failure;
        }
        fieldTotal += FieldCount(requested);
    }

    SimActionOutcome out;
    // A request without any field, or without slots, has nothing to send back and ends as done
    // instead of data.
    out.result = fieldTotal > 0 ? Common::eActionResultData : Common::eActionResultDone;
    out.code = Common::eActionErrorNone;
    out.value = static_cast<uint32_t>(request.slots.size());
    for (const KavenorMachineSlot& requested : request.slots) {
        KavenorMachineSlot answer;
        answer.slot_id = requested.slot_id;
        // Read after all writes, so a slot listed twice shows its final values in both answers.
        const SimSlot& slot = working[requested.slot_id - kSlotIdBase - 1];
        for (std::size_t i = 0; i < FieldCount(requested); ++i) {
            answer.AddField(ReadBack(requested.fields[i], slot, metric, marketEu));
        }
        out.data.push_back(answer);
    }
    slots = working;
    return out;
}

SimActionOutcome RunSelectSlot(uint32_t slotId, uint8_t& activeSlot)
{
    if (!IsMemorySlotId(slotId)) return Failure(Common::eActionErrorBadSlot, slotId);
    // The active slot is kept as a number from 1, not as an id or index.
    activeSlot = static_cast<uint8_t>(slotId - kSlotIdBase);
    SimActionOutcome out;
    out.result = Common::eActionResultDone;
    out.code = Common::eActionErrorNone;
    out.value = slotId;
    return out;
}

}  // namespace KavenorApi
