// Power-source feedback mapping: status record -> PSFeedback -> data image.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "automation/AutomationShim.h"
#include "automation/PSCommandConverters.h"
#include "containers/AutomationData.h"
#include "util/Console.h"
#include "util/LatencyTrace.h"

namespace KavenorApi {

namespace {

using Kavenor::PSFeedback_e;
using Kavenor::PSWeldFlags_e;
using Status = KavenorMachineStatus;
namespace AD = AutomationData;
namespace FB = AD::WeldFbValues_e;
namespace WOF = AD::WeldOutputFlags_e;

constexpr std::size_t kItems = Kavenor::kPSFeedbackCount;
// MapFlag gives 0 for a bit above this one, so an item placed higher in kIndexRows would read as
// off without any error.
constexpr int kHighestFlagBit = 17;

// Offsets between the trims the power source reports and the robot's values.
constexpr int kArcLengthOffset = 100;
// The robot's values carry no sign, so the offsets lift the trims above 0: an arc length trim of
// -2.5 is mapped to -25 tenths and shown as 75, an arc control trim of -10 is shown as 15.
constexpr int kArcControlOffset = 25;

// ---- Mapping tables --------------------------------------------------------

// Record position of each feedback item: a bit of the flags word, an integer
// or a real value, as the item's map reads it. One row per item, in item order.
struct IndexRow {
    PSFeedback_e item;
    int16_t index;
};
// A number can stand in several rows without a clash, since the maps read different arrays: 12 is
// a flag bit for ArcDetect, an integer for ErrorCode and a real value for PresetWFS. The maps of
// ActiveProcess, ActiveWiretype, ActiveGasType and ActiveWireSize_In use constants of the status
// record instead, so changing their rows here does not change what they read.
constexpr IndexRow kIndexRows[] = {
    {PSFeedback_e::Synergic, 3},       {PSFeedback_e::Error, 2},
    {PSFeedback_e::ArcDetect, 12},     {PSFeedback_e::OutputFlag7, 13},
    {PSFeedback_e::StatusFlag14, 14},  {PSFeedback_e::StatusValue0, 0},
    {PSFeedback_e::ErrorCode, 12},     {PSFeedback_e::MemoryNumber, 4},
    {PSFeedback_e::ActiveProcess, 5},  {PSFeedback_e::ActiveWiretype, 7},
    {PSFeedback_e::ActiveGasType, 8},  {PSFeedback_e::StatusValue6, 6},
    {PSFeedback_e::RealValue0, 0},     {PSFeedback_e::RealValue1, 1},
    {PSFeedback_e::RealValue2, 2},     {PSFeedback_e::FbValue4, 3},
    {PSFeedback_e::ActualWFS, 4},      {PSFeedback_e::FbValue3, 5},
    {PSFeedback_e::ActiveWireSize_In, 7}, {PSFeedback_e::RealValue8, 8},
    {PSFeedback_e::PresetVoltage, 9},  {PSFeedback_e::PresetArcLen, 10},
    {PSFeedback_e::PresetWFS, 12},     {PSFeedback_e::PresetArcCon, 13},
};

// Live: what the power source is doing now, 0 in the image while it is gone.
// Kept: presets, program, configuration and status, which outlast the
// connection.
enum class Now : bool { Kept, Live };
constexpr Now Kept = Now::Kept;
constexpr Now Live = Now::Live;

// Feedback items into WeldFbValues, plus the offset of the robot's value.
struct ValueRow {
    PSFeedback_e item;
    std::size_t element;
    // Added to the mapped value before it is cut to 16 bits; a sum below 0 would wrap to a large
    // number.
    int offset;
    Now now;
};
// WriteFeedbackToImage walks these rows in step with kValueTargets, which is built from the same
// table, so the order is free. A new row also changes the counts and the target lists by itself.
constexpr ValueRow kValueRows[] = {
    {PSFeedback_e::ActualWFS, FB::ActualWFS, 0, Live},
    {PSFeedback_e::FbValue4, FB::FbValue4, 0, Kept},
    {PSFeedback_e::PresetVoltage, FB::PresetVoltage, 0, Kept},
    {PSFeedback_e::PresetArcLen, FB::PresetArcLen, kArcLengthOffset, Kept},
    {PSFeedback_e::PresetWFS, FB::PresetWFS, 0, Kept},
    {PSFeedback_e::PresetArcCon, FB::PresetArcCon, kArcControlOffset, Kept},
    {PSFeedback_e::ActiveProcess, FB::ActiveProcess, 0, Kept},
    {PSFeedback_e::ActiveGasType, FB::ActiveGasType, 0, Kept},
    {PSFeedback_e::ActiveWireSize_In, FB::ActiveWireSize_In, 0, Kept},
    {PSFeedback_e::ActiveWiretype, FB::ActiveWiretype, 0, Kept},
    {PSFeedback_e::FbValue3, FB::FbValue3, 0, Kept},
    {PSFeedback_e::MemoryNumber, FB::MemoryNumber, 0, Kept},
    {PSFeedback_e::ErrorCode, FB::ErrorCode, 0, Kept},
};
// WeldFbValues elements the mapping leaves to others: the coprocessor link
// measures arc voltage and current, the automation thread scales FbValue4,
// FbValue15 has no source.
constexpr std::size_t kValuesNotMapped[] = {FB::ActualArcVoltage, FB::ActualArcCurrent, FB::ScaledFbValue4,
                                            FB::FbValue15};

// Feedback items into WeldOutputFlags, on when the item is not 0 (arc detect:
// see ArcDetectOutput).
struct ItemFlagRow {
    PSFeedback_e item;
    std::size_t element;
    Now now;
};
constexpr ItemFlagRow kItemFlagRows[] = {
    {PSFeedback_e::ArcDetect, WOF::ArcDetect, Live},
    {PSFeedback_e::OutputFlag7, WOF::OutputFlag7, Kept},
    {PSFeedback_e::Error, WOF::Error, Kept},
    {PSFeedback_e::Synergic, WOF::Synergic, Kept},
};
// The actuator flags the power source reports, into WeldOutputFlags.
struct ActuatorFlagRow {
    PSWeldFlags_e flag;
    std::size_t element;
    Now now;
};
constexpr ActuatorFlagRow kActuatorFlagRows[] = {
    {PSWeldFlags_e::Contactor, WOF::ContactorStatus, Live},
    {PSWeldFlags_e::WireFeedForward, WOF::FeedForwardStatus, Live},
    {PSWeldFlags_e::WireRetract, WOF::FeedRetractStatus, Live},
    {PSWeldFlags_e::Gas, WOF::GasStatus, Live},
};
// WeldOutputFlags elements the automation thread and the touch sense write.
constexpr std::size_t kFlagsNotMapped[] = {WOF::TouchSenseEnabled, WOF::TouchDetected, WOF::PSConnected,
                                           WOF::Ready};
// Feedback items the image does not show.
constexpr PSFeedback_e kItemsNotInImage[] = {PSFeedback_e::StatusFlag14, PSFeedback_e::StatusValue0,
                                             PSFeedback_e::StatusValue6, PSFeedback_e::RealValue0,
                                             PSFeedback_e::RealValue1, PSFeedback_e::RealValue2,
                                             PSFeedback_e::RealValue8};

// ---- Compile-time checks of the tables -------------------------------------

// Uses of each of N keys. A key out of range fails the "exactly once" check.
template <std::size_t N>
struct Uses {
    // The tally starts at 0 for each key. Add and AddAll return the object itself, so one
    // static_assert can chain several tables into a single tally.
    std::array<int, N> count{};
    bool inRange = true;

    constexpr Uses& Add(std::size_t key)
    {
        // Noted instead of indexed: an access past the array in a constant expression would break
        // the build before the assert could show its own text.
        if (key < N)
            ++count[key];
        else
            inRange = false;
        return *this;
    }
    template <typename Rows, typename Key>
    constexpr Uses& AddAll(const Rows& rows, Key key)
    {
        // The cast lets element numbers and enum items go through the same tally.
        for (const auto& row : rows) Add(static_cast<std::size_t>(key(row)));
        return *this;
    }
    constexpr bool OnceEach() const
    {
        if (!inRange) return false;
        // A count of 0 is a key nobody handles, a count of 2 a key with two writers; both fail the
        // check.
        for (int c : count)
            if (c != 1) return false;
        return true;
    }
};

// Ways to get the key out of a row for AddAll: the tables hold it as item or element, while in the
// plain lists the entry is the key itself.
constexpr auto kItemOf = [](const auto& row) { return row.item; };
constexpr auto kElementOf = [](const auto& row) { return row.element; };
constexpr auto kSelf = [](auto key) { return key; };

constexpr bool IndexRowsInItemOrder()
{
    // Tested first, because the loop below indexes the table up to kItems and would run past the
    // end of a short one.
    if (std::size(kIndexRows) != kItems) return false;
    for (std::size_t e = 0; e < kItems; ++e)
        if (static_cast<std::size_t>(kIndexRows[e].item) != e) return false;
    return true;
}
static_assert(IndexRowsInItemOrder(), "the index table needs one row per feedback item, in item order");

// A new WeldFbValues element does not build until it is put in one of the two tables, and an
// element cannot be claimed by both.
static_assert(Uses<FB::kElements.size()>{}.AddAll(kValueRows, kElementOf).AddAll(kValuesNotMapped, kSelf).OnceEach(),
              "every WeldFbValues element needs exactly one source: a row of kValueRows or kValuesNotMapped");
static_assert(Uses<WOF::kElements.size()>{}
                  .AddAll(kItemFlagRows, kElementOf)
                  .AddAll(kActuatorFlagRows, kElementOf)
                  .AddAll(kFlagsNotMapped, kSelf)
                  .OnceEach(),
              "every WeldOutputFlags element needs exactly one source: an item, an actuator flag or kFlagsNotMapped");
static_assert(Uses<kItems>{}
                  .AddAll(kValueRows, kItemOf)
                  .AddAll(kItemFlagRows, kItemOf)
                  .AddAll(kItemsNotInImage, kSelf)
                  .OnceEach(),
              "every feedback item goes into the image once or is listed in kItemsNotInImage");
static_assert(Uses<Kavenor::kPSWeldFlagCount>{}
                  .AddAll(kActuatorFlagRows, [](const ActuatorFlagRow& row) { return row.flag; })
                  .OnceEach(),
              "every actuator flag needs exactly one WeldOutputFlags element");

// The table is zero-filled before the rows are applied, so an item without a row would quietly
// read position 0. The row check above is what rules that out.
constexpr std::array<int16_t, kItems> IndexTable()
{
    std::array<int16_t, kItems> table{};
    for (const IndexRow& row : kIndexRows) table[static_cast<std::size_t>(row.item)] = row.index;
    return table;
}

// Element lists for one scatter write into a block: the elements of the
// rows of one or more tables in row order, all or only the live ones.
enum class Rows { All, LiveOnly };
template <typename Row, std::size_t N>
constexpr std::size_t LiveCount(const Row (&rows)[N])
{
    std::size_t count = 0;
    for (const Row& row : rows) count += row.now == Live ? 1 : 0;
    return count;
}
template <std::size_t Count, typename... Tables>
constexpr std::array<uint16_t, Count> ElementsOf(Rows which, const Tables&... tables)
{
    // Count has to match the rows picked. One too few writes past the array and stops the build;
    // one too many leaves a trailing 0, which would name element 0 as a further target.
    std::array<uint16_t, Count> elements{};
    std::size_t at = 0;
    // The fold below calls this for the tables from left to right, so the argument order fixes the
    // positions in which the values have to be filled in later.
    const auto add = [&](const auto& rows) {
        for (const auto& row : rows)
            if (which == Rows::All || row.now == Live) elements[at++] = static_cast<uint16_t>(row.element);
    };
    (add(tables), ...);
    return elements;
}
// The counts follow from the tables: 13 value rows and 8 flag rows, of which 1 value (ActualWFS)
// and 5 flags (ArcDetect and the four actuators) are live.
constexpr std::size_t kValueCount = std::size(kValueRows);
constexpr std::size_t kFlagCount = std::size(kItemFlagRows) + std::size(kActuatorFlagRows);
constexpr std::size_t kLiveValueCount = LiveCount(kValueRows);
constexpr std::size_t kLiveFlagCount = LiveCount(kItemFlagRows) + LiveCount(kActuatorFlagRows);
constexpr auto kValueTargets = ElementsOf<kValueCount>(Rows::All, kValueRows);
constexpr auto kFlagTargets = ElementsOf<kFlagCount>(Rows::All, kItemFlagRows, kActuatorFlagRows);
constexpr auto kLiveValueTargets = ElementsOf<kLiveValueCount>(Rows::LiveOnly, kValueRows);
constexpr auto kLiveFlagTargets = ElementsOf<kLiveFlagCount>(Rows::LiveOnly, kItemFlagRows, kActuatorFlagRows);

// Whether the image shows a row's value: live ones only while the power
// source is present.
bool Shown(Now now, bool present) { return present || now == Kept; }

// Process codes the status record reports, and the modes of family 10.
constexpr uint32_t kFamilyTesmarQuaven = 10;
constexpr uint32_t kFamilyLusket = 11;
constexpr uint32_t kFamilyOrlind = 14;
constexpr uint32_t kFamilyNembrol = 15;
constexpr uint32_t kModeTesmar = 49284;
constexpr uint32_t kModeQuaven = 49493;

int Item(const Kavenor::PSFeedback& feedback, PSFeedback_e e) { return feedback.Get(e); }

// WeldOutputFlags ArcDetect: the power source's arc signal, or a copy of
// WeldStart while the robot runs in simulation mode.
bool ArcDetectOutput(const Kavenor::PSFeedback& feedback)
{
    namespace WCF = AutomationData::WeldCommandFlags_e;
    // In simulation the weld output gate keeps the contactor off, so no arc signal would come
    // back. The robot gets its own WeldStart returned in its place.
    if (AutomationData::WeldCommandFlags.Get(WCF::SimulationMode))
        return AutomationData::WeldCommandFlags.Get(WCF::WeldStart);
    return Item(feedback, PSFeedback_e::ArcDetect) != 0;
}

// Truncation toward zero that stays defined for any double: NaN gives 0,
// values beyond the range give its nearest end.
int64_t TruncateClamped(double value, int64_t low, int64_t high)
{
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    // The limits are applied before the cast, because converting a double outside the target range
    // is undefined. In range, 7.9 gives 7 and -7.9 gives -7; infinity gives high.
    if (t <= static_cast<double>(low)) return low;
    if (t >= static_cast<double>(high)) return high;
    return static_cast<int64_t>(t);
}

int32_t TruncateToInt(double value)
{
    return static_cast<int32_t>(
        TruncateClamped(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

uint32_t TruncateToUnsigned(double value)
{
    // A negative input ends at 0 here and does not wrap to a huge unsigned value.
    return static_cast<uint32_t>(TruncateClamped(value, 0, std::numeric_limits<uint32_t>::max()));
}

// An index of -1, the mark of an unset item, fails these tests, and the map that asked then
// returns 0.
bool RealIndex(int x) { return x >= 0 && static_cast<std::size_t>(x) < Status::kRealCount; }
bool IntIndex(int x) { return x >= 0 && static_cast<std::size_t>(x) < Status::kIntCount; }

int ProcessIndex(const Status& status)
{
    // The result is the process number the robot sees and the one its program request is compared
    // with, so these numbers must keep their meaning. Family 10 with mode 49493 gives 2, family 14
    // gives 1 whatever the mode, and a family not listed gives 5.
    const uint32_t family = status.int_values[Status::kIntProcess];
    const uint32_t mode = status.int_values[Status::kIntProcessMode];
    if (family == kFamilyTesmarQuaven) {
        if (mode == kModeTesmar) return 0;
        if (mode == kModeQuaven) return 2;
        return 5;
    }
    if (family == kFamilyOrlind) return 1;
    if (family == kFamilyLusket) return 3;
    if (family == kFamilyNembrol) return 4;
    return 5;
}

template <typename Block>
std::string Labelled(Block& block, std::span<const AD::ElementName> names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? " " : ", ");
        text += names[i].name;
        text += ": ";
        // The cast prints a flag as 0 or 1 and a value as a plain number, so one template serves
        // both kinds of block.
        text += std::to_string(static_cast<unsigned>(block.Get(names[i].index)));
    }
    return text;
}
}  // namespace

int AutomationShim::MapFlag(PSFeedback_e item, const Status& status) const
{
    const int x = m_FeedbackIndex[static_cast<std::size_t>(item)];
    // Checked before the shift, since a negative shift count is undefined. With Synergic at bit 3,
    // flags of 0x8 give 1.
    if (x < 0 || x > kHighestFlagBit) return 0;
    return (status.flags >> x) & 1u;
}

int AutomationShim::MapInteger(PSFeedback_e item, const Status& status) const
{
    const int x = m_FeedbackIndex[static_cast<std::size_t>(item)];
    // An index outside the record gives 0, which a caller cannot tell from a reported value of 0.
    return IntIndex(x) ? static_cast<int32_t>(status.int_values[x]) : 0;
}

int AutomationShim::MapTenths(PSFeedback_e item, const Status& status) const
{
    const int x = m_FeedbackIndex[static_cast<std::size_t>(item)];
    // Scaling before truncation keeps one decimal without rounding: 23.57 gives 235, not 236.
    return RealIndex(x) ? TruncateToInt(status.real_values[x] * 10.0) : 0;
}

int AutomationShim::MapReal(PSFeedback_e item, const Status& status) const
{
    const int x = m_FeedbackIndex[static_cast<std::size_t>(item)];
    return RealIndex(x) ? TruncateToInt(status.real_values[x]) : 0;
}

int AutomationShim::MapWireSpeed(PSFeedback_e item, const Status& status) const
{
    const int x = m_FeedbackIndex[static_cast<std::size_t>(item)];
    if (!RealIndex(x)) return 0;
    // The command server's rule for wire speeds, so that what the robot
    // reads here goes back to the power source unchanged.
    if (AD::gMetricUnits.load()) return LengthToRobot(TruncateToUnsigned(status.real_values[x]), true);
    // On this path a negative speed keeps its sign, while the metric path above has cut it to 0
    // before converting.
    return TruncateToInt(status.real_values[x]);
}

bool AutomationShim::InitializeMaps()
{
    m_FeedbackIndex.fill(-1);
    m_FeedbackIndex = IndexTable();

    bool result = true;
    for (std::size_t e = 1; e < kItems; ++e) {
        if (m_FeedbackIndex[e] < 0) {
            ErrorLine(0, kShimErrorSource, 1025,
                      "TL Shim: Error initializing values map for PSFeedback - Index: " + std::to_string(e) +
                          " Value at index: " + std::to_string(m_FeedbackIndex[e]));
            SystemErrorLine(0);
            result = false;
        }
    }

    // Cleared first, so that an item given no map below is skipped by UpdatePSFeedback and keeps
    // its stored value.
    for (FeedbackMap& map : m_FeedbackMaps) map = nullptr;
    // These lambdas capture this and end up in the object's own m_FeedbackMaps, so the object has
    // to stay at its address for as long as the maps are in use.
    const auto flag = [this](PSFeedback_e e, const Status& s) { return MapFlag(e, s); };
    const auto integer = [this](PSFeedback_e e, const Status& s) { return MapInteger(e, s); };
    const auto tenths = [this](PSFeedback_e e, const Status& s) { return MapTenths(e, s); };
    const auto real = [this](PSFeedback_e e, const Status& s) { return MapReal(e, s); };
    const auto wireSpeed = [this](PSFeedback_e e, const Status& s) { return MapWireSpeed(e, s); };
    // The index maps below keep this pointer, so the program tables must live as long as the maps.
    // The lookups run when a value is mapped, not now, and so see the tables as they are at that
    // time.
    const PSPrograms* programs = &m_CommandServer.Programs();

    using E = PSFeedback_e;
    auto set = [this](E e, FeedbackMap map) { m_FeedbackMaps[static_cast<std::size_t>(e)] = std::move(map); };
    for (E e : {E::Synergic, E::Error, E::ArcDetect, E::OutputFlag7, E::StatusFlag14}) set(e, flag);
    for (E e : {E::StatusValue0, E::ErrorCode, E::MemoryNumber, E::StatusValue6}) set(e, integer);
    set(E::ActiveProcess, [](E, const Status& s) { return ProcessIndex(s); });
    set(E::ActiveWiretype, [programs](E, const Status& s) {
        // The code is taken from the low 16 bits of the record's integer; the mask drops the rest
        // before the narrowing cast.
        return static_cast<int>(
            programs->GetWireTypeIndex(static_cast<uint16_t>(s.int_values[Status::kIntWireType] & 0xFFFFu)));
    });
    set(E::ActiveGasType, [programs](E, const Status& s) {
        return static_cast<int>(
            programs->GetGasTypeIndex(static_cast<uint16_t>(s.int_values[Status::kIntGas] & 0xFFFFu)));
    });
    set(E::ActiveWireSize_In, [programs](E, const Status& s) {
        // Inches to thousandths; the cast keeps the low 16 bits.
        const int64_t code = TruncateClamped(s.real_values[Status::kRealWireSize] * 1000.0,
                                             std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max());
        // A size of 0.0625 inches becomes 62.5 and then code 62. The clamp comes before the
        // narrowing, so even an absurd size in the record gives a defined, if meaningless, code.
        return static_cast<int>(programs->GetWireSizeIndex(static_cast<uint16_t>(code)));
    });
    // The scale has to fit the offset added later: PresetArcLen is mapped in tenths to go with an
    // offset of 100, PresetArcCon in whole units to go with 25.
    for (E e : {E::RealValue0, E::RealValue1, E::FbValue4, E::PresetVoltage, E::PresetArcLen}) set(e, tenths);
    for (E e : {E::RealValue2, E::FbValue3, E::RealValue8, E::PresetArcCon}) set(e, real);
    for (E e : {E::ActualWFS, E::PresetWFS}) set(e, wireSpeed);

    // Set last, because UpdatePSFeedback refuses to run until this is true and so does not meet
    // half-filled maps during the first set-up.
    m_MapsInitialized = result;
    return result;
}

bool AutomationShim::RefreshMachineStatus()
{
    // UpdatePSFeedback maps m_Status under the same lock, so a mapping pass works on one whole
    // record and not on a mixture of two.
    std::lock_guard lock(s_FeedbackMutex);
    const uint32_t counter = m_Das.IsDataValid(KavenorMachineCommon::eDataKindStatus)
                                 ? m_Das.update_counters[KavenorMachineCommon::eDataKindStatus].load()
                                 : 0;
    if (counter == m_StatusCounter) return false;
    Status fresh;
    // A failed read or a record without its valid flag leaves both m_Status and m_StatusCounter
    // alone, so the next call tries again.
    if (!m_Das.GetMachineStatus(fresh, true) || !(fresh.flags & Status::kFlagValid)) return false;
    m_Status = fresh;
    // The number comes from the copy and not from the counter read above: a newer record may have
    // arrived in between, and the older number would make the same record count as new again.
    m_StatusCounter = fresh.update_counter;
    return true;
}

Kavenor::PSFeedback AutomationShim::GetPSFeedback()
{
    // The caller gets a copy made under the lock and can read it at leisure while the mapping goes
    // on.
    std::lock_guard lock(s_FeedbackMutex);
    return s_PSFeedback;
}

bool AutomationShim::UpdatePSFeedback()
{
    if (!m_MapsInitialized.load()) {
        ErrorLine(0, kShimErrorSource, 1197,
                  "KM::AutomationShim::GetPSFeedback - Maps not initialized. Update InitializeMap function.");
        SystemErrorLine(0);
        return false;
    }
    // Held to the end, across the mapping, the comparison and the writes to the image.
    // WriteFeedbackToImage relies on this and takes no lock itself; ClearLiveFeedback does take
    // it, so the two cannot interleave.
    std::lock_guard lock(s_FeedbackMutex);

    // Left out of the change test: a flip of this state alone does not rewrite the image.
    s_PSFeedback.m_Connected = m_Automation.IsConnected();
    bool changed = false;
    for (std::size_t e = 0; e < kItems; ++e) {
        if (!m_FeedbackMaps[e]) continue;
        const auto item = static_cast<PSFeedback_e>(e);
        // The map runs even after a change has been found, because each new value has to be
        // stored. A value can change without a new status record, for instance when the metric
        // setting is switched.
        const int value = m_FeedbackMaps[e](item, m_Status);
        changed = changed || value != s_PSFeedback.m_Values[e];
        s_PSFeedback.m_Values[e] = value;
    }

    const uint16_t flags = m_Automation.GetActuatorFlags();
    // The first reading has nothing to be compared with. It becomes its own predecessor and so
    // does not count as a change.
    if (!m_HaveLastActuatorFlags) {
        m_LastActuatorFlags = flags;
        m_HaveLastActuatorFlags = true;
    }
    changed = changed || flags != m_LastActuatorFlags;
    m_LastActuatorFlags = flags;
    for (std::size_t i = 0; i < kActuatorBits.size(); ++i) {
        // Position i of kActuatorBits is taken as flag number i of PSWeldFlags_e, so the two
        // orders have to agree.
        s_PSFeedback.Set(static_cast<Kavenor::PSWeldFlags_e>(i), (flags & kActuatorBits[i]) != 0);
    }

    s_PSError = Item(s_PSFeedback, PSFeedback_e::Error) != 0;
    // A record mapped while the power source is gone says nothing about now.
    const bool present = m_Das.IsMachineConnected();
    if (!changed) {
        // The robot switches SimulationMode and WeldStart without the power
        // source's feedback changing: the echo follows them all the same.
        AD::WeldOutputFlags.Set(WOF::ArcDetect, present && ArcDetectOutput(s_PSFeedback));
        return false;
    }

    WriteFeedbackToImage(present);
    if (LatencyTraceOn()) LatencyStamp("status", Item(s_PSFeedback, PSFeedback_e::PresetWFS));

    if (Verbose(3)) Console("UpdatePSFeedback - PSReady: " + std::to_string(s_PSFeedback.m_Connected));
    if (Verbose(1)) {
        Console("AutomationShim:: AutomationData Weld Outputs :\n\n" +
                Labelled(AD::WeldFbValues, AD::WeldFbValues_e::kElements) +
                Labelled(AD::WeldOutputFlags, AD::WeldOutputFlags_e::kElements) +
                ", ActiveMemory: " + std::to_string(AD::ActiveMemory.load()));
        Console("AutomationData Sequence Outputs:\n\n" +
                Labelled(AD::SequenceFbValues, AD::SequenceFbValues_e::kElements));
    }
    if (Verbose(4)) Console("UpdatePSFeedback PSFeedback:\n" + s_PSFeedback.GetString());
    return true;
}

void AutomationShim::WriteFeedbackToImage(bool present)
{
    using E = PSFeedback_e;
    const auto v16 = [](int value) { return static_cast<uint16_t>(value); };
    const Kavenor::PSFeedback& fb = s_PSFeedback;

    // Read before the write to WeldFbValues below, which replaces MemoryNumber with the received
    // one and would hide the change.
    const uint16_t stored = AD::WeldFbValues.Get(FB::MemoryNumber);
    const uint16_t received = v16(Item(fb, E::MemoryNumber));

    // A memory change loads the new slot's presets into the robot's command
    // values without marking them changed: the automation state machine does
    // not send them back, and a robot write still pending keeps its value
    // and its flag.
    if (received != stored) {
        if (Verbose(2)) {
            Console("HandlePSFeedback: Memory change detected Stored: " + std::to_string(stored) +
                    " Recvd: " + std::to_string(received));
        }
        namespace WCV = AD::WeldCommandValues_e;
        static constexpr std::array<uint16_t, 4> kPresetTargets{WCV::Voltage, WCV::ArcLength, WCV::ArcControl, WCV::WFS};
        // Matched with kPresetTargets by position. The offsets are the same as in kValueRows, so
        // the robot finds the same number in its command value as in the feedback.
        const std::array<uint16_t, 4> presets{
            v16(Item(fb, E::PresetVoltage)),
            v16(Item(fb, E::PresetArcLen) + kArcLengthOffset),
            v16(Item(fb, E::PresetArcCon) + kArcControlOffset),
            v16(Item(fb, E::PresetWFS)),
        };
        AD::WeldCommandValues.LoadUnmarked(kPresetTargets, presets);
    }

    {
        std::array<uint16_t, kValueCount> values{};
        for (std::size_t i = 0; i < kValueCount; ++i) {
            const ValueRow& row = kValueRows[i];
            // The offset is inside the choice, so a hidden row shows a plain 0 and not its offset.
            values[i] = Shown(row.now, present) ? v16(Item(fb, row.item) + row.offset) : 0;
        }
        ArrayContainer<uint16_t, kValueCount> targets(kValueTargets);
        ArrayContainer<uint16_t, kValueCount> source(values);
        AD::WeldFbValues.Set(targets, source);
    }

    {
        // In the order of kFlagTargets: the item flags, then the actuator flags.
        std::array<bool, kFlagCount> flags{};
        std::size_t at = 0;
        for (const ItemFlagRow& row : kItemFlagRows) {
            const bool on = row.item == E::ArcDetect ? ArcDetectOutput(fb) : Item(fb, row.item) != 0;
            // Presence also governs the simulated arc: with the power source gone ArcDetect is off
            // even while WeldStart is on.
            flags[at++] = on && Shown(row.now, present);
        }
        for (const ActuatorFlagRow& row : kActuatorFlagRows) flags[at++] = fb.Get(row.flag) && Shown(row.now, present);
        ArrayContainer<uint16_t, kFlagCount> targets(kFlagTargets);
        ArrayContainer<bool, kFlagCount> source(flags);
        AD::WeldOutputFlags.Set(targets, source);
    }

    // Slots count from 1 and PresetData from 0, so memory 3 goes to PresetData[2]. A memory
    // outside the slots captures nothing, and ActiveMemory keeps the previous slot.
    if (received >= 1 && received <= AD::kMemorySlotCount) {
        AD::PresetDataBlock& preset = AD::PresetData[received - 1];
        // The order is that of positions 0 to 8 in the block, with a 0 for position 4. The trims
        // go in without the robot's offsets, so -25 tenths is stored as 65511.
        const uint16_t values[] = {
            v16(Item(fb, E::PresetWFS)),      v16(Item(fb, E::PresetVoltage)),     v16(Item(fb, E::PresetArcLen)),
            v16(Item(fb, E::PresetArcCon)),   0,                                   v16(Item(fb, E::ActiveProcess)),
            v16(Item(fb, E::ActiveWiretype)), v16(Item(fb, E::ActiveGasType)),     v16(Item(fb, E::ActiveWireSize_In)),
        };
        // The write covers positions 0 to 8, so a smaller block is not written at all.
        if (preset.Size() > 8) preset.Set(0, std::size(values), values);
        preset.Captured = true;
        // Set after the presets are in place: the start-up memory cycle waits for this number and
        // goes on to the next slot as soon as it matches.
        AD::ActiveMemory = received;
    }
}

void AutomationShim::ClearLiveFeedback()
{
    // One write per block: a reader never sees the arc gone but the
    // contactor still on.
    std::lock_guard lock(s_FeedbackMutex);
    // The target lists hold the live rows alone, so presets, program, memory number and error code
    // keep their last values in the image.
    ArrayContainer<uint16_t, kLiveValueCount> valueTargets(kLiveValueTargets);
    ArrayContainer<uint16_t, kLiveValueCount> zeros(std::array<uint16_t, kLiveValueCount>{});
    AD::WeldFbValues.Set(valueTargets, zeros);
    ArrayContainer<uint16_t, kLiveFlagCount> flagTargets(kLiveFlagTargets);
    ArrayContainer<bool, kLiveFlagCount> off(std::array<bool, kLiveFlagCount>{});
    AD::WeldOutputFlags.Set(flagTargets, off);
}

}  // namespace KavenorApi
