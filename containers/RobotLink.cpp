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

std::string FieldbusStatus::Peer() const
{
    std::lock_guard lock(m_PeerMutex);
    return m_Peer;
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

namespace {
std::atomic<ClientObserver> s_ClientObserver{nullptr};
}

void SetClientObserver(ClientObserver observer) { s_ClientObserver.store(observer); }

void ClientChanged(Fieldbus fieldbus, bool connected, const std::string& peer)
{
    FieldbusStatus* status = fieldbus == Fieldbus::Modbus       ? &Modbus
                             : fieldbus == Fieldbus::EtherNetIP ? &EtherNetIP
                                                                : nullptr;
    if (status) {
        std::lock_guard lock(status->m_PeerMutex);
        if (connected) {
            status->m_Peer = peer;
        } else if (status->m_Peer == peer) {
            status->m_Peer.clear();
        }
    }
    if (const ClientObserver observer = s_ClientObserver.load()) observer(fieldbus, connected, peer);
}

}  // namespace RobotLink
