// The automation shim on the simulated power source (driven by a fake
// clock), talking through a real in-process broker.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/AutomationShim.h"
#include "containers/AutomationData.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "tests/machine/FakeClock.h"
#include "tests/util/ScratchDir.h"
#include "util/ProcessGlobals.h"

namespace {

using namespace KavenorApi;
using namespace std::chrono_literals;
using Kavenor::PSCommandType_e;
using Kavenor::PSWeldFlags_e;

// Runs the automation shim with its worker and automation threads switched off, so simulated time
// and the shim's periodic work advance only through Pass(). The bus is real: the shim publishes
// through shimClient, and a second client, observer, sends requests and collects what arrives in
// the Inbox. Tests therefore either wait for a message or send a fence behind the shim's output
// before counting. Connection state, feedback, the actuator word and the service mode request are
// static members of the shim and outlive it, so SetUp() and TearDown() bring them back to a known
// start.
constexpr auto kWait = 10s;  // bound of every wait on the bus; normally met in milliseconds
// A channel of its own, so fences never add to the count of the channel being tested.
constexpr const char* kFenceChannel = "shim_test_fence";
// Contactor 0x0008 plus gas 0x0100, the two bits that WeldCommandsReadAndWriteTheActuatorWord sets
// one at a time.
constexpr unsigned short kContactorAndGas = 0x0108;

struct Received {
    std::string channel;
    std::string type;
    std::string json;
    std::unique_ptr<Kavenor::KavenorDataTypeBase> message;
};

// Everything the observer receives, in arrival order.
class Inbox {
public:
    // The callback points back to this inbox, which therefore has to outlive the observer's
    // subscriptions.
    Kavenor::EventClient::Callback For(std::string channel)
    {
        return [this, channel](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
            std::string json;
            message->ToJson(json);
            std::lock_guard lock(m_Mutex);
            // Stores a clone that the inbox owns, so Get() does not depend on how long the bus
            // keeps its message.
            m_Items.push_back({channel, message->TypeName(), json, message->Clone()});
            m_Arrived.notify_all();
        };
    }
    // Waits for a message on channel after the first `skip` ones; its index or -1.
    int WaitOn(const std::string& channel, std::size_t skip = 0)
    {
        std::unique_lock lock(m_Mutex);
        // Set from inside the wait condition and still -1 when the time runs out.
        int found = -1;
        m_Arrived.wait_for(lock, kWait, [&] {
            std::size_t seen = 0;
            for (std::size_t i = 0; i < m_Items.size(); ++i) {
                // seen grows on matching channels only. With skip = 1 the first match compares 0
                // with 1 and is passed over, the second compares 1 with 1 and its index is
                // returned. Nothing is erased from the list, so an index stays valid for Get().
                if (m_Items[i].channel == channel && seen++ == skip) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Does not wait: it counts what has arrived up to now, so an exact count needs Fenced().
    std::size_t Count(const std::string& channel)
    {
        std::lock_guard lock(m_Mutex);
        std::size_t n = 0;
        for (const Received& r : m_Items) n += r.channel == channel;
        return n;
    }
    template <typename T>
    T Get(int index)
    {
        std::lock_guard lock(m_Mutex);
        // Returns a copy made under the lock, since an arriving message may move the list's
        // storage. T has to be the type that was received, and at() throws for an index of -1, so
        // callers check the result of WaitOn() first.
        return *dynamic_cast<T*>(m_Items.at(static_cast<std::size_t>(index)).message.get());
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::vector<Received> m_Items;
};

class ShimTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(broker.Start(socket), 0);
        ASSERT_EQ(shimClient.Connect(socket), 0);
        ASSERT_EQ(observer.Connect(socket), 0);
        // Subscribed before the shim exists, so its first message cannot be missed.
        for (const char* channel : {AutomationShim::kFeedbackChannel, AutomationShim::kConnectionChannel,
                                    "can_kavenor_update_reply", "api_error", PSCommandServer::kResponseChannel,
                                    kFenceChannel}) {
            ASSERT_EQ(observer.Subscribe(channel, inbox.For(channel), nullptr), 0);
        }
        AutomationShimOptions options;
        // With both threads off, queued commands stay where a test can inspect them and no update
        // runs between two passes.
        options.server.startWorker = false;
        options.startAutomationThread = false;
        options.server.busSocketPath = socket;
        options.deviceInfoPath = dir.File("auto_tl_info.json");
        options.firmwareInfoPath = dir.File("firmware.info");
        // The machine runs on the same fake clock, so both see the same time in a pass.
        options.clock = clock.Clock();
        shim = std::make_unique<AutomationShim>(machine, &shimClient, options);
        Pass(1);  // not connected yet: a clean start whatever an earlier test left
        ASSERT_FALSE(AutomationShim::WasConnected());
    }
    void TearDown() override
    {
        // The subscriptions refer to the shim: drop them first.
        shimClient.Disconnect();
        observer.Disconnect();
        shim.reset();
        // Static, so a pending request or a hook left set would act in the next test.
        AutomationShim::s_ServiceModeRequest = 0;
        AutomationShim::s_BeforeActuatorStore = nullptr;
    }

    void Pass(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            // The order matters: the machine works at the new time, and the shim then sees the
            // machine's state of that same millisecond.
            clock.Advance(1);
            machine.Update(true);
            shim->Update();
        }
    }
    void Connect()
    {
        // Uses full passes, so the shim has already handled the connection when this returns. The
        // bound is 1000 simulated milliseconds.
        for (int i = 0; i < 1000 && !machine.IsMachineConnected(); ++i) Pass(1);
        ASSERT_TRUE(machine.IsMachineConnected());
    }
    // Settings not named in the control stay as they are; the feedback test relies on this when it
    // drops the link while NeverReady(true) is to stay in force.
    void Control(SimControl control) { machine.Simulation().ApplyControl(control); }

    // Waits until everything the shim published so far has arrived; returns
    // the number of messages on channel before the fence.
    std::size_t Fenced(const std::string& channel)
    {
        // Taken before the new fence is sent. With two earlier fences, WaitOn() skips two and
        // waits for the third instead of returning at once on an old one.
        const std::size_t fences = inbox.Count(kFenceChannel);
        // Sent on the shim's own connection, so it arrives behind everything the shim published
        // there before.
        EXPECT_EQ(shimClient.Publish(kFenceChannel, Kavenor::HALStatus()), 0);
        EXPECT_GE(inbox.WaitOn(kFenceChannel, fences), 0);
        return inbox.Count(channel);
    }

    ScratchDir dir;
    std::string socket = dir.File("bus.sock");
    Kavenor::BusBroker broker;
    Kavenor::EventClient shimClient;
    Kavenor::EventClient observer;
    Inbox inbox;
    FakeClock clock;
    SimConfig config;
    // Built from config and the clock, which therefore have to be declared above it.
    KavenorMachineTrellanDas machine{KavenorMachineCommon::eSystemMonitorAutomation, true, 1, config, clock.Clock()};
    // Created in SetUp() once its client is connected, and destroyed in TearDown() after the
    // subscriptions that refer to it are gone.
    std::unique_ptr<AutomationShim> shim;
};

SimControl Link(bool up)
{
    SimControl control;
    control.connected = up;
    return control;
}
SimControl NeverReady(bool on)
{
    SimControl control;
    control.neverReady = on;
    return control;
}

Kavenor::PSCommandBase CommandOfType(PSCommandType_e type)
{
    Kavenor::PSCommandBase command;
    command.SetCommandType(type);
    return command;
}

Kavenor::PSWeldCommand WeldWrite(bool contactor, bool gas)
{
    Kavenor::PSWeldCommand command(PSCommandType_e::Write);
    // Setting a flag also marks it valid, even to false: WeldWrite(false, true) switches the
    // contactor off, whereas a flag that was never set leaves its bit unchanged.
    command.SetFlag(PSWeldFlags_e::Contactor, contactor);
    command.SetFlag(PSWeldFlags_e::Gas, gas);
    return command;
}

TEST_F(ShimTest, EveryConnectionStartsFromAKnownState)
{
    // Deliberately different from what the shim sets, so the values checked after Connect() must
    // come from the connection.
    machine.action_timeout_ms = 1;
    machine.link_timeout_ms = 1;
    machine.keep_alive = false;
    AutomationShim::ApplyWeldCommandFlags(true, false, false, true);
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), 0) << "feedback not valid yet";
    EXPECT_FALSE(AutomationShim::IsFeedbackValid());

    Connect();
    EXPECT_TRUE(AutomationShim::WasConnected());
    EXPECT_TRUE(AutomationShim::IsFeedbackValid());
    EXPECT_EQ(shim->GetAutomation().GetAutomationType(), AutomationApi::eAutomationTypeRobot);
    EXPECT_EQ(machine.action_timeout_ms, 3000u);
    EXPECT_EQ(machine.link_timeout_ms, 3000u);
    EXPECT_TRUE(machine.keep_alive);

    AutomationShim::ApplyWeldCommandFlags(true, false, false, true);
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), kContactorAndGas);
    // The request changes just the commanded word; the pass carries it to the machine.
    Pass(1);
    EXPECT_EQ(machine.GetActuatorFlags(), kContactorAndGas);

    // What a reconnection must set again.
    shim->GetAutomation().SetAutomationType(AutomationApi::eAutomationTypeNone);
    // Spoiled again, to show that the settings are written at each connection and not just the
    // first.
    machine.action_timeout_ms = 1;
    Control(Link(false));
    Pass(1);
    EXPECT_FALSE(AutomationShim::WasConnected());
    EXPECT_FALSE(AutomationShim::IsFeedbackValid());
    // Dropped with the connection: the pass that finds the power source back
    // sends the commanded word before it resets the connection state, and the
    // old request would switch the outputs on for that moment.
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), 0);

    Control(Link(true));
    Connect();
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), 0);
    // The outputs stay off after the reconnection until something commands them anew.
    EXPECT_EQ(machine.GetActuatorFlags(), 0);
    EXPECT_EQ(shim->GetAutomation().GetAutomationType(), AutomationApi::eAutomationTypeRobot);
    EXPECT_EQ(machine.action_timeout_ms, 3000u);
    EXPECT_TRUE(AutomationShim::IsFeedbackValid());
}

TEST_F(ShimTest, FeedbackRequestsAreAnsweredOnlyWithValidFeedback)
{
    Kavenor::PSCommandBase request = CommandOfType(PSCommandType_e::FeedbackRequest);

    // Disconnected: the request waits for the first connected pass, which
    // maps the first record and answers.
    shim->receivePSCommandRequest(&shimClient, &request);
    // Unanswered but kept: the same request is answered below without being sent again.
    Pass(5);
    EXPECT_EQ(Fenced(AutomationShim::kFeedbackChannel), 0u);
    Connect();
    EXPECT_EQ(Fenced(AutomationShim::kFeedbackChannel), 1u);
    const int first = inbox.WaitOn(AutomationShim::kFeedbackChannel);
    ASSERT_GE(first, 0);
    const auto feedback = inbox.Get<Kavenor::PSFeedback>(first);
    EXPECT_TRUE(feedback.m_Connected);
    EXPECT_EQ(feedback.Get(Kavenor::PSFeedback_e::MemoryNumber), 1);
    // No pass has run since Connect() returned, so the shim still holds the record it published.
    EXPECT_EQ(feedback.m_Values, AutomationShim::GetPSFeedback().m_Values);

    // Valid feedback: answered on the next pass, new record or not.
    shim->receivePSCommandRequest(&shimClient, &request);
    Pass(1);
    EXPECT_EQ(Fenced(AutomationShim::kFeedbackChannel), 2u);
    // Ten passes without a new request, so the count must stay at 2.
    Pass(10);
    EXPECT_EQ(Fenced(AutomationShim::kFeedbackChannel), 2u) << "one answer per request";

    // Connected but no status records: the request is taken and dropped.
    Control(NeverReady(true));
    // The link is dropped and restored so that the new connection starts without valid feedback;
    // otherwise the earlier record would still count.
    Control(Link(false));
    Pass(1);
    Control(Link(true));
    Connect();
    Pass(1);
    ASSERT_FALSE(AutomationShim::IsFeedbackValid());
    shim->receivePSCommandRequest(&shimClient, &request);
    Pass(1);
    Control(NeverReady(false));
    // Enough passes for feedback to become valid. A request that had merely been waiting would be
    // answered here and raise the count to 3.
    Pass(100);
    EXPECT_TRUE(AutomationShim::IsFeedbackValid());
    EXPECT_EQ(Fenced(AutomationShim::kFeedbackChannel), 2u);
}

TEST_F(ShimTest, BusRequestsReachTheirHandlers)
{
    Connect();
    // Connection status: answered at once on its own channel.
    ASSERT_EQ(observer.Publish(AutomationShim::kCommandRequestChannel,
                               CommandOfType(PSCommandType_e::ConnectionStatusRequest)),
              0);
    // No pass runs between the request and this wait, so the answer comes from the bus handler
    // itself and not from Update().
    const int status = inbox.WaitOn(AutomationShim::kConnectionChannel);
    ASSERT_GE(status, 0);
    EXPECT_TRUE(inbox.Get<Kavenor::PowerSourceConnection>(status).m_Connected);

    // A write command is queued whole; the reserved type is ignored.
    Kavenor::PSCommand write(PSCommandType_e::Write);
    write.InsertValue(Kavenor::PSValues_e::WFS, 320);
    write.InsertValue(Kavenor::PSValues_e::Voltage, 241);
    write.m_PublishResponse = true;
    // Sent ahead of the write on the same connection, so it has been handled by the time the write
    // is queued, and a queue size of 1 proves it was ignored.
    ASSERT_EQ(observer.Publish(AutomationShim::kCommandRequestChannel, CommandOfType(PSCommandType_e::Reserved)), 0);
    ASSERT_EQ(observer.Publish(AutomationShim::kCommandRequestChannel, write), 0);
    auto queue = shim->GetCommandQueue();
    // Measured in real time, because the bus delivers independently of the fake clock, which
    // stands still here.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (queue->Size() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queue->Size(), 1);
    QueuedCommand queued;
    ASSERT_TRUE(queue->Pop(queued));
    EXPECT_EQ(queued.command.m_CommandType, write.m_CommandType);
    EXPECT_EQ(queued.command.m_Values, write.m_Values);
    EXPECT_TRUE(queued.command.m_PublishResponse);

    // Weld commands: a write through the bus, then a read answered in place.
    ASSERT_EQ(observer.Publish(AutomationShim::kWeldCommandChannel, WeldWrite(true, true)), 0);
    std::unique_ptr<Kavenor::KavenorDataTypeBase> reply;
    // Sent after the write on the same connection, so the answer already includes it.
    ASSERT_EQ(observer.Request(AutomationShim::kWeldCommandChannel, Kavenor::PSWeldCommand(PSCommandType_e::Read),
                               reply, std::chrono::duration_cast<std::chrono::milliseconds>(kWait)),
              0);
    auto* answer = dynamic_cast<Kavenor::PSWeldCommand*>(reply.get());
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->IsResponseReady());
    // In the argument order of ApplyWeldCommandFlags(), with contactor first and gas last. All
    // four come back valid, although the write set only two.
    const bool expected[] = {true, false, false, true};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(answer->m_Flags[i].valid) << i;
        EXPECT_EQ(answer->m_Flags[i].value, expected[i]) << i;
    }
    Pass(1);
    EXPECT_EQ(machine.GetActuatorFlags(), kContactorAndGas);
}

TEST_F(ShimTest, CommandIntakeQueuesOnlyPowerSourceCommands)
{
    auto queue = shim->GetCommandQueue();
    // These types are not meant for the queue, so handing them to the intake must leave it empty.
    for (auto type : {PSCommandType_e::FeedbackRequest, PSCommandType_e::ConnectionStatusRequest,
                      PSCommandType_e::Reserved}) {
        Kavenor::PSCommandBase command = CommandOfType(type);
        shim->HandleCommandRequest(&command);
    }
    EXPECT_EQ(queue->Size(), 0);

    // The line for each push is printed at this verbosity. The level is global, so it is put back
    // to 0 afterwards.
    g_VerbosityLevel = 3;
    testing::internal::CaptureStdout();
    Kavenor::PSCommandBase read = CommandOfType(PSCommandType_e::Read);
    // Runs once more than the queue can hold: the last successful push reports size 15, and the
    // one after it is refused with the size still 15.
    for (uint32_t i = 0; i <= kCommandQueueCapacity; ++i) shim->HandleCommandRequest(&read);
    const std::string out = testing::internal::GetCapturedStdout();
    g_VerbosityLevel = 0;
    EXPECT_EQ(queue->Size(), kCommandQueueCapacity);
    EXPECT_NE(out.find("Automation: HandleCommandRequest - Queue Push success - queue size: 15\n"),
              std::string::npos);
    EXPECT_NE(out.find("Automation: HandleCommandRequest - Queue Push failed - queue size: 15\n"), std::string::npos);

    testing::internal::CaptureStderr();
    // Both entry points take a null command without queueing it, each reporting it on the error
    // stream with a text of its own.
    shim->HandleCommandRequest(nullptr);
    shim->receivePSCommandRequest(&shimClient, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string prefix = "Automation: [ERROR (3)] in AutomationModule/Automation/AutomationShim@ line ";
    EXPECT_NE(err.find(prefix + "284: AutomationShim::HandleCommandRequest - Null ps_cmd argument\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(prefix + "348: AutomationShim::PS_COMMAND_REQUEST handler - Null ps_cmd argument passed!\n"),
              std::string::npos)
        << err;
}

// A full queue: the intake says so, the console reports it at any verbosity
// at most once a second with the number refused since the last report, and
// a bus client that asked for a response gets one that says it failed.
TEST_F(ShimTest, AFullQueueIsReportedOnceASecondAndAnsweredToTheBusClient)
{
    Kavenor::PSCommand write(PSCommandType_e::Write);
    write.InsertValue(Kavenor::PSValues_e::WFS, 320);
    for (uint32_t i = 0; i < kCommandQueueCapacity; ++i) ASSERT_TRUE(shim->HandleCommandRequest(&write)) << i;

    testing::internal::CaptureStdout();
    // The first refusal is reported at once with a count of 1. The next two, at 0 and 999 ms, are
    // silent; the one at 1000 ms reports 3, those two and itself.
    EXPECT_FALSE(shim->HandleCommandRequest(&write));
    EXPECT_FALSE(shim->HandleCommandRequest(&write));
    clock.Advance(999);
    EXPECT_FALSE(shim->HandleCommandRequest(&write));
    clock.Advance(1);
    EXPECT_FALSE(shim->HandleCommandRequest(&write));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Automation: HandleCommandRequest - Command queue full - 1 command dropped\n"
              "Automation: HandleCommandRequest - Command queue full - 3 commands dropped\n");

    // Also flushes earlier output, so the wait below can skip exactly the responses already there.
    const std::size_t before = Fenced(PSCommandServer::kResponseChannel);
    Kavenor::PSCommand silent = write;
    ASSERT_EQ(observer.Publish(AutomationShim::kCommandRequestChannel, silent), 0);
    Kavenor::PSCommand asking = write;
    asking.m_PublishResponse = true;
    // Set to true so that false in the answer must come from the shim refusing the command.
    asking.m_ResponseValid = true;
    ASSERT_EQ(observer.Publish(AutomationShim::kCommandRequestChannel, asking), 0);
    const int answer = inbox.WaitOn(PSCommandServer::kResponseChannel, before);
    ASSERT_GE(answer, 0);
    const auto refused = inbox.Get<Kavenor::PSCommandBase>(answer);
    EXPECT_FALSE(refused.m_ResponseValid);
    EXPECT_TRUE(refused.m_PublishResponse);
    EXPECT_EQ(refused.m_Values, asking.m_Values);
    // The silent command went out first on the same connection, so an answer to it would have
    // arrived by now and made this before + 2.
    EXPECT_EQ(Fenced(PSCommandServer::kResponseChannel), before + 1) << "only the one that asked";
    EXPECT_EQ(shim->GetCommandQueue()->Size(), kCommandQueueCapacity);
}

// A disconnect pass that lands between an actuator request's read of the
// word and its store wins: the word stays 0 while disconnected, and the
// returning power source gets nothing from before the loss.
TEST_F(ShimTest, ADisconnectDuringAnActuatorRequestWins)
{
    Connect();
    ASSERT_TRUE(AutomationShim::IsFeedbackValid());
    // The hook below captures nothing and reaches the fixture through this static, which is
    // assigned afresh on each run.
    static std::function<void()> disconnectPass;
    disconnectPass = [this] {
        Control(Link(false));
        Pass(1);
    };
    AutomationShim::s_BeforeActuatorStore = [] {
        // Removed before the pass runs, so the hook cannot call itself again from inside it.
        AutomationShim::s_BeforeActuatorStore = nullptr;
        disconnectPass();
    };
    // Plays the race on one thread: the request reads the word, the hook runs a whole disconnect
    // pass, and the request then tries to store 0x0108. The word must stay 0.
    AutomationShim::ApplyWeldCommandFlags(true, false, false, true);
    ASSERT_FALSE(AutomationShim::WasConnected()) << "the hook ran the disconnect pass";
    EXPECT_FALSE(AutomationShim::IsFeedbackValid());
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), 0);

    Control(Link(true));
    // Repeats the loop of Connect() so that the outputs can be checked after each single pass; a
    // brief switch-on would be missed at the end.
    for (int i = 0; i < 1000 && !machine.IsMachineConnected(); ++i) {
        Pass(1);
        ASSERT_EQ(machine.GetActuatorFlags(), 0) << "pass " << i;
    }
    ASSERT_TRUE(machine.IsMachineConnected());
    Pass(5);
    EXPECT_EQ(machine.GetActuatorFlags(), 0);
}

TEST_F(ShimTest, WeldCommandsReadAndWriteTheActuatorWord)
{
    Kavenor::PSWeldCommand write = WeldWrite(true, false);
    EXPECT_FALSE(shim->HandleWeldCommand(&write)) << "power source not connected";
    Connect();

    EXPECT_TRUE(shim->HandleWeldCommand(&write));
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), 0x0008);
    Kavenor::PSWeldCommand gasOn(PSCommandType_e::Write);
    // Only gas is valid in this command, so the contactor bit stays: 0x0008 + 0x0100 = 0x0108.
    gasOn.SetFlag(PSWeldFlags_e::Gas, true);
    EXPECT_TRUE(shim->HandleWeldCommand(&gasOn));
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), kContactorAndGas) << "entries not valid are kept";

    // Without a valid flag there is nothing to write, so the command is refused and the word left
    // alone.
    Kavenor::PSWeldCommand none(PSCommandType_e::Write);
    EXPECT_FALSE(shim->HandleWeldCommand(&none));
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), kContactorAndGas);

    // Here the contactor is valid and false, so its bit is cleared: 0x0108 becomes 0x0100.
    Kavenor::PSWeldCommand contactorOff = WeldWrite(false, true);
    EXPECT_TRUE(shim->HandleWeldCommand(&contactorOff));
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), 0x0100);

    Kavenor::PSWeldCommand other(PSCommandType_e::SetMemory);
    EXPECT_FALSE(shim->HandleWeldCommand(&other));

    Kavenor::PSWeldCommand read(PSCommandType_e::Read);
    // Cleared first, so that the flag found set below must come from the handler.
    read.m_ResponseReady = false;
    EXPECT_TRUE(shim->HandleWeldCommand(&read));
    EXPECT_TRUE(read.IsResponseReady());
    EXPECT_FALSE(read.GetFlag(PSWeldFlags_e::Contactor));
    EXPECT_TRUE(read.GetFlag(PSWeldFlags_e::Gas));
    // Valid although no command ever set it: a read reports the current word, not just what was
    // written.
    EXPECT_TRUE(read.IsFlagValid(PSWeldFlags_e::WireRetract));

    // The next pass applies the word; the feedback then reports it.
    Pass(2);
    EXPECT_EQ(machine.GetActuatorFlags(), 0x0100);
    EXPECT_TRUE(AutomationShim::GetPSFeedback().Get(PSWeldFlags_e::Gas));
    EXPECT_TRUE(AutomationData::WeldOutputFlags.Get(AutomationData::WeldOutputFlags_e::GasStatus));

    // The automation state machine's requests replace all four bits.
    AutomationShim::ApplyWeldCommandFlags(false, true, true, false);
    // The gas bit 0x0100 is gone because its argument is false. A bus write without a valid gas
    // flag would have kept it.
    EXPECT_EQ(AutomationShim::GetCommandedActuatorFlags(), 0x4800);
}

TEST_F(ShimTest, ServiceModeRequestsGoToTheController)
{
    Connect();
    AutomationShim::RequestServiceMode(false);
    Pass(1);
    // The pass hands the request over and clears it, so it is not made again on the next one.
    EXPECT_EQ(AutomationShim::s_ServiceModeRequest, 0);
    const int normal = inbox.WaitOn("can_kavenor_update_reply");
    ASSERT_GE(normal, 0);
    EXPECT_EQ(inbox.Get<Kavenor::CanKavenorUpdateCode>(normal).m_Code, 2u) << "already in normal mode";

    // Written directly, since RequestServiceMode() takes just true or false.
    AutomationShim::s_ServiceModeRequest = 7;
    testing::internal::CaptureStderr();
    // Three passes but a single message: the invalid value is cleared when it is reported, and the
    // exact comparison below would fail on a repeat.
    Pass(3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Automation: [ERROR (0)] in AutomationModule/Automation/AutomationShim@ line 789: Invalid Service "
              "mode request argument: 7\nSuccess\n");
    EXPECT_EQ(AutomationShim::s_ServiceModeRequest, 0);
    EXPECT_EQ(machine.requested_mode, KavenorMachineCommon::eSystemModeNormal);

    AutomationShim::RequestServiceMode(true);
    Pass(1);
    EXPECT_EQ(machine.requested_mode, KavenorMachineCommon::eSystemModeService);
    // The simulated machine needs time to switch, so this runs up to 100 * 50 = 5000 ms, well
    // inside the 16 s entry limit, and stops once a second reply has arrived. The final wait skips
    // the first reply, the code 2 from above.
    const int service = [&] {
        for (int i = 0; i < 100; ++i) {
            Pass(50);
            if (inbox.Count("can_kavenor_update_reply") > 1) break;
        }
        return inbox.WaitOn("can_kavenor_update_reply", 1);
    }();
    ASSERT_GE(service, 0);
    EXPECT_EQ(inbox.Get<Kavenor::CanKavenorUpdateCode>(service).m_Code, 1u);
    // Entry is announced on both channels: reply code 1 comes with error 13, which says that an
    // update is running.
    const int error = inbox.WaitOn("api_error");
    ASSERT_GE(error, 0);
    EXPECT_EQ(inbox.Get<Kavenor::ApiErrorMessage>(error).m_Code, 13u);
}

}  // namespace
