/*
 * Checks the frame buffer through its public accessors, each test on a packet of its own. The
 * buffer takes 262 bytes at positions 0 to 261, and positions past that are refused without
 * touching what is stored. Multi-byte values go in and out high byte first, and the dump prints
 * the same bytes in hex.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "modbus/ModbusPacket.h"

using Modbus::MbapHeader;
using Modbus::ModbusPacket;

TEST(ModbusPacket, AccessorsRefusePositionsOutsideTheBuffer)
{
    ModbusPacket packet;
    EXPECT_TRUE(packet.SetByte(261, 0xAB));
    EXPECT_EQ(packet.GetByte(261), 0xAB);
    EXPECT_FALSE(packet.SetByte(262, 0x11));
    EXPECT_EQ(packet.GetByte(262), 0);
    EXPECT_EQ(packet.GetData(262), nullptr);

    EXPECT_TRUE(packet.SetByte(260, 0x12));
    EXPECT_EQ(packet.GetWord(260), 0x12AB);
    // A word needs two bytes, so 260 is the last position that works.
    EXPECT_EQ(packet.GetWord(261), 0);
    EXPECT_FALSE(packet.SetWord(261, 0xFFFF));
    EXPECT_EQ(packet.GetByte(261), 0xAB);  // unchanged by the refused write
}

TEST(ModbusPacket, HeaderRoundTripAndWrappingFrameLength)
{
    ModbusPacket packet;
    const MbapHeader in{0x1234, 0x0001, 0xFFFF, 0x07, 0x10};
    packet.SetHeader(in);
    MbapHeader out;
    packet.GetHeader(out);
    EXPECT_EQ(out.transactionId, 0x1234);
    EXPECT_EQ(out.protocolId, 0x0001);
    EXPECT_EQ(out.length, 0xFFFF);
    EXPECT_EQ(out.unitId, 0x07);
    EXPECT_EQ(out.functionCode, 0x10);
    EXPECT_EQ(packet.GetByte(0), 0x12);  // big-endian on the wire
    EXPECT_EQ(packet.GetByte(1), 0x34);
    // The wrapped sum looks like a short frame, so the length field has to be judged itself, not
    // this result.
    EXPECT_EQ(packet.GetFrameLength(), 5);  // 0xFFFF + 6 wraps at 16 bits
}

TEST(ModbusPacket, Dump)
{
    ModbusPacket packet;
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 1, 0, 2};
    for (std::size_t i = 0; i < sizeof request; ++i) packet.SetByte(i, request[i]);
    EXPECT_EQ(packet.GetString(), "[ 0 1 0 0 0 6 1 3 0 1 0 2 ] ");
    packet.SetByte(0, 0xAB);
    EXPECT_EQ(packet.GetString(1), "[ ab ] ");
    EXPECT_EQ(packet.GetString(0), "[ ] ");
    const std::string all = packet.GetString(262);
    // Searching only at position 0 makes this a prefix check.
    EXPECT_EQ(all.rfind("[ ab 1 0 0 0 6 1 3 0 1 0 2 0 ", 0), 0u);
    EXPECT_EQ(std::count(all.begin(), all.end(), ' '), 262 + 2);  // one blank per byte, two for the brackets
    EXPECT_EQ(packet.GetString(263), "ModbusPacket::GetString - Invalid count: 263 max size: 262");
}
