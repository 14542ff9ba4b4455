#pragma once
// The automation side of a power source: actuator flags and the kind of
// automation attached. The shim owns one, built on main's machine object.
// Any thread may call any operation.

#include <atomic>

#include "platform/machine/KavenorMachine.h"
#include "platform/machine/KavenorMachineEnums.h"

namespace AutomationApi {

class AutomationMachineTrellan {
public:
    explicit AutomationMachineTrellan(KavenorApi::KavenorMachine& machine);
    virtual ~AutomationMachineTrellan() = default;

    // Main loop, every pass. The machine object's own Update carries the
    // link, so there is nothing to pump here.
    void Update();

    // The power source is connected and in normal mode, not changing it.
    bool IsConnected();

    // Actuator bits.
    static constexpr unsigned short kContactor = 0x0008;
    static constexpr unsigned short kGas = 0x0100;
    static constexpr unsigned short kWireFeedForward = 0x0800;
    static constexpr unsigned short kWireRetract = 0x4000;

    // The flags the power source holds.
    unsigned short GetActuatorFlags();
    // True when sent: connected and different from the flags held.
    bool SetActuatorFlags(unsigned short flags);

    AutomationTypeEnum GetAutomationType();
    void SetAutomationType(AutomationTypeEnum type);

private:
    KavenorApi::KavenorMachine& m_Machine;
    std::atomic<AutomationTypeEnum> m_Type{eAutomationTypeNone};
};

}  // namespace AutomationApi
