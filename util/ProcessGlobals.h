#pragma once
// Process-wide state shared by every subsystem of the daemon.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace spdlog { class logger; }

// Cleared only by the power-down handler; every long-running thread watches it.
extern std::atomic<bool> g_Running;
// 128 = the main loop has run since the health monitor last looked.
extern std::atomic<uint32_t> g_WatchdogCounter;
// Console gate; set once from -v (never negative).
extern std::atomic<int> g_VerbosityLevel;
// -T 1: the monitor's power-source queries all report true.
extern std::atomic<bool> g_FunctionalTestMode;
// Console prefix and logger name.
// Never destroyed, so detached threads may still print while the process exits.
extern const std::string& g_ModuleName;
// The "Automation" logger; empty until setupLogger ran (and in unit tests).
extern std::shared_ptr<spdlog::logger> g_Logger;

// USB stick state shown on the carrier's status indicators.
extern std::atomic<bool> g_UsbPresent;
extern std::atomic<bool> g_UsbDone;
// A firmware update is under way: the service-mode controller is entering,
// holding or leaving service mode. Written by the controller only.
extern std::atomic<bool> g_ServiceModeActive;
// Robot model of the automation configuration ("robotModel"); written by the
// automation thread before any fieldbus thread starts.
extern std::atomic<bool> g_RobotModel;
// Seconds a Modbus connection may go without a whole request ("modbusIdleTimeoutS",
// 0 = no limit); written by the automation thread before the Modbus server starts.
extern std::atomic<int> g_ModbusIdleTimeoutS;

constexpr uint32_t kWatchdogAlive = 128;
