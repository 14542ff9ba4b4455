#pragma once
// Carries service-mode (firmware update) requests out on the machine API and
// answers each request once on "can_kavenor_update_reply", when the power
// source has settled: code 1 once it reports service mode (followed by shim
// error 13 on "api_error"), code 2 when it reports normal mode or has not
// reported service mode within 16 s of an enter request.
//
// Phases: idle -> entering -> in service -> leaving -> idle. An update ends
// when the power source is back in normal mode: by itself (restarted after
// the update), on a leave request, or after 100 minutes in service mode,
// when the controller asks for normal mode on its own. A failed entry asks
// for normal mode again and ends as well. g_ServiceModeActive (the carrier's
// service-mode indicator) is on in every phase but idle.
//
// Owned by the shim, which hands it requests and calls Service on every
// main-loop pass. Main thread only.

#include <cstdint>
#include <functional>

#include "platform/eventbus/EventClient.h"
#include "platform/machine/KavenorMachineTrellanDas.h"

class ServiceModeController {
public:
    // Milliseconds; differences are taken modulo 2^32.
    using MillisecondClock = std::function<uint32_t()>;
    // The low 32 bits of GetTimeMilliseconds.
    static MillisecondClock DefaultClock();

    static constexpr uint32_t kPollIntervalMs = 2000;    // refreshed mode query at most this often
    static constexpr uint32_t kEntryTimeoutMs = 16000;   // service mode not reported by then: entry failed
    static constexpr uint32_t kServiceLimitMs = 5999999; // back to normal mode after 100 minutes
    // Requests waiting for the same outcome are answered one reply each, up
    // to this many; a flood beyond it shares the last reply.
    static constexpr uint16_t kMaxRepliesOwed = 16;

    static constexpr const char* kReplyChannel = "can_kavenor_update_reply";
    // Reply codes: the power source is in service mode, or in normal mode
    // (also: the request was refused or the entry failed).
    static constexpr uint32_t kReplyInService = 1;
    static constexpr uint32_t kReplyNormal = 2;
    static constexpr const char* kErrorChannel = "api_error";

    // Neither object is owned; either may be null (a null client loses every
    // reply, a null machine makes Service do nothing).
    ServiceModeController(KavenorApi::KavenorMachineTrellanDas* machine, Kavenor::EventClient* client,
                          MillisecondClock clock = DefaultClock());

    // A request: enter = true for service mode, false for normal mode.
    void Request(bool enter);
    // One step of the request in progress; called on every main-loop pass.
    void Service();

private:
    enum class Phase : uint8_t { Idle, Entering, InService, Leaving };

    void SetPhase(Phase phase);
    bool PollDue();
    // True once the power source, connected and not switching, reports mode;
    // until then mode is asked for.
    bool Reached(KavenorApi::KavenorMachineCommon::SystemModeEnum mode);
    void StepEntering();
    void StepInService();
    void EndUpdate(const char* why);
    // Answers every owed request with the power source's mode.
    void Answer(bool inService);
    uint32_t Now() const { return m_Clock(); }

    KavenorApi::KavenorMachineTrellanDas* m_Machine;
    Kavenor::EventClient* m_Client;
    Phase m_Phase = Phase::Idle;
    uint16_t m_RepliesOwed = 0;
    uint32_t m_PhaseStartMs = 0;
    uint32_t m_LastPollMs = 0;
    bool m_Polled = false;  // the first PollDue is due whatever the clock reads
    MillisecondClock m_Clock;
};
