// The EtherNet/IP thread: starts the adapter stack and runs one cycle every
// millisecond, and at each production the stack has due in between. Kept
// apart from the assemblies so that their tests link without the device
// layer.

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "eip/EIPApplication.h"
#include "containers/RobotLink.h"
#include "eip/EipStatus.h"
#include "eip/device/EipDevice.h"
#include "util/Console.h"

void* EIPApplication::ThreadRun(void*)
{
    // The stack's timers run on this loop's 1 ms sleep; the default timer
    // slack of 50 us would stretch every one of them.
    prctl(PR_SET_TIMERSLACK, 1000UL);

    Console("Wait for 5 seconds before initializing EIP Thread.");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Console("Initializing EIP Thread now.");
    GetEipTicks();
    EipStackInit();

    const EipCycleOps device{EipStackProcess, IsAssemblyRunning, GetAssemblyBuffer};
    {
        std::mutex cycleMutex;
        bool firstPass = true;
        while (g_Running.load() && EipThreadEnabled.load()) {
            if (firstPass) {
                Init();
                Console("EIP Thread Running.");
                firstPass = false;
            }
            // One cycle on, or sooner when the stack has a production or a
            // time-out due before that: a T->O datagram then leaves on its
            // due time instead of up to a cycle late.
            auto wake = EipTickCounter::Clock::now() + std::chrono::microseconds(1000);
            if (const auto left = EipStackUntilNextDeadline()) wake = std::min(wake, EipTicksReached() + *left);
            std::this_thread::sleep_until(wake);
            std::lock_guard lock(cycleMutex);
            RunCycle(device, GetEipTicks());
        }
        Console("Shutting EIP Thread now.");
    }
    // No scanner is served any longer.
    RobotLink::EtherNetIP.Ended();
    // The stack is left as it is; its sockets stay open until the process ends.
    return nullptr;
}
