// The carrier protocol master with other threads around it: the power-fail
// notice through an in-process broker, and a command waiting for its answer
// while the receive pass runs on another thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "boardlink/CarrierCommInterface.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/StatusMessages.h"
#include "tests/boardlink/CarrierTestSupport.h"

using namespace carriertest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;  // bound of every wait; normally met in milliseconds

TEST(CarrierPowerFail, PublishesPowerDownStatusThenAcks)
{
    char pattern[] = "/tmp/carrier-bus-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string socketPath = dir + "/bus.sock";

    // The callback copies the fields it needs into this struct, so the test does not touch the
    // message object after the callback has returned.
    struct Seen {
        bool powerDown;
        std::string source, description;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Seen> seen;
    {
        // Broker, clients and master live in this inner block. They are gone before the mutex, the
        // condition variable and the vector that the callback refers to, and before the rmdir at
        // the end.
        Kavenor::BusBroker broker;
        ASSERT_EQ(broker.Start(socketPath), 0);
        Kavenor::EventClient subscriber;
        ASSERT_EQ(subscriber.Connect(socketPath), 0);
        ASSERT_EQ(subscriber.Subscribe(
                      "power_down_status",
                      [&](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
                          auto* status = dynamic_cast<Kavenor::PowerDownStatus*>(message);
                          std::lock_guard<std::mutex> lock(mutex);
                          if (status) seen.push_back({status->m_PowerDown, status->m_Source, status->m_Description});
                          arrived.notify_all();
                      },
                      Kavenor::PowerDownStatus()),
                  0);

        MemorySerial serial;
        FakeClock clock;
        Kavenor::EventClient linkClient;
        // The test does not connect linkClient itself; the bus path reaches the master through its
        // options.
        CarrierCommInterface master(serial, linkClient, clock.Options(socketPath));
        serial.Queue(Encode(CarrierCommand::kPowerFail));
        master.ServiceReceive();
        // ServiceReceive has returned, so the answer is already recorded. Comparing the whole list
        // shows that exactly one frame was written, an Ack without payload.
        EXPECT_EQ(serial.Sent(), (std::vector<Frame>{{CarrierCommand::kAck, {}}}));
        EXPECT_EQ(master.AliveTimer(), 5000u);

        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, kWait, [&] { return !seen.empty(); }));
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].powerDown);
        EXPECT_EQ(seen[0].source, "Automation");
        EXPECT_EQ(seen[0].description, "Carrier indicated a power fail");
        lock.unlock();
        subscriber.Disconnect();
    }
    rmdir(dir.c_str());
}

// The first wait for input of the command parks it until the test lets go.
class ParkedWait {
public:
    CarrierCommOptions Options()
    {
        CarrierCommOptions o;
        o.nowMs = [this] { return m_Now.load(); };
        // Tells the test that the command is waiting, then blocks until Release. Waiting on the
        // condition variable gives up the mutex, which WaitParked and Release need. The clock
        // moves only after the release, so the command's timeout cannot expire while it is parked.
        // m_Released stays true, so later waits return at once and just add their length to the
        // time.
        o.waitInput = [this](std::chrono::milliseconds d) {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Parked = true;
            m_Changed.notify_all();
            m_Changed.wait(lock, [&] { return m_Released; });
            m_Now += static_cast<uint64_t>(d.count());
        };
        o.sleep = o.waitInput;
        o.busSocketPath = "/nonexistent/carrier-test.unix";
        return o;
    }
    bool WaitParked()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // m_Parked is not cleared again, so this also succeeds when the command has parked before
        // the call. It returns false only when the bound runs out.
        return m_Changed.wait_for(lock, kWait, [&] { return m_Parked; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }

private:
    std::atomic<uint64_t> m_Now{1000};
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Parked = false;
    bool m_Released = false;
};

TEST(CarrierReceiveLock, ServiceReceiveLeavesTheAnswerToTheWaitingCommand)
{
    // Declared first and so destroyed last, which keeps g_Logger in place for as long as the
    // master exists.
    CapturedLog log;
    MemorySerial serial;
    ParkedWait parked;
    Kavenor::EventClient client;
    CarrierCommInterface master(serial, client, parked.Options());

    // launch::async forces a thread of its own. A deferred task would start only at get(), and
    // WaitParked would run into its bound.
    auto command = std::async(std::launch::async, [&] { return master.SetStatusIndicators({}); });
    ASSERT_TRUE(parked.WaitParked());

    // The Ack arrives while the command sleeps between two passes.
    serial.Queue(AckFrame());
    // The passes run on another thread so that a ServiceReceive that blocks shows up as a failed
    // expectation after the bound, while the test can still release the command.
    auto passes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) master.ServiceReceive();
    });
    const bool passesEnded = passes.wait_for(kWait) == std::future_status::ready;
    EXPECT_TRUE(passesEnded) << "ServiceReceive waited for the receive lock";
    // All six bytes of the empty Ack (four of header, two of CRC) must still be queued, because
    // the parked command has yet to read them.
    EXPECT_EQ(serial.Unread(), AckFrame().size()) << "ServiceReceive took the command's answer";
    EXPECT_FALSE(master.PacketReceived());

    parked.Release();
    ASSERT_EQ(command.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(command.get(), CarrierResult::kAcknowledged);
    if (passesEnded) passes.get();
    EXPECT_EQ(master.AliveTimer(), 5000u);
    // An answer taken by the waiting command does not count as a received packet, so the flag is
    // still false after the Ack was used.
    EXPECT_FALSE(master.PacketReceived());
    // This message would mean that the Ack was handled with no command waiting for it. Its absence
    // shows that the answer went to the right reader.
    EXPECT_EQ(log.Text().find("Received Ack but not expecting one"), std::string::npos);
}

}  // namespace
