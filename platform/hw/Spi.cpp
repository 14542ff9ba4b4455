/*
 * Passes each SPI call and its result straight through to the simulated coprocessor, so nothing
 * about handles, buffers or lengths is checked at this level; only the request does more, starting
 * the connection to the event bus first.
 */
#include "platform/hw/Spi.h"

#include "platform/hw/SimCoprocessor.h"
#include "platform/hw/SimHardwareBus.h"

Hw::SpiDevice* ldx_spi_request(unsigned int bus, unsigned int chipSelect)
{
    // Before the request, so that the state published for it reaches the bus.
    SimHardwareBus::StartOnFirstUse();
    // A null result does not undo the bus start above.
    return SimCoprocessor::Request(bus, chipSelect);
}

int ldx_spi_set_transfer_mode(Hw::SpiDevice* device, const Hw::SpiTransferMode* mode)
{
    return SimCoprocessor::SetTransferMode(device, mode);
}

int ldx_spi_set_bits_per_word(Hw::SpiDevice* device, Hw::SpiWordSize wordSize)
{
    return SimCoprocessor::SetBitsPerWord(device, wordSize);
}

int ldx_spi_set_speed(Hw::SpiDevice* device, unsigned int hz) { return SimCoprocessor::SetSpeed(device, hz); }

int ldx_spi_read(Hw::SpiDevice* device, uint8_t* rx, std::size_t length)
{
    return SimCoprocessor::Read(device, rx, length);
}

int ldx_spi_transfer(Hw::SpiDevice* device, const uint8_t* tx, uint8_t* rx, std::size_t length)
{
    return SimCoprocessor::Transfer(device, tx, rx, length);
}

int ldx_spi_free(Hw::SpiDevice* device) { return SimCoprocessor::Free(device); }
