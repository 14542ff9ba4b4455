/*
 * Sends commands over a framed, CRC-checked serial link, repeats them when they fail, and hands on
 * what the other side sends unasked. SendCommand cuts the payload into chunks; for each, Transmit
 * borrows a pool packet and BuildPacket fills it, then WaitForResponseToCommand reads until an Ack
 * or Nack comes and CheckAck turns that into the result that steers the retry. Other packets go
 * through Dispatch to the subclass's HandleCommand, both from that wait and from ServiceReceive.
 * These two readers share one framer under m_ReceiveLock.
 */
#include "boardlink/KavenorNetMaster.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "util/ByteBuffer.h"
#include "util/Console.h"
#include "util/Log.h"

namespace {
std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

bool IsFramingError(uint32_t result)
{
    return result == PacketFramer::kHeaderCrcMismatch || result == PacketFramer::kPayloadCrcMismatch ||
           result == PacketFramer::kLengthTooLarge;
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

void KavenorNetMaster::WaitForInput(std::chrono::milliseconds limit) const
{
    if (m_Options.waitInput) {
        m_Options.waitInput(limit);
        return;
    }
    // poll returns as soon as bytes arrive, so limit is only an upper bound. Its result is ignored
    // because the waiting loop tries the framer again and checks its own clock either way.
    pollfd port{m_Framer.ReadDescriptor(), POLLIN, 0};
    if (port.fd < 0)
        std::this_thread::sleep_for(limit);
    else
        ::poll(&port, 1, static_cast<int>(limit.count()));
}

uint32_t KavenorNetMaster::CountDownAliveTimer(uint32_t elapsedMs)
{
    uint32_t current = m_AliveTimer.load();
    uint32_t next;
    // A refresh that lands between the load and the exchange makes the exchange fail and reloads
    // current. With 200 left and 300 elapsed, next is 0; if Dispatch stores 5000 meanwhile, the
    // second pass gives 4700 instead of overwriting the refresh with 0.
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
    // Transmit clears this on success and failure alike, so the early returns below need not.
    m_TransmitPending.store(true);
    if (!packet->Grow(Framing::kHeaderSize)) {
        LogError("Failed to allocate a KavenorNet packet for TX header.");
        return false;
    }
    ByteWriter header({packet->Data(), Framing::kHeaderSize});
    header.U8(Framing::kSyncByte);
    header.U8(command);
    header.U16(static_cast<uint16_t>(payload.size()));
    // This CRC covers the four bytes before it: sync, command and the two of the length. A frame
    // without payload ends here at 6 bytes; 3 payload bytes make 6 + 3 + 2 = 11, with a CRC of
    // their own.
    header.U16(CalcCrc16(packet->Data(), 4));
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
    ByteWriter writer({body, payload.size() + Framing::kCrcSize});
    writer.Bytes(payload);
    writer.U16(CalcCrc16(body, payload.size()));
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
        // The lock covers only the write: frames from two threads cannot mix on the port, while
        // each thread builds in a packet of its own.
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
        // Each chunk goes out as a frame with the same command byte. A 2000-byte payload becomes
        // 1016 and 984 bytes; the second starts only once the first is delivered, so when it fails
        // the first stays delivered.
        const auto chunk = payload.subspan(offset, std::min(kMaxChunk, payload.size() - offset));
        bool delivered = false;
        for (int attempts = 2; attempts > 0;) {
            if (Verbose(5)) Console(std::to_string(attempts) + " retry attempts remaining");
            if (!Transmit(command, chunk)) {
                result = kNoAnswer;
            } else if (command == CarrierCommand::kNack || command == CarrierCommand::kAck) {
                // Skipping the wait also keeps these two off m_ReceiveLock, which
                // WaitForResponseToCommand holds when it answers a framing error; a std::mutex
                // must not be locked twice by one thread.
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
            if (attempts > 0 && result == kNacked) Sleep(std::chrono::milliseconds(10));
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
        while (!answered && Now() < start + timeoutMs) {
            Packet* rx = nullptr;
            const uint32_t received = m_Framer.Receive(rx);
            if (IsFramingError(received)) {
                AnswerFramingError(received);
                continue;
            }
            if (received != PacketFramer::kPacketComplete || rx == nullptr) {
                const uint64_t now = Now();
                // The clock is read again because the receive pass took time, and the comparison
                // keeps the unsigned subtraction from wrapping. With 50 ms allowed and 48 gone,
                // left is 2, so the wait is 2 ms rather than the 5 ms step.
                const uint64_t left = start + timeoutMs > now ? start + timeoutMs - now : 0;
                if (left != 0) WaitForInput(std::chrono::milliseconds(std::min(kInputWaitStepMs, left)));
                continue;
            }
            const uint8_t id = rx->Command();
            answered = id == CarrierCommand::kAck || id == CarrierCommand::kNack;
            if (answered) {
                result = CheckAck(*rx, command, static_cast<uint32_t>(Now() - start));
            } else {
                // Sent by the carrier on its own, not an answer: handled as
                // between commands, and the wait goes on to its deadline.
                if (m_IntruderLog.Admit()) {
                    if (id == CarrierCommand::kHeartbeat)
                        Console("Rx heartbeat/alive while waiting for ack");
                    else
                        Console("Expected Ack but got Rx Command: " + std::to_string(id) +
                                " payload size: " + std::to_string(rx->PayloadLength()));
                }
                // HandleCommand runs here under m_ReceiveLock, so it may send an Ack or Nack but
                // no command that waits for an answer: that would lock the same mutex again on
                // this thread.
                Dispatch(*rx);
            }
            m_Pool.Free(rx);
        }
    }
    elapsedMs = static_cast<uint32_t>(Now() - start);
    // An answer found by a pass that began in time counts, even when that
    // pass ended just after the time-out.
    if (answered) {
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
    if (packet.Command() == CarrierCommand::kAck) return CarrierResult::kAcknowledged;
    // A Nack without its reason byte counts as an ordinary Nack.
    const auto payload = packet.Payload();
    const unsigned reason = payload.empty() ? 0 : payload[0];
    if (m_NackLog.Admit()) {
        PlainOut("Nack received - 0x" + Hex(reason));
        LogInfo("Nack received - 0d{}", reason);
    }
    return reason == NackReason::kRetryNow ? CarrierResult::kNackedRetryNow : CarrierResult::kNacked;
}

void KavenorNetMaster::AnswerFramingError(uint32_t result)
{
    const uint8_t reason = static_cast<uint8_t>(result);
    SendCommand(CarrierCommand::kNack, {&reason, 1}, kCommandTimeoutMs);
}

void KavenorNetMaster::Dispatch(const Packet& packet)
{
    // Any complete packet ServiceReceive finds comes through here, even an Ack that arrives after
    // its command timed out, so HandleCommand must cope with Ack and Nack too.
    HandleCommand(packet);
    m_PacketReceived.store(true);
    m_AliveTimer.store(kAliveTimeMs);
}

void KavenorNetMaster::ServiceReceive()
{
    // Everything one read brought, each frame answered in turn; what the
    // port holds after that is left for the next call.
    for (bool more = true; more;) {
        Packet* rx = nullptr;
        uint32_t result = PacketFramer::kNeedMoreBytes;
        {
            std::unique_lock<std::mutex> lock(m_ReceiveLock, std::try_to_lock);
            if (!lock.owns_lock()) return;
            result = m_Framer.Receive(rx);
            // Asked while the lock is still held, since a waiting command may take over the framer
            // as soon as it is released.
            more = result != PacketFramer::kNeedMoreBytes && m_Framer.HasUnhandledBytes();
        }
        // The lock is released by now, so unlike in the command wait, HandleCommand may send a
        // command of its own from here and wait for the answer.
        if (IsFramingError(result)) AnswerFramingError(result);
        if (result == PacketFramer::kPacketComplete && rx != nullptr) {
            Dispatch(*rx);
            m_Pool.Free(rx);
        }
    }
}
