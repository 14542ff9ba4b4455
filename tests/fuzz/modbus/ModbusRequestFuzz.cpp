// Drives the whole receive-and-reply path of one Modbus connection (client
// interface, request cycle, register map over the real data image) with
// bytes from the fuzzer.
//
// Byte 0 picks the connection's conditions: bits 0-3 the largest segment a
// receive returns (0 = no limit), bit 4 a failing send, bit 5 verbose console
// output (the dumps are built from the packets too). The rest is what the
// peer sends, read straight from an exactly-sized heap copy.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "modbus/ModbusApplication.h"
#include "modbus/ModbusClientInterface.h"
#include "modbus/ModbusProcess.h"
#include "util/ProcessGlobals.h"

namespace {

class FuzzStream : public ITCPStream {
public:
    FuzzStream(const uint8_t* bytes, std::size_t size, std::size_t segment, bool failSends)
        : m_Bytes(bytes), m_Size(size), m_Segment(segment), m_FailSends(failSends)
    {
    }

    int Receive(void* buffer, std::size_t length, int) override
    {
        if (!m_Open) return -1;
        std::size_t n = std::min(length, m_Size - m_Offset);
        if (m_Segment != 0) n = std::min(n, m_Segment);
        std::memcpy(buffer, m_Bytes + m_Offset, n);
        m_Offset += n;
        return static_cast<int>(n);
    }
    int Send(const void* buffer, std::size_t length, int) override
    {
        if (!m_Open || m_FailSends) return -1;
        // Touch every byte sent, so a reply built past its buffer shows up.
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        for (std::size_t i = 0; i < length; ++i) m_Checksum += bytes[i];
        return static_cast<int>(length);
    }
    unsigned Checksum() const { return m_Checksum; }
    void Close() override { m_Open = false; }
    // What has "arrived" is the rest of the current segment.
    void Flush() override
    {
        if (!m_Open) return;
        const std::size_t n = m_Segment == 0 ? m_Size - m_Offset : std::min(m_Segment, m_Size - m_Offset);
        m_Offset += n;
    }
    bool IsInitialized() const override { return m_Open; }
    std::string GetStatus() const override { return " Stream Status [fuzz]"; }
    std::string GetIP() const override { return "127.0.0.1"; }
    int GetPort() const override { return 1; }
    void Init(int, const std::string&, int) override { m_Open = true; }

private:
    const uint8_t* m_Bytes;
    std::size_t m_Size;
    std::size_t m_Offset = 0;
    std::size_t m_Segment;
    bool m_FailSends;
    bool m_Open = true;
    unsigned m_Checksum = 0;
};

// Keeps the checksum of the replies from being optimised away.
volatile unsigned g_ReplySink = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Console lines are not wanted at fuzzing speed; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::size_t length = size - 1;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
    std::memcpy(bytes.get(), data + 1, length);

    g_VerbosityLevel = (mode & 0x20) != 0 ? 6 : 0;
    FuzzStream stream(bytes.get(), length, mode & 0x0F, (mode & 0x10) != 0);
    Modbus::ModbusClientInterface client(&stream);
    ModbusApplication application;
    Modbus::Process process(&client, &application);
    // Each cycle consumes input or ends the connection; the bound is a safety net.
    for (std::size_t cycle = 0; cycle < length + 4 && process.GetState() != Modbus::Process::Disconnected; ++cycle)
        process.Run();
    g_ReplySink = stream.Checksum();
    return 0;
}
