#include "platform/eventbus/JsonText.h"

#include <cjson/cJSON.h>

#include <mutex>

namespace Kavenor {

cJSON* ParseJsonText(const char* data, std::size_t size, std::string& error)
{
    // cJSON records the last error position in a global on every parse;
    // parse under one lock so the bus threads of a process do not race on it.
    static std::mutex s_ParseMutex;
    const char* end = nullptr;
    cJSON* value = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_ParseMutex);
        value = cJSON_ParseWithLengthOpts(data, size, &end, false);
    }
    if (value) {
        const char* const last = data + size;
        while (end < last && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
        if (end == last) return value;
        cJSON_Delete(value);
    }
    const std::size_t offset = end ? static_cast<std::size_t>(end - data) : 0;
    error = "not valid JSON (near byte " + std::to_string(offset) + ")";
    return nullptr;
}

}  // namespace Kavenor
