/*
 * Forwards each GPIO call to the simulated lines and returns their result unchanged, so argument
 * checks, locking and failure codes all come from SimGpio. Only the request does more, since it is
 * the call a caller must make first to get a handle.
 */
#include "platform/hw/Gpio.h"

#include "platform/hw/SimGpio.h"
#include "platform/hw/SimHardwareBus.h"

Hw::GpioLine* ldx_gpio_request(unsigned int kernelNumber, Hw::GpioMode mode, Hw::GpioRequestMode requestMode)
{
    // Before the request, so that the state published for it reaches the bus.
    SimHardwareBus::StartOnFirstUse();
    return SimGpio::Request(kernelNumber, mode, requestMode);
}

int ldx_gpio_start_wait_interrupt(Hw::GpioLine* line, Hw::GpioInterruptCallback callback, void* argument)
{
    return SimGpio::StartWaitInterrupt(line, callback, argument);
}

int ldx_gpio_stop_wait_interrupt(Hw::GpioLine* line) { return SimGpio::StopWaitInterrupt(line); }

int ldx_gpio_set_value(Hw::GpioLine* line, Hw::GpioLevel value) { return SimGpio::SetValue(line, value); }

Hw::GpioLevel ldx_gpio_get_value(Hw::GpioLine* line) { return SimGpio::GetValue(line); }

int ldx_gpio_free(Hw::GpioLine* line) { return SimGpio::Free(line); }
