/*
 * Maps element positions to bytes of a caller's buffer, which must outlive the view. The
 * constructors settle once whether a view is active, and each access tests that together with the
 * position before it touches memory. A refused register Set or one-argument register Get is
 * reported through PlainErr; the two-argument Get and the flag accesses refuse silently.
 */
#include "containers/WireInterfaces.h"

#include <string>

#include "util/Console.h"

namespace {
const char* const kInvalidInit =
    "RegisterInterfaceU16:at Invalid initialization. Container will be inactive and not modify the intended buffer. "
    "Arguments: data_buffer ";

std::string Flag(bool value) { return value ? "1" : "0"; }

std::string RegisterArguments(std::size_t pos, std::size_t count, bool active)
{
    return std::to_string(pos) + " " + std::to_string(count) + " " + Flag(active);
}

// Flags that fit in a buffer of byte_count bytes, without overflow.
bool FlagsFit(std::size_t disc_count, std::size_t byte_count)
{
    // Rounds up without forming disc_count + 7, which could wrap: 8 flags need 1 byte, 9 need 1 +
    // 1 = 2.
    return disc_count / 8 + (disc_count % 8 != 0 ? 1 : 0) <= byte_count;
}
}  // namespace

// m_Count is set even for a refused size (5 bytes give 2), so it means nothing without m_Active.
RegisterInterfaceU16::RegisterInterfaceU16(uint8_t* data_buffer_in, std::size_t data_buffer_size_u8)
    : data_buffer(data_buffer_in),
      m_Count(data_buffer_size_u8 / 2),
      m_Active(data_buffer_in != nullptr && data_buffer_size_u8 != 0 && data_buffer_size_u8 % 2 == 0)
{
    if (!m_Active)
        PlainErr(std::string(kInvalidInit) + Flag(data_buffer_in == nullptr) + " data_buffer_size_u8 " +
                 std::to_string(data_buffer_size_u8));
}

RegisterInterfaceU16::RegisterInterfaceU16(std::span<uint8_t> bytes) : RegisterInterfaceU16(bytes.data(), bytes.size())
{
}

uint16_t RegisterInterfaceU16::Get(std::size_t pos)
{
    // Bytes 0x12, 0x34 at position 0 read as 0x1234.
    if (pos < m_Count && m_Active)
        return static_cast<uint16_t>(data_buffer[2 * pos] << 8 | data_buffer[2 * pos + 1]);
    PlainErr("RegisterInterfaceU16::Get invalid arguments or init (pos, size, init) " +
             RegisterArguments(pos, m_Count, m_Active));
    // A caller cannot tell this from a register that holds 0; the two-argument Get can.
    return 0;
}

bool RegisterInterfaceU16::Get(std::size_t pos, uint16_t& out)
{
    if (pos >= m_Count || !m_Active) return false;
    out = static_cast<uint16_t>(data_buffer[2 * pos] << 8 | data_buffer[2 * pos + 1]);
    return true;
}

bool RegisterInterfaceU16::Set(std::size_t pos, const uint16_t& value)
{
    if (pos >= m_Count || !m_Active) {
        PlainErr("RegisterInterfaceU16::Set invalid arguments or init (pos, size, init) (pos, size, init) " +
                 RegisterArguments(pos, m_Count, m_Active));
        return false;
    }
    data_buffer[2 * pos] = static_cast<uint8_t>(value >> 8);
    data_buffer[2 * pos + 1] = static_cast<uint8_t>(value & 0xFF);
    return true;
}

std::size_t RegisterInterfaceU16::Size() const { return m_Active ? m_Count : 0; }

DiscreteInterfaceBool::DiscreteInterfaceBool(uint8_t* data_buffer_in, std::size_t disc_count_in)
    : data_buffer(data_buffer_in), disc_count(disc_count_in), m_Active(data_buffer_in != nullptr && disc_count_in != 0)
{
    if (!m_Active)
        PlainErr(std::string(kInvalidInit) + Flag(data_buffer_in == nullptr) + "disc_count " +
                 std::to_string(disc_count_in));
}

DiscreteInterfaceBool::DiscreteInterfaceBool(std::span<uint8_t> bytes, std::size_t disc_count_in)
    : DiscreteInterfaceBool(FlagsFit(disc_count_in, bytes.size()) ? bytes.data() : nullptr, disc_count_in)
{
}

bool DiscreteInterfaceBool::Get(std::size_t pos)
{
    // This default is the answer for a refused position, since the call below then leaves value
    // alone.
    bool value = false;
    Get(pos, value);
    return value;
}

bool DiscreteInterfaceBool::Get(std::size_t pos, bool& out)
{
    if (pos >= disc_count || !m_Active) return false;
    // Position 10 is bit 2 of byte 1; the shift binds tighter than the &.
    out = (data_buffer[pos / 8] >> (pos % 8) & 1) != 0;
    return true;
}

bool DiscreteInterfaceBool::Set(std::size_t pos, const bool& value)
{
    if (pos >= disc_count || !m_Active) return false;
    // The mask confines the write to one flag, so the other seven in the byte keep their state.
    const auto mask = static_cast<uint8_t>(1u << (pos % 8));
    if (value)
        data_buffer[pos / 8] |= mask;
    else
        data_buffer[pos / 8] &= static_cast<uint8_t>(~mask);
    return true;
}

std::size_t DiscreteInterfaceBool::Size() const { return m_Active ? disc_count : 0; }
