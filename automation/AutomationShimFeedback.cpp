// Power-source feedback mapping: status record -> PSFeedback -> data image.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "automation/AutomationShim.h"
#include "automation/PSCommandConverters.h"
#include "containers/AutomationData.h"
#include "util/Console.h"

namespace KavenorApi {

namespace {

using Kavenor::PSFeedback_e;
using Status = KavenorMachineStatus;
namespace AD = AutomationData;

constexpr std::size_t kItems = Kavenor::kPSFeedbackCount;
constexpr int kHighestFlagBit = 17;

// Record index of each feedback item.
constexpr std::array<int16_t, kItems> kIndexTable{3, 2, 12, 13, 14, 0, 12, 4, 5, 7, 8, 6,
                                                  0, 1, 2,  3,  4,  5, 7,  8, 9, 10, 12, 13};

// Process codes the status record reports, and the modes of family 10.
constexpr uint32_t kFamilyTesmarQuaven = 10;
constexpr uint32_t kFamilyLusket = 11;
constexpr uint32_t kFamilyOrlind = 14;
constexpr uint32_t kFamilyNembrol = 15;
constexpr uint32_t kModeTesmar = 49284;
constexpr uint32_t kModeQuaven = 49493;

// Offsets between the trims the power source reports and the robot's values.
constexpr int kArcLengthOffset = 100;
constexpr int kArcControlOffset = 25;
// Target that lies outside the 17-element WeldFbValues block: skipped.
constexpr uint16_t kNoTarget = 17;
constexpr uint16_t kNoValue = 65535;

int Item(const Kavenor::PSFeedback& feedback, PSFeedback_e e) { return feedback.Get(e); }

// WeldOutputFlags ArcDetect: the power source's arc signal, or a copy of
// WeldStart while the robot runs in simulation mode.
bool ArcDetectOutput(const Kavenor::PSFeedback& feedback)
{
    namespace WCF = AutomationData::WeldCommandFlags_e;
    if (AutomationData::WeldCommandFlags.Get(WCF::SimulationMode))
        return AutomationData::WeldCommandFlags.Get(WCF::WeldStart);
    return Item(feedback, PSFeedback_e::ArcDetect) != 0;
}

// Truncation toward zero that stays defined for any double: NaN gives 0,
// values beyond the range give its nearest end.
int64_t TruncateClamped(double value, int64_t low, int64_t high)
{
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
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
    return static_cast<uint32_t>(TruncateClamped(value, 0, std::numeric_limits<uint32_t>::max()));
}

bool RealIndex(int x) { return x >= 0 && static_cast<std::size_t>(x) < Status::kRealCount; }
bool IntIndex(int x) { return x >= 0 && static_cast<std::size_t>(x) < Status::kIntCount; }

int ProcessIndex(const Status& status)
{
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
        text += std::to_string(static_cast<unsigned>(block.Get(names[i].index)));
    }
    return text;
}
}  // namespace

int AutomationShim::MapFlag(PSFeedback_e item, const Status& status) const
{
    const int x = m_FeedbackIndex[static_cast<std::size_t>(item)];
    if (x < 0 || x > kHighestFlagBit) return 0;
    return (status.flags >> x) & 1u;
}

int AutomationShim::MapInteger(PSFeedback_e item, const Status& status) const
{
    const int x = m_FeedbackIndex[static_cast<std::size_t>(item)];
    return IntIndex(x) ? static_cast<int32_t>(status.int_values[x]) : 0;
}

int AutomationShim::MapTenths(PSFeedback_e item, const Status& status) const
{
    const int x = m_FeedbackIndex[static_cast<std::size_t>(item)];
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
    return TruncateToInt(status.real_values[x]);
}

bool AutomationShim::InitializeMaps()
{
    m_FeedbackIndex.fill(-1);
    m_FeedbackIndex = kIndexTable;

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

    for (FeedbackMap& map : m_FeedbackMaps) map = nullptr;
    const auto flag = [this](PSFeedback_e e, const Status& s) { return MapFlag(e, s); };
    const auto integer = [this](PSFeedback_e e, const Status& s) { return MapInteger(e, s); };
    const auto tenths = [this](PSFeedback_e e, const Status& s) { return MapTenths(e, s); };
    const auto real = [this](PSFeedback_e e, const Status& s) { return MapReal(e, s); };
    const auto wireSpeed = [this](PSFeedback_e e, const Status& s) { return MapWireSpeed(e, s); };
    const PSPrograms* programs = &m_CommandServer.Programs();

    using E = PSFeedback_e;
    auto set = [this](E e, FeedbackMap map) { m_FeedbackMaps[static_cast<std::size_t>(e)] = std::move(map); };
    for (E e : {E::Synergic, E::Error, E::ArcDetect, E::OutputFlag7, E::StatusFlag14}) set(e, flag);
    for (E e : {E::StatusValue0, E::ErrorCode, E::MemoryNumber, E::StatusValue6}) set(e, integer);
    set(E::ActiveProcess, [](E, const Status& s) { return ProcessIndex(s); });
    set(E::ActiveWiretype, [programs](E, const Status& s) {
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
        return static_cast<int>(programs->GetWireSizeIndex(static_cast<uint16_t>(code)));
    });
    for (E e : {E::RealValue0, E::RealValue1, E::FbValue4, E::PresetVoltage, E::PresetArcLen}) set(e, tenths);
    for (E e : {E::RealValue2, E::FbValue3, E::RealValue8, E::PresetArcCon}) set(e, real);
    for (E e : {E::ActualWFS, E::PresetWFS}) set(e, wireSpeed);

    m_MapsInitialized = result;
    return result;
}

bool AutomationShim::RefreshMachineStatus()
{
    std::lock_guard lock(s_FeedbackMutex);
    const uint32_t counter = m_Das.IsDataValid(KavenorMachineCommon::eDataKindStatus)
                                 ? m_Das.update_counters[KavenorMachineCommon::eDataKindStatus].load()
                                 : 0;
    if (counter == m_StatusCounter) return false;
    Status fresh;
    if (!m_Das.GetMachineStatus(fresh, true) || !(fresh.flags & Status::kFlagValid)) return false;
    m_Status = fresh;
    m_StatusCounter = fresh.update_counter;
    return true;
}

Kavenor::PSFeedback AutomationShim::GetPSFeedback()
{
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
    std::lock_guard lock(s_FeedbackMutex);

    s_PSFeedback.m_Connected = m_Automation.IsConnected();
    bool changed = false;
    for (std::size_t e = 0; e < kItems; ++e) {
        if (!m_FeedbackMaps[e]) continue;
        const auto item = static_cast<PSFeedback_e>(e);
        const int value = m_FeedbackMaps[e](item, m_Status);
        changed = changed || value != s_PSFeedback.m_Values[e];
        s_PSFeedback.m_Values[e] = value;
    }

    const uint16_t flags = m_Automation.GetActuatorFlags();
    if (!m_HaveLastActuatorFlags) {
        m_LastActuatorFlags = flags;
        m_HaveLastActuatorFlags = true;
    }
    changed = changed || flags != m_LastActuatorFlags;
    m_LastActuatorFlags = flags;
    for (std::size_t i = 0; i < kActuatorBits.size(); ++i) {
        s_PSFeedback.Set(static_cast<Kavenor::PSWeldFlags_e>(i), (flags & kActuatorBits[i]) != 0);
    }

    s_PSError = Item(s_PSFeedback, PSFeedback_e::Error) != 0;
    if (!changed) {
        // The robot switches SimulationMode and WeldStart without the power
        // source's feedback changing: the echo follows them all the same.
        AD::WeldOutputFlags.Set(AD::WeldOutputFlags_e::ArcDetect, ArcDetectOutput(s_PSFeedback));
        return false;
    }

    WriteFeedbackToImage();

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

void AutomationShim::WriteFeedbackToImage()
{
    using E = PSFeedback_e;
    const auto v16 = [](int value) { return static_cast<uint16_t>(value); };
    const Kavenor::PSFeedback& fb = s_PSFeedback;

    const uint16_t stored = AD::WeldFbValues.Get(AD::WeldFbValues_e::MemoryNumber);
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
        const std::array<uint16_t, 4> presets{
            v16(Item(fb, E::PresetVoltage)),
            v16(Item(fb, E::PresetArcLen) + kArcLengthOffset),
            v16(Item(fb, E::PresetArcCon) + kArcControlOffset),
            v16(Item(fb, E::PresetWFS)),
        };
        AD::WeldCommandValues.LoadUnmarked(kPresetTargets, presets);
    }

    {
        // Element 5 (ScaledFbValue4) belongs to the automation thread and is
        // not written here.
        ArrayContainer<uint16_t, 16> targets(std::array<uint16_t, 16>{kNoTarget, kNoTarget, 0, 4, kNoTarget, 7, 8, 6,
                                                                      9, 11, 14, 13, 12, 3, 10, 16});
        ArrayContainer<uint16_t, 16> values(std::array<uint16_t, 16>{kNoValue,
                                        kNoValue,
                                        v16(Item(fb, E::ActualWFS)),
                                        v16(Item(fb, E::FbValue4)),
                                        0,
                                        v16(Item(fb, E::PresetVoltage)),
                                        v16(Item(fb, E::PresetArcLen) + kArcLengthOffset),
                                        v16(Item(fb, E::PresetWFS)),
                                        v16(Item(fb, E::PresetArcCon) + kArcControlOffset),
                                        v16(Item(fb, E::ActiveProcess)),
                                        v16(Item(fb, E::ActiveGasType)),
                                        v16(Item(fb, E::ActiveWireSize_In)),
                                        v16(Item(fb, E::ActiveWiretype)),
                                        v16(Item(fb, E::FbValue3)),
                                        v16(Item(fb, E::MemoryNumber)),
                                        v16(Item(fb, E::ErrorCode))});
        AD::WeldFbValues.Set(targets, values);
    }

    {
        ArrayContainer<uint16_t, 8> targets(std::array<uint16_t, 8>{0, 7, 9, 1, 3, 4, 2, 8});
        ArrayContainer<bool, 8> flags(std::array<bool, 8>{
            ArcDetectOutput(fb),
            Item(fb, E::OutputFlag7) != 0,
            Item(fb, E::Error) != 0,
            fb.Get(Kavenor::PSWeldFlags_e::Contactor),
            fb.Get(Kavenor::PSWeldFlags_e::WireFeedForward),
            fb.Get(Kavenor::PSWeldFlags_e::WireRetract),
            fb.Get(Kavenor::PSWeldFlags_e::Gas),
            Item(fb, E::Synergic) != 0,
        });
        AD::WeldOutputFlags.Set(targets, flags);
    }

    if (received >= 1 && received <= AD::kMemorySlotCount) {
        AD::PresetDataBlock& preset = AD::PresetData[received - 1];
        const uint16_t values[] = {
            v16(Item(fb, E::PresetWFS)),      v16(Item(fb, E::PresetVoltage)),     v16(Item(fb, E::PresetArcLen)),
            v16(Item(fb, E::PresetArcCon)),   0,                                   v16(Item(fb, E::ActiveProcess)),
            v16(Item(fb, E::ActiveWiretype)), v16(Item(fb, E::ActiveGasType)),     v16(Item(fb, E::ActiveWireSize_In)),
        };
        if (preset.Size() > 8) preset.Set(0, std::size(values), values);
        preset.Captured = true;
        AD::ActiveMemory = received;
    }
}

}  // namespace KavenorApi
