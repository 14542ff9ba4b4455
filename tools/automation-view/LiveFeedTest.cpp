/*
 * Checks how a feed turns published messages into event-stream text and hands it to each client
 * that has joined. The single-threaded cases compare a client's whole output, or whether a join
 * succeeds. The last two put a reader on its own thread and join that thread before looking at
 * what it got.
 */
#include "tools/automation-view/LiveFeed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace AutomationView {
namespace {

using Status = LiveFeed::Client::Status;
using namespace std::chrono_literals;

// With a wait of 0 ms the loop ends at the first status other than Data, so an empty queue ends it
// just as a closed stream does. The final status is not passed on.
std::string Drain(LiveFeed::Client& client)
{
    std::string all;
    std::string frames;
    while (client.Next(frames, 0ms) == Status::Data) all += frames;
    return all;
}

std::string Json(int seq) { return "{\"seq\":" + std::to_string(seq) + "}"; }

TEST(LiveFeed, FramesCarryTheEventNameAndTheJsonAsItCame)
{
    LiveFeed feed({});
    auto client = feed.Join();
    ASSERT_TRUE(client);
    feed.Publish(FeedKind::Diagnostics, R"({"state":"Run","link":{"peer":"a:b"}})");
    feed.Publish(FeedKind::Event, Json(1));
    feed.Publish(FeedKind::WeldRecord, Json(2));
    EXPECT_EQ(Drain(*client), "event: diagnostics\ndata: {\"state\":\"Run\",\"link\":{\"peer\":\"a:b\"}}\n\n"
                              "event: event\ndata: {\"seq\":1}\n\n"
                              "event: weld_record\ndata: {\"seq\":2}\n\n");
}

TEST(LiveFeed, ANewClientGetsTheLastWeldRecordsAndEventsButNoDiagnostics)
{
    LiveFeed feed({.historyEvents = 3, .historyWeldRecords = 2});
    for (int seq = 1; seq <= 5; ++seq) {
        feed.Publish(FeedKind::Event, Json(seq));
        feed.Publish(FeedKind::WeldRecord, Json(100 + seq));
        feed.Publish(FeedKind::Diagnostics, Json(200 + seq));
    }
    auto client = feed.Join();
    ASSERT_TRUE(client);
    // Of the five messages of each kind, the limits leave weld records 104 and 105 and events 3, 4
    // and 5. Weld records come first although the two kinds were published in turn.
    EXPECT_EQ(Drain(*client), SseFrame(FeedKind::WeldRecord, Json(104)) + SseFrame(FeedKind::WeldRecord, Json(105)) +
                                  SseFrame(FeedKind::Event, Json(3)) + SseFrame(FeedKind::Event, Json(4)) +
                                  SseFrame(FeedKind::Event, Json(5)));
}

TEST(LiveFeed, ClientsBeyondTheLimitAreRefusedUntilOneLeaves)
{
    LiveFeed feed({.clients = 2});
    auto first = feed.Join();
    auto second = feed.Join();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(feed.Join());
    // The variable still holds its client afterwards, so it is Leave that frees the place, not the
    // release of the pointer.
    feed.Leave(first);
    EXPECT_TRUE(feed.Join());
}

TEST(LiveFeed, CloseEndsEveryStreamAndRefusesNewClients)
{
    LiveFeed feed({});
    auto client = feed.Join();
    // Starts as Idle, which the reader never stores, so the check for Closed cannot pass by
    // default.
    std::atomic<Status> seen{Status::Idle};
    std::thread reader([&] {
        std::string frames;
        Status status;
        while ((status = client->Next(frames, 10s)) == Status::Idle) {
        }
        seen = status;
    });
    feed.Close();
    reader.join();
    EXPECT_EQ(seen.load(), Status::Closed);
    EXPECT_FALSE(feed.Join());
}

// A client that does not read is dropped once its queue is full; one that
// reads, on its own thread meanwhile, gets every message in order.
TEST(LiveFeed, ASlowClientIsDroppedWithoutHoldingUpTheOthers)
{
    const std::string frame = SseFrame(FeedKind::Diagnostics, Json(1000));
    // The numbers 1000 to 2999 all have four digits, so each frame is as long as this one and the
    // queue limit is exactly 20 messages.
    LiveFeed feed({.pendingBytes = 20 * frame.size()});
    auto slow = feed.Join();
    auto reading = feed.Join();
    constexpr int kMessages = 2000;
    // Written by the reader alone and read here only after the join; until then the publisher
    // follows progress through receivedBytes.
    std::string received;
    std::atomic<std::size_t> receivedBytes{0};
    std::thread reader([&] {
        std::string frames;
        while (reading->Next(frames, 10s) == Status::Data) {
            received += frames;
            receivedBytes = received.size();
        }
    });
    std::string expected;
    for (int seq = 1000; seq < 1000 + kMessages; ++seq) {
        // Keeps the reader within half its queue.
        while (expected.size() - receivedBytes.load() > 10 * frame.size()) std::this_thread::yield();
        feed.Publish(FeedKind::Diagnostics, Json(seq));
        expected += SseFrame(FeedKind::Diagnostics, Json(seq));
    }
    while (receivedBytes.load() < expected.size()) std::this_thread::yield();
    // Comes after the last byte has arrived, so that closing cannot cut short what the reader is
    // compared on.
    feed.Close();
    reader.join();
    std::string frames;
    EXPECT_EQ(slow->Next(frames, 0ms), Status::Dropped);
    EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace AutomationView
