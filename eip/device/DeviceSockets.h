#pragma once
// Socket helpers of the device layer.

#include <cstdint>

namespace Eip {

// Prints "FATAL ERROR: "<step>" Error: <code>" and ends the process with
// that code (quick_exit: no static destructor runs under detached threads).
[[noreturn]] void FatalError(const char* step, int code);

// A non-blocking TCP listener on address:port (SO_REUSEADDR, backlog 1).
int OpenTcpListener(uint32_t address, uint16_t port);
// A non-blocking UDP socket on address:port (SO_REUSEADDR, and
// SO_BROADCAST when broadcast is set).
int OpenUdpSocket(uint32_t address, uint16_t port, bool broadcast);
// The port a socket is bound to.
uint16_t BoundPort(int fd);

}  // namespace Eip
