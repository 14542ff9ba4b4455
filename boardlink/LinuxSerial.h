#pragma once
// The UART behind the carrier-board link.
//
// IBufferedSerial is the byte-level port the packet framer works on; tests
// plug in memory-backed ones. Reads take whatever is waiting in one call;
// the read descriptor lets the owner sleep until bytes arrive. LinuxSerial implements it on a tty device
// through termios, with an exclusive advisory lock (flock) on the read
// descriptor so that a second process cannot share the line.
//
// The carrier link's configuration is kCarrierUartConfig: non-blocking read
// and write, 115200 baud, 8N1, no flow control, raw mode, VTIME 1, VMIN 32.
// A port that fails to open or configure reports it once (stderr and a
// configuration dump on stdout) and stays not ready: it then reads nothing
// and writes nothing. No exception leaves the class.
//
// The port has no lock of its own: the carrier protocol master serialises
// reads (its receive lock) and writes (its transmit lock).

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

class IBufferedSerial {
public:
    // Up to capacity waiting bytes into data; the number read, 0 when none.
    virtual std::size_t Read(uint8_t* data, std::size_t capacity) = 0;
    // Writes the bytes; failures are not reported.
    virtual void Write(const uint8_t* data, std::size_t length) = 0;
    // Descriptor that polls readable when bytes are waiting; -1 = none (the
    // owner then waits by the clock).
    virtual int ReadDescriptor() const { return -1; }
    virtual ~IBufferedSerial() = default;
};

struct UartConfig {
    // Which descriptors are opened, and how:
    //   0 "Block Read", 1 "Block Read + Write": blocking read descriptor only
    //     (1 and 4 wait up to VTIME in Read);
    //   2 "Block Write", 6 "Non-Block Write": write descriptor only (refused
    //     by the open, which needs a read descriptor);
    //   5 "Non-Block Read": non-blocking read descriptor only;
    //   7 "Non-Block Read + Write": both, non-blocking (the carrier link);
    //   any other: both, blocking.
    uint32_t accessOption = 0;
    uint32_t baud = 0;          // termios speed code (B115200 = 0x1002)
    uint32_t wordFormat = 0;    // 0 8N1, 1 7E1, 2 7O1, 3 7S1; others 8N1
    uint32_t flowControl = 0;   // 0 hardware, 1 software, 2 off; others off
    uint32_t readMode = 0;      // 0 canonical, 1 non-canonical, 2 raw; others raw
    uint8_t vtime = 0;          // tenths of a second
    uint8_t vmin = 0;
};

inline constexpr UartConfig kCarrierUartConfig{7, 0x1002, 0, 2, 2, 1, 32};

class LinuxSerial : public IBufferedSerial {
public:
    // Stores the path, builds the settings and opens the port (Reopen).
    LinuxSerial(const std::string& devicePath, UartConfig config);
    ~LinuxSerial() override;
    LinuxSerial(const LinuxSerial&) = delete;
    LinuxSerial& operator=(const LinuxSerial&) = delete;

    // Builds the termios settings from the record; does not touch the device.
    void SetConfig(UartConfig config);
    // Closes both descriptors (releasing the lock), opens and configures the
    // port again. 0 on success, -1 otherwise.
    int Reopen();

    std::size_t Read(uint8_t* data, std::size_t capacity) override;
    void Write(const uint8_t* data, std::size_t length) override;
    // The read descriptor while the port is ready, else -1.
    int ReadDescriptor() const override { return m_Ready ? m_ReadFd : -1; }

    bool IsReady() const { return m_Ready; }
    const termios& Settings() const { return m_Settings; }
    const UartConfig& Config() const { return m_Config; }
    const std::string& DevicePath() const { return m_DevicePath; }

    // The configuration dump of the failure report, one line each.
    static std::string DescribeConfig(const UartConfig& config);

private:
    int OpenUart();
    int DownloadConfig();
    void CloseDescriptors();
    void ReportFailure(const char* message);

    std::string m_DevicePath;
    int m_ReadFd = -1;
    int m_WriteFd = -1;
    int m_ReadFlags = -1;   // open flags of the read descriptor, -1 = none
    int m_WriteFlags = -1;  // open flags of the write descriptor, -1 = none
    termios m_Settings{};
    termios m_Backup{};     // the port's settings before our first configuration
    bool m_BackupTaken = false;
    UartConfig m_Config{};
    bool m_Ready = false;
};
