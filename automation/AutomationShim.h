#pragma once
// The automation shim: ties the automation side of the daemon to the power
// source. It owns the automation object, the machine interface, the command
// queue, the command server and the service-mode controller; it turns bus
// commands into queued power-source commands, applies the actuator flags,
// follows the power source's connection, maps its status records into the
// feedback message and the data image, and keeps the device-information file
// for the web pages up to date.
//
// Threads:
//   main thread      Update (and everything it calls)
//   bus callbacks    receivePSCommandRequest, receiveWeldCommand
//   automation       HandleCommandRequest, ApplyWeldCommandFlags, the static queries
// Shared state is atomic or guarded by the feedback lock. Lock order: the
// feedback lock may be held while one data-image block lock is taken, never
// the other way round.
//
// One instance exists, built by main on its stack and never destroyed; its
// bus subscriptions refer to it for the life of the client.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "automation/MachineInterface.h"
#include "automation/PSCommandServer.h"
#include "automation/ServiceModeController.h"
#include "containers/QueueProtected.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "platform/machine/AutomationMachineTrellan.h"
#include "platform/machine/KavenorMachineTrellanDas.h"

namespace KavenorApi {

// The source every error line of the shim names, whichever file it is in.
inline constexpr const char* kShimErrorSource = "AutomationModule/Automation/AutomationShim";

// The fieldbus servers: started by the automation thread once the state
// machine runs (each only when the configuration enables it); EtherNet/IP is
// stopped for good when a Modbus client connects while both are enabled.
// main hands in the real ones; an empty function is skipped.
struct FieldbusControl {
    std::function<void()> startModbus;
    std::function<void()> startEip;
    std::function<void()> stopEip;
};

// Where the shim and its command server work; production uses the defaults.
struct AutomationShimOptions {
    FieldbusControl fieldbus;
    PSCommandServerOptions server;
    std::string deviceInfoPath;    // "" = the resolved "/srv/www/auto_tl_info.json"
    std::string firmwareInfoPath;  // "" = the resolved "/Kavenor/firmware.info"
    bool startAutomationThread = true;  // tests drive the shim without it
    // Time of the queue-full report; empty = the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Longest wait of the main loop without work (WaitForWork).
    std::chrono::steady_clock::duration mainLoopBound = std::chrono::milliseconds(100);
};

class AutomationShim {
public:
    // Bus channels.
    static constexpr const char* kCommandRequestChannel = "powersource_command_request";
    static constexpr const char* kWeldCommandChannel = "powersource_weld_command_request";
    static constexpr const char* kFeedbackChannel = "powersource_machine_feedback";
    static constexpr const char* kConnectionChannel = "power_source_connection";

    // Actuator word bit of each PSWeldFlags_e: contactor, wire feed forward,
    // wire retract, gas.
    static constexpr std::array<uint16_t, Kavenor::kPSWeldFlagCount> kActuatorBits{0x0008, 0x0800, 0x4000, 0x0100};

    // The device-information file in the web directory.
    static constexpr const char* kDeviceInfoFileName = "auto_tl_info.json";

    // One feedback value computed from a status record.
    using FeedbackMap = std::function<int(Kavenor::PSFeedback_e, const KavenorMachineStatus&)>;

    // A null client is reported and leaves the shim without maps and
    // subscriptions.
    AutomationShim(KavenorMachineTrellanDas& machine, Kavenor::EventClient* client,
                   AutomationShimOptions options = {});
    ~AutomationShim() = default;
    AutomationShim(const AutomationShim&) = delete;
    AutomationShim& operator=(const AutomationShim&) = delete;

    // Main loop, once per pass: actuator flags, connection edges, feedback
    // mapping and publishing, device-information file, service-mode requests.
    void Update();

    // Why a main-loop wait ended.
    enum class MainLoopWake : uint8_t {
        Signalled,   // a producer signalled g_MainLoopWakeUp
        MachineDue,  // the machine object has timed work (a status record, a link or mode step)
        Bound,       // nothing happened for the bound: the pass re-arms the watchdog
    };
    // One pass of the main loop: the machine object's Update, Update, the
    // watchdog re-arm, then the wait for the next pass's work.
    MainLoopWake MainLoopPass();
    // Blocks until there is work for a pass: g_MainLoopWakeUp is signalled,
    // the machine object is due, or the bound passed. Every producer of the
    // pass's work signals: the machine object (changes from other threads),
    // the actuator requests, feedback and service-mode requests, power-down.
    //
    // The bound, 100 ms, is the one duty nobody signals: the watchdog word,
    // which the health monitor checks every 2.5 s, and the service-mode
    // controller's mode polls (every 2 s) and time-outs (16 s, 100 minutes),
    // which it keeps late by at most the bound. Everything else is signalled
    // or timed by the machine object (status records every 40 ms).
    MainLoopWake WaitForWork();

    // Body of the automation thread (AutomationThread.cpp), which the
    // constructor starts.
    void AutomationModuleRun();

    // Resets everything that depends on the connection (rising edge).
    void InitPowerSourceConnection();

    // The only way into the command queue; true when the command was queued.
    // Feedback, connection-status and reserved requests are not queued.
    bool HandleCommandRequest(Kavenor::PSCommandBase* command);

    // Publishes the current feedback on kFeedbackChannel (power source ready only).
    void PublishFeedback();

    // Weld command read (answered in place) or write (into the actuator word).
    bool HandleWeldCommand(Kavenor::PSWeldCommand* command);

    // ---- Feedback mapping (main thread) ----
    // Fills the index table and the 24 maps; false if an entry is missing.
    bool InitializeMaps();
    // Takes a new valid status record when the status counter moved.
    bool RefreshMachineStatus();
    // Maps the last record into the feedback and, when anything changed,
    // into the data image. True when a value or an actuator flag changed.
    bool UpdatePSFeedback();
    // A copy of the current feedback (any thread).
    static Kavenor::PSFeedback GetPSFeedback();
    bool AreMapsInitialized() const { return m_MapsInitialized.load(); }

    // ---- Device-information file (main thread) ----
    // Rewrites the file in the web directory when the machine-summary counter
    // moved since the file was last built (s_DeviceInfoCounter).
    void WriteDeviceInfoFile();
    // The same for a given machine, output path, firmware-info path and
    // last-built counter.
    static void WriteDeviceInfoFile(KavenorMachineTrellanDas& machine, const std::string& outputPath,
                                    const std::string& firmwareInfoPath, uint32_t& builtCounter);
    // Part number in decimal followed by the revision letters and number.
    static std::string PartNumberText(uint32_t partNumber, uint16_t revision);

    // ---- Class-wide operations ----
    // The automation state machine's actuator requests, in PSWeldFlags_e
    // order; discarded (the word stays 0) while the feedback is not valid.
    static void ApplyWeldCommandFlags(bool contactor, bool wireFeedForward, bool wireRetract, bool gas);
    // Queues an enter (true) or leave (false) service-mode request for the next Update.
    static void RequestServiceMode(bool enter);
    static bool IsPSError() { return s_PSError.load(); }
    static bool IsFeedbackValid() { return (s_Actuators.load() & kFeedbackValidBit) != 0; }
    static bool WasConnected() { return s_WasConnected.load(); }
    // The actuator word the next Update sends.
    static uint16_t GetCommandedActuatorFlags() { return static_cast<uint16_t>(s_Actuators.load() & kActuatorMask); }
    // The automation object (actuator flags, automation type).
    AutomationApi::AutomationMachineTrellan& GetAutomation() { return m_Automation; }
    // The queue the command server consumes.
    std::shared_ptr<PSCommandQueue> GetCommandQueue() const { return m_Queue; }

    // Test seam: called between reading the actuator word and storing the new
    // one; null in production.
    static std::atomic<void (*)()> s_BeforeActuatorStore;
    // Test seam: called at the start of every main-loop pass (a test blocks
    // the loop in it); null in production.
    static std::atomic<void (*)()> s_MainLoopPassHook;

    // Pending service-mode request: 0 none, 1 enter, 2 leave; taken by the next Update.
    static std::atomic<uint16_t> s_ServiceModeRequest;

    // Fieldbus selection of the configuration file.
    static std::atomic<bool> s_ModbusEnabled;
    static std::atomic<bool> s_EipEnabled;

    // ---- Bus callbacks ----
    void receivePSCommandRequest(void* client, Kavenor::KavenorDataTypeBase* message);
    void receiveWeldCommand(void* client, Kavenor::KavenorDataTypeBase* message);

private:
    int MapFlag(Kavenor::PSFeedback_e item, const KavenorMachineStatus& status) const;
    int MapInteger(Kavenor::PSFeedback_e item, const KavenorMachineStatus& status) const;
    int MapTenths(Kavenor::PSFeedback_e item, const KavenorMachineStatus& status) const;
    int MapReal(Kavenor::PSFeedback_e item, const KavenorMachineStatus& status) const;
    int MapWireSpeed(Kavenor::PSFeedback_e item, const KavenorMachineStatus& status) const;
    // Feedback lock held. While the power source is not present the live
    // elements (what it is doing now) are written as 0.
    void WriteFeedbackToImage(bool present);
    // Writes 0 into the live elements of the image: the power source is gone.
    void ClearLiveFeedback();
    void PublishConnectionStatus();
    // Sets the bits of mask in the actuator word to those of bits, in one
    // atomic decision with the feedback-valid gate; false (nothing stored)
    // while the gate is closed.
    static bool StoreActuatorBits(uint16_t mask, uint16_t bits);
    // A refused push: one console and log line at most once a second, with
    // the number refused since the last line.
    void ReportQueueFull();
    // A bus client's command the queue refused: answered, not done, when the
    // client asked for a response.
    void AnswerRefused(Kavenor::PSCommandBase& command);

    AutomationApi::AutomationMachineTrellan m_Automation;
    KavenorMachineTrellanDas& m_Das;
    std::atomic<bool> m_MapsInitialized{false};
    std::array<int16_t, Kavenor::kPSFeedbackCount> m_FeedbackIndex{};
    std::array<FeedbackMap, Kavenor::kPSFeedbackCount> m_FeedbackMaps{};
    MachineInterface m_MachineInterface;
    std::shared_ptr<QueueProtected<QueuedCommand>> m_Queue;
    PSCommandServer m_CommandServer;
    KavenorMachineStatus m_Status;   // guarded by s_FeedbackMutex
    uint32_t m_StatusCounter = 0;    // guarded by s_FeedbackMutex
    std::thread m_Thread;
    Kavenor::EventClient* m_Client;
    const FieldbusControl m_Fieldbus;
    std::atomic<bool> m_FeedbackRequested{false};
    ServiceModeController m_ServiceMode;

    // Actuator flags the last mapping saw (main thread).
    bool m_HaveLastActuatorFlags = false;
    uint16_t m_LastActuatorFlags = 0;
    // Resolved once, so the per-pass check costs no string work.
    const std::string m_DeviceInfoPath;
    const std::string m_FirmwareInfoPath;
    const std::function<std::chrono::steady_clock::time_point()> m_Clock;
    const std::chrono::steady_clock::duration m_MainLoopBound;
    struct QueueFullReport {
        std::mutex mutex;
        bool reported = false;
        std::chrono::steady_clock::time_point at{};  // of the last line
        uint32_t refused = 0;                        // since the last line
    } m_QueueFull;

    // The actuator word the next Update sends (low 16 bits) and the gate that
    // lets requests into it (kFeedbackValidBit: at least one status record
    // mapped since the power source connected), in one atomic. A request is
    // stored only together with an open gate and a disconnect closes the gate
    // and clears the word in one store, so no request can land after a
    // disconnect and reach the returning power source.
    static constexpr uint32_t kActuatorMask = 0xFFFF;
    static constexpr uint32_t kFeedbackValidBit = 1u << 16;
    static std::atomic<uint32_t> s_Actuators;
    static std::atomic<bool> s_PSError;
    static std::atomic<bool> s_WasConnected;
    static std::mutex s_FeedbackMutex;
    static Kavenor::PSFeedback s_PSFeedback;  // guarded by s_FeedbackMutex
    // Machine-summary counter the device-information file was last built for
    // (main thread).
    static uint32_t s_DeviceInfoCounter;
};

}  // namespace KavenorApi
