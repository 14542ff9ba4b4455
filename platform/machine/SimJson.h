#pragma once
// Small checked readers over cJSON for the scenario file and the control
// channel. Each names the offending member (where) in its error text.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

struct cJSON;

namespace KavenorApi::SimJson {

// An object whose members are all among allowed.
bool CheckObject(const cJSON* item, const std::string& where, std::initializer_list<const char*> allowed,
                 std::string& error);

bool ReadBool(const cJSON* item, const std::string& where, bool& out, std::string& error);
// A whole number in min..max.
bool ReadUnsigned(const cJSON* item, const std::string& where, uint64_t min, uint64_t max, uint64_t& out,
                  std::string& error);
bool ReadString(const cJSON* item, const std::string& where, std::string& out, std::string& error);

// where + "." + name, or name alone at the top.
std::string Member(const std::string& where, const char* name);
std::string Element(const std::string& where, std::size_t index);

}  // namespace KavenorApi::SimJson
