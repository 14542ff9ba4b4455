#pragma once
// One Modbus request cycle per Run: receive, dispatch by function code,
// validate, call the register map, answer. With pacing, a request is served
// no sooner than kMinCycleGap after the cycle before it ended.

#include <chrono>
#include <cstdint>
#include <optional>

#include "modbus/CycleClock.h"
#include "modbus/ModbusApplicationInterface.h"
#include "modbus/ModbusClientInterface.h"

namespace Modbus {

class Process {
public:
    enum State : uint8_t { Idle = 0, RequestReceived = 1, ResponseReady = 2, Disconnected = 3 };

    // No two request cycles of a connection closer than this.
    static constexpr std::chrono::microseconds kMinCycleGap{50};

    // No argument is owned. pacing: the clock that keeps request cycles
    // kMinCycleGap apart; null for none.
    Process(IModbusClientInterface* client, ModbusApplicationInterface* application, Clock* pacing = nullptr);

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
    // Notes whether the connection is still up and, with pacing, when this
    // cycle ended (its reply sent or its frame rejected).
    void EndCycle();
    // Sleeps for what is left of kMinCycleGap since the last cycle ended.
    void KeepGap();

    State m_State = Idle;
    IModbusClientInterface* m_Client;
    ModbusApplicationInterface* m_Application;
    Clock* m_Pacing;
    std::optional<Clock::TimePoint> m_LastCycleEnd;
    bool m_WasConnected = false;
};

}  // namespace Modbus
