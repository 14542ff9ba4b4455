#pragma once
// Weld (actuator) command: read (type 0) or write (type 2) of the four
// actuator flags indexed by PSWeldFlags_e. A read is answered in place: the
// receiver fills the entries and sets the response-ready flag, and the event
// client returns the object to the requester (HoldsReply).
//
// PSWeldCommandBase holds the data, PSWeldCommand adds the accessors.
//
// JSON: {"commandType":0,"flags":[{"value":true,"valid":true},...4],"responseReady":false}

#include <array>
#include <cstdint>

#include "platform/eventbus/KavenorDataTypeBase.h"
#include "platform/eventbus/PSEnums.h"

namespace Kavenor {

struct PSWeldFlagEntry {
    bool value = false;  // "value"
    bool valid = false;  // "valid": the entry is to be written / was read
    bool operator==(const PSWeldFlagEntry&) const = default;
};

class PSWeldCommandBase : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(PSWeldCommandBase)
    uint32_t m_CommandType = 0;                            // "commandType": 0 read, 2 write
    std::array<PSWeldFlagEntry, kPSWeldFlagCount> m_Flags{};  // "flags"
    bool m_ResponseReady = false;                          // "responseReady"

    void Describe(MemberVisitor& v) override;
    bool HoldsReply() const override { return m_ResponseReady; }
};

class PSWeldCommand : public PSWeldCommandBase {
    KAVENOR_MESSAGE_TYPE(PSWeldCommand)
    PSWeldCommand() = default;
    explicit PSWeldCommand(PSCommandType_e type) { SetCommandType(type); }
    explicit PSWeldCommand(const PSWeldCommandBase& data) : PSWeldCommandBase(data) {}

    PSCommandType_e GetCommandType() const { return static_cast<PSCommandType_e>(m_CommandType); }
    void SetCommandType(PSCommandType_e type) { m_CommandType = static_cast<uint32_t>(type); }
    // Sets the entry's value and marks it valid (ignored outside 0..3).
    void SetFlag(PSWeldFlags_e flag, bool value);
    bool GetFlag(PSWeldFlags_e flag) const;
    bool IsFlagValid(PSWeldFlags_e flag) const;
    bool IsResponseReady() const { return m_ResponseReady; }
    void SetResponseReady(bool ready) { m_ResponseReady = ready; }
};

}  // namespace Kavenor
