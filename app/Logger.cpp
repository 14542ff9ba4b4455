#include "app/Logger.h"

#include <sys/stat.h>

#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "util/Console.h"
#include "util/Environment.h"

namespace {
constexpr std::size_t kQueueSize = 4096;
constexpr std::size_t kMaxFileSize = 102400;
constexpr std::size_t kRotatedFiles = 2;
constexpr const char* kPattern = "[%C/%m/%d %T.%e],[%n],[%l], %v";
constexpr auto kShutdownWait = std::chrono::seconds(2);
}  // namespace

bool setupLogger(const std::string& name)
{
    // 0777 and the umask decide, so the daemon can also run as an ordinary user.
    mkdir(ResolvePath(BuiltinPath::kLogDirectory).c_str(), 0777);

    spdlog::init_thread_pool(kQueueSize, 1);
    spdlog::flush_every(std::chrono::seconds(5));
    spdlog::set_pattern(kPattern);

    const std::string path = ResolvePath(BuiltinPath::kLogFile);
    try {
        g_Logger = spdlog::rotating_logger_mt<spdlog::async_factory>(name, path, kMaxFileSize, kRotatedFiles);
    } catch (const spdlog::spdlog_ex& e) {
        ErrorLine(-1, "AutomationModule/main", __LINE__, "Could not open the log file " + path + ": " + e.what());
        return false;
    }
    g_Logger->flush_on(spdlog::level::warn);
    return true;
}

void shutdownLogger(const std::string& name)
{
    if (g_Logger) {
        // The flush request goes behind every queued message; once the
        // worker has taken it, everything before it has been written.
        g_Logger->flush();
        const auto pool = spdlog::thread_pool();
        const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
        while (pool && pool->queue_size() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread pool stays: other threads may still log until the process ends.
    spdlog::drop(name);
}
