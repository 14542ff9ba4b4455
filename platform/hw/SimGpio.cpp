/*
 * Simulates the GPIO lines as one process-wide Chip holding a fixed array of lines, each with its
 * own output level, input level and injected faults. A request makes a handle the holder of its
 * line, and later calls are checked against that holder. Starting a wait gives the line a Waiter
 * and a thread running InterruptLoop; SetInput counts matching edges into the Waiter, and the loop
 * runs one callback for each. One mutex guards every line, but callbacks, joins and the observer
 * run with it released, since the code they run or wait for may need it.
 */
#include "platform/hw/SimGpio.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace SimGpio {

namespace {

using Hw::GpioLevel;
using Hw::GpioMode;
using Hw::kGpioFailure;
using Hw::kGpioOk;

bool IsOutput(GpioMode mode) { return mode == GpioMode::OutputLow || mode == GpioMode::OutputHigh; }

bool IsInterrupt(GpioMode mode)
{
    return mode == GpioMode::InterruptRisingEdge || mode == GpioMode::InterruptFallingEdge ||
           mode == GpioMode::InterruptBothEdges;
}

bool IsKnownMode(GpioMode mode) { return mode == GpioMode::Input || IsOutput(mode) || IsInterrupt(mode); }

bool EdgeMatches(GpioMode mode, bool rising)
{
    switch (mode) {
    case GpioMode::InterruptBothEdges: return true;
    case GpioMode::InterruptRisingEdge: return rising;
    case GpioMode::InterruptFallingEdge: return !rising;
    default: return false;
    }
}

// One started interrupt wait. A new wait on the same line gets a new one, so
// a thread that is being stopped never sees the state of its successor.
struct Waiter {
    Hw::GpioInterruptCallback callback = nullptr;
    void* argument = nullptr;
    // Compared with the calling thread so that a callback cannot stop or free its own line, which
    // would make the thread join itself.
    std::thread::id threadId;
    // A count rather than a flag, so edges arriving during a slow callback are not merged: on a
    // both-edges line that was low, going high, low and high again leads to three further calls.
    uint64_t pending = 0;  // edges whose callback has not run yet
    bool inCallback = false;
    bool stop = false;
    std::condition_variable changed;  // pending, inCallback or stop changed
};

struct Line {
    const Hw::GpioLine* holder = nullptr;  // the handle that holds the line
    GpioMode mode = GpioMode::Input;
    // Survives a free, and changes only through an output request, SetValue or Reset.
    bool outputHigh = false;
    bool inputHigh = false;
    std::array<bool, kFaultCount> faults{};
    // Callbacks completed on this line across all waits, until Reset clears it.
    uint64_t calls = 0;
    std::shared_ptr<Waiter> waiter;  // set while an interrupt thread runs
    std::thread thread;
};

class Chip {
public:
    Hw::GpioLine* Request(unsigned int number, GpioMode mode, Hw::GpioRequestMode requestMode)
    {
        if (number >= kLineCount || !IsKnownMode(mode)) return nullptr;
        if (requestMode != Hw::GpioRequestMode::Shared && requestMode != Hw::GpioRequestMode::Exclusive)
            return nullptr;
        Hw::GpioLine* handle = nullptr;
        {
            std::lock_guard lock(m_Mutex);
            Line& line = m_Lines[number];
            if (line.holder || line.faults[Index(Fault::Request)]) return nullptr;
            handle = &m_Handles.emplace_back(Hw::GpioLine{number, mode});
            line.holder = handle;
            line.mode = mode;
            if (mode == GpioMode::OutputLow) line.outputHigh = false;
            if (mode == GpioMode::OutputHigh) line.outputHigh = true;
        }
        Notify();
        return handle;
    }

    int StartWait(Hw::GpioLine* handle, Hw::GpioInterruptCallback callback, void* argument)
    {
        {
            std::lock_guard lock(m_Mutex);
            Line* line = HeldLine(handle);
            if (!line || !callback || !IsInterrupt(line->mode) || line->waiter ||
                line->faults[Index(Fault::StartInterrupt)]) {
                return kGpioFailure;
            }
            // Edges before this point are not delivered, as no Waiter existed to count them; a
            // line that is already high does not trigger a call.
            auto waiter = std::make_shared<Waiter>();
            waiter->callback = callback;
            waiter->argument = argument;
            // Counted before the thread exists, because the thread lowers the count itself when it
            // ends; a failed start has to take it back here.
            ++m_RunningThreads;
            try {
                // The thread waits for the lock held here before it reads the waiter.
                line->thread = std::thread(&Chip::InterruptLoop, this, line, waiter);
            } catch (const std::system_error&) {
                --m_RunningThreads;
                return kGpioFailure;
            }
            // Set while the lock is held, so it is in place before the first callback can ask to
            // stop the line.
            waiter->threadId = line->thread.get_id();
            line->waiter = std::move(waiter);
        }
        Notify();
        return kGpioOk;
    }

    int StopWait(Hw::GpioLine* handle)
    {
        // Declared outside the locked block because the join has to come after the unlock: the
        // interrupt thread needs the lock to finish.
        std::thread thread;
        {
            std::lock_guard lock(m_Mutex);
            Line* line = HeldLine(handle);
            if (!line || !line->waiter || line->faults[Index(Fault::StopInterrupt)] || OnOwnThread(*line))
                return kGpioFailure;
            thread = StopLocked(*line);
        }
        thread.join();
        Notify();
        return kGpioOk;
    }

    int SetValue(Hw::GpioLine* handle, GpioLevel value)
    {
        if (value != GpioLevel::Low && value != GpioLevel::High) return kGpioFailure;
        {
            std::lock_guard lock(m_Mutex);
            Line* line = HeldLine(handle);
            // The fault is tested before the level comparison, so it fails even a call that would
            // change nothing.
            if (!line || !IsOutput(line->mode) || line->faults[Index(Fault::SetValue)]) return kGpioFailure;
            // The automation thread drives the same level every cycle; only a change is news.
            const bool high = value == GpioLevel::High;
            if (line->outputHigh == high) return kGpioOk;
            line->outputHigh = high;
        }
        Notify();
        return kGpioOk;
    }

    GpioLevel GetValue(Hw::GpioLine* handle)
    {
        std::lock_guard lock(m_Mutex);
        const Line* line = HeldLine(handle);
        if (!line) return GpioLevel::Error;
        const bool high = IsOutput(line->mode) ? line->outputHigh : line->inputHigh;
        return high ? GpioLevel::High : GpioLevel::Low;
    }

    int Free(Hw::GpioLine* handle)
    {
        std::thread thread;
        {
            std::lock_guard lock(m_Mutex);
            Line* line = HeldLine(handle);
            if (!line || line->faults[Index(Fault::Free)] || OnOwnThread(*line)) return kGpioFailure;
            if (line->waiter) thread = StopLocked(*line);
            // Released before the join, so a callback still in progress already finds its handle
            // refused.
            line->holder = nullptr;
        }
        if (thread.joinable()) thread.join();
        Notify();
        return kGpioOk;
    }

    bool SetInput(unsigned int number, bool high)
    {
        if (number >= kLineCount) return false;
        {
            std::lock_guard lock(m_Mutex);
            Line& line = m_Lines[number];
            // Repeating the level is not an edge, so it neither counts an interrupt nor notifies.
            if (line.inputHigh == high) return true;
            // Stored whether or not the line is held, so a later input request reads it.
            line.inputHigh = high;
            if (line.waiter && EdgeMatches(line.mode, high)) {
                ++line.waiter->pending;
                line.waiter->changed.notify_all();
            }
        }
        Notify();
        return true;
    }

    bool SetFault(unsigned int number, Fault fault, bool on)
    {
        if (number >= kLineCount || Index(fault) >= kFaultCount) return false;
        {
            std::lock_guard lock(m_Mutex);
            bool& flag = m_Lines[number].faults[Index(fault)];
            if (flag == on) return true;
            flag = on;
        }
        Notify();
        return true;
    }

    // True means nothing is left to wait for: the line is idle, has no interrupt thread, was
    // stopped or does not exist. False means the timeout passed. Called from the line's own
    // callback it runs to the timeout unless the wait is stopped, because inCallback stays set.
    bool WaitForInterrupts(unsigned int number, std::chrono::milliseconds timeout)
    {
        if (number >= kLineCount) return true;
        std::unique_lock lock(m_Mutex);
        // The copy keeps the Waiter alive through the wait even if the line is stopped and drops
        // its own pointer.
        const std::shared_ptr<Waiter> waiter = m_Lines[number].waiter;
        if (!waiter) return true;
        return waiter->changed.wait_for(lock, timeout, [&] {
            return waiter->stop || (waiter->pending == 0 && !waiter->inCallback);
        });
    }

    LineState GetLine(unsigned int number)
    {
        LineState state;
        state.line = number;
        if (number >= kLineCount) return state;
        std::lock_guard lock(m_Mutex);
        return SnapshotLocked(number);
    }

    std::vector<LineState> FaultyLines()
    {
        std::vector<LineState> out;
        std::lock_guard lock(m_Mutex);
        for (unsigned int number = 0; number < kLineCount; ++number) {
            for (bool on : m_Lines[number].faults) {
                if (on) {
                    out.push_back(SnapshotLocked(number));
                    // One entry per line, however many faults it has; the snapshot lists them all.
                    break;
                }
            }
        }
        return out;
    }

    std::size_t RunningThreads() const { return m_RunningThreads.load(); }

    void SetObserver(std::function<void()> observer)
    {
        auto shared = observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
        std::lock_guard lock(m_ObserverMutex);
        m_Observer = std::move(shared);
    }

    // Works in two passes: every thread is asked to stop under the lock and joined without it,
    // then the lines are cleared. Clearing first would let a callback still finishing leave a call
    // count behind. Call it from outside interrupt callbacks, as it joins their threads.
    void Reset()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_Mutex);
            for (Line& line : m_Lines)
                if (line.waiter) threads.push_back(StopLocked(line));
        }
        for (std::thread& thread : threads) thread.join();
        std::lock_guard lock(m_Mutex);
        for (Line& line : m_Lines) {
            line.holder = nullptr;
            line.mode = GpioMode::Input;
            line.outputHigh = false;
            line.inputHigh = false;
            line.faults.fill(false);
            line.calls = 0;
        }
    }

private:
    static std::size_t Index(Fault fault) { return static_cast<std::size_t>(fault); }

    // The line a valid handle holds; null for null, foreign or freed handles.
    // Handles are never deleted, so reading a freed one is safe.
    Line* HeldLine(const Hw::GpioLine* handle)
    {
        if (!handle || handle->kernelNumber >= kLineCount) return nullptr;
        Line& line = m_Lines[handle->kernelNumber];
        // Comparing with the holder rejects a freed handle even when the line has since been given
        // to someone else.
        return line.holder == handle ? &line : nullptr;
    }

    static bool OnOwnThread(const Line& line)
    {
        return line.waiter && line.waiter->threadId == std::this_thread::get_id();
    }

    // Asks the line's interrupt thread to end; the caller joins the result
    // after releasing the lock (a callback in progress may need the lock).
    static std::thread StopLocked(Line& line)
    {
        line.waiter->stop = true;
        line.waiter->changed.notify_all();
        // Only the line's pointer goes; the loop has its own copy, so the Waiter lasts until the
        // thread ends. With the pointer gone, further edges are no longer counted.
        line.waiter.reset();
        return std::move(line.thread);
    }

    LineState SnapshotLocked(unsigned int number) const
    {
        const Line& line = m_Lines[number];
        LineState state;
        state.line = number;
        state.held = line.holder != nullptr;
        state.mode = line.mode;
        state.outputHigh = line.outputHigh;
        state.inputHigh = line.inputHigh;
        state.interruptWaiting = line.waiter != nullptr;
        state.interruptCalls = line.calls;
        for (std::size_t i = 0; i < kFaultCount; ++i)
            if (line.faults[i]) state.faults.push_back(static_cast<Fault>(i));
        return state;
    }

    void InterruptLoop(Line* line, std::shared_ptr<Waiter> waiter)
    {
        {
            std::unique_lock lock(m_Mutex);
            for (;;) {
                // The condition is tested before sleeping, so an edge counted before the thread
                // got here is not missed.
                waiter->changed.wait(lock, [&] { return waiter->stop || waiter->pending > 0; });
                // Stop wins over pending edges: those not yet delivered are dropped.
                if (waiter->stop) break;
                --waiter->pending;
                // Set under the same lock as the decrement, so WaitForInterrupts cannot take the
                // line for idle before the callback has run.
                waiter->inCallback = true;
                // Released so that the callback can read or drive lines, which takes the same
                // mutex.
                lock.unlock();
                waiter->callback(waiter->argument);
                lock.lock();
                waiter->inCallback = false;
                ++line->calls;
                waiter->changed.notify_all();
            }
            waiter->pending = 0;
            waiter->changed.notify_all();
        }
        // The last step of the thread, so once a stop has joined it the count no longer includes
        // it.
        --m_RunningThreads;
    }

    void Notify()
    {
        std::shared_ptr<const std::function<void()>> observer;
        {
            std::lock_guard lock(m_ObserverMutex);
            observer = m_Observer;
        }
        // Runs on the thread that made the change, with neither mutex held, so the observer can
        // query lines or replace itself.
        if (observer) (*observer)();
    }

    std::mutex m_Mutex;  // every line and the handle list
    std::array<Line, kLineCount> m_Lines;
    std::deque<Hw::GpioLine> m_Handles;  // every handle given out, never shrunk
    std::atomic<std::size_t> m_RunningThreads{0};

    std::mutex m_ObserverMutex;
    std::shared_ptr<const std::function<void()>> m_Observer;
};

// Never destroyed: detached threads may still use the lines while the
// process exits, and interrupt threads end with it.
Chip& TheChip()
{
    static Chip* const chip = new Chip;
    return *chip;
}

}  // namespace

const char* FaultName(Fault fault)
{
    switch (fault) {
    case Fault::Request: return "request";
    case Fault::SetValue: return "setValue";
    case Fault::StartInterrupt: return "startInterrupt";
    case Fault::StopInterrupt: return "stopInterrupt";
    case Fault::Free: return "free";
    }
    return "?";
}

LineState GetLine(unsigned int line) { return TheChip().GetLine(line); }
std::vector<LineState> FaultyLines() { return TheChip().FaultyLines(); }
bool SetInput(unsigned int line, bool high) { return TheChip().SetInput(line, high); }
bool SetFault(unsigned int line, Fault fault, bool on) { return TheChip().SetFault(line, fault, on); }
bool WaitForInterrupts(unsigned int line, std::chrono::milliseconds timeout)
{
    return TheChip().WaitForInterrupts(line, timeout);
}
std::size_t RunningInterruptThreads() { return TheChip().RunningThreads(); }
void SetObserver(std::function<void()> observer) { TheChip().SetObserver(std::move(observer)); }
void Reset() { TheChip().Reset(); }

Hw::GpioLine* Request(unsigned int kernelNumber, Hw::GpioMode mode, Hw::GpioRequestMode requestMode)
{
    return TheChip().Request(kernelNumber, mode, requestMode);
}
int StartWaitInterrupt(Hw::GpioLine* line, Hw::GpioInterruptCallback callback, void* argument)
{
    return TheChip().StartWait(line, callback, argument);
}
int StopWaitInterrupt(Hw::GpioLine* line) { return TheChip().StopWait(line); }
int SetValue(Hw::GpioLine* line, Hw::GpioLevel value) { return TheChip().SetValue(line, value); }
Hw::GpioLevel GetValue(Hw::GpioLine* line) { return TheChip().GetValue(line); }
int Free(Hw::GpioLine* line) { return TheChip().Free(line); }

}  // namespace SimGpio
