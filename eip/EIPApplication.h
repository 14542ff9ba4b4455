#pragma once
// The EtherNet/IP application: the EtherNet/IP thread and the three
// application assemblies it exchanges with a scanner through the device
// layer. The assemblies' word layout, bit tables and p-code lists are in
// eip/EipAssemblyLayout.h.
//
// Everything here runs on the EtherNet/IP thread only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "eip/EipAssemblyLayout.h"
#include "eip/stack/EipStack.h"

// Whole milliseconds between successive time points. The part of a
// millisecond left over is carried to the next call, so the sum of the
// results follows the time that passed.
class EipTickCounter {
public:
    using Clock = std::chrono::steady_clock;

    // 0 on the first call (it only sets the reference).
    uint32_t Advance(Clock::time_point now);
    // The time point the milliseconds counted so far have reached.
    Clock::time_point Reached() const { return m_Reference; }

private:
    bool m_Started = false;
    Clock::time_point m_Reference{};  // now minus the carried remainder
};

// Whole milliseconds on the monotonic clock since the previous call; the
// caller discards the first result.
uint32_t GetEipTicks();
// The time point GetEipTicks's count has reached: the stack's clock is there.
EipTickCounter::Clock::time_point EipTicksReached();

// The device-layer operations the cycles use; the thread passes the real ones.
struct EipCycleOps {
    void (*process)(uint32_t elapsedMs);
    bool (*isAssemblyRunning)(uint32_t instance);
    // The exclusive-owner connection consuming the instance, nullopt without one.
    std::optional<Eip::IoConnectionStatus> (*ownerConnection)(uint32_t instance);
    uint8_t* (*getAssemblyBuffer)(uint32_t instance, uint32_t& size);
    // Blocks until the device has work (a socket to read, a timer due) or
    // it is time to look at the stop flags again.
    void (*wait)();
};

class EIPApplication {
public:
    using CommandWords = std::array<uint16_t, EipAssembly::kCommandWords>;

    // Thread entry (null argument, null result): 5 s wait, stack start, then
    // a cycle whenever the device has work and at least every 100 ms, until
    // g_Running or EipThreadEnabled clears (seen within those 100 ms).
    static void* ThreadRun(void*);

    // Applies the configured robot model (g_RobotModel).
    static void Init();
    // Model 0: ArcLength = voltage word / 5; model 1: voltage word x 2;
    // any other model keeps the divisor and writes an error line.
    static void ApplyRobotModel(unsigned model);

    // The thread's loop after the stack has started: the robot model on the
    // first pass, then a wait and a cycle, until g_Running or
    // EipThreadEnabled clears; then RobotLink::EtherNetIP is cleared (no
    // connection, no activity, no connection details; a connected scanner
    // is reported gone).
    static void RunCycles(const EipCycleOps& ops);
    // One cycle after the tick count: stack pass, connection state and the
    // details of the connection shown (the owner of a running 112, else of
    // a running 113, else any owner of either; its originator is the robot
    // link's peer while one runs), assembly 112 while it is consumed in run
    // mode, then assemblies 100 and 101 from the image (every cycle).
    static void RunCycle(const EipCycleOps& ops, uint32_t ticks);
    // Assemblies 100 and 101 from the image, in that order.
    static void BuildInputs(uint8_t* (*getAssemblyBuffer)(uint32_t instance, uint32_t& size));

    // Assembly 112 into the image; length must be 24.
    static void HandleAsm112_O2T(const uint8_t* data, uint32_t length);
    // The image into assembly 100 (length 18) or 101 (length 22).
    static void BuildAsm100_T2O(uint8_t* data, uint32_t length);
    static void BuildAsm101_T2O(uint8_t* data, uint32_t length);
    // The set p-code of a request; false for an unknown id.
    static bool SetPCode(const CommandWords& request);

    // Module state back to its start values (gPCodeId, gPCodeValue, gArcLengthDivisor).
    static void ResetState();

    // Echoed in words 6 and 7 of the input assemblies.
    static uint16_t gPCodeId;
    static uint16_t gPCodeValue;
    static uint16_t gArcLengthDivisor;
};
