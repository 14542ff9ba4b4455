// modbus-test-server [-v LEVEL]: the real Modbus listener over the real data
// image, for tests with real clients. Listens on the interface and port of
// AUTOMATION_IFACE / AUTOMATION_MODBUS_PORT; the server's own
// "Mb listener Start - " line tells that it is ready.
//
// Commands on stdin, one per line, each answered with one line:
//   dump BLOCK              -> "dump BLOCK changed=C v0 v1 ..."
//   set BLOCK INDEX VALUE   -> "set ok" | "set failed"
//   clear BLOCK             -> "clear ok" (clears the changed flag)
//   count                   -> "count N active A" (connections, comm activity)
//   stop                    -> "stop ok": clears g_Running and keeps running
// Ends on stdin EOF, SIGTERM or SIGINT.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "containers/AutomationData.h"
#include "containers/RobotLink.h"
#include "modbus/ModbusApplication.h"
#include "modbus/ModbusServer.h"
#include "util/Console.h"
#include "util/Environment.h"

namespace AD = AutomationData;

namespace {

const AD::BlockInfo* Find(const std::string& name)
{
    for (const AD::BlockInfo& info : AD::kBlocks)
        if (info.name == name) return &info;
    return nullptr;
}

std::string Dump(const AD::BlockInfo& info)
{
    std::string line = "dump " + std::string(info.name) + " changed=";
    if (info.flags) {
        line += info.flags->IsChanged() ? "1" : "0";
        for (std::size_t i = 0; i < info.flags->Size(); ++i) line += info.flags->Get(i) ? " 1" : " 0";
    } else {
        line += info.values->IsChanged() ? "1" : "0";
        for (std::size_t i = 0; i < info.values->Size(); ++i) line += " " + std::to_string(info.values->Get(i));
    }
    return line;
}

std::string Execute(const std::string& command)
{
    std::istringstream in(command);
    std::string verb, name;
    in >> verb >> name;
    if (verb == "count")
        return "count " + std::to_string(RobotLink::Modbus.Connections()) + " active " +
               (RobotLink::Modbus.IsActive() ? "1" : "0");
    if (verb == "stop") {
        g_Running = false;
        return "stop ok";
    }
    const AD::BlockInfo* info = Find(name);
    if (info == nullptr) return "error unknown block '" + name + "'";
    if (verb == "dump") return Dump(*info);
    if (verb == "clear") {
        if (info->flags) info->flags->ClearChanged();
        else info->values->ClearChanged();
        return "clear ok";
    }
    if (verb == "set") {
        std::size_t index = 0;
        unsigned long value = 0;
        if (!(in >> index >> value) || value > 0xFFFF) return "set failed";
        const bool ok = info->flags ? info->flags->Set(index, value != 0)
                                    : info->values->Set(index, static_cast<uint16_t>(value));
        return ok ? "set ok" : "set failed";
    }
    return "error unknown command '" + verb + "'";
}

}  // namespace

int main(int argc, char** argv)
{
    for (int opt; (opt = getopt(argc, argv, "v:")) != -1;) {
        if (opt != 'v') return 2;
        g_VerbosityLevel = std::atoi(optarg);
    }
    std::string error;
    if (!ResolveEnvironment(error)) {
        PlainErr("modbus-test-server: " + error);
        return 2;
    }

    // Signals are taken through a descriptor, so no thread is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    const Environment& environment = GetEnvironment();
    PlainOut("modbus-test-server: interface " + environment.interface + " port " +
             std::to_string(environment.modbusPort));
    if (!StartModbusListener()) {
        PlainErr("modbus-test-server: cannot start the listener thread");
        return 1;
    }

    std::string pending;
    char buffer[512];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty()) PlainOut(Execute(line));
        }
    }
    PlainOut("modbus-test-server: exiting");
    // The server's threads are detached and may sit in blocking calls; like
    // the daemon, the process ends without waiting for them.
    std::fflush(nullptr);
    _exit(0);
}
