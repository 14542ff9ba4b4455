// AutomationMonitor driven tick by tick: the power source's state is the
// test's, the carrier link and fieldbus flags are set directly, restarts run
// a scratch script that counts its runs, and status and heartbeat messages go
// through a real in-process broker.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "automation/AutomationMonitor.h"
#include "boardlink/CarrierLinkStatus.h"
#include "containers/RobotLink.h"
#include "eip/EipStatus.h"
#include "modbus/ModbusApplication.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "tests/util/ScratchDir.h"
#include "util/Environment.h"
#include "util/ProcessGlobals.h"

namespace {

using namespace std::chrono_literals;

// 5 ms per tick, which gives the tick counts used below: 200 are 1 s, 500 are 2.5 s, 600 are 3 s
// and 5000 are 25 s.
constexpr uint32_t kPeriodUs = 5000;

// AUTOMATION_ROOT is resolved once per process, so it is set before any test
// runs: a root with blanks, a quote and shell syntax that would run a command
// of its own if the restart command line were not quoted.
struct AwkwardRoot {
    AwkwardRoot()
    {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/am-monitor-XXXXXX";
        base = mkdtemp(pattern);
        // If a shell expanded this name, the embedded command would create INJECTED beside the
        // root, and the default-command test looks for that file.
        root = base + "/it's a root;$(touch " + base + "/INJECTED)";
        setenv("AUTOMATION_ROOT", root.c_str(), 1);
    }
    ~AwkwardRoot() { std::filesystem::remove_all(base); }
    std::string base;
    std::string root;
};
// Built during static initialization, before main starts the tests, and removed with its directory
// at process exit.
const AwkwardRoot kAwkwardRoot;

// Counts matches that do not overlap. The needle must not be empty, as the search would then never
// move forward.
size_t CountOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// A script that appends one line to runs per run and talks on both streams.
std::string WriteRestartScript(const std::string& path, const std::string& runs)
{
    // The default script lies below a root that nothing has created yet, so its parent directories
    // are made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it can be run.
    std::ofstream(path) << "#!/bin/sh\necho run >> " << ShellQuote(runs)
                        << "\necho restart-out\necho restart-err >&2\n";
    chmod(path.c_str(), 0755);
    return path;
}

class MonitorTest : public testing::Test {
protected:
    void SetUp() override { ResetProcessState(); }
    // These are process-wide values that would otherwise carry over into later tests.
    void TearDown() override
    {
        g_FunctionalTestMode = false;
        g_VerbosityLevel = 0;
        g_WatchdogCounter = kWatchdogAlive;
        SetCarrierLinkActive(false);
    }

    // Puts the flags and inputs back to a disconnected power source with the carrier link up and
    // the main loop running. Table tests call it again for each row, because the flags are global
    // and one row's faults would show in the next.
    void ResetProcessState()
    {
        PSConnected = false;
        PSReady = false;
        PSConnectionFault = false;
        PSReadyFault = false;
        CoprocConnectionTimeout = false;
        g_FunctionalTestMode = false;
        g_WatchdogCounter = kWatchdogAlive;
        g_VerbosityLevel = 0;
        RobotLink::EtherNetIP.SetConnections(0);
        RobotLink::EtherNetIP.Ended();
        RobotLink::Modbus.Ended();
        SetCarrierLinkActive(true);
        runs = scratch.File("runs");
        WriteRestartScript(scratch.File("restart.sh"), runs);
        connected = false;
        feedbackValid = false;
        mainLoopRuns = true;
    }

    std::unique_ptr<AutomationMonitor> MakeMonitor(Kavenor::EventClient* client = nullptr,
                                                   uint32_t periodUs = kPeriodUs)
    {
        // The inputs are read through the fixture, so a test can change connected or feedbackValid
        // between ticks and the same monitor sees it. The monitor must therefore not be used after
        // the fixture is gone.
        auto monitor = std::make_unique<AutomationMonitor>(
            client, periodUs,
            AutomationMonitor::PowerSourceInputs{[this] { return connected; }, [this] { return feedbackValid; }});
        // Replaces the built-in command, so restarts run the counting script in the scratch
        // directory.
        monitor->SetRestartCommand(ShellQuote(scratch.File("restart.sh")) + " 2>&1");
        return monitor;
    }

    // Ticks n times and returns what was printed meanwhile. While
    // mainLoopRuns, the watchdog is re-armed before every tick as the main
    // loop does on each of its passes.
    std::string Ticks(AutomationMonitor& monitor, int n)
    {
        // Googletest allows one capture of standard output at a time, so a caller must not have
        // its own running.
        testing::internal::CaptureStdout();
        for (int i = 0; i < n; ++i) {
            if (mainLoopRuns) g_WatchdogCounter = kWatchdogAlive;
            monitor.Tick();
        }
        return testing::internal::GetCapturedStdout();
    }

    // Counts the lines the script left behind, which shows real runs and not just announced
    // attempts.
    size_t Restarts() const { return CountOf(ScratchDir::Read(runs), "run\n"); }

    ScratchDir scratch;
    std::string runs;
    bool connected = false;
    bool feedbackValid = false;
    bool mainLoopRuns = true;
};

// ---- Flags and their intervals ----

TEST_F(MonitorTest, FlagsAreRaisedAfterTheirIntervals)
{
    struct Case {
        const char* what;
        bool connected;
        bool feedbackValid;
        bool carrierUp;
        uint32_t periodUs;
        int ticks;
        std::atomic<bool>* flag;
        bool expected;
    };
    // The rows come in pairs on both sides of a limit: 599 ticks of 5 ms are 2.995 s and 600 are 3
    // s. The 10 ms rows reach the same 3 s after 300 ticks, so the fault depends on time and not
    // on a tick count. The carrier rows put that limit between 600 and 601 ticks.
    const Case cases[] = {
        {"ready on the first connected tick with valid feedback", true, true, true, kPeriodUs, 1, &PSReady, true},
        {"not ready while the feedback is not valid", true, false, true, kPeriodUs, 1, &PSReady, false},
        {"not ready while disconnected", false, true, true, kPeriodUs, 1, &PSReady, false},
        {"connected copied on the first tick", true, false, true, kPeriodUs, 1, &PSConnected, true},
        {"disconnected 2.995 s: no connection fault", false, false, true, kPeriodUs, 599, &PSConnectionFault, false},
        {"disconnected 3 s: connection fault", false, false, true, kPeriodUs, 600, &PSConnectionFault, true},
        {"10 ms ticks: 2.99 s is not yet a fault", false, false, true, 10000, 299, &PSConnectionFault, false},
        {"10 ms ticks: 3 s is a fault", false, false, true, 10000, 300, &PSConnectionFault, true},
        {"connected, not ready 24.995 s: no ready fault", true, false, true, kPeriodUs, 4999, &PSReadyFault, false},
        {"connected, not ready 25 s: ready fault", true, false, true, kPeriodUs, 5000, &PSReadyFault, true},
        {"connected and ready 25 s: no ready fault", true, true, true, kPeriodUs, 5000, &PSReadyFault, false},
        {"disconnected 25 s: no ready fault", false, false, true, kPeriodUs, 5000, &PSReadyFault, false},
        {"carrier down 600 ticks: no time-out", true, true, false, kPeriodUs, 600, &CoprocConnectionTimeout, false},
        {"carrier down 601 ticks: time-out", true, true, false, kPeriodUs, 601, &CoprocConnectionTimeout, true},
        {"carrier up: no time-out", true, true, true, kPeriodUs, 2000, &CoprocConnectionTimeout, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetProcessState();
        connected = c.connected;
        feedbackValid = c.feedbackValid;
        SetCarrierLinkActive(c.carrierUp);
        // A new monitor per row starts its intervals from zero.
        auto monitor = MakeMonitor(nullptr, c.periodUs);
        Ticks(*monitor, c.ticks);
        EXPECT_EQ(c.flag->load(), c.expected);
    }
}

// Walks one monitor through both faults in turn, so each step depends on the state the step before
// left behind.
TEST_F(MonitorTest, FaultsClearOnTheFirstTickWithoutTheirCause)
{
    auto monitor = MakeMonitor();
    // The fixture starts disconnected, so 600 ticks are the 3 s that raise the connection fault.
    Ticks(*monitor, 600);
    ASSERT_TRUE(PSConnectionFault);

    connected = true;
    std::string out = Ticks(*monitor, 1);
    EXPECT_FALSE(PSConnectionFault);
    EXPECT_EQ(CountOf(out, "Automation: AutomationMonitor - PS connection regained. Clearing fault.\n"), 1u) << out;

    // Connected but without valid feedback for 25 s, which raises the other fault.
    out = Ticks(*monitor, 5000);
    ASSERT_TRUE(PSReadyFault);
    EXPECT_EQ(CountOf(out, "Automation: AutomationMonitor - PS ready fault.\n"), 1u) << out;

    feedbackValid = true;
    out = Ticks(*monitor, 1);
    EXPECT_TRUE(PSReady);
    EXPECT_FALSE(PSReadyFault);
    EXPECT_NE(out.find("Automation: AutomationMonitor - PS Connected and ready!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Automation: AutomationMonitor - PS ready. Clearing fault.\n"), std::string::npos) << out;

    // Losing valid feedback starts a new wait: the fault returns after another 5000 ticks.
    feedbackValid = false;
    out = Ticks(*monitor, 5000);
    ASSERT_TRUE(PSReadyFault);
    EXPECT_NE(out.find("Automation: AutomationMonitor - PS not ready!\n"), std::string::npos) << out;

    connected = false;
    out = Ticks(*monitor, 1);
    EXPECT_FALSE(PSReadyFault) << "a connection loss clears the ready fault at once";
    // One disconnected tick is far short of the 3 s this fault needs.
    EXPECT_FALSE(PSConnectionFault);
    EXPECT_EQ(out, "Automation: AutomationMonitor - PS Connection lost. Reseting PSReady fault.\n");
}

TEST_F(MonitorTest, ConnectionFaultIsNotRaisedTwiceWhileDisconnected)
{
    auto monitor = MakeMonitor();
    // 3000 ticks are 15 s, five times the interval, yet the message may appear once.
    const std::string out = Ticks(*monitor, 3000);
    EXPECT_TRUE(PSConnectionFault);
    EXPECT_EQ(CountOf(out, "AutomationMonitor - PS connection fault."), 1u) << out;
}

// ---- Network restarts ----

TEST_F(MonitorTest, AtMostThreeRestartsUntilReadyOrDisconnected)
{
    connected = true;
    auto monitor = MakeMonitor();

    std::string out, all;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // Stopping one tick short and then adding a single tick pins each attempt to its exact
        // time: ticks 5000, 10000 and 15000.
        all += Ticks(*monitor, 4999);
        EXPECT_EQ(Restarts(), size_t(attempt - 1));
        out = Ticks(*monitor, 1);
        all += out;
        EXPECT_EQ(Restarts(), size_t(attempt));
        EXPECT_EQ(CountOf(out, "Automation: AutomationMonitor - Attempting TL network restart. Attempt: " +
                                   std::to_string(attempt) + "\n"),
                  1u)
            << out;
        EXPECT_EQ(out.find("restart-out"), std::string::npos) << "the script's output is not shown";
    }
    EXPECT_EQ(CountOf(all, "AutomationMonitor - PS ready fault."), 1u) << "announced when raised, not per attempt";
    // Three further intervals, each long enough for another attempt if the limit did not hold.
    out = Ticks(*monitor, 3 * 5000);
    EXPECT_EQ(Restarts(), 3u) << "no fourth restart";
    EXPECT_EQ(out.find("Attempting TL network restart"), std::string::npos) << out;
    EXPECT_TRUE(PSReadyFault) << "the fault stays set";

    // Ready clears the fault and the attempts: the count starts again at 1.
    feedbackValid = true;
    // A single ready tick is enough to reset the attempts.
    Ticks(*monitor, 1);
    feedbackValid = false;
    out = Ticks(*monitor, 5000);
    // The script has now run four times in total, though the monitor calls this its first attempt
    // again.
    EXPECT_EQ(Restarts(), 4u);
    EXPECT_NE(out.find("Attempt: 1\n"), std::string::npos) << out;

    // So does a disconnection, and a reconnection waits the whole 25 s again.
    Ticks(*monitor, 2 * 5000);
    // Two more intervals bring attempts 2 and 3, so the limit is reached again before the
    // disconnection is tried.
    ASSERT_EQ(Restarts(), 6u);
    connected = false;
    Ticks(*monitor, 1);
    connected = true;
    // With the limit reached, a seventh run proves that the disconnection cleared the count. None
    // at 4999 ticks proves that the wait began anew.
    out = Ticks(*monitor, 4999);
    EXPECT_EQ(Restarts(), 6u);
    out = Ticks(*monitor, 1);
    EXPECT_EQ(Restarts(), 7u);
    EXPECT_NE(out.find("Attempt: 1\n"), std::string::npos) << out;
}

TEST_F(MonitorTest, DefaultRestartCommandRunsTheScriptUnderTheRootAsOneWord)
{
    ASSERT_EQ(GetEnvironment().root, kAwkwardRoot.root) << "AUTOMATION_ROOT was resolved before the test set it";
    const std::string defaultRuns = kAwkwardRoot.base + "/default-runs";
    // The awkward root is shared by the whole process, so a repeated run of this test could find
    // the old count.
    std::filesystem::remove(defaultRuns);
    WriteRestartScript(ResolvePath(BuiltinPath::kRestartScript), defaultRuns);

    connected = true;
    // Built directly and not by MakeMonitor, which would replace the default command under test.
    AutomationMonitor monitor(nullptr, kPeriodUs,
                              {[this] { return connected; }, [this] { return feedbackValid; }});
    // Standard error is captured separately from the standard output that Ticks captures. The
    // capture works on the file descriptor, so it would also hold what the child process writes.
    testing::internal::CaptureStderr();
    Ticks(monitor, 5000);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ScratchDir::Read(defaultRuns), "run\n");
    EXPECT_FALSE(std::filesystem::exists(kAwkwardRoot.base + "/INJECTED")) << "the root ran as shell syntax";
    EXPECT_EQ(err.find("restart-err"), std::string::npos) << "standard error is joined to the ignored output";
}

// ---- Carrier link ----

TEST_F(MonitorTest, CarrierLinkTimeOutAndRecovery)
{
    connected = feedbackValid = true;
    auto monitor = MakeMonitor();
    // Lets the messages about the power source becoming ready pass first, since the comparisons
    // below expect the exact output.
    Ticks(*monitor, 1);
    SetCarrierLinkActive(false);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first loss" : "second loss: the count started again");
        // The first tick without the link only starts the count. With the 599 silent ticks and one
        // more, the time-out comes on tick 601.
        std::string out = Ticks(*monitor, 1);
        EXPECT_EQ(out, "Automation: AutomationMonitor:: CoProc NOT connected timeout count started\n");
        out = Ticks(*monitor, 599);
        EXPECT_EQ(out, "");
        EXPECT_FALSE(CoprocConnectionTimeout);
        out = Ticks(*monitor, 1);
        EXPECT_EQ(out, "Automation: AutomationMonitor:: CoProc NOT connected timeout!\n");
        EXPECT_TRUE(CoprocConnectionTimeout);
        out = Ticks(*monitor, 1000);
        EXPECT_EQ(out, "") << "announced once";
        EXPECT_TRUE(CoprocConnectionTimeout);

        SetCarrierLinkActive(true);
        out = Ticks(*monitor, 1);
        EXPECT_EQ(out, "Automation: AutomationMonitor:: CoProc Connected - timeout flag cleared.\n");
        EXPECT_FALSE(CoprocConnectionTimeout);
        // Staying connected prints nothing more, and the link is then dropped again for the second
        // round.
        EXPECT_EQ(Ticks(*monitor, 10), "");
        SetCarrierLinkActive(false);
    }
}

// ---- Robot activity and connection ----

TEST_F(MonitorTest, EachTickCountsDownBothFieldbusActivities)
{
    auto monitor = MakeMonitor();
    RobotLink::Modbus.MarkActivity();
    RobotLink::EtherNetIP.MarkActivity();
    // Activity lasts 200 ticks, which is 1 s at 5 ms: still active after 199, gone after one more.
    Ticks(*monitor, 199);
    EXPECT_TRUE(RobotLink::Modbus.IsActive());
    EXPECT_TRUE(RobotLink::EtherNetIP.IsActive());
    Ticks(*monitor, 1);
    EXPECT_FALSE(RobotLink::Modbus.IsActive());
    EXPECT_FALSE(RobotLink::EtherNetIP.IsActive());
    EXPECT_FALSE(IsRobotCommActive());
    Ticks(*monitor, 5);
    EXPECT_EQ(RobotLink::Modbus.ActivityTicks(), 0) << "never below 0";
    EXPECT_EQ(RobotLink::EtherNetIP.ActivityTicks(), 0);

    RobotLink::EtherNetIP.MarkActivity();
    EXPECT_TRUE(IsRobotCommActive()) << "either fieldbus counts";
    // Both are ended first, so that Modbus alone accounts for the next result.
    RobotLink::Modbus.Ended();
    RobotLink::EtherNetIP.Ended();
    RobotLink::Modbus.MarkActivity();
    EXPECT_TRUE(IsRobotCommActive());

    // Modbus is marked active at this point, which shows that activity does not count as a
    // connected client.
    EXPECT_FALSE(IsRobotClientConnected());
    RobotLink::EtherNetIP.SetConnections(1);
    EXPECT_TRUE(IsRobotClientConnected());
}

// The forced mode changes what the IsPS queries answer, the two fault queries included. The flags
// behind them and the robot queries keep their real values.
TEST_F(MonitorTest, FunctionalTestModeForcesOnlyThePowerSourceQueries)
{
    auto monitor = MakeMonitor();
    Ticks(*monitor, 1);
    EXPECT_FALSE(IsPSConnected());
    EXPECT_FALSE(IsPSReady());

    g_FunctionalTestMode = true;
    Ticks(*monitor, 1);
    EXPECT_TRUE(IsPSConnected());
    EXPECT_TRUE(IsPSReady());
    EXPECT_TRUE(IsPSConnectionFault());
    EXPECT_TRUE(IsPSReadyFault());
    EXPECT_FALSE(PSConnected || PSReady || PSConnectionFault || PSReadyFault) << "the flags follow the power source";
    EXPECT_FALSE(IsRobotClientConnected());
    EXPECT_FALSE(IsRobotCommActive());

    // With the mode still on, the flags go on following the power source.
    connected = feedbackValid = true;
    Ticks(*monitor, 1);
    EXPECT_TRUE(PSConnected && PSReady);
}

// ---- Status and heartbeat on the bus ----

struct Received {
    std::string channel;
    Kavenor::AutomationStatus status;
    Kavenor::SystemHealth health;
};

constexpr uint32_t kMarkerIndex = 999;  // a heartbeat index the monitor never sends

// Adds a broker, one client for the monitor and a second one that collects what the monitor
// publishes.
class MonitorBusTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        // Sends the global logger's text to a string. The pattern keeps just the message, so it
        // can be compared without time or level.
        g_Logger = std::make_shared<spdlog::logger>("Automation", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        g_Logger->set_pattern("%v");
        const std::string socket = scratch.File("bus.sock");
        // The broker has to listen before the clients connect, and the subscriptions must exist
        // before the monitor sends anything.
        ASSERT_EQ(broker.Start(socket), 0);
        ASSERT_EQ(monitorClient.Connect(socket), 0);
        ASSERT_EQ(subscriber.Connect(socket), 0);
        ASSERT_EQ(subscriber.Subscribe(AutomationMonitor::kStatusChannel, Collect(AutomationMonitor::kStatusChannel),
                                       Kavenor::AutomationStatus()),
                  0);
        ASSERT_EQ(subscriber.Subscribe(AutomationMonitor::kHealthChannel, Collect(AutomationMonitor::kHealthChannel),
                                       Kavenor::SystemHealth()),
                  0);
        monitor = MakeMonitor(&monitorClient);
    }
    void TearDown() override
    {
        monitorClient.Disconnect();
        subscriber.Disconnect();
        broker.Stop();
        // The sink writes to the fixture's log stream, so the global logger must be gone before
        // that stream is destroyed.
        g_Logger.reset();
        MonitorTest::TearDown();
    }

    Kavenor::EventClient::Callback Collect(std::string channel)
    {
        return [this, channel](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
            Received item{channel, {}, {}};
            if (auto* status = dynamic_cast<Kavenor::AutomationStatus*>(message)) item.status = *status;
            if (auto* health = dynamic_cast<Kavenor::SystemHealth*>(message)) item.health = *health;
            // Guards items and pairs with the wait in Sent, which reads the same list under this
            // mutex.
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(item);
            arrived.notify_all();
        };
    }

    // Everything the monitor published since the last call: a marker sent on
    // the monitor's own connection arrives after all of it.
    std::vector<Received> Sent()
    {
        Kavenor::SystemHealth marker;
        marker.m_Index = kMarkerIndex;
        // Going through the monitor's own client is what gives the order. A marker from another
        // connection could overtake messages still on their way.
        EXPECT_EQ(monitorClient.Publish(AutomationMonitor::kHealthChannel, marker), 0);
        const auto isMarker = [](const Received& r) { return r.health.m_Index == kMarkerIndex; };
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before waiting as well, so a marker that has already arrived is
        // not missed. After 10 s the test fails instead of hanging.
        if (!arrived.wait_for(lock, 10s, [&] { return std::any_of(items.begin(), items.end(), isMarker); })) {
            ADD_FAILURE() << "marker never arrived";
            return {};
        }
        const auto at = std::find_if(items.begin(), items.end(), isMarker);
        std::vector<Received> before(items.begin(), at);
        // The marker is removed together with what came before it, so the next call starts with
        // newer messages.
        items.erase(items.begin(), at + 1);
        return before;
    }

    std::ostringstream log;
    Kavenor::BusBroker broker;
    Kavenor::EventClient monitorClient;
    Kavenor::EventClient subscriber;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Received> items;
    // Declared last and so destroyed first, before the client it was given.
    std::unique_ptr<AutomationMonitor> monitor;
};

TEST_F(MonitorBusTest, StatusEverySecondWithTheStateOfEverySubsystem)
{
    connected = feedbackValid = true;
    RobotLink::EtherNetIP.SetConnections(1);
    RobotLink::Modbus.MarkActivity();
    // A stalled main loop keeps the heartbeat out of what is received here.
    mainLoopRuns = false;
    // The test runs 600 ticks, so a watchdog check falls on tick 500. A passing check would add a
    // heartbeat and break the count of one message in the last window.
    g_WatchdogCounter = 0;

    Ticks(*monitor, 199);
    EXPECT_TRUE(Sent().empty()) << "nothing before the 200th tick";

    Ticks(*monitor, 1);
    std::vector<Received> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, "automation_status");
    const Kavenor::AutomationStatus& s = sent[0].status;
    EXPECT_TRUE(s.m_PSReady);
    EXPECT_FALSE(s.m_ModbusConnected);
    // Activity was marked before tick 1 and runs out on tick 200, the tick that also sends the
    // status. The status must be built before that tick's countdown.
    EXPECT_TRUE(s.m_ModbusCommActive) << "one tick of activity left when the status is built";
    EXPECT_TRUE(s.m_EipConnected);
    EXPECT_EQ(s.m_Counter, 1u) << "a new message's counter plus 1";
    EXPECT_FALSE(s.m_TouchEnableOn);
    EXPECT_TRUE(s.m_CarrierLinkActive);

    connected = false;
    RobotLink::EtherNetIP.SetConnections(0);
    SetCarrierLinkActive(false);
    // The second status is due on tick 400, so nothing may arrive up to tick 399.
    Ticks(*monitor, 199);
    EXPECT_TRUE(Sent().empty());
    Ticks(*monitor, 1);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].status.m_PSReady);
    EXPECT_FALSE(sent[0].status.m_ModbusCommActive);
    EXPECT_FALSE(sent[0].status.m_EipConnected);
    EXPECT_FALSE(sent[0].status.m_CarrierLinkActive);

    g_FunctionalTestMode = true;
    // The power source is still disconnected here, so the ready state reported can come only from
    // the test mode.
    Ticks(*monitor, 200);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].status.m_PSReady) << "test mode reports the power source ready";
}

TEST_F(MonitorBusTest, HeartbeatOnlyWhenTheMainLoopRanSinceTheLastCheck)
{
    struct Case {
        uint32_t watchdog;
        int verbosity;
        bool heartbeat;
        uint32_t watchdogAfter;
        std::string console;
    };
    // 127 and 128 are the two sides of the limit. A passing check clears the watchdog to 0 and
    // sends a heartbeat, while a failing one leaves the value alone. The last two rows differ in
    // verbosity alone: the tick line appears at 6 but not at 5.
    const Case cases[] = {
        {127, 0, false, 127, "Automation: Process is NOT working as expected. Health: 127\n"},
        {0, 0, false, 0, "Automation: Process is NOT working as expected. Health: 0\n"},
        {128, 5, true, 0, ""},
        {128, 6, true, 0, "Automation: Watchdog tick. Index: 768\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("watchdog " + std::to_string(c.watchdog) + ", verbosity " + std::to_string(c.verbosity));
        log.str("");
        connected = feedbackValid = true;
        // Replaces the fixture's monitor, so that the 2.5 s to the check start from zero for each
        // row.
        monitor = MakeMonitor(&monitorClient);
        // Without this, Ticks would re-arm the watchdog and overwrite the value being tested.
        mainLoopRuns = false;
        g_WatchdogCounter = c.watchdog;
        g_VerbosityLevel = c.verbosity;

        Ticks(*monitor, 499);
        EXPECT_EQ(g_WatchdogCounter.load(), c.watchdog) << "not checked before 2.5 s";
        std::string out = Ticks(*monitor, 1);
        EXPECT_EQ(g_WatchdogCounter.load(), c.watchdogAfter);
        EXPECT_EQ(out, c.console);
        size_t heartbeats = 0;
        for (const Received& r : Sent()) {
            // The 500 ticks also bring status messages, on ticks 200 and 400, which are not
            // counted here.
            if (r.channel != "system_health") continue;
            ++heartbeats;
            EXPECT_EQ(r.health.m_Index, 768u);
            EXPECT_EQ(r.health.m_ModuleName, "Automation");
        }
        EXPECT_EQ(heartbeats, c.heartbeat ? 1u : 0u);
        // A failing check reports twice, on the console and in the log, and the log line writes
        // the value with a 0d prefix.
        EXPECT_EQ(log.str(), c.heartbeat ? ""
                                         : "Process is NOT working as expected. Health: 0d" +
                                               std::to_string(c.watchdog) + "\n");
    }
}

TEST_F(MonitorBusTest, StalledMainLoopStopsTheHeartbeatUntilItRunsAgain)
{
    connected = feedbackValid = true;
    // Each call takes everything received so far, so the counts below cover just the ticks since
    // the previous call.
    const auto heartbeats = [this] {
        size_t n = 0;
        for (const Received& r : Sent()) n += r.channel == "system_health";
        return n;
    };
    // 1000 ticks hold two checks, on ticks 500 and 1000.
    Ticks(*monitor, 1000);
    EXPECT_EQ(heartbeats(), 2u) << "a heartbeat every 2.5 s while the main loop runs";

    // The main loop stops re-arming the watchdog: every check fails.
    mainLoopRuns = false;
    for (int check = 0; check < 2; ++check) {
        const std::string out = Ticks(*monitor, 500);
        // Health is 0 even at the first failing check, because the passing check on tick 1000
        // cleared the watchdog and nothing has armed it since.
        EXPECT_EQ(CountOf(out, "Process is NOT working as expected. Health: 0\n"), 1u) << out;
        EXPECT_EQ(heartbeats(), 0u);
    }

    // Armed once by hand while mainLoopRuns stays false: one pass of the main loop at any point
    // before the check is enough for a heartbeat.
    g_WatchdogCounter = kWatchdogAlive;
    Ticks(*monitor, 500);
    EXPECT_EQ(heartbeats(), 1u);
}

}  // namespace
