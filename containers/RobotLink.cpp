/*
 * Keeps one status object per fieldbus and answers link-wide questions by asking Modbus before
 * EtherNet/IP. Counters are plain atomics, while the peer text and the I/O connection each sit
 * behind their own mutex, so two getters called in a row may describe different moments.
 */
#include "containers/RobotLink.h"

namespace RobotLink {

constinit FieldbusStatus Modbus;
constinit FieldbusStatus EtherNetIP;

void FieldbusStatus::Tick()
{
    // A failed exchange reloads value, so a re-arm in between survives: with 5 loaded and 200
    // stored meanwhile, the retry writes 199, not 4.
    int value = m_Activity.load();
    while (value > 0 && !m_Activity.compare_exchange_weak(value, value - 1)) {
    }
}

std::string FieldbusStatus::Peer() const
{
    std::lock_guard lock(m_PeerMutex);
    return std::string(m_Peer.data(), m_PeerLength);
}

std::string IoConnection::Peer() const
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) + ":" +
           std::to_string(port);
}

void FieldbusStatus::SetIoConnection(const std::optional<IoConnection>& connection)
{
    std::lock_guard lock(m_IoMutex);
    m_IoConnection = connection;
}

std::optional<IoConnection> FieldbusStatus::CurrentIoConnection() const
{
    std::lock_guard lock(m_IoMutex);
    return m_IoConnection;
}

// The peer text and the running totals stay; a departure is reported through ClientChanged.
void FieldbusStatus::Ended()
{
    m_Connections.store(0);
    m_Activity.store(0);
    SetIoConnection(std::nullopt);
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
        // A departing peer is cut to the buffer's size before comparing, as it was on arrival. A
        // late departure of an earlier client therefore leaves its successor's text in place.
        const std::string_view kept(status->m_Peer.data(), status->m_PeerLength);
        if (connected) {
            status->m_PeerLength = peer.copy(status->m_Peer.data(), status->m_Peer.size());
        } else if (kept == std::string_view(peer).substr(0, status->m_Peer.size())) {
            status->m_PeerLength = 0;
        }
    }
    // The peer lock is already released here, so an observer can call Peer() without deadlock.
    if (const ClientObserver observer = s_ClientObserver.load()) observer(fieldbus, connected, peer);
}

}  // namespace RobotLink
