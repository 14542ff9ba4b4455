#pragma once
// Socket helpers of the device layer.

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "eip/stack/EipStack.h"

namespace Eip {

// Prints "FATAL ERROR: "<step>" Error: <code>" and ends the process with
// that code (quick_exit: no static destructor runs under detached threads).
[[noreturn]] void FatalError(const char* step, int code);

// Why a socket could not be opened: its kind, address and port, and the
// call that failed.
struct SocketFailure {
    const char* kind = "";  // "TCP" or "UDP"
    uint32_t address = 0;
    uint16_t port = 0;
    const char* step = "";  // "socket", "bind", ...
    int errnum = 0;

    // "TCP port 44818 on eth0 address 10.0.0.1 (bind: Address already in use)"
    std::string Text(const std::string& interfaceName) const;
};

// A non-blocking TCP listener on address:port (SO_REUSEADDR, backlog 1);
// -1 with failure filled when it cannot be opened.
int OpenTcpListener(uint32_t address, uint16_t port, SocketFailure& failure);
// A non-blocking UDP socket on address:port (SO_REUSEADDR, and
// SO_BROADCAST when broadcast is set); -1 with failure filled.
int OpenUdpSocket(uint32_t address, uint16_t port, bool broadcast, SocketFailure& failure);
// The port a socket is bound to.
uint16_t BoundPort(int fd);

// ListIdentity replies to broadcasts, each waiting for the random point of
// its request's delay. One per requester (address and port): a repeated
// request replaces the reply and keeps the earlier send time, so every
// request is answered within its own delay. At most kMaxRequesters wait at
// a time; a reply beyond that is not held but sent at once, never dropped.
class DelayedReplies {
public:
    static constexpr std::size_t kMaxRequesters = 64;
    static constexpr std::size_t kMaxReplySize = 160;
    using Send = std::function<void(const sockaddr_in& to, std::span<const uint8_t> reply)>;

    DelayedReplies() { m_Waiting.reserve(kMaxRequesters); }
    // False: not held (the bound is reached or the reply is too long), send it now.
    bool Hold(const sockaddr_in& to, std::span<const uint8_t> reply, Micros due);
    // Hands every reply due by now to send, and forgets it.
    void SendDue(Micros now, const Send& send);
    std::optional<Micros> NextDue() const;
    void Clear() { m_Waiting.clear(); }

private:
    struct Waiting {
        sockaddr_in to{};
        Micros due{};
        std::size_t size = 0;
        std::array<uint8_t, kMaxReplySize> bytes{};
    };
    std::vector<Waiting> m_Waiting;
};

}  // namespace Eip
