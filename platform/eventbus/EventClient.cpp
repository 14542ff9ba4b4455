/*
 * Keeps one client connection to the broker alive and carries messages both ways over it. Callers'
 * threads write frames themselves under m_SendMutex, while a single receive thread reads, runs the
 * callbacks and, after a loss, dials again and repeats the subscriptions. Subscribe and Request
 * register a Waiter under a fresh id, send, and sleep until the receive thread completes it with
 * an ack or a reply, or fails it on a loss. Made from a callback, calls that would have to wait
 * for that thread are refused or do not wait. While it runs, only the receive thread closes the
 * socket; others shut it down to wake it.
 */
#include "platform/eventbus/EventClient.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/eventbus/BusProtocol.h"
#include "platform/eventbus/JsonText.h"
#include "util/Console.h"
#include "util/Log.h"
#include "util/SystemHelpers.h"

namespace Kavenor {

namespace {

using Clock = std::chrono::steady_clock;

// The socket is read in large pieces, and up to kReadBatch bytes before the
// next poll, so the client keeps up with a peer that floods a channel.
constexpr std::size_t kReadBuffer = 256 * 1024;
// 1 MiB; after that Serve goes back to poll, so a steady flood cannot hold off the deadlines and
// reports checked there.
constexpr std::size_t kReadBatch = 4 * kReadBuffer;

// Never negative, because poll takes a negative timeout as no limit. Parts of a millisecond are
// cut off: 0.9 ms left gives 0.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connected non-blocking socket to path, or a negative errno. Non-blocking
// from the start: a broker with a full backlog gives EAGAIN instead of a hang.
int Dial(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) return -EINVAL;
    if (path.size() >= sizeof address.sun_path) return -ENAMETOOLONG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // The caller owns the returned descriptor; on failure it is closed here, with errno saved
    // first because close may change it.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

std::string SubscribeFrame(const std::string& channel, const uint64_t* id)
{
    cJSON* envelope = cJSON_CreateObject();
    cJSON_AddStringToObject(envelope, "op", "sub");
    cJSON_AddStringToObject(envelope, "channel", channel.c_str());
    if (id) cJSON_AddNumberToObject(envelope, "id", static_cast<double>(*id));
    std::string frame = EncodeFrame(envelope, kMaxFrameSize);
    cJSON_Delete(envelope);
    return frame;
}

std::string Counted(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Seconds(Clock::duration duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

}  // namespace

// Must not run on the receive thread: Disconnect does not join there, and destroying a std::thread
// that is still joinable terminates the process.
EventClient::~EventClient() { Disconnect(); }

void EventClient::Report(const std::string& text) const
{
    PlainErr("Kavenor::EventClient: " + text);
    LogError("Kavenor::EventClient: {}", text);
}

std::string EventClient::ChannelList()
{
    std::string channels;
    std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
    for (const auto& entry : m_Subscriptions) channels += (channels.empty() ? "" : ", ") + entry.first;
    return channels;
}

int EventClient::Connect(const std::string& socketPath)
{
    // Joining an old receive thread from that thread itself could never finish.
    if (OnReceiveThread()) return -EDEADLK;
    std::lock_guard<std::mutex> life(m_LifecycleMutex);
    if (m_Connected) return -EISCONN;
    // Not connected but still running means that the receive thread is reconnecting on its own.
    if (m_Running && !m_StopRequested) return -EALREADY;
    StopReceiveThread();  // one that ended after a Disconnect from a callback

    const int fd = Dial(socketPath);
    if (fd < 0) return fd;
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        m_Fd = fd;
        m_LostReason.clear();
    }
    m_Path = socketPath;
    m_WakeFd = wakeFd;
    // The flags are set before the thread starts; set afterwards, they could overwrite what it
    // stored on an early loss.
    m_StopRequested = false;
    m_Connected = true;
    m_Running = true;
    m_Thread = std::thread(&EventClient::Run, this, fd);
    NameThread(m_Thread.native_handle(), "bus-client");
    return 0;
}

// Called with m_LifecycleMutex held. The wake descriptor is closed after the join, as the thread
// polls it, and the stop flag is cleared so that Connect can start a new thread.
void EventClient::StopReceiveThread()
{
    if (!m_Thread.joinable()) return;
    m_StopRequested = true;
    const uint64_t one = 1;
    if (write(m_WakeFd, &one, sizeof one) < 0) {
        // The counter cannot overflow from a single write; nothing to do.
    }
    m_Thread.join();
    close(m_WakeFd);
    m_WakeFd = -1;
    m_StopRequested = false;
}

void EventClient::Disconnect()
{
    if (OnReceiveThread()) {
        // From a callback: the receive thread stops after it and closes the socket.
        m_StopRequested = true;
        std::lock_guard<std::mutex> lock(m_SendMutex);
        m_Connected = false;
        // Shut down, not closed: the receive thread still uses the descriptor and closes it in
        // EndConnection.
        if (m_Fd >= 0) shutdown(m_Fd, SHUT_RDWR);
    } else {
        std::lock_guard<std::mutex> life(m_LifecycleMutex);
        StopReceiveThread();  // fails what still waits
    }
    std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
    m_Subscriptions.clear();
}

// ---------------------------------------------------------------- sending

int EventClient::WriteFrame(const std::string& frame)
{
    // The caller must hold m_SendMutex, so that frames of different threads do not mix and m_Fd
    // stays open. One deadline covers the whole frame, however many pieces it takes.
    const Clock::time_point deadline = Clock::now() + kSendTimeout;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = send(m_Fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            pollfd p{m_Fd, POLLOUT, 0};
            const int wait = RemainingMs(deadline);
            // A poll that runs out goes round again, which tries send once more before the
            // remaining time of 0 gives ETIMEDOUT.
            if (wait > 0 && (poll(&p, 1, wait) >= 0 || errno == EINTR)) continue;
            err = ETIMEDOUT;
        }
        return -err;
    }
    return 0;
}

int EventClient::SendFrame(const std::string& frame)
{
    std::lock_guard<std::mutex> lock(m_SendMutex);
    if (m_Fd < 0 || !m_Connected) return -ENOTCONN;
    const int result = WriteFrame(frame);
    if (result != 0) {
        // A partly written frame cannot be taken back: the stream is unusable.
        // The receive thread reports the loss and reconnects.
        if (m_LostReason.empty()) {
            // Kept for EndConnection, which prefers it to the bare close that the receive thread
            // will see.
            m_LostReason = result == -ETIMEDOUT
                               ? "it took no data for " + std::to_string(kSendTimeout.count()) + " ms"
                               : "send failed: " + SystemErrorText(-result);
        }
        m_Connected = false;
        shutdown(m_Fd, SHUT_RDWR);
    }
    return result;
}

// id asks for answers or names the request being answered, and to addresses a reply; either may be
// null. Bad names and messages over the limit are refused before anything is sent and do not count
// in m_DroppedPublishes, which does count failed sends of requests and replies.
int EventClient::SendMessage(const char* op, const std::string& channel, const KavenorDataTypeBase& message,
                             const uint64_t* id, const uint64_t* to)
{
    if (!IsValidName(channel.c_str())) return -EINVAL;
    const std::string type = message.TypeName();
    cJSON* data = message.ToJsonObject();
    if (!IsValidName(type.c_str()) || !data) {
        cJSON_Delete(data);
        return -EINVAL;
    }
    cJSON* envelope = cJSON_CreateObject();
    cJSON_AddStringToObject(envelope, "op", op);
    cJSON_AddStringToObject(envelope, "channel", channel.c_str());
    cJSON_AddStringToObject(envelope, "type", type.c_str());
    cJSON_AddItemToObject(envelope, "data", data);
    if (id) cJSON_AddNumberToObject(envelope, "id", static_cast<double>(*id));
    if (to) cJSON_AddNumberToObject(envelope, "to", static_cast<double>(*to));
    // The bound is the broker's default for one payload; a larger frame would make it drop this
    // connection.
    const std::string frame = EncodeFrame(envelope, kMaxFrameSize);
    cJSON_Delete(envelope);
    if (frame.empty()) return -EMSGSIZE;
    const int result = SendFrame(frame);
    if (result != 0) ++m_DroppedPublishes;
    return result;
}

int EventClient::Publish(const std::string& channel, const KavenorDataTypeBase& message)
{
    return SendMessage("pub", channel, message, nullptr, nullptr);
}

int EventClient::Publish(const std::string& channel, const KavenorDataTypeBase* message)
{
    return message ? Publish(channel, *message) : -EINVAL;
}

// ---------------------------------------------------------------- waiting

std::shared_ptr<EventClient::Waiter> EventClient::AddWaiter(uint64_t id)
{
    // The waiter must be added before the frame is sent, or a quick answer would find none.
    auto waiter = std::make_shared<Waiter>();
    std::lock_guard<std::mutex> lock(m_WaitMutex);
    m_Waiters[id] = waiter;
    return waiter;
}

void EventClient::RemoveWaiter(uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_WaitMutex);
    m_Waiters.erase(id);
}

int EventClient::Wait(const std::shared_ptr<Waiter>& waiter, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_WaitMutex);
    if (!m_WaitCondition.wait_for(lock, timeout, [&] { return waiter->done; })) return -ETIMEDOUT;
    return waiter->lost ? -ENOTCONN : 0;
}

// The first answer wins: with two subscribers replying to one request, the second reply finds the
// waiter done or already removed and is discarded.
void EventClient::CompleteWaiter(uint64_t id, std::string error, std::unique_ptr<KavenorDataTypeBase> reply)
{
    std::lock_guard<std::mutex> lock(m_WaitMutex);
    auto it = m_Waiters.find(id);
    if (it == m_Waiters.end() || it->second->done) return;  // late or second reply
    it->second->done = true;
    it->second->error = std::move(error);
    it->second->reply = std::move(reply);
    m_WaitCondition.notify_all();
}

void EventClient::FailWaiters()
{
    std::lock_guard<std::mutex> lock(m_WaitMutex);
    for (auto& entry : m_Waiters) {
        if (entry.second->done) continue;
        entry.second->done = true;
        entry.second->lost = true;
    }
    m_WaitCondition.notify_all();
}

int EventClient::Subscribe(const std::string& channel, Callback callback, const KavenorDataTypeBase& prototype,
                           void* context)
{
    return Subscribe(channel, std::move(callback), &prototype, context);
}

int EventClient::Subscribe(const std::string& channel, Callback callback, const KavenorDataTypeBase* prototype,
                           void* context)
{
    if (!callback || !IsValidName(channel.c_str())) return -EINVAL;
    if (!m_Connected) return -ENOTCONN;

    auto subscription = std::make_shared<Subscription>();
    subscription->callback = std::move(callback);
    // Cloned, so the caller's prototype need not outlive this call.
    subscription->prototype = prototype ? prototype->Clone() : nullptr;
    subscription->context = context;
    {
        std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
        // Entered before the frame goes out, because messages may follow the broker's acceptance
        // at once.
        m_Subscriptions[channel].push_back(subscription);
    }

    // In a callback nobody could read the ack, as this is the thread that reads it. The call then
    // returns once the frame is sent, without learning of a refusal.
    const bool wait = !OnReceiveThread();
    const uint64_t id = m_NextId++;
    std::shared_ptr<Waiter> waiter = wait ? AddWaiter(id) : nullptr;
    int result = SendFrame(SubscribeFrame(channel, wait ? &id : nullptr));
    if (result == 0 && wait) {
        result = Wait(waiter, kSubscribeTimeout);
        if (result == 0 && !waiter->error.empty()) {
            Report("subscription to " + channel + " refused: " + waiter->error);
            result = -ENOSPC;
        }
    }
    if (wait) RemoveWaiter(id);
    // Only this call's entry is taken back. The channel goes as well when nobody else uses it, or
    // a reconnect would subscribe to it again.
    if (result != 0) {
        std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
        auto& list = m_Subscriptions[channel];
        std::erase(list, subscription);
        if (list.empty()) m_Subscriptions.erase(channel);
    }
    return result;
}

// Refused in a callback, since the reply could not be read meanwhile. reply is set only on
// success; when nobody answers, for example because the channel has no subscribers, the result is
// -ETIMEDOUT.
int EventClient::Request(const std::string& channel, const KavenorDataTypeBase& message,
                         std::unique_ptr<KavenorDataTypeBase>& reply, std::chrono::milliseconds timeout)
{
    if (OnReceiveThread()) return -EDEADLK;
    const uint64_t id = m_NextId++;
    std::shared_ptr<Waiter> waiter = AddWaiter(id);
    int result = SendMessage("pub", channel, message, &id, nullptr);
    if (result == 0) result = Wait(waiter, timeout);
    RemoveWaiter(id);
    // Needs no lock: once removed from the map, the waiter is out of the receive thread's reach.
    if (result == 0) reply = std::move(waiter->reply);
    return result;
}

// ---------------------------------------------------------------- the receive thread

void EventClient::Run(int fd)
{
    m_ReceiveThreadId = std::this_thread::get_id();
    Session session;
    session.fd = fd;
    session.complete = true;  // the first connection: Subscribe waits for its own answers
    for (;;) {
        const std::string reason = EndConnection(session, Serve(session));
        if (m_StopRequested) break;
        // False when the connection broke again before the subscriptions were confirmed: that
        // belongs to the loss already reported, and attempts goes on counting, so the delay keeps
        // growing.
        if (session.complete) {
            // Once per loss, before the waiting calls fail: the attempts that
            // follow report nothing until one succeeds.
            const std::string channels = ChannelList();
            Report("connection to the event bus at " + m_Path + " lost (" + reason + "); reconnecting, " +
                   (channels.empty() ? std::string("no subscriptions") : "no messages on " + channels + " until then"));
            session.attempts = 0;
            session.lostAt = Clock::now();
            session.droppedAtLoss = m_DroppedPublishes;
        }
        FailWaiters();
        if (!Reconnect(session)) break;
    }
    // Reached on a stop; calls still waiting return -ENOTCONN instead of running into their
    // timeouts.
    FailWaiters();
    // Thread ids are reused: forget ours so no later thread passes for it.
    m_ReceiveThreadId = std::thread::id();
    m_Running = false;
}

std::string EventClient::Serve(Session& session)
{
    // A new reader for each connection, so half a frame from a lost one cannot corrupt the next.
    // The limit, 1048576 + 4096 bytes, allows for the members the broker adds.
    FrameReader reader(kMaxFrameSize + kEnvelopeSlack);
    std::vector<char> buffer(kReadBuffer);
    std::string payload, error;
    for (;;) {
        if (m_StopRequested) return {};
        pollfd fds[2] = {{session.fd, POLLIN, 0}, {m_WakeFd, POLLIN, 0}};
        if (poll(fds, 2, NextTimeoutMs(session)) < 0) {
            if (errno == EINTR) continue;
            return "poll failed: " + SystemErrorText(errno);
        }
        if (fds[1].revents) return {};
        const Clock::time_point now = Clock::now();
        if (m_DropReport.unreported > 0 && now - m_DropReport.lastReport >= kDropReportInterval) FlushDropReport();
        if (!session.complete && now >= session.resubscribeDeadline) {
            return "no answer to the subscriptions within " + std::to_string(kSubscribeTimeout.count()) + " ms";
        }
        if (!fds[0].revents) continue;

        for (std::size_t got = 0; got < kReadBatch;) {
            const ssize_t n = recv(session.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0) return "the broker closed the connection";
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return SystemErrorText(errno);
            }
            got += static_cast<std::size_t>(n);
            reader.Append(buffer.data(), static_cast<std::size_t>(n));
            // Checked before each frame, as a callback may have called Disconnect.
            while (!m_StopRequested && reader.Next(payload, error) == FrameReader::Result::Frame) {
                if (!HandleFrame(session, payload, error)) break;
            }
            if (!error.empty()) return "bad frame from the broker: " + error;
            if (m_StopRequested) return {};
        }
    }
}

// Gives -1, no limit, when nothing is due, otherwise the nearer of the two times: with a drop
// report due in 4000 ms and the subscription deadline in 1500 ms it is 1500.
int EventClient::NextTimeoutMs(const Session& session) const
{
    int timeout = -1;
    if (m_DropReport.unreported > 0) timeout = RemainingMs(m_DropReport.lastReport + kDropReportInterval);
    if (!session.complete) {
        const int left = RemainingMs(session.resubscribeDeadline);
        timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    return timeout;
}

std::string EventClient::EndConnection(Session& session, std::string reason)
{
    FlushDropReport();
    // Held across close, so no sender can be using the descriptor when its number becomes free for
    // reuse.
    std::lock_guard<std::mutex> lock(m_SendMutex);
    if (!m_LostReason.empty()) reason = m_LostReason;  // a send saw it first
    m_LostReason.clear();
    m_Connected = false;
    close(session.fd);
    session.fd = -1;
    m_Fd = -1;
    return reason;
}

// Returns false only on a stop. The wait doubles with each attempt up to kReconnectMaxDelay: below
// that cap, attempts 0, 1 and 2 wait one, two and four times the first delay. Polling the wake
// descriptor lets a stop cut the wait short.
bool EventClient::Reconnect(Session& session)
{
    for (;;) {
        std::chrono::milliseconds delay = kReconnectFirstDelay;
        for (unsigned i = 0; i < session.attempts && delay < kReconnectMaxDelay; ++i) delay *= 2;
        delay = std::min(delay, kReconnectMaxDelay);
        pollfd wake{m_WakeFd, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(delay.count())) > 0 || m_StopRequested) return false;
        ++session.attempts;
        if (Resume(session)) return true;
    }
}

bool EventClient::Resume(Session& session)
{
    const int fd = Dial(m_Path);
    if (fd < 0) return false;
    // Copied, so that m_SubscriptionMutex is not held while the frames are written.
    std::vector<std::string> channels;
    {
        std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
        for (const auto& entry : m_Subscriptions) channels.push_back(entry.first);
    }
    session.fd = fd;
    session.complete = false;
    session.resubscribing.clear();
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        m_Fd = fd;
        for (const std::string& channel : channels) {
            const uint64_t id = m_NextId++;
            // Lets HandleFrame tell these acks from those a Subscribe call waits for; both take
            // their ids from m_NextId, so they do not clash.
            session.resubscribing[id] = channel;
            if (WriteFrame(SubscribeFrame(channel, &id)) != 0) {
                close(fd);
                session.fd = m_Fd = -1;
                return false;
            }
        }
        // Publishes may go out from here on: the broker takes them after the subscriptions.
        m_Connected = true;
    }
    session.resubscribeDeadline = Clock::now() + kSubscribeTimeout;
    if (session.resubscribing.empty()) Complete(session);
    return true;
}

void EventClient::Complete(Session& session)
{
    session.complete = true;
    const std::string channels = ChannelList();
    // Failed sends since the loss, as the counter itself runs on: 12 now and 9 at the loss make 3.
    const uint64_t dropped = m_DroppedPublishes - session.droppedAtLoss;
    Report("connection to the event bus at " + m_Path + " back after " +
           Counted(session.attempts, "attempt", "attempts") + " in " + Seconds(Clock::now() - session.lostAt) + "; " +
           (channels.empty() ? std::string("no subscriptions") : "subscribed again to " + channels) + "; " +
           (dropped ? Counted(dropped, "publish", "publishes") + " dropped meanwhile" : "no publishes dropped"));
}

// Reports at most once per interval: five bad messages right after a report are only counted, and
// FlushDropReport later names them in one line.
void EventClient::ReportUndecodable(const std::string& text)
{
    const Clock::time_point now = Clock::now();
    if (now - m_DropReport.lastReport < kDropReportInterval) {
        ++m_DropReport.unreported;
        return;
    }
    m_DropReport.lastReport = now;
    Report(text);
}

void EventClient::FlushDropReport()
{
    if (m_DropReport.unreported == 0) return;
    Report(Counted(m_DropReport.unreported, "more received message", "more received messages") +
           " dropped: they did not decode");
    m_DropReport.unreported = 0;
    m_DropReport.lastReport = Clock::now();
}

// False makes Serve give up the connection. A message or reply whose data do not decode is only
// reported, as the stream itself is still in step.
bool EventClient::HandleFrame(Session& session, const std::string& payload, std::string& error)
{
    cJSON* root = ParseJsonText(payload.data(), payload.size(), error);
    if (!root) return false;
    const char* op = GetString(root, "op");
    const char* channel = GetString(root, "channel");
    const char* type = GetString(root, "type");
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
    const std::optional<uint64_t> id = GetId(root, "id");
    bool ok = true;

    if (op && std::strcmp(op, "msg") == 0 && channel && type && cJSON_IsObject(data)) {
        const std::optional<uint64_t> from = GetId(root, "from");
        const bool wantsReply = from && id;
        Dispatch(channel, type, data, payload.size(), wantsReply, wantsReply ? *from : 0, wantsReply ? *id : 0);
    } else if (op && std::strcmp(op, "reply") == 0 && id && type && cJSON_IsObject(data)) {
        std::string decodeError;
        auto reply = DecodeMessage(nullptr, type, data, decodeError);
        // An undecodable reply leaves the waiter open: another subscriber's may still arrive, else
        // Request times out.
        if (reply) CompleteWaiter(*id, {}, std::move(reply));
        else ReportUndecodable(std::string("reply of type ") + type + " dropped: " + decodeError);
    } else if (op && std::strcmp(op, "ack") == 0 && id) {
        const char* refusal = GetString(root, "error");
        const auto again = session.resubscribing.find(*id);
        if (again == session.resubscribing.end()) {
            CompleteWaiter(*id, refusal ? refusal : "", nullptr);
        } else {
            if (refusal) {
                Report("subscription to " + again->second + " refused after reconnecting: " + refusal);
                std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
                m_Subscriptions.erase(again->second);
            }
            session.resubscribing.erase(again);
            if (session.resubscribing.empty() && !session.complete) Complete(session);
        }
    } else {
        error = "unexpected envelope";
        ok = false;
    }
    cJSON_Delete(root);
    return ok;
}

// size is the length of the whole envelope, not of data alone.
void EventClient::Dispatch(const std::string& channel, const std::string& type, const cJSON* data,
                           std::size_t size, bool wantsReply, uint64_t from, uint64_t id)
{
    std::vector<std::shared_ptr<Subscription>> targets;
    {
        // Callbacks run on a copy without the lock, so they may call Subscribe or Disconnect; the
        // shared pointers keep the entries alive meanwhile.
        std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
        auto it = m_Subscriptions.find(channel);
        if (it != m_Subscriptions.end()) targets = it->second;
    }
    for (const auto& subscription : targets) {
        // A callback that called Disconnect is the last to run.
        if (m_StopRequested) return;
        std::string error;
        // Decoded anew for each subscription, since prototypes differ and a callback may change
        // its message to carry the reply.
        std::unique_ptr<KavenorDataTypeBase> message = DecodeMessage(subscription->prototype.get(), type, data, error);
        if (!message) {
            ReportUndecodable("message of type " + type + " on " + channel + " dropped: " + error);
            continue;
        }
        // An exception leaving the receive thread would end the process.
        try {
            subscription->callback(this, message.get(), static_cast<int>(size), subscription->context);
        } catch (const std::exception& e) {
            Report("callback for " + channel + " threw: " + e.what());
        } catch (...) {
            Report("callback for " + channel + " threw an unknown exception");
        }
        // The callback answers through the message it was given; the same object goes back,
        // addressed with the from and id of the request.
        if (wantsReply && message->HoldsReply()) {
            const int result = SendMessage("reply", channel, *message, &id, &from);
            if (result != 0) Report("reply on " + channel + " not sent: " + SystemErrorText(-result));
        }
    }
}

}  // namespace Kavenor
