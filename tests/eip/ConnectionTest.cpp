// Connection Manager and class-1 I/O: Forward_Open as st-ethernet-ip sends
// it, the refusals of every check, ownership, Forward_Close, O->T datagrams,
// production on absolute due times, time-outs, explicit (class 3)
// connections over SendUnitData.

#include <algorithm>
#include <functional>
#include <optional>

#include "tests/eip/EipStackTestSupport.h"

using namespace EipTest;
using std::chrono::milliseconds;

namespace {

// These tests play the scanner against an adapter stack without sockets or a real clock. Requests
// go in through a registered Client session, O->T datagrams through IoReceive, and T->O datagrams
// are fetched with NextProduction; the time is an argument, so due times and time-outs can be
// checked to the microsecond. A Forward_Open must succeed first, because its reply carries the id
// that later datagrams have to name. The device's recorded events, opened and closed lists and
// assembly bytes then show what reached the application.
constexpr uint32_t kScannerTToO = 0x10DCC836;
constexpr uint16_t kSerial = 0x2610;
constexpr uint32_t kFirstId = 0x00AB0001;  // the test configuration's first connection id

// The fields of a Forward_Open; the defaults are st-ethernet-ip's I/O request.
struct Open {
    // 0x54 is Forward_Open. 0x5B, the large form, makes Build write the two connection parameters
    // as 32 bits instead of 16.
    uint8_t service = 0x54;
    uint32_t tToOId = kScannerTToO;
    uint16_t serial = kSerial;
    uint16_t vendor = 0x3333;
    uint32_t originator = 0x1337;
    // The multiplier is a code, not a factor: the time-out is the RPI times 4 << code. Code 3
    // means x32, so 10 ms gives 320 ms.
    uint8_t multiplier = 3;
    uint32_t oToTRpi = 10000;
    // The low nine bits are the size: 0x1E = 30 bytes, made of a 2-byte sequence count, a 4-byte
    // Run/Idle header and 24 bytes for assembly 112. The upper bits say point-to-point, scheduled
    // priority and fixed size.
    uint32_t oToTParams = 0x481E;
    uint32_t tToORpi = 10000;
    // Size 0x14 = 20: a 2-byte count and 18 bytes of assembly 100. This direction has no Run/Idle
    // header.
    uint32_t tToOParams = 0x4814;
    // The low four bits are the transport class and the next three the trigger: 0x01 is class 1,
    // cyclic. 0x11 would be change of state.
    uint8_t transport = 0x01;
    // An electronic key of zeros, which matches any device, then class 4 (Assembly), configuration
    // point 0x80 = 128, consumed point 0x70 = 112 and produced point 0x64 = 100. That is 18 bytes,
    // or 9 words.
    Bytes path = Hex("34 04 00 00 00 00 00 00 00 00 20 04 24 80 2c 70 2c 64");
    // Overrides the path length byte only, so a request can claim more or fewer words than it
    // carries.
    std::optional<uint8_t> pathWords;

    Bytes Build() const
    {
        const bool large = service == 0x5B;
        const auto params = [large](uint32_t value) { return large ? U32(value) : U16(static_cast<uint16_t>(value)); };
        // The request is addressed to class 6 instance 1, the Connection Manager. The four zero
        // bytes after 03 7d stand where the O->T id goes; the adapter picks that id and returns it
        // in the reply. Changing the order or width of a field here breaks the byte comparison in
        // BuilderMatchesTheScannersBytes.
        return Cat({Bytes{service}, Hex("02 20 06 24 01 03 7d 00 00 00 00"), U32(tToOId), U16(serial), U16(vendor),
                    U32(originator), Bytes{multiplier}, Hex("00 00 00"), U32(oToTRpi), params(oToTParams),
                    U32(tToORpi), params(tToOParams), Bytes{transport},
                    Bytes{pathWords.value_or(static_cast<uint8_t>(path.size() / 2))}, path});
    }
    // The failure reply: general status 1, extended status (+ word), triad.
    Bytes Refusal(uint16_t extended, std::optional<uint16_t> word = std::nullopt) const
    {
        // The fourth byte counts the extended status in 16-bit words: 1 for the code alone, 2 when
        // a size follows it. The triad is taken from this same Open, so a test that changes
        // serial, vendor or originator still expects the right echo.
        return Cat({Bytes{static_cast<uint8_t>(service | 0x80), 0, 1, static_cast<uint8_t>(word ? 2 : 1)},
                    U16(extended), word ? U16(*word) : Bytes{}, U16(serial), U16(vendor), U32(originator),
                    Hex("00 00")});
    }
};

Bytes SendUnitData(uint32_t session, uint32_t connectionId, uint16_t sequence, const Bytes& request)
{
    // The connected data item's length includes the 2-byte sequence count: an 8-byte request gives
    // 10. The id is the O->T id that the adapter handed out, not the one chosen by the client.
    return Encap(0x0070, session,
                 Cat({U32(0), U16(0), U16(2), U16(0x00A1), U16(4), U32(connectionId), U16(0x00B1),
                      U16(static_cast<uint16_t>(2 + request.size())), U16(sequence), request}));
}

class EipIo : public ::testing::Test {
protected:
    // Registering first gives the client the session that its later requests are sent under.
    void SetUp() override { client.Register(); }

    // Opens a connection; its O->T id (0 when refused).
    uint32_t OpenConnection(const Open& open, Micros now = Micros{0})
    {
        const Bytes reply = client.Request(open.Build(), now);
        // A success reply has a fixed length: 4 bytes of header, both ids (8), the triad (8), both
        // actual intervals (8) and 2 closing bytes make 30. The O->T id starts right after the
        // header. ADD_FAILURE does not stop the test, so callers that go on to use the id check it
        // for 0.
        if (reply.size() != 30 || reply[2] != 0) {
            ADD_FAILURE() << "Forward_Open refused: " << ToHex(reply);
            return 0;
        }
        return ReadU32(reply, 4);
    }

    std::optional<Eip::Production> Produce(Micros now, Bytes* datagram = nullptr)
    {
        // Each call fetches at most one datagram, so a caller that wants everything due must loop
        // until nothing is returned. The buffer has the largest I/O size and is cut to the size
        // actually produced; the caller's datagram is left alone when nothing is due.
        Bytes buffer(Eip::AdapterStack::kMaxIoDatagram);
        const auto production = device.stack->NextProduction(now, buffer);
        if (production && datagram) *datagram = Head(buffer, production->size);
        return production;
    }

    // Must stay before client: members are initialised in declaration order, and client's
    // initialiser dereferences device.stack.
    Device device;
    Client client{*device.stack};
};

}  // namespace

TEST(EipForwardOpen, BuilderMatchesTheScannersBytes)
{
    // Ties the defaults of Open to the scanner's captured form. The later tests change single
    // fields, so their results mean something only while the unchanged request is right.
    EXPECT_EQ(ToHex(Open{}.Build()), ToHex(ScannerForwardOpen(kScannerTToO, kSerial)));
}

TEST_F(EipIo, ScannerForwardOpenAndFirstExchange)
{
    // A nonzero first input byte, so that the produced datagram below proves it carries the
    // assembly's contents: it is the 01 after the CIP count.
    device.in100[0] = 0x01;
    const Bytes reply = client.Request(ScannerForwardOpen(kScannerTToO, kSerial));
    // Our O->T id, the scanner's T->O id echoed, triad, APIs = RPIs, no application reply.
    EXPECT_EQ(ToHex(reply), ToHex(Cat({Hex("d4 00 00 00"), U32(kFirstId),
                                       Hex("36 c8 dc 10 10 26 33 33 37 13 00 00 10 27 00 00 10 27 00 00 00 00")})));
    ASSERT_EQ(device.app.opened.size(), 1u);
    const Eip::IoConnectionInfo& info = device.app.opened[0];
    EXPECT_EQ(info.kind, Eip::IoKind::ExclusiveOwner);
    EXPECT_EQ(info.oToTId, kFirstId);
    EXPECT_EQ(info.tToOId, kScannerTToO);
    EXPECT_EQ(info.configPoint, 128u);
    EXPECT_EQ(info.consumedPoint, 112u);
    EXPECT_EQ(info.producedPoint, 100u);
    EXPECT_EQ(info.timeout, milliseconds(320));  // 10 ms x 32
    EXPECT_EQ(info.address, kScannerAddress);
    EXPECT_EQ(info.port, 2222);
    EXPECT_FALSE(device.stack->IsAssemblyRunning(112));  // no Run header seen yet

    // We produce first, at once: the reference's T->O example.
    Bytes datagram;
    // The first datagram is due at the time of opening itself, not one interval later.
    const auto production = Produce(Micros{0}, &datagram);
    ASSERT_TRUE(production);
    EXPECT_EQ(production->address, kScannerAddress);
    EXPECT_EQ(production->port, 2222);
    EXPECT_EQ(production->connectionId, kScannerTToO);
    // Two items: the sequenced address (0x8002, 8 bytes) with the scanner's id and the 32-bit
    // sequence 1, then connected data (0x00B1) of 0x14 = 20 bytes, which are the CIP count and 18
    // input bytes.
    EXPECT_EQ(ToHex(datagram), ToHex(Cat({Hex("02 00 02 80 08 00 36 c8 dc 10 01 00 00 00 b1 00 14 00 01 00 01"),
                                          Bytes(17, 0)})));
    EXPECT_EQ(device.app.events.back(), "send 100");

    // The scanner's O->T example reaches assembly 112.
    const Bytes oToT = Cat({Hex("02 00 02 80 08 00"), U32(kFirstId),
                            Hex("01 00 00 00 b1 00 1e 00 01 00 01 00 00 00 5a a5"), Bytes(22, 0)});
    // The data item has 0x1E = 30 bytes: CIP count 1, the Run/Idle header with its Run bit set,
    // then 24 output bytes starting 5A A5. Only the last 24 may reach the assembly, so out112[0]
    // is 0x5A and not part of the header.
    EXPECT_EQ(device.stack->IoReceive(oToT, kScannerAddress, milliseconds(1)), Eip::IoReceipt::Data);
    EXPECT_EQ(device.out112[0], 0x5A);
    EXPECT_EQ(device.out112[1], 0xA5);
    EXPECT_EQ(device.app.events.back(), "received 112");
    EXPECT_TRUE(device.stack->IsAssemblyRunning(112));
    EXPECT_FALSE(device.stack->IsAssemblyRunning(113));
}

TEST(EipForwardOpen, RefusalsNameTheFailedCheck)
{
    struct Case {
        const char* name;
        std::function<void(Open&)> change;
        uint16_t extended;
        // The size-mismatch cases expect a second status word, the size the adapter would accept.
        // For point 113 it is 16: 2 for the count, 4 for the header and 10 of data.
        std::optional<uint16_t> word;
    };
    const auto path = [](const char* hex) { return [hex](Open& o) { o.path = Hex(hex); }; };
    // Each row changes the default request just enough to fail one check, so the expected code
    // shows which check caught it. The key rows rest on the test device's identity: vendor 0x1234,
    // type 0x0C, product 1, revision 1.2. Bit 0x80 of the major revision asks for compatibility:
    // minor 3 is above ours and fails, and minor 0 fails too, although without that bit it means
    // any minor.
    const Case cases[] = {
        {"O->T size 29", [](Open& o) { o.oToTParams = 0x481D; }, 0x0127, 30},
        {"O->T size 31", [](Open& o) { o.oToTParams = 0x481F; }, 0x0127, 30},
        {"T->O size 19", [](Open& o) { o.tToOParams = 0x4813; }, 0x0128, 20},
        {"T->O size 21", [](Open& o) { o.tToOParams = 0x4815; }, 0x0128, 20},
        {"O->T size of 112 for 113", path("20 04 24 80 2c 71 2c 64"), 0x0127, 16},
        {"input-only O->T size 4", [](Open& o) { o.path = Hex("20 04 24 80 2c ee 2c 64"); o.oToTParams = 0x4804; },
         0x0127, 2},
        {"class 3 cyclic client", [](Open& o) { o.transport = 0x03; }, 0x0103, {}},
        {"class 1 change of state", [](Open& o) { o.transport = 0x11; }, 0x0103, {}},
        {"class 0", [](Open& o) { o.transport = 0x00; }, 0x0103, {}},
        {"multicast T->O", [](Open& o) { o.tToOParams = 0x2814; }, 0x0108, {}},
        {"variable O->T", [](Open& o) { o.oToTParams = 0x4A1E; }, 0x0108, {}},
        {"redundant owner", [](Open& o) { o.oToTParams = 0xC81E; }, 0x0108, {}},
        {"timeout multiplier 8", [](Open& o) { o.multiplier = 8; }, 0x0108, {}},
        {"null both ways", [](Open& o) { o.oToTParams = 0x001E; o.tToOParams = 0x0014; }, 0x0132, {}},
        {"O->T RPI below 1 ms", [](Open& o) { o.oToTRpi = 999; }, 0x0111, {}},
        {"T->O RPI below 1 ms", [](Open& o) { o.tToORpi = 999; }, 0x0111, {}},
        {"O->T RPI above 10 s", [](Open& o) { o.oToTRpi = 10000001; }, 0x0111, {}},
        {"T->O RPI above 10 s", [](Open& o) { o.tToORpi = 10000001; }, 0x0111, {}},
        {"RPIs of 0xFFFFFFFF", [](Open& o) { o.oToTRpi = o.tToORpi = 0xFFFFFFFF; }, 0x0111, {}},
        {"key vendor", path("34 04 99 99 0c 00 01 00 01 02 20 04 24 80 2c 70 2c 64"), 0x0114, {}},
        {"key product code", path("34 04 34 12 0c 00 02 00 01 02 20 04 24 80 2c 70 2c 64"), 0x0114, {}},
        {"key device type", path("34 04 34 12 0d 00 01 00 01 02 20 04 24 80 2c 70 2c 64"), 0x0115, {}},
        {"key major", path("34 04 00 00 00 00 00 00 02 00 20 04 24 80 2c 70 2c 64"), 0x0116, {}},
        {"key minor", path("34 04 00 00 00 00 00 00 01 03 20 04 24 80 2c 70 2c 64"), 0x0116, {}},
        {"key compatible, minor above ours", path("34 04 00 00 00 00 00 00 81 03 20 04 24 80 2c 70 2c 64"), 0x0116, {}},
        {"key compatible, minor 0", path("34 04 00 00 00 00 00 00 81 00 20 04 24 80 2c 70 2c 64"), 0x0116, {}},
        {"key format 5", path("34 05 00 00 00 00 00 00 00 00 20 04 24 80 2c 70 2c 64"), 0x0315, {}},
        {"key after the class", path("20 04 34 04 00 00 00 00 00 00 00 00 24 80 2c 70 2c 64"), 0x0315, {}},
        {"port segment", path("01 00 20 04 24 80 2c 70 2c 64"), 0x0315, {}},
        {"network segment", path("43 0a 20 04 24 80 2c 70 2c 64"), 0x0315, {}},
        {"symbolic segment", path("91 02 41 42 20 04 24 80 2c 70 2c 64"), 0x0315, {}},
        {"16-bit point past the path", path("20 04 24 80 2c 70 2d 00"), 0x0315, {}},
        {"data segment past the path", path("20 04 24 80 2c 70 2c 64 80 03 aa bb"), 0x0315, {}},
        {"data segment before the points", path("20 04 24 80 80 01 aa bb 2c 70 2c 64"), 0x0315, {}},
        {"four points", path("20 04 24 80 2c 70 2c 64 2c 65"), 0x0315, {}},
        {"no class", path("24 80 2c 70 2c 64"), 0x0315, {}},
        {"empty path", path(""), 0x0315, {}},
        {"class 5", path("20 05 24 80 2c 70 2c 64"), 0x0117, {}},
        {"one point", path("20 04 2c 64"), 0x0117, {}},
        {"configuration data for another point", path("20 04 24 81 2c 70 2c 64 80 01 aa bb"), 0x0129, {}},
        {"configuration data without a configuration point", path("20 04 2c 70 2c 64 80 01 aa bb"), 0x0129, {}},
        {"unknown consumed point", path("20 04 24 80 2c 50 2c 64"), 0x012A, {}},
        {"produced assembly as consumed point", path("20 04 24 80 2c 64 2c 64"), 0x012A, {}},
        {"consumed assembly as produced point", path("20 04 24 80 2c 70 2c 70"), 0x012B, {}},
        {"unknown produced point", path("20 04 24 80 2c 70 2c 99"), 0x012B, {}},
        {"listen-only without an owner",
         [](Open& o) {
             // 0xED = 237 is the listen-only point, and 0x4802 leaves just the 2-byte count. The
             // request is well formed; it fails because no other connection is producing assembly
             // 100 yet.
             o.path = Hex("20 04 24 80 2c ed 2c 64");
             o.oToTParams = 0x4802;
         },
         0x0119, {}},
        {"class 3 to an assembly", [](Open& o) { o.transport = 0xA3; }, 0x0117, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row keeps one case's connections from affecting the next.
        Device device;
        Client client(*device.stack);
        client.Register();
        Open open;
        c.change(open);
        // Comparing the whole reply also checks the echoed triad and the service byte. A refusal
        // must leave no trace either: no connection counted and no event sent to the application.
        EXPECT_EQ(ToHex(client.Request(open.Build())), ToHex(open.Refusal(c.extended, c.word)));
        EXPECT_EQ(device.stack->IoConnectionCount(), 0u);
        EXPECT_TRUE(device.app.events.empty());
    }
}

TEST(EipForwardOpen, MalformedRequests)
{
    // The request has a 6-byte header and a 36-byte fixed part, so cutting at 6 + 35 drops just
    // the path length byte.
    const Bytes full = Open{}.Build();
    struct Case {
        const char* name;
        Bytes request;
        const char* reply;
    };
    Open longer;
    // The path really has 9 words. Claiming 10 runs past the data (general status 0x13, not enough
    // data); claiming 8 leaves 2 bytes over (0x15, too much data).
    longer.pathWords = 10;
    Open shorter;
    shorter.pathWords = 8;
    const Case cases[] = {
        {"no data", Hex("54 02 20 06 24 01"), "d4 00 13 00"},
        {"fixed part one byte short", Bytes(full.begin(), full.begin() + 6 + 35), "d4 00 13 00"},
        {"path size past the data", longer.Build(), "d4 00 13 00"},
        {"bytes after the path", shorter.Build(), "d4 00 15 00"},
        {"Forward_Close with no data", Hex("4e 02 20 06 24 01"), "ce 00 13 00"},
        {"Forward_Close path past the data", Hex("4e 02 20 06 24 01 03 7d 10 26 33 33 37 13 00 00 03 00 20 04"),
         "ce 00 13 00"},
        {"Forward_Close bytes after the path", Hex("4e 02 20 06 24 01 03 7d 10 26 33 33 37 13 00 00 00 00 20 04"),
         "ce 00 15 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        Client client(*device.stack);
        client.Register();
        // A request that cannot be parsed gets a bare four-byte reply with a general status,
        // without the extended status and triad that a refused but readable one gets.
        EXPECT_EQ(ToHex(client.Request(c.request)), c.reply);
        EXPECT_EQ(device.stack->IoConnectionCount(), 0u);
    }
}

TEST(EipForwardOpen, AcceptedVariants)
{
    struct Case {
        const char* name;
        std::function<void(Open&)> change;
        Eip::IoKind kind;
        // The points as the application should see them; config is 0 when the path names no
        // configuration point.
        uint32_t config, consumed, produced;
    };
    const auto path = [](const char* hex) { return [hex](Open& o) { o.path = Hex(hex); }; };
    // These rows mark the accepting side of the refusals above. Compatible revision 1.1 passes
    // because minor 1 is not above our 2, and minor 0 passes without the compatibility bit. A
    // foreign configuration point, 129, is accepted as long as no data comes with it; an empty
    // data segment counts as none.
    const Case cases[] = {
        {"exact key", path("34 04 34 12 0c 00 01 00 01 02 20 04 24 80 2c 70 2c 64"), Eip::IoKind::ExclusiveOwner, 128,
         112, 100},
        {"compatible key", path("34 04 34 12 0c 00 01 00 81 01 20 04 24 80 2c 70 2c 64"), Eip::IoKind::ExclusiveOwner,
         128, 112, 100},
        {"major only", path("34 04 00 00 00 00 00 00 01 00 20 04 24 80 2c 70 2c 64"), Eip::IoKind::ExclusiveOwner, 128,
         112, 100},
        {"no key", path("20 04 24 80 2c 70 2c 64"), Eip::IoKind::ExclusiveOwner, 128, 112, 100},
        {"instance segments", path("20 04 24 80 24 70 24 64"), Eip::IoKind::ExclusiveOwner, 128, 112, 100},
        {"16-bit segments", path("20 04 25 00 80 00 2d 00 70 00 2d 00 64 00"), Eip::IoKind::ExclusiveOwner, 128, 112,
         100},
        {"no configuration point", path("20 04 2c 70 2c 64"), Eip::IoKind::ExclusiveOwner, 0, 112, 100},
        {"configuration data for 128", path("20 04 24 80 2c 70 2c 64 80 01 aa bb"), Eip::IoKind::ExclusiveOwner, 128,
         112, 100},
        {"other configuration point, no data", path("20 04 24 81 2c 70 2c 64"), Eip::IoKind::ExclusiveOwner, 129, 112,
         100},
        {"other configuration point, empty data", path("20 04 24 81 2c 70 2c 64 80 00"), Eip::IoKind::ExclusiveOwner,
         129, 112, 100},
        {"113 and 101",
         [](Open& o) {
             o.path = Hex("20 04 24 80 2c 71 2c 65");
             // 0x10 = 16 is 2 + 4 + 10 bytes for assembly 113, and 0x18 = 24 is 2 + 22 bytes for
             // assembly 101.
             o.oToTParams = 0x4810;
             o.tToOParams = 0x4818;
         },
         Eip::IoKind::ExclusiveOwner, 128, 113, 101},
        {"input-only, st-ethernet-ip heartbeat",
         [](Open& o) {
             o.path = Hex("20 04 24 80 2c ee 2c 64");
             // Size 6 is the count and a Run/Idle header with no data behind it. The next row has
             // size 2, without the header; an input-only connection may use either.
             o.oToTParams = 0x4806;
         },
         Eip::IoKind::InputOnly, 128, 238, 100},
        {"input-only, bare heartbeat", [](Open& o) { o.path = Hex("20 04 24 80 2c ee 2c 64"); o.oToTParams = 0x4802; },
         Eip::IoKind::InputOnly, 128, 238, 100},
        {"RPIs of 1 ms and 10 s", [](Open& o) { o.oToTRpi = 1000; o.tToORpi = 10000000; },
         Eip::IoKind::ExclusiveOwner, 128, 112, 100},
        {"large forward open", [](Open& o) { o.service = 0x5B; o.oToTParams = 0x4800001E; o.tToOParams = 0x48000014; },
         Eip::IoKind::ExclusiveOwner, 128, 112, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        Client client(*device.stack);
        client.Register();
        Open open;
        c.change(open);
        const Bytes reply = client.Request(open.Build());
        // The large form changes the request only: its reply has the same 30 bytes, with the
        // service byte 0xDB instead of 0xD4.
        ASSERT_EQ(reply.size(), 30u) << ToHex(reply);
        EXPECT_EQ(reply[0], static_cast<uint8_t>(open.service | 0x80));
        EXPECT_EQ(reply[2], 0);
        ASSERT_EQ(device.app.opened.size(), 1u);
        EXPECT_EQ(device.app.opened[0].kind, c.kind);
        EXPECT_EQ(device.app.opened[0].configPoint, c.config);
        EXPECT_EQ(device.app.opened[0].consumedPoint, c.consumed);
        EXPECT_EQ(device.app.opened[0].producedPoint, c.produced);
    }
}

TEST_F(EipIo, DuplicatesOwnershipAndReplacement)
{
    const uint32_t first = OpenConnection(Open{});
    ASSERT_NE(first, 0u);

    // The same triad again is a duplicate (0x0100), not a reconnect. The two after it differ in
    // vendor or originator, so they count as other originators and meet the ownership of 112
    // (0x0106).
    Open same;
    EXPECT_EQ(ToHex(client.Request(same.Build())), ToHex(same.Refusal(0x0100)));
    Open otherVendor;
    otherVendor.vendor = 0x4444;
    EXPECT_EQ(ToHex(client.Request(otherVendor.Build())), ToHex(otherVendor.Refusal(0x0106)));
    Open otherSerial;
    otherSerial.serial = 1;
    otherSerial.originator = 0x1338;
    EXPECT_EQ(ToHex(client.Request(otherSerial.Build())), ToHex(otherSerial.Refusal(0x0106)));
    // The single event is the first open; the three refusals added none.
    EXPECT_EQ(device.app.events.size(), 1u);

    // Another originator may own 113 and share input 100 as input-only.
    Open output113;
    output113.vendor = 0x4444;
    output113.path = Hex("20 04 24 80 2c 71 2c 65");
    output113.oToTParams = 0x4810;
    output113.tToOParams = 0x4818;
    EXPECT_NE(OpenConnection(output113), 0u);
    Open inputOnly;
    inputOnly.vendor = 0x5555;
    inputOnly.path = Hex("20 04 24 80 2c ee 2c 64");
    inputOnly.oToTParams = 0x4806;
    EXPECT_NE(OpenConnection(inputOnly), 0u);
    EXPECT_EQ(device.stack->IoConnectionCount(), 3u);

    // The same originator reconnecting with a new serial replaces its old connection.
    Open reconnect;
    // Vendor and originator stay the same and only the serial changes, which makes this a
    // replacement rather than an ownership conflict. The connection count therefore stays at 3.
    reconnect.serial = 0x0001;
    reconnect.tToOId = 0x0BADF00D;
    const uint32_t second = OpenConnection(reconnect);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    ASSERT_EQ(device.app.closed.size(), 1u);
    EXPECT_EQ(device.app.closed[0].first.oToTId, first);
    EXPECT_EQ(device.app.closed[0].second, Eip::CloseReason::Replaced);
    EXPECT_EQ(device.stack->IoConnectionCount(), 3u);
    // The old id must stop working at once, or datagrams still arriving for the replaced
    // connection could write to outputs that now belong to the new one.
    EXPECT_EQ(device.stack->IoReceive(OToT(first, 1, 1, Bytes(24, 1)), kScannerAddress, Micros{0}),
              Eip::IoReceipt::Unknown);
    EXPECT_EQ(device.stack->IoReceive(OToT(second, 1, 1, Bytes(24, 1)), kScannerAddress, Micros{0}),
              Eip::IoReceipt::Data);
}

TEST_F(EipIo, ForwardClose)
{
    // Closing before anything is open gives extended status 0x0107, connection not found.
    EXPECT_EQ(ToHex(client.Request(ForwardClose(kSerial))),
              ToHex(Cat({Hex("ce 00 01 01 07 01"), U16(kSerial), Hex("33 33 37 13 00 00 00 00")})));
    const uint32_t id = OpenConnection(Open{});
    // One data datagram brings assembly 112 into Run; without it the check after the close, that
    // it no longer runs, would pass trivially.
    ASSERT_EQ(device.stack->IoReceive(OToT(id, 1, 1, Bytes(24, 7)), kScannerAddress, Micros{0}), Eip::IoReceipt::Data);
    ASSERT_TRUE(device.stack->IsAssemblyRunning(112));
    // The triad must match whole.
    EXPECT_EQ(ToHex(client.Request(ForwardClose(kSerial, 0x3334))), "ce 00 01 01 07 01 10 26 34 33 37 13 00 00 00 00");
    // Succeeds only because the attempt with vendor 0x3334 left the connection open.
    EXPECT_EQ(ToHex(client.Request(ForwardClose(kSerial))),
              ToHex(Cat({Hex("ce 00 00 00"), U16(kSerial), Hex("33 33 37 13 00 00 00 00")})));
    ASSERT_EQ(device.app.closed.size(), 1u);
    EXPECT_EQ(device.app.closed[0].second, Eip::CloseReason::ForwardClose);
    EXPECT_FALSE(device.stack->IsAssemblyRunning(112));
    EXPECT_EQ(device.stack->IoConnectionCount(), 0u);
    // Nothing was fetched while the connection was open, so datagrams would be overdue by 100 ms.
    // Closing must drop those too.
    EXPECT_FALSE(Produce(milliseconds(100)));
}

TEST(EipConnections, OutOfConnections)
{
    Eip::StackConfig config = Device::BaseConfig();
    // With two slots, a and b fill the table. Request c is input-only and conflicts with no owner,
    // so 0x0113 can only come from the limit.
    config.maxIoConnections = 2;
    Device device(10, config);
    Client client(*device.stack);
    client.Register();
    Open a;
    Open b;
    b.vendor = 0x4444;
    b.path = Hex("20 04 24 80 2c 71 2c 65");
    b.oToTParams = 0x4810;
    b.tToOParams = 0x4818;
    Open c;
    c.vendor = 0x5555;
    c.path = Hex("20 04 24 80 2c ee 2c 64");
    c.oToTParams = 0x4806;
    EXPECT_EQ(client.Request(a.Build())[2], 0);
    EXPECT_EQ(client.Request(b.Build())[2], 0);
    EXPECT_EQ(ToHex(client.Request(c.Build())), ToHex(c.Refusal(0x0113)));
    // Replacing one's own connection needs no free slot.
    Open reconnect;
    reconnect.serial = 7;
    // The replaced connection has to be taken into account before the limit is tested; otherwise a
    // full adapter would refuse a scanner that is only reconnecting.
    EXPECT_EQ(client.Request(reconnect.Build())[2], 0);
    EXPECT_EQ(device.stack->IoConnectionCount(), 2u);
}

TEST_F(EipIo, ListenOnlyFollowsItsOwner)
{
    // Opens the connection that the listener depends on: it owns 112 and produces 100.
    ASSERT_NE(OpenConnection(Open{}), 0u);
    Open listen;
    listen.serial = 2;
    listen.vendor = 0x4444;
    listen.path = Hex("20 04 24 80 2c ed 2c 64");
    listen.oToTParams = 0x4802;
    const uint32_t listener = OpenConnection(listen);
    ASSERT_NE(listener, 0u);
    EXPECT_EQ(device.app.opened.back().kind, Eip::IoKind::ListenOnly);
    Open listen101 = listen;
    listen101.serial = 3;
    // Assembly 101 has no connection of its own, so the owner producing 100 does not help: the
    // condition is tested per produced assembly.
    listen101.path = Hex("20 04 24 80 2c ed 2c 65");
    listen101.tToOParams = 0x4818;
    EXPECT_EQ(ToHex(client.Request(listen101.Build())), ToHex(listen101.Refusal(0x0119)));

    // Bare heartbeats keep it alive; they carry no data.
    EXPECT_EQ(device.stack->IoReceive(OToT(listener, 1, 1, {}, 0, false), kScannerAddress, Micros{0}),
              Eip::IoReceipt::Heartbeat);
    // The first 11 characters are the four header bytes as hex, enough to see that the close
    // succeeded.
    ASSERT_EQ(ToHex(client.Request(ForwardClose(kSerial))).substr(0, 11), "ce 00 00 00");
    ASSERT_EQ(device.app.closed.size(), 2u);
    // The owner is reported closed first, the listener second with its own reason, OwnerClosed.
    // One Forward_Close thus ends two connections.
    EXPECT_EQ(device.app.closed[1].first.oToTId, listener);
    EXPECT_EQ(device.app.closed[1].second, Eip::CloseReason::OwnerClosed);
    EXPECT_EQ(device.stack->IoConnectionCount(), 0u);
}

// One connection, a sequence of O->T datagrams: what each one does.
TEST_F(EipIo, OToTDatagrams)
{
    const uint32_t id = OpenConnection(Open{});
    ASSERT_NE(id, 0u);
    const auto data = [](uint8_t fill) { return Bytes(24, fill); };
    struct Case {
        const char* name;
        Bytes datagram;
        uint32_t source;
        Eip::IoReceipt receipt;
        uint8_t out0;  // first byte of assembly 112 afterwards
        bool running;
    };
    // The four damaged datagrams carry sequence 9 and count 9, ahead of anything accepted before
    // their turn, so only their format can be the reason for refusal.
    Bytes trailing = OToT(id, 9, 9, data(9));
    trailing.push_back(0);
    Bytes countThree = OToT(id, 9, 9, data(9));
    // Offsets into the datagram: byte 0 is the low byte of the item count, byte 4 that of the
    // address item's length, and byte 14 that of the data item's type, where 0xB2 means
    // unconnected data.
    countThree[0] = 3;
    Bytes shortAddress = OToT(id, 9, 9, data(9));
    shortAddress[4] = 4;
    Bytes unconnectedItem = OToT(id, 9, 9, data(9));
    unconnectedItem[14] = 0xB2;
    // The rows share one connection, so their order matters. Sequence 5 is refused several times
    // and still accepted later, which shows that refused datagrams do not advance it. The 16-bit
    // count is compared modulo 65536: from 3 to 0x8002 is 0x7FFF ahead and new, from 0x8002 to 0
    // is 0x7FFE ahead and new, but from 0 to 0x8000 is exactly half the range and counts as old.
    const Case cases[] = {
        {"first", OToT(id, 1, 1, data(1)), kScannerAddress, Eip::IoReceipt::Data, 1, true},
        {"same sequence", OToT(id, 1, 2, data(2)), kScannerAddress, Eip::IoReceipt::Stale, 1, true},
        {"older sequence", OToT(id, 0, 2, data(2)), kScannerAddress, Eip::IoReceipt::Stale, 1, true},
        {"same CIP count: no new data", OToT(id, 2, 1, data(3)), kScannerAddress, Eip::IoReceipt::Heartbeat, 1, true},
        {"idle", OToT(id, 3, 2, data(4), 0), kScannerAddress, Eip::IoReceipt::Heartbeat, 1, false},
        {"run again", OToT(id, 4, 3, data(5)), kScannerAddress, Eip::IoReceipt::Data, 5, true},
        {"unknown id", OToT(id + 1, 5, 4, data(6)), kScannerAddress, Eip::IoReceipt::Unknown, 5, true},
        {"other source", OToT(id, 5, 4, data(6)), kAdapterAddress, Eip::IoReceipt::Unknown, 5, true},
        {"one byte short", OToT(id, 5, 4, Bytes(23, 6)), kScannerAddress, Eip::IoReceipt::Malformed, 5, true},
        {"one byte long", OToT(id, 5, 4, Bytes(25, 6)), kScannerAddress, Eip::IoReceipt::Malformed, 5, true},
        {"byte after the items", trailing, kScannerAddress, Eip::IoReceipt::Malformed, 5, true},
        {"item count 3", countThree, kScannerAddress, Eip::IoReceipt::Malformed, 5, true},
        {"address item of 4 bytes", shortAddress, kScannerAddress, Eip::IoReceipt::Malformed, 5, true},
        {"unconnected data item", unconnectedItem, kScannerAddress, Eip::IoReceipt::Malformed, 5, true},
        {"count far ahead", OToT(id, 5, 0x8002, data(7)), kScannerAddress, Eip::IoReceipt::Data, 7, true},
        {"count wrapped to 0", OToT(id, 6, 0, data(8)), kScannerAddress, Eip::IoReceipt::Data, 8, true},
        {"count half a range behind", OToT(id, 7, 0x8000, data(9)), kScannerAddress, Eip::IoReceipt::Heartbeat, 8,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device.stack->IoReceive(c.datagram, c.source, Micros{0}), c.receipt);
        EXPECT_EQ(device.out112[0], c.out0);
        EXPECT_EQ(device.stack->IsAssemblyRunning(112), c.running);
    }
    // Explicit writes do not race with the connection.
    EXPECT_EQ(ToHex(client.Request(Cat({Hex("10 03 20 04 24 70 30 03"), data(9)}))), "90 00 10 00");
    EXPECT_EQ(device.out112[0], 8);
}

// The 32-bit sequence wraps; a datagram far ahead of it is a forgery: it
// neither stores data nor moves the sequence on, so genuine ones still count.
TEST_F(EipIo, SequenceWrapsButDoesNotJump)
{
    const uint32_t id = OpenConnection(Open{});
    ASSERT_NE(id, 0u);
    struct Case {
        const char* name;
        uint32_t sequence;
        uint16_t count;
        uint8_t fill;
        Eip::IoReceipt receipt;
    };
    // The first datagram sets the starting point, so any sequence will do. From 0xFFFFFFF0 to 2 is
    // 18 steps ahead across the wrap. A jump of 65536 is still accepted and 65537 is not. After
    // the refused jumps, sequence 3 with count 3 is new data, so neither counter had moved; after
    // the accepted jump, sequence 4 lies behind and is stale.
    const Case cases[] = {
        {"first, any sequence", 0xFFFFFFF0, 1, 1, Eip::IoReceipt::Data},
        {"wrapped past 0", 0x00000002, 2, 2, Eip::IoReceipt::Data},
        {"65537 ahead", 0x00000002 + 65537, 3, 3, Eip::IoReceipt::TooFarAhead},
        {"far ahead", 0x70000000, 3, 4, Eip::IoReceipt::TooFarAhead},
        {"next genuine one", 0x00000003, 3, 5, Eip::IoReceipt::Data},
        {"65536 ahead", 0x00000003 + 65536, 4, 6, Eip::IoReceipt::Data},
        {"what was behind it", 0x00000004, 5, 7, Eip::IoReceipt::Stale},
    };
    uint8_t stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device.stack->IoReceive(OToT(id, c.sequence, c.count, Bytes(24, c.fill)), kScannerAddress, Micros{0}),
                  c.receipt);
        // Only rows that expect Data change the expected output, so a refused datagram that stored
        // its fill byte would show up in the next comparison.
        if (c.receipt == Eip::IoReceipt::Data) stored = c.fill;
        EXPECT_EQ(device.out112[0], stored);
    }
}

// Connection ids cannot be guessed from one another: not in sequence, not
// sharing a fixed high half, never repeated among open connections.
TEST(EipConnections, ConnectionIdsAreRandom)
{
    Eip::StackConfig config = Device::BaseConfig();
    config.connectionIds = nullptr;  // the stack's own source
    // Eight slots for the eight connections below, which all stay open, so each new id has seven
    // or fewer others to differ from.
    config.maxIoConnections = 8;
    Device device(10, config);
    Client client(*device.stack);
    client.Register();
    std::vector<uint32_t> ids;
    for (uint16_t vendor = 1; vendor <= 8; ++vendor) {
        Open open;
        open.vendor = vendor;
        open.path = Hex("20 04 24 80 2c ee 2c 64");  // input-only: any number may share 100
        open.oToTParams = 0x4806;
        const Bytes reply = client.Request(open.Build());
        ASSERT_EQ(reply.size(), 30u) << ToHex(reply);
        ids.push_back(ReadU32(reply, 4));
    }
    std::vector<uint32_t> sorted = ids;
    // The ids are sorted in a copy so that equal ones become neighbours. The original keeps the
    // order of issue, which the differences below need.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
    std::vector<uint32_t> steps, highHalves;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Unsigned subtraction wraps, so the step is well defined even when an id is smaller than
        // the one before.
        if (i > 0) steps.push_back(ids[i] - ids[i - 1]);
        highHalves.push_back(ids[i] >> 16);
    }
    // Fails only if all seven steps are equal, as they would be for a counter; a single chance
    // match does no harm. The high halves are tested in the same way.
    EXPECT_NE(std::count(steps.begin(), steps.end(), steps[0]), static_cast<std::ptrdiff_t>(steps.size()));
    EXPECT_NE(std::count(highHalves.begin(), highHalves.end(), highHalves[0]),
              static_cast<std::ptrdiff_t>(highHalves.size()));
}

TEST(EipConnections, ConnectionIdsAreNeverZeroOrInUse)
{
    Eip::StackConfig config = Device::BaseConfig();
    const uint32_t drawn[] = {0, 0x5A5A0001, 0x5A5A0001, 0, 0x5A5A0002};
    // The source plays back a fixed list. The first open skips 0 and takes 0x5A5A0001; the second
    // draws that id again while it is in use, then 0, and ends with 0x5A5A0002. The lambda is
    // mutable because it keeps its position between calls.
    config.connectionIds = [next = std::size_t{0}, drawn]() mutable { return drawn[next++ % std::size(drawn)]; };
    Device device(10, config);
    Client client(*device.stack);
    client.Register();
    Open first;
    Open second;
    second.vendor = 0x4444;
    second.path = Hex("20 04 24 80 2c 71 2c 65");
    second.oToTParams = 0x4810;
    second.tToOParams = 0x4818;
    EXPECT_EQ(ReadU32(client.Request(first.Build()), 4), 0x5A5A0001u);
    EXPECT_EQ(ReadU32(client.Request(second.Build()), 4), 0x5A5A0002u);
}

TEST_F(EipIo, ProductionOnAbsoluteDueTimes)
{
    ASSERT_NE(OpenConnection(Open{}, milliseconds(0)), 0u);
    const auto sequences = [](uint32_t first, uint32_t last) {
        std::vector<uint32_t> range;
        for (uint32_t s = first; s <= last; ++s) range.push_back(s);
        return range;
    };
    struct Step {
        Micros now;
        std::vector<uint32_t> sequences;  // every datagram due at `now`, in order
    };
    // Due times are multiples of the interval counted from the opening, not from the last send, so
    // a late fetch at 23 ms does not shift the one at 30. At 275 ms, 19 slots from 90 to 270 are
    // overdue and the oldest three are dropped. Sequence numbers are given to datagrams sent, not
    // to slots, so they run on from 9 to 10 without a gap.
    const Step steps[] = {
        {milliseconds(0), {1}},
        {milliseconds(0), {}},
        {Micros{9999}, {}},
        {milliseconds(10), {2}},
        {milliseconds(13), {}},
        {milliseconds(23), {3}},  // late, but the next is still due at 30
        {milliseconds(29), {}},
        {milliseconds(30), {4}},
        // A stall past the slots of 40, 50, 60 and 70: those four, then 80 as before.
        {milliseconds(75), {5, 6, 7, 8}},
        {milliseconds(79), {}},
        {milliseconds(80), {9}},
        // 19 slots missed (90 to 270): the latest 16 of them, then 280 as before.
        {milliseconds(275), sequences(10, 25)},
        {milliseconds(279), {}},
        {milliseconds(280), {26}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now.count());
        std::vector<uint32_t> sent;
        Bytes datagram;
        while (Produce(s.now, &datagram)) {
            // 18 bytes of item headers, address and lengths, then 20 bytes of count and input
            // data.
            ASSERT_EQ(datagram.size(), 38u);
            EXPECT_EQ(ReadU32(datagram, 6), kScannerTToO);
            // At offset 18 is the 16-bit CIP count, at offset 10 the 32-bit sequence. Both advance
            // with each datagram, so the count equals the sequence's low half.
            EXPECT_EQ(ReadU16(datagram, 18), static_cast<uint16_t>(ReadU32(datagram, 10)));  // CIP count
            EXPECT_EQ(ReadU16(datagram, 16), 20);
            sent.push_back(ReadU32(datagram, 10));
            // Ends the loop with a failure if the stack kept on producing for the same moment; the
            // largest step expects 16.
            ASSERT_LE(sent.size(), 32u);
        }
        EXPECT_EQ(sent, s.sequences);
    }
    // The slot after 280. The watchdog at 320 ms and the session time-out come later, so the
    // earliest deadline is the next production.
    EXPECT_EQ(device.stack->NextDeadline(), milliseconds(290));
}

TEST_F(EipIo, TwoConnectionsAreServedEarliestFirst)
{
    ASSERT_NE(OpenConnection(Open{}, milliseconds(0)), 0u);
    Open b;
    b.vendor = 0x4444;
    b.tToOId = 0x22222222;
    b.path = Hex("20 04 24 80 2c 71 2c 65");
    b.oToTParams = 0x4810;
    b.tToOParams = 0x4818;
    // A 4 ms interval from an opening at 1 ms makes this connection due at 1, 5 and 9 ms, between
    // the other's 0 and 10. Its datagrams are 18 + 24 = 42 bytes against 38, so the size also
    // tells whose data was sent.
    b.oToTRpi = b.tToORpi = 4000;
    ASSERT_NE(OpenConnection(b, milliseconds(1)), 0u);
    std::vector<std::pair<uint32_t, std::size_t>> sent;
    for (int ms = 0; ms <= 10; ++ms)
        while (const auto p = Produce(milliseconds(ms))) sent.emplace_back(p->connectionId, p->size);
    const std::vector<std::pair<uint32_t, std::size_t>> expected = {
        {kScannerTToO, 38}, {0x22222222, 42}, {0x22222222, 42}, {0x22222222, 42}, {kScannerTToO, 38}};
    EXPECT_EQ(sent, expected);  // at 0, 1, 5, 9, 10 ms
}

TEST_F(EipIo, TimeOutAfterRpiTimesMultiplier)
{
    const uint32_t id = OpenConnection(Open{}, milliseconds(0));
    // One microsecond before 10 ms x 32 = 320 ms the connection must still be there, although
    // nothing has been received since it opened.
    device.stack->Advance(Micros{319999});
    EXPECT_EQ(device.stack->IoConnectionCount(), 1u);
    // Accepted at 300 ms, this moves the time-out to 300 + 320 = 620 ms. Had the stale one at 500
    // ms counted, it would be 820 and the check at 620 would fail.
    ASSERT_EQ(device.stack->IoReceive(OToT(id, 1, 1, Bytes(24, 1)), kScannerAddress, milliseconds(300)),
              Eip::IoReceipt::Data);
    // Stale datagrams do not feed the watchdog.
    ASSERT_EQ(device.stack->IoReceive(OToT(id, 1, 2, Bytes(24, 1)), kScannerAddress, milliseconds(500)),
              Eip::IoReceipt::Stale);
    device.stack->Advance(Micros{619999});
    EXPECT_EQ(device.stack->IoConnectionCount(), 1u);
    EXPECT_TRUE(device.stack->IsAssemblyRunning(112));
    // The limit itself counts as expired: open at 619.999 ms, closed at 620.
    device.stack->Advance(milliseconds(620));
    EXPECT_EQ(device.stack->IoConnectionCount(), 0u);
    ASSERT_EQ(device.app.closed.size(), 1u);
    EXPECT_EQ(device.app.closed[0].second, Eip::CloseReason::TimedOut);
    EXPECT_FALSE(device.stack->IsAssemblyRunning(112));
    EXPECT_EQ(device.stack->IoReceive(OToT(id, 2, 2, Bytes(24, 1)), kScannerAddress, milliseconds(621)),
              Eip::IoReceipt::Unknown);
    // Left: the session's inactivity time-out, 120 s after its last message.
    EXPECT_EQ(device.stack->NextDeadline(), std::chrono::seconds(120) + Micros{1});
}

TEST_F(EipIo, TToOPortFromSockaddrItem)
{
    // Sockaddr T->O: family 2, port 2223, any address.
    const Bytes item = Hex("01 80 10 00 00 02 08 af 00 00 00 00 00 00 00 00 00 00 00 00");
    // The item's type 0x8001 and length 16 are little-endian, but the socket address inside is in
    // network order: 08 AF is 0x08AF = 2223. That port must replace the default 2222 both in the
    // reported connection and in what is produced.
    const Bytes reply = client.Request(Open{}.Build(), Micros{0}, 4096, item, 3);
    ASSERT_EQ(reply.size(), 30u);
    ASSERT_EQ(device.app.opened.size(), 1u);
    EXPECT_EQ(device.app.opened[0].port, 2223);
    const auto production = Produce(Micros{0});
    ASSERT_TRUE(production);
    EXPECT_EQ(production->port, 2223);
}

TEST_F(EipIo, ExplicitConnection)
{
    // st-ethernet-ip's class 3 request: server class 3, variable 500 bytes,
    // multiplier 7, RPI 30 ms, to the Message Router.
    Open open;
    open.transport = 0xA3;
    // 0x43F4 is point-to-point (0x4000), variable size (0x0200) and 0x1F4 = 500 bytes.
    open.oToTParams = open.tToOParams = 0x43F4;
    open.multiplier = 7;
    open.oToTRpi = open.tToORpi = 30000;
    open.tToOId = 0x33333333;
    open.path = Hex("20 02 24 01");
    const uint32_t id = OpenConnection(open);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(device.app.opened.empty());  // no I/O connection

    const auto reply = [&](uint16_t sequence, const Bytes& request) {
        // The length field is 22 plus the CIP reply: 8 bytes of handle, time-out and item count, 8
        // for the address item, 4 for the data item's header and 2 for the sequence count. The
        // address is the client's own T->O id, 0x33333333, whereas requests carry the adapter's
        // id.
        return Cat({Hex("70 00"), U16(static_cast<uint16_t>(22 + request.size())), U32(client.Session()), Bytes(16, 0),
                    Hex("00 00 00 00 00 00 02 00 a1 00 04 00 33 33 33 33 b1 00"),
                    U16(static_cast<uint16_t>(2 + request.size())), U16(sequence), request});
    };
    EXPECT_EQ(ToHex(client.Send(SendUnitData(client.Session(), id, 1, Hex("0e 03 20 01 24 01 30 01")))),
              ToHex(reply(1, Hex("8e 00 00 00 34 12"))));

    // A repeated sequence count gets the same reply without a second execution.
    const Bytes set113 = Cat({Hex("10 03 20 04 24 71 30 03"), Bytes(10, 0x42)});
    const Bytes first = client.Send(SendUnitData(client.Session(), id, 2, set113));
    EXPECT_EQ(ToHex(first), ToHex(reply(2, Hex("90 00 00 00"))));
    // Sent again with sequence count 2, as after a lost reply. Equal bytes alone could also come
    // from running it twice, so the event count that follows is what proves a single execution.
    EXPECT_EQ(ToHex(client.Send(SendUnitData(client.Session(), id, 2, set113))), ToHex(first));
    EXPECT_EQ(std::count(device.app.events.begin(), device.app.events.end(), "received 113"), 1);

    // A Reset on the connection is reported like one over SendRRData, once.
    EXPECT_EQ(ToHex(client.Send(SendUnitData(client.Session(), id, 3, Hex("05 02 20 01 24 01 01")))),
              ToHex(reply(3, Hex("85 00 00 00"))));
    EXPECT_EQ(client.LastStep().reset, 1);
    // The repeated Reset is answered from the stored reply, so this step must not ask for a second
    // restart.
    client.Send(SendUnitData(client.Session(), id, 3, Hex("05 02 20 01 24 01 01")));
    EXPECT_FALSE(client.LastStep().reset);

    // Unknown ids and other TCP connections get nothing; a short item is refused.
    EXPECT_TRUE(client.Send(SendUnitData(client.Session(), id + 1, 4, Hex("0e 03 20 01 24 01 30 01"))).empty());
    Client other(*device.stack);
    other.Register();
    // The session and the id are both valid here, but the id belongs to the first client's TCP
    // connection, so it is ignored like an unknown one.
    EXPECT_TRUE(other.Send(SendUnitData(other.Session(), id, 4, Hex("0e 03 20 01 24 01 30 01"))).empty());
    // The data item holds only the sequence count and no request. This is answered at the
    // encapsulation level with status 0x0003, incorrect data, unlike the silent cases above.
    EXPECT_EQ(ToHex(client.Send(SendUnitData(client.Session(), id, 4, {}))),
              ToHex(EncapReply(0x0070, client.Session(), 0x0003)));

    // The connection ends with its TCP connection.
    device.stack->TcpClosed(client.Id());
    // Asked over the second connection because the first is gone. Status 0x0107 shows that the
    // explicit connection was removed along with its TCP connection.
    EXPECT_EQ(ToHex(other.Request(ForwardClose(kSerial))),
              ToHex(Cat({Hex("ce 00 01 01 07 01"), U16(kSerial), Hex("33 33 37 13 00 00 00 00")})));
}

TEST_F(EipIo, ExplicitConnectionTimesOut)
{
    Open open;
    open.transport = 0xA3;
    open.oToTParams = open.tToOParams = 0x43F4;
    open.multiplier = 0;  // x4: 40 ms
    open.path = Hex("20 02 24 01");
    const uint32_t id = OpenConnection(open);
    ASSERT_NE(id, 0u);
    // A request at 30 ms moves the expiry from 40 to 70 ms. The reply's 52 bytes are 24 of
    // encapsulation header, 22 of items and 6 of CIP reply.
    EXPECT_EQ(client.Send(SendUnitData(client.Session(), id, 1, Hex("0e 03 20 01 24 01 30 01")), milliseconds(30))
                  .size(),
              52u);
    device.stack->Advance(milliseconds(69));
    // Still answered one millisecond before the limit, which moves the expiry to 69 + 40 = 109 ms.
    // Advancing to exactly 109 then closes the connection.
    EXPECT_EQ(client.Send(SendUnitData(client.Session(), id, 2, Hex("0e 03 20 01 24 01 30 01")), milliseconds(69))
                  .size(),
              52u);
    device.stack->Advance(milliseconds(109));
    EXPECT_TRUE(client.Send(SendUnitData(client.Session(), id, 3, Hex("0e 03 20 01 24 01 30 01"))).empty());
}

TEST_F(EipIo, OwnerConnectionShowsItsParametersTrafficAndOriginator)
{
    EXPECT_FALSE(device.stack->OwnerConnection(112));
    Open open;
    // The two intervals differ so that a mix-up of the directions would show in the checks below.
    open.oToTRpi = 20000;
    open.tToORpi = 10000;
    const uint32_t id = OpenConnection(open);
    // Accepted datagrams count, new data or not; ignored ones do not.
    const struct {
        uint32_t sequence;
        uint16_t count;
        uint32_t header;
        Eip::IoReceipt receipt;
    } datagrams[] = {
        {1, 1, 1, Eip::IoReceipt::Data},
        {2, 1, 1, Eip::IoReceipt::Heartbeat},
        {3, 2, 0, Eip::IoReceipt::Heartbeat},
        {3, 3, 1, Eip::IoReceipt::Stale},
    };
    // The third datagram has a new count but an idle header, so it is a heartbeat and still
    // counts. The fourth repeats sequence 3 and is ignored, which leaves 3 received out of 4.
    for (const auto& d : datagrams)
        ASSERT_EQ(device.stack->IoReceive(OToT(id, d.sequence, d.count, Bytes(24, 1), d.header), kScannerAddress,
                                          milliseconds(1)),
                  d.receipt)
            << d.sequence;
    // The opening slot and the one 10 ms later give the two datagrams counted as sent.
    ASSERT_TRUE(Produce(milliseconds(0)));
    ASSERT_TRUE(Produce(milliseconds(10)));

    const auto owner = device.stack->OwnerConnection(112);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->info.oToTRpi, milliseconds(20));
    EXPECT_EQ(owner->info.tToORpi, milliseconds(10));
    EXPECT_EQ(owner->info.oToTId, kFirstId);
    EXPECT_EQ(owner->info.tToOId, kScannerTToO);
    EXPECT_EQ(owner->info.address, kScannerAddress);
    EXPECT_EQ(owner->info.originatorPort, kScannerPort);
    EXPECT_EQ(owner->received, 3u);
    EXPECT_EQ(owner->sent, 2u);
    // Ownership is looked up by consumed assembly, and this connection consumes 112 only.
    EXPECT_FALSE(device.stack->OwnerConnection(113));

    // The originator opens it again: a new connection, counted from nothing.
    open.serial = kSerial + 1;
    open.tToOId = 0x22222222;
    // The test configuration hands out the next id for the new connection, so the result shows
    // that it is not the old one with changed fields.
    ASSERT_EQ(OpenConnection(open, milliseconds(20)), kFirstId + 1);
    const auto replaced = device.stack->OwnerConnection(112);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->info.oToTId, kFirstId + 1);
    EXPECT_EQ(replaced->info.tToOId, 0x22222222u);
    // Traffic is counted per connection: the 3 received and 2 sent of the replaced one must not
    // carry over.
    EXPECT_EQ(replaced->received, 0u);
    EXPECT_EQ(replaced->sent, 0u);

    // Has to use the new serial, since the old triad no longer names an open connection.
    client.Request(ForwardClose(open.serial));
    EXPECT_FALSE(device.stack->OwnerConnection(112));
}
