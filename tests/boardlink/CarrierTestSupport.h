#pragma once
// Test doubles for the carrier link: a memory-backed serial port that
// decodes every frame written to it and can answer it, a clock whose sleeps
// advance it, frame encoding, and a logger whose lines the test can read.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "boardlink/KavenorNetMaster.h"
#include "boardlink/LinuxSerial.h"
#include "boardlink/PacketFraming.h"
#include "util/ProcessGlobals.h"

namespace carriertest {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t command = 0;
    Bytes payload;
    bool operator==(const Frame&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Frame& f)
{
    os << "{cmd " << int(f.command) << " payload";
    for (uint8_t b : f.payload) os << ' ' << int(b);
    return os << '}';
}

inline void PutCrc(Bytes& out, const uint8_t* data, std::size_t n)
{
    const uint16_t crc = CalcCrc16(data, n);
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
}

// A frame as the carrier puts it on the wire; length may differ from the
// payload's size to build bad headers.
inline Bytes Encode(uint8_t command, const Bytes& payload = {}, int length = -1)
{
    const std::size_t n = length < 0 ? payload.size() : static_cast<std::size_t>(length);
    Bytes out{0x0A, command, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
    PutCrc(out, out.data(), 4);
    if (!payload.empty()) {
        out.insert(out.end(), payload.begin(), payload.end());
        PutCrc(out, payload.data(), payload.size());
    }
    return out;
}

inline Bytes Heartbeat(uint16_t hal, uint16_t comm)
{
    return Encode(CarrierCommand::kHeartbeat,
                  {uint8_t(hal & 0xFF), uint8_t(hal >> 8), uint8_t(comm & 0xFF), uint8_t(comm >> 8), 0, 0});
}
inline Bytes AckFrame(const Bytes& payload = {}) { return Encode(CarrierCommand::kAck, payload); }
inline Bytes NackFrame(uint8_t reason) { return Encode(CarrierCommand::kNack, {reason}); }

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Decodes one written frame strictly; a malformed one fails the test.
inline Frame DecodeWritten(const Bytes& bytes)
{
    Frame f;
    if (bytes.size() < 6 || bytes[0] != 0x0A) {
        ADD_FAILURE() << "written bytes are not a frame (" << bytes.size() << " bytes)";
        return f;
    }
    const uint16_t headerCrc = CalcCrc16(bytes.data(), 4);
    EXPECT_EQ(bytes[4] | (bytes[5] << 8), headerCrc) << "header CRC of a written frame";
    const std::size_t n = bytes[2] | (bytes[3] << 8);
    const std::size_t expected = n == 0 ? 6 : 8 + n;
    if (bytes.size() != expected) {
        ADD_FAILURE() << "written frame of " << bytes.size() << " bytes, header says " << expected;
        return f;
    }
    f.command = bytes[1];
    if (n != 0) {
        f.payload.assign(bytes.begin() + 6, bytes.begin() + 6 + static_cast<long>(n));
        EXPECT_EQ(bytes[6 + n] | (bytes[7 + n] << 8), CalcCrc16(f.payload.data(), n)) << "payload CRC";
    }
    return f;
}

// Memory-backed port. A read takes everything queued with Queue (as far as
// it fits); each Write is one frame (the framer writes a whole packet per
// call), decoded and recorded, then handed to the responder, which may
// queue the answer.
class MemorySerial : public IBufferedSerial {
public:
    using Responder = std::function<void(const Frame&)>;

    std::size_t Read(uint8_t* data, std::size_t capacity) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Reads;
        const std::size_t n = std::min(capacity, m_Rx.size());
        std::copy_n(m_Rx.begin(), n, data);
        m_Rx.erase(m_Rx.begin(), m_Rx.begin() + static_cast<long>(n));
        return n;
    }
    void Write(const uint8_t* data, std::size_t length) override
    {
        const Frame frame = DecodeWritten(Bytes(data, data + length));
        Responder responder;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Raw.emplace_back(data, data + length);
            m_Sent.push_back(frame);
            responder = m_Responder;
        }
        if (responder) responder(frame);
    }

    void Queue(const Bytes& bytes)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Rx.insert(m_Rx.end(), bytes.begin(), bytes.end());
    }
    void SetResponder(Responder responder)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Responder = std::move(responder);
    }
    std::vector<Frame> Sent()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sent;
    }
    std::vector<Frame> TakeSent()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::exchange(m_Sent, {});
    }
    std::vector<Bytes> RawWrites()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Raw;
    }
    std::size_t Unread()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Rx.size();
    }
    // Read calls so far, those that found nothing included.
    std::size_t Reads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Reads;
    }

private:
    std::mutex m_Mutex;
    std::size_t m_Reads = 0;
    std::deque<uint8_t> m_Rx;
    std::vector<Frame> m_Sent;
    std::vector<Bytes> m_Raw;
    Responder m_Responder;
};

// Milliseconds that move only when the code under test sleeps or waits.
class FakeClock {
public:
    CarrierCommOptions Options(std::string busSocketPath = "/nonexistent/carrier-test.unix")
    {
        CarrierCommOptions o;
        o.nowMs = [this] { return m_Now.load(); };
        o.sleep = [this](std::chrono::milliseconds d) { Advance(d); };
        o.waitInput = o.sleep;
        o.busSocketPath = std::move(busSocketPath);
        return o;
    }
    std::vector<int> Sleeps()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sleeps;
    }
    uint64_t Now() const { return m_Now.load(); }
    // Every wait (retry pause or wait for input) lands here.
    void Advance(std::chrono::milliseconds d)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Sleeps.push_back(static_cast<int>(d.count()));
        }
        m_Now += static_cast<uint64_t>(d.count());
    }

private:
    std::atomic<uint64_t> m_Now{100000};
    std::mutex m_Mutex;
    std::vector<int> m_Sleeps;
};

// Installs g_Logger for the test's lifetime; Text() is what was logged.
class CapturedLog {
public:
    CapturedLog()
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_Stream);
        sink->set_pattern("%l %v");
        g_Logger = std::make_shared<spdlog::logger>("carrier-test", sink);
        g_Logger->set_level(spdlog::level::trace);
    }
    ~CapturedLog() { g_Logger.reset(); }
    std::string Text()
    {
        g_Logger->flush();
        return m_Stream.str();
    }

private:
    std::ostringstream m_Stream;
};

}  // namespace carriertest
