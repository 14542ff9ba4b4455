#pragma once
// The adapter's non-volatile settings: a 12-byte record in a file.
//
//   offset 0  u32  record size (12)
//   offset 4  u32  counter, incremented at every start (1 after a reset)
//   offset 8  u16  encapsulation inactivity time-out in seconds, 0..3600
//   offset 10 u16  CRC-16/MODBUS over bytes 0..9
// Little-endian, as on the target.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Eip {

inline constexpr std::size_t kSettingsFileSize = 12;
inline constexpr uint16_t kDefaultInactivityTimeout = 120;
inline constexpr uint16_t kMaxInactivityTimeout = 3600;

struct Settings {
    uint32_t recordSize = kSettingsFileSize;
    uint32_t counter = 1;
    uint16_t inactivityTimeout = kDefaultInactivityTimeout;

    bool operator==(const Settings&) const = default;
};

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final
// complement ("123456789" gives 0x4B37).
uint16_t Crc16Modbus(std::span<const uint8_t> bytes);

// The record with its CRC, and back. Decode is false for a wrong CRC or an
// out-of-range time-out.
std::array<uint8_t, kSettingsFileSize> EncodeSettings(const Settings& settings);
bool DecodeSettings(std::span<const uint8_t, kSettingsFileSize> bytes, Settings& settings);

enum class SettingsLoad : uint8_t {
    Loaded,     // the file held a valid record
    Rewritten,  // short or corrupt: the defaults were written over it
    Created,    // missing: created with the defaults
    Unreadable, // cannot be read, not a regular file or too long: defaults, nothing written (error set)
};

// Reads the record; on anything but Loaded `settings` holds the defaults.
// error says what was wrong when Unreadable ("is a FIFO, not a regular file").
SettingsLoad LoadSettings(const std::string& path, Settings& settings, std::string& error);
// Writes the record (creating the file); true when all 12 bytes were written.
bool WriteSettings(const std::string& path, const Settings& settings);
// Increments the counter of `settings` (as just loaded) and writes the
// record; returns the new counter's low 16 bits.
uint16_t IncrementCounter(const std::string& path, Settings& settings);

}  // namespace Eip
