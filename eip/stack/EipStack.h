#pragma once
// The EtherNet/IP adapter stack: encapsulation over TCP and UDP 44818, the
// CIP objects of one adapter and class-1 I/O over UDP 2222. Bytes in, bytes
// out: the device layer owns sockets, files and the clock, and hands the stack
// what arrived together with the current time.
//
// Objects served (class / instance):
//   0x01 Identity 1          attributes 1-8, Get_Attributes_All, Reset 0/1/2
//   0x02 Message Router 1    attribute 1 (object list)
//   0x04 Assembly            the configured instances: 3 data, 4 size
//   0x06 Connection Manager 1  Forward_Open, Large_Forward_Open, Forward_Close,
//                            Unconnected_Send (empty route or port 1 link 0)
//   0x37 File                the configured instance (EDS): attributes 1-12,
//                            Initiate_Upload, Upload_Transfer; class attr 32
//   0xF5 TCP/IP Interface 1  attributes 1-6 and 13 (inactivity time-out)
//   0xF6 Ethernet Link 1     attributes 1-3
// Explicit (class 3) connections are opened to the Message Router, carry
// SendUnitData on the TCP connection that opened them and end with it.
// Every class answers Get_Attribute_Single, Get_Attribute_List and
// Set_Attribute_Single (settable: assembly data of consumed instances,
// TCP/IP attribute 13); instance 0 has attributes 1-3 (revision, max
// instance, number of instances).
//
// What the stack has checked before it calls the application:
//   AfterAssemblyDataReceived(instance)
//     I/O: the datagram is exactly two items (0x8002 of 8 bytes, 0x00B1 of
//     exactly the connection's O->T size) and nothing else; its connection
//     id is that of an established connection consuming `instance`; it came
//     from the address that opened the connection; its 32-bit sequence is
//     newer than the last accepted one (and at most 65536 ahead of it, the
//     first one of a connection any) and its 16-bit CIP count is newer
//     (repeated data is not handed on); the run/idle header says Run. The
//     buffer now holds the new data, exactly the assembly's size.
//     Explicit: Set_Attribute_Single of attribute 3 carried exactly the
//     assembly's size and no I/O connection consumes the instance.
//   BeforeAssemblyDataSend(instance): `instance` is a produced assembly and
//     the stack is about to read its buffer (a T->O datagram or a Get).
//   ConnectionOpened: the Forward_Open passed every check and its success
//     reply is being built; production of the connection is due at once.
//   ConnectionClosed: once for every ConnectionOpened, when that connection
//     ends while the stack lives (destroying the stack reports nothing).
//   StoreInactivityTimeout(seconds): 0..3600 and different from the value
//     held; the stack holds the new value only when this returns true.
// Callbacks run inside the call that caused them and must not call back into
// the stack. The stack is not thread-safe: one thread uses it.
//
// Deliberate choices:
//   - A second exclusive-owner Forward_Open for a consumed assembly from the
//     same originator (vendor + originator serial) replaces the old
//     connection: st-ethernet-ip reconnects that way before our time-out
//     ends. Another originator gets 0x0106.
//   - Upload_Transfer without Initiate_Upload (st-ethernet-ip's getFileData)
//     serves packet n of the file at n x kBareTransferSize, no state kept.
//   - Only the first encapsulation message of a UDP datagram is answered.
//   - A message with non-zero options gets no reply.
//   - Forward_Open connection paths take logical segments only (a port
//     segment is 0x0315), so a class 3 Forward_Open must not carry a route.
//   - RPIs below 1 ms or above 10 s are refused (0x0111); APIs are the
//     requested RPIs.
//   - The connection ids the stack chooses are random (never 0, never one
//     in use), so no peer can guess another's.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Eip {

// The caller's monotonic clock. Only differences matter.
using Micros = std::chrono::microseconds;
// A TCP connection as the stack knows it; never 0.
using TcpId = uint32_t;

struct IdentityValues {
    uint16_t vendorId = 0;
    uint16_t deviceType = 0;
    uint16_t productCode = 0;
    uint8_t majorRevision = 1;
    uint8_t minorRevision = 0;
    uint16_t status = 0;
    uint32_t serialNumber = 0;
    std::string productName;  // at most 32 characters
    uint8_t state = 3;        // operational
};

enum class AssemblyDirection : uint8_t {
    Produced,  // target to originator (inputs of the scanner)
    Consumed,  // originator to target (outputs of the scanner)
};

struct AssemblyDefinition {
    uint32_t instance = 0;
    AssemblyDirection direction = AssemblyDirection::Produced;
    // Owned by the device layer; must outlive the stack. Its size is the
    // assembly's size (at most 505 bytes consumed, 509 produced).
    std::span<uint8_t> buffer;
};

// Addresses are host-order numbers: 127.0.0.1 is 0x7F000001.
struct InterfaceValues {
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
    uint32_t nameServer = 0;
    uint32_t nameServer2 = 0;
    std::string domainName;
    std::string hostName;
    uint32_t status = 1;               // TCP/IP attribute 1
    uint32_t configCapability = 0;     // attribute 2
    uint32_t configControl = 0;        // attribute 3
    uint32_t linkSpeedMbps = 0;        // Ethernet Link attribute 1
    uint32_t linkFlags = 0;            // attribute 2
    std::array<uint8_t, 6> mac{};      // attribute 3, wire order
};

struct FileValues {
    uint32_t instance = 200;
    std::string instanceName = "EDS and Icon Files";
    std::string fileName = "EDS.gz";
    uint8_t revisionMajor = 1;
    uint8_t revisionMinor = 0;
    uint8_t encodingFormat = 0;  // attribute 11: 0 binary
    // Owned by the device layer; must outlive the stack. Empty: "file empty".
    std::span<const uint8_t> contents;
};

struct StackConfig {
    IdentityValues identity;
    InterfaceValues interface;
    std::vector<AssemblyDefinition> assemblies;
    // Forward_Open configuration point that takes configuration data; data
    // for any other point are refused with 0x0129 (empty data is accepted).
    uint32_t configInstance = 128;
    // Consumed points without data for listen-only and input-only connections.
    uint32_t listenOnlyPoint = 237;
    uint32_t inputOnlyPoint = 238;
    std::optional<FileValues> file;
    uint16_t inactivityTimeoutSeconds = 120;
    // A number that changes across restarts: the high half of session handles.
    uint16_t incarnation = 0;
    // Where the connection ids the stack chooses come from; unset, from
    // std::random_device. Ids that are 0 or in use are drawn again. Tests
    // and fuzz targets give a fixed sequence.
    std::function<uint32_t()> connectionIds;
    std::size_t maxTcpConnections = 10;
    std::size_t maxSessions = 10;
    std::size_t maxIoConnections = 8;
    std::size_t maxExplicitConnections = 4;
};

enum class IoKind : uint8_t { ExclusiveOwner, InputOnly, ListenOnly };
enum class CloseReason : uint8_t {
    ForwardClose,  // the originator closed it
    TimedOut,      // no O->T data for RPI x multiplier
    Replaced,      // the same originator opened the same output point again
    OwnerClosed,   // a listen-only connection lost the connection it joined
};

struct IoConnectionInfo {
    IoKind kind = IoKind::ExclusiveOwner;
    uint32_t oToTId = 0;  // chosen by the stack, consumed
    uint32_t tToOId = 0;  // the originator's, produced
    uint16_t connectionSerial = 0;
    uint16_t originatorVendor = 0;
    uint32_t originatorSerial = 0;
    uint32_t configPoint = 0;  // 0 when the path named none
    uint32_t consumedPoint = 0;
    uint32_t producedPoint = 0;
    Micros oToTRpi{};
    Micros tToORpi{};
    Micros timeout{};
    // Where T->O datagrams go: the address that opened the connection and
    // the port of a T->O sockaddr item (2222 without one).
    uint32_t address = 0;
    uint16_t port = 2222;
    // The TCP port of the session that opened it (0 when not known).
    uint16_t originatorPort = 0;
};

// An I/O connection and its traffic so far.
struct IoConnectionStatus {
    IoConnectionInfo info;
    uint64_t received = 0;  // O->T datagrams accepted (data or not; ignored ones not)
    uint64_t sent = 0;      // T->O datagrams produced
};

class IAdapterApplication {
public:
    virtual ~IAdapterApplication() = default;
    virtual void AfterAssemblyDataReceived(uint32_t instance) = 0;
    virtual void BeforeAssemblyDataSend(uint32_t instance) = 0;
    virtual void ConnectionOpened(const IoConnectionInfo& connection) = 0;
    virtual void ConnectionClosed(const IoConnectionInfo& connection, CloseReason reason) = 0;
    virtual bool StoreInactivityTimeout(uint16_t seconds) = 0;
};

// The outcome of TcpProcess.
struct TcpStep {
    bool message = false;         // a complete message was taken from the buffer
    std::size_t replySize = 0;    // bytes of the reply buffer to send, in one write
    bool close = false;           // close the connection (after sending the reply)
    // Identity Reset of this type was accepted; perform it after sending.
    std::optional<uint8_t> reset;
};

struct UdpReply {
    std::size_t size = 0;  // 0: nothing to send
    // ListIdentity: the longest delay in ms for answering a broadcast.
    uint16_t maxDelayMs = 0;
};

enum class IoReceipt : uint8_t {
    Data,        // new data stored in the consumed assembly
    Heartbeat,   // accepted, carries no new data (idle, repeated count, no data point)
    Stale,       // not newer than the last accepted datagram: ignored
    TooFarAhead, // sequence more than 65536 ahead of the last accepted one: ignored
    Unknown,     // no connection with that id from that address
    Malformed,   // layout or size wrong for the connection
};

struct Production {
    std::size_t size = 0;  // bytes of the datagram buffer to send
    uint32_t address = 0;
    uint16_t port = 2222;
    uint32_t connectionId = 0;  // T->O id
};

class AdapterStack {
public:
    // Largest encapsulation message taken over TCP (header included).
    static constexpr std::size_t kTcpBufferSize = 4075;
    // Upload_Transfer packet size without Initiate_Upload.
    static constexpr std::size_t kBareTransferSize = 240;
    // Largest assembly sizes: connection sizes are 9 bits and include the
    // 2-byte count and, O->T, the 4-byte run/idle header.
    static constexpr std::size_t kMaxConsumedSize = 511 - 6;
    static constexpr std::size_t kMaxProducedSize = 511 - 2;
    // A T->O datagram buffer of this size always fits.
    static constexpr std::size_t kMaxIoDatagram = 20 + kMaxProducedSize;

    // Null, with the reason in `error`, when the configuration is unusable
    // (duplicate or zero assembly instances, sizes past the limits, a name too long).
    static std::unique_ptr<AdapterStack> Create(StackConfig config, IAdapterApplication& application,
                                                std::string& error);
    ~AdapterStack();
    AdapterStack(const AdapterStack&) = delete;
    AdapterStack& operator=(const AdapterStack&) = delete;

    // --- TCP 44818, per connection -------------------------------------
    // A connection was accepted from peerAddress and peerPort (0: not
    // known); nullopt when all maxTcpConnections are in use (close it at once).
    std::optional<TcpId> TcpOpened(uint32_t peerAddress, Micros now, uint16_t peerPort = 0);
    // The device layer closed it: its session and explicit connections go.
    // I/O connections it opened stay until closed or timed out.
    void TcpClosed(TcpId id);
    // Appends received bytes; returns how many it took. After TcpProcess has
    // handled every complete message there is room again, so
    //   while bytes remain: take = TcpAppend; while (TcpProcess().message) send;
    // always ends.
    std::size_t TcpAppend(TcpId id, std::span<const uint8_t> bytes);
    // Handles the next complete message and builds its reply into `reply`
    // (a reply that does not fit is cut to an error reply or dropped).
    TcpStep TcpProcess(TcpId id, std::span<uint8_t> reply, Micros now);
    // No complete message for longer than the inactivity time-out (never when
    // it is 0): the device layer closes the connection and calls TcpClosed.
    bool TcpIdle(TcpId id, Micros now) const;

    // --- UDP 44818 ---------------------------------------------------
    // ListIdentity, ListServices, ListInterfaces; other commands get 0x0001.
    UdpReply UdpReceive(std::span<const uint8_t> datagram, std::span<uint8_t> reply);

    // --- UDP 2222, class-1 I/O ---------------------------------------
    IoReceipt IoReceive(std::span<const uint8_t> datagram, uint32_t sourceAddress, Micros now);
    // Closes the connections whose time-out has passed. Call before NextProduction.
    void Advance(Micros now);
    // The next connection due at `now`: builds its T->O datagram into
    // `datagram` and moves its due time on by one RPI. After a stall the
    // slots missed are due at once (the latest 16), so the count keeps to
    // the RPI and the phase stays. nullopt: none due.
    std::optional<Production> NextProduction(Micros now, std::span<uint8_t> datagram);
    // The earliest production, connection time-out or session inactivity
    // time-out, for the caller's wait; nullopt: none.
    std::optional<Micros> NextDeadline() const;

    // --- Queries -------------------------------------------------------
    // An established I/O connection consumes `instance` and its last
    // run/idle header said Run.
    bool IsAssemblyRunning(uint32_t instance) const;
    uint16_t InactivityTimeout() const;
    std::size_t IoConnectionCount() const;
    std::vector<IoConnectionInfo> IoConnections() const;
    // The exclusive-owner connection consuming `instance`, nullopt without one.
    std::optional<IoConnectionStatus> OwnerConnection(uint32_t instance) const;

private:
    struct Impl;
    explicit AdapterStack(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace Eip
