// Wire-buffer views: big-endian registers and bit-packed flags, their invalid
// constructions, and block transfers through them.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "containers/ContainerProtected.h"
#include "containers/WireInterfaces.h"

namespace {

// These tests lay small views over byte arrays and check both directions: a Set through the view
// must show up in the bytes, and bytes must come back through Get. Block transfers use
// ArrayProtected as the other end, so its changed flag also shows whether a refused transfer had
// an effect. Rejected constructions are compared with the exact stderr text, which starts with
// this prefix for both view types. The digit that follows is 1 for a null buffer, and also for a
// span too small for its flags.
const std::string kInvalidInit =
    "RegisterInterfaceU16:at Invalid initialization. Container will be inactive and not modify the intended buffer. "
    "Arguments: data_buffer ";

TEST(RegisterInterfaceU16, RegistersAreBigEndian)
{
    // The high byte comes first: 0x12, 0x34 reads as 0x1234 whatever the byte order of the host.
    // Writing register 1 must change bytes 2 and 3 and leave the first two alone.
    std::array<uint8_t, 4> bytes{0x12, 0x34, 0xAB, 0xCD};
    RegisterInterfaceU16 view(bytes);
    EXPECT_EQ(view.Size(), 2u);
    EXPECT_EQ(view.Get(0), 0x1234);
    EXPECT_EQ(view.Get(1), 0xABCD);
    EXPECT_TRUE(view.Set(1, uint16_t{0x0102}));
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0x12, 0x34, 0x01, 0x02}));
}

TEST(RegisterInterfaceU16, BlockRangeToAndFromTheWire)
{
    ArrayProtected<uint16_t, 3> block(std::array<uint16_t, 3>{0x0102, 0xA0B0, 0xFFEE}, false);
    std::array<uint8_t, 4> response{};
    RegisterInterfaceU16 out(response.data(), response.size());
    // The first argument is a position in the block, while the view is filled from its own
    // register 0. Elements 1 and 2 therefore land in bytes 0 to 3, and 0x0102 is not sent.
    ASSERT_TRUE(block.Get(1, out.Size(), out));
    EXPECT_EQ(response, (std::array<uint8_t, 4>{0xA0, 0xB0, 0xFF, 0xEE}));

    std::array<uint8_t, 4> request{0x00, 0x07, 0x12, 0x34};
    RegisterInterfaceU16 in(request.data(), request.size());
    // Two registers arrive for a block of three, so elements 0 and 1 are replaced and element 2
    // keeps 0xFFEE.
    ASSERT_TRUE(block.Set(0, in.Size(), in));
    EXPECT_TRUE(block.IsChanged());
    EXPECT_EQ(block.Get(0), 0x0007);
    EXPECT_EQ(block.Get(1), 0x1234);
    EXPECT_EQ(block.Get(2), 0xFFEE);
}

TEST(RegisterInterfaceU16, OutOfRangeReportsAndLeavesTheBuffer)
{
    std::array<uint8_t, 4> bytes{1, 2, 3, 4};
    RegisterInterfaceU16 view(bytes);

    testing::internal::CaptureStderr();
    // Position 2 equals the size and is the first one outside. A plain Get can only answer 0 here,
    // which a stored zero would also give; the form with an output argument tells the two apart by
    // its result.
    EXPECT_EQ(view.Get(2), 0);
    EXPECT_FALSE(view.Set(2, uint16_t{0xFFFF}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RegisterInterfaceU16::Get invalid arguments or init (pos, size, init) 2 2 1\n"
              "RegisterInterfaceU16::Set invalid arguments or init (pos, size, init) (pos, size, init) 2 2 1\n");
    // 77 is a marker: a refused Get must leave the caller's variable as it was, not set it to 0.
    uint16_t out = 77;
    EXPECT_FALSE(view.Get(2, out));
    EXPECT_EQ(out, 77);
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST(RegisterInterfaceU16, InvalidBuffersMakeAnInactiveView)
{
    std::array<uint8_t, 6> bytes{9, 9, 9, 9, 9, 9};
    struct Case {
        const char* what;
        uint8_t* buffer;
        std::size_t size;
        std::string message;
        // The messages print the byte size halved, rounded down, even though Size() is 0 for an
        // inactive view: 5 bytes give 2.
        std::size_t registers;  // in the Get/Set failure messages
    };
    const Case cases[] = {
        {"null buffer", nullptr, 4, kInvalidInit + "1 data_buffer_size_u8 4\n", 2},
        {"zero size", bytes.data(), 0, kInvalidInit + "0 data_buffer_size_u8 0\n", 0},
        {"odd size", bytes.data(), 5, kInvalidInit + "0 data_buffer_size_u8 5\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        RegisterInterfaceU16 view(c.buffer, c.size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(view.IsActive());
        EXPECT_EQ(view.Size(), 0u);

        testing::internal::CaptureStderr();
        EXPECT_FALSE(view.Set(0, uint16_t{1}));
        EXPECT_EQ(view.Get(0), 0);
        const std::string args = "0 " + std::to_string(c.registers) + " 0\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "RegisterInterfaceU16::Set invalid arguments or init (pos, size, init) (pos, size, init) " + args +
                      "RegisterInterfaceU16::Get invalid arguments or init (pos, size, init) " + args);

        // Block transfers refuse the view in both directions.
        ArrayProtected<uint16_t, 3> block(5);
        // Both calls would be in range for a block of three, so only the inactive view can be the
        // reason for refusal. The block must keep its 5 and stay unmarked.
        EXPECT_FALSE(block.Get(0, 2, view));
        EXPECT_FALSE(block.Set(0, 2, view));
        EXPECT_EQ(block.Get(0), 5);
        EXPECT_FALSE(block.IsChanged());
        EXPECT_EQ(bytes, (std::array<uint8_t, 6>{9, 9, 9, 9, 9, 9}));
    }
}

TEST(DiscreteInterfaceBool, FlagsAreLeastSignificantBitFirst)
{
    // 0x05 has bits 0 and 2 set, giving flags 0 and 2. Bit 1 of the second byte is flag 8 + 1 = 9.
    std::array<uint8_t, 2> bytes{0x05, 0x02};
    DiscreteInterfaceBool view(bytes.data(), 10);
    for (std::size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(view.Get(i), i == 0 || i == 2 || i == 9);
    }
    EXPECT_TRUE(view.Set(1, true));
    EXPECT_EQ(bytes, (std::array<uint8_t, 2>{0x07, 0x02}));
    EXPECT_TRUE(view.Set(2, false));
    EXPECT_EQ(bytes, (std::array<uint8_t, 2>{0x03, 0x02}));
}

// Around byte boundaries: each flag maps to exactly one bit, and no bit
// beyond the last flag is touched.
TEST(DiscreteInterfaceBool, OddCountsTouchOnlyTheirOwnBits)
{
    // The pattern mixes ones and zeros, so a stray write beyond the count shows in either
    // direction: Fill(true) would turn a zero into a one, Fill(false) a one into a zero.
    constexpr uint8_t kPattern = 0xA5;
    // The counts lie on and on both sides of the byte boundaries at 8 and 16. Even 17 flags use
    // only three of the four bytes, so the last byte must keep the pattern throughout.
    for (std::size_t count : {1u, 7u, 8u, 9u, 15u, 16u, 17u}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> bytes(4, kPattern);
        DiscreteInterfaceBool view(std::span<uint8_t>(bytes), count);
        ASSERT_TRUE(view.IsActive());
        EXPECT_EQ(view.Size(), count);

        view.Fill(true);
        for (std::size_t bit = 0; bit < 32; ++bit) {
            const bool expected = bit < count ? true : ((kPattern >> (bit % 8)) & 1) != 0;
            EXPECT_EQ(((bytes[bit / 8] >> (bit % 8)) & 1) != 0, expected) << "bit " << bit;
        }
        view.Fill(false);
        // Setting just the last flag after clearing shows that its index maps to a single bit.
        // With 9 flags, bit 8 is set, bits 0 to 7 are clear and bits 9 to 31 still hold the
        // pattern.
        view.Set(count - 1, true);
        for (std::size_t bit = 0; bit < 32; ++bit) {
            const bool expected = bit < count ? bit == count - 1 : ((kPattern >> (bit % 8)) & 1) != 0;
            EXPECT_EQ(((bytes[bit / 8] >> (bit % 8)) & 1) != 0, expected) << "bit " << bit;
        }
        bool out = false;
        EXPECT_TRUE(view.Get(count - 1, out));
        EXPECT_TRUE(out);
        EXPECT_FALSE(view.Get(count));
        EXPECT_FALSE(view.Get(count, out));
        EXPECT_FALSE(view.Set(count, true));
    }
}

TEST(DiscreteInterfaceBool, BlockRangeToAndFromTheWire)
{
    ArrayProtected<bool, 12> outputs;
    ASSERT_TRUE(outputs.Set(0, true));
    ASSERT_TRUE(outputs.Set(8, true));
    std::array<uint8_t, 2> response{};
    DiscreteInterfaceBool out(response.data(), 12);
    ASSERT_TRUE(outputs.Get(0, out.Size(), out));
    EXPECT_EQ(response, (std::array<uint8_t, 2>{0x01, 0x01}));

    ArrayProtected<bool, 6> coils;
    // Bits 1, 3 and 5 are set, but the view covers five flags only. Bits 1 and 3 become coils 2
    // and 4; bit 5 is padding and must not count.
    std::array<uint8_t, 1> request{0b0010'1010};
    DiscreteInterfaceBool in(request.data(), 5);
    ASSERT_TRUE(coils.Set(1, in.Size(), in));  // flags 0..4 of the request to coils 1..5
    EXPECT_TRUE(coils.IsChanged());
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(coils.Get(i), i == 2 || i == 4);
    }
}

TEST(DiscreteInterfaceBool, InvalidBuffersMakeAnInactiveView)
{
    std::array<uint8_t, 1> bytes{0x5A};
    struct Case {
        const char* what;
        // A factory delays the construction until stderr is being captured; views built in the
        // table itself would report too early.
        std::function<DiscreteInterfaceBool()> make;
        std::string message;
    };
    const Case cases[] = {
        {"null buffer", [] { return DiscreteInterfaceBool(nullptr, 4); }, kInvalidInit + "1disc_count 4\n"},
        {"zero count", [&] { return DiscreteInterfaceBool(bytes.data(), 0); }, kInvalidInit + "0disc_count 0\n"},
        {"more flags than the span holds", [&] { return DiscreteInterfaceBool(std::span<uint8_t>(bytes), 9); },
         kInvalidInit + "1disc_count 9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        DiscreteInterfaceBool view = c.make();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(view.IsActive());
        EXPECT_EQ(view.Size(), 0u);
        EXPECT_FALSE(view.Set(0, true));
        bool out = true;
        EXPECT_FALSE(view.Get(0, out));
        EXPECT_TRUE(out);

        // The coils are all true while bit 0 of 0x5A is clear, so a Get that wrongly wrote through
        // the view would turn the byte into 0x5B.
        ArrayProtected<bool, 6> coils(true);
        EXPECT_FALSE(coils.Set(0, 1, view));
        EXPECT_FALSE(coils.Get(0, 1, view));
        EXPECT_EQ(bytes[0], 0x5A);
    }
}

}  // namespace
