#include "eip/device/EdsFile.h"

namespace Eip {

uint16_t FileChecksum(std::span<const uint8_t> bytes)
{
    uint16_t sum = 0;
    for (uint8_t byte : bytes) sum = static_cast<uint16_t>(sum + byte);
    return static_cast<uint16_t>(0x10000 - sum);
}

}  // namespace Eip
