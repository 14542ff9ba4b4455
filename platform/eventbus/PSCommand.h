#pragma once
// Power-source commands.
//
// PSCommandBase holds all the data of a command: its type, a values list
// and a modes list of labelled items, and the response flags. PSCommand and
// PSProgramCommand add accessors only, so a PSCommandBase copy (a queue held
// by value) loses nothing and converts back with the explicit constructors;
// objects decoded from the bus have the class named on the wire.
//
// JSON: {"commandType":2,"values":[{"label":"WFS","key":0,"value":300,"valid":true}],
//        "modes":[],"responseValid":false,"publishResponse":false}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/eventbus/KavenorDataTypeBase.h"
#include "platform/eventbus/PSEnums.h"

namespace Kavenor {

// One labelled item. key is a PSValues_e (PSCommand) or a ProgramCommand_e
// (PSProgramCommand) number.
struct PSCommandItem {
    std::string label;   // "label": the key's name, for logs
    uint32_t key = 0;    // "key"
    int32_t value = 0;   // "value"
    bool valid = false;  // "valid"
    bool operator==(const PSCommandItem&) const = default;
};

class PSCommandBase : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(PSCommandBase)
    uint32_t m_CommandType = 0;          // "commandType": a PSCommandType_e number
    std::vector<PSCommandItem> m_Values; // "values"
    std::vector<PSCommandItem> m_Modes;  // "modes"
    bool m_ResponseValid = false;        // "responseValid": the items hold the power source's answer
    bool m_PublishResponse = false;      // "publishResponse": publish the answered command

    PSCommandType_e GetCommandType() const { return static_cast<PSCommandType_e>(m_CommandType); }
    void SetCommandType(PSCommandType_e type) { m_CommandType = static_cast<uint32_t>(type); }
    // A copy of the same class, for a command queue of shared pointers.
    std::unique_ptr<PSCommandBase> CloneCommand() const;

    void Describe(MemberVisitor& v) override;
};

class PSCommand : public PSCommandBase {
    KAVENOR_MESSAGE_TYPE(PSCommand)
    PSCommand() = default;
    explicit PSCommand(PSCommandType_e type) { SetCommandType(type); }
    explicit PSCommand(const PSCommandBase& data) : PSCommandBase(data) {}

    // Append a valid item labelled with the key's name.
    void InsertValue(PSValues_e key, int value);
    void InsertMode(PSValues_e key, int value);
};

// Program selection: command type SetProgram and four items Proc, WT, WS,
// GT, in that order, all present from construction.
class PSProgramCommand : public PSCommandBase {
    KAVENOR_MESSAGE_TYPE(PSProgramCommand)
    PSProgramCommand();
    explicit PSProgramCommand(const PSCommandBase& data) : PSCommandBase(data) {}

    // Value of the first item with that key; 0 when there is none.
    int Get(ProgramCommand_e key) const;
    // Sets the first item with that key (valid), or appends one.
    void Set(ProgramCommand_e key, int value);
    // The labelled items (the values list).
    const std::vector<PSCommandItem>& GetItems() const { return m_Values; }
};

}  // namespace Kavenor
