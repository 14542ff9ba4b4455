#include "app/ProcessHandlers.h"

#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "util/Log.h"

namespace {
// A power-down notice stops the main loop, whatever its flag says.
const auto kPowerDownHandler = [](void*, Kavenor::KavenorDataTypeBase* data, int, void*) {
    const auto* message = dynamic_cast<const Kavenor::PowerDownStatus*>(data);
    if (!message) return;
    LogInfo("Powerdown received from {} - {}.", message->m_Source, message->m_Description);
    g_Running = false;
};
}  // namespace

void activateSubscriptions(Kavenor::EventClient& client)
{
    const char* channel = "power_down_status";
    if (client.Subscribe(channel, kPowerDownHandler, Kavenor::PowerDownStatus()) != 0)
        LogError("An error occurred while subscribing to {}.", channel);
}
