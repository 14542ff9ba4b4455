#pragma once
// The daemon's log: an asynchronous rotating file logger named name under
// the log directory, stored in g_Logger.

#include <string>

// Returns false (after an error line on stderr) when the log file cannot be opened.
bool setupLogger(const std::string& name);

// Writes everything queued, then removes the logger from the registry.
void shutdownLogger(const std::string& name);
