#pragma once
// Power-source feedback: connected flag, 24 values indexed by PSFeedback_e
// and the four actuator flags indexed by PSWeldFlags_e.
//
// PSFeedbackBase holds the data, PSFeedback adds the accessors; a
// PSFeedbackBase copy therefore loses nothing and converts back.

#include <array>
#include <cstdint>

#include "platform/eventbus/KavenorDataTypeBase.h"
#include "platform/eventbus/PSEnums.h"

namespace Kavenor {

class PSFeedbackBase : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(PSFeedbackBase)
    bool m_Connected = false;                             // "connected"
    std::array<int32_t, kPSFeedbackCount> m_Values{};     // "values": 24 integers
    std::array<bool, kPSWeldFlagCount> m_WeldFlags{};     // "weldFlags": 4 booleans
    void Describe(MemberVisitor& v) override;
};

class PSFeedback : public PSFeedbackBase {
    KAVENOR_MESSAGE_TYPE(PSFeedback)
    PSFeedback() = default;
    explicit PSFeedback(const PSFeedbackBase& data) : PSFeedbackBase(data) {}

    // Everything back to false / 0.
    void Initialize();
    // Value e; 0 for an index outside 0..23.
    int Get(PSFeedback_e e) const;
    void Set(PSFeedback_e e, int value);
    // Actuator flag f; false for an index outside 0..3.
    bool Get(PSWeldFlags_e f) const;
    void Set(PSWeldFlags_e f, bool value);
};

}  // namespace Kavenor
