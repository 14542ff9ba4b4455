// Member lists and accessors of the message classes.

#include <cjson/cJSON.h>

#include "platform/eventbus/JsonText.h"
#include "platform/eventbus/KavenorMessages.h"

namespace Kavenor {

// The strings are the JSON member names, so renaming one changes the wire format. Members are
// passed by non-const reference so that one list serves both reading and writing.
void PowerDownStatus::Describe(MemberVisitor& v)
{
    v.Member("powerDown", m_PowerDown);
    v.Member("source", m_Source);
    v.Member("description", m_Description);
}

void USBDetection::Describe(MemberVisitor& v)
{
    v.Member("present", m_Present);
    v.Member("done", m_Done);
    v.Member("path", m_Path);
}

void CanKavenorUpdateCode::Describe(MemberVisitor& v) { v.Member("code", m_Code); }

void PowerSourceConnection::Describe(MemberVisitor& v) { v.Member("connected", m_Connected); }

void ApiErrorMessage::Describe(MemberVisitor& v)
{
    v.Member("code", m_Code);
    v.Member("text", m_Text);
}

void AutomationStatus::Describe(MemberVisitor& v)
{
    v.Member("psReady", m_PSReady);
    v.Member("modbusConnected", m_ModbusConnected);
    v.Member("modbusCommActive", m_ModbusCommActive);
    v.Member("eipConnected", m_EipConnected);
    v.Member("counter", m_Counter);
    v.Member("touchEnableOn", m_TouchEnableOn);
    v.Member("carrierLinkActive", m_CarrierLinkActive);
}

void SystemHealth::Describe(MemberVisitor& v)
{
    v.Member("index", m_Index);
    v.Member("moduleName", m_ModuleName);
}

void HALStatus::Describe(MemberVisitor& v) { v.Member("linkActive", m_LinkActive); }

// ---------------------------------------------------------------- feedback

void PSFeedbackBase::Describe(MemberVisitor& v)
{
    v.Member("connected", m_Connected);
    // The name table is indexed in step with the array, so it needs one entry per element in
    // PSFeedback_e order.
    v.Member("values", std::span(m_Values), kPSFeedbackNames);
    v.Member("weldFlags", std::span(m_WeldFlags), kPSWeldFlagNames);
}

void PSFeedback::Initialize()
{
    m_Connected = false;
    m_Values.fill(0);
    m_WeldFlags.fill(false);
}

int PSFeedback::Get(PSFeedback_e e) const
{
    // The enum is unsigned underneath, so one upper-bound check covers every bad number: 23 reads
    // the last value, 24 yields 0.
    const auto i = static_cast<std::size_t>(e);
    return i < m_Values.size() ? m_Values[i] : 0;
}

void PSFeedback::Set(PSFeedback_e e, int value)
{
    const auto i = static_cast<std::size_t>(e);
    // An out-of-range index is dropped silently; the caller gets no sign of it.
    if (i < m_Values.size()) m_Values[i] = value;
}

bool PSFeedback::Get(PSWeldFlags_e f) const
{
    const auto i = static_cast<std::size_t>(f);
    return i < m_WeldFlags.size() && m_WeldFlags[i];
}

void PSFeedback::Set(PSWeldFlags_e f, bool value)
{
    const auto i = static_cast<std::size_t>(f);
    if (i < m_WeldFlags.size()) m_WeldFlags[i] = value;
}

// ---------------------------------------------------------------- commands

void PSCommandBase::Describe(MemberVisitor& v)
{
    v.Member("commandType", m_CommandType);
    v.Member("values", m_Values);
    v.Member("modes", m_Modes);
    v.Member("responseValid", m_ResponseValid);
    v.Member("publishResponse", m_PublishResponse);
}

std::unique_ptr<PSCommandBase> PSCommandBase::CloneCommand() const
{
    // Clone returns a base pointer to an object of the dynamic class, which derives from
    // PSCommandBase, so the static downcast holds. release passes ownership on without a second
    // owner. A derived class that omits KAVENOR_MESSAGE_TYPE would be copied here as its parent
    // class.
    return std::unique_ptr<PSCommandBase>(static_cast<PSCommandBase*>(Clone().release()));
}

void PSCommand::InsertValue(PSValues_e key, int value)
{
    // Appends without looking for the key, so inserting WFS twice leaves two WFS items, unlike
    // PSProgramCommand::Set. A key outside the enum is still added, with an empty label.
    m_Values.push_back({PSValuesName(key), static_cast<uint32_t>(key), value, true});
}

void PSCommand::InsertMode(PSValues_e key, int value)
{
    m_Modes.push_back({PSValuesName(key), static_cast<uint32_t>(key), value, true});
}

PSProgramCommand::PSProgramCommand()
{
    SetCommandType(PSCommandType_e::SetProgram);
    for (auto key : {ProgramCommand_e::Proc, ProgramCommand_e::WT, ProgramCommand_e::WS, ProgramCommand_e::GT}) {
        // Items start valid with value 0, so a program command sent without any Set call carries
        // four valid zeros.
        m_Values.push_back({ProgramCommandName(key), static_cast<uint32_t>(key), 0, true});
    }
}

int PSProgramCommand::Get(ProgramCommand_e key) const
{
    // Searches by key, not by position, because an object converted from a PSCommandBase may hold
    // any items in any order.
    for (const PSCommandItem& item : m_Values) {
        if (item.key == static_cast<uint32_t>(key)) return item.value;
    }
    return 0;
}

void PSProgramCommand::Set(ProgramCommand_e key, int value)
{
    for (PSCommandItem& item : m_Values) {
        if (item.key == static_cast<uint32_t>(key)) {
            item.value = value;
            item.valid = true;
            return;
        }
    }
    // Reached when the list lacks the key, which can happen after conversion from a PSCommandBase,
    // since that constructor adds no default items.
    m_Values.push_back({ProgramCommandName(key), static_cast<uint32_t>(key), value, true});
}

// ---------------------------------------------------------------- weld command

void PSWeldCommandBase::Describe(MemberVisitor& v)
{
    v.Member("commandType", m_CommandType);
    v.Member("flags", std::span(m_Flags), kPSWeldFlagNames);
    v.Member("responseReady", m_ResponseReady);
}

void PSWeldCommand::SetFlag(PSWeldFlags_e flag, bool value)
{
    const auto i = static_cast<std::size_t>(flag);
    // Setting a flag to false also marks it valid, so a request to switch off stays distinct from
    // a flag that was never set.
    if (i < m_Flags.size()) m_Flags[i] = {value, true};
}

bool PSWeldCommand::GetFlag(PSWeldFlags_e flag) const
{
    const auto i = static_cast<std::size_t>(flag);
    // False alone is ambiguous: it also covers an index past the array. IsFlagValid tells whether
    // the entry counts.
    return i < m_Flags.size() && m_Flags[i].value;
}

bool PSWeldCommand::IsFlagValid(PSWeldFlags_e flag) const
{
    const auto i = static_cast<std::size_t>(flag);
    return i < m_Flags.size() && m_Flags[i].valid;
}

// ---------------------------------------------------------------- memory slot

void PSMemorySlotBase::Describe(MemberVisitor& v)
{
    v.Member("memory", m_Memory);
    v.Member("programs", m_Programs);
}

// ---------------------------------------------------------------- untyped

JsonMessage::JsonMessage(std::string typeName, std::string json)
    : m_TypeName(std::move(typeName)), m_Json(std::move(json))
{
}

std::unique_ptr<KavenorDataTypeBase> JsonMessage::Clone() const { return std::make_unique<JsonMessage>(*this); }

std::unique_ptr<KavenorDataTypeBase> JsonMessage::NewEmpty() const { return std::make_unique<JsonMessage>(); }

bool JsonMessage::CanHold(const KavenorDataTypeBase& message) const
{
    // Looks at the C++ class only; the type name that either object carries plays no part.
    return dynamic_cast<const JsonMessage*>(&message) != nullptr;
}

cJSON* JsonMessage::ToJsonObject() const
{
    std::string error;
    cJSON* object = ParseJsonText(m_Json.data(), m_Json.size(), error);
    // Text such as [1,2] is valid JSON but not an object, so its tree is freed and null returned.
    // Both cJSON calls accept null, so a missing tree takes the same path. On success the caller
    // must delete the tree.
    if (cJSON_IsObject(object)) return object;
    cJSON_Delete(object);
    return nullptr;
}

bool JsonMessage::FromJsonObject(const cJSON* object, std::string& error)
{
    if (!cJSON_IsObject(object)) {
        error = "expected a JSON object";
        return false;
    }
    // Prints the tree back to compact text, so whitespace from the received message is not kept.
    // m_Json is assigned only after this succeeds, so either error return leaves the old text in
    // place; the type name is not touched.
    char* text = cJSON_PrintUnformatted(object);
    if (!text) {
        error = "out of memory";
        return false;
    }
    m_Json = text;
    // The buffer came from cJSON's allocator, so it must go back through cJSON_free, not delete.
    cJSON_free(text);
    return true;
}

std::string JsonMessage::GetString() const { return m_TypeName + "\n  json: " + m_Json; }

}  // namespace Kavenor
