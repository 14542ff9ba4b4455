#pragma once
// Byte-stream interfaces of one connection and the socket behind them.
// The Modbus request cycle sees only IIOStream / ITCPStream, so tests can
// plug in a memory-backed stream.

#include <chrono>
#include <cstddef>
#include <string>

class IIOStream {
public:
    // Results follow recv/send: bytes moved, 0 for an orderly close, -1 on failure.
    virtual int Receive(void* buffer, std::size_t length, int flags) = 0;
    virtual int Send(const void* buffer, std::size_t length, int flags) = 0;
    virtual void Close() = 0;
    // Discards input that has already arrived, without waiting.
    virtual void Flush() = 0;
    // From now on a Receive that gets nothing within timeout fails with
    // EAGAIN; 0 = it waits for ever. A stream that cannot time out ignores it.
    virtual void SetReceiveTimeout(std::chrono::milliseconds) {}
    virtual bool IsInitialized() const = 0;
    virtual std::string GetStatus() const = 0;
    virtual ~IIOStream() = default;
};

class ITCPStream : public IIOStream {
public:
    virtual std::string GetIP() const = 0;
    virtual int GetPort() const = 0;
    virtual void Init(int fd, const std::string& ip, int port) = 0;
};

// A connected IPv4 socket. Owned by one connection thread; deleting it closes it.
class TCPStream : public ITCPStream {
public:
    TCPStream() = default;
    TCPStream(const TCPStream&) = delete;
    TCPStream& operator=(const TCPStream&) = delete;
    ~TCPStream() override;

    int Receive(void* buffer, std::size_t length, int flags) override;
    // Never raises SIGPIPE: a peer that has gone yields a negative result.
    int Send(const void* buffer, std::size_t length, int flags) override;
    void Close() override;
    void Flush() override;
    void SetReceiveTimeout(std::chrono::milliseconds timeout) override;
    bool IsInitialized() const override { return m_Initialized; }
    std::string GetStatus() const override;

    std::string GetIP() const override { return m_Ip; }
    int GetPort() const override { return m_Port; }
    // Takes over fd (closing whatever was held before); fd < 0 or port < 1
    // leaves the stream closed.
    void Init(int fd, const std::string& ip, int port) override;
    // The connected descriptor, -1 when closed (for select/poll and socket options).
    int GetFd() const { return m_Fd; }

    static constexpr std::size_t kFlushChunk = 300;

private:
    std::string m_Ip = "0.0.0.0";
    int m_Port = -1;
    int m_Fd = -1;
    bool m_Initialized = false;
};
