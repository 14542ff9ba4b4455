#include "automation/ServiceModeController.h"

#include <utility>

#include "automation/ShimError.h"
#include "platform/eventbus/StatusMessages.h"
#include "util/Log.h"
#include "util/SystemHelpers.h"

using KavenorApi::KavenorMachineCommon;

namespace {
// Reply codes of "can_kavenor_update_reply".
constexpr uint32_t kReplyInService = 1;
constexpr uint32_t kReplyNormal = 2;
}  // namespace

ServiceModeController::MillisecondClock ServiceModeController::DefaultClock()
{
    return [] { return static_cast<uint32_t>(GetTimeMilliseconds()); };
}

ServiceModeController::ServiceModeController(KavenorApi::KavenorMachineTrellanDas* machine,
                                             Kavenor::EventClient* client, MillisecondClock clock)
    : m_Machine(machine), m_Client(client), m_Clock(clock ? std::move(clock) : DefaultClock())
{
}

void ServiceModeController::Request(bool enterService)
{
    active = true;
    reply_pending = true;
    enter = enterService;
    request_ms = Now();
}

bool ServiceModeController::PollDue()
{
    const uint32_t now = Now();
    if (!m_Polled || static_cast<uint32_t>(now - last_poll_ms) >= kPollIntervalMs) {
        m_Polled = true;
        last_poll_ms = now;
        return true;
    }
    return false;
}

void ServiceModeController::Service()
{
    if (active) Step();
}

void ServiceModeController::Step()
{
    if (!m_Machine) return;
    if (!m_Machine->IsMachineConnected()) {
        // Nothing to switch: answer with the mode that was asked for.
        if (reply_pending) SendReply(enter);
    } else if (m_Machine->IsMachineBusy(true)) {
        // A mode change is still being carried out.
    } else if (enter) {
        StepEnter();
    } else {
        StepLeave();
    }
}

void ServiceModeController::StepEnter()
{
    if (m_Machine->GetSystemMode(PollDue()) != KavenorMachineCommon::eSystemModeService) {
        m_Machine->requested_mode = KavenorMachineCommon::eSystemModeService;
        return;
    }
    const uint32_t elapsed = Now() - request_ms;
    if (m_Machine->GetSystemMode(true) == KavenorMachineCommon::eSystemModeService) {
        if (reply_pending) {
            SendReply(true);
        } else if (elapsed > kServiceLimitMs) {
            Request(false);
        }
    } else if (elapsed >= kConfirmTimeoutMs && reply_pending) {
        SendReply(false);
    }
}

void ServiceModeController::StepLeave()
{
    if (m_Machine->GetSystemMode(PollDue()) != KavenorMachineCommon::eSystemModeNormal) {
        m_Machine->requested_mode = KavenorMachineCommon::eSystemModeNormal;
        return;
    }
    const uint32_t elapsed = Now() - request_ms;
    if (m_Machine->GetSystemMode(true) == KavenorMachineCommon::eSystemModeNormal) {
        if (reply_pending) SendReply(false);
    } else if (elapsed >= kConfirmTimeoutMs && reply_pending) {
        SendReply(true);
    }
}

void ServiceModeController::SendReply(bool inService)
{
    Kavenor::CanKavenorUpdateCode reply;
    reply.m_Code = inService ? kReplyInService : kReplyNormal;

    int result = -1;
    if (m_Client) {
        result = m_Client->Publish(kReplyChannel, reply);
        if (result != 0) LogError("ServiceModeController - Failure to publish on {}: {}", kReplyChannel, result);
        if (inService) {
            ShimError error;
            error.SetCode(ShimErrorCode::KavenorUpdating);
            Kavenor::ApiErrorMessage message;
            error.FillApiErrorMessage(message);
            const int errorResult = m_Client->Publish(kErrorChannel, message);
            if (errorResult != 0) {
                LogError("ServiceModeController - Failure to publish on {}: {}", kErrorChannel, errorResult);
            }
            // A lost reply is not made good by a delivered error message.
            if (result == 0) result = errorResult;
        }
    }
    reply_pending = result != 0;
    if (result != 0) active = false;
}
