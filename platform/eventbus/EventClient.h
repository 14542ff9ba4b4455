#pragma once
// Event-bus client: one Unix-socket connection to a BusBroker
// (kavenor-bus serve), publish/subscribe by channel name.
//
// - Results: 0 on success, else a negative errno (-ENOTCONN when not
//   connected or the broker went away, -ETIMEDOUT, -EMSGSIZE over the frame
//   limit, -EINVAL for an empty or over-long channel or type name, ...).
// - Callbacks run on the client's own receive thread, one at a time, in
//   arrival order. They get (this client, the decoded message, the size of
//   its JSON text in bytes, the subscription's context). The message object
//   belongs to the client and lives until the callback returns. Exceptions
//   are caught and logged. A callback may Publish, Subscribe and Disconnect
//   on its own client; it must not destroy it, and Request from it fails
//   with -EDEADLK.
// - Publish is safe from any number of threads. It writes the whole frame
//   or fails; a broker that takes no data for kSendTimeout makes it fail and
//   closes the connection.
// - When the broker goes away the client writes one line to stderr and the
//   log, and every later call fails with -ENOTCONN. There is no automatic
//   reconnection; Connect may be called again.
// - A publisher never receives its own messages.
// - Reply routing: when a message arrives from Request and the callback
//   leaves the object with HoldsReply() true (a PSWeldCommand with its
//   response-ready flag set), the object is returned to the requester.
//   Ordinary publishes get nothing back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventbus/KavenorDataTypeBase.h"

namespace Kavenor {

class EventClient {
public:
    using Callback = std::function<void(void*, KavenorDataTypeBase*, int, void*)>;

    static constexpr std::chrono::milliseconds kSendTimeout{2000};
    static constexpr std::chrono::milliseconds kSubscribeTimeout{2000};

    EventClient() = default;
    ~EventClient();
    EventClient(const EventClient&) = delete;
    EventClient& operator=(const EventClient&) = delete;

    // -EISCONN when already connected.
    int Connect(const std::string& socketPath);

    // Messages on channel are decoded into the prototype's class (see
    // DecodeMessage in BusProtocol.h); a null prototype decodes by the type
    // name on the wire. The client keeps its own copy of the prototype.
    // Returns once the broker has registered the subscription (except when
    // called from a callback, which does not wait).
    int Subscribe(const std::string& channel, Callback callback, const KavenorDataTypeBase* prototype,
                  void* context = nullptr);
    int Subscribe(const std::string& channel, Callback callback, const KavenorDataTypeBase& prototype,
                  void* context = nullptr);

    int Publish(const std::string& channel, const KavenorDataTypeBase& message);
    int Publish(const std::string& channel, const KavenorDataTypeBase* message);

    // Publishes and waits for the first reply (decoded by its wire type).
    // -ETIMEDOUT when none came in time.
    int Request(const std::string& channel, const KavenorDataTypeBase& message,
                std::unique_ptr<KavenorDataTypeBase>& reply, std::chrono::milliseconds timeout);

    // Closes the connection and drops the subscriptions; joins the receive
    // thread (unless called from a callback: the thread then ends after it).
    void Disconnect();

    bool IsConnected() const { return m_Connected.load(); }

private:
    struct Subscription {
        Callback callback;
        std::unique_ptr<KavenorDataTypeBase> prototype;
        void* context = nullptr;
    };
    struct Waiter {
        bool done = false;
        std::string error;
        std::unique_ptr<KavenorDataTypeBase> reply;
    };

    bool OnReceiveThread() const { return std::this_thread::get_id() == m_ReceiveThreadId.load(); }
    void StopReceiveThread();
    void ReceiveLoop(int fd, int wakeFd);
    bool HandleFrame(const std::string& payload, std::string& error);
    void Dispatch(const std::string& channel, const std::string& type, const cJSON* data, std::size_t size,
                  bool wantsReply, uint64_t from, uint64_t id);
    void CompleteWaiter(uint64_t id, std::string error, std::unique_ptr<KavenorDataTypeBase> reply);
    int SendFrame(const std::string& frame);
    int SendMessage(const char* op, const std::string& channel, const KavenorDataTypeBase& message,
                    const uint64_t* id, const uint64_t* to);
    std::shared_ptr<Waiter> AddWaiter(uint64_t id);
    void RemoveWaiter(uint64_t id);
    // Waits until the waiter is done, the connection is lost or the time is up.
    int Wait(const std::shared_ptr<Waiter>& waiter, std::chrono::milliseconds timeout);
    void Report(const std::string& text) const;
    void MarkLost(const std::string& reason);

    std::mutex m_LifecycleMutex;  // Connect / Disconnect from outside the callbacks
    std::thread m_Thread;
    std::atomic<std::thread::id> m_ReceiveThreadId{};
    int m_WakeFd = -1;
    std::string m_Path;

    std::mutex m_SendMutex;  // guards m_Fd and whole-frame writes
    int m_Fd = -1;
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_StopRequested{false};

    std::mutex m_SubscriptionMutex;
    std::map<std::string, std::vector<std::shared_ptr<Subscription>>> m_Subscriptions;

    std::mutex m_WaitMutex;
    std::condition_variable m_WaitCondition;
    std::map<uint64_t, std::shared_ptr<Waiter>> m_Waiters;
    std::atomic<uint64_t> m_NextId{1};
};

}  // namespace Kavenor
