/*
 * Answers explicit requests about the device itself: its identity, the classes it holds, its
 * assembly data, its TCP/IP settings and its Ethernet link. In each object HasAttribute says which
 * attributes exist and GetAttribute writes the value into the ByteWriter, so an attribute added to
 * one has to be added to the other. Instance 0, the class level, is handed to CipObject
 * throughout. Writes pass a chain of checks before any state changes, and effects beyond the reply
 * go through the application callbacks or the RequestContext.
 */
#include "eip/stack/DeviceObjects.h"

#include <algorithm>

namespace Eip {

// --- Identity ---------------------------------------------------------------

bool IdentityObject::Supports(uint8_t service, uint32_t instance) const
{
    // These two services are added for real instances only; for instance 0, and for every other
    // service, the base class decides.
    if (instance != 0 && (service == Service::kGetAttributesAll || service == Service::kReset)) return true;
    return CipObject::Supports(service, instance);
}

bool IdentityObject::HasAttribute(uint32_t instance, uint32_t attribute) const
{
    if (instance == 0) return CipObject::HasAttribute(instance, attribute);
    // Attribute 8 can be read singly although GetAttributesAll leaves it out.
    return attribute >= 1 && attribute <= 8;
}

CipStatus IdentityObject::GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out,
                                       RequestContext& context)
{
    if (instance == 0) return CipObject::GetAttribute(instance, attribute, out, context);
    switch (attribute) {
    case 1:
        out.U16(m_Values.vendorId);
        break;
    case 2:
        out.U16(m_Values.deviceType);
        break;
    case 3:
        out.U16(m_Values.productCode);
        break;
    case 4:
        // Major goes first, each as its own byte: revision 2.5 is sent as 02 05.
        out.U8(m_Values.majorRevision);
        out.U8(m_Values.minorRevision);
        break;
    case 5:
        out.U16(m_Values.status);
        break;
    case 6:
        out.U32(m_Values.serialNumber);
        break;
    case 7:
        PutShortString(out, m_Values.productName);
        break;
    case 8:
        out.U8(m_Values.state);
        break;
    default:
        return CipStatus::Of(General::kAttributeNotSupported);
    }
    return CipStatus{};
}

// The instance argument is ignored because one set of values, m_Values, serves the object. Going
// through GetAttribute keeps the encoding the same as for single reads.
CipStatus IdentityObject::GetAttributesAll(uint32_t, ByteWriter& out, RequestContext& context)
{
    // Attributes 1 to 7 in order; revision is two bytes.
    for (uint32_t attribute = 1; attribute <= 7; ++attribute) {
        // The first failure ends the loop; attributes written before it are not taken back out of
        // the writer here.
        const CipStatus status = GetAttribute(1, attribute, out, context);
        if (!status.Ok()) return status;
    }
    return CipStatus{};
}

CipStatus IdentityObject::OtherService(const CipRequest& request, ByteWriter& out, RequestContext& context)
{
    if (request.service != Service::kReset) return CipObject::OtherService(request, out, context);
    // No data: type 0. One byte: 0 power cycle, 1 factory defaults, 2
    // factory defaults except communication settings.
    if (request.data.size() > 1) return CipStatus::Of(General::kTooMuchData);
    // The empty case has to be tested first, since indexing an empty span is undefined behaviour.
    const uint8_t type = request.data.empty() ? 0 : request.data[0];
    if (type > 2) return CipStatus::Of(General::kInvalidParameter);
    // The reset is only recorded here, not carried out; acting on it is left to whoever reads the
    // context. Type 0 is a valid request too, so testing the type for non-zero would miss a power
    // cycle.
    context.reset = type;
    return CipStatus{};
}

// --- Message Router -----------------------------------------------------------

bool MessageRouterObject::HasAttribute(uint32_t instance, uint32_t attribute) const
{
    if (instance == 0) return CipObject::HasAttribute(instance, attribute);
    return attribute == 1;
}

CipStatus MessageRouterObject::GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out,
                                            RequestContext& context)
{
    if (instance == 0) return CipObject::GetAttribute(instance, attribute, out, context);
    if (attribute != 1) return CipStatus::Of(General::kAttributeNotSupported);
    // Object list: count, then the class ids.
    const auto ids = m_Router.ClassIds();
    // Count and ids are 16 bits each, so three classes take 2 + 3 * 2 = 8 bytes.
    out.U16(static_cast<uint16_t>(ids.size()));
    for (uint16_t id : ids) out.U16(id);
    return CipStatus{};
}

// --- Assembly -----------------------------------------------------------------

std::vector<uint32_t> AssemblyObject::Instances() const
{
    std::vector<uint32_t> instances;
    for (const AssemblyDefinition& assembly : m_Assemblies) instances.push_back(assembly.instance);
    return instances;
}

// Linear search that returns a pointer to the stored definition, not a copy, or null for an
// unknown instance. If two definitions shared an instance number, the first would win.
const AssemblyDefinition* AssemblyObject::Find(uint32_t instance) const
{
    for (const AssemblyDefinition& assembly : m_Assemblies)
        if (assembly.instance == instance) return &assembly;
    return nullptr;
}

bool AssemblyObject::HasAttribute(uint32_t instance, uint32_t attribute) const
{
    if (instance == 0) return CipObject::HasAttribute(instance, attribute);
    // Judges the attribute number only; whether the instance exists is found out by Find in
    // GetAttribute and SetAttribute.
    return attribute == 3 || attribute == 4;
}

CipStatus AssemblyObject::GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out,
                                       RequestContext& context)
{
    if (instance == 0) return CipObject::GetAttribute(instance, attribute, out, context);
    const AssemblyDefinition* assembly = Find(instance);
    if (assembly == nullptr) return CipStatus::Of(General::kPathDestinationUnknown);
    switch (attribute) {
    case 3:
        // Refuse before the application is asked to refresh a buffer that
        // would not go out anyway.
        if (out.Free() < assembly->buffer.size()) return CipStatus::Of(General::kReplyDataTooLarge);
        // The callback has to come before the copy, so that the application can refresh the buffer
        // and the reply carries the new data. An assembly of another direction is sent as it
        // stands.
        if (assembly->direction == AssemblyDirection::Produced) m_Application.BeforeAssemblyDataSend(instance);
        out.Bytes(assembly->buffer);
        break;
    case 4:
        out.U16(static_cast<uint16_t>(assembly->buffer.size()));
        break;
    default:
        return CipStatus::Of(General::kAttributeNotSupported);
    }
    return CipStatus{};
}

// Writes the assembly's data, attribute 3. All checks come before the copy, so a refused write
// leaves the buffer untouched and the application is not told of it.
CipStatus AssemblyObject::SetAttribute(uint32_t instance, uint32_t attribute, std::span<const uint8_t> data,
                                       RequestContext& context)
{
    if (instance == 0 || attribute != 3) return CipObject::SetAttribute(instance, attribute, data, context);
    const AssemblyDefinition* assembly = Find(instance);
    if (assembly == nullptr) return CipStatus::Of(General::kPathDestinationUnknown);
    if (assembly->direction == AssemblyDirection::Produced) return CipStatus::Of(General::kAttributeNotSettable);
    // An explicit write is refused while m_InUse reports the instance as taken, so it cannot
    // replace data that another user of the assembly depends on.
    if (m_InUse(instance)) return CipStatus::Of(General::kDeviceStateConflict);
    // The copy below runs for the length of the request, not of the buffer, so it relies on this
    // check to stay within bounds.
    const CipStatus size = CheckDataSize(data, assembly->buffer.size());
    if (!size.Ok()) return size;
    std::copy(data.begin(), data.end(), assembly->buffer.begin());
    // Called after the copy, so the application finds the new bytes already in the buffer.
    m_Application.AfterAssemblyDataReceived(instance);
    return CipStatus{};
}

// --- TCP/IP Interface -----------------------------------------------------------

bool TcpIpObject::HasAttribute(uint32_t instance, uint32_t attribute) const
{
    if (instance == 0) return CipObject::HasAttribute(instance, attribute);
    // Numbers 7 to 12 are not offered, hence the gap. Of these attributes, SetAttribute handles 13
    // itself and leaves the rest to the base class.
    return (attribute >= 1 && attribute <= 6) || attribute == 13;
}

CipStatus TcpIpObject::GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out,
                                    RequestContext& context)
{
    if (instance == 0) return CipObject::GetAttribute(instance, attribute, out, context);
    switch (attribute) {
    case 1:
        out.U32(m_Values.status);
        break;
    case 2:
        out.U32(m_Values.configCapability);
        break;
    case 3:
        out.U32(m_Values.configControl);
        break;
    case 4: {
        // Path to Ethernet Link instance 1.
        constexpr uint8_t kLinkPath[] = {0x02, 0x00, 0x20, 0xF6, 0x24, 0x01};
        out.Bytes(kLinkPath);
        break;
    }
    case 5:
        // Little-endian UDINTs here, unlike the sockaddr items.
        out.U32(m_Values.address);
        // The client tells the fields apart by position, so the order is fixed: five addresses, 20
        // bytes in all, then the domain name.
        out.U32(m_Values.netmask);
        out.U32(m_Values.gateway);
        out.U32(m_Values.nameServer);
        out.U32(m_Values.nameServer2);
        PutString(out, m_Values.domainName, true);
        break;
    case 6:
        PutString(out, m_Values.hostName, true);
        break;
    case 13:
        out.U16(m_InactivityTimeout);
        break;
    default:
        return CipStatus::Of(General::kAttributeNotSupported);
    }
    return CipStatus{};
}

// Changes the inactivity timeout, in seconds. The new value must pass the size and range checks
// and be stored by the application before it takes effect.
CipStatus TcpIpObject::SetAttribute(uint32_t instance, uint32_t attribute, std::span<const uint8_t> data,
                                    RequestContext& context)
{
    if (instance == 0 || attribute != 13) return CipObject::SetAttribute(instance, attribute, data, context);
    const CipStatus size = CheckDataSize(data, 2);
    if (!size.Ok()) return size;
    // Low byte first: 2C 01 gives 0x012C, or 300 seconds. The size check above makes both indexes
    // valid.
    const auto seconds = static_cast<uint16_t>(data[0] | (data[1] << 8));
    if (seconds > kMaxInactivityTimeout) return CipStatus::Of(General::kInvalidAttributeValue);
    // An unchanged value succeeds at once, without asking the application to store it again.
    if (seconds == m_InactivityTimeout) return CipStatus{};
    // Storing comes before the assignment: if it fails, the old timeout stays in force and is
    // still what GetAttribute reports.
    if (!m_Application.StoreInactivityTimeout(seconds)) return CipStatus::Of(General::kStoreOperationFailure);
    m_InactivityTimeout = seconds;
    return CipStatus{};
}

// --- Ethernet Link ----------------------------------------------------------------

bool EthernetLinkObject::HasAttribute(uint32_t instance, uint32_t attribute) const
{
    if (instance == 0) return CipObject::HasAttribute(instance, attribute);
    return attribute >= 1 && attribute <= 3;
}

// The default case refuses unknown attributes by itself, so a caller need not have asked
// HasAttribute first.
CipStatus EthernetLinkObject::GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out,
                                           RequestContext& context)
{
    if (instance == 0) return CipObject::GetAttribute(instance, attribute, out, context);
    switch (attribute) {
    case 1:
        out.U32(m_Values.linkSpeedMbps);
        break;
    case 2:
        out.U32(m_Values.linkFlags);
        break;
    case 3:
        // Written as a run of bytes, so the little-endian order of the integers above does not
        // apply to it.
        out.Bytes(m_Values.mac);
        break;
    default:
        return CipStatus::Of(General::kAttributeNotSupported);
    }
    return CipStatus{};
}

}  // namespace Eip
