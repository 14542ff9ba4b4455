/*
 * Each class here answers explicit requests for one CIP class id by overriding hooks of CipObject
 * that say which instances and attributes exist and how one is read or, for some, written. The
 * objects keep references to the configuration values, the router and the application instead of
 * copies, so their owner must keep those alive and in place as long as the objects live. Only the
 * assembly and TCP/IP objects take writes, and these two also hold the application interface. The
 * inactivity time-out is the one setting held by value.
 */
#pragma once
// The device's own objects: Identity, Message Router, Assembly, TCP/IP
// Interface and Ethernet Link. Internal to the stack.

#include <cstdint>
#include <functional>
#include <vector>

#include "eip/stack/Cip.h"

namespace Eip {

class IdentityObject : public CipObject {
public:
    explicit IdentityObject(const IdentityValues& values) : m_Values(values) {}
    uint32_t ClassId() const override { return ClassId::kIdentity; }
    uint16_t Revision() const override { return 1; }
    std::vector<uint32_t> Instances() const override { return {1}; }
    bool Supports(uint8_t service, uint32_t instance) const override;

protected:
    bool HasAttribute(uint32_t instance, uint32_t attribute) const override;
    CipStatus GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out, RequestContext& context) override;
    CipStatus GetAttributesAll(uint32_t instance, ByteWriter& out, RequestContext& context) override;
    CipStatus OtherService(const CipRequest& request, ByteWriter& out, RequestContext& context) override;

private:
    const IdentityValues& m_Values;
};

class MessageRouterObject : public CipObject {
public:
    explicit MessageRouterObject(const MessageRouter& router) : m_Router(router) {}
    uint32_t ClassId() const override { return ClassId::kMessageRouter; }
    uint16_t Revision() const override { return 1; }
    std::vector<uint32_t> Instances() const override { return {1}; }

protected:
    bool HasAttribute(uint32_t instance, uint32_t attribute) const override;
    CipStatus GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out, RequestContext& context) override;

private:
    // A reference, not a copy, because the stack builds this object while the router is still
    // empty and adds the objects afterwards; a copy would hold an empty list.
    const MessageRouter& m_Router;
};

class AssemblyObject : public CipObject {
public:
    // inUse(instance): an I/O connection consumes the instance, so explicit
    // writes would race with its data.
    AssemblyObject(const std::vector<AssemblyDefinition>& assemblies, IAdapterApplication& application,
                   std::function<bool(uint32_t)> inUse)
        : m_Assemblies(assemblies), m_Application(application), m_InUse(std::move(inUse))
    {
    }
    uint32_t ClassId() const override { return ClassId::kAssembly; }
    uint16_t Revision() const override { return 2; }
    std::vector<uint32_t> Instances() const override;
    const AssemblyDefinition* Find(uint32_t instance) const;

protected:
    bool HasAttribute(uint32_t instance, uint32_t attribute) const override;
    CipStatus GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out, RequestContext& context) override;
    CipStatus SetAttribute(uint32_t instance, uint32_t attribute, std::span<const uint8_t> data,
                           RequestContext& context) override;

private:
    // The definitions hold only spans. The assembly data stays in buffers of the device layer,
    // which the application and the I/O connections use too.
    const std::vector<AssemblyDefinition>& m_Assemblies;
    IAdapterApplication& m_Application;
    // The stack's callable asks the connection manager, which is built after this object, so it
    // must not be called from the constructor.
    std::function<bool(uint32_t)> m_InUse;
};

class TcpIpObject : public CipObject {
public:
    // In seconds and inclusive: the configuration check accepts 3600 and refuses 3601.
    static constexpr uint16_t kMaxInactivityTimeout = 3600;

    TcpIpObject(const InterfaceValues& values, uint16_t inactivityTimeout, IAdapterApplication& application)
        : m_Values(values), m_InactivityTimeout(inactivityTimeout), m_Application(application)
    {
    }
    uint32_t ClassId() const override { return ClassId::kTcpIp; }
    uint16_t Revision() const override { return 4; }
    std::vector<uint32_t> Instances() const override { return {1}; }
    uint16_t InactivityTimeout() const { return m_InactivityTimeout; }

protected:
    bool HasAttribute(uint32_t instance, uint32_t attribute) const override;
    CipStatus GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out, RequestContext& context) override;
    CipStatus SetAttribute(uint32_t instance, uint32_t attribute, std::span<const uint8_t> data,
                           RequestContext& context) override;

private:
    const InterfaceValues& m_Values;
    // Starts from the configuration and may change at run time through attribute 13. Read it
    // through InactivityTimeout(), since the value in StackConfig stays at what the device started
    // with.
    uint16_t m_InactivityTimeout;
    IAdapterApplication& m_Application;
};

// Read-only, as it does not override SetAttribute. It reads the same InterfaceValues as the TCP/IP
// object.
class EthernetLinkObject : public CipObject {
public:
    explicit EthernetLinkObject(const InterfaceValues& values) : m_Values(values) {}
    uint32_t ClassId() const override { return ClassId::kEthernetLink; }
    uint16_t Revision() const override { return 4; }
    std::vector<uint32_t> Instances() const override { return {1}; }

protected:
    bool HasAttribute(uint32_t instance, uint32_t attribute) const override;
    CipStatus GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out, RequestContext& context) override;

private:
    const InterfaceValues& m_Values;
};

}  // namespace Eip
