#include "app/ProcessHandlers.h"

#include "automation/AutomationMonitor.h"
#include "automation/AutomationShim.h"
#include "automation/AutomationStateMachine.h"
#include "automation/ServiceModeController.h"
#include "boardlink/CarrierLinkStatus.h"
#include "boardlink/CarrierSerialLink.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "util/Console.h"
#include "util/Log.h"
#include "util/SelfTest.h"
#include "util/WakeUp.h"

namespace {
constexpr const char* kHandlersSource = "AutomationModule/main";  // the handlers report as main

Kavenor::EventClient* ClientOf(void* client) { return static_cast<Kavenor::EventClient*>(client); }
std::string Bit(bool value) { return value ? "1" : "0"; }

// A power-down notice stops the main loop, whatever its flag says.
const auto kPowerDownHandler = [](void*, Kavenor::KavenorDataTypeBase* data, int, void*) {
    const auto* message = dynamic_cast<const Kavenor::PowerDownStatus*>(data);
    if (!message) return;
    LogInfo("Powerdown received from {} - {}.", message->m_Source, message->m_Description);
    g_Running = false;
    g_MainLoopWakeUp.Signal();  // the main loop sees the flag on this wake-up
};
}  // namespace

void receiveMemorySlotRequest(void* client, Kavenor::KavenorDataTypeBase* data, int, void*)
{
    if (Verbose(2)) Console("receiveMemorySlotRequest");
    auto* message = dynamic_cast<Kavenor::PSMemorySlot*>(data);
    if (!PSEventHandlers::BuildMemorySlotResponse(message)) {
        Console("receiveMemorySlotRequest - response generation failed.");
        return;
    }
    if (client) ClientOf(client)->Publish("powersource_memory_slot_request", *message);
}

void receivePSFeedbackRequest(void* client, Kavenor::KavenorDataTypeBase* data, int, void*)
{
    if (Verbose(2)) Console("receivePSFeedbackRequest");
    auto* message = dynamic_cast<Kavenor::PSFeedback*>(data);
    if (!message) return;
    *message = KavenorApi::AutomationShim::GetPSFeedback();
    if (client) ClientOf(client)->Publish("powersource_machine_feedback_request", *message);
}

void receivePowerSourceToEnterServiceModeRequest(void* client, Kavenor::KavenorDataTypeBase* data, int, void*)
{
    const auto* request = dynamic_cast<const Kavenor::CanKavenorUpdateCode*>(data);
    if (!request) return;
    const bool linkKnown = CarrierLinkActive.load() || CoprocConnectionTimeout.load();
    if (!linkKnown || !IsBistDone()) {
        if (Verbose(2))
            Console("receivePowerSourceToEnterServiceModeRequest: Internal Fault: " + Bit(IsInternalFault()) +
                    " CorProc Connected: " + Bit(CarrierLinkActive.load()) +
                    " CoProc Connected TO: " + Bit(CoprocConnectionTimeout.load()));
        return;
    }

    if (request->m_Code > 1)
        Console("Request Service Mode - FW Update Failure code received: " + std::to_string(request->m_Code));
    if (!IsInternalFault()) {
        // The service-mode controller answers once the power source has settled.
        Console("Request Service Mode - Accepted - entering service mode");
        KavenorApi::AutomationShim::RequestServiceMode(true);
        return;
    }
    Console("Request Service Mode - Rejected due to internal BRX fault - code 2");
    Kavenor::CanKavenorUpdateCode reply;
    reply.m_Code = ServiceModeController::kReplyNormal;
    if (client) ClientOf(client)->Publish(ServiceModeController::kReplyChannel, reply);
}

void receiveUSBDetection(void*, Kavenor::KavenorDataTypeBase* data, int, void*)
{
    const auto* message = dynamic_cast<const Kavenor::USBDetection*>(data);
    if (!message) return;
    g_UsbPresent = message->m_Present;
    g_UsbDone = message->m_Present && message->m_Done;
    CarrierSerialLink::NotifyIndicatorsChanged();
    Console("USB Detection - USB Present: " + Bit(message->m_Present) + ", USB Done: " + Bit(message->m_Done) +
            ", USB Path: " + message->m_Path);
}

void activateSubscriptions(Kavenor::EventClient& client)
{
    const char* channel = "power_down_status";
    if (client.Subscribe(channel, kPowerDownHandler, Kavenor::PowerDownStatus()) != 0)
        LogError("An error occurred while subscribing to {}.", channel);

    if (const int result = client.Subscribe("req_powersource_memory_slot_request", receiveMemorySlotRequest,
                                            Kavenor::PSMemorySlot());
        result != 0) {
        ErrorLine(result, kHandlersSource, 289,
                  "An error occurred while subscribing to PS Memory Slot Request channel.");
        SystemErrorLine(-result);
    }
    if (const int result = client.Subscribe("req_powersource_machine_feedback_request", receivePSFeedbackRequest,
                                            Kavenor::PSFeedback());
        result != 0) {
        ErrorLine(result, kHandlersSource, 297, "An error occurred while subscribing to PSFeedback request.");
        SystemErrorLine(-result);
    }

    channel = "request_power_source_to_enter_service_mode_for_update";
    if (const int result = client.Subscribe(channel, receivePowerSourceToEnterServiceModeRequest,
                                            Kavenor::CanKavenorUpdateCode());
        result != 0)
        LogError("An error occurred while subscribing to {}:{}.", channel, result);

    channel = "usb_detction";
    if (const int result = client.Subscribe(channel, receiveUSBDetection, Kavenor::USBDetection()); result != 0)
        LogError("An error occurred while subscribing to {}:{}.", channel, result);
}
