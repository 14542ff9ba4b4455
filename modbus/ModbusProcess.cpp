/*
 * Serves one client connection in cycles: a Run takes at most one request, has the register map
 * carry it out and sends the reply. ProcessRequest picks a handler by function code, and the
 * handler checks lengths and counts before giving the map a pointer straight into the request or
 * response packet. Reads therefore put their data into the response first and the head in front of
 * it afterwards. This class and the client each keep a state, so after a request both must be
 * released, by FinishRequest or Close, before another frame is accepted.
 */
#include "modbus/ModbusProcess.h"

#include <string>

#include "util/Console.h"

namespace Modbus {

namespace {
// Request layout after the 8-byte head.
constexpr std::size_t kAddressPos = 8;
// In the single writes these two bytes hold the value instead of a count.
constexpr std::size_t kCountPos = 10;
constexpr std::size_t kByteCountPos = 12;
constexpr std::size_t kWriteDataPos = 13;
// Response layout of the reads.
constexpr std::size_t kReplyByteCountPos = 8;
constexpr std::size_t kReplyDataPos = 9;

// MBAP length of a request whose fields end at byte end (exclusive): unit id,
// function code and everything up to end.
constexpr std::size_t LengthCovering(std::size_t end) { return end - 6; }

// Both read limits come to 250 data bytes, which fit the one-byte byte count and, from byte 9 on,
// the 262-byte packet.
constexpr uint16_t kMaxReadBits = 2000;
constexpr uint16_t kMaxReadRegisters = 125;
// As registers this is 246 bytes; starting at byte 13 they give an MBAP length of 253, within the
// client's limit of 255.
constexpr uint16_t kMaxWriteCount = 123;

constexpr uint8_t kIllegalAddress = 2;
constexpr uint8_t kIllegalValue = 3;
constexpr uint8_t kDeviceFailure = 4;

// True when the MBAP length covers the request bytes [0, end).
bool Covers(const IModbusPacket& request, std::size_t end) { return request.GetLength() >= LengthCovering(end); }

// The packet bytes [pos, pos + size) for the map, or null if they do not fit.
uint8_t* Span(IModbusPacket& packet, std::size_t pos, std::size_t size)
{
    return pos + size <= packet.GetMaxSize() ? packet.GetData(pos) : nullptr;
}

// The error head has length 3, so bytes a read may already have left behind byte 8 are not sent.
void Fail(uint8_t exception, const IModbusPacket& request, IModbusPacket& response)
{
    GenerateErrorResponse(request.GetFunctionCode(), exception, request, response);
}

// Map result 2 is a bad address, anything else a failure.
void FailMap(unsigned result, const IModbusPacket& request, IModbusPacket& response)
{
    Fail(result == ModbusApplicationInterface::kInvalidRange ? kIllegalAddress : kDeviceFailure, request, response);
}

// Runs after the map has filled the data and touches bytes 0 to 8 only. Ten registers are 20 data
// bytes: the byte count is 20, the MBAP length 23 and the frame 29 bytes.
void ReplyRead(std::size_t dataBytes, const IModbusPacket& request, IModbusPacket& response)
{
    StartReply(request, request.GetFunctionCode(), 1 + dataBytes, response);
    response.SetByte(kReplyByteCountPos, static_cast<uint8_t>(dataBytes));
}

// The reply of every write: the address and the count or value.
void ReplyWrite(uint16_t address, uint16_t countOrValue, const IModbusPacket& request, IModbusPacket& response)
{
    StartReply(request, request.GetFunctionCode(), 4, response);
    response.SetWord(kAddressPos, address);
    response.SetWord(kCountPos, countOrValue);
}
}  // namespace

// A null pacing clock turns the gap between cycles off; client and application are used without a
// null check.
Process::Process(IModbusClientInterface* client, ModbusApplicationInterface* application, Clock* pacing)
    : m_Client(client), m_Application(application), m_Pacing(pacing)
{
}

// A complete request passes through RequestReceived and ResponseReady and back to Idle within one
// call. Only one request is taken per call, and the connection is looked at again at the start of
// the next.
void Process::Run()
{
    const bool connected = m_Client->IsConnected();
    // A new connection starts from Idle whatever the old one left, such as ResponseReady after a
    // failed send.
    if (connected && !m_WasConnected) m_State = Idle;
    if (!connected) {
        m_State = Disconnected;
        m_WasConnected = false;
        return;
    }
    if (!m_WasConnected || m_State == Idle) {
        m_Client->ReceiveRequest();
        if (m_Client->IsRequestReady()) {
            if (Verbose(2)) Console("MB Server Process::Run - RequestReceived");
            m_State = RequestReceived;
        }
    }
    // Reached when the receive brought no request to serve: the peer went away, or the client
    // answered the frame itself with an exception.
    if (m_State != RequestReceived && m_State != ResponseReady) {
        EndCycle();
        return;
    }
    if (m_State == RequestReceived) {
        // The wait comes after the receive and before the map is touched, so it spaces out
        // accesses to the data, not the reading of the stream.
        KeepGap();
        if (Verbose(2)) Console("MB Server Process::Run - ProcessRequest");
        if (!ProcessRequest(m_Client->GetRequest(), m_Client->GetResponse())) {
            // The frame was taken whole: nothing of it is left to discard.
            m_Client->FinishRequest();
            m_State = Idle;
            EndCycle();
            return;
        }
        m_State = ResponseReady;
    }
    if (Verbose(2)) Console("MB Server Process::Run - Send Response");
    if (m_Client->SendResponse()) {
        m_Client->FinishRequest();
        m_State = Idle;
    } else {
        Console("MB Server Process::Run - Send Response Failed - closing stream.");
        // Part of the reply may have gone out, and the peer could not tell where the next one
        // starts. m_State stays ResponseReady here; the next Run turns it into Disconnected or, on
        // a new connection, Idle.
        m_Client->Close();
    }
    EndCycle();
}

// Asks the client again, because it may have closed the connection during this cycle. The end time
// is recorded only while connected.
void Process::EndCycle()
{
    m_WasConnected = m_Client->IsConnected();
    if (m_Pacing != nullptr && m_WasConnected) m_LastCycleEnd = m_Pacing->Now();
}

// Before the first recorded cycle end there is nothing to measure from, so no wait happens. With a
// gap of 5 ms and 2 ms already gone, it would sleep 3 ms.
void Process::KeepGap()
{
    if (m_Pacing == nullptr || !m_LastCycleEnd) return;
    // Time spent waiting for the request counts: usually nothing is left.
    const auto left = *m_LastCycleEnd + kMinCycleGap - m_Pacing->Now();
    // Rounded up, so that the requested sleep does not fall short of the gap.
    if (left > std::chrono::microseconds(0)) m_Pacing->SleepFor(std::chrono::ceil<std::chrono::microseconds>(left));
}

// True means that response holds something to send, and an exception reply counts as that. False
// means that response was not touched.
bool Process::ProcessRequest(IModbusPacket& request, IModbusPacket& response)
{
    switch (request.GetFunctionCode()) {
    // Codes 1 and 2 share a handler, as they differ only in the table that is asked.
    case 1:
    case 2: ProcessReadDiscRequest(request, response); return true;
    case 3: ProcessReadHoldingRequest(request, response); return true;
    case 4: ProcessReadInputRequest(request, response); return true;
    case 5: ProcessWriteSingleCoilRequest(request, response); return true;
    case 6: ProcessWriteHoldingRequest(request, response); return true;
    case 15: ProcessWriteMultipleCoilsRequest(request, response); return true;
    case 16: ProcessWriteHoldingMultipleRequest(request, response); return true;
    default: return false;
    }
}

void Process::ProcessReadDiscRequest(IModbusPacket& request, IModbusPacket& response)
{
    const uint8_t code = request.GetFunctionCode();
    const uint16_t start = request.GetWord(kAddressPos);
    const uint16_t count = request.GetWord(kCountPos);
    if (Verbose(2))
        Console("ProcessReadDiscRequest: StartAdd " + std::to_string(start) + ", Count: " + std::to_string(count) +
                " FnCode: " + std::to_string(code));
    // ProcessRequest passes only 1 and 2; for another caller's code this returns with no reply
    // written.
    if (code != 1 && code != 2) {
        if (Verbose(2)) Console("ProcessReadDiscRequest Invalid FN code " + std::to_string(code));
        return;
    }
    // The fields end at byte 12, so the length must be at least 6. They were read above before
    // this check; in a shorter request they come out as 0, since the client clears the packet
    // before each head.
    if (!Covers(request, kCountPos + 2) || count < 1 || count > kMaxReadBits) {
        Fail(kIllegalValue, request, response);
        return;
    }
    // Rounds up to whole bytes: 8 flags take 1 byte, 10 take 2.
    const std::size_t bytes = (count + 7u) / 8u;
    uint8_t* data = Span(response, kReplyDataPos, bytes);
    // Stands when the data would not fit the response, and then becomes exception 4 without the
    // map being asked.
    unsigned result = ModbusApplicationInterface::kFailure;
    if (data != nullptr)
        result = code == 1 ? m_Application->GetCoils(start, count, data) : m_Application->GetInputDisc(start, count, data);
    if (result != ModbusApplicationInterface::kOk) {
        FailMap(result, request, response);
        return;
    }
    ReplyRead(bytes, request, response);
}

void Process::ProcessReadHoldingRequest(IModbusPacket& request, IModbusPacket& response)
{
    const uint16_t start = request.GetWord(kAddressPos);
    const uint16_t count = request.GetWord(kCountPos);
    if (Verbose(2))
        Console("ProcessReadHoldingRequest: StartAdd " + std::to_string(start) + ", RegCount: " +
                std::to_string(count));
    // Count is judged before the address: 126 registers from an unmapped start give exception 3,
    // not 2.
    if (!Covers(request, kCountPos + 2) || count < 1 || count > kMaxReadRegisters) {
        Fail(kIllegalValue, request, response);
        return;
    }
    const std::size_t bytes = 2u * count;
    uint8_t* data = Span(response, kReplyDataPos, bytes);
    // The map writes big-endian registers directly into the reply, so no conversion or copy
    // follows.
    unsigned result = data != nullptr ? m_Application->GetHoldingRegisters(start, count, data)
                                      : ModbusApplicationInterface::kFailure;
    if (result != ModbusApplicationInterface::kOk) {
        FailMap(result, request, response);
        return;
    }
    ReplyRead(bytes, request, response);
}

// Works as the holding register read does, with the same limits and reply layout, but asks the
// input register table.
void Process::ProcessReadInputRequest(IModbusPacket& request, IModbusPacket& response)
{
    const uint16_t start = request.GetWord(kAddressPos);
    const uint16_t count = request.GetWord(kCountPos);
    if (Verbose(2))
        Console("ProcessReadInputRequest: Add: " + std::to_string(start) + ", Count: " + std::to_string(count));
    if (!Covers(request, kCountPos + 2) || count < 1 || count > kMaxReadRegisters) {
        Fail(kIllegalValue, request, response);
        return;
    }
    const std::size_t bytes = 2u * count;
    uint8_t* data = Span(response, kReplyDataPos, bytes);
    unsigned result = data != nullptr ? m_Application->GetInputRegisters(start, count, data)
                                      : ModbusApplicationInterface::kFailure;
    if (result != ModbusApplicationInterface::kOk) {
        FailMap(result, request, response);
        return;
    }
    ReplyRead(bytes, request, response);
}

void Process::ProcessWriteSingleCoilRequest(IModbusPacket& request, IModbusPacket& response)
{
    const uint16_t address = request.GetWord(kAddressPos);
    const uint16_t value = request.GetWord(kCountPos);
    if (Verbose(2))
        Console("ProcessWriteSingleCoilRequest: StartAdd " + std::to_string(address) + ", Value: " +
                std::to_string(value));
    // Any other value is refused, because the map sees byte 10 alone: 0x0001 would otherwise pass
    // as off.
    if (!Covers(request, kCountPos + 2) || (value != 0x0000 && value != 0xFF00)) {
        Fail(kIllegalValue, request, response);
        return;
    }
    // The flag view covers bit 0 of byte 10: 1 for 0xFF00, 0 for 0x0000.
    uint8_t* data = request.GetData(kCountPos);
    // Passes the request's own bytes as a packed list of one flag.
    unsigned result = m_Application->SetCoils(address, 1, data);
    if (result != ModbusApplicationInterface::kOk) {
        FailMap(result, request, response);
        if (Verbose(2)) Console("ProcessWriteHoldingRequest - register set values call failed");
        return;
    }
    // Echoes the full 16-bit value, so turning a coil on is confirmed with 0xFF00 and not with 1.
    ReplyWrite(address, value, request, response);
}

void Process::ProcessWriteHoldingRequest(IModbusPacket& request, IModbusPacket& response)
{
    const uint16_t address = request.GetWord(kAddressPos);
    const uint16_t value = request.GetWord(kCountPos);
    if (Verbose(2))
        Console("ProcessWriteHoldingRequest: StartAdd " + std::to_string(address) + ", Value: " +
                std::to_string(value));
    // No range check on the value: all 16-bit values go to the map, and only a length below 6 is
    // refused here.
    if (!Covers(request, kCountPos + 2)) {
        Fail(kIllegalValue, request, response);
        return;
    }
    // The value already lies in the packet in the byte order the map expects.
    uint8_t* data = request.GetData(kCountPos);
    unsigned result = m_Application->SetHoldingRegisters(address, 1, data);
    if (result != ModbusApplicationInterface::kOk) {
        FailMap(result, request, response);
        if (Verbose(2)) Console("ProcessWriteHoldingRequest - register set values call failed");
        return;
    }
    ReplyWrite(address, value, request, response);
}

void Process::ProcessWriteMultipleCoilsRequest(IModbusPacket& request, IModbusPacket& response)
{
    const uint16_t start = request.GetWord(kAddressPos);
    const uint16_t count = request.GetWord(kCountPos);
    const uint8_t byteCount = request.GetByte(kByteCountPos);
    if (Verbose(2))
        Console("ProcessWriteMultipleCoilsRequest - Add: " + std::to_string(start) + ", Count: " +
                std::to_string(count) + ", Bytes: " + std::to_string(byteCount));
    // The first test makes sure that the byte count itself was sent, the last that the flags it
    // announces were. Ten coils need a byte count of 2 and a length of at least 9; bytes beyond
    // that are tolerated.
    if (!Covers(request, kWriteDataPos) || count < 1 || count > kMaxWriteCount || byteCount != (count + 7u) / 8u ||
        !Covers(request, kWriteDataPos + byteCount)) {
        Fail(kIllegalValue, request, response);
        return;
    }
    uint8_t* data = request.GetData(kWriteDataPos);
    unsigned result = m_Application->SetCoils(start, count, data);
    if (result != ModbusApplicationInterface::kOk) {
        FailMap(result, request, response);
        if (Verbose(2)) Console("ProcessWriteMultipleCoilsRequest - coil set values call failed");
        return;
    }
    // The start and the count are confirmed, not the flags, so this reply is 12 bytes long for any
    // count.
    ReplyWrite(start, count, request, response);
}

void Process::ProcessWriteHoldingMultipleRequest(IModbusPacket& request, IModbusPacket& response)
{
    const uint16_t start = request.GetWord(kAddressPos);
    const uint16_t count = request.GetWord(kCountPos);
    const uint8_t byteCount = request.GetByte(kByteCountPos);
    if (Verbose(2))
        Console("ProcessWriteHoldingMultipleRequest - Add: " + std::to_string(start) + ", Count: " +
                std::to_string(count) + ", Bytes: " + std::to_string(byteCount));
    // The byte count must match exactly, while the length may be larger. Two registers need a byte
    // count of 4 and a length of at least 11.
    if (!Covers(request, kWriteDataPos) || count < 1 || count > kMaxWriteCount || byteCount != 2u * count ||
        !Covers(request, kWriteDataPos + byteCount)) {
        Fail(kIllegalValue, request, response);
        return;
    }
    // Points into the request, which stays unchanged until FinishRequest lets the client read the
    // next frame.
    uint8_t* data = request.GetData(kWriteDataPos);
    unsigned result = m_Application->SetHoldingRegisters(start, count, data);
    if (result != ModbusApplicationInterface::kOk) {
        FailMap(result, request, response);
        if (Verbose(2)) Console("ProcessWriteHoldingMultipleRequest - register set values call failed");
        return;
    }
    ReplyWrite(start, count, request, response);
}

}  // namespace Modbus
