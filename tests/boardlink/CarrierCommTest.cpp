// The carrier protocol master on a memory-backed port with a clock that
// moves only when the master sleeps.

#include <gtest/gtest.h>

#include <regex>

#include "boardlink/CarrierCommInterface.h"
#include "platform/eventbus/EventClient.h"
#include "tests/boardlink/CarrierTestSupport.h"

using namespace carriertest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The plain acknowledgement, with no payload. The tests compare it with whole sent frames, so an
// Ack that carried bytes would not match it.
const Frame kAck{CarrierCommand::kAck, {}};

// The level is a global shared by all tests, so it is put back when the guard leaves its scope,
// also when a test returns early. Inside a row loop the guard covers one row.
class VerbosityGuard {
public:
    explicit VerbosityGuard(int level) : m_Saved(g_VerbosityLevel.load()) { g_VerbosityLevel = level; }
    ~VerbosityGuard() { g_VerbosityLevel = m_Saved; }

private:
    int m_Saved;
};

// Nothing runs in the background: a test queues bytes, calls the master and looks at what it sent
// when the call returns. Waits cost no real time, because the clock handed over through the
// options records them.
class CarrierCommTest : public ::testing::Test {
protected:
    // One pass of the receive path, as between commands, with no command waiting for an answer.
    void Receive(const Bytes& bytes)
    {
        serial.Queue(bytes);
        master.ServiceReceive();
    }
    // Answers each status-indicator command with the next scripted reply
    // (an empty one: no answer).
    void Script(std::vector<Bytes> replies)
    {
        // The responder is called long after this function has returned, so it shares ownership of
        // the queue instead of referring to the parameter.
        auto queue = std::make_shared<std::deque<Bytes>>(replies.begin(), replies.end());
        serial.SetResponder([this, queue](const Frame& f) {
            // Other frames, such as the Acks the master sends to the carrier, must not use up a
            // reply. Once the script is empty, further commands stay unanswered and time out.
            if (f.command != CarrierCommand::kSetStatusIndicators || queue->empty()) return;
            serial.Queue(queue->front());
            queue->pop_front();
        });
    }
    std::size_t CountSent(uint8_t command)
    {
        std::size_t n = 0;
        for (const Frame& f : serial.Sent()) n += f.command == command;
        return n;
    }

    // The order of these members matters: they are built from top to bottom and the master's
    // initializer takes the three above it. Destruction runs the other way, so the master goes
    // first.
    MemorySerial serial;
    FakeClock clock;
    Kavenor::EventClient client;  // the serial link thread's; never used by the master
    CarrierCommInterface master{serial, client, clock.Options()};
};

// Pins the byte layout: 0x0A, command, payload length with the low byte first, two header check
// bytes, then the payload and its own two check bytes. A frame without payload ends after the
// header, so the Ack is 6 bytes and the one-byte Nack is 6 + 1 + 2 = 9.
TEST_F(CarrierCommTest, FramesOnTheWire)
{
    // Ack header: X-25 0x7AAC sent as 0x7A, 0xAC. The comms-test echo of
    // "abc" ends with its X-25 value 0x9E25, most significant byte first.
    Receive(Encode(CarrierCommand::kCommsTest, {'a', 'b', 'c'}));
    master.SendCommand(CarrierCommand::kAck, {}, 50);
    const uint8_t reason = 11;
    master.SendCommand(CarrierCommand::kNack, {&reason, 1}, 50);
    // The comparison goes write by write, so a frame split over two writes would fail even with
    // the right bytes.
    EXPECT_EQ(serial.RawWrites(), (std::vector<Bytes>{
                                      {0x0A, 0x01, 0x03, 0x00, 0x50, 0xC4, 'a', 'b', 'c', 0x9E, 0x25},
                                      {0x0A, 0x01, 0x00, 0x00, 0x7A, 0xAC},
                                      {0x0A, 0x00, 0x01, 0x00, 0x39, 0xA8, 0x0B, 0x4E, 0xAB},
                                  }));
    EXPECT_TRUE(clock.Sleeps().empty()) << "Ack and Nack wait for nothing";
}

// Two Acks are sent for a heartbeat of the right size, even when its versions differ from ours. A
// heartbeat of the wrong size gets one Ack and leaves the stored HAL version at 0, yet it still
// counts as a sign of life and refreshes the alive timer.
TEST_F(CarrierCommTest, HeartbeatIsCheckedAndAnsweredTwice)
{
    struct Row {
        const char* name;
        Bytes frame;
        std::size_t acks;
        uint16_t halVersion;
        const char* mismatchLine;  // null: versions match
    };
    // The version is read with the low byte first: 0x0109 arrives as 0x09, 0x01 and is reported as
    // 256 + 9 = 265. A mismatch is a warning and does not stop the link from being established.
    const Row rows[] = {
        {"HAL 8 comm 1", Heartbeat(8, 1), 2, 8, nullptr},
        {"HAL 7", Heartbeat(7, 1), 2, 7,
         "Automation: Carrier comm settings do not match those of SBC - Rcvd Ver: 7 Rcvd Comm Type: 1\n"},
        {"comm type 2", Heartbeat(8, 2), 2, 8,
         "Automation: Carrier comm settings do not match those of SBC - Rcvd Ver: 8 Rcvd Comm Type: 2\n"},
        {"HAL 0x0109 little-endian", Heartbeat(0x0109, 1), 2, 0x0109,
         "Automation: Carrier comm settings do not match those of SBC - Rcvd Ver: 265 Rcvd Comm Type: 1\n"},
        {"payload of 4 bytes", Encode(CarrierCommand::kHeartbeat, {8, 0, 1, 0}), 1, 0, nullptr},
        {"no payload", Encode(CarrierCommand::kHeartbeat), 1, 0, nullptr},
    };
    // A new port and carrier for each row, so that the version and the timer start from 0 and
    // nothing is left over from the row before.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        MemorySerial port;
        CarrierCommInterface carrier(port, client, clock.Options());
        port.Queue(row.frame);
        CaptureStdout();
        carrier.ServiceReceive();
        const std::string out = GetCapturedStdout();

        // The row gives the number of Acks, and the whole list is compared, so an extra frame of
        // another kind fails too.
        EXPECT_EQ(port.Sent(), std::vector<Frame>(row.acks, kAck));
        EXPECT_EQ(carrier.CarrierHalVersion(), row.halVersion);
        EXPECT_TRUE(carrier.CommsEstablished());
        EXPECT_TRUE(carrier.PacketReceived());
        EXPECT_EQ(carrier.AliveTimer(), 5000u);
        const std::string text = log.Text();
        if (row.mismatchLine) {
            EXPECT_EQ(out, row.mismatchLine);
            EXPECT_NE(text.find("warning Carrier comm settings do not match those of SBC\n"), std::string::npos);
            EXPECT_NE(text.find("warning Carrier: HAL " + std::to_string(row.halVersion)), std::string::npos)
                << text;
            EXPECT_NE(text.find("; SBC: HAL 8, Comm 1"), std::string::npos) << text;
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(text, "");
        }
    }
}

// The matching heartbeat in the table above prints nothing, so this line has to depend on the
// verbosity level.
TEST_F(CarrierCommTest, HalVersionLineAtVerbosityOne)
{
    VerbosityGuard verbose(1);
    CaptureStdout();
    Receive(Heartbeat(8, 1));
    EXPECT_EQ(GetCapturedStdout(), "CarrierCommInterface::HAL version received: 8\n");
}

// A request is answered by an Ack that carries the result as its payload: the echoed bytes, or the
// part number with its closing zero byte.
TEST_F(CarrierCommTest, RequestsFromTheCarrierAreAnswered)
{
    CapturedLog log;
    Receive(Encode(CarrierCommand::kCommsTest, {'a', 'b', 'c'}));
    Receive(Encode(CarrierCommand::kGetSbcPartNumber));
    // The fill value equals the byte that starts a frame. The echo comes back whole only if the
    // payload is taken by its length and not searched for new frame starts.
    Bytes large(1016, 0x0A);  // the largest payload a frame carries comes back whole
    Receive(Encode(CarrierCommand::kCommsTest, large));
    EXPECT_EQ(serial.Sent(), (std::vector<Frame>{
                                 {CarrierCommand::kAck, {'a', 'b', 'c'}},
                                 {CarrierCommand::kAck, {'6', '0', '4', '8', '1', '7', 'Q', 0}},
                                 {CarrierCommand::kAck, large},
                             }));
    EXPECT_EQ(log.Text(), "");
}

// An Ack or Nack means something only while a command waits for it. Outside a wait it is logged at
// any of these levels, while the console shows the Nack at level 0 and the Ack at 3 but not at 2.
// Command 51 is one the master sends, so coming from the carrier it is as unknown as 77.
TEST_F(CarrierCommTest, UnexpectedPacketsAreReportedNotAnswered)
{
    struct Row {
        const char* name;
        Bytes frame;
        int verbosity;
        const char* console;
        const char* logLine;
    };
    const Row rows[] = {
        {"Nack", NackFrame(3), 0, "Automation: Received Nack but not expecting one\n",
         "warning Received Nack but not expecting one"},
        {"Ack, quiet", AckFrame(), 2, "", "warning Received Ack but not expecting one"},
        {"Ack, verbose", AckFrame(), 3, "Automation: Received Ack but not expecting one\n",
         "warning Received Ack but not expecting one"},
        {"unknown command", Encode(77, {1}), 5, "", "error Unknown packet received 0d77"},
        {"status indicators from the carrier", Encode(51, {1, 0, 0}), 0, "", "error Unknown packet received 0d51"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        VerbosityGuard verbose(row.verbosity);
        MemorySerial port;
        CarrierCommInterface carrier(port, client, clock.Options());
        port.Queue(row.frame);
        CaptureStdout();
        carrier.ServiceReceive();
        EXPECT_EQ(GetCapturedStdout(), row.console);
        EXPECT_NE(log.Text().find(row.logLine), std::string::npos) << log.Text();
        EXPECT_TRUE(port.Sent().empty());
        EXPECT_EQ(carrier.AliveTimer(), 5000u) << "still a valid packet from the carrier";
    }
}

// Each bad frame is answered with its Nack, also when the next frame came
// in the same read; that frame is taken.
TEST_F(CarrierCommTest, BadFramesAreNackedWithTheFramerResult)
{
    // Bytes 4 and 5 of a frame hold the header check, so this flip leaves the command and length
    // as they were and breaks only the check.
    Bytes badHeader = AckFrame();
    badHeader[4] ^= 0xFF;
    Bytes badPayload = Heartbeat(8, 1);
    // The last byte belongs to the payload check. The header still passes, which is what separates
    // reason 2 from reason 1.
    badPayload.back() ^= 0x01;
    // The third row declares 1017 bytes, one more than a frame may carry, under a valid header and
    // sends none of them. It must be refused from the header alone.
    const struct {
        const char* name;
        Bytes frame;
        uint8_t reason;
    } rows[] = {
        {"header CRC", badHeader, 1},
        {"payload CRC", badPayload, 2},
        {"length 1017", Encode(CarrierCommand::kCommsTest, {}, 1017), 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemorySerial port;
        CarrierCommInterface carrier(port, client, clock.Options());
        port.Queue(row.frame);
        carrier.ServiceReceive();
        // Taking the sent frames also empties the list, so the second half of the row starts its
        // comparison from nothing.
        EXPECT_EQ(port.TakeSent(), (std::vector<Frame>{{CarrierCommand::kNack, {row.reason}}}));
        EXPECT_EQ(carrier.AliveTimer(), 0u);
        EXPECT_FALSE(carrier.PacketReceived());

        // The same bad frame with a good one right behind it. Were the framer to wait for the 1017
        // declared bytes, it would swallow the heartbeat; instead the Nack goes out first and the
        // heartbeat's two Acks follow.
        port.Queue(Join({row.frame, Heartbeat(8, 1)}));
        carrier.ServiceReceive();
        EXPECT_EQ(port.Sent(), (std::vector<Frame>{{CarrierCommand::kNack, {row.reason}}, kAck, kAck}));
        EXPECT_EQ(carrier.CarrierHalVersion(), 8) << "the next frame is taken";
        EXPECT_EQ(port.Unread(), 0u);
    }
}

// Everything that is waiting is taken in one read, each frame answered.
TEST_F(CarrierCommTest, OneReadTakesEveryWaitingFrame)
{
    // The three requests have different answers, so the comparison also shows that they are
    // answered in the order they came.
    serial.Queue(Join({Encode(CarrierCommand::kCommsTest, {'a'}), Encode(CarrierCommand::kGetSbcPartNumber),
                       Encode(CarrierCommand::kCommsTest, {'b'})}));
    master.ServiceReceive();
    EXPECT_EQ(serial.Reads(), 1u);
    const Bytes partNumber(CarrierCommInterface::kSbcPartNumber.begin(), CarrierCommInterface::kSbcPartNumber.end());
    EXPECT_EQ(serial.Sent(), (std::vector<Frame>{{CarrierCommand::kAck, {'a'}},
                                                 {CarrierCommand::kAck, partNumber},
                                                 {CarrierCommand::kAck, {'b'}}}));
}

// A command gets two attempts, and the last reply decides the result: 0 for an Ack, 2 for no
// answer, 6 for Nack 16 and 4 for the other Nacks tried here. Thus Nack 16 followed by Nack 4
// gives 4.
TEST_F(CarrierCommTest, StatusIndicatorRetries)
{
    // Queuing an empty reply puts nothing on the port, so that attempt runs into its time-out
    // while the script still moves on by one.
    const Bytes none;
    const std::vector<int> wait10(10, 5);  // one 50 ms wait in 5 ms steps
    const std::vector<int> wait20(20, 5);
    struct Row {
        const char* name;
        std::vector<Bytes> replies;
        int result;
        std::size_t sends;
        std::vector<int> sleeps;
    };
    // Nack 16 is retried without a pause and other reasons after 10 ms; a Nack without a reason
    // byte is treated like the latter. The pause comes only between attempts, so two Nacks with
    // reason 3 sleep once. Two time-outs make 2 x 10 steps of 5 ms with no pause between them.
    const std::vector<Row> rows = {
        {"Ack", {AckFrame()}, 0, 1, {}},
        {"Nack 16 retried at once", {NackFrame(16), AckFrame()}, 0, 2, {}},
        {"Nack 5 retried after 10 ms", {NackFrame(5), AckFrame()}, 0, 2, {10}},
        {"Nack without a reason byte", {Encode(CarrierCommand::kNack), AckFrame()}, 0, 2, {10}},
        {"Nack 16 twice", {NackFrame(16), NackFrame(16)}, 6, 2, {}},
        {"Nack 3 twice", {NackFrame(3), NackFrame(3)}, 4, 2, {10}},
        {"Nack 16, then Nack 4", {NackFrame(16), NackFrame(4)}, 4, 2, {}},
        {"no answer, retried at once", {none, AckFrame()}, 0, 2, wait10},
        {"no answer twice", {none, none}, 2, 2, wait20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemorySerial port;
        FakeClock rowClock;
        CarrierCommInterface carrier(port, client, rowClock.Options());
        auto queue = std::make_shared<std::deque<Bytes>>(row.replies.begin(), row.replies.end());
        port.SetResponder([&port, queue](const Frame& f) {
            if (f.command != CarrierCommand::kSetStatusIndicators || queue->empty()) return;
            port.Queue(queue->front());
            queue->pop_front();
        });
        CaptureStdout();
        const int result = carrier.SetStatusIndicators({true, false, false, false, false, false, false, false});
        // Ends the capture and drops the text; what is printed is checked in the tests below.
        // GoogleTest allows one stdout capture at a time, so it has to be closed before the next
        // row opens another.
        GetCapturedStdout();
        EXPECT_EQ(result, row.result);
        // The retry repeats the same frame: the first flag as bit 0 of the first byte, then two
        // zero bytes.
        EXPECT_EQ(port.Sent(), std::vector<Frame>(row.sends, Frame{51, {0x01, 0, 0}}));
        EXPECT_EQ(rowClock.Sleeps(), row.sleeps);
        // A Nack as the answer to a command does not refresh the timer, unlike the unexpected Nack
        // received between commands.
        EXPECT_EQ(carrier.AliveTimer(), row.result == 0 ? 5000u : 0u);
    }
}

// The first attempt is Nacked and the retry gets no answer, so one command yields both texts and
// the time-out is its result. The console shows the reason in hex, 0x10, and the log the same
// value in decimal, 0d16.
TEST_F(CarrierCommTest, NackAndTimeOutTexts)
{
    CapturedLog log;
    VerbosityGuard verbose(3);
    Script({NackFrame(16), Bytes{}});
    CaptureStdout();
    EXPECT_EQ(master.SetStatusIndicators({}), CarrierResult::kTimedOut);
    EXPECT_EQ(GetCapturedStdout(),
              "Nack received - 0x10\n"
              "Automation: WaitForResponseToCommand() timed out after 50 timeout var: 50 Cmd Sent: 51\n");
    const std::string text = log.Text();
    EXPECT_NE(text.find("info Nack received - 0d16"), std::string::npos) << text;
    EXPECT_NE(text.find("info WaitForResponseToCommand() Timed out after 50"), std::string::npos) << text;
}

TEST_F(CarrierCommTest, RepeatedNacksAndTimeOutsLogTheFirstThenACountASecond)
{
    CapturedLog log;
    // Each command is Nacked, then its retry times out: two diagnostics per
    // command, 50 ms of the master's clock per command.
    constexpr int kCommands = 30;
    // Two replies per command, one for each attempt; a different count would shift the Nacks and
    // time-outs of all later commands.
    std::vector<Bytes> replies;
    for (int i = 0; i < kCommands; ++i) replies.insert(replies.end(), {NackFrame(16), Bytes{}});
    Script(replies);
    CaptureStdout();
    for (int i = 0; i < kCommands; ++i) EXPECT_EQ(master.SetStatusIndicators({}), CarrierResult::kTimedOut);
    GetCapturedStdout();
    // Without the flush, the occurrences counted since the last summary line would still be held
    // back and the totals below would fall short.
    RateLimitedLog::FlushAll(true);
    const std::string text = log.Text();
    struct Site {
        const char* detail;
        const char* count;
    };
    const Site sites[] = {
        {R"(info Nack received - 0d16\n)", R"(Nack received: (\d+) more in the last \d\.\d s\n)"},
        {R"(info WaitForResponseToCommand\(\) Timed out after \d+\n)",
         R"(WaitForResponseToCommand\(\) Timed out: (\d+) more in the last \d\.\d s\n)"},
    };
    // Counted from the start, the Nacks come at 0, 50, up to 1450 ms and the time-outs at 50 up to
    // 1500 ms. Each kind is limited on its own, so both must show one full line and two summaries.
    for (const Site& site : sites) {
        SCOPED_TRACE(site.detail);
        const std::regex detail(site.detail), count(site.count);
        const auto details = std::distance(std::sregex_iterator(text.begin(), text.end(), detail), std::sregex_iterator());
        int counted = 0, countLines = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), count); it != std::sregex_iterator(); ++it) {
            counted += std::stoi((*it)[1]);
            ++countLines;
        }
        EXPECT_EQ(details, 1) << text;
        EXPECT_EQ(countLines, 2) << "after 1 s of 1.5 s, and the rest at the flush: " << text;
        // Nothing may get lost: the one full line and the summaries' counts, 1 + 29, add up to the
        // 30 commands. How the 29 are split between the two summaries is left open.
        EXPECT_EQ(details + counted, kCommands) << text;
    }
}

// The number printed before an attempt includes that attempt, so the first line says 2 and the
// last 1. At level 3 these lines are absent, as the text test above shows.
TEST_F(CarrierCommTest, RetryLinesAboveVerbosityFive)
{
    VerbosityGuard verbose(6);
    Script({NackFrame(16), AckFrame()});
    CaptureStdout();
    EXPECT_EQ(master.SetStatusIndicators({}), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "Automation: 2 retry attempts remaining\n"
              "Nack received - 0x10\n"
              "Automation: 1 retry attempts remaining\n");
}

// What the carrier sends on its own while a command waits for its Ack is
// answered and acted on as between commands, and the wait goes on; a bad
// frame in the same read is Nacked and the Ack after it still counts.
TEST_F(CarrierCommTest, CarrierPacketDuringTheWaitIsHandledAndTheWaitGoesOn)
{
    // Only the header check is broken, so the heartbeat's remaining bytes have to be passed over
    // before the Ack behind them is found.
    Bytes badHeader = Heartbeat(8, 1);
    badHeader[5] ^= 0x01;
    struct Row {
        const char* name;
        Bytes intruder;
        const char* console;
        std::vector<Frame> answers;
        uint16_t halVersion;
        bool handled;
    };
    // The last column expects whether a packet is marked as received. In the bad header row it
    // stays false although the Ack arrives, so the awaited Ack does not set that mark.
    const std::vector<Row> rows = {
        {"heartbeat", Heartbeat(8, 1), "Automation: Rx heartbeat/alive while waiting for ack\n", {kAck, kAck}, 8,
         true},
        {"comms test", Encode(CarrierCommand::kCommsTest, {'x', 'y', 'z'}),
         "Automation: Expected Ack but got Rx Command: 40 payload size: 3\n", {{CarrierCommand::kAck, {'x', 'y', 'z'}}},
         0, true},
        {"power fail", Encode(CarrierCommand::kPowerFail),
         "Automation: Expected Ack but got Rx Command: 12 payload size: 0\n", {kAck}, 0, true},
        {"bad header", badHeader, "", {{CarrierCommand::kNack, {1}}}, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        MemorySerial port;
        FakeClock rowClock;
        CarrierCommInterface carrier(port, client, rowClock.Options());
        // The carrier's own packet and the Ack arrive in one read.
        port.SetResponder([&](const Frame& f) {
            // Replying to the command alone matters here: the master's own answers to the intruder
            // also pass through this responder and must not bring in further packets.
            if (f.command == CarrierCommand::kSetStatusIndicators) port.Queue(Join({row.intruder, AckFrame()}));
        });
        const uint64_t start = rowClock.Now();
        CaptureStdout();
        CaptureStderr();  // the power-fail notice finds no bus
        const int result = carrier.SetStatusIndicators({});
        GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), row.console);
        EXPECT_EQ(result, CarrierResult::kAcknowledged) << "the wait went on and found the Ack";
        // The command must be on the wire once and first, followed by the answers to the intruder.
        // A second command frame would mean that the intruder had cost an attempt.
        std::vector<Frame> expected{{51, {0, 0, 0}}};
        expected.insert(expected.end(), row.answers.begin(), row.answers.end());
        EXPECT_EQ(port.Sent(), expected);
        EXPECT_EQ(carrier.CarrierHalVersion(), row.halVersion);
        EXPECT_EQ(carrier.PacketReceived(), row.handled);
        EXPECT_EQ(rowClock.Now(), start) << "no retry, no wait";
        EXPECT_EQ(log.Text().find("Collision"), std::string::npos) << log.Text();
    }
}

// A packet that comes in the middle of the wait does not move its deadline.
TEST_F(CarrierCommTest, PacketDuringTheWaitKeepsItsDeadline)
{
    // The fixture's master already has its options, so a second carrier is built on the same port
    // with a wait function of its own. The master is not called in this test and takes no bytes
    // from it.
    CarrierCommOptions options = clock.Options();
    int waits = 0;
    options.waitInput = [&](std::chrono::milliseconds d) {
        // Two waits of 5 ms have passed when the heartbeat is queued, and the third takes the
        // clock to 15 ms. A deadline restarted at that point would give an elapsed time of 65 ms
        // instead of 50.
        if (++waits == 3) serial.Queue(Heartbeat(8, 1));
        clock.Advance(d);
    };
    CarrierCommInterface carrier(serial, client, options);
    uint32_t elapsed = 0;
    CaptureStdout();
    // The wait is called directly and no command is sent, so the sent list holds nothing but the
    // answers to the heartbeat.
    EXPECT_EQ(carrier.WaitForResponseToCommand(CarrierCommand::kSetStatusIndicators, 50, elapsed),
              CarrierResult::kTimedOut);
    GetCapturedStdout();
    EXPECT_EQ(elapsed, 50u);
    EXPECT_EQ(serial.Sent(), (std::vector<Frame>{kAck, kAck})) << "the heartbeat was answered";
    EXPECT_EQ(carrier.AliveTimer(), 5000u) << "and refreshed the link";
}

TEST_F(CarrierCommTest, IndicatorFlagsInWireOrder)
{
    // f4 (the fault summary) is bit 5, f5 (service mode) is bit 4.
    const uint8_t expected[8] = {0x01, 0x02, 0x04, 0x08, 0x20, 0x10, 0x40, 0x80};
    // Eight commands need eight Acks; the two to spare are never used.
    Script(std::vector<Bytes>(10, AckFrame()));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        std::array<bool, 8> flags{};
        flags[i] = true;
        EXPECT_EQ(master.SetStatusIndicators(flags), 0);
        // Emptying the list on each pass leaves exactly one frame to compare, which also shows
        // that no retry took place.
        EXPECT_EQ(serial.TakeSent(), (std::vector<Frame>{{51, {expected[i], 0, 0}}}));
    }
    EXPECT_EQ(CarrierCommInterface::IndicatorByte({true, true, true, true, true, true, true, true}), 0xFF);
    // Flags 0, 2, 4 and 7 give 0x01 + 0x04 + 0x20 + 0x80 = 0xA5. With flag 4 on bit 4 the result
    // would be 0x95, so the swapped pair is covered here as well.
    EXPECT_EQ(CarrierCommInterface::IndicatorByte({true, false, true, false, true, false, false, true}), 0xA5);
}

// The timer falls only by the amounts passed to the countdown, which returns what is left: 5000 -
// 1200 = 3800, then 1, then 0.
TEST_F(CarrierCommTest, AliveTimerRefreshAndCountDown)
{
    EXPECT_EQ(master.AliveTimer(), 0u);
    // The value is unsigned, so counting down from 0 must stay at 0 and not wrap round to a huge
    // number, which would look like a live link.
    EXPECT_EQ(master.CountDownAliveTimer(5), 0u);
    Receive(Heartbeat(8, 1));
    EXPECT_EQ(master.CountDownAliveTimer(1200), 3800u);
    EXPECT_EQ(master.CountDownAliveTimer(3799), 1u);
    EXPECT_EQ(master.CountDownAliveTimer(1), 0u);
    EXPECT_EQ(master.AliveTimer(), 0u);

    // Two empty replies, one per attempt, so that the retry is not answered either. The later
    // script replaces this responder.
    Script({Bytes{}, Bytes{}});
    EXPECT_EQ(master.SetStatusIndicators({}), CarrierResult::kTimedOut);
    EXPECT_EQ(master.AliveTimer(), 0u) << "a command nobody answered does not refresh";
    Script({AckFrame()});
    EXPECT_EQ(master.SetStatusIndicators({}), 0);
    EXPECT_EQ(master.AliveTimer(), 5000u);
}

// 2100 bytes go out as 1016 + 1016 + 68, and each chunk waits for its own Ack before the next one
// is sent.
TEST_F(CarrierCommTest, LongPayloadGoesInChunksThatFitAFrame)
{
    Bytes payload(2100);
    // The pattern repeats every 256 bytes, which does not divide 1016, so chunks start on
    // different values (0, then 200) and a repeated or swapped chunk shows up in the joined
    // payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    serial.SetResponder([this](const Frame& f) {
        if (f.command == CarrierCommand::kCommsTest) serial.Queue(AckFrame());
    });
    EXPECT_EQ(master.SendCommand(CarrierCommand::kCommsTest, payload, 50), 0);
    const auto sent = serial.Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload.size(), 1016u);
    EXPECT_EQ(sent[1].payload.size(), 1016u);
    EXPECT_EQ(sent[2].payload.size(), 68u);
    Bytes joined;
    for (const Frame& f : sent) joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    EXPECT_EQ(joined, payload);

    // A chunk that is never acknowledged ends the command with its result.
    MemorySerial port;
    // This port has no responder, so the first chunk uses up both attempts and the rest of the
    // payload is not sent.
    CarrierCommInterface silent(port, client, clock.Options());
    EXPECT_EQ(silent.SendCommand(CarrierCommand::kCommsTest, payload, 50), CarrierResult::kTimedOut);
    EXPECT_EQ(port.Sent().size(), 2u) << "two attempts of the first chunk, nothing after";
}

// The Ack to the carrier does not depend on the notice reaching the bus. The socket path in the
// message does not exist, so publishing fails, and the failure is reported on stderr.
TEST_F(CarrierCommTest, PowerFailWithoutABusIsStillAcknowledgedAndReported)
{
    CaptureStderr();
    Receive(Encode(CarrierCommand::kPowerFail));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(serial.Sent(), std::vector<Frame>{kAck});
    EXPECT_NE(err.find("Could not publish the carrier's power fail on /nonexistent/carrier-test.unix."),
              std::string::npos)
        << err;
}

}  // namespace
