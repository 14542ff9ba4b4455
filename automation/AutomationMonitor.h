#pragma once
// Health monitor of the automation core, one Tick every 5 ms on the
// automation thread, just before the state machine's cycle.
//
// Each tick it copies the power source's connection state from the shim,
// derives ready, raises the connection fault (3 s disconnected), the ready
// fault (25 s connected but not ready, with up to three network restarts)
// and the carrier-link time-out (3 s down), publishes "automation_status"
// every second and, while the main loop is alive, "system_health" every
// 2.5 s, and counts down the robot activity indicators of both fieldbuses.
// Every period is turned into a number of ticks at construction, so tests
// drive Tick directly.
//
// The flags are process-wide and outlive the monitor. Tick is their only
// writer; everyone else reads them lock-free through the queries below.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/eventbus/EventClient.h"

// The shim's WasConnected(), copied at the start of each tick.
extern std::atomic<bool> PSConnected;
// Connected and the feedback valid.
extern std::atomic<bool> PSReady;
// Disconnected for the connection-fault interval; cleared on reconnection.
extern std::atomic<bool> PSConnectionFault;
// Connected but not ready for the ready-fault interval; cleared once ready
// or disconnected.
extern std::atomic<bool> PSReadyFault;
// The carrier link has been down for the time-out interval.
extern std::atomic<bool> CoprocConnectionTimeout;

// The power-source queries; each also reports true in functional-test mode.
bool IsPSConnected();
bool IsPSReady();
bool IsPSConnectionFault();
bool IsPSReadyFault();

// A Modbus client or an EtherNet/IP scanner is connected.
bool IsRobotClientConnected();
// The Modbus or the EtherNet/IP activity countdown is running.
bool IsRobotCommActive();

class AutomationMonitor {
public:
    // Where the power-source state comes from; the shim's statics by default.
    struct PowerSourceInputs {
        std::function<bool()> wasConnected;
        std::function<bool()> feedbackValid;
    };
    static PowerSourceInputs ShimInputs();

    // The restart script under AUTOMATION_ROOT, quoted for the shell, with
    // standard error joined to its output.
    static std::string DefaultRestartCommand();

    static constexpr const char* kStatusChannel = "automation_status";
    static constexpr const char* kHealthChannel = "system_health";
    static constexpr uint32_t kHealthIndex = 768;
    static constexpr uint32_t kMaxRestartAttempts = 3;

    // The client is not owned; a null client publishes nothing.
    // periodUs is the time between two ticks; 0 makes every interval 0.
    AutomationMonitor(Kavenor::EventClient* client, uint32_t periodUs);
    AutomationMonitor(Kavenor::EventClient* client, uint32_t periodUs, PowerSourceInputs inputs);
    virtual ~AutomationMonitor() = default;

    // One monitor pass.
    void Tick();

    // Command line run for a network restart (tests point it at a script of
    // their own).
    void SetRestartCommand(std::string commandLine) { m_RestartCommand = std::move(commandLine); }

    uint32_t PeriodUs() const { return m_PeriodUs; }

private:
    void PublishStatus();
    void CheckHealth();
    void UpdateReady(bool connected, bool feedbackValid);
    void WatchCarrierLink();
    void WatchFaults(bool connected);
    void RestartNetworks();

    uint32_t m_PeriodUs;
    uint32_t m_StatusInterval;
    uint32_t m_HealthInterval;
    uint32_t m_ConnectionFaultInterval;
    uint32_t m_ReadyFaultInterval;
    uint32_t m_CoprocTimeoutInterval;
    Kavenor::EventClient* m_Client;
    PowerSourceInputs m_Inputs;
    std::string m_RestartCommand;

    // Touched by Tick only, so plain values. 32 bits, so that intervals of
    // short periods cannot outgrow the counters.
    uint32_t status_count = 0;
    uint32_t health_count = 0;
    uint32_t connection_loss_count = 0;
    uint32_t ready_wait_count = 0;
    uint32_t restart_attempts = 0;
    uint32_t coproc_timeout_count = 0;
};
