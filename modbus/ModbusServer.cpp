#include "modbus/ModbusServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unordered_set>

#include "containers/RobotLink.h"
#include "modbus/ModbusApplication.h"
#include "modbus/ModbusProcess.h"
#include "modbus/TCPListener.h"
#include "util/Console.h"
#include "util/Environment.h"
#include "util/Log.h"
#include "util/NetworkInterface.h"
#include "util/ProcessGlobals.h"
#include "util/RateLimitedLog.h"
#include "util/SystemHelpers.h"

std::atomic<bool> ModbusServerEnabled{true};

namespace {

std::mutex s_ConnectionThreadsMutex;
// Its size is mirrored in RobotLink::Modbus, written under the mutex, so the
// count can be read from any thread without it.
std::unordered_set<pthread_t> ModbusConnectionThreads;
// Signalled under the mutex when a connection thread unregisters: its slot is
// free. Never destroyed: a detached connection thread may signal it while the
// process exits.
std::condition_variable& s_SlotFreed = *new std::condition_variable;

constexpr auto kListenerBackOff = std::chrono::seconds(1);
constexpr auto kCancelWait = std::chrono::seconds(2);
// After a passing accept() failure (out of descriptors, a client that left):
// the pause before the next try.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr const char* kSource = "AutomationModule/ModbusApplication/ModbusServer";

std::string ThreadIdText(pthread_t id) { return std::to_string(static_cast<unsigned long>(id)); }

bool Serving() { return g_Running && ModbusServerEnabled; }

void Pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

void* ConnectionThreadEntry(void* stream)
{
    // The least gap between request cycles is 50 us; the kernel's default
    // timer slack of 50 us would double a sleep for what is left of it.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    // The listener registers this thread under the lock it holds while
    // creating it: wait for that, so that the connection count includes this
    // connection before its first request is served.
    { std::lock_guard registered(s_ConnectionThreadsMutex); }
    ConnectionHandler(static_cast<TCPStream*>(stream));
    return nullptr;
}

// Runs exit_thread when the connection thread's body is left in any way,
// including the forced unwinding of a cancellation.
class ConnectionCleanup {
public:
    explicit ConnectionCleanup(cleaner_args* args) : m_Args(args) {}
    ~ConnectionCleanup() { exit_thread(m_Args); }
    ConnectionCleanup(const ConnectionCleanup&) = delete;
    ConnectionCleanup& operator=(const ConnectionCleanup&) = delete;

private:
    cleaner_args* m_Args;
};

std::string PeerText(const TCPStream& stream) { return stream.GetIP() + ":" + std::to_string(stream.GetPort()); }

// The robot link hears of a client from its start to the end of its thread,
// a cancellation's unwinding included.
class RobotClient {
public:
    explicit RobotClient(std::string peer) : m_Peer(std::move(peer))
    {
        RobotLink::ClientChanged(RobotLink::Fieldbus::Modbus, true, m_Peer);
    }
    ~RobotClient() { RobotLink::ClientChanged(RobotLink::Fieldbus::Modbus, false, m_Peer); }
    RobotClient(const RobotClient&) = delete;
    RobotClient& operator=(const RobotClient&) = delete;

private:
    std::string m_Peer;
};

// Cancels every registered connection thread and waits (bounded) until their
// clean-ups have unregistered them. The mutex is not held while waiting,
// because each clean-up takes it.
void CancelConnectionThreads()
{
    {
        std::lock_guard lock(s_ConnectionThreadsMutex);
        // A registered thread has not yet passed its clean-up's removal, so it is alive.
        for (pthread_t id : ModbusConnectionThreads) pthread_cancel(id);
    }
    const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
    while (RobotLink::Modbus.Connections() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int StartConnectionThread(TCPStream* stream)
{
    pthread_t thread;
    {
        // Registered under the lock before the thread's clean-up can look for it.
        std::lock_guard lock(s_ConnectionThreadsMutex);
        const int result = pthread_create(&thread, nullptr, ConnectionThreadEntry, stream);
        if (result != 0) return result;
        ModbusConnectionThreads.insert(thread);
        NameThread(thread, "modbus-client");
        RobotLink::Modbus.SetConnections(ModbusConnectionThreads.size());
    }
    if (Verbose(2)) Console("modbus connection thread priority: " + std::to_string(ThreadPriority(thread)));
    pthread_detach(thread);
    return 0;
}

namespace {

// The listener on the interface's current address. It waits while the
// interface has none, moves when the address changes (looked at once a
// second, also while waiting for a client), tries a port it cannot bind
// again every second, and lives through accept() failures.
class ModbusListener {
public:
    ModbusListener(const std::string& interfaceName, int port)
        : m_Watch(interfaceName), m_Port(port), m_Listener("", port)
    {
    }

    void Run()
    {
        while (Serving()) {
            if (!m_Watch.Address() && !WaitForAddress()) break;
            if (std::chrono::steady_clock::now() >= m_NextAddressCheck && !FollowAddress()) continue;
            if (RobotLink::Modbus.Connections() >= kMaxModbusConnections) {
                // Refuse further clients until a connection ends. Closed before
                // the line is printed, so whoever reads it is refused.
                if (m_Listener.IsListening()) {
                    const std::string status = m_Listener.GetStatus();
                    m_Listener.Close();
                    Console("Mb listener Closed - " + status);
                }
                WaitForFreeSlot();
                continue;
            }
            if (!m_Listener.IsListening() && !Start()) {
                Pause(kListenerBackOff);
                continue;
            }
            // Waits for a client until the next look at the address is due.
            const auto untilCheck = std::chrono::ceil<std::chrono::milliseconds>(m_NextAddressCheck -
                                                                                 std::chrono::steady_clock::now());
            if (m_Listener.WaitForClient(std::max(untilCheck, std::chrono::milliseconds(1))) && !AcceptOne()) break;
        }
        m_Listener.Close();
    }

private:
    std::string Where() const
    {
        return m_Watch.Name() + " address " + m_Address + " port " + std::to_string(m_Port);
    }

    // Until a connection ends or the next look at the address is due.
    void WaitForFreeSlot() const
    {
        std::unique_lock lock(s_ConnectionThreadsMutex);
        s_SlotFreed.wait_until(lock, m_NextAddressCheck,
                               [] { return ModbusConnectionThreads.size() < kMaxModbusConnections; });
    }

    bool WaitForAddress()
    {
        m_Listener.Close();
        if (!m_Watch.WaitForAddress("Mb listener", Serving, Pause)) return false;
        UseAddress();
        return true;
    }

    void UseAddress()
    {
        m_Address = IPv4Text(*m_Watch.Address());
        Console("Mb listener - IP for automation eth interafce: " + m_Watch.Name() + " : " + m_Address);
        m_Listener.SetAddress(m_Address, m_Port);
        m_StartFailure.clear();
        m_NextAddressCheck = std::chrono::steady_clock::now() + InterfaceAddressWatch::kRetryPeriod;
    }

    // Looks at the interface's address; false when it changed or went, and
    // the listener is to be started anew (or to wait) on the next pass.
    bool FollowAddress()
    {
        m_NextAddressCheck = std::chrono::steady_clock::now() + InterfaceAddressWatch::kRetryPeriod;
        switch (m_Watch.Check()) {
        case InterfaceAddressWatch::Change::Changed:
            Console("Mb listener - the IPv4 address of " + m_Watch.Name() + " changed from " +
                    IPv4Text(*m_Watch.Previous()) + " to " + IPv4Text(*m_Watch.Address()));
            UseAddress();
            return false;
        case InterfaceAddressWatch::Change::Lost:
            Console("Mb listener - " + m_Watch.Name() + " lost its IPv4 address " + m_Address);
            m_Listener.Close();
            return false;
        default:
            return true;
        }
    }

    bool Start()
    {
        if (m_Listener.Start() >= 0) {
            m_StartFailure.clear();
            Console("Mb listener Start - " + m_Listener.GetStatus());
            return true;
        }
        // Said once; a port that is taken is tried again every second, quietly.
        const std::string failure = m_Listener.FailureText();
        if (failure != m_StartFailure) {
            ErrorLine(m_Listener.LastErrno(), kSource, __LINE__,
                      "Mb listener - cannot listen on " + Where() + " (" + failure + "); trying again every second");
            LogCritical("AutomationModule:Mb listener start error.");
            m_StartFailure = failure;
        }
        m_Listener.Close();
        return false;
    }

    // Accepts the waiting client and starts its thread; false when a thread
    // cannot be created, which ends the server.
    bool AcceptOne()
    {
        TCPStream* stream = m_Listener.Accept(nullptr);
        if (stream == nullptr) {
            // Without the error flag a socket option failed on the accepted
            // socket: that connection was closed, the listener goes on.
            if (m_Listener.HasError()) AcceptFailed(m_Listener.LastErrno());
            return true;
        }
        Console("Mb listener - Accepted MB Connection" + stream->GetStatus());
        if (const int result = StartConnectionThread(stream); result != 0) {
            LogCritical("AutomationModule:can't create thread {}.", result);
            stream->Close();
            delete stream;
            ModbusServerEnabled = false;
            return false;
        }
        return true;
    }

    // The connections already open are left alone; only a listening socket
    // that is broken is made anew.
    void AcceptFailed(int errnum)
    {
        const bool broken = ClassifyAcceptFailure(errnum) == AcceptFailure::RecreateListener;
        const std::string text = "Mb listener - accept failed on " + Where() + ": " + SystemErrorText(errnum) +
                                 (broken ? "; making the listening socket anew" : "; trying again");
        if (broken) {
            ErrorLine(errnum, kSource, __LINE__, text);
            m_Listener.Close();
            return;
        }
        if (m_AcceptLog.Admit()) {
            ErrorLine(errnum, kSource, __LINE__, text);
            LogWarning("AutomationModule:{}", text);
        }
        Pause(kAcceptRetryPause);
    }

    InterfaceAddressWatch m_Watch;
    int m_Port;
    std::string m_Address;
    TCPListener m_Listener;
    RateLimitedLog m_AcceptLog{"Mb listener - accept failed", spdlog::level::warn, RateLimitedLog::kAlwaysOnConsole};
    std::string m_StartFailure;
    std::chrono::steady_clock::time_point m_NextAddressCheck{};
};

}  // namespace

void ModbusListenerThread()
{
    NameThread(pthread_self(), "modbus-listen");
    const Environment& environment = GetEnvironment();
    ModbusListener(environment.interface, environment.modbusPort).Run();
    Console("Closing Modbus listener thread");
    CancelConnectionThreads();
}

bool StartModbusListener()
{
    try {
        std::thread(ModbusListenerThread).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void ConnectionHandler(TCPStream* stream)
{
    Modbus::ModbusClientInterface client(stream);
    client.SetIdleTimeout(std::chrono::seconds(g_ModbusIdleTimeoutS.load()));
    ModbusApplication application;
    Modbus::Process process(&client, &application, &Modbus::SystemClock());
    cleaner_args args{stream, &client, pthread_self(), stream ? PeerText(*stream) : std::string()};
    ConnectionCleanup cleanup(&args);

    if (stream == nullptr) {
        ErrorLine(0, "AutomationModule/ModbusApplication/ModbusServer", 106,
                  "ConnectionHandler - null arguments passed to modbus connection thread. Exiting thread!");
        SystemErrorLine(0);
    } else {
        if (Verbose(2)) Console("Created Thread: " + ThreadIdText(args.thread_id) + " MTCP: " + stream->GetStatus());
        const RobotClient present(args.peer);
        try {
            while (g_Running && ModbusServerEnabled) {
                process.Run();
                if (process.GetState() == Modbus::Process::Disconnected) {
                    Console("MB Server connection to client disconnected.");
                    break;
                }
            }
        } catch (const std::exception& e) {
            // Only errors of the request cycle end here: a cancellation's forced
            // unwinding is no std::exception and passes on, running the clean-up.
            PlainErr(std::string("MB Connection handler error: ") + e.what());
        }
    }
    Console("MB Connection handler exiting.");
}

void exit_thread(cleaner_args* args)
{
    // The clean-up must run to its end: no cancellation from here on.
    int oldState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);

    if (args->client != nullptr) args->client->Close();
    delete args->stream;
    args->stream = nullptr;
    {
        std::lock_guard lock(s_ConnectionThreadsMutex);
        if (ModbusConnectionThreads.erase(args->thread_id) == 0)
            LogWarning("AutomationModule:Cleaner error - Thread id {{cleaner_args->thread_id}} not found while cleaning.");
        RobotLink::Modbus.SetConnections(ModbusConnectionThreads.size());
        s_SlotFreed.notify_all();
    }
    Console("ConnectionHandler::exit_thread id = " + ThreadIdText(args->thread_id) + " peer " + args->peer);
}
