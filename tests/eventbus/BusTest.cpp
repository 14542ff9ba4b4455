// EventClient and BusBroker together, in process.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"

using namespace Kavenor;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;  // upper bound of every wait; normally met in milliseconds

// One delivery as the callback saw it. The message is kept as JSON text, so nothing here points
// into an object that belongs to the caller; client and context serve only for comparing
// addresses.
struct Received {
    void* client;
    std::string type;
    std::string json;
    int size;
    void* context;
};

// Collects what a callback receives; waits are condition-variable driven.
class Inbox {
public:
    // The returned function holds a pointer to this inbox, so the inbox must outlive whatever may
    // still call it. It can be handed to several subscriptions, even of different clients: their
    // receive threads meet at the mutex.
    EventClient::Callback Callback()
    {
        return [this](void* client, KavenorDataTypeBase* message, int size, void* context) {
            std::string json;
            // Converted before the lock is taken, so the mutex is held only for the append.
            message->ToJson(json);
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Items.push_back({client, message->TypeName(), json, size, context});
            m_Arrived.notify_all();
        };
    }
    // The count is the total since the inbox was made, not the number of new arrivals: after
    // WaitFor(1), the next message is awaited with WaitFor(2). Returns at once if enough are
    // already there, and false on a time-out.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Arrived.wait_for(lock, timeout, [&] { return m_Items.size() >= count; });
    }
    // Returns a copy, so a test can walk through it while further messages arrive.
    std::vector<Received> Items()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Items;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::vector<Received> m_Items;
};

// Gives the same text an Inbox stores, which lets a sent message be compared with a received one
// as strings.
std::string Json(const KavenorDataTypeBase& message)
{
    std::string json;
    message.ToJson(json);
    return json;
}

// The lines of text that contain part.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Polls a condition that has no event of its own (the broker's peer count).
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it can't be a string literal. The
        // short prefix keeps the socket path, 26 characters in all, well within what sun_path can
        // hold.
        char pattern[] = "/tmp/kvbus-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        m_Path = m_Dir + "/bus.sock";
    }
    void TearDown() override
    {
        // The broker goes first, as rmdir works only on an empty directory. Either unlink may find
        // nothing, which is fine; the second one is for the plain file that BrokerSocketFileRules
        // creates.
        m_Broker.reset();
        unlink(m_Path.c_str());
        unlink((m_Dir + "/file").c_str());
        rmdir(m_Dir.c_str());
    }

    // Also used to restart: the assignment destroys the previous broker before the new one starts,
    // so both can use the same path. A failed ASSERT here leaves only this helper, not the calling
    // test.
    void StartBroker(BrokerLimits limits = {})
    {
        m_Broker = std::make_unique<BusBroker>(limits);
        ASSERT_EQ(m_Broker->Start(m_Path), 0);
    }

    std::unique_ptr<EventClient> NewClient()
    {
        auto client = std::make_unique<EventClient>();
        // ASSERT needs a function returning void, so a failed connect is only recorded and the
        // unconnected client is returned all the same.
        EXPECT_EQ(client->Connect(m_Path), 0);
        return client;
    }

    // A plain socket to the broker, for frames no EventClient would send.
    int RawConnect()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the field holds keeps the terminating zero from the
        // initialisation.
        std::strncpy(address.sun_path, m_Path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        return fd;
    }

    static void SendAll(int fd, const std::string& bytes)
    {
        // Without MSG_NOSIGNAL, writing to a peer that has already hung up would raise SIGPIPE and
        // end the whole test program instead of failing this check.
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // True once the other end has closed fd (whatever it sent before is discarded).
    static bool WaitClosedByPeer(int fd)
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        char buffer[4096];
        for (;;) {
            // Worked out again on each round, so a peer that keeps sending can't stretch the wait
            // beyond kWait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // A reset counts as closed too: a peer that closes with our bytes still unread can
            // cause ECONNRESET instead of a plain end of file.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
    }

    // In the broker's place a listener that accepts count connection
    // attempts and hangs up on each before a subscription is answered, so
    // each fails; appends their times. Returns once the client has closed
    // the last one: it is then waiting for its next attempt.
    void FailAttempts(std::size_t count, std::vector<std::chrono::steady_clock::time_point>& attempts)
    {
        // The socket has to be listening before the client's first retry, about 100 ms after the
        // loss; an earlier attempt would find nothing at the path and go unrecorded.
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_Path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(listen(listener, 8), 0);
        for (std::size_t i = 0; i < count; ++i) {
            pollfd p{listener, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "no attempt " << i + 1;
            const int fd = accept(listener, nullptr, nullptr);
            ASSERT_GE(fd, 0);
            attempts.push_back(std::chrono::steady_clock::now());
            // Closes only our sending side: the client reads end of file and gives up, while this
            // side can still read and so notice when the client has closed its own end.
            shutdown(fd, SHUT_WR);
            EXPECT_TRUE(WaitClosedByPeer(fd));
            close(fd);
        }
        close(listener);
        // Closing a Unix socket leaves its file behind, so the path is cleared by hand.
        unlink(m_Path.c_str());
    }

    // Publishes marker from publisher until inbox has count items: a client
    // that is reconnecting subscribes again at some moment we cannot see.
    static bool PublishUntilReceived(EventClient& publisher, const std::string& channel,
                                     const KavenorDataTypeBase& marker, Inbox& inbox, std::size_t count)
    {
        return WaitUntil([&] {
            publisher.Publish(channel, marker);
            return inbox.WaitFor(count, 20ms);
        });
    }

    // Publishes on a fresh channel and checks a fresh subscriber gets it.
    void ExpectBrokerServes()
    {
        Inbox inbox;
        auto subscriber = NewClient();
        auto publisher = NewClient();
        ASSERT_EQ(subscriber->Subscribe("still_alive", inbox.Callback(), HALStatus()), 0);
        HALStatus status;
        // Differs from the default value, so a message that lost its content on the way would not
        // compare equal.
        status.m_LinkActive = true;
        ASSERT_EQ(publisher->Publish("still_alive", status), 0);
        ASSERT_TRUE(inbox.WaitFor(1));
        EXPECT_EQ(inbox.Items()[0].json, Json(status));
    }

    std::string m_Dir;
    std::string m_Path;
    std::unique_ptr<BusBroker> m_Broker;
};

}  // namespace

TEST_F(BusTest, PublishReachesEverySubscriberButNotThePublisher)
{
    StartBroker();
    Inbox typed, untyped, own;
    int context = 0;
    auto a = NewClient();
    auto b = NewClient();
    auto c = NewClient();
    ASSERT_EQ(a->Subscribe("powersource_machine_feedback", own.Callback(), PSFeedback()), 0);
    ASSERT_EQ(b->Subscribe("powersource_machine_feedback", typed.Callback(), PSFeedback(), &context), 0);
    ASSERT_EQ(c->Subscribe("powersource_machine_feedback", untyped.Callback(), nullptr), 0);
    // Shares its inbox with the subscription above: if messages were matched to the client and not
    // to the channel, the feedback would be recorded twice and the final count of 1 would fail.
    ASSERT_EQ(c->Subscribe("other", untyped.Callback(), nullptr), 0);

    PSFeedback feedback;
    feedback.m_Connected = true;
    feedback.Set(PSFeedback_e::PresetWFS, 300);
    feedback.Set(PSWeldFlags_e::Gas, true);
    ASSERT_EQ(a->Publish("powersource_machine_feedback", feedback), 0);
    ASSERT_TRUE(typed.WaitFor(1));
    ASSERT_TRUE(untyped.WaitFor(1));
    for (const Received& r : {typed.Items()[0], untyped.Items()[0]}) {
        EXPECT_EQ(r.type, "PSFeedback");
        EXPECT_EQ(r.json, Json(feedback));
        EXPECT_GT(r.size, 0);
    }
    // The callback is given the receiving client, not the one that published.
    EXPECT_EQ(typed.Items()[0].client, b.get());
    EXPECT_EQ(typed.Items()[0].context, &context);

    // A message that does not decode into the prototype is dropped; the next one arrives.
    ASSERT_EQ(c->Publish("powersource_machine_feedback", PSWeldCommand()), 0);
    // Makes the second feedback different from the first, so an echo of a's own message could not
    // pass for c's.
    feedback.Set(PSFeedback_e::MemoryNumber, 5);
    ASSERT_EQ(c->Publish("powersource_machine_feedback", feedback), 0);
    // a sees only c's message: an echo of its own would have come first.
    ASSERT_TRUE(own.WaitFor(1));
    ASSERT_TRUE(typed.WaitFor(2));
    const std::vector<Received> seenByA = own.Items();
    ASSERT_EQ(seenByA.size(), 1u);
    EXPECT_EQ(seenByA[0].json, Json(feedback));
    ASSERT_EQ(typed.Items().size(), 2u);
    EXPECT_EQ(typed.Items()[1].json, Json(feedback));
    EXPECT_EQ(untyped.Items().size(), 1u);  // c published the last two itself
}

TEST_F(BusTest, RequestGetsTheObjectTheReceiverLeftAndOrdinaryPublishGetsNothing)
{
    StartBroker();
    Inbox seenByRequester;
    // Atomic because the handler runs on the responder's receive thread while the test reads the
    // count.
    std::atomic<int> handled{0};
    auto responder = NewClient();
    auto requester = NewClient();
    // Answers reads in place, as the daemon's weld-command handler does.
    auto answer = [&](void*, KavenorDataTypeBase* message, int, void*) {
        auto* command = static_cast<PSWeldCommand*>(message);
        if (command->GetCommandType() == PSCommandType_e::Read) {
            command->SetFlag(PSWeldFlags_e::Contactor, true);
            command->SetFlag(PSWeldFlags_e::WireFeedForward, false);
            command->SetFlag(PSWeldFlags_e::WireRetract, false);
            command->SetFlag(PSWeldFlags_e::Gas, true);
            // This is what turns the changed object into a reply. A handler that leaves it unset,
            // as happens for a write, sends nothing back.
            command->SetResponseReady(true);
        }
        ++handled;
    };
    ASSERT_EQ(responder->Subscribe("powersource_weld_command_request", answer, PSWeldCommand()), 0);
    // The requester listens on the channel it sends to, so an echo, or an answer to the ordinary
    // publish, would land in this inbox.
    ASSERT_EQ(requester->Subscribe("powersource_weld_command_request", seenByRequester.Callback(), nullptr), 0);

    // An ordinary publish of a read: answered in place, nothing comes back.
    ASSERT_EQ(requester->Publish("powersource_weld_command_request", PSWeldCommand(PSCommandType_e::Read)), 0);

    std::unique_ptr<KavenorDataTypeBase> reply;
    ASSERT_EQ(requester->Request("powersource_weld_command_request", PSWeldCommand(PSCommandType_e::Read), reply, kWait), 0);
    auto* answered = dynamic_cast<PSWeldCommand*>(reply.get());
    ASSERT_NE(answered, nullptr);
    EXPECT_TRUE(answered->IsResponseReady());
    EXPECT_TRUE(answered->GetFlag(PSWeldFlags_e::Contactor));
    EXPECT_TRUE(answered->GetFlag(PSWeldFlags_e::Gas));
    EXPECT_FALSE(answered->GetFlag(PSWeldFlags_e::WireRetract));
    // Retract was answered with false, which must stay distinguishable from a flag that was not
    // answered at all.
    EXPECT_TRUE(answered->IsFlagValid(PSWeldFlags_e::WireRetract));
    // The reply to the request came after anything the first publish could have produced.
    EXPECT_EQ(handled.load(), 2);
    EXPECT_TRUE(seenByRequester.Items().empty());

    // A write leaves no reply: the request times out.
    PSWeldCommand write(PSCommandType_e::Write);
    write.SetFlag(PSWeldFlags_e::Gas, true);
    EXPECT_EQ(requester->Request("powersource_weld_command_request", write, reply, 200ms), -ETIMEDOUT);
    // The write did reach the handler, so the time-out came from the missing answer and not from a
    // lost message.
    EXPECT_EQ(handled.load(), 3);
}

TEST_F(BusTest, CallbacksPublishSubscribeAndDisconnectOnTheirOwnClient)
{
    StartBroker();
    Inbox pongs, late;
    constexpr int kPings = 200;
    auto echo = NewClient();
    auto pinger = NewClient();
    std::atomic<int> thrown{0};
    ASSERT_EQ(echo->Subscribe("ping",
                              [&](void* client, KavenorDataTypeBase* message, int, void*) {
                                  auto* self = static_cast<EventClient*>(client);
                                  auto* code = static_cast<CanKavenorUpdateCode*>(message);
                                  // Published before the handler can throw, so each ping gets its
                                  // pong even when its handler fails.
                                  EXPECT_EQ(self->Publish("pong", *code), 0);
                                  if (code->m_Code == 0) {
                                      // Subscribes from the receive thread itself, which must
                                      // therefore not block waiting for an acknowledgement that
                                      // only it could read.
                                      EXPECT_EQ(self->Subscribe("late", late.Callback(), HALStatus()), 0);
                                  }
                                  // True for 7, 57, 107 and 157, hence the four exceptions
                                  // expected below. The last is thrown well before ping 199 is
                                  // handled, so the count is final once 200 pongs are in.
                                  if (code->m_Code % 50 == 7) {
                                      ++thrown;
                                      throw std::runtime_error("handler failure");
                                  }
                              },
                              CanKavenorUpdateCode()),
              0);
    ASSERT_EQ(pinger->Subscribe("pong", pongs.Callback(), CanKavenorUpdateCode()), 0);
    for (uint32_t i = 0; i < kPings; ++i) {
        CanKavenorUpdateCode code;
        code.m_Code = i;
        ASSERT_EQ(pinger->Publish("ping", code), 0);
    }
    ASSERT_TRUE(pongs.WaitFor(kPings));
    const std::vector<Received> items = pongs.Items();
    // The pongs also have to come back in the order of the pings, as item i must carry code i.
    for (int i = 0; i < kPings; ++i) EXPECT_EQ(items[i].json, R"({"code":)" + std::to_string(i) + "}");
    EXPECT_EQ(thrown.load(), 4);

    // The subscription made inside the callback is live.
    ASSERT_EQ(pinger->Publish("late", HALStatus()), 0);
    ASSERT_TRUE(late.WaitFor(1));

    // Disconnect from inside a callback: no self-join, later calls fail cleanly.
    std::atomic<bool> stopped{false};
    ASSERT_EQ(echo->Subscribe("stop",
                              [&](void* client, KavenorDataTypeBase*, int, void*) {
                                  static_cast<EventClient*>(client)->Disconnect();
                                  stopped = true;
                              },
                              HALStatus()),
              0);
    ASSERT_EQ(pinger->Publish("stop", HALStatus()), 0);
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
    EXPECT_FALSE(echo->IsConnected());
    EXPECT_NE(echo->Publish("pong", HALStatus()), 0);
    // Has to happen here: stopped was declared after echo and would otherwise be destroyed first,
    // while the receive thread might still be using it.
    echo.reset();  // joins the receive thread
}

TEST_F(BusTest, ConcurrentPublishersOnOneClientKeepFramesWhole)
{
    StartBroker();
    Inbox inbox;
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    auto subscriber = NewClient();
    auto shared = NewClient();
    ASSERT_EQ(subscriber->Subscribe("api_error", inbox.Callback(), ApiErrorMessage()), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ApiErrorMessage message;
                message.m_Code = static_cast<uint32_t>(t);
                // Length and filling both depend on the sender: thread 2 sends 107 times 'c' and
                // then "7" for i = 7. Bytes of two frames mixed together would break the JSON or
                // the comparison below.
                message.m_Text = std::string(100 + i, static_cast<char>('a' + t)) + std::to_string(i);
                EXPECT_EQ(shared->Publish("api_error", message), 0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(inbox.WaitFor(kThreads * kEach));
    // The next number expected from each thread. Messages of different threads may interleave
    // freely; only the order within one thread is checked.
    int next[kThreads] = {};
    for (const Received& r : inbox.Items()) {
        ApiErrorMessage message;
        std::string error;
        ASSERT_TRUE(message.FromJson(r.json, error)) << error;
        ASSERT_LT(message.m_Code, static_cast<uint32_t>(kThreads));
        const int t = static_cast<int>(message.m_Code);
        // Each thread's messages arrive whole and in its order.
        EXPECT_EQ(message.m_Text, std::string(100 + next[t], static_cast<char>('a' + t)) + std::to_string(next[t]));
        ++next[t];
    }
}

TEST_F(BusTest, ClientReportsAGoneBrokerAndFailsWithoutHanging)
{
    StartBroker();
    auto client = NewClient();
    Inbox inbox;
    ASSERT_EQ(client->Subscribe("power_down_status", inbox.Callback(), PowerDownStatus()), 0);

    // The observer seeing the request proves it is pending when the broker goes.
    Inbox observed;
    auto observer = NewClient();
    ASSERT_EQ(observer->Subscribe("nobody_answers", observed.Callback(), PSWeldCommand()), 0);

    testing::internal::CaptureStderr();
    int requestResult = 0;
    std::thread waiting([&] {
        std::unique_ptr<KavenorDataTypeBase> reply;
        // Written by this thread and read by the test only after join, so it needs no lock.
        requestResult = client->Request("nobody_answers", PSWeldCommand(), reply, kWait);
    });
    EXPECT_TRUE(observed.WaitFor(1));
    m_Broker->Stop();
    waiting.join();  // ends with the connection, not with the 10 s time-out
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(requestResult, -ENOTCONN);
    EXPECT_NE(errors.find("Kavenor::EventClient: connection to the event bus at " + m_Path + " lost"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(client->Publish("power_down_status", PowerDownStatus()), -ENOTCONN);
    EXPECT_NE(client->Subscribe("x", inbox.Callback(), HALStatus()), 0);
    // Ends the client's own reconnecting. Until then Connect would return -EALREADY without trying
    // the path.
    client->Disconnect();
    EXPECT_EQ(client->Connect(m_Path), -ENOENT);  // the broker removed its socket
}

TEST_F(BusTest, LostConnectionIsRetriedWithDoublingDelaysAndReportedOnce)
{
    StartBroker();
    Inbox inbox;
    auto client = NewClient();
    ASSERT_EQ(client->Subscribe("power_down_status", inbox.Callback(), PowerDownStatus()), 0);

    testing::internal::CaptureStderr();
    m_Broker->Stop();
    const auto lostAt = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> attempts;
    // An ASSERT failing inside the helper returns only from the helper; the macro makes it end
    // this test as well.
    ASSERT_NO_FATAL_FAILURE(FailAttempts(6, attempts));
    // 100 ms, then doubling up to 2 s. A loaded machine wakes late, never early.
    const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms};
    auto previous = lostAt;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - previous);
        // The lower bound shows the doubling: a constant 100 ms would already fail at the second
        // attempt, which needs at least 190 ms. The upper bound shows the cap, since an uncapped
        // sixth wait of 3200 ms exceeds the 2900 ms allowed.
        EXPECT_GE(gap, expected[i] - 10ms);
        EXPECT_LT(gap, expected[i] + 900ms);
        previous = attempts[i];
    }

    // A broker again: the client is back and its subscription with it.
    StartBroker();
    auto publisher = NewClient();
    PowerDownStatus notice;
    notice.m_Source = "test";
    // The six failed attempts are followed by one that succeeds, the seventh, which is the number
    // the message checked below must give.
    ASSERT_TRUE(PublishUntilReceived(*publisher, "power_down_status", notice, inbox, 1));
    EXPECT_EQ(inbox.Items()[0].json, Json(notice));
    // Removed before the broker stops again, as it would otherwise report its own loss and upset
    // the count of lines.
    publisher.reset();

    // Lost again, the waits start over at 100 ms; closing the client in the
    // middle of the 1.6 s one ends it at once.
    m_Broker->Stop();
    // Four failures use up the waits of 100, 200, 400 and 800 ms, which leaves the client in the
    // 1600 ms one.
    ASSERT_NO_FATAL_FAILURE(FailAttempts(4, attempts));
    const auto begin = std::chrono::steady_clock::now();
    client->Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 800ms);
    const std::string errors = testing::internal::GetCapturedStderr();

    // Ten failed attempts, yet one line for each loss and one for the return.
    const std::string prefix = "Kavenor::EventClient: connection to the event bus at " + m_Path;
    const auto lost = LinesWith(errors, prefix + " lost");
    ASSERT_EQ(lost.size(), 2u) << errors;
    EXPECT_NE(lost[0].find("lost (the broker closed the connection); reconnecting, no messages on "
                           "power_down_status until then"),
              std::string::npos)
        << lost[0];
    const auto back = LinesWith(errors, prefix + " back");
    ASSERT_EQ(back.size(), 1u) << errors;
    EXPECT_NE(back[0].find("back after 7 attempts"), std::string::npos) << back[0];
    EXPECT_NE(back[0].find("subscribed again to power_down_status"), std::string::npos) << back[0];
    // Two losses and one return: the second loss ends with Disconnect, so there is no other line
    // from any client.
    EXPECT_EQ(LinesWith(errors, "Kavenor::EventClient").size(), 3u) << errors;
}

TEST_F(BusTest, ReconnectedClientsSubscribeAgainAndNeverSendWhatWasPublishedMeanwhile)
{
    StartBroker();
    Inbox notices, statuses;
    auto client = NewClient();
    auto watcher = NewClient();
    ASSERT_EQ(client->Subscribe("power_down_status", notices.Callback(), PowerDownStatus()), 0);
    ASSERT_EQ(client->Subscribe("usb_detction", notices.Callback(), USBDetection()), 0);
    ASSERT_EQ(watcher->Subscribe("hal_status", statuses.Callback(), HALStatus()), 0);
    // Another thread publishes all the time on the client: sends race the
    // connection going and coming back.
    std::jthread busy([&](std::stop_token stop) {
        while (!stop.stop_requested()) client->Publish("busy", HALStatus());
    });

    testing::internal::CaptureStderr();
    constexpr int kRestarts = 3;
    constexpr int kWhileDown = 5;
    uint64_t dropped = client->DroppedPublishes();
    for (int round = 1; round <= kRestarts; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        m_Broker->Stop();
        // Stopping the broker doesn't wait for the clients; each notices the loss on its own
        // thread.
        ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected() && !watcher->IsConnected(); }));
        HALStatus stale;
        stale.m_LinkActive = true;
        for (int i = 0; i < kWhileDown; ++i) EXPECT_EQ(client->Publish("hal_status", stale), -ENOTCONN);
        EXPECT_EQ(client->Connect(m_Path), -EALREADY);  // it is at it already
        // At least, not exactly: the busy thread's failed publishes are counted too.
        EXPECT_GE(client->DroppedPublishes(), dropped + kWhileDown);
        // Nothing was queued: none of the stale messages arrives after the return.
        StartBroker();
        // A client doesn't receive what it publishes itself, so a third one has to send the
        // markers. It goes away at the end of the round, before the next stop, and so reports no
        // loss of its own.
        auto probe = NewClient();
        const std::size_t seen = notices.Items().size();
        USBDetection usb;
        usb.m_Path = "/media/round" + std::to_string(round);
        ASSERT_TRUE(PublishUntilReceived(*probe, "usb_detction", usb, notices, seen + 1));
        ASSERT_TRUE(PublishUntilReceived(*probe, "hal_status", HALStatus(), statuses, statuses.Items().size() + 1));
        // The watcher is back too: what the client sends now is new, never one of the stale ones.
        const std::size_t before = statuses.Items().size();
        ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
        ASSERT_EQ(client->Publish("hal_status", HALStatus()), 0);
        ASSERT_TRUE(statuses.WaitFor(before + 1));
        // Only the stale messages have the link active, so one of them arriving in this or an
        // earlier round would differ from the default.
        for (const Received& r : statuses.Items()) EXPECT_EQ(r.json, Json(HALStatus()));
        dropped = client->DroppedPublishes();
    }
    busy.request_stop();
    busy.join();
    const std::string errors = testing::internal::GetCapturedStderr();

    // Closed while reconnecting: it stays closed.
    m_Broker->Stop();
    ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
    client->Disconnect();
    EXPECT_EQ(client->Publish("hal_status", HALStatus()), -ENOTCONN);

    // Each loss and each return once per client.
    const std::string prefix = "Kavenor::EventClient: connection to the event bus at " + m_Path;
    // Two clients and three restarts make six lines. The stop further up came after the capture
    // had ended and isn't among them.
    EXPECT_EQ(LinesWith(errors, prefix + " lost").size(), 2u * kRestarts) << errors;
    EXPECT_EQ(LinesWith(errors, prefix + " back").size(), 2u * kRestarts) << errors;
    // The channels are listed in the order they were subscribed, and the text goes on because the
    // busy thread lost publishes. The watcher published nothing, so its line says that none were
    // dropped.
    EXPECT_EQ(LinesWith(errors, "subscribed again to power_down_status, usb_detction; ").size(),
              static_cast<std::size_t>(kRestarts))
        << errors;
    EXPECT_EQ(LinesWith(errors, "subscribed again to hal_status; no publishes dropped").size(),
              static_cast<std::size_t>(kRestarts))
        << errors;
}

TEST_F(BusTest, FloodedSubscriberStaysReachable)
{
    // A flood on a subscribed channel, far over what the broker queues for
    // one peer; then the marker must still arrive. A subscriber whose
    // callback holds it up until the flood is over is dropped by the broker
    // and has to come back.
    const struct {
        const char* name;
        std::string data;  // of a PowerDownStatus
        bool decodes;
        bool stalls;
    } cases[] = {
        {"undecodable", R"({"powerDown":"yes"})", false, false},
        {"decodable", R"({"powerDown":false,"source":"flood"})", true, false},
        {"stalled subscriber", R"({"powerDown":false,"source":"flood"})", true, true},
    };
    constexpr int kFlood = 100000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartBroker();
        std::atomic<int> flooded{0};
        std::mutex mutex;
        std::condition_variable opened;
        bool floodOver = false;
        Inbox markers;
        auto collect = markers.Callback();
        auto subscriber = NewClient();
        ASSERT_EQ(subscriber->Subscribe("power_down_status",
                                        [&](void* client, KavenorDataTypeBase* message, int size, void* context) {
                                            // Tells the marker from the flood by its source, as
                                            // both use the same channel and type.
                                            if (static_cast<PowerDownStatus*>(message)->m_Source != "flood") {
                                                return collect(client, message, size, context);
                                            }
                                            ++flooded;
                                            std::unique_lock<std::mutex> lock(mutex);
                                            // Holds the receive thread, so the client reads
                                            // nothing more and the broker's queue for it fills up.
                                            // Once floodOver is set the wait returns at once, and
                                            // the rest of the flood runs through quickly.
                                            if (c.stalls) opened.wait_for(lock, kWait, [&] { return floodOver; });
                                        },
                                        PowerDownStatus()),
                  0);
        auto flooder = NewClient();
        const JsonMessage flood("PowerDownStatus", c.data);
        testing::internal::CaptureStderr();
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFlood; ++i) ASSERT_EQ(flooder->Publish("power_down_status", flood), 0) << i;
        {
            // Set under the mutex, so the change can't slip in between the callback's check and
            // its going to sleep.
            std::lock_guard<std::mutex> lock(mutex);
            floodOver = true;
            opened.notify_all();
        }
        PowerDownStatus marker;
        marker.m_Source = "marker";
        ASSERT_TRUE(PublishUntilReceived(*flooder, "power_down_status", marker, markers, 1));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
        // Both clients and the broker are gone before the output is collected, so no line can be
        // written after the capture. This also ends the callback's use of the locals above.
        subscriber.reset();
        flooder.reset();
        m_Broker.reset();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(markers.Items()[0].json, Json(marker));
        EXPECT_EQ(flooded.load() > 0, c.decodes);
        // Undecodable messages are counted, not each reported: at most a line
        // a second, besides the loss and the return.
        EXPECT_LE(LinesWith(errors, "Kavenor::EventClient: ").size(), static_cast<std::size_t>(seconds.count()) + 4)
            << errors.substr(0, 2000);
        if (c.stalls) {
            EXPECT_EQ(LinesWith(errors, "outbound queue over").size(), 1u) << errors.substr(0, 2000);
        }
    }
}

TEST_F(BusTest, ConnectFailuresAreNegativeErrors)
{
    // The same client goes through each failure and connects in the end: a failed first Connect
    // leaves it usable and starts no reconnecting, which would give -EALREADY.
    EventClient client;
    EXPECT_EQ(client.Connect(m_Dir + "/absent.sock"), -ENOENT);
    // 200 characters don't fit into a Unix socket address, so the path is refused and not cut
    // short.
    EXPECT_EQ(client.Connect(std::string(200, 'x')), -ENAMETOOLONG);
    EXPECT_EQ(client.Connect(""), -EINVAL);
    EXPECT_EQ(client.Publish("x", HALStatus()), -ENOTCONN);

    // A socket file nobody listens on.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_Path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The file stays after the close, so the path exists but connecting is refused, just as after
    // a broker that died without cleaning up.
    close(fd);
    EXPECT_EQ(client.Connect(m_Path), -ECONNREFUSED);

    // ...which a broker replaces.
    StartBroker();
    EXPECT_EQ(client.Connect(m_Path), 0);
    EXPECT_EQ(client.Connect(m_Path), -EISCONN);
}

TEST_F(BusTest, BrokerSocketFileRules)
{
    StartBroker();
    struct stat st{};
    ASSERT_EQ(stat(m_Path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Read and write for owner and group, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    BusBroker second;
    EXPECT_EQ(second.Start(m_Path), -EADDRINUSE);  // a live broker answers there
    ExpectBrokerServes();                           // and keeps its socket

    const std::string file = m_Dir + "/file";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the broker looks at it.
    std::ofstream(file) << "not a socket";
    EXPECT_EQ(second.Start(file), -EEXIST);
    // Unlike a dead socket, which a starting broker replaces, an ordinary file must be left where
    // it is.
    EXPECT_EQ(stat(file.c_str(), &st), 0);

    m_Broker->Stop();
    EXPECT_NE(stat(m_Path.c_str(), &st), 0);  // removed on stop
}

TEST_F(BusTest, BadFramesDropOnlyTheirPeer)
{
    StartBroker();
    // Prefixes the payload with its length as four bytes, highest first: "[1,2]" has 5 bytes and
    // gets 00 00 00 05.
    auto frame = [](const std::string& payload) {
        std::string header(4, '\0');
        const auto n = static_cast<uint32_t>(payload.size());
        header[0] = static_cast<char>(n >> 24);
        header[1] = static_cast<char>(n >> 16);
        header[2] = static_cast<char>(n >> 8);
        header[3] = static_cast<char>(n);
        return header + payload;
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage", frame("\x01\xff garbage")},
        {"oversized", std::string("\x00\x10\x00\x01", 4) + std::string(1000, '{')},
        {"huge length", std::string("\x7f\xff\xff\xff", 4)},
        {"zero length", std::string(4, '\0')},
        {"not an object", frame("[1,2]")},
        {"unknown operation", frame(R"({"op":"zap"})")},
        {"pub without data", frame(R"({"op":"pub","channel":"c","type":"HALStatus"})")},
        {"empty channel", frame(R"({"op":"sub","channel":""})")},
        {"reply without target", frame(R"({"op":"reply","id":1,"channel":"c","type":"T","data":{}})")},
    };

    Inbox inbox;
    auto subscriber = NewClient();
    auto publisher = NewClient();
    ASSERT_EQ(subscriber->Subscribe("hal_status", inbox.Callback(), HALStatus()), 0);
    testing::internal::CaptureStderr();
    std::size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int raw = RawConnect();
        SendAll(raw, c.bytes);
        EXPECT_TRUE(WaitClosedByPeer(raw));
        close(raw);
        // The other peers are untouched.
        ASSERT_EQ(publisher->Publish("hal_status", HALStatus()), 0);
        // The count grows with each case, so a message from an earlier round can't satisfy the
        // wait.
        ASSERT_TRUE(inbox.WaitFor(++delivered));
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("frame of 1048577 bytes (limit 1..1048576)"), std::string::npos) << errors;
    EXPECT_NE(errors.find("frame does not decode"), std::string::npos) << errors;
    EXPECT_NE(errors.find("unknown operation 'zap'"), std::string::npos) << errors;
    EXPECT_TRUE(subscriber->IsConnected());
    // Only the subscriber and the publisher remain, so none of the raw connections is still
    // counted. Polled, because the broker may update the number slightly after closing.
    EXPECT_TRUE(WaitUntil([&] { return m_Broker->PeerCount() == 2; }));
}

TEST_F(BusTest, NonReadingSubscriberIsDroppedWithoutStallingOthers)
{
    BrokerLimits limits;
    limits.maxQueuedBytes = 64 * 1024;
    StartBroker(limits);

    // A subscriber that reads its acknowledgement and then nothing more.
    const int stalled = RawConnect();
    const std::string sub = R"({"op":"sub","channel":"flood","id":1})";
    const auto n = static_cast<uint32_t>(sub.size());
    // Writes the length header by hand. The two upper bytes can be fixed at 0 since the request
    // has just 37 bytes.
    SendAll(stalled, std::string{0, 0, static_cast<char>(n >> 8), static_cast<char>(n)} + sub);
    char ack[256];
    pollfd p{stalled, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    // With the acknowledgement read, the subscription is known to be in place, so the flood really
    // is queued for this peer.
    ASSERT_GT(recv(stalled, ack, sizeof ack, 0), 0);

    Inbox inbox;
    auto subscriber = NewClient();
    auto publisher = NewClient();
    ASSERT_EQ(subscriber->Subscribe("flood", inbox.Callback(), ApiErrorMessage()), 0);
    // About 1.5 MB in all: far more than the socket buffer plus the 64 KiB queue.
    constexpr int kMessages = 1500;
    testing::internal::CaptureStderr();
    for (int i = 0; i < kMessages; ++i) {
        ApiErrorMessage message;
        message.m_Code = static_cast<uint32_t>(i);
        message.m_Text.assign(1000, 'x');
        ASSERT_EQ(publisher->Publish("flood", message), 0);
        // Waiting for each message shows that the healthy subscriber isn't held up. It also keeps
        // that client's own queue short, so the 64 KiB limit is hit by the stalled peer alone.
        ASSERT_TRUE(inbox.WaitFor(static_cast<std::size_t>(i) + 1)) << "stalled at message " << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return m_Broker->PeerCount() == 2; }));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("outbound queue over 65536 bytes"), std::string::npos) << errors;
    // Whatever the socket still held from the flood is read and discarded before the end of the
    // connection shows.
    EXPECT_TRUE(WaitClosedByPeer(stalled));
    close(stalled);
}

TEST_F(BusTest, PeerAndSubscriptionLimits)
{
    BrokerLimits limits;
    limits.maxPeers = 2;
    limits.maxSubscriptions = 2;
    StartBroker(limits);
    Inbox inbox;
    auto a = NewClient();
    auto b = NewClient();
    // Connect can return before the broker has taken the peer in, so both must be counted before a
    // third one tries.
    ASSERT_TRUE(WaitUntil([&] { return m_Broker->PeerCount() == 2; }));
    EXPECT_EQ(a->Subscribe("one", inbox.Callback(), HALStatus()), 0);
    EXPECT_EQ(a->Subscribe("two", inbox.Callback(), HALStatus()), 0);
    EXPECT_EQ(a->Subscribe("two", inbox.Callback(), HALStatus()), 0);  // same channel again: no new slot
    testing::internal::CaptureStderr();
    EXPECT_EQ(a->Subscribe("three", inbox.Callback(), HALStatus()), -ENOSPC);

    // A third connection is accepted by the kernel and closed by the broker.
    EventClient third;
    // Success here says nothing about the limit; the refusal shows only when the client needs an
    // answer from the broker.
    ASSERT_EQ(third.Connect(m_Path), 0);
    EXPECT_NE(third.Subscribe("one", inbox.Callback(), HALStatus()), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("peer limit of 2 reached"), std::string::npos) << errors;

    // The refused subscription delivers nothing (it would have come first); the others work.
    HALStatus onThree;
    // Marks the message for the refused channel, so that it can be told from the default one sent
    // on "two".
    onThree.m_LinkActive = true;
    ASSERT_EQ(b->Publish("three", onThree), 0);
    ASSERT_EQ(b->Publish("two", HALStatus()), 0);
    ASSERT_TRUE(inbox.WaitFor(2));  // both "two" subscriptions
    for (const Received& r : inbox.Items()) EXPECT_EQ(r.json, Json(HALStatus()));
}

TEST_F(BusTest, PublishRefusesWhatItCannotSendAndStaysConnected)
{
    StartBroker();
    auto client = NewClient();
    ApiErrorMessage huge;
    // The text alone is as long as a whole frame may be, so with the JSON around it the message is
    // bound to exceed the limit.
    huge.m_Text.assign(kMaxFrameSize, 'x');
    const JsonMessage notAnObject("SimState", "[1]");
    const struct {
        const char* name;
        std::string channel;
        const KavenorDataTypeBase* message;
        int expected;
    } cases[] = {
        {"empty channel", "", &huge, -EINVAL},
        {"long channel", std::string(kMaxNameLength + 1, 'c'), &huge, -EINVAL},
        {"untyped non-object", "sim", &notAnObject, -EINVAL},
        {"null message", "sim", nullptr, -EINVAL},
        {"over the frame limit", "api_error", &huge, -EMSGSIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client->Publish(c.channel, c.message), c.expected);
    }
    // The refusals happen before anything is sent, so neither the client's connection nor the
    // broker is affected.
    EXPECT_TRUE(client->IsConnected());
    ExpectBrokerServes();
}
