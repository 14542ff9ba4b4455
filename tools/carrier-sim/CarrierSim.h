#pragma once
// The carrier microcontroller as carrier-sim plays it, apart from the pty
// and the event loop: bytes from the daemon go in through Feed, frames for
// the daemon come out through the writer, report lines through the printer.
//
// It sends heartbeats, acknowledges status-indicator commands (reporting
// each indicator byte), answers comms tests and identification requests,
// sends comms tests, identification requests and power-fail notices on
// request, and corrupts what it sends on request.
//
// With Settings::unsolicited = N it sends, once the daemon has answered a
// heartbeat, N comms tests carrying "unsolicited K" (K = 1..N) at
// pseudo-random moments, some of them just before its Ack to a
// status-indicator command, so that they reach the daemon while it waits
// for that Ack. Each is reported when sent and when the daemon's echo
// arrives; once none is outstanding the count of answered ones is reported
// and power-fail notices follow, one in front of each indicator Ack (at
// most 25), until no indicator command comes for 3000 ms; then the
// ordinary power-fail series. A power-fail notice is
// sent again until the daemon acknowledges it (a notice that collided with
// a command of the daemon's is refused with Nack 11).
//
// The daemon's Acks and Nacks carry no reference to what they answer; the
// link is in order, so each answer belongs to the oldest frame still
// waiting for one (a heartbeat waits for two Acks). Frames that were sent
// corrupted wait for nothing, and a frame unanswered for 500 ms (sent
// before the daemon opened the port, say) is given up.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "boardlink/PacketFraming.h"

class CarrierSim {
public:
    struct Settings {
        uint16_t halVersion = 8;
        uint16_t commType = 1;
        uint32_t heartbeatMs = 1000;  // 0 = no heartbeats
        bool indicatorChangesOnly = false;
        bool verbose = false;         // every frame on stderr
        uint32_t unsolicited = 0;     // comms tests of the unsolicited series; 0 = none
    };
    using Writer = std::function<void(std::span<const uint8_t>)>;
    using Printer = std::function<void(const std::string&)>;

    static constexpr uint32_t kAnswerTimeoutMs = 500;
    static constexpr uint32_t kPowerFailRepeatMs = 200;
    static constexpr int kPowerFailAttempts = 25;
    static constexpr uint32_t kUnsolicitedMaxGapMs = 60;
    static constexpr uint32_t kUnsolicitedMaxBeforeAck = 3;
    static constexpr uint32_t kUnsolicitedPowerFailDelayMs = 3000;

    CarrierSim(Settings settings, Writer writer, Printer out, Printer err);
    ~CarrierSim();

    // Bytes read from the pty.
    void Feed(std::span<const uint8_t> bytes, uint64_t nowMs);
    // Timers: heartbeats, power-fail repeats, the end of a silence, answers
    // given up. Returns the milliseconds until it wants to run again.
    uint32_t Tick(uint64_t nowMs);
    // One command line (see Usage); false with a message on err when the
    // line is not understood. Sets quit for "quit".
    bool Command(const std::string& line, uint64_t nowMs, bool& quit);

    // Starts a series of power-fail notices: sent now and every 200 ms (at
    // once after a collision) until acknowledged, at most 25 times.
    void RequestPowerFail(uint64_t nowMs);
    // RequestPowerFail / Silence(until Resume) once nowMs reaches atMs.
    void SchedulePowerFail(uint64_t atMs) { m_PowerFailAtMs = atMs; }
    void ScheduleSilence(uint64_t atMs) { m_SilenceAtMs = atMs; }
    void SendHeartbeat(uint64_t nowMs);
    void SendCommsTest(const std::string& text, uint64_t nowMs);
    void SendPartNumberRequest(uint64_t nowMs);
    void SendGarbage(std::size_t count);
    // Corrupts the header CRC / payload CRC of the next count frames (the
    // payload CRC only of frames that have a payload).
    void CorruptHeaderCrc(uint32_t count) { m_BadHeaderCrc += count; }
    void CorruptPayloadCrc(uint32_t count) { m_BadPayloadCrc += count; }
    // count garbage bytes (never a sync byte) before every frame.
    void SetGarbageBeforeFrames(std::size_t count) { m_GarbageBeforeFrames = count; }
    // Sends and answers nothing until nowMs + durationMs (0 = until Resume).
    void Silence(uint64_t nowMs, uint32_t durationMs);
    void Resume();

    static const char* CommandHelp();

private:
    enum class Kind { kHeartbeat, kPowerFail, kCommsTest, kPartNumber, kUnsolicited };
    struct Awaited {
        Kind kind;
        int acksLeft;
        uint64_t sentMs;
        std::string text;
    };

    bool Silent(uint64_t nowMs) const;
    // Encodes, corrupts as requested and writes one frame; true when it went
    // out intact.
    bool SendFrame(uint8_t command, std::span<const uint8_t> payload);
    void Await(Kind kind, int acks, uint64_t nowMs, std::string text = {});
    void TransmitPowerFail(uint64_t nowMs);
    void HandlePacket(const Packet& packet, uint64_t nowMs);
    void HandleAck(const Packet& packet, uint64_t nowMs);
    void HandleNack(uint8_t reason, uint64_t nowMs);
    void DropStale(uint64_t nowMs);
    uint32_t Random();
    // The next comms test of the unsolicited series.
    void SendUnsolicited(uint64_t nowMs, bool beforeAck);
    // What the series does in front of an indicator Ack.
    void BeforeIndicatorAck(uint64_t nowMs);
    // Sends by the timer; reports the count and asks for the power fail
    // once every one is answered or given up.
    void TickUnsolicited(uint64_t nowMs);

    Settings m_Settings;
    Writer m_Write;
    Printer m_Out;
    Printer m_Err;

    class InputSerial;
    std::unique_ptr<InputSerial> m_Input;
    std::vector<Packet> m_Packets;
    PacketPool m_Pool;
    std::unique_ptr<PacketFramer> m_Framer;

    std::deque<Awaited> m_Awaited;
    uint64_t m_NextHeartbeatMs = 0;
    bool m_PowerFailPending = false;
    int m_PowerFailAttemptsLeft = 0;
    uint64_t m_NextPowerFailMs = 0;
    uint32_t m_BadHeaderCrc = 0;
    uint32_t m_BadPayloadCrc = 0;
    std::size_t m_GarbageBeforeFrames = 0;
    uint32_t m_GarbageSeed = 0x1234567;
    uint32_t m_RandomSeed = 0x2468ACE;
    enum class Series { kWaiting, kSending, kDraining, kPowerFail, kDone };
    Series m_Series = Series::kWaiting;
    uint32_t m_UnsolicitedSent = 0;
    uint32_t m_UnsolicitedAnswered = 0;
    uint64_t m_NextUnsolicitedMs = 0;
    int m_SeriesPowerFails = 0;
    bool m_Silenced = false;
    uint64_t m_SilentUntilMs = 0;  // 0 with m_Silenced = until Resume
    int m_LastIndicators = -1;
    uint64_t m_PowerFailAtMs = 0;  // 0 = none scheduled
    uint64_t m_SilenceAtMs = 0;
};
