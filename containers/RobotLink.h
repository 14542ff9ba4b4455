#pragma once
// The robot link's status: which fieldbus has a robot connected and whether
// that robot is talking. The Modbus server and the EtherNet/IP application
// write it; the automation state machine, the monitor and the status
// indicators read it. Every member is atomic: writers and readers run on
// different threads.
//
//   connections  Modbus: the open client connections; EtherNet/IP: 1 while
//                a scanner holds a run-mode I/O connection, else 0
//   activity     re-armed to kActivityTicks by every handled request or
//                output assembly, counted down once per monitor tick (5 ms)
//   requests     counted by the same re-arm, over the daemon's life
//   exceptions   Modbus exception responses sent, over the daemon's life
//   peer         "address:port" of the client that connected last and is
//                still there (EtherNet/IP: the originator of the connection
//                below while it runs), "" when none
//   io connection  EtherNet/IP only: the exclusive-owner I/O connection on
//                the command assembly (a running one, 112's first), its
//                parameters and traffic as the last cycle saw them

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace RobotLink {

enum class Fieldbus : uint8_t { None, Modbus, EtherNetIP };

// One second of monitor ticks.
inline constexpr int kActivityTicks = 200;

// A scanner's I/O connection as the EtherNet/IP thread last saw it.
struct IoConnection {
    uint32_t rpiUs = 0;  // T->O: the rate the inputs are produced at
    uint32_t oToTId = 0;
    uint32_t tToOId = 0;
    uint64_t received = 0;  // O->T datagrams accepted
    uint64_t sent = 0;      // T->O datagrams produced
    uint32_t address = 0;   // the originator's IPv4 address, host order
    uint16_t port = 0;      // and the TCP port it opened the connection from
    // "a.b.c.d:port"
    std::string Peer() const;
    bool operator==(const IoConnection&) const = default;
};

class FieldbusStatus {
public:
    void SetConnections(std::size_t count) { m_Connections.store(count); }
    std::size_t Connections() const { return m_Connections.load(); }
    bool IsConnected() const { return Connections() != 0; }

    void MarkActivity()
    {
        m_Activity.store(kActivityTicks);
        m_Requests.fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t Requests() const { return m_Requests.load(std::memory_order_relaxed); }
    void CountException() { m_Exceptions.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Exceptions() const { return m_Exceptions.load(std::memory_order_relaxed); }
    std::string Peer() const;
    bool IsActive() const { return m_Activity.load() > 0; }
    int ActivityTicks() const { return m_Activity.load(); }
    // One tick of the countdown; never below 0, and a re-arm in between is kept.
    void Tick();

    void SetIoConnection(const std::optional<IoConnection>& connection);
    std::optional<IoConnection> CurrentIoConnection() const;

    // The fieldbus stopped serving: no connection, no activity.
    void Ended();

private:
    friend void ClientChanged(Fieldbus, bool, const std::string&);

    std::atomic<std::size_t> m_Connections{0};
    std::atomic<int> m_Activity{0};
    std::atomic<uint64_t> m_Requests{0};
    std::atomic<uint64_t> m_Exceptions{0};
    // A fixed buffer, so that the status can be constant-initialized
    // ("255.255.255.255:65535" is 21 characters; longer text is cut).
    static constexpr std::size_t kPeerCapacity = 47;
    mutable std::mutex m_PeerMutex;
    std::array<char, kPeerCapacity> m_Peer{};  // guarded by m_PeerMutex
    std::size_t m_PeerLength = 0;              // guarded by m_PeerMutex
    mutable std::mutex m_IoMutex;
    std::optional<IoConnection> m_IoConnection;  // guarded by m_IoMutex
};

extern FieldbusStatus Modbus;
extern FieldbusStatus EtherNetIP;

// A robot is connected over either fieldbus.
bool IsConnected();
// Robot traffic arrived over either fieldbus within the last second.
bool IsCommunicating();
// The fieldbus a robot is connected over (Modbus first), None without one.
Fieldbus Connected();
std::string_view Name(Fieldbus fieldbus);
// Counts both activities down one tick (the monitor, every 5 ms).
void Tick();

// A robot client connected (true) or left (false); the fieldbus side calls
// it with the client's "address:port" ("" when not known). It keeps the
// fieldbus's peer and tells the observer, if one is set (the event log).
// The observer runs on the fieldbus's thread and must not block.
using ClientObserver = void (*)(Fieldbus fieldbus, bool connected, const std::string& peer);
void SetClientObserver(ClientObserver observer);
void ClientChanged(Fieldbus fieldbus, bool connected, const std::string& peer);

}  // namespace RobotLink
