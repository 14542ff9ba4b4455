#include "app/Logger.h"

#include <sys/stat.h>

#include <spdlog/async.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "util/Console.h"
#include "util/Environment.h"
#include "util/RateLimitedLog.h"
#include "util/SystemHelpers.h"

namespace {
constexpr std::size_t kQueueSize = 4096;
constexpr std::size_t kMaxFileSize = 102400;
constexpr std::size_t kRotatedFiles = 2;
constexpr std::size_t kBootLogSize = 65536;
constexpr const char* kPattern = "[%C/%m/%d %T.%e],[%n],[%l], %v";
constexpr auto kShutdownWait = std::chrono::seconds(2);
// How often the count lines of held-back diagnostics are looked at while
// one is held back.
constexpr auto kCountFlushPeriod = std::chrono::milliseconds(250);

// The first kBootLogSize bytes a run logs, in whole lines, in a file of
// their own: no flood can rotate the start-up lines away. Truncated at
// each start.
class BootLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit BootLogSink(const std::string& path) { m_File.open(path, true); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (m_Full) return;
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (m_Written + line.size() > kBootLogSize) {
            m_Full = true;
            m_File.flush();
            return;
        }
        m_File.write(line);
        m_Written += line.size();
    }
    void flush_() override { m_File.flush(); }

private:
    spdlog::details::file_helper m_File;
    std::size_t m_Written = 0;  // counted here: the file's size would cost a system call a line
    bool m_Full = false;
};

// "DIR/Automation.log" -> "DIR/Automation.boot.log"
std::string BootLogPath(const std::string& logPath)
{
    const auto [base, extension] = spdlog::details::file_helper::split_by_extension(logPath);
    return base + ".boot" + extension;
}

// Writes the count lines of RateLimitedLog sites whose flood has stopped.
std::jthread s_CountFlusher;

void StopCountFlusher() { s_CountFlusher = {}; }

void StartCountFlusher()
{
    // Also stopped at exit before the logger ends, when no shutdownLogger ran.
    static const bool stopAtExit = std::atexit(StopCountFlusher) == 0;
    (void)stopAtExit;
    s_CountFlusher = std::jthread([](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        const auto stopped = [&stop] { return stop.stop_requested(); };
        // Asleep until a count is held back, then a look every period until
        // none is.
        while (!stop.stop_requested()) {
            RateLimitedLog::WaitForHeld(stop);
            while (!wake.wait_for(lock, stop, kCountFlushPeriod, stopped) && RateLimitedLog::FlushAll()) {
            }
        }
    });
    NameThread(s_CountFlusher.native_handle(), "log-flush");
}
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
        const spdlog::sinks_init_list sinks = {
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kMaxFileSize, kRotatedFiles),
            std::make_shared<BootLogSink>(BootLogPath(path))};
        auto logger = std::make_shared<spdlog::async_logger>(name, sinks, spdlog::thread_pool(),
                                                             spdlog::async_overflow_policy::block);
        spdlog::initialize_logger(logger);
        g_Logger = logger;
    } catch (const spdlog::spdlog_ex& e) {
        ErrorLine(-1, "AutomationModule/main", __LINE__, "Could not open the log file " + path + ": " + e.what());
        return false;
    }
    g_Logger->flush_on(spdlog::level::warn);
    StartCountFlusher();
    return true;
}

void shutdownLogger(const std::string& name)
{
    StopCountFlusher();
    RateLimitedLog::FlushAll(true);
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
