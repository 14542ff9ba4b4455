/*
 * Joins bus clients, the automation side and the power source through one main-loop pass plus bus
 * callbacks. Callbacks leave work behind: commands go into a bounded queue shared with the command
 * server, actuator requests into one atomic word, feedback and service-mode requests into atomic
 * flags, with a wake-up signal for what the main loop must pick up. Each pass sends the actuator
 * word, detects connection edges, maps a new status record, answers a pending feedback request and
 * dispatches a service-mode request. Actuator requests take effect only after the first status
 * record of a connection has been mapped.
 */
#include "automation/AutomationShim.h"

#include <algorithm>
#include <string>
#include <utility>

#include "automation/Diagnostics.h"
#include "automation/EventLog.h"
#include "util/Console.h"
#include "util/LatencyTrace.h"
#include "util/SystemHelpers.h"
#include "util/Environment.h"
#include "util/Log.h"
#include "util/ProcessGlobals.h"
#include "util/WakeUp.h"

namespace KavenorApi {

namespace {

using Kavenor::PSCommandType_e;

// Service-mode request word.
constexpr uint16_t kServiceModeNone = 0;
constexpr uint16_t kServiceModeEnter = 1;
constexpr uint16_t kServiceModeLeave = 2;

// Machine settings written on every connection.
constexpr uint32_t kMachineTimeoutMs = 3000;

std::string Json(const Kavenor::KavenorDataTypeBase& message)
{
    std::string text;
    message.ToJson(text);
    return text;
}
}  // namespace

std::atomic<bool> AutomationShim::s_ModbusEnabled{true};
std::atomic<bool> AutomationShim::s_EipEnabled{true};
// Starts with the gate bit clear, so actuator requests are discarded until the first status record
// has been mapped. It is static because ApplyWeldCommandFlags, which has no instance, writes it.
std::atomic<uint32_t> AutomationShim::s_Actuators{0};
std::atomic<void (*)()> AutomationShim::s_BeforeActuatorStore{nullptr};
std::atomic<void (*)()> AutomationShim::s_MainLoopPassHook{nullptr};
std::atomic<uint16_t> AutomationShim::s_ServiceModeRequest{kServiceModeNone};
std::atomic<bool> AutomationShim::s_PSError{false};
std::atomic<bool> AutomationShim::s_WasConnected{false};
// Guards the mapped feedback and also the per-instance m_Status and m_StatusCounter, so a record
// and the feedback built from it change together.
std::mutex AutomationShim::s_FeedbackMutex;
Kavenor::PSFeedback AutomationShim::s_PSFeedback;
uint32_t AutomationShim::s_DeviceInfoCounter = 0;

// Members are built in the order the header declares them, not the order written here: the machine
// interface and the queue must stay declared before the command server, which receives both.
// Options are moved out one member at a time, so the paths, the bound and the thread switch are
// still intact when read later.
AutomationShim::AutomationShim(KavenorMachineTrellanDas& machine, Kavenor::EventClient* client,
                               AutomationShimOptions options)
    : m_Automation(machine),
      m_Das(machine),
      m_MachineInterface(machine),
      m_Queue(std::make_shared<QueueProtected<QueuedCommand>>(kCommandQueueCapacity)),
      m_CommandServer(&m_MachineInterface, m_Queue, std::move(options.server)),
      m_Client(client),
      m_Fieldbus(std::move(options.fieldbus)),
      m_ServiceMode(&machine, client),
      m_DeviceInfoPath(options.deviceInfoPath.empty()
                           ? ResolvePath(BuiltinPath::kWebDirectory) + kDeviceInfoFileName
                           : options.deviceInfoPath),
      m_FirmwareInfoPath(options.firmwareInfoPath.empty() ? ResolvePath(BuiltinPath::kFirmwareInfo)
                                                           : options.firmwareInfoPath),
      m_Clock(options.clock ? std::move(options.clock) : [] { return std::chrono::steady_clock::now(); }),
      m_MainLoopBound(options.mainLoopBound)
{
    m_FeedbackIndex.fill(-1);
    // Done before the null-client return, so the machine object can wake the main loop even in a
    // shim without subscriptions.
    m_Das.SetWakeUp(&g_MainLoopWakeUp);
    if (!m_Client) {
        ErrorLine(0, kShimErrorSource, 332, "AutomationShim:: null client parameter.");
        SystemErrorLine(0);
        return;
    }

    // Maps come before the subscriptions because a callback may run as soon as Subscribe has been
    // called, and HandleWeldCommand rejects everything until the maps are initialized.
    InitializeMaps();

    const int commandResult = m_Client->Subscribe(
        kCommandRequestChannel,
        [this](void* from, Kavenor::KavenorDataTypeBase* message, int, void*) { receivePSCommandRequest(from, message); },
        Kavenor::PSCommandBase());
    // A failed subscription is only logged; construction goes on, so the other channel and the
    // automation thread still work.
    if (commandResult != 0) LogError("An error occurred while subscribing to {}.", kCommandRequestChannel);

    const int weldResult = m_Client->Subscribe(
        kWeldCommandChannel,
        [this](void* from, Kavenor::KavenorDataTypeBase* message, int, void*) { receiveWeldCommand(from, message); },
        Kavenor::PSWeldCommand());
    if (weldResult != 0) LogError("An error occurred while subscribing to {}.", kWeldCommandChannel);

    if (!options.startAutomationThread) return;
    // The thread runs on this object and is detached below, so the shim must outlive it. Tests
    // that clear startAutomationThread drive the object from their own thread instead.
    m_Thread = std::thread(&AutomationShim::AutomationModuleRun, this);
    // Name and priority are handled before detach, since the thread object no longer refers to the
    // running thread afterwards.
    NameThread(m_Thread.native_handle(), "automation");
    Console("AutomationModuleThread priority: " + std::to_string(ThreadPriority(m_Thread.native_handle())));
    m_Thread.detach();
}

// The order matters: the actuator word goes out first, then the connection state is examined. On a
// rising edge the word just sent is therefore the zero that the disconnected passes left behind.
void AutomationShim::Update()
{
    m_Automation.Update();

    // One snapshot serves both the send and the log line. A request stored after this read goes
    // out in the next pass, which StoreActuatorBits wakes.
    const uint16_t command = GetCommandedActuatorFlags();
    if (m_Automation.SetActuatorFlags(command) && Verbose(5)) {
        Console("AutomationShim::Update - Actuators updated: " + std::to_string(m_Automation.GetActuatorFlags()) +
                " Command: " + std::to_string(command));
    }

    if (m_Das.IsMachineConnected()) {
        // s_WasConnected still holds the previous pass's state here, which makes this the rising
        // edge. It is set only at the end of the branch, after the reset is complete.
        if (!s_WasConnected.load()) InitPowerSourceConnection();
        // exchange: a request arriving during this pass is kept for the next one.
        const bool requested = m_FeedbackRequested.exchange(false);
        if (RefreshMachineStatus()) {
            UpdatePSFeedback();
            // The gate opens only after the record is mapped, so IsFeedbackValid never reports
            // true for feedback that is still blank. fetch_or leaves the actuator bits alone and
            // changes nothing when the gate is already open.
            s_Actuators.fetch_or(kFeedbackValidBit);
            if (requested) PublishFeedback();
        } else if (requested && IsFeedbackValid()) {
            // No new record arrived, so the request is answered with the last one mapped on this
            // connection.
            PublishFeedback();
        }
        s_WasConnected = true;
    } else {
        // Runs once per loss, on the falling edge; later disconnected passes skip it. A feedback
        // request arriving meanwhile stays pending, because only the connected branch takes it.
        if (s_WasConnected.load()) ClearLiveFeedback();
        s_WasConnected = false;
        // Gate closed and word cleared in one store: a request made before
        // the loss must not reach the returning power source, which the next
        // pass sends this word to before it sees the connection.
        s_Actuators = 0;
    }

    if (m_MachineInterface.IsReady()) WriteDeviceInfoFile();

    // exchange: a request stored while this one is dispatched is not lost.
    const uint16_t request = s_ServiceModeRequest.exchange(kServiceModeNone);
    if (request == kServiceModeEnter) {
        m_ServiceMode.Request(true);
    } else if (request == kServiceModeLeave) {
        m_ServiceMode.Request(false);
    } else if (request != kServiceModeNone) {
        ErrorLine(0, kShimErrorSource, 789, "Invalid Service mode request argument: " + std::to_string(request));
        SystemErrorLine(0);
    }
    // Called on every pass, with or without a request, because the controller's polls and
    // time-outs advance here.
    m_ServiceMode.Service();
}

AutomationShim::MainLoopWake AutomationShim::MainLoopPass()
{
    if (auto hook = s_MainLoopPassHook.load()) hook();
    m_Das.Update(true);
    Update();
    // Re-armed only after both updates return, so a pass that hangs in either one stops feeding
    // the watchdog.
    g_WatchdogCounter = kWatchdogAlive;
    return WaitForWork();
}

// Sleeps until the earlier of the machine's due time and the bound. With a 100 ms bound, work due
// in 40 ms ends the wait at 40 ms as MachineDue, while work due in 250 ms ends it at 100 ms as
// Bound. The bound must not be negative, because std::clamp requires its lower limit not to exceed
// the upper.
AutomationShim::MainLoopWake AutomationShim::WaitForWork()
{
    const auto now = std::chrono::steady_clock::now();
    const auto bound = now + m_MainLoopBound;
    const auto due = m_Das.NextUpdateDue();
    // A time already passed (a change waiting for its record) takes a signal
    // pending and returns at once.
    if (g_MainLoopWakeUp.WaitUntil(std::clamp(due, now, bound))) return MainLoopWake::Signalled;
    // Reached only without a signal. A due time exactly equal to the bound counts as MachineDue.
    return due <= bound ? MainLoopWake::MachineDue : MainLoopWake::Bound;
}

void AutomationShim::InitPowerSourceConnection()
{
    if (Verbose(3)) {
        Console("AutomationShim::InitPowerSourceConnection auto type before: " +
                std::to_string(m_Automation.GetAutomationType()));
    }
    m_Automation.SetAutomationType(AutomationApi::eAutomationTypeRobot);
    if (Verbose(3)) {
        Console("AutomationShim::InitPowerSourceConnection auto type after: " +
                std::to_string(m_Automation.GetAutomationType()));
    }

    // Cleared before the flags are sent as 0 below; an old word left here would be sent again by
    // the next Update.
    s_Actuators = 0;  // word cleared, feedback not valid yet
    m_Automation.SetActuatorFlags(0);
    // Holds back PublishFeedback and the device-information file until the machine interface
    // reports ready again.
    m_MachineInterface.ResetReady();
    {
        // Record, feedback and counter are reset under one lock, so a GetPSFeedback caller on
        // another thread gets either the old feedback or the blank one, never a mixture.
        std::lock_guard lock(s_FeedbackMutex);
        m_Status.Clear();
        s_PSFeedback.Initialize();
        m_StatusCounter = 0;
    }

    m_Das.action_timeout_ms = kMachineTimeoutMs;
    m_Das.link_timeout_ms = kMachineTimeoutMs;
    m_Das.keep_alive = true;
}

void AutomationShim::receivePSCommandRequest(void*, Kavenor::KavenorDataTypeBase* message)
{
    // The cast gives null both for a null message and for one of another type, so both end in the
    // error below.
    auto* command = dynamic_cast<Kavenor::PSCommandBase*>(message);
    if (!command) {
        ErrorLine(3, kShimErrorSource, 348,
                  "AutomationShim::PS_COMMAND_REQUEST handler - Null ps_cmd argument passed!");
        SystemErrorLine(-3);
        return;
    }
    switch (command->GetCommandType()) {
    case PSCommandType_e::FeedbackRequest:
        // The flag is set before the signal; the other way round, the loop could wake, find
        // nothing and wait again. Several requests before one pass collapse into a single
        // publication.
        m_FeedbackRequested = true;
        g_MainLoopWakeUp.Signal();
        if (Verbose(4)) Console("receivePSCommandRequest " + Json(*command));
        break;
    case PSCommandType_e::ConnectionStatusRequest:
        PublishConnectionStatus();
        break;
    case PSCommandType_e::Reserved:
        break;
    default:
        // A false result sends the refusal at once from this callback. Only commands that were
        // really queued are noted as changes from the bus.
        if (!HandleCommandRequest(command)) AnswerRefused(*command);
        else Diagnostics::NoteCommand(*command, ChangeOrigin::Bus);
        break;
    }
}

// The refused command itself serves as the reply, marked as not valid. Clients that did not ask
// for a response get none.
void AutomationShim::AnswerRefused(Kavenor::PSCommandBase& command)
{
    if (!command.m_PublishResponse || !m_Client) return;
    command.m_ResponseValid = false;
    if (m_Client->Publish(PSCommandServer::kResponseChannel, command) != 0) {
        LogError("Failure to publish the refusal of a command on {}.", PSCommandServer::kResponseChannel);
    }
}

void AutomationShim::PublishConnectionStatus()
{
    if (!m_Client) {
        ErrorLine(3, kShimErrorSource, 367, "AutomationShim::Publish Connection Status - null client.");
        SystemErrorLine(-3);
        return;
    }
    if (Verbose(3)) Console("Publish PS Connection status event.");
    Kavenor::PowerSourceConnection status;
    // Asks the machine directly instead of using s_WasConnected, which only changes when a
    // main-loop pass runs.
    status.m_Connected = m_Das.IsMachineConnected();
    if (m_Client->Publish(kConnectionChannel, status) != 0) {
        ErrorLine(3, kShimErrorSource, 379, "AutomationShim:: Failure to publish Powersource connection status");
        SystemErrorLine(-3);
    } else if (Verbose(3)) {
        Console("AutomationShim - Published Powersource connection status");
    }
}

// False covers a null command, a request type that is never queued and a full queue alike; only
// the last is counted by ReportQueueFull and posted to the event log.
bool AutomationShim::HandleCommandRequest(Kavenor::PSCommandBase* command)
{
    if (!command) {
        ErrorLine(3, kShimErrorSource, 284, "AutomationShim::HandleCommandRequest - Null ps_cmd argument");
        SystemErrorLine(-3);
        return false;
    }
    const PSCommandType_e type = command->GetCommandType();
    if (type == PSCommandType_e::FeedbackRequest || type == PSCommandType_e::ConnectionStatusRequest ||
        type == PSCommandType_e::Reserved) {
        return false;
    }
    bool pushed = false;
    if (m_Queue) {
        // Queued by value: the copy keeps every item of the command.
        pushed = m_Queue->Push({*command, AutomationData::SequenceCommandValues.WriteMark()});
        if (pushed && LatencyTraceOn()) LatencyStamp("queued", WireSpeedMark(*command));
        if (Verbose(2)) {
            Console(std::string("HandleCommandRequest - Queue Push ") + (pushed ? "success" : "failed") +
                    " - queue size: " + std::to_string(m_Queue->Size()));
        }
        if (!pushed) {
            ReportQueueFull();
            EventLog::Process().Post(CommandDropped(*command));
        }
    }
    if (Verbose(3)) Console("receivePSCommandRequest " + Json(*command));
    return pushed;
}

// Limits the report without losing the count. The first refusal prints "1 command dropped"; five
// more within the next second are only counted, and another after that second prints "6 commands
// dropped". Refusals counted since the last line wait for the next refusal to be reported, as no
// timer flushes them.
void AutomationShim::ReportQueueFull()
{
    const auto now = m_Clock();
    uint32_t refused = 0;
    {
        std::lock_guard lock(m_QueueFull.mutex);
        ++m_QueueFull.refused;
        // The reported flag lets the very first refusal through whatever the clock reads, since
        // the stored time is still the clock's epoch then.
        if (m_QueueFull.reported && now - m_QueueFull.at < std::chrono::seconds(1)) return;
        m_QueueFull.reported = true;
        m_QueueFull.at = now;
        refused = std::exchange(m_QueueFull.refused, 0);
    }
    const std::string text = "HandleCommandRequest - Command queue full - " + std::to_string(refused) +
                             (refused == 1 ? " command dropped" : " commands dropped");
    // Written after the lock is released, so a slow console does not hold up other threads whose
    // pushes are refused.
    Console(text);
    LogWarning("{}", text);
}

void AutomationShim::receiveWeldCommand(void*, Kavenor::KavenorDataTypeBase* message)
{
    auto* command = dynamic_cast<Kavenor::PSWeldCommand*>(message);
    if (!command) return;
    const std::string json = Json(*command);
    if (Verbose(2)) Console("receiveWeldCommand " + json);
    HandleWeldCommand(command);
}

bool AutomationShim::HandleWeldCommand(Kavenor::PSWeldCommand* command)
{
    if (!command) return false;
    if (!m_MapsInitialized.load()) {
        ErrorLine(0, kShimErrorSource, 1423,
                  "AutomationShim::GetPSFeedback - Maps not initialized. Update InitializeMap function.");
        SystemErrorLine(0);
        return false;
    }
    if (!m_Automation.IsConnected()) {
        if (Verbose(4)) Console("HandleWeldCommand request - kmt not connected.");
        return false;
    }
    // Cleared up front so that only a completed read leaves the command marked as answered.
    command->SetResponseReady(false);

    switch (command->GetCommandType()) {
    case PSCommandType_e::Write: {
        if (Verbose(2)) {
            Console("HandleWeldCommand write request: " + command->GetString());
            Console("HandleWeldCommand write request - s_ActuatorFlags before : " +
                    std::to_string(GetCommandedActuatorFlags()) +
                    " Actual: " + std::to_string(m_Automation.GetActuatorFlags()));
        }
        // The mask collects the flags the client marked valid, and bits holds their wanted states.
        // With only contactor off and wire feed forward on marked valid, mask is 0x0808 and bits
        // is 0x0800, so wire retract and gas stay as they are.
        uint16_t mask = 0;
        uint16_t bits = 0;
        for (std::size_t i = 0; i < kActuatorBits.size(); ++i) {
            const auto flag = static_cast<Kavenor::PSWeldFlags_e>(i);
            if (!command->IsFlagValid(flag)) continue;
            mask = static_cast<uint16_t>(mask | kActuatorBits[i]);
            if (command->GetFlag(flag)) bits = static_cast<uint16_t>(bits | kActuatorBits[i]);
        }
        // Entries not valid keep their bits; nothing is stored before the
        // feedback is valid.
        const bool stored = mask != 0 && StoreActuatorBits(mask, bits);
        if (Verbose(2)) {
            Console("HandleWeldCommand write request - s_ActuatorFlags after: " +
                    std::to_string(GetCommandedActuatorFlags()));
        }
        return stored;
    }
    case PSCommandType_e::Read: {
        // Answers with the commanded word, not the flags the automation object last applied, so a
        // write is visible to a read before the next pass sends it.
        const uint16_t flags = GetCommandedActuatorFlags();
        if (Verbose(2)) {
            Console("HandleWeldCommand read request: " + command->GetString());
            Console("HandleWeldCommand read request - Actuator Flags: " + std::to_string(flags));
        }
        for (std::size_t i = 0; i < kActuatorBits.size(); ++i) {
            command->m_Flags[i].value = (flags & kActuatorBits[i]) != 0;
            command->m_Flags[i].valid = true;
        }
        if (Verbose(2)) Console("HandleWeldCommand read request response: " + command->GetString());
        command->SetResponseReady(true);
        return true;
    }
    default:
        return false;
    }
}

void AutomationShim::ApplyWeldCommandFlags(bool contactor, bool wireFeedForward, bool wireRetract, bool gas)
{
    // The order must match kActuatorBits, because the loop pairs the two by index.
    const bool requests[] = {contactor, wireFeedForward, wireRetract, gas};
    uint16_t mask = 0;
    uint16_t bits = 0;
    for (std::size_t i = 0; i < kActuatorBits.size(); ++i) {
        mask = static_cast<uint16_t>(mask | kActuatorBits[i]);
        if (requests[i]) bits = static_cast<uint16_t>(bits | kActuatorBits[i]);
    }
    // The mask is always 0x4908, so all four flags are replaced, unlike a weld write, which may
    // touch just some. Contactor and gas alone give bits 0x0108.
    StoreActuatorBits(mask, bits);
}

// Lock-free read, decide and swap. From 0x10008 (gate open, contactor on) with mask 0x0808 and
// bits 0x0800, the new word is 0x10800. The mask has 16 bits, so the gate in bit 16 cannot be
// changed here. True means the request was accepted, even if the word already had that value.
bool AutomationShim::StoreActuatorBits(uint16_t mask, uint16_t bits)
{
    uint32_t before = s_Actuators.load();
    uint32_t after = before;
    do {
        if (auto hook = s_BeforeActuatorStore.load()) hook();
        // A closed gate always comes with a cleared word: nothing to do.
        if ((before & kFeedbackValidBit) == 0) return false;
        after = (before & ~uint32_t{mask}) | (bits & mask);
        // Fails, and decides again, when a disconnect or another request
        // changed the word since it was read.
    } while (!s_Actuators.compare_exchange_weak(before, after));
    if (after != before) g_MainLoopWakeUp.Signal();  // the next pass sends it
    return true;
}

void AutomationShim::RequestServiceMode(bool enter)
{
    // A single slot: a second request before the next pass replaces the first, so enter followed
    // quickly by leave dispatches only the leave.
    s_ServiceModeRequest = enter ? kServiceModeEnter : kServiceModeLeave;
    g_MainLoopWakeUp.Signal();
}

void AutomationShim::PublishFeedback()
{
    // Checked before the client and before the snapshot, so nothing is copied or reported while
    // the power source is not ready.
    if (!m_MachineInterface.IsReady()) return;
    if (!m_Client) {
        ErrorLine(3, kShimErrorSource, 448, "AutomationShim::PublishFeedback - null client.");
        SystemErrorLine(-3);
        return;
    }
    // The snapshot is published outside the lock, so a slow bus never holds
    // up the mapping or GetPSFeedback callers.
    const Kavenor::PSFeedback feedback = GetPSFeedback();
    if (Verbose(2)) Console("Publish PSFeedback event.");
    if (Verbose(3)) Console("PSFeedback: \n" + feedback.GetString());
    if (m_Client->Publish(kFeedbackChannel, feedback) == 0) {
        if (Verbose(3)) Console("Published Powersource Feedback (PSFeedback)");
    } else {
        ErrorLine(3, kShimErrorSource, 461, "Failure to publish Powersource Feedback (PSFeedback)");
        SystemErrorLine(-3);
    }
}

}  // namespace KavenorApi
