// EventLog on a fake clock: events come out in order with their members and
// rising seq; identical repeats are folded into one "repeated" event, closed
// by a different event or by the end of the fold window; a full queue drops
// and reports the count; posting from several threads loses nothing.

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "automation/EventLog.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLog::Clock;

// Drives EventLog from a clock that moves only when a test advances it, and drains it by hand into
// two parallel vectors, the JSON texts and the plain lines. Post() queues an event, Drain()
// appends whatever is ready, and Texts() parses everything collected so far into "kind: text"
// strings for comparison. A drain does not empty the vectors, so a test that runs several cases
// clears them itself.
struct FakeClock {
    Clock::time_point now = Clock::time_point{} + 1h;
};

struct Written {
    std::string kind;
    std::string text;
    cJSON* json = nullptr;
};

class EventLogTest : public ::testing::Test {
protected:
    FakeClock clock;
    // Reads clock.now at each call, so an advance takes effect at once. The clock is declared
    // first and therefore outlives the log.
    EventLog log{[this] { return clock.now; }};
    std::vector<std::string> json;
    std::vector<std::string> lines;

    void Drain()
    {
        log.Drain([this](const std::string& j, const std::string& line) {
            json.push_back(j);
            lines.push_back(line);
        });
    }
    // Kind and text of each event drained so far.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const std::string& j : json) {
            cJSON* object = cJSON_Parse(j.c_str());
            // The texts are copied into a string before the tree that owns them is deleted.
            texts.push_back(std::string(cJSON_GetObjectItem(object, "kind")->valuestring) + ": " +
                            cJSON_GetObjectItem(object, "text")->valuestring);
            cJSON_Delete(object);
        }
        return texts;
    }
    void Post(const std::string& text) { log.Post(Event{"command_refused", text}); }
};

TEST_F(EventLogTest, WritesEachEventWithItsMembersAndARisingSequence)
{
    log.Post(Event{"robot_connected", "Modbus client 127.0.0.1:40112 connected"}
                 .With("fieldbus", "modbus")
                 .With("peer", "127.0.0.1:40112"));
    log.Post(Event{"arc_off", "Arc off after 2.5 s"}.With("durationMs", int64_t{2500}));
    Drain();
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(lines[0], "Event robot_connected: Modbus client 127.0.0.1:40112 connected");

    cJSON* first = cJSON_Parse(json[0].c_str());
    cJSON* second = cJSON_Parse(json[1].c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(first, "peer")->valuestring, "127.0.0.1:40112");
    EXPECT_STREQ(cJSON_GetObjectItem(first, "fieldbus")->valuestring, "modbus");
    EXPECT_EQ(cJSON_GetObjectItem(second, "durationMs")->valueint, 2500);
    EXPECT_EQ(cJSON_GetObjectItem(second, "seq")->valueint, cJSON_GetObjectItem(first, "seq")->valueint + 1);
    const std::string time = cJSON_GetObjectItem(first, "time")->valuestring;
    // Ten characters of date, "T", twelve of time with milliseconds and "Z" make 24.
    EXPECT_EQ(time.size(), 24u) << time;  // 2026-12-19T11:20:01.123Z
    EXPECT_EQ(time.back(), 'Z');
    cJSON_Delete(first);
    cJSON_Delete(second);
}

TEST_F(EventLogTest, FoldsIdenticalRepeats)
{
    struct Step {
        const char* post;       // text to post, or nullptr: drain only
        std::chrono::milliseconds advance;  // before the step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> written;
    };
    // In the first case A comes at 0, 100, 200 and 300 ms. The first goes out at once and the
    // other three are folded. The reported 0.3 s runs to the last A, not to B at 400 ms.
    const Case cases[] = {
        {"closed by a different event",
         {{"A", 0ms}, {"A", 100ms}, {"A", 100ms}, {"A", 100ms}, {"B", 100ms}},
         {"command_refused: A", "repeated: … repeated 3 times in 0.3 s (A)", "command_refused: B"}},
        {"closed by the end of the window",
         {{"A", 0ms}, {"A", 1000ms}, {nullptr, 4000ms}, {"A", 100ms}},
         {"command_refused: A", "repeated: … repeated 1 time in 1.0 s (A)", "command_refused: A"}},
        {"no repeat, no fold event", {{"A", 0ms}, {"B", 10ms}, {"A", 10ms}, {nullptr, 6000ms}},
         {"command_refused: A", "command_refused: B", "command_refused: A"}},
    };
    for (const Case& c : cases) {
        json.clear();
        lines.clear();
        for (const Step& step : c.steps) {
            clock.now += step.advance;
            if (step.post) Post(step.post);
            // Draining after each step shows that a fold is not reported until something closes
            // it.
            Drain();
        }
        EXPECT_EQ(Texts(), c.written) << c.name;
        // Close what the case left open before the next one.
        clock.now += EventLog::kFoldWindow;
        // A different text closes an open fold; what this drains is cleared at the start of the
        // next case.
        Post("end");
        Drain();
    }
}

TEST_F(EventLogTest, AFullQueueDropsAndReportsTheCount)
{
    // The texts differ so that none are folded; without a drain in between, the last ten do not
    // fit.
    for (std::size_t i = 0; i < EventLog::kCapacity + 10; ++i) Post("event " + std::to_string(i));
    Drain();
    EXPECT_EQ(json.size(), EventLog::kCapacity);
    // The drop report comes out with the next event, just ahead of it.
    Post("after");
    Drain();
    const std::vector<std::string> texts = Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "events_dropped: 10 events dropped: the event queue was full");
    EXPECT_EQ(texts.back(), "command_refused: after");
}

TEST_F(EventLogTest, PostsFromSeveralThreadsWhileDraining)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 50;  // below the capacity, drained meanwhile anyway
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // Each text is unique, as folding would otherwise lower the count checked at the end.
            for (int i = 0; i < kEach; ++i) log.Post(Event{"robot_left", std::to_string(t) + "/" + std::to_string(i)});
        });
    }
    // Only this thread drains, so the vectors need no lock.
    for (int i = 0; i < 20; ++i) Drain();
    for (std::thread& thread : threads) thread.join();
    // Collects what was posted after the last drain in the loop; after the joins nothing more can
    // arrive.
    Drain();
    EXPECT_EQ(json.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
