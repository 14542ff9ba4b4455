// The device's configuration of the stack, its buffers, the settings file,
// the order of a service pass and the reset.

#include "eip/device/Device.h"

#include <cstdio>
#include <thread>

#include <net/if.h>

#include "eip/device/DeviceSockets.h"
#include "eip/device/EdsFile.h"
#include "util/Console.h"
#include "util/NetworkInterface.h"

#ifndef AM_EIP_VENDOR_ID
#error "AM_EIP_VENDOR_ID comes from eip/device/CMakeLists.txt"
#endif

namespace Eip {

namespace {

constexpr const char* kSource = "AutomationModule/eip/device/Device";

std::string Printf(const char* format, auto... values)
{
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

uint32_t LinkSpeed(uint32_t reported)
{
    return reported == 10 || reported == 100 || reported == 1000 ? reported : 0;
}

}  // namespace

IdentityValues DeviceIdentity(uint32_t serialNumber)
{
    IdentityValues identity;
    identity.vendorId = AM_EIP_VENDOR_ID;
    identity.deviceType = 43;
    identity.productCode = 1;
    identity.majorRevision = 2;
    identity.minorRevision = 90;
    identity.status = 0;
    identity.serialNumber = serialNumber;
    identity.productName = "Auto Trellan";
    return identity;
}

uint32_t SerialFromMac(const std::array<uint8_t, 6>& mac)
{
    return (static_cast<uint32_t>(mac[2]) << 24) | (static_cast<uint32_t>(mac[3]) << 16) |
           (static_cast<uint32_t>(mac[4]) << 8) | mac[5];
}

uint32_t LinkFlags(bool linkUp, bool fullDuplex)
{
    return (linkUp ? 0x01u | (3u << 2) : 0u) | (fullDuplex ? 0x02u : 0u);
}

Device::Device(DeviceOptions options)
    : m_Options(std::move(options)), m_Watch(m_Options.interfaceName, m_Options.addressQuery),
      m_Random(std::random_device{}())
{
}

Device::~Device() { CloseSockets(); }

void Device::ClearAssemblies()
{
    m_Input100.fill(0);
    m_Input101.fill(0);
    m_Output112.fill(0);
    m_Output113.fill(0);
}

void Device::Init()
{
    CloseSockets();
    m_Stack.reset();
    m_PendingReset.reset();
    m_Delayed.Clear();
    ClearAssemblies();

    std::string error;
    const SettingsLoad load = LoadSettings(m_Options.settingsPath, m_Settings, error);
    uint16_t incarnation = 0;
    if (load == SettingsLoad::Unreadable) {
        ErrorLine(0, kSource, __LINE__, "Cannot open the settings file " + m_Options.settingsPath + ": it " + error);
        incarnation = static_cast<uint16_t>(++m_Settings.counter);
    } else {
        incarnation = IncrementCounter(m_Options.settingsPath, m_Settings);
    }

    m_Incarnation = incarnation;
    m_Waiting = false;
    m_OpenFailure.clear();
    m_Watch.Check();
    Start();
}

void Device::Start()
{
    m_NextAddressCheck = m_Now + InterfaceAddressWatch::kRetryPeriod;
    if (!m_Watch.Address()) {
        if (!m_Waiting) Console("EIP adapter - " + m_Watch.WaitingText());
        m_Waiting = true;
        return;
    }
    m_Waiting = false;
    ReadInterface(*m_Watch.Address());
    SocketFailure failure;
    if (!OpenSockets(failure)) {
        ReportOpenFailure(failure);
        CloseSockets();
        return;
    }
    m_OpenFailure.clear();
    PlainOut(Printf("IP:%08x MASK:%08x GWIP:%08x\r", m_Interface.address, m_Interface.netmask,
                    m_Interface.gateway));
    const std::span<const uint8_t> eds = EdsGz();
    const uint16_t checksum = FileChecksum(eds);
    PlainOut(Printf("File Size = %d Checksum (%d 0x%04x)\r", static_cast<int>(eds.size()), checksum, checksum));
    CreateStack(m_Incarnation);
}

void Device::ReportOpenFailure(const SocketFailure& failure)
{
    // Said once; the port is tried again every second, quietly.
    const std::string text = failure.Text(m_Options.interfaceName);
    if (text == m_OpenFailure) return;
    ErrorLine(failure.errnum, kSource, __LINE__, "EIP adapter - cannot open " + text + "; trying again every second");
    m_OpenFailure = text;
}

void Device::FollowAddress()
{
    m_NextAddressCheck = m_Now + InterfaceAddressWatch::kRetryPeriod;
    const std::string& name = m_Options.interfaceName;
    switch (m_Watch.Check()) {
    case InterfaceAddressWatch::Change::Changed:
        Console("EIP adapter - the IPv4 address of " + name + " changed from " + IPv4Text(*m_Watch.Previous()) +
                " to " + IPv4Text(*m_Watch.Address()));
        break;
    case InterfaceAddressWatch::Change::Lost:
        Console("EIP adapter - " + name + " lost its IPv4 address " + IPv4Text(*m_Watch.Previous()));
        break;
    default:
        // Still waiting for an address, or a port was taken: try again.
        if (!m_Stack) Start();
        return;
    }
    // Every connection is dropped; scanners connect again to the new address.
    Init();
}

void Device::ReadInterface(uint32_t address)
{
    const std::string& name = m_Options.interfaceName;
    int errnum = 0;
    m_Interface = InterfaceValues{};
    m_Interface.address = address;
    m_Interface.netmask = InterfaceIPv4Netmask(name, errnum).value_or(0xFFFFFFFF);
    m_Interface.gateway = 0;
    m_Interface.mac = InterfaceHardwareAddress(name).value_or(std::array<uint8_t, 6>{});
    const unsigned int flags = InterfaceFlags(name).value_or(0);
    const bool up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
    const std::optional<LinkMode> mode = InterfaceLinkMode(name);
    m_Interface.linkSpeedMbps = mode ? LinkSpeed(mode->speedMbps) : 0;
    m_Interface.linkFlags = LinkFlags(up, mode && mode->fullDuplex);
}

void Device::CreateStack(uint16_t incarnation)
{
    StackConfig config;
    config.identity = DeviceIdentity(SerialFromMac(m_Interface.mac));
    config.interface = m_Interface;
    config.assemblies = {
        {kInputAssembly100, AssemblyDirection::Produced, m_Input100},
        {kInputAssembly101, AssemblyDirection::Produced, m_Input101},
        {kOutputAssembly112, AssemblyDirection::Consumed, m_Output112},
        {kOutputAssembly113, AssemblyDirection::Consumed, m_Output113},
    };
    config.configInstance = kConfigPoint;
    config.listenOnlyPoint = kListenOnlyPoint;
    config.inputOnlyPoint = kInputOnlyPoint;
    FileValues file;
    file.instance = kEdsFileInstance;
    file.instanceName = "EDS and Icon Files";
    file.fileName = "EDS.gz";
    file.revisionMajor = 1;
    file.revisionMinor = 0;
    file.contents = EdsGz();
    config.file = file;
    config.inactivityTimeoutSeconds = m_Settings.inactivityTimeout;
    config.incarnation = incarnation;
    config.maxTcpConnections = kMaxSessions;
    config.maxSessions = kMaxSessions;
    std::string error;
    m_Stack = AdapterStack::Create(std::move(config), *this, error);
    // The configuration is fixed at build time; a refusal is a build fault.
    if (!m_Stack) FatalError(("AdapterStack::Create: " + error).c_str(), 99);
}

bool Device::IsAssemblyRunning(uint32_t instance) const { return m_Stack && m_Stack->IsAssemblyRunning(instance); }

std::optional<IoConnectionStatus> Device::OwnerConnection(uint32_t instance) const
{
    return m_Stack ? m_Stack->OwnerConnection(instance) : std::nullopt;
}

uint8_t* Device::GetAssemblyBuffer(uint32_t instance, uint32_t& size)
{
    std::span<uint8_t> buffer;
    switch (instance) {
    case kInputAssembly100: buffer = m_Input100; break;
    case kInputAssembly101: buffer = m_Input101; break;
    case kOutputAssembly112: buffer = m_Output112; break;
    case kOutputAssembly113: buffer = m_Output113; break;
    default:
        size = 0;
        return nullptr;
    }
    if (size == 0 || size > buffer.size()) size = static_cast<uint32_t>(buffer.size());
    return buffer.data();
}

uint16_t Device::InactivityTimeout() const
{
    return m_Stack ? m_Stack->InactivityTimeout() : m_Settings.inactivityTimeout;
}

bool Device::StoreInactivityTimeout(uint16_t seconds)
{
    Settings updated = m_Settings;
    updated.inactivityTimeout = seconds;
    if (!WriteSettings(m_Options.settingsPath, updated)) return false;
    m_Settings = updated;
    return true;
}

void Device::Process(uint32_t elapsedMs)
{
    m_Now += std::chrono::milliseconds(elapsedMs);
    if (m_PendingReset) ApplyReset();
    if (m_Now >= m_NextAddressCheck) FollowAddress();
    if (!m_Stack) return;
    CloseIdleSessions();
    m_Stack->Advance(m_Now);
    PollSockets();
    SendDelayedReplies();
    SendProductions();
    if (!IsAssemblyRunning(kOutputAssembly112)) m_Output112.fill(0);
    if (!IsAssemblyRunning(kOutputAssembly113)) m_Output113.fill(0);
}

std::chrono::milliseconds Device::UntilNextDeadline() const
{
    Micros next = m_NextAddressCheck;
    const auto consider = [&next](Micros at) { next = std::min(next, at); };
    if (m_PendingReset) consider(m_Now);
    if (m_Stack) {
        if (const std::optional<Micros> deadline = m_Stack->NextDeadline()) consider(*deadline);
        if (m_Listener >= 0 && m_AcceptResume > m_Now) consider(m_AcceptResume);
        if (const std::optional<Micros> due = m_Delayed.NextDue()) consider(*due);
    }
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(next - m_Now), std::chrono::milliseconds(1));
}

void Device::ApplyReset()
{
    const uint8_t type = *m_PendingReset;
    if (type == 1 || type == 2) {
        const std::string mode = type == 1 ? "EIPSINIT_OUTOFBOX" : "EIPSINIT_OUTOFBOX_NOCOMM";
        PlainOut("eips_userobj_reset_settings - " + mode + "\r");
        ClearAssemblies();
        m_Settings = Settings{};
        WriteSettings(m_Options.settingsPath, m_Settings);
        PlainOut("eips_usersock_reset_settings - " + mode + "\r");
        m_Settings.inactivityTimeout = kDefaultInactivityTimeout;
    }
    PlainOut("eips_usersys_noreturn_reboot");
    CloseSockets();
    std::this_thread::sleep_for(m_Options.resetPause);
    Init();
}

}  // namespace Eip
