/*
 * Checks cJSON items for type and range and copies accepted values into plain C++ ones. On failure
 * a reader returns false, leaves its output alone and builds an error from the member's path, what
 * was expected and what was found. The caller passes the path in as text, and Member and Element
 * extend it for nested items, giving for example "a[2].b".
 */
#include "platform/machine/SimJson.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

namespace KavenorApi::SimJson {

namespace {

std::string Name(const std::string& where) { return where.empty() ? "the top level" : where; }

// Keeps error messages short: a text of 41 characters or more becomes its first 37 and three dots,
// 40 in all.
std::string Printed(const cJSON* item)
{
    char* text = cJSON_PrintUnformatted(item);
    if (!text) return "?";
    std::string out = text;
    cJSON_free(text);
    if (out.size() > 40) out = out.substr(0, 37) + "...";
    return out;
}

}  // namespace

bool CheckObject(const cJSON* item, const std::string& where, std::initializer_list<const char*> allowed,
                 std::string& error)
{
    if (!cJSON_IsObject(item)) {
        error = Name(where) + ": expected an object, found " + Printed(item);
        return false;
    }
    // Names are compared with case, and the first unknown one ends the check. A name given twice
    // passes.
    for (const cJSON* member = item->child; member; member = member->next) {
        bool known = false;
        for (const char* name : allowed) known = known || std::strcmp(member->string, name) == 0;
        if (!known) {
            error = Member(where, member->string) + ": unknown member";
            return false;
        }
    }
    return true;
}

bool ReadBool(const cJSON* item, const std::string& where, bool& out, std::string& error)
{
    if (!cJSON_IsBool(item)) {
        error = Name(where) + ": expected true or false, found " + Printed(item);
        return false;
    }
    out = cJSON_IsTrue(item);
    return true;
}

bool ReadUnsigned(const cJSON* item, const std::string& where, uint64_t min, uint64_t max, uint64_t& out,
                  std::string& error)
{
    const std::string range = std::to_string(min) + ".." + std::to_string(max);
    if (!cJSON_IsNumber(item)) {
        error = Name(where) + ": expected a number " + range + ", found " + Printed(item);
        return false;
    }
    const double v = item->valuedouble;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well. The floor test refuses fractions: in 1..8, 2.5 fails and 2.0 passes as 2.
    // Both have to come before the cast below, which is undefined for a double that uint64_t
    // cannot hold.
    if (!(v >= static_cast<double>(min) && v <= static_cast<double>(max)) || std::floor(v) != v) {
        error = Name(where) + ": " + Printed(item) + " is not a whole number " + range;
        return false;
    }
    out = static_cast<uint64_t>(v);
    return true;
}

bool ReadString(const cJSON* item, const std::string& where, std::string& out, std::string& error)
{
    if (!cJSON_IsString(item)) {
        error = Name(where) + ": expected a string, found " + Printed(item);
        return false;
    }
    out = item->valuestring;
    return true;
}

std::string Member(const std::string& where, const char* name)
{
    return where.empty() ? std::string(name) : where + "." + name;
}

std::string Element(const std::string& where, std::size_t index) { return where + "[" + std::to_string(index) + "]"; }

}  // namespace KavenorApi::SimJson
