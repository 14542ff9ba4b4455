#pragma once
// Whole-file JSON load and save on top of cJSON.

#include <string>

struct cJSON;

// Parses the file into *out (caller deletes it with cJSON_Delete). After a
// parse failure *out is null; earlier failures leave it untouched.
bool LoadFromAJSONFile(cJSON** out, const std::string& path);

// Writes the tree as indented JSON, replacing the file. The tree stays the caller's.
bool SaveAJSONFile(const cJSON* tree, const std::string& path);

// Copies the string member key (case-sensitive) of object into *out.
bool ReadStringFromJSON(const cJSON* object, const std::string& key, std::string* out);
