#pragma once
// Generic master of the carrier link: sends commands and waits for their
// acknowledgement, receives and dispatches the packets the carrier sends on
// its own, and keeps the alive timer the serial link thread turns into the
// link status.
//
// - Six packets in a PacketPool, one PacketFramer on the port (sync 0x0A).
// - SendCommand: two attempts per chunk of at most 1016 payload bytes (the
//   most a frame carries). Ack and Nack count as delivered once written;
//   other commands wait for the answer. A Nack with reason 16 is retried at
//   once; another Nack after 10 ms; a time-out at once.
// - WaitForResponseToCommand holds the receive lock; ServiceReceive only
//   tries it, so a command waiting for its answer keeps the framer to itself.
//   A packet other than Ack/Nack arriving during the wait is what the
//   carrier sent on its own: it is handled as between commands (answered,
//   acted on, the alive timer refreshed) and the wait goes on to its
//   original deadline. Between passes the wait sleeps on the port's read
//   descriptor, at most 5 ms at a time.
// - Framing errors are answered with a Nack (reason = the framer's result)
//   wherever they are found, before the bytes after them are handled.
// - The alive timer becomes 5000 ms after every packet ServiceReceive
//   dispatched and every acknowledged command; the serial link thread counts
//   it down with CountDownAliveTimer.
// - Clock and waits come from CarrierCommOptions, so time-outs and retries
//   run in tests without sleeping.
//
// Threads: meant for one thread (the serial link thread), but the locks are
// real and the flags atomics, so the master is race-free when a command and
// ServiceReceive run on different threads.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "boardlink/LinuxSerial.h"
#include "boardlink/PacketFraming.h"
#include "util/RateLimitedLog.h"

namespace CarrierCommand {
inline constexpr uint8_t kNack = 0;
inline constexpr uint8_t kAck = 1;
inline constexpr uint8_t kHeartbeat = 9;
inline constexpr uint8_t kPowerFail = 12;
inline constexpr uint8_t kCommsTest = 40;
inline constexpr uint8_t kGetSbcPartNumber = 44;
inline constexpr uint8_t kSetStatusIndicators = 51;
}  // namespace CarrierCommand

// Results of SendCommand, WaitForResponseToCommand and CheckAck.
namespace CarrierResult {
inline constexpr int kAcknowledged = 0;
inline constexpr int kNoAnswer = 1;  // nothing examined (or the packet could not be built)
inline constexpr int kTimedOut = 2;
inline constexpr int kNacked = 4;
inline constexpr int kNackedRetryNow = 6;  // Nack reason 16
}  // namespace CarrierResult

// Nack reasons: 1..3 are the framer's results, which this side sends; 11
// (collision) is the carrier's protocol vocabulary, never sent by this side;
// 16 asks for an immediate retry.
namespace NackReason {
inline constexpr uint8_t kHeaderCrc = 1;
inline constexpr uint8_t kPayloadCrc = 2;
inline constexpr uint8_t kLengthTooLarge = 3;
inline constexpr uint8_t kCollision = 11;
inline constexpr uint8_t kRetryNow = 16;
}  // namespace NackReason

struct CarrierCommOptions {
    // Milliseconds of a monotonic clock; empty = std::chrono::steady_clock.
    std::function<uint64_t()> nowMs;
    // The 10 ms pause before a retry; empty = std::this_thread::sleep_for.
    std::function<void(std::chrono::milliseconds)> sleep;
    // A command's wait for bytes between two receive passes (at most 5 ms);
    // empty = poll on the port's read descriptor (a plain sleep for a port
    // without one).
    std::function<void(std::chrono::milliseconds)> waitInput;
    // Event-bus socket the power-fail notice is published on; "" = the
    // resolved built-in "/var/kavenor.unix".
    std::string busSocketPath;
};

class Observer {
public:
    virtual ~Observer() = default;
    virtual bool Notify(void* subject, void* argument) = 0;
};

class SwTimer {
public:
    class ExpiredObserver : public Observer {
    public:
        bool Notify(void* subject, void* argument) override { return OnTimerExpired(subject, argument); }
        virtual bool OnTimerExpired(void*, void*) { return true; }
    };
};

class KavenorNetMaster : public SwTimer::ExpiredObserver {
public:
    static constexpr std::size_t kPacketCount = 6;
    static constexpr uint32_t kAliveTimeMs = 5000;
    static constexpr uint32_t kCommandTimeoutMs = 50;
    static constexpr std::size_t kMaxChunk = Framing::kMaxPayload;
    static constexpr uint64_t kInputWaitStepMs = 5;

    explicit KavenorNetMaster(IBufferedSerial& port, CarrierCommOptions options = {});
    ~KavenorNetMaster() override = default;
    KavenorNetMaster(const KavenorNetMaster&) = delete;
    KavenorNetMaster& operator=(const KavenorNetMaster&) = delete;

    // Sends the command (in chunks) and, unless it is an Ack or a Nack,
    // waits up to timeoutMs for the answer to each; CarrierResult.
    int SendCommand(uint8_t command, std::span<const uint8_t> payload, uint32_t timeoutMs);
    // Waits for the Ack or Nack of a command just sent; CarrierResult.
    int WaitForResponseToCommand(uint8_t command, uint32_t timeoutMs, uint32_t& elapsedMs);
    // Unless a command holds the framer: handles what one read of the port
    // brings, answering framing errors with a Nack and dispatching each
    // complete packet to HandleCommand.
    virtual void ServiceReceive();
    // Classifies an Ack or a Nack answering command.
    virtual int CheckAck(const Packet& packet, uint8_t command, uint32_t elapsedMs);
    // Answers a packet the carrier sent on its own.
    virtual void HandleCommand(const Packet& packet) = 0;

    // Milliseconds left before the link counts as silent; 0 = silent.
    uint32_t AliveTimer() const { return m_AliveTimer.load(); }
    // Counts the alive timer down by elapsedMs (to 0 when elapsedMs is not
    // smaller); returns the new value. A refresh in between is not lost.
    uint32_t CountDownAliveTimer(uint32_t elapsedMs);
    // A packet from the carrier has been dispatched at least once.
    bool PacketReceived() const { return m_PacketReceived.load(); }
    // A heartbeat has been answered at least once.
    bool CommsEstablished() const { return m_CommsEstablished.load(); }
    // HAL version of the carrier's last heartbeat; 0 before the first.
    uint16_t CarrierHalVersion() const { return m_CarrierHalVersion.load(); }
    bool TransmitPending() const { return m_TransmitPending.load(); }
    // Polls readable while the carrier's bytes wait; -1 = none.
    int InputDescriptor() const { return m_Framer.ReadDescriptor(); }

protected:
    uint64_t Now() const;
    void Sleep(std::chrono::milliseconds duration) const;
    void WaitForInput(std::chrono::milliseconds limit) const;
    const CarrierCommOptions& Options() const { return m_Options; }
    void SetCarrierHalVersion(uint16_t version) { m_CarrierHalVersion.store(version); }
    void SetCommsEstablished() { m_CommsEstablished.store(true); }

private:
    // Builds the frame in a pool packet and writes it; false when it could
    // not be built.
    bool Transmit(uint8_t command, std::span<const uint8_t> payload);
    bool BuildPacket(Packet* packet, uint8_t command, std::span<const uint8_t> payload);
    // Nack carrying the framer's result as its reason.
    void AnswerFramingError(uint32_t result);
    // A packet the carrier sent on its own: HandleCommand, then the link
    // counts as alive.
    void Dispatch(const Packet& packet);

    CarrierCommOptions m_Options;
    std::atomic<bool> m_CommsEstablished{false};
    std::atomic<bool> m_PacketReceived{false};
    std::atomic<bool> m_TransmitPending{false};
    std::array<Packet, kPacketCount> m_Packets;
    PacketPool m_Pool;  // after m_Packets, before m_Framer: destroyed in the right order
    PacketFramer m_Framer;
    std::mutex m_ReceiveLock;
    std::mutex m_TransmitLock;
    std::atomic<uint32_t> m_AliveTimer{0};
    std::atomic<uint16_t> m_CarrierHalVersion{0};
    // Per-command diagnostics, on the master's clock: the first, then a count a second.
    RateLimitedLog::Clock m_LogClock{
        [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(Now())); }};
    RateLimitedLog m_IntruderLog{"Carrier command while waiting for ack", spdlog::level::off,
                                 RateLimitedLog::kAlwaysOnConsole, m_LogClock};
    RateLimitedLog m_TimeoutLog{"WaitForResponseToCommand() Timed out", spdlog::level::info, 2, m_LogClock};
    RateLimitedLog m_NackLog{"Nack received", spdlog::level::info, RateLimitedLog::kAlwaysOnConsole, m_LogClock};
};
