// What keeps the fieldbus servers up when the network is late or short of
// resources: the interface address watch, the accept failure table, the
// rate-limited line, and the listener's own part on real loopback sockets.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "modbus/TCPListener.h"
#include "tests/modbus/LoopbackSocket.h"
#include "util/Console.h"
#include "util/NetworkInterface.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Two different addresses, neither of them 0, because the watch treats 0 as having no address.
constexpr uint32_t kAddressA = 0x0AD50701;  // 10.213.7.1
constexpr uint32_t kAddressB = 0x0AD50703;  // 10.213.7.3

// One answer of the address query: an address, or the errno of a failure.
struct Answer {
    // Empty for a failed query, in which case errnum holds the reason; with an address, errnum is
    // 0.
    std::optional<uint32_t> address;
    int errnum = 0;
};
Answer Has(uint32_t address) { return {address, 0}; }
Answer Fails(int errnum) { return {std::nullopt, errnum}; }

// An address query that gives its answers in order and then repeats the last.
class ScriptedQuery {
public:
    // At least one answer is needed, since the query reads the front of the queue without checking
    // for an empty one.
    explicit ScriptedQuery(std::vector<Answer> answers) : m_Answers(answers.begin(), answers.end()) {}
    InterfaceAddressWatch::Query Query()
    {
        // The function refers back to this object, so the object must outlive the watch that holds
        // the function. The tests ensure it by declaring the script before the watch.
        return [this](const std::string& name, int& errnum) {
            // Recorded on every call, so the length of the list doubles as the number of queries
            // made.
            names.push_back(name);
            const Answer answer = m_Answers.front();
            // The last answer stays in the queue. A script of a single ENODEV therefore keeps
            // failing that way for as long as it is asked.
            if (m_Answers.size() > 1) m_Answers.pop_front();
            errnum = answer.errnum;
            return answer.address;
        };
    }
    std::vector<std::string> names;

private:
    std::deque<Answer> m_Answers;
};

// Lowers the descriptor limit to the lowest free descriptor, so the next
// one any call asks for fails with EMFILE; restores the limit when it ends.
class NoFreeDescriptor {
public:
    NoFreeDescriptor()
    {
        getrlimit(RLIMIT_NOFILE, &m_Saved);
        // dup returns the lowest free number, which is the one the next call would get. It is
        // closed again at once, as only its value is needed.
        const int lowestFree = dup(STDIN_FILENO);
        close(lowestFree);
        rlimit lowered = m_Saved;
        // The limit is one more than the highest number allowed. If the lowest free descriptor is
        // 7, a limit of 7 permits 0 to 6, all of them in use. Just the soft limit is changed, so
        // it can be raised again without special rights.
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        m_Lowered = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &m_Saved); }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

    // Lets a test stop when the limit could not be set; otherwise an accept that succeeds would
    // look like a fault of the listener.
    bool Lowered() const { return m_Lowered; }

private:
    rlimit m_Saved{};
    bool m_Lowered = false;
};

}  // namespace

// Failures fall into two groups. A missing address or interface means the address is gone and is
// reported as a loss if one was known; a shortage of descriptors or memory says nothing about the
// interface, so the known address stays and no change is reported.
TEST(InterfaceAddressWatch, ChangesFollowTheAnswersAndPassingFailuresKeepTheAddress)
{
    struct Step {
        const char* what;
        Answer answer;
        InterfaceAddressWatch::Change change;
        std::optional<uint32_t> address;
    };
    using C = InterfaceAddressWatch::Change;
    const Step steps[] = {
        {"no address yet", Fails(EADDRNOTAVAIL), C::None, std::nullopt},
        {"no interface yet", Fails(ENODEV), C::None, std::nullopt},
        {"address appears", Has(kAddressA), C::Appeared, kAddressA},
        {"same address", Has(kAddressA), C::None, kAddressA},
        {"out of descriptors: nothing known", Fails(EMFILE), C::None, kAddressA},
        {"out of memory: nothing known", Fails(ENOMEM), C::None, kAddressA},
        {"address changes", Has(kAddressB), C::Changed, kAddressB},
        {"address 0 is none", Has(0), C::Lost, std::nullopt},
        {"back again", Has(kAddressA), C::Appeared, kAddressA},
        {"interface removed", Fails(ENODEV), C::Lost, std::nullopt},
    };
    std::vector<Answer> answers;
    // The script is built from the same table that holds the expectations, so answer and step stay
    // paired as long as each check asks exactly once. The list of names at the end confirms that.
    for (const Step& step : steps) answers.push_back(step.answer);
    ScriptedQuery query(answers);
    InterfaceAddressWatch watch("eth0", query.Query());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(watch.Check(), step.change);
        EXPECT_EQ(watch.Address(), step.address);
    }
    // After a loss the current address is empty, but the one held before it can still be asked
    // for.
    EXPECT_EQ(watch.Previous(), kAddressA);
    EXPECT_EQ(query.names, std::vector<std::string>(std::size(steps), "eth0"));
}

TEST(InterfaceAddressWatch, WaitingSaysSoOnceAndAsksAgainEverySecond)
{
    // Three failures of different kinds come before the address. Each should cost one pause, and
    // the shortage of descriptors must not end the wait.
    ScriptedQuery query({Fails(EADDRNOTAVAIL), Fails(ENODEV), Fails(EMFILE), Has(kAddressA)});
    InterfaceAddressWatch watch("eth0", query.Query());
    std::vector<std::chrono::milliseconds> sleeps;
    CaptureStdout();
    // The first function says whether to go on and the second does the pausing. Recording the
    // pauses instead of sleeping keeps the test fast and lets it check their length.
    const std::optional<uint32_t> address = watch.WaitForAddress(
        "Mb listener", [] { return true; }, [&](std::chrono::milliseconds pause) { sleeps.push_back(pause); });
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(address, kAddressA);
    EXPECT_EQ(watch.Address(), kAddressA);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, 1000ms));
    // The wording follows the first failure. The later ENODEV neither adds a second line nor
    // brings in the remark about a missing interface.
    EXPECT_EQ(out, "Automation: Mb listener - waiting for an IPv4 address on eth0\n");
}

TEST(InterfaceAddressWatch, WaitingEndsWhenTheServerStopsAndNamesAMissingInterface)
{
    ScriptedQuery query({Fails(ENODEV)});
    InterfaceAddressWatch watch("eth9", query.Query());
    int passes = 0;
    CaptureStdout();
    // The condition holds on passes 1 to 3 and fails on the fourth. Three queries are expected,
    // which means the condition is asked before each query and the stop takes effect without
    // another one.
    const std::optional<uint32_t> address = watch.WaitForAddress(
        "EIP adapter", [&] { return ++passes < 4; }, [](std::chrono::milliseconds) {});
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(address, std::nullopt);
    EXPECT_EQ(query.names.size(), 3u);
    EXPECT_EQ(out, "Automation: EIP adapter - waiting for an IPv4 address on eth9 (no such interface)\n");

    // An address already known: no wait, no line, no sleep.
    ScriptedQuery present({Has(kAddressB)});
    InterfaceAddressWatch known("eth0", present.Query());
    CaptureStdout();
    EXPECT_EQ(known.WaitForAddress("Mb listener", [] { return true; },
                                   [](std::chrono::milliseconds) { ADD_FAILURE() << "slept"; }),
              kAddressB);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// The retry group covers shortages and errors of a single connection or of the network, after
// which the same socket can go on accepting. The other three errors concern the listening
// descriptor itself, where trying again on it would fail the same way.
TEST(AcceptFailure, OnlyABrokenListeningSocketIsMadeAnew)
{
    struct Case {
        int errnum;
        AcceptFailure action;
    };
    const Case cases[] = {
        {EMFILE, AcceptFailure::Retry},        {ENFILE, AcceptFailure::Retry},
        {ENOBUFS, AcceptFailure::Retry},       {ENOMEM, AcceptFailure::Retry},
        {ECONNABORTED, AcceptFailure::Retry},  {EINTR, AcceptFailure::Retry},
        {EPROTO, AcceptFailure::Retry},        {EAGAIN, AcceptFailure::Retry},
        {ENETDOWN, AcceptFailure::Retry},      {EHOSTUNREACH, AcceptFailure::Retry},
        {ENETUNREACH, AcceptFailure::Retry},   {EPERM, AcceptFailure::Retry},
        {EBADF, AcceptFailure::RecreateListener}, {ENOTSOCK, AcceptFailure::RecreateListener},
        {EINVAL, AcceptFailure::RecreateListener},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyAcceptFailure(c.errnum), c.action) << SystemErrorText(c.errnum);
}

TEST(TCPListener, WaitForClientTimesOutQuietlyAndSeesAPendingClient)
{
    // Port 0 lets the system choose a free port, so tests do not collide; the port is then read
    // back from the socket.
    TCPListener listener("127.0.0.1", 0);
    EXPECT_FALSE(listener.WaitForClient(1ms));  // not listening: at once
    const int fd = listener.Start();
    ASSERT_GT(fd, 0);
    EXPECT_FALSE(listener.WaitForClient(1ms));
    // Running out of time is a normal result and leaves no error behind.
    EXPECT_FALSE(listener.HasError());
    // The system completes the connection from the listen queue, so this returns before anything
    // has called Accept.
    const int client = ConnectTo(BoundPort(fd));
    ASSERT_GE(client, 0);
    // The five seconds are an upper bound for a slow machine; the wait ends as soon as the client
    // is seen.
    EXPECT_TRUE(listener.WaitForClient(5000ms));
    // Accept hands over a plain pointer, and the caller owns the stream.
    std::unique_ptr<TCPStream> stream(listener.Accept(nullptr));
    EXPECT_NE(stream, nullptr);
    close(client);
}

TEST(TCPListener, StartFailureIsKeptForTheCallerToReport)
{
    TCPListener holder("127.0.0.1", 0);
    const int held = holder.Start();
    ASSERT_GT(held, 0);
    // Asks for the port that the first listener is holding, which makes the bind fail.
    TCPListener second("127.0.0.1", BoundPort(held));
    CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(second.Start(), -1);
    // The listener prints nothing on either output. It keeps the failing call and its errno, so
    // the caller can decide whether and how often to report it.
    EXPECT_EQ(GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(second.HasError());
    EXPECT_EQ(second.LastErrno(), EADDRINUSE);
    EXPECT_EQ(second.FailureText(), "bind: " + SystemErrorText(EADDRINUSE));

    holder.Close();
    // Once the port is free the same object can be started again, and success clears the stored
    // error and its text.
    EXPECT_GT(second.Start(), 0);
    EXPECT_FALSE(second.HasError());
    EXPECT_EQ(second.FailureText(), "");
}

TEST(TCPListener, AcceptWithoutAFreeDescriptorFailsForThisClientOnly)
{
    TCPListener listener("127.0.0.1", 0);
    const int fd = listener.Start();
    ASSERT_GT(fd, 0);
    // The client's own socket needs a descriptor too, so it is opened before the limit is lowered.
    // Waiting until it is pending makes sure the accept fails for lack of a descriptor and not for
    // lack of a client.
    const int client = ConnectTo(BoundPort(fd));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(listener.WaitForClient(5000ms));
    // Capturing needs a descriptor: it starts before the limit and is read after it.
    testing::internal::CaptureStderr();
    {
        // The limit lasts for this block. It has to end before the captured output is read and
        // before the second accept.
        NoFreeDescriptor limit;
        ASSERT_TRUE(limit.Lowered());
        EXPECT_EQ(listener.Accept(nullptr), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(listener.HasError());
    EXPECT_EQ(listener.LastErrno(), EMFILE);
    EXPECT_EQ(ClassifyAcceptFailure(listener.LastErrno()), AcceptFailure::Retry);
    // The failure concerns one attempt, so the socket stays open. Recreating it here would drop
    // the clients waiting in its queue.
    EXPECT_TRUE(listener.IsListening());
    // With a descriptor free again the client still waiting is accepted.
    ASSERT_TRUE(listener.WaitForClient(5000ms));
    std::unique_ptr<TCPStream> stream(listener.Accept(nullptr));
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(listener.HasError());
    // A byte sent on the accepted stream has to reach the client opened above, which proves that
    // this is the connection that was waiting. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a signal that ends the process.
    EXPECT_EQ(stream->Send("x", 1, MSG_NOSIGNAL), 1);
    pollfd readable{client, POLLIN, 0};
    // Waiting here with a time limit and then receiving without blocking keeps a lost byte from
    // hanging the test.
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
    char byte = 0;
    EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), 1);
    close(client);
}

TEST(TCPListener, ASocketThatStoppedListeningFailsAsABrokenListener)
{
    TCPListener listener("127.0.0.1", 0);
    const int fd = listener.Start();
    ASSERT_GT(fd, 0);
    // Shutting a listening socket down ends its listening: accept then fails with EINVAL.
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    // The wait returns true although no client exists, because a socket that was shut down also
    // wakes the poll. True therefore means that Accept should be called, and the broken state
    // comes to light there.
    ASSERT_TRUE(listener.WaitForClient(5000ms));
    EXPECT_EQ(listener.Accept(nullptr), nullptr);
    EXPECT_EQ(listener.LastErrno(), EINVAL);
    // EINVAL leads to a new listener, unlike the descriptor shortage in the test before, where the
    // same socket is kept.
    EXPECT_EQ(ClassifyAcceptFailure(listener.LastErrno()), AcceptFailure::RecreateListener);
}
