// The daemon's side of the carrier link (LinuxSerial + CarrierCommInterface)
// against carrier-sim on a real pseudo-terminal.
//
// carrier-sim is started here with its own link path in a scratch folder,
// waited for with a bound and stopped by its PID.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boardlink/CarrierCommInterface.h"
#include "boardlink/LinuxSerial.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/StatusMessages.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;  // bound of every wait; normally met in milliseconds

// A started carrier-sim with pipes to its stdin and stdout.
class SimProcess {
public:
    // When a pipe or the fork fails, m_Pid stays at or becomes -1, which Start catches with its
    // check for a pid above 0.
    explicit SimProcess(const std::vector<std::string>& arguments)
    {
        // Everything the child needs is built before fork: only
        // async-signal-safe calls may run between fork and exec.
        std::vector<std::string> strings{AM_CARRIER_SIM};
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // The pointers lead into the elements of strings, so strings must not grow or change
        // between here and execv. The nullptr pushed last ends the list, as execv requires.
        for (std::string& a : strings) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        m_Pid = fork();
        if (m_Pid == 0) {
            // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive the exec
            // while the four original pipe ends, opened with O_CLOEXEC, close by themselves.
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit leaves without running exit handlers or flushing
            // stdio buffers, both of which the child has copied from the test process.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_In = in[1];
        m_Out = out[0];
        // With a blocking descriptor the read in WaitLine would hang whenever poll ran out without
        // data. Neither the pump nor the time bound would then get its turn.
        fcntl(m_Out, F_SETFL, fcntl(m_Out, F_GETFL) | O_NONBLOCK);
    }
    ~SimProcess()
    {
        // Skipped after a successful Stop, because the child is reaped by then and its pid may
        // already belong to another process.
        if (m_Pid > 0 && !m_Exited) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        if (m_In >= 0) close(m_In);
        if (m_Out >= 0) close(m_Out);
    }

    pid_t Pid() const { return m_Pid; }

    // Waits for a line starting with prefix, calling pump between reads;
    // returns the line, or "" after the bound.
    std::string WaitLine(const std::string& prefix, const std::function<void()>& pump = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            // Handles every complete line already buffered before looking at the clock or the
            // pipe. Lines that do not match are taken out too, so a later call cannot find them
            // and tests must wait for lines in the order they are printed. An unfinished line
            // stays in m_Buffer: after "nack 1\nind" only "nack 1" is examined.
            for (std::size_t eol; (eol = m_Buffer.find('\n')) != std::string::npos;) {
                std::string line = m_Buffer.substr(0, eol);
                m_Buffer.erase(0, eol + 1);
                m_Lines.push_back(line);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            if (std::chrono::steady_clock::now() > deadline) return "";
            pollfd p{m_Out, POLLIN, 0};
            // With a pump the poll is cut to 2 ms, since the simulator may be waiting for an
            // answer that only the pump produces.
            poll(&p, 1, pump ? 2 : 50);
            char buffer[4096];
            const ssize_t n = read(m_Out, buffer, sizeof buffer);
            if (n > 0) m_Buffer.append(buffer, static_cast<std::size_t>(n));
            if (pump) pump();
        }
    }
    void Command(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(write(m_In, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Every line read so far.
    const std::vector<std::string>& Lines() const { return m_Lines; }

    // SIGTERM, then the exit status (-1 if it did not end in time).
    int Stop()
    {
        // Needs a child that was really started, because kill takes a pid of -1 as a whole group
        // of processes.
        kill(m_Pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, so the loop ends as
        // soon as it is reaped. On a timeout m_Exited stays false and the destructor falls back to
        // SIGKILL.
        while (waitpid(m_Pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(5ms);
        }
        m_Exited = true;
        // A child ended by a signal also yields -1, so a result of 0 proves that carrier-sim
        // handled SIGTERM and left normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_Pid = -1;
    bool m_Exited = false;
    int m_In = -1, m_Out = -1;
    std::string m_Buffer;
    std::vector<std::string> m_Lines;
};

class CarrierSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/carrier-sim-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        m_Link = m_Dir + "/ttymxc3";
    }
    void TearDown() override
    {
        // The master works on a reference to the port, so it goes first. The simulator is killed
        // with SIGKILL if it still runs and then cannot tidy up its link, hence the unlink calls.
        // They come before rmdir, which removes only an empty directory.
        m_Master.reset();
        m_Port.reset();
        m_Sim.reset();
        unlink(m_Link.c_str());
        unlink((m_Dir + "/bus.sock").c_str());
        rmdir(m_Dir.c_str());
    }

    // Starts carrier-sim and opens its link the way the daemon does.
    void Start(std::vector<std::string> extra = {}, std::string busSocket = "/nonexistent/carrier-test.unix")
    {
        std::vector<std::string> arguments{"--link", m_Link, "--heartbeat-ms", "50"};
        // The extra arguments come after the defaults, so a test can repeat an option, as with
        // "--heartbeat-ms 0" to have no heartbeats.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        m_Sim = std::make_unique<SimProcess>(arguments);
        ASSERT_GT(m_Sim->Pid(), 0);
        // The link can be opened only once the simulator has reported it, so the port is created
        // after this line has arrived.
        const std::string ready = m_Sim->WaitLine("ready ");
        ASSERT_EQ(ready.rfind("ready link=" + m_Link + " pty=/dev/pts/", 0), 0u) << ready;
        m_Port = std::make_unique<LinuxSerial>(m_Link, kCarrierUartConfig);
        ASSERT_TRUE(m_Port->IsReady());
        CarrierCommOptions options;
        options.busSocketPath = std::move(busSocket);
        m_Master = std::make_unique<CarrierCommInterface>(*m_Port, m_Client, options);
    }

    // The serial link thread's receive pass, every 2 ms, until done() or the bound.
    bool PumpUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            m_Master->ServiceReceive();
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::function<void()> Pump()
    {
        // The closure uses the fixture through this and calls m_Master without a check, so it may
        // run only after Start has created the master.
        return [this] { m_Master->ServiceReceive(); };
    }

    std::string m_Dir, m_Link;
    std::unique_ptr<SimProcess> m_Sim;
    Kavenor::EventClient m_Client;
    std::unique_ptr<LinuxSerial> m_Port;
    std::unique_ptr<CarrierCommInterface> m_Master;
};

TEST_F(CarrierSimTest, HeartbeatsAndIndicatorsOverThePty)
{
    Start({"--hal-version", "8", "--comm-type", "1"});
    ASSERT_TRUE(PumpUntil([&] { return m_Master->CarrierHalVersion() == 8; }));
    EXPECT_TRUE(m_Master->CommsEstablished());
    EXPECT_EQ(m_Master->AliveTimer(), 5000u);
    // The acknowledgement is sent from within ServiceReceive, so this wait has to pump or the
    // simulator would get no answer.
    EXPECT_NE(m_Sim->WaitLine("heartbeat acked", Pump()), "") << "two Acks per heartbeat";

    // f0 robot connected, f3 power source ready, f5 service mode (bit 4).
    EXPECT_EQ(m_Master->SetStatusIndicators({true, false, false, true, false, true, false, false}),
              CarrierResult::kAcknowledged);
    // No pump is needed here, as the command has already waited for its own acknowledgement. The
    // value is bits 0, 3 and 4: 1 + 8 + 16 = 25 = 0x19. The next call sets f4 and f7, which land
    // on bits 5 and 7: 0x20 + 0x80 = 0xa0.
    EXPECT_EQ(m_Sim->WaitLine("indicators "), "indicators 0x19");
    EXPECT_EQ(m_Master->SetStatusIndicators({false, false, false, false, true, false, false, true}),
              CarrierResult::kAcknowledged);
    EXPECT_EQ(m_Sim->WaitLine("indicators "), "indicators 0xa0");
    EXPECT_EQ(m_Sim->Stop(), 0);
}

TEST_F(CarrierSimTest, CorruptedFramesAreNackedAndTheLinkStaysUp)
{
    Start();
    ASSERT_TRUE(PumpUntil([&] { return m_Master->CarrierHalVersion() == 8; }));

    m_Sim->Command("bad-header-crc");
    EXPECT_EQ(m_Sim->WaitLine("nack ", Pump()), "nack 1");
    m_Sim->Command("bad-payload-crc");
    EXPECT_EQ(m_Sim->WaitLine("nack ", Pump()), "nack 2");
    m_Sim->Command("garbage 200");
    // The version changes from 8 to 7 so that the wait can only be met by a heartbeat decoded
    // after the garbage. Waiting for 8 again would succeed at once on the old value.
    m_Sim->Command("hal-version 7");
    ASSERT_TRUE(PumpUntil([&] { return m_Master->CarrierHalVersion() == 7; })) << "heartbeats after garbage";
    EXPECT_EQ(m_Master->SetStatusIndicators({true}), CarrierResult::kAcknowledged);
    EXPECT_EQ(m_Sim->WaitLine("indicators "), "indicators 0x01");
}

TEST_F(CarrierSimTest, CommsTestAndPartNumberAreAnswered)
{
    Start({"--heartbeat-ms", "0"});
    m_Sim->Command("commstest hello carrier");
    EXPECT_EQ(m_Sim->WaitLine("commstest-reply", Pump()), "commstest-reply hello carrier");
    m_Sim->Command("partnumber");
    EXPECT_EQ(m_Sim->WaitLine("partnumber-reply", Pump()), "partnumber-reply 604817Q");
    EXPECT_TRUE(m_Master->PacketReceived());
    EXPECT_EQ(m_Master->CarrierHalVersion(), 0) << "no heartbeat was sent";
}

TEST_F(CarrierSimTest, PowerFailSignalReachesTheBus)
{
    const std::string socketPath = m_Dir + "/bus.sock";
    Kavenor::BusBroker broker;
    ASSERT_EQ(broker.Start(socketPath), 0);
    Kavenor::EventClient subscriber;
    ASSERT_EQ(subscriber.Connect(socketPath), 0);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> descriptions;
    ASSERT_EQ(subscriber.Subscribe(
                  "power_down_status",
                  [&](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
                      auto* status = dynamic_cast<Kavenor::PowerDownStatus*>(message);
                      // The callback runs outside the test's own thread, so descriptions is
                      // guarded by the mutex that the wait below also takes.
                      std::lock_guard<std::mutex> lock(mutex);
                      if (status && status->m_PowerDown) descriptions.push_back(status->m_Description);
                      arrived.notify_all();
                  },
                  Kavenor::PowerDownStatus()),
              0);

    Start({}, socketPath);
    ASSERT_TRUE(PumpUntil([&] { return m_Master->CommsEstablished(); }));
    ASSERT_EQ(kill(m_Sim->Pid(), SIGUSR1), 0);
    EXPECT_NE(m_Sim->WaitLine("powerfail acked", Pump()), "");
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, kWait, [&] { return !descriptions.empty(); }));
    EXPECT_EQ(descriptions.front(), "Carrier indicated a power fail");
    // The callback takes the same mutex, so it is released first to let a running callback finish.
    // The explicit Disconnect matters because subscriber is declared before the mutex and the
    // vector and would otherwise outlive them.
    lock.unlock();
    subscriber.Disconnect();
    EXPECT_EQ(m_Sim->Stop(), 0);
}

TEST_F(CarrierSimTest, PowerFailAfterADelayAndSilence)
{
    Start({"--power-fail-after-ms", "300", "--silence-after-ms", "600"});
    // The two waits follow the order of the events, 300 ms and then 600 ms. Waiting for the
    // silence first would consume the power-fail line.
    EXPECT_NE(m_Sim->WaitLine("powerfail acked", Pump()), "");
    // Once silent, the simulator answers nothing: the indicator command
    // times out on both attempts.
    EXPECT_NE(m_Sim->WaitLine("silence on", Pump()), "");
    EXPECT_EQ(m_Master->SetStatusIndicators({}), CarrierResult::kTimedOut);
    EXPECT_EQ(m_Sim->Stop(), 0);
}

}  // namespace
