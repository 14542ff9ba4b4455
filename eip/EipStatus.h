#pragma once
// What the rest of the daemon asks of the EtherNet/IP application: whether
// a scanner holds a run-mode I/O connection, and whether output data arrived
// recently. The EtherNet/IP thread sets both; until it runs they read false.
//
//   EipThreadEnabled    the EtherNet/IP thread runs while it (and g_Running)
//                       is true; cleared for good by StopEipThread
//   EipClientConnected  stored by the EtherNet/IP thread on every pass;
//                       false once the thread has ended
//   EipCommActivity     re-armed to kEipCommActivityTicks by every handled
//                       output assembly, counted down once per monitor tick;
//                       0 once the thread has ended

#include <atomic>

extern std::atomic<bool> EipThreadEnabled;
extern std::atomic<bool> EipClientConnected;
extern std::atomic<int> EipCommActivity;
inline constexpr int kEipCommActivityTicks = 200;

// Ends the EtherNet/IP thread at its next pass (a Modbus client took over).
void StopEipThread();
bool IsEipClientConnected();
void SetEipCommActivity();
bool IsEipCommActive();
// Subtracts 1 while the countdown is above 0.
void DecrementEipCommActivity();
