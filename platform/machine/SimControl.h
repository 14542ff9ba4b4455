#pragma once
// Outside control of the simulated power source and the state it reports,
// as JSON objects (the sim_power_source_control and sim_power_source_state
// channels carry them).
//
// Control: one object, any subset of these members; a command with an
// unknown member, a wrong type or a value out of range is refused whole.
//   "connected"       bool    false drops the link now; true brings it up
//                             after the connect delay
//   "neverReady"      bool    true: the link stays up but status records stop
//                             (data kind 1 not valid) until set false again
//   "error"           bool    error indication (status flag bit 2); false also
//                             clears the error code unless one is given
//   "errorCode"       0..2^32-1  error code of the status record
//   "stuckBusy"       bool    true: each new action stays running; a release
//                             attempt frees it only once it has been held
//                             for the stuck-release time. false: held
//                             actions go on and finish
//   "failNextActions" 0..1000000  the next N actions end failed
//                             (code eActionErrorFailed), changing nothing
//   "metric"          bool    units configuration: metric or English
//   "market"          "EU" | "US"
//   "activeSlot"      1..8    the front panel selects this memory slot
//   "report"          true    publish the state now, changed or not
// Members take effect in this order: neverReady, connected, the rest.
//
// State: {"connected","ready","neverReady","systemMode","requestedMode",
//   "modeBusy","actuatorFlags","contactor","gas","wireFeedForward",
//   "wireRetract","arcDetect","actualWireSpeed","error","errorCode",
//   "activeSlot","presets":{"wireSpeed","voltage","arcLength","arcControl"},
//   "program":{"number","processCode","processMode","wireType","wireSize",
//   "gas","synergic","partNumber"},"metric","market","stuckBusy",
//   "failNextActions","lastControlError"}
// with presets in the slot's own units (SimSlots.h), modes 0 unknown,
// 1 normal, 3 service, and lastControlError the reason the last refused
// control command was refused ("" when none was).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/machine/SimSlots.h"

namespace KavenorApi {

struct SimControl {
    std::optional<bool> connected;
    std::optional<bool> neverReady;
    std::optional<bool> error;
    std::optional<uint32_t> errorCode;
    std::optional<bool> stuckBusy;
    std::optional<uint32_t> failNextActions;
    std::optional<bool> metric;
    std::optional<bool> marketEu;
    std::optional<uint8_t> activeSlot;
    bool report = false;
};

constexpr uint32_t kMaxFailNextActions = 1000000;

// False with error naming the member and the problem; out is then untouched.
bool ParseSimControl(const std::string& json, SimControl& out, std::string& error);

struct SimState {
    bool connected = false;
    bool ready = false;  // status records are being delivered
    bool neverReady = false;
    uint8_t systemMode = 0;
    uint8_t requestedMode = 0;
    bool modeBusy = false;
    uint16_t actuatorFlags = 0;
    bool arcDetect = false;
    uint16_t actualWireSpeed = 0;  // inches per minute
    bool error = false;
    uint32_t errorCode = 0;
    uint8_t activeSlot = 0;
    SimSlot slot;  // the active slot
    bool metric = false;
    bool marketEu = false;
    bool stuckBusy = false;
    uint32_t failNextActions = 0;
    std::string lastControlError;
};

std::string SimStateJson(const SimState& state);

}  // namespace KavenorApi
