/*
 * Wraps POSIX process, file and thread calls and the standard clocks in functions that keep no
 * state between calls.
 */
#include "util/SystemHelpers.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

std::string ExecuteCommand(const std::string& commandLine)
{
    std::string result;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe) return result;

    char buffer[256];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        if (!std::fgets(buffer, sizeof buffer, pipe)) break;
        // A line longer than 255 characters arrives in several pieces, which are joined here
        // unchanged.
        result += buffer;
    }
    if (!result.empty() && result.back() == '\n') result.pop_back();
    pclose(pipe);
    return result;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool DeleteFile(const std::string& path)
{
    if (!FileExists(path)) return false;
    return unlink(path.c_str()) == 0;
}

uint64_t GetTimeMilliseconds()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

double GetElapsedSeconds(std::chrono::steady_clock::time_point start)
{
    // Setting the wall clock does not move the steady clock, so it cannot distort the span.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void NameThread(pthread_t thread, const char* name)
{
    // Linux refuses a name of more than 15 characters plus terminator, so it is cut first; the
    // zeroed last byte ends it, as strncpy adds none when it cuts.
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    pthread_setname_np(thread, kept);
}

int ThreadPriority(pthread_t thread)
{
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(thread, &policy, &param);
    return param.sched_priority;
}
