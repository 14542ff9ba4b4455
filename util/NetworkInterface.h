#pragma once
// What the operating system knows about one network interface, through the
// interface ioctls. Addresses are host-order numbers: 127.0.0.1 is 0x7F000001.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The interface's IPv4 address; nullopt (errnum set) when it has none or
// the query fails.
std::optional<uint32_t> InterfaceIPv4Address(const std::string& name, int& errnum);
// Its IPv4 netmask; nullopt (errnum set) on failure.
std::optional<uint32_t> InterfaceIPv4Netmask(const std::string& name, int& errnum);
// Its hardware (MAC) address in wire order; nullopt on failure.
std::optional<std::array<uint8_t, 6>> InterfaceHardwareAddress(const std::string& name);
// Its IFF_* flags; nullopt on failure.
std::optional<unsigned int> InterfaceFlags(const std::string& name);

struct LinkMode {
    uint32_t speedMbps = 0;  // as the driver reports it; 0 when unknown
    bool fullDuplex = false;
};
// Speed and duplex from the Ethernet tool query; nullopt when the driver
// does not answer it (loopback, virtual interfaces).
std::optional<LinkMode> InterfaceLinkMode(const std::string& name);

// Dotted decimal text of a host-order IPv4 address.
std::string IPv4Text(uint32_t address);
