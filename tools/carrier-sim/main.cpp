// carrier-sim: the carrier board's microcontroller on a pseudo-terminal.
//
// Creates a pty, points PATH (a symbolic link) at its slave side and plays
// the carrier there (CarrierSim.h). The daemon opens PATH like the real
// UART. Report lines go to stdout, one per event, flushed; diagnostics to
// stderr. Commands come one per line on stdin; SIGUSR1 sends a power-fail
// notice; SIGTERM and SIGINT end it, removing the link.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "tools/carrier-sim/CarrierSim.h"
#include "util/Console.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void Usage(const char* program, bool toStderr)
{
    std::string text = std::string("usage: ") + program +
                       " --link PATH [options]\n"
                       "Plays the carrier board's microcontroller on a pseudo-terminal whose slave side\n"
                       "PATH links to (a stale symbolic link is replaced, anything else is refused).\n"
                       "  --link PATH              symbolic link to create (required)\n"
                       "  --hal-version N          HAL version in heartbeats (8)\n"
                       "  --comm-type N            comm type in heartbeats (1)\n"
                       "  --heartbeat-ms N         heartbeat interval, 0 = none (1000)\n"
                       "  --power-fail-after-ms N  send a power-fail notice N ms after start\n"
                       "  --silence-after-ms N     stop sending and answering N ms after start\n"
                       "  --bad-header-crc N       corrupt the header CRC of the first N frames\n"
                       "  --bad-payload-crc N      corrupt the payload CRC of the first N frames with a payload\n"
                       "  --garbage N              N garbage bytes (never a sync byte) before every frame\n"
                       "  --indicator-changes      report an indicator byte only when it changed\n"
                       "  --unsolicited N          once a heartbeat is answered, send N comms tests carrying\n"
                       "                           \"unsolicited K\" (K = 1..N) at random moments, some just\n"
                       "                           before the Ack to an indicator command; then report how\n"
                       "                           many were answered and send power-fail notices, each\n"
                       "                           just before the Ack to an indicator command\n"
                       "  --verbose                every frame sent and received on stderr\n"
                       "Output lines: ready link=PATH pty=SLAVE | indicators 0xHH | nack R |\n"
                       "  heartbeat acked | powerfail sent | powerfail acked | commstest-reply TEXT |\n"
                       "  partnumber-reply TEXT | silence on | silence off |\n"
                       "  unsolicited K sent [before an ack] | unsolicited K answered [wrongly: TEXT] |\n"
                       "  unsolicited answered M of N\n"
                       "Commands on stdin, one per line:\n";
    text += CarrierSim::CommandHelp();
    text.pop_back();
    if (toStderr)
        PlainErr(text);
    else
        PlainOut(text);
}

bool ParseUnsigned(const char* text, uint32_t max, uint32_t& out)
{
    const std::size_t length = std::strlen(text);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text, text + length, value);
    if (ec != std::errc() || end != text + length || length == 0 || value > max) return false;
    out = value;
    return true;
}

uint64_t NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Points path at target: a new link, or a symbolic link replaced in one
// rename. Anything else at path is left alone.
bool MakeLink(const std::string& path, const std::string& target, std::string& error)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = path + " exists and is not a symbolic link; not replacing it";
        return false;
    }
    const std::string temporary = path + ".carrier-sim." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        error = "cannot create " + temporary + ": " + SystemErrorText(errno);
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot create " + path + ": " + SystemErrorText(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Removes path if it still points at target (a newer simulator may own it).
void RemoveLink(const std::string& path, const std::string& target)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return;
    buffer[n] = '\0';
    if (target == buffer) ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    CarrierSim::Settings settings;
    std::string link;
    uint32_t powerFailAfter = UINT32_MAX, silenceAfter = UINT32_MAX;
    uint32_t badHeader = 0, badPayload = 0, garbage = 0;

    enum {
        kLink = 256, kHal, kComm, kHeartbeat, kPowerFail, kSilence, kBadHeader, kBadPayload, kGarbage,
        kChanges, kUnsolicited, kVerbose, kHelp
    };
    const option options[] = {
        {"link", required_argument, nullptr, kLink},
        {"hal-version", required_argument, nullptr, kHal},
        {"comm-type", required_argument, nullptr, kComm},
        {"heartbeat-ms", required_argument, nullptr, kHeartbeat},
        {"power-fail-after-ms", required_argument, nullptr, kPowerFail},
        {"silence-after-ms", required_argument, nullptr, kSilence},
        {"bad-header-crc", required_argument, nullptr, kBadHeader},
        {"bad-payload-crc", required_argument, nullptr, kBadPayload},
        {"garbage", required_argument, nullptr, kGarbage},
        {"indicator-changes", no_argument, nullptr, kChanges},
        {"unsolicited", required_argument, nullptr, kUnsolicited},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        uint32_t value = 0;
        bool ok = true;
        switch (c) {
        case kLink: link = optarg; ok = !link.empty(); break;
        case kHal: ok = ParseUnsigned(optarg, 0xFFFF, value); settings.halVersion = static_cast<uint16_t>(value); break;
        case kComm: ok = ParseUnsigned(optarg, 0xFFFF, value); settings.commType = static_cast<uint16_t>(value); break;
        case kHeartbeat: ok = ParseUnsigned(optarg, 3600000, settings.heartbeatMs); break;
        case kPowerFail: ok = ParseUnsigned(optarg, 86400000, powerFailAfter); break;
        case kSilence: ok = ParseUnsigned(optarg, 86400000, silenceAfter); break;
        case kBadHeader: ok = ParseUnsigned(optarg, 1000000, badHeader); break;
        case kBadPayload: ok = ParseUnsigned(optarg, 1000000, badPayload); break;
        case kGarbage: ok = ParseUnsigned(optarg, 4096, garbage); break;
        case kChanges: settings.indicatorChangesOnly = true; break;
        case kUnsolicited: ok = ParseUnsigned(optarg, 10000, settings.unsolicited); break;
        case kVerbose: settings.verbose = true; break;
        case kHelp: Usage(argv[0], false); return 0;
        default:
            PlainErr(std::string("carrier-sim: unknown option or missing value: ") + argv[optind - 1]);
            Usage(argv[0], true);
            return kExitUsage;
        }
        if (!ok) {
            PlainErr(std::string("carrier-sim: bad value for ") + argv[optind - 1] + ": " + (optarg ? optarg : ""));
            return kExitUsage;
        }
    }
    if (link.empty() || optind != argc) {
        PlainErr("carrier-sim: --link PATH is required and nothing else may follow the options");
        Usage(argv[0], true);
        return kExitUsage;
    }

    // Signals arrive through a descriptor, handled in the loop.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        PlainErr("carrier-sim: sigprocmask: " + SystemErrorText(errno));
        return kExitFailure;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        PlainErr("carrier-sim: signalfd: " + SystemErrorText(errno));
        return kExitFailure;
    }

    // Raw from the start, so nothing is echoed or translated before the
    // daemon configures the line itself. The slave stays open here as well,
    // so the master side never reads a hang-up while the daemon is away.
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    int masterFd = -1, slaveFd = -1;
    char slaveName[PATH_MAX] = {};
    if (::openpty(&masterFd, &slaveFd, slaveName, &raw, nullptr) != 0) {
        PlainErr("carrier-sim: openpty: " + SystemErrorText(errno));
        return kExitFailure;
    }
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);

    std::string error;
    if (!MakeLink(link, slaveName, error)) {
        PlainErr("carrier-sim: " + error);
        return kExitFailure;
    }

    bool reportedFull = false;
    auto writer = [&](std::span<const uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(masterFd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // Nobody reads the slave side: what does not fit is lost, as
                // on a UART with no listener.
                if (!reportedFull) PlainErr("carrier-sim: pty buffer full, dropping output");
                reportedFull = true;
                return;
            }
        }
        reportedFull = false;
    };
    CarrierSim sim(settings, writer, [](const std::string& line) { PlainOut(line); },
                   [](const std::string& line) { PlainErr(line); });
    sim.CorruptHeaderCrc(badHeader);
    sim.CorruptPayloadCrc(badPayload);
    sim.SetGarbageBeforeFrames(garbage);
    const uint64_t start = NowMs();
    if (powerFailAfter != UINT32_MAX) sim.SchedulePowerFail(start + powerFailAfter);
    if (silenceAfter != UINT32_MAX) sim.ScheduleSilence(start + silenceAfter);

    PlainOut("ready link=" + link + " pty=" + slaveName);

    bool stdinOpen = true;
    std::string stdinBuffer;
    bool quit = false;
    while (!quit) {
        const uint32_t waitMs = sim.Tick(NowMs());
        pollfd fds[3] = {{masterFd, POLLIN, 0}, {signalFd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 3, static_cast<int>(waitMs));
        if (ready < 0) {
            if (errno == EINTR) continue;
            PlainErr("carrier-sim: poll: " + SystemErrorText(errno));
            break;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGUSR1)
                    sim.RequestPowerFail(NowMs());
                else
                    quit = true;
            }
        }
        if (fds[0].revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
            if (n > 0) sim.Feed({buffer, static_cast<std::size_t>(n)}, NowMs());
        }
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char buffer[1024];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
                stdinOpen = false;  // no more commands; keep running
            } else {
                stdinBuffer.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t eol; !quit && (eol = stdinBuffer.find('\n')) != std::string::npos;) {
                    std::string line = stdinBuffer.substr(0, eol);
                    stdinBuffer.erase(0, eol + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    sim.Command(line, NowMs(), quit);
                }
                if (stdinBuffer.size() > 4096) stdinBuffer.clear();  // an endless line is not a command
            }
        }
    }

    RemoveLink(link, slaveName);
    ::close(masterFd);
    ::close(slaveFd);
    ::close(signalFd);
    return 0;
}
