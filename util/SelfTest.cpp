/*
 * Checks the SD card path and the boot command, and keeps the outcome in one record that the query
 * functions read. A run holds the record's mutex from its first check to its last store, so a
 * query made meanwhile waits and then sees the complete result.
 */
#include "util/SelfTest.h"

#include <mutex>

#include "util/Console.h"
#include "util/Environment.h"
#include "util/SystemHelpers.h"

namespace {
struct Faults {
    bool internal = false;
    bool sdCard = false;
    bool environment = false;
    bool done = false;
};
std::mutex s_FaultsMutex;
Faults s_Faults;

template <typename F>
auto Locked(F f)
{
    std::lock_guard<std::mutex> lock(s_FaultsMutex);
    return f(s_Faults);
}
}  // namespace

void AutomationModuleFaults::RunBIST()
{
    RunBIST(ResolvePath(BuiltinPath::kSdCardMount), kBootcmdCommand);
}

void AutomationModuleFaults::RunBIST(const std::string& sdCardMount, const std::string& bootcmdCommand)
{
    std::lock_guard<std::mutex> lock(s_FaultsMutex);

    s_Faults.sdCard = !FileExists(sdCardMount);
    Console(std::string("AutomationModuleFaults::RunBIST - SD Card Check: ") +
            (s_Faults.sdCard ? "FAILED" : "PASS"));

    Console(std::string("AutomationModuleFaults::RunBIST - Bootcmd Env Check - ") + bootcmdCommand);
    const std::string bootcmd = ExecuteCommand(bootcmdCommand);
    Console(bootcmd);
    // Exact comparison: ExecuteCommand has already dropped one trailing newline, and the empty
    // string it returns when the pipe cannot be opened counts as a fault too.
    s_Faults.environment = bootcmd != kExpectedBootcmd;
    Console(std::string("AutomationModuleFaults::RunBIST - Bootcmd Env Check: ") +
            (s_Faults.environment ? "FAILED" : "PASS"));

    s_Faults.internal = s_Faults.sdCard || s_Faults.environment;
    s_Faults.done = true;
}

void ClearFaults()
{
    Locked([](Faults& f) { f = Faults{}; });
}
bool IsInternalFault() { return Locked([](Faults& f) { return f.internal; }); }
bool IsSdCardFault() { return Locked([](Faults& f) { return f.sdCard; }); }
bool IsEnvironmentFault() { return Locked([](Faults& f) { return f.environment; }); }
bool IsBistDone() { return Locked([](Faults& f) { return f.done; }); }

uint32_t GetFaults()
{
    return Locked([](Faults& f) {
        // One byte per flag: a failed SD card check alone also sets internal, giving 1 | 1 << 8 =
        // 0x101.
        return uint32_t(f.internal) | uint32_t(f.sdCard) << 8 | uint32_t(f.environment) << 16;
    });
}
