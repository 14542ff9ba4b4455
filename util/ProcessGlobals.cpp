/*
 * Defines the shared process state; all but g_ModuleName are constant-initialised and so usable
 * before any other static object is constructed, while the name is built during static
 * initialisation.
 */
#include "util/ProcessGlobals.h"

#include <spdlog/logger.h>

std::atomic<bool> g_Running{true};
std::atomic<uint32_t> g_WatchdogCounter{kWatchdogAlive};
std::atomic<int> g_VerbosityLevel{0};
std::atomic<bool> g_FunctionalTestMode{false};
const std::string& g_ModuleName = *new std::string("Automation");
std::shared_ptr<spdlog::logger> g_Logger;
std::atomic<bool> g_UsbPresent{false};
std::atomic<bool> g_UsbDone{false};
std::atomic<bool> g_ServiceModeActive{false};
std::atomic<bool> g_RobotModel{false};
std::atomic<int> g_ModbusIdleTimeoutS{60};
