#pragma once
// The adapter device: the identity, assemblies and EDS this device
// configures in the adapter stack, and what it supplies to it: sockets on
// one interface, the settings file, the clock and the reset. One thread uses
// a Device; nothing here is thread-safe.
//
// The device follows the interface's address, looked at once a second of
// the stack's clock: without one it waits (no sockets, no stack); when it
// changes or goes, every connection is dropped and the adapter starts
// again on the new one. A port it cannot bind is tried again every second.
//
// The stack's clock is the sum of the elapsed milliseconds handed to
// Process, so every stack timer (production at the RPI, connection
// time-outs, session inactivity) runs on the caller's tick. Between passes
// the caller waits (Wait) until a socket is readable or UntilNextDeadline
// has passed: no pass in between would have anything to do.

#include <netinet/in.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "eip/device/DeviceSockets.h"
#include "eip/device/SettingsFile.h"
#include "eip/stack/EipStack.h"
#include "util/Environment.h"
#include "util/NetworkInterface.h"
#include "util/RateLimitedLog.h"

namespace Eip {

struct SocketFailure;

struct DeviceOptions {
    std::string interfaceName = "eth0";
    std::string settingsPath{BuiltinPath::kEipSettings};
    // 0 takes a free port (tests); the two broadcast sockets of UDP 44818
    // share the port the unicast one got.
    uint16_t tcpPort = 44818;
    uint16_t udpPort = 44818;
    uint16_t ioPort = 2222;
    // The pause between closing the sockets and starting again on a reset.
    std::chrono::milliseconds resetPause{1000};
    // How the interface's IPv4 address is found (tests give their own).
    InterfaceAddressWatch::Query addressQuery = InterfaceIPv4Address;
};

// Assembly instances and connection points of this device.
inline constexpr uint32_t kInputAssembly100 = 100;        // produced, 18 bytes
inline constexpr uint32_t kInputAssembly101 = 101;        // produced, 22 bytes
inline constexpr uint32_t kOutputAssembly112 = 112;       // consumed, 24 bytes
inline constexpr uint32_t kOutputAssembly113 = 113;       // consumed, 10 bytes
inline constexpr uint32_t kConfigPoint = 128;
inline constexpr uint32_t kListenOnlyPoint = 237;
inline constexpr uint32_t kInputOnlyPoint = 238;
inline constexpr uint32_t kEdsFileInstance = 200;

// The Identity values of this device (vendor id from the build).
IdentityValues DeviceIdentity(uint32_t serialNumber);
// The serial number: bytes 2..5 of the MAC address read big-endian.
uint32_t SerialFromMac(const std::array<uint8_t, 6>& mac);
// Ethernet Link interface flags: link bit 0, full duplex bit 1 and, when the
// link is up, 3 (speed and duplex negotiated) in bits 2..4.
uint32_t LinkFlags(bool linkUp, bool fullDuplex);

class Device final : public IAdapterApplication {
public:
    static constexpr std::size_t kMaxSessions = 10;
    static constexpr std::size_t kReceiveBufferSize = 4051;

    // Builds the zeroed assemblies; Init opens the sockets.
    explicit Device(DeviceOptions options);
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Clears the assemblies, loads the settings file (creating it when
    // missing), and starts: opens the sockets, prints the address line and
    // creates a fresh stack. Without an address, or with a port taken, it
    // says so once and Process tries again every second.
    void Init();
    // One service pass: a pending reset, the interface's address (once a
    // second), session inactivity, connection time-outs, one poll of every
    // socket, due productions, and zeroed output assemblies while no
    // run-mode connection consumes them.
    void Process(uint32_t elapsedMs);

    // Stack time until the next timer of the device or its stack is due
    // (production, connection or session time-out, a delayed ListIdentity
    // reply, the resting listener, a pending reset, the address check), in
    // whole milliseconds (the steps the clock moves in), rounded up and at
    // least 1. Between it and a readable socket a pass has nothing to do.
    std::chrono::milliseconds UntilNextDeadline() const;

    // Blocks until a socket has something to read (true) or `timeout` has
    // passed (false).
    bool Wait(std::chrono::nanoseconds timeout) const;
    // Called with a produced instance just before the stack reads it (a
    // T->O datagram or a Get), so the caller can fill it at send time.
    void OnBeforeSend(std::function<void(uint32_t instance)> fill) { m_BeforeSend = std::move(fill); }

    bool IsAssemblyRunning(uint32_t instance) const;
    // The exclusive-owner connection consuming `instance` (AdapterStack::OwnerConnection).
    std::optional<IoConnectionStatus> OwnerConnection(uint32_t instance) const;
    // A size of 0 or above the assembly's size becomes the assembly's size;
    // an unknown instance gives nullptr and size 0.
    uint8_t* GetAssemblyBuffer(uint32_t instance, uint32_t& size);

    // The ports bound now (0 while the sockets are closed).
    uint16_t TcpPort() const { return m_TcpPort; }
    uint16_t UdpPort() const { return m_UdpPort; }
    uint16_t IoPort() const { return m_IoPort; }
    // The stack's clock.
    Micros Now() const { return m_Now; }
    uint16_t InactivityTimeout() const;
    const InterfaceValues& Interface() const { return m_Interface; }

    // IAdapterApplication
    void AfterAssemblyDataReceived(uint32_t) override {}
    void BeforeAssemblyDataSend(uint32_t instance) override
    {
        if (m_BeforeSend) m_BeforeSend(instance);
    }
    void ConnectionOpened(const IoConnectionInfo&) override {}
    void ConnectionClosed(const IoConnectionInfo&, CloseReason) override {}
    bool StoreInactivityTimeout(uint16_t seconds) override;

private:
    struct Session {
        int fd = -1;
        TcpId id = 0;
    };
    void ClearAssemblies();
    void Start();
    void FollowAddress();
    void ReadInterface(uint32_t address);
    bool OpenSockets(SocketFailure& failure);
    void ReportOpenFailure(const SocketFailure& failure);
    void CloseSockets();
    void CreateStack(uint16_t incarnation);
    void ApplyReset();

    void CloseSession(Session& session);
    void CloseIdleSessions();
    // The sessions, the listener, the three UDP 44818 sockets and the I/O one.
    using Watched = std::array<pollfd, kMaxSessions + 5>;
    // The sockets a pass reads, each for POLLIN, at the front; how many.
    std::size_t WatchedSockets(Watched& watched) const;
    void PollSockets();
    void AcceptConnections();
    void AcceptFailed(int errnum);
    void ReceiveTcp(Session& session);
    void ReceiveEncapsulation(std::size_t socketIndex);
    void ReceiveIo();
    // Holds the ListIdentity reply in m_Reply for a random part of maxDelayMs; false: send it now.
    bool HoldDelayedReply(const sockaddr_in& to, std::size_t size, uint16_t maxDelayMs);
    void SendDelayedReplies();
    void SendProductions();
    bool InLocalSubnet(uint32_t address) const;

    DeviceOptions m_Options;
    std::array<uint8_t, 18> m_Input100{};
    std::array<uint8_t, 22> m_Input101{};
    std::array<uint8_t, 24> m_Output112{};
    std::array<uint8_t, 10> m_Output113{};

    Settings m_Settings;
    uint16_t m_Incarnation = 0;
    InterfaceAddressWatch m_Watch;
    Micros m_NextAddressCheck{0};
    bool m_Waiting = false;
    // The last open failure said, so a repeated one is not said again.
    std::string m_OpenFailure;
    InterfaceValues m_Interface;
    std::unique_ptr<AdapterStack> m_Stack;
    Micros m_Now{0};
    std::optional<uint8_t> m_PendingReset;
    std::function<void(uint32_t)> m_BeforeSend;

    int m_Listener = -1;
    // UDP 44818: the interface address, its subnet broadcast, 255.255.255.255.
    std::array<int, 3> m_Encapsulation{-1, -1, -1};
    int m_Io = -1;
    bool m_MulticastTtlSet = false;
    // No accept() before this time after a passing failure; its line, rate-limited.
    Micros m_AcceptResume{0};
    RateLimitedLog m_AcceptLog{"EIP adapter - accept failed", spdlog::level::warn, RateLimitedLog::kAlwaysOnConsole};
    uint16_t m_TcpPort = 0;
    uint16_t m_UdpPort = 0;
    uint16_t m_IoPort = 0;
    std::array<Session, kMaxSessions> m_Sessions{};

    DelayedReplies m_Delayed;
    std::minstd_rand m_Random;

    std::array<uint8_t, kReceiveBufferSize> m_Receive{};
    std::array<uint8_t, AdapterStack::kTcpBufferSize> m_Reply{};
    std::array<uint8_t, AdapterStack::kMaxIoDatagram> m_Datagram{};
};

}  // namespace Eip
