/*
 * Runs the carrier's serial link as a loop of sleeping, receiving, refreshing the indicators and
 * judging whether the link is alive. Each pass computes how long it may sleep, and an eventfd lets
 * other threads cut that sleep short when an indicator source changes. Measured time is taken off
 * the master's alive timer, and the timer reaching zero is what makes the link read down. The
 * monitor queries are shared with other threads behind a mutex; the loop's own members have no
 * lock and belong to the one thread that calls Pass.
 */
#include "boardlink/CarrierSerialLink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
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

// Guards only the pointer; the queries themselves run without it.
std::mutex s_QueriesMutex;
std::shared_ptr<const MonitorQueries> s_Queries;

bool Ask(const std::function<bool()>& query) { return query ? query() : false; }

}  // namespace

std::array<bool, 8> IndicatorFlags(const DaemonStatus& s)
{
    // An unfinished USB stick holds f3 off even when the power source is ready. Once it is done,
    // f6 comes on and f3 follows psReady again.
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
    // The set is built before the lock is taken. A reader that already copied the old pointer
    // keeps the old set alive until it has finished with it.
    auto shared = std::make_shared<const MonitorQueries>(std::move(queries));
    std::lock_guard lock(s_QueriesMutex);
    s_Queries = std::move(shared);
}

DaemonStatus ReadDaemonStatus()
{
    // Copying the pointer lets the callbacks run outside the lock, so a slow query does not hold
    // up SetMonitorQueries.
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

namespace {
int WakeDescriptor()
{
    // Created once, by whichever thread calls first. EFD_NONBLOCK keeps both the notifying write
    // and the read in WaitForWork from blocking.
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}
}  // namespace

void NotifyIndicatorsChanged()
{
    const uint64_t one = 1;
    // The write fails on a full counter, but the descriptor is then readable already, so the
    // wake-up is not lost.
    [[maybe_unused]] const ssize_t written = ::write(WakeDescriptor(), &one, sizeof one);
}

void WatchIndicators()
{
    // -1 lies outside the byte range 0..255, so the first call notifies whatever the state is.
    static std::atomic<int> s_Seen{-1};
    const int byte = CarrierCommInterface::IndicatorByte(IndicatorFlags(ReadDaemonStatus()));
    if (s_Seen.exchange(byte) != byte) NotifyIndicatorsChanged();
}

void WaitForWork(int portFd, std::chrono::milliseconds limit)
{
    pollfd fds[2] = {{portFd, POLLIN, 0}, {WakeDescriptor(), POLLIN, 0}};
    // A negative timeout would make poll wait without end, so a limit below zero becomes 0, which
    // returns at once.
    const int timeout = static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT32_MAX));
    int ready = ::poll(fds, 2, timeout);
    // A port whose other end hung up stays ready with nothing to read: the
    // wait goes on for the indicator sources alone, not round a busy loop.
    if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[1].revents & POLLIN))
        ready = ::poll(&fds[1], 1, timeout);
    // Reading sets the counter back to zero, so several notifications merge into one wake-up. Left
    // unread, it would end the next sleep immediately.
    if (ready > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fds[1].fd, &count, sizeof count);
    }
}

// m_Counted is initialised through Now(), which uses m_Options, so m_Options has to stay declared
// before it in the class.
Loop::Loop(CarrierCommInterface& master, Kavenor::EventClient& client, Options options)
    : m_Master(master), m_Client(client), m_Options(std::move(options)), m_Counted(Now())
{
}

std::chrono::nanoseconds Loop::Now() const
{
    if (m_Options.now) return m_Options.now();
    return std::chrono::steady_clock::now().time_since_epoch();
}

void Loop::CountDown()
{
    const auto now = Now();
    // Only whole milliseconds are counted and m_Counted moves on by just those: after 7.6 ms the
    // timer loses 7 and the 0.6 ms carries over. Setting m_Counted to now would lose the fraction
    // at each call.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_Counted);
    if (elapsed.count() <= 0) return;
    m_Counted += elapsed;
    m_Master.CountDownAliveTimer(static_cast<uint32_t>(std::min<int64_t>(elapsed.count(), UINT32_MAX)));
}

bool Loop::IndicatorsWanted() const
{
    return m_Master.AliveTimer() != 0 && m_Master.CarrierHalVersion() >= kIndicatorHalVersion;
}

bool Loop::SendIndicatorsIfDue()
{
    if (!IndicatorsWanted()) return false;
    const DaemonStatus status = m_Options.status ? m_Options.status() : ReadDaemonStatus();
    const auto flags = IndicatorFlags(status);
    const uint8_t byte = CarrierCommInterface::IndicatorByte(flags);
    const auto now = Now();
    // An empty m_Shown equals no byte, so after a failed command this test cannot hold the next
    // one back.
    if (m_Shown == byte && now - m_ShownAt < kIndicatorRefresh) return false;
    // Taken before the command is sent, so the time spent waiting for the Ack counts towards the
    // refresh interval.
    m_ShownAt = now;
    // A failed command is sent again on the next pass.
    if (m_Master.SetStatusIndicators(flags) == CarrierResult::kAcknowledged)
        m_Shown = byte;
    else
        m_Shown.reset();
    // True for a failed command too, since other frames may have arrived while it waited.
    return true;
}

std::chrono::milliseconds Loop::NextWait() const
{
    using std::chrono::milliseconds;
    milliseconds wait = kLongestWait;
    const uint32_t alive = m_Master.AliveTimer();
    if (alive != 0) wait = std::min(wait, milliseconds(alive));  // the link goes down on time
    if (IndicatorsWanted()) {
        // Rounding the age down rounds the wait up: shown 300.6 ms ago gives 700 ms, after which
        // the refresh really is due.
        const auto sinceShown = std::chrono::duration_cast<milliseconds>(Now() - m_ShownAt);
        // With 5000 ms on the alive timer that 700 ms stands; with 400 ms left the wait is cut to
        // 400. After a failed command it is zero.
        wait = m_Shown ? std::clamp(kIndicatorRefresh - sinceShown, milliseconds(0), wait) : milliseconds(0);
    }
    return wait;
}

bool Loop::Pass()
{
    const auto wait = NextWait();
    if (m_Options.wait)
        m_Options.wait(wait);
    else
        WaitForWork(m_Master.InputDescriptor(), wait);
    // Counted before receiving, so that time already slept is not charged to a timer the coming
    // packets may set anew.
    CountDown();  // the sleep
    m_Master.ServiceReceive();
    // Frames that came in the same read as the command's answer are already
    // taken from the port, so no wait would wake for them: handled now.
    if (SendIndicatorsIfDue()) m_Master.ServiceReceive();
    // Brings in the time spent receiving and waiting for an Ack before the link is judged.
    CountDown();
    const bool linkActive = m_Master.AliveTimer() != 0;

    if (linkActive != m_LinkActive) {
        Console(std::string("Carrier Comm Status - LinkActive: ") + (linkActive ? "1" : "0") +
                " LinkInit: " + (m_Master.PacketReceived() ? "1" : "0"));
        m_HalStatus.m_LinkActive = linkActive;
        const int published = m_Client.Publish(kHalStatusChannel, m_HalStatus);
        // A failed publish is only logged; the change still reaches the threads of this process
        // below.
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
    // Only the status inside the process is cleared here; no HALStatus message goes out.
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
    // Without the bus the thread ends before the UART is opened, and the link goes on reading
    // down.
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
    // The client outlives both the master and the loop, which hold references to it.
    port.reset();
    client.reset();
    return nullptr;
}
