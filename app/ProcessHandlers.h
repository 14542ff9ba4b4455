#pragma once
// Event-bus channels answered on main's client: power down, memory-slot and
// feedback requests of other daemons, service-mode requests, USB detection.

namespace Kavenor {
class EventClient;
class KavenorDataTypeBase;
}  // namespace Kavenor

// Subscribes the process-level channels; a failed subscription is reported
// and start-up goes on.
void activateSubscriptions(Kavenor::EventClient& client);

// Handlers: (receiving client, message, size, context).
void receiveMemorySlotRequest(void* client, Kavenor::KavenorDataTypeBase* data, int, void*);
void receivePSFeedbackRequest(void* client, Kavenor::KavenorDataTypeBase* data, int, void*);
void receivePowerSourceToEnterServiceModeRequest(void* client, Kavenor::KavenorDataTypeBase* data, int, void*);
void receiveUSBDetection(void* client, Kavenor::KavenorDataTypeBase* data, int, void*);
