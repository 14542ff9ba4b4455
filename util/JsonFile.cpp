#include "util/JsonFile.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/Console.h"
#include "util/SystemHelpers.h"

bool LoadFromAJSONFile(cJSON** out, const std::string& path)
{
    if (!FileExists(path)) {
        PlainOut("LoadFromAJSONFile() - File doesn't exist " + path);
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        PlainOut("LoadFromAJSONFile() - Unable to open: " + path);
        return false;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size <= 0) {
        std::fclose(file);
        if (size == 0) {
            PlainOut("LoadFromAJSONFile() - File size is 0: " + path);
        } else {
            PlainOut("LoadFromAJSONFile() - Unable to read from: " + path);
        }
        return false;
    }
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    std::rewind(file);
    std::size_t got = std::fread(buffer.data(), 1, static_cast<std::size_t>(size), file);
    std::fclose(file);
    if (got != static_cast<std::size_t>(size)) {
        PlainOut("LoadFromAJSONFile() - Unable to read from: " + path);
        return false;
    }
    *out = cJSON_Parse(buffer.data());
    if (!*out) {
        PlainOut("LoadFromAJSONFile() - Unable to Parse JSON buffer: " + std::string(buffer.data()));
        return false;
    }
    return true;
}

bool SaveAJSONFile(const cJSON* tree, const std::string& path)
{
    PlainOut("SaveAJSONFile() - Writing to:" + path);
    if (!tree) {
        PlainOut("SaveAJSONFile() - Unable to save config.  Invalid cJson.");
        return false;
    }
    DeleteFile(path);
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        PlainOut("SaveAJSONFile() - Unable to open file:" + path);
        return false;
    }
    char* text = cJSON_Print(tree);
    bool written = false;
    if (text) {
        std::size_t length = std::strlen(text);
        written = std::fwrite(text, 1, length, file) == length;
        cJSON_free(text);
    }
    if (std::fclose(file) != 0) written = false;
    if (!written) {
        PlainOut("SaveAJSONFile() - Error writing to open file:" + path);
        return false;
    }
    return true;
}

bool ReadStringFromJSON(const cJSON* object, const std::string& key, std::string* out)
{
    if (!object || !out) {
        PlainErr("Invalid arguments");
        return false;
    }
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key.c_str());
    if (!cJSON_IsString(item) || !item->valuestring) return false;
    *out = item->valuestring;
    return true;
}
