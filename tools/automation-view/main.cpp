// automation-view: the integrator's live web page of the daemon.
//
//   automation-view [-s SOCKET] [--listen ADDRESS:PORT]
//
// Subscribes on the event bus to the daemon's diagnostics, events and weld
// records and serves them: the page at /, the messages as Server-Sent
// Events at /events. It only reads: nothing reaches the robot or the power
// source from here. Runs until SIGTERM or SIGINT.
//
// Exit statuses: 0 after a signal, 1 when it cannot listen (or the server
// fails), 2 bad arguments.

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tools/automation-view/BusFeed.h"
#include "tools/automation-view/LiveFeed.h"
#include "tools/automation-view/ViewServer.h"
#include "util/Console.h"
#include "util/Environment.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kDefaultListen = "127.0.0.1:8080";

struct Options {
    std::string socketPath;
    std::string host;
    int port = 0;
};

void PrintUsage(std::FILE* stream)
{
    const std::string text =
        "usage: automation-view [-s SOCKET] [--listen ADDRESS:PORT]\n"
        "\n"
        "-s SOCKET               the event bus (default " + ResolvePath(BuiltinPath::kBusSocket) +
        ", under AUTOMATION_ROOT)\n"
        "--listen ADDRESS:PORT   where the page is served (default " + kDefaultListen +
        "; port 0: any free port)\n";
    std::fputs(text.c_str(), stream);
}

// "127.0.0.1:8080", "[::1]:8080"; false when there is no port 0..65535.
bool ParseListen(const std::string& text, std::string& host, int& port)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(digits);
    return port <= 65535;
}

// 0 to run, else the exit status.
int ParseArguments(int argc, char** argv, Options& options)
{
    options.socketPath = ResolvePath(BuiltinPath::kBusSocket);
    std::string listen = kDefaultListen;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            PrintUsage(stdout);
            std::exit(0);
        }
        if ((argument == "-s" || argument == "--listen") && i + 1 < argc) {
            (argument == "-s" ? options.socketPath : listen) = argv[++i];
            continue;
        }
        PlainErr("automation-view: unexpected argument " + argument);
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (!ParseListen(listen, options.host, options.port)) {
        PlainErr("automation-view: --listen wants ADDRESS:PORT, got " + listen);
        return kExitUsage;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string error;
    if (!ResolveEnvironment(error)) {
        PlainErr("automation-view: " + error);
        return kExitUsage;
    }
    Options options;
    if (const int status = ParseArguments(argc, argv, options); status != 0) return status;

    // The signals are taken by one thread; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    AutomationView::LiveFeed feed(AutomationView::LiveFeed::Limits{});
    AutomationView::ViewServer server(feed);
    const int port = server.Bind(options.host, options.port, error);
    if (port < 0) {
        PlainErr("automation-view: " + error);
        return kExitFailure;
    }
    AutomationView::BusFeed bus(options.socketPath, feed);
    bus.Start();

    std::thread signalWaiter([&server, &signals] {
        int received = 0;
        sigwait(&signals, &received);
        server.Stop();
    });
    const std::string shownHost = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    PlainOut("automation-view: serving http://" + shownHost + ":" + std::to_string(port) + "/ (event bus " +
             options.socketPath + ")");
    int status = 0;
    if (!server.Run()) {
        PlainErr("automation-view: the server stopped on an error");
        status = kExitFailure;
        pthread_kill(signalWaiter.native_handle(), SIGTERM);
    }
    signalWaiter.join();
    bus.Stop();
    return status;
}
