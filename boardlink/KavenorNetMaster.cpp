#include "boardlink/KavenorNetMaster.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "util/Console.h"
#include "util/Log.h"

namespace {
std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

uint16_t FrameLength(const Packet& packet)
{
    const uint8_t* d = packet.Data();
    return packet.Length() >= Framing::kHeaderSize ? static_cast<uint16_t>(d[2] | (d[3] << 8)) : 0;
}
}  // namespace

KavenorNetMaster::KavenorNetMaster(IBufferedSerial& port, CarrierCommOptions options)
    : m_Options(std::move(options)), m_Framer(port, m_Pool, Framing::kSyncByte)
{
    for (Packet& packet : m_Packets) m_Pool.Free(&packet);
}

uint64_t KavenorNetMaster::Now() const
{
    if (m_Options.nowMs) return m_Options.nowMs();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void KavenorNetMaster::Sleep(std::chrono::milliseconds duration) const
{
    if (m_Options.sleep)
        m_Options.sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

uint32_t KavenorNetMaster::CountDownAliveTimer(uint32_t elapsedMs)
{
    uint32_t current = m_AliveTimer.load();
    uint32_t next;
    do {
        next = elapsedMs < current ? current - elapsedMs : 0;
    } while (!m_AliveTimer.compare_exchange_weak(current, next));
    return next;
}

bool KavenorNetMaster::BuildPacket(Packet* packet, uint8_t command, std::span<const uint8_t> payload)
{
    if (packet == nullptr) {
        Console("Unallocated packet received for TX.");
        LogError("Unallocated packet received for TX.");
        return false;
    }
    m_TransmitPending.store(true);
    if (!packet->Grow(Framing::kHeaderSize)) {
        LogError("Failed to allocate a KavenorNet packet for TX header.");
        return false;
    }
    uint8_t* header = packet->Data();
    header[0] = Framing::kSyncByte;
    header[1] = command;
    header[2] = static_cast<uint8_t>(payload.size() & 0xFF);
    header[3] = static_cast<uint8_t>((payload.size() >> 8) & 0xFF);
    const uint16_t headerCrc = CalcCrc16(header, 4);
    header[4] = static_cast<uint8_t>(headerCrc & 0xFF);
    header[5] = static_cast<uint8_t>(headerCrc >> 8);
    if (payload.empty()) return true;

    if (payload.size() > Framing::kMaxPayload || !packet->Grow(payload.size() + Framing::kCrcSize)) {
        LogError("Failed to grow packet to fit payload");
        return false;
    }
    uint8_t* body = packet->At(Framing::kHeaderSize);
    if (body == nullptr) {
        LogError("Failed to allocate a KavenorNet packet for TX payload.");
        return false;
    }
    std::memcpy(body, payload.data(), payload.size());
    const uint16_t payloadCrc = CalcCrc16(body, payload.size());
    body[payload.size()] = static_cast<uint8_t>(payloadCrc & 0xFF);
    body[payload.size() + 1] = static_cast<uint8_t>(payloadCrc >> 8);
    return true;
}

bool KavenorNetMaster::Transmit(uint8_t command, std::span<const uint8_t> payload)
{
    Packet* tx = m_Pool.Allocate();
    if (tx == nullptr) {
        PlainOut("Failed to allocate pTx in SendCommand()");
        return false;
    }
    const bool built = BuildPacket(tx, command, payload);
    if (built) {
        std::lock_guard<std::mutex> lock(m_TransmitLock);
        m_Framer.Send(*tx);
    }
    m_TransmitPending.store(false);
    m_Pool.Free(tx);
    return built;
}

int KavenorNetMaster::SendCommand(uint8_t command, std::span<const uint8_t> payload, uint32_t timeoutMs)
{
    using namespace CarrierResult;
    int result = kNoAnswer;
    std::size_t offset = 0;
    // A payload of 0 bytes is one chunk.
    do {
        const auto chunk = payload.subspan(offset, std::min(kMaxChunk, payload.size() - offset));
        bool delivered = false;
        for (int attempts = 2; attempts > 0;) {
            if (Verbose(5)) Console(std::to_string(attempts) + " retry attempts remaining");
            if (!Transmit(command, chunk)) {
                result = kNoAnswer;
            } else if (command == CarrierCommand::kNack || command == CarrierCommand::kAck) {
                result = kAcknowledged;
            } else {
                uint32_t elapsed = 0;
                result = WaitForResponseToCommand(command, timeoutMs, elapsed);
            }
            if (result == kAcknowledged) {
                delivered = true;
                break;
            }
            --attempts;
            if (attempts > 0 && (result == kNacked || result == kCollision)) Sleep(std::chrono::milliseconds(10));
        }
        if (!delivered) return result;
        offset += chunk.size();
    } while (offset < payload.size());
    return kAcknowledged;
}

int KavenorNetMaster::WaitForResponseToCommand(uint8_t command, uint32_t timeoutMs, uint32_t& elapsedMs)
{
    int result = CarrierResult::kNoAnswer;
    bool answered = false;
    const uint64_t start = Now();
    {
        std::lock_guard<std::mutex> lock(m_ReceiveLock);
        while (Now() < start + timeoutMs) {
            Packet* rx = nullptr;
            if (m_Framer.Receive(rx) != PacketFramer::kPacketComplete || rx == nullptr) {
                Sleep(std::chrono::milliseconds(5));
                continue;
            }
            const uint8_t id = rx->Command();
            answered = id == CarrierCommand::kAck || id == CarrierCommand::kNack;
            if (!answered && m_IntruderLog.Admit()) {
                if (id == CarrierCommand::kHeartbeat)
                    Console("Rx heartbeat/alive while waiting for ack");
                else
                    Console("Expected Ack but got Rx Command: " + std::to_string(id) +
                            " payload size: " + std::to_string(FrameLength(*rx)));
            }
            result = CheckAck(*rx, command, static_cast<uint32_t>(Now() - start));
            m_Pool.Free(rx);
            if (answered) break;
        }
    }
    elapsedMs = static_cast<uint32_t>(Now() - start);
    // An answer found by a pass that began in time counts, even when that
    // pass ended just after the time-out.
    if (answered && result != CarrierResult::kTimedOut) {
        if (result == CarrierResult::kAcknowledged) m_AliveTimer.store(kAliveTimeMs);
        return result;
    }
    if (m_TimeoutLog.Admit()) {
        LogInfo("WaitForResponseToCommand() Timed out after {}", elapsedMs);
        if (Verbose(2))
            Console("WaitForResponseToCommand() timed out after " + std::to_string(elapsedMs) +
                    " timeout var: " + std::to_string(timeoutMs) + " Cmd Sent: " + std::to_string(command));
    }
    return CarrierResult::kTimedOut;
}

int KavenorNetMaster::CheckAck(const Packet& packet, uint8_t, uint32_t)
{
    const uint8_t id = packet.Command();
    if (id == CarrierCommand::kAck) return CarrierResult::kAcknowledged;
    if (id == CarrierCommand::kNack) {
        // A Nack without its reason byte counts as an ordinary Nack.
        const auto payload = packet.Payload();
        const unsigned reason = payload.empty() ? 0 : payload[0];
        if (m_NackLog.Admit()) {
            PlainOut("Nack received - 0x" + Hex(reason));
            LogInfo("Nack received - 0d{}", reason);
        }
        return reason == NackReason::kRetryNow ? CarrierResult::kNackedRetryNow : CarrierResult::kNacked;
    }
    if (m_CollisionLog.Admit()) {
        PlainOut("Collision!!! Expected Ack but received 0x" + Hex(id));
        LogInfo("Collision!!! Expected Ack but received 0d{}", id);
    }
    const uint8_t reason = NackReason::kCollision;
    SendCommand(CarrierCommand::kNack, {&reason, 1}, kCommandTimeoutMs);
    return CarrierResult::kCollision;
}

void KavenorNetMaster::ServiceReceive()
{
    Packet* rx = nullptr;
    uint32_t result = PacketFramer::kNeedMoreBytes;
    {
        std::unique_lock<std::mutex> lock(m_ReceiveLock, std::try_to_lock);
        if (lock.owns_lock()) result = m_Framer.Receive(rx);
    }
    if (result == PacketFramer::kHeaderCrcMismatch || result == PacketFramer::kPayloadCrcMismatch ||
        result == PacketFramer::kLengthTooLarge) {
        const uint8_t reason = static_cast<uint8_t>(result);
        SendCommand(CarrierCommand::kNack, {&reason, 1}, kCommandTimeoutMs);
    }
    if (result == PacketFramer::kPacketComplete && rx != nullptr) {
        HandleCommand(*rx);
        m_Pool.Free(rx);
        m_PacketReceived.store(true);
        m_AliveTimer.store(kAliveTimeMs);
    }
}
