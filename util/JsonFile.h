#pragma once
// Whole-file JSON load and save on top of cJSON.

#include <cstddef>
#include <string>

struct cJSON;

// The largest JSON file the daemon reads (configuration, firmware versions,
// scenario).
inline constexpr std::size_t kMaxJsonFileBytes = 1 << 20;

// Parses the file into *out (caller deletes it with cJSON_Delete). Only a
// regular file of at most kMaxJsonFileBytes is read. Every failure prints
// one line naming the path and what was wrong; a parse error says where,
// with at most 200 bytes of the text. After a parse failure *out is null;
// earlier failures leave it untouched.
bool LoadFromAJSONFile(cJSON** out, const std::string& path);

// Writes the tree as indented JSON, replacing the file through a temporary
// file and a rename (ReplaceFile), so nobody sees half of it. The tree
// stays the caller's.
bool SaveAJSONFile(const cJSON* tree, const std::string& path);

// Copies the string member key (case-sensitive) of object into *out.
bool ReadStringFromJSON(const cJSON* object, const std::string& key, std::string* out);

// The JSON type of item in words, for messages: "a number", "true", "null",
// "an object", ...
const char* JsonTypeName(const cJSON* item);
