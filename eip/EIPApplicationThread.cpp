// The EtherNet/IP thread: starts the adapter stack and runs the cycles of
// EIPApplication.cpp on the real device layer. Kept apart from the
// assemblies so that their tests link without the device layer.

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "eip/EIPApplication.h"
#include "eip/device/EipDevice.h"
#include "util/Console.h"

namespace {

// A stop (StopEipThread, g_Running cleared) is rare: the thread looks at
// the flags at least this often rather than being woken for it.
constexpr std::chrono::milliseconds kStopCheckPeriod{100};

// Until a socket is readable, the device's next timer or the next look at
// the stop flags. The stack's clock stands where the tick count has reached.
void WaitForWork()
{
    const auto now = EipTickCounter::Clock::now();
    const auto wake = std::min(now + kStopCheckPeriod, EipTicksReached() + EipStackUntilNextDeadline());
    EipStackWait(wake - now);
}

// Just before the stack reads an input assembly (a T->O datagram or a Get)
// both are built from the image afresh: the thread wakes for productions
// and arrivals only, and the inputs are as new as the send.
void FillInputs(uint32_t) { EIPApplication::BuildInputs(GetAssemblyBuffer); }

}  // namespace

void* EIPApplication::ThreadRun(void*)
{
    // The wait ends on the stack's next timer; the default timer slack of
    // 50 us would stretch every one of them.
    prctl(PR_SET_TIMERSLACK, 1000UL);

    Console("Wait for 5 seconds before initializing EIP Thread.");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Console("Initializing EIP Thread now.");
    GetEipTicks();
    EipStackOnBeforeSend(FillInputs);
    EipStackInit();

    RunCycles({EipStackProcess, IsAssemblyRunning, OwnerConnection, GetAssemblyBuffer, WaitForWork});
    // The stack is left as it is; its sockets stay open until the process ends.
    return nullptr;
}
