/*
 * Drives one simulated machine and its automation wrapper from the main thread on a fake clock
 * while five other threads query and disturb them. The threads share the machine, the done flag
 * and a few atomic counters. They make no assertions themselves: an inconsistent answer raises
 * faults, which is checked once they have been joined. Simulated time moves only as the main loop
 * advances the clock, so the command loop can see its actions through only while that loop is
 * still stepping.
 */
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
            // Equal counters are normal, since a reader can loop many times between two updates;
            // only a step backwards is a fault.
            if (counter < lastCounter) ++faults;
            lastCounter = counter;
            KavenorMachineStatus status;
            if (das.IsDataValid(C::eDataKindStatus) && das.GetMachineStatus(status)) {
                if (!(status.flags & KavenorMachineStatus::kFlagValid) || status.update_counter < lastRecord) ++faults;
                lastRecord = status.update_counter;
                ++recordsSeen;
            }
            const unsigned short flags = automation.GetActuatorFlags();
            // The main loop sets either 0 or kContactor, so a third value would be a mix that
            // nobody asked for.
            if (flags != 0 && flags != AutomationApi::AutomationMachineTrellan::kContactor) ++faults;
        }
    };
    std::atomic<int> actionsFinished{0};
    auto commandServer = [&] {
        KavenorMachineSlotList list;
        list.slots.resize(1);
        list.slots[0].AddField({1542, 533, 250, 100});
        list.slots[0].AddField({1575, 1023, 0, 0});
        unsigned int handle = 0;
        for (unsigned int n = 0; !done; ++n) {
            das.action_timeout_ms = 3000;
            unsigned int code = 0, value = 0;
            if (handle == 0) {
                // A new request goes out only when no action is held. If it is refused it returns
                // 0, so handle stays 0 and a later pass tries again.
                if (das.GetRequestedActionResult(0, code, value, false) == C::eActionResultNone) {
                    list.slots[0].slot_id = kSlotIdBase + 1 + n % kMemorySlotCount;
                    handle = n % 2 ? das.RequestAction(C::eActionSelectSlot, kSlotIdBase + 1 + n % kMemorySlotCount, 0)
                                   : das.RequestAction(C::eActionSlotList, list);
                }
            } else {
                const C::ActionResultEnum result = das.GetRequestedActionResult(handle, code, value, false);
                // This relies on the order of the enum: results from eActionResultDone upward
                // count as finished, and eActionResultData must be among them for the check inside
                // to run.
                if (result >= C::eActionResultDone) {
                    if (result == C::eActionResultData && das.GetSlotCount() == 1 &&
                        das.GetConstSlot(0, true).fields[0].value != 250) {
                        ++faults;
                    }
                    // Querying with true releases the action; without that it stays held and
                    // blocks the next request.
                    das.GetRequestedActionResult(handle, code, value, true);
                    ++actionsFinished;
                    handle = 0;
                }
            }
            das.GetActiveSlot();
            das.GetSystemControlFlags(C::eSystemControlFlagSetAccess, true);
            KavenorMachineProgramList programs;
            das.GetProgramList(programs, 0);
        }
    };
    // Someone acting on the simulation from outside, as the bus callbacks do.
    auto outside = [&] {
        for (unsigned int n = 0; !done; ++n) {
            SimControl c;
            switch (n % 4) {
            case 0:
                c.error = true;
                c.errorCode = n;
                break;
            case 1:
                c.error = false;
                break;
            case 2:
                c.activeSlot = static_cast<uint8_t>(1 + n % kMemorySlotCount);
                break;
            default:
                c.failNextActions = 1;
                break;
            }
            das.Simulation().ApplyControl(c);
            const SimState state = das.Simulation().State();
            if (state.activeSlot < 1 || state.activeSlot > kMemorySlotCount) ++faults;
            std::this_thread::yield();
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
    threads.emplace_back(outside);

    // At least 20 s of simulated time, and on until the command server has
    // seen its actions through (its thread may be scheduled late).
    for (int i = 0; i < 20000 || (actionsFinished < 20 && i < 2000000); ++i) {
        clock.Advance(1);
        das.Update(true);
        automation.Update();
        // The flags change every 100 steps: 0 for steps 0 to 99, kContactor for 100 to 199, and so
        // on.
        automation.SetActuatorFlags((i / 100) % 2 ? AutomationApi::AutomationMachineTrellan::kContactor : 0);
        das.requested_mode = C::eSystemModeNormal;
    }
    // Each worker loops until done is set, so this must come before the joins.
    done = true;
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(faults, 0);
    EXPECT_GT(recordsSeen, 0);
    EXPECT_GE(actionsFinished, 20);
    EXPECT_GT(das.update_counters[C::eDataKindStatus], 400u);
}

}  // namespace
