#pragma once
// The fan-out behind /events: every message taken off the bus goes, as one
// Server-Sent Events frame, into the queue of each connected client.
//
// - At most Limits::clients clients at once; Join refuses more.
// - A client's queue holds at most Limits::pendingBytes; a message that does
//   not fit drops the client (Next then says Dropped), so a slow client
//   never makes the feed buffer without bound and never slows the others.
// - A new client first gets what came before it: the last historyWeldRecords
//   weld records and the last historyEvents events, each in arrival order.
//   Diagnostics are not replayed: they are only worth their arrival time.
// - Thread-safe: Publish from the bus thread, Next from each client's
//   thread, Close from any.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace AutomationView {

// The kinds of message the feed carries, with their bus channel and event name.
enum class FeedKind { Diagnostics, Event, WeldRecord };

struct FeedChannel {
    FeedKind kind;
    std::string_view channel;    // on the event bus
    std::string_view eventName;  // the SSE "event:" name
};
inline constexpr FeedChannel kFeedChannels[] = {
    {FeedKind::Diagnostics, "automation_diagnostics", "diagnostics"},
    {FeedKind::Event, "automation_event", "event"},
    {FeedKind::WeldRecord, "automation_weld_record", "weld_record"},
};

// One SSE frame: "event: NAME\ndata: JSON\n\n" (json must hold no line break).
std::string SseFrame(FeedKind kind, std::string_view json);

class LiveFeed {
public:
    struct Limits {
        std::size_t clients = 8;
        std::size_t pendingBytes = 1024 * 1024;
        std::size_t historyEvents = 200;
        std::size_t historyWeldRecords = 50;
    };

    class Client {
    public:
        enum class Status { Data, Idle, Dropped, Closed };
        // Waits up to timeout for frames; Data moves all pending ones into out.
        Status Next(std::string& out, std::chrono::milliseconds timeout);

    private:
        friend class LiveFeed;
        std::mutex m_Mutex;
        std::condition_variable m_Ready;
        std::deque<std::string> m_Frames;
        std::size_t m_PendingBytes = 0;
        bool m_Dropped = false;
        bool m_Closed = false;
    };

    explicit LiveFeed(Limits limits) : m_Limits(limits) {}

    // Null when Limits::clients clients are connected already (or the feed is closed).
    std::shared_ptr<Client> Join();
    void Leave(const std::shared_ptr<Client>& client);
    std::size_t ClientCount() const;

    void Publish(FeedKind kind, std::string_view json);
    // Ends every client's stream (Next says Closed) and refuses new ones.
    void Close();

    const Limits& GetLimits() const { return m_Limits; }

private:
    // Appends a frame; one that does not fit drops the client.
    void Push(Client& client, const std::string& frame);

    const Limits m_Limits;
    mutable std::mutex m_Mutex;  // guards the members below
    std::vector<std::shared_ptr<Client>> m_Clients;
    std::deque<std::string> m_Events;       // frames
    std::deque<std::string> m_WeldRecords;  // frames
    bool m_Closed = false;
};

}  // namespace AutomationView
