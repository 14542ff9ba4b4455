// ServiceModeController against a scripted machine, publishing through a real
// in-process broker; the clock is the test's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "automation/ServiceModeController.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "tests/util/ScratchDir.h"

namespace {

using namespace KavenorApi;
using namespace std::chrono_literals;
using C = KavenorMachineCommon;

constexpr uint32_t kMarkerCode = 999;  // published by the test to fence what came before

// Mode, connection and busy state set by the test; records the refresh
// argument of every mode query.
class ScriptedMachine : public KavenorMachineTrellanDas {
public:
    ScriptedMachine() : KavenorMachineTrellanDas(eSystemMonitorAutomation, true, 1, SimConfig(), RealClock()) {}

    SystemModeEnum GetSystemMode(bool refresh) override
    {
        refreshes.push_back(refresh);
        return refresh ? refreshedMode : knownMode;
    }
    bool IsMachineConnected() override { return connected; }
    bool IsMachineBusy(bool) override { return busy; }

    void SetMode(SystemModeEnum mode) { knownMode = refreshedMode = mode; }

    SystemModeEnum knownMode = eSystemModeNormal;      // GetSystemMode(false)
    SystemModeEnum refreshedMode = eSystemModeNormal;  // GetSystemMode(true)
    bool connected = true;
    bool busy = false;
    std::vector<bool> refreshes;
};

struct Published {
    std::string channel;
    uint32_t code;
    std::string text;
    bool operator==(const Published&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Published& p)
{
    return out << p.channel << " " << p.code << " \"" << p.text << "\"";
}

// What a subscriber of both channels received, in arrival order.
class Inbox {
public:
    Kavenor::EventClient::Callback On(const std::string& channel)
    {
        return [this, channel](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
            Published item{channel, 0, ""};
            if (auto* reply = dynamic_cast<Kavenor::CanKavenorUpdateCode*>(message)) item.code = reply->m_Code;
            if (auto* error = dynamic_cast<Kavenor::ApiErrorMessage*>(message)) {
                item.code = error->m_Code;
                item.text = error->m_Text;
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Items.push_back(item);
            m_Arrived.notify_all();
        };
    }
    // Everything that arrived before the next marker, which is consumed.
    std::vector<Published> UntilMarker()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        const auto isMarker = [](const Published& p) { return p.code == kMarkerCode; };
        const bool arrived =
            m_Arrived.wait_for(lock, 10s, [&] { return std::find_if(m_Items.begin(), m_Items.end(), isMarker) != m_Items.end(); });
        if (!arrived) {
            ADD_FAILURE() << "marker never arrived";
            return {};
        }
        const auto marker = std::find_if(m_Items.begin(), m_Items.end(), isMarker);
        std::vector<Published> before(m_Items.begin(), marker);
        m_Items.erase(m_Items.begin(), marker + 1);
        return before;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::vector<Published> m_Items;
};

const Published kReplyInService{"can_kavenor_update_reply", 1, ""};
const Published kReplyNormal{"can_kavenor_update_reply", 2, ""};
const Published kErrorUpdating{"api_error", 13, "Shim Error - Kavenor is updating."};

class ServiceModeControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string socket = scratch.File("bus.sock");
        ASSERT_EQ(broker.Start(socket), 0);
        ASSERT_EQ(publisher.Connect(socket), 0);
        ASSERT_EQ(subscriber.Connect(socket), 0);
        ASSERT_EQ(subscriber.Subscribe("can_kavenor_update_reply", inbox.On("can_kavenor_update_reply"),
                                       Kavenor::CanKavenorUpdateCode()),
                  0);
        ASSERT_EQ(subscriber.Subscribe("api_error", inbox.On("api_error"), Kavenor::ApiErrorMessage()), 0);
    }
    void TearDown() override
    {
        publisher.Disconnect();
        subscriber.Disconnect();
        broker.Stop();
    }

    // What the controller published since the last call: a marker sent on
    // the same connection after it arrives after all of it.
    std::vector<Published> Sent()
    {
        Kavenor::CanKavenorUpdateCode marker;
        marker.m_Code = kMarkerCode;
        EXPECT_EQ(publisher.Publish("can_kavenor_update_reply", marker), 0);
        return inbox.UntilMarker();
    }
    // One main-loop pass at now + ms.
    void PassAfter(uint32_t ms)
    {
        now += ms;
        controller.Service();
    }

    ScratchDir scratch;
    Kavenor::BusBroker broker;
    Kavenor::EventClient publisher;
    Kavenor::EventClient subscriber;
    Inbox inbox;
    ScriptedMachine machine;
    std::atomic<uint32_t> now{50000};
    ServiceModeController controller{&machine, &publisher, [this] { return now.load(); }};
};

TEST_F(ServiceModeControllerTest, EnterConfirmedRepliesInServiceWithShimError13)
{
    controller.Service();
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal) << "idle: nothing requested";

    controller.Request(true);
    PassAfter(10);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeService);
    EXPECT_EQ(Sent(), std::vector<Published>{});

    machine.busy = true;
    machine.SetMode(C::eSystemModeService);
    machine.requested_mode = 0;
    PassAfter(10);
    EXPECT_EQ(Sent(), std::vector<Published>{}) << "waits while the machine is busy";

    machine.busy = false;
    PassAfter(10);
    EXPECT_EQ(Sent(), (std::vector<Published>{kReplyInService, kErrorUpdating}));
    EXPECT_EQ(machine.requested_mode.load(), 0) << "already in service mode";
    EXPECT_TRUE(controller.IsActive());

    PassAfter(20000);
    PassAfter(20000);
    EXPECT_EQ(Sent(), std::vector<Published>{}) << "one reply per request";
}

TEST_F(ServiceModeControllerTest, UnconfirmedEnterRepliesNormalModeAfter16Seconds)
{
    now = 0xFFFFFFFFu - 5000;  // the wait spans the wrap of the 32-bit clock
    machine.knownMode = C::eSystemModeService;
    machine.refreshedMode = C::eSystemModeNormal;
    controller.Request(true);

    PassAfter(0);
    PassAfter(15999);  // a refreshed query: the mode is asked for again
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeService);
    PassAfter(0);  // not refreshed: service mode, not confirmed, 15.999 s
    EXPECT_EQ(Sent(), std::vector<Published>{});
    PassAfter(1);
    EXPECT_EQ(Sent(), std::vector<Published>{kReplyNormal});
    PassAfter(20000);
    EXPECT_EQ(Sent(), std::vector<Published>{});
}

TEST_F(ServiceModeControllerTest, KeepsAskingForServiceModeWhileTheMachineNeverReportsIt)
{
    controller.Request(true);
    for (int pass = 0; pass < 40; ++pass) {
        machine.requested_mode = 0;
        PassAfter(1000);
        ASSERT_EQ(machine.requested_mode.load(), C::eSystemModeService) << "pass " << pass;
    }
    EXPECT_EQ(Sent(), std::vector<Published>{});
}

TEST_F(ServiceModeControllerTest, ModeIsRefreshedAtMostEveryTwoSeconds)
{
    controller.Request(true);
    for (uint32_t step : {0u, 1000u, 999u, 1u, 1999u, 2000u}) {
        machine.refreshes.clear();
        PassAfter(step);
        ASSERT_FALSE(machine.refreshes.empty());
        EXPECT_EQ(machine.refreshes.front(), step == 0 || step == 1 || step == 2000) << "after " << step << " ms";
    }
}

TEST_F(ServiceModeControllerTest, RequestWhileDisconnectedIsAnsweredOnTheNextPass)
{
    struct Case {
        bool enter;
        std::vector<Published> expected;
    };
    for (const Case& c : {Case{true, {kReplyInService, kErrorUpdating}}, Case{false, {kReplyNormal}}}) {
        SCOPED_TRACE(c.enter ? "enter" : "leave");
        machine.connected = false;
        machine.requested_mode = 0;
        controller.Request(c.enter);
        PassAfter(10);
        EXPECT_EQ(Sent(), c.expected);
        PassAfter(10);
        EXPECT_EQ(Sent(), std::vector<Published>{});
        EXPECT_EQ(machine.requested_mode.load(), 0);
    }
}

TEST_F(ServiceModeControllerTest, LeaveConfirmedAndUnconfirmed)
{
    machine.SetMode(C::eSystemModeService);
    controller.Request(false);
    PassAfter(10);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal);
    machine.SetMode(C::eSystemModeNormal);
    PassAfter(10);
    EXPECT_EQ(Sent(), std::vector<Published>{kReplyNormal});

    // The known mode says normal, the refreshed one still service.
    machine.knownMode = C::eSystemModeNormal;
    machine.refreshedMode = C::eSystemModeService;
    controller.Request(false);
    PassAfter(15000);
    PassAfter(999);
    EXPECT_EQ(Sent(), std::vector<Published>{});
    PassAfter(1);
    EXPECT_EQ(Sent(), (std::vector<Published>{kReplyInService, kErrorUpdating}));
}

TEST_F(ServiceModeControllerTest, ReturnsToNormalModeAfter100Minutes)
{
    controller.Request(true);
    machine.SetMode(C::eSystemModeService);
    PassAfter(0);
    ASSERT_EQ(Sent(), (std::vector<Published>{kReplyInService, kErrorUpdating}));

    machine.requested_mode = C::eSystemModeService;
    for (int minute = 0; minute < 99; ++minute) PassAfter(60000);
    PassAfter(5999999 - 99 * 60000);
    PassAfter(0);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeService) << "exactly 100 minutes is not yet over";
    PassAfter(1);  // the controller makes a leave request of its own
    PassAfter(10);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal);
    EXPECT_EQ(Sent(), std::vector<Published>{});

    machine.SetMode(C::eSystemModeNormal);
    PassAfter(10);
    EXPECT_EQ(Sent(), std::vector<Published>{kReplyNormal});
}

// A reply that cannot be published leaves the controller idle with the reply
// pending; only a new request starts it again.
TEST(ServiceModeControllerFailureTest, FailedReplyMakesTheControllerIdle)
{
    Kavenor::EventClient unconnected;
    for (Kavenor::EventClient* client : {static_cast<Kavenor::EventClient*>(nullptr), &unconnected}) {
        SCOPED_TRACE(client ? "unconnected client" : "null client");
        ScriptedMachine machine;
        uint32_t now = 1000;
        ServiceModeController controller(&machine, client, [&] { return now; });
        machine.SetMode(C::eSystemModeService);
        controller.Request(true);
        controller.Service();
        EXPECT_FALSE(controller.IsActive());
        EXPECT_TRUE(controller.IsReplyPending());

        machine.SetMode(C::eSystemModeNormal);
        machine.requested_mode = 0;
        now += 5000;
        controller.Service();
        EXPECT_EQ(machine.requested_mode.load(), 0) << "idle: the power source is left alone";

        controller.Request(true);
        controller.Service();
        EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeService);
        EXPECT_TRUE(controller.IsActive());
    }
}

TEST(ServiceModeControllerFailureTest, WithoutAMachineNothingHappens)
{
    Kavenor::EventClient unconnected;
    ServiceModeController controller(nullptr, &unconnected, [] { return 0u; });
    controller.Request(true);
    controller.Service();
    EXPECT_TRUE(controller.IsActive());
    EXPECT_TRUE(controller.IsReplyPending());
}

}  // namespace
