#include "boardlink/TouchSense.h"

#include <atomic>
#include <mutex>
#include <string>

#include "containers/AutomationData.h"
#include "platform/hw/Gpio.h"
#include "util/Console.h"
#include "util/Log.h"

namespace TouchSense {

namespace {

// Init and Free; SetTouchEnablePin and the callback read only the atomics.
std::mutex s_LifecycleMutex;
bool s_Initialised = false;

// Atomic because the interrupt thread reads the touched pin, and a thread
// that a failed stop left running may still do so after Free.
std::atomic<Hw::GpioLine*> s_EnablePin{nullptr};
std::atomic<Hw::GpioLine*> s_TouchedPin{nullptr};

std::atomic<bool> s_EnableState{false};
std::atomic<bool> s_Touched{false};

// A failure goes to the log with " \n" after it and to the console without.
void ReportFailure(const std::string& text)
{
    LogInfo("{} \n", text);
    Console(text);
}

std::string ValueText(bool value) { return value ? "1" : "0"; }

}  // namespace

void Init()
{
    std::lock_guard lock(s_LifecycleMutex);
    if (s_Initialised) return;

    Hw::GpioLine* enable = ldx_gpio_request(kTouchEnablePinNumber, Hw::GpioMode::OutputLow, Hw::GpioRequestMode::Shared);
    if (!enable) ReportFailure("TouchSense - Failure initializing Touch Sense Enable Output Pin - GPIO4_IO18");
    s_EnablePin = enable;

    Hw::GpioLine* touched =
        ldx_gpio_request(kTouchedPinNumber, Hw::GpioMode::InterruptBothEdges, Hw::GpioRequestMode::Shared);
    if (!touched) {
        ReportFailure("TouchSense - Failure initializing Touched Input Pin - GPIO1_IO08");
    } else {
        // Stored first: the callback reads it as soon as the wait runs.
        s_TouchedPin = touched;
        if (ldx_gpio_start_wait_interrupt(touched, OnTouchedInterrupt, nullptr) != Hw::kGpioOk)
            ReportFailure("TouchSense - Failure initializing Touched Input Pin IRQ - GPIO1_IO08");
    }
    s_Initialised = true;
}

bool SetTouchEnablePin(bool value)
{
    Hw::GpioLine* pin = s_EnablePin.load();
    if (!pin) {
        if (Verbose(3))
            Console("FAIL - TouchSense - Touch Sense Enable Pin not initialized - GPIO4_IO18 - value: " + ValueText(value));
        s_EnableState = false;
        return false;
    }
    const bool ok = ldx_gpio_set_value(pin, value ? Hw::GpioLevel::High : Hw::GpioLevel::Low) == Hw::kGpioOk;
    if (!ok) {
        LogInfo("TouchSense - Failure setting Touch Sense Enable Pin - GPIO4_IO18 \n");
        Console("TouchSense - Failure setting Touch Sense Enable Pin - GPIO4_IO18 - value: " + ValueText(value));
    }
    if (Verbose(3)) Console("TouchSense::SetTouchEnablePin - value: " + ValueText(value));
    s_EnableState = value && ok;
    return ok;
}

void Free()
{
    std::lock_guard lock(s_LifecycleMutex);
    if (!s_Initialised) {
        LogInfo("TouchSense - ERROR - Free called when module is not initialized");
        Console("TouchSense - ERROR - Free called when module is not initialized");
        return;
    }
    // A line that was never obtained has nothing to stop or free.
    if (Hw::GpioLine* touched = s_TouchedPin.load()) {
        if (ldx_gpio_stop_wait_interrupt(touched) != Hw::kGpioOk)
            ReportFailure("TouchSense - Failure stopping Touched Input Pin IRQ - GPIO1_IO08");
        if (ldx_gpio_free(touched) != Hw::kGpioOk)
            ReportFailure("TouchSense - Failure freeing Touched Input Pin - GPIO1_IO08");
        s_TouchedPin = nullptr;
    }
    if (Hw::GpioLine* enable = s_EnablePin.load()) {
        if (ldx_gpio_free(enable) != Hw::kGpioOk)
            ReportFailure("TouchSense - Failure freeing Touch Enable Pin - GPIO4_IO18");
        s_EnablePin = nullptr;
    }
    s_Initialised = false;
}

int OnTouchedInterrupt(void*)
{
    const bool enabled = AutomationData::WeldCommandFlags.Get(AutomationData::WeldCommandFlags_e::TouchSenseEnable);
    const bool touched = enabled && ldx_gpio_get_value(s_TouchedPin.load()) == Hw::GpioLevel::High;
    s_Touched = touched;
    AutomationData::WeldOutputFlags.Set(AutomationData::WeldOutputFlags_e::TouchDetected, touched);
    return 0;
}

}  // namespace TouchSense

bool IsTouchEnableOn() { return TouchSense::s_EnableState.load(); }
