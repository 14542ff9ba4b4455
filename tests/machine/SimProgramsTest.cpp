// The program list of the simulated power source and program selection
// through the program tokens.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "tests/machine/SimHarness.h"

namespace {

using namespace SimTest;
using S = KavenorMachineStatus;

using SimProgramsTest = SimFixture;

// API process code and status-record family of each program-record process code.
const std::map<uint16_t, std::pair<uint16_t, uint32_t>> kProcessCodes = {
    {4360, {4642, 10}}, {4361, {4645, 11}}, {4367, {4659, 14}}, {4370, {4663, 15}}};

// The five fields with which the daemon selects program number n.
KavenorMachineSlotList SelectProgram(uint32_t slotId, uint16_t number, const SimProgramRecord& p)
{
    // The lookup throws for a process code that is not in the map, so callers pass only programs
    // whose code is listed there; the selection loop below skips the rest beforehand.
    const uint16_t api = kProcessCodes.at(p.processCode).first;
    // The order of the five fields matters: the refusal test picks the field to spoil by its
    // index, 0 for the number up to 4 for the process option. A part number is split into two
    // 16-bit halves, so 9000001 goes out as 137 and 21569 (137 * 65536 + 21569). The option is 0
    // for API process 4642 and 1 for the others.
    return List(slotId, {
                            Write(SimToken::kProgramNumber, 512, number),
                            Write(SimToken::kPartHigh, 512, static_cast<uint16_t>(p.partNumber >> 16)),
                            Write(SimToken::kPartLow, 512, static_cast<uint16_t>(p.partNumber & 0xFFFF)),
                            Write(SimToken::kApiProcess, 513, api),
                            Write(SimToken::kProcessOption, 512, api == 4642 ? 0 : 1),
                        });
}

// Tallies the built-in list once and then checks the variety that other tests lean on. Changing a
// built-in program can break this test first, before the tests that pick programs by position.
TEST(SimPrograms, DefaultListHasWhatTheDaemonIsTestedWith)
{
    const std::vector<SimProgramRecord> programs = DefaultPrograms();
    std::set<std::pair<uint16_t, uint16_t>> processes;
    std::set<uint16_t> wireTypes, sizes, gases;
    std::set<uint32_t> partNumbers;
    std::set<std::tuple<uint16_t, uint16_t, uint16_t, uint16_t, uint16_t>> identities;
    int unavailable = 0, duplicates = 0;
    for (const SimProgramRecord& p : programs) {
        // The mode separates processes only under code 4360. For the other codes it is folded to
        // 0, which is why they are looked up below as pairs such as {4361, 0}.
        const uint16_t mode = p.processCode == 4360 ? p.processMode : 0;
        // An unavailable program does not count as covering its process, though its wire type,
        // size and gas still count for the variety checks.
        if (p.available) processes.insert({p.processCode, mode});
        unavailable += p.available ? 0 : 1;
        wireTypes.insert(p.wireType);
        sizes.insert(p.wireSize);
        gases.insert(p.gas);
        partNumbers.insert(p.partNumber);
        // The insert reports false when the same five values were seen before. The part number is
        // left out of the tuple, so two programs that differ in nothing but that number count as
        // one duplicate.
        duplicates += identities.insert({p.processCode, p.processMode, p.wireType, p.wireSize, p.gas}).second ? 0 : 1;
    }
    for (auto process : {std::pair<uint16_t, uint16_t>{4360, 49284}, {4360, 49493}, {4361, 0}, {4367, 0}, {4370, 0}}) {
        EXPECT_TRUE(processes.count(process)) << process.first << "/" << process.second;
    }
    EXPECT_GE(wireTypes.size(), 3u);
    EXPECT_GE(sizes.size(), 3u);
    EXPECT_GE(gases.size(), 3u);
    EXPECT_EQ(unavailable, 1);
    EXPECT_EQ(duplicates, 1);
    // Holds for the duplicate pair as well, so the part number is what tells those two programs
    // apart.
    EXPECT_EQ(partNumbers.size(), programs.size()) << "part numbers repeat";

    // Each built-in slot carries a program of the list, and they differ.
    std::set<uint16_t> numbers;
    for (const SimSlot& slot : DefaultSlots()) {
        // Program numbers start at 1 and serve as an index after subtracting 1. Both bounds are
        // asserted, since number 0 would index far outside the vector.
        ASSERT_GE(slot.program.number, 1);
        ASSERT_LE(slot.program.number, programs.size());
        const SimProgramRecord& p = programs[slot.program.number - 1];
        EXPECT_EQ(slot.program.wireType, p.wireType);
        EXPECT_EQ(slot.program.partNumber, p.partNumber);
        numbers.insert(slot.program.number);
    }
    // A set drops repeats, so this size is reached only if the slots carry that many different
    // programs.
    EXPECT_EQ(numbers.size(), kMemorySlotCount);
}

// The same list object is passed to every call, so whatever a longer answer left in it would show
// up in a shorter one that follows.
TEST_F(SimProgramsTest, ListIsHandedOutFromAPositionOnceConnected)
{
    Start();
    KavenorMachineProgramList list;
    EXPECT_FALSE(sim->GetProgramList(list, 0));
    EXPECT_EQ(list.record_count, 0u);

    Connect();
    const std::vector<SimProgramRecord>& programs = config.programs;
    // Each case pairs a start position with the number of records expected from there to the end.
    // A position at the end or far past it, such as 1000, is still a success and gives an empty
    // list; failure is kept for the time before the connection.
    struct Case {
        unsigned int first;
        uint32_t count;
    } cases[] = {{0, static_cast<uint32_t>(programs.size())}, {10, static_cast<uint32_t>(programs.size() - 10)},
                 {static_cast<unsigned>(programs.size()), 0}, {1000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_TRUE(sim->GetProgramList(list, c.first));
        ASSERT_EQ(list.record_count, c.count);
        for (uint32_t i = 0; i < c.count; ++i) {
            const SimProgramRecord& p = programs[c.first + i];
            EXPECT_EQ(list.records[i].process_code, p.processCode);
            EXPECT_EQ(list.records[i].process_mode, p.processMode);
            EXPECT_EQ(list.records[i].wire_type_code, p.wireType);
            EXPECT_EQ(list.records[i].wire_size_code, p.wireSize);
            EXPECT_EQ(list.records[i].gas_code, p.gas);
            EXPECT_EQ(list.records[i].amp_limit, p.ampLimit);
            EXPECT_EQ(list.records[i].package_system, p.packageSystem);
            EXPECT_EQ(list.records[i].availability, p.available ? 49157 : 49158);
            // Part numbers stand in an array of their own beside the records, under the same
            // index.
            EXPECT_EQ(list.part_number[i], p.partNumber);
        }
        // The case from position 10 is ten records shorter than the one before it, so the entry
        // after its last record is one the earlier answer had filled. It must have been cleared.
        EXPECT_EQ(list.records[c.count].process_code, 0) << "stale record past the end";
    }
}

TEST_F(SimProgramsTest, SelectingAProgramLoadsItIntoTheSlotAndTheStatusRecord)
{
    Connect();
    const std::vector<SimProgramRecord>& programs = config.programs;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const SimProgramRecord& p = programs[i];
        // Unavailable programs would be refused, and a code without an API counterpart cannot be
        // turned into a request.
        if (!p.available || !kProcessCodes.count(p.processCode)) continue;
        const uint16_t number = static_cast<uint16_t>(i + 1);
        SCOPED_TRACE(number);
        const KavenorMachineSlotList request = SelectProgram(SlotId(1), number, p);
        ASSERT_EQ(SlotList(request).result, C::eActionResultData);
        const KavenorMachineSlot answer = sim->ResultSlot(0);
        // The answer repeats the requested fields in the order they were sent, so both sides can
        // be compared by index.
        for (uint32_t f = 0; f < request.slots[0].field_count; ++f) {
            EXPECT_EQ(answer.fields[f].value, request.slots[0].fields[f].value) << "token " << answer.fields[f].token;
        }
        Run(1);
        const S s = Status();
        // The status record uses its own process numbering, the second number of the pair: program
        // code 4360 is requested as 4642 and reported as 10.
        EXPECT_EQ(s.int_values[S::kIntProcess], kProcessCodes.at(p.processCode).second);
        EXPECT_EQ(s.int_values[S::kIntProcessMode], p.processMode);
        EXPECT_EQ(s.int_values[S::kIntWireType], p.wireType);
        EXPECT_EQ(s.int_values[S::kIntGas], p.gas);
        // The status gives the wire size as a real number a thousand times smaller than the
        // program's code. The cast cuts off the fraction, so a product just below a whole number
        // would come out one too low.
        EXPECT_EQ(static_cast<uint16_t>(s.real_values[S::kRealWireSize] * 1000), p.wireSize);
        EXPECT_EQ(static_cast<bool>(s.flags & S::kFlagSynergic), p.synergic);
        EXPECT_EQ(sim->State().slot.program.number, number);
        EXPECT_EQ(ReadField(SlotId(1), SimToken::kProgramNumber), number);
    }
}

TEST_F(SimProgramsTest, SelectionThatDoesNotMatchAnAvailableProgramIsRefused)
{
    const std::vector<SimProgramRecord> programs = DefaultPrograms();
    // Every case starts from a valid selection of this program and changes one field, so the
    // refusal can be put down to that field. The last case sends option 1 as the wrong value,
    // which requires a program with process code 4360, where the right option is 0.
    const SimProgramRecord& tesmar = programs[1];  // program 2
    struct Case {
        const char* name;
        std::size_t field;  // which of the five fields to change
        uint16_t unit, value;
        C::ActionErrorEnum code;
        // For a bad program number the error value is that number; for a wrong unit or a mismatch
        // in another field it is the token of that field.
        uint32_t failValue;
    } cases[] = {
        {"number 0", 0, 512, 0, C::eActionErrorProgram, 0},
        {"number past the list", 0, 512, static_cast<uint16_t>(programs.size() + 1), C::eActionErrorProgram,
         static_cast<uint32_t>(programs.size() + 1)},
        {"number of the unavailable program", 0, 512, 14, C::eActionErrorProgram, 14},
        {"number in the wrong unit", 0, 513, 2, C::eActionErrorBadUnit, SimToken::kProgramNumber},
        {"part number high half", 1, 512, static_cast<uint16_t>((tesmar.partNumber >> 16) + 1),
         C::eActionErrorProgram, SimToken::kPartHigh},
        {"part number low half", 2, 512, static_cast<uint16_t>((tesmar.partNumber & 0xFFFF) + 1),
         C::eActionErrorProgram, SimToken::kPartLow},
        {"process code", 3, 513, 4659, C::eActionErrorProgram, SimToken::kApiProcess},
        {"process option", 4, 512, 1, C::eActionErrorProgram, SimToken::kProcessOption},
    };
    // Program 14 is index 13. This guards the case above, which would test nothing if the built-in
    // list were reordered.
    ASSERT_FALSE(programs[13].available);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        KavenorMachineSlotList request = SelectProgram(SlotId(1), 2, tesmar);
        request.slots[0].fields[c.field].unit = c.unit;
        request.slots[0].fields[c.field].value = c.value;
        const Outcome out = SlotList(request);
        EXPECT_EQ(out.result, C::eActionResultFailed);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.value, c.failValue);
        // A refusal must leave the slot as configured, both in the simulator's state and in the
        // status record, even when four of the five fields were right.
        EXPECT_EQ(sim->State().slot.program.number, config.slots[0].program.number);
        EXPECT_EQ(Status().int_values[S::kIntWireType], config.slots[0].program.wireType);
    }
}

}  // namespace
