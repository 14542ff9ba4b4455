#include "app/Options.h"

#include <getopt.h>

#include <climits>
#include <cstdlib>

#include "util/Console.h"
#include "util/Environment.h"

#ifndef AM_SOURCE_REVISION
#define AM_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {
// The build leaves the version text undefined.
constexpr const char* kVersion = "undefined";

// Decimal value of the text; text that is no number gives 0.
long DecimalValue(const char* text) { return std::strtol(text, nullptr, 10); }
}  // namespace

void printUsage()
{
    PlainOut("AutomationModule");
    PlainOut(std::string("Version: ") + kVersion);
    PlainOut(std::string("Change: ") + AM_SOURCE_REVISION);
    PlainOut("Usage: AutomationModule <-s socket_name> <-f> <-v level>");
    PlainOut("Where:");
    PlainOut("-s <socket_name>  = Provide a Unix socket name to run the server with. The default socket filename is " +
             std::string(BuiltinPath::kBusSocket));
    PlainOut("-p <PID file>     = Indicate that a PID file should be written for this process. If this argument is "
             "not specified, no PID file is written, even for background operation.");
    PlainOut("-t                = Run the application in test mode. This functionality is intended for debug use and "
             "is not necessary for normal operation.");
    PlainOut("-f                  = Run application in the foreground (no daemon). Disabled by default.");
    PlainOut("-v <level>        = Run in a verbose mode. Defaults to 0 (no logging). \n Level 1: Prints connection & "
             "subscription information\n Level 2 Prints All data relayed.");
    PlainOut("-V                = Show version information.");
}

std::optional<int> ParseOptions(int argc, char** argv, Options& options)
{
    int option;
    while ((option = getopt(argc, argv, "tfv:s:p:T:E:")) != -1) {
        switch (option) {
        case 't':
            options.testMode = true;
            options.daemonize = false;
            Console("Running in test-mode (DEBUG)");
            break;
        case 'f':
            options.daemonize = false;
            Console("Running in the foreground");
            break;
        case 'v': {
            long level = DecimalValue(optarg);
            if (level < 0) level = 0;
            if (level > INT_MAX) level = INT_MAX;
            g_VerbosityLevel = static_cast<int>(level);
            Console("Running with verbosity level " + std::to_string(level) + ".");
            break;
        }
        case 's':
            options.socketPath = optarg;
            break;
        case 'p':
            options.pidFile = optarg;
            options.writePidFile = true;
            Console("Generating PID file " + options.pidFile + ".");
            break;
        case 'T':
            g_FunctionalTestMode = DecimalValue(optarg) == 1;
            if (g_FunctionalTestMode) Console("Functional test mode enabled");
            break;
        case 'E':
            printUsage();
            return -1;
        default:  // '?': unknown option or missing argument
            printUsage();
            return 0;
        }
    }
    return std::nullopt;
}
