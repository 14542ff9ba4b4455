/*
 * Opens a serial device as a locked, configured byte port with separate descriptors for reading
 * and writing. SetConfig only works out the open flags and the termios settings; Reopen puts them
 * into effect by closing, opening through OpenUart and applying the settings in DownloadConfig.
 * The constructor does both in that order, so a later SetConfig needs a Reopen to reach the line.
 * m_Ready becomes true only at the end of DownloadConfig, and until then Read returns 0 and Write
 * does nothing.
 */
#include "boardlink/LinuxSerial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "util/Console.h"

namespace {

struct AccessOption {
    const char* name;
    int readFlags;   // -1 = no read descriptor
    int writeFlags;  // -1 = no write descriptor
};

// O_CLOEXEC on top of the flags of each option: a shell command run by the
// daemon must not inherit the tty, nor with it the device lock.
constexpr int kRead = O_RDONLY | O_NOCTTY | O_CLOEXEC;
constexpr int kWrite = O_WRONLY | O_NOCTTY | O_SYNC | O_CLOEXEC;

AccessOption LookUpAccess(uint32_t option)
{
    switch (option) {
    case 0: return {"Block Read", kRead, -1};
    case 1: return {"Block Read + Write", kRead, -1};
    case 2: return {"Block Write", -1, kWrite};
    case 5: return {"Non-Block Read", kRead | O_NONBLOCK, -1};
    case 6: return {"Non-Block Write", -1, kWrite | O_NONBLOCK};
    case 7: return {"Non-Block Read + Write", kRead | O_NONBLOCK, kWrite | O_NONBLOCK};
    // Options 3 and 4 and any value above 7 end here with two blocking descriptors; Read relies on
    // that for option 4.
    default: return {"Block Read + Write", kRead, kWrite};
    }
}

const char* WordFormatName(uint32_t v)
{
    switch (v) {
    case 1: return "7E1";
    case 2: return "7O1";
    case 3: return "7S1";
    default: return "8N1";
    }
}

const char* FlowControlName(uint32_t v)
{
    switch (v) {
    case 0: return "Hardware Flow Control ON";
    case 1: return "Software Flow Control ON";
    default: return "Flow Control OFF";
    }
}

const char* ReadModeName(uint32_t v)
{
    switch (v) {
    case 0: return "Canonical Mode";
    case 1: return "Non-Canonical Mode";
    default: return "Raw Mode";
    }
}

}  // namespace

LinuxSerial::LinuxSerial(const std::string& devicePath, UartConfig config) : m_DevicePath(devicePath)
{
    SetConfig(config);
    Reopen();
}

LinuxSerial::~LinuxSerial()
{
    CloseDescriptors();
    m_Ready = false;
}

void LinuxSerial::SetConfig(UartConfig config)
{
    m_Config = config;
    termios t{};

    const AccessOption access = LookUpAccess(config.accessOption);
    m_ReadFlags = access.readFlags;
    m_WriteFlags = access.writeFlags;

    t.c_cflag &= ~CSIZE;
    switch (config.wordFormat) {
    case 1:  // 7E1
        t.c_cflag |= CS7 | PARENB;
        t.c_cflag &= ~(PARODD | CSTOPB);
        // INPCK turns on the parity check of received bytes and ISTRIP clears their eighth bit,
        // which carries no data in a 7-bit word.
        t.c_iflag = INPCK | ISTRIP;
        break;
    case 2:  // 7O1
        t.c_cflag |= CS7 | PARENB | PARODD;
        t.c_cflag &= ~CSTOPB;
        t.c_iflag = INPCK | ISTRIP;
        break;
    case 3:  // 7S1
        t.c_cflag |= CS7;
        t.c_cflag &= ~(PARENB | CSTOPB);
        break;
    default:  // 8N1
        t.c_cflag |= CS8;
        t.c_cflag &= ~(PARENB | CSTOPB);
        break;
    }

    switch (config.flowControl) {
    case 0: t.c_cflag |= CRTSCTS; break;
    case 1: t.c_iflag |= IXON | IXOFF | IXANY; break;
    default:
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        break;
    }

    constexpr tcflag_t kCanonicalBits = ISIG | ICANON | ECHO | ECHONL | IEXTEN;
    switch (config.readMode) {
    case 0: t.c_lflag |= kCanonicalBits; break;
    case 1: t.c_lflag &= ~kCanonicalBits; break;
    default:
        cfmakeraw(&t);
        t.c_lflag = 0;
        break;
    }

    // Both go in after cfmakeraw, which in glibc writes VMIN and VTIME itself. The IGNBRK set
    // below depends on the same order, since cfmakeraw clears that flag.
    t.c_cc[VMIN] = config.vmin;
    t.c_cc[VTIME] = config.vtime;

    t.c_cflag |= CLOCAL | CREAD;
    t.c_iflag |= IGNBRK;
    t.c_oflag &= ~OPOST;

    // baud goes through unconverted, so it must already be a speed_t value such as B115200.
    if (m_ReadFlags != -1) cfsetispeed(&t, static_cast<speed_t>(config.baud));
    if (m_WriteFlags != -1) cfsetospeed(&t, static_cast<speed_t>(config.baud));
    m_Settings = t;
}

int LinuxSerial::Reopen()
{
    CloseDescriptors();
    m_Ready = false;
    // A port that could not be opened is not configured either: there is no
    // descriptor whose settings could be applied.
    if (OpenUart() != 0) return -1;
    return DownloadConfig();
}

void LinuxSerial::CloseDescriptors()
{
    // Closing the read descriptor releases its lock.
    if (m_ReadFd >= 0) ::close(m_ReadFd);
    if (m_WriteFd >= 0) ::close(m_WriteFd);
    // The -1 makes a second call harmless: without it, a number the system has since given to
    // another file would be closed.
    m_ReadFd = -1;
    m_WriteFd = -1;
}

int LinuxSerial::OpenUart()
{
    if (m_ReadFlags != -1) {
        m_ReadFd = ::open(m_DevicePath.c_str(), m_ReadFlags);
        // LOCK_NB makes a port held elsewhere fail at once instead of blocking. flock belongs to
        // the open file description, so also locking the write descriptor would clash with the
        // lock just taken.
        if (m_ReadFd >= 0 && ::flock(m_ReadFd, LOCK_EX | LOCK_NB) != 0) {
            std::perror("LinuxSerial::Lock for UART read failed\n");
            ::close(m_ReadFd);
            m_ReadFd = -1;
        }
    }
    if (m_WriteFlags == -1) {
        if (m_ReadFd >= 0) return 0;
        ReportFailure("LinuxSerial::OpenUart() fail");
        return -1;
    }
    if (m_ReadFd < 0) {
        ReportFailure("LinuxSerial::OpenUart() fail");
        return -1;
    }
    m_WriteFd = ::open(m_DevicePath.c_str(), m_WriteFlags);
    if (m_WriteFd < 0) {
        // A port that can read but not write would look alive and never
        // answer; report it as the failure it is.
        CloseDescriptors();
        ReportFailure("LinuxSerial::OpenUart() fail");
        return -1;
    }
    return 0;
}

int LinuxSerial::DownloadConfig()
{
    // Termios settings belong to the tty, not to a descriptor, so setting them through one serves
    // both.
    const int fd = m_ReadFd >= 0 ? m_ReadFd : m_WriteFd;
    if (fd < 0) {
        ReportFailure("LinuxSerial::DownloadConfig() fail");
        return -1;
    }
    termios current{};
    if (::tcgetattr(fd, &current) != 0) {
        std::perror("UART_AM335X_LNX back up uart config before download config fail.");
        return -1;
    }
    // Only the first call saves, so m_Backup keeps the settings found before this object changed
    // them, however often Reopen runs.
    if (!m_BackupTaken) {
        m_Backup = current;
        m_BackupTaken = true;
    }
    // Drops bytes received or queued under the old settings, which the new ones could misread.
    if (::tcflush(fd, TCIOFLUSH) != 0) {
        std::perror("LinuxSerial flush uart io buffers before download config fail.");
        return -1;
    }
    if (::tcsetattr(fd, TCSANOW, &m_Settings) != 0) {
        ReportFailure("LinuxSerial::DownloadConfig() fail");
        return -1;
    }
    m_Ready = true;
    return 0;
}

std::size_t LinuxSerial::Read(uint8_t* data, std::size_t capacity)
{
    if (!m_Ready || m_ReadFd < 0 || data == nullptr || capacity == 0) return 0;
    // These two options open a blocking descriptor, so poll bounds the wait first. VTIME counts
    // tenths of a second: 5 gives 500 ms, 0 only looks whether bytes are there.
    if (m_Config.accessOption == 1 || m_Config.accessOption == 4) {
        pollfd p{m_ReadFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(m_Config.vtime) * 100) <= 0) return 0;
    }
    const ssize_t n = ::read(m_ReadFd, data, capacity);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void LinuxSerial::Write(const uint8_t* data, std::size_t length)
{
    if (m_WriteFd < 0 || !m_Ready || data == nullptr || length == 0) return;
    [[maybe_unused]] const ssize_t written = ::write(m_WriteFd, data, length);
}

// The name functions must fall back as SetConfig does: an unknown word format reads 8N1 here
// because it is set up as 8N1 there.
std::string LinuxSerial::DescribeConfig(const UartConfig& config)
{
    std::string text = "Uart config from LinuxSerial instance: \n";
    text += std::string("Access Option: ") + LookUpAccess(config.accessOption).name + "\n";
    text += std::string("Word Format: ") + WordFormatName(config.wordFormat) + "\n";
    text += std::string("Flow Control: ") + FlowControlName(config.flowControl) + "\n";
    text += std::string("Read Mode: ") + ReadModeName(config.readMode) + "\n";
    text += "VTIME: " + std::to_string(config.vtime) + "\n";
    text += "VMIN: " + std::to_string(config.vmin);
    return text;
}

void LinuxSerial::ReportFailure(const char* message)
{
    m_Ready = false;
    PlainErr(message);
    PlainOut(DescribeConfig(m_Config));
}
