#pragma once
// Coprocessor SPI link: one 16-byte frame each way every 6 ms with the
// coprocessor that measures arc voltage and current (bus 2, chip select 0,
// SPI mode 0, 8-bit words, 4 MHz).
//
// main starts ThreadRun on a thread of its own with a null argument and
// detaches it. The thread opens the device, waits for the carrier link
// (CarrierLinkStatus.h) and then, while g_Running holds:
//   - carrier link down: WeldFbValues ActualArcVoltage and ActualArcCurrent
//     read 0, no fault, link down;
//   - otherwise it sends the weld command flags and the voltage, wire-feed
//     speed and arc-length presets with a sequence number and a CRC, and
//     stores the arc voltage (as received) and the arc current (received
//     tenths / 10) of a good answer. A failed frame (the transfer failed, or
//     the answer has a bad CRC) marks the link down; a failed transfer also
//     pauses 1 s. After kFailedFramesDown failed frames in a row the
//     coprocessor is down: both values read 0 and the coprocessor fault is
//     set, until the next good answer. Fewer keep the last good values, so
//     a single disturbed frame does not show as a fault.
// When g_Running is cleared it releases the device and ends. A device that
// cannot be opened or configured ends the thread with the fault set.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace CoprocSpiLink {

inline constexpr unsigned int kSpiBus = 2;
inline constexpr unsigned int kSpiChipSelect = 0;
inline constexpr unsigned int kSpiClockHz = 4'000'000;
inline constexpr std::size_t kFrameSize = 16;
inline constexpr uint16_t kCrcSeed = 0xFFFF;
inline constexpr std::chrono::milliseconds kCyclePeriod{6};
inline constexpr std::chrono::milliseconds kTransferFailurePause{1000};
inline constexpr unsigned int kFailedFramesDown = 3;

// Opens and configures the device. False when it is open already, the
// thread runs, or a step failed (the step is logged; a device that was
// obtained stays open for the thread to release).
bool Init();

// The thread function; always returns null. A second thread started while
// one runs prints an error and returns at once.
void* ThreadRun(void* argument);

// The last answer from the coprocessor had a good CRC.
bool IsLinkUp();

// Test seams; set them while no link thread runs.
namespace Testing {
// Every pause of the thread (cycle and failure pause) goes through it; an
// empty function restores the real sleep.
void SetSleep(std::function<void(std::chrono::milliseconds)> sleep);
// Runs "modprobe spidev" when the device is missing; an empty function
// restores ExecuteCommand.
void SetCommandRunner(std::function<std::string(const std::string&)> runner);
// Releases a device left open and returns the module to its start
// (sequence counter 0, flags clear).
void Reset();
}  // namespace Testing

}  // namespace CoprocSpiLink

// The coprocessor is down (kFailedFramesDown failed frames in a row), or the
// initialisation or the release of the device failed. Cleared by the next
// good answer and while the carrier link is down.
bool IsCoprocFault();
