// The bounded reader and writer every message goes through.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "util/ByteBuffer.h"

TEST(ByteReader, ReadsFailWithoutMovingOrWriting)
{
    const std::array<uint8_t, 7> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ByteReader in(bytes);
    uint32_t u32 = 0xAAAAAAAA;
    uint16_t u16 = 0xAAAA;
    // U32 takes the low byte first, so 01 02 03 04 gives 0x04030201, while U16Be reads 05 06 as
    // 0x0506.
    ASSERT_TRUE(in.U32(u32));
    EXPECT_EQ(u32, 0x04030201u);
    EXPECT_FALSE(in.U32(u32));  // 3 left
    EXPECT_EQ(u32, 0x04030201u);
    EXPECT_EQ(in.Position(), 4u);
    ASSERT_TRUE(in.U16Be(u16));
    EXPECT_EQ(u16, 0x0506);
    std::span<const uint8_t> taken;
    // One byte is left at position 6, and the U8 below still gets it.
    EXPECT_FALSE(in.Take(2, taken));
    EXPECT_FALSE(in.Skip(2));
    EXPECT_TRUE(taken.empty());
    uint8_t u8 = 0;
    ASSERT_TRUE(in.U8(u8));
    EXPECT_EQ(u8, 0x07);
    EXPECT_TRUE(in.AtEnd());
    EXPECT_FALSE(in.U8(u8));
    EXPECT_TRUE(in.Take(0, taken));
}

TEST(ByteWriter, WritesFailWholeAndStayFailed)
{
    std::array<uint8_t, 6> buffer{};
    buffer.fill(0xEE);
    // The writer gets five of the six bytes, so the last 0xEE reveals a write beyond its span.
    ByteWriter out(std::span<uint8_t>(buffer).first(5));
    EXPECT_TRUE(out.U32(0x11223344));
    EXPECT_FALSE(out.U16(0x5566));  // one byte free: nothing written
    EXPECT_FALSE(out.Ok());
    EXPECT_FALSE(out.U8(0x77));  // failed stays failed
    EXPECT_EQ(out.Size(), 4u);
    EXPECT_EQ(buffer[4], 0xEE);
    EXPECT_EQ(buffer[5], 0xEE);

    // Truncate also clears the failure, which would otherwise refuse the next writes.
    out.Truncate(2);
    EXPECT_TRUE(out.Ok());
    EXPECT_TRUE(out.U16Be(0xABCD));
    // 44 33 AB CD becomes 44 00 33 AB CD, which fills the span.
    EXPECT_TRUE(out.InsertZeros(1, 1));
    EXPECT_EQ((std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5)),
              (std::vector<uint8_t>{0x44, 0x00, 0x33, 0xAB, 0xCD}));
    EXPECT_FALSE(out.InsertZeros(0, 1));  // full
    // Cutting to the current size drops no bytes and only clears the failure.
    out.Truncate(5);
    EXPECT_TRUE(out.Erase(0, 2));
    EXPECT_EQ(out.Size(), 3u);
    EXPECT_FALSE(out.Erase(2, 2));
    out.Truncate(3);
    EXPECT_FALSE(out.PatchU16(2, 0x1234));  // would reach past what was written
    // No Truncate is needed here: a refused patch does not block the next one.
    EXPECT_TRUE(out.PatchU16(1, 0x1234));
    EXPECT_EQ(buffer[1], 0x34);
    EXPECT_EQ(buffer[2], 0x12);
    EXPECT_EQ(buffer[5], 0xEE);
}
