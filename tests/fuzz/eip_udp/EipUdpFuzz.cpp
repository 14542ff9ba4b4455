// Drives the adapter stack's UDP paths with datagrams from the fuzzer:
// class-1 O->T data on 2222 (with production and time-outs running in
// between) and encapsulation on 44818.
//
// Byte 0 picks the connections opened before (ids from 0x00AB0001 in this
// order): bit 0 exclusive owner 112/100, bit 1 input-only 238/101 with
// st-ethernet-ip's 6-byte heartbeat, bit 2 listen-only 237/100 with the
// 2-byte heartbeat, bit 3 exclusive owner 113/101 of another originator.
// Then records: a control byte (bits 0-5 milliseconds that pass first, bit 6
// from another address, bit 7 to port 44818 instead of 2222), a length byte
// and that many bytes, each copied into an exactly-sized heap buffer.
//
// Every T->O datagram produced must be well formed and carry the next
// sequence number of its connection; every 44818 reply must fit and carry
// a consistent length. Anything else traps.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eip/stack/EipStack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Eip::Micros;
constexpr uint32_t kScanner = 0x7F000002;
constexpr uint32_t kStranger = 0x7F000003;

class NullApplication : public Eip::IAdapterApplication {
public:
    void AfterAssemblyDataReceived(uint32_t) override {}
    void BeforeAssemblyDataSend(uint32_t) override {}
    void ConnectionOpened(const Eip::IoConnectionInfo&) override {}
    void ConnectionClosed(const Eip::IoConnectionInfo&, Eip::CloseReason) override {}
    bool StoreInactivityTimeout(uint16_t) override { return true; }
};

void Check(bool condition)
{
    if (!condition) std::abort();
}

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

// A Forward_Open in SendRRData on session 0x00AB0001: class 1 cyclic,
// point-to-point fixed sizes, RPI 10 ms, multiplier x32, no key.
Bytes ForwardOpen(uint16_t vendor, uint8_t consumed, uint8_t produced, uint16_t oToTSize, uint16_t tToOSize)
{
    Bytes request = {0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x03, 0x7D, 0, 0, 0, 0};
    Put32(request, 0x10000000u | consumed);  // T->O id
    Put16(request, consumed);                // connection serial
    Put16(request, vendor);
    Put32(request, 0x1337);
    request.insert(request.end(), {3, 0, 0, 0});
    Put32(request, 10000);
    Put16(request, static_cast<uint16_t>(0x4800 | oToTSize));
    Put32(request, 10000);
    Put16(request, static_cast<uint16_t>(0x4800 | tToOSize));
    request.insert(request.end(), {0x01, 4, 0x20, 0x04, 0x24, 0x80, 0x2C, consumed, 0x2C, produced});

    Bytes data = {0, 0, 0, 0, 10, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0};
    Put16(data, static_cast<uint16_t>(request.size()));
    data.insert(data.end(), request.begin(), request.end());
    Bytes message;
    Put16(message, 0x006F);
    Put16(message, static_cast<uint16_t>(data.size()));
    Put32(message, 0x00AB0001);
    message.resize(24, 0);
    message.insert(message.end(), data.begin(), data.end());
    return message;
}

volatile unsigned g_Sink = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const uint8_t mode = data[0];

    std::array<uint8_t, 18> in100{};
    std::array<uint8_t, 22> in101{};
    std::array<uint8_t, 24> out112{};
    std::array<uint8_t, 10> out113{};
    Eip::StackConfig config;
    config.identity.vendorId = 0x1234;
    config.identity.productName = "Test Adapter";
    config.interface.address = 0x7F000001;
    config.incarnation = 0x00AB;
    config.connectionIds = [next = uint32_t{0x00AB0000}]() mutable { return ++next; };  // deterministic runs
    config.assemblies = {{100, Eip::AssemblyDirection::Produced, in100},
                         {101, Eip::AssemblyDirection::Produced, in101},
                         {112, Eip::AssemblyDirection::Consumed, out112},
                         {113, Eip::AssemblyDirection::Consumed, out113}};
    NullApplication application;
    std::string error;
    const auto stack = Eip::AdapterStack::Create(config, application, error);
    Check(stack != nullptr);

    // Open the connections over TCP.
    const auto tcp = stack->TcpOpened(kScanner, Micros{0});
    Check(tcp.has_value());
    std::vector<uint8_t> reply(4096);
    const auto send = [&](const Bytes& message) {
        Check(stack->TcpAppend(*tcp, message) == message.size());
        while (stack->TcpProcess(*tcp, reply, Micros{0}).message) {
        }
    };
    Bytes registerSession = {0x65, 0, 4, 0};
    registerSession.resize(24, 0);
    registerSession.insert(registerSession.end(), {1, 0, 0, 0});
    send(registerSession);
    if ((mode & 0x01) != 0) send(ForwardOpen(0x3333, 112, 100, 30, 20));
    if ((mode & 0x02) != 0) send(ForwardOpen(0x4444, 238, 101, 6, 24));
    if ((mode & 0x04) != 0) send(ForwardOpen(0x5555, 237, 100, 2, 20));
    if ((mode & 0x08) != 0) send(ForwardOpen(0x6666, 113, 101, 16, 24));

    std::map<uint32_t, uint32_t> lastSequence;
    std::vector<uint8_t> datagram(Eip::AdapterStack::kMaxIoDatagram);
    Micros now{0};
    std::size_t offset = 1;
    while (offset + 2 <= size) {
        const uint8_t control = data[offset];
        const std::size_t length = std::min<std::size_t>(data[offset + 1], size - offset - 2);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
        if (length > 0) std::memcpy(bytes.get(), data + offset + 2, length);
        offset += 2 + length;

        now += std::chrono::milliseconds(control & 0x3F);
        const std::span<const uint8_t> received(bytes.get(), length);
        if ((control & 0x80) != 0) {
            const Eip::UdpReply answer = stack->UdpReceive(received, reply);
            Check(answer.size <= reply.size());
            if (answer.size > 0) {
                Check(answer.size >= 24 && static_cast<std::size_t>(reply[2] | (reply[3] << 8)) == answer.size - 24);
                for (std::size_t i = 0; i < answer.size; ++i) g_Sink = g_Sink + reply[i];
            }
        } else {
            const uint32_t source = (control & 0x40) != 0 ? kStranger : kScanner;
            g_Sink = g_Sink + static_cast<unsigned>(stack->IoReceive(received, source, now));
        }

        stack->Advance(now);
        while (const auto production = stack->NextProduction(now, datagram)) {
            const std::size_t n = production->size;
            Check(n >= 20 && n <= datagram.size());
            Check(datagram[0] == 2 && datagram[1] == 0 && datagram[2] == 0x02 && datagram[3] == 0x80);
            Check(static_cast<std::size_t>(datagram[16] | (datagram[17] << 8)) == n - 18);
            const uint32_t id = datagram[6] | (datagram[7] << 8) | (datagram[8] << 16) |
                                (static_cast<uint32_t>(datagram[9]) << 24);
            const uint32_t sequence = datagram[10] | (datagram[11] << 8) | (datagram[12] << 16) |
                                      (static_cast<uint32_t>(datagram[13]) << 24);
            Check(id == production->connectionId);
            Check(sequence == lastSequence[id] + 1);
            lastSequence[id] = sequence;
        }
    }
    for (uint8_t byte : out112) g_Sink = g_Sink + byte;
    return 0;
}
