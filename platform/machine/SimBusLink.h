#pragma once
// The simulated power source on the event bus: commands arrive on
// "sim_power_source_control" (any type name; the JSON object of
// SimControl.h) and the state (SimControl.h) is published as a
// "SimPowerSourceState" message on "sim_power_source_state" at start and
// after every change of it. A refused command is reported on the console
// and in the state's "lastControlError".
//
// The link has its own event client and a publishing thread, so a slow
// broker never holds up the simulation. Without a broker at the socket the
// simulation runs without the channels and says so once.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/eventbus/EventClient.h"
#include "platform/machine/SimPowerSource.h"

namespace KavenorApi {

class SimBusLink {
public:
    static constexpr const char* kControlChannel = "sim_power_source_control";
    static constexpr const char* kStateChannel = "sim_power_source_state";
    static constexpr const char* kStateType = "SimPowerSourceState";

    SimBusLink(SimPowerSource& sim, const std::string& socketPath);
    ~SimBusLink();
    SimBusLink(const SimBusLink&) = delete;
    SimBusLink& operator=(const SimBusLink&) = delete;

    bool IsConnected() const { return m_Client.IsConnected(); }

private:
    void Notify(bool force);
    void PublishLoop();
    void OnControl(Kavenor::KavenorDataTypeBase* message);

    SimPowerSource& m_Sim;
    Kavenor::EventClient m_Client;

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Pending = false;
    bool m_Force = false;
    bool m_Stop = false;
    std::thread m_Thread;
};

}  // namespace KavenorApi
