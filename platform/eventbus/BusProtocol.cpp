/*
 * Turns cJSON envelopes into length-prefixed frames and received bytes back into payloads, and
 * reads checked members and typed messages out of a parsed envelope. A receiver feeds each piece
 * it reads into Append and then calls Next until it stops returning Frame; a partial frame stays
 * buffered for the next round.
 */
#include "platform/eventbus/BusProtocol.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

#include "platform/eventbus/KavenorMessages.h"

namespace Kavenor {

// The length goes out most significant byte first: 300 bytes give 00 00 01 2C.
std::string EncodeFrame(const std::string& payload)
{
    const auto n = static_cast<uint32_t>(payload.size());
    std::string frame;
    frame.reserve(4 + payload.size());
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame += payload;
    return frame;
}

std::string EncodeFrame(const cJSON* object, std::size_t maxPayload)
{
    char* text = cJSON_PrintUnformatted(object);
    if (!text) return {};
    std::string payload(text);
    cJSON_free(text);
    if (payload.empty() || payload.size() > maxPayload) return {};
    return EncodeFrame(payload);
}

void FrameReader::Append(const char* data, std::size_t size)
{
    // Drop consumed bytes before growing, so the buffer stays near one frame.
    if (m_Offset > 0 && m_Offset == m_Buffer.size()) {
        m_Buffer.clear();
        m_Offset = 0;
    } else if (m_Offset > 64 * 1024) {
        // Consumed bytes are cut off only past 64 KiB, since each cut moves the remaining bytes to
        // the front.
        m_Buffer.erase(0, m_Offset);
        m_Offset = 0;
    }
    m_Buffer.append(data, size);
}

FrameReader::Result FrameReader::Next(std::string& payload, std::string& error)
{
    const std::size_t available = m_Buffer.size() - m_Offset;
    if (available < 4) return Result::NeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(m_Buffer.data() + m_Offset);
    // Read as unsigned char and widened first, so a byte of 0x80 or more neither turns negative
    // nor overflows in the shift.
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    // Checked before the body has arrived, so an oversized length is refused without buffering
    // that much.
    if (length == 0 || length > m_MaxPayload) {
        error = "frame of " + std::to_string(length) + " bytes (limit 1.." + std::to_string(m_MaxPayload) + ")";
        return Result::Error;
    }
    if (available - 4 < length) return Result::NeedMore;
    payload.assign(m_Buffer, m_Offset + 4, length);
    m_Offset += 4 + length;
    return Result::Frame;
}

// The result points into object and is valid only as long as that exists.
const char* GetString(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

std::optional<uint64_t> GetId(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item)) return std::nullopt;
    const double d = item->valuedouble;
    // Written as a negated range so that NaN fails too; 7 passes, 7.5 and -1 do not.
    if (!(d >= 0 && d < 9007199254740992.0) || d != std::trunc(d)) return std::nullopt;
    return static_cast<uint64_t>(d);
}

bool IsValidName(const char* name)
{
    if (!name) return false;
    const std::size_t n = std::strlen(name);
    return n >= 1 && n <= kMaxNameLength;
}

std::unique_ptr<KavenorDataTypeBase> DecodeMessage(const KavenorDataTypeBase* prototype, const std::string& type,
                                                   const cJSON* data, std::string& error)
{
    std::unique_ptr<KavenorDataTypeBase> object = CreateMessage(type);
    if (!prototype) {
        if (!object) object = std::make_unique<JsonMessage>();
    } else if (!object || !prototype->CanHold(*object)) {
        object = prototype->NewEmpty();
    }
    if (!object->FromJsonObject(data, error)) return nullptr;
    if (auto* untyped = dynamic_cast<JsonMessage*>(object.get())) untyped->m_TypeName = type;
    return object;
}

}  // namespace Kavenor
