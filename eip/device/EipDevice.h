#pragma once
// The adapter's device layer: what this device configures in the adapter
// stack (identity, assemblies, connection points, the EDS file) and what it
// supplies to it (sockets on the interface, the settings file, the clock,
// reset and fatal-error handling). Everything here runs on the EtherNet/IP
// thread; nothing is thread-safe.
//
// The operations the EtherNet/IP application calls:
//   EipStackInit()              clear the assemblies, load the settings file,
//                               open the sockets, print the address line
//                               (or say that it waits for an address)
//   EipStackProcess(elapsedMs)  one service pass (pending reset, the
//                               interface's address, timers, one poll of
//                               every socket)
//   EipStackUntilNextDeadline() stack time until the next timer of the
//                               device (Device::UntilNextDeadline)
//   EipStackWait(timeout)       blocks until a socket is readable or the
//                               time-out passed (Device::Wait)
//   EipStackOnBeforeSend(fill)  fill(instance) runs just before a produced
//                               assembly is read (a T->O datagram or a Get)
//   IsAssemblyRunning(instance) a run-mode I/O connection consumes it
//   OwnerConnection(instance)   the exclusive-owner connection consuming it,
//                               its parameters and traffic
//   GetAssemblyBuffer(instance, size)  the assembly's data; size in/out

#include <chrono>
#include <cstdint>
#include <optional>

#include "eip/stack/EipStack.h"

void EipStackInit();
void EipStackProcess(uint32_t elapsedMs);
std::chrono::milliseconds EipStackUntilNextDeadline();
bool EipStackWait(std::chrono::nanoseconds timeout);
void EipStackOnBeforeSend(void (*fill)(uint32_t instance));
bool IsAssemblyRunning(uint32_t instance);
std::optional<Eip::IoConnectionStatus> OwnerConnection(uint32_t instance);
// A requested size of 0 or above the assembly's size is corrected to the
// assembly's size; an unknown instance gives nullptr and size 0.
uint8_t* GetAssemblyBuffer(uint32_t instance, uint32_t& size);
