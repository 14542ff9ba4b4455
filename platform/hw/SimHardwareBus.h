#pragma once
// The simulated board hardware on the event bus: driven from outside on
// "sim_hardware_control", observed on "sim_hardware_state".
//
// The hardware layer connects its own event client to the default bus
// socket when the first GPIO line or SPI device is requested
// (StartOnFirstUse). Without a broker there it runs without the two
// channels and says so once, on stderr and in the log; it does not try
// again.
//
// Control: a JsonMessage (any type name) holding one object with any subset
// of these members; a command with an unknown member, a wrong type or a
// value out of range is refused whole and its reason shows in the state.
//   "touched"             bool  level driven onto the touched input (line 113)
//   "failRequest"         {"line": 0..1023, "fail": bool}  ldx_gpio_request of the line gives null
//   "failSetValue"        {"line", "fail"}  ldx_gpio_set_value on the line fails
//   "failStartInterrupt"  {"line", "fail"}  ldx_gpio_start_wait_interrupt fails
//   "failStopInterrupt"   {"line", "fail"}  ldx_gpio_stop_wait_interrupt fails
//   "failFree"            {"line", "fail"}  ldx_gpio_free fails
//   "spi"                 {any subset of:   the coprocessor (SimCoprocessor.h)
//       "missing": bool         ldx_spi_request gives null
//       "failConfigure": bool   ldx_spi_set_* fail
//       "failTransfer": bool    ldx_spi_read and ldx_spi_transfer fail
//       "badCrc": bool          answers carry a wrong CRC
//       "failFree": bool        ldx_spi_free fails
//       "measure": {"voltage": 0..65535, "current": 0..65535} or null
//                               fixed arc voltage and current (tenths), null
//                               returns to measuring the simulated arc}
//   "report"              true  publish the state now, changed or not
// "fail" may be left out and then means true; false clears the fault.
// Faults take effect before "touched", so one command can fail a line and
// touch.
//
// State: a JsonMessage of type "SimHardwareState", published whenever it
// differs from the last one published (and on "report"):
//   {"touchEnable": bool,        level of the enable output (line 114)
//    "touchEnableHeld": bool,    line 114 requested and not freed
//    "touched": bool,            level driven onto the touched input (line 113)
//    "touchedHeld": bool,        line 113 requested and not freed
//    "touchedInterrupt": bool,   the interrupt thread of line 113 runs
//    "faults": [{"line": n, "faults": ["request", "setValue", "startInterrupt",
//                "stopInterrupt", "free"]}, ...],  lines with faults, in line order
//    "lastControlError": text,   why the last refused command was refused ("" when none was)
//    "spi": {                    left out until the SPI device is first requested or controlled
//      "open": bool,             the device is requested and not freed
//      "understood": bool,       its settings are ones the coprocessor follows
//      "speedHz": n,
//      "arc": bool,              the simulated arc burns (the simulated power source's arc detect)
//      "command": {"flags", "voltage", "wfs", "arcLength"},  of the last frame taken
//      "answer": {"voltage", "current"},  what the next transfer carries (tenths)
//      "measure": {"voltage", "current"} or null,
//      "faults": ["missing", "configure", "transfer", "badCrc", "free"]}}
// Frame counters are not published: they change with every transfer.

#include <optional>
#include <string>
#include <vector>

#include "platform/hw/SimCoprocessor.h"
#include "platform/hw/SimGpio.h"

namespace SimHardwareBus {

inline constexpr const char* kControlChannel = "sim_hardware_control";
inline constexpr const char* kStateChannel = "sim_hardware_state";
inline constexpr const char* kStateType = "SimHardwareState";

// How the simulated board is wired.
inline constexpr unsigned int kTouchEnableLine = 114;
inline constexpr unsigned int kTouchedLine = 113;

struct LineFault {
    unsigned int line = 0;
    SimGpio::Fault fault = SimGpio::Fault::Request;
    bool on = true;
};

struct SpiFault {
    SimCoprocessor::Fault fault = SimCoprocessor::Fault::Missing;
    bool on = true;
};

struct Control {
    std::optional<bool> touched;
    std::vector<LineFault> faults;
    std::vector<SpiFault> spiFaults;
    bool setSpiMeasure = false;  // "measure" given: spiMeasure replaces the fixed measurement
    std::optional<SimCoprocessor::Measurement> spiMeasure;
    bool report = false;
};

// False with error naming the member and the problem; out is then untouched.
bool ParseControl(const std::string& json, Control& out, std::string& error);
// Carries a parsed command out on the simulated lines.
void ApplyControl(const Control& control);

struct State {
    bool touchEnable = false;
    bool touchEnableHeld = false;
    bool touched = false;
    bool touchedHeld = false;
    bool touchedInterrupt = false;
    std::vector<SimGpio::LineState> faultyLines;
    std::string lastControlError;
    std::optional<SimCoprocessor::State> spi;  // set once the SPI side is used
};

std::string StateJson(const State& state);

// Called by ldx_gpio_request and ldx_spi_request: the first call connects to the default bus
// socket (unless automatic connection is off); later calls do nothing.
void StartOnFirstUse();

// Test seams.
// Connects to socketPath now (dropping an earlier connection), subscribes
// the control channel and publishes the state. 0 or a negative errno.
int Start(const std::string& socketPath);
// Leaves the bus; a later StartOnFirstUse does not connect again.
void Stop();
// Off: StartOnFirstUse never connects. On (the default) re-arms it: the
// next StartOnFirstUse tries the default socket again.
void SetAutoConnect(bool on);
bool IsConnected();

}  // namespace SimHardwareBus
