#pragma once
// The simulated coprocessor behind the ldx_spi_* functions (bus 2, chip
// select 0), and the seam that tests and the bus side (SimHardwareBus.h)
// drive it through.
//
// It exchanges 16-byte frames of little-endian 16-bit words. A frame it
// receives is taken when its CRC (GetCrc16Buffer, seed 0xFFFF, over bytes
// 0..13, in bytes 14..15) matches:
//   bytes 0-1   command bits: 1 weld start, 2 feed forward, 3 feed retract,
//               4 gas purge, 5 touch-sense enable, 6 simulation mode
//   bytes 4-5   voltage preset (tenths of a volt)
//   bytes 6-7   wire-feed-speed preset
//   bytes 8-9   arc-length preset
//   bytes 12-13 sequence number
// A frame with a bad CRC is counted and changes nothing.
//
// Every transfer answers with the measurement of the command taken before
// it (the answer is shifted out while the new command comes in):
//   bytes 0-1   status: bit 0 the arc burns
//   bytes 2-3   sequence number of the last frame taken
//   bytes 4-5   arc voltage, tenths of a volt
//   bytes 6-7   arc current, tenths of an ampere
//   bytes 14-15 CRC as above
// Whether the arc burns is not the coprocessor's to decide: the simulated
// power source says so (SetArc, from its arc detect), whatever weld flags the
// frames carry. A burning arc has the voltage preset as its voltage and
// 30 A + 0.5 A per unit of wire feed speed as its current (300 + 5 x WFS
// tenths, at most 65535). Without an arc both read 0. A fixed measurement
// (SetMeasurement) replaces the model.
//
// The coprocessor follows SPI mode 0, chip select active low, most
// significant bit first, 8-bit words, at most kMaxClockHz. A freshly
// requested device starts at mode 0, 8 bits and kDefaultClockHz, which is
// too fast: until the clock is set, and under any other setting, every
// answer byte reads 0xFF and the frames sent are not understood (counted as
// CRC errors).
//
// Faults stay until cleared; each makes its calls fail without any effect
// (BadCrc alone changes data instead):
//   Missing    ldx_spi_request gives null (a device already held stays usable)
//   Configure  ldx_spi_set_transfer_mode, _bits_per_word and _speed fail
//   Transfer   ldx_spi_read and ldx_spi_transfer fail
//   BadCrc     answers carry the complement of their CRC
//   Free       ldx_spi_free fails, the device stays held
//
// The simulation is never destroyed, so threads that outlive main may still
// call the SPI functions while the process exits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/hw/Spi.h"

namespace SimCoprocessor {

inline constexpr unsigned int kBus = 2;
inline constexpr unsigned int kChipSelect = 0;
inline constexpr std::size_t kFrameSize = 16;
inline constexpr uint16_t kCrcSeed = 0xFFFF;
inline constexpr unsigned int kMaxClockHz = 10'000'000;
inline constexpr unsigned int kDefaultClockHz = 25'000'000;

// Status bit of an answer.
inline constexpr uint16_t kArcOnBit = 1u << 0;

enum class Fault { Missing, Configure, Transfer, BadCrc, Free };
inline constexpr std::size_t kFaultCount = 5;
// "missing", "configure", "transfer", "badCrc", "free".
const char* FaultName(Fault fault);

// The command of the last frame taken.
struct Command {
    uint16_t flags = 0;
    uint16_t voltage = 0;
    uint16_t wfs = 0;
    uint16_t arcLength = 0;
    bool operator==(const Command&) const = default;
};

// Arc voltage in tenths of a volt, arc current in tenths of an ampere.
struct Measurement {
    uint16_t voltage = 0;
    uint16_t current = 0;
    bool operator==(const Measurement&) const = default;
};

struct State {
    bool used = false;        // requested or controlled since the last Reset
    bool open = false;        // requested and not freed
    Hw::SpiTransferMode mode;
    Hw::SpiWordSize wordSize = Hw::SpiWordSize::Bits8;
    unsigned int speedHz = kDefaultClockHz;
    bool understood = false;  // the settings are ones the coprocessor follows
    bool arc = false;         // the simulated arc burns
    Command command;
    Measurement answer;       // what the next transfer carries
    std::optional<Measurement> measure;  // fixed measurement in place of the model
    std::vector<Fault> faults;  // injected, in Fault order
    // Counters (16-byte transfers only), since the last Reset.
    uint64_t frames = 0;
    uint64_t framesTaken = 0;
    uint64_t crcErrors = 0;
    uint16_t lastSequence = 0;  // of the last frame taken
    std::array<uint8_t, kFrameSize> lastFrame{};  // as received, taken or not
};

State GetState();
bool SetFault(Fault fault, bool on);
// A value fixes what the coprocessor measures; nullopt returns to the model.
void SetMeasurement(std::optional<Measurement> measurement);
// Whether the simulated arc burns; the simulated power source sets it.
void SetArc(bool burning);

// Called after every change of the state apart from the counters, on the
// thread that made it, with no lock of the simulation held. Replaces the
// previous observer; an empty function removes it.
void SetObserver(std::function<void()> observer);

// Test seam: releases the device (outstanding handles are refused from then
// on) and returns everything to its start, counters and "used" included.
// Does not call the observer.
void Reset();

// Behind the ldx_spi_* functions (Spi.h describes them).
Hw::SpiDevice* Request(unsigned int bus, unsigned int chipSelect);
int SetTransferMode(Hw::SpiDevice* device, const Hw::SpiTransferMode* mode);
int SetBitsPerWord(Hw::SpiDevice* device, Hw::SpiWordSize wordSize);
int SetSpeed(Hw::SpiDevice* device, unsigned int hz);
int Read(Hw::SpiDevice* device, uint8_t* rx, std::size_t length);
int Transfer(Hw::SpiDevice* device, const uint8_t* tx, uint8_t* rx, std::size_t length);
int Free(Hw::SpiDevice* device);

}  // namespace SimCoprocessor
