#pragma once
// Enumerations of the power-source machine API. Plain enums with fixed
// underlying types, so results compare with the numbers callers use
// (for instance an action result below eActionResultDone is still running).

#include <cstddef>
#include <cstdint>

namespace KavenorApi {

struct KavenorMachineCommon {
    // Which monitor of the power source the machine object attaches to.
    // The daemon uses the automation monitor; the simulation records it.
    enum SystemMonitorEnum : uint8_t {
        eSystemMonitorNone = 0,
        eSystemMonitorAutomation = 1,
    };

    // Groups of system control flags; each set holds one 16-bit word.
    enum SystemControlFlagSetEnum : uint8_t {
        eSystemControlFlagSetAccess = 0,   // who may change the machine's settings
        eSystemControlFlagSetOptions = 1,  // further machine options
    };
    static constexpr std::size_t kSystemControlFlagSetCount = 2;

    // Bits of the access flag set.
    static constexpr uint16_t kSystemControlPanelAccess = 0x0004;   // front panel may change settings
    static constexpr uint16_t kSystemControlRemoteAccess = 0x0008;  // remote (automation) owns settings

    // Operating mode of the power source.
    enum SystemModeEnum : uint8_t {
        eSystemModeUnknown = 0,  // not connected
        eSystemModeNormal = 1,
        eSystemModeService = 3,  // firmware update
    };

    // Kinds of data the power source delivers; each has an update counter.
    enum DataKindEnum : uint8_t {
        eDataKindStatus = 1,   // KavenorMachineStatus
        eDataKindSummary = 5,  // KavenorMachineInfo and KavenorMachinePartList
    };
    static constexpr std::size_t kDataKindCount = 8;

    // Asynchronous actions started with RequestAction.
    enum ActionEnum : uint8_t {
        eActionNone = 0,        // as a handle: "the API's current action"
        eActionSlotList = 1,    // write or read the fields of a slot list
        eActionSelectSlot = 2,  // make a memory slot the active one
    };

    // Progress of an action, polled with GetRequestedActionResult.
    enum ActionResultEnum : uint8_t {
        eActionResultNone = 0,  // no action held: the API is free
        eActionResultRequested = 1,
        eActionResultQueued = 2,
        eActionResultRunning = 3,
        eActionResultDone = 4,
        eActionResultData = 5,  // finished, slots to read with GetConstSlot
        eActionResultFailed = 6,
    };

    // The code that GetRequestedActionResult reports with a result. With a
    // failure the value names what was refused (a slot id, a token or a
    // program number); with a success it is the selected slot id or the
    // number of slots of data.
    enum ActionErrorEnum : uint8_t {
        eActionErrorNone = 0,
        eActionErrorNotSupported = 1,  // the machine cannot carry this action out
        eActionErrorFailed = 2,        // the power source reported a failure
        eActionErrorBadSlot = 3,       // not a memory slot id (value: the id)
        eActionErrorUnknownToken = 4,  // no such slot field (value: the token)
        eActionErrorBadUnit = 5,       // written with a unit the field does not take (value: the token)
        eActionErrorBadValue = 6,      // not one of the field's settings (value: the token)
        eActionErrorReadOnly = 7,      // the field cannot be written (value: the token)
        eActionErrorProgram = 8,       // no such program, not available, or its identity does not match
        eActionErrorLinkLost = 9,      // the link dropped while the action was held
    };
};

}  // namespace KavenorApi

namespace AutomationApi {

// What kind of automation drives the power source.
enum AutomationTypeEnum : uint8_t {
    eAutomationTypeNone = 0,
    eAutomationTypeRobot = 1,
};

}  // namespace AutomationApi
