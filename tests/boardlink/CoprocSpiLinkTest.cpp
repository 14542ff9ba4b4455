// The coprocessor SPI link thread over the simulated coprocessor: start
// after the carrier link, frames sent, arc values into the image, transfer
// failures, CRC errors, the coprocessor down after three failed frames in a
// row, a missing device and shutdown.
//
// The thread's pauses go through a pacer that holds it in each pause until
// the test lets it go on, so every cycle is one step the test takes.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink/CarrierLinkStatus.h"
#include "boardlink/CoprocSpiLink.h"
#include "containers/AutomationData.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "platform/hw/Crc16.h"
#include "platform/hw/SimCoprocessor.h"
#include "platform/hw/SimHardwareBus.h"
#include "util/ProcessGlobals.h"
#include "util/RateLimitedLog.h"

using namespace std::chrono_literals;
using SimCoprocessor::Fault;

namespace {

constexpr auto kWait = 10s;  // upper bound of every wait; normally met in microseconds

namespace Flags = AutomationData::WeldCommandFlags_e;
namespace Values = AutomationData::WeldCommandValues_e;
namespace Fb = AutomationData::WeldFbValues_e;

uint16_t ArcVoltage() { return AutomationData::WeldFbValues.Get(Fb::ActualArcVoltage); }
uint16_t ArcCurrent() { return AutomationData::WeldFbValues.Get(Fb::ActualArcCurrent); }

template <typename Condition>
bool WaitUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The condition is evaluated once more after the loop, so one that comes true just as the time
    // runs out still counts. It may therefore be called several times and must have no side
    // effects.
    return condition();
}

// Holds the link thread in pause n until the test has released pause n.
class Pacer {
public:
    // Runs on the link thread. Pauses are numbered from 1 by their place in m_Pauses, and pause n
    // ends once m_Released has reached n. The length is recorded before the notification, so a
    // woken test finds it in the list.
    void Pause(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(m_Mutex);
        m_Pauses.push_back(duration);
        const std::size_t number = m_Pauses.size();
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Open || number <= m_Released; });
    }
    // Lets the thread out of the pause it is in and waits until it is in the
    // next one; that pause's length, or 0 ms when it did not come in time.
    std::chrono::milliseconds Next()
    {
        std::unique_lock lock(m_Mutex);
        // Expects the thread to be held in a pause. If it is in pause 3, m_Released becomes 3, the
        // call waits for a fourth entry and returns m_Pauses[3]. In between the thread has run
        // exactly one stretch of its loop.
        m_Released = m_Pauses.size();
        m_Changed.notify_all();
        const std::size_t next = m_Released + 1;
        // 0 ms matches neither of the two pause lengths the tests compare with, so a thread that
        // hangs or has ended fails the comparison.
        if (!m_Changed.wait_for(lock, kWait, [&] { return m_Pauses.size() >= next; })) return 0ms;
        return m_Pauses[next - 1];
    }
    // Waits for the first pause.
    bool First()
    {
        // Releases nothing: the thread is still held in its first pause when this returns.
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, kWait, [&] { return !m_Pauses.empty(); });
    }
    std::size_t Count()
    {
        std::lock_guard lock(m_Mutex);
        return m_Pauses.size();
    }
    // Every pause from now on returns at once.
    void Open()
    {
        std::lock_guard lock(m_Mutex);
        // Stays in force until Reset. Stop relies on this, as the thread may meet further pauses
        // on its way out and nobody would release them.
        m_Open = true;
        m_Changed.notify_all();
    }
    // Back to the start, for the next thread (none may be running).
    void Reset()
    {
        // Without this, First would succeed at once on the pauses of the previous thread, and an
        // open pacer would let the new one run without being stepped.
        std::lock_guard lock(m_Mutex);
        m_Pauses.clear();
        m_Released = 0;
        m_Open = false;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::chrono::milliseconds> m_Pauses;
    std::size_t m_Released = 0;
    bool m_Open = false;
};

// How one frame exchange ends.
enum class Outcome { Good, BadCrc, TransferFails };

class CoprocSpiLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimHardwareBus::SetAutoConnect(false);
        SimCoprocessor::Reset();
        CoprocSpiLink::Testing::Reset();
        SetCarrierLinkActive(false);
        g_Running = true;
        g_VerbosityLevel = 0;
        AutomationData::WeldCommandFlags.Fill(false);
        AutomationData::WeldCommandValues.Fill(0);
        AutomationData::WeldFbValues.Fill(0);
        // Both hooks capture the fixture and are called from the link thread. TearDown therefore
        // joins the thread first and then replaces them with empty ones before the fixture is
        // destroyed.
        CoprocSpiLink::Testing::SetSleep([this](std::chrono::milliseconds d) { m_Pacer.Pause(d); });
        // Records the command line without executing anything. Clearing the Missing fault here
        // stands for a driver that appears as a result of the command.
        CoprocSpiLink::Testing::SetCommandRunner([this](const std::string& line) {
            std::lock_guard lock(m_CommandsMutex);
            m_Commands.push_back(line);
            if (m_ModprobeLoadsDriver) SimCoprocessor::SetFault(Fault::Missing, false);
            return std::string();
        });
        g_Logger = std::make_shared<spdlog::logger>("Automation",
                                                    std::make_shared<spdlog::sinks::ostream_sink_mt>(m_Log));
        g_Logger->set_pattern("%l: %v");
    }
    void TearDown() override
    {
        // The thread has to be gone before the hooks, the simulated device and g_Logger are taken
        // away from under it.
        Stop();
        SimHardwareBus::Stop();
        g_Running = true;
        SetCarrierLinkActive(false);
        CoprocSpiLink::Testing::SetSleep({});
        CoprocSpiLink::Testing::SetCommandRunner({});
        CoprocSpiLink::Testing::Reset();
        SimCoprocessor::Reset();
        g_Logger.reset();
    }

    void Start() { m_Thread = std::thread(CoprocSpiLink::ThreadRun, nullptr); }
    // Clears g_Running, lets the thread run out and joins it.
    void Stop()
    {
        // Makes a second call harmless, so a test can stop the thread itself and TearDown can
        // still call this.
        if (!m_Thread.joinable()) return;
        // The flag is cleared before the thread is woken, so that it finds false when it looks.
        // Opening the pacer frees it from a pause, and the notification frees it from the wait for
        // the carrier link. g_Running stays false, so a test that starts another thread must set
        // it again.
        g_Running = false;
        m_Pacer.Open();
        CarrierLinkCondition.notify_all();
        m_Thread.join();
    }
    // Starts the thread with the carrier link up and waits for its first cycle.
    void StartLinked()
    {
        // Set before the start, so the thread goes straight on to its first exchange. On return
        // one frame has been exchanged and the thread is held in the pause after it.
        SetCarrierLinkActive(true);
        Start();
        ASSERT_TRUE(m_Pacer.First());
    }
    // Runs cycles until the thread is in its next cycle pause.
    void Cycles(int n)
    {
        // A failed transfer would put a pause of another length in between, so this also checks
        // that none happened in these cycles.
        for (int i = 0; i < n; ++i) ASSERT_EQ(m_Pacer.Next(), CoprocSpiLink::kCyclePeriod);
    }
    // Runs one cycle whose frame ends as given, up to the next cycle pause.
    void Cycle(Outcome outcome)
    {
        // The thread is held in a pause while the faults are switched, so they apply to the very
        // next frame. Both are set on each call, which clears what the previous call left. After
        // the call they remain, and a following Cycles(n) runs with them.
        SimCoprocessor::SetFault(Fault::Transfer, outcome == Outcome::TransferFails);
        SimCoprocessor::SetFault(Fault::BadCrc, outcome == Outcome::BadCrc);
        // A failed transfer brings two pauses, first the one for the failure and then the normal
        // cycle pause. Both have to be stepped through to end in the same place as the other
        // outcomes.
        if (outcome == Outcome::TransferFails) {
            ASSERT_EQ(m_Pacer.Next(), CoprocSpiLink::kTransferFailurePause);
        }
        ASSERT_EQ(m_Pacer.Next(), CoprocSpiLink::kCyclePeriod);
    }
    std::string Log() const { return m_Log.str(); }
    std::vector<std::string> Commands()
    {
        std::lock_guard lock(m_CommandsMutex);
        return m_Commands;
    }

    Pacer m_Pacer;
    std::thread m_Thread;
    std::ostringstream m_Log;
    std::mutex m_CommandsMutex;
    std::vector<std::string> m_Commands;
    bool m_ModprobeLoadsDriver = false;  // set before Start
};

TEST_F(CoprocSpiLinkTest, ExchangesFramesOnlyOnceTheCarrierLinkIsUp)
{
    testing::internal::CaptureStdout();
    Start();
    // The device is opened at once; the frames wait for the carrier link.
    ASSERT_TRUE(WaitUntil([] { return SimCoprocessor::GetState().understood; }));
    std::this_thread::sleep_for(150ms);  // longer than the thread's look at g_Running while it waits
    EXPECT_EQ(SimCoprocessor::GetState().frames, 0u);
    // The wait for the carrier link does not go through the pacer, so no pause may have been
    // recorded yet.
    EXPECT_EQ(m_Pacer.Count(), 0u);

    SetCarrierLinkActive(true);
    ASSERT_TRUE(m_Pacer.First());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Automation: CoprocSpiLink::ThreadRun Launched.\n"
              "Automation: CoprocSpiLink::Init: Set SPI clock speed: 4000000\n"
              "Automation: CoprocSpiLink: Init Success.\n"
              "Automation: CSpi - Coproc Spi link status UP.\n");
    const SimCoprocessor::State state = SimCoprocessor::GetState();
    EXPECT_TRUE(state.understood) << "mode 0, 8 bits, 4 MHz";
    EXPECT_EQ(state.speedHz, 4'000'000u);
    EXPECT_EQ(state.frames, 1u);
    EXPECT_EQ(state.lastSequence, 1);
    EXPECT_TRUE(CoprocSpiLink::IsLinkUp());
    EXPECT_FALSE(IsCoprocFault());

    Cycles(1);
    EXPECT_EQ(SimCoprocessor::GetState().lastSequence, 2) << "the second frame carries sequence number 2";
    EXPECT_EQ(SimCoprocessor::GetState().framesTaken, 2u) << "both frames had a good CRC";
}

TEST_F(CoprocSpiLinkTest, TransmitFrameCarriesTheWeldFlagsAndPresets)
{
    using AutomationData::WeldCommandValues;
    WeldCommandValues.Set(Values::Voltage, 245);
    WeldCommandValues.Set(Values::WFS, 300);
    WeldCommandValues.Set(Values::ArcLength, 100);
    WeldCommandValues.Set(Values::ArcControl, 0xABCD);  // not sent
    WeldCommandValues.Set(Values::MemoryNumber, 0x1234);  // not sent
    AutomationData::WeldCommandFlags.Set(Flags::WeldStart, true);
    StartLinked();
    // The values set above can be found as 16-bit words with the low byte first: 0x0002 is bit 1
    // for WeldStart, 0x00F5 is 245, 0x012C is 300 and 0x0064 is 100. The word 0x0001 after them is
    // the sequence number of the first frame.
    const std::array<uint8_t, 16> expected = {0x02, 0x00, 0x00, 0x00, 0xF5, 0x00, 0x2C, 0x01,
                                              0x64, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5B, 0x1E};
    EXPECT_EQ(SimCoprocessor::GetState().lastFrame, expected);
    // Cleared so that the loop below sends each flag on its own and can compare the whole flag
    // word with a single bit.
    AutomationData::WeldCommandFlags.Set(Flags::WeldStart, false);

    const struct {
        std::size_t flag;
        uint16_t bit;
    } flags[] = {
        {Flags::WeldStart, 1u << 1},    {Flags::FeedForward, 1u << 2},      {Flags::FeedRetract, 1u << 3},
        {Flags::GasPurge, 1u << 4},     {Flags::TouchSenseEnable, 1u << 5}, {Flags::SimulationMode, 1u << 6},
    };
    for (const auto& f : flags) {
        SCOPED_TRACE(f.bit);
        AutomationData::WeldCommandFlags.Set(f.flag, true);
        Cycles(1);
        EXPECT_EQ(SimCoprocessor::GetState().command.flags, f.bit);
        AutomationData::WeldCommandFlags.Set(f.flag, false);
    }
    AutomationData::WeldCommandFlags.Fill(true);
    Cycles(1);
    // Bits 1 to 6 together: 2 + 4 + 8 + 16 + 32 + 64 = 126 = 0x7E. Bit 0 and the bits above 6 stay
    // clear even with every flag of the image set.
    EXPECT_EQ(SimCoprocessor::GetState().command.flags, 0x7E);
    EXPECT_EQ(SimCoprocessor::GetState().crcErrors, 0u);
}

TEST_F(CoprocSpiLinkTest, ArcVoltageAndCurrentReachTheImage)
{
    SimCoprocessor::SetArc(true);
    AutomationData::WeldCommandFlags.Set(Flags::WeldStart, true);
    AutomationData::WeldCommandValues.Set(Values::Voltage, 245);
    AutomationData::WeldCommandValues.Set(Values::WFS, 187);
    StartLinked();
    Cycles(1);  // the coprocessor answers one frame later
    EXPECT_EQ(ArcVoltage(), 245);
    // The image holds whole amperes and the division drops the remainder: 1235 / 10 = 123.
    EXPECT_EQ(ArcCurrent(), 123) << "1235 tenths of an ampere";

    // 1234 gives 123 again, so it is the voltage of 321 that proves a new answer was taken over.
    SimCoprocessor::SetMeasurement(SimCoprocessor::Measurement{321, 1234});
    Cycles(1);
    EXPECT_EQ(ArcVoltage(), 321);
    EXPECT_EQ(ArcCurrent(), 123) << "1234 tenths, divided by 10";
    // The largest 16-bit readings pass through without turning negative or wrapping: 65535 is kept
    // as the voltage, and 65535 / 10 = 6553 as the current.
    SimCoprocessor::SetMeasurement(SimCoprocessor::Measurement{65535, 65535});
    Cycles(1);
    EXPECT_EQ(ArcVoltage(), 65535);
    EXPECT_EQ(ArcCurrent(), 6553);
}

TEST_F(CoprocSpiLinkTest, CarrierLinkDownHoldsTheValuesAtZeroWithoutFault)
{
    SimCoprocessor::SetMeasurement(SimCoprocessor::Measurement{321, 1234});
    StartLinked();
    Cycles(1);
    ASSERT_EQ(ArcVoltage(), 321);
    ASSERT_TRUE(CoprocSpiLink::IsLinkUp());

    SetCarrierLinkActive(false);
    // The thread is held in a pause here, so the count cannot change between this line and the
    // next cycle.
    const uint64_t frames = SimCoprocessor::GetState().frames;
    // Once it has started exchanging, the thread keeps its cycle pause while the carrier link is
    // down; it only leaves out the frames.
    Cycles(3);
    EXPECT_EQ(ArcVoltage(), 0);
    EXPECT_EQ(ArcCurrent(), 0);
    EXPECT_FALSE(IsCoprocFault());
    EXPECT_FALSE(CoprocSpiLink::IsLinkUp());
    EXPECT_EQ(SimCoprocessor::GetState().frames, frames) << "no frames while the carrier link is down";

    // A fault while the carrier link is down is cleared by it.
    SetCarrierLinkActive(true);
    for (int i = 0; i < 3; ++i) Cycle(Outcome::TransferFails);
    ASSERT_TRUE(IsCoprocFault());
    SetCarrierLinkActive(false);
    Cycles(1);
    EXPECT_FALSE(IsCoprocFault());

    // So are the failed frames counted before it.
    SetCarrierLinkActive(true);
    // Two failures, a cycle with the carrier link down, then one more failure. If the count were
    // kept, the last one would be the third and raise the fault; starting again from zero it is
    // the first.
    Cycle(Outcome::BadCrc);
    Cycle(Outcome::BadCrc);
    SetCarrierLinkActive(false);
    Cycles(1);
    SetCarrierLinkActive(true);
    Cycle(Outcome::BadCrc);
    EXPECT_FALSE(IsCoprocFault()) << "one failed frame since the carrier link came back";
}

TEST_F(CoprocSpiLinkTest, ThreeFailedFramesInARowTakeTheCoprocessorDownUntilTheNextGoodOne)
{
    using enum Outcome;
    // The cases share one running thread. Each ends with a good frame, so the next one begins with
    // the link up and no failures counted. In the last case two failures are followed by a good
    // frame and two more, so the count reaches 2 twice but not 3.
    const struct {
        const char* name;
        std::vector<Outcome> frames;
        bool down;
    } cases[] = {
        {"three CRC errors", {BadCrc, BadCrc, BadCrc}, true},
        {"three failed transfers", {TransferFails, TransferFails, TransferFails}, true},
        {"mixed, a CRC error last", {TransferFails, BadCrc, BadCrc}, true},
        {"mixed, a failed transfer last", {BadCrc, BadCrc, TransferFails}, true},
        {"more than three", {BadCrc, TransferFails, BadCrc, BadCrc, BadCrc}, true},
        {"two CRC errors", {BadCrc, BadCrc}, false},
        {"two failed transfers", {TransferFails, TransferFails}, false},
        {"a good frame starts the count again", {BadCrc, TransferFails, Good, BadCrc, TransferFails}, false},
    };
    SimCoprocessor::SetMeasurement(SimCoprocessor::Measurement{321, 1234});
    StartLinked();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (Outcome outcome : c.frames) Cycle(outcome);
        EXPECT_EQ(IsCoprocFault(), c.down);
        // The link counts as down from the first failed frame, while the fault needs three in a
        // row. That is why this holds in every case, whatever c.down says.
        EXPECT_FALSE(CoprocSpiLink::IsLinkUp());
        EXPECT_EQ(ArcVoltage(), c.down ? 0 : 321) << "the values of the last good frame, unless down";
        EXPECT_EQ(ArcCurrent(), c.down ? 0 : 123);

        // The capture starts only after the failures, so it contains just what the recovery
        // prints.
        testing::internal::CaptureStdout();
        Cycle(Good);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Automation: CSpi - Coproc Spi link status UP.\n");
        EXPECT_FALSE(IsCoprocFault()) << "the next good frame brings it back";
        EXPECT_TRUE(CoprocSpiLink::IsLinkUp());
        EXPECT_EQ(ArcVoltage(), 321);
        EXPECT_EQ(ArcCurrent(), 123);
    }
}

TEST_F(CoprocSpiLinkTest, EveryFailedTransferIsPrintedAndPausesOneSecond)
{
    SimCoprocessor::SetMeasurement(SimCoprocessor::Measurement{321, 1234});
    StartLinked();
    Cycles(1);
    ASSERT_EQ(ArcVoltage(), 321);

    SimCoprocessor::SetFault(Fault::Transfer, true);
    testing::internal::CaptureStdout();
    // The fourth round goes past the third failure, where the fault is raised, and shows that
    // printing and pausing carry on unchanged while the coprocessor is down.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m_Pacer.Next(), CoprocSpiLink::kTransferFailurePause) << "attempt " << i + 1;
        EXPECT_EQ(m_Pacer.Next(), CoprocSpiLink::kCyclePeriod) << "the cycle pause follows the failure pause";
    }
    EXPECT_FALSE(CoprocSpiLink::IsLinkUp());
    EXPECT_TRUE(IsCoprocFault());
    SimCoprocessor::SetFault(Fault::Transfer, false);
    // Two good cycles, but the UP line is expected once, because it belongs to the change of state
    // and not to each good frame.
    Cycles(2);
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += "Automation: CoprocSpiLink::ThreadRun - Transfer failed.\n";
    expected += "Automation: CSpi - Coproc Spi link status UP.\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_FALSE(IsCoprocFault());
    EXPECT_TRUE(CoprocSpiLink::IsLinkUp());
}

TEST_F(CoprocSpiLinkTest, CrcErrorsMarkTheLinkDownOncePerTransition)
{
    SimCoprocessor::SetMeasurement(SimCoprocessor::Measurement{321, 1234});
    StartLinked();
    Cycles(1);
    ASSERT_TRUE(CoprocSpiLink::IsLinkUp());

    SimCoprocessor::SetFault(Fault::BadCrc, true);
    testing::internal::CaptureStdout();
    Cycles(2);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The answer of the coprocessor: no arc, last sequence 2 (this was frame 3), 321, 1234, and the CRC inverted.
    std::array<uint8_t, 14> answer = {0x00, 0x00, 0x02, 0x00, 0x41, 0x01, 0xD2, 0x04};
    // The elements not listed are zero, so the 14 bytes make the seven words printed in the
    // expected line: 0, 2, 321, 1234, 0, 0, 0. The CRC is computed over exactly these.
    const uint16_t computed = GetCrc16Buffer(0xFFFF, answer.data(), answer.size());
    const std::string expected = "Automation: CSpi RX Error (!CRC: " + std::to_string(computed) +
                                 " ): 0, 2, 321, 1234, 0, 0, 0, " +
                                 std::to_string(static_cast<uint16_t>(~computed)) + ", \n";
    EXPECT_EQ(printed, expected) << "two bad frames, one line";
    EXPECT_FALSE(CoprocSpiLink::IsLinkUp());

    SimCoprocessor::SetFault(Fault::BadCrc, false);
    testing::internal::CaptureStdout();
    Cycles(2);
    SimCoprocessor::SetFault(Fault::BadCrc, true);
    Cycles(1);
    const std::string again = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again, "Automation: CSpi - Coproc Spi link status UP.\n")
        << "the next transition within the second is only counted";
    testing::internal::CaptureStdout();
    // Forces out the count of held-back lines without waiting for the interval to end. Only the
    // start of the text is compared, since the rest depends on the time that has passed.
    RateLimitedLog::FlushAll(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Automation: CSpi RX Error: 1 more in the last ", 0), 0u);

    // After a failed transfer the link is down already: a CRC error prints nothing.
    Cycle(Outcome::Good);
    // Comes before the capture starts, as the failed transfer prints a line of its own. The CRC
    // error that follows finds the link already down and has no change to report.
    Cycle(Outcome::TransferFails);
    testing::internal::CaptureStdout();
    Cycle(Outcome::BadCrc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CoprocSpiLinkTest, MissingDeviceTriesModprobeOnceAndEndsWithTheFault)
{
    SimCoprocessor::SetFault(Fault::Missing, true);
    testing::internal::CaptureStdout();
    // Called directly on the test's thread. This works because the failed initialisation makes it
    // return before its first pause; in a pause it would block, with nobody left to release it.
    CoprocSpiLink::ThreadRun(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Automation: CoprocSpiLink::ThreadRun Launched.\n"
              "Automation: CoprocSpiLink: Init Error!.\n"
              "Automation: CoprocSpiLink: Exit\n");
    EXPECT_EQ(Commands(), std::vector<std::string>{"modprobe spidev"});
    EXPECT_NE(Log().find("error: Failed to initialize SPI\n"), std::string::npos) << Log();
    EXPECT_TRUE(IsCoprocFault());
    EXPECT_EQ(m_Pacer.Count(), 0u);

    // A driver that modprobe loads makes the second request succeed.
    m_ModprobeLoadsDriver = true;
    StartLinked();
    EXPECT_EQ(Commands().size(), 2u);
    EXPECT_FALSE(IsCoprocFault());
    EXPECT_TRUE(CoprocSpiLink::IsLinkUp());
}

TEST_F(CoprocSpiLinkTest, DeviceThatCannotBeConfiguredIsReleased)
{
    SimCoprocessor::SetFault(Fault::Configure, true);
    testing::internal::CaptureStdout();
    CoprocSpiLink::ThreadRun(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Automation: CoprocSpiLink::ThreadRun Launched.\n"
              "Automation: CoprocSpiLink: Init Error!.\n"
              "Automation: CoprocSpiLink: Exit\n");
    EXPECT_NE(Log().find("error: Failed to configure SPI transfer mode\n"), std::string::npos) << Log();
    // The device was found and only its configuration failed, so loading a driver is not tried.
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(IsCoprocFault());
    EXPECT_FALSE(SimCoprocessor::GetState().open);

    // The thread can be started again and then works.
    SimCoprocessor::SetFault(Fault::Configure, false);
    StartLinked();
    EXPECT_TRUE(CoprocSpiLink::IsLinkUp());
}

TEST_F(CoprocSpiLinkTest, SecondThreadAndSecondInitAreRefused)
{
    StartLinked();
    testing::internal::CaptureStdout();
    // The refused thread must return without entering a pause, because the join has no time limit
    // and nothing here would step the pacer for it.
    std::thread second(CoprocSpiLink::ThreadRun, nullptr);
    second.join();
    EXPECT_FALSE(CoprocSpiLink::Init());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Automation: CoprocSpiLink: Error - Spi Thread already launched.\n"
              "Automation: CoprocSpiLink::Init - Coproc SPI device already initialized.\n");
    EXPECT_TRUE(SimCoprocessor::GetState().open) << "the running thread keeps its device";
    Cycles(1);
    // One frame from StartLinked and one from this cycle. More would mean that another thread was
    // exchanging frames as well.
    EXPECT_EQ(SimCoprocessor::GetState().framesTaken, 2u);
    EXPECT_FALSE(IsCoprocFault());
}

TEST_F(CoprocSpiLinkTest, ClearingGRunningEndsTheThreadAndReleasesTheDevice)
{
    // While waiting for the carrier link.
    Start();
    ASSERT_TRUE(WaitUntil([] { return SimCoprocessor::GetState().understood; }));
    // Started after the device was set up, so the launch and initialisation lines are left out and
    // only the output of the shutdown is compared.
    testing::internal::CaptureStdout();
    Stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Automation: CoprocSpiLink: Exit\n");
    EXPECT_FALSE(SimCoprocessor::GetState().open);
    EXPECT_EQ(SimCoprocessor::GetState().frames, 0u);

    // While exchanging; a release that fails is a fault.
    g_Running = true;
    m_Pacer.Reset();
    StartLinked();
    // Set while the thread is held in its pause, so the fault is in place by the time Stop makes
    // it release the device. The device then still counts as open at the end.
    SimCoprocessor::SetFault(Fault::Free, true);
    testing::internal::CaptureStdout();
    Stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Automation: CoprocSpiLink: Error freeing spi device\n"
              "Automation: CoprocSpiLink: Exit\n");
    EXPECT_TRUE(IsCoprocFault());
    EXPECT_FALSE(CoprocSpiLink::IsLinkUp());
    EXPECT_TRUE(SimCoprocessor::GetState().open);
}

// The faults driven from outside, over a broker in this process.
TEST_F(CoprocSpiLinkTest, FaultsFromSimHardwareControlReachTheLink)
{
    char pattern[] = "/tmp/am-spilink-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string socket = dir + "/bus.unix";
    Kavenor::BusBroker broker;
    Kavenor::EventClient commander;
    ASSERT_EQ(broker.Start(socket), 0);
    ASSERT_EQ(SimHardwareBus::Start(socket), 0);
    ASSERT_EQ(commander.Connect(socket), 0);
    auto command = [&](const std::string& json) {
        ASSERT_EQ(commander.Publish(SimHardwareBus::kControlChannel, Kavenor::JsonMessage("Control", json)), 0);
    };

    StartLinked();
    command(R"({"spi":{"measure":{"voltage":321,"current":1234}}})");
    // The command travels over the broker and takes effect on another thread. The link thread is
    // held meanwhile, and the test releases it only once the simulated device shows the new
    // setting, so the next frame is certain to use it.
    ASSERT_TRUE(WaitUntil([] { return SimCoprocessor::GetState().measure.has_value(); }));
    Cycles(1);
    EXPECT_EQ(ArcVoltage(), 321);
    EXPECT_EQ(ArcCurrent(), 123);

    command(R"({"spi":{"failTransfer":true}})");
    ASSERT_TRUE(WaitUntil([] { return !SimCoprocessor::GetState().faults.empty(); }));
    // The first failed transfer. The loop adds two more, each reached through a cycle pause, which
    // makes three in a row. The thread is then left in a failure pause, not in the usual cycle
    // pause.
    EXPECT_EQ(m_Pacer.Next(), CoprocSpiLink::kTransferFailurePause);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(m_Pacer.Next(), CoprocSpiLink::kCyclePeriod);
        EXPECT_EQ(m_Pacer.Next(), CoprocSpiLink::kTransferFailurePause);
    }
    EXPECT_TRUE(IsCoprocFault()) << "three failed transfers";
    EXPECT_EQ(ArcVoltage(), 0);

    command(R"({"spi":{"failTransfer":false,"badCrc":true}})");
    ASSERT_TRUE(WaitUntil([] {
        // Compares the complete list, so it is met only when the transfer fault has gone and the
        // CRC fault is there.
        return SimCoprocessor::GetState().faults == std::vector<Fault>{Fault::BadCrc};
    }));
    // Only finishes the cycle of the third failed transfer. The first frame with a bad CRC is
    // exchanged in the cycle after it.
    EXPECT_EQ(m_Pacer.Next(), CoprocSpiLink::kCyclePeriod);
    Cycles(1);
    EXPECT_FALSE(CoprocSpiLink::IsLinkUp());
    EXPECT_TRUE(IsCoprocFault()) << "CRC errors keep the coprocessor down";
    EXPECT_EQ(ArcVoltage(), 0);

    command(R"({"spi":{"badCrc":false}})");
    ASSERT_TRUE(WaitUntil([] { return SimCoprocessor::GetState().faults.empty(); }));
    Cycles(1);
    EXPECT_TRUE(CoprocSpiLink::IsLinkUp());
    EXPECT_FALSE(IsCoprocFault());
    EXPECT_EQ(ArcVoltage(), 321);

    // The link thread ends first, then the control connection and the publisher, and the broker
    // they use last. The folder with the socket is removed after that.
    Stop();
    SimHardwareBus::Stop();
    commander.Disconnect();
    broker.Stop();
    // Passing an error code selects the overload of remove_all that reports a failure there
    // instead of throwing, so a leftover folder does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
