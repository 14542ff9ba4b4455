// The EtherNet/IP thread: starts the adapter stack and runs the cycles of
// EIPApplication.cpp on the real device layer. Kept apart from the
// assemblies so that their tests link without the device layer.

#include <sys/prctl.h>

#include <chrono>
#include <thread>

#include "eip/EIPApplication.h"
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

    RunCycles({EipStackProcess, IsAssemblyRunning, GetAssemblyBuffer, EipStackUntilNextDeadline});
    // The stack is left as it is; its sockets stay open until the process ends.
    return nullptr;
}
