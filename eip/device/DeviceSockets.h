#pragma once
// Socket helpers of the device layer.

#include <cstdint>
#include <string>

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

}  // namespace Eip
