#pragma once
// Shell command, file and time helpers.

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <string>

// Runs a command line through /bin/sh and returns its standard output with
// one trailing newline removed (nothing removed when there is none). An
// empty string when the pipe cannot be opened.
std::string ExecuteCommand(const std::string& commandLine);

// True when the path can be queried with stat.
bool FileExists(const std::string& path);

// False when the file does not exist; otherwise whether unlinking it worked.
bool DeleteFile(const std::string& path);

// Wall-clock milliseconds since the Unix epoch.
uint64_t GetTimeMilliseconds();

// Scheduling priority of a thread (only read and printed; nothing sets one).
int ThreadPriority(pthread_t thread);

// Names a thread for ps, top and /proc/PID/task/TID/comm (at most 15
// characters are kept).
void NameThread(pthread_t thread, const char* name);

// Seconds on the steady clock since start.
double GetElapsedSeconds(std::chrono::steady_clock::time_point start);
