#pragma once
// Reads one Modbus TCP request from a stream and sends one response.
//
// A frame is taken in two steps: the 8-byte head (MBAP header and function
// code), then the length - 2 body bytes the header announces. Each step is
// completed by further receives, and a frame is always taken whole before
// the next one is parsed, whatever its function code, so the stream never
// falls out of step; a peer that closes part-way through a frame is treated
// as disconnected. A frame with an unsupported function code, or one of
// unit id and function code only, is answered with an exception once all of
// it is in. A length below 2 or above 255 leaves the frame's end unknown: it
// is answered with an exception and the connection is closed. A peer that
// sends no whole frame for the idle time (when one is set) is closed; part
// of a frame does not count.

#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "modbus/CycleClock.h"
#include "modbus/ModbusPacket.h"
#include "modbus/TCPStream.h"

namespace Modbus {

class IModbusClientInterface {
public:
    virtual ~IModbusClientInterface() = default;
    virtual void ReceiveRequest() = 0;
    virtual bool SendResponse() = 0;
    virtual void Close() = 0;
    virtual void Flush() = 0;
    virtual int Send(const void* buffer, std::size_t length) = 0;
    virtual IModbusPacket& GetRequest() = 0;
    virtual IModbusPacket& GetResponse() = 0;
    virtual bool IsRequestReady() const = 0;
    virtual void FinishRequest() = 0;
    virtual bool IsConnected() const = 0;
    virtual void SetStream(ITCPStream* stream) = 0;
    virtual void Reset() = 0;
};

class ModbusClientInterface : public IModbusClientInterface {
public:
    enum State : uint8_t { Idle = 0, ReceivedValidHead = 1, RequestReady = 2 };

    // MBAP lengths: a frame of unit id and function code only; the shortest
    // request; the longest frame the buffer holds.
    static constexpr uint16_t kHeadOnlyLength = 2;
    static constexpr uint16_t kMinLength = 3;
    static constexpr uint16_t kMaxLength = 255;

    // Neither the stream (which may be null) nor the clock is owned.
    explicit ModbusClientInterface(ITCPStream* stream, Clock& clock = SystemClock());

    // A peer that sends no complete request for this long is closed; 0 = never.
    void SetIdleTimeout(std::chrono::seconds idle) { m_IdleTimeout = idle; }

    void ReceiveRequest() override;
    bool SendResponse() override;
    void Close() override;
    void Flush() override;
    int Send(const void* buffer, std::size_t length) override;
    IModbusPacket& GetRequest() override { return m_Request; }
    IModbusPacket& GetResponse() override { return m_Response; }
    bool IsRequestReady() const override { return m_State == RequestReady; }
    void FinishRequest() override;
    bool IsConnected() const override;
    void SetStream(ITCPStream* stream) override { m_Stream = stream; }
    void Reset() override;

    State GetState() const { return m_State; }

private:
    enum class Received : uint8_t { Whole, Ended, IdleTooLong };
    // Receives until length bytes are in: Ended if the stream ends or fails
    // first, IdleTooLong once the idle time since the last request is over.
    Received ReceiveFully(uint8_t* buffer, std::size_t length);
    // Says which peer went quiet for how long, and closes it.
    void CloseIdle();
    void ReceiveHead();
    void ReceiveBody();
    // The exception the received head calls for whatever the data: 1 for an
    // unsupported function code, else 3 for a length outside 3..255; 0 for none.
    uint8_t HeadException() const;
    void Reject(uint8_t exception);

    ITCPStream* m_Stream;
    Clock* m_Clock;
    std::chrono::seconds m_IdleTimeout{0};
    // The end of the last whole frame (at first: the connection's start).
    Clock::TimePoint m_LastRequest;
    State m_State = Idle;
    ModbusPacket m_Request;
    ModbusPacket m_Response;
    std::unordered_set<int> m_SupportedFunctionCodes;
};

// Turns response into the exception reply to request: header echoed with
// length 3 and function code | 0x80, then the exception code (9 bytes).
void GenerateErrorResponse(uint8_t functionCode, uint8_t exceptionCode, const IModbusPacket& request,
                           IModbusPacket& response);

}  // namespace Modbus
