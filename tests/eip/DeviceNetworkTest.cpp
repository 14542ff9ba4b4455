// The device on real loopback sockets with free ports: sessions, the
// session limit, UDP list requests, the inactivity time-out and its
// settings file, the Identity reset, and class-1 I/O on the tick's clock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "eip/device/Device.h"
#include "eip/device/EdsFile.h"
#include "tests/eip/DeviceTestSupport.h"

using namespace DeviceTest;
using EipTest::Cat;
using EipTest::Encap;
using EipTest::Hex;
using EipTest::ReadU16;
using EipTest::ReadU32;
using EipTest::ToHex;
using EipTest::U16;

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const Bytes kGetInactivity = Hex("0e 03 20 f5 24 01 30 0d");
Bytes SetInactivity(uint16_t seconds) { return Cat({Hex("10 03 20 f5 24 01 30 0d"), U16(seconds)}); }

// The settings records as computed by an independent CRC-16/MODBUS implementation.
const char* const kCounter2Timeout120 = "0c 00 00 00 02 00 00 00 78 00 93 da";
const char* const kCounter2Timeout3600 = "0c 00 00 00 02 00 00 00 10 0e 3d de";
const char* const kCounter3Timeout3600 = "0c 00 00 00 03 00 00 00 10 0e 3c 0f";

class EipDeviceOnLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        CaptureStdout();
        device.Init();
        initOutput = GetCapturedStdout();
    }

    ScratchDir dir;
    // The folder does not exist yet, as off the target.
    std::string settingsPath = dir.File("usr/sbin/pellam/eip_nvram.bin");
    Eip::Device device{LoopbackOptions(settingsPath)};
    std::string initOutput;
};

}  // namespace

TEST_F(EipDeviceOnLoopback, StartsWithPrintedLinesAndAnswersRegisterSession)
{
    const std::span<const uint8_t> eds = Eip::EdsGz();
    const uint16_t checksum = Eip::FileChecksum(eds);
    char fileLine[80];
    std::snprintf(fileLine, sizeof fileLine, "File Size = %zu Checksum (%u 0x%04x)\r\n", eds.size(),
                  static_cast<unsigned>(checksum), static_cast<unsigned>(checksum));
    EXPECT_NE(initOutput.find("IP:7f000001 MASK:ff000000 GWIP:00000000\r\n"), std::string::npos) << initOutput;
    EXPECT_NE(initOutput.find(fileLine), std::string::npos) << initOutput;

    // The missing file was created (counter 1) and the start counted (2).
    EXPECT_EQ(ToHex(FileBytes(settingsPath)), ToHex(Hex(kCounter2Timeout120)));
    TcpPeer peer(device.TcpPort());
    ASSERT_TRUE(peer.Connected());
    peer.Register(device);
    EXPECT_EQ(peer.Session() >> 16, 2u) << "session handles carry the counter";
    EXPECT_EQ(ToHex(peer.Request(device, kGetInactivity)), "8e 00 00 00 78 00");
}

TEST_F(EipDeviceOnLoopback, EachStartIncrementsTheCounter)
{
    for (uint32_t counter : {3u, 4u}) {
        Eip::Device restarted(LoopbackOptions(settingsPath));
        restarted.Init();
        TcpPeer peer(restarted.TcpPort());
        peer.Register(restarted);
        EXPECT_EQ(peer.Session() >> 16, counter);
    }
    Eip::Settings settings;
    std::string error;
    ASSERT_EQ(Eip::LoadSettings(settingsPath, settings, error), Eip::SettingsLoad::Loaded);
    EXPECT_EQ(settings.counter, 4u);
}

TEST_F(EipDeviceOnLoopback, MessagesAreFramedAcrossReceiveBuffers)
{
    // A NOP that fills the stack's buffer exactly, then a RegisterSession, in
    // one write: the device reads them in 4051-byte pieces.
    const Bytes nop = Encap(0x0000, 0, Bytes(Eip::AdapterStack::kTcpBufferSize - 24, 0x5A));
    const Bytes both = Cat({nop, Encap(0x0065, 0, Hex("01 00 00 00"))});
    TcpPeer peer(device.TcpPort());
    const Bytes reply = peer.Exchange(device, both);
    ASSERT_EQ(reply.size(), 28u) << ToHex(reply);
    EXPECT_EQ(ReadU16(reply, 0), 0x0065);
    EXPECT_EQ(ReadU32(reply, 8), 0u);
}

TEST_F(EipDeviceOnLoopback, MessageLongerThanTheBufferClosesOnlyThatSession)
{
    TcpPeer good(device.TcpPort());
    good.Register(device);
    TcpPeer bad(device.TcpPort());
    bad.Send(Encap(0x0065, 0, Bytes(Eip::AdapterStack::kTcpBufferSize, 0)));
    EXPECT_TRUE(bad.ClosedByDevice(device));
    EXPECT_EQ(ToHex(good.Request(device, kGetInactivity)), "8e 00 00 00 78 00");
}

TEST_F(EipDeviceOnLoopback, EleventhConnectionIsClosedAtOnce)
{
    std::vector<std::unique_ptr<TcpPeer>> peers;
    for (std::size_t i = 0; i < Eip::Device::kMaxSessions; ++i) {
        peers.push_back(std::make_unique<TcpPeer>(device.TcpPort()));
        ASSERT_TRUE(peers.back()->Connected());
        peers.back()->Register(device);
    }
    CaptureStdout();
    TcpPeer eleventh(device.TcpPort());
    const bool closed = eleventh.ClosedByDevice(device);
    const std::string output = GetCapturedStdout();
    EXPECT_TRUE(closed);
    EXPECT_NE(output.find("Out of sockets!\n"), std::string::npos) << output;

    // The ten still work, and a freed place is taken by the next connection.
    EXPECT_EQ(ToHex(peers.back()->Request(device, kGetInactivity)), "8e 00 00 00 78 00");
    peers.front().reset();
    TcpPeer next(device.TcpPort());
    next.Register(device);
    EXPECT_EQ(ToHex(next.Request(device, kGetInactivity)), "8e 00 00 00 78 00");
}

TEST_F(EipDeviceOnLoopback, IdleSessionsCloseOnTheTickClock)
{
    TcpPeer idle(device.TcpPort());
    idle.Register(device);
    TcpPeer busy(device.TcpPort());
    busy.Register(device);
    EXPECT_EQ(ToHex(busy.Request(device, SetInactivity(1))), "90 00 00 00");

    device.Process(600);
    EXPECT_EQ(ToHex(busy.Request(device, kGetInactivity)), "8e 00 00 00 01 00");
    device.Process(401);  // idle: 1001 ms without a message; busy: 401 ms
    EXPECT_TRUE(idle.ClosedByDevice(device));
    EXPECT_EQ(ToHex(busy.Request(device, kGetInactivity)), "8e 00 00 00 01 00");
}

TEST_F(EipDeviceOnLoopback, InactivityTimeoutIsStoredAndSurvivesRestart)
{
    TcpPeer peer(device.TcpPort());
    peer.Register(device);
    EXPECT_EQ(ToHex(peer.Request(device, SetInactivity(3601))), "90 00 09 00");
    EXPECT_EQ(ToHex(FileBytes(settingsPath)), ToHex(Hex(kCounter2Timeout120)));
    EXPECT_EQ(ToHex(peer.Request(device, SetInactivity(3600))), "90 00 00 00");
    EXPECT_EQ(ToHex(FileBytes(settingsPath)), ToHex(Hex(kCounter2Timeout3600)));

    Eip::Device restarted(LoopbackOptions(settingsPath));
    restarted.Init();
    EXPECT_EQ(restarted.InactivityTimeout(), 3600);
    TcpPeer again(restarted.TcpPort());
    again.Register(restarted);
    EXPECT_EQ(ToHex(again.Request(restarted, kGetInactivity)), "8e 00 00 00 10 0e");
    EXPECT_EQ(ToHex(FileBytes(settingsPath)), ToHex(Hex(kCounter3Timeout3600)));
}

TEST_F(EipDeviceOnLoopback, ListIdentityOverUdpCarriesTheIdentity)
{
    UdpPeer peer;
    peer.SendTo(device.UdpPort(), Encap(0x0063, 0, {}));
    const std::optional<Bytes> reply = peer.Receive(device);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 76u) << ToHex(*reply);
    EXPECT_EQ(ReadU16(*reply, 0), 0x0063);
    EXPECT_EQ(ReadU32(*reply, 8), 0u);
    EXPECT_EQ(ReadU16(*reply, 26), 0x000C);
    EXPECT_EQ(ToHex(Bytes(reply->begin() + 36, reply->begin() + 40)), "7f 00 00 01");
    const Eip::IdentityValues identity = Eip::DeviceIdentity(0);
    EXPECT_EQ(ReadU16(*reply, 48), identity.vendorId);
    EXPECT_EQ(ReadU16(*reply, 50), 43);
    EXPECT_EQ(ReadU16(*reply, 52), 1);
    EXPECT_EQ((*reply)[54], 2);
    EXPECT_EQ((*reply)[55], 90);
    EXPECT_EQ(ReadU16(*reply, 56), 0);
    EXPECT_EQ(ReadU32(*reply, 58), Eip::SerialFromMac(device.Interface().mac));
    EXPECT_EQ(std::string(reply->begin() + 63, reply->begin() + 63 + (*reply)[62]), "Auto Trellan");
}

TEST_F(EipDeviceOnLoopback, BroadcastsAreAnsweredFromTheUnicastSocket)
{
    UdpPeer peer;
    sockaddr_in from{};
    // ListServices at once; ListIdentity within its delay.
    peer.SendTo(device.UdpPort(), Encap(0x0004, 0, {}), 0x7FFFFFFF);  // 127.255.255.255
    const std::optional<Bytes> services = peer.Receive(device, 0, &from);
    ASSERT_TRUE(services);
    EXPECT_EQ(ReadU16(*services, 0), 0x0004);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(ntohs(from.sin_port), device.UdpPort());

    // Sender context bytes 0-1: the longest delay, 500 ms.
    Bytes request = Encap(0x0063, 0, {});
    request[12] = 0xF4;
    request[13] = 0x01;
    peer.SendTo(device.UdpPort(), request, 0x7FFFFFFF);  // 127.255.255.255
    const Eip::Micros start = device.Now();
    from = sockaddr_in{};
    // Passes of 1 ms, up to 100 ms past the longest delay.
    const std::optional<Bytes> reply = peer.Receive(device, 1, &from, 600);
    ASSERT_TRUE(reply);
    EXPECT_LE(device.Now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(ReadU16(*reply, 0), 0x0063);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(ntohs(from.sin_port), device.UdpPort());
}

namespace {

constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFF;  // 127.255.255.255
constexpr uint16_t kLongestDelay = 0xFFFF;

// A ListIdentity request whose longest reply delay (sender context bytes 0-1) is delayMs.
Bytes ListIdentity(uint16_t delayMs)
{
    Bytes request = Encap(0x0063, 0, {});
    request[12] = static_cast<uint8_t>(delayMs);
    request[13] = static_cast<uint8_t>(delayMs >> 8);
    return request;
}

// Device passes of stepMs each until span of device time has gone by.
void RunFor(Eip::Device& device, std::chrono::milliseconds span, uint32_t stepMs)
{
    for (auto passed = std::chrono::milliseconds(0); passed < span; passed += std::chrono::milliseconds(stepMs))
        device.Process(stepMs);
}

// The ListIdentity replies waiting at a peer, taken.
int Replies(UdpPeer& peer)
{
    int count = 0;
    while (const std::optional<Bytes> reply = peer.Take()) {
        EXPECT_EQ(ReadU16(*reply, 0), 0x0063);
        ++count;
    }
    return count;
}

}  // namespace

// Requests with the longest delay do not hold back one with a short delay,
// nor each other: every requester gets its reply within its delay.
TEST_F(EipDeviceOnLoopback, EveryBroadcastListIdentityIsAnsweredWithinItsDelay)
{
    std::vector<std::unique_ptr<UdpPeer>> patient;
    for (int i = 0; i < 4; ++i) {
        patient.push_back(std::make_unique<UdpPeer>());
        patient.back()->SendTo(device.UdpPort(), ListIdentity(kLongestDelay), kLoopbackBroadcast);
    }
    UdpPeer hurried;
    hurried.SendTo(device.UdpPort(), ListIdentity(500), kLoopbackBroadcast);
    // Received in the first pass of 10 ms, due at most 500 ms after it.
    RunFor(device, std::chrono::milliseconds(510), 10);
    EXPECT_EQ(Replies(hurried), 1);

    RunFor(device, std::chrono::milliseconds(65600), 100);
    for (auto& peer : patient) EXPECT_EQ(Replies(*peer), 1);
    EXPECT_EQ(Replies(hurried), 0);
}

// A requester has one reply pending at most: a repeated request is answered
// within the shorter of the two delays, once.
TEST_F(EipDeviceOnLoopback, ARepeatedListIdentityKeepsOneReplyPending)
{
    UdpPeer peer;
    peer.SendTo(device.UdpPort(), ListIdentity(kLongestDelay), kLoopbackBroadcast);
    RunFor(device, std::chrono::milliseconds(10), 10);
    peer.SendTo(device.UdpPort(), ListIdentity(500), kLoopbackBroadcast);
    RunFor(device, std::chrono::milliseconds(510), 10);
    EXPECT_EQ(Replies(peer), 1);
    RunFor(device, std::chrono::milliseconds(65600), 100);
    EXPECT_EQ(Replies(peer), 0);
}

// With the bound of waiting requesters reached, a new one is answered at once.
TEST_F(EipDeviceOnLoopback, BeyondTheBoundAListIdentityIsAnsweredAtOnce)
{
    std::vector<std::unique_ptr<UdpPeer>> waiting;
    for (std::size_t i = 0; i < Eip::DelayedReplies::kMaxRequesters; ++i) {
        waiting.push_back(std::make_unique<UdpPeer>());
        waiting.back()->SendTo(device.UdpPort(), ListIdentity(kLongestDelay), kLoopbackBroadcast);
    }
    RunFor(device, std::chrono::milliseconds(10), 1);
    UdpPeer late;
    late.SendTo(device.UdpPort(), ListIdentity(kLongestDelay), kLoopbackBroadcast);
    device.Process(0);
    EXPECT_EQ(Replies(late), 1);

    RunFor(device, std::chrono::milliseconds(65600), 100);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Replies(*waiting[i]), 1);
    }
}

TEST(EipDeviceReset, ResetTypesRestartWithTheirSettings)
{
    struct Case {
        uint8_t type;
        std::string printed;  // before the address line of the new start
        const char* fileAfter;
        uint32_t counterAfter;
        const char* inactivityAfter;
    };
    const Case cases[] = {
        {0, "eips_usersys_noreturn_reboot\n", kCounter3Timeout3600, 3, "8e 00 00 00 10 0e"},
        {1,
         "eips_userobj_reset_settings - EIPSINIT_OUTOFBOX\r\n"
         "eips_usersock_reset_settings - EIPSINIT_OUTOFBOX\r\n"
         "eips_usersys_noreturn_reboot\n",
         kCounter2Timeout120, 2, "8e 00 00 00 78 00"},
        {2,
         "eips_userobj_reset_settings - EIPSINIT_OUTOFBOX_NOCOMM\r\n"
         "eips_usersock_reset_settings - EIPSINIT_OUTOFBOX_NOCOMM\r\n"
         "eips_usersys_noreturn_reboot\n",
         kCounter2Timeout120, 2, "8e 00 00 00 78 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        ScratchDir dir;
        const std::string settingsPath = dir.File("eip_nvram.bin");
        Eip::Device device(LoopbackOptions(settingsPath));
        CaptureStdout();
        device.Init();
        GetCapturedStdout();
        TcpPeer peer(device.TcpPort());
        peer.Register(device);
        ASSERT_EQ(ToHex(peer.Request(device, SetInactivity(3600))), "90 00 00 00");
        uint32_t size = 0;
        uint8_t* inputs = device.GetAssemblyBuffer(100, size);
        std::fill(inputs, inputs + size, 0x77);

        CaptureStdout();
        const Bytes reply = peer.Request(device, Cat({Hex("05 02 20 01 24 01"), Bytes{c.type}}));
        const bool closed = peer.ClosedByDevice(device);
        const std::string output = GetCapturedStdout();
        EXPECT_EQ(ToHex(reply), "85 00 00 00");
        EXPECT_TRUE(closed);
        EXPECT_EQ(output.substr(0, c.printed.size()), c.printed);
        EXPECT_EQ(output.substr(c.printed.size(), 3), "IP:");
        EXPECT_EQ(ToHex(FileBytes(settingsPath)), ToHex(Hex(c.fileAfter)));
        EXPECT_EQ(std::count(inputs, inputs + size, 0), static_cast<std::ptrdiff_t>(size));

        // A fresh stack answers on the new listener.
        TcpPeer after(device.TcpPort());
        after.Register(device);
        EXPECT_EQ(after.Session() >> 16, c.counterAfter);
        EXPECT_EQ(ToHex(after.Request(device, kGetInactivity)), c.inactivityAfter);
    }
}

TEST_F(EipDeviceOnLoopback, IoConnectionRunsOnTheTickClock)
{
    constexpr uint32_t kTToOId = 0x5EED0001;
    TcpPeer scanner(device.TcpPort());
    scanner.Register(device);
    UdpPeer io;
    uint32_t size = 0;
    uint8_t* inputs = device.GetAssemblyBuffer(100, size);
    std::iota(inputs, inputs + size, uint8_t{0xA0});
    const Bytes inputBytes(inputs, inputs + size);
    // Filled at send time: the first byte of each datagram counts the fills.
    uint8_t fills = 0;
    device.OnBeforeSend([&](uint32_t instance) {
        if (instance == 100) inputs[0] = ++fills;
    });

    // The T->O sockaddr item sends our datagrams to the peer's free port.
    const Bytes sockaddrItem = Cat({U16(0x8001), U16(16), Hex("00 02"),
                                    Bytes{static_cast<uint8_t>(io.Port() >> 8), static_cast<uint8_t>(io.Port())},
                                    Hex("7f 00 00 01"), Bytes(8, 0)});
    // Before the connection only the next look at the address is due.
    EXPECT_EQ(device.UntilNextDeadline(), std::chrono::milliseconds(1000));
    const Bytes opened = scanner.Request(device, EipTest::ScannerForwardOpen(kTToOId, 0x0101), sockaddrItem, 3);
    ASSERT_GE(opened.size(), 12u);
    ASSERT_EQ(ToHex(EipTest::Head(opened, 4)), "d4 00 00 00");
    const uint32_t oToTId = ReadU32(opened, 4);
    EXPECT_EQ(ReadU32(opened, 8), kTToOId);
    // The originator is the scanner's end of the TCP connection.
    const auto owner = device.OwnerConnection(112);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->info.address, INADDR_LOOPBACK);
    EXPECT_EQ(owner->info.originatorPort, scanner.LocalPort());

    // Produced at once, then every 10 ms of ticks: 11 datagrams in 100 ms.
    std::vector<Bytes> produced;
    auto collect = [&] {
        while (std::optional<Bytes> datagram = io.Take()) produced.push_back(*datagram);
    };
    collect();
    // The thread's wait: the stack time left until the next production.
    EXPECT_EQ(device.UntilNextDeadline(), std::chrono::milliseconds(10));
    for (int ms = 1; ms <= 100; ++ms) {
        device.Process(1);
        collect();
        EXPECT_EQ(device.UntilNextDeadline(), std::chrono::milliseconds(10 - ms % 10)) << ms;
    }
    ASSERT_EQ(produced.size(), 11u);
    uint32_t lastSequence = 0;
    for (const Bytes& datagram : produced) {
        ASSERT_EQ(datagram.size(), 38u) << ToHex(datagram);
        EXPECT_EQ(ToHex(EipTest::Head(datagram, 6)), "02 00 02 80 08 00");
        EXPECT_EQ(ReadU32(datagram, 6), kTToOId);
        EXPECT_GT(ReadU32(datagram, 10), lastSequence);
        lastSequence = ReadU32(datagram, 10);
        EXPECT_EQ(ReadU16(datagram, 14), 0x00B1);
        EXPECT_EQ(ReadU16(datagram, 16), 20);
        EXPECT_EQ(datagram[20], &datagram - produced.data() + 1);
        EXPECT_EQ(ToHex(Bytes(datagram.begin() + 21, datagram.end())),
                  ToHex(Bytes(inputBytes.begin() + 1, inputBytes.end())));
    }

    // Without outputs 112 is not running and its buffer is kept at zero.
    uint32_t outSize = 0;
    uint8_t* outputs = device.GetAssemblyBuffer(112, outSize);
    std::fill(outputs, outputs + outSize, 0xEE);
    device.Process(0);
    EXPECT_FALSE(device.IsAssemblyRunning(112));
    EXPECT_EQ(std::count(outputs, outputs + outSize, 0), static_cast<std::ptrdiff_t>(outSize));

    Bytes commands(24);
    std::iota(commands.begin(), commands.end(), uint8_t{1});
    io.SendTo(device.IoPort(), EipTest::OToT(oToTId, 1, 1, commands));
    ASSERT_TRUE(RunUntil(device, [&] { return device.IsAssemblyRunning(112); }));
    EXPECT_EQ(ToHex(Bytes(outputs, outputs + outSize)), ToHex(commands));
    EXPECT_FALSE(device.IsAssemblyRunning(113));

    // The time-out is RPI x 32 = 320 ms of ticks after the last outputs.
    for (int ms = 0; ms < 319; ++ms) device.Process(1);
    EXPECT_TRUE(device.IsAssemblyRunning(112));
    EXPECT_EQ(ToHex(Bytes(outputs, outputs + outSize)), ToHex(commands));
    device.Process(1);
    EXPECT_FALSE(device.IsAssemblyRunning(112));
    EXPECT_EQ(std::count(outputs, outputs + outSize, 0), static_cast<std::ptrdiff_t>(outSize));
}

TEST_F(EipDeviceOnLoopback, TheWaitEndsWhenASocketHasSomethingToRead)
{
    // A bound, not a timing: a wait that misses the socket fails by running out.
    constexpr auto kLong = std::chrono::seconds(30);
    TcpPeer session(device.TcpPort());
    UdpPeer peer;
    std::jthread sender;
    const struct {
        const char* name;
        std::function<void()> send;
        std::function<void()> handle;
    } cases[] = {
        {"a connection to the listener", [] {}, [&] { device.Process(0); }},
        {"a message on a session", [&] { session.Send(Encap(0x0065, 0, Hex("01 00 00 00"))); },
         [&] { EXPECT_EQ(session.Reply(device).size(), 28u); }},
        {"a datagram on UDP 44818", [&] { peer.SendTo(device.UdpPort(), Encap(0x0004, 0, {})); },
         [&] { EXPECT_TRUE(peer.Receive(device)); }},
        {"a broadcast on UDP 44818", [&] { peer.SendTo(device.UdpPort(), Encap(0x0004, 0, {}), 0x7FFFFFFF); },
         [&] { EXPECT_TRUE(peer.Receive(device)); }},
        {"a datagram on the I/O port", [&] { peer.SendTo(device.IoPort(), Hex("00 00")); },
         [&] { device.Process(0); }},
        {"a datagram sent while it waits",
         [&] { sender = std::jthread([&] { peer.SendTo(device.IoPort(), Hex("00 00")); }); },
         [&] { device.Process(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        EXPECT_TRUE(device.Wait(kLong));
        c.handle();
        // Handled: nothing is left to read.
        EXPECT_FALSE(device.Wait(std::chrono::nanoseconds(0)));
    }
}

TEST_F(EipDeviceOnLoopback, TheNextDeadlineIsTheEarliestTimerOfTheDevice)
{
    using std::chrono::milliseconds;
    // Started at 0: the next look at the interface's address, a second on.
    EXPECT_EQ(device.UntilNextDeadline(), milliseconds(1000));
    device.Process(400);
    EXPECT_EQ(device.UntilNextDeadline(), milliseconds(600));

    // A broadcast ListIdentity with the longest delay 500 ms: a delay of 0
    // answers in the pass that reads it, any other is the next deadline.
    UdpPeer peer;
    Bytes request = Encap(0x0063, 0, {});
    request[12] = 0xF4;
    request[13] = 0x01;
    peer.SendTo(device.UdpPort(), request, 0x7FFFFFFF);
    ASSERT_TRUE(device.Wait(std::chrono::seconds(30)));
    device.Process(0);
    std::optional<Bytes> reply = peer.Take();
    if (!reply) {
        const milliseconds left = device.UntilNextDeadline();
        EXPECT_LE(left, milliseconds(500));
        device.Process(static_cast<uint32_t>(left.count()) - 1);
        EXPECT_FALSE(peer.Take());
        device.Process(1);
        reply = peer.Take();
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadU16(*reply, 0), 0x0063);

    // The look at the address comes next; after it, another second on.
    const milliseconds left = device.UntilNextDeadline();
    EXPECT_EQ(device.Now() + left, milliseconds(1000));
    device.Process(static_cast<uint32_t>(left.count()));
    EXPECT_EQ(device.UntilNextDeadline(), milliseconds(1000));
}
