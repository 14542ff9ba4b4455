// Listener and stream on real loopback sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "modbus/TCPListener.h"
#include "tests/modbus/LoopbackSocket.h"

namespace {

int IntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

// Waits (bounded) until fd has at least n bytes queued for reading.
bool WaitPending(int fd, int n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int pending = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ioctl(fd, FIONREAD, &pending);
        if (pending >= n) return true;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
    }
    return false;
}

// A listening socket on an ephemeral loopback port with one accepted connection.
struct Connected {
    TCPListener listener{"127.0.0.1", 0};
    int client = -1;
    std::unique_ptr<TCPStream> stream;

    Connected()
    {
        const int fd = listener.Start();
        client = ConnectTo(BoundPort(fd));
        stream.reset(listener.Accept(nullptr));
    }
    ~Connected()
    {
        if (client >= 0) close(client);
    }
};

}  // namespace

TEST(TCPListener, StartBindFailureAndStatus)
{
    TCPListener listener("127.0.0.1", 0);
    EXPECT_EQ(listener.Accept(nullptr), nullptr);  // not listening: at once
    const int fd = listener.Start();
    ASSERT_GT(fd, 0);
    EXPECT_TRUE(listener.IsListening());
    EXPECT_EQ(listener.Start(), 0);
    EXPECT_EQ(listener.GetStatus(), "[IP, Port, FD, Listening, Error] 127.0.0.1, 0, " + std::to_string(fd) + ", 1, 0");
    listener.Close();
    EXPECT_FALSE(listener.IsListening());

    // 192.0.2.1 is a documentation address, never local: bind fails without any traffic.
    TCPListener foreign("192.0.2.1", 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(foreign.Start(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(foreign.HasError());
    EXPECT_FALSE(foreign.IsListening());
    EXPECT_EQ(err, "");  // the caller reports it, naming the interface
    EXPECT_EQ(foreign.FailureText(), "bind: Cannot assign requested address");
    EXPECT_EQ(foreign.GetStatus().rfind("[IP, Port, FD, Listening, Error] 192.0.2.1, 0, ", 0), 0u);
    EXPECT_EQ(foreign.GetStatus().substr(foreign.GetStatus().size() - 6), ", 0, 1");
    EXPECT_EQ(foreign.Accept(nullptr), nullptr);
}

TEST(TCPListener, AcceptedStreamCarriesPeerAndOptions)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    const int fd = c.stream->GetFd();
    EXPECT_EQ(c.stream->GetIP(), "127.0.0.1");
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(c.client, reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(c.stream->GetPort(), ntohs(local.sin_port));
    EXPECT_EQ(c.stream->GetStatus(), " Stream Status [IP, Port, FD, Initialized] 127.0.0.1, " +
                                         std::to_string(ntohs(local.sin_port)) + ", " + std::to_string(fd) + ", 1");
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 3000);
    EXPECT_LE(IntOption(fd, SOL_SOCKET, SO_RCVBUF), 4096);  // the kernel doubles the 1024 asked for, with a floor
}

TEST(TCPStream, FlushDiscardsWhatHasArrivedOnly)
{
    for (int pending : {700, 600, 1}) {
        SCOPED_TRACE(pending);
        Connected c;
        ASSERT_NE(c.stream, nullptr);
        const std::string bytes(static_cast<std::size_t>(pending), 'x');
        ASSERT_EQ(send(c.client, bytes.data(), bytes.size(), 0), pending);
        ASSERT_TRUE(WaitPending(c.stream->GetFd(), pending));
        c.stream->Flush();
        int left = -1;
        ioctl(c.stream->GetFd(), FIONREAD, &left);
        EXPECT_EQ(left, 0);
        ASSERT_EQ(send(c.client, "y", 1, 0), 1);
        char in = 0;
        EXPECT_EQ(c.stream->Receive(&in, 1, 0), 1);
        EXPECT_EQ(in, 'y');
    }
}

TEST(TCPStream, SendToAGonePeerFailsWithoutSignal)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    close(c.client);
    c.client = -1;
    int result = 1;
    // The first send may still be accepted; the reset it provokes fails a later one.
    for (int i = 0; i < 50 && result > 0; ++i) {
        result = c.stream->Send("abc", 3, 0);
        if (result > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(result, 0);
}

TEST(TCPStream, InitAndCloseStates)
{
    TCPStream stream;
    char byte;
    stream.Init(5, "10.0.0.3", 0);  // port 0: stays closed and does not take the descriptor
    EXPECT_FALSE(stream.IsInitialized());
    EXPECT_EQ(stream.GetStatus(), " Stream Status [IP, Port, FD, Initialized] 0.0.0.0, -1, -1, 0");
    EXPECT_EQ(stream.Receive(&byte, 1, 0), -1);
    EXPECT_EQ(stream.Send(&byte, 1, 0), -1);

    Connected c;
    ASSERT_NE(c.stream, nullptr);
    c.stream->Close();
    EXPECT_EQ(c.stream->Receive(&byte, 1, 0), -1);
    EXPECT_EQ(c.stream->GetStatus(), " Stream Status [IP, Port, FD, Initialized] 0.0.0.0, -1, -1, 0");
}
