#pragma once
// An ITCPStream over queued byte segments, for driving the request cycle
// without sockets. Each Receive returns bytes of one segment at most, as TCP
// may; when the queue is empty the peer has closed (Receive returns 0).
// Flush drops what has "arrived": segments queued before the first late one.
// With a receive time-out and a TestClock, Receive moves the clock on to a
// delayed segment, or by the whole time-out (and fails with EAGAIN) when none
// comes in it; a silent stream's empty queue is a peer that sends nothing
// more instead of one that has closed.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "modbus/CycleClock.h"
#include "modbus/TCPStream.h"

// A clock that moves only when slept on or set.
class TestClock : public Modbus::Clock {
public:
    TimePoint Now() override { return now; }
    void SleepFor(std::chrono::microseconds duration) override
    {
        sleeps.push_back(duration);
        now += duration;
    }

    TimePoint now{};
    std::vector<std::chrono::microseconds> sleeps;
};

class MemoryStream : public ITCPStream {
public:
    MemoryStream() { Init(0, "127.0.0.1", 4000); }

    // A segment already received by the socket (Flush discards it)...
    void Arrive(std::vector<uint8_t> bytes) { m_Segments.push_back({std::move(bytes), false}); }
    // ...or one still in flight at the time of a Flush.
    void ArriveLater(std::vector<uint8_t> bytes) { m_Segments.push_back({std::move(bytes), true}); }
    // A segment that comes delay after the one before it has been taken.
    void ArriveAfter(std::chrono::milliseconds delay, std::vector<uint8_t> bytes)
    {
        m_Segments.push_back({std::move(bytes), false, 0, delay});
    }

    void SetReceiveTimeout(std::chrono::milliseconds timeout) override
    {
        timeouts.push_back(timeout);
        m_Timeout = timeout;
    }

    int Receive(void* buffer, std::size_t length, int) override
    {
        if (!m_Initialized) return -1;
        ++receiveCalls;
        if (TimesOut()) {
            errno = EAGAIN;
            return -1;
        }
        if (m_Segments.empty()) return 0;
        Segment& front = m_Segments.front();
        const std::size_t n = std::min(length, front.bytes.size() - front.offset);
        std::memcpy(buffer, front.bytes.data() + front.offset, n);
        front.offset += n;
        if (front.offset == front.bytes.size()) m_Segments.pop_front();
        return static_cast<int>(n);
    }

    int Send(const void* buffer, std::size_t length, int) override
    {
        if (!m_Initialized) return -1;
        if (failSends) {
            errno = EPIPE;
            return -1;
        }
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        sent.insert(sent.end(), bytes, bytes + length);
        return static_cast<int>(length);
    }

    void Close() override
    {
        m_Initialized = false;
        ++closeCalls;
    }

    void Flush() override
    {
        if (!m_Initialized) return;  // like a closed socket: nothing to read
        while (!m_Segments.empty() && !m_Segments.front().late) m_Segments.pop_front();
        if (!m_Segments.empty()) m_Segments.front().late = false;  // in flight no longer
    }

    bool IsInitialized() const override { return m_Initialized; }
    std::string GetStatus() const override { return " Stream Status [memory]"; }
    std::string GetIP() const override { return "127.0.0.1"; }
    int GetPort() const override { return 4000; }
    void Init(int, const std::string&, int) override { m_Initialized = true; }

    std::size_t Pending() const
    {
        std::size_t n = 0;
        for (const Segment& s : m_Segments) n += s.bytes.size() - s.offset;
        return n;
    }

    std::vector<uint8_t> sent;
    bool failSends = false;
    bool silent = false;
    TestClock* clock = nullptr;
    std::vector<std::chrono::milliseconds> timeouts;  // as set, in order
    int receiveCalls = 0;
    int closeCalls = 0;

private:
    // With a receive time-out: true when nothing comes within it (the clock
    // moves by the time-out), else the clock moves to the next segment.
    bool TimesOut()
    {
        if (m_Timeout == std::chrono::milliseconds(0) || (m_Segments.empty() && !silent)) return false;
        const bool timesOut = m_Segments.empty() || m_Segments.front().delay > m_Timeout;
        const std::chrono::milliseconds passed = timesOut ? m_Timeout : m_Segments.front().delay;
        if (clock != nullptr) clock->now += passed;
        if (!m_Segments.empty()) m_Segments.front().delay -= passed;
        return timesOut;
    }

    struct Segment {
        std::vector<uint8_t> bytes;
        bool late;
        std::size_t offset = 0;
        std::chrono::milliseconds delay{0};
    };
    std::deque<Segment> m_Segments;
    std::chrono::milliseconds m_Timeout{0};
    bool m_Initialized = false;
};
