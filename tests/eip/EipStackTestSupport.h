#pragma once
// Shared pieces of the adapter stack tests: the device's assemblies and
// identity (the values of the wire reference's examples), an application
// that records its callbacks, and a client that speaks encapsulation to the
// stack over a simulated TCP connection.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "eip/stack/EipStack.h"

namespace EipTest {

using Bytes = std::vector<uint8_t>;
using Eip::Micros;

// "6f 00 18 00" -> bytes; blanks and '|' separate.
inline Bytes Hex(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::string ToHex(const Bytes& bytes)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        static const char* kDigits = "0123456789abcdef";
        if (i) out << ' ';
        out << kDigits[bytes[i] >> 4] << kDigits[bytes[i] & 0xF];
    }
    return out.str();
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The first n bytes.
inline Bytes Head(const Bytes& bytes, std::size_t n)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline Bytes U32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
inline uint16_t ReadU16(const Bytes& b, std::size_t at)
{
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline uint32_t ReadU32(const Bytes& b, std::size_t at)
{
    return static_cast<uint32_t>(b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16)) |
           (static_cast<uint32_t>(b.at(at + 3)) << 24);
}

// Get_Attribute_Single Identity vendor id: the explicit request the tests send.
inline const Bytes kGetVendor = Hex("0e 03 20 01 24 01 30 01");

// An encapsulation message: header (sender context 8 zero bytes) + data.
inline Bytes Encap(uint16_t command, uint32_t session, const Bytes& data, uint32_t options = 0)
{
    return Cat({U16(command), U16(static_cast<uint16_t>(data.size())), U32(session), U32(0), Bytes(8, 0),
                U32(options), data});
}

// A reply as the stack builds it: the request's command, session and
// (zero) sender context, a status, data.
inline Bytes EncapReply(uint16_t command, uint32_t session, uint32_t status, const Bytes& data = {})
{
    return Cat({U16(command), U16(static_cast<uint16_t>(data.size())), U32(session), U32(status), Bytes(8, 0),
                U32(0), data});
}

// SendRRData data with Null + Unconnected Data items around a request.
inline Bytes RRData(const Bytes& request, const Bytes& extraItems = {}, uint16_t itemCount = 2)
{
    return Cat({U32(0), U16(10), U16(itemCount), U16(0), U16(0), U16(0x00B2),
                U16(static_cast<uint16_t>(request.size())), request, extraItems});
}

inline constexpr uint32_t kScannerAddress = 0x7F000002;  // 127.0.0.2
inline constexpr uint16_t kScannerPort = 50123;           // its TCP port
inline constexpr uint32_t kAdapterAddress = 0x7F000001;  // 127.0.0.1

// Records every callback in order, as text, plus the connection infos.
class RecordingApplication : public Eip::IAdapterApplication {
public:
    void AfterAssemblyDataReceived(uint32_t instance) override
    {
        events.push_back("received " + std::to_string(instance));
    }
    void BeforeAssemblyDataSend(uint32_t instance) override { events.push_back("send " + std::to_string(instance)); }
    void ConnectionOpened(const Eip::IoConnectionInfo& connection) override
    {
        opened.push_back(connection);
        events.push_back("opened " + std::to_string(connection.consumedPoint) + "/" +
                         std::to_string(connection.producedPoint));
    }
    void ConnectionClosed(const Eip::IoConnectionInfo& connection, Eip::CloseReason reason) override
    {
        closed.push_back({connection, reason});
        events.push_back("closed " + std::to_string(connection.consumedPoint) + "/" +
                         std::to_string(connection.producedPoint) + " reason " +
                         std::to_string(static_cast<int>(reason)));
    }
    bool StoreInactivityTimeout(uint16_t seconds) override
    {
        stored.push_back(seconds);
        return storeSucceeds;
    }

    std::vector<std::string> events;
    std::vector<Eip::IoConnectionInfo> opened;
    std::vector<std::pair<Eip::IoConnectionInfo, Eip::CloseReason>> closed;
    std::vector<uint16_t> stored;
    bool storeSucceeds = true;
};

// The device under test: the identity of the wire reference's examples,
// assemblies 100/101 (inputs 18/22), 112/113 (outputs 24/10), config 128,
// a small EDS blob.
struct Device {
    std::array<uint8_t, 18> in100{};
    std::array<uint8_t, 22> in101{};
    std::array<uint8_t, 24> out112{};
    std::array<uint8_t, 10> out113{};
    Bytes eds;
    RecordingApplication app;
    std::unique_ptr<Eip::AdapterStack> stack;

    static Eip::StackConfig BaseConfig()
    {
        Eip::StackConfig config;
        config.identity.vendorId = 0x1234;
        config.identity.deviceType = 0x000C;
        config.identity.productCode = 1;
        config.identity.majorRevision = 1;
        config.identity.minorRevision = 2;
        config.identity.status = 0;
        config.identity.serialNumber = 0x12345678;
        config.identity.productName = "Test Adapter";
        config.identity.state = 3;
        config.interface.address = kAdapterAddress;
        config.interface.netmask = 0xFF000000;
        config.interface.domainName = "local";
        config.interface.hostName = "adapter";
        config.interface.linkSpeedMbps = 100;
        config.interface.linkFlags = 0x0F;
        config.interface.mac = {0x02, 0x00, 0x11, 0x22, 0x33, 0x44};
        config.incarnation = 0x00AB;
        // Connection ids in a fixed sequence from 0x00AB0001, so replies compare byte for byte.
        config.connectionIds = [next = uint32_t{0x00AB0000}]() mutable { return ++next; };
        return config;
    }

    explicit Device(std::size_t edsSize = 1000, Eip::StackConfig config = BaseConfig())
    {
        for (std::size_t i = 0; i < edsSize; ++i) eds.push_back(static_cast<uint8_t>(i * 7 + 3));
        config.assemblies = {
            {100, Eip::AssemblyDirection::Produced, in100},
            {101, Eip::AssemblyDirection::Produced, in101},
            {112, Eip::AssemblyDirection::Consumed, out112},
            {113, Eip::AssemblyDirection::Consumed, out113},
        };
        Eip::FileValues file;
        file.contents = eds;
        config.file = file;
        std::string error;
        stack = Eip::AdapterStack::Create(std::move(config), app, error);
        EXPECT_TRUE(stack) << error;
    }
};

// One TCP connection to the stack.
class Client {
public:
    Client(Eip::AdapterStack& stack, uint32_t peer = kScannerAddress, Micros now = Micros{0}) : m_Stack(stack)
    {
        const auto id = stack.TcpOpened(peer, now, kScannerPort);
        EXPECT_TRUE(id.has_value());
        m_Id = id.value_or(0);
    }

    Eip::TcpId Id() const { return m_Id; }
    uint32_t Session() const { return m_Session; }
    bool Closed() const { return m_Closed; }
    const Eip::TcpStep& LastStep() const { return m_Step; }

    // Sends bytes and returns the concatenated replies of every message they completed.
    Bytes Send(const Bytes& bytes, Micros now = Micros{0}, std::size_t replyCapacity = 4096)
    {
        Bytes replies;
        std::size_t offset = 0;
        do {
            offset += m_Stack.TcpAppend(m_Id, std::span<const uint8_t>(bytes).subspan(offset));
            Bytes reply(replyCapacity);
            for (;;) {
                const Eip::TcpStep step = m_Stack.TcpProcess(m_Id, reply, now);
                if (!step.message) break;
                m_Step = step;
                const Bytes sent = Head(reply, m_Step.replySize);
                replies.insert(replies.end(), sent.begin(), sent.end());
                if (m_Step.close) {
                    m_Closed = true;
                    m_Stack.TcpClosed(m_Id);
                    return replies;
                }
            }
        } while (offset < bytes.size());
        return replies;
    }

    // RegisterSession; the handle from the reply is kept.
    void Register()
    {
        const Bytes reply = Send(Encap(0x0065, 0, Hex("01 00 00 00")));
        ASSERT_EQ(reply.size(), 28u);
        ASSERT_EQ(ReadU32(reply, 8), 0u);
        m_Session = ReadU32(reply, 4);
        ASSERT_NE(m_Session, 0u);
    }

    // A Message Router request over SendRRData; the Message Router reply.
    Bytes Request(const Bytes& request, Micros now = Micros{0}, std::size_t replyCapacity = 4096,
                  const Bytes& extraItems = {}, uint16_t itemCount = 2)
    {
        const Bytes reply = Send(Encap(0x006F, m_Session, RRData(request, extraItems, itemCount)), now, replyCapacity);
        if (reply.size() < 40 || ReadU32(reply, 8) != 0) {
            ADD_FAILURE() << "SendRRData reply: " << ToHex(reply);
            return {};
        }
        EXPECT_EQ(ReadU16(reply, 2), reply.size() - 24);
        EXPECT_EQ(ReadU16(reply, 36), 0x00B2);
        EXPECT_EQ(ReadU16(reply, 38), reply.size() - 40);
        return Bytes(reply.begin() + 40, reply.end());
    }

private:
    Eip::AdapterStack& m_Stack;
    Eip::TcpId m_Id = 0;
    uint32_t m_Session = 0;
    bool m_Closed = false;
    Eip::TcpStep m_Step;
};

// The I/O Forward_Open request exactly as st-ethernet-ip builds it, for a
// T->O id and connection serial (RPI 10 ms, outputs 112 24 bytes, inputs 100 18 bytes).
inline Bytes ScannerForwardOpen(uint32_t tToOId, uint16_t serial, uint8_t consumed = 0x70, uint8_t produced = 0x64,
                                uint16_t oToTParams = 0x481E, uint16_t tToOParams = 0x4814)
{
    return Cat({Hex("54 02 20 06 24 01 03 7d 00 00 00 00"), U32(tToOId), U16(serial),
                Hex("33 33 37 13 00 00 03 00 00 00 10 27 00 00"), U16(oToTParams), Hex("10 27 00 00"),
                U16(tToOParams), Hex("01 09 34 04 00 00 00 00 00 00 00 00 20 04 24 80 2c"), Bytes{consumed},
                Hex("2c"), Bytes{produced}});
}

// Forward_Close for a triad (st-ethernet-ip's originator vendor/serial).
inline Bytes ForwardClose(uint16_t serial, uint16_t vendor = 0x3333, uint32_t originator = 0x1337)
{
    return Cat({Hex("4e 02 20 06 24 01 03 7d"), U16(serial), U16(vendor), U32(originator),
                Hex("03 00 20 04 24 80 2c 70")});
}

// An O->T class-1 datagram: sequenced address + connected data with count,
// run/idle header and data.
inline Bytes OToT(uint32_t connectionId, uint32_t sequence, uint16_t count, const Bytes& data,
                  uint32_t header = 1, bool withHeader = true)
{
    const Bytes payload = Cat({U16(count), withHeader ? U32(header) : Bytes{}, data});
    return Cat({U16(2), U16(0x8002), U16(8), U32(connectionId), U32(sequence), U16(0x00B1),
                U16(static_cast<uint16_t>(payload.size())), payload});
}

}  // namespace EipTest
