#pragma once
// A wake-up many threads signal and one thread waits on. A signal given
// while nobody waits is kept until the next wait takes it, so a producer
// that signals just before the consumer starts to wait is never lost; any
// number of signals before one wait wake it once.
//
// Signal stores a flag under a short lock, so what a producer wrote before
// signalling is visible to the consumer after its wait returned true.

#include <chrono>
#include <condition_variable>
#include <mutex>

class WakeUp {
public:
    using Clock = std::chrono::steady_clock;

    // Any thread, any number of times.
    void Signal();

    // Blocks until a signal (true, the signal taken) or until the deadline
    // (false). A deadline already passed still takes a signal given before.
    bool WaitUntil(Clock::time_point deadline);
    bool WaitFor(Clock::duration timeout) { return WaitUntil(Clock::now() + timeout); }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Signalled;
    bool m_Pending = false;  // guarded by m_Mutex
};

// The main loop's wake-up: every producer of main-loop work signals it (the
// machine object, the shim's bus handlers and actuator requests, the
// process-level handlers).
extern WakeUp g_MainLoopWakeUp;
