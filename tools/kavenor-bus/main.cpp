// kavenor-bus: the event-bus broker and a command-line client.
//
// Exit statuses: 0 success, 1 failure (connect, publish, broker start),
// 2 bad arguments / unknown type / bad JSON, 3 timed out.

#include <cjson/cJSON.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "util/Console.h"

namespace {

// Command-line front end for an event bus: main picks one of four commands, ParseArguments splits
// the rest of the line into positionals and options, and the command function checks their number
// itself. Serve runs a broker until a stop signal, while Pub, Sub and Request each open an
// EventClient connection of their own. Messages named on the command line go through BuildMessage
// before any connection is made, and those received are printed through MessageLine. Command
// functions return the process exit status, and diagnostics go through PlainErr, apart from the
// output meant for the user.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr double kDefaultRequestTimeout = 5.0;

// Joins the registered type names with ", " for both the usage text and the unknown-type message,
// so the two cannot disagree.
std::string TypeList()
{
    std::string list;
    for (const std::string& name : Kavenor::MessageTypeNames()) list += (list.empty() ? "" : ", ") + name;
    return list;
}

void PrintUsage(std::FILE* stream)
{
    const std::string text =
        "usage: kavenor-bus serve SOCKET\n"
        "       kavenor-bus pub SOCKET CHANNEL TYPE JSON\n"
        "       kavenor-bus sub SOCKET CHANNEL... [--count N] [--timeout SECONDS]\n"
        "       kavenor-bus request SOCKET CHANNEL TYPE JSON [--timeout SECONDS]\n"
        "\n"
        "serve    run the broker on the Unix socket SOCKET until SIGTERM or SIGINT\n"
        "pub      publish one message of class TYPE, given as a JSON object\n"
        "sub      print each message on the channels as one JSON line\n"
        "         {\"channel\":...,\"type\":...,\"data\":{...}}; with --count, end after N\n"
        "         messages (status 3 when the timeout comes first); follows the\n"
        "         broker when it is restarted\n"
        "request  publish and print the reply the receiver leaves in the message\n"
        "         (status 3 when none comes within the timeout, default 5 s)\n"
        "\n"
        "TYPE is one of: " + TypeList() + "\n"
        "Exit status: 0 success, 1 failure, 2 bad arguments or JSON, 3 timed out.\n";
    std::fputs(text.c_str(), stream);
}

// Returns the exit status as well as printing, so a caller can report and leave in one return
// statement. Failure works the same way without the usage text.
int UsageError(const std::string& message)
{
    PlainErr("kavenor-bus: " + message);
    PrintUsage(stderr);
    return kExitUsage;
}

int Failure(const std::string& message)
{
    PlainErr("kavenor-bus: " + message);
    return kExitFailure;
}

// Positional arguments plus the --count / --timeout options.
struct Arguments {
    std::vector<std::string> positional;
    // Empty when --count was not given. A stored value is at least 1, which lets Sub use 0 for "no
    // limit".
    std::optional<unsigned long> count;
    std::optional<double> timeout;
    // Empty means parsing succeeded. Parsing stops at the first error, so the other fields may
    // then be incomplete.
    std::string error;
};

// Starts at index 2 because argv[1] is the command. Options may stand before, between or after the
// positionals, and a repeated option keeps its last value. With allowCount false, --count falls
// through to the unknown-option branch.
Arguments ParseArguments(int argc, char** argv, bool allowCount)
{
    Arguments args;
    for (int i = 2; i < argc && args.error.empty(); ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && allowCount) {
            char* end = nullptr;
            // A missing value becomes an empty string, which the !*value test below refuses. The
            // ++i consumes the value so that it is not read again as a positional.
            const char* value = i + 1 < argc ? argv[++i] : "";
            // strtoul reports overflow through errno and never clears it, so a stale value would
            // make a good number look bad.
            errno = 0;
            const unsigned long n = std::strtoul(value, &end, 10);
            // *end refuses trailing text such as "5x". The '-' test is needed because strtoul
            // accepts a minus sign and wraps the result to a large positive number.
            if (!*value || *end || errno || n == 0 || value[0] == '-') args.error = "--count needs a positive integer";
            else args.count = n;
        } else if (arg == "--timeout") {
            char* end = nullptr;
            const char* value = i + 1 < argc ? argv[++i] : "";
            const double seconds = std::strtod(value, &end);
            // strtod also accepts "inf" and "nan", hence the isfinite test. The upper bound of 1e6
            // seconds keeps the result of ToMs at or below 1e9 milliseconds.
            if (!*value || *end || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e6) {
                args.error = "--timeout needs a number of seconds above 0";
            } else {
                args.timeout = seconds;
            }
        } else if (arg.rfind("--", 0) == 0) {
            args.error = "unknown option " + arg;
        } else {
            args.positional.push_back(arg);
        }
    }
    return args;
}

// Rounds up so that a tiny positive timeout does not become zero: 0.0001 s gives 0.1, which
// becomes 1 ms.
std::chrono::milliseconds ToMs(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

// %g drops trailing zeros, so 5.0 prints as "5" and 2.5 as "2.5".
std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// {"channel":...,"type":...,"data":{...}}
std::string MessageLine(const std::string& channel, const Kavenor::KavenorDataTypeBase& message)
{
    cJSON* line = cJSON_CreateObject();
    cJSON_AddStringToObject(line, "channel", channel.c_str());
    cJSON_AddStringToObject(line, "type", message.TypeName().c_str());
    // The line object takes ownership of the data object here, so the single cJSON_Delete below
    // frees both. The printed text is a separate allocation with its own cJSON_free.
    cJSON_AddItemToObject(line, "data", message.ToJsonObject());
    char* text = cJSON_PrintUnformatted(line);
    std::string result = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(line);
    return result;
}

// The message of class type read from json, or the exit status of the refusal.
std::unique_ptr<Kavenor::KavenorDataTypeBase> BuildMessage(const std::string& type, const std::string& json,
                                                          int& status)
{
    auto message = Kavenor::CreateMessage(type);
    // Set before the checks so both refusals share it. It stays set on success too, so callers
    // must read status only when the returned pointer is null.
    status = kExitUsage;
    if (!message) {
        PlainErr("kavenor-bus: unknown TYPE '" + type + "'; known types: " + TypeList());
        return nullptr;
    }
    std::string error;
    if (!message->FromJson(json, error)) {
        PlainErr("kavenor-bus: bad JSON for " + type + ": " + error);
        return nullptr;
    }
    return message;
}

// Returns 0 or an exit status already reported to the user, so callers just pass a nonzero result
// on. The client reports errors as negative errno values, hence -rc for the text.
int Connect(Kavenor::EventClient& client, const std::string& path)
{
    const int rc = client.Connect(path);
    if (rc != 0) return Failure("cannot connect to the broker at " + path + ": " + SystemErrorText(-rc));
    return 0;
}

// The handler does nothing but set this flag. Sub polls it, since a handler may not lock a mutex
// or notify a condition variable.
volatile sig_atomic_t s_Signalled = 0;
void OnSignal(int) { s_Signalled = 1; }

// ---------------------------------------------------------------- commands

int Serve(const Arguments& args)
{
    if (args.positional.size() != 1 || args.timeout) return UsageError("serve takes exactly SOCKET");
    const std::string& path = args.positional[0];

    // Block the stop signals in every thread; the main thread takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Must come before broker.Start, because new threads inherit the signal mask of the thread
    // that creates them. A stop signal that arrives during startup stays pending until sigwait
    // takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Kavenor::BusBroker broker;
    const int rc = broker.Start(path);
    if (rc == -EADDRINUSE) return Failure("a broker is already serving on " + path);
    if (rc == -EEXIST) return Failure(path + " exists and is not a socket; not replacing it");
    if (rc != 0) return Failure("cannot serve on " + path + ": " + SystemErrorText(-rc));
    PlainOut("kavenor-bus: serving on " + path);

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    broker.Stop();
    PlainOut(std::string("kavenor-bus: stopped (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
    return 0;
}

int Pub(const Arguments& args)
{
    if (args.positional.size() != 4 || args.timeout) return UsageError("pub takes SOCKET CHANNEL TYPE JSON");
    int status = 0;
    // Built before connecting, so a bad type or bad JSON ends with status 2 whether or not a
    // broker is running.
    auto message = BuildMessage(args.positional[2], args.positional[3], status);
    if (!message) return status;
    Kavenor::EventClient client;
    if (const int rc = Connect(client, args.positional[0])) return rc;
    const int rc = client.Publish(args.positional[1], *message);
    client.Disconnect();
    if (rc != 0) return Failure("publish on " + args.positional[1] + " failed: " + SystemErrorText(-rc));
    return 0;
}

int Sub(const Arguments& args)
{
    if (args.positional.size() < 2) return UsageError("sub takes SOCKET and at least one CHANNEL");
    // The subscriptions keep pointers to these strings as their context, so the vector must not
    // change and must outlive the client. It is declared before the client and therefore destroyed
    // after it.
    const std::vector<std::string> channels(args.positional.begin() + 1, args.positional.end());

    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::mutex mutex;
    std::condition_variable arrived;
    // Guarded by mutex, as it is shared between the print callback and the waiting loop below.
    unsigned long received = 0;
    const unsigned long wanted = args.count.value_or(0);

    Kavenor::EventClient client;
    if (const int rc = Connect(client, args.positional[0])) return rc;
    auto print = [&](void*, Kavenor::KavenorDataTypeBase* message, int, void* context) {
        std::lock_guard<std::mutex> lock(mutex);
        // Drops messages that come after the limit but before Disconnect, so --count 2 prints two
        // lines even if a third message is delivered.
        if (wanted && received >= wanted) return;
        const std::string line = MessageLine(*static_cast<const std::string*>(context), *message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed per message so that a reader on a pipe sees each line at once instead of when
        // the buffer fills.
        std::fflush(stdout);
        ++received;
        arrived.notify_all();
    };
    for (const std::string& channel : channels) {
        const int rc = client.Subscribe(channel, print, nullptr, const_cast<std::string*>(&channel));
        if (rc != 0) return Failure("cannot subscribe to " + channel + ": " + SystemErrorText(-rc));
    }
    std::string names;
    for (const std::string& channel : channels) names += (names.empty() ? "" : ", ") + channel;
    // Goes to the error stream, leaving standard output with nothing but JSON lines.
    PlainErr("kavenor-bus: subscribed to " + names);

    using Clock = std::chrono::steady_clock;
    // The timeout starts once all subscriptions are in place. Without one the deadline is the
    // largest time point, which is only compared and never added to, so it cannot overflow.
    const auto deadline = args.timeout ? Clock::now() + ToMs(*args.timeout) : Clock::time_point::max();
    int status = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Tested before the signal and the deadline, so reaching the count gives status 0 even
            // if the time has just run out.
            if (wanted && received >= wanted) break;
            if (s_Signalled) break;
            if (Clock::now() >= deadline) {
                // Without --count, the timeout is simply the normal end of listening and the
                // status stays 0.
                if (wanted) {
                    PlainErr("kavenor-bus: timed out after " + Seconds(*args.timeout) + " s with " +
                             std::to_string(received) + " of " + std::to_string(wanted) + " messages");
                    status = kExitTimeout;
                }
                break;
            }
            // Short slices so a signal is noticed promptly.
            arrived.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    // Called after the block above has released the mutex, so a callback waiting for the lock can
    // finish.
    client.Disconnect();
    return status;
}

int Request(const Arguments& args)
{
    if (args.positional.size() != 4) return UsageError("request takes SOCKET CHANNEL TYPE JSON");
    int status = 0;
    auto message = BuildMessage(args.positional[2], args.positional[3], status);
    if (!message) return status;
    const double seconds = args.timeout.value_or(kDefaultRequestTimeout);
    Kavenor::EventClient client;
    if (const int rc = Connect(client, args.positional[0])) return rc;
    std::unique_ptr<Kavenor::KavenorDataTypeBase> reply;
    const int rc = client.Request(args.positional[1], *message, reply, ToMs(seconds));
    client.Disconnect();
    // Separated from other errors because a missing reply has its own exit status. The reply is
    // dereferenced only once rc is known to be 0.
    if (rc == -ETIMEDOUT) {
        PlainErr("kavenor-bus: no reply on " + args.positional[1] + " within " + Seconds(seconds) + " s");
        return kExitTimeout;
    }
    if (rc != 0) return Failure("request on " + args.positional[1] + " failed: " + SystemErrorText(-rc));
    PlainOut(MessageLine(args.positional[1], *reply));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Makes a write to a closed socket or pipe return an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return UsageError("no command given");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    const Arguments args = ParseArguments(argc, argv, command == "sub");
    if (!args.error.empty()) return UsageError(args.error);
    if (command == "serve") return Serve(args);
    if (command == "pub") return Pub(args);
    if (command == "sub") return Sub(args);
    if (command == "request") return Request(args);
    return UsageError("unknown command '" + command + "'");
}
