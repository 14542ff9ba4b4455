// Frame splitting, envelope parsing and message decoding: what a broker or
// a client does with bytes from a peer. The first byte picks the read size,
// so frames arrive split at every boundary.

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/eventbus/BusProtocol.h"
#include "platform/eventbus/JsonText.h"
#include "platform/eventbus/KavenorMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;

    static const std::vector<std::string> kTypes = Kavenor::MessageTypeNames();
    Kavenor::FrameReader reader(64 * 1024);
    std::string payload, error;
    for (std::size_t offset = 0; offset < size; offset += chunk) {
        // An exactly sized heap copy, so an over-read trips the sanitizer.
        const std::size_t n = std::min(chunk, size - offset);
        std::vector<char> piece(data + offset, data + offset + n);
        reader.Append(piece.data(), piece.size());
        Kavenor::FrameReader::Result result;
        while ((result = reader.Next(payload, error)) == Kavenor::FrameReader::Result::Frame) {
            std::vector<char> copy(payload.begin(), payload.end());
            cJSON* root = Kavenor::ParseJsonText(copy.data(), copy.size(), error);
            if (!root) continue;
            const char* type = Kavenor::GetString(root, "type");
            const cJSON* body = cJSON_GetObjectItemCaseSensitive(root, "data");
            (void)Kavenor::GetId(root, "id");
            if (type && Kavenor::IsValidName(type)) {
                // Without a prototype, then into every class as the prototype.
                auto decoded = Kavenor::DecodeMessage(nullptr, type, body, error);
                for (const std::string& name : kTypes) {
                    auto prototype = Kavenor::CreateMessage(name);
                    auto message = Kavenor::DecodeMessage(prototype.get(), type, body, error);
                    if (message) {
                        std::string json;
                        message->ToJson(json);
                        (void)message->GetString();
                    }
                }
                (void)decoded;
            }
            cJSON_Delete(root);
        }
        if (result == Kavenor::FrameReader::Result::Error) break;
    }
    return 0;
}
