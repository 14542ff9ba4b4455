/*
 * Keeps the carrier link flag; storing it under the mutex before notifying means a waiter between
 * its check and its sleep cannot miss the change.
 */
#include "boardlink/CarrierLinkStatus.h"

std::atomic<bool> CarrierLinkActive{false};
std::mutex CarrierLinkMutex;
std::condition_variable CarrierLinkCondition;

bool IsCarrierLinkActive() { return CarrierLinkActive.load(); }

void SetCarrierLinkActive(bool active)
{
    {
        std::lock_guard<std::mutex> lock(CarrierLinkMutex);
        CarrierLinkActive.store(active);
    }
    CarrierLinkCondition.notify_all();
}
