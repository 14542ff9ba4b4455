#pragma once
// Bounded little-endian reader and writer over spans, used for every field of
// every binary message the daemon parses or builds.
//
// ByteReader: each read either takes the whole field and returns true, or
// returns false and leaves both the position and the output untouched, so a
// value is never used unless it was there.
// ByteWriter: each write either stores the whole field or stores nothing and
// marks the writer failed; a failed writer stays failed until Truncate. The
// caller checks Ok() once after writing a group of fields.

#include <cstddef>
#include <cstdint>
#include <span>

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> bytes) : m_Bytes(bytes) {}

    [[nodiscard]] bool U8(uint8_t& out);
    [[nodiscard]] bool U16(uint16_t& out);
    [[nodiscard]] bool U32(uint32_t& out);
    // Network byte order (sockaddr items).
    [[nodiscard]] bool U16Be(uint16_t& out);
    [[nodiscard]] bool U32Be(uint32_t& out);
    // The next n bytes as a view into the input.
    [[nodiscard]] bool Take(std::size_t n, std::span<const uint8_t>& out);
    [[nodiscard]] bool Skip(std::size_t n);

    std::size_t Position() const { return m_Position; }
    std::size_t Remaining() const { return m_Bytes.size() - m_Position; }
    bool AtEnd() const { return m_Position == m_Bytes.size(); }
    std::span<const uint8_t> Rest() const { return m_Bytes.subspan(m_Position); }

private:
    std::span<const uint8_t> m_Bytes;
    std::size_t m_Position = 0;
};

class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> buffer) : m_Buffer(buffer) {}

    bool U8(uint8_t value);
    bool U16(uint16_t value);
    bool U32(uint32_t value);
    bool U16Be(uint16_t value);
    bool U32Be(uint32_t value);
    bool Bytes(std::span<const uint8_t> bytes);
    bool Zeros(std::size_t n);
    // Overwrites two already written bytes at offset (a length filled in later).
    bool PatchU16(std::size_t offset, uint16_t value);
    // Opens n zero bytes at offset, moving what follows (a status inserted
    // before data already written).
    bool InsertZeros(std::size_t offset, std::size_t n);
    // Removes n written bytes at offset, moving what follows.
    bool Erase(std::size_t offset, std::size_t n);

    bool Ok() const { return m_Ok; }
    std::size_t Size() const { return m_Size; }
    std::size_t Free() const { return m_Buffer.size() - m_Size; }
    std::size_t Capacity() const { return m_Buffer.size(); }
    std::span<uint8_t> Written() const { return m_Buffer.first(m_Size); }
    // The unwritten part of the buffer (for a nested writer); Advance claims
    // what was written there.
    std::span<uint8_t> Tail() const { return m_Buffer.subspan(m_Size); }
    bool Advance(std::size_t n);
    // Drops everything from size on and clears a failure.
    void Truncate(std::size_t size);

private:
    bool Reserve(std::size_t n);

    std::span<uint8_t> m_Buffer;
    std::size_t m_Size = 0;
    bool m_Ok = true;
};

