#pragma once
// Command line of the daemon: "tfv:s:p:T:E:".

#include <optional>
#include <string>

struct Options {
    std::string socketPath;   // event-bus socket of main's client
    std::string pidFile;      // empty: no PID file
    bool testMode = false;    // -t
    bool daemonize = true;    // cleared by -t and -f
    bool writePidFile = false;
};

// Parses argv, printing the console line of each option. Sets
// g_VerbosityLevel and g_FunctionalTestMode. Returns the value main must
// return when the process is to end now (usage text shown), else nothing.
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

void printUsage();
