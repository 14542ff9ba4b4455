#pragma once
// Parsing of a whole JSON text (internal to the event-bus library).

#include <cstddef>
#include <string>

struct cJSON;

namespace Kavenor {

// Parses exactly [data, data + size): one JSON value and nothing after it
// but white space. Null on failure, with a message in error.
cJSON* ParseJsonText(const char* data, std::size_t size, std::string& error);

}  // namespace Kavenor
