/*
 * Takes Modbus TCP frames off a byte stream one at a time and sends the replies, steered by the
 * state Idle, ReceivedValidHead, RequestReady. ReceiveRequest reads head and body into m_Request;
 * once RequestReady shows, the caller fills m_Response, calls SendResponse and then FinishRequest,
 * which lets the next frame be read. A frame whose head already calls for an exception is answered
 * here through Reject and does not reach RequestReady. Where this code gives up a connection it
 * goes through Close, which also clears both packets and the state.
 */
#include "modbus/ModbusClientInterface.h"

#include <cerrno>

#include "containers/RobotLink.h"
#include "util/Console.h"
#include "util/RateLimitedLog.h"

namespace Modbus {

ModbusClientInterface::ModbusClientInterface(ITCPStream* stream, Clock& clock)
    : m_Stream(stream), m_Clock(&clock), m_LastRequest(clock.Now())
{
    // Process::ProcessRequest has a case for each of these codes. A code added here but not there
    // would be read whole and then dropped without a reply.
    for (int code : {3, 4, 6, 16, 1, 5, 15, 2}) m_SupportedFunctionCodes.insert(code);
}

// All waits share one deadline, m_LastRequest plus the idle timeout, and partial data does not
// move it. With 30 s set and 29.2 s gone, the next receive may wait 800 ms at most.
ModbusClientInterface::Received ModbusClientInterface::ReceiveFully(uint8_t* buffer, std::size_t length)
{
    std::size_t received = 0;
    while (received < length) {
        const bool limited = m_IdleTimeout > std::chrono::seconds(0);
        if (limited) {
            const auto left = m_LastRequest + m_IdleTimeout - m_Clock->Now();
            if (left <= Clock::TimePoint::duration::zero()) return Received::IdleTooLong;
            // Rounded up, so that a remainder of 0.4 ms becomes 1 ms and not 0, which as a socket
            // timeout means no limit.
            m_Stream->SetReceiveTimeout(std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        int result = m_Stream->Receive(buffer + received, length - received, 0);
        if (result > 0) {
            received += static_cast<std::size_t>(result);
        } else if (result < 0 && (errno == EINTR || (limited && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
            // An interrupted or timed-out receive goes back to the deadline check, and it is that
            // check which reports IdleTooLong. With no idle limit set, EAGAIN counts as the end of
            // the stream instead.
            continue;
        } else {
            return Received::Ended;
        }
    }
    return Received::Whole;
}

// Uses m_Stream without a null check: it is reached only through ReceiveRequest, which has
// returned already when there is no stream.
void ModbusClientInterface::CloseIdle()
{
    Console("ModbusClientInterface - " + m_Stream->GetIP() + ":" + std::to_string(m_Stream->GetPort()) +
            " sent no complete request for " + std::to_string(m_IdleTimeout.count()) +
            " s - closing the connection.");
    Close();
}

// Both steps can run in one call, because ReceiveHead sets the state the second test looks for. A
// call while the state is RequestReady does nothing, so a request still being served is not
// overwritten.
void ModbusClientInterface::ReceiveRequest()
{
    if (m_Stream == nullptr) return;
    if (m_State == Idle) ReceiveHead();
    if (m_State == ReceivedValidHead) ReceiveBody();
}

// The function code is judged before the length: code 7 with length 2 gives 1, code 3 with length
// 2 gives 3. The result is the same before and after the body is read, since the body starts
// behind the head.
uint8_t ModbusClientInterface::HeadException() const
{
    if (!m_SupportedFunctionCodes.contains(m_Request.GetFunctionCode())) return 1;
    const uint16_t length = m_Request.GetLength();
    return length < kMinLength || length > kMaxLength ? 3 : 0;
}

void ModbusClientInterface::Reject(uint8_t exception)
{
    GenerateErrorResponse(m_Request.GetFunctionCode(), exception, m_Request, m_Response);
    // Handlers rely on a zeroed response buffer, also after a failed send.
    if (!SendResponse()) m_Response.Clear();
}

void ModbusClientInterface::ReceiveHead()
{
    // Cleared first, so that fields a short frame leaves out read as 0 and not as bytes of the
    // frame before.
    m_Request.Clear();
    if (Verbose(2)) Console("ModbusClientInterface State: Idle");
    switch (ReceiveFully(m_Request.GetData(0), ModbusPacket::kHeadSize)) {
    case Received::Whole: break;
    case Received::IdleTooLong: CloseIdle(); return;
    case Received::Ended:
        Console("ModbusClientInterface state Idle - Client Disconnected.");
        Close();
        return;
    }
    if (Verbose(2)) Console("ModbusClientInterface - Request Head Received: " + m_Request.GetString(8));

    const uint8_t code = m_Request.GetFunctionCode();
    const uint16_t length = m_Request.GetLength();
    const uint8_t exception = HeadException();
    static RateLimitedLog s_MalformedHead("ModbusClientInterface - malformed request", spdlog::level::off, 0);
    if (Verbose(0) && exception != 0 && s_MalformedHead.Admit()) {
        if (exception == 1) Console("ModbusClientInterface - Unsupported function - " + std::to_string(code));
        if (exception == 3) Console("ModbusClientInterface - Invalid packet length - " + std::to_string(length));
    }
    // Length 2 passes although HeadException objects to it: its body is 0 bytes long, so the
    // frame's end is known and ReceiveBody can answer it. For the lengths caught here, such as 1
    // or 256, exception is already nonzero.
    if (length < kHeadOnlyLength || length > kMaxLength) {
        Reject(exception);
        Console("ModbusClientInterface - Length " + std::to_string(length) +
                " leaves the frame's end unknown - closing the connection.");
        // What has arrived is read first, so that the close does not reset
        // the connection under the reply.
        Flush();
        Close();
        return;
    }
    // Frames with an exception pending also come this way, so that their body is consumed before
    // the answer.
    m_State = ReceivedValidHead;
    if (Verbose(2) && exception == 0) Console("ModbusClientInterface State - Received Valid Header");
}

void ModbusClientInterface::ReceiveBody()
{
    const uint16_t length = m_Request.GetLength();
    // length is 2..255 here, so the body ends within the buffer.
    const std::size_t bodyLength = length - 2u;
    // A register read has length 6 and so 4 body bytes, at positions 8 to 11. The longest body,
    // 253 bytes, ends at 261 of 262.
    const Received received = ReceiveFully(m_Request.GetData(ModbusPacket::kHeadSize), bodyLength);
    if (Verbose(2))
        Console("ModbusClientInterface ReceivedValidHead: PL " + std::to_string(length) + " BC " +
                std::to_string(received == Received::Whole ? bodyLength : 0));
    if (received == Received::IdleTooLong) {
        CloseIdle();
        return;
    }
    if (received == Received::Ended) {
        // The peer closed or the socket failed part-way through the frame.
        if (Verbose(2)) Console("ModbusClientInterface state ReceivedValidHead - Receive Error");
        Close();
        return;
    }
    // The idle time restarts here and nowhere else, even for a frame about to be rejected.
    m_LastRequest = m_Clock->Now();
    if (Verbose(2)) {
        Console("ModbusClientInterface Req Rcvd: " + m_Request.GetString());
        Console("ModbusClientInterface FuncCode: " + std::to_string(m_Request.GetFunctionCode()) + " PackLen " +
                std::to_string(length) + " BytesCount " + std::to_string(bodyLength));
    }
    if (const uint8_t exception = HeadException(); exception != 0) {
        Reject(exception);
        // Reject leaves the state alone. Staying in ReceivedValidHead would make the next call
        // take a new frame's head for a body.
        m_State = Idle;
        return;
    }
    m_State = RequestReady;
}

bool ModbusClientInterface::SendResponse()
{
    if (m_Stream == nullptr) return false;
    const std::size_t frameLength = m_Response.GetFrameLength();
    // The size comes from the reply's own MBAP length, so its head must be written before sending.
    // Length 256 gives 262 bytes and still fits; 257 is refused.
    if (frameLength > m_Response.GetMaxSize()) return false;
    std::size_t sent = 0;
    while (sent < frameLength) {
        int result = m_Stream->Send(m_Response.GetData(sent), frameLength - sent, 0);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            if (Verbose(2)) Console("ModbusClientInterface SendResponse - Send Error");
            return false;
        }
        sent += static_cast<std::size_t>(result);
    }
    if (Verbose(2)) {
        Console("ModbusClientInterface SendResponse - Byte Count: " + std::to_string(sent));
        Console("ModbusClientInterface - SendResponse: " + m_Response.GetString());
    }
    m_Response.Clear();
    return true;
}

// The stream is closed but stays attached; IsConnected then goes by the stream's IsInitialized.
void ModbusClientInterface::Close()
{
    if (m_Stream != nullptr) m_Stream->Close();
    Reset();
}

void ModbusClientInterface::Flush()
{
    if (m_Stream != nullptr) m_Stream->Flush();
}

// Bypasses m_Response and the state. It makes a single attempt, so the result can be less than
// length.
int ModbusClientInterface::Send(const void* buffer, std::size_t length)
{
    return m_Stream != nullptr ? m_Stream->Send(buffer, length, 0) : 0;
}

void ModbusClientInterface::FinishRequest() { m_State = Idle; }

bool ModbusClientInterface::IsConnected() const { return m_Stream != nullptr && m_Stream->IsInitialized(); }

// m_LastRequest is left as it is, so the idle time runs on across a reset.
void ModbusClientInterface::Reset()
{
    Flush();
    m_Request.Clear();
    m_Response.Clear();
    m_State = Idle;
}

// Code 3 goes out as 131 with the exception at byte 8. Exceptions raised by Reject and by the
// request handlers are both counted here, before anything is sent.
void GenerateErrorResponse(uint8_t functionCode, uint8_t exceptionCode, const IModbusPacket& request,
                           IModbusPacket& response)
{
    StartReply(request, static_cast<uint8_t>(functionCode + 128), 1, response);
    response.SetByte(8, exceptionCode);
    RobotLink::Modbus.CountException();
    if (Verbose(1)) Console("Error Response Generated: [" + response.GetString() + "]");
}

}  // namespace Modbus
