#include "util/WakeUp.h"

WakeUp g_MainLoopWakeUp;

void WakeUp::Signal()
{
    std::lock_guard lock(m_Mutex);
    if (m_Pending) return;  // already woken: nobody to notify again
    m_Pending = true;
    // Under the lock: a waiter that returns may end the object's life.
    m_Signalled.notify_one();
}

bool WakeUp::WaitUntil(Clock::time_point deadline)
{
    std::unique_lock lock(m_Mutex);
    const bool signalled = m_Signalled.wait_until(lock, deadline, [this] { return m_Pending; });
    m_Pending = false;
    return signalled;
}
