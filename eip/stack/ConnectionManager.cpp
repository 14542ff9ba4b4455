/*
 * Opens, runs and closes the class 1 (cyclic I/O) and class 3 (explicit) connections, kept in m_Io
 * and m_Explicit. ForwardOpen makes the checks common to both kinds and hands over to OpenIo or
 * OpenExplicit, which add a slot. After that, Receive and NextProduction move I/O data between
 * datagrams and the assembly buffers, while Connected runs explicit requests through the router.
 * Time comes only from the caller, who asks NextDeadline when to call again, lets Advance drop
 * silent connections and calls NextProduction until it returns nothing.
 */
#include "eip/stack/ConnectionManager.h"

#include <algorithm>

namespace Eip {

namespace {

enum : uint8_t { kTypeNull = 0, kTypeMulticast = 1, kTypePointToPoint = 2 };
constexpr uint8_t kTransportClass1Cyclic = 0x01;
// The time-out is the O->T interval times 4 << multiplier, so the factors run from 4 (multiplier
// 0) to 512 (multiplier 7).
constexpr uint8_t kMaxTimeoutMultiplier = 7;
// Two connection ids (8), the triad (2 + 2 + 4), two packet intervals (8) and two closing bytes.
constexpr std::size_t kOpenReplySize = 26;
constexpr std::size_t kSequenceCountSize = 2;
constexpr std::size_t kRunIdleSize = 4;
// Heartbeat O->T sizes: the count alone, or count and run/idle header as
// st-ethernet-ip sends them.
constexpr std::size_t kHeartbeatSize = kSequenceCountSize;
constexpr std::size_t kHeartbeatWithHeaderSize = kSequenceCountSize + kRunIdleSize;
// The most T->O datagrams of one connection sent at once after a stall.
constexpr int64_t kMaxCatchUp = 16;

struct NetworkParameters {
    bool redundant = false;
    uint8_t type = 0;
    bool variable = false;
    uint32_t size = 0;
};

// Splits the 16-bit form used by Forward_Open. For example, 0x4802 is not redundant, type 2
// (point-to-point), fixed size, 2 bytes. The priority bits are not kept.
NetworkParameters Decode16(uint16_t value)
{
    return NetworkParameters{(value & 0x8000) != 0, static_cast<uint8_t>((value >> 13) & 0x03), (value & 0x0200) != 0,
                             static_cast<uint32_t>(value & 0x01FF)};
}

// The same fields in the 32-bit form of Large_Forward_Open, where the flags sit in the upper half
// and the size has 16 bits instead of 9: 0x48000002 decodes like 0x4802 above.
NetworkParameters Decode32(uint32_t value)
{
    return NetworkParameters{(value & 0x80000000u) != 0, static_cast<uint8_t>((value >> 29) & 0x03),
                             (value & 0x02000000u) != 0, value & 0xFFFFu};
}

// Needs the server bit and class 3 but ignores the trigger bits between them, so 0x83 and 0xA3
// both pass.
bool IsClass3(uint8_t transport) { return (transport & 0x8F) == 0x83; }

// Serial-number order: newer when less than half the range ahead.
bool Newer32(uint32_t value, uint32_t last) { return static_cast<int32_t>(value - last) > 0; }
// The subtraction is done in int, so the inner cast brings it back to 16 bits: 0 after 0xFFFF
// gives -65535, which becomes 1 and counts as newer. An equal value gives 0 and is not newer.
bool Newer16(uint16_t value, uint16_t last) { return static_cast<int16_t>(static_cast<uint16_t>(value - last)) > 0; }

}  // namespace

// The parsed request as ForwardOpen passes it to OpenIo or OpenExplicit. The triad (serial,
// vendor, originator serial) is filled in before Refuse is first called, because a refusal has to
// repeat it.
struct ConnectionManager::OpenRequest {
    uint32_t tToOId = 0;
    uint16_t serial = 0;
    uint16_t vendor = 0;
    uint32_t originatorSerial = 0;
    uint8_t multiplier = 0;
    uint32_t oToTRpi = 0;
    uint32_t tToORpi = 0;
    NetworkParameters oToT;
    NetworkParameters tToO;
    uint8_t transport = 0;
    ConnectionPath path;

    // The failure reply: extended status words and the triad.
    CipStatus Refuse(ByteWriter& out, uint16_t extended, std::optional<uint16_t> word = std::nullopt) const
    {
        out.U16(serial);
        out.U16(vendor);
        out.U32(originatorSerial);
        out.U8(0);  // remaining path size
        out.U8(0);
        return word ? CipStatus::With(General::kConnectionFailure, extended, *word)
                    : CipStatus::With(General::kConnectionFailure, extended);
    }
};

ConnectionManager::ConnectionManager(const StackConfig& config, const AssemblyObject& assemblies,
                                     IAdapterApplication& application, const MessageRouter& router)
    : m_Config(config), m_Assemblies(assemblies), m_Application(application), m_Router(router)
{
    // The limits are checked before a slot is added, and a replaced connection is closed first, so
    // neither vector outgrows this space.
    m_Io.reserve(config.maxIoConnections);
    m_Explicit.reserve(config.maxExplicitConnections);
}

bool ConnectionManager::Supports(uint8_t service, uint32_t instance) const
{
    // The connection services are for an instance only; on the class (instance 0) just the common
    // attribute services are left.
    if (instance != 0 && (service == Service::kForwardOpen || service == Service::kLargeForwardOpen ||
                          service == Service::kForwardClose || service == Service::kUnconnectedSend))
        return true;
    return CipObject::Supports(service, instance);
}

CipStatus ConnectionManager::OtherService(const CipRequest& request, ByteWriter& out, RequestContext& context)
{
    switch (request.service) {
    case Service::kForwardOpen:
        return ForwardOpen(request.data, false, out, context);
    case Service::kLargeForwardOpen:
        return ForwardOpen(request.data, true, out, context);
    case Service::kForwardClose:
        return ForwardClose(request.data, out, context);
    case Service::kUnconnectedSend:
        return UnconnectedSend(request.data, out, context);
    default:
        return CipObject::OtherService(request, out, context);
    }
}

CipStatus ConnectionManager::ForwardOpen(std::span<const uint8_t> data, bool large, ByteWriter& out,
                                         RequestContext& context)
{
    ByteReader in(data);
    OpenRequest request;
    uint32_t oToTId = 0;
    uint8_t pathWords = 0;
    // The chain stops at the first field that is cut short, and the fields after it keep their
    // zeros. The O->T id is read only to get past it, since this side chooses that id itself.
    bool complete = in.Skip(2) && in.U32(oToTId) && in.U32(request.tToOId) && in.U16(request.serial) &&
                    in.U16(request.vendor) && in.U32(request.originatorSerial) && in.U8(request.multiplier) &&
                    in.Skip(3) && in.U32(request.oToTRpi);
    // Both forms have the same order here, O->T parameters, T->O interval, T->O parameters, and
    // differ only in the width of the parameters.
    if (complete && large) {
        uint32_t oToT = 0, tToO = 0;
        complete = in.U32(oToT) && in.U32(request.tToORpi) && in.U32(tToO);
        request.oToT = Decode32(oToT);
        request.tToO = Decode32(tToO);
    } else if (complete) {
        uint16_t oToT = 0, tToO = 0;
        complete = in.U16(oToT) && in.U32(request.tToORpi) && in.U16(tToO);
        request.oToT = Decode16(oToT);
        request.tToO = Decode16(tToO);
    }
    complete = complete && in.U8(request.transport) && in.U8(pathWords);
    // The path must fill the rest exactly: 4 path words need 8 bytes. These two errors go out
    // without the triad, which a short request may not even contain.
    if (!complete || in.Remaining() < 2u * pathWords) return CipStatus::Of(General::kNotEnoughData);
    if (in.Remaining() > 2u * pathWords) return CipStatus::Of(General::kTooMuchData);

    const auto sameTriad = [&](uint16_t serial, uint16_t vendor, uint32_t originator) {
        return serial == request.serial && vendor == request.vendor && originator == request.originatorSerial;
    };
    // Both lists are searched because ForwardClose finds a connection by the triad alone,
    // whichever kind it is. This also means that a repeated Forward_Open does not open a second
    // connection.
    for (const IoSlot& slot : m_Io)
        if (sameTriad(slot.info.connectionSerial, slot.info.originatorVendor, slot.info.originatorSerial))
            return request.Refuse(out, Extended::kDuplicateForwardOpen);
    for (const ExplicitSlot& slot : m_Explicit)
        if (sameTriad(slot.connectionSerial, slot.originatorVendor, slot.originatorSerial))
            return request.Refuse(out, Extended::kDuplicateForwardOpen);

    // Only a request with both directions null gets this status; with a single null direction it
    // fails the point-to-point check below.
    if (request.oToT.type == kTypeNull && request.tToO.type == kTypeNull)
        return request.Refuse(out, Extended::kNullForwardOpen);
    const bool class1 = request.transport == kTransportClass1Cyclic;
    if (!class1 && !IsClass3(request.transport)) return request.Refuse(out, Extended::kTransportNotSupported);
    // Point-to-point, non-redundant both ways; class 1 fixed size.
    if (request.oToT.redundant || request.tToO.redundant || request.oToT.type != kTypePointToPoint ||
        request.tToO.type != kTypePointToPoint || request.multiplier > kMaxTimeoutMultiplier ||
        (class1 && (request.oToT.variable || request.tToO.variable)))
        return request.Refuse(out, Extended::kInvalidNetworkParameter);
    // Intervals arrive in microseconds, and both ends of the range are allowed. The lower bound
    // also matters to NextProduction, which divides by the T->O interval.
    const auto rpiSupported = [](uint32_t rpi) { return Micros(rpi) >= kMinRpi && Micros(rpi) <= kMaxRpi; };
    if (!rpiSupported(request.oToTRpi) || !rpiSupported(request.tToORpi))
        return request.Refuse(out, Extended::kRpiNotSupported);

    std::span<const uint8_t> pathBytes;
    if (!in.Take(2u * pathWords, pathBytes)) return CipStatus::Of(General::kNotEnoughData);
    if (const uint16_t status = ParseConnectionPath(pathBytes, request.path); status != 0)
        return request.Refuse(out, status);
    // A path without an electronic key skips the identity check.
    if (request.path.key) {
        if (const uint16_t status = CheckKey(*request.path.key); status != 0) return request.Refuse(out, status);
    }
    return class1 ? OpenIo(request, out, context) : OpenExplicit(request, out, context);
}

// Returns 0 if the key fits this device, otherwise the extended status for the refusal. A zero
// vendor, product code or device type in the key matches anything.
uint16_t ConnectionManager::CheckKey(const ElectronicKey& key) const
{
    const IdentityValues& own = m_Config.identity;
    if ((key.vendorId != 0 && key.vendorId != own.vendorId) ||
        (key.productCode != 0 && key.productCode != own.productCode))
        return Extended::kVendorOrProductMismatch;
    if (key.deviceType != 0 && key.deviceType != own.deviceType) return Extended::kDeviceTypeMismatch;
    const bool compatible = (key.majorRevision & 0x80) != 0;
    const uint8_t major = key.majorRevision & 0x7F;
    // Bit 7 of the major revision asks for compatibility instead of equality. A device of revision
    // 2.5 accepts a compatible key for 2.1 to 2.5 and refuses 2.6 or a minor of 0. Without the
    // bit, 2.0 accepts any minor of 2, and major 0 accepts any revision.
    if (compatible) {
        if (major != own.majorRevision || key.minorRevision == 0 || key.minorRevision > own.minorRevision)
            return Extended::kRevisionMismatch;
    } else if (major != 0) {
        if (major != own.majorRevision || (key.minorRevision != 0 && key.minorRevision != own.minorRevision))
            return Extended::kRevisionMismatch;
    }
    return 0;
}

// Checks everything first and changes state only after the last refusal, so a refused request
// leaves existing connections as they were, including the one it would have replaced.
CipStatus ConnectionManager::OpenIo(const OpenRequest& request, ByteWriter& out, RequestContext& context)
{
    const ConnectionPath& path = request.path;
    if (path.classId != ClassId::kAssembly || path.pointCount < 2)
        return request.Refuse(out, Extended::kInvalidApplicationPath);
    // Three points are configuration, consumed and produced; with two, the configuration is left
    // out. The last two are therefore counted from the end.
    const uint32_t configPoint = path.pointCount == 3 ? path.points[0] : 0;
    const uint32_t consumed = path.points[path.pointCount - 2];
    const uint32_t produced = path.points[path.pointCount - 1];
    // Configuration data is accepted only along with the configured instance; an empty data
    // segment passes with any path.
    if (path.hasData && !path.data.empty() && (path.pointCount != 3 || configPoint != m_Config.configInstance))
        return request.Refuse(out, Extended::kInvalidConfigurationPath);

    IoKind kind = IoKind::ExclusiveOwner;
    const AssemblyDefinition* output = m_Assemblies.Find(consumed);
    // The two heartbeat points are compared before output is tested, so they need not exist as
    // assemblies. From here on, output may be used only for an ExclusiveOwner, where the last
    // branch has ruled out null.
    if (consumed == m_Config.listenOnlyPoint) {
        kind = IoKind::ListenOnly;
    } else if (consumed == m_Config.inputOnlyPoint) {
        kind = IoKind::InputOnly;
    } else if (output == nullptr || output->direction != AssemblyDirection::Consumed) {
        return request.Refuse(out, Extended::kInvalidConsumingPath);
    }
    const AssemblyDefinition* input = m_Assemblies.Find(produced);
    if (input == nullptr || input->direction != AssemblyDirection::Produced)
        return request.Refuse(out, Extended::kInvalidProducingPath);

    const std::size_t oToTSize = request.oToT.size;
    if (kind == IoKind::ExclusiveOwner) {
        // A 32-byte output assembly needs 32 + 2 + 4 = 38 bytes, and a refusal reports that number
        // to the originator.
        const std::size_t expected = output->buffer.size() + kSequenceCountSize + kRunIdleSize;
        if (oToTSize != expected)
            return request.Refuse(out, Extended::kInvalidOToTSize, static_cast<uint16_t>(expected));
    } else if (oToTSize != kHeartbeatSize && oToTSize != kHeartbeatWithHeaderSize) {
        return request.Refuse(out, Extended::kInvalidOToTSize, static_cast<uint16_t>(kHeartbeatSize));
    }
    // Produced data has the sequence count but no run/idle header: 32 bytes of input make 34.
    const std::size_t tToOSize = input->buffer.size() + kSequenceCountSize;
    if (request.tToO.size != tToOSize)
        return request.Refuse(out, Extended::kInvalidTToOSize, static_cast<uint16_t>(tToOSize));

    // A consumed point has at most one exclusive owner. The same originator, known by vendor and
    // serial, may replace its own connection with a new one, while another originator is refused.
    // The index stays valid because m_Io does not change before CloseIo below.
    std::optional<std::size_t> replaced;
    for (std::size_t i = 0; i < m_Io.size(); ++i) {
        const IoConnectionInfo& other = m_Io[i].info;
        if (kind != IoKind::ExclusiveOwner || other.kind != IoKind::ExclusiveOwner || other.consumedPoint != consumed)
            continue;
        if (other.originatorVendor != request.vendor || other.originatorSerial != request.originatorSerial)
            return request.Refuse(out, Extended::kOwnershipConflict);
        replaced = i;
    }
    // A listener never starts production by itself: some other kind of connection must already
    // produce the same point.
    if (kind == IoKind::ListenOnly) {
        const bool owned = std::any_of(m_Io.begin(), m_Io.end(), [&](const IoSlot& slot) {
            return slot.info.kind != IoKind::ListenOnly && slot.info.producedPoint == produced;
        });
        if (!owned) return request.Refuse(out, Extended::kNoOwnerForListenOnly);
    }
    // The connection to be replaced does not count: with a limit of 4 and 4 open, a replacement
    // sees 3 and may go on.
    if (m_Io.size() - (replaced ? 1 : 0) >= m_Config.maxIoConnections)
        return request.Refuse(out, Extended::kOutOfConnections);
    // Nothing changes unless the success reply can go out.
    if (out.Free() < kOpenReplySize) return CipStatus::Of(General::kReplyDataTooLarge);

    // Closing first means that the application hears of the old connection's end before the new
    // one's start.
    if (replaced) CloseIo(*replaced, CloseReason::Replaced);

    IoSlot slot;
    IoConnectionInfo& info = slot.info;
    info.kind = kind;
    // Each side picks the id it will receive with, so the O->T id is made here and the T->O id is
    // the originator's. Only if that is 0 is one made for it.
    info.oToTId = NewConnectionId();
    info.tToOId = request.tToOId != 0 ? request.tToOId : NewConnectionId();
    info.connectionSerial = request.serial;
    info.originatorVendor = request.vendor;
    info.originatorSerial = request.originatorSerial;
    info.configPoint = configPoint;
    info.consumedPoint = consumed;
    info.producedPoint = produced;
    info.oToTRpi = Micros(request.oToTRpi);
    info.tToORpi = Micros(request.tToORpi);
    // An interval of 10000 us with multiplier 1 gives 10000 * 8 = 80 ms. The product is taken in
    // 64 bits, as an interval times 512 can exceed 32.
    info.timeout = Micros(static_cast<int64_t>(request.oToTRpi) * (4 << request.multiplier));
    // The address comes from the peer that sent the request. Receive later accepts datagrams for
    // this connection only from there.
    info.address = context.peerAddress;
    info.port = context.tToOPort;
    info.originatorPort = context.peerPort;
    slot.oToTSize = oToTSize;
    slot.tToOSize = tToOSize;
    // Only the two-byte heartbeat comes without a run/idle header.
    slot.runIdleHeader = oToTSize != kHeartbeatSize || kind == IoKind::ExclusiveOwner;
    // The time-out runs from the opening, even if no datagram ever arrives, and the first
    // production is due at once.
    slot.lastReceived = context.now;
    slot.due = context.now;
    m_Io.push_back(slot);
    // Called after the slot is stored, so the connection is already listed by IoConnections().
    // info refers to the local slot, not to the copy in m_Io.
    m_Application.ConnectionOpened(info);
    // A replacement may have ended the last production of the old point. Doing this after the push
    // lets listeners live on if the new connection produces the same point.
    CloseOrphanedListeners();

    out.U32(info.oToTId);
    out.U32(info.tToOId);
    out.U16(info.connectionSerial);
    out.U16(info.originatorVendor);
    out.U32(info.originatorSerial);
    out.U32(request.oToTRpi);  // actual packet intervals: as requested
    out.U32(request.tToORpi);
    out.U8(0);  // application reply size
    out.U8(0);
    return CipStatus{};
}

CipStatus ConnectionManager::OpenExplicit(const OpenRequest& request, ByteWriter& out, RequestContext& context)
{
    const ConnectionPath& path = request.path;
    // Explicit messages go to the Message Router, instance 1, and nothing else; each later request
    // names its own target object.
    if (path.classId != ClassId::kMessageRouter || path.pointCount != 1 || path.points[0] != 1 || path.hasData)
        return request.Refuse(out, Extended::kInvalidApplicationPath);
    if (m_Explicit.size() >= m_Config.maxExplicitConnections) return request.Refuse(out, Extended::kOutOfConnections);
    if (out.Free() < kOpenReplySize) return CipStatus::Of(General::kReplyDataTooLarge);

    ExplicitSlot slot;
    slot.oToTId = NewConnectionId();
    slot.tToOId = request.tToOId != 0 ? request.tToOId : NewConnectionId();
    slot.connectionSerial = request.serial;
    slot.originatorVendor = request.vendor;
    slot.originatorSerial = request.originatorSerial;
    // Ties the connection to the TCP connection it was opened on: Connected accepts its requests
    // only there, and TcpClosed removes it.
    slot.tcp = context.tcp;
    slot.tToOSize = request.tToO.size;
    slot.timeout = Micros(static_cast<int64_t>(request.oToTRpi) * (4 << request.multiplier));
    slot.lastActivity = context.now;
    slot.lastReply.reserve(slot.tToOSize);
    // slot is moved from here, so the reply reads the ids from the stored element.
    m_Explicit.push_back(std::move(slot));
    const ExplicitSlot& added = m_Explicit.back();

    out.U32(added.oToTId);
    out.U32(added.tToOId);
    out.U16(request.serial);
    out.U16(request.vendor);
    out.U32(request.originatorSerial);
    out.U32(request.oToTRpi);
    out.U32(request.tToORpi);
    out.U8(0);
    out.U8(0);
    return CipStatus{};
}

// The triad alone selects the connection; the path is checked for its length only. The reply
// starts with the triad whether or not a connection is found.
CipStatus ConnectionManager::ForwardClose(std::span<const uint8_t> data, ByteWriter& out, RequestContext&)
{
    ByteReader in(data);
    uint16_t serial = 0, vendor = 0;
    uint32_t originator = 0;
    uint8_t pathWords = 0;
    if (!in.Skip(2) || !in.U16(serial) || !in.U16(vendor) || !in.U32(originator) || !in.U8(pathWords) ||
        !in.Skip(1) || in.Remaining() < 2u * pathWords)
        return CipStatus::Of(General::kNotEnoughData);
    if (in.Remaining() > 2u * pathWords) return CipStatus::Of(General::kTooMuchData);

    out.U16(serial);
    out.U16(vendor);
    out.U32(originator);
    const auto match = [&](uint16_t s, uint16_t v, uint32_t o) {
        return s == serial && v == vendor && o == originator;
    };
    for (std::size_t i = 0; i < m_Io.size(); ++i) {
        const IoConnectionInfo& info = m_Io[i].info;
        if (!match(info.connectionSerial, info.originatorVendor, info.originatorSerial)) continue;
        // This erases the element that info refers to, so the loop must not go on after it.
        CloseIo(i, CloseReason::ForwardClose);
        CloseOrphanedListeners();
        out.U8(0);  // application reply size
        out.U8(0);
        return CipStatus{};
    }
    for (auto it = m_Explicit.begin(); it != m_Explicit.end(); ++it) {
        if (!match(it->connectionSerial, it->originatorVendor, it->originatorSerial)) continue;
        // No call to the application here: it is told about I/O connections only.
        m_Explicit.erase(it);
        out.U8(0);
        out.U8(0);
        return CipStatus{};
    }
    out.U8(0);  // remaining path size
    out.U8(0);
    return CipStatus::With(General::kConnectionFailure, Extended::kConnectionNotFound);
}

// Unwraps the embedded request, runs it through the same router and lets its reply take the place
// of this service's own.
CipStatus ConnectionManager::UnconnectedSend(std::span<const uint8_t> data, ByteWriter& out, RequestContext& context)
{
    ByteReader in(data);
    uint16_t length = 0;
    std::span<const uint8_t> embedded, route;
    uint8_t routeWords = 0;
    // An embedded request of odd length is followed by a pad byte: length 7 takes 8 bytes. An
    // empty one is refused here because the router needs at least a service byte.
    if (!in.Skip(2) || !in.U16(length) || !in.Take(length, embedded) || (length % 2 != 0 && !in.Skip(1)) ||
        !in.U8(routeWords) || !in.Skip(1) || !in.Take(2u * routeWords, route) || embedded.empty())
        return CipStatus::Of(General::kNotEnoughData);
    if (!in.AtEnd()) return CipStatus::Of(General::kTooMuchData);
    // Only this device: an empty route or port 1 (backplane) link 0.
    const bool local = route.empty() || (route.size() == 2 && route[0] == 0x01 && route[1] == 0x00);
    // Depth is above 0 when this request was itself embedded in another, so the recursion ends
    // after one level. The refusal reports the whole route as not yet travelled.
    if (!local || context.depth > 0) {
        out.U8(routeWords);  // remaining path size
        out.U8(0);
        return CipStatus::With(General::kConnectionFailure, Extended::kInvalidSegment);
    }
    ++context.depth;
    // The embedded reply is appended behind the outer header. Setting replaced then makes the
    // outer router erase that header, so that only the embedded reply remains, even if it reports
    // an error.
    const bool answered = m_Router.Handle(embedded, out, context);
    --context.depth;
    if (!answered) return CipStatus::Of(General::kReplyDataTooLarge);
    CipStatus status;
    status.replaced = true;
    return status;
}

uint32_t ConnectionManager::NewConnectionId()
{
    // Unpredictable, so that no peer can aim a datagram at another's connection.
    for (;;) {
        // A source set in the configuration takes precedence over the built-in one. It must sooner
        // or later give an id that is neither 0 nor in use, or the loop does not end.
        const uint32_t id = m_Config.connectionIds ? m_Config.connectionIds() : m_Random();
        if (id != 0 && !IdInUse(id)) return id;
    }
}

// Only O->T ids are compared, since incoming data is matched by them; T->O ids have a meaning to
// the originator alone.
bool ConnectionManager::IdInUse(uint32_t id) const
{
    return std::any_of(m_Io.begin(), m_Io.end(), [id](const IoSlot& slot) { return slot.info.oToTId == id; }) ||
           std::any_of(m_Explicit.begin(), m_Explicit.end(),
                       [id](const ExplicitSlot& slot) { return slot.oToTId == id; });
}

void ConnectionManager::CloseIo(std::size_t index, CloseReason reason)
{
    // Copied because the erase destroys the slot. The application is called last, when the
    // connection is no longer listed; later slots have moved down by one index.
    const IoConnectionInfo info = m_Io[index].info;
    m_Io.erase(m_Io.begin() + static_cast<std::ptrdiff_t>(index));
    m_Application.ConnectionClosed(info, reason);
}

// Closes listeners whose point no other kind of connection produces any more. One pass is enough,
// because listeners do not keep each other alive. After a close, the index stays, as the next slot
// has moved into it.
void ConnectionManager::CloseOrphanedListeners()
{
    for (std::size_t i = 0; i < m_Io.size();) {
        const IoConnectionInfo& info = m_Io[i].info;
        const bool orphan = info.kind == IoKind::ListenOnly &&
                            std::none_of(m_Io.begin(), m_Io.end(), [&](const IoSlot& slot) {
                                return slot.info.kind != IoKind::ListenOnly &&
                                       slot.info.producedPoint == info.producedPoint;
                            });
        if (orphan)
            CloseIo(i, CloseReason::OwnerClosed);
        else
            ++i;
    }
}

// Takes one class 1 datagram. The slot changes only after the last check has passed, so a rejected
// datagram neither extends the time-out nor moves the sequence numbers.
IoReceipt ConnectionManager::Receive(std::span<const uint8_t> datagram, uint32_t source, Micros now)
{
    ByteReader in(datagram);
    uint16_t count = 0, addressType = 0, addressLength = 0, dataType = 0, dataLength = 0;
    uint32_t id = 0, sequence = 0;
    if (!in.U16(count) || !in.U16(addressType) || !in.U16(addressLength) || count != 2 ||
        addressType != Item::kSequencedAddress || addressLength != 8 || !in.U32(id) || !in.U32(sequence) ||
        !in.U16(dataType) || !in.U16(dataLength) || dataType != Item::kConnectedData)
        return IoReceipt::Malformed;
    const auto found = std::find_if(m_Io.begin(), m_Io.end(), [&](const IoSlot& slot) {
        return slot.info.oToTId == id && slot.info.address == source;
    });
    if (found == m_Io.end()) return IoReceipt::Unknown;
    IoSlot& slot = *found;
    if (dataLength != slot.oToTSize || in.Remaining() != dataLength) return IoReceipt::Malformed;
    if (slot.received && !Newer32(sequence, slot.lastSequence)) return IoReceipt::Stale;
    // Limits how far one datagram can move lastSequence. After a huge jump, the numbers that
    // follow in the normal order would all count as stale.
    if (slot.received && sequence - slot.lastSequence > kMaxSequenceJump) return IoReceipt::TooFarAhead;

    uint16_t cipCount = 0;
    // Without a run/idle header the connection counts as running.
    uint32_t header = 1;
    if (!in.U16(cipCount) || (slot.runIdleHeader && !in.U32(header))) return IoReceipt::Malformed;
    // The datagram's 32-bit number grows with every packet, the 16-bit count only with new data. A
    // repeated count thus keeps the connection alive without storing the data again.
    const bool newData = !slot.received || Newer16(cipCount, slot.lastCount);
    slot.received = true;
    ++slot.receivedTotal;
    slot.lastSequence = sequence;
    slot.lastCount = cipCount;
    slot.lastReceived = now;
    slot.run = (header & 0x01) != 0;
    // In idle, the output assembly keeps its last values and the application is not called.
    if (slot.info.kind != IoKind::ExclusiveOwner || !slot.run || !newData) return IoReceipt::Heartbeat;

    // OpenIo made sure that this assembly exists and fixed the datagram size by its buffer: of 38
    // bytes, 2 for the count and 4 for the header are used up, leaving the 32 that fit.
    const AssemblyDefinition* output = m_Assemblies.Find(slot.info.consumedPoint);
    const std::span<const uint8_t> bytes = in.Rest();
    std::copy(bytes.begin(), bytes.end(), output->buffer.begin());
    m_Application.AfterAssemblyDataReceived(slot.info.consumedPoint);
    return IoReceipt::Data;
}

// Reaching the time-out exactly already closes a connection, which matches the times NextDeadline
// gives. Orphaned listeners are looked for once, after all expired connections are gone.
void ConnectionManager::Advance(Micros now)
{
    bool closed = false;
    for (std::size_t i = 0; i < m_Io.size();) {
        if (now - m_Io[i].lastReceived >= m_Io[i].info.timeout) {
            CloseIo(i, CloseReason::TimedOut);
            closed = true;
        } else {
            ++i;
        }
    }
    if (closed) CloseOrphanedListeners();
    std::erase_if(m_Explicit, [now](const ExplicitSlot& slot) { return now - slot.lastActivity >= slot.timeout; });
}

// Builds one datagram for the connection that has been due longest, or returns nothing if none is
// due. On equal times, the one opened first goes first.
std::optional<Production> ConnectionManager::NextProduction(Micros now, std::span<uint8_t> datagram)
{
    for (;;) {
        IoSlot* next = nullptr;
        for (IoSlot& slot : m_Io)
            if (slot.due <= now && (next == nullptr || slot.due < next->due)) next = &slot;
        if (next == nullptr) return std::nullopt;

        IoSlot& slot = *next;
        // Production keeps the connection's time line: after a stall the
        // slots missed go out now, back to back (the latest kMaxCatchUp of
        // them), and the next one is due on its slot as before.
        const Micros rpi = slot.info.tToORpi;
        // With a 10 ms interval, due at 100 and now 135, 35 / 10 + 1 = 4 slots are open, and four
        // calls send them. At 400 there are 31, so due jumps by 15 slots to 250 and the 16 from
        // 250 to 400 go out.
        const auto missed = (now - slot.due) / rpi + 1;
        if (missed > kMaxCatchUp) slot.due += (missed - kMaxCatchUp) * rpi;
        // Advanced before the size check, so that a datagram that cannot be built does not leave
        // the same slot due forever.
        slot.due += rpi;
        const AssemblyDefinition* input = m_Assemblies.Find(slot.info.producedPoint);
        if (datagram.size() < 18 + slot.tToOSize) continue;  // cannot build it: skip this period

        // Called before the buffer is copied, so the application can refresh the input data. slot
        // is still in use afterwards, so the call must not open or close connections.
        m_Application.BeforeAssemblyDataSend(slot.info.producedPoint);
        ++slot.sentTotal;
        ByteWriter out(datagram);
        out.U16(2);
        out.U16(Item::kSequencedAddress);
        out.U16(8);
        out.U32(slot.info.tToOId);
        out.U32(++slot.sentSequence);
        out.U16(Item::kConnectedData);
        out.U16(static_cast<uint16_t>(slot.tToOSize));
        out.U16(++slot.sentCount);
        out.Bytes(input->buffer);
        return Production{out.Size(), slot.info.address, slot.info.port, slot.info.tToOId};
    }
}

// Gives the earliest moment at which Advance or NextProduction has work, which may already be
// past, or nothing without connections.
std::optional<Micros> ConnectionManager::NextDeadline() const
{
    std::optional<Micros> earliest;
    const auto consider = [&](Micros at) {
        if (!earliest || at < *earliest) earliest = at;
    };
    for (const IoSlot& slot : m_Io) {
        consider(slot.due);
        consider(slot.lastReceived + slot.info.timeout);
    }
    for (const ExplicitSlot& slot : m_Explicit) consider(slot.lastActivity + slot.timeout);
    return earliest;
}

// True while the owner's last accepted datagram said run; IsConsumed below asks only whether there
// is an owner.
bool ConnectionManager::IsRunning(uint32_t instance) const
{
    return std::any_of(m_Io.begin(), m_Io.end(), [instance](const IoSlot& slot) {
        return slot.info.kind == IoKind::ExclusiveOwner && slot.info.consumedPoint == instance && slot.run;
    });
}

bool ConnectionManager::IsConsumed(uint32_t instance) const
{
    return std::any_of(m_Io.begin(), m_Io.end(), [instance](const IoSlot& slot) {
        return slot.info.kind == IoKind::ExclusiveOwner && slot.info.consumedPoint == instance;
    });
}

std::vector<IoConnectionInfo> ConnectionManager::IoConnections() const
{
    std::vector<IoConnectionInfo> infos;
    for (const IoSlot& slot : m_Io) infos.push_back(slot.info);
    return infos;
}

std::optional<IoConnectionStatus> ConnectionManager::Owner(uint32_t instance) const
{
    for (const IoSlot& slot : m_Io)
        if (slot.info.kind == IoKind::ExclusiveOwner && slot.info.consumedPoint == instance)
            return IoConnectionStatus{slot.info, slot.receivedTotal, slot.sentTotal};
    return std::nullopt;
}

// Runs one request on an explicit connection and appends the sequence count and the reply to out.
// False means that there is nothing to send back.
bool ConnectionManager::Connected(uint32_t connectionId, std::span<const uint8_t> payload, ByteWriter& out,
                                  RequestContext& context, uint32_t& replyId)
{
    const auto find = [&]() {
        return std::find_if(m_Explicit.begin(), m_Explicit.end(), [&](const ExplicitSlot& slot) {
            return slot.oToTId == connectionId && slot.tcp == context.tcp;
        });
    };
    auto slot = find();
    ByteReader in(payload);
    uint16_t sequence = 0;
    if (slot == m_Explicit.end() || !in.U16(sequence)) return false;
    // A repeated request also counts as activity and puts off the time-out.
    slot->lastActivity = context.now;
    replyId = slot->tToOId;
    if (slot->answered && slot->lastSequence == sequence) {
        // A repeated request: the same reply again, not a second execution.
        if (out.Free() < slot->lastReply.size()) return false;
        out.Bytes(slot->lastReply);
        return true;
    }
    // Writes straight into the free part of out, limited to the size agreed at opening. With 500
    // bytes, 2 go to the sequence count and the router sees 498, so it answers a longer reply with
    // an error that fits. Advance then takes the bytes over into out.
    ByteWriter reply(out.Tail().first(std::min(out.Free(), slot->tToOSize)));
    reply.U16(sequence);
    if (!reply.Ok() || !m_Router.Handle(in.Rest(), reply, context)) return false;
    out.Advance(reply.Size());
    // The request may have opened or closed connections: look the slot up again.
    slot = find();
    if (slot != m_Explicit.end()) {
        slot->answered = true;
        slot->lastSequence = sequence;
        // Stored with its sequence count in front, ready to be sent again unchanged. If the
        // request closed its own connection, nothing is stored, but the reply still goes out.
        slot->lastReply.assign(reply.Written().begin(), reply.Written().end());
    }
    return true;
}

// I/O connections are left alone here: they end by Forward_Close, time-out, replacement or the
// loss of their owner.
void ConnectionManager::TcpClosed(TcpId tcp)
{
    std::erase_if(m_Explicit, [tcp](const ExplicitSlot& slot) { return slot.tcp == tcp; });
}

}  // namespace Eip
