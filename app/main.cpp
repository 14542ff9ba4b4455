// AutomationModule: start-up, main loop and shutdown of the daemon.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "app/FieldbusThreads.h"
#include "app/Logger.h"
#include "app/Options.h"
#include "app/ProcessHandlers.h"
#include "automation/AutomationMonitor.h"
#include "automation/AutomationShim.h"
#include "boardlink/CarrierSerialLink.h"
#include "boardlink/CoprocSpiLink.h"
#include "platform/eventbus/EventClient.h"
#include "platform/machine/KavenorMachineTrellanDas.h"
#include "util/Console.h"
#include "util/Environment.h"
#include "util/Log.h"
#include "util/SelfTest.h"
#include "util/SystemHelpers.h"

namespace {
constexpr const char* kSource = "AutomationModule/main";
constexpr int kConnectFailed = -107;

// The PID file holds the decimal process id without a newline; a file that
// cannot be opened is skipped.
void WritePidFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return;
    std::fprintf(file, "%d", static_cast<int>(getpid()));
    std::fclose(file);
}
}  // namespace

int main(int argc, char** argv)
{
    std::string environmentError;
    if (!ResolveEnvironment(environmentError)) {
        ErrorLine(-EINVAL, kSource, __LINE__, environmentError);
        return EXIT_FAILURE;
    }

    Options options;
    options.socketPath = ResolvePath(BuiltinPath::kBusSocket);
    if (auto exitStatus = ParseOptions(argc, argv, options)) return *exitStatus;

    if (options.daemonize) {
        const pid_t pid = fork();
        if (pid < 0) {
            const int error = errno;
            ErrorLine(-error, kSource, __LINE__, "Could not fork into the background.");
            SystemErrorLine(error);
            return EXIT_FAILURE;
        }
        if (pid > 0) return 0;
    }
    if (options.writePidFile) WritePidFile(options.pidFile);

    if (!setupLogger(g_ModuleName)) return EXIT_FAILURE;

    ClearFaults();
    AutomationModuleFaults::RunBIST();

    LogInfo("Automation booting up...");

    auto client = std::make_unique<Kavenor::EventClient>();
    const int connectResult = client->Connect(options.socketPath);
    if (connectResult != 0) {
        ErrorLine(connectResult, kSource, 425, "Could not connect to the server at " + options.socketPath + ".");
        SystemErrorLine(-connectResult);
        LogCritical("Could not connect to the server at {}. {}", options.socketPath, SystemErrorText(-connectResult));
        client.reset();
        shutdownLogger(g_ModuleName);
        return kConnectFailed;
    }
    LogInfo("Connected to internal server at {}", options.socketPath);
    Console(" Create coproc spi link thread");

    // The SPI link waits for the carrier link before its first frame.
    std::thread spiLink(CoprocSpiLink::ThreadRun, nullptr);
    NameThread(spiLink.native_handle(), "spi-link");
    spiLink.detach();

    CarrierSerialLink::SetMonitorQueries(
        {IsRobotClientConnected, IsRobotCommActive, IsPSReady, IsPSConnectionFault, IsPSReadyFault});
    std::thread serialLink(serialLinkThreadHandler, nullptr);
    NameThread(serialLink.native_handle(), "carrier-link");
    if (Verbose(0)) {
        Console("serial_link_thread");
        Console("serial_link_thread priority: " + std::to_string(ThreadPriority(serialLink.native_handle())));
        Console("Min and max priority: " + std::to_string(sched_get_priority_min(SCHED_RR)) + " " +
                std::to_string(sched_get_priority_max(SCHED_RR)));
    }
    serialLink.detach();

    g_WatchdogCounter = kWatchdogAlive;
    std::this_thread::sleep_for(std::chrono::seconds(2));

    if (Verbose(0)) Console("main thread priority: " + std::to_string(ThreadPriority(pthread_self())));

    activateSubscriptions(*client);

    using Machine = KavenorApi::KavenorMachineTrellanDas;
    Machine machine(Machine::SystemMonitorEnum(1), true, 1);
    machine.action_timeout_ms = 3000;
    machine.link_timeout_ms = 3000;
    machine.keep_alive = true;

    const auto flagSet = Machine::SystemControlFlagSetEnum(0);
    const unsigned short flags = machine.GetSystemControlFlags(flagSet, true);
    machine.SetSystemControlFlags(static_cast<unsigned short>((flags & ~0x0004) | 0x0008), flagSet);

    // Starts the command server and the automation thread; subscribes the
    // power-source command channels.
    KavenorApi::AutomationShimOptions shimOptions;
    shimOptions.fieldbus = FieldbusThreads();
    KavenorApi::AutomationShim shim(machine, client.get(), std::move(shimOptions));

    // Each pass ends waiting for the next one's work (AutomationShim::WaitForWork).
    while (g_Running) shim.MainLoopPass();

    Console("Automation shutting down");
    LogInfo("Automation shutting down");
    shutdownLogger(g_ModuleName);
    client->Disconnect();
    Console("Automation is down");
    // The shim, the machine object, the client and every static object are
    // left to the process exit: the detached threads may still use them, so
    // no destructor runs.
    std::fflush(nullptr);
    std::quick_exit(0);
}
