#pragma once
// 16-bit CRC of the coprocessor's SPI frames.
//
// CRC-16 with the CCITT polynomial 0x1021, shifted most significant bit
// first, no reflection and no final complement; seed is the starting
// register. With seed 0xFFFF this is the CRC-16/CCITT-FALSE of the CRC
// catalogues ("123456789" gives 0x29B1), with seed 0 the XMODEM one
// (0x31C3). Feeding the result of one call as the seed of the next
// continues the CRC over the concatenated bytes.

#include <cstddef>
#include <cstdint>

// A null buffer counts as no bytes: the seed comes back.
uint16_t GetCrc16Buffer(uint16_t seed, const uint8_t* buffer, std::size_t length);
