#pragma once
// Event-bus channels answered on main's client.

namespace Kavenor { class EventClient; }

// Subscribes the process-level channels; a failed subscription is logged
// and start-up goes on.
void activateSubscriptions(Kavenor::EventClient& client);
