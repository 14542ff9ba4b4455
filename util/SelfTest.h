#pragma once
// Built-in self test: SD card mounted, boot loader command as expected.
// One process-wide result record under its own mutex.

#include <cstdint>
#include <string>

namespace AutomationModuleFaults {
// Runs both checks and stores the results (done = true afterwards).
void RunBIST();
// The same checks against a given mount point and boot-command reader.
void RunBIST(const std::string& sdCardMount, const std::string& bootcmdCommand);
}  // namespace AutomationModuleFaults

void ClearFaults();
bool IsInternalFault();
bool IsSdCardFault();
bool IsEnvironmentFault();
bool IsBistDone();
// internal fault in bits 0..7, SD card fault in 8..15, environment fault in 16..23.
uint32_t GetFaults();

// The boot command text the environment check expects, and the command that reads it.
inline constexpr const char* kExpectedBootcmd = "bootcmd=if run loadscript; then source ${loadaddr};fi;";
inline constexpr const char* kBootcmdCommand = "fw_printenv bootcmd";
