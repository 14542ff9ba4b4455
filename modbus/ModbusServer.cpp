#include "modbus/ModbusServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "containers/RobotLink.h"
#include "modbus/ModbusApplication.h"
#include "modbus/ModbusProcess.h"
#include "modbus/TCPListener.h"
#include "util/Console.h"
#include "util/SystemHelpers.h"
#include "util/Environment.h"
#include "util/Log.h"
#include "util/NetworkInterface.h"

std::atomic<bool> ModbusServerEnabled{true};

namespace {

std::mutex s_ConnectionThreadsMutex;
// Its size is mirrored in RobotLink::Modbus, written under the mutex, so the
// count can be read from any thread without it.
std::unordered_set<pthread_t> ModbusConnectionThreads;

constexpr auto kListenerBackOff = std::chrono::seconds(1);
constexpr auto kConnectionPause = std::chrono::microseconds(50);
constexpr auto kCancelWait = std::chrono::seconds(2);

std::string ThreadIdText(pthread_t id) { return std::to_string(static_cast<unsigned long>(id)); }

// The IPv4 address of an interface in dotted decimal; empty (with errnum set)
// when it has none or the query fails.
std::string InterfaceAddress(const std::string& name, int& errnum)
{
    const std::optional<uint32_t> address = InterfaceIPv4Address(name, errnum);
    return address ? IPv4Text(*address) : std::string();
}

void* ConnectionThreadEntry(void* stream)
{
    // The pause between request cycles is 50 us; the kernel's default timer
    // slack of 50 us would double it.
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
        RobotLink::Modbus.SetConnections(ModbusConnectionThreads.size());
    }
    if (Verbose(2)) Console("modbus connection thread priority: " + std::to_string(ThreadPriority(thread)));
    pthread_detach(thread);
    return 0;
}

void ModbusListenerThread()
{
    const Environment& environment = GetEnvironment();
    int errnum = 0;
    const std::string address = InterfaceAddress(environment.interface, errnum);
    TCPListener listener(address, environment.modbusPort);
    if (address.empty()) {
        PlainErr("Mb listener - no IPv4 address on interface " + environment.interface + ": " +
                 SystemErrorText(errnum));
        LogCritical("AutomationModule:Mb listener start error.");
        ModbusServerEnabled = false;
    } else {
        Console("Mb listener - IP for automation eth interafce: " + environment.interface + " : " + address);
    }

    while (g_Running && ModbusServerEnabled) {
        if (RobotLink::Modbus.Connections() >= kMaxModbusConnections) {
            // Refuse further clients until a connection ends. Closed before
            // the line is printed, so whoever reads it is refused.
            if (listener.IsListening()) {
                const std::string status = listener.GetStatus();
                listener.Close();
                Console("Mb listener Closed - " + status);
            }
            std::this_thread::sleep_for(kListenerBackOff);
            continue;
        }
        if (!listener.IsListening()) {
            if (listener.Start() < 0) {
                LogCritical("AutomationModule:Mb listener start error.");
                ModbusServerEnabled = false;
                break;
            }
            Console("Mb listener Start - " + listener.GetStatus());
        }
        TCPStream* stream = listener.Accept(nullptr);
        if (stream == nullptr && !listener.HasError()) {
            // A socket option failed on the accepted socket: that connection
            // was closed, the listener goes on.
            continue;
        }
        if (stream == nullptr || listener.HasError()) {
            LogCritical("AutomationModule:Mb listener accept error - null tcp stream returned.");
            delete stream;
            ModbusServerEnabled = false;
            break;
        }
        Console("Mb listener - Accepted MB Connection" + stream->GetStatus());
        if (const int result = StartConnectionThread(stream); result != 0) {
            LogCritical("AutomationModule:can't create thread {}.", result);
            stream->Close();
            delete stream;
            ModbusServerEnabled = false;
            break;
        }
    }

    Console("Closing Modbus listener thread");
    listener.Close();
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
    ModbusApplication application;
    Modbus::Process process(&client, &application);
    cleaner_args args{stream, &client, pthread_self()};
    ConnectionCleanup cleanup(&args);

    if (stream == nullptr) {
        ErrorLine(0, "AutomationModule/ModbusApplication/ModbusServer", 106,
                  "ConnectionHandler - null arguments passed to modbus connection thread. Exiting thread!");
        SystemErrorLine(0);
    } else {
        if (Verbose(2)) Console("Created Thread: " + ThreadIdText(args.thread_id) + " MTCP: " + stream->GetStatus());
        try {
            while (g_Running && ModbusServerEnabled) {
                process.Run();
                if (process.GetState() == Modbus::Process::Disconnected) {
                    Console("MB Server connection to client disconnected.");
                    break;
                }
                std::this_thread::sleep_for(kConnectionPause);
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
    }
    Console("ConnectionHandler::exit_thread id = " + ThreadIdText(args->thread_id));
}
