#pragma once
// What the request handlers ask of the register map. The handlers have
// already checked the function's count limits, the byte count against the
// count and that the MBAP length covers every byte the map will read, so the
// map checks only addresses: each call moves count elements between the
// data image and the packet bytes at data.

#include <cstdint>

class ModbusApplicationInterface {
public:
    static constexpr unsigned kOk = 0;
    static constexpr unsigned kInvalidRange = 2;  // becomes exception 2
    static constexpr unsigned kFailure = 4;       // becomes exception 4

    // Registers are big-endian, two bytes each.
    virtual unsigned GetHoldingRegisters(uint16_t start, uint16_t count, uint8_t* data) = 0;
    virtual unsigned GetInputRegisters(uint16_t start, uint16_t count, uint8_t* data) = 0;
    virtual unsigned SetHoldingRegisters(uint16_t start, uint16_t count, uint8_t* data) = 0;
    // Flags are bit-packed, least significant bit first.
    virtual unsigned GetCoils(uint16_t start, uint16_t count, uint8_t* data) = 0;
    virtual unsigned GetInputDisc(uint16_t start, uint16_t count, uint8_t* data) = 0;
    virtual unsigned SetCoils(uint16_t start, uint16_t count, uint8_t* data) = 0;
    virtual ~ModbusApplicationInterface() = default;
};
