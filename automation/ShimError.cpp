/*
 * Pairs a numeric shim error code with its fixed text and copies both into an event-bus message.
 * The code doubles as the table position, so a new enumerator needs its text inserted at the same
 * place.
 */
#include "automation/ShimError.h"

#include <array>

namespace {
// Indexed by ShimErrorCode.
constexpr std::array<const char*, 16> kShimErrorTexts = {
    "No Shim Error.",
    "Shim Error - Requested memory slot action resulted in an error.",
    "Shim Error - Feeder state invalid, may be disconnected.",
    "Shim Error - Feeder internal state is non-idle, may be working.",
    "Shim Error - Feeder is not an Prestan type.",
    "Shim Error - Active memory slot is not an advanced/Prestan type.",
    "Shim Error - Welding is in progress.",
    "Shim Error - Welding just ended, please try again in a few seconds.",
    "Shim Error - Feeder is already acting on memory slots.",
    "Shim Error - Shim's memory slot state machine was stuck in infinite loop during requested action.",
    "Shim Error - Unable to set memory slot in KavenorMachineSlotList.",
    "Shim Error - Trying to download less than one memory slot for fleet management.",
    "Shim Error - The Api's slot manager errored when a memory slot action was requested.",
    "Shim Error - Kavenor is updating.",
    "Shim Error - Kavenor is done updating.",
    "Shim Debug Information.",
};
constexpr const char* kUnknownShimErrorText = "No shim Error.";
}  // namespace

std::string ShimError::GetText() const
{
    // SetCode also takes raw numbers, so the index is checked first: 13 gives the updating text,
    // while 16 is past the last entry and gives the fallback.
    return m_Code < kShimErrorTexts.size() ? kShimErrorTexts[m_Code] : kUnknownShimErrorText;
}

void ShimError::FillApiErrorMessage(Kavenor::ApiErrorMessage& message) const
{
    // An unknown code is passed on unchanged, so the number still appears beside the fallback
    // text.
    message.m_Code = m_Code;
    message.m_Text = GetText();
}
