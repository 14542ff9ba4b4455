// The time rules of one connection, on a test clock: the least gap between
// two request cycles and the idle time after which a peer is closed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modbus/ModbusApplication.h"
#include "modbus/ModbusClientInterface.h"
#include "modbus/ModbusProcess.h"
#include "tests/modbus/MemoryStream.h"
#include "tests/modbus/ModbusTestUtil.h"

using namespace std::chrono_literals;
using Modbus::ModbusClientInterface;
using Modbus::Process;

namespace {

// FC3 of holding register 0, and the size of its reply.
Bytes ReadRequest(uint16_t transaction) { return Frame(transaction, 3, Words({0, 1})); }
constexpr std::size_t kReplySize = 11;

struct GapCase {
    const char* name;
    Bytes first;                           // the first frame
    std::chrono::microseconds sinceReply;  // from its reply to the second request
    std::vector<std::chrono::microseconds> sleeps;
};

const GapCase kGapCases[] = {
    {"at once: the whole gap", ReadRequest(1), 0us, {50us}},
    {"part-way: the rest of it", ReadRequest(1), 20us, {30us}},
    {"just passed: no sleep", ReadRequest(1), 50us, {}},
    {"long after: no sleep", ReadRequest(1), 300us, {}},
    {"a rejected frame is a cycle too", Frame(1, 7, {}), 10us, {40us}},
};

}  // namespace

// The first request is served at once; a later one waits only for what is
// left of the gap since the reply before it.
TEST(ConnectionTiming, ARequestWaitsOnlyForTheRestOfTheGap)
{
    for (const GapCase& c : kGapCases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        MemoryStream stream;
        ModbusClientInterface client(&stream, clock);
        ModbusApplication application;
        Process process(&client, &application, &clock);

        stream.Arrive(c.first);
        process.Run();
        const std::size_t firstReply = stream.sent.size();
        EXPECT_GT(firstReply, 0u);
        EXPECT_THAT(clock.sleeps, testing::IsEmpty());

        clock.now += c.sinceReply;
        stream.Arrive(ReadRequest(2));
        process.Run();
        EXPECT_EQ(stream.sent.size(), firstReply + kReplySize);
        EXPECT_EQ(clock.sleeps, c.sleeps);
    }
}

namespace {

struct IdleCase {
    const char* name;
    std::chrono::seconds idle;
    std::vector<std::pair<std::chrono::milliseconds, Bytes>> segments;  // (delay, bytes)
    std::size_t replies;
    std::chrono::milliseconds closedAt;  // test-clock time of the close
    bool idleClose;                      // closed for the idle time, not by the peer
};

const Bytes kRequest = ReadRequest(1);
const Bytes kHeadPart(kRequest.begin(), kRequest.begin() + 7);

const IdleCase kIdleCases[] = {
    {"nothing sent", 1s, {}, 0, 1000ms, true},
    {"a partial frame does not count", 1s, {{0ms, kRequest}, {600ms, kHeadPart}}, 1, 1000ms, true},
    {"a head without its body", 1s, {{0ms, Bytes(kRequest.begin(), kRequest.begin() + 8)}}, 0, 1000ms, true},
    {"each complete request starts it anew", 1s, {{0ms, kRequest}, {900ms, kRequest}, {900ms, kRequest}}, 3,
     2800ms, true},
    {"a request just in time", 2s, {{1999ms, kRequest}}, 1, 3999ms, true},
    {"0 is never", 0s, {{0ms, kRequest}, {5000ms, kRequest}}, 2, 0ms, false},
};

}  // namespace

// A peer that sends no complete request for the idle time is closed, with a
// line naming it; only whole frames count.
TEST(ConnectionTiming, APeerWithoutACompleteRequestForTheIdleTimeIsClosed)
{
    for (const IdleCase& c : kIdleCases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        MemoryStream stream;
        stream.clock = &clock;
        stream.silent = c.idleClose;
        for (const auto& [delay, bytes] : c.segments) stream.ArriveAfter(delay, bytes);
        ModbusClientInterface client(&stream, clock);
        client.SetIdleTimeout(c.idle);
        ModbusApplication application;
        Process process(&client, &application);

        testing::internal::CaptureStdout();
        for (int i = 0; i < 16 && process.GetState() != Process::Disconnected; ++i) process.Run();
        const std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(process.GetState(), Process::Disconnected);
        EXPECT_EQ(stream.sent.size(), c.replies * kReplySize);
        EXPECT_EQ(clock.now - TestClock::TimePoint{}, c.closedAt);
        const std::string line = "ModbusClientInterface - 127.0.0.1:4000 sent no complete request for " +
                                 std::to_string(c.idle.count()) + " s - closing the connection.";
        EXPECT_EQ(output.find(line) != std::string::npos, c.idleClose) << output;
        if (c.idle == 0s) EXPECT_THAT(stream.timeouts, testing::IsEmpty());
    }
}
