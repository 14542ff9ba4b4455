#pragma once
// The daemon's log: an asynchronous rotating file logger named name under
// the log directory, stored in g_Logger.

#include <string>

// Returns false (after an error line on stderr) when the log file cannot be opened.
bool setupLogger(const std::string& name);

// Waits (at most 2 s) until everything queued is written, then removes the
// logger from the registry. The file's last buffer is written by the
// process exit's stream flush.
void shutdownLogger(const std::string& name);
