/*
 * Turns a serial byte stream into checked packets and writes finished packets back out. Each
 * Receive pass feeds input bytes to the handler for the current state: the sync byte opens a
 * header, a good header with a non-zero length opens a payload, and a finished or failed frame
 * leads back to waiting for sync. The packet being filled comes from the pool, stays with the
 * framer through framing errors, and passes to the caller once the frame is complete.
 */
#include "boardlink/PacketFraming.h"

#include <cstring>
#include <string>

#include "util/ByteBuffer.h"
#include "util/Console.h"
#include "util/Log.h"

uint16_t CalcCrc16(const uint8_t* data, std::size_t length)
{
    if (data == nullptr || length == 0) return 0;
    // Reflected polynomial 0x8408, initial 0xFFFF, final complement.
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    crc = static_cast<uint16_t>(~crc);
    return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

bool Packet::Grow(std::size_t n)
{
    // Testing n on its own first keeps a huge n from wrapping the sum. Filling the buffer exactly
    // is allowed: 6 header, 1016 payload and 2 CRC bytes make 1024.
    if (n > kCapacity || m_Offset + m_Length + n > kCapacity) return false;
    m_Length += static_cast<uint32_t>(n);
    return true;
}

void Packet::Reset(bool keepContents)
{
    m_Offset = 0;
    m_Length = 0;
    if (!keepContents) std::memset(m_Buffer, 0, sizeof m_Buffer);
}

uint16_t Packet::PayloadLength() const
{
    if (m_Length < Framing::kHeaderSize) return 0;
    ByteReader field({Data() + 2, 2});
    uint16_t length = 0;
    return field.U16(length) ? length : 0;
}

std::span<const uint8_t> Packet::Payload() const
{
    const std::size_t n = PayloadLength();
    // The length field alone does not show how much has arrived, so a packet with n = 4 yields a
    // payload only once it holds 6 + 4 + 2 = 12 bytes.
    if (n == 0 || m_Length < Framing::kHeaderSize + n + Framing::kCrcSize) return {};
    return {Data() + Framing::kHeaderSize, n};
}

Packet* PacketPool::Allocate()
{
    // The free list has no lock of its own, so it is touched only under this one; the reset wipes
    // the previous user's bytes before the packet goes out.
    std::lock_guard<std::mutex> lock(m_Mutex);
    Packet* packet = MemoryPool<Packet>::Allocate();
    if (packet != nullptr) packet->Reset(false);
    return packet;
}

void PacketPool::Free(Packet* packet)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MemoryPool<Packet>::Free(packet);
}

uint16_t PacketPool::Available() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return MemoryPool<Packet>::Available();
}

PacketFramer::PacketFramer(IBufferedSerial& port, PacketPool& pool, uint8_t syncByte)
    : m_SyncByte(syncByte), m_Port(port), m_Pool(pool)
{
}

PacketFramer::~PacketFramer()
{
    if (m_Current != nullptr) m_Pool.Free(m_Current);
}

uint32_t PacketFramer::Receive(Packet*& out)
{
    if (m_Current == nullptr) {
        m_Current = m_Pool.Allocate();
        // Returning before the read leaves the waiting bytes with the port, so a later pass can
        // fetch them once a packet is free.
        if (m_Current == nullptr) return kNeedMoreBytes;
    }
    bool portRead = false;
    for (;;) {
        if (m_InputStart == m_InputEnd) {
            // One read per pass, and only once what was read before is used up.
            if (portRead) return kNeedMoreBytes;
            portRead = true;
            m_InputStart = 0;
            m_InputEnd = m_Port.Read(m_Input, sizeof m_Input);
            if (m_InputEnd == 0) return kNeedMoreBytes;
        }
        m_Activity.store(true);
        const uint8_t byte = m_Input[m_InputStart++];
        uint32_t result = kNeedMoreBytes;
        switch (m_State) {
        case kHeader: result = HandleHeader(byte); break;
        case kPayload: result = HandlePayload(byte); break;
        default: HandleSync(byte); break;
        }
        if (result == kPacketComplete) {
            out = m_Current;
            // The handler has already gone back to waiting for sync, and clearing the pointer
            // makes the next pass allocate a new packet instead of writing into the caller's.
            m_Current = nullptr;
            return kPacketComplete;
        }
        // A framing error ends the pass so that it is answered before the
        // bytes after it (the next frame) are handled.
        if (result != kNeedMoreBytes) return result;
    }
}

void PacketFramer::Send(const Packet& packet) { m_Port.Write(packet.Data(), packet.Length()); }

void PacketFramer::HandleSync(uint8_t byte)
{
    if (byte != m_SyncByte) return;
    m_Current->Reset(false);
    m_Header[0] = byte;
    // The index names the last byte stored and HandleHeader increments before storing, so the
    // sixth byte lands at index 5 and completes the header.
    m_HeaderIndex = 0;
    m_State = kHeader;
}

uint32_t PacketFramer::HandleHeader(uint8_t byte)
{
    m_Header[++m_HeaderIndex] = byte;
    if (m_HeaderIndex < Framing::kHeaderSize - 1) return kNeedMoreBytes;

    uint32_t result = kNeedMoreBytes;
    ByteReader fields({m_Header + 2, 4});
    uint16_t length = 0, received = 0;
    const bool read = fields.U16(length) && fields.U16(received);  // the six bytes are all there
    const uint16_t computed = CalcCrc16(m_Header, 4);
    // The length is used only once the CRC over sync, command and length matches; a corrupt one
    // could otherwise swallow the following frames as payload.
    if (read && computed == received) {
        m_State = kWaitSync;
        bool grown = true;
        for (std::size_t i = 0; i < Framing::kHeaderSize && grown; ++i) {
            grown = m_Current->Grow(1);
            if (grown) *m_Current->At(i) = m_Header[i];
        }
        m_PayloadCount = 0;
        if (!grown) {
            m_Current->Reset(false);
        } else {
            m_PayloadLength = length;
            if (m_PayloadLength == 0) {
                result = kPacketComplete;
            } else if (m_PayloadLength > Framing::kMaxPayload) {
                m_PayloadLength = 0;
                result = kLengthTooLarge;
            } else {
                m_State = kPayload;
            }
        }
    } else {
        m_State = kWaitSync;
        if (m_HeaderCrcLog.Admit()) {
            if (Verbose(0))
                PlainOut("Header CRC received " + std::to_string(received) + " != " + std::to_string(computed) +
                         " expected");
            LogWarning("Header CRC received {} != {} expected", received, computed);
        }
        result = kHeaderCrcMismatch;
    }
    m_HeaderIndex = 0;
    std::memset(m_Header, 0, sizeof m_Header);
    return result;
}

uint32_t PacketFramer::HandlePayload(uint8_t byte)
{
    m_PayloadBytes[m_PayloadCount++] = byte;
    // Payload and CRC are collected together: for n = 3 the total is 5 and the CRC sits at offsets
    // 3 and 4.
    const std::size_t total = static_cast<std::size_t>(m_PayloadLength) + Framing::kCrcSize;
    if (m_PayloadCount < total) return kNeedMoreBytes;

    uint32_t result;
    ByteReader crc({m_PayloadBytes + m_PayloadLength, Framing::kCrcSize});
    uint16_t received = 0;
    const bool read = crc.U16(received);  // the count reached n + 2
    const uint16_t computed = CalcCrc16(m_PayloadBytes, m_PayloadLength);
    // Grow runs only after the CRC matches, so a bad payload never reaches the packet, which keeps
    // just its six header bytes until the next sync byte resets it.
    if (read && received == computed && m_Current->Grow(total)) {
        std::memcpy(m_Current->At(Framing::kHeaderSize), m_PayloadBytes, total);
        result = kPacketComplete;
    } else {
        if (m_PayloadCrcLog.Admit()) {
            if (Verbose(0))
                PlainOut("Payload CRC received " + std::to_string(received) + " != " + std::to_string(computed));
            LogWarning("Payload CRC received {} != {} expected", received, computed);
        }
        result = kPayloadCrcMismatch;
    }
    m_State = kWaitSync;
    m_PayloadCount = 0;
    std::memset(m_PayloadBytes, 0, total);
    return result;
}
