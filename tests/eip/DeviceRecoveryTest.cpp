// The device when the network is late, changes or runs short: it waits for
// an address, follows a new one, retries a port that is taken, and lives
// through accept() failures, on loopback with a scripted address query.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <memory>

#include "eip/device/Device.h"
#include "eip/device/DeviceSockets.h"
#include "tests/eip/DeviceTestSupport.h"
#include "util/Console.h"

using namespace DeviceTest;
using EipTest::Encap;
using EipTest::Hex;
using EipTest::ReadU16;
using EipTest::ToHex;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr uint32_t kLoopbackA = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kLoopbackB = 0x7F000002;  // 127.0.0.2, also local on lo
// The tests compare its answer with "8e 00 00 00 78 00": 8e is the request's 0e with the high bit
// set, and 78 00 is little-endian 120, the default time-out in the settings file.
const Bytes kGetInactivity = Hex("0e 03 20 f5 24 01 30 0d");

// The address the device's query finds on lo: none until set.
struct ScriptedAddress {
    std::optional<uint32_t> address;
    int errnum = EADDRNOTAVAIL;

    // The lambda keeps a pointer to this object, not a copy of its values, so a test can change
    // address or errnum after the device is built and the next query sees it. The object must
    // therefore outlive the device.
    InterfaceAddressWatch::Query Query()
    {
        return [this](const std::string&, int& e) {
            e = address ? 0 : errnum;
            return address;
        };
    }
};

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A socket of the test holding a port on 127.0.0.1 (TCP listening, or UDP
// bound without SO_REUSEADDR), so the device cannot bind it.
class PortHolder {
public:
    // Binding to port 0 lets the kernel choose a free port, which is then read back, so the tests
    // need no fixed port number.
    explicit PortHolder(int type)
    {
        m_Fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const sockaddr_in at = Loopback(0);
        ::bind(m_Fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        if (type == SOCK_STREAM) ::listen(m_Fd, 1);
        m_Port = Eip::BoundPort(m_Fd);
    }
    ~PortHolder() { Release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    uint16_t Port() const { return m_Port; }
    void Release()
    {
        if (m_Fd >= 0) ::close(m_Fd);
        // Forgetting the number keeps the destructor from closing it again after an early
        // Release(), when the device may already have been given the same number for a socket of
        // its own.
        m_Fd = -1;
    }

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};

// The device's listening socket, found among the process's descriptors.
int ListenerOn(uint16_t port)
{
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        // getsockopt fails on numbers that are unused or not sockets, which skips them.
        // SO_ACCEPTCONN is needed besides the port, because accepted connections share the
        // listener's local port.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
            Eip::BoundPort(fd) == port)
            return fd;
    }
    return -1;
}

// A Device is a local of the test body, so it is destroyed before these members, which hold its
// settings folder and the object its address query points into.
class EipDeviceRecovery : public ::testing::Test {
protected:
    Eip::DeviceOptions Options()
    {
        Eip::DeviceOptions options = LoopbackOptions(dir.File("eip_nvram.bin"));
        options.addressQuery = query.Query();
        return options;
    }

    ScratchDir dir;
    ScriptedAddress query;
};

}  // namespace

TEST_F(EipDeviceRecovery, WaitsForAnAddressSayingSoOnceAndStartsWhenItAppears)
{
    Eip::Device device(Options());
    CaptureStdout();
    device.Init();
    // Three further queries find no address, yet the waiting line must still appear just once.
    for (int second = 0; second < 3; ++second) device.Process(1000);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(Count(out, "EIP adapter - waiting for an IPv4 address on lo"), 1u) << out;
    EXPECT_EQ(out.find("IP:"), std::string::npos) << out;
    EXPECT_EQ(device.TcpPort(), 0);

    query.address = kLoopbackA;
    CaptureStdout();
    // 999 ms leaves the one-second interval 1 ms short, so the address is already there but not
    // yet asked for; the next Process(1) completes it.
    device.Process(999);  // asked once a second: not yet
    EXPECT_EQ(device.TcpPort(), 0);
    device.Process(1);
    out = GetCapturedStdout();
    EXPECT_NE(out.find("IP:7f000001 MASK:ff000000 GWIP:00000000\r\n"), std::string::npos) << out;
    ASSERT_NE(device.TcpPort(), 0);
    TcpPeer peer(device.TcpPort());
    peer.Register(device);
    EXPECT_EQ(ToHex(peer.Request(device, kGetInactivity)), "8e 00 00 00 78 00");
}

TEST_F(EipDeviceRecovery, ANewAddressRestartsTheAdapterOnItAndALostOneWaits)
{
    query.address = kLoopbackA;
    Eip::Device device(Options());
    CaptureStdout();
    device.Init();
    GetCapturedStdout();
    TcpPeer old(device.TcpPort(), kLoopbackA);
    old.Register(device);

    query.address = kLoopbackB;
    CaptureStdout();
    device.Process(1000);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("EIP adapter - the IPv4 address of lo changed from 127.0.0.1 to 127.0.0.2"), std::string::npos)
        << out;
    EXPECT_NE(out.find("IP:7f000002 "), std::string::npos) << out;
    EXPECT_TRUE(old.ClosedByDevice(device));
    TcpPeer onA(device.TcpPort(), kLoopbackA);
    // A refused connection on the old address shows that the listener is bound to the one new
    // address and not to all of them.
    EXPECT_FALSE(onA.Connected());
    TcpPeer onB(device.TcpPort(), kLoopbackB);
    ASSERT_TRUE(onB.Connected());
    onB.Register(device);
    UdpPeer udp;
    udp.SendTo(device.UdpPort(), Encap(0x0063, 0, {}), kLoopbackB);
    const std::optional<Bytes> identity = udp.Receive(device);
    ASSERT_TRUE(identity);
    // The address starts at byte 36 of the identity reply: 24 bytes of encapsulation header, 2 of
    // item count, 4 of item type and length, 2 of protocol version, then 4 of socket family and
    // port. It is in network byte order.
    EXPECT_EQ(ToHex(Bytes(identity->begin() + 36, identity->begin() + 40)), "7f 00 00 02");

    query.address.reset();
    CaptureStdout();
    device.Process(1000);
    out = GetCapturedStdout();
    EXPECT_NE(out.find("EIP adapter - lo lost its IPv4 address 127.0.0.2"), std::string::npos) << out;
    EXPECT_NE(out.find("EIP adapter - waiting for an IPv4 address on lo"), std::string::npos) << out;
    EXPECT_TRUE(onB.ClosedByDevice(device));
    EXPECT_EQ(device.TcpPort(), 0);

    // A query that fails for want of descriptors tells nothing: no restart.
    query.address = kLoopbackA;
    CaptureStdout();
    device.Process(1000);
    GetCapturedStdout();
    TcpPeer again(device.TcpPort(), kLoopbackA);
    again.Register(device);
    query.address.reset();
    // The query again returns no address, as in the loss above; only the error number differs, and
    // it alone must keep the device from dropping its sessions.
    query.errnum = EMFILE;
    CaptureStdout();
    device.Process(1000);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(ToHex(again.Request(device, kGetInactivity)), "8e 00 00 00 78 00");
}

TEST_F(EipDeviceRecovery, APortInUseIsOneLineNamingItAndIsTriedAgainEverySecond)
{
    struct Case {
        const char* what;
        int type;
        // A pointer to member lets one loop body set just the port under test and leave the other
        // two as Options() gives them.
        uint16_t Eip::DeviceOptions::*port;
        const char* line;
    };
    const Case cases[] = {
        {"encapsulation TCP", SOCK_STREAM, &Eip::DeviceOptions::tcpPort, "cannot open TCP port "},
        {"encapsulation UDP", SOCK_DGRAM, &Eip::DeviceOptions::udpPort, "cannot open UDP port "},
        {"I/O UDP", SOCK_DGRAM, &Eip::DeviceOptions::ioPort, "cannot open UDP port "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        query.address = kLoopbackA;
        // The holder must have the port before Init() runs, or the first attempt to bind would
        // succeed.
        PortHolder holder(c.type);
        Eip::DeviceOptions options = Options();
        options.*c.port = holder.Port();
        Eip::Device device(options);
        CaptureStdout();
        CaptureStderr();
        device.Init();
        for (int second = 0; second < 3; ++second) device.Process(1000);
        const std::string err = GetCapturedStderr();
        GetCapturedStdout();
        const std::string expected = std::string(c.line) + std::to_string(holder.Port()) +
                                     " on lo address 127.0.0.1 (bind: " + SystemErrorText(EADDRINUSE) +
                                     "); trying again every second";
        EXPECT_EQ(Count(err, expected), 1u) << err;
        // This holds for the two UDP cases as well: with one port taken the adapter offers no TCP
        // port either.
        EXPECT_EQ(device.TcpPort(), 0);

        holder.Release();
        CaptureStdout();
        device.Process(1000);
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("IP:7f000001 "), std::string::npos) << out;
        TcpPeer peer(device.TcpPort());
        peer.Register(device);
    }
}

TEST_F(EipDeviceRecovery, AcceptWithoutAFreeDescriptorKeepsTheSessionsAndSaysSoOnce)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer the test process does not get through the descriptor limit";
#endif
    query.address = kLoopbackA;
    Eip::Device device(Options());
    CaptureStdout();
    device.Init();
    GetCapturedStdout();
    TcpPeer first(device.TcpPort());
    first.Register(device);

    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // dup returns the lowest free number, so all numbers below it are in use. With that number as
    // the limit, say 9 while 0 to 8 are open, the next new descriptor fails with EMFILE, while
    // those already open go on working.
    const int lowestFree = ::dup(STDIN_FILENO);
    ::close(lowestFree);
    rlimit lowered = saved;
    // Only the soft limit drops; the hard limit stays, so the process may raise the soft one again
    // afterwards.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    // Connected before the limit: connecting needs no new descriptor on the device's side of the test.
    auto second = std::make_unique<TcpPeer>(device.TcpPort());
    ASSERT_TRUE(second->Connected());
    // Capturing needs a descriptor: it starts before the limit and is read after it.
    CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int pass = 0; pass < 50; ++pass) device.Process(10);
    // The reply is only stored here and checked once the limit is back, since a failing ASSERT
    // returns at once and would leave the limit lowered for later tests.
    const Bytes reply = first.Exchange(device, Encap(0x006F, first.Session(), EipTest::RRData(kGetInactivity)));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(Count(err, "EIP adapter - accept failed on lo address 127.0.0.1 TCP port " +
                             std::to_string(device.TcpPort()) + ": " + SystemErrorText(EMFILE) + "; trying again"),
              1u)
        << err;
    // The embedded answer starts at byte 40: 24 of encapsulation header, 6 of interface handle and
    // time-out, 2 of item count, 4 of the address item and 4 of the data item's header. The size
    // check keeps begin() + 40 within the reply.
    ASSERT_GE(reply.size(), 40u) << ToHex(reply);
    EXPECT_EQ(ToHex(Bytes(reply.begin() + 40, reply.end())), "8e 00 00 00 78 00");

    // With descriptors free again the waiting client is accepted.
    device.Process(100);
    second->Register(device);
    EXPECT_NE(second->Session(), 0u);
}

TEST_F(EipDeviceRecovery, AListenerThatStoppedListeningIsMadeAnew)
{
    query.address = kLoopbackA;
    Eip::Device device(Options());
    CaptureStdout();
    device.Init();
    GetCapturedStdout();
    TcpPeer kept(device.TcpPort());
    kept.Register(device);
    const uint16_t port = device.TcpPort();
    const int listener = ListenerOn(port);
    ASSERT_GE(listener, 0);
    // On Linux this ends listening but leaves the descriptor open, so the device still holds it
    // and its next accept() fails with EINVAL.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    CaptureStdout();
    CaptureStderr();
    // No time passes in these calls, so the new socket must not depend on the one-second retry.
    for (int pass = 0; pass < 5; ++pass) device.Process(0);
    const std::string err = GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_NE(err.find("EIP adapter - accept failed on lo address 127.0.0.1 TCP port " + std::to_string(port) + ": " +
                       SystemErrorText(EINVAL) + "; making the listening socket anew"),
              std::string::npos)
        << err;
    // The new listener must have the port of the old one, or clients that know the port could not
    // connect again.
    EXPECT_EQ(device.TcpPort(), port);
    TcpPeer fresh(port);
    ASSERT_TRUE(fresh.Connected());
    fresh.Register(device);
    EXPECT_EQ(ToHex(kept.Request(device, kGetInactivity)), "8e 00 00 00 78 00");
}
