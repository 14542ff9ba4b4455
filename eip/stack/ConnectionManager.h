#pragma once
// Connection Manager (class 0x06): Forward_Open / Large_Forward_Open /
// Forward_Close, Unconnected_Send, the table of class-1 I/O connections with
// their datagrams, time-outs and production schedule, and class-3 explicit
// connections used by SendUnitData. Internal to the stack.

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "eip/stack/Cip.h"
#include "eip/stack/DeviceObjects.h"

namespace Eip {

class ConnectionManager : public CipObject {
public:
    // RPIs below this are refused: the device thread waits in whole milliseconds.
    static constexpr Micros kMinRpi{1000};
    // And above this: the time-out (up to 512 RPIs) would hold the
    // connection, and with it the ownership of its output, long after the
    // originator went away.
    static constexpr Micros kMaxRpi{10'000'000};
    // An O->T sequence number further than this ahead of the last accepted
    // one is ignored, not adopted: a genuine originator loses at most 512
    // datagrams in a row before the connection times out, while a forged
    // one far ahead would make every genuine datagram stale.
    static constexpr uint32_t kMaxSequenceJump = 65536;

    ConnectionManager(const StackConfig& config, const AssemblyObject& assemblies, IAdapterApplication& application,
                      const MessageRouter& router);

    uint32_t ClassId() const override { return ClassId::kConnectionManager; }
    uint16_t Revision() const override { return 1; }
    std::vector<uint32_t> Instances() const override { return {1}; }
    bool Supports(uint8_t service, uint32_t instance) const override;

    IoReceipt Receive(std::span<const uint8_t> datagram, uint32_t source, Micros now);
    void Advance(Micros now);
    std::optional<Production> NextProduction(Micros now, std::span<uint8_t> datagram);
    std::optional<Micros> NextDeadline() const;

    bool IsRunning(uint32_t instance) const;
    bool IsConsumed(uint32_t instance) const;
    std::vector<IoConnectionInfo> IoConnections() const;
    std::optional<IoConnectionStatus> Owner(uint32_t instance) const;

    // SendUnitData on an explicit connection: `payload` is the connected
    // data item (sequence count, then the request). Writes the reply item's
    // data and sets replyId to the id to answer with. False: no such
    // connection on that TCP connection, send nothing.
    bool Connected(uint32_t connectionId, std::span<const uint8_t> payload, ByteWriter& out, RequestContext& context,
                   uint32_t& replyId);
    void TcpClosed(TcpId tcp);

protected:
    CipStatus OtherService(const CipRequest& request, ByteWriter& out, RequestContext& context) override;

private:
    struct IoSlot {
        IoConnectionInfo info;
        std::size_t oToTSize = 0;  // connected data item length, O->T
        std::size_t tToOSize = 0;  // and T->O
        bool runIdleHeader = true;
        Micros lastReceived{};
        Micros due{};
        uint32_t sentSequence = 0;
        uint16_t sentCount = 0;
        uint64_t sentTotal = 0;
        uint64_t receivedTotal = 0;  // accepted datagrams
        bool received = false;  // a datagram has been accepted
        uint32_t lastSequence = 0;
        uint16_t lastCount = 0;
        bool run = false;
    };
    struct ExplicitSlot {
        uint32_t oToTId = 0;
        uint32_t tToOId = 0;
        uint16_t connectionSerial = 0;
        uint16_t originatorVendor = 0;
        uint32_t originatorSerial = 0;
        TcpId tcp = 0;
        std::size_t tToOSize = 0;
        Micros timeout{};
        Micros lastActivity{};
        bool answered = false;
        uint16_t lastSequence = 0;
        std::vector<uint8_t> lastReply;
    };
    struct OpenRequest;

    CipStatus ForwardOpen(std::span<const uint8_t> data, bool large, ByteWriter& out, RequestContext& context);
    CipStatus OpenIo(const OpenRequest& request, ByteWriter& out, RequestContext& context);
    CipStatus OpenExplicit(const OpenRequest& request, ByteWriter& out, RequestContext& context);
    CipStatus ForwardClose(std::span<const uint8_t> data, ByteWriter& out, RequestContext& context);
    CipStatus UnconnectedSend(std::span<const uint8_t> data, ByteWriter& out, RequestContext& context);
    uint16_t CheckKey(const struct ElectronicKey& key) const;
    uint32_t NewConnectionId();
    bool IdInUse(uint32_t id) const;
    void CloseIo(std::size_t index, CloseReason reason);
    void CloseOrphanedListeners();

    const StackConfig& m_Config;
    const AssemblyObject& m_Assemblies;
    IAdapterApplication& m_Application;
    const MessageRouter& m_Router;
    std::vector<IoSlot> m_Io;
    std::vector<ExplicitSlot> m_Explicit;
    // Connection ids unless the configuration names a source.
    std::random_device m_Random;
};

}  // namespace Eip
