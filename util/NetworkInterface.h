#pragma once
// What the operating system knows about one network interface, through the
// interface ioctls, and what the fieldbus servers on it share: following its
// address, and telling a passing accept() failure from a broken listener.
// Addresses are host-order numbers: 127.0.0.1 is 0x7F000001.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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

// ---- For the servers on the interface ------------------------------------------

// Follows the IPv4 address of the interface a server listens on, asking the
// system (the query is a seam for tests). An interface without an address,
// and one that does not exist, have none; a query that fails for want of
// descriptors or memory tells nothing, so the last known address is kept.
class InterfaceAddressWatch {
public:
    using Query = std::function<std::optional<uint32_t>(const std::string& name, int& errnum)>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    enum class Change { None, Appeared, Changed, Lost };
    static constexpr std::chrono::milliseconds kRetryPeriod{1000};

    explicit InterfaceAddressWatch(std::string name, Query query = InterfaceIPv4Address);

    // Asks once; how the address now known differs from the one before.
    Change Check();
    std::optional<uint32_t> Address() const { return m_Address; }
    // The address before the last change (nullopt when there was none).
    std::optional<uint32_t> Previous() const { return m_Previous; }
    const std::string& Name() const { return m_Name; }

    // Blocks until the interface has an address: prints "<who> - waiting
    // for an IPv4 address on <name>" once, then asks again every second
    // while keepGoing() holds. The address, or nullopt when keepGoing()
    // ended the wait.
    std::optional<uint32_t> WaitForAddress(const std::string& who, const std::function<bool()>& keepGoing,
                                           const Sleep& sleep);
    // "waiting for an IPv4 address on eth0", with "(no such interface)" when
    // the last query found none.
    std::string WaitingText() const;

private:
    std::string m_Name;
    Query m_Query;
    std::optional<uint32_t> m_Address;
    std::optional<uint32_t> m_Previous;
    bool m_NoSuchInterface = false;
};

// What a server does after accept() failed. A shortage of descriptors,
// buffers or memory, a client that left before it was accepted, a signal or
// a network error the kernel hands on from the new connection all pass: try
// again after a short pause. Only a listening socket that is closed or no
// longer listening is made anew.
enum class AcceptFailure { Retry, RecreateListener };
AcceptFailure ClassifyAcceptFailure(int errnum);

