// The simulated power source on an in-process event bus: the state channel
// follows the simulation, the control channel drives it.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/StatusMessages.h"
#include "platform/machine/AutomationMachineTrellan.h"
#include "platform/machine/KavenorMachineTrellanDas.h"
#include "platform/machine/SimBusLink.h"
#include "tests/machine/FakeClock.h"

namespace {

using namespace KavenorApi;
using C = KavenorMachineCommon;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // upper bound of every wait; normally met in milliseconds

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// State messages as they arrive; waits are condition-variable driven.
class StateInbox {
public:
    // The callback captures this, so the inbox must outlive the subscription. A message that is
    // not JSON still takes a place in m_Items, which keeps both vectors index for index and
    // positions stable.
    Kavenor::EventClient::Callback Callback()
    {
        return [this](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
            auto* json = dynamic_cast<Kavenor::JsonMessage*>(message);
            std::lock_guard lock(m_Mutex);
            m_Items.push_back(json ? json->m_Json : "");
            m_Types.push_back(message->TypeName());
            m_Arrived.notify_all();
        };
    }
    // Waits for a message from position `from` on that satisfies the predicate;
    // returns its position + 1, or 0 on time-out.
    std::size_t WaitFor(const std::function<bool(const cJSON*)>& predicate, std::size_t from = 0)
    {
        // The lock is held while the predicate runs, so a predicate must not call back into the
        // inbox. next is kept across wake-ups, so each message is parsed once per call. The result
        // can be passed as from to the next wait, which then starts just after the match.
        std::unique_lock lock(m_Mutex);
        std::size_t next = from;
        // The deadline is fixed once, so a stream of messages that do not match cannot extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            for (; next < m_Items.size(); ++next) {
                JsonPtr state(cJSON_Parse(m_Items[next].c_str()), &cJSON_Delete);
                if (state && predicate(state.get())) return next + 1;
            }
            // After a time-out the loop still looks at messages that came in meanwhile and gives
            // up only when there are none left.
            if (m_Arrived.wait_until(lock, deadline) == std::cv_status::timeout && next == m_Items.size()) return 0;
        }
    }
    std::size_t Count()
    {
        std::lock_guard lock(m_Mutex);
        return m_Items.size();
    }
    std::string Type(std::size_t i)
    {
        std::lock_guard lock(m_Mutex);
        return m_Types.at(i);
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::vector<std::string> m_Items;
    std::vector<std::string> m_Types;
};

// A missing or non-numeric item gives -1, and a null object is accepted, so a predicate can look
// into nested objects that may be absent. -1 therefore must not be an expected value.
double Number(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}
// A missing item reads as false, so !Flag also holds when the name is absent.
bool Flag(const cJSON* object, const char* name)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, name));
}
std::string Text(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}
const cJSON* Object(const cJSON* object, const char* name) { return cJSON_GetObjectItemCaseSensitive(object, name); }

// Sets up a broker on a socket in its own temporary directory, a watcher that collects state
// messages and a controller that sends commands. Tests adjust m_Config first and then call
// StartMachine, which fills in the socket path; simulated time moves only in Run.
class SimBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/am-sim-bus.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        m_Socket = m_Dir + "/bus.unix";
        ASSERT_EQ(m_Broker.Start(m_Socket), 0);
        ASSERT_EQ(m_Watcher.Connect(m_Socket), 0);
        // Subscribing before the machine exists is what lets a test see the state published at
        // start.
        ASSERT_EQ(m_Watcher.Subscribe(SimBusLink::kStateChannel, m_Inbox.Callback(), Kavenor::JsonMessage()), 0);
        ASSERT_EQ(m_Controller.Connect(m_Socket), 0);
    }
    void TearDown() override
    {
        // The machine goes first, as it uses the bus; rmdir removes only an empty directory, so it
        // comes after the broker has stopped.
        m_Das.reset();
        m_Watcher.Disconnect();
        m_Controller.Disconnect();
        m_Broker.Stop();
        rmdir(m_Dir.c_str());
    }
    void StartMachine()
    {
        m_Config.busSocket = m_Socket;
        m_Das = std::make_unique<KavenorMachineTrellanDas>(C::eSystemMonitorAutomation, true, 1, m_Config,
                                                           m_Clock.Clock());
    }
    void Run(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            m_Clock.Advance(1);
            m_Das->Update(true);
        }
    }
    void Control(const std::string& json)
    {
        // Success means only that the command was published. It takes effect asynchronously, so
        // tests wait for a matching state before they check anything.
        const Kavenor::JsonMessage command("SimPowerSourceControl", json);
        ASSERT_EQ(m_Controller.Publish(SimBusLink::kControlChannel, command), 0);
    }

    std::string m_Dir, m_Socket;
    Kavenor::BusBroker m_Broker;
    Kavenor::EventClient m_Watcher, m_Controller;
    StateInbox m_Inbox;
    FakeClock m_Clock;
    SimConfig m_Config;
    std::unique_ptr<KavenorMachineTrellanDas> m_Das;
};

// Each wait starts at the position returned by the one before, so the states must appear in this
// order and an old message cannot satisfy a later step.
TEST_F(SimBusTest, StateIsPublishedAtStartAndOnEveryChange)
{
    StartMachine();
    std::size_t at = m_Inbox.WaitFor([](const cJSON* s) {
        const cJSON* presets = Object(s, "presets");
        return !Flag(s, "connected") && Number(s, "activeSlot") == 1 && Number(presets, "wireSpeed") == 300 &&
               Number(Object(s, "program"), "number") == 1 && Number(s, "requestedMode") == 1;
    });
    ASSERT_NE(at, 0u) << "no state at start";
    EXPECT_EQ(m_Inbox.Type(0), SimBusLink::kStateType);

    Run(static_cast<int>(m_Config.connectDelay.count()));
    at = m_Inbox.WaitFor([](const cJSON* s) { return Flag(s, "connected") && Flag(s, "ready"); }, at);
    ASSERT_NE(at, 0u) << "connection not published";

    AutomationApi::AutomationMachineTrellan automation(*m_Das);
    ASSERT_TRUE(automation.SetActuatorFlags(AutomationApi::AutomationMachineTrellan::kContactor));
    at = m_Inbox.WaitFor(
        [](const cJSON* s) {
            return Flag(s, "contactor") && !Flag(s, "arcDetect") && Number(s, "actualWireSpeed") == 300 &&
                   Number(s, "actuatorFlags") == 8;
        },
        at);
    ASSERT_NE(at, 0u) << "actuator flags not published";
    Run(static_cast<int>(m_Config.arcDetectDelay.count()));
    at = m_Inbox.WaitFor([](const cJSON* s) { return Flag(s, "arcDetect"); }, at);
    ASSERT_NE(at, 0u) << "arc detect not published";

    m_Das->requested_mode = C::eSystemModeService;
    // One step picks up the request; the published mode stays 1 until modeSwitchTime has passed,
    // and the contactor is already off.
    Run(1);
    at = m_Inbox.WaitFor(
        [](const cJSON* s) {
            return Number(s, "requestedMode") == 3 && Flag(s, "modeBusy") && Number(s, "systemMode") == 1 &&
                   !Flag(s, "contactor");
        },
        at);
    ASSERT_NE(at, 0u) << "mode request not published";
    Run(static_cast<int>(m_Config.modeSwitchTime.count()));
    at = m_Inbox.WaitFor([](const cJSON* s) { return Number(s, "systemMode") == 3 && !Flag(s, "modeBusy"); }, at);
    EXPECT_NE(at, 0u) << "service mode not published";

    // Nothing changes, nothing is published.
    Run(500);
    // The count is taken before the command, so whatever arrives from here on is taken as the
    // answer to the report request.
    const std::size_t quiet = m_Inbox.Count();
    Control(R"({"report": true})");
    ASSERT_NE(m_Inbox.WaitFor([](const cJSON*) { return true; }, quiet), 0u) << "no state on request";
    EXPECT_EQ(m_Inbox.Count(), quiet + 1) << "state published without a change";
}

TEST_F(SimBusTest, ControlCommandsDriveTheSimulation)
{
    StartMachine();
    Run(static_cast<int>(m_Config.connectDelay.count()));
    std::size_t at = m_Inbox.WaitFor([](const cJSON* s) { return Flag(s, "connected"); });
    ASSERT_NE(at, 0u);

    Control(R"({"error": true, "errorCode": 17})");
    at = m_Inbox.WaitFor([](const cJSON* s) { return Flag(s, "error") && Number(s, "errorCode") == 17; }, at);
    ASSERT_NE(at, 0u);
    // The bus state shows the error at once, but the status record is refreshed by an update,
    // hence the step.
    Run(1);
    KavenorMachineStatus status;
    ASSERT_TRUE(m_Das->GetMachineStatus(status));
    EXPECT_TRUE(status.flags & KavenorMachineStatus::kFlagError);
    EXPECT_EQ(status.int_values[KavenorMachineStatus::kIntErrorCode], 17u);

    const SimSlot slot4 = m_Config.slots[3];
    Control(R"({"activeSlot": 4, "metric": true, "market": "EU", "failNextActions": 2, "stuckBusy": true})");
    at = m_Inbox.WaitFor(
        [&](const cJSON* s) {
            return Number(s, "activeSlot") == 4 && Number(Object(s, "presets"), "voltage") == slot4.voltage &&
                   Number(Object(s, "program"), "wireType") == slot4.program.wireType && Flag(s, "metric") &&
                   Text(s, "market") == "EU" && Number(s, "failNextActions") == 2 && Flag(s, "stuckBusy");
        },
        at);
    ASSERT_NE(at, 0u);
    // The bus shows the slot number 4, while the machine returns the slot id, which is the base
    // 64512 plus 4.
    EXPECT_EQ(m_Das->GetActiveSlot(), 64516u);

    // A value of the wrong type is refused: the error text names the field and the connection
    // stays as it was. The next accepted command clears that text.
    Control(R"({"connected": "no"})");
    at = m_Inbox.WaitFor(
        [](const cJSON* s) { return Text(s, "lastControlError").find("connected") != std::string::npos; }, at);
    ASSERT_NE(at, 0u) << "refused command not reported";
    EXPECT_TRUE(m_Das->IsMachineConnected());

    Control(R"({"connected": false})");
    at = m_Inbox.WaitFor([](const cJSON* s) { return !Flag(s, "connected") && Text(s, "lastControlError").empty(); },
                         at);
    ASSERT_NE(at, 0u);
    EXPECT_FALSE(m_Das->IsMachineConnected());

    Control(R"({"connected": true, "neverReady": true})");
    at = m_Inbox.WaitFor([](const cJSON* s) { return Flag(s, "neverReady"); }, at);
    ASSERT_NE(at, 0u);
    // Reconnecting takes connectDelay again. With neverReady set the machine then counts as
    // connected but offers no valid status.
    Run(static_cast<int>(m_Config.connectDelay.count()));
    at = m_Inbox.WaitFor([](const cJSON* s) { return Flag(s, "connected") && !Flag(s, "ready"); }, at);
    ASSERT_NE(at, 0u);
    EXPECT_TRUE(m_Das->IsMachineConnected());
    EXPECT_FALSE(m_Das->IsDataValid(C::eDataKindStatus));
}

TEST(SimBusAbsent, WithoutABrokerTheSimulationRunsAndSaysSoOnce)
{
    FakeClock clock;
    SimConfig config;
    config.busSocket = "/tmp/am-sim-no-broker-" + std::to_string(getpid()) + ".unix";
    // Capture starts before the machine is built, so a notice from the constructor is counted as
    // well.
    testing::internal::CaptureStdout();
    KavenorMachineTrellanDas das(C::eSystemMonitorAutomation, true, 1, config, clock.Clock());
    for (int i = 0; i < 1000; ++i) {
        clock.Advance(1);
        das.Update(true);
    }
    ASSERT_TRUE(das.SetActuatorFlags(AutomationApi::AutomationMachineTrellan::kContactor));
    das.Update(true);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "no event bus at " + config.busSocket;
    ASSERT_NE(out.find(line), std::string::npos) << out;
    // Searching from one character past the first hit finds a second one if the notice was
    // repeated during the 1000 steps or after the flag change.
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "said more than once: " << out;
    EXPECT_TRUE(das.IsMachineConnected());
    EXPECT_TRUE(das.IsDataValid(C::eDataKindStatus));
    EXPECT_EQ(das.GetActuatorFlags(), AutomationApi::AutomationMachineTrellan::kContactor);
}

}  // namespace
