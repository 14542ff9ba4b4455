// modbus-load: one Modbus TCP measurement against one server, with libmodbus
// as the client.
//
//   modbus-load -p PORT -f 3|16 [-c CONNECTIONS] [-r RATE | -b] [-s SECONDS]
//               [-n MAX_REQUESTS] [-w WARMUP] [-h HOST]
//
//   -f 3   read 5 holding registers at 0 (after writing known values there)
//   -f 16  write 22 holding registers at 500, new values every request
//   -c     connections, each on its own thread (default 1); opened once, before
//          the measurement, retrying a refused connect for up to 2 s
//   -r     paced: RATE requests per second per connection (default 1000)
//   -b     back-to-back: the next request as soon as the reply is in
//   -s     measuring time in seconds (default 3); -n caps the requests per
//          connection (default 1000000), -w requests per connection before
//          measuring (default 100)
//
// Every reply is checked: no exception, the right count, and for reads the
// values written before; after FC16 a read-back must hold the last write of
// one of the connections. Prints one line
//   fc=3 connections=1 mode=paced requests=N errors=E p50_us=.. p99_us=.. max_us=.. rate_rps=..
// (latency: from sending a request to having its reply), error details on
// stderr, and exits 1 on any error, 2 on bad usage.

#include <errno.h>
#include <modbus/modbus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kReadAddress = 0;
constexpr int kReadCount = 5;
constexpr int kWriteAddress = 500;
constexpr int kWriteCount = 22;
constexpr int kMaxErrorsPerConnection = 10;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int function = 0;
    int connections = 1;
    double rate = 1000;
    bool backToBack = false;
    double seconds = 3;
    long maxRequests = 1000000;
    long warmup = 100;
};

using Clock = std::chrono::steady_clock;

struct Result {
    std::vector<double> latencyUs;
    long requests = 0;
    long errors = 0;
    std::array<uint16_t, kWriteCount> lastWrite{};
    bool wrote = false;
    long sequence = 0;
    Clock::time_point finished{};
};

std::mutex g_ErrorMutex;
int g_ErrorLines = 0;

void ReportError(int connection, long request, const std::string& what)
{
    std::lock_guard lock(g_ErrorMutex);
    if (++g_ErrorLines <= 20) std::fprintf(stderr, "modbus-load: connection %d request %ld: %s\n", connection, request, what.c_str());
}

modbus_t* Connect(const Options& options, int connection)
{
    modbus_t* ctx = modbus_new_tcp(options.host.c_str(), options.port);
    if (ctx == nullptr) return nullptr;
    modbus_set_response_timeout(ctx, 1, 0);
    modbus_set_slave(ctx, 1);
    // Our server refuses connections for up to about a second after a client
    // has left while it cleans up.
    const auto giveUp = Clock::now() + std::chrono::seconds(2);
    while (modbus_connect(ctx) != 0) {
        if (Clock::now() >= giveUp) {
            ReportError(connection, 0, std::string("cannot connect: ") + modbus_strerror(errno));
            modbus_free(ctx);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ctx;
}

void SleepUntil(Clock::time_point when)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// One request; false (and reported) when the reply is missing, an exception
// or wrong.
bool Request(modbus_t* ctx, const Options& options, int connection, long sequence,
             const std::array<uint16_t, kReadCount>& expected, Result& result)
{
    if (options.function == 3) {
        uint16_t values[kReadCount] = {};
        const int rc = modbus_read_registers(ctx, kReadAddress, kReadCount, values);
        if (rc != kReadCount) {
            ReportError(connection, sequence, rc < 0 ? std::string("FC3: ") + modbus_strerror(errno)
                                                     : "FC3: " + std::to_string(rc) + " registers, expected 5");
            return false;
        }
        for (int i = 0; i < kReadCount; ++i)
            if (values[i] != expected[i]) {
                ReportError(connection, sequence,
                            "FC3: register " + std::to_string(kReadAddress + i) + " holds " + std::to_string(values[i]) +
                                ", written " + std::to_string(expected[i]));
                return false;
            }
        return true;
    }
    std::array<uint16_t, kWriteCount> values{};
    for (int i = 0; i < kWriteCount; ++i)
        values[i] = static_cast<uint16_t>(connection * 0x4000 + sequence * kWriteCount + i);
    const int rc = modbus_write_registers(ctx, kWriteAddress, kWriteCount, values.data());
    if (rc != kWriteCount) {
        ReportError(connection, sequence, rc < 0 ? std::string("FC16: ") + modbus_strerror(errno)
                                                 : "FC16: " + std::to_string(rc) + " registers, expected 22");
        return false;
    }
    result.lastWrite = values;
    result.wrote = true;
    return true;
}

void Warmup(modbus_t* ctx, const Options& options, int connection, const std::array<uint16_t, kReadCount>& expected,
            Result& result)
{
    for (long i = 0; i < options.warmup; ++i)
        if (!Request(ctx, options, connection, ++result.sequence, expected, result)) ++result.errors;
}

void RunConnection(modbus_t* ctx, const Options& options, int connection, Clock::time_point start,
                   const std::array<uint16_t, kReadCount>& expected, Result& result)
{
    SleepUntil(start);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
    // Paced connections poll out of phase, as independent robots would.
    auto next = start + period * connection / std::max(options.connections, 1);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    result.latencyUs.reserve(options.backToBack ? 200000 : static_cast<std::size_t>(options.rate * options.seconds) + 16);
    while (result.requests < options.maxRequests && result.errors < kMaxErrorsPerConnection) {
        if (!options.backToBack) {
            if (next >= end) break;
            SleepUntil(next);
            next += period;
            // A stall does not turn into a burst of catch-up requests.
            if (Clock::now() > next) next = Clock::now();
        } else if (Clock::now() >= end) {
            break;
        }
        const auto sent = Clock::now();
        const bool ok = Request(ctx, options, connection, ++result.sequence, expected, result);
        const auto replied = Clock::now();
        ++result.requests;
        if (!ok) {
            ++result.errors;
            continue;
        }
        result.latencyUs.push_back(std::chrono::duration<double, std::micro>(replied - sent).count());
    }
    result.finished = Clock::now();
}

double Percentile(const std::vector<double>& sorted, double q)
{
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int opt; (opt = getopt(argc, argv, "h:p:f:c:r:bs:n:w:")) != -1;) {
        switch (opt) {
        case 'h': options.host = optarg; break;
        case 'p': options.port = std::atoi(optarg); break;
        case 'f': options.function = std::atoi(optarg); break;
        case 'c': options.connections = std::atoi(optarg); break;
        case 'r': options.rate = std::atof(optarg); break;
        case 'b': options.backToBack = true; break;
        case 's': options.seconds = std::atof(optarg); break;
        case 'n': options.maxRequests = std::atol(optarg); break;
        case 'w': options.warmup = std::atol(optarg); break;
        default: return false;
        }
    }
    return optind == argc && options.port > 0 && options.port < 65536 &&
           (options.function == 3 || options.function == 16) && options.connections >= 1 &&
           options.connections <= 16 && options.rate > 0 && options.rate <= 100000 && options.seconds > 0 &&
           options.seconds <= 60 && options.maxRequests > 0 && options.warmup >= 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: modbus-load -p PORT -f 3|16 [-c CONNECTIONS] [-r RATE | -b] [-s SECONDS] "
                             "[-n MAX_REQUESTS] [-w WARMUP] [-h HOST]\n");
        return 2;
    }

    std::vector<modbus_t*> contexts;
    for (int c = 0; c < options.connections; ++c) {
        modbus_t* ctx = Connect(options, c);
        if (ctx == nullptr) break;
        contexts.push_back(ctx);
    }
    long errors = options.connections - static_cast<long>(contexts.size());

    // Values the reads must return: written once, different on every run.
    std::array<uint16_t, kReadCount> expected{};
    const auto seed = static_cast<uint16_t>(Clock::now().time_since_epoch().count() / 1000);
    for (int i = 0; i < kReadCount; ++i) expected[i] = static_cast<uint16_t>(seed + 257 * i);
    if (errors == 0 && options.function == 3 &&
        modbus_write_registers(contexts[0], kReadAddress, kReadCount, expected.data()) != kReadCount) {
        ReportError(0, 0, std::string("FC16 of the values to read: ") + modbus_strerror(errno));
        ++errors;
    }

    std::vector<Result> results(contexts.size());
    for (std::size_t c = 0; errors == 0 && c < contexts.size(); ++c) {
        Warmup(contexts[c], options, static_cast<int>(c), expected, results[c]);
        errors += std::exchange(results[c].errors, 0);
    }
    double elapsed = 0;
    if (errors == 0) {
        const auto start = Clock::now() + std::chrono::milliseconds(5);
        std::vector<std::thread> threads;
        for (std::size_t c = 0; c < contexts.size(); ++c)
            threads.emplace_back(RunConnection, contexts[c], std::cref(options), static_cast<int>(c), start,
                                 std::cref(expected), std::ref(results[c]));
        for (auto& t : threads) t.join();
        for (const Result& r : results) elapsed = std::max(elapsed, std::chrono::duration<double>(r.finished - start).count());
    }

    // After writes, the registers must hold the last write of one connection.
    if (errors == 0 && options.function == 16) {
        std::array<uint16_t, kWriteCount> readBack{};
        if (modbus_read_registers(contexts[0], kWriteAddress, kWriteCount, readBack.data()) != kWriteCount) {
            ReportError(0, 0, std::string("read-back after FC16: ") + modbus_strerror(errno));
            ++errors;
        } else if (std::none_of(results.begin(), results.end(),
                                [&](const Result& r) { return r.wrote && r.lastWrite == readBack; })) {
            ReportError(0, 0, "read-back after FC16 matches no connection's last write");
            ++errors;
        }
    }
    for (modbus_t* ctx : contexts) {
        modbus_close(ctx);
        modbus_free(ctx);
    }

    std::vector<double> latencies;
    long requests = 0;
    for (const Result& r : results) {
        latencies.insert(latencies.end(), r.latencyUs.begin(), r.latencyUs.end());
        requests += r.requests;
        errors += r.errors;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("fc=%d connections=%d mode=%s requests=%ld errors=%ld p50_us=%.1f p99_us=%.1f max_us=%.1f "
                "rate_rps=%.0f\n",
                options.function, options.connections, options.backToBack ? "back-to-back" : "paced", requests, errors,
                Percentile(latencies, 0.50), Percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back(),
                elapsed > 0 ? static_cast<double>(requests) / elapsed : 0.0);
    return errors == 0 && requests > 0 ? 0 : 1;
}
