/*
 * Reads and writes the fields of one frame by byte position in a fixed array, high byte first.
 * Header fields have no storage of their own: the getters read the buffer afresh, so bytes
 * received through a GetData pointer show up at once.
 */
#include "modbus/ModbusPacket.h"

#include <cstdio>

namespace Modbus {

uint8_t ModbusPacket::GetByte(std::size_t pos) const { return pos < kMaxSize ? m_Buffer[pos] : 0; }

bool ModbusPacket::SetByte(std::size_t pos, uint8_t value)
{
    if (pos >= kMaxSize) return false;
    m_Buffer[pos] = value;
    return true;
}

// Only the start is checked, not how much the caller will use: position 261 yields a pointer to a
// single byte.
uint8_t* ModbusPacket::GetData(std::size_t pos) { return pos < kMaxSize ? m_Buffer.data() + pos : nullptr; }

const uint8_t* ModbusPacket::GetData(std::size_t pos) const
{
    return pos < kMaxSize ? m_Buffer.data() + pos : nullptr;
}

uint16_t ModbusPacket::GetWord(std::size_t pos) const
{
    // Both bytes must lie inside: 260 is the last position that works.
    if (pos + 1 >= kMaxSize) return 0;
    return static_cast<uint16_t>(m_Buffer[pos] << 8 | m_Buffer[pos + 1]);
}

bool ModbusPacket::SetWord(std::size_t pos, uint16_t value)
{
    if (pos + 1 >= kMaxSize) return false;
    m_Buffer[pos] = static_cast<uint8_t>(value >> 8);
    m_Buffer[pos + 1] = static_cast<uint8_t>(value);
    return true;
}

uint16_t ModbusPacket::GetLength() const { return GetWord(4); }
// Length 6 makes a 12-byte frame; 65535 wraps round to 5.
uint16_t ModbusPacket::GetFrameLength() const { return static_cast<uint16_t>(GetLength() + 6); }
uint8_t ModbusPacket::GetFunctionCode() const { return GetByte(7); }
uint8_t ModbusPacket::GetUnitId() const { return GetByte(6); }
uint16_t ModbusPacket::GetProtocolId() const { return GetWord(2); }
uint16_t ModbusPacket::GetTransactionId() const { return GetWord(0); }

void ModbusPacket::GetHeader(MbapHeader& header) const
{
    header.transactionId = GetTransactionId();
    header.protocolId = GetProtocolId();
    header.length = GetLength();
    header.unitId = GetUnitId();
    header.functionCode = GetFunctionCode();
}

void ModbusPacket::SetHeader(const MbapHeader& header)
{
    SetWord(0, header.transactionId);
    SetWord(2, header.protocolId);
    SetWord(4, header.length);
    SetByte(6, header.unitId);
    SetByte(7, header.functionCode);
}

// Replaces bytes 0 to 7 of reply and leaves the rest, so data may be put in place beforehand.
void StartReply(const IModbusPacket& request, uint8_t functionCode, std::size_t dataBytes, IModbusPacket& reply)
{
    MbapHeader header;
    request.GetHeader(header);
    header.length = static_cast<uint16_t>(2 + dataBytes);  // unit id, function code, data
    header.functionCode = functionCode;
    reply.SetHeader(header);
}

std::string ModbusPacket::GetString() const { return GetString(GetFrameLength()); }

std::string ModbusPacket::GetString(std::size_t count) const
{
    // The count may stem from a length field the peer sent, so it can exceed the buffer.
    if (count > kMaxSize)
        return "ModbusPacket::GetString - Invalid count: " + std::to_string(count) +
               " max size: " + std::to_string(kMaxSize);
    std::string text = "[ ";
    // Two hex digits, a space and the terminator fill the four characters.
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%x ", m_Buffer[i]);
        text += hex;
    }
    text += "] ";
    return text;
}

}  // namespace Modbus
