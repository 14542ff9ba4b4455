// The coprocessor on the event bus: "spi" control commands on
// sim_hardware_control, its state on sim_hardware_state.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "platform/hw/Crc16.h"
#include "platform/hw/SimCoprocessor.h"
#include "platform/hw/SimGpio.h"
#include "platform/hw/SimHardwareBus.h"
#include "platform/hw/Spi.h"
#include "tests/hw/HwBusTestSupport.h"
#include "util/Environment.h"

using namespace std::chrono_literals;
using SimCoprocessor::Fault;
using SimCoprocessor::kFrameSize;

namespace {

using HwBusTest::kWait;
using HwBusTest::ScratchRoot;
using HwBusTest::StateInbox;

using Frame = std::array<uint8_t, kFrameSize>;


// The object is left open here. IdleState and SpiState append their own members and the closing
// brace, so this text is not valid JSON alone.
const std::string kGpioIdle =
    R"({"touchEnable":false,"touchEnableHeld":false,"touched":false,"touchedHeld":false,"touchedInterrupt":false,)"
    R"("faults":[])";

// The error text goes in without escaping, so it must hold no quotes or backslashes.
std::string IdleState(const std::string& error = "") { return kGpioIdle + R"(,"lastControlError":")" + error + "\"}"; }

// Expected "spi" member of a state message. The defaults describe the device just after
// OpenDevice: open, configured, 4 MHz, no arc and no faults. A test changes just the fields that
// its next step should alter, then compares the text from SpiState.
struct Spi {
    bool open = true;
    bool understood = true;
    unsigned int hz = 4'000'000;
    bool arc = false;
    std::string command = R"({"flags":0,"voltage":0,"wfs":0,"arcLength":0})";
    std::string answer = R"({"voltage":0,"current":0})";
    std::string measure = "null";
    std::string faults = "[]";
};

// Tests compare this with the received message as plain text, so member order and spacing must
// match what the bus publishes.
std::string SpiState(const Spi& s)
{
    auto b = [](bool v) { return v ? "true" : "false"; };
    return kGpioIdle + R"(,"lastControlError":"","spi":{"open":)" + b(s.open) + ",\"understood\":" + b(s.understood) +
           ",\"speedHz\":" + std::to_string(s.hz) + ",\"arc\":" + b(s.arc) + ",\"command\":" + s.command + ",\"answer\":" + s.answer +
           ",\"measure\":" + s.measure + ",\"faults\":" + s.faults + "}}";
}

// Reads a 16-bit word, low byte first: bytes 0x41 0x01 give 0x0141, which is 321. The caller must
// keep at + 1 inside the frame.
uint16_t Word(const Frame& frame, std::size_t at) { return static_cast<uint16_t>(frame[at] | (frame[at + 1] << 8)); }

// Builds a valid transmit frame with a fixed arc length of 100. The seven words fill bytes 0 to
// 13, low byte first, so a voltage of 245 puts 0xF5 in byte 4 and 0x00 in byte 5.
Frame CommandFrame(uint16_t flags, uint16_t voltage, uint16_t wfs, uint16_t sequence)
{
    Frame frame{};
    const uint16_t words[] = {flags, 0, voltage, wfs, 100, 0, sequence};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        frame[2 * i] = static_cast<uint8_t>(words[i]);
        frame[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    // The CRC covers everything before its own two bytes, so it has to be computed after the words
    // are in place.
    const uint16_t crc = GetCrc16Buffer(0xFFFF, frame.data(), kFrameSize - 2);
    frame[14] = static_cast<uint8_t>(crc);
    frame[15] = static_cast<uint8_t>(crc >> 8);
    return frame;
}

// Runs a broker with two clients: m_Observer feeds published states into m_Inbox, and m_Commander
// sends control commands. States are read in order with m_Inbox.Next(), so each test must take
// every state it causes before it can check a later one.
class SpiHardwareBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With automatic connection off, using the SPI calls does not start the bus, and a test
        // decides itself when the first state appears.
        SimHardwareBus::SetAutoConnect(false);
        // The simulated pins and coprocessor are reached through static functions and outlive the
        // fixture, so leftovers of an earlier test must be cleared first.
        SimGpio::Reset();
        SimCoprocessor::Reset();
        ASSERT_FALSE(ScratchRoot::Path().empty());
        m_Socket = ScratchRoot::Path() + "/var/kavenor.unix";
        // The default socket has to be this same scratch path, because the automatic connection
        // test never passes a path.
        ASSERT_EQ(ResolvePath(BuiltinPath::kBusSocket), m_Socket);
        ASSERT_EQ(m_Broker.Start(m_Socket), 0);
        ASSERT_EQ(m_Observer.Connect(m_Socket), 0);
        // The observer subscribes before the hardware bus starts, so the very first state is not
        // missed.
        ASSERT_EQ(m_Observer.Subscribe(SimHardwareBus::kStateChannel, m_Inbox.Callback(), Kavenor::JsonMessage()), 0);
        ASSERT_EQ(m_Commander.Connect(m_Socket), 0);
    }
    void TearDown() override
    {
        // The bus stops before the coprocessor is reset and before the broker goes away, so
        // neither step happens under a running bus.
        SimHardwareBus::Stop();
        SimCoprocessor::Reset();
        m_Observer.Disconnect();
        m_Commander.Disconnect();
        m_Broker.Stop();
    }

    // Takes the first state as well, so the inbox is empty when the test goes on. A failed ASSERT
    // here leaves just this helper, not the calling test.
    void StartHardwareBus()
    {
        ASSERT_EQ(SimHardwareBus::Start(m_Socket), 0);
        ASSERT_EQ(m_Inbox.Next(), IdleState()) << "no \"spi\" member before the SPI side is used";
    }
    void Command(const std::string& json)
    {
        ASSERT_EQ(m_Commander.Publish(SimHardwareBus::kControlChannel, Kavenor::JsonMessage("Control", json)), 0);
    }
    // Requests and sets up the device as the link does; takes the two states that publishes.
    Hw::SpiDevice* OpenDevice()
    {
        Hw::SpiDevice* device = ldx_spi_request(2, 0);
        // EXPECT is used because ASSERT needs a function that returns void, and this one returns
        // the device.
        EXPECT_NE(device, nullptr);
        Spi fresh;
        // A freshly requested device is open but not yet understood, and still runs at the default
        // clock.
        fresh.understood = false;
        fresh.hz = SimCoprocessor::kDefaultClockHz;
        EXPECT_EQ(m_Inbox.Next(), SpiState(fresh));
        const Hw::SpiTransferMode mode;
        EXPECT_EQ(ldx_spi_set_transfer_mode(device, &mode), Hw::kSpiOk);
        EXPECT_EQ(ldx_spi_set_bits_per_word(device, Hw::SpiWordSize::Bits8), Hw::kSpiOk);
        EXPECT_EQ(ldx_spi_set_speed(device, 4'000'000), Hw::kSpiOk);
        // This one state must already show both understood and 4 MHz. Had the mode or word size
        // call published something, Next() would return that earlier state, still with the default
        // clock, and fail.
        EXPECT_EQ(m_Inbox.Next(), SpiState({})) << "settings that change nothing publish nothing";
        return device;
    }

    std::string m_Socket;
    Kavenor::BusBroker m_Broker;
    Kavenor::EventClient m_Observer;
    Kavenor::EventClient m_Commander;
    StateInbox m_Inbox{false};
};

TEST(SimHardwareSpiControl, ParsesTheSpiMembersAndRefusesBadOnesWhole)
{
    SimHardwareBus::Control control;
    std::string error;
    ASSERT_TRUE(SimHardwareBus::ParseControl(
        R"({"spi":{"missing":true,"failConfigure":false,"failTransfer":true,"badCrc":true,"failFree":false,)"
        R"("measure":{"voltage":65535,"current":0}},"touched":true})",
        control, error))
        << error;
    EXPECT_EQ(control.touched, true);
    // Entries set to false are kept in the list too, since false is how a command clears a fault.
    ASSERT_EQ(control.spiFaults.size(), 5u);
    const std::pair<Fault, bool> expected[] = {{Fault::Missing, true},
                                               {Fault::Configure, false},
                                               {Fault::Transfer, true},
                                               {Fault::BadCrc, true},
                                               {Fault::Free, false}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(control.spiFaults[i].fault, expected[i].first) << i;
        EXPECT_EQ(control.spiFaults[i].on, expected[i].second) << i;
    }
    EXPECT_TRUE(control.setSpiMeasure);
    // 65535 and 0 are the two ends of the accepted range, so both must pass.
    EXPECT_EQ(control.spiMeasure, (SimCoprocessor::Measurement{65535, 0}));

    SimHardwareBus::Control cleared;
    ASSERT_TRUE(SimHardwareBus::ParseControl(R"({"spi":{"measure":null}})", cleared, error)) << error;
    // A null measure means "clear it". The flag is set while the value stays empty, which tells
    // this case apart from a command that does not mention measure.
    EXPECT_TRUE(cleared.setSpiMeasure);
    EXPECT_FALSE(cleared.spiMeasure);

    // errorNames is a piece of text that the reason must contain, not the whole message.
    const struct {
        const char* json;
        const char* errorNames;
    } refused[] = {
        {R"({"spi":true})", "spi: expected an object"},
        {R"({"spi":{"mising":true}})", "mising"},
        {R"({"spi":{"badCrc":1}})", "spi.badCrc"},
        {R"({"spi":{"measure":[1,2]}})", "spi.measure"},
        {R"({"spi":{"measure":{"voltage":1}}})", "spi.measure.current: missing"},
        {R"({"spi":{"measure":{"voltage":65536,"current":1}}})", "spi.measure.voltage"},
        {R"({"spi":{"measure":{"voltage":-1,"current":1}}})", "spi.measure.voltage"},
        {R"({"spi":{"measure":{"voltage":1,"current":2.5}}})", "spi.measure.current"},
        {R"({"spi":{"measure":{"voltage":1,"current":"2"}}})", "spi.measure.current"},
        {R"({"spi":{"measure":{"voltage":1,"current":2,"power":3}}})", "power"},
        {R"({"spi":{"missing":true},"report":false})", "report"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.json);
        SimHardwareBus::Control untouched;
        std::string reason;
        EXPECT_FALSE(SimHardwareBus::ParseControl(r.json, untouched, reason));
        EXPECT_NE(reason.find(r.errorNames), std::string::npos) << reason;
        // Nothing may be stored from a refused command. The last row matters most here: its "spi"
        // part is valid, but the unknown "report" member still refuses the whole.
        EXPECT_TRUE(untouched.spiFaults.empty() && !untouched.setSpiMeasure);
    }
}

TEST_F(SpiHardwareBusTest, StateFollowsTheDeviceButNotEveryFrame)
{
    StartHardwareBus();
    Hw::SpiDevice* device = OpenDevice();

    Frame rx{};
    Frame tx = CommandFrame(1u << 1, 245, 300, 1);
    // Flag bit 1 gives the value 2 that appears as "flags" in the expected state.
    ASSERT_EQ(ldx_spi_transfer(device, tx.data(), rx.data(), kFrameSize), Hw::kSpiOk);
    Spi welding;
    welding.command = R"({"flags":2,"voltage":245,"wfs":300,"arcLength":100})";
    EXPECT_EQ(m_Inbox.Next(), SpiState(welding)) << "weld start alone strikes no arc";
    SimCoprocessor::SetArc(true);
    welding.arc = true;
    // Once the arc burns, the answer shows the commanded voltage of 245 along with a current;
    // without an arc both read zero.
    welding.answer = R"({"voltage":245,"current":1800})";
    EXPECT_EQ(m_Inbox.Next(), SpiState(welding));

    // Eighteen frames, sequence 2 to 19, differ from the first just in sequence and CRC. The state
    // has no sequence member, so none of them should cause a message.
    for (uint16_t sequence = 2; sequence < 20; ++sequence) {
        tx = CommandFrame(1u << 1, 245, 300, sequence);
        ASSERT_EQ(ldx_spi_transfer(device, tx.data(), rx.data(), kFrameSize), Hw::kSpiOk);
    }
    tx = CommandFrame(0, 245, 300, 20);
    ASSERT_EQ(ldx_spi_transfer(device, tx.data(), rx.data(), kFrameSize), Hw::kSpiOk);
    // Copied from welding because dropping the start flag does not put out the simulated arc: arc
    // and answer stay as they were until SetArc(false).
    Spi stopped = welding;
    stopped.command = R"({"flags":0,"voltage":245,"wfs":300,"arcLength":100})";
    EXPECT_EQ(m_Inbox.Next(), SpiState(stopped)) << "the repeated frames published nothing";
    SimCoprocessor::SetArc(false);
    stopped.arc = false;
    stopped.answer = R"({"voltage":0,"current":0})";
    EXPECT_EQ(m_Inbox.Next(), SpiState(stopped));

    ASSERT_EQ(ldx_spi_free(device), Hw::kSpiOk);
    // Closing the device changes just "open"; the last command, speed and understood flag remain
    // in the state.
    stopped.open = false;
    EXPECT_EQ(m_Inbox.Next(), SpiState(stopped));
}

TEST_F(SpiHardwareBusTest, FaultCommandsActOnTheDeviceUntilCleared)
{
    StartHardwareBus();
    Command(R"({"spi":{"missing":true}})");
    Spi missing;
    // The fault command alone is enough to make the "spi" member appear, although no device was
    // requested yet.
    missing.open = false;
    missing.understood = false;
    missing.hz = SimCoprocessor::kDefaultClockHz;
    missing.faults = R"(["missing"])";
    EXPECT_EQ(m_Inbox.Next(), SpiState(missing));
    // The refused request publishes nothing either, as the next state read is the one for the
    // cleared fault.
    EXPECT_EQ(ldx_spi_request(2, 0), nullptr);

    Command(R"({"spi":{"missing":false}})");
    missing.faults = "[]";
    EXPECT_EQ(m_Inbox.Next(), SpiState(missing));
    Hw::SpiDevice* device = OpenDevice();

    Command(R"({"spi":{"failTransfer":true,"badCrc":true}})");
    Spi faulty;
    // Two faults in one command arrive as two states, transfer first. Both must be taken, or later
    // reads would be one message behind.
    faulty.faults = R"(["transfer"])";
    EXPECT_EQ(m_Inbox.Next(), SpiState(faulty));
    faulty.faults = R"(["transfer","badCrc"])";
    EXPECT_EQ(m_Inbox.Next(), SpiState(faulty));
    Frame tx = CommandFrame(0, 0, 0, 1);
    Frame rx{};
    // The failed transfer leaves no state behind; the next one read belongs to the following
    // command.
    EXPECT_EQ(ldx_spi_transfer(device, tx.data(), rx.data(), kFrameSize), Hw::kSpiFailure);

    Command(R"({"spi":{"failTransfer":false,"measure":{"voltage":321,"current":1234}}})");
    // The fault change and the measure are also published one after the other, so this first state
    // still has a null measure.
    faulty.faults = R"(["badCrc"])";
    EXPECT_EQ(m_Inbox.Next(), SpiState(faulty));
    faulty.answer = R"({"voltage":321,"current":1234})";
    faulty.measure = R"({"voltage":321,"current":1234})";
    EXPECT_EQ(m_Inbox.Next(), SpiState(faulty));
    ASSERT_EQ(ldx_spi_transfer(device, tx.data(), rx.data(), kFrameSize), Hw::kSpiOk);
    // The forced measurement is sent although no arc burns: voltage sits at byte 4 and current at
    // byte 6 of the answer.
    EXPECT_EQ(Word(rx, 4), 321);
    EXPECT_EQ(Word(rx, 6), 1234);
    // With badCrc still on, the transfer succeeds and the values are right; just the CRC word
    // disagrees with the bytes before it.
    EXPECT_NE(Word(rx, 14), GetCrc16Buffer(0xFFFF, rx.data(), kFrameSize - 2));
}

TEST_F(SpiHardwareBusTest, RefusedSpiCommandChangesNothingAndSaysWhy)
{
    StartHardwareBus();
    // The valid fault of a refused command is not set either.
    Command(R"({"spi":{"missing":true,"measure":{"voltage":70000,"current":1}}})");
    const std::string refused = m_Inbox.Next();
    // The state carries the reason and still has no "spi" member, because 70000 was refused before
    // the coprocessor was touched.
    EXPECT_EQ(refused, IdleState("spi.measure.voltage: expected a whole number 0..65535"));
    EXPECT_TRUE(SimCoprocessor::GetState().faults.empty());
    EXPECT_FALSE(SimCoprocessor::GetState().measure);
    // A device is handed out, which shows that the "missing" fault from the refused command did
    // not take effect.
    EXPECT_NE(ldx_spi_request(2, 0), nullptr);
}

TEST_F(SpiHardwareBusTest, FirstSpiRequestConnectsToTheDefaultSocket)
{
    // Undoes the setting from SetUp, since here the request itself must bring up the connection.
    SimHardwareBus::SetAutoConnect(true);
    EXPECT_FALSE(SimHardwareBus::IsConnected());
    Hw::SpiDevice* device = ldx_spi_request(2, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(SimHardwareBus::IsConnected());
    // Two states follow from the single request: the idle one sent on connecting, then the one
    // with the open device.
    EXPECT_EQ(m_Inbox.Next(), IdleState());
    const std::string opened = m_Inbox.Next();
    EXPECT_NE(opened.find(R"("spi":{"open":true)"), std::string::npos) << opened;

    Command(R"({"spi":{"badCrc":true}})");
    const std::string faulty = m_Inbox.Next();
    EXPECT_NE(faulty.find(R"("faults":["badCrc"])"), std::string::npos) << faulty;
    // Reading the state directly is sound here because the published message was awaited first, so
    // the command has been applied.
    EXPECT_EQ(SimCoprocessor::GetState().faults, std::vector<Fault>{Fault::BadCrc});
}

}  // namespace
