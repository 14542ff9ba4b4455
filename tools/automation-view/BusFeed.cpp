/*
 * Connects to the event bus on a thread of its own and forwards messages to the LiveFeed. The
 * thread retries until all channels are subscribed and then ends; from there on the client's
 * callbacks do the publishing until Stop disconnects.
 */
#include "tools/automation-view/BusFeed.h"

#include "util/Console.h"

namespace AutomationView {

void BusFeed::Start()
{
    m_Thread = std::thread([this] { Run(); });
}

void BusFeed::Stop()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    // The thread must be joined before the disconnect, or a Subscribe still under way could
    // connect again afterwards. The joinable test lets Stop run twice or without Start.
    m_Wake.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
    m_Client.Disconnect();
}

void BusFeed::Run()
{
    bool reported = false;
    std::unique_lock lock(m_Mutex);
    while (!m_Stop) {
        // Connecting may take time, and Stop needs the mutex to set its flag meanwhile.
        lock.unlock();
        const bool subscribed = Subscribe();
        lock.lock();
        if (subscribed) {
            PlainOut("automation-view: subscribed on the event bus at " + m_SocketPath);
            return;
        }
        if (!reported) {
            PlainErr("automation-view: no event bus at " + m_SocketPath + " yet; trying again every " +
                     std::to_string(kConnectRetry.count()) + " ms");
            reported = true;
        }
        m_Wake.wait_for(lock, kConnectRetry, [this] { return m_Stop; });
    }
}

bool BusFeed::Subscribe()
{
    if (m_Client.Connect(m_SocketPath) != 0) return false;
    for (const FeedChannel& channel : kFeedChannels) {
        // Copied so that the callback, which outlives this loop, keeps its own kind.
        const FeedKind kind = channel.kind;
        auto onMessage = [this, kind](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
            std::string json;
            message->ToJson(json);
            m_Feed.Publish(kind, json);
        };
        // No prototype: a class registered under the sender's type name, or
        // else the object as it came (JsonMessage).
        const int result = m_Client.Subscribe(std::string(channel.channel), onMessage, nullptr);
        if (result != 0) {
            PlainErr("automation-view: subscribing to " + std::string(channel.channel) + " failed: " +
                     SystemErrorText(-result));
            // Drops the channels subscribed so far, so the next try starts from the first one
            // again.
            m_Client.Disconnect();
            return false;
        }
    }
    return true;
}

}  // namespace AutomationView
