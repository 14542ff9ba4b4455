#pragma once
// Carrier-link packet framing.
//
// Frame on the wire (nothing else between frames):
//   0      sync byte 0x0A
//   1      command id
//   2..3   payload length n, little-endian, 0..1016
//   4..5   header CRC over bytes 0..3
//   6..    n payload bytes, then the payload CRC (both absent when n = 0)
//
// CRCs are CRC-16/X-25 sent most significant byte first: CalcCrc16 returns
// the X-25 value with its bytes swapped, and frames store that value
// little-endian. "abc" has the X-25 value 0x9E25, CalcCrc16 gives 0x259E and
// the frame carries 0x9E, 0x25.
//
// PacketFramer reassembles frames from the byte stream of an IBufferedSerial
// into packets from a PacketPool. It reads what the port has in one call and
// keeps what it has not handled yet for the next pass. A bad header CRC, a
// bad payload CRC and an oversized length are reported (they become Nack
// reasons 1, 2, 3) and end the pass, so the caller answers each before the
// bytes after it; the framer then drops bytes until the next sync byte, so
// it resynchronises on its own. The framer has no lock: the protocol master serialises Receive
// (receive lock) and Send (transmit lock).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "boardlink/LinuxSerial.h"
#include "boardlink/MemoryPool.h"
#include "boardlink/SinglyLinkedList.h"
#include "util/RateLimitedLog.h"

namespace Framing {
inline constexpr uint8_t kSyncByte = 0x0A;
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kCrcSize = 2;
inline constexpr std::size_t kMaxPayload = 1016;
}  // namespace Framing

// CRC-16/X-25 of the bytes, returned with its two bytes swapped; 0 for none.
uint16_t CalcCrc16(const uint8_t* data, std::size_t length);

class Packet : public SinglyLinkedList::SingleLink {
public:
    static constexpr std::size_t kCapacity = 1024;

    Packet() { Reset(false); }

    uint8_t* Data() { return m_Buffer + m_Offset; }
    const uint8_t* Data() const { return m_Buffer + m_Offset; }
    // Byte i of the frame; null past the end of the buffer.
    uint8_t* At(std::size_t i) { return m_Offset + i < kCapacity ? m_Buffer + m_Offset + i : nullptr; }
    const uint8_t* At(std::size_t i) const
    {
        return m_Offset + i < kCapacity ? m_Buffer + m_Offset + i : nullptr;
    }
    uint32_t Length() const { return m_Length; }
    // Extends the length by n; false (and unchanged) past the buffer.
    bool Grow(std::size_t n);
    // Empties the packet; zeroes the buffer unless keepContents.
    void Reset(bool keepContents);

    // Fields of a complete frame: the command id (0 without a header), the
    // payload (empty unless the packet holds header, payload and CRC).
    uint8_t Command() const { return m_Length >= Framing::kHeaderSize ? Data()[1] : 0; }
    // The length field of the header; 0 without a header.
    uint16_t PayloadLength() const;
    std::span<const uint8_t> Payload() const;

private:
    uint8_t m_Buffer[kCapacity];
    uint32_t m_Offset = 0;
    uint32_t m_Length = 0;
};

// The six packets of the carrier link. Allocate hands out a reset packet.
// Its own short lock makes it safe from the receive and the transmit side.
class PacketPool : public MemoryPool<Packet> {
public:
    Packet* Allocate() override;
    void Free(Packet* packet) override;
    uint16_t Available() const override;

private:
    mutable std::mutex m_Mutex;
};

class PacketFramer {
public:
    // Receive results; 1..3 travel as Nack reason codes.
    enum Result : uint32_t {
        kNeedMoreBytes = 0,
        kHeaderCrcMismatch = 1,
        kPayloadCrcMismatch = 2,
        kLengthTooLarge = 3,
        kPacketComplete = 4,
    };

    PacketFramer(IBufferedSerial& port, PacketPool& pool, uint8_t syncByte);
    // Gives a packet in progress back to the pool.
    virtual ~PacketFramer();
    PacketFramer(const PacketFramer&) = delete;
    PacketFramer& operator=(const PacketFramer&) = delete;

    // Handles the bytes kept from the last pass and, once they are used up,
    // what one read of the port brings, up to the end of a frame or the
    // first framing error. On kPacketComplete out holds the frame and the
    // caller owns the packet (give it back to the pool); otherwise out is
    // untouched. kNeedMoreBytes: every byte read so far is handled. With no
    // free packet nothing is read.
    uint32_t Receive(Packet*& out);
    // Bytes read from the port and not handled yet.
    bool HasUnhandledBytes() const { return m_InputStart != m_InputEnd; }
    int ReadDescriptor() const { return m_Port.ReadDescriptor(); }
    // Writes the packet's bytes to the port.
    void Send(const Packet& packet);

    // Set whenever a receive pass has read bytes.
    bool Activity() const { return m_Activity.load(); }

private:
    enum State : uint32_t { kWaitSync = 0, kHeader = 1, kPayload = 2 };

    void HandleSync(uint8_t byte);
    uint32_t HandleHeader(uint8_t byte);
    uint32_t HandlePayload(uint8_t byte);

    const uint8_t m_SyncByte;
    uint32_t m_State = kWaitSync;
    uint8_t m_HeaderIndex = 0;
    uint16_t m_PayloadCount = 0;
    uint16_t m_PayloadLength = 0;
    IBufferedSerial& m_Port;
    PacketPool& m_Pool;
    Packet* m_Current = nullptr;
    uint8_t m_Header[7] = {};
    uint8_t m_PayloadBytes[Packet::kCapacity] = {};
    uint8_t m_Input[Packet::kCapacity] = {};
    std::size_t m_InputStart = 0;
    std::size_t m_InputEnd = 0;
    std::atomic<bool> m_Activity{false};
    // A noisy line gives a bad CRC per frame: the first, then a count a second.
    RateLimitedLog m_HeaderCrcLog{"Header CRC received", spdlog::level::warn, 0};
    RateLimitedLog m_PayloadCrcLog{"Payload CRC received", spdlog::level::warn, 0};
};
