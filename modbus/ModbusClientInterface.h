#pragma once
// Reads one Modbus TCP request from a stream and sends one response.
//
// A request is taken in two steps: the 8-byte head (MBAP header and function
// code), then the length - 2 body bytes the header announces. Each step is
// completed by further receives, so a request split across TCP segments is
// never processed with bytes missing; a peer that closes part-way through a
// frame is treated as disconnected. Unsupported function codes and lengths
// outside 3..255 are answered with an exception at once.

#include <cstdint>
#include <unordered_set>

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
    enum State : uint8_t { Idle = 0, ReceivedValidHead = 1, RequestReady = 2, ReceiveError = 3 };

    static constexpr uint16_t kMinLength = 3;
    static constexpr uint16_t kMaxLength = 255;

    // The stream is not owned and may be null.
    explicit ModbusClientInterface(ITCPStream* stream);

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
    // Receives until length bytes are in; the last receive result (<= 0) if the
    // stream ends or fails first, else length.
    int ReceiveFully(uint8_t* buffer, std::size_t length);
    void ReceiveHead();
    void ReceiveBody();

    ITCPStream* m_Stream;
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
