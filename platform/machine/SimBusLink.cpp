/*
 * Ties the simulated power source to the event bus in both directions. Control messages are parsed
 * and applied to the simulation, while a thread of its own publishes the state as JSON. Notify
 * only sets flags under m_Mutex and wakes that thread, so several changes in a row can end in one
 * message with the latest state.
 */
#include "platform/machine/SimBusLink.h"

#include "platform/eventbus/StatusMessages.h"
#include "util/Console.h"
#include "util/Log.h"
#include "util/SystemHelpers.h"

namespace KavenorApi {

SimBusLink::SimBusLink(SimPowerSource& sim, const std::string& socketPath) : m_Sim(sim)
{
    const int connected = m_Client.Connect(socketPath);
    if (connected != 0) {
        const std::string text = "Simulated power source: no event bus at " + socketPath + " (" +
                                 SystemErrorText(-connected) + "); running without " + kControlChannel + " and " +
                                 kStateChannel;
        Console(text);
        LogWarning("{}", text);
        // No thread or listener exists on this path; the destructor's joinable test allows for
        // that.
        return;
    }
    const int subscribed = m_Client.Subscribe(
        kControlChannel, [this](void*, Kavenor::KavenorDataTypeBase* message, int, void*) { OnControl(message); },
        Kavenor::JsonMessage());
    if (subscribed != 0) {
        Console(std::string("Simulated power source: could not subscribe to ") + kControlChannel + " (" +
                SystemErrorText(subscribed < 0 ? -subscribed : subscribed) + ")");
    }
    // Lets the loop's first wait pass at once, without waiting for a change.
    m_Pending = true;  // the state at start
    m_Thread = std::thread([this] { PublishLoop(); });
    NameThread(m_Thread.native_handle(), "sim-bus");
    m_Sim.SetChangeListener([this] { Notify(false); });
}

SimBusLink::~SimBusLink()
{
    // Detached first, so later changes no longer call into this object. The client is disconnected
    // after the join because the loop publishes through it.
    m_Sim.SetChangeListener(nullptr);
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_one();
    if (m_Thread.joinable()) m_Thread.join();
    m_Client.Disconnect();
}

void SimBusLink::Notify(bool force)
{
    {
        std::lock_guard lock(m_Mutex);
        m_Pending = true;
        // Keeps a forced request that the thread has not picked up yet from being cancelled by an
        // ordinary change.
        m_Force = m_Force || force;
    }
    m_Wake.notify_one();
}

void SimBusLink::PublishLoop()
{
    std::string last;
    for (;;) {
        bool force = false;
        {
            std::unique_lock lock(m_Mutex);
            m_Wake.wait(lock, [this] { return m_Pending || m_Stop; });
            if (m_Stop) return;
            m_Pending = false;
            force = m_Force;
            m_Force = false;
        }
        // Built outside the lock, so Notify need not wait for the publishing. A change arriving
        // meanwhile sets m_Pending again and causes another pass.
        std::string json = SimStateJson(m_Sim.State());
        if (json == last && !force) continue;
        // last moves on only after a successful publish, so a state that failed to go out is not
        // skipped as a duplicate at the next wake-up.
        if (m_Client.Publish(kStateChannel, Kavenor::JsonMessage(kStateType, json)) == 0) last = std::move(json);
    }
}

void SimBusLink::OnControl(Kavenor::KavenorDataTypeBase* message)
{
    auto* json = dynamic_cast<Kavenor::JsonMessage*>(message);
    if (!json) return;
    SimControl control;
    std::string error;
    if (!ParseSimControl(json->m_Json, control, error)) {
        Console("Simulated power source: control command refused: " + error + ": " + json->m_Json);
        m_Sim.SetControlError(error);
        return;
    }
    if (Verbose(0)) Console("Simulated power source: control " + json->m_Json);
    LogInfo("Simulated power source: control {}", json->m_Json);
    m_Sim.ApplyControl(control);
    // Forced, because a report must go out even if the command changed nothing.
    if (control.report) Notify(true);
}

}  // namespace KavenorApi
