#pragma once
// Touch sense: the enable output (kernel GPIO 114, GPIO4_IO18) and the
// touched input (kernel GPIO 113, GPIO1_IO08, interrupt on both edges).
//
// The automation state machine calls Init from its constructor, drives the
// enable output with SetTouchEnablePin and calls Free from its destructor.
// The input's interrupt callback writes WeldOutputFlags TouchDetected =
// (WeldCommandFlags TouchSenseEnable and input level 1).
//
// A line that cannot be obtained is reported and left out; the other line
// works on its own.

namespace TouchSense {

inline constexpr unsigned int kTouchEnablePinNumber = 114;
inline constexpr unsigned int kTouchedPinNumber = 113;

// Requests both lines and starts waiting for the input's interrupt. Marks
// the module initialised whatever failed; a second call does nothing.
void Init();

// Drives the enable output; true when it was driven. The enable state
// becomes (value and driven).
bool SetTouchEnablePin(bool value);

// Stops the interrupt wait (its thread has ended when this returns) and
// releases both lines. Not initialised: reports the error and does nothing.
void Free();

// Interrupt callback of the touched input, on the hardware layer's
// interrupt thread. Returns 0.
int OnTouchedInterrupt(void* argument);

}  // namespace TouchSense

// The value last driven successfully onto the enable output.
bool IsTouchEnableOn();
