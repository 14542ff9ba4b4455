// LinuxSerial on a real pseudo-terminal: settings, reads and writes, the
// device lock, failures and the configuration dump.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "boardlink/LinuxSerial.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The exact dump, compared both with what a failed open prints and with DescribeConfig. The latter
// returns it without the final newline, so that test adds one.
const char kCarrierDump[] =
    "Uart config from LinuxSerial instance: \n"
    "Access Option: Non-Block Read + Write\n"
    "Word Format: 8N1\n"
    "Flow Control: Flow Control OFF\n"
    "Read Mode: Raw Mode\n"
    "VTIME: 1\n"
    "VMIN: 32\n";

// The test plays the far end of the line on the master side, while LinuxSerial opens the slave
// side by its path like a real device.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[128] = {};
        ASSERT_EQ(openpty(&m_Master, &m_Slave, name, nullptr, nullptr), 0);
        m_Path = name;
        // Non-blocking, so that the read loop in ReadMaster ends once the bytes are drained
        // instead of waiting for more.
        fcntl(m_Master, F_SETFL, fcntl(m_Master, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override
    {
        close(m_Master);
        close(m_Slave);
    }

    // What the port wrote, waiting up to waitMs for the first byte (a pty
    // passes written bytes on at once, so a short wait shows that none came).
    std::string ReadMaster(int waitMs = 1000)
    {
        std::string out;
        pollfd p{m_Master, POLLIN, 0};
        // A timeout and a poll error both give an empty string, which callers compare with "" to
        // show that nothing was written.
        if (poll(&p, 1, waitMs) <= 0) return out;
        char buffer[256];
        for (ssize_t n; (n = read(m_Master, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // Reads until count bytes came or a second went by (the pty hands
    // bytes over asynchronously).
    static std::vector<uint8_t> ReadWithin(LinuxSerial& port, std::size_t count)
    {
        std::vector<uint8_t> out;
        uint8_t buffer[64];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            // A read may bring more than count asks for, up to 64 bytes. The extra bytes are kept,
            // so a caller's comparison fails on unexpected data.
            const std::size_t n = port.Read(buffer, sizeof buffer);
            out.insert(out.end(), buffer, buffer + n);
            // The non-blocking port returns 0 at once when nothing waits; the 1 ms pause keeps
            // this loop from spinning until the deadline.
            if (n == 0) usleep(1000);
        }
        return out;
    }

    int m_Master = -1;
    int m_Slave = -1;  // kept open so the pty lives whatever the port does
    std::string m_Path;
};

TEST_F(PtyTest, CarrierSettingsReachTheDevice)
{
    LinuxSerial port(m_Path, kCarrierUartConfig);
    ASSERT_TRUE(port.IsReady());
    termios t{};
    // The settings belong to the terminal and not to one descriptor, so the slave descriptor
    // opened by the fixture sees what the port applied.
    ASSERT_EQ(tcgetattr(m_Slave, &t), 0);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // The control flags also hold the baud bits on Linux, so they are masked to the framing bits
    // here. The speed is checked on its own below.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cc[VMIN], 32);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    // The configuration stores the termios constant as a plain number, so the test pins the value
    // that B115200 must have on this platform.
    EXPECT_EQ(B115200, 0x1002) << "the carrier's baud code";
}

TEST_F(PtyTest, ReadsAndWritesBytesUnchanged)
{
    LinuxSerial port(m_Path, kCarrierUartConfig);
    ASSERT_TRUE(port.IsReady());
    uint8_t buffer[64];
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0u) << "nothing waiting: 0 at once";

    // Bytes a cooked line would change: newline, carriage return, XON/XOFF,
    // interrupt, end of file, NUL, 0xFF.
    const std::vector<uint8_t> bytes{0x0A, 0x0D, 0x11, 0x13, 0x03, 0x04, 0x00, 0xFF, 0x7F};
    ASSERT_EQ(write(m_Master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    pollfd readable{port.ReadDescriptor(), POLLIN, 0};
    // Nine bytes are fewer than the VMIN of 32. Linux still reports the descriptor readable,
    // because with a nonzero VTIME poll needs just one byte.
    EXPECT_EQ(poll(&readable, 1, 1000), 1) << "the read descriptor polls readable";
    EXPECT_EQ(ReadWithin(port, bytes.size()), bytes);
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0u);

    port.Write(bytes.data(), bytes.size());
    const std::string out = ReadMaster();
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), bytes);
}

TEST_F(PtyTest, SecondOpenIsRefusedByTheLockUntilTheFirstCloses)
{
    // Held by pointer so that the port can be closed in the middle of the test, while the refused
    // second one still exists.
    auto first = std::make_unique<LinuxSerial>(m_Path, kCarrierUartConfig);
    ASSERT_TRUE(first->IsReady());

    // The constructor itself opens the device and prints, so both captures have to start before it
    // runs.
    CaptureStdout();
    CaptureStderr();
    LinuxSerial second(m_Path, kCarrierUartConfig);
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(second.IsReady());
    // rfind with position 0 tests for a prefix. The text after the colon is left open, and the
    // closing line is looked for separately.
    EXPECT_EQ(err.rfind("LinuxSerial::Lock for UART read failed\n: ", 0), 0u) << err;
    EXPECT_NE(err.find("\nLinuxSerial::OpenUart() fail\n"), std::string::npos) << err;
    // The configuration is dumped even though the open was refused.
    EXPECT_EQ(out, kCarrierDump);

    const uint8_t hello[] = {'h', 'i'};
    second.Write(hello, sizeof hello);
    EXPECT_EQ(ReadMaster(200), "") << "a port that is not ready writes nothing";
    write(m_Master, "x", 1);
    // The byte must reach the first port, which shows that the refused open did not disturb it.
    EXPECT_EQ(ReadWithin(*first, 1), std::vector<uint8_t>{'x'});
    uint8_t byte = 0;
    EXPECT_EQ(second.Read(&byte, 1), 0u);
    EXPECT_EQ(second.ReadDescriptor(), -1);

    first.reset();
    // The second port is still alive here, so this also shows that a refused port keeps no lock of
    // its own.
    LinuxSerial third(m_Path, kCarrierUartConfig);
    EXPECT_TRUE(third.IsReady()) << "closing the first port released its lock";
    EXPECT_EQ(third.Reopen(), 0) << "reopening releases and takes the lock again";
}

TEST_F(PtyTest, OpenFailures)
{
    UartConfig writeOnly = kCarrierUartConfig;
    // Option 6 is non-blocking write. It is refused even though this path exists, so both rows end
    // in the same state.
    writeOnly.accessOption = 6;
    const struct {
        const char* name;
        std::string path;
        UartConfig config;
        const char* dumpAccess;
    } rows[] = {
        {"missing device", "/nonexistent/ttymxc3", kCarrierUartConfig, "Non-Block Read + Write"},
        {"write-only option", m_Path, writeOnly, "Non-Block Write"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureStdout();
        CaptureStderr();
        LinuxSerial port(row.path, row.config);
        const std::string err = GetCapturedStderr();
        const std::string out = GetCapturedStdout();
        EXPECT_FALSE(port.IsReady());
        // The whole of stderr is compared: unlike a refused lock, these failures print no Lock
        // line before this one.
        EXPECT_EQ(err, "LinuxSerial::OpenUart() fail\n");
        EXPECT_NE(out.find(std::string("Access Option: ") + row.dumpAccess + "\n"), std::string::npos) << out;
        uint8_t byte = 0;
        EXPECT_EQ(port.Read(&byte, 1), 0u);
        EXPECT_EQ(port.ReadDescriptor(), -1);
        port.Write(&byte, 1);  // ignored
    }
    // The write-only row used the real pty, so silence on the master shows that its Write was
    // dropped.
    EXPECT_EQ(ReadMaster(200), "");
}

TEST_F(PtyTest, BlockingReadWaitsAtMostVtime)
{
    UartConfig config = kCarrierUartConfig;
    config.accessOption = 1;  // blocking read descriptor, Read waits VTIME
    config.vtime = 1;
    LinuxSerial port(m_Path, config);
    ASSERT_TRUE(port.IsReady());
    uint8_t byte = 0;
    // VMIN is still 32 here. With VMIN above zero, a plain termios read waits for the first byte
    // without limit, so the port has to bound the wait itself. A VTIME of 1 is a tenth of a
    // second.
    EXPECT_EQ(port.Read(&byte, 1), 0u) << "gives up after VTIME with nothing waiting";
    write(m_Master, "\x42", 1);
    EXPECT_EQ(port.Read(&byte, 1), 1u);
    EXPECT_EQ(byte, 0x42);
}

TEST(LinuxSerialConfig, RecordToTermios)
{
    struct Row {
        const char* name;
        UartConfig config;
        tcflag_t cflagMask, cflag;
        tcflag_t iflag;
        tcflag_t lflag;
    };
    // Leaves out the baud bits, and also CREAD and CLOCAL, which every row must have and which are
    // checked separately.
    const tcflag_t kFrame = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    // The braces hold access option, baud code, word format, flow control, read mode, VTIME and
    // VMIN, in that order. So {7, 0x1002, 1, 2, 1, 1, 1} is 7E1 without flow control,
    // non-canonical. Both parity formats also turn on INPCK and ISTRIP; 7S1 sets no parity flag at
    // all.
    const Row rows[] = {
        {"carrier", kCarrierUartConfig, kFrame, CS8, IGNBRK, 0},
        {"7E1 non-canonical", {7, 0x1002, 1, 2, 1, 1, 1}, kFrame, CS7 | PARENB, INPCK | ISTRIP | IGNBRK, 0},
        {"7O1", {7, 0x1002, 2, 2, 1, 1, 1}, kFrame, CS7 | PARENB | PARODD, INPCK | ISTRIP | IGNBRK, 0},
        {"7S1", {7, 0x1002, 3, 2, 1, 1, 1}, kFrame, CS7, IGNBRK, 0},
        {"hardware flow control", {7, 0x1002, 0, 0, 1, 1, 1}, kFrame, CS8 | CRTSCTS, IGNBRK, 0},
        {"software flow control", {7, 0x1002, 0, 1, 1, 1, 1}, kFrame, CS8, IXON | IXOFF | IXANY | IGNBRK, 0},
        {"canonical", {7, 0x1002, 0, 2, 0, 1, 1}, kFrame, CS8, IGNBRK, ISIG | ICANON | ECHO | ECHONL | IEXTEN},
        {"values past the lists act as the last entry", {7, 0x1002, 9, 9, 9, 1, 32}, kFrame, CS8, IGNBRK, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureStdout();
        CaptureStderr();
        LinuxSerial port("/nonexistent/tty", row.config);  // SetConfig does not need the device
        // The text is not needed, but each capture must be ended before the next row starts one,
        // as gtest allows a single active capture per stream.
        GetCapturedStderr();
        GetCapturedStdout();
        const termios& t = port.Settings();
        EXPECT_EQ(t.c_cflag & row.cflagMask, row.cflag);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(t.c_iflag, row.iflag);
        EXPECT_EQ(t.c_lflag, row.lflag);
        // Output processing stays off in the canonical row too.
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], row.config.vmin);
        EXPECT_EQ(t.c_cc[VTIME], row.config.vtime);
        EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
        EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    }
}

TEST(LinuxSerialConfig, DumpNames)
{
    EXPECT_EQ(LinuxSerial::DescribeConfig(kCarrierUartConfig) + "\n", kCarrierDump);
    // The low bits do not mean the same in both halves: 1 is read and write, while 5 is read
    // alone. Options 1 and 3 share one text.
    const struct {
        uint32_t option;
        const char* name;
    } access[] = {{0, "Block Read"}, {1, "Block Read + Write"}, {2, "Block Write"}, {3, "Block Read + Write"},
                  {5, "Non-Block Read"}, {6, "Non-Block Write"}, {7, "Non-Block Read + Write"}};
    for (const auto& row : access) {
        UartConfig c = kCarrierUartConfig;
        c.accessOption = row.option;
        // The label in front and the newline behind make the match exact. Otherwise "Block Read"
        // would also be found in "Non-Block Read" and in "Block Read + Write".
        EXPECT_NE(LinuxSerial::DescribeConfig(c).find(std::string("Access Option: ") + row.name + "\n"),
                  std::string::npos)
            << row.option;
    }
    // VTIME comes before VMIN in the record, so the trailing 0, 255 must print as VTIME 0 and VMIN
    // 255. Matching several lines as one string also fixes their order.
    const std::string other = LinuxSerial::DescribeConfig({7, 0x1002, 1, 0, 0, 0, 255});
    EXPECT_NE(other.find("Word Format: 7E1\nFlow Control: Hardware Flow Control ON\nRead Mode: Canonical Mode\n"
                         "VTIME: 0\nVMIN: 255"),
              std::string::npos)
        << other;
    EXPECT_NE(LinuxSerial::DescribeConfig({7, 0, 2, 1, 1, 0, 0}).find("7O1\nFlow Control: Software Flow Control ON\n"
                                                                      "Read Mode: Non-Canonical Mode"),
              std::string::npos);
    EXPECT_NE(LinuxSerial::DescribeConfig({7, 0, 3, 2, 2, 0, 0}).find("7S1"), std::string::npos);
}

}  // namespace
