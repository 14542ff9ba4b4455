#pragma once
// One Modbus request cycle per Run: receive, dispatch by function code,
// validate, call the register map, answer.

#include <cstdint>

#include "modbus/ModbusApplicationInterface.h"
#include "modbus/ModbusClientInterface.h"

namespace Modbus {

class Process {
public:
    enum State : uint8_t { Idle = 0, RequestReceived = 1, ResponseReady = 2, Disconnected = 3 };

    // Neither argument is owned.
    Process(IModbusClientInterface* client, ModbusApplicationInterface* application);

    // Blocks until one request was answered, a frame was rejected or the
    // connection failed.
    void Run();
    State GetState() const { return m_State; }

    // False when the function code has no handler.
    bool ProcessRequest(IModbusPacket& request, IModbusPacket& response);

    void ProcessReadDiscRequest(IModbusPacket& request, IModbusPacket& response);
    void ProcessReadHoldingRequest(IModbusPacket& request, IModbusPacket& response);
    void ProcessReadInputRequest(IModbusPacket& request, IModbusPacket& response);
    void ProcessWriteSingleCoilRequest(IModbusPacket& request, IModbusPacket& response);
    void ProcessWriteHoldingRequest(IModbusPacket& request, IModbusPacket& response);
    void ProcessWriteMultipleCoilsRequest(IModbusPacket& request, IModbusPacket& response);
    void ProcessWriteHoldingMultipleRequest(IModbusPacket& request, IModbusPacket& response);

private:
    State m_State = Idle;
    IModbusClientInterface* m_Client;
    ModbusApplicationInterface* m_Application;
    bool m_WasConnected = false;
};

}  // namespace Modbus
