#pragma once
// Takes the live-view channels off the event bus into a LiveFeed.
//
// The first connection is tried every kConnectRetry until a broker answers
// (the view may start before the bus); after that the EventClient follows a
// restarted broker by itself. Messages are passed on as the JSON object
// they came as, whatever class name the sender gave them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/eventbus/EventClient.h"
#include "tools/automation-view/LiveFeed.h"

namespace AutomationView {

class BusFeed {
public:
    static constexpr std::chrono::milliseconds kConnectRetry{1000};

    BusFeed(std::string socketPath, LiveFeed& feed) : m_SocketPath(std::move(socketPath)), m_Feed(feed) {}
    ~BusFeed() { Stop(); }
    BusFeed(const BusFeed&) = delete;
    BusFeed& operator=(const BusFeed&) = delete;

    void Start();
    void Stop();

private:
    void Run();
    // Connects and subscribes every channel; false (disconnected again) when either failed.
    bool Subscribe();

    const std::string m_SocketPath;
    LiveFeed& m_Feed;
    Kavenor::EventClient m_Client;
    std::thread m_Thread;
    std::mutex m_Mutex;  // guards m_Stop
    std::condition_variable m_Wake;
    bool m_Stop = false;
};

}  // namespace AutomationView
