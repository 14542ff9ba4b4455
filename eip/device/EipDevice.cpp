// The operations of the EtherNet/IP application, on one process-wide
// device on the configured interface with the real ports.

#include "eip/device/EipDevice.h"

#include "eip/device/Device.h"
#include "util/Environment.h"

namespace {

Eip::Device& TheDevice()
{
    // Never destroyed: the process ends with quick_exit while the
    // EtherNet/IP thread may still be using it.
    static Eip::Device* device = [] {
        Eip::DeviceOptions options;
        options.interfaceName = GetEnvironment().interface;
        options.settingsPath = ResolvePath(BuiltinPath::kEipSettings);
        return new Eip::Device(std::move(options));
    }();
    return *device;
}

}  // namespace

void EipStackInit() { TheDevice().Init(); }

void EipStackProcess(uint32_t elapsedMs) { TheDevice().Process(elapsedMs); }

std::chrono::milliseconds EipStackUntilNextDeadline() { return TheDevice().UntilNextDeadline(); }

bool EipStackWait(std::chrono::nanoseconds timeout) { return TheDevice().Wait(timeout); }

void EipStackOnBeforeSend(void (*fill)(uint32_t instance)) { TheDevice().OnBeforeSend(fill); }

bool IsAssemblyRunning(uint32_t instance) { return TheDevice().IsAssemblyRunning(instance); }

std::optional<Eip::IoConnectionStatus> OwnerConnection(uint32_t instance)
{
    return TheDevice().OwnerConnection(instance);
}

uint8_t* GetAssemblyBuffer(uint32_t instance, uint32_t& size) { return TheDevice().GetAssemblyBuffer(instance, size); }
