#pragma once
// The Modbus register map: the four Modbus tables laid onto the blocks of
// the automation data image. Each table is cut into fixed-width address
// windows, window k holding one block from the window's base address; a
// request is served only when it lies wholly inside one block.
//
//   holding registers  width 500, below 2500: WeldCommandValues 0-4,
//                      SequenceCommandValues 500-521, ProgramCommandValues 1000-1003,
//                      RobotFeedbackValues 1500, CPCommandValues 2000-2002
//   input registers    width 500, below 2000: WeldFbValues 0-16, SequenceFbValues 500-521,
//                      ATLConfigFbValues 1000-1002, CPFbValues 1500-1502
//   coils              width 3000, below 6000: WeldCommandFlags 0-5, CPCommandFlags 3000-3005
//   discrete inputs    width 3000, below 6000: WeldOutputFlags 0-11, CPOutputFlags 3000-3002

#include <atomic>
#include <cstdint>
#include <vector>

#include "modbus/ModbusApplicationInterface.h"

// One per connection. Constructing it turns all weld command flags off and
// marks them changed, so a robot that connects always starts from "all off".
class ModbusApplication : public ModbusApplicationInterface {
public:
    ModbusApplication();

    unsigned GetHoldingRegisters(uint16_t start, uint16_t count, uint8_t* data) override;
    unsigned GetInputRegisters(uint16_t start, uint16_t count, uint8_t* data) override;
    unsigned SetHoldingRegisters(uint16_t start, uint16_t count, uint8_t* data) override;
    unsigned GetCoils(uint16_t start, uint16_t count, uint8_t* data) override;
    unsigned GetInputDisc(uint16_t start, uint16_t count, uint8_t* data) override;
    unsigned SetCoils(uint16_t start, uint16_t count, uint8_t* data) override;
};

namespace AutomationData {
struct BlockInfo;
}

namespace Modbus {
// Where a request lands in a table.
struct DecodedAddress {
    uint16_t block = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    bool valid = false;
};

enum class Table { HoldingRegisters, InputRegisters, Coils, DiscreteInputs };

DecodedAddress DecodeAddress(Table table, uint16_t start, uint16_t count);

// The map's own constants, read-only (the register-map document is printed
// from them): window width, address limit and, per window, base, size and block.
struct TableWindow {
    uint16_t base;
    uint16_t size;
    const AutomationData::BlockInfo* block;
};
struct TableDescription {
    uint16_t windowWidth;
    uint16_t limit;  // addresses accepted: below this
    std::vector<TableWindow> windows;
};
TableDescription DescribeTable(Table table);
}  // namespace Modbus

