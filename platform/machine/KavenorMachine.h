#pragma once
// The machine object: the daemon's view of one power source.

#include "platform/machine/KavenorMachineEnums.h"
#include "platform/machine/KavenorMachineRecords.h"

namespace KavenorApi {

class KavenorMachine : public KavenorMachineCommon {
public:
    virtual ~KavenorMachine() = default;

    // The power-source queries, in this order.
    // refresh: ask the power source rather than answer from what is known.
    virtual SystemModeEnum GetSystemMode(bool refresh) = 0;
    virtual bool IsMachineConnected() = 0;
    // True while a requested mode change is still being carried out.
    virtual bool IsMachineBusy(bool refresh) = 0;
    // Machine slot id of the active memory slot (64513..64520), 0 if unknown.
    virtual unsigned int GetActiveSlot() = 0;
    // page 1: the machine summary.
    virtual bool GetMachineInfo(KavenorMachineInfo& info, unsigned int page, bool refresh = false) = 0;
    virtual bool GetMachineStatus(KavenorMachineStatus& status, bool refresh = false) = 0;
    virtual bool GetPartList(KavenorMachinePartList& parts, bool refresh = false) = 0;
    // Programs from position first on.
    virtual bool GetProgramList(KavenorMachineProgramList& programs, unsigned int first, bool refresh = false) = 0;
    // Connected and data of this kind delivered.
    virtual bool IsDataValid(DataKindEnum kind) = 0;

    // The automation channel (AutomationApi::AutomationMachineTrellan uses it).
    // True when the flags were sent.
    virtual bool SetActuatorFlags(unsigned short flags) = 0;
    // The actuator flags the power source holds.
    virtual unsigned short GetActuatorFlags() = 0;
};

}  // namespace KavenorApi
