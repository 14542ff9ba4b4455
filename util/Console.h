#pragma once
// Console and error lines in the daemon's own format.
//
//   Console("text")          -> stdout "Automation: text\n", flushed
//   if (Verbose(2)) ...      -> gate "printed when the verbosity is > 2"
//   ErrorLine(code, "AutomationModule/main", 425, "msg")
//                            -> stderr "Automation: [ERROR (code)] in AutomationModule/main@ line 425: msg\n"
//   SystemErrorLine(n)       -> stderr, the system error text of n on a line of its own
//
// Each line is written with a single call so lines of different threads
// never interleave.

#include <string>

#include "util/ProcessGlobals.h"

inline bool Verbose(int above) { return g_VerbosityLevel.load() > above; }

void Console(const std::string& text);
void ErrorLine(long long code, const char* source, int line, const std::string& message);
void SystemErrorLine(int errnum);
// Thread-safe strerror.
std::string SystemErrorText(int errnum);

// Plain stdout/stderr lines without the console prefix (low-level classes).
void PlainOut(const std::string& text);
void PlainErr(const std::string& text);
