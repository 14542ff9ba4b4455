#pragma once
// Non-owning views over raw fieldbus buffers, built on the stack over a
// request or response buffer for one transfer.
//
//   RegisterInterfaceU16   16-bit registers, big-endian: register i is byte 2i
//                          (high) and byte 2i+1 (low).
//   DiscreteInterfaceBool  bit-packed flags, least significant bit first:
//                          flag i is bit i%8 of byte i/8.
//
// A view built over invalid arguments is inactive: it never touches the
// buffer and reports Size() 0, so every range transfer refuses it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "containers/Container.h"

class RegisterInterfaceU16 : public IContainer<uint16_t> {
public:
    using IContainer<uint16_t>::Get;
    using IContainer<uint16_t>::Set;

    // Active only for a non-null buffer of a non-zero, even number of bytes.
    RegisterInterfaceU16(uint8_t* data_buffer, std::size_t data_buffer_size_u8);
    explicit RegisterInterfaceU16(std::span<uint8_t> bytes);

    uint16_t Get(std::size_t pos) override;
    bool Get(std::size_t pos, uint16_t& out) override;
    bool Set(std::size_t pos, const uint16_t& value) override;
    std::size_t Size() const override;

    bool IsActive() const { return m_Active; }

private:
    uint8_t* data_buffer;
    std::size_t m_Count;
    bool m_Active;
};

class DiscreteInterfaceBool : public IContainer<bool> {
public:
    using IContainer<bool>::Get;
    using IContainer<bool>::Set;

    // Active only for a non-null buffer and a non-zero count; the caller's
    // buffer holds at least (disc_count + 7) / 8 bytes.
    DiscreteInterfaceBool(uint8_t* data_buffer, std::size_t disc_count);
    // As above, and also inactive (reported as a null buffer) when disc_count
    // flags do not fit in bytes.
    DiscreteInterfaceBool(std::span<uint8_t> bytes, std::size_t disc_count);

    bool Get(std::size_t pos) override;
    bool Get(std::size_t pos, bool& out) override;
    bool Set(std::size_t pos, const bool& value) override;
    std::size_t Size() const override;

    bool IsActive() const { return m_Active; }

private:
    uint8_t* data_buffer;
    std::size_t disc_count;
    bool m_Active;
};
