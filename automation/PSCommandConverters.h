#pragma once
// Slot fields of the power-source command values: for each value key
// (Kavenor::PSValues_e, 0..34) the field's token, unit code, read
// placeholder and extra word, and how a command value is converted to the
// 16-bit field value and back.
//
// Wire speeds and lengths (the Length keys) have one rule in the whole
// daemon: the power source works in inches (in/min); the robot side, the
// image and bus clients see the same number with English units and cm/min
// (x 2.54, to the nearest) with metric units. LengthToPowerSource is the
// exact inverse of LengthToRobot, so a value read and written back reaches
// the power source unchanged.

#include <array>
#include <cstdint>
#include <functional>

#include "platform/eventbus/PSEnums.h"

namespace KavenorApi {

// The four words of a key's slot field. A token of 0: the key has no field.
struct PSFieldEntry {
    uint16_t token = 0;
    uint16_t unit = 0;
    uint16_t placeholder = 0;  // value sent when the field is read
    uint16_t extra = 0;
};

enum class PSWriteConversion : uint8_t { Plain, Length, OnOff, ThreeWay, TwoWay };
enum class PSReadConversion : uint8_t { Plain, Length, OnOff, ThreeWay, DivideBy5, DivideBy20 };

struct PSFieldDefinition {
    PSFieldEntry field;
    PSWriteConversion write;
    PSReadConversion read;
};

// Field value words of the mode fields.
inline constexpr uint16_t kFieldOff = 49157;
inline constexpr uint16_t kFieldOn = 49158;
inline constexpr uint16_t kFieldModeOne = 49162;
inline constexpr uint16_t kFieldModeTwo = 49163;
// Unit code of a field without a unit (and of every field read).
inline constexpr uint16_t kUnitNone = 1023;

inline constexpr std::size_t kFieldTableSize = Kavenor::kPSValuesCount;

// The largest power-source length whose metric value fits 16 bits:
// 25801 in/min is 65534.54 cm/min. Larger ones read as 65535, which goes
// back as 25801; up to it LengthToPowerSource(LengthToRobot(v)) == v.
inline constexpr uint16_t kLargestMetricLength = 25801;

// Power-source value (in/min) -> robot-side value; metric: x 2.54 rounded
// half up, 65535 at most.
constexpr uint16_t LengthToRobot(uint64_t powerSource, bool metric)
{
    if (!metric) return powerSource > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(powerSource);
    if (powerSource > kLargestMetricLength) return UINT16_MAX;
    return static_cast<uint16_t>((powerSource * 254u + 50u) / 100u);
}

// Robot-side value -> power-source value (in/min); metric: / 2.54 rounded
// half up. Negative values give 0, values beyond 16 bits saturate.
constexpr uint16_t LengthToPowerSource(int64_t robot, bool metric)
{
    if (robot <= 0) return 0;
    const int64_t value = metric ? (robot * 100 + 127) / 254 : robot;
    return value > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(value);
}

namespace detail {
using W = PSWriteConversion;
using R = PSReadConversion;
inline constexpr PSFieldDefinition kNoField{{0, kUnitNone, 0, 0}, W::Plain, R::Plain};
}  // namespace detail

// Indexed by value key.
inline constexpr std::array<PSFieldDefinition, kFieldTableSize> kPSFieldTable{{
    /*  0 WFS                   */ {{1566, 552, 100, 100}, detail::W::Length, detail::R::Length},
    /*  1 Voltage               */ {{1542, 533, 100, 100}, detail::W::Plain, detail::R::Plain},
    /*  2 ArcLength             */ {{1575, 559, 0, 0}, detail::W::Plain, detail::R::DivideBy5},
    /*  3 ArcControl            */ {{1649, 594, 0, 0}, detail::W::Plain, detail::R::DivideBy20},
    /*  4 MemoryNumber          */ detail::kNoField,
    /*  5 PreflowEnable         */ {{1669, 513, 49157, 49157}, detail::W::OnOff, detail::R::OnOff},
    /*  6 PreflowTime           */ {{1588, 527, 1, 1}, detail::W::Plain, detail::R::Plain},
    /*  7 RunInMode             */ {{1623, 513, 49157, 49157}, detail::W::ThreeWay, detail::R::ThreeWay},
    /*  8 RunInWFS              */ {{1589, 552, 50, 50}, detail::W::Length, detail::R::Length},
    /*  9 StartMode             */ {{1690, 513, 49157, 49157}, detail::W::ThreeWay, detail::R::ThreeWay},
    /* 10 StartWFS              */ {{1595, 552, 50, 50}, detail::W::Length, detail::R::Length},
    /* 11 StartVoltage          */ {{1596, 533, 100, 100}, detail::W::Plain, detail::R::Plain},
    /* 12 StartArcLength        */ {{1597, 559, 0, 0}, detail::W::Plain, detail::R::DivideBy5},
    /* 13 StartDwellTime        */ {{1598, 527, 1, 1}, detail::W::Plain, detail::R::Plain},
    /* 14 StartRampTime         */ {{1599, 527, 1, 1}, detail::W::Plain, detail::R::Plain},
    /* 15 ProfilePulseMode      */ {{1692, 513, 49157, 49157}, detail::W::ThreeWay, detail::R::ThreeWay},
    /* 16 CraterMode            */ {{1691, 513, 49157, 49157}, detail::W::TwoWay, detail::R::ThreeWay},
    /* 17 BurnbackTime          */ {{1590, 528, 0, 0}, detail::W::Plain, detail::R::Plain},
    /* 18 PostflowEnable        */ {{1670, 513, 49157, 49157}, detail::W::OnOff, detail::R::OnOff},
    /* 19 PostflowTime          */ {{1591, 527, 1, 1}, detail::W::Plain, detail::R::Plain},
    /* 20 RetractEnable         */ {{1696, 513, 49157, 49157}, detail::W::OnOff, detail::R::OnOff},
    /* 21 RetractDistance       */ {{1698, 601, 1, 1}, detail::W::Length, detail::R::Length},
    /* 22 ProfilePulseFrequency */ {{1604, 531, 0, 0}, detail::W::Plain, detail::R::Plain},
    /* 23 ProfilePulseVoltage   */ {{1602, 533, 100, 100}, detail::W::Plain, detail::R::Plain},
    /* 24 ProfilePulseArcLength */ {{1603, 559, 0, 0}, detail::W::Plain, detail::R::DivideBy5},
    /* 25 ProfilePulseWFS       */ {{1601, 552, 50, 50}, detail::W::Length, detail::R::Length},
    /* 26 SequenceValue21       */ {{1693, 518, 0, 0}, detail::W::Plain, detail::R::Plain},
    /* 27 Reserved27            */ detail::kNoField,
    /* 28 Reserved28            */ detail::kNoField,
    /* 29 Reserved29            */ detail::kNoField,
    /* 30 Reserved30            */ detail::kNoField,
    /* 31 Reserved31            */ detail::kNoField,
    /* 32 Reserved32            */ detail::kNoField,
    /* 33 Units                 */ {{2365, kUnitNone, 0, 0}, detail::W::Plain, detail::R::Plain},
    /* 34 Market                */ {{2310, kUnitNone, 0, 0}, detail::W::Plain, detail::R::Plain},
}};

// A key whose value is a wire speed or length: converted by the units.
constexpr bool IsLengthKey(uint32_t key)
{
    return key < kFieldTableSize && kPSFieldTable[key].write == PSWriteConversion::Length;
}

static_assert(
    [] {
        for (const PSFieldDefinition& d : kPSFieldTable)
            if ((d.write == PSWriteConversion::Length) != (d.read == PSReadConversion::Length)) return false;
        return true;
    }(),
    "a length field converts both ways");

// Command value -> field value. Values outside 0..65535 saturate (a negative
// value becomes 0) rather than wrap, so an out-of-range request can never
// reach the power source as some unrelated small number. metric selects the
// unit of Length (LengthToPowerSource).
uint16_t ConvertWrite(PSWriteConversion conversion, int32_t value, bool metric);
// Field value read back -> command value; metric as for ConvertWrite
// (LengthToRobot).
int32_t ConvertRead(PSReadConversion conversion, uint16_t value, bool metric);

using PSWriteConverter = std::function<uint16_t(int32_t)>;
using PSReadConverter = std::function<int32_t(uint16_t)>;

// One converter per value key. The converters of the length fields read
// gMetricUnits when they are called.
std::array<PSWriteConverter, kFieldTableSize> MakeWriteConverters();
std::array<PSReadConverter, kFieldTableSize> MakeReadConverters();

}  // namespace KavenorApi
