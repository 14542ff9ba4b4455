#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/machine/AutomationMachineTrellan.h"
#include "platform/machine/KavenorMachineTrellanDas.h"
#include "tests/machine/FakeClock.h"

namespace {

using namespace KavenorApi;
using C = KavenorMachineCommon;

// The main loop drives the machine while other threads query it the way the
// command server, the monitor and the bus handlers do.
TEST(MachineThreads, QueriesFromOtherThreadsWhileTheMainLoopRuns)
{
    FakeClock clock;
    KavenorMachineTrellanDas das(C::eSystemMonitorAutomation, true, 1, SimConfig(), clock.Clock());
    AutomationApi::AutomationMachineTrellan automation(das);
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<int> recordsSeen{0};

    auto statusReader = [&] {
        uint32_t lastCounter = 0, lastRecord = 0;
        while (!done) {
            const uint32_t counter = das.update_counters[C::eDataKindStatus];
            if (counter < lastCounter) ++faults;
            lastCounter = counter;
            KavenorMachineStatus status;
            if (das.IsDataValid(C::eDataKindStatus) && das.GetMachineStatus(status)) {
                if (!(status.flags & KavenorMachineStatus::kFlagValid) || status.update_counter < lastRecord) ++faults;
                lastRecord = status.update_counter;
                ++recordsSeen;
            }
            const unsigned short flags = automation.GetActuatorFlags();
            if (flags != 0 && flags != AutomationApi::AutomationMachineTrellan::kContactor) ++faults;
        }
    };
    auto commandServer = [&] {
        while (!done) {
            das.action_timeout_ms = 3000;
            unsigned int code = 0, value = 0;
            if (das.GetRequestedActionResult(0, code, value, false) == C::eActionResultNone) {
                const unsigned int handle = das.RequestAction(C::eActionSelectSlot, 64514, 0);
                if (handle != 0) das.GetRequestedActionResult(handle, code, value, true);
            }
            das.GetActiveSlot();
            das.GetSystemControlFlags(C::eSystemControlFlagSetAccess, true);
        }
    };
    auto monitor = [&] {
        while (!done) {
            automation.IsConnected();
            das.IsMachineBusy(true);
            das.GetSystemMode(false);
            KavenorMachineInfo info;
            das.GetMachineInfo(info, 1);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(statusReader);
    threads.emplace_back(statusReader);
    threads.emplace_back(commandServer);
    threads.emplace_back(monitor);

    for (int i = 0; i < 20000; ++i) {
        clock.Advance(1);
        das.Update(true);
        automation.Update();
        automation.SetActuatorFlags((i / 100) % 2 ? AutomationApi::AutomationMachineTrellan::kContactor : 0);
        das.requested_mode = C::eSystemModeNormal;
    }
    done = true;
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(faults, 0);
    EXPECT_GT(recordsSeen, 0);
    EXPECT_GT(das.update_counters[C::eDataKindStatus], 400u);
}

}  // namespace
