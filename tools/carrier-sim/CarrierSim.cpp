/*
 * Plays the carrier board's end of the serial link to the daemon, with faults on request. Bytes
 * from the daemon enter through Feed, pass the framer and reach HandlePacket, which answers them
 * or matches them to the queue of sent frames that still await an Ack. Command acts on typed
 * lines, while Tick does the timed work and returns how long the caller may wait before the next
 * Tick. All of them take the time as an argument, so callers must use one clock that does not run
 * backwards.
 */
#include "tools/carrier-sim/CarrierSim.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "boardlink/KavenorNetMaster.h"
#include "util/ByteBuffer.h"

namespace {

// The daemon's answer to a comms test echoes the payload; identification
// requests of the daemon (which it does not send today) get this text.
constexpr char kCarrierIdentification[] = "carrier-sim";

std::string HexByte(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
    return text;
}

// Accepts decimal digits only, and only when they fill the whole text: "12x", "-1", an empty text
// and 4294967296 all fail. On failure out keeps its old value.
bool ParseNumber(const std::string& text, uint32_t& out)
{
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

std::string Printable(std::span<const uint8_t> bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        if (b == 0) break;  // the part number ends with a zero byte
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    return text;
}

}  // namespace

// Bytes read from the pty, handed to the framer.
class CarrierSim::InputSerial : public IBufferedSerial {
public:
    // Keeps a reference to the simulator's own writer, so it must not outlive the simulator.
    explicit InputSerial(Writer& writer) : m_Write(writer) {}
    // Removes what it returns; 0 means that nothing is buffered at the moment.
    std::size_t Read(uint8_t* data, std::size_t capacity) override
    {
        const std::size_t n = std::min(capacity, m_Bytes.size());
        std::copy_n(m_Bytes.begin(), n, data);
        m_Bytes.erase(m_Bytes.begin(), m_Bytes.begin() + static_cast<long>(n));
        return n;
    }
    void Write(const uint8_t* data, std::size_t length) override { m_Write({data, length}); }
    void Add(std::span<const uint8_t> bytes) { m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end()); }

private:
    Writer& m_Write;
    std::deque<uint8_t> m_Bytes;
};

CarrierSim::CarrierSim(Settings settings, Writer writer, Printer out, Printer err)
    : m_Settings(settings),
      m_Write(std::move(writer)),
      m_Out(std::move(out)),
      m_Err(std::move(err)),
      m_Input(std::make_unique<InputSerial>(m_Write)),
      m_Packets(4)
{
    // The pool works with pointers to these elements, so m_Packets must not be resized afterwards.
    // They are put in before the framer is created, since the framer draws its packets from the
    // pool.
    for (Packet& packet : m_Packets) m_Pool.Free(&packet);
    m_Framer = std::make_unique<PacketFramer>(*m_Input, m_Pool, Framing::kSyncByte);
}

// The framer refers to the input and the pool, so it goes first, whatever the order of the
// members.
CarrierSim::~CarrierSim() { m_Framer.reset(); }

const char* CarrierSim::CommandHelp()
{
    return "  powerfail            send a power-fail notice (also SIGUSR1)\n"
           "  heartbeat            send a heartbeat now\n"
           "  hal-version N        HAL version of later heartbeats\n"
           "  comm-type N          comm type of later heartbeats\n"
           "  commstest TEXT       send a comms test carrying TEXT\n"
           "  partnumber           ask for the part number\n"
           "  bad-header-crc [N]   corrupt the header CRC of the next N frames (1)\n"
           "  bad-payload-crc [N]  corrupt the payload CRC of the next N frames with a payload (1)\n"
           "  garbage [N]          send N garbage bytes now, never a sync byte (16)\n"
           "  silence [MS]         send and answer nothing for MS ms (0: until resume)\n"
           "  resume               end a silence\n"
           "  quit                 exit\n";
}

// A timed silence is over as soon as its end is reached, even if Tick has not yet called Resume to
// clear the flag and print the message.
bool CarrierSim::Silent(uint64_t nowMs) const
{
    return m_Silenced && (m_SilentUntilMs == 0 || nowMs < m_SilentUntilMs);
}

// During a silence a second call only replaces the end time and prints nothing: "silence 5000"
// followed by "silence" lasts until resume.
void CarrierSim::Silence(uint64_t nowMs, uint32_t durationMs)
{
    if (!m_Silenced) m_Out("silence on");
    m_Silenced = true;
    m_SilentUntilMs = durationMs == 0 ? 0 : nowMs + durationMs;
}

void CarrierSim::Resume()
{
    if (m_Silenced) m_Out("silence off");
    m_Silenced = false;
}

namespace {
// xorshift32: the same sequence on every run.
uint32_t NextRandom(uint32_t& seed)
{
    // The seed must not be 0, because 0 would stay 0 for good. From 1 the three steps give 8193,
    // 8193 and 270369.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
}
}  // namespace

// Garbage has a seed of its own, so the amount of garbage sent does not alter the counts and gaps
// chosen with this one.
uint32_t CarrierSim::Random() { return NextRandom(m_RandomSeed); }

// Sync bytes are drawn but thrown away, so exactly count bytes go out and none of them can look
// like the start of a frame.
void CarrierSim::SendGarbage(std::size_t count)
{
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        const uint8_t b = static_cast<uint8_t>(NextRandom(m_GarbageSeed));
        if (b != Framing::kSyncByte) bytes.push_back(b);
    }
    if (!bytes.empty()) m_Write(bytes);
}

// Builds the whole frame and hands it to the writer in one call. Returns false when a CRC was
// spoiled on purpose; callers then await no Ack, as the daemon cannot accept such a frame. The
// payload length must fit in 16 bits.
bool CarrierSim::SendFrame(uint8_t command, std::span<const uint8_t> payload)
{
    if (m_GarbageBeforeFrames > 0) SendGarbage(m_GarbageBeforeFrames);
    // A frame without payload ends after the header and carries no payload CRC.
    std::vector<uint8_t> frame(Framing::kHeaderSize + (payload.empty() ? 0 : payload.size() + Framing::kCrcSize));
    ByteWriter writer(frame);
    writer.U8(Framing::kSyncByte);
    writer.U8(command);
    writer.U16(static_cast<uint16_t>(payload.size()));
    writer.U16(CalcCrc16(frame.data(), 4));
    bool intact = true;
    if (m_BadHeaderCrc > 0) {
        --m_BadHeaderCrc;
        // An XOR with a value other than 0 always changes the byte, so the CRC is certain to be
        // wrong.
        frame[4] ^= 0x5A;
        intact = false;
    }
    if (!payload.empty()) {
        writer.Bytes(payload);
        writer.U16(CalcCrc16(payload.data(), payload.size()));
        // Used up only by frames with a payload; an empty Ack or a power-fail notice leaves the
        // count as it is.
        if (m_BadPayloadCrc > 0) {
            --m_BadPayloadCrc;
            frame[frame.size() - 1] ^= 0xA5;
            intact = false;
        }
    }
    if (m_Settings.verbose)
        m_Err("carrier-sim: tx command " + std::to_string(command) + " length " + std::to_string(payload.size()) +
              (intact ? "" : " (corrupted)"));
    m_Write(frame);
    return intact;
}

// Entries must be added in the order their frames were sent, because an Ack names no frame and is
// credited to the oldest entry.
void CarrierSim::Await(Kind kind, int acks, uint64_t nowMs, std::string text)
{
    m_Awaited.push_back({kind, acks, nowMs, std::move(text)});
}

void CarrierSim::SendHeartbeat(uint64_t nowMs)
{
    if (Silent(nowMs)) return;
    uint8_t payload[6] = {};
    ByteWriter writer(payload);
    writer.U16(m_Settings.halVersion);
    writer.U16(m_Settings.commType);
    // A heartbeat counts as answered only after two Acks, unlike the other frames, which need one.
    // The last two bytes of its payload stay 0.
    if (SendFrame(CarrierCommand::kHeartbeat, payload)) Await(Kind::kHeartbeat, 2, nowMs);
}

// Starts a fresh round of attempts even if one is under way. The first attempt is made at once,
// the others by Tick until an Ack arrives or none are left.
void CarrierSim::RequestPowerFail(uint64_t nowMs)
{
    m_PowerFailPending = true;
    m_PowerFailAttemptsLeft = kPowerFailAttempts;
    TransmitPowerFail(nowMs);
}

void CarrierSim::TransmitPowerFail(uint64_t nowMs)
{
    // Moved on before the check for silence. Otherwise the due time would stay in the past during
    // a silence and Tick would keep asking to be called again at once. A silent turn uses up no
    // attempt.
    m_NextPowerFailMs = nowMs + kPowerFailRepeatMs;
    if (Silent(nowMs) || m_PowerFailAttemptsLeft <= 0) return;
    --m_PowerFailAttemptsLeft;
    m_Out("powerfail sent");
    if (SendFrame(CarrierCommand::kPowerFail, {})) Await(Kind::kPowerFail, 1, nowMs);
}

void CarrierSim::SendCommsTest(const std::string& text, uint64_t nowMs)
{
    if (Silent(nowMs)) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (SendFrame(CarrierCommand::kCommsTest, {bytes, text.size()})) Await(Kind::kCommsTest, 1, nowMs);
}

void CarrierSim::SendPartNumberRequest(uint64_t nowMs)
{
    if (Silent(nowMs)) return;
    if (SendFrame(CarrierCommand::kGetSbcPartNumber, {})) Await(Kind::kPartNumber, 1, nowMs);
}

// Entries are in order of sending, so the search can stop at the first one that is still in time.
void CarrierSim::DropStale(uint64_t nowMs)
{
    while (!m_Awaited.empty() && nowMs >= m_Awaited.front().sentMs + kAnswerTimeoutMs) m_Awaited.pop_front();
}

// Takes pieces of any size: one call may complete several frames, or none, in which case the
// framer continues with the bytes of the next call.
void CarrierSim::Feed(std::span<const uint8_t> bytes, uint64_t nowMs)
{
    m_Input->Add(bytes);
    for (;;) {
        Packet* packet = nullptr;
        const uint32_t result = m_Framer->Receive(packet);
        if (result == PacketFramer::kPacketComplete) {
            HandlePacket(*packet, nowMs);
            // Handlers see the packet's payload in place, so the packet may go back to the pool
            // only after they have returned.
            m_Pool.Free(packet);
            continue;
        }
        // Relies on the framer's error codes being consecutive. The code itself is sent to the
        // daemon as the reason of the Nack.
        if (result >= PacketFramer::kHeaderCrcMismatch && result <= PacketFramer::kLengthTooLarge) {
            m_Err("carrier-sim: bad frame from the daemon (" + std::to_string(result) + ")");
            if (!Silent(nowMs)) {
                const uint8_t reason = static_cast<uint8_t>(result);
                SendFrame(CarrierCommand::kNack, {&reason, 1});
            }
            continue;
        }
        break;  // every byte is used up
    }
}

void CarrierSim::HandlePacket(const Packet& packet, uint64_t nowMs)
{
    const auto payload = packet.Payload();
    if (m_Settings.verbose)
        m_Err("carrier-sim: rx command " + std::to_string(packet.Command()) + " length " +
              std::to_string(payload.size()));
    // Done before matching, so that an Ack is not credited to a frame whose time has already run
    // out.
    DropStale(nowMs);
    switch (packet.Command()) {
    case CarrierCommand::kAck: HandleAck(packet, nowMs); break;
    case CarrierCommand::kNack: HandleNack(payload.empty() ? 0 : payload[0], nowMs); break;
    case CarrierCommand::kSetStatusIndicators: {
        const int indicators = payload.empty() ? 0 : payload[0];
        // Printed during a silence as well; only the Ack is held back. An empty payload counts as
        // 0.
        if (!m_Settings.indicatorChangesOnly || indicators != m_LastIndicators)
            m_Out("indicators " + HexByte(static_cast<unsigned>(indicators)));
        m_LastIndicators = indicators;
        if (!Silent(nowMs)) {
            // Other frames go out ahead of the Ack, so the daemon has to cope with them while it
            // is still waiting for its answer.
            BeforeIndicatorAck(nowMs);
            SendFrame(CarrierCommand::kAck, {});
        }
        break;
    }
    case CarrierCommand::kCommsTest:
        if (!Silent(nowMs)) SendFrame(CarrierCommand::kAck, payload);
        break;
    case CarrierCommand::kGetSbcPartNumber: {
        const auto* id = reinterpret_cast<const uint8_t*>(kCarrierIdentification);
        // The size includes the closing zero byte, so 12 bytes are sent for the 11 characters.
        if (!Silent(nowMs)) SendFrame(CarrierCommand::kAck, {id, sizeof kCarrierIdentification});
        break;
    }
    default: m_Err("carrier-sim: unexpected command " + std::to_string(packet.Command())); break;
    }
}

// Credits the Ack to the oldest waiting frame. A heartbeat's first Ack takes its count from 2 to 1
// and returns early; the second completes it and removes the entry.
void CarrierSim::HandleAck(const Packet& packet, uint64_t)
{
    if (m_Awaited.empty()) {
        m_Err("carrier-sim: Ack that answers nothing");
        return;
    }
    Awaited& head = m_Awaited.front();
    if (--head.acksLeft > 0) return;
    switch (head.kind) {
    case Kind::kHeartbeat:
        m_Out("heartbeat acked");
        // The series begins with the first heartbeat that is fully acknowledged. Later ones find
        // another state here and cannot restart it.
        if (m_Series == Series::kWaiting && m_Settings.unsolicited > 0) m_Series = Series::kSending;
        break;
    case Kind::kPowerFail:
        m_Out("powerfail acked");
        // Stops the repeats in Tick.
        m_PowerFailPending = false;
        break;
    case Kind::kCommsTest: m_Out("commstest-reply " + Printable(packet.Payload())); break;
    case Kind::kPartNumber: m_Out("partnumber-reply " + Printable(packet.Payload())); break;
    case Kind::kUnsolicited: {
        const auto reply = packet.Payload();
        // Only an exact echo adds to the answered count; any other reply is printed but still ends
        // the wait.
        if (std::string(reply.begin(), reply.end()) == head.text) {
            ++m_UnsolicitedAnswered;
            m_Out(head.text + " answered");
        } else {
            m_Out(head.text + " answered wrongly: " + Printable(reply));
        }
        break;
    }
    }
    m_Awaited.pop_front();
}

void CarrierSim::HandleNack(uint8_t reason, uint64_t nowMs)
{
    m_Out("nack " + std::to_string(reason));
    // Framing Nacks answer frames that were sent corrupted, which wait for
    // nothing; a collision refuses the oldest frame waiting for an answer.
    if (reason != NackReason::kCollision || m_Awaited.empty()) return;
    const Kind refused = m_Awaited.front().kind;
    m_Awaited.pop_front();
    // Tries again after 10 ms instead of waiting for the usual repeat, provided that attempts are
    // left. Other refused frames are not sent again, so a refused unsolicited message stays
    // missing from the final count.
    if (refused == Kind::kPowerFail && m_PowerFailPending) m_NextPowerFailMs = nowMs + 10;
}

// The numbered text is both the payload and the echo expected back. A message spoiled by a CRC
// setting counts as sent but is never awaited, so it cannot be counted as answered.
void CarrierSim::SendUnsolicited(uint64_t nowMs, bool beforeAck)
{
    const std::string text = "unsolicited " + std::to_string(++m_UnsolicitedSent);
    m_Out(text + (beforeAck ? " sent before an ack" : " sent"));
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (SendFrame(CarrierCommand::kCommsTest, {bytes, text.size()})) Await(Kind::kUnsolicited, 1, nowMs, text);
}

void CarrierSim::BeforeIndicatorAck(uint64_t nowMs)
{
    if (m_Series == Series::kSending) {
        // Gives 1 to kUnsolicitedMaxBeforeAck messages, cut short by the total: with 10 wanted and
        // 9 sent, a count of 3 sends just one.
        const uint32_t count = 1 + Random() % kUnsolicitedMaxBeforeAck;
        for (uint32_t i = 0; i < count && m_UnsolicitedSent < m_Settings.unsolicited; ++i)
            SendUnsolicited(nowMs, true);
    } else if (m_Series == Series::kPowerFail && m_SeriesPowerFails < kPowerFailAttempts) {
        // Again in front of every indicator Ack while the daemon still sends
        // them: a daemon that is not yet listening for power-downs keeps
        // running after its Ack.
        ++m_SeriesPowerFails;
        // Each notice sent here pushes the scheduled one back, so that one comes only after a full
        // delay without another notice in front of an Ack.
        m_PowerFailAtMs = nowMs + kUnsolicitedPowerFailDelayMs;
        m_Out("powerfail sent");
        if (SendFrame(CarrierCommand::kPowerFail, {})) Await(Kind::kPowerFail, 1, nowMs);
    }
}

// Takes the series from sending to draining and on to the power-fail stage. One call can pass
// through several stages if nothing is outstanding.
void CarrierSim::TickUnsolicited(uint64_t nowMs)
{
    if (m_Series == Series::kSending && m_UnsolicitedSent < m_Settings.unsolicited && nowMs >= m_NextUnsolicitedMs) {
        SendUnsolicited(nowMs, false);
        m_NextUnsolicitedMs = nowMs + Random() % (kUnsolicitedMaxGapMs + 1);
    }
    // Tested apart from the sending above, because the last message may have gone out in front of
    // an indicator Ack.
    if (m_Series == Series::kSending && m_UnsolicitedSent >= m_Settings.unsolicited) m_Series = Series::kDraining;
    // A message stops being outstanding when it is answered, refused or too old, so a lost answer
    // delays the summary but cannot block it.
    const bool outstanding = std::any_of(m_Awaited.begin(), m_Awaited.end(),
                                         [](const Awaited& a) { return a.kind == Kind::kUnsolicited; });
    if (m_Series == Series::kDraining && !outstanding) {
        m_Out("unsolicited answered " + std::to_string(m_UnsolicitedAnswered) + " of " +
              std::to_string(m_Settings.unsolicited));
        m_Series = Series::kPowerFail;
        SchedulePowerFail(nowMs + kUnsolicitedPowerFailDelayMs);
    }
}

// Does whatever is due and returns the milliseconds until the next thing is, at most 1000. Expired
// frames go first, so that the series does not wait for them.
uint32_t CarrierSim::Tick(uint64_t nowMs)
{
    DropStale(nowMs);
    if (!Silent(nowMs)) TickUnsolicited(nowMs);
    if (m_Silenced && m_SilentUntilMs != 0 && nowMs >= m_SilentUntilMs) Resume();
    if (m_Settings.heartbeatMs != 0 && nowMs >= m_NextHeartbeatMs) {
        SendHeartbeat(nowMs);
        // Counted from now and not from the time it was due, so a late call shifts the later
        // heartbeats instead of sending several in a row. It also moves on during a silence, when
        // nothing was sent.
        m_NextHeartbeatMs = nowMs + m_Settings.heartbeatMs;
    }
    if (m_PowerFailAtMs != 0 && nowMs >= m_PowerFailAtMs) {
        // A time of 0 means that nothing is scheduled, so each scheduled notice fires once.
        m_PowerFailAtMs = 0;
        // From here on, indicator Acks go out without a power-fail notice in front of them.
        if (m_Series == Series::kPowerFail) m_Series = Series::kDone;
        RequestPowerFail(nowMs);
    }
    if (m_SilenceAtMs != 0 && nowMs >= m_SilenceAtMs) {
        m_SilenceAtMs = 0;
        Silence(nowMs, 0);
    }
    if (m_PowerFailPending && m_PowerFailAttemptsLeft > 0 && nowMs >= m_NextPowerFailMs) TransmitPowerFail(nowMs);

    // The earliest of the times below wins: at 5000, with a heartbeat due at 5400 and an answer
    // that expires at 5250, the result is 250. A time already reached gives 0.
    uint64_t next = nowMs + 1000;
    if (m_Settings.heartbeatMs != 0) next = std::min(next, m_NextHeartbeatMs);
    if (m_PowerFailPending && m_PowerFailAttemptsLeft > 0) next = std::min(next, m_NextPowerFailMs);
    if (m_Silenced && m_SilentUntilMs != 0) next = std::min(next, m_SilentUntilMs);
    if (m_PowerFailAtMs != 0) next = std::min(next, m_PowerFailAtMs);
    if (m_SilenceAtMs != 0) next = std::min(next, m_SilenceAtMs);
    if (!m_Awaited.empty()) next = std::min(next, m_Awaited.front().sentMs + kAnswerTimeoutMs);
    if (m_Series == Series::kSending) next = std::min(next, m_NextUnsolicitedMs);
    return next > nowMs ? static_cast<uint32_t>(next - nowMs) : 0;
}

// Returns false for a line it rejects, after printing why; an empty line is accepted. quit is only
// ever set to true, so the caller must clear it beforehand.
bool CarrierSim::Command(const std::string& line, uint64_t nowMs, bool& quit)
{
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb)) return true;  // empty line
    std::string argument;
    // Takes the rest of the line with its inner spaces, so that commstest can send several words.
    std::getline(words >> std::ws, argument);
    uint32_t number = 0;
    const bool hasNumber = !argument.empty() && ParseNumber(argument, number);
    // Checked before the verb is looked at, so an unknown verb followed by text is reported as a
    // bad number. A number after a verb that needs none is accepted and ignored.
    if (!argument.empty() && !hasNumber && verb != "commstest") {
        m_Err("carrier-sim: not a number: " + argument);
        return false;
    }

    if (verb == "powerfail") {
        RequestPowerFail(nowMs);
    } else if (verb == "heartbeat") {
        SendHeartbeat(nowMs);
    } else if (verb == "hal-version" && hasNumber && number <= 0xFFFF) {
        m_Settings.halVersion = static_cast<uint16_t>(number);
    } else if (verb == "comm-type" && hasNumber && number <= 0xFFFF) {
        m_Settings.commType = static_cast<uint16_t>(number);
    } else if (verb == "commstest" && !argument.empty() && argument.size() <= Framing::kMaxPayload) {
        SendCommsTest(argument, nowMs);
    } else if (verb == "partnumber") {
        SendPartNumberRequest(nowMs);
    } else if (verb == "bad-header-crc") {
        CorruptHeaderCrc(hasNumber ? number : 1);
    } else if (verb == "bad-payload-crc") {
        CorruptPayloadCrc(hasNumber ? number : 1);
    } else if (verb == "garbage" && number <= 65536) {
        SendGarbage(hasNumber ? number : 16);
    } else if (verb == "silence") {
        Silence(nowMs, hasNumber ? number : 0);
    } else if (verb == "resume") {
        Resume();
    } else if (verb == "quit") {
        quit = true;
    } else {
        m_Err("carrier-sim: unknown command: " + line);
        return false;
    }
    return true;
}
