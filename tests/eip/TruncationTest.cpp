// Every supported service, cut short at every length, is refused cleanly:
// an error status, no state change, and the connection still answers. Run
// under AddressSanitizer this also shows that no parser reads past what it
// was given.

#include <functional>

#include "tests/eip/EipStackTestSupport.h"

using namespace EipTest;

namespace {

// Turns an ordinary Forward_Open into a class 3 one. The request starts with 6 bytes of service,
// path size and path, so data offset 34 is byte 40. Resizing to 42 drops the original connection
// path, and the four bytes appended, two 16-bit words, match the path size of 2 written before it.
Bytes ClassThreeOpen()
{
    Bytes open = ScannerForwardOpen(0x33333333, 0x0042, 0x70, 0x64, 0x43F4, 0x43F4);
    open[6 + 34] = 0xA3;  // transport: server class 3
    open[6 + 35] = 2;     // path: Message Router
    open.resize(6 + 36);
    return Cat({open, Hex("20 02 24 01")});
}

// Holds what a refused request must leave alone. The output bytes are copied, not referenced, so a
// later change in the device shows up in the comparison; events are compared by number only.
struct Snapshot {
    std::size_t events;
    std::size_t connections;
    Bytes out112;

    static Snapshot Of(const Device& device)
    {
        return {device.app.events.size(), device.stack->IoConnectionCount(),
                Bytes(device.out112.begin(), device.out112.end())};
    }
    bool operator==(const Snapshot&) const = default;
};

}  // namespace

TEST(EipTruncation, EveryServiceCutShortIsRefused)
{
    struct Case {
        const char* name;
        Bytes request;
        // Runs before the snapshot, so what it sets up is not taken for a change made by the cut
        // request.
        std::function<void(Client&)> prepare;
    };
    const auto nothing = [](Client&) {};
    Bytes large = ScannerForwardOpen(0x12345678, 0x0042);
    large[0] = 0x5B;
    // The large form carries 4-byte connection parameters where the small one has 2, so each
    // field, at data offsets 26 and 32, is cut out and replaced. The packet interval at 28 to 32
    // stays between them, and the request ends up 4 bytes longer.
    large = Cat({Bytes(large.begin(), large.begin() + 6 + 26), Hex("1e 00 00 48"), Bytes(large.begin() + 6 + 28,
                large.begin() + 6 + 32), Hex("14 00 00 48"), Bytes(large.begin() + 6 + 34, large.end())});
    const Case cases[] = {
        {"Get_Attribute_Single", Hex("0e 03 20 01 24 01 30 07"), nothing},
        {"Get_Attributes_All", Hex("01 02 20 01 24 01"), nothing},
        {"Get_Attribute_List", Hex("03 02 20 01 24 01 02 00 01 00 07 00"), nothing},
        {"Set_Attribute_Single assembly", Cat({Hex("10 03 20 04 24 70 30 03"), Bytes(24, 0x55)}), nothing},
        {"Set_Attribute_Single inactivity", Hex("10 03 20 f5 24 01 30 0d 3c 00"), nothing},
        {"Reset", Hex("05 02 20 01 24 01"), nothing},
        {"Forward_Open", ScannerForwardOpen(0x12345678, 0x0042), nothing},
        {"Large_Forward_Open", large, nothing},
        {"Forward_Open class 3", ClassThreeOpen(), nothing},
        {"Forward_Close", ForwardClose(0x0042),
         [](Client& c) { ASSERT_EQ(c.Request(ScannerForwardOpen(1, 0x0042))[2], 0); }},
        {"Initiate_Upload", Hex("4b 02 20 37 24 c8 64"), nothing},
        {"Upload_Transfer", Hex("4f 02 20 37 24 c8 00"), nothing},
        {"Unconnected_Send", Hex("52 02 20 06 24 01 0a f0 06 00 01 02 20 01 24 01 01 00 01 00"), nothing},
    };
    for (const Case& c : cases) {
        // The upper bound is inclusive: the uncut request must succeed, which proves that the
        // shorter ones fail because of the cut. Reset, with 6 bytes, runs for n from 0 to 6, each
        // on a new device.
        for (std::size_t n = 0; n <= c.request.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(n));
            Device device;
            Client client(*device.stack);
            client.Register();
            c.prepare(client);
            const Snapshot before = Snapshot::Of(device);
            const Bytes cut = Head(c.request, n);
            const Bytes reply = client.Send(Encap(0x006F, client.Session(), RRData(cut)));
            ASSERT_GE(reply.size(), 24u);
            if (n == 0) {
                EXPECT_EQ(ReadU32(reply, 8), 0x0003u);  // empty request item
            } else {
                ASSERT_EQ(ReadU32(reply, 8), 0u);
                ASSERT_GE(reply.size(), 44u);
                // The complete request may change state, as a Forward_Open does, so it skips the
                // checks for an unchanged device below.
                if (n == c.request.size()) {
                    EXPECT_EQ(reply[42], 0) << ToHex(reply);
                    continue;
                }
                // The reply follows 24 header bytes, 8 bytes of handle, timeout and item count, a
                // 4-byte null item and a 4-byte item header: service at 40, general status at 42.
                EXPECT_EQ(reply[40], static_cast<uint8_t>(c.request[0] | 0x80));
                EXPECT_NE(reply[42], 0) << ToHex(reply);
            }
            EXPECT_TRUE(Snapshot::Of(device) == before);
            EXPECT_FALSE(client.LastStep().reset);
            // The same session must still answer: service 0x0e with the reply bit, status 0, then
            // the vendor 0x1234 in little-endian order.
            EXPECT_EQ(ToHex(client.Request(kGetVendor)), "8e 00 00 00 34 12");
        }
    }
}

TEST(EipTruncation, EncapsulatedDataCutShortIsRefused)
{
    // The message's data cut at every length, the header's length following
    // it, so the items no longer add up.
    struct Case {
        const char* name;
        uint16_t command;
        Bytes data;
    };
    const Case cases[] = {
        {"RegisterSession", 0x0065, Hex("01 00 00 00")},
        {"SendRRData", 0x006F, RRData(ScannerForwardOpen(0x12345678, 0x0042))},
        {"SendRRData with sockaddr", 0x006F,
         RRData(kGetVendor, Hex("01 80 10 00 00 02 08 af 00 00 00 00 00 00 00 00 00 00 00 00"), 3)},
        {"SendUnitData", 0x0070,
         Cat({U32(0), U16(0), U16(2), U16(0x00A1), U16(4), U32(0x00AB0001), U16(0x00B1), U16(10), U16(1), kGetVendor})},
    };
    for (const Case& c : cases) {
        for (std::size_t n = 0; n < c.data.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(n));
            Device device;
            Client client(*device.stack);
            // RegisterSession is itself under test here, so its cut form has to be the first
            // command on the connection.
            if (c.command != 0x0065) client.Register();
            const Bytes cut = Head(c.data, n);
            const Bytes reply = client.Send(Encap(c.command, client.Session(), cut));
            ASSERT_GE(reply.size(), 24u);
            EXPECT_NE(ReadU32(reply, 8), 0u);
            EXPECT_EQ(device.stack->IoConnectionCount(), 0u);
            EXPECT_FALSE(client.Closed());
        }
    }
}

TEST(EipTruncation, ClassThreeRequestsCutShortAreRefused)
{
    for (const Bytes& request : {kGetVendor, ScannerForwardOpen(0x12345678, 0x0042)}) {
        for (std::size_t n = 0; n < request.size(); ++n) {
            SCOPED_TRACE("cut to " + std::to_string(n));
            Device device;
            Client client(*device.stack);
            client.Register();
            const Bytes open = client.Request(ClassThreeOpen());
            ASSERT_EQ(open.size(), 30u);
            // Bytes 0 to 3 of the reply are service, reserved byte, status and extra status size;
            // the connection ID to send on comes next.
            const uint32_t id = ReadU32(open, 4);
            const Bytes cut = Head(request, n);
            const Bytes reply = client.Send(Encap(0x0070, client.Session(),
                                                  Cat({U32(0), U16(0), U16(2), U16(0x00A1), U16(4), U32(id),
                                                       U16(0x00B1), U16(static_cast<uint16_t>(2 + n)), U16(1), cut})));
            ASSERT_GE(reply.size(), 24u);
            if (n == 0) {
                EXPECT_EQ(ReadU32(reply, 8), 0x0003u);
                continue;
            }
            ASSERT_GE(reply.size(), 50u);
            // Six bytes further than in an unconnected reply: the address item carries a 4-byte
            // connection ID, and a 2-byte sequence count precedes the service.
            EXPECT_EQ(reply[46], request[0] | 0x80);
            EXPECT_NE(reply[48], 0) << ToHex(reply);
            EXPECT_EQ(device.stack->IoConnectionCount(), 0u);
        }
    }
}

TEST(EipTruncation, UdpAndIoDatagramsCutShort)
{
    Device device;
    Bytes reply(600);
    const Bytes listIdentity = Encap(0x0063, 0, {});
    // Below 24 bytes there is no complete header to answer, so no reply is produced at all.
    for (std::size_t n = 0; n < listIdentity.size(); ++n)
        EXPECT_EQ(device.stack->UdpReceive(Head(listIdentity, n), reply).size, 0u) << n;
    // A header that promises more than the datagram holds.
    Bytes withData = Encap(0x0063, 0, Hex("00 00"));
    // Covers n = 24 and 25: the header is whole and announces 2 bytes of data, but 0 or 1 are
    // there. This time a bare header comes back with an error status.
    for (std::size_t n = 24; n < withData.size(); ++n) {
        const Eip::UdpReply r = device.stack->UdpReceive(Head(withData, n), reply);
        ASSERT_EQ(r.size, 24u);
        EXPECT_EQ(ReadU32(reply, 8), 0x0065u);
    }

    Client client(*device.stack);
    client.Register();
    const Bytes open = client.Request(ScannerForwardOpen(0x12345678, 0x0042));
    ASSERT_EQ(open.size(), 30u);
    const Bytes datagram = OToT(ReadU32(open, 4), 1, 1, Bytes(24, 0x77));
    for (std::size_t n = 0; n < datagram.size(); ++n) {
        const Bytes cut = Head(datagram, n);
        EXPECT_EQ(device.stack->IoReceive(cut, kScannerAddress, Micros{0}), Eip::IoReceipt::Malformed) << n;
    }
    EXPECT_EQ(device.out112[0], 0);
    // Sent with the same sequence numbers as its cut forms. It is accepted only if those were
    // refused before being counted as received.
    EXPECT_EQ(device.stack->IoReceive(datagram, kScannerAddress, Micros{0}), Eip::IoReceipt::Data);
    EXPECT_EQ(device.out112[0], 0x77);
}
