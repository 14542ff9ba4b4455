/*
 * Runs one IPv4 listening socket through its cycle: Start creates, binds and listens,
 * WaitForClient polls, and Accept turns a waiting client into a TCPStream with its socket options
 * set. Failed system calls in Start and accept4 go through Fail, which keeps step and error number
 * until Close clears the flag. SetAddress closes the socket, so Start must follow before clients
 * can be accepted again.
 */
#include "modbus/TCPListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/Console.h"

namespace {
struct SocketOption {
    int level;
    int name;
    const char* failure;
};
}  // namespace

TCPListener::TCPListener(const std::string& ip, int port) : m_Ip(ip), m_Port(port) { SetAddress(ip, port); }

TCPListener::~TCPListener() { Close(); }

// May be called repeatedly: the descriptor becomes -1, so a later call cannot close a number the
// system has since given to something else. It also clears the error, so read GetStatus or
// FailureText first.
void TCPListener::Close()
{
    if (m_Fd >= 0) ::close(m_Fd);
    m_Listening = false;
    m_Error = false;
    m_Fd = -1;
}

void TCPListener::SetAddress(const std::string& ip, int port)
{
    Close();
    m_Port = port;
    m_Ip = ip;
}

// Returns -1 so that Start can fail in one statement. Only the pointer to step is kept, so pass a
// string literal.
int TCPListener::Fail(const char* step, int errnum)
{
    m_Error = true;
    m_FailedStep = step;
    m_Errno = errnum;
    return -1;
}

std::string TCPListener::FailureText() const
{
    return m_Error ? std::string(m_FailedStep) + ": " + SystemErrorText(m_Errno) : std::string();
}

int TCPListener::Start()
{
    if (m_Listening) return 0;
    // Releases the descriptor that an earlier failed Start may have left in m_Fd.
    Close();

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("socket", errno);
    // Kept in m_Fd from here so the status line of a failure shows it and Close releases it.
    m_Fd = fd;
    int one = 1;
    // Lets the port be bound again while connections accepted earlier on it are still open or in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Fail("SO_REUSEADDR", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_Port));
    int bindResult = -1;
    int bindErrno = EADDRNOTAVAIL;  // an address that is not dotted decimal cannot be bound
    // The range is checked because the cast above wraps: 70000 would become port 4464.
    if (m_Port >= 0 && m_Port <= 65535 && ::inet_pton(AF_INET, m_Ip.c_str(), &address.sin_addr) == 1) {
        bindResult = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        bindErrno = errno;
    }
    if (bindResult != 0) return Fail("bind", bindErrno);
    if (::listen(fd, 3) != 0) return Fail("listen", errno);
    m_Listening = true;
    return fd;
}

TCPStream* TCPListener::Accept(TCPStream* stream)
{
    if (!m_Listening) return nullptr;
    // Clears an older failure, so that null with the flag clear tells the caller that only an
    // accepted socket was dropped.
    m_Error = false;

    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int fd;
    do {
        fd = ::accept4(m_Fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail("accept", errno);
        return nullptr;
    }

    // All options are skipped unless the three keep-alive values are positive. With the defaults a
    // silent peer is probed after 1 s and given up after about 3 s (1 + 2 x 1), in line with the
    // 3000 ms user time-out.
    if (m_KeepIdleS >= 1 && m_KeepCount >= 1 && m_KeepIntervalS > 0) {
        const int one = 1;
        const int bufferSize = 1024;
        const struct {
            SocketOption option;
            const int* value;
        } options[] = {
            {{IPPROTO_TCP, TCP_NODELAY, "Failed to set TCP_NODELAY option"}, &one},
            {{SOL_SOCKET, SO_RCVBUF, "Failed to set SO_RCVBUF option"}, &bufferSize},
            {{SOL_SOCKET, SO_SNDBUF, "Failed to set SO_SNDBUF option"}, &bufferSize},
            {{SOL_SOCKET, SO_KEEPALIVE, "Failed to set SO_KEEPALIVE option"}, &one},
            {{IPPROTO_TCP, TCP_KEEPIDLE, "Failed to set TCP_KEEPIDLE option"}, &m_KeepIdleS},
            {{IPPROTO_TCP, TCP_KEEPCNT, "Failed to set TCP_KEEPCNT option"}, &m_KeepCount},
            {{IPPROTO_TCP, TCP_KEEPINTVL, "Failed to set TCP_KEEPINTVL option"}, &m_KeepIntervalS},
            {{IPPROTO_TCP, TCP_USER_TIMEOUT, "Failed to set TCP_USER_TIMEOUT option"}, &m_UserTimeoutMs},
        };
        for (const auto& o : options) {
            // Fail is not called here: the listening socket still works, only this connection is
            // given up.
            if (::setsockopt(fd, o.option.level, o.option.name, o.value, sizeof(int)) != 0) {
                PlainErr(o.option.failure);
                ::close(fd);
                return nullptr;
            }
        }
    }

    if (stream == nullptr) stream = new TCPStream();
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    stream->Init(fd, text, ntohs(peer.sin_port));
    return stream;
}

bool TCPListener::WaitForClient(std::chrono::milliseconds timeout)
{
    if (!m_Listening) return false;
    pollfd readable{m_Fd, POLLIN, 0};
    // An interrupted or failed poll returns -1 and counts as no client. A negative timeout would
    // block without limit.
    return ::poll(&readable, 1, static_cast<int>(timeout.count())) > 0;
}

std::string TCPListener::GetStatus() const
{
    return "[IP, Port, FD, Listening, Error] " + m_Ip + ", " + std::to_string(m_Port) + ", " + std::to_string(m_Fd) +
           ", " + (m_Listening ? "1" : "0") + ", " + (m_Error ? "1" : "0");
}
