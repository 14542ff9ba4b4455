#pragma once
// GPIO lines of the board's hardware library, by kernel GPIO number.
//
// Off the target the lines are simulated (SimGpio.h): outputs keep the level
// last driven, inputs are driven from outside, and an input requested with
// an interrupt mode calls its callback on a thread of its own for every
// matching edge, as the library's interrupt thread does on the target.
//
// Results: 0 on success, 1 on failure. Every call refuses a null handle and
// a handle that has been freed. Handles belong to the hardware layer: they
// stay readable after ldx_gpio_free, so a second free fails instead of
// touching freed memory.
//
// The first ldx_gpio_request also connects the simulation to the event bus
// (SimHardwareBus.h).

namespace Hw {

enum class GpioMode {
    Input,
    OutputLow,               // output, driven low on request
    OutputHigh,              // output, driven high on request
    InterruptRisingEdge,     // input; interrupt on low -> high
    InterruptFallingEdge,    // input; interrupt on high -> low
    InterruptBothEdges,      // input; interrupt on every change
};

// How a line already in use is treated. Each simulated line has a single
// user, so a line that is held is refused in either mode.
enum class GpioRequestMode {
    Shared = 0,     // the daemon's choice
    Exclusive = 1,
};

enum class GpioLevel {
    Error = -1,  // ldx_gpio_get_value only: bad or freed handle
    Low = 0,
    High = 1,
};

// What ldx_gpio_request hands out.
struct GpioLine {
    unsigned int kernelNumber;
    GpioMode mode;
};

// Runs on the line's interrupt thread with the argument given when waiting
// started; its result is ignored.
using GpioInterruptCallback = int (*)(void* argument);

inline constexpr int kGpioOk = 0;
inline constexpr int kGpioFailure = 1;

}  // namespace Hw

// Null when the line is held already or cannot be configured.
Hw::GpioLine* ldx_gpio_request(unsigned int kernelNumber, Hw::GpioMode mode, Hw::GpioRequestMode requestMode);
// Starts the line's interrupt thread. Fails for a line without an interrupt
// mode and for a line whose thread runs already.
int ldx_gpio_start_wait_interrupt(Hw::GpioLine* line, Hw::GpioInterruptCallback callback, void* argument);
// Ends the interrupt thread and waits for it, including a callback in
// progress. Fails when no thread runs and when called from the callback itself.
int ldx_gpio_stop_wait_interrupt(Hw::GpioLine* line);
// Output lines only.
int ldx_gpio_set_value(Hw::GpioLine* line, Hw::GpioLevel value);
// An output reads the level it drives, an input the level driven onto it.
Hw::GpioLevel ldx_gpio_get_value(Hw::GpioLine* line);
// Stops the interrupt thread if one runs and releases the line. An output
// keeps its last level, as the pin does on the board.
int ldx_gpio_free(Hw::GpioLine* line);
