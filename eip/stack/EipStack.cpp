// Encapsulation (sessions, list commands, SendRRData / SendUnitData and their
// common packet format items) over TCP and UDP, and the wiring of the objects.

#include "eip/stack/EipStack.h"

#include <algorithm>
#include <cstring>

#include "util/ByteBuffer.h"
#include "eip/stack/Cip.h"
#include "eip/stack/CipCodes.h"
#include "eip/stack/ConnectionManager.h"
#include "eip/stack/DeviceObjects.h"
#include "eip/stack/FileObject.h"

namespace Eip {

namespace {

// Capability bits of the ListServices reply, sent together as 0x0120: encapsulation over TCP, and
// class 0/1 I/O over UDP.
constexpr uint16_t kCapabilityTcp = 0x0020;
constexpr uint16_t kCapabilityUdpIo = 0x0100;
// The reply sends all 16 bytes. The text has 14 characters, so the array ends in two zero bytes
// that pad the fixed-size field.
constexpr char kServiceName[16] = "Communications";
constexpr uint16_t kSinFamilyInet = 2;
constexpr std::size_t kSockaddrSize = 16;
constexpr std::size_t kMaxProductName = 32;
// Null + data item and at most one sockaddr item each way.
constexpr std::size_t kMaxItems = 4;

// The context is a view into the received bytes, so a Header must not be used after the message
// buffer has been changed or released.
struct Header {
    uint16_t command = 0;
    uint16_t length = 0;
    uint32_t session = 0;
    uint32_t status = 0;
    std::span<const uint8_t> context;  // 8 bytes
    uint32_t options = 0;
};

// The first 24 bytes must be there.
Header ReadHeader(std::span<const uint8_t> bytes)
{
    ByteReader in(bytes.first(kEncapHeaderSize));
    Header header;
    // The && chain reads the fields strictly in wire order; moving one term would shift every
    // field after it.
    const bool ok = in.U16(header.command) && in.U16(header.length) && in.U32(header.session) &&
                    in.U32(header.status) && in.Take(8, header.context) && in.U32(header.options);
    (void)ok;  // 24 bytes were checked by the caller
    return header;
}

// Starts a reply to `request`; the length is patched by FinishReply.
void PutHeader(ByteWriter& out, const Header& request, uint32_t session, uint32_t status)
{
    out.U16(request.command);
    out.U16(0);
    out.U32(session);
    out.U32(status);
    // The sender's context goes back unchanged, which lets the originator match a reply to its
    // request.
    out.Bytes(request.context);
    out.U32(0);
}

// Returns the whole reply size, or 0 when the reply overflowed its buffer or the length field;
// callers treat 0 as nothing to send. The length at offset 2 leaves out the header: a 28-byte
// reply gets length 4.
std::size_t FinishReply(ByteWriter& out)
{
    if (!out.Ok() || out.Size() < kEncapHeaderSize || out.Size() - kEncapHeaderSize > 0xFFFF) return 0;
    out.PatchU16(2, static_cast<uint16_t>(out.Size() - kEncapHeaderSize));
    return out.Size();
}

// An error reply is the bare 24-byte header with length 0. It repeats the session handle of the
// request even when that handle is the reason for the error.
std::size_t ErrorReply(std::span<uint8_t> reply, const Header& request, uint32_t status)
{
    ByteWriter out(reply);
    PutHeader(out, request, request.session, status);
    return FinishReply(out);
}

struct CpfItem {
    uint16_t type = 0;
    std::span<const uint8_t> data;
};

// Every item must lie inside the bytes, and the items must use all of them.
bool ReadItems(ByteReader& in, CpfItem (&items)[kMaxItems], std::size_t& count)
{
    uint16_t declared = 0;
    // The limit must be checked before the loop, because the peer chooses the number and it
    // indexes a fixed array of four.
    if (!in.U16(declared) || declared > kMaxItems) return false;
    for (std::size_t i = 0; i < declared; ++i) {
        uint16_t length = 0;
        if (!in.U16(items[i].type) || !in.U16(length) || !in.Take(length, items[i].data)) return false;
    }
    // The count is set only after every item was read, so on a failure inside the loop the
    // caller's count keeps its old value.
    count = declared;
    return in.AtEnd();
}

// Returns the text of the first problem found. Create takes an empty text to mean that the
// configuration is usable.
std::string ConfigError(const StackConfig& config)
{
    if (config.identity.productName.size() > kMaxProductName) return "product name longer than 32 characters";
    for (std::size_t i = 0; i < config.assemblies.size(); ++i) {
        const AssemblyDefinition& a = config.assemblies[i];
        const std::string name = "assembly " + std::to_string(a.instance);
        if (a.instance == 0) return "assembly instance 0";
        // The listen-only, input-only and configuration points are told apart from assemblies by
        // number alone, so an assembly may not share one of them.
        if (a.instance == config.listenOnlyPoint || a.instance == config.inputOnlyPoint ||
            a.instance == config.configInstance)
            return name + " is also a connection point without data";
        // Comparing with the earlier entries only is enough: each pair is seen once, when the
        // later of the two is checked.
        for (std::size_t j = 0; j < i; ++j)
            if (config.assemblies[j].instance == a.instance) return name + " defined twice";
        // The limits differ because a consumed connection also carries the run/idle header: 511 -
        // 6 = 505 bytes consumed, 511 - 2 = 509 produced. A consumed buffer of 506 bytes is
        // refused, a produced one is not.
        const std::size_t limit = a.direction == AssemblyDirection::Consumed ? AdapterStack::kMaxConsumedSize
                                                                              : AdapterStack::kMaxProducedSize;
        if (a.buffer.size() > limit)
            return name + ": " + std::to_string(a.buffer.size()) + " bytes, at most " + std::to_string(limit);
    }
    if (config.inactivityTimeoutSeconds > TcpIpObject::kMaxInactivityTimeout)
        return "inactivity time-out above 3600 s";
    if (config.maxTcpConnections == 0) return "no TCP connections";
    return {};
}

}  // namespace

// All state of the stack. It must stay at one address, because its objects refer to each other and
// a lambda holds `this`; AdapterStack therefore keeps it on the heap and never moves the Impl
// itself.
struct AdapterStack::Impl {
    struct TcpConnection {
        TcpId id = 0;
        uint32_t peer = 0;
        uint16_t peerPort = 0;
        // 0 while no session is registered. The handle is stored nowhere else, so removing the
        // connection also ends its session.
        uint32_t session = 0;
        // Has its full size from the start. The first `used` bytes are received but not yet
        // handled, and they begin at a message header.
        std::vector<uint8_t> buffer;
        std::size_t used = 0;
        // Time of opening or of the last complete message. Bytes of a partial message do not move
        // it, so a peer that never finishes a message still becomes idle.
        Micros lastActivity{};
    };

    // The members are given references into m_Config, not into the parameter, which has been moved
    // from by then. The lambda names m_Connections before that is built, which works because it
    // runs only once requests arrive.
    Impl(StackConfig configuration, IAdapterApplication& app)
        : m_Config(std::move(configuration)),
          m_Application(app),
          m_Identity(m_Config.identity),
          m_RouterObject(m_Router),
          m_Assemblies(m_Config.assemblies, app,
                       [this](uint32_t instance) { return m_Connections.IsConsumed(instance); }),
          m_Connections(m_Config, m_Assemblies, app, m_Router),
          m_TcpIp(m_Config.interface, m_Config.inactivityTimeoutSeconds, app),
          m_Link(m_Config.interface)
    {
        // The file object exists only when a file is configured. Without one its class is not
        // added to the router, and TcpClosed skips it.
        if (m_Config.file) m_File.emplace(*m_Config.file);
        m_Router.Add(m_Identity);
        m_Router.Add(m_RouterObject);
        m_Router.Add(m_Assemblies);
        m_Router.Add(m_Connections);
        if (m_File) m_Router.Add(*m_File);
        m_Router.Add(m_TcpIp);
        m_Router.Add(m_Link);
        // TcpOpened keeps to this number, so adding a connection never reallocates the list.
        m_Tcp.reserve(m_Config.maxTcpConnections);
    }

    // The pointer leads into m_Tcp. Removing a connection shifts the ones behind it, so look the
    // id up again after a removal instead of keeping the pointer.
    TcpConnection* Find(TcpId id)
    {
        const auto it = std::find_if(m_Tcp.begin(), m_Tcp.end(), [id](const TcpConnection& c) { return c.id == id; });
        return it == m_Tcp.end() ? nullptr : &*it;
    }
    // The search itself changes nothing; the cast only shares its code, and the result is const
    // again.
    const TcpConnection* Find(TcpId id) const { return const_cast<Impl*>(this)->Find(id); }

    // Counted afresh from the connections, so there is no separate counter to correct when a
    // connection closes with its session open.
    std::size_t SessionCount() const
    {
        return static_cast<std::size_t>(
            std::count_if(m_Tcp.begin(), m_Tcp.end(), [](const TcpConnection& c) { return c.session != 0; }));
    }

    uint32_t NewSessionHandle()
    {
        for (;;) {
            ++m_SessionCounter;
            // Incarnation 3 and counter 1 give 0x00030001. The counter wraps after 65535, so a
            // handle may come round again while its first holder is still registered; the test
            // below skips such handles, and also 0, which means no session.
            const uint32_t handle = (static_cast<uint32_t>(m_Config.incarnation) << 16) | m_SessionCounter;
            if (handle != 0 && std::none_of(m_Tcp.begin(), m_Tcp.end(),
                                            [handle](const TcpConnection& c) { return c.session == handle; }))
                return handle;
        }
    }

    TcpStep HandleTcp(TcpConnection& connection, std::span<const uint8_t> message, std::span<uint8_t> reply,
                      Micros now);
    std::size_t RegisterSession(TcpConnection& connection, const Header& header, std::span<const uint8_t> data,
                                std::span<uint8_t> reply);
    std::size_t SendRRData(const TcpConnection& connection, const Header& header, std::span<const uint8_t> data,
                           std::span<uint8_t> reply, Micros now, TcpStep& step);
    std::size_t SendUnitData(const TcpConnection& connection, const Header& header, std::span<const uint8_t> data,
                             std::span<uint8_t> reply, Micros now, TcpStep& step);
    std::size_t ListReply(const Header& header, std::span<uint8_t> reply) const;

    // Members are built in the order declared here, whatever the initializer list says. m_Config
    // and m_Router must come before the objects that refer to them, and m_Assemblies before
    // m_Connections, which receives it.
    StackConfig m_Config;
    IAdapterApplication& m_Application;
    MessageRouter m_Router;
    IdentityObject m_Identity;
    MessageRouterObject m_RouterObject;
    AssemblyObject m_Assemblies;
    ConnectionManager m_Connections;
    TcpIpObject m_TcpIp;
    EthernetLinkObject m_Link;
    std::optional<FileObject> m_File;
    std::vector<TcpConnection> m_Tcp;
    TcpId m_LastTcpId = 0;
    uint16_t m_SessionCounter = 0;
};

std::size_t AdapterStack::Impl::ListReply(const Header& header, std::span<uint8_t> reply) const
{
    ByteWriter out(reply);
    PutHeader(out, header, header.session, EncapStatus::kSuccess);
    // An item count of 0 and nothing more: the reply is 26 bytes, with length 2.
    if (header.command == Command::kListInterfaces) {
        out.U16(0);
        return FinishReply(out);
    }
    out.U16(1);
    if (header.command == Command::kListServices) {
        out.U16(Item::kListServices);
        // 2 bytes of version, 2 of capability flags and 16 of name.
        out.U16(20);
        out.U16(kEncapsulationVersion);
        out.U16(kCapabilityTcp | kCapabilityUdpIo);
        out.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kServiceName), sizeof kServiceName));
        return FinishReply(out);
    }
    const IdentityValues& id = m_Config.identity;
    out.U16(Item::kIdentity);
    // The product name makes the item's size vary, so its length is written as 0 here and patched
    // at the end. A 10-character name gives 44 bytes.
    const std::size_t lengthAt = out.Size();
    out.U16(0);
    const std::size_t itemStart = out.Size();
    out.U16(kEncapsulationVersion);
    // The socket address is in network byte order.
    out.U16Be(kSinFamilyInet);
    out.U16Be(kEncapsulationPort);
    out.U32Be(m_Config.interface.address);
    // Fills the socket address up to its 16 bytes: 2 family, 2 port, 4 address, 8 zeros.
    out.Zeros(8);
    out.U16(id.vendorId);
    out.U16(id.deviceType);
    out.U16(id.productCode);
    out.U8(id.majorRevision);
    out.U8(id.minorRevision);
    out.U16(id.status);
    out.U32(id.serialNumber);
    PutShortString(out, id.productName);
    out.U8(id.state);
    // After an overflow there may be no length field to patch; FinishReply then returns 0.
    if (out.Ok()) out.PatchU16(lengthAt, static_cast<uint16_t>(out.Size() - itemStart));
    return FinishReply(out);
}

std::size_t AdapterStack::Impl::RegisterSession(TcpConnection& connection, const Header& header,
                                                std::span<const uint8_t> data, std::span<uint8_t> reply)
{
    // The checks below only choose a status, and the first that fails decides it. Nothing changes
    // on the connection until the reply is known to fit.
    uint32_t status = EncapStatus::kSuccess;
    uint16_t version = 0, options = 0;
    ByteReader in(data);
    // A repeated registration is refused, but the session already held stays valid.
    if (connection.session != 0)
        status = EncapStatus::kInvalidCommand;  // one session per connection
    else if (data.size() != 4 || !in.U16(version) || !in.U16(options))
        status = EncapStatus::kInvalidLength;
    else if (version != kEncapsulationVersion || options != 0)
        status = EncapStatus::kUnsupportedProtocol;
    else if (SessionCount() >= m_Config.maxSessions)
        status = EncapStatus::kNoResources;
    // No session that the peer would never hear of.
    if (reply.size() < kEncapHeaderSize + 4) return 0;
    if (status == EncapStatus::kSuccess) connection.session = NewSessionHandle();

    // Every RegisterSession reply carries the version and options we speak.
    ByteWriter out(reply);
    // A refused request gets back the handle it sent, not the one the connection may already hold.
    PutHeader(out, header, status == EncapStatus::kSuccess ? connection.session : header.session, status);
    out.U16(kEncapsulationVersion);
    out.U16(0);
    return FinishReply(out);
}

std::size_t AdapterStack::Impl::SendRRData(const TcpConnection& connection, const Header& header,
                                           std::span<const uint8_t> data, std::span<uint8_t> reply, Micros now,
                                           TcpStep& step)
{
    ByteReader in(data);
    uint32_t interfaceHandle = 0;
    uint16_t timeout = 0;
    CpfItem items[kMaxItems];
    std::size_t count = 0;
    // Interface handle 0, then an empty null address item, then the request itself in a non-empty
    // data item, in exactly this order. The time-out is read only to get past it.
    if (!in.U32(interfaceHandle) || !in.U16(timeout) || interfaceHandle != 0 || !ReadItems(in, items, count) ||
        count < 2 || items[0].type != Item::kNullAddress || !items[0].data.empty() ||
        items[1].type != Item::kUnconnectedData || items[1].data.empty())
        return ErrorReply(reply, header, EncapStatus::kIncorrectData);

    RequestContext context;
    context.now = now;
    context.tcp = connection.id;
    context.peerAddress = connection.peer;
    context.peerPort = connection.peerPort;
    // With at most four items, up to two socket addresses can follow. Any other type here refuses
    // the whole message before the request is carried out.
    for (std::size_t i = 2; i < count; ++i) {
        // Sockaddr items: the T->O one names the port for T->O data.
        ByteReader item(items[i].data);
        uint16_t family = 0, port = 0;
        if ((items[i].type != Item::kSockaddrOToT && items[i].type != Item::kSockaddrTToO) ||
            items[i].data.size() != kSockaddrSize || !item.U16Be(family) || !item.U16Be(port) ||
            family != kSinFamilyInet)
            return ErrorReply(reply, header, EncapStatus::kIncorrectData);
        // Port 0 leaves the default of the context in place. An O->T address is checked in the
        // same way, but its port is not used.
        if (items[i].type == Item::kSockaddrTToO && port != 0) context.tToOPort = port;
    }

    ByteWriter out(reply);
    PutHeader(out, header, header.session, EncapStatus::kSuccess);
    out.U32(0);
    out.U16(0);
    out.U16(2);
    out.U16(Item::kNullAddress);
    out.U16(0);
    out.U16(Item::kUnconnectedData);
    const std::size_t lengthAt = out.Size();
    out.U16(0);
    // Checked before the request runs, so that a reply buffer too small for the 40 bytes of
    // framing cannot leave a request carried out and unanswered.
    if (!out.Ok()) return 0;
    // Taken behind the length field, so the item's length covers just what the router writes.
    const std::size_t start = out.Size();
    if (!m_Router.Handle(items[1].data, out, context)) return 0;
    out.PatchU16(lengthAt, static_cast<uint16_t>(out.Size() - start));
    // Only handed on here. The caller performs the reset after it has sent the reply, or the
    // originator would never see the answer.
    step.reset = context.reset;
    return FinishReply(out);
}

std::size_t AdapterStack::Impl::SendUnitData(const TcpConnection& connection, const Header& header,
                                             std::span<const uint8_t> data, std::span<uint8_t> reply, Micros now,
                                             TcpStep& step)
{
    ByteReader in(data);
    uint32_t interfaceHandle = 0;
    uint16_t timeout = 0;
    CpfItem items[kMaxItems];
    std::size_t count = 0;
    ByteReader address;
    uint32_t connectionId = 0;
    // Connected address (the id) and connected data (sequence count + request).
    if (!in.U32(interfaceHandle) || !in.U16(timeout) || interfaceHandle != 0 || !ReadItems(in, items, count) ||
        count != 2 || items[0].type != Item::kConnectedAddress || items[0].data.size() != 4 ||
        items[1].type != Item::kConnectedData || items[1].data.size() < 3)
        return ErrorReply(reply, header, EncapStatus::kIncorrectData);
    address = ByteReader(items[0].data);
    // The id selects the connection; the TCP connection and the peer address go along in the
    // context.
    if (!address.U32(connectionId)) return ErrorReply(reply, header, EncapStatus::kIncorrectData);

    RequestContext context;
    context.now = now;
    context.tcp = connection.id;
    context.peerAddress = connection.peer;
    context.peerPort = connection.peerPort;

    ByteWriter out(reply);
    PutHeader(out, header, header.session, EncapStatus::kSuccess);
    out.U32(0);
    out.U16(0);
    out.U16(2);
    out.U16(Item::kConnectedAddress);
    out.U16(4);
    // The reply carries an id that is known only after the request was handled, so its place is
    // kept with a zero.
    const std::size_t idAt = out.Size();
    out.U32(0);
    out.U16(Item::kConnectedData);
    const std::size_t lengthAt = out.Size();
    out.U16(0);
    // Checked before the connection sees the request, as in SendRRData; the framing here takes 44
    // bytes.
    if (!out.Ok()) return 0;
    const std::size_t start = out.Size();
    uint32_t replyId = 0;
    // An unknown connection id gets no reply at all.
    if (!m_Connections.Connected(connectionId, items[1].data, out, context, replyId)) return 0;
    // The id is patched in two halves, low half first, to keep it little-endian: 0x12345678 puts
    // 0x5678 at idAt and 0x1234 two bytes on.
    out.PatchU16(idAt, static_cast<uint16_t>(replyId));
    out.PatchU16(idAt + 2, static_cast<uint16_t>(replyId >> 16));
    out.PatchU16(lengthAt, static_cast<uint16_t>(out.Size() - start));
    step.reset = context.reset;
    return FinishReply(out);
}

TcpStep AdapterStack::Impl::HandleTcp(TcpConnection& connection, std::span<const uint8_t> message,
                                      std::span<uint8_t> reply, Micros now)
{
    TcpStep step;
    // Set even when no reply follows, because the caller goes on processing as long as messages
    // are taken. Otherwise a NOP would hold up the messages behind it.
    step.message = true;
    const Header header = ReadHeader(message);
    const std::span<const uint8_t> data = message.subspan(kEncapHeaderSize);
    if (header.options != 0) return step;  // dropped without a reply

    switch (header.command) {
    case Command::kNop:
        break;
    case Command::kListIdentity:
    case Command::kListServices:
    case Command::kListInterfaces:
        // The list commands work without a registered session.
        step.replySize = ListReply(header, reply);
        break;
    case Command::kRegisterSession:
        step.replySize = RegisterSession(connection, header, data, reply);
        break;
    case Command::kUnRegisterSession:
        // Success has no reply: the session ends and the caller is told to close the connection.
        // The test for 0 keeps a connection without a session from matching a request that carries
        // handle 0.
        if (header.session != 0 && header.session == connection.session) {
            connection.session = 0;
            step.close = true;
        } else {
            step.replySize = ErrorReply(reply, header, EncapStatus::kInvalidSession);
        }
        break;
    case Command::kSendRRData:
    case Command::kSendUnitData:
        // A handle this connection did not register is invalid here, even
        // when another connection holds it.
        if (header.session == 0 || header.session != connection.session)
            step.replySize = ErrorReply(reply, header, EncapStatus::kInvalidSession);
        else if (header.command == Command::kSendRRData)
            step.replySize = SendRRData(connection, header, data, reply, now, step);
        else
            step.replySize = SendUnitData(connection, header, data, reply, now, step);
        break;
    default:
        step.replySize = ErrorReply(reply, header, EncapStatus::kInvalidCommand);
        break;
    }
    return step;
}

// --- AdapterStack -------------------------------------------------------------

AdapterStack::AdapterStack(std::unique_ptr<Impl> impl) : m_Impl(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
AdapterStack::~AdapterStack() = default;

std::unique_ptr<AdapterStack> AdapterStack::Create(StackConfig config, IAdapterApplication& application,
                                                   std::string& error)
{
    error = ConfigError(config);
    if (!error.empty()) return nullptr;
    // The constructor is private, so std::make_unique cannot build the AdapterStack itself. The
    // application is held by reference and must outlive the result.
    return std::unique_ptr<AdapterStack>(new AdapterStack(std::make_unique<Impl>(std::move(config), application)));
}

std::optional<TcpId> AdapterStack::TcpOpened(uint32_t peerAddress, Micros now, uint16_t peerPort)
{
    Impl& s = *m_Impl;
    // Refused before an id is used up or a buffer allocated.
    if (s.m_Tcp.size() >= s.m_Config.maxTcpConnections) return std::nullopt;
    // Ids are not reused soon, so a stale id never reaches a new connection.
    do {
        // The id counts upwards and may wrap; the loop then passes over 0 and the ids of
        // connections still open.
        ++s.m_LastTcpId;
    } while (s.m_LastTcpId == 0 || s.Find(s.m_LastTcpId) != nullptr);
    Impl::TcpConnection connection;
    connection.id = s.m_LastTcpId;
    connection.peer = peerAddress;
    connection.peerPort = peerPort;
    connection.buffer.resize(kTcpBufferSize);
    connection.lastActivity = now;
    s.m_Tcp.push_back(std::move(connection));
    return s.m_LastTcpId;
}

void AdapterStack::TcpClosed(TcpId id)
{
    Impl& s = *m_Impl;
    // An unknown id removes nothing here, yet it is still passed on below, so the connection
    // manager and the file object can drop whatever they keep under it.
    std::erase_if(s.m_Tcp, [id](const Impl::TcpConnection& c) { return c.id == id; });
    s.m_Connections.TcpClosed(id);
    if (s.m_File) s.m_File->TcpClosed(id);
}

std::size_t AdapterStack::TcpAppend(TcpId id, std::span<const uint8_t> bytes)
{
    Impl::TcpConnection* connection = m_Impl->Find(id);
    if (connection == nullptr) return 0;
    // Takes only what fits: with 4000 of 4075 bytes used and 200 offered it takes 75, and the
    // caller must offer the rest again after TcpProcess has made room.
    const std::size_t n = std::min(bytes.size(), connection->buffer.size() - connection->used);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(connection->buffer.data() + connection->used, bytes.data(), n);
    connection->used += n;
    return n;
}

TcpStep AdapterStack::TcpProcess(TcpId id, std::span<uint8_t> reply, Micros now)
{
    Impl::TcpConnection* connection = m_Impl->Find(id);
    // Fewer than 24 bytes are no header yet. The empty step tells the caller to wait for more, and
    // the bytes stay in the buffer.
    if (connection == nullptr || connection->used < kEncapHeaderSize) return {};
    const std::span<const uint8_t> pending(connection->buffer.data(), connection->used);
    const Header header = ReadHeader(pending);
    // The length field counts only the data behind the header. With a 4075-byte buffer 4051 is the
    // largest that fits; 4052 makes 4076 and is refused below.
    const std::size_t total = kEncapHeaderSize + header.length;
    if (total > connection->buffer.size()) {
        // It can never fit: refuse it and end the stream, whose framing is lost.
        TcpStep step;
        step.message = true;
        step.close = true;
        step.replySize = ErrorReply(reply, header, EncapStatus::kInvalidLength);
        // Whatever else was received cannot be split into messages any more, so it is discarded
        // and not parsed as a header.
        connection->used = 0;
        return step;
    }
    if (connection->used < total) return {};
    // Every complete message counts as activity, even one that is refused or dropped for its
    // options.
    connection->lastActivity = now;
    const TcpStep step = m_Impl->HandleTcp(*connection, pending.first(total), reply, now);
    // The handlers may not touch the buffer; drop the message from it.
    connection = m_Impl->Find(id);
    if (connection != nullptr) {
        // Bytes of the next message may already be here: with 60 used and 28 handled, 32 move to
        // the front. The ranges can overlap, hence memmove.
        std::memmove(connection->buffer.data(), connection->buffer.data() + total, connection->used - total);
        connection->used -= total;
    }
    return step;
}

bool AdapterStack::TcpIdle(TcpId id, Micros now) const
{
    const Impl::TcpConnection* connection = m_Impl->Find(id);
    // Read from the object at each call, so a changed time-out applies at once to connections
    // already open.
    const uint16_t timeout = m_Impl->m_TcpIp.InactivityTimeout();
    if (connection == nullptr || timeout == 0) return false;
    // Strictly greater: with 120 s a connection is not idle at exactly 120 s, but is one
    // microsecond later.
    return now - connection->lastActivity > std::chrono::seconds(timeout);
}

UdpReply AdapterStack::UdpReceive(std::span<const uint8_t> datagram, std::span<uint8_t> reply)
{
    UdpReply result;
    // Without a full header there is no command or context to answer with, so the datagram is
    // ignored.
    if (datagram.size() < kEncapHeaderSize) return result;
    const Header header = ReadHeader(datagram);
    // Only the first message of a datagram is answered.
    if (kEncapHeaderSize + header.length > datagram.size()) {
        result.size = ErrorReply(reply, header, EncapStatus::kInvalidLength);
        return result;
    }
    if (header.options != 0) return result;
    switch (header.command) {
    case Command::kListIdentity: {
        // A broadcast may be answered up to this long after; 0 and small
        // values get the customary defaults.
        const uint16_t delay = static_cast<uint16_t>(header.context[0] | (header.context[1] << 8));
        // The delay is the first two context bytes, low byte first: 0 gives 2000 ms, 300 is raised
        // to 500, and 1000 stays.
        result.maxDelayMs = delay == 0 ? 2000 : (delay < 500 ? 500 : delay);
        result.size = m_Impl->ListReply(header, reply);
        break;
    }
    case Command::kListServices:
    case Command::kListInterfaces:
        result.size = m_Impl->ListReply(header, reply);
        break;
    default:
        // Sessions belong to TCP connections, so commands that need one are refused here like
        // unknown ones.
        result.size = ErrorReply(reply, header, EncapStatus::kInvalidCommand);
        break;
    }
    return result;
}

IoReceipt AdapterStack::IoReceive(std::span<const uint8_t> datagram, uint32_t sourceAddress, Micros now)
{
    // I/O traffic does not move lastActivity, so it does not keep the originator's TCP connection
    // from becoming idle.
    return m_Impl->m_Connections.Receive(datagram, sourceAddress, now);
}

void AdapterStack::Advance(Micros now) { m_Impl->m_Connections.Advance(now); }

std::optional<Production> AdapterStack::NextProduction(Micros now, std::span<uint8_t> datagram)
{
    return m_Impl->m_Connections.NextProduction(now, datagram);
}

std::optional<Micros> AdapterStack::NextDeadline() const
{
    // Starts with the connection manager's deadline, which may be absent; the loop below lowers it
    // to the earliest idle time.
    std::optional<Micros> earliest = m_Impl->m_Connections.NextDeadline();
    const uint16_t timeout = m_Impl->m_TcpIp.InactivityTimeout();
    if (timeout == 0) return earliest;
    // TcpIdle holds from just past the time-out on.
    for (const Impl::TcpConnection& connection : m_Impl->m_Tcp) {
        // The extra microsecond matches the strict comparison in TcpIdle. With activity at 5 s and
        // a time-out of 120 s, waking at exactly 125 s would find nothing idle and the same
        // deadline again, so the caller would spin.
        const Micros idle = connection.lastActivity + std::chrono::seconds(timeout) + Micros{1};
        if (!earliest || idle < *earliest) earliest = idle;
    }
    return earliest;
}

bool AdapterStack::IsAssemblyRunning(uint32_t instance) const { return m_Impl->m_Connections.IsRunning(instance); }

uint16_t AdapterStack::InactivityTimeout() const { return m_Impl->m_TcpIp.InactivityTimeout(); }

std::size_t AdapterStack::IoConnectionCount() const { return m_Impl->m_Connections.IoConnections().size(); }

std::vector<IoConnectionInfo> AdapterStack::IoConnections() const { return m_Impl->m_Connections.IoConnections(); }

std::optional<IoConnectionStatus> AdapterStack::OwnerConnection(uint32_t instance) const
{
    return m_Impl->m_Connections.Owner(instance);
}

}  // namespace Eip
