#include "containers/RobotLink.h"

namespace RobotLink {

constinit FieldbusStatus Modbus;
constinit FieldbusStatus EtherNetIP;

void FieldbusStatus::Tick()
{
    int value = m_Activity.load();
    while (value > 0 && !m_Activity.compare_exchange_weak(value, value - 1)) {
    }
}

void FieldbusStatus::Ended()
{
    m_Connections.store(0);
    m_Activity.store(0);
}

bool IsConnected() { return Modbus.IsConnected() || EtherNetIP.IsConnected(); }

bool IsCommunicating() { return Modbus.IsActive() || EtherNetIP.IsActive(); }

Fieldbus Connected()
{
    if (Modbus.IsConnected()) return Fieldbus::Modbus;
    if (EtherNetIP.IsConnected()) return Fieldbus::EtherNetIP;
    return Fieldbus::None;
}

std::string_view Name(Fieldbus fieldbus)
{
    switch (fieldbus) {
    case Fieldbus::Modbus:
        return "Modbus TCP";
    case Fieldbus::EtherNetIP:
        return "EtherNet/IP";
    case Fieldbus::None:
        break;
    }
    return "none";
}

void Tick()
{
    Modbus.Tick();
    EtherNetIP.Tick();
}

}  // namespace RobotLink
