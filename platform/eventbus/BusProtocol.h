#pragma once
// Wire format between EventClient and BusBroker.
//
// A frame is a 4-byte big-endian payload length followed by the payload, one
// compact JSON object. Payloads of 0 bytes or over the limit are refused.
//
//   client -> broker
//     {"op":"sub","channel":C[,"id":N]}            broker answers {"op":"ack","id":N[,"error":E]}
//     {"op":"pub","channel":C,"type":T,"data":{...}[,"id":N]}   id: the sender waits for replies
//     {"op":"reply","to":P,"id":N,"channel":C,"type":T,"data":{...}}
//   broker -> client
//     {"op":"msg","channel":C,"type":T,"data":{...}[,"from":P,"id":N]}
//     {"op":"reply","id":N,"channel":C,"type":T,"data":{...}}
//     {"op":"ack","id":N[,"error":E]}
//
// The broker never sends a message back to the peer that published it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct cJSON;

namespace Kavenor {

class KavenorDataTypeBase;

// Largest payload a peer may send.
inline constexpr std::size_t kMaxFrameSize = 1024 * 1024;
// What the broker may add when it forwards a payload ("from", "id").
inline constexpr std::size_t kEnvelopeSlack = 4096;
// Channel and type names: 1..kMaxNameLength bytes.
inline constexpr std::size_t kMaxNameLength = 255;

// Header + payload.
std::string EncodeFrame(const std::string& payload);
// Prints object compactly and frames it; empty when the payload would be
// over maxPayload.
std::string EncodeFrame(const cJSON* object, std::size_t maxPayload);

// Splits a received byte stream into payloads.
class FrameReader {
public:
    enum class Result { Frame, NeedMore, Error };

    explicit FrameReader(std::size_t maxPayload) : m_MaxPayload(maxPayload) {}
    void Append(const char* data, std::size_t size);
    // Frame: payload holds the next payload. Error: error says why; the
    // stream cannot be resynchronised.
    Result Next(std::string& payload, std::string& error);

private:
    std::size_t m_MaxPayload;
    std::string m_Buffer;
    std::size_t m_Offset = 0;
};

// Members of a received envelope.
const char* GetString(const cJSON* object, const char* name);
// A non-negative integer member below 2^53, or nothing.
std::optional<uint64_t> GetId(const cJSON* object, const char* name);
bool IsValidName(const char* name);

// The object a subscriber receives for a payload of wire type `type`:
// - no prototype: the registered class named `type`, else a JsonMessage;
// - with a prototype: the class named `type` when it is the prototype's class
//   or derived from it (a PSCommand for a PSCommandBase prototype), else the
//   prototype's class.
// A JsonMessage takes `type` as its wire type name. Null with error when the
// data do not decode.
std::unique_ptr<KavenorDataTypeBase> DecodeMessage(const KavenorDataTypeBase* prototype, const std::string& type,
                                                   const cJSON* data, std::string& error);

}  // namespace Kavenor
