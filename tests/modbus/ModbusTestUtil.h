#pragma once
// Frame builders shared by the Modbus tests.

#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void PutWord(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// MBAP header (protocol 0, unit 1) + function code + data; the length field
// covers unit id, code and data unless given.
inline Bytes Frame(uint16_t transaction, uint8_t code, const Bytes& data, int length = -1)
{
    Bytes out;
    PutWord(out, transaction);
    PutWord(out, 0);
    PutWord(out, static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(data.size()) + 2));
    out.push_back(1);
    out.push_back(code);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Data of a request made of 16-bit words.
inline Bytes Words(std::initializer_list<uint16_t> words)
{
    Bytes out;
    for (uint16_t w : words) PutWord(out, w);
    return out;
}

inline Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 9-byte exception reply to a request with this transaction id and code.
inline Bytes ExceptionReply(uint16_t transaction, uint8_t code, uint8_t exception)
{
    return Frame(transaction, static_cast<uint8_t>(code | 0x80), {exception});
}
