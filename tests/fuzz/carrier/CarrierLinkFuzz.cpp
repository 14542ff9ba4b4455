// Drives the carrier link's receive path with bytes from the fuzzer: the
// packet framer on its own, or the whole protocol master (receive passes,
// dispatch, answers, and a status-indicator command waiting for its answer).
//
// Byte 0 picks the conditions: bits 0-1 the mode (0 framer only, 1 receive
// passes, 2 a status-indicator command after every pass, 3 both), bits 2-5
// how many bytes arrive before each pass (0 = all at once), bit 6 verbose
// console output. The rest is what the carrier sends, read straight from an
// exactly-sized heap copy.
//
// Every frame the master writes must be well formed, and every packet the
// framer completes must match its own CRCs; anything else traps.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "boardlink/CarrierCommInterface.h"
#include "boardlink/PacketFraming.h"
#include "platform/eventbus/EventClient.h"
#include "util/ProcessGlobals.h"

namespace {

bool WellFormed(const uint8_t* bytes, std::size_t length)
{
    if (length < 6 || bytes[0] != 0x0A) return false;
    if (CalcCrc16(bytes, 4) != (bytes[4] | (bytes[5] << 8))) return false;
    const std::size_t n = bytes[2] | (bytes[3] << 8);
    if (n > Framing::kMaxPayload) return false;
    if (n == 0) return length == 6;
    return length == 8 + n && CalcCrc16(bytes + 6, n) == (bytes[6 + n] | (bytes[7 + n] << 8));
}

class FuzzSerial : public IBufferedSerial {
public:
    FuzzSerial(const uint8_t* bytes, std::size_t size) : m_Bytes(bytes), m_Size(size) {}

    std::size_t Read(uint8_t* data, std::size_t capacity) override
    {
        const std::size_t n = std::min(capacity, m_Arrived - std::min(m_Arrived, m_Offset));
        std::memcpy(data, m_Bytes + m_Offset, n);
        m_Offset += n;
        return n;
    }
    void Write(const uint8_t* data, std::size_t length) override
    {
        if (!WellFormed(data, length)) __builtin_trap();
    }
    // Lets count more bytes arrive (0 = all of them).
    void Arrive(std::size_t count)
    {
        m_Arrived = count == 0 ? m_Size : std::min(m_Size, m_Arrived + count);
    }
    bool Done() const { return m_Offset >= m_Size; }

private:
    const uint8_t* m_Bytes;
    std::size_t m_Size;
    std::size_t m_Offset = 0;
    std::size_t m_Arrived = 0;
};

void FuzzFramer(FuzzSerial& serial, std::size_t segment, std::size_t maxPasses)
{
    std::array<Packet, 6> packets;
    PacketPool pool;
    for (Packet& p : packets) pool.Free(&p);
    PacketFramer framer(serial, pool, Framing::kSyncByte);
    for (std::size_t pass = 0; pass < maxPasses && !serial.Done(); ++pass) {
        serial.Arrive(segment);
        Packet* out = nullptr;
        if (framer.Receive(out) == PacketFramer::kPacketComplete) {
            if (out == nullptr || !WellFormed(out->Data(), out->Length())) __builtin_trap();
            pool.Free(out);
        }
    }
}

void FuzzMaster(FuzzSerial& serial, std::size_t segment, std::size_t maxPasses, bool receive, bool command)
{
    uint64_t now = 0;
    CarrierCommOptions options;
    options.nowMs = [&now] { return now; };
    options.sleep = [&now](std::chrono::milliseconds d) { now += static_cast<uint64_t>(d.count()); };
    options.waitInput = options.sleep;
    options.busSocketPath = "/nonexistent/fuzz-carrier.unix";  // the power-fail notice fails fast
    Kavenor::EventClient client;
    CarrierCommInterface master(serial, client, options);
    for (std::size_t pass = 0; pass < maxPasses && !serial.Done(); ++pass) {
        serial.Arrive(segment);
        if (receive) master.ServiceReceive();
        if (command) master.SetStatusIndicators({true, false, true, false, true, false, true, false});
        master.CountDownAliveTimer(5);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const std::size_t length = size - 1;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    if (length != 0) std::memcpy(copy.get(), data + 1, length);

    g_VerbosityLevel = (control & 0x40) ? 6 : 0;
    const unsigned mode = control & 0x03;
    const std::size_t segment = (control >> 2) & 0x0F;
    // Enough passes for every byte to arrive and be read.
    const std::size_t maxPasses = length + 4;

    FuzzSerial serial(copy.get(), length);
    if (mode == 0)
        FuzzFramer(serial, segment, maxPasses);
    else
        FuzzMaster(serial, segment, maxPasses, mode & 1, mode & 2);
    return 0;
}
