/*
 * Answers questions about a network interface through ioctls and follows its IPv4 address for the
 * servers. The lookup functions fill an ifreq and share one helper that opens and closes its own
 * socket, so they keep no state between calls. InterfaceAddressWatch does keep state: Check
 * compares a fresh answer with the stored address, and WaitForAddress repeats Check until an
 * address is known or the caller gives up.
 */
#include "util/NetworkInterface.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/Console.h"

namespace {

// Runs one interface ioctl on a throw-away datagram socket; false (errnum
// set) when the socket or the query fails.
bool Query(const std::string& name, unsigned long request, ifreq& ifr, int& errnum)
{
    errnum = 0;
    // IFNAMSIZ is 16 and counts the terminating zero, so 15 characters is the longest name
    // accepted. A longer one would be cut by the strncpy below and could match a different
    // interface.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        errnum = ENODEV;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        errnum = errno;
        return false;
    }
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const bool ok = ::ioctl(fd, request, &ifr) == 0;
    // Saved before close, which may overwrite errno.
    if (!ok) errnum = errno;
    ::close(fd);
    return ok;
}

std::optional<uint32_t> QueryIPv4(const std::string& name, unsigned long request, int& errnum)
{
    ifreq ifr{};
    ifr.ifr_addr.sa_family = AF_INET;
    if (!Query(name, request, ifr, errnum)) return std::nullopt;
    sockaddr_in in{};
    std::memcpy(&in, &ifr.ifr_addr, sizeof in);
    if (in.sin_family != AF_INET) {
        errnum = EAFNOSUPPORT;
        return std::nullopt;
    }
    return ntohl(in.sin_addr.s_addr);
}

}  // namespace

std::optional<uint32_t> InterfaceIPv4Address(const std::string& name, int& errnum)
{
    return QueryIPv4(name, SIOCGIFADDR, errnum);
}

std::optional<uint32_t> InterfaceIPv4Netmask(const std::string& name, int& errnum)
{
    return QueryIPv4(name, SIOCGIFNETMASK, errnum);
}

std::optional<std::array<uint8_t, 6>> InterfaceHardwareAddress(const std::string& name)
{
    ifreq ifr{};
    int errnum = 0;
    if (!Query(name, SIOCGIFHWADDR, ifr, errnum)) return std::nullopt;
    std::array<uint8_t, 6> mac{};
    std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
    return mac;
}

std::optional<unsigned int> InterfaceFlags(const std::string& name)
{
    ifreq ifr{};
    int errnum = 0;
    if (!Query(name, SIOCGIFFLAGS, ifr, errnum)) return std::nullopt;
    // ifr_flags is a signed short; going through unsigned short keeps a set top bit from spreading
    // into the upper half of the result.
    return static_cast<unsigned short>(ifr.ifr_flags);
}

std::optional<LinkMode> InterfaceLinkMode(const std::string& name)
{
    ethtool_cmd command{};
    command.cmd = ETHTOOL_GSET;
    ifreq ifr{};
    // The kernel writes its answer into command through this pointer, so command must outlive the
    // query.
    ifr.ifr_data = reinterpret_cast<char*>(&command);
    int errnum = 0;
    if (!Query(name, SIOCETHTOOL, ifr, errnum)) return std::nullopt;
    LinkMode mode;
    const uint32_t speed = ethtool_cmd_speed(&command);
    // SPEED_UNKNOWN is -1, which as an unsigned value reads 4294967295; it is turned into 0 here.
    mode.speedMbps = speed == static_cast<uint32_t>(SPEED_UNKNOWN) ? 0 : speed;
    mode.fullDuplex = command.duplex == DUPLEX_FULL;
    return mode;
}

std::string IPv4Text(uint32_t address)
{
    in_addr in{};
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// ---- For the servers on the interface ------------------------------------------

namespace {

// Query failures that mean the interface has no address; any other one
// (out of descriptors, memory or buffers) tells nothing about it.
bool MeansNoAddress(int errnum) { return errnum == EADDRNOTAVAIL || errnum == ENODEV || errnum == EAFNOSUPPORT; }

}  // namespace

InterfaceAddressWatch::InterfaceAddressWatch(std::string name, Query query)
    : m_Name(std::move(name)), m_Query(std::move(query))
{
}

InterfaceAddressWatch::Change InterfaceAddressWatch::Check()
{
    int errnum = 0;
    std::optional<uint32_t> found = m_Query(m_Name, errnum);
    if (found && *found == 0) found.reset();
    if (!found && !MeansNoAddress(errnum) && errnum != 0) return Change::None;
    m_NoSuchInterface = !found && errnum == ENODEV;
    if (found == m_Address) return Change::None;
    const bool had = m_Address.has_value();
    // Only a real address is remembered: going from A to none and then to B reports Lost, then
    // Appeared, and Previous stays A throughout.
    if (had) m_Previous = m_Address;
    m_Address = found;
    if (!found) return Change::Lost;
    return had ? Change::Changed : Change::Appeared;
}

std::optional<uint32_t> InterfaceAddressWatch::WaitForAddress(const std::string& who,
                                                              const std::function<bool()>& keepGoing,
                                                              const Sleep& sleep)
{
    bool said = false;
    while (keepGoing()) {
        // Asked before the first sleep, so an address already present returns without delay. One
        // kept from an earlier Check also ends the wait when this query fails for lack of memory.
        Check();
        if (m_Address) return m_Address;
        if (!said) Console(who + " - " + WaitingText());
        said = true;
        sleep(kRetryPeriod);
    }
    return std::nullopt;
}

std::string InterfaceAddressWatch::WaitingText() const
{
    return "waiting for an IPv4 address on " + m_Name + (m_NoSuchInterface ? " (no such interface)" : "");
}

AcceptFailure ClassifyAcceptFailure(int errnum)
{
    switch (errnum) {
    case EBADF:     // the listening socket was closed
    case ENOTSOCK:  // the descriptor is no longer a socket
    case EINVAL:    // the socket no longer listens
        return AcceptFailure::RecreateListener;
    // Also takes codes not foreseen here, so an unknown error leads to another try and not to a
    // new listener.
    default:
        return AcceptFailure::Retry;
    }
}

