// GetCrc16Buffer: catalogue check values, seeds, chaining and error detection.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hw/Crc16.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(GetCrc16Buffer, MatchesKnownVectors)
{
    // Each row gives the seed, the input and the expected result. The same nine digits appear with
    // three seeds, so a build that ignored the seed argument would fail at least two of those
    // rows.
    const struct {
        uint16_t seed;
        std::vector<uint8_t> data;
        uint16_t crc;
        const char* what;
    } cases[] = {
        {0xFFFF, Bytes("123456789"), 0x29B1, "CRC-16/CCITT-FALSE check"},
        {0x0000, Bytes("123456789"), 0x31C3, "CRC-16/XMODEM check"},
        {0x1D0F, Bytes("123456789"), 0xE5CC, "CRC-16/AUG-CCITT check"},
        {0xFFFF, Bytes("A"), 0xB915, "one byte"},
        {0xFFFF, {}, 0xFFFF, "no bytes give the seed"},
        {0xFFFF, std::vector<uint8_t>(14, 0x00), 0xA96A, "fourteen zero bytes"},
        {0xFFFF, std::vector<uint8_t>(14, 0xFF), 0xC321, "fourteen 0xFF bytes (a floating data line)"},
        // A transmit frame: weld start, 24.5 V, WFS 300, arc length 100, sequence 1.
        {0xFFFF, {0x02, 0x00, 0x00, 0x00, 0xF5, 0x00, 0x2C, 0x01, 0x64, 0x00, 0x00, 0x00, 0x01, 0x00}, 0x1E5B,
         "SPI frame bytes 0..13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GetCrc16Buffer(c.seed, c.data.data(), c.data.size()), c.crc);
    }
}

TEST(GetCrc16Buffer, NullBufferGivesTheSeed)
{
    // The length stays 14 on purpose: a null pointer has to win over a non-zero length, and the
    // seed comes back unchanged.
    EXPECT_EQ(GetCrc16Buffer(0x1234, nullptr, 14), 0x1234);
}

TEST(GetCrc16Buffer, ResultSeedsTheNextPart)
{
    const std::vector<uint8_t> data = Bytes("automation coprocessor frame");
    const uint16_t whole = GetCrc16Buffer(0xFFFF, data.data(), data.size());
    // Both ends are included. At split 0 the first call gets no bytes and must return 0xFFFF; at
    // the full length the second call gets no bytes and must return head.
    for (std::size_t split = 0; split <= data.size(); ++split) {
        SCOPED_TRACE(split);
        const uint16_t head = GetCrc16Buffer(0xFFFF, data.data(), split);
        EXPECT_EQ(GetCrc16Buffer(head, data.data() + split, data.size() - split), whole);
    }
}

TEST(GetCrc16Buffer, EverySingleBitErrorOfAFrameChangesIt)
{
    std::vector<uint8_t> frame = {0x02, 0x00, 0x00, 0x00, 0xF5, 0x00, 0x2C, 0x01, 0x64, 0x00, 0x00, 0x00, 0x01, 0x00};
    const uint16_t good = GetCrc16Buffer(0xFFFF, frame.data(), frame.size());
    // Fourteen bytes give 112 positions. Bit 13, for example, is byte 1 with mask 0x20.
    for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_NE(GetCrc16Buffer(0xFFFF, frame.data(), frame.size()), good) << "bit " << bit;
        // The same XOR again restores the byte, so each pass tests one flipped bit and not a
        // growing pile of them.
        frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

}  // namespace
