#pragma once
// SPI devices of the board's hardware library, by bus and chip select.
//
// Off the target the only device is the simulated coprocessor on bus 2,
// chip select 0 (SimCoprocessor.h); every other bus and chip select has no
// device. A device has a single user: requesting it again before it is
// freed gives null.
//
// Results: 0 on success, 1 on failure. Every call refuses a null handle and
// a handle that has been freed. Handles belong to the hardware layer: they
// stay readable after ldx_spi_free, so a second free fails instead of
// touching freed memory.
//
// The first ldx_spi_request also connects the simulation to the event bus
// (SimHardwareBus.h).

#include <cstddef>
#include <cstdint>

namespace Hw {

// Clock polarity and phase: mode 0 idles low and samples on the rising edge.
enum class SpiClockMode { Mode0 = 0, Mode1 = 1, Mode2 = 2, Mode3 = 3 };
enum class SpiChipSelect { ActiveLow = 0, ActiveHigh = 1, None = 2 };
enum class SpiBitOrder { MsbFirst = 0, LsbFirst = 1 };

struct SpiTransferMode {
    SpiClockMode clockMode = SpiClockMode::Mode0;
    SpiChipSelect chipSelect = SpiChipSelect::ActiveLow;
    SpiBitOrder bitOrder = SpiBitOrder::MsbFirst;
};

enum class SpiWordSize { Bits8 = 8, Bits16 = 16, Bits32 = 32 };

// What ldx_spi_request hands out.
struct SpiDevice {
    unsigned int bus;
    unsigned int chipSelect;
};

inline constexpr int kSpiOk = 0;
inline constexpr int kSpiFailure = 1;

// The longest single read or transfer.
inline constexpr std::size_t kSpiMaxTransfer = 4096;

}  // namespace Hw

// Null when there is no device there, or it is held already.
Hw::SpiDevice* ldx_spi_request(unsigned int bus, unsigned int chipSelect);
// Fails for a null mode and for values outside the enums.
int ldx_spi_set_transfer_mode(Hw::SpiDevice* device, const Hw::SpiTransferMode* mode);
int ldx_spi_set_bits_per_word(Hw::SpiDevice* device, Hw::SpiWordSize wordSize);
// Clock in Hz; 0 fails.
int ldx_spi_set_speed(Hw::SpiDevice* device, unsigned int hz);
// Clocks length bytes in (sending zero bytes). Fails for a null buffer and
// a length of 0 or over kSpiMaxTransfer; rx is untouched on failure.
int ldx_spi_read(Hw::SpiDevice* device, uint8_t* rx, std::size_t length);
// Full duplex: length bytes out of tx while length bytes come into rx.
// Limits as ldx_spi_read; rx is untouched on failure.
int ldx_spi_transfer(Hw::SpiDevice* device, const uint8_t* tx, uint8_t* rx, std::size_t length);
int ldx_spi_free(Hw::SpiDevice* device);
