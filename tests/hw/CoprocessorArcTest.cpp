// The simulated coprocessor measures the simulated power source's arc: arc
// current only while the arc burns, whatever weld start the frames carry.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/hw/Crc16.h"
#include "platform/hw/SimCoprocessor.h"
#include "platform/hw/SimHardwareBus.h"
#include "platform/hw/Spi.h"
#include "platform/machine/KavenorMachineTrellanDas.h"
#include "tests/machine/FakeClock.h"

namespace {

using namespace KavenorApi;
using C = KavenorMachineCommon;
using Frame = std::array<uint8_t, SimCoprocessor::kFrameSize>;

constexpr uint16_t kWeldStart = 1u << 1;

// Joins two bytes, low byte first, with `at` counted in bytes, not words; at + 1 must still lie
// inside the frame.
uint16_t Word(const Frame& frame, std::size_t at) { return static_cast<uint16_t>(frame[at] | (frame[at + 1] << 8)); }

// A frame as the daemon sends it while the robot holds weld start: 24.5 V, 300 WFS.
Frame WeldStartFrame(uint16_t sequence)
{
    Frame frame{};
    // The seven words fill bytes 0 to 13, low byte first: 300 is 0x012C and goes out as 0x2C,
    // 0x01. Voltage is in tenths, so 24.5 V is 245.
    const uint16_t words[] = {kWeldStart, 0, 245, 300, 100, 0, sequence};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        frame[2 * i] = static_cast<uint8_t>(words[i]);
        frame[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    // The CRC covers everything but its own two bytes, so it has to be computed after the last
    // word is stored.
    const uint16_t crc = GetCrc16Buffer(0xFFFF, frame.data(), frame.size() - 2);
    frame[14] = static_cast<uint8_t>(crc);
    frame[15] = static_cast<uint8_t>(crc >> 8);
    return frame;
}

SimConfig FeedingConfig()
{
    SimConfig config;
    config.feedsCoprocessorArc = true;
    return config;
}

class CoprocessorArcTest : public testing::Test {
protected:
    void SetUp() override
    {
        SimHardwareBus::SetAutoConnect(false);
        // The simulated coprocessor's state is static and outlives a test, so it is cleared here
        // and again in TearDown.
        SimCoprocessor::Reset();
        m_Device = ldx_spi_request(SimCoprocessor::kBus, SimCoprocessor::kChipSelect);
        ASSERT_NE(m_Device, nullptr);
        const Hw::SpiTransferMode mode;
        ASSERT_EQ(ldx_spi_set_transfer_mode(m_Device, &mode), Hw::kSpiOk);
        ASSERT_EQ(ldx_spi_set_bits_per_word(m_Device, Hw::SpiWordSize::Bits8), Hw::kSpiOk);
        ASSERT_EQ(ldx_spi_set_speed(m_Device, 4'000'000), Hw::kSpiOk);
        Run(600);
        ASSERT_TRUE(m_Das.IsMachineConnected());
    }
    void TearDown() override { SimCoprocessor::Reset(); }

    // Moves the fake clock one millisecond before each update, so delays elapse in simulated time
    // without real waiting.
    void Run(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            m_Clock.Advance(1);
            m_Das.Update(true);
        }
    }
    // The arc current (tenths of an ampere) the coprocessor reports for a weld-start frame.
    uint16_t MeasuredCurrent()
    {
        Frame rx{};
        // The first transfer returns the answer to an older frame; the second returns the one
        // prompted by the first, so its reading reflects the current arc state.
        for (int i = 0; i < 2; ++i) {  // the answer follows the frame before it
            const Frame tx = WeldStartFrame(++m_Sequence);
            EXPECT_EQ(ldx_spi_transfer(m_Device, tx.data(), rx.data(), rx.size()), Hw::kSpiOk);
        }
        // Byte 6 starts the fourth word; a value of 1800 there means 180.0 A.
        return Word(rx, 6);
    }

    // Must stay declared before m_Das, whose initializer calls m_Clock.Clock(); members are
    // constructed in declaration order.
    FakeClock m_Clock;
    KavenorMachineTrellanDas m_Das{C::eSystemMonitorAutomation, true, 1, FeedingConfig(), m_Clock.Clock()};
    Hw::SpiDevice* m_Device = nullptr;
    uint16_t m_Sequence = 0;
};

TEST_F(CoprocessorArcTest, CurrentOnlyWhileTheSimulatedArcBurns)
{
    // The cases share one machine and run in order, so the fourth shows that current returns once
    // the error is cleared.
    const struct {
        const char* name;
        bool connected;
        bool contactor;
        bool error;
        uint16_t current;  // tenths of an ampere
    } cases[] = {
        {"contactor on", true, true, false, 1800},
        {"contactor off", true, false, false, 0},
        {"contactor on, power source in error", true, true, true, 0},
        {"contactor on again", true, true, false, 1800},
        {"power source gone", false, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimControl control;
        control.error = c.error;
        if (!c.connected) control.connected = false;
        m_Das.Simulation().ApplyControl(control);
        m_Das.SetActuatorFlags(c.contactor ? SimPowerSource::kContactor : 0);
        Run(100);  // longer than the arc-detect delay
        EXPECT_EQ(m_Das.Simulation().State().arcDetect, c.current != 0);
        EXPECT_EQ(MeasuredCurrent(), c.current);
    }
}

// Sets the arc by hand, then runs a machine with the default SimConfig, which must not overwrite
// it.
TEST(CoprocessorArcWiring, OnlyTheFeedingPowerSourceSetsTheArc)
{
    SimHardwareBus::SetAutoConnect(false);
    SimCoprocessor::Reset();
    SimCoprocessor::SetArc(true);
    FakeClock clock;
    KavenorMachineTrellanDas other{C::eSystemMonitorAutomation, true, 1, SimConfig(), clock.Clock()};
    for (int i = 0; i < 600; ++i) {
        clock.Advance(1);
        other.Update(true);
    }
    // Without a connected machine, an unchanged arc would prove nothing.
    ASSERT_TRUE(other.IsMachineConnected());
    EXPECT_TRUE(SimCoprocessor::GetState().arc) << "a test's power source without an arc leaves it alone";
    // This test has no fixture to clean up, and the arc set above would otherwise carry over into
    // later tests.
    SimCoprocessor::Reset();
}

}  // namespace
