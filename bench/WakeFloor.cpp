// wake-floor: what threads that only sleep cost on this machine, for the
// bench's idle table. One thread per period, each doing nothing but
// sleep_for(period) in a loop, as the daemon's two cycle threads do around
// their work (automation 5 ms, SPI link 6 ms); what the daemon's threads cost
// above this is their work, the rest is the kernel's (and a hypervisor's)
// wake-up.
//
//   wake-floor SECONDS PERIOD_US...
//
// Prints one JSON object: {"seconds": S, "cpu": PERCENT, "threads":
// [{"period_us": P, "cpu": PERCENT, "wakeups": PER_SECOND}, ...]}, CPU in
// percent of one core from each thread's CLOCK_THREAD_CPUTIME_ID. Exit 2 on
// bad usage.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Result {
    long periodUs = 0;
    double cpuSeconds = 0;
    long passes = 0;
};

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Sleeper(std::chrono::steady_clock::time_point end, Result& result)
{
    const double start = ThreadCpuSeconds();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(result.periodUs));
        ++result.passes;
    }
    result.cpuSeconds = ThreadCpuSeconds() - start;
}

long Number(const char* text, long low, long high)
{
    char* rest = nullptr;
    const long value = std::strtol(text, &rest, 10);
    return (*text != '\0' && *rest == '\0' && value >= low && value <= high) ? value : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const long seconds = argc >= 3 ? Number(argv[1], 1, 3600) : -1;
    std::vector<Result> results;
    for (int i = 2; i < argc; ++i) results.push_back({Number(argv[i], 100, 1000000), 0, 0});
    bool usable = seconds > 0 && !results.empty();
    for (const Result& r : results) usable = usable && r.periodUs > 0;
    if (!usable) {
        std::fprintf(stderr, "usage: wake-floor SECONDS(1..3600) PERIOD_US(100..1000000)...\n");
        return 2;
    }

    const auto begun = std::chrono::steady_clock::now();
    const auto end = begun + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (Result& r : results) threads.emplace_back(Sleeper, end, std::ref(r));
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();

    double total = 0;
    std::string rows;
    for (const Result& r : results) {
        total += r.cpuSeconds;
        char row[160];
        std::snprintf(row, sizeof row, "%s{\"period_us\": %ld, \"cpu\": %.3f, \"wakeups\": %.1f}",
                      rows.empty() ? "" : ", ", r.periodUs, 100 * r.cpuSeconds / elapsed,
                      static_cast<double>(r.passes) / elapsed);
        rows += row;
    }
    std::printf("{\"seconds\": %.1f, \"cpu\": %.3f, \"threads\": [%s]}\n", elapsed, 100 * total / elapsed,
                rows.c_str());
    return 0;
}
