// Encapsulation over TCP and UDP: sessions, list replies, framing, the
// malformed messages other stacks mishandled, inactivity.

#include <functional>

#include "tests/eip/EipStackTestSupport.h"

using namespace EipTest;

namespace {

constexpr uint32_t kFirstSession = 0x00AB0001;  // incarnation 0xAB, first handle

const Bytes kIdentityItem = Cat({Hex("01 00 0c 00 2e 00 01 00 00 02 af 12 7f 00 00 01 00 00 00 00 00 00 00 00"),
                                 Hex("34 12 0c 00 01 00 01 02 00 00 78 56 34 12 0c"),
                                 Bytes{'T', 'e', 's', 't', ' ', 'A', 'd', 'a', 'p', 't', 'e', 'r'}, Hex("03")});
// Item length 0x14 (20) covers version, flags and a name field of fixed 16 bytes, so the 14
// letters are padded with two zeros.
const Bytes kServicesItem =
    Cat({Hex("01 00 00 01 14 00 01 00 20 01"),
         Bytes{'C', 'o', 'm', 'm', 'u', 'n', 'i', 'c', 'a', 't', 'i', 'o', 'n', 's', 0, 0}});

// The reply to kGetVendor.
const Bytes kVendorReply = Hex("8e 00 00 00 34 12");

}  // namespace

// Sends each list command with session handle 0 on a connection that has not registered, then as a
// datagram, and expects the same bytes from both transports.
TEST(EipEncapsulation, ListRepliesOverTcpAndUdp)
{
    Device device;
    Client client(*device.stack);
    struct Case {
        uint16_t command;
        Bytes data;
    };
    // The last row has an item count of 0 and no items: an empty list is still a full reply, not
    // silence.
    const Case cases[] = {
        {0x0063, kIdentityItem},
        {0x0004, kServicesItem},
        {0x0064, Hex("00 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Bytes expected = EncapReply(c.command, 0, 0, c.data);
        EXPECT_EQ(ToHex(client.Send(Encap(c.command, 0, {}))), ToHex(expected));
        // The buffer is larger than any of the three replies. It is cut to the reported size
        // afterwards, so trailing zeros cannot enter the comparison.
        Bytes reply(600);
        const Eip::UdpReply udp = device.stack->UdpReceive(Encap(c.command, 0, {}), reply);
        reply.resize(udp.size);
        EXPECT_EQ(ToHex(reply), ToHex(expected));
    }
}

TEST(EipEncapsulation, RegisterSessionAndTheReferenceExchange)
{
    Device device;
    Client client(*device.stack);
    // The data is protocol version 1 and options 0, which the reply repeats. The new handle comes
    // back in the header, while the request carried 0.
    EXPECT_EQ(ToHex(client.Send(Encap(0x0065, 0, Hex("01 00 00 00")))),
              ToHex(EncapReply(0x0065, kFirstSession, 0, Hex("01 00 00 00"))));

    // The reference's Get_Attribute_Single request and reply, with our handle.
    const Bytes request = Cat({Hex("6f 00 18 00"), U32(kFirstSession),
                               Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0a 00 02 00 00 00 "
                                   "00 00 b2 00 08 00 0e 03 20 01 24 01 30 01")});
    // Length drops from 0x18 to 0x16 because the 8-byte request item becomes a 6-byte reply item;
    // the 16 bytes of interface handle, time-out and item headers stay. The request's time-out of
    // 0a 00 comes back as 0.
    const Bytes reply = Cat({Hex("6f 00 16 00"), U32(kFirstSession),
                             Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 "
                                 "00 00 b2 00 06 00 8e 00 00 00 34 12")});
    EXPECT_EQ(ToHex(client.Send(request)), ToHex(reply));
}

// Each row: what is sent on a connection (after an optional RegisterSession),
// the exact reply, and whether the connection then closes. Afterwards an open
// connection must still answer.
TEST(EipEncapsulation, MalformedMessagesGetTheirStatus)
{
    // Request and reply are functions because the session handles are known only after the
    // connections of that row have registered.
    struct Case {
        const char* name;
        bool registered;
        // mine = this connection's session, other = another connection's.
        std::function<Bytes(uint32_t mine, uint32_t other)> request;
        std::function<Bytes(uint32_t mine, uint32_t other)> reply;
        bool closes;
    };
    // Wraps data in a SendRRData on the connection's own session, so that only the data can be at
    // fault. The inner lambda copies data, as the temporary passed in is gone by the time the row
    // runs.
    const auto rr = [](const Bytes& data) {
        return [data](uint32_t mine, uint32_t) { return Encap(0x006F, mine, data); };
    };
    // For errors answered with a bare header: same command, own session handle, the given status
    // and no data.
    const auto status = [](uint16_t command, uint32_t code) {
        return [command, code](uint32_t mine, uint32_t) { return EncapReply(command, mine, code); };
    };
    // Valid SendRRData content. Rows that use it with a bad handle or bad options therefore fail
    // for that reason alone.
    const Bytes goodItems = RRData(kGetVendor);
    // Status 0x0001 answers a command that is unknown or not possible now, 0x0003 bad item data,
    // 0x0064 a handle that is not this connection's, 0x0065 a bad length and 0x0069 a bad version
    // or option. A refused handle is echoed as sent. Refused RegisterSession requests still return
    // four data bytes with the supported version 1, so a client that asked for version 2 learns
    // what to use. Only the last two rows close the connection.
    const Case cases[] = {
        {"unsupported command", true, [](uint32_t mine, uint32_t) { return Encap(0x0099, mine, {}); },
         status(0x0099, 0x0001), false},
        {"unsupported command 0x0072", false, [](uint32_t, uint32_t) { return Encap(0x0072, 0, {}); },
         [](uint32_t, uint32_t) { return EncapReply(0x0072, 0, 0x0001); }, false},
        {"unregistered handle", false, [&](uint32_t, uint32_t) { return Encap(0x006F, 0xDEADBEEF, goodItems); },
         [](uint32_t, uint32_t) { return EncapReply(0x006F, 0xDEADBEEF, 0x0064); }, false},
        {"handle of another connection", false,
         [&](uint32_t, uint32_t other) { return Encap(0x006F, other, goodItems); },
         [](uint32_t, uint32_t other) { return EncapReply(0x006F, other, 0x0064); }, false},
        {"handle 0", true, [&](uint32_t, uint32_t) { return Encap(0x006F, 0, goodItems); },
         [](uint32_t, uint32_t) { return EncapReply(0x006F, 0, 0x0064); }, false},
        {"SendUnitData, wrong handle", true, [&](uint32_t mine, uint32_t) { return Encap(0x0070, mine + 1, {}); },
         [](uint32_t mine, uint32_t) { return EncapReply(0x0070, mine + 1, 0x0064); }, false},
        {"second RegisterSession", true, [](uint32_t, uint32_t) { return Encap(0x0065, 0, Hex("01 00 00 00")); },
         [](uint32_t, uint32_t) { return EncapReply(0x0065, 0, 0x0001, Hex("01 00 00 00")); }, false},
        {"RegisterSession version 2", false, [](uint32_t, uint32_t) { return Encap(0x0065, 0, Hex("02 00 00 00")); },
         [](uint32_t, uint32_t) { return EncapReply(0x0065, 0, 0x0069, Hex("01 00 00 00")); }, false},
        {"RegisterSession options 1", false, [](uint32_t, uint32_t) { return Encap(0x0065, 0, Hex("01 00 01 00")); },
         [](uint32_t, uint32_t) { return EncapReply(0x0065, 0, 0x0069, Hex("01 00 00 00")); }, false},
        {"RegisterSession 2 data bytes", false, [](uint32_t, uint32_t) { return Encap(0x0065, 0, Hex("01 00")); },
         [](uint32_t, uint32_t) { return EncapReply(0x0065, 0, 0x0065, Hex("01 00 00 00")); }, false},
        {"SendRRData shorter than interface + timeout", true, rr(Hex("00 00 00 00 0a")), status(0x006F, 0x0003), false},
        {"interface handle not 0", true, rr(Cat({U32(1), Bytes(goodItems.begin() + 4, goodItems.end())})),
         status(0x006F, 0x0003), false},
        {"CPF count larger than the items", true, rr(RRData(kGetVendor, {}, 3)), status(0x006F, 0x0003), false},
        {"CPF count 65535", true, rr(RRData(kGetVendor, {}, 0xFFFF)), status(0x006F, 0x0003), false},
        {"item length past the end", true,
         rr(Cat({Hex("00 00 00 00 0a 00 02 00 00 00 00 00 b2 00 0c 00"), kGetVendor})), status(0x006F, 0x0003), false},
        {"items shorter than the data", true, rr(Cat({RRData(kGetVendor), Hex("00 00")})), status(0x006F, 0x0003),
         false},
        {"first item not Null", true,
         rr(Cat({Hex("00 00 00 00 0a 00 02 00 a1 00 00 00 b2 00 08 00"), kGetVendor})), status(0x006F, 0x0003), false},
        {"empty request item", true, rr(RRData({})), status(0x006F, 0x0003), false},
        {"sockaddr item of 8 bytes", true, rr(RRData(kGetVendor, Hex("01 80 08 00 00 02 08 ae 00 00 00 00"), 3)),
         status(0x006F, 0x0003), false},
        {"unknown third item", true, rr(RRData(kGetVendor, Hex("99 00 00 00"), 3)), status(0x006F, 0x0003), false},
        {"UnRegisterSession, wrong handle", true, [](uint32_t mine, uint32_t) { return Encap(0x0066, mine ^ 1, {}); },
         [](uint32_t mine, uint32_t) { return EncapReply(0x0066, mine ^ 1, 0x0064); }, false},
        {"options not 0: dropped", true, [&](uint32_t mine, uint32_t) { return Encap(0x006F, mine, goodItems, 1); },
         [](uint32_t, uint32_t) { return Bytes{}; }, false},
        {"NOP: no reply", false, [](uint32_t, uint32_t) { return Encap(0x0000, 0, Hex("01 02 03")); },
         [](uint32_t, uint32_t) { return Bytes{}; }, false},
        {"UnRegisterSession: no reply, closed", true, [](uint32_t mine, uint32_t) { return Encap(0x0066, mine, {}); },
         [](uint32_t, uint32_t) { return Bytes{}; }, true},
        {"length beyond the receive buffer", true,
         [](uint32_t mine, uint32_t) {
             // Encap writes a length that matches its data, so the field is overwritten here, low
             // byte first: 0x1388 is 5000. None of those bytes is sent; the stack has to refuse on
             // the header alone instead of waiting for data it could not hold.
             Bytes message = Encap(0x006F, mine, {});
             message[2] = 0x88;  // Length 5000
             message[3] = 0x13;
             return message;
         },
         status(0x006F, 0x0065), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row keeps sessions and closed connections of one row out of the
        // next.
        Device device;
        Client other(*device.stack);
        // Registering the other connection first gives rows a live handle that belongs to someone
        // else.
        other.Register();
        Client client(*device.stack);
        if (c.registered) client.Register();
        const Bytes reply = client.Send(c.request(client.Session(), other.Session()));
        EXPECT_EQ(ToHex(reply), ToHex(c.reply(client.Session(), other.Session())));
        // Checked in both directions: an error that should leave the connection open must not
        // close it.
        EXPECT_EQ(client.Closed(), c.closes);
        if (c.closes) continue;
        // Still usable: registered connections answer a request, others list services.
        if (client.Session() != 0) {
            EXPECT_EQ(ToHex(client.Request(kGetVendor)), ToHex(kVendorReply));
        } else {
            // ListServices needs no session, so it can probe a connection that never got one.
            EXPECT_EQ(ToHex(client.Send(Encap(0x0004, 0, {}))), ToHex(EncapReply(0x0004, 0, 0, kServicesItem)));
        }
        // The other connection's session is untouched.
        EXPECT_EQ(ToHex(other.Request(kGetVendor)), ToHex(kVendorReply));
    }
}

TEST(EipEncapsulation, NoFreeSession)
{
    Eip::StackConfig config = Device::BaseConfig();
    config.maxSessions = 2;
    // The first argument is the size in bytes of the device's EDS file; it plays no part here.
    Device device(10, config);
    // Three connections open although only two sessions exist: the two limits are separate, and
    // the third connection meets its limit only when it registers.
    Client a(*device.stack), b(*device.stack), c(*device.stack);
    a.Register();
    b.Register();
    // The refusal carries handle 0 and status 0x0002 and leaves the connection open, which lets c
    // try again below.
    EXPECT_EQ(ToHex(c.Send(Encap(0x0065, 0, Hex("01 00 00 00")))),
              ToHex(EncapReply(0x0065, 0, 0x0002, Hex("01 00 00 00"))));
    // A closed connection frees its session slot and its handle stops working.
    const uint32_t aSession = a.Session();
    device.stack->TcpClosed(a.Id());
    c.Register();
    // The freed slot is used again, but under a new handle, so that a handle kept from the closed
    // connection does not match the new session.
    EXPECT_NE(c.Session(), aSession);
    Client d(*device.stack);
    EXPECT_EQ(ToHex(d.Send(Encap(0x006F, aSession, RRData(kGetVendor)))), ToHex(EncapReply(0x006F, aSession, 0x0064)));
}

TEST(EipEncapsulation, TcpConnectionLimit)
{
    Eip::StackConfig config = Device::BaseConfig();
    config.maxTcpConnections = 2;
    Device device(10, config);
    // Calls the stack directly instead of through Client, because the test needs to see the empty
    // result of a refused connection.
    const auto first = device.stack->TcpOpened(kScannerAddress, Micros{0});
    const auto second = device.stack->TcpOpened(kScannerAddress, Micros{0});
    // Has to stop the test on failure, since both ids are dereferenced further down.
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(device.stack->TcpOpened(kScannerAddress, Micros{0}));
    device.stack->TcpClosed(*first);
    const auto third = device.stack->TcpOpened(kScannerAddress, Micros{0});
    ASSERT_TRUE(third);
    // A late call that still carries the closed connection's id then cannot reach the new
    // connection.
    EXPECT_NE(*third, *first);  // ids are not handed out again at once
}

TEST(EipEncapsulation, StreamFraming)
{
    Device device;
    Client client(*device.stack);
    client.Register();
    const Bytes request = Encap(0x006F, client.Session(), RRData(kGetVendor));
    // One message in one read gives the reference that the split and joined forms are compared
    // with.
    const Bytes expected = client.Send(request);
    // Without this check an empty reply would let the later comparisons pass by matching nothing
    // with nothing.
    ASSERT_FALSE(expected.empty());

    // Back to back in one read: both answered, in order.
    EXPECT_EQ(ToHex(client.Send(Cat({request, Encap(0x0004, 0, {})}))),
              ToHex(Cat({expected, EncapReply(0x0004, 0, 0, kServicesItem)})));

    // Byte by byte: nothing until the last byte.
    for (std::size_t i = 0; i + 1 < request.size(); ++i)
        ASSERT_TRUE(client.Send(Bytes{request[i]}).empty()) << "byte " << i;
    EXPECT_EQ(ToHex(client.Send(Bytes{request.back()})), ToHex(expected));

    // A message as long as the buffer allows is taken whole (and refused for its content).
    const Bytes longest = Encap(0x0099, 0, Bytes(Eip::AdapterStack::kTcpBufferSize - 24, 0));
    // The data is the buffer size less the 24-byte header, so the message fills the buffer
    // exactly. The status is that of the unknown command, not 0x0065 as for a length that does not
    // fit, and the connection stays open.
    EXPECT_EQ(ToHex(client.Send(longest)), ToHex(EncapReply(0x0099, 0, 0x0001)));
    EXPECT_FALSE(client.Closed());
}

TEST(EipEncapsulation, ReplyBufferTooSmallSendsNothing)
{
    Device device;
    Client client(*device.stack);
    // ListIdentity needs 76 bytes.
    EXPECT_TRUE(client.Send(Encap(0x0063, 0, {}), Micros{0}, 75).empty());
    // 76 bytes is an exact fit: 24 of header and 52 of data. One byte less above gives no reply at
    // all, not a shortened one.
    EXPECT_EQ(client.Send(Encap(0x0063, 0, {}), Micros{0}, 76).size(), 76u);
    Bytes reply(75);
    // Over UDP the limit is the size of the buffer passed in, and a reported size of 0 means there
    // is nothing to send.
    EXPECT_EQ(device.stack->UdpReceive(Encap(0x0063, 0, {}), reply).size, 0u);
    // A session whose handle cannot be sent is not registered.
    EXPECT_TRUE(client.Send(Encap(0x0065, 0, Hex("01 00 00 00")), Micros{0}, 27).empty());
    // The reply needs 24 + 4 = 28 bytes, one more than the try above allowed. Getting the first
    // handle now shows that the failed try used up neither a handle nor this connection's right to
    // register.
    EXPECT_EQ(ToHex(client.Send(Encap(0x0065, 0, Hex("01 00 00 00")))),
              ToHex(EncapReply(0x0065, kFirstSession, 0, Hex("01 00 00 00"))));
}

TEST(EipEncapsulation, UdpDatagrams)
{
    Device device;
    Bytes reply(600);
    // The buffer is shared by all calls and keeps bytes of earlier replies, so only the reported
    // size is taken from it.
    const auto receive = [&](const Bytes& datagram) {
        const Eip::UdpReply r = device.stack->UdpReceive(datagram, reply);
        return Head(reply, r.size);
    };

    // Many ListServices packed into one datagram: one reply, for the first.
    Bytes packed;
    // 150 headers of 24 bytes make a 3600-byte datagram. On TCP each message in a read is
    // answered; here one datagram gets at most one reply, which keeps a large request from causing
    // a much larger answer.
    for (int i = 0; i < 150; ++i) packed = Cat({packed, Encap(0x0004, 0, {})});
    EXPECT_EQ(ToHex(receive(packed)), ToHex(EncapReply(0x0004, 0, 0, kServicesItem)));

    // Commands that need a connection are refused with 0x0001. The RegisterSession refusal has no
    // data here, unlike on TCP, and NOP, which TCP passes over in silence, gets an error.
    EXPECT_EQ(ToHex(receive(Encap(0x0065, 0, Hex("01 00 00 00")))), ToHex(EncapReply(0x0065, 0, 0x0001)));
    EXPECT_EQ(ToHex(receive(Encap(0x006F, 0, RRData(kGetVendor)))), ToHex(EncapReply(0x006F, 0, 0x0001)));
    EXPECT_EQ(ToHex(receive(Encap(0x0000, 0, {}))), ToHex(EncapReply(0x0000, 0, 0x0001)));
    // Length beyond the datagram.
    Bytes cut = Encap(0x0063, 0, Hex("00 00 00 00"));
    // The header announces 4 data bytes and 2 are left. A TCP stream would wait for the rest, but
    // a datagram is complete as it stands, so this is an error.
    cut.resize(26);
    EXPECT_EQ(ToHex(receive(cut)), ToHex(EncapReply(0x0063, 0, 0x0065)));
    // Shorter than a header, non-zero options: silence.
    EXPECT_TRUE(receive(Hex("63 00 00 00 00 00")).empty());
    EXPECT_TRUE(receive(Encap(0x0063, 0, {}, 1)).empty());

    // The sender context comes back; ListIdentity reports its response delay.
    struct Delay {
        uint16_t requested;
        uint16_t maximum;
    };
    // 0 selects 2000 ms, values from 1 to 499 are raised to 500, and larger ones are taken as they
    // are.
    for (const Delay d : {Delay{0, 2000}, Delay{1, 500}, Delay{499, 500}, Delay{600, 600}}) {
        Bytes request = Encap(0x0063, 0, {});
        // The requested delay sits little-endian in the first two of the eight sender context
        // bytes, which start at offset 12: 600 is 0x0258, sent as 58 02.
        request[12] = static_cast<uint8_t>(d.requested);
        request[13] = static_cast<uint8_t>(d.requested >> 8);
        // Marks the last context byte, so an echo that covers only the delay field would fail.
        request[19] = 0x5A;
        const Eip::UdpReply r = device.stack->UdpReceive(request, reply);
        // The stack answers at once and only reports the longest delay; waiting is left to the
        // caller.
        EXPECT_EQ(r.maxDelayMs, d.maximum) << d.requested;
        ASSERT_EQ(r.size, 76u);
        EXPECT_EQ(ToHex(Bytes(reply.begin() + 12, reply.begin() + 20)),
                  ToHex(Bytes(request.begin() + 12, request.begin() + 20)));
    }
}

TEST(EipEncapsulation, InactivityTimeout)
{
    using std::chrono::seconds;
    Device device;
    Client client(*device.stack, kScannerAddress, Micros{0});
    const Eip::TcpId id = client.Id();
    // The connection opened at 0 and the time-out is 120 s. The limit itself still counts as
    // active; one microsecond more does not.
    EXPECT_FALSE(device.stack->TcpIdle(id, seconds(120)));
    EXPECT_TRUE(device.stack->TcpIdle(id, seconds(120) + Micros{1}));

    // A complete message is activity; a partial one is not.
    const Bytes nop = Encap(0x0000, 0, {});
    client.Send(nop, seconds(100));
    client.Send(Bytes(nop.begin(), nop.begin() + 3), seconds(200));
    // The last complete message came at 100 s, so the limit is 220 s. Had the three bytes sent at
    // 200 s counted, the connection would also still be active at 221 s.
    EXPECT_FALSE(device.stack->TcpIdle(id, seconds(220)));
    EXPECT_TRUE(device.stack->TcpIdle(id, seconds(221)));
    // TcpIdle only reports and closes nothing, so the connection can go on: these bytes complete
    // the NOP begun at 200 s, and the time of completion, 230 s, is what counts.
    client.Send(Bytes(nop.begin() + 3, nop.end()), seconds(230));
    EXPECT_FALSE(device.stack->TcpIdle(id, seconds(231)));

    // Set to 0 through the TCP/IP object: never idle.
    client.Register();
    // Sets attribute 0x0d to 0. The new value applies to connections that are already open, not
    // just to later ones.
    EXPECT_EQ(ToHex(client.Request(Hex("10 03 20 f5 24 01 30 0d 00 00"), seconds(300))), "90 00 00 00");
    EXPECT_TRUE(device.app.stored == std::vector<uint16_t>{0});
    EXPECT_FALSE(device.stack->TcpIdle(id, seconds(100000)));
    EXPECT_FALSE(device.stack->TcpIdle(id + 99, seconds(100000)));  // unknown connection
}

TEST(EipStackConfig, UnusableConfigurationsAreRefused)
{
    // The assembly definitions refer to these arrays, so both must outlive every stack created
    // below.
    std::array<uint8_t, 506> big{};
    std::array<uint8_t, 4> small{};
    struct Case {
        const char* name;
        std::function<void(Eip::StackConfig&)> change;
        bool usable;
    };
    using Eip::AssemblyDirection;
    // Replaces the whole assembly list of the base configuration. The list is copied into the
    // returned function because the argument is gone when the row runs.
    const auto assemblies = [](std::vector<Eip::AssemblyDefinition> list) {
        return [list](Eip::StackConfig& c) { c.assemblies = list; };
    };
    // The size limit depends on direction: 506 bytes may be produced, but only 505 consumed. An
    // instance number must be unique across both directions, and the number of the input-only
    // connection point is reserved although no assembly is defined for it.
    const Case cases[] = {
        {"two assemblies",
         assemblies({{100, AssemblyDirection::Produced, small}, {112, AssemblyDirection::Consumed, small}}), true},
        {"505 bytes consumed", assemblies({{112, AssemblyDirection::Consumed, std::span<uint8_t>(big).first(505)}}),
         true},
        {"506 bytes consumed", assemblies({{112, AssemblyDirection::Consumed, big}}), false},
        {"506 bytes produced", assemblies({{100, AssemblyDirection::Produced, big}}), true},
        {"instance twice",
         assemblies({{100, AssemblyDirection::Produced, small}, {100, AssemblyDirection::Consumed, small}}), false},
        {"instance 0", assemblies({{0, AssemblyDirection::Produced, small}}), false},
        {"assembly on the input-only point", assemblies({{238, AssemblyDirection::Consumed, small}}), false},
        {"name of 33 characters", [](Eip::StackConfig& c) { c.identity.productName = std::string(33, 'x'); }, false},
        {"inactivity time-out 3601", [](Eip::StackConfig& c) { c.inactivityTimeoutSeconds = 3601; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eip::StackConfig config = Device::BaseConfig();
        // Starts from a configuration that works, so a refusal comes from this row's change.
        c.change(config);
        RecordingApplication app;
        std::string error;
        const auto stack = Eip::AdapterStack::Create(config, app, error);
        // A refused configuration yields no stack and a non-empty error text; an accepted one
        // yields a stack and leaves the text empty. Both halves are checked, since a caller may
        // rely on either.
        EXPECT_EQ(stack != nullptr, c.usable) << error;
        EXPECT_EQ(error.empty(), c.usable);
    }
}
