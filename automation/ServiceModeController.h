#pragma once
// Carries a service-mode (firmware update) request out on the machine API
// and publishes the outcome: "can_kavenor_update_reply" with code 1 (in
// service mode) or 2 (normal mode), and with code 1 also shim error 13 on
// "api_error".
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
    static constexpr uint32_t kConfirmTimeoutMs = 16000; // no confirmation: report the other mode
    static constexpr uint32_t kServiceLimitMs = 5999999; // back to normal mode after 100 minutes

    static constexpr const char* kReplyChannel = "can_kavenor_update_reply";
    static constexpr const char* kErrorChannel = "api_error";

    // Neither object is owned; either may be null (a null client fails every
    // reply, a null machine makes Service do nothing).
    ServiceModeController(KavenorApi::KavenorMachineTrellanDas* machine, Kavenor::EventClient* client,
                          MillisecondClock clock = DefaultClock());

    // Start carrying out a request: enter = true for service mode.
    void Request(bool enter);
    // One step of the request in progress; called on every main-loop pass.
    void Service();

    bool IsActive() const { return active; }
    bool IsReplyPending() const { return reply_pending; }

private:
    bool PollDue();
    void Step();
    void StepEnter();
    void StepLeave();
    void SendReply(bool inService);
    uint32_t Now() const { return m_Clock(); }

    KavenorApi::KavenorMachineTrellanDas* m_Machine;
    Kavenor::EventClient* m_Client;
    bool enter = false;
    bool active = false;
    bool reply_pending = false;
    uint32_t last_poll_ms = 0;
    uint32_t request_ms = 0;
    bool m_Polled = false;  // the first PollDue is due whatever the clock reads
    MillisecondClock m_Clock;
};
