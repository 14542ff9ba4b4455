// The request cycle (client interface + Process) over a memory stream, with
// a register map stand-in that records what it was asked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/ModbusClientInterface.h"
#include "modbus/ModbusProcess.h"
#include "tests/modbus/MemoryStream.h"
#include "tests/modbus/ModbusTestUtil.h"

using Modbus::ModbusClientInterface;
using Modbus::Process;

namespace {

// Returns the preset result from every call and keeps the arguments of the latest one. The call
// count tells a request refused by the handler's own checks (0) from one passed on to the map.
// Reads leave written alone, so it still holds the data of the last write.
class RecordingMap : public ModbusApplicationInterface {
public:
    // With a value other than kOk the read calls leave the caller's buffer untouched.
    unsigned result = kOk;
    int calls = 0;
    std::string op;
    uint16_t start = 0, count = 0;
    Bytes written;

    unsigned GetHoldingRegisters(uint16_t s, uint16_t c, uint8_t* d) override { return Registers("GetHolding", s, c, d); }
    unsigned GetInputRegisters(uint16_t s, uint16_t c, uint8_t* d) override { return Registers("GetInput", s, c, d); }
    unsigned SetHoldingRegisters(uint16_t s, uint16_t c, uint8_t* d) override { return Write("SetHolding", s, c, d, 2u * c); }
    unsigned GetCoils(uint16_t s, uint16_t c, uint8_t* d) override { return Flags("GetCoils", s, c, d); }
    unsigned GetInputDisc(uint16_t s, uint16_t c, uint8_t* d) override { return Flags("GetInputDisc", s, c, d); }
    // Coils are packed eight to a byte, rounded up: 9 coils take (9 + 7) / 8 = 2 bytes.
    unsigned SetCoils(uint16_t s, uint16_t c, uint8_t* d) override { return Write("SetCoils", s, c, d, (c + 7u) / 8u); }

private:
    void Record(const char* name, uint16_t s, uint16_t c)
    {
        ++calls;
        op = name;
        start = s;
        count = c;
    }
    // Registers read as 0xA000 + i.
    unsigned Registers(const char* name, uint16_t s, uint16_t c, uint8_t* d)
    {
        Record(name, s, c);
        if (result == kOk)
            for (unsigned i = 0; i < c; ++i) {
                d[2 * i] = 0xA0;
                d[2 * i + 1] = static_cast<uint8_t>(i);
            }
        return result;
    }
    // Every requested flag reads as on; the bits beyond count are the handler's.
    unsigned Flags(const char* name, uint16_t s, uint16_t c, uint8_t* d)
    {
        Record(name, s, c);
        // The bits are ORed in, so the buffer has to be zero beforehand. Ten flags give 0xFF and
        // 0x03 only on cleared bytes; anything left in bits 2 to 7 of the second would show in the
        // reply.
        if (result == kOk)
            for (unsigned i = 0; i < c; ++i) d[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        return result;
    }
    unsigned Write(const char* name, uint16_t s, uint16_t c, uint8_t* d, std::size_t bytes)
    {
        Record(name, s, c);
        // Copied whatever the result, so a refused write can be inspected as well. d has to point
        // to at least that many bytes.
        written.assign(d, d + bytes);
        return result;
    }
};

// The order of the members matters: client is given the address of stream, and process those of
// client and map, so each has to be built before its user and destroyed after it. A copied
// Connection would still point into the old one.
struct Connection {
    MemoryStream stream;
    ModbusClientInterface client{&stream};
    RecordingMap map;
    Process process{&client, &map};

    // Runs until the stream has nothing left to give, at most a few cycles.
    void RunAll()
    {
        // Once the queue is empty, Receive returns 0 as if the peer had closed, which normally
        // ends the loop. The limit of 16 keeps a cycle that never disconnects from hanging the
        // test.
        for (int i = 0; i < 16 && process.GetState() != Process::Disconnected; ++i) process.Run();
    }
};

// The two bytes differ, so a reply with them swapped would not match.
constexpr uint16_t kTid = 0x1234;

}  // namespace

// Each handler's checks, its map call and the exact reply.
TEST(ModbusRequest, HandlersCheckCallTheMapAndReply)
{
    struct Case {
        const char* what;
        Bytes request;
        unsigned mapResult;
        const char* expectOp;  // nullptr: the map must not be called
        Bytes reply;
    };
    // Reads may ask for 1 to 125 registers or up to 2000 flags, while both multiple writes refuse
    // 124. A bad count, value or length gives exception 3. From the map, 2 and 4 pass through
    // unchanged and another code, here 9, becomes 4. In the row with 124 coils the byte count 16
    // is right, 124 / 8 rounded up, so the count alone is refused.
    const Case cases[] = {
        {"read holding", Frame(kTid, 3, Words({1, 2})), 0, "GetHolding", Frame(kTid, 3, {4, 0xA0, 0, 0xA0, 1})},
        {"read holding count 0", Frame(kTid, 3, Words({0, 0})), 0, nullptr, ExceptionReply(kTid, 3, 3)},
        {"read holding count 126", Frame(kTid, 3, Words({0, 126})), 0, nullptr, ExceptionReply(kTid, 3, 3)},
        {"read holding count 125, map refuses range", Frame(kTid, 3, Words({0, 125})), 2, "GetHolding",
         ExceptionReply(kTid, 3, 2)},
        {"read input, map fails", Frame(kTid, 4, Words({0, 1})), 4, "GetInput", ExceptionReply(kTid, 4, 4)},
        {"read input, map gives another code", Frame(kTid, 4, Words({0, 1})), 9, "GetInput",
         ExceptionReply(kTid, 4, 4)},
        {"read coils count 10", Frame(kTid, 1, Words({0, 10})), 0, "GetCoils", Frame(kTid, 1, {2, 0xFF, 0x03})},
        {"read coils count 2000", Frame(kTid, 1, Words({0, 2000})), 2, "GetCoils", ExceptionReply(kTid, 1, 2)},
        {"read coils count 2001", Frame(kTid, 1, Words({0, 2001})), 0, nullptr, ExceptionReply(kTid, 1, 3)},
        {"read discrete inputs", Frame(kTid, 2, Words({3000, 3})), 0, "GetInputDisc", Frame(kTid, 2, {1, 0x07})},
        {"write coil on", Frame(kTid, 5, Words({3002, 0xFF00})), 0, "SetCoils", Frame(kTid, 5, Words({3002, 0xFF00}))},
        {"write coil off", Frame(kTid, 5, Words({1, 0x0000})), 0, "SetCoils", Frame(kTid, 5, Words({1, 0x0000}))},
        {"write coil 0x00FF", Frame(kTid, 5, Words({1, 0x00FF})), 0, nullptr, ExceptionReply(kTid, 5, 3)},
        {"write register", Frame(kTid, 6, Words({4, 3})), 0, "SetHolding", Frame(kTid, 6, Words({4, 3}))},
        {"write register, map refuses range", Frame(kTid, 6, Words({5, 3})), 2, "SetHolding",
         ExceptionReply(kTid, 6, 2)},
        {"write coils 6 in 1 byte", Frame(kTid, 15, Concat(Words({0, 6}), {1, 0x2A})), 0, "SetCoils",
         Frame(kTid, 15, Words({0, 6}))},
        {"write coils 9 in 2 bytes", Frame(kTid, 15, Concat(Words({0, 9}), {2, 0xFF, 0x01})), 2, "SetCoils",
         ExceptionReply(kTid, 15, 2)},
        {"write coils byte count 0", Frame(kTid, 15, Concat(Words({0, 6}), {0})), 0, nullptr,
         ExceptionReply(kTid, 15, 3)},
        {"write coils count 124", Frame(kTid, 15, Concat(Concat(Words({0, 124}), {16}), Bytes(16, 0))), 0, nullptr,
         ExceptionReply(kTid, 15, 3)},
        {"write registers", Frame(kTid, 16, Concat(Words({500, 2}), Concat({4}, Words({7, 8})))), 0, "SetHolding",
         Frame(kTid, 16, Words({500, 2}))},
        {"write registers count 2, byte count 3", Frame(kTid, 16, Concat(Words({500, 2}), {3, 0, 7, 0})), 0,
         nullptr, ExceptionReply(kTid, 16, 3)},
        {"write registers count 124", Frame(kTid, 16, Concat(Concat(Words({0, 124}), {248}), Bytes(240, 0))), 0,
         nullptr, ExceptionReply(kTid, 16, 3)},
        // The MBAP length must cover every field and every data byte the map would read.
        {"read holding, length covers only the address", Frame(kTid, 3, Words({1}), 4), 0, nullptr,
         ExceptionReply(kTid, 3, 3)},
        {"write coil, length one short", Frame(kTid, 5, Concat(Words({1}), {0xFF}), 5), 0, nullptr,
         ExceptionReply(kTid, 5, 3)},
        {"write registers, data beyond the length", Frame(kTid, 16, Concat(Words({500, 2}), {4, 0, 7})), 0,
         nullptr, ExceptionReply(kTid, 16, 3)},
        {"write coils, byte count beyond the length", Frame(kTid, 15, Concat(Words({0, 9}), {2, 0xFF})), 0,
         nullptr, ExceptionReply(kTid, 15, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection;
        connection.map.result = c.mapResult;
        connection.stream.Arrive(c.request);
        // One Run is one whole cycle: the request is received, checked, passed to the map if it
        // holds up, and answered.
        connection.process.Run();
        EXPECT_EQ(connection.stream.sent, c.reply);
        if (c.expectOp) {
            EXPECT_EQ(connection.map.calls, 1);
            EXPECT_EQ(connection.map.op, c.expectOp);
        } else {
            EXPECT_EQ(connection.map.calls, 0);
        }
    }
}

TEST(ModbusRequest, MapGetsTheRequestFields)
{
    // The two frames carry different function codes and start addresses, so fields left over from
    // the first would show after the second Run.
    Connection connection;
    connection.stream.Arrive(Frame(kTid, 16, Concat(Words({501, 3}), Concat({6}, Words({0x0102, 0x0304, 0x0506})))));
    connection.stream.Arrive(Frame(kTid + 1, 5, Words({3001, 0xFF00})));
    connection.process.Run();
    EXPECT_EQ(connection.map.start, 501);
    EXPECT_EQ(connection.map.count, 3);
    EXPECT_EQ(connection.map.written, (Bytes{1, 2, 3, 4, 5, 6}));
    connection.process.Run();
    EXPECT_EQ(connection.map.start, 3001);
    // Function 5 has no count field; the handler asks the map for one coil.
    EXPECT_EQ(connection.map.count, 1);
    EXPECT_EQ(connection.map.written, Bytes{0xFF});  // bit 0 of byte 10 carries the coil
}

// A request that arrives in pieces is completed before it is checked; two
// requests in one segment are served one after the other.
TEST(ModbusRequest, SplitAndCoalescedSegments)
{
    // The 17 bytes of the write are cut at 3, 8 and 11: inside the MBAP header, right after the
    // function code and between the two bytes of the register count. Its last 6 bytes share a
    // segment with the read.
    const Bytes write = Frame(kTid, 16, Concat(Words({500, 2}), Concat({4}, Words({0x1111, 0x2222}))));
    const Bytes read = Frame(kTid + 1, 3, Words({0, 5}));
    Connection connection;
    connection.stream.Arrive(Bytes(write.begin(), write.begin() + 3));
    connection.stream.Arrive(Bytes(write.begin() + 3, write.begin() + 8));
    connection.stream.Arrive(Bytes(write.begin() + 8, write.begin() + 11));
    connection.stream.Arrive(Concat(Bytes(write.begin() + 11, write.end()), read));
    // A single Run has to gather four segments and stop at the frame's end; taking more would
    // swallow the start of the read.
    connection.process.Run();
    EXPECT_EQ(connection.map.written, (Bytes{0x11, 0x11, 0x22, 0x22}));
    EXPECT_EQ(connection.stream.sent, Frame(kTid, 16, Words({500, 2})));
    // sent grows over the cycles, so it is emptied to see the second reply alone.
    connection.stream.sent.clear();
    connection.process.Run();
    EXPECT_EQ(connection.map.op, "GetHolding");
    EXPECT_EQ(connection.map.count, 5);
    // Eight bytes of head, one byte count and 5 registers of 2 bytes.
    EXPECT_EQ(connection.stream.sent.size(), 9u + 10u);
}

// A peer that closes part-way through a frame is a disconnect: nothing is
// applied and nothing is answered.
TEST(ModbusRequest, PeerClosingMidFrameDisconnects)
{
    // One supported and one unsupported function, both 12 bytes long, so the last cut is at 11,
    // one byte short. Function 7 shows that even an exception reply waits for the whole frame.
    const Bytes frames[] = {Frame(kTid, 6, Words({4, 3})), Frame(kTid, 7, Words({4, 3}))};
    for (const Bytes& frame : frames)
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{8}, std::size_t{10}, frame.size() - 1}) {
        SCOPED_TRACE("function " + std::to_string(frame[7]) + ", cut at " + std::to_string(cut));
        Connection connection;
        // With cut 0 nothing is queued and the very first Receive reports the close.
        if (cut > 0) connection.stream.Arrive(Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
        testing::internal::CaptureStdout();
        connection.RunAll();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(connection.process.GetState(), Process::Disconnected);
        EXPECT_FALSE(connection.client.IsConnected());
        EXPECT_EQ(connection.map.calls, 0);
        EXPECT_TRUE(connection.stream.sent.empty());
        // Before the head is complete the interface is still waiting in Idle.
        EXPECT_EQ(out, cut < 8 ? "Automation: ModbusClientInterface state Idle - Client Disconnected.\n" : "");
    }
}

// Every frame is taken whole, as long as its MBAP length says, before the
// next one is parsed: whatever its function code, however it is split, and
// whatever else shares its segment. A length that cannot end a frame (below
// 2 or above 255) is answered and the connection closed, as nothing after it
// can be framed.
TEST(ModbusRequest, EveryFrameIsTakenWholeBeforeTheNext)
{
    struct Segment {
        Bytes bytes;
        bool late = false;  // still in flight when what has arrived is read
    };
    struct Case {
        const char* what;
        std::vector<Segment> segments;
        Bytes replies;
        bool closed;  // the server closed with the rest unread
    };
    const Bytes unsupported = Frame(kTid, 7, Words({0, 1}));
    const Bytes write = Frame(kTid + 1, 6, Words({4, 3}));  // its reply repeats it
    const Bytes read = Frame(kTid + 2, 3, Words({0, 1}));
    const Bytes readReply = Frame(kTid + 2, 3, {2, 0xA0, 0});
    // A head is 8 bytes: the 7 of the MBAP header and the function code.
    const auto head = [](const Bytes& frame) { return Bytes(frame.begin(), frame.begin() + 8); };
    const auto from = [](const Bytes& frame, long pos) { return Bytes(frame.begin() + pos, frame.end()); };
    // The request that follows proves the framing: if too few bytes were taken, the rest would be
    // read as its head, and if the input were flushed instead, a request in the same segment would
    // go unanswered. The length counts from the unit id, so 2 covers just that and the code, and 2
    // + 4 + 249 = 255 is the longest still served. In the closing rows a late read is queued to
    // show that nothing after a bad length is served.
    const Case cases[] = {
        {"unsupported 7 split after its head, then a request",
         {{head(unsupported)}, {Concat(from(unsupported, 8), write), true}},
         Concat(ExceptionReply(kTid, 7, 1), write), false},
        {"unsupported 7 split inside its data, then a request",
         {{Bytes(unsupported.begin(), unsupported.begin() + 10)}, {Concat(from(unsupported, 10), write), true}},
         Concat(ExceptionReply(kTid, 7, 1), write), false},
        {"unsupported 7 and a request in one segment", {{Concat(unsupported, read)}},
         Concat(ExceptionReply(kTid, 7, 1), readReply), false},
        {"a request, unsupported 7, a request in one segment", {{Concat(Concat(read, unsupported), write)}},
         Concat(Concat(readReply, ExceptionReply(kTid, 7, 1)), write), false},
        {"unsupported with length 2, then a request", {{Concat(Frame(kTid, 0x41, {}, 2), write)}},
         Concat(ExceptionReply(kTid, 0x41, 1), write), false},
        {"read with length 2, then a request", {{Concat(Frame(kTid, 3, {}, 2), write)}},
         Concat(ExceptionReply(kTid, 3, 3), write), false},
        // A length beyond what the function needs: the frame is still taken
        // whole, and the reply's length is that of the reply.
        {"write register with length 255, then a request",
         {{Concat(Frame(kTid, 6, Concat(Words({4, 3}), Bytes(249, 0xEE))), read)}},
         Concat(Frame(kTid, 6, Words({4, 3})), readReply), false},
        {"write coil with length 255, then a request",
         {{Concat(Frame(kTid, 5, Concat(Words({1, 0xFF00}), Bytes(249, 0xEE))), read)}},
         Concat(Frame(kTid, 5, Words({1, 0xFF00})), readReply), false},
        {"read with bytes beyond its count, then a request",
         {{Concat(Frame(kTid + 2, 3, Concat(Words({0, 1}), Bytes(10, 0xEE))), write)}},
         Concat(readReply, write), false},
        {"write registers with bytes beyond the data, then a request",
         {{Concat(Frame(kTid, 16, Concat(Words({500, 1}), {2, 0, 7, 0xEE})), read)}},
         Concat(Frame(kTid, 16, Words({500, 1})), readReply), false},
        {"length 0xFFFF", {{Frame(kTid, 3, Words({0, 1}), 0xFFFF)}, {read, true}}, ExceptionReply(kTid, 3, 3),
         true},
        {"length 256", {{Frame(kTid, 16, Bytes(254, 0), 256)}, {read, true}}, ExceptionReply(kTid, 16, 3), true},
        {"unsupported 0x2B, length 300", {{Frame(kTid, 0x2B, Bytes(298, 0), 300)}, {read, true}},
         ExceptionReply(kTid, 0x2B, 1), true},
        {"length 1: the frame would end before its code", {{Frame(kTid, 3, {}, 1)}, {read, true}},
         ExceptionReply(kTid, 3, 3), true},
        {"unsupported, length 0", {{Frame(kTid, 7, {}, 0)}, {read, true}}, ExceptionReply(kTid, 7, 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection;
        for (const Segment& segment : c.segments) {
            // Late segments outlive a Flush, as bytes do that reach the socket after it.
            if (segment.late) connection.stream.ArriveLater(segment.bytes);
            else connection.stream.Arrive(segment.bytes);
        }
        connection.RunAll();
        EXPECT_EQ(connection.stream.sent, c.replies);
        // Bytes left over tell who ended the connection. The peer closes only when the queue is
        // empty, so its close leaves nothing, while a server that closes on a bad length leaves
        // the 12 bytes of the late read.
        EXPECT_EQ(connection.stream.Pending() != 0, c.closed);
    }
}

TEST(ModbusRequest, FailedSendClosesTheStream)
{
    Connection connection;
    // The request itself is valid, so only the reply can fail; Send gives -1 with EPIPE.
    connection.stream.failSends = true;
    connection.stream.Arrive(Frame(kTid, 3, Words({0, 1})));
    testing::internal::CaptureStdout();
    connection.process.Run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Automation: MB Server Process::Run - Send Response Failed - closing stream.\n");
    EXPECT_EQ(connection.stream.closeCalls, 1);
    // The stream is closed by now and its Receive returns -1; the state is looked at after this
    // further cycle.
    connection.process.Run();
    EXPECT_EQ(connection.process.GetState(), Process::Disconnected);
}
