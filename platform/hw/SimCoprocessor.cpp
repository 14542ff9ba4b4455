/*
 * Simulates the coprocessor as one process-wide Device, which the free functions at the end
 * forward to. Settings, arc, command and fixed measurement are kept under a mutex, and
 * UpdateLocked recomputes from them whether frames are understood and what the next answer
 * measures. A transfer builds its answer before the incoming frame may replace the command, so
 * replies lag by one frame. Changes worth publishing reach the observer through Notify once the
 * mutex is released. A caller must request a handle and lower the clock before its frames get
 * through.
 */
#include "platform/hw/SimCoprocessor.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/hw/Crc16.h"

namespace SimCoprocessor {

namespace {

using Hw::kSpiFailure;
using Hw::kSpiOk;
using Frame = std::array<uint8_t, kFrameSize>;

// Low byte first: bytes 0x34 0x12 read as 0x1234. The caller keeps at + 1 inside the frame.
uint16_t Word(const uint8_t* frame, std::size_t at)
{
    return static_cast<uint16_t>(frame[at] | (frame[at + 1] << 8));
}

void PutWord(Frame& frame, std::size_t at, uint16_t value)
{
    frame[at] = static_cast<uint8_t>(value & 0xFF);
    frame[at + 1] = static_cast<uint8_t>(value >> 8);
}

bool IsKnownMode(const Hw::SpiTransferMode& mode)
{
    const auto clock = static_cast<int>(mode.clockMode);
    const auto select = static_cast<int>(mode.chipSelect);
    const auto order = static_cast<int>(mode.bitOrder);
    return clock >= 0 && clock <= 3 && select >= 0 && select <= 2 && order >= 0 && order <= 1;
}

bool IsKnownWordSize(Hw::SpiWordSize size)
{
    return size == Hw::SpiWordSize::Bits8 || size == Hw::SpiWordSize::Bits16 || size == Hw::SpiWordSize::Bits32;
}

// The presets of the command give the burning arc its voltage and current.
Measurement Model(bool arc, const Command& command)
{
    if (!arc) return {};
    // Computed in 32 bits because the sum can outgrow 16: a wfs of 200 gives 1300, while 65535
    // gives 327975 and is capped at 65535.
    const uint32_t current = 300u + 5u * command.wfs;
    return {command.voltage, static_cast<uint16_t>(std::min<uint32_t>(current, 0xFFFF))};
}

class Device {
public:
    Hw::SpiDevice* Request(unsigned int bus, unsigned int chipSelect)
    {
        Hw::SpiDevice* handle = nullptr;
        {
            std::lock_guard lock(m_Mutex);
            // A refusal matters to the observer only when it is the first use, because it then
            // flips the used mark; later refusals return without a notification.
            const bool wasUsed = m_State.used;
            m_State.used = true;
            if (bus != kBus || chipSelect != kChipSelect || m_Holder || HasFault(Fault::Missing)) {
                if (wasUsed) return nullptr;
            } else {
                // A deque keeps its elements in place when it grows at the end, so handles given
                // out earlier stay valid pointers.
                handle = &m_Handles.emplace_back(Hw::SpiDevice{bus, chipSelect});
                m_Holder = handle;
                m_State.open = true;
                m_State.mode = {};
                m_State.wordSize = Hw::SpiWordSize::Bits8;
                m_State.speedHz = kDefaultClockHz;
                UpdateLocked();
            }
        }
        Notify();
        return handle;
    }

    int SetTransferMode(Hw::SpiDevice* handle, const Hw::SpiTransferMode* mode)
    {
        if (!mode || !IsKnownMode(*mode)) return kSpiFailure;
        return Configure(handle, [&] { m_State.mode = *mode; });
    }

    int SetBitsPerWord(Hw::SpiDevice* handle, Hw::SpiWordSize size)
    {
        if (!IsKnownWordSize(size)) return kSpiFailure;
        return Configure(handle, [&] { m_State.wordSize = size; });
    }

    int SetSpeed(Hw::SpiDevice* handle, unsigned int hz)
    {
        if (hz == 0) return kSpiFailure;
        return Configure(handle, [&] { m_State.speedHz = hz; });
    }

    // Sends the current answer without taking a frame, so the counters, the command and the
    // sequence number stay as they are.
    int Read(Hw::SpiDevice* handle, uint8_t* rx, std::size_t length)
    {
        if (!rx || length == 0 || length > Hw::kSpiMaxTransfer) return kSpiFailure;
        std::lock_guard lock(m_Mutex);
        if (!Holds(handle) || HasFault(Fault::Transfer)) return kSpiFailure;
        Answer(rx, length);
        return kSpiOk;
    }

    int Transfer(Hw::SpiDevice* handle, const uint8_t* tx, uint8_t* rx, std::size_t length)
    {
        if (!tx || !rx || length == 0 || length > Hw::kSpiMaxTransfer) return kSpiFailure;
        bool changed = false;
        {
            std::lock_guard lock(m_Mutex);
            if (!Holds(handle) || HasFault(Fault::Transfer)) return kSpiFailure;
            // rx may be tx: take the frame before the answer overwrites it.
            Frame received{};
            if (length == kFrameSize) std::copy(tx, tx + kFrameSize, received.begin());
            // The answer must come first: Take overwrites the command and sequence number that
            // this reply still has to report.
            Answer(rx, length);
            // Other lengths still get an answer, but nothing they send is counted or taken.
            if (length == kFrameSize) changed = Take(received);
        }
        if (changed) Notify();
        return kSpiOk;
    }

    int Free(Hw::SpiDevice* handle)
    {
        {
            std::lock_guard lock(m_Mutex);
            if (!Holds(handle) || HasFault(Fault::Free)) return kSpiFailure;
            m_Holder = nullptr;
            m_State.open = false;
        }
        Notify();
        return kSpiOk;
    }

    State GetState()
    {
        std::lock_guard lock(m_Mutex);
        State state = m_State;
        // The fault list is not kept in m_State; it is rebuilt here from the flags, which puts it
        // in enum order.
        state.faults.clear();
        for (std::size_t i = 0; i < kFaultCount; ++i)
            if (m_Faults[i]) state.faults.push_back(static_cast<Fault>(i));
        return state;
    }

    bool SetFault(Fault fault, bool on)
    {
        const auto index = static_cast<std::size_t>(fault);
        if (index >= kFaultCount) return false;
        {
            std::lock_guard lock(m_Mutex);
            const bool wasUsed = m_State.used;
            m_State.used = true;
            // The first control call goes on even when the flag already has this value, since
            // marking the device used is itself a change to publish.
            if (m_Faults[index] == on && wasUsed) return true;
            m_Faults[index] = on;
        }
        Notify();
        return true;
    }

    void SetMeasurement(std::optional<Measurement> measurement)
    {
        {
            std::lock_guard lock(m_Mutex);
            const bool wasUsed = m_State.used;
            m_State.used = true;
            if (m_State.measure == measurement && wasUsed) return;
            m_State.measure = measurement;
            UpdateLocked();
        }
        Notify();
    }

    // Leaves the used mark alone, unlike faults and measurements, so an arc change by itself does
    // not count as use.
    void SetArc(bool burning)
    {
        {
            std::lock_guard lock(m_Mutex);
            if (m_State.arc == burning) return;
            m_State.arc = burning;
            UpdateLocked();
        }
        Notify();
    }

    void SetObserver(std::function<void()> observer)
    {
        // Held through a shared pointer so that Notify can keep the old observer alive while it
        // runs, even when it is replaced meanwhile.
        auto shared = observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
        std::lock_guard lock(m_ObserverMutex);
        m_Observer = std::move(shared);
    }

    void Reset()
    {
        std::lock_guard lock(m_Mutex);
        // Old handles stay in the deque and simply stop matching the holder, so using one
        // afterwards fails instead of reading freed memory.
        m_Holder = nullptr;
        m_Faults.fill(false);
        m_State = State{};
        UpdateLocked();
    }

private:
    bool HasFault(Fault fault) const { return m_Faults[static_cast<std::size_t>(fault)]; }

    // A valid handle holds the device; null, foreign and freed handles do
    // not. Handles are never deleted, so reading a freed one is safe.
    bool Holds(const Hw::SpiDevice* handle) const { return handle && handle == m_Holder; }

    // Shared path of the three setters: the handle and fault checks, the change and the
    // recomputation happen under one lock, so no transfer sees a new setting with an old
    // understood flag.
    template <typename Change>
    int Configure(Hw::SpiDevice* handle, Change change)
    {
        {
            std::lock_guard lock(m_Mutex);
            if (!Holds(handle) || HasFault(Fault::Configure)) return kSpiFailure;
            change();
            UpdateLocked();
        }
        Notify();
        return kSpiOk;
    }

    // Derives what depends on the settings, the arc, the command and the fixed measurement.
    void UpdateLocked()
    {
        // The caller holds m_Mutex. Code that changes an input of these two results has to call
        // this before releasing it.
        const Hw::SpiTransferMode& mode = m_State.mode;
        m_State.understood = mode.clockMode == Hw::SpiClockMode::Mode0 &&
                             mode.chipSelect == Hw::SpiChipSelect::ActiveLow &&
                             mode.bitOrder == Hw::SpiBitOrder::MsbFirst &&
                             m_State.wordSize == Hw::SpiWordSize::Bits8 && m_State.speedHz <= kMaxClockHz;
        // A fixed measurement wins even with no arc, while the arc bit in the answer keeps
        // following m_State.arc.
        m_State.answer = m_State.measure ? *m_State.measure : Model(m_State.arc, m_State.command);
    }

    void Answer(uint8_t* rx, std::size_t length) const
    {
        Frame frame;
        frame.fill(0xFF);
        if (m_State.understood) {
            frame.fill(0);
            PutWord(frame, 0, m_State.arc ? kArcOnBit : 0);
            PutWord(frame, 2, m_State.lastSequence);
            PutWord(frame, 4, m_State.answer.voltage);
            PutWord(frame, 6, m_State.answer.current);
            uint16_t crc = GetCrc16Buffer(kCrcSeed, frame.data(), kFrameSize - 2);
            // The complement differs from the right CRC in every bit, so the receiver's check
            // cannot match by chance.
            if (HasFault(Fault::BadCrc)) crc = static_cast<uint16_t>(~crc);
            PutWord(frame, kFrameSize - 2, crc);
        }
        // Short transfers get the front of the frame, so below 16 bytes the CRC is cut off; long
        // ones are padded with 0xFF. With 20 bytes, the last four are padding.
        for (std::size_t i = 0; i < length; ++i) rx[i] = i < kFrameSize ? frame[i] : 0xFF;
    }

    // Counts a received frame and takes its command when it is understood
    // and its CRC matches. True when the published state changed.
    bool Take(const Frame& frame)
    {
        ++m_State.frames;
        m_State.lastFrame = frame;
        const bool crcGood =
            GetCrc16Buffer(kCrcSeed, frame.data(), kFrameSize - 2) == Word(frame.data(), kFrameSize - 2);
        // Under unfit settings even a frame with a matching CRC counts as an error, so frames is
        // always the sum of framesTaken and crcErrors.
        if (!m_State.understood || !crcGood) {
            ++m_State.crcErrors;
            return false;
        }
        ++m_State.framesTaken;
        // Stored even when the command repeats, so the next answer acknowledges this frame; the
        // new number alone does not trigger a notification.
        m_State.lastSequence = Word(frame.data(), 12);
        const Command command{Word(frame.data(), 0), Word(frame.data(), 4), Word(frame.data(), 6),
                              Word(frame.data(), 8)};
        if (command == m_State.command) return false;
        m_State.command = command;
        UpdateLocked();
        return true;
    }

    // Must be called without m_Mutex. The observer runs outside both locks, so it can call
    // GetState or even SetObserver without deadlock.
    void Notify()
    {
        std::shared_ptr<const std::function<void()>> observer;
        {
            std::lock_guard lock(m_ObserverMutex);
            observer = m_Observer;
        }
        if (observer) (*observer)();
    }

    std::mutex m_Mutex;  // the state, the faults and the handle list
    State m_State;
    std::array<bool, kFaultCount> m_Faults{};
    const Hw::SpiDevice* m_Holder = nullptr;
    std::deque<Hw::SpiDevice> m_Handles;  // every handle given out, never shrunk

    std::mutex m_ObserverMutex;
    std::shared_ptr<const std::function<void()>> m_Observer;
};

// Never destroyed: detached threads may still use the device while the
// process exits.
Device& TheDevice()
{
    static Device* const device = new Device;
    return *device;
}

}  // namespace

const char* FaultName(Fault fault)
{
    switch (fault) {
    case Fault::Missing: return "missing";
    case Fault::Configure: return "configure";
    case Fault::Transfer: return "transfer";
    case Fault::BadCrc: return "badCrc";
    case Fault::Free: return "free";
    }
    return "?";
}

State GetState() { return TheDevice().GetState(); }
bool SetFault(Fault fault, bool on) { return TheDevice().SetFault(fault, on); }
void SetMeasurement(std::optional<Measurement> measurement) { TheDevice().SetMeasurement(measurement); }
void SetArc(bool burning) { TheDevice().SetArc(burning); }
void SetObserver(std::function<void()> observer) { TheDevice().SetObserver(std::move(observer)); }
void Reset() { TheDevice().Reset(); }

Hw::SpiDevice* Request(unsigned int bus, unsigned int chipSelect) { return TheDevice().Request(bus, chipSelect); }
int SetTransferMode(Hw::SpiDevice* device, const Hw::SpiTransferMode* mode)
{
    return TheDevice().SetTransferMode(device, mode);
}
int SetBitsPerWord(Hw::SpiDevice* device, Hw::SpiWordSize wordSize)
{
    return TheDevice().SetBitsPerWord(device, wordSize);
}
int SetSpeed(Hw::SpiDevice* device, unsigned int hz) { return TheDevice().SetSpeed(device, hz); }
int Read(Hw::SpiDevice* device, uint8_t* rx, std::size_t length) { return TheDevice().Read(device, rx, length); }
int Transfer(Hw::SpiDevice* device, const uint8_t* tx, uint8_t* rx, std::size_t length)
{
    return TheDevice().Transfer(device, tx, rx, length);
}
int Free(Hw::SpiDevice* device) { return TheDevice().Free(device); }

}  // namespace SimCoprocessor
