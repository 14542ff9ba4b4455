#include "automation/AutomationMonitor.h"

#include <string>
#include <utility>

#include "automation/AutomationShim.h"
#include "boardlink/CarrierLinkStatus.h"
#include "boardlink/TouchSense.h"
#include "containers/RobotLink.h"
#include "platform/eventbus/KavenorMessages.h"
#include "util/Console.h"
#include "util/Environment.h"
#include "util/Log.h"
#include "util/ProcessGlobals.h"
#include "util/SystemHelpers.h"

std::atomic<bool> PSConnected{false};
std::atomic<bool> PSReady{false};
std::atomic<bool> PSConnectionFault{false};
std::atomic<bool> PSReadyFault{false};
std::atomic<bool> CoprocConnectionTimeout{false};

bool IsPSConnected() { return g_FunctionalTestMode.load() || PSConnected.load(); }
bool IsPSReady() { return g_FunctionalTestMode.load() || PSReady.load(); }
bool IsPSConnectionFault() { return g_FunctionalTestMode.load() || PSConnectionFault.load(); }
bool IsPSReadyFault() { return g_FunctionalTestMode.load() || PSReadyFault.load(); }

bool IsRobotClientConnected() { return RobotLink::IsConnected(); }
bool IsRobotCommActive() { return RobotLink::IsCommunicating(); }

namespace {
// Ticks in the given number of microseconds; 0 ticks for a period of 0.
uint32_t Ticks(uint32_t microseconds, uint32_t periodUs) { return periodUs == 0 ? 0 : microseconds / periodUs; }
}  // namespace

AutomationMonitor::PowerSourceInputs AutomationMonitor::ShimInputs()
{
    return {&KavenorApi::AutomationShim::WasConnected, &KavenorApi::AutomationShim::IsFeedbackValid};
}

std::string AutomationMonitor::DefaultRestartCommand()
{
    return ShellQuote(ResolvePath(BuiltinPath::kRestartScript)) + " 2>&1";
}

AutomationMonitor::AutomationMonitor(Kavenor::EventClient* client, uint32_t periodUs)
    : AutomationMonitor(client, periodUs, ShimInputs())
{
}

AutomationMonitor::AutomationMonitor(Kavenor::EventClient* client, uint32_t periodUs, PowerSourceInputs inputs)
    : m_PeriodUs(periodUs),
      m_StatusInterval(Ticks(1000000, periodUs)),
      m_HealthInterval(Ticks(2500000, periodUs)),
      m_ConnectionFaultInterval(Ticks(3000000, periodUs)),
      m_ReadyFaultInterval(Ticks(25000000, periodUs)),
      m_CoprocTimeoutInterval(Ticks(3000000, periodUs)),
      m_Client(client),
      m_Inputs(std::move(inputs)),
      m_RestartCommand(DefaultRestartCommand())
{
}

void AutomationMonitor::Tick()
{
    const bool connected = m_Inputs.wasConnected();
    PSConnected.store(connected);
    const bool feedbackValid = m_Inputs.feedbackValid();

    if (++status_count >= m_StatusInterval) {
        PublishStatus();
        status_count = 0;
    }
    if (++health_count >= m_HealthInterval) {
        CheckHealth();
        health_count = 0;
    }

    RobotLink::Tick();

    UpdateReady(connected, feedbackValid);
    WatchCarrierLink();
    WatchFaults(connected);
}

void AutomationMonitor::PublishStatus()
{
    Kavenor::AutomationStatus status;
    status.m_PSReady = IsPSReady();
    status.m_ModbusConnected = RobotLink::Modbus.IsConnected();
    status.m_ModbusCommActive = RobotLink::Modbus.IsActive();
    status.m_EipConnected = RobotLink::EtherNetIP.IsConnected();
    status.m_Counter = (status.m_Counter + 1) % 256;
    status.m_TouchEnableOn = IsTouchEnableOn();
    status.m_CarrierLinkActive = IsCarrierLinkActive();
    // A lost status message is made good by the next one: the result is ignored.
    if (m_Client) m_Client->Publish(kStatusChannel, status);
}

void AutomationMonitor::CheckHealth()
{
    const uint32_t watchdog = g_WatchdogCounter.load();
    if (watchdog < kWatchdogAlive) {
        // The main loop has not run since the last check: no heartbeat.
        LogError("Process is NOT working as expected. Health: 0d{}", watchdog);
        Console("Process is NOT working as expected. Health: " + std::to_string(watchdog));
        return;
    }
    Kavenor::SystemHealth health;
    health.m_Index = kHealthIndex;
    health.m_ModuleName = g_ModuleName;
    if (m_Client) m_Client->Publish(kHealthChannel, health);
    if (Verbose(5)) Console("Watchdog tick. Index: " + std::to_string(kHealthIndex));
    // The main loop stores 128 again on its next pass.
    g_WatchdogCounter.store(0);
}

void AutomationMonitor::UpdateReady(bool connected, bool feedbackValid)
{
    if (feedbackValid && connected) {
        if (!PSReady.load()) {
            PSReady.store(true);
            Console("AutomationMonitor - PS Connected and ready!");
        }
    } else if (PSReady.load()) {
        PSReady.store(false);
        Console("AutomationMonitor - PS not ready!");
    }
}

void AutomationMonitor::WatchCarrierLink()
{
    if (IsCarrierLinkActive()) {
        if (CoprocConnectionTimeout.load()) {
            Console("AutomationMonitor:: CoProc Connected - timeout flag cleared.");
            CoprocConnectionTimeout.store(false);
        }
        coproc_timeout_count = 0;
        return;
    }
    if (coproc_timeout_count >= m_CoprocTimeoutInterval) {
        if (!CoprocConnectionTimeout.load()) Console("AutomationMonitor:: CoProc NOT connected timeout!");
        CoprocConnectionTimeout.store(true);
        return;
    }
    if (coproc_timeout_count == 0) Console("AutomationMonitor:: CoProc NOT connected timeout count started");
    ++coproc_timeout_count;
}

void AutomationMonitor::WatchFaults(bool connected)
{
    if (connected) {
        connection_loss_count = 0;
        if (PSConnectionFault.load()) {
            PSConnectionFault.store(false);
            Console("AutomationMonitor - PS connection regained. Clearing fault.");
        }
        if (PSReady.load()) {
            ready_wait_count = 0;
            if (PSReadyFault.load()) {
                PSReadyFault.store(false);
                Console("AutomationMonitor - PS ready. Clearing fault.");
                restart_attempts = 0;
            }
        } else if (restart_attempts < kMaxRestartAttempts) {
            if (++ready_wait_count >= m_ReadyFaultInterval) {
                if (!PSReadyFault.load()) Console("AutomationMonitor - PS ready fault.");
                PSReadyFault.store(true);
                ready_wait_count = 0;
                RestartNetworks();
            }
        }
        return;
    }

    if (!PSConnectionFault.load()) {
        if (++connection_loss_count >= m_ConnectionFaultInterval) {
            PSConnectionFault.store(true);
            Console("AutomationMonitor - PS connection fault.");
            connection_loss_count = 0;
        }
    }
    ready_wait_count = 0;
    restart_attempts = 0;
    if (PSReadyFault.load()) {
        PSReadyFault.store(false);
        Console("AutomationMonitor - PS Connection lost. Reseting PSReady fault.");
    }
}

void AutomationMonitor::RestartNetworks()
{
    // Blocks the automation thread until the script ends; its output is of no use here.
    ExecuteCommand(m_RestartCommand);
    Console("AutomationMonitor - Attempting TL network restart. Attempt: " + std::to_string(restart_attempts + 1));
    ++restart_attempts;
}
