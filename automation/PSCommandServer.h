#pragma once
// The power-source command server: the one place where power-source
// commands are carried out on the machine API.
//
// A worker thread takes commands from the queue (first pass 5 s after
// construction; then at most one pass every 6 ms while there is work, and a
// wait for the next push, looking at the power source every 100 ms, while
// there is none), carries each command out through the
// machine interface (memory-slot selection, slot-list write or read, program
// selection), applies the answer to the automation data image and publishes
// the answered command on "powersource_command_response" when asked to.
// Each time the power source becomes ready it reads the unit and market
// configuration and rebuilds the program library. Until a unit read has been
// answered the read is tried again, and a command that carries a wire speed
// or length waits (with the commands behind it), so none is converted in
// guessed units. An API that stays busy for about 5 s is released by force.
//
// Threads: the worker is the only caller of the slot actions and the only
// consumer of the queue; api_mutex also serialises the two multi-step
// actions against each other. The worker is detached; the destructor asks it
// to stop and waits until it has left its loop, so the object may be
// destroyed at any time.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "automation/MachineInterface.h"
#include "automation/PSCommandConverters.h"
#include "automation/PSPrograms.h"
#include "containers/AutomationData.h"
#include "containers/QueueProtected.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"

namespace KavenorApi {

// A command as queued: the command, and the robot sequence block's write
// mark when it was asked for, so that its read-back does not undo what the
// robot wrote after the request.
struct QueuedCommand {
    Kavenor::PSCommandBase command;
    uint64_t sequenceMark = AutomationData::SequenceCommandValuesBlock::kLatest;
};
using PSCommandQueue = IQueueProtected<QueuedCommand>;

// The wire speed a weld-value write carries (-1: none): the mark of its
// latency stamps (util/LatencyTrace.h).
int64_t WireSpeedMark(const Kavenor::PSCommandBase& command);

// How the server waits; production uses the defaults.
struct PSCommandServerOptions {
    // Event-bus socket of the server's own client; "" = the resolved
    // built-in "/var/kavenor.unix".
    std::string busSocketPath;
    // Every wait of the server (start delay, cycle, polling, the wait for
    // work) goes through this call, and the server's time then passes only
    // in these waits; empty = the real clock, waits cut short when the
    // server stops and the wait for work when a command is pushed.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Directories of the program-library files; "" = the built-in ones.
    std::string programLibraryDirectory;
    std::string programWebDirectory;
    // false: no worker thread; the handlers are called directly (tests).
    bool startWorker = true;
};

class PSCommandServer {
public:
    static constexpr const char* kResponseChannel = "powersource_command_response";

    // Timing of the worker and of the slot actions.
    static constexpr std::chrono::milliseconds kStartDelay{5000};
    // The least time from one pass, and so one command, to the next.
    static constexpr std::chrono::milliseconds kCycle{6};
    // With nothing to do, how often the power source's state is looked at.
    static constexpr std::chrono::milliseconds kIdlePoll{100};
    static constexpr std::chrono::milliseconds kReadySettle{100};
    static constexpr std::chrono::milliseconds kPollInterval{3};
    static constexpr std::chrono::milliseconds kReleasePause{100};
    // 833 passes of at least 6 ms: about 5 s.
    static constexpr uint32_t kBusyPassLimit = 833;
    // A unit read that failed is tried again after 50 free passes (about 300 ms).
    static constexpr uint32_t kUnitsRetryPasses = 50;
    // Queries of a memory selection (about 1 s) and of a slot list (about 150 ms).
    static constexpr uint32_t kMemoryPollLimit = 334;
    static constexpr uint32_t kSlotListPollLimit = 51;

    static constexpr uint32_t kMinMemoryNumber = 1;
    static constexpr uint32_t kMaxMemoryNumber = 8;
    static constexpr uint16_t kProgramLibraryCapacity = 300;

    // machine is not owned and must outlive the server; the queue is owned
    // by the caller. Starts the worker thread.
    PSCommandServer(IMachineInterface* machine, std::weak_ptr<PSCommandQueue> queue);
    PSCommandServer(IMachineInterface* machine, std::weak_ptr<PSCommandQueue> queue, PSCommandServerOptions options);
    ~PSCommandServer();
    PSCommandServer(const PSCommandServer&) = delete;
    PSCommandServer& operator=(const PSCommandServer&) = delete;

    // The worker loop.
    void Run();

    // The handlers run on the worker thread (or, with startWorker false, on
    // the caller's); they are not meant to be called beside a running worker.
    //
    // Carries a command out by its type; false when it failed or is not one
    // the server handles. sequenceMark: as in QueuedCommand.
    bool HandlePSCommand(Kavenor::PSCommandBase& command,
                         uint64_t sequenceMark = AutomationData::SequenceCommandValuesBlock::kLatest);
    // Makes memory slot memoryNumber (1..8) the active one.
    bool HandleMemoryChange(int32_t memoryNumber);
    // Runs one slot-list action; a read answer lands in response.
    bool RequestSetSlotList(const KavenorMachineSlotList& request, KavenorMachineSlotList& response);
    bool HandleWritePSCommand(Kavenor::PSCommandBase& command);
    bool HandleReadPSCommand(Kavenor::PSCommandBase& command);
    bool HandlePSProgramCommand(const Kavenor::PSProgramCommand& command);
    // Applies an answered read or write to the data image. A ReadInit
    // answer loads the robot's sequence block too, except the elements the
    // robot wrote after sequenceMark or has not had sent yet.
    void HandlePSCommandResponse(const Kavenor::PSCommandBase* command,
                                 uint64_t sequenceMark = AutomationData::SequenceCommandValuesBlock::kLatest);

    // The program library. From other threads only its code lookups
    // (GetWireTypeIndex, GetWireSizeIndex, GetGasTypeIndex, GetProcessIndex).
    const PSPrograms& Programs() const { return m_Programs; }
    // False once the worker has left its loop (or was never started).
    bool IsWorkerRunning() const;

    // What one kind of slot action logs at each step, and how long it waits.
    struct SlotActionSteps;

private:
    // Stop request and end of the worker; shared with the detached thread
    // so that it outlives whichever of the two finishes last.
    struct WorkerControl {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopRequested = false;
        bool done = true;
        bool pushed = false;  // a command was pushed since the last wait for work
    };
    using Clock = std::chrono::steady_clock;

    void Sleep(std::chrono::milliseconds duration);
    void SleepUntil(Clock::time_point until);
    // Until a command is pushed, the server stops or timeout passes.
    void WaitForWork(std::chrono::milliseconds timeout);
    Clock::time_point Now() const;
    bool StopRequested();
    void InitialiseOnReady(bool ready);
    // Reads the unit and market configuration into the image.
    void ReadConfiguration();
    // Carries out the waiting command or the next one of the queue; one
    // that needs the units while they are unknown is left waiting. False
    // when there was none.
    bool CarryOutNextCommand(std::optional<QueuedCommand>& waiting);
    void RecoverBusyApi(IMachineInterface::ActionResultEnum result, unsigned int code, unsigned int value,
                        uint32_t& busyCount);
    // Fills the command's items from the answered slots; true when at least one was filled.
    bool FillFromResponse(Kavenor::PSCommandBase& command, const KavenorMachineSlotList& response,
                          bool hasModes, bool hasValues);
    // How a slot action went.
    struct SlotActionOutcome {
        bool requested = false;  // the API was free and took the request
        bool succeeded = false;  // the action finished without failing and was released
    };
    // The one way an action is carried out on the machine API: wait until
    // the API is free, request the action, poll it until it has finished,
    // release it. onRequested runs once the request is taken, onFinished
    // with the action's last answer before the release.
    SlotActionOutcome RunSlotAction(const SlotActionSteps& steps, const std::function<unsigned int()>& request,
                                    const std::function<void()>& onRequested,
                                    const std::function<void(IMachineInterface::ActionResultEnum)>& onFinished);
    bool Publish(const Kavenor::PSCommandBase& command);
    void DumpImage() const;

    // Members in this order.
    std::mutex api_mutex;
    std::atomic<bool> initialised{false};
    IMachineInterface* m_Machine;
    std::weak_ptr<PSCommandQueue> m_Queue;
    std::array<PSFieldEntry, kFieldTableSize> m_FieldTable{};
    std::array<PSWriteConverter, kFieldTableSize> m_WriteConverters;
    std::array<PSReadConverter, kFieldTableSize> m_ReadConverters;
    std::thread m_MachineServerThread;
    PSPrograms m_Programs;
    std::unique_ptr<Kavenor::EventClient> m_Client;

    PSCommandServerOptions m_Options;
    std::shared_ptr<WorkerControl> m_Worker;
    // The time slept through m_Options.sleep: the server's clock when set.
    Clock::duration m_Slept{};
};

}  // namespace KavenorApi
