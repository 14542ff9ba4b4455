// Two connection threads of the real server hammer the same blocks while the
// automation side reads them: every snapshot must be whole.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "containers/AutomationData.h"
#include "containers/RobotLink.h"
#include "modbus/ModbusServer.h"
#include "tests/modbus/ModbusTestUtil.h"

namespace AD = AutomationData;

namespace {

bool SendAll(int fd, const Bytes& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool ReceiveAll(int fd, Bytes& out, std::size_t n)
{
    out.assign(n, 0);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One robot: writes whole blocks with one value per round and checks that
// every read it makes is whole. Returns the number of torn reads, or -1 if
// the conversation broke.
int Hammer(int fd, uint16_t seed, int rounds)
{
    int torn = 0;
    Bytes reply;
    for (int round = 0; round < rounds; ++round) {
        const auto value = static_cast<uint16_t>(seed + round);
        Bytes data{44};
        for (int i = 0; i < 22; ++i) PutWord(data, value);
        if (!SendAll(fd, Frame(1, 16, Concat(Words({500, 22}), data))) || !ReceiveAll(fd, reply, 12)) return -1;
        const bool on = (round % 2) == 0;
        if (!SendAll(fd, Frame(2, 15, Concat(Words({3000, 6}), {1, static_cast<uint8_t>(on ? 0x3F : 0)}))) ||
            !ReceiveAll(fd, reply, 12))
            return -1;

        if (!SendAll(fd, Frame(3, 3, Words({500, 22}))) || !ReceiveAll(fd, reply, 9 + 44)) return -1;
        for (int i = 1; i < 22; ++i)
            if (reply[9 + 2 * i] != reply[9] || reply[10 + 2 * i] != reply[10]) ++torn;
        if (!SendAll(fd, Frame(4, 1, Words({3000, 6}))) || !ReceiveAll(fd, reply, 10)) return -1;
        if (reply[9] != 0x3F && reply[9] != 0) ++torn;
    }
    return torn;
}

}  // namespace

TEST(ModbusServerThreads, ConcurrentClientsNeverSeeOrLeaveATornBlock)
{
    constexpr int kRounds = 300;
    int pairs[2][2];
    for (auto& pair : pairs) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        timeval timeout{10, 0};  // a stuck server fails the test instead of hanging it
        setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        auto* stream = new TCPStream();
        stream->Init(pair[1], "127.0.0.1", 1);
        ASSERT_EQ(StartConnectionThread(stream), 0);
    }
    EXPECT_EQ(RobotLink::Modbus.Connections(), 2u);

    std::atomic<bool> clientsDone{false};
    int tornByAutomation = 0;
    int snapshots = 0;
    std::thread automation([&] {
        // The automation core's consumer pattern: changed flag, whole-block copy under the lock, clear.
        while (!clientsDone) {
            std::array<bool, 6> flags{};
            if (const auto taken = AD::SequenceCommandValues.TakeIfChanged()) {
                const std::array<uint16_t, 22>& values = *taken;
                for (uint16_t v : values) tornByAutomation += v != values[0];
                ++snapshots;
            }
            AD::CPCommandFlags.Get(0, flags.size(), flags.data());
            for (bool f : flags) tornByAutomation += f != flags[0];
        }
    });

    int torn[2] = {0, 0};
    std::thread robotA([&] { torn[0] = Hammer(pairs[0][0], 0x1000, kRounds); });
    std::thread robotB([&] { torn[1] = Hammer(pairs[1][0], 0x8000, kRounds); });
    robotA.join();
    robotB.join();
    clientsDone = true;
    automation.join();

    EXPECT_EQ(torn[0], 0);
    EXPECT_EQ(torn[1], 0);
    EXPECT_EQ(tornByAutomation, 0);
    EXPECT_GT(snapshots, 0);

    close(pairs[0][0]);
    close(pairs[1][0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (RobotLink::Modbus.Connections() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(RobotLink::Modbus.Connections(), 0u);
}
