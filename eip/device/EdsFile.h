#pragma once
// The electronic data sheet served as File object instance 200.

#include <cstdint>
#include <span>

namespace Eip {

// The gzip-compressed EDS built into the program (generated at build time
// from AutomationModule.eds.in).
std::span<const uint8_t> EdsGz();

// The CIP File object checksum: the two's complement of the 16-bit sum of
// all bytes, so that bytes and checksum add up to 0 modulo 0x10000.
uint16_t FileChecksum(std::span<const uint8_t> bytes);

}  // namespace Eip
