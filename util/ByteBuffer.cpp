/*
 * Moves a cursor through memory that the caller owns, checking the space left before each access.
 * Reads test Remaining, copy the field out and then move m_Position. Writes that add bytes pass
 * through Reserve, which also keeps the failure flag, and then move m_Size. PatchU16 and Erase add
 * nothing, so they check their range against m_Size themselves and still work on a writer that has
 * failed.
 */
#include "util/ByteBuffer.h"

#include <algorithm>
#include <cstring>

bool ByteReader::U8(uint8_t& out)
{
    if (Remaining() < 1) return false;
    out = m_Bytes[m_Position++];
    return true;
}

bool ByteReader::U16(uint16_t& out)
{
    if (Remaining() < 2) return false;
    out = static_cast<uint16_t>(m_Bytes[m_Position] | (m_Bytes[m_Position + 1] << 8));
    m_Position += 2;
    return true;
}

bool ByteReader::U32(uint32_t& out)
{
    if (Remaining() < 4) return false;
    uint32_t value = 0;
    // The cast comes before the shift because a byte is promoted to int, and a high byte shifted
    // by 24 would run into the sign bit.
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(m_Bytes[m_Position + i]) << (8 * i);
    out = value;
    m_Position += 4;
    return true;
}

bool ByteReader::U16Be(uint16_t& out)
{
    if (Remaining() < 2) return false;
    out = static_cast<uint16_t>((m_Bytes[m_Position] << 8) | m_Bytes[m_Position + 1]);
    m_Position += 2;
    return true;
}

bool ByteReader::U32Be(uint32_t& out)
{
    if (Remaining() < 4) return false;
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | m_Bytes[m_Position + i];
    out = value;
    m_Position += 4;
    return true;
}

bool ByteReader::Take(std::size_t n, std::span<const uint8_t>& out)
{
    if (Remaining() < n) return false;
    // A view, not a copy: it is valid only as long as the memory behind the reader.
    out = m_Bytes.subspan(m_Position, n);
    m_Position += n;
    return true;
}

bool ByteReader::Skip(std::size_t n)
{
    if (Remaining() < n) return false;
    m_Position += n;
    return true;
}

bool ByteWriter::Reserve(std::size_t n)
{
    // Only checks, it does not move m_Size. After a failure even a request for 0 bytes is refused.
    if (!m_Ok || Free() < n) {
        m_Ok = false;
        return false;
    }
    return true;
}

bool ByteWriter::U8(uint8_t value)
{
    if (!Reserve(1)) return false;
    m_Buffer[m_Size++] = value;
    return true;
}

bool ByteWriter::U16(uint16_t value)
{
    if (!Reserve(2)) return false;
    m_Buffer[m_Size++] = static_cast<uint8_t>(value);
    m_Buffer[m_Size++] = static_cast<uint8_t>(value >> 8);
    return true;
}

bool ByteWriter::U32(uint32_t value)
{
    if (!Reserve(4)) return false;
    for (int i = 0; i < 4; ++i) m_Buffer[m_Size++] = static_cast<uint8_t>(value >> (8 * i));
    return true;
}

bool ByteWriter::U16Be(uint16_t value)
{
    if (!Reserve(2)) return false;
    m_Buffer[m_Size++] = static_cast<uint8_t>(value >> 8);
    m_Buffer[m_Size++] = static_cast<uint8_t>(value);
    return true;
}

bool ByteWriter::U32Be(uint32_t value)
{
    if (!Reserve(4)) return false;
    for (int i = 3; i >= 0; --i) m_Buffer[m_Size++] = static_cast<uint8_t>(value >> (8 * i));
    return true;
}

bool ByteWriter::Bytes(std::span<const uint8_t> bytes)
{
    if (!Reserve(bytes.size())) return false;
    // memmove allows the source to overlap the buffer; an empty span may have a null pointer and
    // is skipped.
    if (!bytes.empty()) std::memmove(m_Buffer.data() + m_Size, bytes.data(), bytes.size());
    m_Size += bytes.size();
    return true;
}

bool ByteWriter::Zeros(std::size_t n)
{
    if (!Reserve(n)) return false;
    std::fill_n(m_Buffer.begin() + static_cast<std::ptrdiff_t>(m_Size), n, uint8_t{0});
    m_Size += n;
    return true;
}

bool ByteWriter::PatchU16(std::size_t offset, uint16_t value)
{
    // Testing offset first keeps the subtraction from wrapping below zero.
    if (offset > m_Size || m_Size - offset < 2) {
        m_Ok = false;
        return false;
    }
    m_Buffer[offset] = static_cast<uint8_t>(value);
    m_Buffer[offset + 1] = static_cast<uint8_t>(value >> 8);
    return true;
}

bool ByteWriter::InsertZeros(std::size_t offset, std::size_t n)
{
    if (offset > m_Size || !Reserve(n)) {
        m_Ok = false;
        return false;
    }
    // The move must precede the zero fill, which would otherwise overwrite the data. With size 6,
    // offset 2 and n 4, bytes 2-5 move to 6-9.
    std::memmove(m_Buffer.data() + offset + n, m_Buffer.data() + offset, m_Size - offset);
    std::fill_n(m_Buffer.begin() + static_cast<std::ptrdiff_t>(offset), n, uint8_t{0});
    m_Size += n;
    return true;
}

bool ByteWriter::Erase(std::size_t offset, std::size_t n)
{
    if (offset > m_Size || m_Size - offset < n) {
        m_Ok = false;
        return false;
    }
    std::memmove(m_Buffer.data() + offset, m_Buffer.data() + offset + n, m_Size - offset - n);
    m_Size -= n;
    return true;
}

bool ByteWriter::Advance(std::size_t n)
{
    if (!Reserve(n)) return false;
    m_Size += n;
    return true;
}

void ByteWriter::Truncate(std::size_t size)
{
    // Cannot grow the output: a larger size keeps m_Size but still clears the failure.
    m_Size = std::min(size, m_Size);
    m_Ok = true;
}

