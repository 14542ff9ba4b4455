/*
 * Converts command values to 16-bit field words and back. ConvertWrite and ConvertRead do the
 * arithmetic; the two Make functions wrap them into tables of callables, one per value key, with
 * the conversion taken from kPSFieldTable.
 */
#include "automation/PSCommandConverters.h"

#include "containers/AutomationData.h"

namespace KavenorApi {

namespace {

uint16_t Saturate(int64_t value)
{
    if (value < 0) return 0;
    if (value > UINT16_MAX) return UINT16_MAX;
    return static_cast<uint16_t>(value);
}

}  // namespace

// In metric units a Length of 254 becomes (25400 + 127) / 254 = 100. For the mode conversions,
// numbers without a meaning of their own switch off: ThreeWay turns 3 into kFieldOff.
uint16_t ConvertWrite(PSWriteConversion conversion, int32_t value, bool metric)
{
    switch (conversion) {
    case PSWriteConversion::Plain:
        return Saturate(value);
    case PSWriteConversion::Length:
        return LengthToPowerSource(value, metric);
    case PSWriteConversion::OnOff:
        return value == 1 ? kFieldOn : kFieldOff;
    case PSWriteConversion::ThreeWay:
        if (value == 1) return kFieldModeOne;
        if (value == 2) return kFieldModeTwo;
        return kFieldOff;
    case PSWriteConversion::TwoWay:
        return value == 1 ? kFieldModeOne : kFieldOff;
    }
    // Reached only when conversion holds a number that is no enumerator.
    return Saturate(value);
}

int32_t ConvertRead(PSReadConversion conversion, uint16_t value, bool metric)
{
    switch (conversion) {
    case PSReadConversion::Plain:
        return value;
    case PSReadConversion::Length:
        return LengthToRobot(value, metric);
    case PSReadConversion::OnOff:
        return value == kFieldOn ? 1 : 0;
    case PSReadConversion::ThreeWay:
        if (value == kFieldModeTwo) return 2;
        if (value == kFieldModeOne) return 1;
        return 0;
    // Integer division drops the remainder: 104 reads as 20.
    case PSReadConversion::DivideBy5:
        return value / 5;
    case PSReadConversion::DivideBy20:
        return value / 20;
    }
    return value;
}

std::array<PSWriteConverter, kFieldTableSize> MakeWriteConverters()
{
    std::array<PSWriteConverter, kFieldTableSize> converters;
    for (std::size_t key = 0; key < kFieldTableSize; ++key) {
        const PSWriteConversion conversion = kPSFieldTable[key].write;
        // Captures the conversion by value, since the loop variable is gone when the converter is
        // called.
        converters[key] = [conversion](int32_t value) {
            return ConvertWrite(conversion, value, AutomationData::gMetricUnits.load());
        };
    }
    return converters;
}

std::array<PSReadConverter, kFieldTableSize> MakeReadConverters()
{
    std::array<PSReadConverter, kFieldTableSize> converters;
    for (std::size_t key = 0; key < kFieldTableSize; ++key) {
        const PSReadConversion conversion = kPSFieldTable[key].read;
        converters[key] = [conversion](uint16_t value) {
            return ConvertRead(conversion, value, AutomationData::gMetricUnits.load());
        };
    }
    return converters;
}

}  // namespace KavenorApi
