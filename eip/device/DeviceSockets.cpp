// The socket layer: opening the sockets, the wait for one of them to be
// readable, one poll of all of them per pass, and what is done with what
// arrived.

#include "eip/device/DeviceSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "eip/device/Device.h"
#include "util/Console.h"
#include "util/RateLimitedLog.h"
#include "util/NetworkInterface.h"

namespace Eip {

namespace {

constexpr const char* kSource = "AutomationModule/eip/device/DeviceSockets";
// After a passing accept() failure: the pause before the next try.
constexpr Micros kAcceptRetryPause = std::chrono::milliseconds(100);

// Bounds of one pass, so a flood on one socket cannot hold the thread.
constexpr int kMaxDatagramsPerPass = 16;
constexpr int kMaxProductionsPerPass = 32;

sockaddr_in SocketAddress(uint32_t address, uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(address);
    return in;
}

bool SetFlag(int fd, int option)
{
    const int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) == 0;
}

bool IsMulticast(uint32_t address) { return (address & 0xF0000000) == 0xE0000000; }

}  // namespace

void FatalError(const char* step, int code)
{
    std::printf("FATAL ERROR: \"%s\" Error: %d\n", step, code);
    std::fflush(stdout);
    std::quick_exit(code);
}

std::string SocketFailure::Text(const std::string& interfaceName) const
{
    return std::string(kind) + " port " + std::to_string(port) + " on " + interfaceName + " address " +
           IPv4Text(address) + " (" + step + ": " + SystemErrorText(errnum) + ")";
}

namespace {

// Closes fd and fills failure; -1.
int Failed(int fd, SocketFailure& failure, const char* kind, uint32_t address, uint16_t port, const char* step)
{
    failure = SocketFailure{kind, address, port, step, errno};
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

int OpenTcpListener(uint32_t address, uint16_t port, SocketFailure& failure)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failed(fd, failure, "TCP", address, port, "socket");
    if (!SetFlag(fd, SO_REUSEADDR)) return Failed(fd, failure, "TCP", address, port, "SO_REUSEADDR");
    const sockaddr_in in = SocketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0)
        return Failed(fd, failure, "TCP", address, port, "bind");
    if (::listen(fd, 1) != 0) return Failed(fd, failure, "TCP", address, port, "listen");
    return fd;
}

int OpenUdpSocket(uint32_t address, uint16_t port, bool broadcast, SocketFailure& failure)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failed(fd, failure, "UDP", address, port, "socket");
    if (!SetFlag(fd, SO_REUSEADDR)) return Failed(fd, failure, "UDP", address, port, "SO_REUSEADDR");
    if (broadcast && !SetFlag(fd, SO_BROADCAST)) return Failed(fd, failure, "UDP", address, port, "SO_BROADCAST");
    const sockaddr_in in = SocketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0)
        return Failed(fd, failure, "UDP", address, port, "bind");
    return fd;
}

uint16_t BoundPort(int fd)
{
    sockaddr_in in{};
    socklen_t length = sizeof in;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) return 0;
    return ntohs(in.sin_port);
}

// --- Device: opening and closing ----------------------------------------------

bool Device::OpenSockets(SocketFailure& failure)
{
    const uint32_t address = m_Interface.address;
    m_Listener = OpenTcpListener(address, m_Options.tcpPort, failure);
    if (m_Listener < 0) return false;
    m_TcpPort = BoundPort(m_Listener);
    m_Encapsulation[0] = OpenUdpSocket(address, m_Options.udpPort, false, failure);
    if (m_Encapsulation[0] < 0) return false;
    m_UdpPort = BoundPort(m_Encapsulation[0]);
    m_Encapsulation[1] = OpenUdpSocket(address | ~m_Interface.netmask, m_UdpPort, true, failure);
    if (m_Encapsulation[1] < 0) return false;
    m_Encapsulation[2] = OpenUdpSocket(INADDR_BROADCAST, m_UdpPort, true, failure);
    if (m_Encapsulation[2] < 0) return false;
    m_Io = OpenUdpSocket(address, m_Options.ioPort, false, failure);
    if (m_Io < 0) return false;
    m_IoPort = BoundPort(m_Io);
    m_MulticastTtlSet = false;
    m_AcceptResume = Micros{0};
    return true;
}

void Device::CloseSockets()
{
    // The stack is replaced or destroyed after this, so it is not told.
    for (Session& session : m_Sessions) {
        if (session.fd >= 0) ::close(session.fd);
        session = Session{};
    }
    for (int* fd : {&m_Listener, &m_Encapsulation[0], &m_Encapsulation[1], &m_Encapsulation[2], &m_Io}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    m_TcpPort = m_UdpPort = m_IoPort = 0;
}

void Device::CloseSession(Session& session)
{
    ::close(session.fd);
    m_Stack->TcpClosed(session.id);
    session = Session{};
}

void Device::CloseIdleSessions()
{
    for (Session& session : m_Sessions)
        if (session.fd >= 0 && m_Stack->TcpIdle(session.id, m_Now)) CloseSession(session);
}

// --- Device: one poll ---------------------------------------------------------

std::size_t Device::WatchedSockets(Watched& watched) const
{
    std::size_t count = 0;
    auto add = [&](int fd) {
        if (fd >= 0) watched[count++] = pollfd{fd, POLLIN, 0};
    };
    for (const Session& session : m_Sessions) add(session.fd);
    // After a passing accept() failure the listener rests a little.
    if (m_Now >= m_AcceptResume) add(m_Listener);
    for (int fd : m_Encapsulation) add(fd);
    add(m_Io);
    return count;
}

bool Device::Wait(std::chrono::nanoseconds timeout) const
{
    Watched watched{};
    const std::size_t count = WatchedSockets(watched);
    timeout = std::max(timeout, std::chrono::nanoseconds(0));
    const auto seconds = std::chrono::floor<std::chrono::seconds>(timeout);
    const timespec limit{static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
    // EINTR ends the wait too: the pass after it finds nothing to do.
    return ::ppoll(watched.data(), count, &limit, nullptr) > 0;
}

void Device::PollSockets()
{
    Watched watched{};
    const std::size_t count = WatchedSockets(watched);
    if (count == 0 || ::poll(watched.data(), count, 0) <= 0) return;

    const auto end = watched.begin() + static_cast<std::ptrdiff_t>(count);
    auto ready = [&](int fd) {
        return fd >= 0 && std::any_of(watched.begin(), end, [fd](const pollfd& p) { return p.fd == fd && p.revents; });
    };
    // Sessions first, so a connection accepted in this pass is read in the next.
    for (Session& session : m_Sessions)
        if (ready(session.fd) && !m_PendingReset) ReceiveTcp(session);
    if (ready(m_Listener)) AcceptConnections();
    for (std::size_t i = 0; i < m_Encapsulation.size(); ++i)
        if (ready(m_Encapsulation[i])) ReceiveEncapsulation(i);
    if (ready(m_Io)) ReceiveIo();
}

void Device::AcceptConnections()
{
    for (std::size_t attempt = 0; attempt <= kMaxSessions; ++attempt) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_Listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) AcceptFailed(errno);
            return;
        }
        const auto slot = std::find_if(m_Sessions.begin(), m_Sessions.end(),
                                       [](const Session& s) { return s.fd < 0; });
        std::optional<TcpId> id;
        if (slot != m_Sessions.end()) id = m_Stack->TcpOpened(ntohl(peer.sin_addr.s_addr), m_Now, ntohs(peer.sin_port));
        if (!id) {
            ::close(fd);
            static RateLimitedLog s_OutOfSockets("Out of sockets", spdlog::level::off, RateLimitedLog::kAlwaysOnConsole);
            if (s_OutOfSockets.Admit()) PlainOut("Out of sockets!");
            continue;
        }
        slot->fd = fd;
        slot->id = *id;
    }
}

void Device::AcceptFailed(int errnum)
{
    const bool broken = ClassifyAcceptFailure(errnum) == AcceptFailure::RecreateListener;
    const std::string text = "EIP adapter - accept failed on " + m_Options.interfaceName + " address " +
                             IPv4Text(m_Interface.address) + " TCP port " + std::to_string(m_TcpPort) + ": " +
                             SystemErrorText(errnum) + (broken ? "; making the listening socket anew" : "; trying again");
    if (!broken) {
        // The sessions already open are left alone.
        if (m_AcceptLog.Admit()) ErrorLine(errnum, kSource, __LINE__, text);
        m_AcceptResume = m_Now + kAcceptRetryPause;
        return;
    }
    ErrorLine(errnum, kSource, __LINE__, text);
    ::close(m_Listener);
    SocketFailure failure;
    m_Listener = OpenTcpListener(m_Interface.address, m_TcpPort, failure);
    if (m_Listener >= 0) return;
    // Started again from the next address check on, as when a port is taken.
    ReportOpenFailure(failure);
    CloseSockets();
    m_Stack.reset();
}

void Device::ReceiveTcp(Session& session)
{
    const ssize_t received = ::recv(session.fd, m_Receive.data(), m_Receive.size(), MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (received <= 0) {
        CloseSession(session);
        return;
    }
    const std::span<const uint8_t> bytes(m_Receive.data(), static_cast<std::size_t>(received));
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t taken = m_Stack->TcpAppend(session.id, bytes.subspan(offset));
        offset += taken;
        bool handled = false;
        for (;;) {
            const TcpStep step = m_Stack->TcpProcess(session.id, m_Reply, m_Now);
            if (!step.message) break;
            handled = true;
            // One write per reply: the scanner parses one reply per read.
            if (step.replySize > 0 &&
                ::send(session.fd, m_Reply.data(), step.replySize, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                    static_cast<ssize_t>(step.replySize)) {
                CloseSession(session);
                return;
            }
            if (step.close) {
                CloseSession(session);
                return;
            }
            if (step.reset) {
                // Performed at the start of the next pass; the rest of the stream is dropped with the sockets.
                m_PendingReset = step.reset;
                return;
            }
        }
        // Nothing taken and nothing complete: the pending data would exceed the stack's buffer.
        if (taken == 0 && !handled) {
            CloseSession(session);
            return;
        }
    }
}

bool Device::InLocalSubnet(uint32_t address) const
{
    return (address & m_Interface.netmask) == (m_Interface.address & m_Interface.netmask);
}

void Device::ReceiveEncapsulation(std::size_t socketIndex)
{
    const int fd = m_Encapsulation[socketIndex];
    for (int n = 0; n < kMaxDatagramsPerPass; ++n) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t received = ::recvfrom(fd, m_Receive.data(), m_Receive.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) return;
        const UdpReply reply =
            m_Stack->UdpReceive(std::span<const uint8_t>(m_Receive.data(), static_cast<std::size_t>(received)), m_Reply);
        // No gateway is known, so only the local subnet can be answered.
        if (reply.size == 0 || from.sin_family != AF_INET || !InLocalSubnet(ntohl(from.sin_addr.s_addr))) continue;
        // Only ListIdentity has a delay: a broadcast one is answered after a random part of it.
        if (socketIndex > 0 && reply.maxDelayMs > 0 && HoldDelayedReply(from, reply.size, reply.maxDelayMs)) continue;
        ::sendto(m_Encapsulation[0], m_Reply.data(), reply.size, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
}

bool Device::HoldDelayedReply(const sockaddr_in& to, std::size_t size, uint16_t maxDelayMs)
{
    std::uniform_int_distribution<uint32_t> delay(0, maxDelayMs);
    return m_Delayed.Hold(to, std::span<const uint8_t>(m_Reply.data(), size),
                          m_Now + std::chrono::milliseconds(delay(m_Random)));
}

void Device::SendDelayedReplies()
{
    m_Delayed.SendDue(m_Now, [this](const sockaddr_in& to, std::span<const uint8_t> reply) {
        ::sendto(m_Encapsulation[0], reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    });
}

bool DelayedReplies::Hold(const sockaddr_in& to, std::span<const uint8_t> reply, Micros due)
{
    if (reply.size() > kMaxReplySize) return false;
    const auto same = std::find_if(m_Waiting.begin(), m_Waiting.end(), [&](const Waiting& w) {
        return w.to.sin_addr.s_addr == to.sin_addr.s_addr && w.to.sin_port == to.sin_port;
    });
    Waiting* entry = nullptr;
    if (same != m_Waiting.end()) {
        entry = &*same;
        entry->due = std::min(entry->due, due);
    } else {
        if (m_Waiting.size() == kMaxRequesters) return false;
        entry = &m_Waiting.emplace_back();
        entry->to = to;
        entry->due = due;
    }
    entry->size = reply.size();
    std::copy(reply.begin(), reply.end(), entry->bytes.begin());
    return true;
}

void DelayedReplies::SendDue(Micros now, const Send& send)
{
    for (std::size_t i = 0; i < m_Waiting.size();) {
        if (m_Waiting[i].due > now) {
            ++i;
            continue;
        }
        send(m_Waiting[i].to, std::span<const uint8_t>(m_Waiting[i].bytes.data(), m_Waiting[i].size));
        m_Waiting[i] = m_Waiting.back();
        m_Waiting.pop_back();
    }
}

std::optional<Micros> DelayedReplies::NextDue() const
{
    std::optional<Micros> earliest;
    for (const Waiting& w : m_Waiting)
        if (!earliest || w.due < *earliest) earliest = w.due;
    return earliest;
}

void Device::ReceiveIo()
{
    for (int n = 0; n < kMaxDatagramsPerPass; ++n) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t received = ::recvfrom(m_Io, m_Receive.data(), m_Receive.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) return;
        if (from.sin_family != AF_INET) continue;
        m_Stack->IoReceive(std::span<const uint8_t>(m_Receive.data(), static_cast<std::size_t>(received)),
                           ntohl(from.sin_addr.s_addr), m_Now);
    }
}

void Device::SendProductions()
{
    for (int n = 0; n < kMaxProductionsPerPass; ++n) {
        const std::optional<Production> production = m_Stack->NextProduction(m_Now, m_Datagram);
        if (!production) return;
        if (IsMulticast(production->address) && !m_MulticastTtlSet) {
            const int ttl = 1;
            m_MulticastTtlSet = ::setsockopt(m_Io, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
        }
        const sockaddr_in to = SocketAddress(production->address, production->port);
        ::sendto(m_Io, m_Datagram.data(), production->size, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

}  // namespace Eip
