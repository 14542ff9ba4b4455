/*
 * Turns the JSON text of a control command into a SimControl, and a SimState snapshot back into
 * JSON text. Parsing goes in stages: the text becomes a cJSON tree, the member names are checked
 * against the accepted set, and the values are read through the SimJson readers into a local
 * object that is copied to the caller's at the very end, so a refused command has no partial
 * effect. Members that were not given stay empty optionals, which is how the receiver tells "leave
 * alone" from a value such as false or 0. Nothing is kept between calls.
 */
#include "platform/machine/SimControl.h"

#include <cjson/cJSON.h>

#include <memory>

#include "platform/machine/KavenorMachineRecords.h"
#include "platform/machine/SimJson.h"

namespace KavenorApi {

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Bits of the actuator flag word that the state also spells out by name. A word of 0x0108, for
// example, reports contactor and gas on, and both wire bits off.
constexpr uint16_t kContactor = 0x0008;
constexpr uint16_t kGas = 0x0100;
constexpr uint16_t kWireFeedForward = 0x0800;
constexpr uint16_t kWireRetract = 0x4000;

// An absent member counts as success and leaves out empty. A JSON null is a present member of the
// wrong type, so it is refused and not taken as absent.
bool ReadOptionalBool(const cJSON* object, const char* name, std::optional<bool>& out, std::string& error)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!item) return true;
    bool value = false;
    if (!SimJson::ReadBool(item, name, value, error)) return false;
    out = value;
    return true;
}

// The cast to T keeps the value only if max fits T, so each call has to pass a bound within its
// member's type, as 1..kMemorySlotCount does for the uint8_t activeSlot.
template <typename T>
bool ReadOptionalUnsigned(const cJSON* object, const char* name, uint64_t min, uint64_t max, std::optional<T>& out,
                          std::string& error)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!item) return true;
    uint64_t value = 0;
    if (!SimJson::ReadUnsigned(item, name, min, max, value, error)) return false;
    out = static_cast<T>(value);
    return true;
}

}  // namespace

bool ParseSimControl(const std::string& json, SimControl& out, std::string& error)
{
    // root owns the tree, so the early returns below free it without further code.
    JsonPtr root(cJSON_ParseWithLength(json.data(), json.size()), &cJSON_Delete);
    if (!root) {
        error = "not valid JSON";
        return false;
    }
    // Names are checked before any value is read, so a misspelt member gives an error and is not
    // silently ignored. A new member has to be added to this list as well as to the reads below.
    if (!SimJson::CheckObject(root.get(), "",
                              {"connected", "neverReady", "error", "errorCode", "stuckBusy", "failNextActions",
                               "metric", "market", "activeSlot", "report"},
                              error)) {
        return false;
    }
    SimControl c;
    const cJSON* object = root.get();
    // The chain stops at the first reader that fails, so error describes one member: the first bad
    // one in this order, not in the order of the text.
    if (!ReadOptionalBool(object, "connected", c.connected, error) ||
        !ReadOptionalBool(object, "neverReady", c.neverReady, error) ||
        !ReadOptionalBool(object, "error", c.error, error) ||
        !ReadOptionalUnsigned(object, "errorCode", 0, UINT32_MAX, c.errorCode, error) ||
        !ReadOptionalBool(object, "stuckBusy", c.stuckBusy, error) ||
        !ReadOptionalUnsigned(object, "failNextActions", 0, kMaxFailNextActions, c.failNextActions, error) ||
        !ReadOptionalBool(object, "metric", c.metric, error) ||
        !ReadOptionalUnsigned(object, "activeSlot", 1, kMemorySlotCount, c.activeSlot, error)) {
        return false;
    }
    // The comparison is exact, so "eu" is refused. marketEu becomes true for "EU" and false for
    // "US".
    if (const cJSON* market = cJSON_GetObjectItemCaseSensitive(object, "market")) {
        std::string text;
        if (!SimJson::ReadString(market, "market", text, error)) return false;
        if (text != "EU" && text != "US") {
            error = "market: \"" + text + "\" is neither \"EU\" nor \"US\"";
            return false;
        }
        c.marketEu = text == "EU";
    }
    // false is refused too; leaving the member out is the way to ask for no report.
    if (const cJSON* report = cJSON_GetObjectItemCaseSensitive(object, "report")) {
        if (!cJSON_IsTrue(report)) {
            error = "report: only true is meaningful";
            return false;
        }
        c.report = true;
    }
    out = c;
    return true;
}

// Builds a tree, prints it without white space and copies the text before cJSON's own buffer is
// freed. If the root object or the text cannot be made, the result is an empty object, so the
// caller still gets valid JSON.
std::string SimStateJson(const SimState& s)
{
    JsonPtr root(cJSON_CreateObject(), &cJSON_Delete);
    cJSON* r = root.get();
    if (!r) return "{}";
    cJSON_AddBoolToObject(r, "connected", s.connected);
    cJSON_AddBoolToObject(r, "ready", s.ready);
    cJSON_AddBoolToObject(r, "neverReady", s.neverReady);
    cJSON_AddNumberToObject(r, "systemMode", s.systemMode);
    cJSON_AddNumberToObject(r, "requestedMode", s.requestedMode);
    cJSON_AddBoolToObject(r, "modeBusy", s.modeBusy);
    cJSON_AddNumberToObject(r, "actuatorFlags", s.actuatorFlags);
    cJSON_AddBoolToObject(r, "contactor", s.actuatorFlags & kContactor);
    cJSON_AddBoolToObject(r, "gas", s.actuatorFlags & kGas);
    cJSON_AddBoolToObject(r, "wireFeedForward", s.actuatorFlags & kWireFeedForward);
    cJSON_AddBoolToObject(r, "wireRetract", s.actuatorFlags & kWireRetract);
    cJSON_AddBoolToObject(r, "arcDetect", s.arcDetect);
    cJSON_AddNumberToObject(r, "actualWireSpeed", s.actualWireSpeed);
    cJSON_AddBoolToObject(r, "error", s.error);
    cJSON_AddNumberToObject(r, "errorCode", s.errorCode);
    cJSON_AddNumberToObject(r, "activeSlot", s.activeSlot);
    // The add call returns null when memory runs out; the group is then left out and the other
    // members are still attempted.
    if (cJSON* presets = cJSON_AddObjectToObject(r, "presets")) {
        cJSON_AddNumberToObject(presets, "wireSpeed", s.slot.wireSpeed);
        cJSON_AddNumberToObject(presets, "voltage", s.slot.voltage);
        cJSON_AddNumberToObject(presets, "arcLength", s.slot.arcLength);
        cJSON_AddNumberToObject(presets, "arcControl", s.slot.arcControl);
    }
    if (cJSON* program = cJSON_AddObjectToObject(r, "program")) {
        const SimProgram& p = s.slot.program;
        cJSON_AddNumberToObject(program, "number", p.number);
        cJSON_AddNumberToObject(program, "processCode", p.processCode);
        cJSON_AddNumberToObject(program, "processMode", p.processMode);
        cJSON_AddNumberToObject(program, "wireType", p.wireType);
        cJSON_AddNumberToObject(program, "wireSize", p.wireSize);
        cJSON_AddNumberToObject(program, "gas", p.gas);
        cJSON_AddBoolToObject(program, "synergic", p.synergic);
        cJSON_AddNumberToObject(program, "partNumber", p.partNumber);
    }
    cJSON_AddBoolToObject(r, "metric", s.metric);
    cJSON_AddStringToObject(r, "market", s.marketEu ? "EU" : "US");
    cJSON_AddBoolToObject(r, "stuckBusy", s.stuckBusy);
    cJSON_AddNumberToObject(r, "failNextActions", s.failNextActions);
    cJSON_AddStringToObject(r, "lastControlError", s.lastControlError.c_str());
    char* text = cJSON_PrintUnformatted(r);
    if (!text) return "{}";
    std::string out = text;
    cJSON_free(text);
    return out;
}

}  // namespace KavenorApi
