// Message Router requests over SendRRData: path checks, the device's
// objects, attribute replies that do not fit, Reset, the inactivity time-out
// attribute, the File object's upload, Unconnected_Send.

#include <numeric>

#include "tests/eip/EipStackTestSupport.h"

using namespace EipTest;

namespace {

// 12 characters, which is the 0c that precedes the name in the identity replies below.
const Bytes kName = {'T', 'e', 's', 't', ' ', 'A', 'd', 'a', 'p', 't', 'e', 'r'};

// Characters only, with no length and no terminator; callers add what the string type needs.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// STRINGI with one English ISO-8859-1 SHORT_STRING.
Bytes StringI(const std::string& text)
{
    // The fixed bytes are one string, language "eng", the type code of SHORT_STRING and character
    // set 4. A one-byte length follows, so the text may have at most 255 characters: "EDS.gz"
    // becomes these seven bytes, 06 and six letters.
    return Cat({Hex("01 65 6e 67 da 04 00"), Bytes{static_cast<uint8_t>(text.size())}, Text(text)});
}

// Both sides are bare router messages; the client adds and removes the encapsulation and item
// headers.
struct Exchange {
    const char* name;
    Bytes request;
    Bytes reply;
};

// Sends the rows in order on one connection, so a row may depend on the state an earlier one left
// behind, as the file upload rows do.
void ExpectReplies(Client& client, std::initializer_list<Exchange> cases)
{
    for (const Exchange& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToHex(client.Request(c.request)), ToHex(c.reply));
    }
}

// Gives each test its own device and a registered connection, since SendRRData is refused without
// a session.
class EipObjects : public ::testing::Test {
protected:
    void SetUp() override { client.Register(); }

    Device device;
    // Must stay below device: members are initialized in order of declaration, and the client
    // needs the finished stack.
    Client client{*device.stack};
};

}  // namespace

// A request is the service, the path length in 16-bit words, the path, then data. A reply is the
// service with bit 0x80 set, a zero, the status and the number of extra status words.
TEST_F(EipObjects, RequestPathChecks)
{
    // Status 26 means the message ends before the announced path does: size 5 promises 10 bytes
    // and 6 follow. Status 04 means the announced bytes are there but do not form an accepted
    // path. After that come 05 for the class or instance, 14 for the attribute and 15 for surplus
    // data. An unsupported service gets 08 even when its path could not be parsed, so the service
    // is looked at first. The last two rows show that wider segments name the same objects as
    // 8-bit ones.
    ExpectReplies(client, {
        {"port segment first", Hex("0e 03 01 00 20 01 24 01"), Hex("8e 00 04 00")},
        {"16-bit segment cut short", Hex("0e 01 21 00"), Hex("8e 00 04 00")},
        {"reserved segment format", Hex("0e 03 23 01 24 01 30 01"), Hex("8e 00 04 00")},
        {"instance before class", Hex("0e 03 24 01 20 01 30 01"), Hex("8e 00 04 00")},
        {"two attributes", Hex("0e 04 20 01 24 01 30 01 30 02"), Hex("8e 00 04 00")},
        {"member segment", Hex("0e 04 20 01 24 01 30 01 28 01"), Hex("8e 00 04 00")},
        {"electronic key", Hex("0e 06 34 04 00 00 00 00 00 00 00 00 20 01 24 01"), Hex("8e 00 04 00")},
        {"symbolic segment", Hex("0e 03 20 01 24 01 91 00"), Hex("8e 00 04 00")},
        {"empty path", Hex("0e 00"), Hex("8e 00 04 00")},
        {"path size past the message", Hex("0e 05 20 01 24 01 30 01"), Hex("8e 00 26 00")},
        {"odd bytes of path", Hex("0e 02 20 01 24"), Hex("8e 00 26 00")},
        {"no path size", Hex("0e"), Hex("8e 00 26 00")},
        {"unknown class", Hex("0e 03 20 99 24 01 30 01"), Hex("8e 00 05 00")},
        {"unknown instance", Hex("0e 03 20 01 24 02 30 01"), Hex("8e 00 05 00")},
        {"unknown attribute", Hex("0e 03 20 01 24 01 30 63"), Hex("8e 00 14 00")},
        {"no attribute", Hex("0e 02 20 01 24 01"), Hex("8e 00 14 00")},
        {"data after a Get", Hex("0e 03 20 01 24 01 30 01 00"), Hex("8e 00 15 00")},
        {"unsupported service", Hex("4c 02 20 01 24 01"), Hex("cc 00 08 00")},
        {"unsupported service, path not parsed", Hex("4c 7f ff"), Hex("cc 00 08 00")},
        {"reply code as a request", Hex("8e 02 20 01 24 01"), Hex("8e 00 08 00")},
        {"Reset to an assembly", Hex("05 02 20 04 24 64"), Hex("85 00 08 00")},
        {"Get_Attributes_All to TCP/IP", Hex("01 02 20 f5 24 01"), Hex("81 00 08 00")},
        {"Get_Attributes_All to the Identity class", Hex("01 02 20 01 24 00"), Hex("81 00 08 00")},
        {"Forward_Open to Identity", Hex("54 02 20 01 24 01"), Hex("d4 00 08 00")},
        {"Set read-only attribute", Hex("10 03 20 01 24 01 30 01 34 12"), Hex("90 00 0e 00")},
        {"Set unknown attribute", Hex("10 03 20 01 24 01 30 63 00"), Hex("90 00 14 00")},
        {"32-bit class segment", Hex("0e 05 22 00 01 00 00 00 24 01 30 01"), Hex("8e 00 00 00 34 12")},
        {"16-bit segments", Hex("0e 06 21 00 01 00 25 00 01 00 31 00 01 00"), Hex("8e 00 00 00 34 12")},
    });
}

// Reads go out as Get_Attribute_Single (0e), Get_Attributes_All (01) and Get_Attribute_List (03).
// Instance 0, or no instance segment, addresses the class itself.
TEST_F(EipObjects, AttributesOfTheDeviceObjects)
{
    ExpectReplies(client, {
        {"identity vendor", Hex("0e 03 20 01 24 01 30 01"), Hex("8e 00 00 00 34 12")},
        {"identity device type", Hex("0e 03 20 01 24 01 30 02"), Hex("8e 00 00 00 0c 00")},
        {"identity product code", Hex("0e 03 20 01 24 01 30 03"), Hex("8e 00 00 00 01 00")},
        {"identity revision", Hex("0e 03 20 01 24 01 30 04"), Hex("8e 00 00 00 01 02")},
        {"identity status", Hex("0e 03 20 01 24 01 30 05"), Hex("8e 00 00 00 00 00")},
        {"identity serial", Hex("0e 03 20 01 24 01 30 06"), Hex("8e 00 00 00 78 56 34 12")},
        {"identity name", Hex("0e 03 20 01 24 01 30 07"), Cat({Hex("8e 00 00 00 0c"), kName})},
        {"identity state", Hex("0e 03 20 01 24 01 30 08"), Hex("8e 00 00 00 03")},
        {"identity all", Hex("01 02 20 01 24 01"),
         Cat({Hex("81 00 00 00 34 12 0c 00 01 00 01 02 00 00 78 56 34 12 0c"), kName})},
        {"identity class revision", Hex("0e 03 20 01 24 00 30 01"), Hex("8e 00 00 00 01 00")},
        {"assembly class max instance", Hex("0e 03 20 04 24 00 30 02"), Hex("8e 00 00 00 71 00")},
        {"assembly class instances, no instance segment", Hex("0e 02 20 04 30 03"), Hex("8e 00 00 00 04 00")},
        {"assembly 101 size", Hex("0e 03 20 04 24 65 30 04"), Hex("8e 00 00 00 16 00")},
        {"assembly 7", Hex("0e 03 20 04 24 07 30 03"), Hex("8e 00 05 00")},
        {"listen-only point is no assembly", Hex("0e 03 20 04 24 ed 30 03"), Hex("8e 00 05 00")},
        {"router object list", Hex("0e 03 20 02 24 01 30 01"),
         Hex("8e 00 00 00 07 00 01 00 02 00 04 00 06 00 37 00 f5 00 f6 00")},
        {"tcp/ip status", Hex("0e 03 20 f5 24 01 30 01"), Hex("8e 00 00 00 01 00 00 00")},
        {"tcp/ip link path", Hex("0e 03 20 f5 24 01 30 04"), Hex("8e 00 00 00 02 00 20 f6 24 01")},
        {"tcp/ip configuration", Hex("0e 03 20 f5 24 01 30 05"),
         Hex("8e 00 00 00 01 00 00 7f 00 00 00 ff 00 00 00 00 00 00 00 00 00 00 00 00 05 00 6c 6f 63 61 6c 00")},
        {"tcp/ip host name", Hex("0e 03 20 f5 24 01 30 06"),
         Cat({Hex("8e 00 00 00 07 00"), Text("adapter"), Hex("00")})},
        {"tcp/ip inactivity", Hex("0e 03 20 f5 24 01 30 0d"), Hex("8e 00 00 00 78 00")},
        {"tcp/ip attribute 7", Hex("0e 03 20 f5 24 01 30 07"), Hex("8e 00 14 00")},
        {"link speed", Hex("0e 03 20 f6 24 01 30 01"), Hex("8e 00 00 00 64 00 00 00")},
        {"link flags", Hex("0e 03 20 f6 24 01 30 02"), Hex("8e 00 00 00 0f 00 00 00")},
        {"link address", Hex("0e 03 20 f6 24 01 30 03"), Hex("8e 00 00 00 02 00 11 22 33 44")},
        {"connection manager has no instance attributes", Hex("0e 03 20 06 24 01 30 01"), Hex("8e 00 14 00")},
        {"attribute list with a failing member", Hex("03 02 20 01 24 01 03 00 01 00 07 00 63 00"),
         Cat({Hex("83 00 0a 00 03 00 01 00 00 00 34 12 07 00 00 00 0c"), kName, Hex("63 00 14 00")})},
        {"attribute list: count above the ids", Hex("03 02 20 01 24 01 02 00 01 00"), Hex("83 00 13 00")},
        {"attribute list: ids beyond the count", Hex("03 02 20 01 24 01 01 00 01 00 02 00"), Hex("83 00 15 00")},
        {"attribute list: no count", Hex("03 02 20 01 24 01"), Hex("83 00 13 00")},
    });
}

TEST_F(EipObjects, RepliesThatWouldNotFitAreRefused)
{
    // Assembly 101 is 22 bytes; the reply needs 24 + 16 + 4 + 22 bytes.
    const Bytes get101 = Hex("0e 03 20 04 24 65 30 03");
    // One byte short of the 66 needed. The value is not cut; the 4-byte error reply, which does
    // fit, takes its place.
    EXPECT_EQ(ToHex(client.Request(get101, Micros{0}, 65)), "8e 00 11 00");
    EXPECT_TRUE(device.app.events.empty());  // nothing refreshed for a reply that cannot go out
    // 26 is what remains of the 66 bytes without the encapsulation and item headers: 4 of reply
    // header and 22 of data.
    EXPECT_EQ(client.Request(get101, Micros{0}, 66).size(), 26u);

    // Attribute lists: 200 copies of the 22 bytes do not fit 4096 bytes, 100 do.
    const auto list = [](uint16_t count) {
        // Asks for attribute 3 of assembly 101 over and over, which makes the reply size easy to
        // steer: each copy adds an id, a status and 22 bytes, 26 in all.
        Bytes request = Cat({Hex("03 02 20 04 24 65"), U16(count)});
        for (uint16_t i = 0; i < count; ++i) request = Cat({request, U16(3)});
        return request;
    };
    // 200 x 26 is 5200 bytes and exceeds the limit; 100 x 26 is 2600 and does not.
    EXPECT_EQ(ToHex(client.Request(list(200))), "83 00 11 00");
    // Two copies need 40 + 4 + 2 + 2 x 26 bytes: one byte less refuses the
    // whole list, not just the member that did not fit.
    EXPECT_EQ(ToHex(client.Request(list(2), Micros{0}, 97)), "83 00 11 00");
    // 98 bytes is an exact fit, which pins the limit from the other side.
    EXPECT_EQ(client.Request(list(2), Micros{0}, 98).size(), 4u + 2 + 2 * 26);
    const Bytes fits = client.Request(list(100));
    // Fatal on failure, because the next line reads the first six bytes.
    ASSERT_EQ(fits.size(), 4u + 2 + 100 * 26);
    // Status 0, then the count 0x64 (100), so no copy was left out.
    EXPECT_EQ(ToHex(Bytes(fits.begin(), fits.begin() + 6)), "83 00 00 00 64 00");

    // Too small for even the error reply: nothing is sent.
    EXPECT_TRUE(client.Send(Encap(0x006F, client.Session(), RRData(get101)), Micros{0}, 43).empty());
}

TEST_F(EipObjects, AssemblyData)
{
    // Distinct values in each byte reveal a shifted or repeated copy that zeros would hide.
    for (std::size_t i = 0; i < device.in100.size(); ++i) device.in100[i] = static_cast<uint8_t>(0xA0 + i);
    const Bytes in100(device.in100.begin(), device.in100.end());
    EXPECT_EQ(ToHex(client.Request(Hex("0e 03 20 04 24 64 30 03"))), ToHex(Cat({Hex("8e 00 00 00"), in100})));
    // The application is told before a produced assembly is read, which gives it the chance to
    // refresh the data.
    EXPECT_TRUE(device.app.events == std::vector<std::string>{"send 100"});

    Bytes out(24);
    // Fills the data with 1 to 24, the full size of assembly 112.
    std::iota(out.begin(), out.end(), uint8_t{1});
    const Bytes set112 = Hex("10 03 20 04 24 70 30 03");
    // The data must match the assembly's size exactly: 13 for too little, 15 for too much. A
    // produced assembly cannot be written, nor can the size attribute, not even with its present
    // value 24.
    ExpectReplies(client, {
        {"one byte short", Cat({set112, Bytes(out.begin(), out.end() - 1)}), Hex("90 00 13 00")},
        {"one byte long", Cat({set112, out, Hex("00")}), Hex("90 00 15 00")},
        {"produced assembly", Cat({Hex("10 03 20 04 24 64 30 03"), in100}), Hex("90 00 0e 00")},
        {"size attribute", Hex("10 03 20 04 24 70 30 04 18 00"), Hex("90 00 0e 00")},
    });
    // None of the refused sets may have written part of its data or called the application; the
    // one event is the read above.
    EXPECT_EQ(device.out112, decltype(device.out112){});
    EXPECT_EQ(device.app.events.size(), 1u);

    EXPECT_EQ(ToHex(client.Request(Cat({set112, out}))), "90 00 00 00");
    // The data lands in the application's own buffer, and the application is then told with
    // "received 112".
    EXPECT_TRUE(std::equal(out.begin(), out.end(), device.out112.begin()));
    EXPECT_EQ(device.app.events.back(), "received 112");
    // Reading a consumed assembly asks the application for nothing.
    EXPECT_EQ(ToHex(client.Request(Hex("0e 03 20 04 24 70 30 03"))), ToHex(Cat({Hex("8e 00 00 00"), out})));
    EXPECT_EQ(device.app.events.size(), 2u);
}

TEST_F(EipObjects, IdentityReset)
{
    struct Case {
        Bytes data;
        const char* reply;
        // Empty when the request must not lead to a reset.
        std::optional<uint8_t> reset;
    };
    // A request without data means type 0. Types 0 to 2 are accepted, 3 is refused with status 20,
    // and a second byte is surplus data even after a valid type.
    const Case cases[] = {
        {{}, "85 00 00 00", 0},
        {Hex("00"), "85 00 00 00", 0},
        {Hex("01"), "85 00 00 00", 1},
        {Hex("02"), "85 00 00 00", 2},
        {Hex("03"), "85 00 20 00", std::nullopt},
        {Hex("01 00"), "85 00 15 00", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToHex(c.data));
        EXPECT_EQ(ToHex(client.Request(Cat({Hex("05 02 20 01 24 01"), c.data}))), c.reply);
        // The stack does not reset anything itself. It hands the type to the caller along with the
        // reply, so the reply can still be sent first; that is also why the connection is not to
        // be closed.
        EXPECT_EQ(client.LastStep().reset, c.reset);
        EXPECT_FALSE(client.LastStep().close);
    }
}

TEST_F(EipObjects, InactivityTimeoutAttribute)
{
    const Bytes set = Hex("10 03 20 f5 24 01 30 0d");
    struct Case {
        Bytes value;
        const char* reply;
        std::vector<uint16_t> stored;  // everything handed to the application so far
        // The time-out in force after the row, accepted or not.
        uint16_t held;
    };
    // The rows build on each other and must keep their order. Values are little-endian: 10 0e is
    // 0x0e10, or 3600. The first row leaves the default of 120, and the refused rows in the middle
    // leave 3600.
    const Case cases[] = {
        {Hex("11 0e"), "90 00 09 00", {}, 120},            // 3601
        {Hex("10 0e"), "90 00 00 00", {3600}, 3600},       // the limit
        {Hex("10 0e"), "90 00 00 00", {3600}, 3600},       // unchanged: not stored again
        {Hex("10"), "90 00 13 00", {3600}, 3600},
        {Hex("10 0e 00"), "90 00 15 00", {3600}, 3600},
        {Hex("00 00"), "90 00 00 00", {3600, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToHex(c.value));
        EXPECT_EQ(ToHex(client.Request(Cat({set, c.value}))), c.reply);
        // The list is cumulative, so a refused or unchanged value shows up as a list that did not
        // grow.
        EXPECT_EQ(device.app.stored, c.stored);
        EXPECT_EQ(device.stack->InactivityTimeout(), c.held);
    }
    // A failed store refuses the set and keeps the old value.
    device.app.storeSucceeds = false;
    // 3c 00 is 60, a valid value, so status 19 comes from the failed store alone.
    EXPECT_EQ(ToHex(client.Request(Cat({set, Hex("3c 00")}))), "90 00 19 00");
    EXPECT_EQ(device.stack->InactivityTimeout(), 0);
    // The attribute must read back the value in force, not the one that could not be stored.
    EXPECT_EQ(ToHex(client.Request(Hex("0e 03 20 f5 24 01 30 0d"))), "8e 00 00 00 00 00");
}

TEST_F(EipObjects, UnconnectedSendToThisDevice)
{
    // The reply of the embedded request as if it had been sent directly, with 81 and not d2 as its
    // service.
    const Bytes identityAll = Cat({Hex("81 00 00 00 34 12 0c 00 01 00 01 02 00 00 78 56 34 12 0c"), kName});
    // After the path come two timing bytes, the embedded length, the embedded message, a pad byte
    // if that length is odd, the route size in words, a reserved byte and the route. An embedded
    // message that is carried out answers for itself, errors included: 8e 00 05 00 is its own
    // reply. Only failures of the wrapper use d2. A route that leads elsewhere and a nested
    // Unconnected_Send both give status 01 with extra word 0x0315, followed by the size of the
    // remaining route, 1 and 0 words.
    ExpectReplies(client, {
        {"route port 1 link 0", Hex("52 02 20 06 24 01 0a f0 06 00 01 02 20 01 24 01 01 00 01 00"), identityAll},
        {"empty route", Hex("52 02 20 06 24 01 0a f0 06 00 01 02 20 01 24 01 00 00"), identityAll},
        {"odd embedded length with pad", Hex("52 02 20 06 24 01 0a f0 07 00 4b 02 20 37 24 c8 0a 00 00 00"),
         Hex("cb 00 00 00 e8 03 00 00 0a")},
        {"embedded error", Hex("52 02 20 06 24 01 0a f0 06 00 0e 02 20 01 24 09 00 00"), Hex("8e 00 05 00")},
        {"route elsewhere", Hex("52 02 20 06 24 01 0a f0 06 00 01 02 20 01 24 01 01 00 01 05"),
         Hex("d2 00 01 01 15 03 01 00")},
        {"nested", Hex("52 02 20 06 24 01 0a f0 12 00 52 02 20 06 24 01 0a f0 06 00 01 02 20 01 24 01 00 00 00 00"),
         Hex("d2 00 01 01 15 03 00 00")},
        {"embedded length past the data", Hex("52 02 20 06 24 01 0a f0 20 00 01 02 20 01 24 01 00 00"),
         Hex("d2 00 13 00")},
        {"bytes after the route", Hex("52 02 20 06 24 01 0a f0 06 00 01 02 20 01 24 01 00 00 00"),
         Hex("d2 00 15 00")},
    });
}

namespace {

// Two's complement of the 16-bit byte sum: ff and 01 add up to 0x0100, which gives 0xff00.
uint16_t Checksum(const Bytes& bytes)
{
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    // The outer mask matters when the sum is a multiple of 0x10000: the difference is then 0x10000
    // and has to become 0.
    return static_cast<uint16_t>((0x10000 - (sum & 0xFFFF)) & 0xFFFF);
}

// Incomplete on purpose: the caller appends the wanted packet size in bytes, as one byte.
const Bytes kInitiate = Hex("4b 02 20 37 24 c8");
// The caller appends the packet number.
const Bytes kTransfer = Hex("4f 02 20 37 24 c8");
// Reads the state attribute. The tests see 1 for an empty file, 2 when no upload is running, 3
// after an initiate and 5 once packets are being fetched.
const Bytes kState = Hex("0e 03 20 37 24 c8 30 01");

}  // namespace

TEST_F(EipObjects, FileAttributes)
{
    // The size e8 03 is 1000, the default file of the test device. The directory entry is the
    // instance number c8 00 followed by the same two strings that attributes 2 and 4 return.
    ExpectReplies(client, {
        {"state", kState, Hex("8e 00 00 00 02")},
        {"instance name", Hex("0e 03 20 37 24 c8 30 02"), Cat({Hex("8e 00 00 00"), StringI("EDS and Icon Files")})},
        {"file name", Hex("0e 03 20 37 24 c8 30 04"), Cat({Hex("8e 00 00 00"), StringI("EDS.gz")})},
        {"revision", Hex("0e 03 20 37 24 c8 30 05"), Hex("8e 00 00 00 01 00")},
        {"size", Hex("0e 03 20 37 24 c8 30 06"), Hex("8e 00 00 00 e8 03 00 00")},
        {"checksum", Hex("0e 03 20 37 24 c8 30 07"), Cat({Hex("8e 00 00 00"), U16(Checksum(device.eds))})},
        {"read only", Hex("0e 03 20 37 24 c8 30 0a"), Hex("8e 00 00 00 01")},
        {"encoding", Hex("0e 03 20 37 24 c8 30 0b"), Hex("8e 00 00 00 00")},
        {"directory", Hex("0e 03 20 37 24 00 30 20"),
         Cat({Hex("8e 00 00 00 c8 00"), StringI("EDS and Icon Files"), StringI("EDS.gz")})},
        {"other instance", Hex("0e 03 20 37 24 c9 30 01"), Hex("8e 00 05 00")},
        {"no download", Hex("4c 02 20 37 24 c8"), Hex("cc 00 08 00")},
    });
}

TEST_F(EipObjects, FileUploadAfterInitiate)
{
    // Order matters: the two refused initiates must leave the file free for the third. The refused
    // packet number in the last row must not end the upload, since the loop below starts it at 0.
    ExpectReplies(client, {
        {"zero transfer size", Cat({kInitiate, Hex("00")}), Hex("cb 00 20 01 08 00")},
        {"no size", kInitiate, Hex("cb 00 13 00")},
        {"transfer size 100", Cat({kInitiate, Hex("64")}), Hex("cb 00 00 00 e8 03 00 00 64")},
        {"state: initiated", kState, Hex("8e 00 00 00 03")},
        {"first number not 0", Cat({kTransfer, Hex("01")}), Hex("cf 00 20 01 06 00")},
    });

    Bytes file;
    Bytes previous;
    // 1000 bytes in packets of 100 make exactly ten, so the last one is full and no empty packet
    // follows it.
    for (uint8_t n = 0; n < 10; ++n) {
        SCOPED_TRACE(int(n));
        const Bytes reply = client.Request(Cat({kTransfer, Bytes{n}}));
        ASSERT_GE(reply.size(), 6u);
        EXPECT_EQ(ToHex(Bytes(reply.begin(), reply.begin() + 5)), ToHex(Cat({Hex("cf 00 00 00"), Bytes{n}})));
        // 0 marks the first packet, 1 a middle one and 2 the last.
        const uint8_t type = n == 0 ? 0 : (n == 9 ? 2 : 1);
        EXPECT_EQ(reply[5], type);
        // Four bytes of reply header, the number and the type come before the data; the checksum
        // follows the data of the last packet only.
        ASSERT_EQ(reply.size(), 6u + 100 + (type == 2 ? 2 : 0));
        file.insert(file.end(), reply.begin() + 6, reply.begin() + 106);
        if (type == 2) {
            // File bytes plus checksum sum to 0 modulo 2^16.
            const uint16_t checksum = ReadU16(reply, 106);
            uint32_t sum = checksum;
            for (uint8_t b : file) sum += b;
            EXPECT_EQ(sum & 0xFFFF, 0u);
        }
        // Done in the middle of the upload, so the packets after it show that neither the repeat
        // nor the two refusals moved the position.
        if (n == 3) {
            // A repeated number re-sends that packet; a skipped one is refused.
            EXPECT_EQ(ToHex(client.Request(Cat({kTransfer, Bytes{n}}))), ToHex(reply));
            EXPECT_EQ(ToHex(client.Request(Cat({kTransfer, Bytes{5}}))), "cf 00 20 01 06 00");
            // A second initiate is refused while packets are being fetched, even from the
            // connection that owns the upload.
            EXPECT_EQ(ToHex(client.Request(Cat({kInitiate, Hex("64")}))), "cb 00 0c 01 05 00");
            EXPECT_EQ(ToHex(client.Request(kState)), "8e 00 00 00 05");
        }
        // After the loop this holds the final packet, needed for the repeat below.
        previous = reply;
    }
    EXPECT_EQ(file, device.eds);
    // Sending the last packet ends the upload without a further request from the client.
    EXPECT_EQ(ToHex(client.Request(kState)), "8e 00 00 00 02");
    // The final packet can still be asked for again.
    EXPECT_EQ(ToHex(client.Request(Cat({kTransfer, Hex("09")}))), ToHex(previous));
}

TEST_F(EipObjects, FileUploadWithoutInitiate)
{
    // st-ethernet-ip's getFileData: numbered packets of 240 bytes, no state.
    Client other(*device.stack);
    other.Register();
    // Leaves an upload with another packet size open on the first connection, to show that the two
    // do not mix.
    ASSERT_EQ(ToHex(client.Request(Cat({kInitiate, Hex("64")}))), "cb 00 00 00 e8 03 00 00 64");
    Bytes file;
    // Four packets of 240 bytes cover 960, and the fifth brings the other 40 and the checksum.
    for (uint8_t n = 0; n < 5; ++n) {
        SCOPED_TRACE(int(n));
        const Bytes reply = other.Request(Cat({kTransfer, Bytes{n}}));
        ASSERT_GE(reply.size(), 6u);
        EXPECT_EQ(reply[4], n);
        EXPECT_EQ(reply[5], n == 0 ? 0 : (n == 4 ? 2 : 1));
        const std::size_t length = n == 4 ? 1000 - 4 * 240 : 240;
        ASSERT_EQ(reply.size(), 6 + length + (n == 4 ? 2 : 0));
        file.insert(file.end(), reply.begin() + 6, reply.begin() + 6 + static_cast<std::ptrdiff_t>(length));
        if (n == 4) {
            EXPECT_EQ(ReadU16(reply, 6 + length), Checksum(device.eds));
        }
    }
    EXPECT_EQ(file, device.eds);
    // Number 5 would start at byte 1200, past the end of the file.
    EXPECT_EQ(ToHex(other.Request(Cat({kTransfer, Hex("05")}))), "cf 00 20 01 06 00");
    // The initiated upload of the first connection was not disturbed.
    const Bytes first = client.Request(Cat({kTransfer, Hex("00")}));
    // 6 + 100 bytes: the first connection still gets the size it asked for, not 240, and starts at
    // its own first packet.
    ASSERT_EQ(first.size(), 106u);
    EXPECT_EQ(first[5], 0);
    // Its owner going away ends it.
    device.stack->TcpClosed(client.Id());
    // The state returns to 2 at once on the close, without waiting for the transfer time-out, so
    // the file is free for others.
    EXPECT_EQ(ToHex(other.Request(kState)), "8e 00 00 00 02");
}

TEST(EipFileObject, WholeFileInOnePacketAndTimeout)
{
    Device device(200);
    Client client(*device.stack);
    client.Register();
    // A packet size of 255 is larger than the 200-byte file, so one packet carries all of it.
    ASSERT_EQ(ToHex(client.Request(Cat({kInitiate, Hex("ff")}))), "cb 00 00 00 c8 00 00 00 ff");
    const Bytes reply = client.Request(Cat({kTransfer, Hex("00")}));
    // Type 4 stands for a packet that is first and last at once; the checksum follows its data
    // directly.
    EXPECT_EQ(ToHex(reply), ToHex(Cat({Hex("cf 00 00 00 00 04"), device.eds, U16(Checksum(device.eds))})));

    // An upload left idle for longer than the transfer time-out is dropped.
    ASSERT_EQ(ToHex(client.Request(Cat({kInitiate, Hex("10")}), std::chrono::seconds(1))),
              "cb 00 00 00 c8 00 00 00 10");
    // The initiate came at 1 s, so 11 s is exactly ten seconds later and still within the limit.
    EXPECT_EQ(ToHex(client.Request(kState, std::chrono::seconds(11))), "8e 00 00 00 03");
    // One microsecond more ends the upload. The state request just before did not extend it, so
    // polling the state does not keep an upload alive.
    EXPECT_EQ(ToHex(client.Request(kState, std::chrono::seconds(11) + Micros{1})), "8e 00 00 00 02");
}

// With no file there is nothing to start: initiate and transfer are both refused with status 0c
// and no extra word, unlike the 0c for an upload in progress.
TEST(EipFileObject, EmptyFile)
{
    Device device(0);
    Client client(*device.stack);
    client.Register();
    ExpectReplies(client, {
        {"state", kState, Hex("8e 00 00 00 01")},
        {"initiate", Cat({kInitiate, Hex("64")}), Hex("cb 00 0c 00")},
        {"transfer", Cat({kTransfer, Hex("00")}), Hex("cf 00 0c 00")},
    });
}
