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
#include "util/ProcessGlobals.h"

namespace {

using namespace KavenorApi;
using namespace std::chrono_literals;
using C = KavenorMachineCommon;

// Steps a ServiceModeController by hand through Request() and Service(), against a machine whose
// mode, connection and busy state the test sets. Its replies leave through a real client and
// broker and are collected by the Inbox on the subscriber's side. Sent() ends each batch with a
// marker message, so an empty batch proves that nothing was published, not merely that nothing has
// arrived yet; the marker code must therefore differ from the reply codes 1 and 2 and the error
// code 13. g_ServiceModeActive is shared by the whole process and has to be cleared around each
// test.
constexpr uint32_t kMarkerCode = 999;  // published by the test to fence what came before

// Mode, connection and busy state set by the test; records the refresh
// argument of every mode query.
class ScriptedMachine : public KavenorMachineTrellanDas {
public:
    ScriptedMachine() : KavenorMachineTrellanDas(eSystemMonitorAutomation, true, 1, SimConfig(), RealClock()) {}

    // Keeps two answers, so that a test can make the known mode disagree with the one the power
    // source would report when really asked.
    SystemModeEnum GetSystemMode(bool refresh) override
    {
        refreshes.push_back(refresh);
        return refresh ? refreshedMode : knownMode;
    }
    bool IsMachineConnected() override { return connected; }
    bool IsMachineBusy(bool) override { return busy; }

    void SetMode(SystemModeEnum mode) { knownMode = refreshedMode = mode; }
    // Connected, not busy, in normal mode and asked for it.
    void Reset()
    {
        connected = true;
        busy = false;
        SetMode(eSystemModeNormal);
        // The controller writes this field, so a request left over from an earlier case would
        // otherwise still stand here.
        requested_mode = eSystemModeNormal;
    }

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
    // The text takes part in the comparison, so the wording of the error is checked as strictly as
    // its code.
    bool operator==(const Published&) const = default;
};
// gtest finds this operator through the argument's namespace and prints readable entries when two
// lists differ.
std::ostream& operator<<(std::ostream& out, const Published& p)
{
    return out << p.channel << " " << p.code << " \"" << p.text << "\"";
}

// What a subscriber of both channels received, in arrival order.
class Inbox {
public:
    // The callback keeps a bare pointer to this inbox, so the subscriber must be disconnected
    // before the inbox is destroyed; TearDown() sees to that.
    Kavenor::EventClient::Callback On(const std::string& channel)
    {
        return [this, channel](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
            Published item{channel, 0, ""};
            if (auto* reply = dynamic_cast<Kavenor::CanKavenorUpdateCode*>(message)) item.code = reply->m_Code;
            if (auto* error = dynamic_cast<Kavenor::ApiErrorMessage*>(message)) {
                item.code = error->m_Code;
                item.text = error->m_Text;
            }
            // The item is complete by now, so the lock covers just the list that UntilMarker()
            // reads on the test's thread.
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
        // The condition is checked before sleeping, so a marker that has already arrived is found
        // without a wait. The 10 s are real time, not the test's clock.
        const bool arrived =
            m_Arrived.wait_for(lock, 10s, [&] { return std::find_if(m_Items.begin(), m_Items.end(), isMarker) != m_Items.end(); });
        if (!arrived) {
            // Fails the test without stopping it; the items received so far stay in the list.
            ADD_FAILURE() << "marker never arrived";
            return {};
        }
        const auto marker = std::find_if(m_Items.begin(), m_Items.end(), isMarker);
        std::vector<Published> before(m_Items.begin(), marker);
        // Erases through the marker itself; what arrived behind it stays for the next call.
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
// Follows kReplyInService whenever entry is confirmed, so the two are expected as a pair and in
// that order.
const Published kErrorUpdating{"api_error", 13, "Shim Error - Kavenor is updating."};

class ServiceModeControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A test may end in service mode, and the flag would carry over to the next one.
        g_ServiceModeActive = false;
        const std::string socket = scratch.File("bus.sock");
        // The broker must be listening before either client connects, and both subscriptions must
        // stand before a test makes the controller publish.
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
        g_ServiceModeActive = false;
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
        // The clock moves before the pass, so PassAfter(0) runs a pass at an unchanged time.
        now += ms;
        controller.Service();
    }
    // A request carried out up to the confirmed service mode, its reply taken.
    void EnterServiceMode()
    {
        controller.Request(true);
        // The first pass puts the request to the machine, the second finds service mode reported.
        // The confirmation thus comes 10 ms after the pass that carried out the request, which the
        // 100-minute test counts on.
        PassAfter(10);
        machine.SetMode(C::eSystemModeService);
        PassAfter(10);
        ASSERT_EQ(Sent(), (std::vector<Published>{kReplyInService, kErrorUpdating}));
        ASSERT_TRUE(g_ServiceModeActive);
    }

    // Declared first and so destroyed last, after the broker and clients that use the socket in
    // it.
    ScratchDir scratch;
    Kavenor::BusBroker broker;
    Kavenor::EventClient publisher;
    Kavenor::EventClient subscriber;
    Inbox inbox;
    ScriptedMachine machine;
    std::atomic<uint32_t> now{50000};
    // Holds pointers to the machine and the publisher and reads now through its clock, so it has
    // to be declared after all three.
    ServiceModeController controller{&machine, &publisher, [this] { return now.load(); }};
};

TEST_F(ServiceModeControllerTest, EntryIsAnsweredOnceWhenThePowerSourceReportsServiceMode)
{
    controller.Service();
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal) << "idle: nothing requested";
    EXPECT_FALSE(g_ServiceModeActive);

    controller.Request(true);
    PassAfter(10);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeService);
    EXPECT_TRUE(g_ServiceModeActive) << "the indicator is on from the request";
    EXPECT_EQ(Sent(), std::vector<Published>{});

    // Service mode is already reported here, but busy still holds the answer back: both conditions
    // have to be met.
    machine.busy = true;
    machine.SetMode(C::eSystemModeService);
    PassAfter(10);
    EXPECT_EQ(Sent(), std::vector<Published>{}) << "waits while the power source switches";

    machine.busy = false;
    PassAfter(10);
    EXPECT_EQ(Sent(), (std::vector<Published>{kReplyInService, kErrorUpdating}));

    // 40 s in all, well past the 16 s entry limit, so an answered request must neither time out
    // nor be answered again.
    PassAfter(20000);
    PassAfter(20000);
    EXPECT_EQ(Sent(), std::vector<Published>{}) << "one reply per request";
    EXPECT_TRUE(g_ServiceModeActive);
}

// Whatever keeps the power source from reporting service mode, the request
// is answered "normal mode" 16 s after it, alone, the power source is asked
// back to normal mode and the next request is served.
TEST_F(ServiceModeControllerTest, EntryNotReportedWithin16SecondsFailsAndTheNextRequestIsServed)
{
    struct Case {
        const char* name;
        // Applied after Reset(), so each case changes just the one condition that holds the entry
        // back.
        void (*hold)(ScriptedMachine&);
    };
    const Case cases[] = {
        {"disconnected", [](ScriptedMachine& m) { m.connected = false; }},
        {"busy for ever", [](ScriptedMachine& m) { m.busy = true; }},
        {"stays in normal mode", [](ScriptedMachine&) {}},
        {"only the unrefreshed query says service",
         [](ScriptedMachine& m) {
             // The mode known without a refresh is not enough: the passes up to 15.999 s lie far
             // enough apart to refresh, and the refreshed answer is normal mode.
             m.knownMode = C::eSystemModeService;
             m.refreshedMode = C::eSystemModeNormal;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.Reset();
        c.hold(machine);
        // Starts at 4294962295. The pass 10000 ms later reads 4999, and the one at 16000 ms reads
        // 10999; unsigned subtraction still gives 10999 - 4294962295 = 16000, while comparing the
        // raw times would go wrong.
        now = 0xFFFFFFFFu - 5000;  // the wait spans the wrap of the 32-bit clock
        controller.Request(true);
        // 0 + 2000 + 8000 + 5999 = 15999 ms, one short of the limit that the next single step
        // reaches.
        for (uint32_t step : {0u, 2000u, 8000u, 5999u}) PassAfter(step);
        EXPECT_EQ(Sent(), std::vector<Published>{}) << "15.999 s";
        EXPECT_TRUE(g_ServiceModeActive);

        PassAfter(1);
        EXPECT_EQ(Sent(), std::vector<Published>{kReplyNormal});
        EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal);
        EXPECT_FALSE(g_ServiceModeActive);
        PassAfter(20000);
        EXPECT_EQ(Sent(), std::vector<Published>{});

        machine.Reset();
        controller.Request(true);
        PassAfter(10);
        EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeService) << "a new request is carried out";
        machine.SetMode(C::eSystemModeService);
        PassAfter(10);
        EXPECT_EQ(Sent(), (std::vector<Published>{kReplyInService, kErrorUpdating}));
        // The cases share one controller, so each must end idle and in normal mode before the next
        // begins.
        controller.Request(false);
        machine.SetMode(C::eSystemModeNormal);
        PassAfter(10);
        ASSERT_EQ(Sent(), std::vector<Published>{kReplyNormal});
    }
}

// Requests are counted, not merged: two made before service mode is reported give two pairs in the
// same pass, each reply directly followed by its error message.
TEST_F(ServiceModeControllerTest, RepeatedRequestsAreAnsweredOneEach)
{
    controller.Request(true);
    PassAfter(10);
    controller.Request(true);  // made while the power source is still switching
    machine.busy = true;
    PassAfter(10);
    EXPECT_EQ(Sent(), std::vector<Published>{});
    machine.busy = false;
    machine.SetMode(C::eSystemModeService);
    PassAfter(10);
    EXPECT_EQ(Sent(), (std::vector<Published>{kReplyInService, kErrorUpdating, kReplyInService, kErrorUpdating}));

    // In service mode: answered on the next pass.
    controller.Request(true);
    PassAfter(10);
    EXPECT_EQ(Sent(), (std::vector<Published>{kReplyInService, kErrorUpdating}));
    PassAfter(10);
    EXPECT_EQ(Sent(), std::vector<Published>{});
}

// The update ends when the power source is back in normal mode: by itself
// (restarted after the update), after 100 minutes, or on a leave request.
TEST_F(ServiceModeControllerTest, UpdateEndsInNormalModeAndANewRequestIsServed)
{
    EnterServiceMode();
    // Neither the lost connection nor the busy phase ends the update; the indicator goes off once
    // the machine is idle and reports normal mode.
    machine.busy = true;  // restarting after the update
    machine.connected = false;
    PassAfter(5000);
    machine.connected = true;
    PassAfter(5000);
    EXPECT_TRUE(g_ServiceModeActive);
    machine.busy = false;
    machine.SetMode(C::eSystemModeNormal);
    // Long enough for the mode to be refreshed again, which happens at most every two seconds.
    PassAfter(2000);
    EXPECT_FALSE(g_ServiceModeActive);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal) << "not taken back into service mode";
    PassAfter(20000);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal);
    EXPECT_EQ(Sent(), std::vector<Published>{}) << "nobody asked";

    EnterServiceMode();
    controller.Request(false);
    PassAfter(10);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal);
    EXPECT_TRUE(g_ServiceModeActive) << "still in service mode";
    machine.SetMode(C::eSystemModeNormal);
    PassAfter(10);
    EXPECT_EQ(Sent(), std::vector<Published>{kReplyNormal});
    EXPECT_FALSE(g_ServiceModeActive);

    // Entering once more shows that a leave request does not linger and cancel a later entry.
    EnterServiceMode();
}

TEST_F(ServiceModeControllerTest, ReturnsToNormalModeAfter100Minutes)
{
    EnterServiceMode();
    for (int minute = 0; minute < 99; ++minute) PassAfter(60000);
    // 99 * 60000 + 59989 = 5999989 ms since the confirming pass, or 5999999 ms since the pass that
    // carried out the request, 10 ms earlier.
    PassAfter(5999999 - 99 * 60000 - 10);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeService) << "exactly 100 minutes is not yet over";
    // Brings the time since the request was carried out to 6000000 ms; one further pass is allowed
    // before normal mode must have been asked for.
    PassAfter(1);
    PassAfter(10);
    EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeNormal);
    // The indicator follows the mode the machine reports, not the mode asked of it.
    EXPECT_TRUE(g_ServiceModeActive);

    machine.SetMode(C::eSystemModeNormal);
    PassAfter(10);
    EXPECT_FALSE(g_ServiceModeActive);
    EXPECT_EQ(Sent(), std::vector<Published>{}) << "no request, no reply";

    EnterServiceMode();
}

TEST_F(ServiceModeControllerTest, LeaveRequestInNormalModeIsAnsweredAtOnce)
{
    // The machine is already where the request wants it, so one pass is enough for the reply.
    controller.Request(false);
    PassAfter(10);
    EXPECT_EQ(Sent(), std::vector<Published>{kReplyNormal});
    EXPECT_FALSE(g_ServiceModeActive);
}

TEST_F(ServiceModeControllerTest, ModeIsRefreshedAtMostEveryTwoSeconds)
{
    // Keeps an entry pending, so that each pass has a mode to query; the steps add up to 5999 ms,
    // below the 16 s limit.
    controller.Request(true);
    for (uint32_t step : {0u, 1000u, 999u, 1u, 1999u, 2000u}) {
        machine.refreshes.clear();
        PassAfter(step);
        ASSERT_FALSE(machine.refreshes.empty());
        // The passes fall at 0, 1000, 1999, 2000, 3999 and 5999 ms. Those at 0, 2000 and 5999
        // refresh, since the last refresh is then missing or at least 2000 ms old; 1999 ms is too
        // soon both times.
        EXPECT_EQ(machine.refreshes.front(), step == 0 || step == 1 || step == 2000) << "after " << step << " ms";
    }
}

// A reply that cannot be published is lost, not retried; the controller
// still follows the power source and serves the next request.
TEST(ServiceModeControllerFailureTest, UnpublishedReplyDoesNotStopTheController)
{
    Kavenor::EventClient unconnected;
    // The cast gives both list elements the same type, without which the loop's list could not be
    // deduced.
    for (Kavenor::EventClient* client : {static_cast<Kavenor::EventClient*>(nullptr), &unconnected}) {
        SCOPED_TRACE(client ? "unconnected client" : "null client");
        g_ServiceModeActive = false;
        ScriptedMachine machine;
        uint32_t now = 1000;
        ServiceModeController controller(&machine, client, [&] { return now; });
        // Set before the request, so a single pass both carries it out and finds it fulfilled.
        machine.SetMode(C::eSystemModeService);
        controller.Request(true);
        controller.Service();
        EXPECT_TRUE(g_ServiceModeActive);

        machine.SetMode(C::eSystemModeNormal);
        now += 5000;
        controller.Service();
        EXPECT_FALSE(g_ServiceModeActive) << "the update has ended";

        controller.Request(true);
        controller.Service();
        EXPECT_EQ(machine.requested_mode.load(), C::eSystemModeService);
    }
    // There is no fixture here to clear the flag, and the last request may have left it on.
    g_ServiceModeActive = false;
}

}  // namespace
