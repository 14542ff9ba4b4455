// The simulated hardware on the event bus: control commands, published
// state, and the connection made on the first GPIO request.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "platform/hw/Gpio.h"
#include "platform/hw/SimGpio.h"
#include "platform/hw/SimHardwareBus.h"
#include "tests/hw/HwBusTestSupport.h"
#include "util/Environment.h"

using namespace std::chrono_literals;
using Hw::GpioLevel;
using Hw::GpioMode;
using Hw::GpioRequestMode;

namespace {

using HwBusTest::kWait;
using HwBusTest::ScratchRoot;
using HwBusTest::StateInbox;


// Runs a real broker on a scratch socket with the simulated hardware on one side and a test client
// on the other, and compares the published state as exact text. This helper builds that text, type
// name first, so the order and spelling of the members are part of what is tested. Line changes go
// out as state messages and commands come in as control messages. The inbox hands out messages in
// order, so a test has to take each one it causes before it can compare a later one. The
// subscriber must be in place before the hardware side connects, because the state is published on
// connecting.
std::string StateText(bool enable, bool enableHeld, bool touched, bool touchedHeld, bool interrupt,
                      const std::string& faults = "[]", const std::string& error = "")
{
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string(SimHardwareBus::kStateType) + " {\"touchEnable\":" + b(enable) +
           ",\"touchEnableHeld\":" + b(enableHeld) + ",\"touched\":" + b(touched) + ",\"touchedHeld\":" +
           b(touchedHeld) + ",\"touchedInterrupt\":" + b(interrupt) + ",\"faults\":" + faults +
           ",\"lastControlError\":\"" + error + "\"}";
}
// The state of freshly reset lines with no fault and no refused command. It is what connecting
// publishes, and what comes back after the last fault is cleared.
const std::string kIdle = StateText(false, false, false, false, false);

// A broker at the default socket (under the scratch root), a subscriber to the state
// and a publisher of commands.
class SimHardwareBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimHardwareBus::SetAutoConnect(false);
        SimGpio::Reset();
        // The first call creates the directory and sets AUTOMATION_ROOT, so it has to come before
        // the path is resolved below.
        ASSERT_FALSE(ScratchRoot::Path().empty());
        m_Socket = ScratchRoot::Path() + "/var/kavenor.unix";
        // Confirms that the default socket lies in the scratch directory. The tests that connect
        // automatically never pass a path and rely on this.
        ASSERT_EQ(ResolvePath(BuiltinPath::kBusSocket), m_Socket);
    }
    void TearDown() override
    {
        // The hardware side goes first and the broker last, so that both clients disconnect while
        // their broker still runs.
        SimHardwareBus::Stop();
        SimGpio::Reset();
        // The subscription's callback points at m_Inbox, which is destroyed before m_Observer
        // because members go in reverse order. Ending the connection here keeps the callback from
        // outliving the inbox.
        m_Observer.Disconnect();
        m_Commander.Disconnect();
        m_Broker.Stop();
    }

    // Subscribes before any hardware side exists, so that its first message cannot be missed.
    void StartBroker()
    {
        ASSERT_EQ(m_Broker.Start(m_Socket), 0);
        ASSERT_EQ(m_Observer.Connect(m_Socket), 0);
        ASSERT_EQ(m_Observer.Subscribe(SimHardwareBus::kStateChannel, m_Inbox.Callback(), Kavenor::JsonMessage()), 0);
        ASSERT_EQ(m_Commander.Connect(m_Socket), 0);
    }
    // Connects the hardware side and takes the state it publishes on connecting.
    void StartHardwareBus()
    {
        ASSERT_EQ(SimHardwareBus::Start(m_Socket), 0);
        // Taking this message keeps the inbox in step: the next one a test reads is the first it
        // caused itself.
        ASSERT_EQ(m_Inbox.Next(), kIdle);
    }
    // Returns when the command is published, not when it is carried out. Tests wait for the
    // resulting state message before they look at the lines.
    void Command(const std::string& json)
    {
        ASSERT_EQ(m_Commander.Publish(SimHardwareBus::kControlChannel, Kavenor::JsonMessage("Control", json)), 0);
    }

    std::string m_Socket;
    Kavenor::BusBroker m_Broker;
    Kavenor::EventClient m_Observer;
    Kavenor::EventClient m_Commander;
    // True puts the type name in front of the JSON, as StateText does.
    StateInbox m_Inbox{true};
};

// Needs neither broker nor lines, so it runs without the fixture.
TEST(SimHardwareControl, ParsesEveryMemberAndRefusesBadCommandsWhole)
{
    SimHardwareBus::Control control;
    std::string error;
    ASSERT_TRUE(SimHardwareBus::ParseControl(
        R"({"touched":true,"failRequest":{"line":114},"failFree":{"line":1023,"fail":false},"report":true})", control,
        error))
        << error;
    EXPECT_EQ(control.touched, true);
    EXPECT_TRUE(control.report);
    ASSERT_EQ(control.faults.size(), 2u);
    EXPECT_EQ(control.faults[0].line, 114u);
    EXPECT_EQ(control.faults[0].fault, SimGpio::Fault::Request);
    // The command gave no "fail" member for this line, and leaving it out means the fault is
    // switched on.
    EXPECT_TRUE(control.faults[0].on);
    // 1023 is the highest line accepted; 1024 is among the refused commands below.
    EXPECT_EQ(control.faults[1].line, 1023u);
    EXPECT_EQ(control.faults[1].fault, SimGpio::Fault::Free);
    EXPECT_FALSE(control.faults[1].on);

    const struct {
        const char* json;
        // A piece of text the reason has to contain, normally the path of the offending member,
        // such as failRequest.line.
        const char* errorNames;
    } refused[] = {
        {"{\"touched\":", "not valid JSON"},
        {"[true]", "object"},
        {R"({"touched":1})", "touched"},
        {R"({"touched":true,"toched":true})", "toched"},
        {R"({"failSetValue":114})", "failSetValue"},
        {R"({"failRequest":{}})", "failRequest.line"},
        {R"({"failRequest":{"line":-1}})", "failRequest.line"},
        {R"({"failRequest":{"line":1024}})", "failRequest.line"},
        {R"({"failRequest":{"line":1.5}})", "failRequest.line"},
        {R"({"failRequest":{"line":"114"}})", "failRequest.line"},
        {R"({"failStartInterrupt":{"line":113,"fail":1}})", "failStartInterrupt.fail"},
        {R"({"failStopInterrupt":{"line":113,"lines":[1]}})", "lines"},
        {R"({"report":false})", "report"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.json);
        SimHardwareBus::Control untouched;
        // Set beforehand so that a parser which clears or fills its output before it finds the
        // error is caught. The row with "touched" and the misspelt "toched" is such a case: its
        // first member is valid but must not be stored.
        untouched.report = true;
        std::string reason;
        EXPECT_FALSE(SimHardwareBus::ParseControl(r.json, untouched, reason));
        EXPECT_NE(reason.find(r.errorNames), std::string::npos) << reason;
        EXPECT_TRUE(untouched.report && untouched.faults.empty() && !untouched.touched);
    }
}

// Follows both lines through request, level change, wait and free, with one expected message for
// each change.
TEST_F(SimHardwareBusTest, StateFollowsEveryChangeOfTheTwoLines)
{
    StartBroker();
    StartHardwareBus();

    // Requested low while already low, so only the held flag changes in the message.
    Hw::GpioLine* enable = ldx_gpio_request(SimHardwareBus::kTouchEnableLine, GpioMode::OutputLow,
                                            GpioRequestMode::Shared);
    ASSERT_NE(enable, nullptr);
    EXPECT_EQ(m_Inbox.Next(), StateText(false, true, false, false, false));
    ASSERT_EQ(ldx_gpio_set_value(enable, GpioLevel::High), Hw::kGpioOk);
    EXPECT_EQ(m_Inbox.Next(), StateText(true, true, false, false, false));
    // Driving the same level again publishes nothing: the next message is the next change.
    ASSERT_EQ(ldx_gpio_set_value(enable, GpioLevel::High), Hw::kGpioOk);
    Hw::GpioLine* touched = ldx_gpio_request(SimHardwareBus::kTouchedLine, GpioMode::InterruptBothEdges,
                                             GpioRequestMode::Shared);
    ASSERT_NE(touched, nullptr);
    // Had the repeated high level been published, that message would arrive here instead, still
    // with touchedHeld false.
    EXPECT_EQ(m_Inbox.Next(), StateText(true, true, false, true, false));
    ASSERT_EQ(ldx_gpio_start_wait_interrupt(touched, [](void*) { return 0; }, nullptr), Hw::kGpioOk);
    EXPECT_EQ(m_Inbox.Next(), StateText(true, true, false, true, true));
    ASSERT_EQ(ldx_gpio_free(touched), Hw::kGpioOk);
    // Freeing the line ends its wait as well, and both flags fall in a single message.
    EXPECT_EQ(m_Inbox.Next(), StateText(true, true, false, false, false));
    // A freed output keeps its level.
    ASSERT_EQ(ldx_gpio_free(enable), Hw::kGpioOk);
    EXPECT_EQ(m_Inbox.Next(), StateText(true, false, false, false, false));
}

TEST_F(SimHardwareBusTest, TouchedCommandDrivesTheInputAndRaisesItsInterrupt)
{
    StartBroker();
    StartHardwareBus();
    // Static because the callback must be a plain function pointer: a lambda that captured a local
    // would not convert to one.
    static std::atomic<int> calls{0};
    // A static keeps its value if the test is repeated in one process.
    calls = 0;
    Hw::GpioLine* touched = ldx_gpio_request(SimHardwareBus::kTouchedLine, GpioMode::InterruptBothEdges,
                                             GpioRequestMode::Shared);
    ASSERT_EQ(ldx_gpio_start_wait_interrupt(touched, [](void*) { return ++calls, 0; }, nullptr), Hw::kGpioOk);
    // The request and the start of the wait are two changes, so two messages are due.
    EXPECT_EQ(m_Inbox.Next(), StateText(false, false, false, true, false));
    EXPECT_EQ(m_Inbox.Next(), StateText(false, false, false, true, true));

    Command(R"({"touched":true})");
    // Taken before WaitForInterrupts on purpose. The command travels through the broker, and until
    // this message shows that the input changed, there might be no interrupt to wait for yet.
    EXPECT_EQ(m_Inbox.Next(), StateText(false, false, true, true, true));
    ASSERT_TRUE(SimGpio::WaitForInterrupts(SimHardwareBus::kTouchedLine, kWait));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(ldx_gpio_get_value(touched), GpioLevel::High);

    Command(R"({"touched":false})");
    EXPECT_EQ(m_Inbox.Next(), StateText(false, false, false, true, true));
    ASSERT_TRUE(SimGpio::WaitForInterrupts(SimHardwareBus::kTouchedLine, kWait));
    // The falling edge counts too, since the line was requested for both edges.
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(SimHardwareBusTest, FaultCommandsFailTheLineUntilCleared)
{
    StartBroker();
    StartHardwareBus();

    // One command with two faults. Each is applied and published separately, so the first message
    // lists only "request" and the second lists both.
    Command(R"({"failRequest":{"line":114},"failSetValue":{"line":114}})");
    EXPECT_EQ(m_Inbox.Next(),
              StateText(false, false, false, false, false, R"([{"line":114,"faults":["request"]}])"));
    EXPECT_EQ(m_Inbox.Next(),
              StateText(false, false, false, false, false, R"([{"line":114,"faults":["request","setValue"]}])"));
    // The refused request changes no state and so publishes nothing; the next message read belongs
    // to the next command.
    EXPECT_EQ(ldx_gpio_request(SimHardwareBus::kTouchEnableLine, GpioMode::OutputLow, GpioRequestMode::Shared),
              nullptr);

    Command(R"({"failRequest":{"line":114,"fail":false},"failSetValue":{"line":114,"fail":false}})");
    EXPECT_EQ(m_Inbox.Next(),
              StateText(false, false, false, false, false, R"([{"line":114,"faults":["setValue"]}])"));
    // A line without faults drops out of the list altogether, which makes the text equal to the
    // idle state again.
    EXPECT_EQ(m_Inbox.Next(), kIdle);
    Hw::GpioLine* enable = ldx_gpio_request(SimHardwareBus::kTouchEnableLine, GpioMode::OutputLow,
                                            GpioRequestMode::Shared);
    ASSERT_NE(enable, nullptr);
    EXPECT_EQ(ldx_gpio_set_value(enable, GpioLevel::High), Hw::kGpioOk);
}

TEST_F(SimHardwareBusTest, RefusedCommandChangesNothingAndSaysWhy)
{
    StartBroker();
    StartHardwareBus();

    // The valid part of a refused command is not carried out either.
    Command(R"({"touched":true,"failRequest":{"line":2000}})");
    // Kept whole, because the report further down must repeat it exactly.
    const std::string refused = m_Inbox.Next();
    EXPECT_NE(refused.find("\"touched\":false"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\"lastControlError\":\"failRequest.line:"), std::string::npos) << refused;
    // Looks at the line itself as well, so the check does not rest on the published text alone.
    EXPECT_FALSE(SimGpio::GetLine(SimHardwareBus::kTouchedLine).inputHigh);

    // "report" publishes the state even though nothing changed.
    Command(R"({"report":true})");
    // Equal text also means that an accepted report command leaves the last error in place.
    EXPECT_EQ(m_Inbox.Next(), refused);
}

TEST_F(SimHardwareBusTest, FirstRequestConnectsToTheDefaultSocket)
{
    StartBroker();
    // Switched on after the broker is listening; the fixture had switched it off.
    SimHardwareBus::SetAutoConnect(true);
    // Enabling alone does not connect. The request that follows does.
    EXPECT_FALSE(SimHardwareBus::IsConnected());

    Hw::GpioLine* enable = ldx_gpio_request(SimHardwareBus::kTouchEnableLine, GpioMode::OutputLow,
                                            GpioRequestMode::Shared);
    ASSERT_NE(enable, nullptr);
    EXPECT_TRUE(SimHardwareBus::IsConnected());
    // The connection is made and the state published before the line is taken, so the idle state
    // comes first and the held line second.
    EXPECT_EQ(m_Inbox.Next(), kIdle);
    EXPECT_EQ(m_Inbox.Next(), StateText(false, true, false, false, false));
    Command(R"({"touched":true})");
    // Shows that connecting this way also subscribes to commands. The input changes although
    // nobody has requested that line.
    EXPECT_EQ(m_Inbox.Next(), StateText(false, true, true, false, false));
}

// Never starts the broker, so the default socket has nobody listening.
TEST_F(SimHardwareBusTest, WithoutABrokerTheLinesWorkAndItSaysSoOnce)
{
    SimHardwareBus::SetAutoConnect(true);
    // Capturing starts before the first request, because that is when the notice is written.
    testing::internal::CaptureStderr();
    Hw::GpioLine* enable = ldx_gpio_request(SimHardwareBus::kTouchEnableLine, GpioMode::OutputLow,
                                            GpioRequestMode::Shared);
    Hw::GpioLine* touched = ldx_gpio_request(SimHardwareBus::kTouchedLine, GpioMode::InterruptBothEdges,
                                             GpioRequestMode::Shared);
    ASSERT_EQ(ldx_gpio_free(enable), Hw::kGpioOk);
    // The third request, and the second for this line. Neither another line nor a line taken again
    // may repeat the notice.
    Hw::GpioLine* again = ldx_gpio_request(SimHardwareBus::kTouchEnableLine, GpioMode::OutputLow,
                                           GpioRequestMode::Shared);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(touched, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ldx_gpio_set_value(again, GpioLevel::High), Hw::kGpioOk);
    EXPECT_FALSE(SimHardwareBus::IsConnected());
    const std::string notice = "SimHardware: no event bus at " + m_Socket;
    const auto first = err.find(notice);
    ASSERT_NE(first, std::string::npos) << err;
    // Searching from one character after the first match finds a second copy if there is one.
    EXPECT_EQ(err.find(notice, first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("running without sim_hardware_control and sim_hardware_state"), std::string::npos) << err;
}

}  // namespace
