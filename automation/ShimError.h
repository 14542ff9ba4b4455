#pragma once
// Error codes the automation shim reports on "api_error", and their texts.

#include <cstdint>
#include <string>

#include "platform/eventbus/StatusMessages.h"

enum class ShimErrorCode : uint16_t {
    NoError = 0,
    SlotActionError = 1,
    FeederStateInvalid = 2,
    FeederNotIdle = 3,
    FeederNotPrestan = 4,
    SlotNotPrestan = 5,
    WeldingInProgress = 6,
    WeldingJustEnded = 7,
    FeederBusyWithSlots = 8,
    SlotStateMachineStuck = 9,
    SlotListSetFailed = 10,
    FleetDownloadTooFew = 11,
    SlotManagerError = 12,
    KavenorUpdating = 13,
    KavenorDoneUpdating = 14,
    DebugInformation = 15,
};

class ShimError {
public:
    ShimError() = default;

    void SetCode(uint16_t code) { m_Code = code; }
    void SetCode(ShimErrorCode code) { m_Code = static_cast<uint16_t>(code); }
    uint16_t GetCode() const { return m_Code; }
    // Text of the stored code; an unknown code reads "No shim Error.".
    std::string GetText() const;
    // Code (widened) and text into the message.
    void FillApiErrorMessage(Kavenor::ApiErrorMessage& message) const;

private:
    uint16_t m_Code = 0;
};
