// soak-modbus: the Modbus TCP load of the soak run (tests/soak/soak.py).
//
//   soak-modbus -p PORT [-h HOST] [-r RATE] [-s SECONDS] [-d FOLLOW_MS] [-t TIMEOUT_MS]
//
// Two clients, each on its own thread and connection, send RATE requests per
// second each (paced, default 1000) for at most SECONDS (default 900) or
// until stdin says "quit" or ends. Raw sockets, so every reply is checked
// here: transaction id, protocol id, unit id, length field, function code,
// byte count, no exception where none is due and the exception code where
// one is, and the values:
//   - blocks a client writes read back what that client wrote last (the other
//     client accepts one of the last writes or the one in flight);
//   - client 0 writes the weld values (holding registers 0-4) and weld command
//     flags (coils 0-5): input registers 0-16 and discrete inputs 0-11 must
//     show them as the simulated power source reports them back within
//     FOLLOW_MS (default 1000), and stay so;
//   - client 1 writes the sequence values (holding 500-521), whose answer
//     shows in input registers 500-521, and the blocks without a consumer
//     (holding 1500, 2000-2002, coils 3000-3005);
//   - fixed blocks keep their values (program request 65535 x 4, units,
//     market and self-test faults 0, the reserved inputs 0).
// stdin, one command a line: "hold" (the power source is about to
// disconnect: values that follow it, and the blocks the daemon reloads when
// it returns, are not checked, and their writes pause), "release" (it is
// back: the writes start again with new values), "quit".
// stdout: one JSON object a line: "connected" (with the program request
// block as the client first read it), "weld"/"seq" (a write that
// was acknowledged, with what it should read back as), "hold"/"release"
// (acknowledged), "error" (the first 50), "progress" (every 10 s) and
// "summary" at the end. Exit status 0 only without any error.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Values = std::vector<uint16_t>;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    double rate = 1000;
    double seconds = 900;
    int followMs = 1000;
    int timeoutMs = 2000;
};

Options g_Options;
const Clock::time_point g_Start = Clock::now();
std::atomic<bool> g_Stop{false};
std::atomic<bool> g_Hold{false};
// Counts releases: a client that sees it change writes fresh values.
std::atomic<unsigned> g_Epoch{0};
// Clients whose connection has been served a first request.
std::atomic<int> g_Connected{0};

std::mutex g_OutMutex;
std::atomic<long> g_ErrorLines{0};

long Ms(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - g_Start).count(); }

void Emit(const std::string& json)
{
    std::lock_guard lock(g_OutMutex);
    std::fputs(json.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

std::string List(const Values& v)
{
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

// ---- Expected values shared by both clients ------------------------------------------

// A block one client writes and both read. Nothing but that client changes
// it, except (reloads) the daemon while the power source comes back.
struct Owned {
    Owned(const char* n, int o, bool r) : name(n), owner(o), reloads(r) {}
    const char* name;
    int owner;
    bool reloads;  // the daemon loads it when the power source returns
    std::mutex mutex;
    std::deque<Values> history;  // acknowledged writes, newest last
    std::optional<Values> pending;
    bool known = false;  // false until the first write after the start or a release

    void Sent(const Values& v)
    {
        std::lock_guard lock(mutex);
        pending = v;
    }
    void Acked(const Values& v)
    {
        std::lock_guard lock(mutex);
        pending.reset();
        history.push_back(v);
        while (history.size() > 6) history.pop_front();
        known = true;
    }
    void Forget()
    {
        std::lock_guard lock(mutex);
        known = false;
    }
    // The last acknowledged write while the block is known.
    std::optional<Values> Last()
    {
        std::lock_guard lock(mutex);
        if (!known || history.empty()) return std::nullopt;
        return history.back();
    }
    // An empty string when the read is right; else what is wrong.
    std::string Check(int client, const Values& read, std::size_t first)
    {
        std::lock_guard lock(mutex);
        if (!known || history.empty()) return {};
        auto same = [&](const Values& v) { return std::equal(read.begin(), read.end(), v.begin() + first); };
        if (client == owner) {
            if (same(history.back())) return {};
            return std::string(name) + " reads " + List(read) + ", written last " + List(history.back());
        }
        if (pending && same(*pending)) return {};
        for (const Values& v : history)
            if (same(v)) return {};
        return std::string(name) + " reads " + List(read) + ", none of the recent writes (last " +
               List(history.back()) + ")";
    }
};

// A block that follows a write: the power source's answer. After the
// write's acknowledgement it must show the new target within FOLLOW_MS and
// then stay; before that an earlier target is also right.
struct Followed {
    explicit Followed(const char* n) : name(n) {}
    const char* name;
    std::mutex mutex;
    std::deque<Values> targets;  // newest last
    Clock::time_point deadline{};
    Clock::time_point ackedAt{};
    bool converged = true;
    bool unknownPrior = true;  // before the first convergence any value passes
    std::vector<long> latencyUs;

    // Before the write is sent, so that a read by the other client that
    // already shows it is accepted; the deadline counts from Acked.
    void Expect(const Values& v)
    {
        std::lock_guard lock(mutex);
        targets.push_back(v);
        while (targets.size() > 4) targets.pop_front();
        ackedAt = Clock::now();
        deadline = ackedAt + std::chrono::milliseconds(g_Options.followMs + g_Options.timeoutMs);
        converged = false;
    }
    void Acked()
    {
        std::lock_guard lock(mutex);
        ackedAt = Clock::now();
        deadline = ackedAt + std::chrono::milliseconds(g_Options.followMs);
    }
    // After a release: the values are unknown until the next target is seen.
    void Unknown()
    {
        std::lock_guard lock(mutex);
        unknownPrior = true;
        converged = true;
        targets.clear();
    }
    std::string Check(const Values& read, Clock::time_point at)
    {
        std::lock_guard lock(mutex);
        if (targets.empty()) return {};
        if (read == targets.back()) {
            if (!converged) {
                converged = true;
                latencyUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(at - ackedAt).count());
            }
            unknownPrior = false;
            return {};
        }
        if (at > deadline)
            return std::string(name) + " reads " + List(read) + ", expected " + List(targets.back()) + " " +
                   std::to_string(g_Options.followMs) + " ms after the write";
        if (unknownPrior) return {};
        // The elements come from different sources and change one by one:
        // each must hold its value of one of the recent targets.
        bool each = true;
        for (std::size_t i = 0; i < read.size() && each; ++i)
            each = std::any_of(targets.begin(), targets.end(), [&](const Values& v) { return v[i] == read[i]; });
        if (each) return {};
        return std::string(name) + " reads " + List(read) + ", none of the recent targets (last " +
               List(targets.back()) + ")";
    }
};

Owned g_WeldValues{"holding 0-4", 0, true};
Owned g_WeldFlags{"coils 0-5", 0, false};
Owned g_Sequence{"holding 500-521", 1, true};
Owned g_Divisor{"holding 1500", 1, false};
Owned g_CpValues{"holding 2000-2002", 1, false};
Owned g_CpFlags{"coils 3000-3005", 1, false};
Followed g_WeldFb{"input 0-16"};
Followed g_WeldOut{"discrete 0-11"};
Followed g_SequenceFb{"input 500-521"};

constexpr uint16_t kMemory = 3;
// Active program ids of slot 3 (process, wire type, wire size, gas), from the scenario.
constexpr std::array<uint16_t, 4> kProgramIds{0, 0, 1, 2};

// Input registers 0-16 for weld values w (WFS, voltage, arc length, arc control).
Values WeldFeedback(const Values& w)
{
    Values v(17, 0);
    v[6] = w[0];
    v[7] = w[1];
    v[8] = w[2];
    v[9] = w[3];
    v[10] = kMemory;
    for (std::size_t i = 0; i < 4; ++i) v[11 + i] = kProgramIds[i];
    return v;
}

// Discrete inputs 0-11 for the weld command flags (power source connected and ready).
Values WeldOutputs(const Values& coils)
{
    Values v(12, 0);
    v[2] = coils[2];   // GasStatus
    v[3] = coils[3];   // FeedForwardStatus
    v[4] = coils[4];   // FeedRetractStatus
    v[5] = coils[5];   // TouchSenseEnabled
    v[10] = 1;         // PSConnected
    v[11] = 1;         // Ready
    return v;
}

// Weld values of write k, each in a range that reads back unchanged.
Values WeldSet(unsigned k)
{
    return {static_cast<uint16_t>(250 + (k * 37) % 250), static_cast<uint16_t>(180 + (k * 13) % 120),
            static_cast<uint16_t>((k * 29) % 201), static_cast<uint16_t>((k * 7) % 51), kMemory};
}

// Coils 0-5 of write k: none, gas, gas + touch enable, touch enable, feed forward, feed retract.
Values CoilSet(unsigned k)
{
    static const std::array<std::array<uint16_t, 6>, 6> kPatterns{{
        {0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 1, 0, 0, 1},
        {0, 0, 0, 0, 0, 1}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0},
    }};
    const auto& p = kPatterns[k % kPatterns.size()];
    return Values(p.begin(), p.end());
}

// Sequence values of write k, inside the limits the daemon sends with, so
// the power source answers them unchanged.
Values SequenceSet(unsigned k)
{
    auto r = [k](unsigned salt, unsigned low, unsigned high) {
        return static_cast<uint16_t>(low + (k * (2 * salt + 1) + salt * 11) % (high - low + 1));
    };
    return {r(0, 0, 1),    r(1, 1, 300), r(2, 0, 2),    r(3, 50, 400), r(4, 0, 2),    r(5, 50, 400),
            r(6, 10, 440), r(7, 0, 200), r(8, 1, 100),  r(9, 1, 100),  r(10, 0, 2),   r(11, 0, 1),
            r(12, 0, 200), r(13, 0, 1),  r(14, 1, 300), r(15, 0, 1),   r(16, 0, 50),  r(17, 0, 200),
            r(18, 0, 300), r(19, 0, 200), r(20, 0, 400), r(21, 0, 30)};
}

// ---- One client ---------------------------------------------------------------------

struct Stats {
    long requests = 0;
    long errors = 0;
    long exceptionsDue = 0;
    long late = 0;
    long tolerated = 0;      // value checks skipped while the power source was away
    long disconnectSeen = 0;  // reads of PSConnected = 0 while holding
    std::vector<uint32_t> histogramUs = std::vector<uint32_t>(100001, 0);  // 1 us steps, last = beyond
    long maxUs = 0;
};

class Client {
public:
    explicit Client(int id) : m_Id(id) {}

    void Run();
    const Stats& GetStats() const { return m_Stats; }
    std::mutex& Mutex() { return m_StatsMutex; }
    long Requests()
    {
        std::lock_guard lock(m_StatsMutex);
        return m_Stats.requests;
    }
    long Errors()
    {
        std::lock_guard lock(m_StatsMutex);
        return m_Stats.errors;
    }

private:
    struct Reply {
        bool ok = false;         // a well-formed reply arrived
        uint8_t exception = 0;   // exception code, 0 for a normal reply
        std::vector<uint8_t> pdu;  // after the function code
    };

    bool Connect();
    Reply Exchange(uint8_t function, const std::vector<uint8_t>& data);
    void Error(const std::string& what);
    void Count(long us);
    void Step(Clock::time_point scheduled);

    // Request helpers: false after an error (already counted).
    bool ReadBits(uint8_t function, uint16_t address, uint16_t count, Values& out);
    bool ReadRegisters(uint8_t function, uint16_t address, uint16_t count, Values& out);
    bool Write(uint8_t function, uint16_t address, const std::vector<uint8_t>& data,
               const std::vector<uint8_t>& echo);
    bool WriteRegisters(uint16_t address, const Values& v);
    bool WriteRegister(uint16_t address, uint16_t value);
    bool WriteCoils(uint16_t address, const Values& v);
    bool WriteCoil(uint16_t address, bool on);
    bool ExpectException(uint8_t function, const std::vector<uint8_t>& data, uint8_t code);

    void CheckOwned(Owned& block, const Values& read, std::size_t first = 0);
    void CheckFollowed(Followed& block, const Values& read);
    void CheckFixed(const char* name, const Values& read, const Values& expected);

    int m_Id;
    int m_Fd = -1;
    uint16_t m_Tid = 0;
    bool m_Broken = false;
    unsigned m_Step = 0;
    unsigned m_Epoch = 0;
    unsigned m_WeldK = 0, m_CoilK = 0, m_SeqK = 0, m_CpK = 0;
    Clock::time_point m_NextWeld{}, m_NextCoils{}, m_NextSeq{}, m_NextCp{}, m_NextDivisor{}, m_NextCpFlags{};
    Stats m_Stats;
    std::mutex m_StatsMutex;
};

void Client::Error(const std::string& what)
{
    {
        std::lock_guard lock(m_StatsMutex);
        ++m_Stats.errors;
    }
    if (g_ErrorLines.fetch_add(1) < 50)
        Emit("{\"ev\":\"error\",\"client\":" + std::to_string(m_Id) + ",\"t\":" + std::to_string(Ms(Clock::now())) +
             ",\"request\":" + std::to_string(m_Stats.requests) + ",\"what\":" + Quote(what) + "}");
}

void Client::Count(long us)
{
    std::lock_guard lock(m_StatsMutex);
    ++m_Stats.requests;
    m_Stats.histogramUs[std::clamp<long>(us, 0, 100000)]++;
    m_Stats.maxUs = std::max(m_Stats.maxUs, us);
}

bool Client::Connect()
{
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (!g_Stop) {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(g_Options.port));
        inet_pton(AF_INET, g_Options.host.c_str(), &address.sin_addr);
        if (connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            int one = 1;
            setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return true;
        }
        close(m_Fd);
        m_Fd = -1;
        // The listener takes up to a second to listen again after a client left.
        if (Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Reads exactly n bytes before the deadline.
bool ReadFull(int fd, uint8_t* data, std::size_t n, Clock::time_point deadline, std::string& why)
{
    std::size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            why = "no reply within " + std::to_string(g_Options.timeoutMs) + " ms";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t r = recv(fd, data + got, n - got, 0);
        if (r == 0) {
            why = "connection closed by the daemon";
            return false;
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            why = std::string("recv: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

Client::Reply Client::Exchange(uint8_t function, const std::vector<uint8_t>& data)
{
    Reply reply;
    const uint16_t tid = ++m_Tid;
    const uint8_t unit = static_cast<uint8_t>(1 + m_Id);
    std::vector<uint8_t> frame{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0,
                               static_cast<uint8_t>((data.size() + 2) >> 8), static_cast<uint8_t>(data.size() + 2),
                               unit, function};
    frame.insert(frame.end(), data.begin(), data.end());
    const auto sent = Clock::now();
    if (send(m_Fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        Error(std::string("send: ") + std::strerror(errno));
        m_Broken = true;
        return reply;
    }
    const auto deadline = sent + std::chrono::milliseconds(g_Options.timeoutMs);
    uint8_t header[7];
    std::string why;
    if (!ReadFull(m_Fd, header, sizeof header, deadline, why)) {
        Error("function " + std::to_string(function) + ": " + why);
        m_Broken = true;
        return reply;
    }
    const uint16_t rtid = static_cast<uint16_t>(header[0] << 8 | header[1]);
    const uint16_t protocol = static_cast<uint16_t>(header[2] << 8 | header[3]);
    const uint16_t length = static_cast<uint16_t>(header[4] << 8 | header[5]);
    if (rtid != tid || protocol != 0 || header[6] != unit || length < 2 || length > 254) {
        Error("bad MBAP header: transaction " + std::to_string(rtid) + " (sent " + std::to_string(tid) +
              "), protocol " + std::to_string(protocol) + ", length " + std::to_string(length) + ", unit " +
              std::to_string(header[6]) + " (sent " + std::to_string(unit) + ")");
        m_Broken = true;
        return reply;
    }
    std::vector<uint8_t> pdu(length - 1);
    if (!ReadFull(m_Fd, pdu.data(), pdu.size(), deadline, why)) {
        Error("function " + std::to_string(function) + " body: " + why);
        m_Broken = true;
        return reply;
    }
    Count(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
    if (pdu[0] == (function | 0x80)) {
        if (pdu.size() != 2) {
            Error("exception reply of " + std::to_string(pdu.size()) + " bytes");
            return reply;
        }
        reply.ok = true;
        reply.exception = pdu[1];
        return reply;
    }
    if (pdu[0] != function) {
        Error("reply function " + std::to_string(pdu[0]) + " to function " + std::to_string(function));
        return reply;
    }
    reply.ok = true;
    reply.pdu.assign(pdu.begin() + 1, pdu.end());
    return reply;
}

std::vector<uint8_t> Be(std::initializer_list<uint16_t> words)
{
    std::vector<uint8_t> out;
    for (uint16_t w : words) {
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

bool Client::ReadBits(uint8_t function, uint16_t address, uint16_t count, Values& out)
{
    const Reply r = Exchange(function, Be({address, count}));
    if (!r.ok) return false;
    const std::string what = "function " + std::to_string(function) + " at " + std::to_string(address);
    if (r.exception) {
        Error(what + ": exception " + std::to_string(r.exception));
        return false;
    }
    const std::size_t bytes = (count + 7u) / 8u;
    if (r.pdu.size() != bytes + 1 || r.pdu[0] != bytes) {
        Error(what + ": byte count " + std::to_string(r.pdu.empty() ? 0 : r.pdu[0]) + " in " +
              std::to_string(r.pdu.size()) + " bytes for " + std::to_string(count) + " bits");
        return false;
    }
    out.assign(count, 0);
    for (uint16_t i = 0; i < count; ++i) out[i] = (r.pdu[1 + i / 8] >> (i % 8)) & 1;
    // The bits after the last one are zero-filled.
    if (count % 8 != 0 && (r.pdu[bytes] >> (count % 8)) != 0) {
        Error(what + ": padding bits set in the last byte");
        return false;
    }
    return true;
}

bool Client::ReadRegisters(uint8_t function, uint16_t address, uint16_t count, Values& out)
{
    const Reply r = Exchange(function, Be({address, count}));
    if (!r.ok) return false;
    const std::string what = "function " + std::to_string(function) + " at " + std::to_string(address);
    if (r.exception) {
        Error(what + ": exception " + std::to_string(r.exception));
        return false;
    }
    if (r.pdu.size() != 2u * count + 1 || r.pdu[0] != 2 * count) {
        Error(what + ": byte count " + std::to_string(r.pdu.empty() ? 0 : r.pdu[0]) + " in " +
              std::to_string(r.pdu.size()) + " bytes for " + std::to_string(count) + " registers");
        return false;
    }
    out.resize(count);
    for (uint16_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(r.pdu[1 + 2 * i] << 8 | r.pdu[2 + 2 * i]);
    return true;
}

// A write whose reply must carry no exception and echo `echo`.
bool Client::Write(uint8_t function, uint16_t address, const std::vector<uint8_t>& data,
                   const std::vector<uint8_t>& echo)
{
    const Reply r = Exchange(function, data);
    if (!r.ok) return false;
    const std::string where = "FC" + std::to_string(function) + " at " + std::to_string(address);
    if (r.exception) {
        Error(where + ": exception " + std::to_string(r.exception));
        return false;
    }
    if (r.pdu != echo) {
        Error(where + ": reply does not echo the request");
        return false;
    }
    return true;
}

bool Client::WriteRegisters(uint16_t address, const Values& v)
{
    std::vector<uint8_t> data = Be({address, static_cast<uint16_t>(v.size())});
    data.push_back(static_cast<uint8_t>(2 * v.size()));
    for (uint16_t w : v) {
        data.push_back(static_cast<uint8_t>(w >> 8));
        data.push_back(static_cast<uint8_t>(w));
    }
    return Write(16, address, data, Be({address, static_cast<uint16_t>(v.size())}));
}

bool Client::WriteRegister(uint16_t address, uint16_t value)
{
    return Write(6, address, Be({address, value}), Be({address, value}));
}

bool Client::WriteCoils(uint16_t address, const Values& v)
{
    std::vector<uint8_t> data = Be({address, static_cast<uint16_t>(v.size())});
    const std::size_t bytes = (v.size() + 7) / 8;
    data.push_back(static_cast<uint8_t>(bytes));
    std::vector<uint8_t> packed(bytes, 0);
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i]) packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | (1u << (i % 8)));
    data.insert(data.end(), packed.begin(), packed.end());
    return Write(15, address, data, Be({address, static_cast<uint16_t>(v.size())}));
}

bool Client::WriteCoil(uint16_t address, bool on)
{
    const uint16_t value = on ? 0xFF00 : 0x0000;
    return Write(5, address, Be({address, value}), Be({address, value}));
}

bool Client::ExpectException(uint8_t function, const std::vector<uint8_t>& data, uint8_t code)
{
    const Reply r = Exchange(function, data);
    if (!r.ok) return false;
    if (r.exception != code) {
        Error("function " + std::to_string(function) + " outside the map: " +
              (r.exception ? "exception " + std::to_string(r.exception) : std::string("a normal reply")) +
              ", expected exception " + std::to_string(code));
        return false;
    }
    std::lock_guard lock(m_StatsMutex);
    ++m_Stats.exceptionsDue;
    return true;
}

void Client::CheckOwned(Owned& block, const Values& read, std::size_t first)
{
    if (block.reloads && g_Hold) {
        std::lock_guard lock(m_StatsMutex);
        ++m_Stats.tolerated;
        return;
    }
    if (const std::string wrong = block.Check(m_Id, read, first); !wrong.empty()) Error(wrong);
}

void Client::CheckFollowed(Followed& block, const Values& read)
{
    if (g_Hold) {
        std::lock_guard lock(m_StatsMutex);
        ++m_Stats.tolerated;
        return;
    }
    if (const std::string wrong = block.Check(read, Clock::now()); !wrong.empty()) Error(wrong);
}

void Client::CheckFixed(const char* name, const Values& read, const Values& expected)
{
    if (read != expected) Error(std::string(name) + " reads " + List(read) + ", expected " + List(expected));
}

// One request of the mix: a write when one is due, else the next read.
void Client::Step(Clock::time_point now)
{
    const bool hold = g_Hold;
    if (const unsigned epoch = g_Epoch; epoch != m_Epoch) {
        // Back from a disconnection: write fresh values at once.
        m_Epoch = epoch;
        m_NextWeld = m_NextCoils = m_NextSeq = now;
    }
    Values v;
    if (m_Id == 0) {
        if (!hold && now >= m_NextWeld) {
            m_NextWeld = now + std::chrono::milliseconds(1000);
            const Values w = WeldSet(++m_WeldK);
            // Every fourth time only the voltage changes, with FC6.
            const std::optional<Values> last = g_WeldValues.Last();
            const bool single = m_WeldK % 4 == 0 && last && (*last)[1] != w[1];
            Values written = w;
            if (single) {
                written = *last;
                written[1] = w[1];
            }
            g_WeldValues.Sent(written);
            g_WeldFb.Expect(WeldFeedback(written));
            if (single ? WriteRegister(1, w[1]) : WriteRegisters(0, w)) {
                g_WeldValues.Acked(written);
                g_WeldFb.Acked();
                Emit("{\"ev\":\"weld\",\"k\":" + std::to_string(m_WeldK) + ",\"t\":" + std::to_string(Ms(now)) +
                     ",\"values\":" + List(Values(written.begin(), written.begin() + 4)) + "}");
            }
            return;
        }
        if (!hold && now >= m_NextCoils) {
            m_NextCoils = now + std::chrono::milliseconds(700);
            const Values c = CoilSet(++m_CoilK);
            g_WeldFlags.Sent(c);
            g_WeldOut.Expect(WeldOutputs(c));
            if (WriteCoils(0, c)) {
                g_WeldFlags.Acked(c);
                g_WeldOut.Acked();
            }
            return;
        }
    } else {
        if (!hold && now >= m_NextSeq) {
            m_NextSeq = now + std::chrono::milliseconds(1500);
            const Values s = SequenceSet(++m_SeqK);
            g_Sequence.Sent(s);
            g_SequenceFb.Expect(s);
            if (WriteRegisters(500, s)) {
                g_Sequence.Acked(s);
                g_SequenceFb.Acked();
                Emit("{\"ev\":\"seq\",\"k\":" + std::to_string(m_SeqK) + ",\"t\":" + std::to_string(Ms(now)) +
                     ",\"values\":" + List(s) + "}");
            }
            return;
        }
        if (now >= m_NextCp) {
            m_NextCp = now + std::chrono::milliseconds(300);
            ++m_CpK;
            const Values cp{static_cast<uint16_t>(m_CpK), static_cast<uint16_t>(m_CpK * 3 + 1),
                            static_cast<uint16_t>(65535 - m_CpK)};
            if (const std::optional<Values> last = g_CpValues.Last(); m_CpK % 2 == 0 && last) {
                // FC6 on the middle register only.
                Values next = *last;
                next[1] = cp[1];
                g_CpValues.Sent(next);
                if (WriteRegister(2001, cp[1])) g_CpValues.Acked(next);
            } else {
                g_CpValues.Sent(cp);
                if (WriteRegisters(2000, cp)) g_CpValues.Acked(cp);
            }
            return;
        }
        if (now >= m_NextDivisor) {
            m_NextDivisor = now + std::chrono::milliseconds(900);
            const Values d{static_cast<uint16_t>((m_CpK * 17) % 1000)};
            g_Divisor.Sent(d);
            if (WriteRegister(1500, d[0])) g_Divisor.Acked(d);
            return;
        }
        if (now >= m_NextCpFlags) {
            m_NextCpFlags = now + std::chrono::milliseconds(400);
            Values f(6);
            for (std::size_t i = 0; i < 6; ++i) f[i] = ((m_CpK >> i) ^ m_Step) & 1;
            if (const std::optional<Values> last = g_CpFlags.Last(); m_CpK % 3 == 0 && last) {
                // FC5 on one coil.
                Values next = *last;
                const std::size_t i = m_CpK % 6;
                next[i] = !next[i];
                g_CpFlags.Sent(next);
                if (WriteCoil(static_cast<uint16_t>(3000 + i), next[i])) g_CpFlags.Acked(next);
            } else {
                g_CpFlags.Sent(f);
                if (WriteCoils(3000, f)) g_CpFlags.Acked(f);
            }
            return;
        }
    }

    // Reads of every table, in turn; now and then a request that is due an exception.
    switch (m_Step++ % 20) {
    case 0:
    case 10:
        if (ReadRegisters(3, 0, 5, v)) {
            CheckOwned(g_WeldValues, v);
            // The memory number is never reloaded, also not while holding.
            if (const std::optional<Values> last = g_WeldValues.Last(); hold && last && v[4] != (*last)[4])
                Error("holding 4 reads " + std::to_string(v[4]) + " while holding, written " +
                      std::to_string((*last)[4]));
        }
        break;
    case 1:
    case 7:
    case 13:
        if (ReadRegisters(4, 0, 17, v)) CheckFollowed(g_WeldFb, v);
        break;
    case 2:
    case 8:
    case 14:
        if (ReadBits(2, 0, 12, v)) {
            if (hold && v[10] == 0) {
                std::lock_guard lock(m_StatsMutex);
                ++m_Stats.disconnectSeen;
            }
            CheckFollowed(g_WeldOut, v);
        }
        break;
    case 3:
    case 15:
        if (ReadBits(1, 0, 6, v)) CheckOwned(g_WeldFlags, v);
        break;
    case 4:
    case 16:
        if (ReadRegisters(3, 500, 22, v)) CheckOwned(g_Sequence, v);
        break;
    case 5:
    case 17:
        if (ReadRegisters(4, 500, 22, v)) CheckFollowed(g_SequenceFb, v);
        break;
    case 6:
        if (ReadRegisters(3, 2000, 3, v)) CheckOwned(g_CpValues, v);
        break;
    case 9:
        if (ReadRegisters(3, 1500, 1, v)) CheckOwned(g_Divisor, v);
        break;
    case 11:
        if (ReadBits(1, 3000, 6, v)) CheckOwned(g_CpFlags, v);
        break;
    case 12:
        if (ReadRegisters(3, 1000, 4, v)) CheckFixed("holding 1000-1003", v, Values(4, 65535));
        break;
    case 18:
        // Units English, market US, no self-test fault; reserved inputs 0.
        // While the power source returns, units and market read 2 (not yet known).
        if (ReadRegisters(4, 1000, 3, v)) {
            if (hold && (v[0] == 2 || v[1] == 2)) {
                CheckFixed("input 1000-1002", {static_cast<uint16_t>(v[0] == 2 ? 0 : v[0]),
                                               static_cast<uint16_t>(v[1] == 2 ? 0 : v[1]), v[2]},
                           Values(3, 0));
            } else {
                CheckFixed("input 1000-1002", v, Values(3, 0));
            }
        }
        if (ReadRegisters(4, 1500, 3, v)) CheckFixed("input 1500-1502", v, Values(3, 0));
        break;
    case 19:
        if (ReadBits(2, 3000, 3, v)) CheckFixed("discrete 3000-3002", v, Values(3, 0));
        switch ((m_Step / 20) % 6) {
        case 0: ExpectException(3, Be({5, 1}), 2); break;           // gap after WeldCommandValues
        case 1: ExpectException(4, Be({17, 1}), 2); break;          // gap after WeldFbValues
        case 2: ExpectException(1, Be({6, 1}), 2); break;           // gap after coil 5
        case 3: ExpectException(2, Be({12, 1}), 2); break;          // gap after discrete 11
        case 4: ExpectException(16, {0, 4, 0, 2, 4, 0, 9, 0, 9}, 2); break;  // across the end of holding 0-4
        case 5:
            // An unsupported function. The daemon flushes its receive buffer
            // after such a reply, so a request sent at once after it can be
            // discarded: the next one waits 5 ms.
            ExpectException(7, {}, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        }
        break;
    }
}

void Client::Run()
{
    if (!Connect()) {
        Error("cannot connect to " + g_Options.host + ":" + std::to_string(g_Options.port));
        return;
    }
    // A new connection turns the weld command flags off before its first
    // request is served: both clients have a first answer before either
    // writes. The program request block starts as the daemon left it (before
    // the first client it is not yet "no request"): wait until it is.
    Values first, program;
    const auto settle = Clock::now() + std::chrono::seconds(5);
    while (ReadRegisters(3, 1000, 4, program) && program != Values(4, 65535) && Clock::now() < settle) {
        if (first.empty()) first = program;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (first.empty()) first = program;
    g_Connected.fetch_add(1);
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (g_Connected.load() < 2 && !g_Stop && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Emit("{\"ev\":\"connected\",\"client\":" + std::to_string(m_Id) + ",\"program_block_at_connect\":" +
         List(first) + "}");
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / g_Options.rate));
    // The two clients poll out of phase, as independent robots would.
    auto next = Clock::now() + period * m_Id / 2;
    const auto end =
        g_Start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_Options.seconds));
    while (!g_Stop && !m_Broken && Clock::now() < end) {
        std::this_thread::sleep_until(next);
        next += period;
        const auto now = Clock::now();
        // A stall does not turn into a burst of catch-up requests.
        if (now > next) {
            std::lock_guard lock(m_StatsMutex);
            ++m_Stats.late;
            next = now;
        }
        Step(now);
    }
    if (m_Broken) Error("client stopped after a transport error");
    close(m_Fd);
}

long Percentile(const std::vector<uint32_t>& histogram, long total, double q)
{
    if (total == 0) return 0;
    const long rank = std::max<long>(1, static_cast<long>(std::ceil(q * static_cast<double>(total))));
    long seen = 0;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
        seen += histogram[i];
        if (seen >= rank) return static_cast<long>(i);
    }
    return static_cast<long>(histogram.size() - 1);
}

std::string LatencyText(Followed& f)
{
    std::lock_guard lock(f.mutex);
    std::vector<long> v = f.latencyUs;
    std::sort(v.begin(), v.end());
    if (v.empty()) return "{\"n\":0}";
    return "{\"n\":" + std::to_string(v.size()) + ",\"p50_ms\":" + std::to_string(v[v.size() / 2] / 1000.0) +
           ",\"max_ms\":" + std::to_string(v.back() / 1000.0) + "}";
}

bool ParseOptions(int argc, char** argv)
{
    for (int opt; (opt = getopt(argc, argv, "h:p:r:s:d:t:")) != -1;) {
        switch (opt) {
        case 'h': g_Options.host = optarg; break;
        case 'p': g_Options.port = std::atoi(optarg); break;
        case 'r': g_Options.rate = std::atof(optarg); break;
        case 's': g_Options.seconds = std::atof(optarg); break;
        case 'd': g_Options.followMs = std::atoi(optarg); break;
        case 't': g_Options.timeoutMs = std::atoi(optarg); break;
        default: return false;
        }
    }
    return optind == argc && g_Options.port > 0 && g_Options.port < 65536 && g_Options.rate > 0 &&
           g_Options.rate <= 20000 && g_Options.seconds > 0 && g_Options.seconds <= 7200 &&
           g_Options.followMs > 0 && g_Options.timeoutMs > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!ParseOptions(argc, argv)) {
        std::fprintf(stderr, "usage: soak-modbus -p PORT [-h HOST] [-r RATE] [-s SECONDS] [-d FOLLOW_MS] "
                             "[-t TIMEOUT_MS]\n");
        return 2;
    }
    Client clients[2] = {Client(0), Client(1)};
    std::thread threads[2] = {std::thread([&] { clients[0].Run(); }), std::thread([&] { clients[1].Run(); })};

    // stdin commands, a progress line every 10 s, the time limit.
    const auto end =
        g_Start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_Options.seconds));
    auto nextProgress = Clock::now() + std::chrono::seconds(10);
    std::string pending;
    bool input = true;
    while (!g_Stop && Clock::now() < end) {
        pollfd p{0, POLLIN, 0};
        const int ready = input ? poll(&p, 1, 100) : (std::this_thread::sleep_for(std::chrono::milliseconds(100)), 0);
        if (ready > 0) {
            char buffer[256];
            const ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                g_Stop = true;
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (line == "quit") {
                    g_Stop = true;
                } else if (line == "hold") {
                    g_Hold = true;
                    Emit("{\"ev\":\"hold\",\"t\":" + std::to_string(Ms(Clock::now())) + "}");
                } else if (line == "release") {
                    // What the daemon reloaded is unknown until the fresh writes.
                    for (Owned* o : {&g_WeldValues, &g_Sequence}) o->Forget();
                    for (Followed* f : {&g_WeldFb, &g_WeldOut, &g_SequenceFb}) f->Unknown();
                    ++g_Epoch;
                    g_Hold = false;
                    Emit("{\"ev\":\"release\",\"t\":" + std::to_string(Ms(Clock::now())) + "}");
                }
            }
        }
        if (Clock::now() >= nextProgress) {
            nextProgress += std::chrono::seconds(10);
            Emit("{\"ev\":\"progress\",\"t\":" + std::to_string(Ms(Clock::now())) + ",\"requests\":" +
                 std::to_string(clients[0].Requests() + clients[1].Requests()) +
                 ",\"errors\":" + std::to_string(clients[0].Errors() + clients[1].Errors()) + "}");
        }
    }
    g_Stop = true;
    for (auto& t : threads) t.join();

    // Summary over both clients.
    long requests = 0, errors = 0, due = 0, late = 0, tolerated = 0, seen = 0, maxUs = 0;
    std::vector<uint32_t> histogram(100001, 0);
    for (Client& c : clients) {
        std::lock_guard lock(c.Mutex());
        const Stats& s = c.GetStats();
        requests += s.requests;
        errors += s.errors;
        due += s.exceptionsDue;
        late += s.late;
        tolerated += s.tolerated;
        seen += s.disconnectSeen;
        maxUs = std::max(maxUs, s.maxUs);
        for (std::size_t i = 0; i < histogram.size(); ++i) histogram[i] += s.histogramUs[i];
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - g_Start).count();
    Emit("{\"ev\":\"summary\",\"requests\":" + std::to_string(requests) + ",\"errors\":" + std::to_string(errors) +
         ",\"exceptions_due\":" + std::to_string(due) + ",\"late\":" + std::to_string(late) +
         ",\"tolerated\":" + std::to_string(tolerated) + ",\"disconnect_seen\":" + std::to_string(seen) +
         ",\"rate_rps\":" + std::to_string(static_cast<long>(requests / std::max(elapsed, 1e-3))) +
         ",\"p50_us\":" + std::to_string(Percentile(histogram, requests, 0.5)) +
         ",\"p99_us\":" + std::to_string(Percentile(histogram, requests, 0.99)) +
         ",\"max_us\":" + std::to_string(maxUs) + ",\"follow_weld\":" + LatencyText(g_WeldFb) +
         ",\"follow_flags\":" + LatencyText(g_WeldOut) + ",\"follow_sequence\":" + LatencyText(g_SequenceFb) + "}");
    return errors == 0 && requests > 0 ? 0 : 1;
}
