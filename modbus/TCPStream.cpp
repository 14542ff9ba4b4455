/*
 * Owns one connected socket from Init until Close or destruction, with m_Initialized guarding each
 * receive, send and time-out change.
 */
#include "modbus/TCPStream.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

TCPStream::~TCPStream() { Close(); }

int TCPStream::Receive(void* buffer, std::size_t length, int flags)
{
    if (!m_Initialized) return -1;
    // 0 means the peer closed its side; -1 is an error, or no data in time.
    return static_cast<int>(::recv(m_Fd, buffer, length, flags));
}

int TCPStream::Send(const void* buffer, std::size_t length, int flags)
{
    if (!m_Initialized) return -1;
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and by default end
    // the process.
    return static_cast<int>(::send(m_Fd, buffer, length, flags | MSG_NOSIGNAL));
}

void TCPStream::Close()
{
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
    m_Port = -1;
    m_Ip = "0.0.0.0";
    m_Initialized = false;
}

void TCPStream::Flush()
{
    char scratch[kFlushChunk];
    // A full chunk may mean more is waiting; a short read, 0 or -1 ends the loop without blocking.
    while (Receive(scratch, sizeof scratch, MSG_DONTWAIT) == static_cast<int>(sizeof scratch)) {
    }
}

void TCPStream::SetReceiveTimeout(std::chrono::milliseconds timeout)
{
    if (!m_Initialized) return;
    // 1500 ms becomes 1 s and 500000 us; zero means wait without limit.
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    // A failure leaves the time-out as it was: Receive goes on waiting.
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string TCPStream::GetStatus() const
{
    return " Stream Status [IP, Port, FD, Initialized] " + GetIP() + ", " + std::to_string(GetPort()) + ", " +
           std::to_string(m_Fd) + ", " + (IsInitialized() ? "1" : "0");
}

void TCPStream::Init(int fd, const std::string& ip, int port)
{
    Close();
    if (fd < 0 || port < 1) return;
    m_Ip = ip;
    m_Port = port;
    m_Fd = fd;
    m_Initialized = true;
}
