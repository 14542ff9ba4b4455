#pragma once
// What a simulated power source starts with: timings, slots, programs,
// units and market, machine summary, and the initial fault settings.
// Built-in values here; a scenario file (SimScenario.h) overrides them.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine/KavenorMachineEnums.h"
#include "platform/machine/KavenorMachineRecords.h"
#include "platform/machine/SimPrograms.h"
#include "platform/machine/SimSlots.h"

namespace KavenorApi {

using SteadyTime = std::chrono::steady_clock::time_point;
// Source of "now"; tests pass a clock they move by hand.
using SimClock = std::function<SteadyTime()>;
SimClock RealClock();

struct SimConfig {
    // Timings.
    std::chrono::milliseconds connectDelay{500};     // start or reconnect request -> link up
    std::chrono::milliseconds statusPeriod{40};      // 25 records a second
    std::chrono::milliseconds arcDetectDelay{30};    // contactor on -> arc detect
    std::chrono::milliseconds selectSlotTime{60};    // a select-slot action runs this long
    std::chrono::milliseconds slotListTime{30};      // a slot-list action runs this long
    std::chrono::milliseconds modeSwitchTime{1500};  // busy period of a system mode change
    // A stuck action gives way to a release only after this: longer than the
    // command server's own polling and release of one action (about 2 s),
    // shorter than its busy recovery (5 s of busy polls after that).
    std::chrono::milliseconds stuckReleaseTime{4000};

    // Link and fault settings at start.
    bool connected = true;   // false: the link stays down until the control channel brings it up
    bool neverReady = false;
    bool error = false;
    uint32_t errorCode = 0;

    // Machine-wide configuration.
    bool metric = false;    // units: metric (true) or English
    bool marketEu = false;  // market: EU (true) or US

    uint8_t activeSlot = 1;  // 1..8
    std::array<SimSlot, kMemorySlotCount> slots = DefaultSlots();
    std::vector<SimProgramRecord> programs = DefaultPrograms();
    KavenorMachineInfo info = DefaultInfo();
    KavenorMachinePartList parts = DefaultParts();
    uint16_t accessFlags = KavenorMachineCommon::kSystemControlPanelAccess;  // flag set 0 at start

    // Event-bus socket of the control and state channels; empty: none.
    std::string busSocket;
    // The simulated coprocessor measures this power source's arc (one per
    // process: the daemon's).
    bool feedsCoprocessorArc = false;

    static KavenorMachineInfo DefaultInfo();
    static KavenorMachinePartList DefaultParts();
};

}  // namespace KavenorApi
