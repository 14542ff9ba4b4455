#pragma once
// Shared pieces of the device layer tests: a device on loopback with free
// ports and a scratch settings file, and TCP / UDP peers that drive the
// device's passes while they wait, bounded in passes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "eip/device/Device.h"
#include "tests/eip/EipStackTestSupport.h"
#include "tests/util/ScratchDir.h"

namespace DeviceTest {

using EipTest::Bytes;

inline constexpr int kMaxPasses = 500;

inline Eip::DeviceOptions LoopbackOptions(const std::string& settingsPath)
{
    Eip::DeviceOptions options;
    options.interfaceName = "lo";
    options.settingsPath = settingsPath;
    options.tcpPort = 0;
    options.udpPort = 0;
    options.ioPort = 0;
    options.resetPause = std::chrono::milliseconds(1);
    return options;
}

inline sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
}

// Waits up to 2 ms for fd to become readable.
inline bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 2) > 0;
}

// A TCP connection to the device's listener.
class TcpPeer {
public:
    explicit TcpPeer(uint16_t port, uint32_t address = INADDR_LOOPBACK)
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = Loopback(port);
        to.sin_addr.s_addr = htonl(address);
        m_Connected = m_Fd >= 0 && ::connect(m_Fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~TcpPeer()
    {
        if (m_Fd >= 0) ::close(m_Fd);
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool Connected() const { return m_Connected; }
    uint32_t Session() const { return m_Session; }
    uint16_t LocalPort() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        return ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : 0;
    }

    void Send(const Bytes& bytes)
    {
        ASSERT_EQ(::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Runs device passes (elapsed 0) until one whole encapsulation message
    // arrived; empty when the device closed the connection or none came.
    Bytes Reply(Eip::Device& device)
    {
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            if (m_Pending.size() >= 24) {
                const std::size_t total = 24 + EipTest::ReadU16(m_Pending, 2);
                if (m_Pending.size() >= total) {
                    Bytes message(m_Pending.begin(), m_Pending.begin() + static_cast<std::ptrdiff_t>(total));
                    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<std::ptrdiff_t>(total));
                    return message;
                }
            }
            device.Process(0);
            if (!Readable(m_Fd)) continue;
            uint8_t buffer[4096];
            const ssize_t n = ::recv(m_Fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return {};
            m_Pending.insert(m_Pending.end(), buffer, buffer + n);
        }
        return {};
    }

    // Runs device passes until the device closed the connection (true) or
    // the passes ran out (false); data that arrives first is dropped.
    bool ClosedByDevice(Eip::Device& device)
    {
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            device.Process(0);
            if (!Readable(m_Fd)) continue;
            uint8_t buffer[4096];
            const ssize_t n = ::recv(m_Fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
        return false;
    }

    Bytes Exchange(Eip::Device& device, const Bytes& request)
    {
        Send(request);
        return Reply(device);
    }

    // RegisterSession; keeps the handle of a successful reply.
    void Register(Eip::Device& device)
    {
        const Bytes reply = Exchange(device, EipTest::Encap(0x0065, 0, EipTest::Hex("01 00 00 00")));
        ASSERT_EQ(reply.size(), 28u) << EipTest::ToHex(reply);
        ASSERT_EQ(EipTest::ReadU32(reply, 8), 0u) << "status";
        m_Session = EipTest::ReadU32(reply, 4);
        ASSERT_NE(m_Session, 0u);
    }

    // A Message Router request over SendRRData; the Message Router reply.
    Bytes Request(Eip::Device& device, const Bytes& request, const Bytes& extraItems = {}, uint16_t itemCount = 2)
    {
        const Bytes reply =
            Exchange(device, EipTest::Encap(0x006F, m_Session, EipTest::RRData(request, extraItems, itemCount)));
        if (reply.size() < 40 || EipTest::ReadU32(reply, 8) != 0) {
            ADD_FAILURE() << "SendRRData reply: " << EipTest::ToHex(reply);
            return {};
        }
        return Bytes(reply.begin() + 40, reply.end());
    }

private:
    int m_Fd = -1;
    bool m_Connected = false;
    uint32_t m_Session = 0;
    Bytes m_Pending;
};

// A UDP socket on 127.0.0.1 with a free port.
class UdpPeer {
public:
    UdpPeer()
    {
        m_Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_Fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        const sockaddr_in at = Loopback(0);
        if (m_Fd >= 0 && ::bind(m_Fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&bound), &length);
            m_Port = ntohs(bound.sin_port);
        }
    }
    ~UdpPeer()
    {
        if (m_Fd >= 0) ::close(m_Fd);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t Port() const { return m_Port; }

    void SendTo(uint16_t port, const Bytes& bytes, uint32_t address = INADDR_LOOPBACK)
    {
        sockaddr_in to = Loopback(port);
        to.sin_addr.s_addr = htonl(address);
        ASSERT_EQ(::sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

    // A datagram that is already waiting (or arrives within 2 ms), without
    // driving the device; `from` gets its source.
    std::optional<Bytes> Take(sockaddr_in* from = nullptr)
    {
        if (!Readable(m_Fd)) return std::nullopt;
        uint8_t buffer[2048];
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n =
            ::recvfrom(m_Fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &length);
        if (n < 0) return std::nullopt;
        if (from) *from = source;
        return Bytes(buffer, buffer + n);
    }

    // Runs device passes of elapsedMs until a datagram arrives.
    std::optional<Bytes> Receive(Eip::Device& device, uint32_t elapsedMs = 0, sockaddr_in* from = nullptr,
                                 int passes = kMaxPasses)
    {
        for (int pass = 0; pass < passes; ++pass) {
            device.Process(elapsedMs);
            if (auto datagram = Take(from)) return datagram;
        }
        return std::nullopt;
    }

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};

// Runs device passes (elapsed 0) until pred holds; false when the passes ran out.
template <typename Pred>
bool RunUntil(Eip::Device& device, Pred pred)
{
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        device.Process(0);
        if (pred()) return true;
        ::poll(nullptr, 0, 1);
    }
    return false;
}

// The settings file as bytes.
inline Bytes FileBytes(const std::string& path)
{
    const std::string text = ScratchDir::Read(path);
    return Bytes(text.begin(), text.end());
}

}  // namespace DeviceTest
