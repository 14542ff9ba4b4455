#pragma once
// Carrier link status: true while the carrier board answered within the
// last 5000 ms. The carrier serial link thread is its only writer; until it
// runs the link reads down. Changes are made under CarrierLinkMutex and
// announced on CarrierLinkCondition so the SPI link thread can wait for the
// link to come up; readers that only look take IsCarrierLinkActive().

#include <atomic>
#include <condition_variable>
#include <mutex>

extern std::atomic<bool> CarrierLinkActive;
extern std::mutex CarrierLinkMutex;
extern std::condition_variable CarrierLinkCondition;

bool IsCarrierLinkActive();

// Stores the status under CarrierLinkMutex and wakes every waiter.
void SetCarrierLinkActive(bool active);
