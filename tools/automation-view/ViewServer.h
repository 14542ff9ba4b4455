#pragma once
// The HTTP side of automation-view: the page (GET /, its files) and the
// Server-Sent Events stream GET /events fed by a LiveFeed. Read-only: it
// has no handler that takes data.
//
// Each /events client holds one of the server's threads while connected;
// the pool has kSpareThreads more than the feed's client limit, so the page
// still loads while the stream is full. A client over the limit gets 503.
// A client whose queue overflows, or that takes no data for kWriteTimeout,
// is disconnected.

#include <chrono>
#include <memory>
#include <string>

#include "tools/automation-view/LiveFeed.h"

namespace httplib {
class Server;
}

namespace AutomationView {

class ViewServer {
public:
    static constexpr std::size_t kSpareThreads = 4;
    static constexpr std::chrono::seconds kWriteTimeout{3};
    // A comment line after this long without a message, so that a gone
    // client is noticed while the bus is quiet.
    static constexpr std::chrono::milliseconds kKeepAlive{5000};
    // What the page's EventSource waits before it reconnects.
    static constexpr std::chrono::milliseconds kClientRetry{1000};

    explicit ViewServer(LiveFeed& feed);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Binds host:port (port 0: any free one); the bound port, or -1 with error.
    int Bind(const std::string& host, int port, std::string& error);
    // Serves until Stop.
    bool Run();
    // Ends the event streams and the server; callable from any thread.
    void Stop();

private:
    void AddRoutes();

    LiveFeed& m_Feed;
    std::unique_ptr<httplib::Server> m_Server;
};

}  // namespace AutomationView
