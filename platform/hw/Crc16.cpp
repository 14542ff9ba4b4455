/*
 * Computes the CRC one byte at a time from a 256-entry table built at compile time, so each input
 * byte costs one lookup instead of eight shifts.
 */
#include "platform/hw/Crc16.h"

#include <array>

namespace {

constexpr uint16_t kPolynomial = 0x1021;

constexpr std::array<uint16_t, 256> MakeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned int byte = 0; byte < 256; ++byte) {
        // Byte 1 starts as 0x0100, reaches 0x8000 after seven shifts and becomes 0x1021 on the
        // eighth.
        uint16_t crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kPolynomial : crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

uint16_t GetCrc16Buffer(uint16_t seed, const uint8_t* buffer, std::size_t length)
{
    if (!buffer) return seed;
    uint16_t crc = seed;
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ buffer[i]) & 0xFF]);
    return crc;
}
