// The register map against the real data image.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "containers/AutomationData.h"
#include "containers/RobotLink.h"
#include "modbus/ModbusApplication.h"
#include "tests/modbus/ModbusTestUtil.h"

namespace AD = AutomationData;
using Modbus::DecodeAddress;
using Modbus::Table;

// Within a table, start divided by the window size gives the block and the remainder the index:
// 500 for the two register tables, 3000 for the two flag tables. So holding register 1003 is block
// 2, index 3, and coil 3005 is block 1, index 5. A range is valid only when it holds at least one
// element and its last one still lies in the block.
TEST(ModbusRegisterMap, AddressDecoding)
{
    struct Case {
        Table table;
        uint16_t start, count;
        bool valid;
        uint16_t block, index;
    };
    // Refused rows pin block and index too. A start in a gap keeps its quotient and remainder, as
    // 499 gives 0 and 499, while a start past the last window gives 0 and 0. For 510 with count
    // 13, index 10 plus 13 makes 23, one more than the 22 registers of that block.
    const Case cases[] = {
        {Table::HoldingRegisters, 0, 5, true, 0, 0},
        {Table::HoldingRegisters, 0, 6, false, 0, 0},      // register 5 lies in window 0 but outside the block
        {Table::HoldingRegisters, 5, 1, false, 0, 5},      // gap
        {Table::HoldingRegisters, 499, 1, false, 0, 499},  // gap at the window's end
        {Table::HoldingRegisters, 500, 22, true, 1, 0},
        {Table::HoldingRegisters, 510, 13, false, 1, 10},  // crosses the block's end
        {Table::HoldingRegisters, 1003, 1, true, 2, 3},
        {Table::HoldingRegisters, 1003, 2, false, 2, 3},
        {Table::HoldingRegisters, 1500, 1, true, 3, 0},
        {Table::HoldingRegisters, 1500, 2, false, 3, 0},
        {Table::HoldingRegisters, 2002, 1, true, 4, 2},
        {Table::HoldingRegisters, 2003, 1, false, 4, 3},
        {Table::HoldingRegisters, 2500, 1, false, 0, 0},   // beyond the table
        {Table::HoldingRegisters, 0, 0, false, 0, 0},
        {Table::InputRegisters, 0, 17, true, 0, 0},
        {Table::InputRegisters, 17, 1, false, 0, 17},
        {Table::InputRegisters, 521, 1, true, 1, 21},
        {Table::InputRegisters, 1000, 3, true, 2, 0},
        {Table::InputRegisters, 1502, 1, true, 3, 2},
        {Table::InputRegisters, 1502, 2, false, 3, 2},
        {Table::InputRegisters, 2000, 1, false, 0, 0},
        {Table::Coils, 0, 6, true, 0, 0},
        {Table::Coils, 6, 1, false, 0, 6},
        {Table::Coils, 3005, 1, true, 1, 5},
        {Table::Coils, 3004, 3, false, 1, 4},
        {Table::Coils, 6000, 1, false, 0, 0},
        {Table::DiscreteInputs, 0, 12, true, 0, 0},
        {Table::DiscreteInputs, 11, 2, false, 0, 11},
        {Table::DiscreteInputs, 3002, 1, true, 1, 2},
        {Table::DiscreteInputs, 3003, 1, false, 1, 3},
        {Table::DiscreteInputs, 0xFFFF, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("table " + std::to_string(static_cast<int>(c.table)) + " start " + std::to_string(c.start) +
                     " count " + std::to_string(c.count));
        const auto at = DecodeAddress(c.table, c.start, c.count);
        EXPECT_EQ(at.valid, c.valid);
        EXPECT_EQ(at.block, c.block);
        EXPECT_EQ(at.index, c.index);
        EXPECT_EQ(at.count, c.count);
    }
}

namespace {
struct RegisterBlock {
    const char* name;
    Table table;
    uint16_t base;
    ContainerProtected<uint16_t>* block;
};
// Bases are multiples of 500, and base / 500 + 1 serves as the test pattern's high byte. It
// differs between the blocks of one table, so a read that lands in the wrong block shows up.
const RegisterBlock kRegisterBlocks[] = {
    {"WeldCommandValues", Table::HoldingRegisters, 0, &AD::WeldCommandValues},
    {"SequenceCommandValues", Table::HoldingRegisters, 500, &AD::SequenceCommandValues},
    {"ProgramCommandValues", Table::HoldingRegisters, 1000, &AD::ProgramCommandValues},
    {"RobotFeedbackValues", Table::HoldingRegisters, 1500, &AD::RobotFeedbackValues},
    {"CPCommandValues", Table::HoldingRegisters, 2000, &AD::CPCommandValues},
    {"WeldFbValues", Table::InputRegisters, 0, &AD::WeldFbValues},
    {"SequenceFbValues", Table::InputRegisters, 500, &AD::SequenceFbValues},
    {"ATLConfigFbValues", Table::InputRegisters, 1000, &AD::ATLConfigFbValues},
    {"CPFbValues", Table::InputRegisters, 1500, &AD::CPFbValues},
};
}  // namespace

// Each register block reads back whole, element i at base + i, big-endian;
// holding blocks take writes the same way.
TEST(ModbusRegisterMap, RegisterBlocksInElementOrder)
{
    ModbusApplication map;
    for (const RegisterBlock& b : kRegisterBlocks) {
        SCOPED_TRACE(b.name);
        const auto n = static_cast<uint16_t>(b.block->Size());
        // For base 1000, element 2 gets 0x0300 + 2 = 0x0302, which has to come back as the bytes
        // 03 02. The low byte equals the index only while a block has at most 256 elements.
        for (uint16_t i = 0; i < n; ++i) b.block->Set(i, static_cast<uint16_t>(0x0100 * (b.base / 500 + 1) + i));
        Bytes data(2u * n + 2, 0xEE);
        const unsigned result = b.table == Table::HoldingRegisters ? map.GetHoldingRegisters(b.base, n, data.data())
                                                                   : map.GetInputRegisters(b.base, n, data.data());
        ASSERT_EQ(result, 0u);
        for (uint16_t i = 0; i < n; ++i) {
            EXPECT_EQ(data[2 * i], 0x01 * (b.base / 500 + 1));
            EXPECT_EQ(data[2 * i + 1], i);
        }
        EXPECT_EQ(data[2 * n], 0xEE);  // nothing written past the count

        if (b.table != Table::HoldingRegisters) continue;
        // Only the last register is written, to catch a shifted index. With base 500 and 22
        // registers that is address 521: element 21 becomes 0xBEEF and element 20 keeps 0x0214.
        const Bytes last = Words({0xBEEF});
        Bytes in(last);
        ASSERT_EQ(map.SetHoldingRegisters(static_cast<uint16_t>(b.base + n - 1), 1, in.data()), 0u);
        EXPECT_EQ(b.block->Get(n - 1u), 0xBEEF);
        if (n > 1) {
            EXPECT_EQ(b.block->Get(n - 2u), 0x0100 * (b.base / 500 + 1) + n - 2);
        }
    }
}

TEST(ModbusRegisterMap, FlagsArePackedLeastSignificantBitFirst)
{
    ModbusApplication map;
    AD::WeldOutputFlags.Fill(false);
    AD::WeldOutputFlags.Set(AD::WeldOutputFlags_e::ArcDetect, true);
    AD::WeldOutputFlags.Set(AD::WeldOutputFlags_e::Synergic, true);
    AD::WeldOutputFlags.Set(AD::WeldOutputFlags_e::Ready, true);
    Bytes data(3, 0);
    ASSERT_EQ(map.GetInputDisc(0, 12, data.data()), 0u);
    // The three flags are elements 0, 8 and 11: bit 0 of the first byte, then bits 0 and 3 of the
    // second, 0x01 + 0x08 = 0x09. Twelve flags fill two bytes, so the third stays as it was.
    EXPECT_EQ(data, (Bytes{0x01, 0x09, 0x00}));

    // A read from inside the block starts at bit 0.
    data.assign(2, 0);
    ASSERT_EQ(map.GetInputDisc(8, 4, data.data()), 0u);
    EXPECT_EQ(data, (Bytes{0x09, 0x00}));

    AD::CPCommandFlags.Fill(false);
    Bytes coils{0x05};  // elements 1 and 3 of the block, written from 3001
    ASSERT_EQ(map.SetCoils(3001, 3, coils.data()), 0u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(AD::CPCommandFlags.Get(i), i == 1 || i == 3) << i;
    data.assign(1, 0);
    ASSERT_EQ(map.GetCoils(3000, 6, data.data()), 0u);
    EXPECT_EQ(data[0], 0x0A);
}

TEST(ModbusRegisterMap, WritesMarkBlocksChangedOnlyWhenValuesChange)
{
    ModbusApplication map;
    Bytes on{0x01};
    // The flags start off and the mark cleared, so the first write is a real change and the mark
    // seen after it stems from that write.
    AD::CPCommandFlags.Fill(false);
    AD::CPCommandFlags.ClearChanged();
    ASSERT_EQ(map.SetCoils(3002, 1, on.data()), 0u);
    EXPECT_TRUE(AD::CPCommandFlags.Get(2));
    EXPECT_TRUE(AD::CPCommandFlags.IsChanged());
    AD::CPCommandFlags.ClearChanged();
    ASSERT_EQ(map.SetCoils(3002, 1, on.data()), 0u);
    EXPECT_FALSE(AD::CPCommandFlags.IsChanged());

    std::array<uint16_t, 22> stored{};
    AD::SequenceCommandValues.Get(0, stored.size(), stored.data());
    Bytes same;
    for (uint16_t v : stored) PutWord(same, v);
    AD::SequenceCommandValues.ClearChanged();
    ASSERT_EQ(map.SetHoldingRegisters(500, 22, same.data()), 0u);
    EXPECT_FALSE(AD::SequenceCommandValues.IsChanged());
    // Flipping a bit differs from any stored value, and byte 43 is the low half of register 21, so
    // a comparison that stops early would miss it.
    same[43] ^= 1;  // last register
    ASSERT_EQ(map.SetHoldingRegisters(500, 22, same.data()), 0u);
    EXPECT_TRUE(AD::SequenceCommandValues.IsChanged());
}

TEST(ModbusRegisterMap, ResultCodesAndActivity)
{
    ModbusApplication map;
    Bytes data(260, 0);
    // The activity counter is shared between tests, so it is ended first; otherwise an earlier one
    // could have left it running.
    RobotLink::Modbus.Ended();
    EXPECT_EQ(map.GetHoldingRegisters(2500, 1, data.data()), 2u);
    EXPECT_EQ(map.GetHoldingRegisters(0, 6, data.data()), 2u);
    EXPECT_EQ(map.SetCoils(6, 1, data.data()), 2u);
    EXPECT_FALSE(RobotLink::Modbus.IsActive());  // refused ranges do not count as activity

    testing::internal::CaptureStderr();
    EXPECT_EQ(map.GetInputRegisters(0, 1, nullptr), 4u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(RobotLink::Modbus.ActivityTicks(), 200);  // a failed access to a valid range does

    // Ended again, so that the 200 below comes from this successful read and not from the failed
    // one.
    RobotLink::Modbus.Ended();
    EXPECT_EQ(map.GetInputRegisters(1500, 3, data.data()), 0u);
    EXPECT_EQ(RobotLink::Modbus.ActivityTicks(), 200);
    // 200 less 199 ticks leaves 1, still active; the next tick reaches 0, and one more must not
    // take it below.
    for (int i = 0; i < 199; ++i) RobotLink::Modbus.Tick();
    EXPECT_TRUE(RobotLink::Modbus.IsActive());
    RobotLink::Modbus.Tick();
    EXPECT_FALSE(RobotLink::Modbus.IsActive());
    RobotLink::Modbus.Tick();
    EXPECT_EQ(RobotLink::Modbus.ActivityTicks(), 0);
}

TEST(ModbusRegisterMap, NewMapTurnsWeldCommandFlagsOff)
{
    // All flags are on and the mark is cleared beforehand, so both the change mark and the off
    // state can only come from the constructor. Creating a map therefore alters the shared data
    // even before a request is served.
    AD::WeldCommandFlags.Fill(true);
    AD::WeldCommandFlags.ClearChanged();
    ModbusApplication map;
    EXPECT_TRUE(AD::WeldCommandFlags.IsChanged());
    for (std::size_t i = 0; i < AD::WeldCommandFlags.Size(); ++i) EXPECT_FALSE(AD::WeldCommandFlags.Get(i)) << i;
}
