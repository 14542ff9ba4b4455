// The carrier serial link thread: the status-indicator byte from the
// daemon's state, where that state is read from, and the link status over a
// memory-backed port with a fake clock (up on the first packet, down 5 s
// after the last one, published on "hal_status" through an in-process
// broker, handed to the SPI link's condition), HAL version 7, the loop's end
// with g_Running and the thread's start without an event bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boardlink/CarrierLinkStatus.h"
#include "boardlink/CarrierSerialLink.h"
#include "containers/AutomationData.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/StatusMessages.h"
#include "tests/boardlink/CarrierTestSupport.h"
#include "util/Environment.h"
#include "util/ProcessGlobals.h"
#include "util/SelfTest.h"

using namespace carriertest;
using namespace std::chrono_literals;
using CarrierSerialLink::DaemonStatus;

namespace {

constexpr auto kWait = 10s;  // bound of every wait; normally met in milliseconds

// The scratch root of this process, set as AUTOMATION_ROOT before anything
// resolves the environment, so that the thread's default bus socket lies
// inside it.
class ScratchRoot {
public:
    static const std::string& Path()
    {
        static const ScratchRoot root;
        return root.m_Path;
    }
    ~ScratchRoot()
    {
        std::error_code ignored;
        if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ignored);
    }

private:
    ScratchRoot()
    {
        char pattern[] = "/tmp/am-seriallink-XXXXXX";
        if (const char* made = mkdtemp(pattern)) m_Path = made;
        std::filesystem::create_directories(m_Path + "/var");
        setenv("AUTOMATION_ROOT", m_Path.c_str(), 1);
    }
    std::string m_Path;
};
const std::string& kRootSetEarly = ScratchRoot::Path();

// Captures stdout for its lifetime; a failed assertion that leaves early
// still ends the capture.
class CapturedStdout {
public:
    CapturedStdout() { testing::internal::CaptureStdout(); }
    ~CapturedStdout()
    {
        if (!m_Taken) testing::internal::GetCapturedStdout();
    }
    std::string Take()
    {
        m_Taken = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool m_Taken = false;
};

// ---- The indicator byte -------------------------------------------------------

TEST(CarrierIndicators, ByteFromTheDaemonState)
{
    struct Case {
        const char* name;
        DaemonStatus status;
        uint8_t byte;
    };
    const auto with = [](auto set) {
        DaemonStatus s;
        set(s);
        return s;
    };
    const Case cases[] = {
        {"nothing", {}, 0x00},
        {"robot client connected", with([](auto& s) { s.robotClientConnected = true; }), 0x01},
        {"robot communication active", with([](auto& s) { s.robotCommActive = true; }), 0x02},
        {"touch sense enabled", with([](auto& s) { s.touchSenseEnabled = true; }), 0x04},
        {"power source ready", with([](auto& s) { s.psReady = true; }), 0x08},
        {"ready, USB stick present and not done",
         with([](auto& s) { s.psReady = s.usbPresent = true; }), 0x00},
        {"ready, USB stick present and done",
         with([](auto& s) { s.psReady = s.usbPresent = s.usbDone = true; }), 0x48},
        {"done without a stick present", with([](auto& s) { s.psReady = s.usbDone = true; }), 0x08},
        {"connection fault on bit 5", with([](auto& s) { s.psConnectionFault = true; }), 0x20},
        {"ready fault on bit 5", with([](auto& s) { s.psReadyFault = true; }), 0x20},
        {"coprocessor fault on bit 5", with([](auto& s) { s.coprocFault = true; }), 0x20},
        {"every fault, still only bit 5",
         with([](auto& s) { s.psConnectionFault = s.psReadyFault = s.coprocFault = true; }), 0x20},
        {"service mode on bit 4", with([](auto& s) { s.serviceModeActive = true; }), 0x10},
        {"self-test internal fault", with([](auto& s) { s.internalFault = true; }), 0x80},
        {"everything", DaemonStatus{true, true, true, true, true, true, true, true, true, true, true}, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int(CarrierCommInterface::IndicatorByte(CarrierSerialLink::IndicatorFlags(c.status))), int(c.byte));
    }
}

// Each source of the daemon's state moves its own field and no other.
TEST(CarrierIndicators, StateIsReadFromItsSources)
{
    namespace WOF = AutomationData::WeldOutputFlags_e;
    namespace WCF = AutomationData::WeldCommandFlags_e;
    enum Query { kClient, kComm, kReady, kConnectionFault, kReadyFault, kQueryCount };
    bool answers[kQueryCount] = {};
    const auto answer = [&answers](Query q) { return [&answers, q] { return answers[q]; }; };
    CarrierSerialLink::SetMonitorQueries({answer(kClient), answer(kComm), answer(kReady), answer(kConnectionFault),
                                          answer(kReadyFault)});
    const auto clearAll = [&] {
        std::fill(std::begin(answers), std::end(answers), false);
        AutomationData::WeldOutputFlags.Set(WOF::TouchSenseEnabled, false);
        AutomationData::WeldCommandFlags.Set(WCF::TouchSenseEnable, false);
        g_UsbPresent = false;
        g_UsbDone = false;
        g_ServiceModeActive = false;
        ClearFaults();
    };

    struct Row {
        const char* name;
        std::function<void()> set;
        bool DaemonStatus::*field;  // null: no field may move
    };
    const Row rows[] = {
        {"robot client query", [&] { answers[kClient] = true; }, &DaemonStatus::robotClientConnected},
        {"robot activity query", [&] { answers[kComm] = true; }, &DaemonStatus::robotCommActive},
        {"power source ready query", [&] { answers[kReady] = true; }, &DaemonStatus::psReady},
        {"connection fault query", [&] { answers[kConnectionFault] = true; }, &DaemonStatus::psConnectionFault},
        {"ready fault query", [&] { answers[kReadyFault] = true; }, &DaemonStatus::psReadyFault},
        {"WeldOutputFlags TouchSenseEnabled",
         [] { AutomationData::WeldOutputFlags.Set(WOF::TouchSenseEnabled, true); },
         &DaemonStatus::touchSenseEnabled},
        {"the robot's TouchSenseEnable command is not the output",
         [] { AutomationData::WeldCommandFlags.Set(WCF::TouchSenseEnable, true); }, nullptr},
        {"g_UsbPresent", [] { g_UsbPresent = true; }, &DaemonStatus::usbPresent},
        {"g_UsbDone", [] { g_UsbDone = true; }, &DaemonStatus::usbDone},
        {"g_ServiceModeActive", [] { g_ServiceModeActive = true; }, &DaemonStatus::serviceModeActive},
        {"self test with a missing SD card",
         [] {
             CapturedStdout quiet;
             AutomationModuleFaults::RunBIST("/nonexistent/sd-card", "echo '" + std::string(kExpectedBootcmd) + "'");
         },
         &DaemonStatus::internalFault},
    };
    bool DaemonStatus::*const fields[] = {
        &DaemonStatus::robotClientConnected, &DaemonStatus::robotCommActive, &DaemonStatus::touchSenseEnabled,
        &DaemonStatus::psReady, &DaemonStatus::usbPresent, &DaemonStatus::usbDone,
        &DaemonStatus::psConnectionFault, &DaemonStatus::psReadyFault, &DaemonStatus::coprocFault,
        &DaemonStatus::serviceModeActive, &DaemonStatus::internalFault,
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clearAll();
        row.set();
        const DaemonStatus status = CarrierSerialLink::ReadDaemonStatus();
        for (auto field : fields) EXPECT_EQ(status.*field, field == row.field);
    }

    // Queries that were never installed read false.
    clearAll();
    std::fill(std::begin(answers), std::end(answers), true);
    CarrierSerialLink::SetMonitorQueries({});
    const DaemonStatus empty = CarrierSerialLink::ReadDaemonStatus();
    for (auto field : fields) EXPECT_FALSE(empty.*field);
    clearAll();
}

// ---- The link status over a memory-backed port ----------------------------------

// What arrives on "hal_status".
class HalStatusInbox {
public:
    Kavenor::EventClient::Callback Callback()
    {
        return [this](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
            auto* status = dynamic_cast<Kavenor::HALStatus*>(message);
            std::lock_guard lock(m_Mutex);
            m_Items.push_back(status ? (status->m_LinkActive ? "up" : "down") : "not a HALStatus");
            m_Arrived.notify_all();
        };
    }
    std::vector<std::string> WaitFor(std::size_t count)
    {
        std::unique_lock lock(m_Mutex);
        m_Arrived.wait_for(lock, kWait, [&] { return m_Items.size() >= count; });
        return m_Items;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::vector<std::string> m_Items;
};

std::vector<std::string> StatusLines(const std::string& captured)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = captured.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = captured.substr(start, end - start);
        if (line.find("Carrier Comm Status") != std::string::npos || line.find("CoprocSerialLink") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

std::vector<uint8_t> IndicatorBytes(const std::vector<Frame>& frames)
{
    std::vector<uint8_t> bytes;
    for (const Frame& f : frames) {
        if (f.command != CarrierCommand::kSetStatusIndicators) continue;
        EXPECT_EQ(f.payload.size(), 3u);
        if (f.payload.size() == 3) {
            EXPECT_EQ(f.payload[1], 0);
            EXPECT_EQ(f.payload[2], 0);
            bytes.push_back(f.payload[0]);
        }
    }
    return bytes;
}

// A broker with a hal_status subscriber, the link's client, a memory-backed
// port, a fake clock and the master and loop on them. The carrier answers
// status-indicator commands while `acking` holds.
class SerialLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetCarrierLinkActive(false);
        char pattern[] = "/tmp/am-seriallink-bus-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        m_Socket = m_Dir + "/bus.sock";
        ASSERT_EQ(m_Broker.Start(m_Socket), 0);
        ASSERT_EQ(m_Subscriber.Connect(m_Socket), 0);
        ASSERT_EQ(m_Subscriber.Subscribe(CarrierSerialLink::kHalStatusChannel, m_Inbox.Callback(),
                                         Kavenor::HALStatus()),
                  0);
        ASSERT_EQ(m_LinkClient.Connect(m_Socket), 0);
        m_Master = std::make_unique<CarrierCommInterface>(m_Serial, m_LinkClient, m_Clock.Options(m_Socket));
        CarrierSerialLink::Loop::Options options;
        options.now = [this] { return std::chrono::milliseconds(m_Clock.Now()); };
        // As the real sleep: over at once when the carrier's bytes wait or
        // an indicator source has signalled a change.
        options.wait = [this](std::chrono::milliseconds d) {
            const bool woken = m_Serial.Unread() != 0 || m_Notified.exchange(false);
            m_Clock.Advance(woken ? std::chrono::milliseconds(0) : d);
        };
        options.status = [this] {
            std::lock_guard lock(m_StatusMutex);
            return m_Status;
        };
        m_Loop = std::make_unique<CarrierSerialLink::Loop>(*m_Master, m_LinkClient, options);
        m_Serial.SetResponder([this](const Frame& f) {
            if (f.command == CarrierCommand::kSetStatusIndicators && m_Acking.load()) m_Serial.Queue(AckFrame());
        });
    }
    void TearDown() override
    {
        m_Serial.SetResponder({});
        m_Loop.reset();
        m_Master.reset();
        m_LinkClient.Disconnect();
        m_Subscriber.Disconnect();
        m_Broker.Stop();
        std::filesystem::remove_all(m_Dir);
        SetCarrierLinkActive(false);
    }

    void SetStatus(const DaemonStatus& status)
    {
        std::lock_guard lock(m_StatusMutex);
        m_Status = status;
    }
    // A change the way an indicator source reports it.
    void ChangeStatus(const DaemonStatus& status)
    {
        SetStatus(status);
        m_Notified = true;
    }
    // Passes until the link status differs from `from` or `limit` fake
    // milliseconds have gone by; the fake time when it changed, or 0.
    uint64_t PassUntilChange(bool from, uint64_t limit)
    {
        const uint64_t start = m_Clock.Now();
        while (m_Clock.Now() - start < limit)
            if (m_Loop->Pass() != from) return m_Clock.Now();
        return 0;
    }
    // A message after everything the link published: the link's own client
    // publishes it, so it arrives after them.
    void PublishMarker()
    {
        Kavenor::HALStatus marker;
        marker.m_LinkActive = true;
        ASSERT_EQ(m_LinkClient.Publish(CarrierSerialLink::kHalStatusChannel, marker), 0);
    }

    std::string m_Dir, m_Socket;
    Kavenor::BusBroker m_Broker;
    HalStatusInbox m_Inbox;
    Kavenor::EventClient m_Subscriber;
    Kavenor::EventClient m_LinkClient;
    MemorySerial m_Serial;
    FakeClock m_Clock;
    std::unique_ptr<CarrierCommInterface> m_Master;
    std::unique_ptr<CarrierSerialLink::Loop> m_Loop;
    std::atomic<bool> m_Acking{false};
    std::atomic<bool> m_Notified{false};
    std::mutex m_StatusMutex;
    DaemonStatus m_Status;
};

// A silent start publishes nothing; one heartbeat brings the link up, its
// silence takes it down 5000 ms later although each pass then waits 100 ms
// for indicator Acks that never come.
TEST_F(SerialLinkTest, UpOnTheFirstHeartbeatDownFiveSecondsAfterTheLast)
{
    CapturedStdout out;
    EXPECT_EQ(PassUntilChange(false, 6000), 0u) << "link came up without a packet";
    EXPECT_TRUE(m_Serial.TakeSent().empty()) << "a silent carrier got frames";

    m_Serial.Queue(Heartbeat(8, 1));
    const uint64_t heartbeatAt = m_Clock.Now();
    EXPECT_TRUE(m_Loop->Pass());
    EXPECT_TRUE(CarrierLinkActive.load());
    EXPECT_TRUE(IsCarrierLinkActive());

    const uint64_t downAt = PassUntilChange(true, 10000);
    ASSERT_NE(downAt, 0u) << "link still up 10 s after the heartbeat";
    const uint64_t silence = downAt - heartbeatAt;
    EXPECT_GE(silence, 5000u);
    EXPECT_LT(silence, 5000u + 5 + 2 * 50 + 5) << "more than one pass late";
    EXPECT_FALSE(CarrierLinkActive.load());

    const std::vector<Frame> whileUp = m_Serial.TakeSent();
    const std::vector<uint8_t> bytes = IndicatorBytes(whileUp);
    // Two Acks for the heartbeat, then about one indicator command per
    // 105 ms pass (two unanswered attempts each).
    EXPECT_EQ(std::count(whileUp.begin(), whileUp.end(), Frame{CarrierCommand::kAck, {}}), 2);
    EXPECT_GE(bytes.size(), 2u * 45);
    EXPECT_LE(bytes.size(), 2u * 50);

    // Down again: no more commands, no more publications.
    EXPECT_EQ(PassUntilChange(false, 1000), 0u);
    EXPECT_TRUE(IndicatorBytes(m_Serial.TakeSent()).empty());
    PublishMarker();
    EXPECT_EQ(m_Inbox.WaitFor(3), (std::vector<std::string>{"up", "down", "up"}));

    EXPECT_EQ(StatusLines(out.Take()),
              (std::vector<std::string>{"Automation: Carrier Comm Status - LinkActive: 1 LinkInit: 1",
                                        "Automation: Carrier Comm Status - LinkActive: 0 LinkInit: 1"}));
}

// Acknowledged indicator commands keep the link alive without heartbeats;
// each carries the daemon's state of its pass.
TEST_F(SerialLinkTest, AcknowledgedIndicatorsKeepTheLinkUpAndFollowTheState)
{
    m_Acking = true;
    DaemonStatus status;
    status.internalFault = true;
    SetStatus(status);
    m_Serial.Queue(Heartbeat(8, 1));
    CapturedStdout out;
    ASSERT_TRUE(m_Loop->Pass());
    EXPECT_EQ(IndicatorBytes(m_Serial.TakeSent()), (std::vector<uint8_t>{0x80}));

    status.psReady = true;
    SetStatus(status);
    EXPECT_EQ(PassUntilChange(true, 8000), 0u) << "acknowledged commands did not keep the link alive";
    std::vector<uint8_t> bytes = IndicatorBytes(m_Serial.TakeSent());
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0x88; }));

    status.usbPresent = true;  // not done: the power source reads not ready
    SetStatus(status);
    ASSERT_TRUE(m_Loop->Pass());
    EXPECT_EQ(IndicatorBytes(m_Serial.TakeSent()), (std::vector<uint8_t>{0x80}));

    // The carrier stops answering: down 5000 ms after the last Ack.
    m_Acking = false;
    const uint64_t lastAck = m_Clock.Now();
    const uint64_t downAt = PassUntilChange(true, 10000);
    ASSERT_NE(downAt, 0u);
    // The pass that got the last Ack counts its 5 ms pause before the Ack too.
    EXPECT_GE(downAt - lastAck, 5000u - 5);
    EXPECT_LT(downAt - lastAck, 5000u + 5 + 2 * 50);

    PublishMarker();
    EXPECT_EQ(m_Inbox.WaitFor(3), (std::vector<std::string>{"up", "down", "up"}));
    EXPECT_EQ(StatusLines(out.Take()).size(), 2u);
}

// The indicator command goes out once a second while nothing changes, at
// once when its byte changes, and again at once after a failed one.
TEST_F(SerialLinkTest, IndicatorCommandOnChangeAfterAFailureAndEverySecond)
{
    m_Acking = true;
    CapturedStdout out;
    m_Serial.Queue(Heartbeat(8, 1));
    ASSERT_TRUE(m_Loop->Pass());
    EXPECT_EQ(IndicatorBytes(m_Serial.TakeSent()), (std::vector<uint8_t>{0x00}));

    const uint64_t start = m_Clock.Now();
    while (m_Clock.Now() - start < 3000) ASSERT_TRUE(m_Loop->Pass());
    EXPECT_EQ(IndicatorBytes(m_Serial.TakeSent()), (std::vector<uint8_t>{0x00, 0x00, 0x00})) << "one a second";

    DaemonStatus status;
    status.psReady = true;
    ChangeStatus(status);
    const uint64_t changedAt = m_Clock.Now();
    ASSERT_TRUE(m_Loop->Pass());
    EXPECT_EQ(IndicatorBytes(m_Serial.TakeSent()), (std::vector<uint8_t>{0x08}));
    EXPECT_EQ(m_Clock.Now(), changedAt) << "sent without waiting for the next second";

    // Unanswered (two attempts of 50 ms), then sent again at once.
    m_Acking = false;
    status.robotClientConnected = true;
    ChangeStatus(status);
    ASSERT_TRUE(m_Loop->Pass());
    m_Acking = true;
    ASSERT_TRUE(m_Loop->Pass());
    EXPECT_EQ(IndicatorBytes(m_Serial.TakeSent()), (std::vector<uint8_t>{0x09, 0x09, 0x09}));
    EXPECT_EQ(m_Clock.Now(), changedAt + 100);
}

// A frame that arrives in the same read as the indicator command's Ack is
// answered in that pass: the port does not wake the next wait for it.
TEST_F(SerialLinkTest, AFrameBehindTheIndicatorAckIsAnsweredInTheSamePass)
{
    m_Serial.SetResponder([this](const Frame& f) {
        if (f.command == CarrierCommand::kSetStatusIndicators)
            m_Serial.Queue(Join({AckFrame(), Encode(CarrierCommand::kCommsTest, {0x42})}));
    });
    m_Serial.Queue(Heartbeat(8, 1));
    const uint64_t start = m_Clock.Now();
    ASSERT_TRUE(m_Loop->Pass());
    const std::vector<Frame> sent = m_Serial.TakeSent();
    EXPECT_EQ(IndicatorBytes(sent), (std::vector<uint8_t>{0x00}));
    EXPECT_NE(std::find(sent.begin(), sent.end(), Frame{CarrierCommand::kAck, {0x42}}), sent.end())
        << "the comms test was not answered";
    EXPECT_EQ(m_Clock.Now(), start);
}

// HAL version 7: the link counts, the indicators are left alone.
TEST_F(SerialLinkTest, HalVersion7GetsNoIndicatorCommands)
{
    m_Acking = true;
    CapturedStdout out;
    m_Serial.Queue(Heartbeat(7, 1));
    const uint64_t heartbeatAt = m_Clock.Now();
    ASSERT_TRUE(m_Loop->Pass());
    EXPECT_EQ(m_Master->CarrierHalVersion(), 7);

    const uint64_t downAt = PassUntilChange(true, 10000);
    ASSERT_NE(downAt, 0u);
    EXPECT_GE(downAt - heartbeatAt, 5000u);
    EXPECT_LT(downAt - heartbeatAt, 5000u + 10);  // 5 ms passes
    EXPECT_EQ(m_Serial.TakeSent(), (std::vector<Frame>{{CarrierCommand::kAck, {}}, {CarrierCommand::kAck, {}}}));

    // A later heartbeat with version 8 turns the indicators on.
    m_Serial.Queue(Heartbeat(8, 1));
    ASSERT_TRUE(m_Loop->Pass());
    EXPECT_EQ(IndicatorBytes(m_Serial.TakeSent()).size(), 1u);

    PublishMarker();
    EXPECT_EQ(m_Inbox.WaitFor(4), (std::vector<std::string>{"up", "down", "up", "up"}));
    EXPECT_EQ(StatusLines(out.Take()),
              (std::vector<std::string>{"Automation: Carrier Comm Status - LinkActive: 1 LinkInit: 1",
                                        "Automation: Carrier Comm Status - LinkActive: 0 LinkInit: 1",
                                        "Automation: Carrier Comm Status - LinkActive: 1 LinkInit: 1"}));
}

// Run on a thread of its own: a waiter on the carrier link condition (as
// the SPI link waits) wakes when the link comes up; clearing g_Running ends
// the loop with the link down.
TEST_F(SerialLinkTest, RunWakesTheWaitersAndEndsWithGRunning)
{
    m_Acking = true;
    m_Serial.Queue(Heartbeat(8, 1));
    CapturedStdout out;
    auto waiter = std::async(std::launch::async, [] {
        std::unique_lock lock(CarrierLinkMutex);
        return CarrierLinkCondition.wait_for(lock, kWait, [] { return CarrierLinkActive.load(); });
    });
    auto loop = std::async(std::launch::async, [this] { m_Loop->Run(); });

    EXPECT_TRUE(waiter.get()) << "the waiter was not woken by the link coming up";
    auto downWaiter = std::async(std::launch::async, [] {
        std::unique_lock lock(CarrierLinkMutex);
        return CarrierLinkCondition.wait_for(lock, kWait, [] { return !CarrierLinkActive.load(); });
    });
    g_Running = false;
    const bool ended = loop.wait_for(kWait) == std::future_status::ready;
    if (ended) g_Running = true;  // a loop that ignored it must not go on
    ASSERT_TRUE(ended) << "the loop did not end with g_Running";
    EXPECT_TRUE(downWaiter.get());
    EXPECT_FALSE(m_Loop->LinkActive());
    const auto lines = StatusLines(out.Take());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Automation: Carrier Comm Status - LinkActive: 1 LinkInit: 1");
    EXPECT_EQ(lines.back(), "Automation: CoprocSerialLink: Exit");
}

// The real sleep ends when the port has bytes or an indicator source
// signalled a change (also one signalled before the sleep began).
TEST(SerialLinkWait, EndsOnTheCarriersBytesOrAChange)
{
    constexpr auto kLong = std::chrono::seconds(60);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const auto sleeper = [&](int portFd) {
        return std::async(std::launch::async, [portFd, kLong] { CarrierSerialLink::WaitForWork(portFd, kLong); });
    };

    CarrierSerialLink::NotifyIndicatorsChanged();
    EXPECT_EQ(sleeper(-1).wait_for(kWait), std::future_status::ready) << "a change before the sleep was lost";

    auto woken = sleeper(-1);
    CarrierSerialLink::NotifyIndicatorsChanged();
    EXPECT_EQ(woken.wait_for(kWait), std::future_status::ready) << "a change from another thread did not wake it";

    ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
    EXPECT_EQ(sleeper(pipeFds[0]).wait_for(kWait), std::future_status::ready) << "bytes on the port did not wake it";
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// A port whose other end hung up (carrier-sim gone, a UART unplugged) polls
// ready for good with nothing to read: the sleep waits for a change or its
// limit instead of ending at once, which would spin the link thread.
TEST(SerialLinkWait, AHungUpPortDoesNotEndIt)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int port = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(port, 0);
    close(master);
    CarrierSerialLink::WaitForWork(-1, std::chrono::milliseconds(0));  // takes any earlier wake-up

    auto woken = std::async(std::launch::async,
                            [port] { CarrierSerialLink::WaitForWork(port, std::chrono::seconds(60)); });
    EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the hung-up port ended the sleep at once";
    CarrierSerialLink::NotifyIndicatorsChanged();
    EXPECT_EQ(woken.wait_for(kWait), std::future_status::ready) << "a change did not end the sleep";
    close(port);
}

TEST(SerialLinkWait, AChangedIndicatorSourceWakesTheLink)
{
    const auto sleeper = [] {
        return std::async(std::launch::async, [] { CarrierSerialLink::WaitForWork(-1, std::chrono::seconds(60)); });
    };
    CarrierSerialLink::WatchIndicators();
    CarrierSerialLink::WaitForWork(-1, std::chrono::milliseconds(0));  // takes any earlier wake-up

    auto woken = sleeper();
    g_ServiceModeActive = !g_ServiceModeActive.load();
    CarrierSerialLink::WatchIndicators();
    const auto status = woken.wait_for(kWait);
    g_ServiceModeActive = !g_ServiceModeActive.load();
    EXPECT_EQ(status, std::future_status::ready) << "a changed source did not wake the link";
    CarrierSerialLink::WatchIndicators();
}

// ---- The thread without an event bus -------------------------------------------

TEST(SerialLinkThread, WithoutAnEventBusReportsAndEnds)
{
    ASSERT_FALSE(kRootSetEarly.empty());
    ASSERT_EQ(GetEnvironment().root, kRootSetEarly) << "AUTOMATION_ROOT was resolved before the test set it";
    const std::string socket = kRootSetEarly + "/var/kavenor.unix";
    CapturedLog log;
    testing::internal::CaptureStderr();
    CapturedStdout stdoutCapture;
    auto thread = std::async(std::launch::async, [] { return serialLinkThreadHandler(nullptr); });
    const bool ended = thread.wait_for(kWait) == std::future_status::ready;
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = stdoutCapture.Take();
    ASSERT_TRUE(ended) << "the thread went on without a bus";
    EXPECT_EQ(thread.get(), nullptr);
    EXPECT_EQ(err, "Automation: [ERROR (-2)] in AutomationModule/CarrierSerialComm/CoprocSerialLink@ line 45: "
                   "Could not connect to the server at " + socket + ".\nNo such file or directory\n");
    EXPECT_EQ(out, "") << "the thread went past the connection";
    EXPECT_NE(log.Text().find("critical Could not connect to the server at " + socket + ". No such file or directory"),
              std::string::npos)
        << log.Text();
    EXPECT_FALSE(CarrierLinkActive.load());
}

}  // namespace
