/*
 * Carries out queued power-source commands on one worker thread. Run watches the machine and takes
 * commands through CarryOutNextCommand; HandlePSCommand picks the handler, which builds slot
 * fields and sends them by RequestSetSlotList and RunSlotAction, polling until the asynchronous
 * action ends. Answers are converted back into the command's items, and HandlePSCommandResponse
 * copies the valid ones into the shared automation image before the command is published. Slot
 * actions hold api_mutex so that they do not overlap. Commands with wire speeds or lengths wait
 * until the power source has reported its units.
 */
#include "automation/PSCommandServer.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <vector>

#include "automation/EventLog.h"
#include "containers/AutomationData.h"
#include "util/Console.h"
#include "util/SystemHelpers.h"
#include "util/Environment.h"
#include "util/LatencyTrace.h"
#include "util/Log.h"
#include "util/ProcessGlobals.h"

namespace KavenorApi {

namespace {

constexpr const char* kSource = "AutomationModule/Automation/PSCommandServer";
constexpr int kConnectErrorLine = 65;
constexpr int kResponseNullLine = 453;
constexpr int kNotInitialisedLine = 693;

using ActionResult = IMachineInterface::ActionResultEnum;
constexpr ActionResult kResultNone = KavenorMachineCommon::eActionResultNone;
constexpr ActionResult kResultDone = KavenorMachineCommon::eActionResultDone;
constexpr ActionResult kResultData = KavenorMachineCommon::eActionResultData;
constexpr ActionResult kResultFailed = KavenorMachineCommon::eActionResultFailed;
// Handle that means "whatever action the API holds".
constexpr unsigned int kCurrentAction = KavenorMachineCommon::eActionNone;

constexpr uint32_t kMaxValueKey = Kavenor::kPSValuesCount - 1;
constexpr uint32_t kFirstSequenceKey = 5;
constexpr uint32_t kLastSequenceKey = 26;
constexpr uint32_t kLastWeldKey = 3;
constexpr std::size_t kWeldFbPresetOffset = AutomationData::WeldFbValues_e::PresetWFS;

// An unsigned int argument would be ambiguous between these three overloads, which is why callers
// widen such values with uint64_t{...} first.
std::string Text(bool value) { return value ? "1" : "0"; }
std::string Text(uint64_t value) { return std::to_string(value); }
std::string Text(int32_t value) { return std::to_string(value); }

// "<result> result code: <code> result value: <value>"
std::string ResultText(ActionResult result, unsigned int code, unsigned int value)
{
    return std::to_string(static_cast<unsigned>(result)) + " result code: " + std::to_string(code) +
           " result value: " + std::to_string(value);
}

bool Finished(ActionResult result) { return result == kResultDone || result == kResultData; }

// Limits only the top. Callers skip negative values first, because -1 would wrap to 65535 here.
uint16_t ImageValue(int32_t value) { return static_cast<uint16_t>(std::min<int32_t>(value, UINT16_MAX)); }

// " Name: value, Name: value, ..." of a block.
template <typename T, std::size_t N>
std::string Labelled(ContainerProtected<T>& block, const std::array<AutomationData::ElementName, N>& elements,
                     bool first = true)
{
    std::array<T, N> values{};
    block.Get(0, N, values.data());
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        text += (first && i == 0) ? " " : ", ";
        text += std::string(elements[i].name) + ": " + std::to_string(values[i]);
    }
    return text;
}

// Records of a slot that may be read (a copied slot may claim more).
std::size_t RecordCount(const KavenorMachineSlot& slot)
{
    return std::min<std::size_t>(slot.field_count, KavenorMachineSlot::kMaxFields);
}

// The power source has answered a unit read since it became ready.
bool UnitsKnown()
{
    namespace ATL = AutomationData::ATLConfigFbValues_e;
    return AutomationData::ATLConfigFbValues.Get(ATL::Units) != ATL::kUndetermined;
}

// A read or write with a wire speed or length, whose conversion needs the units.
bool NeedsUnits(const Kavenor::PSCommandBase& command)
{
    using Kavenor::PSCommandType_e;
    const auto type = command.GetCommandType();
    if (type != PSCommandType_e::Read && type != PSCommandType_e::ReadInit && type != PSCommandType_e::Write)
        return false;
    const auto length = [](const Kavenor::PSCommandItem& item) { return IsLengthKey(item.key); };
    return std::any_of(command.m_Values.begin(), command.m_Values.end(), length) ||
           std::any_of(command.m_Modes.begin(), command.m_Modes.end(), length);
}

}  // namespace

// Gives latency stamps a value by which the stages of one write can be matched: the first WFS item
// in m_Values, or -1 for other commands and for writes without a wire speed.
int64_t WireSpeedMark(const Kavenor::PSCommandBase& command)
{
    if (command.GetCommandType() != Kavenor::PSCommandType_e::Write) return -1;
    for (const Kavenor::PSCommandItem& item : command.m_Values)
        if (item.key == static_cast<uint32_t>(Kavenor::PSValues_e::WFS)) return item.value;
    return -1;
}

PSCommandServer::PSCommandServer(IMachineInterface* machine, std::weak_ptr<PSCommandQueue> queue)
    : PSCommandServer(machine, std::move(queue), PSCommandServerOptions{})
{
}

// Connects to the bus before the worker starts. A failed connection is reported but does not end
// construction, and the worker still starts. With startWorker off, neither the push listener nor
// the thread is set up.
PSCommandServer::PSCommandServer(IMachineInterface* machine, std::weak_ptr<PSCommandQueue> queue,
                                 PSCommandServerOptions options)
    : m_Machine(machine),
      m_Queue(std::move(queue)),
      m_WriteConverters(MakeWriteConverters()),
      m_ReadConverters(MakeReadConverters()),
      m_Client(std::make_unique<Kavenor::EventClient>()),
      m_Options(std::move(options)),
      m_Worker(std::make_shared<WorkerControl>())
{
    for (std::size_t key = 0; key < kFieldTableSize; ++key) m_FieldTable[key] = kPSFieldTable[key].field;

    const std::string path =
        m_Options.busSocketPath.empty() ? ResolvePath(BuiltinPath::kBusSocket) : m_Options.busSocketPath;
    const int connected = m_Client->Connect(path);
    if (connected != 0) {
        ErrorLine(connected, kSource, kConnectErrorLine,
                  "PSCommandServer - Could not connect to the server at " + path);
        SystemErrorLine(-connected);
        LogCritical("PSCommandServer - Could not connect to the server at {}. {}", path, SystemErrorText(-connected));
    } else {
        LogInfo("Connected to internal server at {}", path);
    }

    // Set before the thread starts, because HandlePSCommand turns commands away while it is false.
    initialised = true;

    if (!m_Options.startWorker) return;
    if (const auto commands = m_Queue.lock()) {
        // The listener holds the shared control block and not this server, so a push that arrives
        // while the server is being destroyed touches nothing that has gone.
        commands->SetPushListener([control = m_Worker] {
            std::lock_guard lock(control->mutex);
            control->pushed = true;
            control->changed.notify_all();
        });
    }
    // Cleared before the thread exists. Cleared later, it could overwrite the true set by a worker
    // that ended at once, and the destructor would wait for ever.
    m_Worker->done = false;
    m_MachineServerThread = std::thread([this, control = m_Worker] {
        Run();
        // From here on the server may be gone; only control is touched.
        std::lock_guard lock(control->mutex);
        control->done = true;
        control->changed.notify_all();
    });
    // Done before detach(), after which the std::thread object has no handle to give.
    NameThread(m_MachineServerThread.native_handle(), "ps-commands");
    if (Verbose(2))
        Console("m_MachineServerThread priority: " + std::to_string(ThreadPriority(m_MachineServerThread.native_handle())));
    m_MachineServerThread.detach();
}

// Stops the worker first and waits for it to report done, as the thread is detached and cannot be
// joined. Only then are the listener and the bus client taken down, because a command still in
// progress may publish. The queue may already be gone, so it is locked through the weak pointer.
PSCommandServer::~PSCommandServer()
{
    {
        std::unique_lock lock(m_Worker->mutex);
        m_Worker->stopRequested = true;
        m_Worker->changed.notify_all();
        m_Worker->changed.wait(lock, [this] { return m_Worker->done; });
    }
    if (const auto commands = m_Queue.lock(); commands && m_Options.startWorker) commands->SetPushListener(nullptr);
    if (m_Client) {
        m_Client->Disconnect();
        m_Client.reset();
    }
}

bool PSCommandServer::IsWorkerRunning() const
{
    std::lock_guard lock(m_Worker->mutex);
    return !m_Worker->done;
}

// Waits for the duration or until a stop is requested. After a stop request it returns at once, so
// a slot action in progress runs through its remaining polls without pauses and the destructor is
// not held up by them. With a sleep hook the time is simulated: m_Slept advances by the duration
// and Now() follows it.
void PSCommandServer::Sleep(std::chrono::milliseconds duration)
{
    if (m_Options.sleep) {
        m_Options.sleep(duration);
        m_Slept += duration;
        return;
    }
    std::unique_lock lock(m_Worker->mutex);
    m_Worker->changed.wait_for(lock, duration, [this] { return m_Worker->stopRequested; });
}

void PSCommandServer::SleepUntil(Clock::time_point until)
{
    const Clock::duration left = until - Now();
    if (left <= Clock::duration::zero()) return;
    if (m_Options.sleep) {
        // Rounded up to whole milliseconds: with 1.2 ms left, sleeping 1 ms would leave the
        // simulated clock short of the deadline, while 2 ms passes it.
        Sleep(std::chrono::ceil<std::chrono::milliseconds>(left));
        return;
    }
    std::unique_lock lock(m_Worker->mutex);
    m_Worker->changed.wait_until(lock, until, [this] { return m_Worker->stopRequested; });
}

void PSCommandServer::WaitForWork(std::chrono::milliseconds timeout)
{
    if (m_Options.sleep) {
        Sleep(timeout);
        return;
    }
    std::unique_lock lock(m_Worker->mutex);
    m_Worker->changed.wait_for(lock, timeout, [this] { return m_Worker->stopRequested || m_Worker->pushed; });
    // Cleared under the lock the listener takes, so a push after this point wakes the next wait. A
    // push during a pass stays recorded too; if its command was already taken, the cost is one
    // pass that finds nothing.
    m_Worker->pushed = false;
}

PSCommandServer::Clock::time_point PSCommandServer::Now() const
{
    return m_Options.sleep ? Clock::time_point{} + m_Slept : Clock::now();
}

bool PSCommandServer::StopRequested()
{
    std::lock_guard lock(m_Worker->mutex);
    return m_Worker->stopRequested;
}

// ---- Worker ----------------------------------------------------------------

void PSCommandServer::Run()
{
    if (Verbose(2)) Console("PSCommandServer thread init - PS Ready: " + Text(m_Machine && m_Machine->IsReady()));
    Sleep(kStartDelay);

    bool wasReady = false;
    uint32_t busyCount = 0;
    uint32_t unitsRetryCount = 0;
    bool unitsRetryReported = false;
    // A command taken from the queue that cannot be converted until the units are known. It is
    // kept across passes, and across a disconnection, and nothing behind it is popped meanwhile,
    // so commands keep their order.
    std::optional<QueuedCommand> waiting;
    // Passes start at least kCycle apart; after a pass that found nothing to
    // do the worker waits for a push, and then only for what is left of
    // kCycle since the last command.
    Clock::time_point lastPass = Now();
    Clock::time_point lastCommand = lastPass;
    bool idle = false;
    while (g_Running.load() && !StopRequested()) {
        // The worker does not keep the queue alive; once its owner has let it go there is nothing
        // left to serve and the thread ends.
        if (m_Queue.expired() || m_Machine == nullptr) {
            if (Verbose(2)) Console("PSCommandServer thread closed - arguments are null");
            return;
        }
        if (idle) WaitForWork(kIdlePoll);
        // After a quiet spell longer than kCycle this deadline is already past, so a pushed
        // command goes out without delay.
        SleepUntil((idle ? lastCommand : lastPass) + kCycle);
        if (StopRequested()) return;
        lastPass = Now();
        idle = false;

        const bool ready = m_Machine->IsReady();
        if (!ready) {
            wasReady = false;
            continue;
        }
        // First ready pass after a start or a disconnection: units, market and programs are read
        // anew before commands are taken.
        if (!wasReady) {
            InitialiseOnReady(ready);
            unitsRetryCount = 0;
        }

        unsigned int code = 0;
        unsigned int value = 0;
        // Only looks, without releasing: eActionResultNone means no action is held and a new one
        // may be requested.
        const ActionResult result = m_Machine->GetRequestedActionResult(kCurrentAction, code, value, false);
        if (result == kResultNone) {
            // Unknown units are read again on every kUnitsRetryPasses-th such pass. The counter
            // advances only while they are unknown, as && stops at the first operand. On the
            // passes between, commands that need no units are still carried out, unless one is
            // being held.
            if (!UnitsKnown() && ++unitsRetryCount >= kUnitsRetryPasses) {
                unitsRetryCount = 0;
                // Said once until the units are known: a power source that
                // never answers does not fill the log.
                if (!unitsRetryReported)
                    Console("PSCommandServer - units not known yet: reading the configuration again");
                unitsRetryReported = true;
                ReadConfiguration();
            } else {
                if (UnitsKnown()) unitsRetryReported = false;
                if (CarryOutNextCommand(waiting)) {
                    lastCommand = lastPass;
                } else {
                    // Without known units the worker must not go idle, because the retry above
                    // counts passes.
                    idle = UnitsKnown();
                }
            }
            busyCount = 0;
        } else if (busyCount < kBusyPassLimit) {
            // A busy API is left alone for kBusyPassLimit passes, since an action may just be
            // slow; after that a busy pass tries to free it.
            ++busyCount;
        } else {
            RecoverBusyApi(result, code, value, busyCount);
        }
        wasReady = ready;
    }
}

void PSCommandServer::InitialiseOnReady(bool ready)
{
    using namespace AutomationData;
    if (Verbose(2)) Console("PSCommandServer thread run - PS Ready: " + Text(ready));
    Sleep(kReadySettle);

    // Marked unknown before the read, so units of an earlier connection are not used for lengths:
    // until a new answer comes, UnitsKnown() is false and such commands are held. gMetricUnits
    // itself keeps its old value meanwhile.
    ATLConfigFbValues.Set(ATLConfigFbValues_e::Units, ATLConfigFbValues_e::kUndetermined);
    ATLConfigFbValues.Set(ATLConfigFbValues_e::Market, ATLConfigFbValues_e::kUndetermined);
    ATLConfigFbValues.Set(ATLConfigFbValues_e::BistFaults, 0);
    ReadConfiguration();

    auto programs = std::make_unique<KavenorMachineProgramList>();
    if (!m_Machine->GetProgramList(*programs)) {
        Console("PSCommandServer - Error initializing program maps.");
    } else if (!m_Options.programLibraryDirectory.empty()) {
        m_Programs.Init(*programs, m_Options.programLibraryDirectory, m_Options.programWebDirectory);
    } else {
        m_Programs.Init(*programs);
    }
}

// Sends Units and Market through HandlePSCommand like an ordinary read, directly and not by the
// queue. Both keys convert as Plain, so this read does not itself depend on the units it asks for.
// If no answer arrives, Units stays undetermined and Run repeats the read later.
void PSCommandServer::ReadConfiguration()
{
    using namespace AutomationData;
    Kavenor::PSCommand config(Kavenor::PSCommandType_e::Read);
    config.InsertValue(Kavenor::PSValues_e::Units, 0);
    config.InsertValue(Kavenor::PSValues_e::Market, 0);
    if (Verbose(2)) Console("PSCommandServer::Run: PS command to read config");
    if (HandlePSCommand(config)) {
        HandlePSCommandResponse(&config);
        Console("PSCommandServer::Run: (1=Metric/EU) (0=English/US) - ATL Config - Units: " +
                Text(uint64_t{ATLConfigFbValues.Get(ATLConfigFbValues_e::Units)}) +
                ", Market: " + Text(uint64_t{ATLConfigFbValues.Get(ATLConfigFbValues_e::Market)}));
    } else {
        LogError("PSCommandServer::Run: PS command to read config - FAILED");
    }
}

// Returns false only when there was no command to take, which lets Run go idle. A command that is
// held for its units counts as work, and so does one that was refused.
bool PSCommandServer::CarryOutNextCommand(std::optional<QueuedCommand>& waiting)
{
    if (!waiting) {
        QueuedCommand popped;
        bool havePopped = false;
        uint16_t size = 0;
        if (const auto queue = m_Queue.lock()) {  // held for this poll only
            havePopped = queue->Pop(popped);
            size = queue->Size();
        }
        if (!havePopped) return false;
        if (Verbose(2))
            Console("PSCommandServer thread run - processing command request - queue size " + Text(uint64_t{size}));
        waiting = std::move(popped);
        if (LatencyTraceOn()) LatencyStamp("popped", WireSpeedMark(waiting->command));
        if (!UnitsKnown() && NeedsUnits(waiting->command)) {
            Console("PSCommandServer - units not known yet: a command with wire speeds or lengths waits for them");
            return true;
        }
    } else if (!UnitsKnown()) {
        return true;
    }
    Kavenor::PSCommand command(waiting->command);
    const uint64_t sequenceMark = waiting->sequenceMark;
    // Emptied before the command runs, so a command that fails is reported once and not tried
    // again on the next pass.
    waiting.reset();
    if (!HandlePSCommand(command, sequenceMark))
        EventLog::Process().Post(CommandRefused(command));
    return true;
}

// Asks the API to release the action it holds, at most twice with a pause between. On success
// busyCount returns to 0. The check against UINT32_MAX keeps the count from wrapping to 0, which
// would grant the stuck action a whole new waiting period.
void PSCommandServer::RecoverBusyApi(ActionResult result, unsigned int code, unsigned int value, uint32_t& busyCount)
{
    // Each line goes to the log and, for a foreground run, to the console.
    const auto report = [](const std::string& text) {
        Console(text);
        LogError("{}", text);
    };
    report("PSCommandServer - API busy for more than 5s.");
    report("PSCommandServer - API busy > 5s action_result: " + ResultText(result, code, value));

    unsigned int releaseCode = 0;
    unsigned int releaseValue = 0;
    ActionResult released = m_Machine->GetRequestedActionResult(kCurrentAction, releaseCode, releaseValue, true);
    report("PSCommandServer - API busy > 5s - Attempt 1 release - action_result: " +
           ResultText(released, releaseCode, releaseValue));
    if (released == kResultNone) {
        Console("PSCommandServer - API recovered!");
        LogInfo("PSCommandServer - API recovered!");
        busyCount = 0;
        return;
    }
    Sleep(kReleasePause);
    released = m_Machine->GetRequestedActionResult(kCurrentAction, releaseCode, releaseValue, true);
    Sleep(kReleasePause);
    report("PSCommandServer - API busy > 5s - Attempt 2 release - action_result: " +
           ResultText(released, releaseCode, releaseValue));
    if (released == kResultNone) {
        Console("PSCommandServer - API recovered!");
        LogInfo("PSCommandServer - API recovered!");
        busyCount = 0;
    } else if (busyCount < UINT32_MAX) {
        ++busyCount;  // still at the limit: the next busy pass tries again
    }
}

// ---- Dispatch --------------------------------------------------------------

bool PSCommandServer::HandlePSCommand(Kavenor::PSCommandBase& command, uint64_t sequenceMark)
{
    using Kavenor::PSCommandType_e;
    // Asked again although Run has checked, because the machine can drop out in between, for
    // example while InitialiseOnReady waits.
    if (m_Machine == nullptr || !m_Machine->IsReady()) {
        if (Verbose(2)) Console("HandlePSCommand request - kmt not connected.");
        return false;
    }
    if (!initialised) {
        ErrorLine(0, kSource, kNotInitialisedLine,
                  "AutomationShim::GetPSFeedback - Maps not initialized. Update InitializeMap function.");
        SystemErrorLine(0);
        return false;
    }

    const std::string type = Text(uint64_t{command.m_CommandType});
    switch (command.GetCommandType()) {
    case PSCommandType_e::SetMemory:
        if (Verbose(2)) Console("HandlePSCommand Set Memory request");
        if (!command.m_Values.empty() &&
            command.m_Values.front().key == static_cast<uint32_t>(Kavenor::PSValues_e::MemoryNumber) &&
            HandleMemoryChange(command.m_Values.front().value)) {
            return true;
        }
        break;
    case PSCommandType_e::Write:
        if (Verbose(2)) Console("HandlePSCommand write request: " + command.GetString());
        if (HandleWritePSCommand(command)) {
            // The items now hold the values read back from the power source, and these go into the
            // image. Without a valid answer the call logs that and leaves the image alone, and the
            // write still counts as carried out.
            HandlePSCommandResponse(&command);
            // The mark is taken after the read-back, so it can differ from the "sent" mark when
            // the power source answered with another wire speed.
            if (LatencyTraceOn()) LatencyStamp("image", WireSpeedMark(command));
            if (command.m_ResponseValid && command.m_PublishResponse) {
                if (!Publish(command)) {
                    LogError("PSCommandServer::HandlePSCommand: Failure to publish read response after write ");
                } else if (Verbose(2)) {
                    Console("PSCommandServer::HandlePSCommand - Published Read Response - after write");
                }
            }
            return true;
        }
        break;
    case PSCommandType_e::Read:
    case PSCommandType_e::ReadInit:
        if (Verbose(2)) Console(" PSCommandServer::HandlePSCommand read request");
        if (HandleReadPSCommand(command)) {
            // A ReadInit needs the mark to tell which command values the robot has written since;
            // a Write does not load that block and passes none.
            HandlePSCommandResponse(&command, sequenceMark);
            // Published even when m_ResponseValid is false: a read in which no key has a slot
            // field still gets its reply, with its items marked invalid.
            if (command.m_PublishResponse) {
                if (!Publish(command)) {
                    LogError("PSCommandServer::HandlePSCommand: Failure to publish read response ");
                } else {
                    Console("PSCommandServer::HandlePSCommand - (Published Read Response)");
                }
            }
            return true;
        }
        break;
    case PSCommandType_e::SetProgram: {
        Console("HandlePSCommand Set Program request");
        const Kavenor::PSProgramCommand program(command);
        if (HandlePSProgramCommand(program)) return true;
        break;
    }
    default:
        Console("HandlePSCommand request - invalid command type: " + type);
        break;
    }
    Console("HandlePSCommand request - command request failed/not handled - cmd type: " + type);
    return false;
}

bool PSCommandServer::Publish(const Kavenor::PSCommandBase& command)
{
    return m_Client && m_Client->Publish(kResponseChannel, command) == 0;
}

// ---- Slot actions ----------------------------------------------------------

// What one kind of slot action logs at each step, and how long it waits.
struct PSCommandServer::SlotActionSteps {
    static constexpr int kAlways = -1;
    // A line printed when the verbosity is above `above`; no text: none.
    struct Line {
        const char* text = nullptr;
        int above = kAlways;
    };

    // Queries of the API before it is given up on as busy, and of the
    // action before it is given up on as unfinished; also the bound of the
    // release queries.
    uint32_t pollLimit;
    Line firstQuery;  // the API's state before the request
    Line busy;        // the API stayed busy: nothing was requested
    Line requested;   // the serial the request got
    Line rejected;    // the request was refused
    Line started;     // the action's first answer
    Line finished;    // the action's last answer and the polls it took
    Line released;    // the answer to the release
    // When set: logged when the action failed, followed by a second
    // release of an API that was not freed.
    Line failed;
    Line releasedAgain;
};

namespace {

using Steps = PSCommandServer::SlotActionSteps;

// Filled by position, so the entries must keep the member order of SlotActionSteps; {} makes a
// step silent. The empty failed entry also makes RunSlotAction return without the second round of
// release.
const Steps kMemorySelection{
    PSCommandServer::kMemoryPollLimit,
    {"HandleMemoryChange (1) action result: "},
    {"HandleMemoryChange (2) - fail - api request not available - action result: ", 2},
    {},
    {"HandleMemoryChange (3a) - fail - api action request rejected"},
    {"HandleMemoryChange (3) action result: ", 1},
    {"HandleMemoryChange (4) action result: "},
    {"HandleMemoryChange (5) action result: "},
    {},
    {},
};

const Steps kSlotList{
    PSCommandServer::kSlotListPollLimit,
    {"RequestSetSlotList (1) action result: ", 1},
    {"RequestSetSlotList (2) - fail - api request not available - action result: "},
    {"RequestSetSlotList (3) action serial: ", 1},
    {"RequestSetSlotList (3a) - fail - api action request rejected"},
    {"RequestSetSlotList (4) action result: "},
    {"RequestSetSlotList (5) action result: "},
    {"RequestSetSlotList (8) action result last: "},
    {"RequestSetSlotList (8) action result  (API not released or error): "},
    {"RequestSetSlotList - API busy > 200ms - Attempt to release - action_result: "},
};

void Log(const Steps::Line& line, const std::string& details = {})
{
    if (line.text != nullptr && (line.above == Steps::kAlways || Verbose(line.above))) Console(line.text + details);
}

}  // namespace

// Runs one asynchronous action from start to end: wait for a free API, request, poll by the
// returned serial, hand the result to onFinished, release. The caller must hold api_mutex, or
// another action could slip in between the free check and the request. The sleeps are made with
// that lock held, so a second caller waits for the whole action. Both callbacks may be empty.
// onRequested runs only for an accepted request, onFinished also when polling gave up.
PSCommandServer::SlotActionOutcome PSCommandServer::RunSlotAction(const SlotActionSteps& steps,
                                                                  const std::function<unsigned int()>& request,
                                                                  const std::function<void()>& onRequested,
                                                                  const std::function<void(ActionResult)>& onFinished)
{
    SlotActionOutcome outcome;
    unsigned int code = 0;
    unsigned int value = 0;
    ActionResult result = m_Machine->GetRequestedActionResult(kCurrentAction, code, value, false);
    Log(steps.firstQuery, ResultText(result, code, value));
    // Starts at 1 because the first query is already made: a limit of 3 means three queries and
    // two sleeps.
    for (uint32_t queries = 1; result != kResultNone && queries < steps.pollLimit; ++queries) {
        Sleep(kPollInterval);
        result = m_Machine->GetRequestedActionResult(kCurrentAction, code, value, false);
    }
    if (result != kResultNone) {
        Log(steps.busy, ResultText(result, code, value));
        return outcome;
    }

    const unsigned int serial = request();
    Log(steps.requested, Text(uint64_t{serial}) + " result code: " + Text(uint64_t{code}) +
                             " result value: " + Text(uint64_t{value}));
    if (serial == 0) {
        // A refused request has no handle to poll; handle 0 would answer "free".
        Log(steps.rejected);
        return outcome;
    }
    // Stays true even if the action fails later, so HandleMemoryChange calls FinishSlotAction
    // whenever PrepareSlotAction has run.
    outcome.requested = true;
    result = m_Machine->GetRequestedActionResult(serial, code, value, false);
    Log(steps.started, ResultText(result, code, value));
    if (onRequested) onRequested();

    uint32_t waits = 0;
    // Relies on the enum order: results below eActionResultDone mean still running, anything from
    // it upwards ends the wait.
    while (result < kResultDone && waits < steps.pollLimit) {
        Sleep(kPollInterval);
        result = m_Machine->GetRequestedActionResult(serial, code, value, false);
        ++waits;
    }
    Log(steps.finished, Text(uint64_t{result}) + " wait count: " + Text(uint64_t{waits}) + " result code: " +
                            Text(uint64_t{code}) + " result value: " + Text(uint64_t{value}));
    const ActionResult actionResult = result;
    // Before the release, because the callback may copy answer slots that the API holds for the
    // finished action.
    if (onFinished) onFinished(actionResult);

    m_Machine->GetRequestedActionResult(serial, code, value, true);
    // The answer to the first release is not looked at; this second one tells whether the API has
    // become free.
    ActionResult released = m_Machine->GetRequestedActionResult(serial, code, value, true);
    uint32_t releaseCount = 0;
    while (released != kResultNone && released != kResultFailed && releaseCount < steps.pollLimit) {
        released = m_Machine->GetRequestedActionResult(serial, code, value, true);
        Sleep(kPollInterval);
        ++releaseCount;
    }
    Log(steps.released, ResultText(released, code, value) + " wait_count: " + Text(uint64_t{releaseCount}));

    // Asks for the release of whatever the API still holds, under any handle, to give the next
    // action a free API. The answer is not stored in released, so the outcome remains a failure.
    if (released != kResultNone) m_Machine->GetRequestedActionResult(kCurrentAction, code, value, true);
    // Success needs a finished action, not merely a free API: one still
    // running when the polling gave up has not done its work.
    outcome.succeeded = released == kResultNone && Finished(actionResult);
    if (outcome.succeeded || steps.failed.text == nullptr) return outcome;

    Log(steps.failed, ResultText(actionResult, code, value) + " wait_count: " + Text(uint64_t{releaseCount}));
    if (released != kResultNone) {
        Sleep(kCycle);
        const ActionResult again = m_Machine->GetRequestedActionResult(kCurrentAction, code, value, true);
        Sleep(kCycle);
        Log(steps.releasedAgain, ResultText(again, code, value));
    }
    return outcome;
}

// Selects memory slot kSlotIdBase + memoryNumber. The range check comes first, because the number
// is cast to unsigned for the sum and a negative one would name an unrelated slot. A slot that is
// already active counts as success without an action.
bool PSCommandServer::HandleMemoryChange(int32_t memoryNumber)
{
    if (memoryNumber < static_cast<int32_t>(kMinMemoryNumber) || memoryNumber > static_cast<int32_t>(kMaxMemoryNumber))
        return false;
    if (m_Machine == nullptr) return false;
    // Taken before the active slot is read, so no other slot action of this server can change it
    // between the comparison and the request.
    std::lock_guard lock(api_mutex);

    const unsigned int active = m_Machine->GetActiveSlot();
    const unsigned int requested = kSlotIdBase + static_cast<unsigned int>(memoryNumber);
    if (Verbose(0))
        Console("HandleMemoryChange - Request: " + Text(memoryNumber) + " Req Slot: " + Text(uint64_t{requested}) +
                " Active Slot: " + Text(uint64_t{active}));
    if (active == requested) {
        if (Verbose(2)) Console("HandleMemoryChange - No action needed.");
        return true;
    }

    const SlotActionOutcome outcome = RunSlotAction(
        kMemorySelection,
        [&] { return m_Machine->RequestAction(KavenorMachineCommon::eActionSelectSlot, requested, 0); },
        [this] { m_Machine->PrepareSlotAction(); }, nullptr);
    if (outcome.requested) m_Machine->FinishSlotAction();
    return outcome.succeeded;
}

// Sends the request and copies the answer while the action is still held. response is filled only
// for eActionResultData; an action that ends with eActionResultDone succeeds and leaves response
// as the caller passed it. Callers must therefore cope with a true result and no answer records,
// as FillFromResponse and HandleReadPSCommand do.
bool PSCommandServer::RequestSetSlotList(const KavenorMachineSlotList& request, KavenorMachineSlotList& response)
{
    if (m_Machine == nullptr) return false;
    std::lock_guard lock(api_mutex);

    const auto copyAnswer = [&](ActionResult result) {
        if (result != kResultData) return;
        if (Verbose(3)) Console("RequestSetSlotList (6) eActionResultData");
        response.slots.clear();
        // Sized by the request, so answer i belongs to request slot i even when the machine holds
        // fewer slots.
        response.slots.resize(request.slots.size());
        // Only slots the machine holds; the others stay empty.
        const std::size_t available = std::min<std::size_t>(request.slots.size(), m_Machine->GetSlotCount());
        for (std::size_t i = 0; i < available; ++i) {
            response.slots[i] = m_Machine->GetConstSlot(static_cast<unsigned int>(i), true);
            response.slots[i].slot_id = 0;
        }
    };
    return RunSlotAction(
               kSlotList, [&] { return m_Machine->RequestAction(KavenorMachineCommon::eActionSlotList, request); },
               nullptr, copyAnswer)
        .succeeded;
}

// ---- Commands --------------------------------------------------------------

bool PSCommandServer::HandleWritePSCommand(Kavenor::PSCommandBase& command)
{
    if (command.GetCommandType() != Kavenor::PSCommandType_e::Write || m_Machine == nullptr) return false;
    // Only this server's answer makes the items valid read-back values.
    command.m_ResponseValid = false;

    const unsigned int active = m_Machine->GetActiveSlot();
    KavenorMachineSlot valueSlot;
    KavenorMachineSlot modeSlot;
    valueSlot.slot_id = active;
    modeSlot.slot_id = active;
    if (Verbose(2))
        Console("HandlePSCommand values and modes field count: " + Text(uint64_t{command.m_Values.size()}) + ", " +
                Text(uint64_t{command.m_Modes.size()}));

    const auto addAll = [this](const std::vector<Kavenor::PSCommandItem>& items, KavenorMachineSlot& slot,
                               const char* list) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Kavenor::PSCommandItem& item = items[i];
            // A key without a slot field (token 0) has nowhere to go on the
            // power source; it is refused like an unknown key.
            if (item.key > kMaxValueKey || !item.valid || m_FieldTable[item.key].token == 0) {
                Console("HandleWritePSCommand (Values) Invalid label : " + Text(uint64_t{item.key}) + " index: " +
                        Text(uint64_t{i}));
                return false;
            }
            const PSFieldEntry& entry = m_FieldTable[item.key];
            // In metric units key 0 with value 254 becomes token 1566, unit 552, value 100 and
            // extra 100, as 254 cm/min is 100 in/min.
            const KavenorMachineSlot::FieldStruct field{entry.token, entry.unit,
                                                        m_WriteConverters[item.key](item.value), entry.extra};
            if (Verbose(3))
                Console(std::string("HandleWritePSCommand (") + list + ") Adding slot field (token, value) " +
                        Text(uint64_t{field.token}) + ", " + Text(uint64_t{field.value}));
            if (!slot.AddField(field)) {
                Console(std::string("HandleWritePSCommand (") + list + ") Slot add not successful!");
                return false;
            }
        }
        return true;
    };
    // Both lists are built before anything is sent, so one bad item refuses the whole write and no
    // part of it reaches the power source.
    if (!addAll(command.m_Values, valueSlot, "Values")) return false;
    if (!addAll(command.m_Modes, modeSlot, "Modes")) return false;

    const bool hasModes = modeSlot.field_count > 0;
    const bool hasValues = valueSlot.field_count > 0;
    // An empty write succeeds without an action. m_ResponseValid is still false, so nothing is put
    // into the image or published for it.
    if (!hasModes && !hasValues) {
        if (Verbose(2)) Console("HandleWritePSCommand - No set slot request sent to PS.");
        return true;
    }

    KavenorMachineSlotList request;
    // Modes first, then values: FillFromResponse reads the answer slots in this order.
    if (hasModes) request.slots.push_back(modeSlot);
    if (hasValues) request.slots.push_back(valueSlot);
    KavenorMachineSlotList response;
    response.slots.resize(request.slots.size());
    if (Verbose(3)) Console("HandleWritePSCommand active memory slot " + Text(uint64_t{active}));

    const int64_t mark = LatencyTraceOn() ? WireSpeedMark(command) : -1;
    LatencyStamp("sent", mark);
    const bool ok = RequestSetSlotList(request, response);
    LatencyStamp("answered", mark);
    if (ok) {
        if (Verbose(2)) Console("HandlePSCommand request set slot list success");
    } else {
        Console("HandlePSCommand request set slot list failed");
        Console("Write Failed: " + command.GetString());
    }
    // Called after a failure too, as it marks items without a matching record invalid. Data may
    // have been copied and the release still have failed, so m_ResponseValid needs both ok and a
    // filled item.
    const bool filled = FillFromResponse(command, response, hasModes, hasValues);
    command.m_ResponseValid = ok && filled;
    return ok;
}

// Matches by position: the write handler adds one field per item without gaps, so record i belongs
// to item i. An item that gets no answer is marked invalid but keeps the value that was requested,
// so readers must check valid before value.
bool PSCommandServer::FillFromResponse(Kavenor::PSCommandBase& command, const KavenorMachineSlotList& response,
                                       bool hasModes, bool hasValues)
{
    bool filled = false;
    // Counts only lists that were sent. With modes and values these are slots 0 and 1; with values
    // alone they are in slot 0.
    std::size_t slotIndex = 0;
    const auto fill = [&](std::vector<Kavenor::PSCommandItem>& items) {
        const KavenorMachineSlot* slot = slotIndex < response.slots.size() ? &response.slots[slotIndex] : nullptr;
        ++slotIndex;
        const std::size_t records = slot ? RecordCount(*slot) : 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            Kavenor::PSCommandItem& item = items[i];
            // The record in the item's position answers it only when it is
            // the item's own field.
            if (i < records && item.key <= kMaxValueKey && slot->fields[i].token == m_FieldTable[item.key].token) {
                item.value = m_ReadConverters[item.key](slot->fields[i].value);
                item.valid = true;
                filled = true;
            } else {
                item.valid = false;
            }
        }
    };
    if (hasModes) fill(command.m_Modes);
    if (hasValues) fill(command.m_Values);
    return filled;
}

bool PSCommandServer::HandleReadPSCommand(Kavenor::PSCommandBase& command)
{
    const auto type = command.GetCommandType();
    if ((type != Kavenor::PSCommandType_e::Read && type != Kavenor::PSCommandType_e::ReadInit) || m_Machine == nullptr)
        return false;
    // Only this server's answer makes the items valid read-back values; the
    // modes list is not read, so none of it is an answer.
    command.m_ResponseValid = false;
    for (Kavenor::PSCommandItem& item : command.m_Modes) item.valid = false;

    const unsigned int active = m_Machine->GetActiveSlot();
    KavenorMachineSlot slot;
    slot.slot_id = active;
    constexpr std::size_t kNoRecord = SIZE_MAX;
    // Record number of each item, needed because keys without a slot field are skipped. Keys 0, 4
    // and 1 give 0, none and 1, as key 4 has token 0.
    std::vector<std::size_t> recordOf(command.m_Values.size(), kNoRecord);
    for (std::size_t i = 0; i < command.m_Values.size(); ++i) {
        Kavenor::PSCommandItem& item = command.m_Values[i];
        // Unlike a write, a read is not refused for such a key; the item is answered as invalid
        // with value 0 and the others go on.
        if (item.key > kMaxValueKey || m_FieldTable[item.key].token == 0) {
            item.valid = false;
            item.value = 0;
            continue;
        }
        const PSFieldEntry& entry = m_FieldTable[item.key];
        if (Verbose(3))
            Console("HandleReadPSCommand (Values) Adding slot field (token, value) " + Text(uint64_t{entry.token}) +
                    " " + Text(uint64_t{entry.placeholder}));
        // Reads use the same slot list action as writes, with unit code 1023 and the table's
        // placeholder in place of the key's unit and a converted value.
        if (!slot.AddField({entry.token, kUnitNone, entry.placeholder, entry.extra})) {
            Console("HandleReadPSCommand - Slot add not successful!");
            return false;
        }
        recordOf[i] = slot.field_count - 1;
    }
    if (slot.field_count == 0) {
        if (Verbose(2)) Console("HandleReadPSCommand No api set slot request sent.");
        return true;
    }

    KavenorMachineSlotList request;
    request.slots.push_back(slot);
    KavenorMachineSlotList response;
    if (Verbose(3)) Console("HandleReadPSCommand active memory slot " + Text(uint64_t{active}));
    const bool ok = RequestSetSlotList(request, response);
    if (!ok) {
        Console("HandleReadPSCommand api slot list request failed! ");
        command.m_ResponseValid = false;
        return false;
    }
    Console("HandleReadPSCommand slot list request success.");

    // The list stays empty when the action ended without data; records is then 0 and the loop
    // marks the requested items invalid.
    const KavenorMachineSlot* answer = response.slots.empty() ? nullptr : &response.slots.front();
    const std::size_t records = answer ? RecordCount(*answer) : 0;
    for (std::size_t i = 0; i < command.m_Values.size(); ++i) {
        if (recordOf[i] == kNoRecord) continue;
        Kavenor::PSCommandItem& item = command.m_Values[i];
        const std::size_t r = recordOf[i];
        if (r < records && answer->fields[r].token == m_FieldTable[item.key].token) {
            item.value = m_ReadConverters[item.key](answer->fields[r].value);
            item.valid = true;
        } else {
            item.valid = false;  // no answer for this field
        }
    }
    // True means the exchange worked, not that each item was answered; that is told by the item's
    // own valid flag.
    command.m_ResponseValid = ok;
    return ok;
}

// m_Programs turns the command into finished slot fields, so no write converter is applied. An
// unknown program is refused before any action. The answer slots are not read, so success means
// that the action finished and was released, and nothing is copied into the image.
bool PSCommandServer::HandlePSProgramCommand(const Kavenor::PSProgramCommand& command)
{
    using Kavenor::ProgramCommand_e;
    if (command.GetCommandType() != Kavenor::PSCommandType_e::SetProgram || m_Machine == nullptr) return false;

    PSPrograms::SlotFields fields{};
    const bool found = m_Programs.PopulateSlotRequest(command, fields);
    if (Verbose(0))
        Console("HandlePSProgramCommand Proc: " + Text(command.Get(ProgramCommand_e::Proc)) +
                " WT: " + Text(command.Get(ProgramCommand_e::WT)) + " WS: " + Text(command.Get(ProgramCommand_e::WS)) +
                " GT: " + Text(command.Get(ProgramCommand_e::GT)));
    if (!found) {
        if (Verbose(2)) Console("HandlePSProgramCommand - program not found!");
        return false;
    }

    const unsigned int active = m_Machine->GetActiveSlot();
    KavenorMachineSlot slot;
    slot.slot_id = active;
    for (const auto& field : fields) {
        if (Verbose(2))
            Console("HandlePSProgramCommand Prog Field Array - Token: " + Text(uint64_t{field.token}) +
                    " Unit: " + Text(uint64_t{field.unit}) + " Value: " + Text(uint64_t{field.value}));
        slot.AddField(field);
    }
    Console("HandlePSProgramCommand - active memory slot " + Text(uint64_t{active}) + ", fieldcount " +
            Text(uint64_t{fields.size()}));

    KavenorMachineSlotList request;
    request.slots.push_back(slot);
    KavenorMachineSlotList response;
    const bool ok = RequestSetSlotList(request, response);
    Console(ok ? "HandlePSProgramCommand request set slot list success"
               : "HandlePSProgramCommand request set slot list failed");
    return ok;
}

// ---- Answer into the image ------------------------------------------------------

void PSCommandServer::HandlePSCommandResponse(const Kavenor::PSCommandBase* command, uint64_t sequenceMark)
{
    using namespace AutomationData;
    if (command == nullptr) {
        ErrorLine(0, kSource, kResponseNullLine, "HandlePSFeedback - data/event argument null for PSFeedback.");
        SystemErrorLine(0);
        return;
    }
    // Relies on Read and ReadInit being numbered below Write. The other types carry no read-back
    // values.
    if (command->m_CommandType > static_cast<uint32_t>(Kavenor::PSCommandType_e::Write) || !command->m_ResponseValid) {
        Console("PSCommandServer::HandlePSCommandResponse Invalid request type received. ");
        return;
    }

    // Sequence values: key 5..26 is element key - 5.
    VectorContainer<uint16_t> sequenceIndices;
    VectorContainer<uint16_t> sequenceValues;
    for (const auto* list : {&command->m_Values, &command->m_Modes}) {
        for (const Kavenor::PSCommandItem& item : *list) {
            if (!item.valid || item.key < kFirstSequenceKey || item.key > kLastSequenceKey || item.value < 0) continue;
            // Index and value are pushed together, so both vectors keep the same length and order.
            // RunInWFS, key 8, goes to element 3, and key 26 to element 21.
            sequenceIndices.Vector().push_back(static_cast<uint16_t>(item.key - kFirstSequenceKey));
            sequenceValues.Vector().push_back(ImageValue(item.value));
        }
    }
    if (sequenceIndices.Size() > 0) {
        SequenceFbValues.Set(sequenceIndices, sequenceValues);
        if (command->GetCommandType() == Kavenor::PSCommandType_e::ReadInit) {
            // The robot's own block starts from the power source's values;
            // loading it is not a robot change, and an element the robot
            // wrote since the request keeps the robot's value.
            SequenceCommandValues.LoadUnmarked(sequenceIndices.Vector(), sequenceValues.Vector(), sequenceMark);
            if (Verbose(2)) Console("PSCommandServer - PSCommandType_e::ReadInit");
        }
    }

    // Weld presets: key 0..3 is WeldFbValues element key + 6.
    VectorContainer<uint16_t> weldIndices;
    VectorContainer<uint16_t> weldValues;
    // Only m_Values is searched here. Voltage, key 1, goes to element 7.
    for (const Kavenor::PSCommandItem& item : command->m_Values) {
        if (!item.valid || item.key > kLastWeldKey || item.value < 0) continue;
        weldIndices.Vector().push_back(static_cast<uint16_t>(item.key + kWeldFbPresetOffset));
        weldValues.Vector().push_back(ImageValue(item.value));
    }
    if (weldIndices.Size() > 0) WeldFbValues.Set(weldIndices, weldValues);

    for (const auto* list : {&command->m_Values, &command->m_Modes}) {
        for (const Kavenor::PSCommandItem& item : *list) {
            if (!item.valid) continue;
            // Units and Market convert as Plain, so the item holds the raw field word and is
            // compared with kFieldOn; any other word means English units here, or 0 for Market.
            if (item.key == static_cast<uint32_t>(Kavenor::PSValues_e::Units)) {
                // Only the power source's answer decides the units.
                const bool metric = item.value == kFieldOn;
                ATLConfigFbValues.Set(ATLConfigFbValues_e::Units, metric ? 1 : 0);
                // Converters read this flag when called, and this command's items were converted
                // before this point, so a change of units takes effect from the next command on.
                gMetricUnits = metric;
                Console("PSCommandServer Metric Units ADT: - " + Text(item.value));
            } else if (item.key == static_cast<uint32_t>(Kavenor::PSValues_e::Market)) {
                ATLConfigFbValues.Set(ATLConfigFbValues_e::Market, item.value == kFieldOn ? 1 : 0);
                Console("PSCommandServer CE Market ADT - " + Text(item.value));
            }
        }
    }

    if (ATLConfigFbValues.IsChanged()) {
        const uint16_t units = ATLConfigFbValues.Get(ATLConfigFbValues_e::Units);
        const uint16_t market = ATLConfigFbValues.Get(ATLConfigFbValues_e::Market);
        if (Verbose(2)) {
            Console("PSCommandServer Units Data - " + Text(uint64_t{units}) +
                    " gMetricUnits: " + Text(gMetricUnits.load()));
            Console("PSCommandServer Market Data - " + Text(uint64_t{market}));
        }
        ATLConfigFbValues.ClearChanged();
    }

    if (Verbose(3)) Console("PSCommandServer HandlePSCommandResponse rcvd:" + command->GetString());
    DumpImage();
}

// Prints the image after an answer, as far as the verbosity asks for it. Each block is fetched by
// its own Get, so a block can change between two lines; the output is not one snapshot of the
// whole image.
void PSCommandServer::DumpImage() const
{
    using namespace AutomationData;
    if (Verbose(2)) {
        Console("AutomationData Sequence Commands:" +
                Labelled(SequenceCommandValues, SequenceCommandValues_e::kElements));
        Console("HandlePSCommandResponse::AutomationData Weld Outputs :" +
                Labelled(WeldFbValues, WeldFbValues_e::kElements) +
                Labelled(WeldOutputFlags, WeldOutputFlags_e::kElements, false) +
                ", ActiveMemory: " + std::to_string(ActiveMemory.load()));
    }
    if (Verbose(1))
        Console("HandlePSCommandResponse::AutomationData Sequence Outputs:" +
                Labelled(SequenceFbValues, SequenceFbValues_e::kElements));
}

}  // namespace KavenorApi
