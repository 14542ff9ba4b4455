// CRC, packets and the receive side of the packet framer.

#include <gtest/gtest.h>

#include <random>

#include "boardlink/PacketFraming.h"
#include "tests/boardlink/CarrierTestSupport.h"

using namespace carriertest;

namespace {

// ---- CRC ---------------------------------------------------------------

TEST(CalcCrc16, KnownX25ValuesComeBackByteSwapped)
{
    struct Row {
        const char* name;
        Bytes data;
        uint16_t x25;  // the CRC-16/X-25 value; CalcCrc16 returns it swapped
    };
    const Row rows[] = {
        {"empty", {}, 0x0000},
        {"abc", {'a', 'b', 'c'}, 0x9E25},
        {"catalogue check 123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x906E},
        {"A", {'A'}, 0xA3F5},
        {"Ack header", {0x0A, 0x01, 0x00, 0x00}, 0x7AAC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Swapping the two bytes turns the table's 0x9E25 for "abc" into 0x259E, the value
        // expected from the call.
        const uint16_t swapped = static_cast<uint16_t>((row.x25 << 8) | (row.x25 >> 8));
        EXPECT_EQ(CalcCrc16(row.data.data(), row.data.size()), swapped);
    }
    // A null pointer with a length of 5 must give 0, the same result as empty input, instead of
    // being read.
    EXPECT_EQ(CalcCrc16(nullptr, 5), 0);
}

// X-25 property: running the CRC over data followed by its own CRC (low
// byte first in X-25 terms) always gives 0x0F47. Independent of any table.
TEST(CalcCrc16, DataFollowedByItsCrcGivesTheX25Residue)
{
    // The fixed seed produces the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::size_t length : {1u, 2u, 17u, 255u, 1016u}) {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const uint16_t crc = CalcCrc16(data.data(), data.size());
        // The frame's byte order: the swapped value stored little-endian,
        // i.e. the X-25 value most significant byte first.
        data.push_back(static_cast<uint8_t>(crc >> 8));
        // For "abc" the call would return 0x259E, so 0x25 goes in before 0x9E. That puts the low
        // byte of the X-25 value first, which the residue depends on.
        data.push_back(static_cast<uint8_t>(crc & 0xFF));
        // 0x470F is the residue 0x0F47 with its bytes swapped, because CalcCrc16 swaps this result
        // as well.
        EXPECT_EQ(CalcCrc16(data.data(), data.size()), 0x470F);
    }
}

// ---- Packet ------------------------------------------------------------

TEST(Packet, GrowStopsAtTheBufferAndResetClears)
{
    Packet packet;
    EXPECT_EQ(packet.Length(), 0u);
    ASSERT_TRUE(packet.Grow(1000));
    // 1000 + 25 is one more than the 1024-byte buffer. The refused call must leave the length at
    // 1000 instead of growing part of the way; the 24 bytes tried next fit exactly.
    EXPECT_FALSE(packet.Grow(25));
    EXPECT_EQ(packet.Length(), 1000u);
    ASSERT_TRUE(packet.Grow(24));
    EXPECT_EQ(packet.Length(), 1024u);
    EXPECT_EQ(packet.At(1024), nullptr);
    *packet.At(3) = 0x55;

    packet.Reset(true);
    EXPECT_EQ(packet.Length(), 0u);
    // Reading Data() beyond the length, which is now 0, shows that Reset(true) drops the length
    // but keeps the bytes. Reset(false) zeroes them too.
    EXPECT_EQ(packet.Data()[3], 0x55);
    packet.Reset(false);
    EXPECT_EQ(packet.Data()[3], 0x00);
}

TEST(Packet, PayloadNeedsTheWholeFrame)
{
    Packet packet;
    const Bytes frame = Encode(40, {'a', 'b', 'c'});
    // The frame has 6 header bytes, 3 payload bytes and 2 CRC bytes. Claiming 10 of the 11 makes
    // the header complete while the payload CRC is not, and Payload() must then be empty.
    ASSERT_TRUE(packet.Grow(frame.size() - 1));
    std::copy(frame.begin(), frame.end() - 1, packet.Data());
    EXPECT_TRUE(packet.Payload().empty()) << "one CRC byte short";
    ASSERT_TRUE(packet.Grow(1));
    packet.Data()[frame.size() - 1] = frame.back();
    EXPECT_EQ(Bytes(packet.Payload().begin(), packet.Payload().end()), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(packet.Command(), 40);
}

// ---- PacketFramer ------------------------------------------------------

class FramerTest : public ::testing::Test {
protected:
    // The pool starts empty and is stocked by freeing packets into it. It hands out pointers into
    // the packets array, so the array has to outlive it.
    FramerTest()
    {
        for (Packet& p : packets) pool.Free(&p);
    }

    // One receive pass; a complete packet is decoded and returned to the pool.
    uint32_t Pass(Frame* frame = nullptr)
    {
        Packet* out = nullptr;
        const uint32_t result = framer.Receive(out);
        if (result == PacketFramer::kPacketComplete) {
            EXPECT_NE(out, nullptr);
            // EXPECT_NE does not stop the function, so this return keeps a null packet from being
            // dereferenced below.
            if (out == nullptr) return result;
            const Bytes bytes(out->Data(), out->Data() + out->Length());
            if (frame) *frame = DecodeWritten(bytes);
            // The bytes were copied out first, since the pool may hand this packet out again.
            // Without the Free, six complete frames would drain the pool.
            pool.Free(out);
        }
        return result;
    }

    std::array<Packet, 6> packets;
    PacketPool pool;
    MemorySerial serial;
    // Declared last and therefore destroyed first: the framer's destructor gives its unfinished
    // packet back, which needs the pool and the packets still alive.
    PacketFramer framer{serial, pool, 0x0A};
};

// Flips one bit in the second CRC byte of the six-byte header. The header fields stay as they
// were, so the CRC comparison is what has to fail.
Bytes WithBadHeaderCrc(Bytes frame)
{
    frame[5] ^= 0x01;
    return frame;
}
// Needs a frame with a payload, whose last byte is the high byte of the payload CRC. Flipping 0x80
// there changes the received CRC by 0x8000.
Bytes WithBadPayloadCrc(Bytes frame)
{
    frame.back() ^= 0x80;
    return frame;
}
// Gives n repeatable bytes without a sync byte, so the framer finds no place in them to start a
// header. At i = 21 the formula gives 778, whose low byte is 0x0A, and that value is skipped. The
// loop counts stored bytes, so a skip does not shorten the result.
Bytes Noise(std::size_t n)
{
    Bytes out;
    for (std::size_t i = 0; out.size() < n; ++i)
        if (uint8_t b = static_cast<uint8_t>(i * 37 + 1); b != 0x0A) out.push_back(b);
    return out;
}

// Each step queues its bytes, then runs one pass.
struct Step {
    Bytes bytes;
    // As the rows use it: 0 needs more bytes, 1 is a bad header CRC, 2 a bad payload CRC, 3 a
    // refused length and 4 a complete packet.
    uint32_t result;
    Frame frame{};  // checked when result is 4
};

TEST_F(FramerTest, StreamCases)
{
    const Frame ack{1, {}};
    const Frame heartbeat{9, {8, 0, 1, 0, 0, 0}};
    const Bytes ackBytes = AckFrame();
    Bytes big(1016);
    // The values wrap at 256, so 0x0A turns up at offsets 10, 266, 522 and 778. The framer must
    // take the payload by its length and not restart at those bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);  // sync bytes inside too

    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    // The length limit follows from the packet buffer: 6 + 1016 + 2 is exactly 1024, and a length
    // of 1017 would need 1025. The 1019 noise bytes stand for that refused payload of 1017 and its
    // 2 CRC bytes. A step with empty bytes queues nothing, so its result has to come from what an
    // earlier pass left over.
    const std::vector<Row> rows = {
        {"header only, length 0", {{AckFrame(), 4, ack}}},
        {"heartbeat with payload", {{Heartbeat(8, 1), 4, heartbeat}}},
        {"bytes before the first sync are dropped", {{Join({{0x00, 0xFF, 0x55}, AckFrame()}), 4, ack}}},
        {"bad header CRC, then a good frame",
         {{WithBadHeaderCrc(AckFrame()), 1}, {Heartbeat(8, 1), 4, heartbeat}}},
        // The error ends the pass, so that it is answered first; the next
        // pass takes the frame from what was read already.
        {"bad header CRC and a good frame in one read",
         {{Join({WithBadHeaderCrc(Heartbeat(8, 1)), AckFrame()}), 1}, {{}, 4, ack}}},
        {"bad payload CRC and a good frame in one read",
         {{Join({WithBadPayloadCrc(Heartbeat(8, 1)), AckFrame()}), 2}, {{}, 4, ack}}},
        {"bad payload CRC, then a good frame",
         {{WithBadPayloadCrc(Heartbeat(8, 1)), 2}, {AckFrame(), 4, ack}}},
        {"length 1016 accepted", {{Encode(40, big), 4, Frame{40, big}}}},
        {"length 1017 refused, its payload is noise",
         {{Encode(40, {}, 1017), 3}, {Noise(1019), 0}, {AckFrame(), 4, ack}}},
        {"length 0xFFFF refused", {{Encode(40, {}, 0xFFFF), 3}, {Heartbeat(8, 1), 4, heartbeat}}},
        {"garbage between frames",
         {{Join({AckFrame(), Noise(40), Heartbeat(8, 1)}), 4, ack}, {{}, 4, heartbeat}}},
        {"stray byte after a frame", {{Join({AckFrame(), {0x55}}), 4, ack}, {{}, 0}, {Heartbeat(8, 1), 4, heartbeat}}},
        // A stray sync byte starts a header that swallows the next frame's
        // start; the framer is back in step for the frame after it.
        {"stray sync byte after a frame",
         {{Join({AckFrame(), {0x0A}}), 4, ack}, {Heartbeat(8, 1), 1}, {AckFrame(), 4, ack}}},
        {"truncated frame, then the rest",
         {{Bytes(ackBytes.begin(), ackBytes.begin() + 3), 0}, {Bytes(ackBytes.begin() + 3, ackBytes.end()), 4, ack}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemorySerial port;
        // A new port and framer for each row keep leftover bytes from reaching the next row. The
        // pool is shared, so a packet lost in one row shows up in the count after the loop.
        PacketFramer rowFramer(port, pool, 0x0A);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = row.steps[i];
            port.Queue(step.bytes);
            Packet* out = nullptr;
            const uint32_t result = rowFramer.Receive(out);
            EXPECT_EQ(result, step.result);
            if (result == PacketFramer::kPacketComplete && out != nullptr) {
                EXPECT_EQ(DecodeWritten(Bytes(out->Data(), out->Data() + out->Length())), step.frame);
                pool.Free(out);
            } else {
                EXPECT_EQ(out, nullptr);
            }
        }
        EXPECT_EQ(port.Unread(), 0u);
    }
    EXPECT_EQ(pool.Available(), 6u) << "every framer gave its packet back";
}

TEST_F(FramerTest, OneByteAtATime)
{
    const Bytes frame = Heartbeat(7, 2);
    // Runs one pass for each byte but the last. The framer has to keep its partial header and
    // payload between passes, as no pass sees more than one new byte.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        serial.Queue({frame[i]});
        EXPECT_EQ(Pass(), PacketFramer::kNeedMoreBytes) << "byte " << i;
    }
    serial.Queue({frame.back()});
    Frame received;
    EXPECT_EQ(Pass(&received), PacketFramer::kPacketComplete);
    EXPECT_EQ(received, (Frame{9, {7, 0, 2, 0, 0, 0}}));
    EXPECT_TRUE(framer.Activity());
}

TEST_F(FramerTest, NoFreePacketReadsNothing)
{
    std::vector<Packet*> held;
    while (Packet* p = pool.Allocate()) held.push_back(p);
    // Getting all six shows that the framer takes no packet before its first pass.
    ASSERT_EQ(held.size(), 6u);
    serial.Queue(AckFrame());
    EXPECT_EQ(Pass(), PacketFramer::kNeedMoreBytes);
    // With no packet to fill, the frame must stay in the port. The pass after the Free below
    // receives it without queuing it again.
    EXPECT_EQ(serial.Unread(), AckFrame().size());
    EXPECT_FALSE(framer.Activity());

    pool.Free(held.back());
    held.pop_back();
    Frame received;
    EXPECT_EQ(Pass(&received), PacketFramer::kPacketComplete);
    EXPECT_EQ(received.command, 1);
    // The packet freed above was popped from held, so it is not freed a second time here.
    for (Packet* p : held) pool.Free(p);
}

TEST_F(FramerTest, CrcMismatchLinesAtVerbosityOne)
{
    // The level is global. It is put back at the end so that later tests see the value they
    // started with.
    const int saved = g_VerbosityLevel.load();
    CapturedLog log;
    // Header CRC 0x0102 received for the Ack header whose CRC is 0xAC7A.
    const Bytes badHeader{0x0A, 0x01, 0x00, 0x00, 0x02, 0x01};
    const Bytes badPayload = WithBadPayloadCrc(Encode(40, {'a', 'b', 'c'}));
    const uint16_t payloadCrc = CalcCrc16(reinterpret_cast<const uint8_t*>("abc"), 3);

    g_VerbosityLevel = 0;
    testing::internal::CaptureStdout();
    serial.Queue(badHeader);
    EXPECT_EQ(Pass(), PacketFramer::kHeaderCrcMismatch);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "gated by verbosity > 0";

    g_VerbosityLevel = 1;
    testing::internal::CaptureStdout();
    // A second bad header within the second would only be counted: a framer
    // of its own shows the line.
    PacketFramer fresh{serial, pool, 0x0A};
    // Both framers read the same port, so the bad header must be consumed by this one before the
    // bad payload is queued for the other.
    serial.Queue(badHeader);
    Packet* none = nullptr;
    EXPECT_EQ(fresh.Receive(none), PacketFramer::kHeaderCrcMismatch);
    serial.Queue(badPayload);
    EXPECT_EQ(Pass(), PacketFramer::kPayloadCrcMismatch);
    // The CRC is sent low byte first, so the 0x80 flipped in the frame's last byte is bit 15 of
    // the value.
    const uint16_t received = static_cast<uint16_t>(payloadCrc ^ 0x8000);
    // The header bytes 0x02, 0x01 read low byte first are 0x0102, or 258, and 0xAC7A is 44154. The
    // payload line ends without "expected" on stdout, while the log line checked below has it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Header CRC received 258 != 44154 expected\n"
              "Payload CRC received " + std::to_string(received) + " != " + std::to_string(payloadCrc) + "\n");
    g_VerbosityLevel = saved;

    const std::string text = log.Text();
    EXPECT_NE(text.find("warning Header CRC received 258 != 44154 expected"), std::string::npos) << text;
    EXPECT_NE(text.find("warning Payload CRC received " + std::to_string(received) + " != " +
                        std::to_string(payloadCrc) + " expected"),
              std::string::npos)
        << text;
}

TEST(PacketFramerLifetime, DestructorReturnsThePacketInProgress)
{
    std::array<Packet, 6> packets;
    PacketPool pool;
    for (Packet& p : packets) pool.Free(&p);
    MemorySerial serial;
    {
        // The inner scope destroys the framer while the pool is still there to be counted. Two
        // bytes are enough for it to hold a packet, hence 5 available inside and 6 after.
        PacketFramer framer(serial, pool, 0x0A);
        serial.Queue({0x0A, 0x09});  // a frame begun
        Packet* out = nullptr;
        EXPECT_EQ(framer.Receive(out), PacketFramer::kNeedMoreBytes);
        EXPECT_EQ(pool.Available(), 5u);
    }
    EXPECT_EQ(pool.Available(), 6u);
}

}  // namespace
