#pragma once
// Event-bus client: one Unix-socket connection to a BusBroker
// (kavenor-bus serve), publish/subscribe by channel name.
//
// - Results: 0 on success, else a negative errno (-ENOTCONN when not
//   connected or the broker went away, -ETIMEDOUT, -EMSGSIZE over the frame
//   limit, -EINVAL for an empty or over-long channel or type name, ...).
// - Connect makes the first connection and fails when no broker answers.
//   Once connected, a lost connection is made again by the client's thread:
//   the first attempt kReconnectFirstDelay after the loss, each further one
//   after twice the wait before, at most kReconnectMaxDelay. It subscribes
//   every channel again; the connection is back when the broker has taken
//   them all. The loss and the return are each reported once, one line on
//   stderr and in the log, however many attempts it takes.
// - While disconnected, Publish and Request fail with -ENOTCONN and the
//   message is dropped and counted (DroppedPublishes): nothing is queued,
//   nothing old is sent after the return. Pending Requests and Subscribes
//   fail with -ENOTCONN when the connection is lost.
// - Received messages that do not decode are dropped; the first is reported
//   with its reason, further ones at most once per kDropReportInterval as a
//   count.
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
    static constexpr std::chrono::milliseconds kReconnectFirstDelay{100};
    static constexpr std::chrono::milliseconds kReconnectMaxDelay{2000};
    static constexpr std::chrono::milliseconds kDropReportInterval{1000};

    EventClient() = default;
    ~EventClient();
    EventClient(const EventClient&) = delete;
    EventClient& operator=(const EventClient&) = delete;

    // -EISCONN when already connected, -EALREADY while reconnecting.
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

    // Closes the connection, stops reconnecting and drops the subscriptions;
    // joins the receive thread (unless called from a callback: the thread
    // then ends after it).
    void Disconnect();

    // False while reconnecting.
    bool IsConnected() const { return m_Connected.load(); }
    // Publishes, replies and requests dropped because the client was not
    // connected, over the client's life.
    uint64_t DroppedPublishes() const { return m_DroppedPublishes.load(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Subscription {
        Callback callback;
        std::unique_ptr<KavenorDataTypeBase> prototype;
        void* context = nullptr;
    };
    struct Waiter {
        bool done = false;
        bool lost = false;  // the connection went before the answer
        std::string error;
        std::unique_ptr<KavenorDataTypeBase> reply;
    };
    // The receive thread's view of the connection it serves.
    struct Session {
        int fd = -1;
        bool complete = false;                         // every subscription is registered
        std::map<uint64_t, std::string> resubscribing;  // subscription id -> channel, not yet acknowledged
        Clock::time_point resubscribeDeadline{};
        unsigned attempts = 0;     // since the loss
        Clock::time_point lostAt{};
        uint64_t droppedAtLoss = 0;
    };
    // Reports of received messages that do not decode: the first, then counts.
    struct DropReport {
        Clock::time_point lastReport{};
        uint64_t unreported = 0;
    };

    bool OnReceiveThread() const { return std::this_thread::get_id() == m_ReceiveThreadId.load(); }
    void StopReceiveThread();
    void Run(int fd);
    // Reads and handles frames until the connection ends or the client is
    // stopped; the reason the connection ended (empty when stopped).
    std::string Serve(Session& session);
    // Closes the session's socket; the reason to report for its end.
    std::string EndConnection(Session& session, std::string reason);
    // Waits out the back-off and reconnects; false when stopped meanwhile.
    bool Reconnect(Session& session);
    // Connects and sends the subscriptions again; false when that failed.
    bool Resume(Session& session);
    void Complete(Session& session);
    bool HandleFrame(Session& session, const std::string& payload, std::string& error);
    void Dispatch(const std::string& channel, const std::string& type, const cJSON* data, std::size_t size,
                  bool wantsReply, uint64_t from, uint64_t id);
    void ReportUndecodable(const std::string& text);
    void FlushDropReport();
    int NextTimeoutMs(const Session& session) const;
    void CompleteWaiter(uint64_t id, std::string error, std::unique_ptr<KavenorDataTypeBase> reply);
    void FailWaiters();
    int SendFrame(const std::string& frame);
    // Writes the whole frame on m_Fd; m_SendMutex held. 0 or a negative errno.
    int WriteFrame(const std::string& frame);
    int SendMessage(const char* op, const std::string& channel, const KavenorDataTypeBase& message,
                    const uint64_t* id, const uint64_t* to);
    std::shared_ptr<Waiter> AddWaiter(uint64_t id);
    void RemoveWaiter(uint64_t id);
    // Waits until the waiter is done, its connection is lost or the time is up.
    int Wait(const std::shared_ptr<Waiter>& waiter, std::chrono::milliseconds timeout);
    void Report(const std::string& text) const;
    std::string ChannelList();

    std::mutex m_LifecycleMutex;  // Connect / Disconnect from outside the callbacks
    std::thread m_Thread;
    std::atomic<std::thread::id> m_ReceiveThreadId{};
    std::atomic<bool> m_Running{false};  // the receive thread has not ended
    int m_WakeFd = -1;
    std::string m_Path;

    std::mutex m_SendMutex;  // guards m_Fd, m_LostReason and whole-frame writes
    int m_Fd = -1;
    std::string m_LostReason;  // why a send gave the connection up
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_StopRequested{false};
    std::atomic<uint64_t> m_DroppedPublishes{0};

    std::mutex m_SubscriptionMutex;
    std::map<std::string, std::vector<std::shared_ptr<Subscription>>> m_Subscriptions;

    std::mutex m_WaitMutex;
    std::condition_variable m_WaitCondition;
    std::map<uint64_t, std::shared_ptr<Waiter>> m_Waiters;
    std::atomic<uint64_t> m_NextId{1};

    DropReport m_DropReport;  // receive thread only
};

}  // namespace Kavenor
