#pragma once
// One Modbus TCP frame (MBAP header, function code, data) in a fixed buffer.
// Every accessor refuses positions outside the buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Modbus {

struct MbapHeader {
    uint16_t transactionId = 0;
    uint16_t protocolId = 0;
    uint16_t length = 0;  // bytes after byte 5: unit id, function code, data
    uint8_t unitId = 0;
    uint8_t functionCode = 0;
};

class IModbusPacket {
public:
    virtual std::size_t GetMaxSize() const = 0;
    virtual uint8_t GetByte(std::size_t pos) const = 0;
    virtual bool SetByte(std::size_t pos, uint8_t value) = 0;
    virtual uint8_t* GetData(std::size_t pos) = 0;
    virtual const uint8_t* GetData(std::size_t pos) const = 0;
    virtual uint16_t GetWord(std::size_t pos) const = 0;
    virtual bool SetWord(std::size_t pos, uint16_t value) = 0;
    virtual uint16_t GetLength() const = 0;
    virtual uint16_t GetFrameLength() const = 0;
    virtual uint8_t GetFunctionCode() const = 0;
    virtual uint8_t GetUnitId() const = 0;
    virtual uint16_t GetProtocolId() const = 0;
    virtual uint16_t GetTransactionId() const = 0;
    virtual void GetHeader(MbapHeader& header) const = 0;
    virtual void SetHeader(const MbapHeader& header) = 0;
    virtual std::string GetString() const = 0;
    virtual std::string GetString(std::size_t count) const = 0;

protected:
    ~IModbusPacket() = default;
};

// Writes the head of the reply to request into reply: transaction, protocol
// and unit identifier echoed, the given function code, and the MBAP length of
// a reply carrying dataBytes after its function code (never the request's).
void StartReply(const IModbusPacket& request, uint8_t functionCode, std::size_t dataBytes, IModbusPacket& reply);

class ModbusPacket final : public IModbusPacket {
public:
    static constexpr std::size_t kMaxSize = 262;
    static constexpr std::size_t kHeadSize = 8;  // MBAP header and function code

    std::size_t GetMaxSize() const override { return kMaxSize; }
    uint8_t GetByte(std::size_t pos) const override;
    bool SetByte(std::size_t pos, uint8_t value) override;
    uint8_t* GetData(std::size_t pos) override;
    const uint8_t* GetData(std::size_t pos) const override;
    uint16_t GetWord(std::size_t pos) const override;
    bool SetWord(std::size_t pos, uint16_t value) override;
    uint16_t GetLength() const override;
    // 6 + length, wrapping at 16 bits like the length field itself.
    uint16_t GetFrameLength() const override;
    uint8_t GetFunctionCode() const override;
    uint8_t GetUnitId() const override;
    uint16_t GetProtocolId() const override;
    uint16_t GetTransactionId() const override;
    void GetHeader(MbapHeader& header) const override;
    void SetHeader(const MbapHeader& header) override;
    std::string GetString() const override;
    std::string GetString(std::size_t count) const override;

    void Clear() { m_Buffer.fill(0); }

private:
    std::array<uint8_t, kMaxSize> m_Buffer{};
};

}  // namespace Modbus
