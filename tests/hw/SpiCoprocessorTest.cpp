// The ldx_spi_* functions over the simulated coprocessor: the device and its
// handles, settings it follows, answers that follow the simulated arc and
// the command, faults.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/hw/Crc16.h"
#include "platform/hw/SimCoprocessor.h"
#include "platform/hw/SimHardwareBus.h"
#include "platform/hw/Spi.h"

using SimCoprocessor::Fault;
using SimCoprocessor::kFrameSize;

namespace {

using Frame = std::array<uint8_t, kFrameSize>;

// Sends command frames through the ldx_spi_* calls and checks both the bytes that come back and
// the state SimCoprocessor reports. A transfer is full duplex: the answer is formed before the
// command sent with it takes effect, so a command shows in the answer to the next frame. The arc,
// the faults and a fixed measurement are set directly on the simulation. There is one simulated
// device for the whole process, so the fixture resets it around each test, and Open applies the
// settings it needs before it understands a frame.
constexpr uint16_t kWeldStart = 1u << 1;
// A bit of the flags word at offset 0. Together with kWeldStart it gives 0x12.
constexpr uint16_t kGasPurge = 1u << 4;

// Words are little-endian: the bytes F5 00 read as 245.
uint16_t Word(const Frame& frame, std::size_t at) { return static_cast<uint16_t>(frame[at] | (frame[at + 1] << 8)); }

// The counterpart of Word: 300 (0x012C) is stored as 2C 01.
void PutWord(Frame& frame, std::size_t at, uint16_t value)
{
    frame[at] = static_cast<uint8_t>(value);
    frame[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Covers everything except the last two bytes, which hold the CRC itself. The same rule serves
// commands and answers.
uint16_t Crc(const Frame& frame) { return GetCrc16Buffer(0xFFFF, frame.data(), kFrameSize - 2); }

// A frame as the daemon sends it.
Frame CommandFrame(uint16_t flags, uint16_t voltage, uint16_t wfs, uint16_t arcLength, uint16_t sequence)
{
    // Zeroed because bytes 2, 3, 10 and 11 are not filled in below but still count towards the
    // CRC.
    Frame frame{};
    PutWord(frame, 0, flags);
    PutWord(frame, 4, voltage);
    PutWord(frame, 6, wfs);
    PutWord(frame, 8, arcLength);
    PutWord(frame, 12, sequence);
    // Has to be written last, since it covers all the words before it. A change to the frame after
    // this makes the CRC wrong.
    PutWord(frame, 14, Crc(frame));
    return frame;
}

class SpiCoprocessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimHardwareBus::SetAutoConnect(false);
        // Also takes back a device that an earlier test still held; otherwise the next request
        // would be refused.
        SimCoprocessor::Reset();
    }
    void TearDown() override { SimCoprocessor::Reset(); }

    // Requests the coprocessor and sets it up as it expects.
    Hw::SpiDevice* Open()
    {
        Hw::SpiDevice* device = ldx_spi_request(SimCoprocessor::kBus, SimCoprocessor::kChipSelect);
        // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_NE(device, nullptr);
        const Hw::SpiTransferMode mode;
        EXPECT_EQ(ldx_spi_set_transfer_mode(device, &mode), Hw::kSpiOk);
        EXPECT_EQ(ldx_spi_set_bits_per_word(device, Hw::SpiWordSize::Bits8), Hw::kSpiOk);
        // Not optional: with the default clock after a request the coprocessor cannot follow.
        EXPECT_EQ(ldx_spi_set_speed(device, 4'000'000), Hw::kSpiOk);
        return device;
    }
    // One full-duplex frame; the answer.
    static Frame Exchange(Hw::SpiDevice* device, const Frame& tx)
    {
        // Zeroed so that a failed transfer returns a defined frame; the failure itself is reported
        // by the check below.
        Frame rx{};
        EXPECT_EQ(ldx_spi_transfer(device, tx.data(), rx.data(), kFrameSize), Hw::kSpiOk);
        return rx;
    }
};

// Covers who can have the device: one bus and chip select, one holder, and handles that end with
// their free.
TEST_F(SpiCoprocessorTest, OnlyBusTwoChipSelectZeroWithOneUserAtATime)
{
    EXPECT_EQ(ldx_spi_request(2, 1), nullptr);
    EXPECT_EQ(ldx_spi_request(1, 0), nullptr);
    Hw::SpiDevice* device = ldx_spi_request(2, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(SimCoprocessor::GetState().open);
    EXPECT_EQ(ldx_spi_request(2, 0), nullptr) << "held already";

    ASSERT_EQ(ldx_spi_free(device), Hw::kSpiOk);
    EXPECT_FALSE(SimCoprocessor::GetState().open);
    // The freed handle is refused by every call, a second free included.
    Frame buffer{};
    const Hw::SpiTransferMode mode;
    EXPECT_EQ(ldx_spi_free(device), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_transfer(device, buffer.data(), buffer.data(), kFrameSize), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_read(device, buffer.data(), kFrameSize), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_set_transfer_mode(device, &mode), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_set_speed(device, 4'000'000), Hw::kSpiFailure);

    Hw::SpiDevice* again = ldx_spi_request(2, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ldx_spi_transfer(device, buffer.data(), buffer.data(), kFrameSize), Hw::kSpiFailure)
        << "an old handle does not reach the new holder's device";
    // The new handle works with the very arguments refused just above, so the refusal was due to
    // the old handle.
    EXPECT_EQ(ldx_spi_transfer(again, buffer.data(), buffer.data(), kFrameSize), Hw::kSpiOk);
}

// Tries each bad argument on a device that is otherwise ready, so that only the argument can be
// the cause of the failure.
TEST_F(SpiCoprocessorTest, BadArgumentsFailAndLeaveTheBufferAlone)
{
    Hw::SpiDevice* device = Open();
    Frame tx = CommandFrame(kWeldStart, 245, 300, 100, 1);
    // One byte longer than the largest transfer, so even the oversized read stays within the
    // buffer. The fill value makes any byte written by a refused call visible.
    std::vector<uint8_t> rx(Hw::kSpiMaxTransfer + 1, 0xA5);
    EXPECT_EQ(ldx_spi_transfer(nullptr, tx.data(), rx.data(), kFrameSize), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_transfer(device, nullptr, rx.data(), kFrameSize), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_transfer(device, tx.data(), nullptr, kFrameSize), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_transfer(device, tx.data(), rx.data(), 0), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_read(device, rx.data(), Hw::kSpiMaxTransfer + 1), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_read(device, nullptr, kFrameSize), Hw::kSpiFailure);
    EXPECT_EQ(rx, std::vector<uint8_t>(Hw::kSpiMaxTransfer + 1, 0xA5));
    // None of the refused transfers may have reached the coprocessor, not even as a bad frame.
    EXPECT_EQ(SimCoprocessor::GetState().frames, 0u);

    Hw::SpiTransferMode badMode;
    // The cast makes a value outside the enumeration, which the compiler would not otherwise
    // allow.
    badMode.clockMode = static_cast<Hw::SpiClockMode>(4);
    EXPECT_EQ(ldx_spi_set_transfer_mode(device, nullptr), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_set_transfer_mode(device, &badMode), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_set_bits_per_word(device, static_cast<Hw::SpiWordSize>(12)), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_set_speed(device, 0), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_set_speed(nullptr, 4'000'000), Hw::kSpiFailure);
    EXPECT_TRUE(SimCoprocessor::GetState().understood) << "refused settings leave the good ones";
}

// Each case sends its command twice and examines the second answer, because the first was formed
// before the command was taken.
TEST_F(SpiCoprocessorTest, AnswerMeasuresTheArcWithThePresetsOfThePreviousFrame)
{
    Hw::SpiDevice* device = Open();
    // With an arc burning, the measured voltage is the preset voltage and the current is 300 + 5 x
    // wfs, capped at 65535. So wfs 300 gives 1800 and wfs 187 gives 1235. Without an arc both are
    // 0, whatever the flags say.
    const struct {
        const char* name;
        bool arc;
        uint16_t flags;
        uint16_t voltage;
        uint16_t wfs;
        uint16_t arcVoltage;  // tenths of a volt
        uint16_t arcCurrent;  // tenths of an ampere
    } cases[] = {
        {"welding", true, kWeldStart, 245, 300, 245, 1800},
        {"welding with gas", true, kWeldStart | kGasPurge, 180, 187, 180, 1235},
        {"current saturates", true, kWeldStart, 300, 13'100, 300, 65'535},  // 300 + 5 x 13100
        {"weld start without an arc", false, kWeldStart, 245, 300, 0, 0},
        {"gas only", false, kGasPurge, 245, 300, 0, 0},
        {"idle", false, 0, 0, 0, 0, 0},
        {"the arc decides, not the flags", true, 0, 245, 300, 245, 1800},
    };
    // Runs on through all cases, two numbers for each, so that every answer can be matched to
    // exactly one frame.
    uint16_t sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimCoprocessor::SetArc(c.arc);
        const Frame command = CommandFrame(c.flags, c.voltage, c.wfs, 100, ++sequence);
        const Frame first = Exchange(device, command);
        EXPECT_EQ(Word(first, 14), Crc(first));
        // In the first case this is 0, as no frame has been taken since the reset. In later cases
        // it is the second frame of the case before.
        EXPECT_EQ(Word(first, 2), sequence - 1) << "the first answer still carries the earlier command";

        const Frame answer = Exchange(device, CommandFrame(c.flags, c.voltage, c.wfs, 100, ++sequence));
        EXPECT_EQ(Word(answer, 0), c.arc ? 1 : 0);
        // For the first case, frame 2 is answered with sequence 1, the frame that brought the
        // presets.
        EXPECT_EQ(Word(answer, 2), sequence - 1);
        EXPECT_EQ(Word(answer, 4), c.arcVoltage);
        EXPECT_EQ(Word(answer, 6), c.arcCurrent);
        EXPECT_EQ(Word(answer, 14), Crc(answer));

        const SimCoprocessor::State state = SimCoprocessor::GetState();
        EXPECT_EQ(state.arc, c.arc);
        EXPECT_EQ(state.command, (SimCoprocessor::Command{c.flags, c.voltage, c.wfs, 100}));
        EXPECT_EQ(state.answer, (SimCoprocessor::Measurement{c.arcVoltage, c.arcCurrent}));
        EXPECT_EQ(state.lastSequence, sequence);
    }
    // Seven cases with two frames each make 14, so none was dropped on the way.
    EXPECT_EQ(SimCoprocessor::GetState().framesTaken, 2 * std::size(cases));

    // The arc going out shows in the very next answer.
    SimCoprocessor::SetArc(false);
    // The presets of 245 and 300 are still in force here. Presets lag by one frame, but the arc is
    // looked at when the answer is formed.
    const Frame answer = Exchange(device, CommandFrame(0, 245, 300, 100, ++sequence));
    EXPECT_EQ(Word(answer, 0), 0);
    EXPECT_EQ(Word(answer, 6), 0);
}

// A frame whose CRC does not match must not change the command, though it still gets an answer and
// stays visible for inspection.
TEST_F(SpiCoprocessorTest, FrameWithABadCrcIsCountedAndIgnored)
{
    Hw::SpiDevice* device = Open();
    SimCoprocessor::SetArc(true);
    Exchange(device, CommandFrame(kWeldStart, 245, 300, 100, 1));
    Frame corrupted = CommandFrame(kWeldStart, 400, 500, 100, 2);
    // Flips the lowest bit of the voltage, 400 to 401, and leaves the CRC as computed for 400.
    corrupted[4] ^= 0x01;
    Exchange(device, corrupted);
    // Sent a second time because the answer to the first could not show yet whether the bad
    // presets had been taken.
    const Frame answer = Exchange(device, corrupted);

    const SimCoprocessor::State state = SimCoprocessor::GetState();
    EXPECT_EQ(state.command.voltage, 245);
    EXPECT_EQ(state.lastSequence, 1);
    EXPECT_EQ(state.crcErrors, 2u);
    EXPECT_EQ(state.framesTaken, 1u);
    // The raw bytes are kept even for a rejected frame, unlike the command and the sequence.
    EXPECT_EQ(state.lastFrame, corrupted);
    EXPECT_EQ(Word(answer, 4), 245);
}

// The command has to be read completely before the answer is written over it. Sequence 7 arriving
// shows that it was.
TEST_F(SpiCoprocessorTest, TransmittedBufferMayBeTheReceiveBuffer)
{
    Hw::SpiDevice* device = Open();
    Frame buffer = CommandFrame(kWeldStart, 245, 300, 100, 7);
    ASSERT_EQ(ldx_spi_transfer(device, buffer.data(), buffer.data(), kFrameSize), Hw::kSpiOk);
    EXPECT_EQ(SimCoprocessor::GetState().lastSequence, 7);
    EXPECT_EQ(Word(buffer, 14), Crc(buffer)) << "the buffer holds the answer";
}

TEST_F(SpiCoprocessorTest, OnlyTheSettingsTheCoprocessorFollowsGiveReadableAnswers)
{
    const Frame command = CommandFrame(kWeldStart, 245, 300, 100, 1);
    Frame floating;
    // What the receiver gets when the coprocessor does not follow: every bit high.
    floating.fill(0xFF);

    // Straight after the request the clock is still the device's default.
    Hw::SpiDevice* device = ldx_spi_request(2, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(SimCoprocessor::GetState().understood);
    // The transfer itself succeeds. Unsuitable settings show only in the content of the answer,
    // not in the result code.
    EXPECT_EQ(Exchange(device, command), floating);
    ASSERT_EQ(ldx_spi_free(device), Hw::kSpiOk);

    // The first two rows work, the second exactly at the clock limit. The third is 1 Hz above it.
    // Each mode row departs in one member from clock mode 0, active-low chip select and most
    // significant bit first, and the last row changes only the word size.
    const struct {
        Hw::SpiTransferMode mode;
        Hw::SpiWordSize size;
        unsigned int hz;
        bool understood;
    } cases[] = {
        {{}, Hw::SpiWordSize::Bits8, 4'000'000, true},
        {{}, Hw::SpiWordSize::Bits8, SimCoprocessor::kMaxClockHz, true},
        {{}, Hw::SpiWordSize::Bits8, SimCoprocessor::kMaxClockHz + 1, false},
        {{Hw::SpiClockMode::Mode1, Hw::SpiChipSelect::ActiveLow, Hw::SpiBitOrder::MsbFirst},
         Hw::SpiWordSize::Bits8, 4'000'000, false},
        {{Hw::SpiClockMode::Mode0, Hw::SpiChipSelect::ActiveHigh, Hw::SpiBitOrder::MsbFirst},
         Hw::SpiWordSize::Bits8, 4'000'000, false},
        {{Hw::SpiClockMode::Mode0, Hw::SpiChipSelect::ActiveLow, Hw::SpiBitOrder::LsbFirst},
         Hw::SpiWordSize::Bits8, 4'000'000, false},
        {{}, Hw::SpiWordSize::Bits16, 4'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "clock mode " << static_cast<int>(c.mode.clockMode) << " chip select "
                                        << static_cast<int>(c.mode.chipSelect) << " bit order "
                                        << static_cast<int>(c.mode.bitOrder) << " word "
                                        << static_cast<int>(c.size) << " hz " << c.hz);
        // Releases the device of the previous row and zeroes the counters, which the checks below
        // expect to be exactly 1.
        SimCoprocessor::Reset();
        device = ldx_spi_request(2, 0);
        ASSERT_NE(device, nullptr);
        // The settings are accepted in every row, including those the coprocessor cannot follow:
        // they are valid for the bus.
        ASSERT_EQ(ldx_spi_set_transfer_mode(device, &c.mode), Hw::kSpiOk);
        ASSERT_EQ(ldx_spi_set_bits_per_word(device, c.size), Hw::kSpiOk);
        ASSERT_EQ(ldx_spi_set_speed(device, c.hz), Hw::kSpiOk);
        const Frame answer = Exchange(device, command);
        EXPECT_EQ(SimCoprocessor::GetState().understood, c.understood);
        if (c.understood) {
            EXPECT_EQ(Word(answer, 14), Crc(answer));
            EXPECT_EQ(SimCoprocessor::GetState().framesTaken, 1u);
        } else {
            EXPECT_EQ(answer, floating);
            // The all-ones frame fails its own CRC, so a caller that checks the CRC notices the
            // wrong settings.
            EXPECT_NE(Word(answer, 14), Crc(answer));
            EXPECT_EQ(SimCoprocessor::GetState().crcErrors, 1u) << "the frame was not understood either";
        }
    }
}

// Takes the faults one after another on a single open device and clears each before its normal
// behaviour is checked again.
TEST_F(SpiCoprocessorTest, FaultsFailTheirCallsUntilCleared)
{
    Hw::SpiDevice* device = Open();
    SimCoprocessor::SetArc(true);
    // Gives the coprocessor known presets and sequence 1, the baseline for the checks that failed
    // calls change nothing.
    Exchange(device, CommandFrame(kWeldStart, 245, 300, 100, 1));
    const Frame command = CommandFrame(kWeldStart, 245, 300, 100, 2);
    const Hw::SpiTransferMode mode;

    SimCoprocessor::SetFault(Fault::Configure, true);
    EXPECT_EQ(ldx_spi_set_transfer_mode(device, &mode), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_set_bits_per_word(device, Hw::SpiWordSize::Bits8), Hw::kSpiFailure);
    // Asks for another clock than the 4 MHz in force; a failed call must leave the old one.
    EXPECT_EQ(ldx_spi_set_speed(device, 20'000'000), Hw::kSpiFailure);
    EXPECT_TRUE(SimCoprocessor::GetState().understood) << "a failed setting changes nothing";
    SimCoprocessor::SetFault(Fault::Configure, false);

    SimCoprocessor::SetFault(Fault::Transfer, true);
    Frame rx;
    // A fill value to show that a failed transfer or read does not write to the buffer.
    rx.fill(0xA5);
    EXPECT_EQ(ldx_spi_transfer(device, command.data(), rx.data(), kFrameSize), Hw::kSpiFailure);
    EXPECT_EQ(ldx_spi_read(device, rx.data(), kFrameSize), Hw::kSpiFailure);
    EXPECT_EQ(rx[0], 0xA5);
    EXPECT_EQ(SimCoprocessor::GetState().lastSequence, 1) << "a failed transfer delivers nothing";
    SimCoprocessor::SetFault(Fault::Transfer, false);

    SimCoprocessor::SetFault(Fault::BadCrc, true);
    Frame answer = Exchange(device, command);
    // The fault inverts every bit of the CRC, so it can never match by chance. The cast is needed
    // because ~ works on an int.
    EXPECT_EQ(Word(answer, 14), static_cast<uint16_t>(~Crc(answer)));
    EXPECT_EQ(Word(answer, 4), 245) << "only the CRC is wrong";
    EXPECT_EQ(SimCoprocessor::GetState().lastSequence, 2) << "the frame sent still arrives";
    SimCoprocessor::SetFault(Fault::BadCrc, false);
    // The same frame again, sequence included: a repeated sequence number is no obstacle to an
    // answer.
    answer = Exchange(device, command);
    EXPECT_EQ(Word(answer, 14), Crc(answer));

    SimCoprocessor::SetFault(Fault::Free, true);
    EXPECT_EQ(ldx_spi_free(device), Hw::kSpiFailure);
    EXPECT_TRUE(SimCoprocessor::GetState().open);
    SimCoprocessor::SetFault(Fault::Missing, true);
    // Free was switched on first but is listed second, so the list does not follow the order in
    // which faults were set.
    EXPECT_EQ(SimCoprocessor::GetState().faults, (std::vector<Fault>{Fault::Missing, Fault::Free}));
    Exchange(device, command);  // the device already held keeps working
    // Missing stays on, and the free succeeds regardless; only the new request after it fails.
    SimCoprocessor::SetFault(Fault::Free, false);
    ASSERT_EQ(ldx_spi_free(device), Hw::kSpiOk);
    EXPECT_EQ(ldx_spi_request(2, 0), nullptr);
    SimCoprocessor::SetFault(Fault::Missing, false);
    EXPECT_NE(ldx_spi_request(2, 0), nullptr);
}

TEST_F(SpiCoprocessorTest, FixedMeasurementReplacesTheModelUntilCleared)
{
    Hw::SpiDevice* device = Open();
    SimCoprocessor::SetMeasurement(SimCoprocessor::Measurement{321, 1234});
    // The fixed values show in the very first answer, without the delay of one frame that presets
    // have.
    Frame answer = Exchange(device, CommandFrame(0, 0, 0, 0, 1));
    EXPECT_EQ(Word(answer, 4), 321);
    EXPECT_EQ(Word(answer, 6), 1234);
    EXPECT_EQ(Word(answer, 0), 0) << "no arc burns: the measurement is only what the coprocessor reports";

    SimCoprocessor::SetMeasurement(std::nullopt);
    SimCoprocessor::SetArc(true);
    answer = Exchange(device, CommandFrame(kWeldStart, 245, 300, 100, 2));
    // Back on the model, which works with the presets of the previous frame, and that frame had
    // all zeros.
    EXPECT_EQ(Word(answer, 4), 0);
    answer = Exchange(device, CommandFrame(kWeldStart, 245, 300, 100, 3));
    // Now the presets of frame 2 apply: 245, and 300 + 5 x 300 = 1800.
    EXPECT_EQ(Word(answer, 4), 245);
    EXPECT_EQ(Word(answer, 6), 1800);
}

// Separates changes worth publishing from ordinary traffic by counting the observer's calls.
TEST_F(SpiCoprocessorTest, ObserverHearsChangesButNotRepeatedFrames)
{
    int calls = 0;
    SimCoprocessor::SetObserver([&] { ++calls; });
    Hw::SpiDevice* device = Open();
    // Open makes exactly four changes: the request, the transfer mode, the word size and the
    // clock.
    EXPECT_EQ(calls, 4) << "request and three settings";

    const Frame command = CommandFrame(kWeldStart, 245, 300, 100, 1);
    Exchange(device, command);
    // The first frame replaces the empty command, which is a change.
    EXPECT_EQ(calls, 5);
    // Eight frames, 2 to 9, that differ only in sequence number and CRC. Neither counts as a
    // change.
    for (uint16_t sequence = 2; sequence < 10; ++sequence)
        Exchange(device, CommandFrame(kWeldStart, 245, 300, 100, sequence));
    EXPECT_EQ(calls, 5) << "a frame every 6 ms must not publish the state every 6 ms";

    SimCoprocessor::SetFault(Fault::BadCrc, true);
    // Setting a fault that is already set is no change, so both calls together add one.
    SimCoprocessor::SetFault(Fault::BadCrc, true);
    EXPECT_EQ(calls, 6);
    SimCoprocessor::SetArc(true);
    SimCoprocessor::SetArc(true);
    EXPECT_EQ(calls, 7) << "the arc coming on, once";
    ASSERT_EQ(ldx_spi_free(device), Hw::kSpiOk);
    EXPECT_EQ(calls, 8);
    // Removed while calls still exists, since the reset in the teardown runs after this local is
    // gone.
    SimCoprocessor::SetObserver({});
}

}  // namespace
