// Drives the adapter stack's TCP path (framing, encapsulation, common packet
// format, Message Router, every object, Connection Manager, SendUnitData)
// with the bytes a peer sends on one connection.
//
// Byte 0 picks the state before the peer's bytes: bit 0 this connection and
// a second one hold sessions (0x00AB0001, 0x00AB0002), bit 1 an I/O
// connection is open, bit 2 an explicit connection is open, bit 3 a file
// upload is initiated; bits 4-7 how many bytes arrive per read (0 = all at
// once). Byte 1 sets the reply buffer: 24 + 16 x byte 1 bytes. The rest is
// read straight from an exactly-sized heap copy.
//
// Every reply must fit the buffer and carry a consistent length, and the
// stream must always make progress; anything else traps.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "eip/stack/EipStack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Eip::Micros;

class NullApplication : public Eip::IAdapterApplication {
public:
    void AfterAssemblyDataReceived(uint32_t) override {}
    void BeforeAssemblyDataSend(uint32_t) override {}
    void ConnectionOpened(const Eip::IoConnectionInfo&) override {}
    void ConnectionClosed(const Eip::IoConnectionInfo&, Eip::CloseReason) override {}
    bool StoreInactivityTimeout(uint16_t seconds) override { return seconds % 2 == 0; }
};

void Put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v)
{
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

Bytes Encap(uint16_t command, uint32_t session, const Bytes& data)
{
    Bytes b;
    Put16(b, command);
    Put16(b, static_cast<uint16_t>(data.size()));
    Put32(b, session);
    b.resize(24, 0);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes RRData(const Bytes& request)
{
    Bytes b = {0, 0, 0, 0, 10, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0};
    Put16(b, static_cast<uint16_t>(request.size()));
    b.insert(b.end(), request.begin(), request.end());
    return b;
}

// st-ethernet-ip's I/O Forward_Open (112/100) or its class 3 one.
Bytes ForwardOpen(bool explicitConnection)
{
    Bytes b = {0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x03, 0x7D, 0, 0, 0, 0, 0x36, 0xC8, 0xDC, 0x10,
               explicitConnection ? uint8_t{0x11} : uint8_t{0x10}, 0x26, 0x33, 0x33, 0x37, 0x13, 0, 0,
               0x03, 0, 0, 0, 0x10, 0x27, 0, 0, 0x1E, 0x48, 0x10, 0x27, 0, 0, 0x14, 0x48, 0x01, 0x09,
               0x34, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x04, 0x24, 0x80, 0x2C, 0x70, 0x2C, 0x64};
    if (explicitConnection) {
        b[6 + 26] = 0xF4;
        b[6 + 27] = 0x43;
        b[6 + 32] = 0xF4;
        b[6 + 33] = 0x43;
        b[6 + 34] = 0xA3;
        b[6 + 35] = 2;
        b.resize(6 + 36);
        b.insert(b.end(), {0x20, 0x02, 0x24, 0x01});
    }
    return b;
}

volatile unsigned g_Sink = 0;

void Check(bool condition)
{
    if (!condition) std::abort();
}

struct Connection {
    Eip::AdapterStack& stack;
    Eip::TcpId id;
    std::vector<uint8_t> reply;
    Micros now{0};
    bool open = true;

    // Hands bytes over in reads of `segment` bytes and checks every reply.
    void Feed(const uint8_t* bytes, std::size_t size, std::size_t segment)
    {
        std::size_t offset = 0;
        while (open && offset < size) {
            const std::size_t chunk = segment == 0 ? size - offset : std::min(segment, size - offset);
            std::size_t taken = 0;
            while (open && taken < chunk) {
                const std::size_t n = stack.TcpAppend(id, {bytes + offset + taken, chunk - taken});
                taken += n;
                bool progress = n > 0;
                for (;;) {
                    const Eip::TcpStep step = stack.TcpProcess(id, reply, now);
                    if (!step.message) break;
                    progress = true;
                    now += std::chrono::milliseconds(1);
                    Check(step.replySize <= reply.size());
                    if (step.replySize > 0) {
                        Check(step.replySize >= 24);
                        Check(static_cast<std::size_t>(reply[2] | (reply[3] << 8)) == step.replySize - 24);
                        for (std::size_t i = 0; i < step.replySize; ++i) g_Sink = g_Sink + reply[i];
                    }
                    stack.Advance(now);
                    if (step.close) {
                        stack.TcpClosed(id);
                        open = false;
                        break;
                    }
                }
                // After every complete message is handled there is room again.
                Check(progress || !open);
            }
            offset += chunk;
        }
    }
    void Send(const Bytes& message) { Feed(message.data(), message.size(), 0); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const std::size_t capacity = 24 + 16u * data[1];
    const std::size_t length = size - 2;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
    if (length > 0) std::memcpy(bytes.get(), data + 2, length);

    std::array<uint8_t, 18> in100{};
    std::array<uint8_t, 22> in101{};
    std::array<uint8_t, 24> out112{};
    std::array<uint8_t, 10> out113{};
    std::vector<uint8_t> eds(600);
    for (std::size_t i = 0; i < eds.size(); ++i) eds[i] = static_cast<uint8_t>(i * 13);

    Eip::StackConfig config;
    config.identity.vendorId = 0x1234;
    config.identity.deviceType = 0x000C;
    config.identity.productCode = 1;
    config.identity.majorRevision = 1;
    config.identity.minorRevision = 2;
    config.identity.serialNumber = 0x12345678;
    config.identity.productName = "Test Adapter";
    config.interface.address = 0x7F000001;
    config.interface.hostName = "adapter";
    config.incarnation = 0x00AB;
    config.connectionIds = [next = uint32_t{0x00AB0000}]() mutable { return ++next; };  // deterministic runs
    config.maxIoConnections = 3;
    config.maxExplicitConnections = 2;
    config.assemblies = {{100, Eip::AssemblyDirection::Produced, in100},
                         {101, Eip::AssemblyDirection::Produced, in101},
                         {112, Eip::AssemblyDirection::Consumed, out112},
                         {113, Eip::AssemblyDirection::Consumed, out113}};
    Eip::FileValues file;
    file.contents = eds;
    config.file = file;
    NullApplication application;
    std::string error;
    const auto stack = Eip::AdapterStack::Create(config, application, error);
    Check(stack != nullptr);

    const auto first = stack->TcpOpened(0x7F000002, Micros{0});
    const auto second = stack->TcpOpened(0x7F000003, Micros{0});
    Check(first && second);
    Connection peer{*stack, *first, std::vector<uint8_t>(capacity)};
    Connection other{*stack, *second, std::vector<uint8_t>(4096)};
    if ((mode & 0x01) != 0) {
        peer.Send(Encap(0x0065, 0, {1, 0, 0, 0}));
        other.Send(Encap(0x0065, 0, {1, 0, 0, 0}));
    }
    const uint32_t session = (mode & 0x01) != 0 ? 0x00AB0001 : 0;
    if ((mode & 0x02) != 0) peer.Send(Encap(0x006F, session, RRData(ForwardOpen(false))));
    if ((mode & 0x04) != 0) peer.Send(Encap(0x006F, session, RRData(ForwardOpen(true))));
    if ((mode & 0x08) != 0) peer.Send(Encap(0x006F, session, RRData({0x4B, 0x02, 0x20, 0x37, 0x24, 0xC8, 0x40})));

    peer.Feed(bytes.get(), length, mode >> 4);

    // Whatever state the connection left, production and time-outs run.
    std::vector<uint8_t> datagram(Eip::AdapterStack::kMaxIoDatagram);
    for (int i = 0; i < 3; ++i) {
        while (const auto production = stack->NextProduction(peer.now, datagram))
            Check(production->size <= datagram.size());
        peer.now += std::chrono::milliseconds(200);
        stack->Advance(peer.now);
    }
    g_Sink = g_Sink + static_cast<unsigned>(stack->IoConnectionCount());
    return 0;
}
