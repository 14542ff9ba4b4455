/*
 * Loads and saves whole JSON files, leaving the file work to ReadRegularFile and ReplaceFile and
 * the syntax to cJSON. Loading reads the file under a size limit, sorts out missing, refused and
 * empty files, and only then parses. Saving turns the tree into text first, so running out of
 * memory there leaves the disk untouched.
 */
#include "util/JsonFile.h"

#include <cjson/cJSON.h>

#include <algorithm>

#include "util/Console.h"
#include "util/FileAccess.h"

namespace {

// The most of a file's text a message shows.
constexpr std::size_t kMaxExcerpt = 200;

// "near line L, column C: TEXT" for byte offset at of text (cJSON's error
// offsets are close, not exact): up to half the excerpt before it and the
// rest after, control characters as blanks, so the message stays one short
// line whatever the file holds.
std::string WhereInText(const std::string& text, std::size_t at)
{
    at = std::min(at, text.size());
    const auto line = 1 + std::count(text.begin(), text.begin() + at, '\n');
    const std::size_t lastBreak = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    const std::size_t column = at - (lastBreak == std::string::npos ? 0 : lastBreak + 1) + 1;
    const std::size_t begin = at > kMaxExcerpt / 2 ? at - kMaxExcerpt / 2 : 0;
    std::string excerpt = text.substr(begin, kMaxExcerpt);
    for (char& c : excerpt)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return "near line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + excerpt;
}

}  // namespace

bool LoadFromAJSONFile(cJSON** out, const std::string& path)
{
    const FileRead file = ReadRegularFile(path, kMaxJsonFileBytes);
    // Tested ahead of ok, because a missing file is also a failed read but has its own message.
    if (file.Missing()) {
        PlainOut("LoadFromAJSONFile() - File doesn't exist " + path);
        return false;
    }
    if (!file.ok) {
        PlainOut("LoadFromAJSONFile() - " + path + " " + file.error);
        return false;
    }
    if (file.content.empty()) {
        PlainOut("LoadFromAJSONFile() - File size is 0: " + path);
        return false;
    }
    const char* end = nullptr;
    *out = cJSON_ParseWithLengthOpts(file.content.data(), file.content.size(), &end, false);
    if (!*out) {
        // The parser leaves end where it stopped inside file.content, so subtracting the start
        // gives the byte offset that WhereInText expects.
        const std::size_t at = end ? static_cast<std::size_t>(end - file.content.data()) : 0;
        PlainOut("LoadFromAJSONFile() - Unable to Parse JSON buffer: " + path + ": " + WhereInText(file.content, at));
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
    char* text = cJSON_Print(tree);
    if (!text) {
        PlainOut("SaveAJSONFile() - Error writing to open file:" + path + " (no memory for the text)");
        return false;
    }
    std::string error;
    const FileReplace result = ReplaceFile(path, text, error);
    // The buffer from cJSON_Print belongs to the caller; ReplaceFile is finished with it, so it is
    // freed ahead of the returns below.
    cJSON_free(text);
    if (result == FileReplace::CannotCreate) {
        PlainOut("SaveAJSONFile() - Unable to open file:" + path + " (" + error + ")");
        return false;
    }
    if (result == FileReplace::CannotWrite) {
        PlainOut("SaveAJSONFile() - Error writing to open file:" + path + " (" + error + ")");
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
    // cJSON_IsString is false for a null item, so an absent key and a member of another type both
    // return false with *out unchanged.
    if (!cJSON_IsString(item) || !item->valuestring) return false;
    *out = item->valuestring;
    return true;
}

const char* JsonTypeName(const cJSON* item)
{
    // The cJSON checks accept null, so the result of a failed lookup may be passed in and ends at
    // "not a JSON value".
    if (cJSON_IsString(item)) return "a string";
    if (cJSON_IsNumber(item)) return "a number";
    if (cJSON_IsTrue(item)) return "true";
    if (cJSON_IsFalse(item)) return "false";
    if (cJSON_IsNull(item)) return "null";
    if (cJSON_IsArray(item)) return "an array";
    if (cJSON_IsObject(item)) return "an object";
    return "not a JSON value";
}
