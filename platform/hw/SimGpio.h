#pragma once
// The simulated GPIO lines behind the ldx_gpio_* functions, and the seam
// that tests and the bus side (SimHardwareBus.h) drive them through.
//
// Lines 0..kLineCount-1 exist. Each has a level it drives (output modes)
// and a level driven onto it from outside (SetInput), both low at start.
// An input with an interrupt mode whose wait was started has a thread of
// its own: every matching edge of SetInput queues one call of the callback,
// and the thread makes the calls one after the other, outside every lock of
// the simulation, so the callback may read the line.
//
// Faults are injected per line and stay until cleared; each makes its call
// fail without any effect:
//   Request         ldx_gpio_request gives null
//   SetValue        ldx_gpio_set_value fails
//   StartInterrupt  ldx_gpio_start_wait_interrupt fails
//   StopInterrupt   ldx_gpio_stop_wait_interrupt fails, the thread goes on
//                   (ldx_gpio_free still ends it)
//   Free            ldx_gpio_free fails, the line stays held
//
// The simulation is never destroyed, so threads that outlive main may still
// call the GPIO functions while the process exits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/hw/Gpio.h"

namespace SimGpio {

inline constexpr unsigned int kLineCount = 1024;

enum class Fault { Request, SetValue, StartInterrupt, StopInterrupt, Free };
inline constexpr std::size_t kFaultCount = 5;
// "request", "setValue", "startInterrupt", "stopInterrupt", "free".
const char* FaultName(Fault fault);

struct LineState {
    unsigned int line = 0;
    bool held = false;            // requested and not freed
    Hw::GpioMode mode = Hw::GpioMode::Input;  // of the last request
    bool outputHigh = false;      // level the line drives (kept after free)
    bool inputHigh = false;       // level driven onto the line from outside
    bool interruptWaiting = false;  // its interrupt thread runs
    uint64_t interruptCalls = 0;  // callbacks that have returned, since the line was last reset
    std::vector<Fault> faults;    // injected, in Fault order
};

// A snapshot; a line number out of range reads as a fresh line.
LineState GetLine(unsigned int line);
// Lines with at least one fault injected, in line order.
std::vector<LineState> FaultyLines();

// Drives the level onto a line. A change on an input whose interrupt wait
// runs queues a callback when its mode matches the edge. Returns false for
// a line out of range.
bool SetInput(unsigned int line, bool high);
bool SetFault(unsigned int line, Fault fault, bool on);

// True once every queued callback of the line has returned (at once when no
// interrupt wait runs); false when the time ran out first.
bool WaitForInterrupts(unsigned int line, std::chrono::milliseconds timeout);

// Interrupt threads that are running, over all lines.
std::size_t RunningInterruptThreads();

// Called after every change of a line's state (request, free, level, wait,
// fault), on the thread that made it, with no lock of the simulation held.
// Replaces the previous observer; an empty function removes it. A call that
// has begun may still be running when this returns.
void SetObserver(std::function<void()> observer);

// Test seam: ends every interrupt thread (waiting for it), releases every
// line (outstanding handles are refused from then on), sets all levels low
// and clears the faults and counters. Does not call the observer.
void Reset();

// Behind the ldx_gpio_* functions (Gpio.h describes them).
Hw::GpioLine* Request(unsigned int kernelNumber, Hw::GpioMode mode, Hw::GpioRequestMode requestMode);
int StartWaitInterrupt(Hw::GpioLine* line, Hw::GpioInterruptCallback callback, void* argument);
int StopWaitInterrupt(Hw::GpioLine* line);
int SetValue(Hw::GpioLine* line, Hw::GpioLevel value);
Hw::GpioLevel GetValue(Hw::GpioLine* line);
int Free(Hw::GpioLine* line);

}  // namespace SimGpio
