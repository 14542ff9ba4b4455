/*
 * Turns each published message into one frame and copies it into the queue of every joined client,
 * which its own thread empties through Next. The feed's mutex guards the client list and the
 * histories, and a client's mutex guards its queue. Where both are needed the feed's is taken
 * first; Next takes the client's alone, so a waiting client does not block Publish.
 */
#include "tools/automation-view/LiveFeed.h"

namespace AutomationView {

namespace {

std::string_view EventName(FeedKind kind)
{
    for (const FeedChannel& channel : kFeedChannels)
        if (channel.kind == kind) return channel.eventName;
    return "message";
}

void Remember(std::deque<std::string>& history, std::size_t limit, const std::string& frame)
{
    // With a limit of 0 the next line would pop from an empty deque.
    if (limit == 0) return;
    if (history.size() == limit) history.pop_front();
    history.push_back(frame);
}

}  // namespace

std::string SseFrame(FeedKind kind, std::string_view json)
{
    std::string frame = "event: ";
    frame += EventName(kind);
    frame += "\ndata: ";
    frame += json;
    frame += "\n\n";
    return frame;
}

LiveFeed::Client::Status LiveFeed::Client::Next(std::string& out, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Mutex);
    m_Ready.wait_for(lock, timeout, [this] { return !m_Frames.empty() || m_Dropped || m_Closed; });
    // Dropped and Closed come before the data, so frames still queued at a Close are not
    // delivered.
    if (m_Dropped) return Status::Dropped;
    if (m_Closed) return Status::Closed;
    if (m_Frames.empty()) return Status::Idle;
    out.clear();
    out.reserve(m_PendingBytes);
    for (const std::string& frame : m_Frames) out += frame;
    m_Frames.clear();
    m_PendingBytes = 0;
    return Status::Data;
}

std::shared_ptr<LiveFeed::Client> LiveFeed::Join()
{
    std::lock_guard lock(m_Mutex);
    if (m_Closed || m_Clients.size() >= m_Limits.clients) return nullptr;
    auto client = std::make_shared<Client>();
    // Weld records go first, then events, whatever their order between each other. The feed's lock
    // is held until the client is listed, so a concurrent Publish is neither missed nor delivered
    // twice.
    for (const auto* history : {&m_WeldRecords, &m_Events})
        for (const std::string& frame : *history) Push(*client, frame);
    m_Clients.push_back(client);
    return client;
}

void LiveFeed::Leave(const std::shared_ptr<Client>& client)
{
    std::lock_guard lock(m_Mutex);
    std::erase(m_Clients, client);
}

std::size_t LiveFeed::ClientCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Clients.size();
}

void LiveFeed::Publish(FeedKind kind, std::string_view json)
{
    const std::string frame = SseFrame(kind, json);
    std::lock_guard lock(m_Mutex);
    if (kind == FeedKind::Event) Remember(m_Events, m_Limits.historyEvents, frame);
    if (kind == FeedKind::WeldRecord) Remember(m_WeldRecords, m_Limits.historyWeldRecords, frame);
    for (const auto& client : m_Clients) Push(*client, frame);
}

void LiveFeed::Close()
{
    std::lock_guard lock(m_Mutex);
    m_Closed = true;
    for (const auto& client : m_Clients) {
        std::lock_guard clientLock(client->m_Mutex);
        client->m_Closed = true;
        client->m_Ready.notify_all();
    }
}

void LiveFeed::Push(Client& client, const std::string& frame)
{
    std::lock_guard lock(client.m_Mutex);
    if (client.m_Dropped) return;
    // A queue may fill exactly to the limit: with 1048576, a frame that reaches it stays and one
    // byte more drops the client.
    if (client.m_PendingBytes + frame.size() > m_Limits.pendingBytes) {
        client.m_Dropped = true;
        client.m_Frames.clear();
        client.m_PendingBytes = 0;
    } else {
        client.m_Frames.push_back(frame);
        client.m_PendingBytes += frame.size();
    }
    client.m_Ready.notify_all();
}

}  // namespace AutomationView
