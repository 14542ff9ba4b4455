/*
 * Exchanges one fixed-size frame per cycle with the coprocessor over SPI, sending weld commands
 * from the automation image and writing the measured voltage and current back. ThreadRun opens the
 * device, waits for the carrier link, then calls Exchange until g_Running is cleared, and releases
 * what it opened. One bad frame takes the link status down; a run of kFailedFramesDown also zeroes
 * the actual values and raises the coprocessor fault, and a good frame clears both. The device
 * pointer has its own mutex and the status flags are atomic, while the frames and counters belong
 * to the link thread alone.
 */
#include "boardlink/CoprocSpiLink.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "boardlink/CarrierLinkStatus.h"
#include "containers/AutomationData.h"
#include "platform/hw/Crc16.h"
#include "platform/hw/Spi.h"
#include "util/Console.h"
#include "util/Log.h"
#include "util/ProcessGlobals.h"
#include "util/RateLimitedLog.h"
#include "util/SystemHelpers.h"

namespace CoprocSpiLink {

namespace {

using Frame = std::array<uint8_t, kFrameSize>;
using SleepFunction = std::function<void(std::chrono::milliseconds)>;
using CommandRunner = std::function<std::string(const std::string&)>;

// How often the wait for the carrier link looks at g_Running, which
// nobody announces on the condition.
constexpr std::chrono::milliseconds kStopPollInterval{100};

// Command bits of the transmit frame, by WeldCommandFlags element.
struct FlagBit {
    std::size_t element;
    uint16_t bit;
};
// The bits are combined with OR, so WeldStart with GasPurge gives 0x02 | 0x10 = 0x12. Bit 0 is not
// used by this table.
constexpr FlagBit kFlagBits[] = {
    {AutomationData::WeldCommandFlags_e::WeldStart, 1u << 1},
    {AutomationData::WeldCommandFlags_e::FeedForward, 1u << 2},
    {AutomationData::WeldCommandFlags_e::FeedRetract, 1u << 3},
    {AutomationData::WeldCommandFlags_e::GasPurge, 1u << 4},
    {AutomationData::WeldCommandFlags_e::TouchSenseEnable, 1u << 5},
    {AutomationData::WeldCommandFlags_e::SimulationMode, 1u << 6},
};
constexpr std::size_t kFlagCount = 6;
constexpr std::size_t kValueCount = 5;
// Exchange reads both blocks whole, from element 0, into arrays of these sizes; an element added
// to either block stops the build here until the frame is adapted.
static_assert(AutomationData::WeldCommandFlags_e::kElements.size() == kFlagCount);
static_assert(AutomationData::WeldCommandValues_e::kElements.size() == kValueCount);

// Init, the release and the test reset.
std::mutex s_DeviceMutex;
// Guarded by s_DeviceMutex; null while no device is held.
Hw::SpiDevice* s_Device = nullptr;

// Set only after the device is opened and fully configured. While it is set, Open and ThreadRun
// refuse to start again.
std::atomic<bool> s_Launched{false};
// Held by the one ThreadRun that got past its start check.
std::atomic<bool> s_ThreadClaimed{false};
// Follows the last frame: one failure clears it, one good answer sets it.
std::atomic<bool> s_LinkUp{false};
// Slower to rise than s_LinkUp is to fall: it takes kFailedFramesDown failures in a row, or a
// failed open or release.
std::atomic<bool> s_CoprocFault{false};

// The link thread's own.
uint16_t s_Sequence = 0;
unsigned int s_FailedFrames = 0;  // in a row, up to kFailedFramesDown
// A link going up and down every other frame: the first CRC line, then a count a second.
// Made anew by the test reset.
constexpr const char* kCrcLogWhat = "CSpi RX Error";
std::optional<RateLimitedLog> s_CrcLog{std::in_place, kCrcLogWhat, spdlog::level::off,
                                       RateLimitedLog::kAlwaysOnConsole};
Frame s_Transmit{};
Frame s_Receive{};

// Guards the two replaceable functions below; a null pointer selects the real sleep or command.
std::mutex s_SeamMutex;
std::shared_ptr<const SleepFunction> s_Sleep;
std::shared_ptr<const CommandRunner> s_CommandRunner;

void Pause(std::chrono::milliseconds duration)
{
    // The copy keeps the function alive while it runs and lets the lock go first, so a long pause
    // does not block SetSleep.
    std::shared_ptr<const SleepFunction> sleep;
    {
        std::lock_guard lock(s_SeamMutex);
        sleep = s_Sleep;
    }
    if (sleep)
        (*sleep)(duration);
    else
        std::this_thread::sleep_for(duration);
}

void RunCommand(const std::string& commandLine)
{
    std::shared_ptr<const CommandRunner> runner;
    {
        std::lock_guard lock(s_SeamMutex);
        runner = s_CommandRunner;
    }
    if (runner)
        (*runner)(commandLine);
    else
        ExecuteCommand(commandLine);
}

uint16_t Word(const Frame& frame, std::size_t at)
{
    // Low byte first: the bytes 0x34, 0x12 read as 0x1234.
    return static_cast<uint16_t>(frame[at] | (frame[at + 1] << 8));
}

void PutWord(Frame& frame, std::size_t at, uint16_t value)
{
    frame[at] = static_cast<uint8_t>(value & 0xFF);
    frame[at + 1] = static_cast<uint8_t>(value >> 8);
}

void BuildTransmitFrame(const std::array<bool, kFlagCount>& flags, const std::array<uint16_t, kValueCount>& values,
                        uint16_t sequence)
{
    using namespace AutomationData;
    uint16_t bits = 0;
    for (const FlagBit& flag : kFlagBits)
        if (flags[flag.element]) bits |= flag.bit;
    // Clearing the frame first leaves the words at offsets 2 and 10, which nothing below fills, at
    // zero.
    s_Transmit.fill(0);
    PutWord(s_Transmit, 0, bits);
    PutWord(s_Transmit, 4, values[WeldCommandValues_e::Voltage]);
    PutWord(s_Transmit, 6, values[WeldCommandValues_e::WFS]);
    PutWord(s_Transmit, 8, values[WeldCommandValues_e::ArcLength]);
    PutWord(s_Transmit, 12, sequence);
    // The CRC covers everything before its own two bytes, so it has to be written last, after the
    // sequence number.
    PutWord(s_Transmit, 14, GetCrc16Buffer(kCrcSeed, s_Transmit.data(), kFrameSize - 2));
}

// Both values in one write, so that a reader never pairs a voltage with the
// current of another frame.
void SetActualValues(uint16_t voltage, uint16_t current)
{
    using namespace AutomationData;
    // The single Set below writes two neighbouring elements starting at the voltage, so the
    // current must come directly after it.
    static_assert(WeldFbValues_e::ActualArcCurrent == WeldFbValues_e::ActualArcVoltage + 1);
    const uint16_t values[2] = {voltage, current};
    WeldFbValues.Set(WeldFbValues_e::ActualArcVoltage, 2, values);
}

enum class OpenResult { Opened, AlreadyOpen, Failed };

// Opens and configures the device under the lock, so two callers cannot both obtain it.
// AlreadyOpen is kept apart from Failed because ThreadRun must not release a device it did not
// open.
OpenResult Open()
{
    std::lock_guard lock(s_DeviceMutex);
    if (s_Device || s_Launched.load()) {
        Console("CoprocSpiLink::Init - Coproc SPI device already initialized.");
        return OpenResult::AlreadyOpen;
    }
    Hw::SpiDevice* device = ldx_spi_request(kSpiBus, kSpiChipSelect);
    if (!device) {
        // The device may be absent just because its kernel driver is not loaded, so the module is
        // loaded and the request repeated once.
        RunCommand("modprobe spidev");
        device = ldx_spi_request(kSpiBus, kSpiChipSelect);
    }
    if (!device) {
        LogError("Failed to initialize SPI\n");
        return OpenResult::Failed;
    }
    // Stored before it is configured, so that when a setting below fails, Release still finds the
    // device and frees it.
    s_Device = device;
    const Hw::SpiTransferMode mode{Hw::SpiClockMode::Mode0, Hw::SpiChipSelect::ActiveLow, Hw::SpiBitOrder::MsbFirst};
    if (ldx_spi_set_transfer_mode(device, &mode) != Hw::kSpiOk) {
        LogError("Failed to configure SPI transfer mode\n");
        return OpenResult::Failed;
    }
    if (ldx_spi_set_bits_per_word(device, Hw::SpiWordSize::Bits8) != Hw::kSpiOk) {
        LogError("Failed to configure SPI bits-per-word\n");
        return OpenResult::Failed;
    }
    Console("CoprocSpiLink::Init: Set SPI clock speed: " + std::to_string(kSpiClockHz));
    if (ldx_spi_set_speed(device, kSpiClockHz) != Hw::kSpiOk) {
        LogError("Failed to configure SPI max bus speed\n");
        return OpenResult::Failed;
    }
    s_Launched = true;
    s_LinkUp = false;
    s_CoprocFault = false;
    return OpenResult::Opened;
}

// False when g_Running was cleared before the carrier link came up.
bool WaitForCarrierLink()
{
    std::unique_lock lock(CarrierLinkMutex);
    // The flag is tested with the mutex held and wait_for gives it up only while sleeping, so a
    // change cannot slip in between. The timeout merely brings g_Running round again.
    while (!CarrierLinkActive.load()) {
        if (!g_Running.load()) return false;
        CarrierLinkCondition.wait_for(lock, kStopPollInterval);
    }
    return true;
}

void ReportCrcError(uint16_t computed)
{
    std::string line = "CSpi RX Error (!CRC: " + std::to_string(computed) + " ): ";
    // Lists the received frame as decimal words; the last one is the CRC to compare with the
    // computed value.
    for (std::size_t at = 0; at < kFrameSize; at += 2) line += std::to_string(Word(s_Receive, at)) + ", ";
    Console(line);
}

// A frame whose transfer failed or whose answer has a bad CRC: values that
// stop being fresh must not stay in the image for long.
void FrameFailed()
{
    s_LinkUp = false;
    // The count stops at the limit, so it cannot overflow, and each further failure writes the
    // zeros and the fault again.
    if (s_FailedFrames < kFailedFramesDown) ++s_FailedFrames;
    if (s_FailedFrames == kFailedFramesDown) {
        SetActualValues(0, 0);
        s_CoprocFault = true;
    }
}

void Exchange(Hw::SpiDevice* device)
{
    using namespace AutomationData;
    // With the carrier down no frame is sent and silence is not a coprocessor fault. The failure
    // count starts afresh, so earlier failures do not count once the carrier is back.
    if (!CarrierLinkActive.load()) {
        SetActualValues(0, 0);
        s_CoprocFault = false;
        s_LinkUp = false;
        s_FailedFrames = 0;
        return;
    }
    std::array<bool, kFlagCount> flags{};
    std::array<uint16_t, kValueCount> values{};
    WeldCommandFlags.Get(0, flags.size(), flags.data());
    WeldCommandValues.Get(0, values.size(), values.data());
    // The number advances before the transfer, so a failed frame uses one up as well. After 65535
    // it wraps to 0.
    BuildTransmitFrame(flags, values, ++s_Sequence);

    if (ldx_spi_transfer(device, s_Transmit.data(), s_Receive.data(), kFrameSize) != Hw::kSpiOk) {
        Console("CoprocSpiLink::ThreadRun - Transfer failed.");
        FrameFailed();
        // Comes on top of the cycle period that ThreadRun waits after each exchange.
        Pause(kTransferFailurePause);
        return;
    }
    const uint16_t computed = GetCrc16Buffer(kCrcSeed, s_Receive.data(), kFrameSize - 2);
    if (computed == Word(s_Receive, kFrameSize - 2)) {
        // The second value arrives at ten times the stored scale and the division drops the
        // remainder: 1234 is stored as 123.
        SetActualValues(Word(s_Receive, 4), static_cast<uint16_t>(Word(s_Receive, 6) / 10));
        // Tested before the flags are set below, so the line appears on the change to a working
        // link and not on each good frame.
        if (!s_LinkUp.load() || s_CoprocFault.load()) Console("CSpi - Coproc Spi link status UP.");
        s_FailedFrames = 0;
        s_LinkUp = true;
        s_CoprocFault = false;
    } else {
        // Must come before FrameFailed, which clears s_LinkUp. Only the first bad frame after a
        // good one gets this far, and the rate limiter then has its say.
        if (s_LinkUp.load() && s_CrcLog->Admit()) ReportCrcError(computed);
        FrameFailed();
    }
}

void Release()
{
    std::lock_guard lock(s_DeviceMutex);
    if (!s_Device) return;  // never obtained
    if (ldx_spi_free(s_Device) == Hw::kSpiOk) {
        s_Device = nullptr;
    } else {
        Console("CoprocSpiLink: Error freeing spi device");
        // The pointer is kept when freeing fails, so the device still counts as held.
        s_CoprocFault = true;
    }
}

Hw::SpiDevice* OpenDevice()
{
    std::lock_guard lock(s_DeviceMutex);
    return s_Device;
}

}  // namespace

bool Init() { return Open() == OpenResult::Opened; }

void* ThreadRun(void*)
{
    // The exchange lets just one of several simultaneous starts through. A successful Init
    // beforehand also makes this refuse, since s_Launched is then set.
    if (s_Launched.load() || s_ThreadClaimed.exchange(true)) {
        Console("CoprocSpiLink: Error - Spi Thread already launched.");
        return nullptr;
    }
    Console("CoprocSpiLink::ThreadRun Launched.");
    const OpenResult opened = Open();
    if (opened != OpenResult::Opened) {
        // Also raised for AlreadyOpen: in both cases this thread will not exchange frames.
        s_CoprocFault = true;
        Console("CoprocSpiLink: Init Error!.");
    } else if (WaitForCarrierLink()) {
        Console("CoprocSpiLink: Init Success.");
        s_FailedFrames = 0;
        // One copy serves the whole loop, because the device stays held until this thread calls
        // Release below.
        Hw::SpiDevice* device = OpenDevice();
        ldx_spi_read(device, s_Receive.data(), kFrameSize);  // result ignored: the loop reports failures
        while (g_Running.load()) {
            Exchange(device);
            Pause(kCyclePeriod);
        }
    }
    // A device opened by someone else is theirs to release.
    if (opened != OpenResult::AlreadyOpen) Release();
    Console("CoprocSpiLink: Exit");
    s_Launched = false;
    s_LinkUp = false;
    // The claim is given up last, so a new start is refused until the device is dealt with and the
    // flags are cleared.
    s_ThreadClaimed = false;
    return nullptr;
}

bool IsLinkUp() { return s_LinkUp.load(); }

namespace Testing {

void SetSleep(std::function<void(std::chrono::milliseconds)> sleep)
{
    // An empty function becomes a null pointer, which brings the real sleep back.
    auto shared = sleep ? std::make_shared<const SleepFunction>(std::move(sleep)) : nullptr;
    std::lock_guard lock(s_SeamMutex);
    s_Sleep = std::move(shared);
}

void SetCommandRunner(std::function<std::string(const std::string&)> runner)
{
    auto shared = runner ? std::make_shared<const CommandRunner>(std::move(runner)) : nullptr;
    std::lock_guard lock(s_SeamMutex);
    s_CommandRunner = std::move(shared);
}

// Expects no link thread to be running: the sequence, the failure count and the frames are reset
// without a lock.
void Reset()
{
    {
        std::lock_guard lock(s_DeviceMutex);
        if (s_Device) ldx_spi_free(s_Device);
        s_Device = nullptr;
    }
    s_Launched = false;
    s_ThreadClaimed = false;
    s_LinkUp = false;
    s_CoprocFault = false;
    s_Sequence = 0;
    s_FailedFrames = 0;
    s_CrcLog.emplace(kCrcLogWhat, spdlog::level::off, RateLimitedLog::kAlwaysOnConsole);
    s_Transmit.fill(0);
    s_Receive.fill(0);
}

}  // namespace Testing

}  // namespace CoprocSpiLink

// Reads true from the failure that raised the fault until a good frame, a cycle with the carrier
// link down or a fresh successful open clears it.
bool IsCoprocFault() { return CoprocSpiLink::s_CoprocFault.load(); }
