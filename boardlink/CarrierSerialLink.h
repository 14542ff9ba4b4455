#pragma once
// Carrier serial link thread: owns the carrier-board UART.
//
// main starts serialLinkThreadHandler on a thread of its own with a null
// argument and detaches it. The thread connects an event-bus client of its
// own to the default bus socket (on failure it reports it and ends), opens
// the UART with kCarrierUartConfig, builds the CarrierCommInterface on both,
// waits 200 ms and then, pass after pass while g_Running holds:
//   - a sleep until the carrier sends bytes, an indicator source calls
//     NotifyIndicatorsChanged, the next indicator command is due or the
//     alive timer runs out, and at most a second;
//   - one receive pass of the master (everything one read brings);
//   - while the alive timer runs and the carrier's last heartbeat reported
//     HAL version 8 or higher, the status-indicator command with the
//     daemon's state (IndicatorFlags), when its byte differs from the one
//     the carrier last acknowledged, when the last command failed, and at
//     least once a second (which keeps the carrier's alive timer fed);
//   - the alive timer counted down by the measured time, so slow passes (an
//     unanswered indicator command takes 100 ms) do not stretch the 5000 ms
//     window;
//   - on every change of the link status (alive timer non-zero): a console
//     line, HALStatus on "hal_status" and SetCarrierLinkActive, which wakes
//     the SPI link thread.
// When g_Running is cleared the link reads down and the thread ends.

// The robot-fieldbus and power-source queries belong to the automation
// core, which is built on top of the board links; main hands them over
// with SetMonitorQueries before it starts the thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "boardlink/CarrierCommInterface.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/StatusMessages.h"

namespace CarrierSerialLink {

inline constexpr std::chrono::milliseconds kStartDelay{200};
// The indicator command goes out at least this often, and the thread
// sleeps no longer than this (it looks at g_Running in between).
inline constexpr std::chrono::milliseconds kIndicatorRefresh{1000};
inline constexpr std::chrono::milliseconds kLongestWait{1000};
// Carriers below this HAL version get no status-indicator commands.
inline constexpr uint16_t kIndicatorHalVersion = 8;
inline constexpr const char* kHalStatusChannel = "hal_status";
inline constexpr const char* kSource = "AutomationModule/CarrierSerialComm/CoprocSerialLink";

// What the carrier's status indicators show.
struct DaemonStatus {
    bool robotClientConnected = false;  // a Modbus client or an EtherNet/IP scanner
    bool robotCommActive = false;       // either fieldbus's activity countdown runs
    bool touchSenseEnabled = false;     // WeldOutputFlags TouchSenseEnabled
    bool psReady = false;               // power source connected and ready
    bool usbPresent = false;
    bool usbDone = false;               // present and its handling done
    bool psConnectionFault = false;
    bool psReadyFault = false;
    bool coprocFault = false;
    bool serviceModeActive = false;
    bool internalFault = false;         // self test
};

// f0..f7 as CarrierCommInterface::SetStatusIndicators takes them (f4, the
// fault summary, goes to wire bit 5; f5, service mode, to bit 4). The power
// source reads not ready while a USB stick is present and not done.
std::array<bool, 8> IndicatorFlags(const DaemonStatus& status);

// The automation core's queries (AutomationMonitor.h). An empty one reads
// false.
struct MonitorQueries {
    std::function<bool()> robotClientConnected;
    std::function<bool()> robotCommActive;
    std::function<bool()> psReady;
    std::function<bool()> psConnectionFault;
    std::function<bool()> psReadyFault;
};
// Installs the queries ReadDaemonStatus uses; safe while the thread runs.
void SetMonitorQueries(MonitorQueries queries);

// The installed queries, WeldOutputFlags TouchSenseEnabled (under its block
// lock), the USB and service-mode flags, IsCoprocFault and IsInternalFault.
DaemonStatus ReadDaemonStatus();

// Wakes the link thread to look at the daemon's state again; for the owners
// of the indicator sources when one changed. Any thread, never blocks.
void NotifyIndicatorsChanged();
// Wakes the link when the indicator byte the daemon's state gives differs
// from the one seen at the call before. Called by a thread that cycles
// anyway (the automation thread), so a change of any source reaches the
// carrier within that cycle without the link polling.
void WatchIndicators();
// Sleeps until portFd (ignored when -1) is readable, NotifyIndicatorsChanged
// was called (the wake-up is used up) or limit has passed. A port whose
// other end hung up counts as not readable.
void WaitForWork(int portFd, std::chrono::milliseconds limit);

// The thread's loop over a master built by the caller; the thread function
// runs it on the real port, tests on a memory-backed one with a fake clock.
class Loop {
public:
    struct Options {
        // Monotonic clock; empty = std::chrono::steady_clock.
        std::function<std::chrono::nanoseconds()> now;
        // The sleep that begins every pass, given its longest time; empty =
        // WaitForWork on the master's port.
        std::function<void(std::chrono::milliseconds)> wait;
        // The state the indicators show; empty = ReadDaemonStatus.
        std::function<DaemonStatus()> status;
    };

    // master and client are not owned and must outlive the loop.
    Loop(CarrierCommInterface& master, Kavenor::EventClient& client, Options options = {});

    // One pass: the sleep, then the work; returns the link status after it.
    bool Pass();
    // Passes while g_Running holds; then the link reads down (waking the
    // SPI link thread) and "CoprocSerialLink: Exit" is printed.
    void Run();

    bool LinkActive() const { return m_LinkActive; }

private:
    std::chrono::nanoseconds Now() const;
    // Counts the alive timer down by the whole milliseconds since the last
    // count; the rest counts next time.
    void CountDown();
    bool IndicatorsWanted() const;
    // True when it sent the indicator command.
    bool SendIndicatorsIfDue();
    std::chrono::milliseconds NextWait() const;

    CarrierCommInterface& m_Master;
    Kavenor::EventClient& m_Client;
    Options m_Options;
    Kavenor::HALStatus m_HalStatus;
    bool m_LinkActive = false;
    std::chrono::nanoseconds m_Counted;
    // The byte the carrier acknowledged last and when it was sent; none
    // after a failed command.
    std::optional<uint8_t> m_Shown;
    std::chrono::nanoseconds m_ShownAt{};
};

}  // namespace CarrierSerialLink

// The thread function; always returns null.
void* serialLinkThreadHandler(void* argument);
