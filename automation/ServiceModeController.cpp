/*
 * Moves the power source into and out of service mode in small steps. Request only sets the phase
 * and counts the reply owed; Service later compares the reported mode with the wanted one and
 * writes requested_mode while they differ. Once the outcome is settled, the owed replies go out
 * before the phase moves on. Every phase change restarts the clock used for the time limits.
 */
#include "automation/ServiceModeController.h"

#include <utility>

#include "automation/ShimError.h"
#include "boardlink/CarrierSerialLink.h"
#include "platform/eventbus/StatusMessages.h"
#include "util/Console.h"
#include "util/Log.h"
#include "util/ProcessGlobals.h"
#include "util/SystemHelpers.h"

using KavenorApi::KavenorMachineCommon;

namespace {
constexpr auto kService = KavenorMachineCommon::eSystemModeService;
constexpr auto kNormal = KavenorMachineCommon::eSystemModeNormal;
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

void ServiceModeController::Request(bool enter)
{
    // A request in the direction already taken waits for the same outcome.
    if (enter && (m_Phase == Phase::Idle || m_Phase == Phase::Leaving)) SetPhase(Phase::Entering);
    // Leaving is entered even from Idle, so a leave request made in normal mode still gets its
    // reply. Replies already owed survive a reversal: enter, then leave before entry completes,
    // yields two code 2 replies.
    if (!enter && m_Phase != Phase::Leaving) SetPhase(Phase::Leaving);
    if (m_RepliesOwed < kMaxRepliesOwed) ++m_RepliesOwed;
}

void ServiceModeController::SetPhase(Phase phase)
{
    m_Phase = phase;
    m_PhaseStartMs = Now();
    g_ServiceModeActive = phase != Phase::Idle;
    CarrierSerialLink::NotifyIndicatorsChanged();
}

// Returning true also uses up the poll slot. The unsigned difference survives clock wrap: last
// poll at 0xFFFFFF00 and now at 0x6D0 gives 2000 ms, which is due.
bool ServiceModeController::PollDue()
{
    const uint32_t now = Now();
    if (!m_Polled || static_cast<uint32_t>(now - m_LastPollMs) >= kPollIntervalMs) {
        m_Polled = true;
        m_LastPollMs = now;
        return true;
    }
    return false;
}

bool ServiceModeController::Reached(KavenorMachineCommon::SystemModeEnum mode)
{
    if (!m_Machine->IsMachineConnected() || m_Machine->IsMachineBusy(true)) return false;
    // The rate-limited query filters first; a match must then be confirmed by a refreshed one, so
    // an older reading alone never completes a phase.
    if (m_Machine->GetSystemMode(PollDue()) != mode) {
        m_Machine->requested_mode = mode;
        return false;
    }
    return m_Machine->GetSystemMode(true) == mode;
}

void ServiceModeController::Service()
{
    if (!m_Machine) return;
    switch (m_Phase) {
    case Phase::Idle:
        break;
    case Phase::Entering:
        StepEntering();
        break;
    case Phase::InService:
        StepInService();
        break;
    case Phase::Leaving:
        if (Reached(kNormal)) {
            Answer(false);
            EndUpdate("normal mode reached");
        }
        break;
    }
}

void ServiceModeController::StepEntering()
{
    if (Reached(kService)) {
        Console("Service mode entered - code 1");
        Answer(true);
        // Restarts the phase clock, so the service limit counts from confirmed entry, not from the
        // request.
        SetPhase(Phase::InService);
    } else if (static_cast<uint32_t>(Now() - m_PhaseStartMs) >= kEntryTimeoutMs) {
        Console("Service mode not entered within 16 s - code 2");
        // Withdraws the mode that Reached kept asking for; otherwise the source could still switch
        // after code 2 was sent.
        m_Machine->requested_mode = kNormal;
        Answer(false);
        SetPhase(Phase::Idle);
    }
}

void ServiceModeController::StepInService()
{
    // Tested before the connection check, so the limit also runs out while disconnected. It first
    // fires at 6000000 ms, 100 * 60 * 1000.
    if (static_cast<uint32_t>(Now() - m_PhaseStartMs) > kServiceLimitMs) {
        Console("Service mode for 100 minutes - returning to normal mode");
        m_Machine->requested_mode = kNormal;
        SetPhase(Phase::Leaving);
        return;
    }
    // Disconnected or switching: the power source may be restarting for the update.
    if (!m_Machine->IsMachineConnected() || m_Machine->IsMachineBusy(true)) return;
    if (m_Machine->GetSystemMode(PollDue()) == kNormal && m_Machine->GetSystemMode(true) == kNormal) {
        Answer(false);
        EndUpdate("the power source is back in normal mode");
    } else if (m_RepliesOwed > 0 && m_Machine->GetSystemMode(true) == kService) {
        // Serves an enter request that arrived during service mode and therefore changed no phase.
        Answer(true);
    }
}

void ServiceModeController::EndUpdate(const char* why)
{
    // Left asking for service mode, the power source would be taken back into it.
    m_Machine->requested_mode = kNormal;
    Console(std::string("Service mode ended - ") + why);
    SetPhase(Phase::Idle);
}

void ServiceModeController::Answer(bool inService)
{
    // Each turn uses up one owed reply even if publishing fails or there is no client; nothing is
    // retried. Three owed in service mode give three code 1 replies, each followed by its own
    // error message.
    for (; m_RepliesOwed > 0; --m_RepliesOwed) {
        if (!m_Client) {
            LogError("ServiceModeController - no event-bus client: the reply to a service-mode request is lost");
            continue;
        }
        Kavenor::CanKavenorUpdateCode reply;
        reply.m_Code = inService ? kReplyInService : kReplyNormal;
        if (const int result = m_Client->Publish(kReplyChannel, reply); result != 0)
            LogError("ServiceModeController - Failure to publish on {}: {}", kReplyChannel, result);
        if (!inService) continue;
        ShimError error;
        error.SetCode(ShimErrorCode::KavenorUpdating);
        Kavenor::ApiErrorMessage message;
        error.FillApiErrorMessage(message);
        if (const int result = m_Client->Publish(kErrorChannel, message); result != 0)
            LogError("ServiceModeController - Failure to publish on {}: {}", kErrorChannel, result);
    }
}
