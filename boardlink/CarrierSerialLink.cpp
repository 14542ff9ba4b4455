#include "boardlink/CarrierSerialLink.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "boardlink/CarrierLinkStatus.h"
#include "boardlink/CoprocSpiLink.h"
#include "boardlink/LinuxSerial.h"
#include "containers/AutomationData.h"
#include "util/Console.h"
#include "util/Environment.h"
#include "util/Log.h"
#include "util/ProcessGlobals.h"
#include "util/SelfTest.h"

namespace CarrierSerialLink {

namespace {

std::mutex s_QueriesMutex;
std::shared_ptr<const MonitorQueries> s_Queries;

bool Ask(const std::function<bool()>& query) { return query ? query() : false; }

}  // namespace

std::array<bool, 8> IndicatorFlags(const DaemonStatus& s)
{
    const bool usbPending = s.usbPresent && !s.usbDone;
    return {
        s.robotClientConnected,
        s.robotCommActive,
        s.touchSenseEnabled,
        s.psReady && !usbPending,
        s.psConnectionFault || s.psReadyFault || s.coprocFault,
        s.serviceModeActive,
        s.usbPresent && s.usbDone,
        s.internalFault,
    };
}

void SetMonitorQueries(MonitorQueries queries)
{
    auto shared = std::make_shared<const MonitorQueries>(std::move(queries));
    std::lock_guard lock(s_QueriesMutex);
    s_Queries = std::move(shared);
}

DaemonStatus ReadDaemonStatus()
{
    std::shared_ptr<const MonitorQueries> queries;
    {
        std::lock_guard lock(s_QueriesMutex);
        queries = s_Queries;
    }
    DaemonStatus s;
    if (queries) {
        s.robotClientConnected = Ask(queries->robotClientConnected);
        s.robotCommActive = Ask(queries->robotCommActive);
        s.psReady = Ask(queries->psReady);
        s.psConnectionFault = Ask(queries->psConnectionFault);
        s.psReadyFault = Ask(queries->psReadyFault);
    }
    s.touchSenseEnabled = AutomationData::WeldOutputFlags.Get(AutomationData::WeldOutputFlags_e::TouchSenseEnabled);
    s.usbPresent = g_UsbPresent.load();
    s.usbDone = g_UsbDone.load();
    s.coprocFault = IsCoprocFault();
    s.serviceModeActive = g_ServiceModeActive.load();
    s.internalFault = IsInternalFault();
    return s;
}

Loop::Loop(CarrierCommInterface& master, Kavenor::EventClient& client, Options options)
    : m_Master(master), m_Client(client), m_Options(std::move(options))
{
}

std::chrono::nanoseconds Loop::Now() const
{
    if (m_Options.now) return m_Options.now();
    return std::chrono::steady_clock::now().time_since_epoch();
}

bool Loop::Pass()
{
    const auto t0 = Now();
    m_Master.ServiceReceive();
    if (m_Options.sleep)
        m_Options.sleep(kCyclePeriod);
    else
        std::this_thread::sleep_for(kCyclePeriod);

    if (m_Master.AliveTimer() != 0 && m_Master.CarrierHalVersion() >= kIndicatorHalVersion) {
        const DaemonStatus status = m_Options.status ? m_Options.status() : ReadDaemonStatus();
        // A failed command is sent again on the next pass.
        m_Master.SetStatusIndicators(IndicatorFlags(status));
    }

    // Whole milliseconds, truncated.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - t0).count();
    const auto elapsedMs = static_cast<uint32_t>(std::clamp<int64_t>(elapsed, 0, UINT32_MAX));
    const bool linkActive = m_Master.CountDownAliveTimer(elapsedMs) != 0;

    if (linkActive != m_LinkActive) {
        Console(std::string("Carrier Comm Status - LinkActive: ") + (linkActive ? "1" : "0") +
                " LinkInit: " + (m_Master.PacketReceived() ? "1" : "0"));
        m_HalStatus.m_LinkActive = linkActive;
        const int published = m_Client.Publish(kHalStatusChannel, m_HalStatus);
        if (published != 0)
            LogError("Could not publish the carrier link status on {}. {}", kHalStatusChannel,
                     SystemErrorText(-published));
        SetCarrierLinkActive(linkActive);
        m_LinkActive = linkActive;
    }
    return m_LinkActive;
}

void Loop::Run()
{
    while (g_Running.load()) Pass();
    SetCarrierLinkActive(false);
    m_LinkActive = false;
    Console("CoprocSerialLink: Exit");
}

}  // namespace CarrierSerialLink

void* serialLinkThreadHandler(void*)
{
    const std::string socketPath = ResolvePath(BuiltinPath::kBusSocket);
    auto client = std::make_unique<Kavenor::EventClient>();
    const int connected = client->Connect(socketPath);
    if (connected != 0) {
        ErrorLine(connected, CarrierSerialLink::kSource, 45, "Could not connect to the server at " + socketPath + ".");
        SystemErrorLine(-connected);
        LogCritical("Could not connect to the server at {}. {}", socketPath, SystemErrorText(-connected));
        return nullptr;
    }
    auto port = std::make_unique<LinuxSerial>(ResolvePath(BuiltinPath::kCarrierUart), kCarrierUartConfig);
    auto master = std::make_unique<CarrierCommInterface>(*port, *client, CarrierCommOptions{});

    Console("serialLinkThreadHandler - Wait a few moments before using UART");
    std::this_thread::sleep_for(CarrierSerialLink::kStartDelay);

    CarrierSerialLink::Loop(*master, *client).Run();

    // The master uses the port and the client; it goes first.
    master.reset();
    port.reset();
    client.reset();
    return nullptr;
}
