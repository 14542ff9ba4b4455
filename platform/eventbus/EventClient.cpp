#include "platform/eventbus/EventClient.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/eventbus/BusProtocol.h"
#include "platform/eventbus/JsonText.h"
#include "util/Console.h"
#include "util/Log.h"

namespace Kavenor {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

EventClient::~EventClient() { Disconnect(); }

void EventClient::Report(const std::string& text) const
{
    PlainErr("Kavenor::EventClient: " + text);
    LogError("Kavenor::EventClient: {}", text);
}

void EventClient::MarkLost(const std::string& reason)
{
    // Once per connection, and not when we are closing it ourselves.
    if (m_Connected.exchange(false) && !m_StopRequested) {
        // Several clients of one process may go at once: the channels say which one this is.
        std::string channels;
        {
            std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
            for (const auto& entry : m_Subscriptions) channels += (channels.empty() ? "" : ", ") + entry.first;
        }
        Report("connection to the event bus at " + m_Path + " lost (" + reason + "); not reconnecting, " +
               (channels.empty() ? std::string("no subscriptions") : "no more messages on " + channels));
    }
}

int EventClient::Connect(const std::string& socketPath)
{
    if (OnReceiveThread()) return -EDEADLK;
    std::lock_guard<std::mutex> life(m_LifecycleMutex);
    if (m_Connected) return -EISCONN;
    StopReceiveThread();  // a thread left over from a lost connection

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty()) return -EINVAL;
    if (socketPath.size() >= sizeof address.sun_path) return -ENAMETOOLONG;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    // Non-blocking from the start: a broker with a full backlog gives
    // EAGAIN instead of a hang.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        m_Fd = fd;
        m_Path = socketPath;
    }
    m_WakeFd = wakeFd;
    m_StopRequested = false;
    m_Connected = true;
    m_Thread = std::thread(&EventClient::ReceiveLoop, this, fd, wakeFd);
    return 0;
}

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
        // From a callback: the receive loop stops after it and closes the socket.
        m_StopRequested = true;
        m_Connected = false;
        std::lock_guard<std::mutex> lock(m_SendMutex);
        if (m_Fd >= 0) shutdown(m_Fd, SHUT_RDWR);
    } else {
        std::lock_guard<std::mutex> life(m_LifecycleMutex);
        m_Connected = false;
        StopReceiveThread();
    }
    {
        std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
        m_Subscriptions.clear();
    }
    std::lock_guard<std::mutex> lock(m_WaitMutex);
    m_WaitCondition.notify_all();
}

// ---------------------------------------------------------------- sending

int EventClient::SendFrame(const std::string& frame)
{
    std::lock_guard<std::mutex> lock(m_SendMutex);
    if (m_Fd < 0 || !m_Connected) return -ENOTCONN;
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
            if (wait > 0 && (poll(&p, 1, wait) >= 0 || errno == EINTR)) continue;
            err = ETIMEDOUT;
        }
        // A partly written frame cannot be taken back: the stream is unusable.
        MarkLost(err == ETIMEDOUT ? "it took no data for " + std::to_string(kSendTimeout.count()) + " ms"
                                  : std::string("send failed: ") + std::strerror(err));
        shutdown(m_Fd, SHUT_RDWR);
        return -err;
    }
    return 0;
}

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
    const std::string frame = EncodeFrame(envelope, kMaxFrameSize);
    cJSON_Delete(envelope);
    if (frame.empty()) return -EMSGSIZE;
    return SendFrame(frame);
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
    const bool ended = m_WaitCondition.wait_for(lock, timeout, [&] { return waiter->done || !m_Connected; });
    if (waiter->done) return 0;
    return ended ? -ENOTCONN : -ETIMEDOUT;
}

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
    subscription->prototype = prototype ? prototype->Clone() : nullptr;
    subscription->context = context;
    {
        std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
        m_Subscriptions[channel].push_back(subscription);
    }

    const bool wait = !OnReceiveThread();
    const uint64_t id = m_NextId++;
    std::shared_ptr<Waiter> waiter = wait ? AddWaiter(id) : nullptr;
    cJSON* envelope = cJSON_CreateObject();
    cJSON_AddStringToObject(envelope, "op", "sub");
    cJSON_AddStringToObject(envelope, "channel", channel.c_str());
    if (wait) cJSON_AddNumberToObject(envelope, "id", static_cast<double>(id));
    const std::string frame = EncodeFrame(envelope, kMaxFrameSize);
    cJSON_Delete(envelope);

    int result = SendFrame(frame);
    if (result == 0 && wait) {
        result = Wait(waiter, kSubscribeTimeout);
        if (result == 0 && !waiter->error.empty()) {
            Report("subscription to " + channel + " refused: " + waiter->error);
            result = -ENOSPC;
        }
    }
    if (wait) RemoveWaiter(id);
    if (result != 0) {
        std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
        auto& list = m_Subscriptions[channel];
        std::erase(list, subscription);
        if (list.empty()) m_Subscriptions.erase(channel);
    }
    return result;
}

int EventClient::Request(const std::string& channel, const KavenorDataTypeBase& message,
                         std::unique_ptr<KavenorDataTypeBase>& reply, std::chrono::milliseconds timeout)
{
    if (OnReceiveThread()) return -EDEADLK;
    const uint64_t id = m_NextId++;
    std::shared_ptr<Waiter> waiter = AddWaiter(id);
    int result = SendMessage("pub", channel, message, &id, nullptr);
    if (result == 0) result = Wait(waiter, timeout);
    RemoveWaiter(id);
    if (result == 0) reply = std::move(waiter->reply);
    return result;
}

// ---------------------------------------------------------------- receiving

void EventClient::ReceiveLoop(int fd, int wakeFd)
{
    m_ReceiveThreadId = std::this_thread::get_id();
    FrameReader reader(kMaxFrameSize + kEnvelopeSlack);
    std::vector<char> buffer(64 * 1024);
    std::string lost;  // why the connection ended, unless we ended it

    while (!m_StopRequested && lost.empty()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            lost = std::string("poll failed: ") + std::strerror(errno);
            break;
        }
        if (fds[1].revents) break;
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0) {
            lost = "the broker closed the connection";
        } else if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) lost = std::strerror(errno);
        } else {
            reader.Append(buffer.data(), static_cast<std::size_t>(n));
            std::string payload, error;
            FrameReader::Result r;
            while (!m_StopRequested && (r = reader.Next(payload, error)) == FrameReader::Result::Frame) {
                if (!HandleFrame(payload, error)) break;
            }
            if (!error.empty()) lost = "bad frame from the broker: " + error;
        }
    }

    if (!lost.empty()) MarkLost(lost);
    m_Connected = false;
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        close(fd);
        m_Fd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_WaitMutex);
        m_WaitCondition.notify_all();
    }
    // Thread ids are reused: forget ours so no later thread passes for it.
    m_ReceiveThreadId = std::thread::id();
}

bool EventClient::HandleFrame(const std::string& payload, std::string& error)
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
        if (reply) CompleteWaiter(*id, {}, std::move(reply));
        else Report(std::string("reply of type ") + type + " dropped: " + decodeError);
    } else if (op && std::strcmp(op, "ack") == 0 && id) {
        const char* refusal = GetString(root, "error");
        CompleteWaiter(*id, refusal ? refusal : "", nullptr);
    } else {
        error = "unexpected envelope";
        ok = false;
    }
    cJSON_Delete(root);
    return ok;
}

void EventClient::Dispatch(const std::string& channel, const std::string& type, const cJSON* data,
                           std::size_t size, bool wantsReply, uint64_t from, uint64_t id)
{
    std::vector<std::shared_ptr<Subscription>> targets;
    {
        std::lock_guard<std::mutex> lock(m_SubscriptionMutex);
        auto it = m_Subscriptions.find(channel);
        if (it != m_Subscriptions.end()) targets = it->second;
    }
    for (const auto& subscription : targets) {
        if (m_StopRequested) return;
        std::string error;
        std::unique_ptr<KavenorDataTypeBase> message = DecodeMessage(subscription->prototype.get(), type, data, error);
        if (!message) {
            Report("message of type " + type + " on " + channel + " dropped: " + error);
            continue;
        }
        try {
            subscription->callback(this, message.get(), static_cast<int>(size), subscription->context);
        } catch (const std::exception& e) {
            Report("callback for " + channel + " threw: " + e.what());
        } catch (...) {
            Report("callback for " + channel + " threw an unknown exception");
        }
        if (wantsReply && message->HoldsReply()) {
            const int result = SendMessage("reply", channel, *message, &id, &from);
            if (result != 0) Report("reply on " + channel + " not sent: " + SystemErrorText(-result));
        }
    }
}

}  // namespace Kavenor
