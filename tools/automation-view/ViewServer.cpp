/*
 * Serves the embedded page and turns each /events request into a long-lived stream drawn from the
 * feed. The constructor sets up the thread pool and routes; after that Bind must succeed before
 * Run, which blocks until Stop. A stream joins the feed in its handler, is then driven by repeated
 * calls of a provider that waits on the client's queue, and leaves the feed in the release
 * callback.
 */
#include "tools/automation-view/ViewServer.h"

#include <httplib.h>

#include <cerrno>

#include "tools/automation-view/PageAssets.h"
#include "util/Console.h"

namespace AutomationView {

namespace {

// Everything the page loads comes from this server.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'";

std::string Peer(const httplib::Request& request)
{
    return request.remote_addr + ":" + std::to_string(request.remote_port);
}

}  // namespace

ViewServer::ViewServer(LiveFeed& feed) : m_Feed(feed), m_Server(std::make_unique<httplib::Server>())
{
    const std::size_t threads = feed.GetLimits().clients + kSpareThreads;
    // The server calls this factory when it starts to listen and owns the pool it returns. The
    // count is captured by value because the constructor has long returned by then.
    m_Server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    m_Server->set_write_timeout(kWriteTimeout);
    m_Server->set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy}, {"Cache-Control", "no-store"}});
    AddRoutes();
}

// Defined here because the header only declares httplib::Server, and unique_ptr needs the complete
// type to delete it.
ViewServer::~ViewServer() = default;

void ViewServer::AddRoutes()
{
    for (const PageAsset& asset : PageAssets()) {
        // The reference is to the table's element, not to a loop copy, so the asset table must
        // outlive the server.
        auto serve = [&asset](const httplib::Request&, httplib::Response& response) {
            response.set_content(asset.body.data(), asset.body.size(), std::string(asset.contentType));
        };
        m_Server->Get(std::string(asset.path), serve);
        if (asset.path == "/index.html") m_Server->Get("/", serve);
    }

    m_Server->Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
        std::shared_ptr<LiveFeed::Client> client = m_Feed.Join();
        const std::string peer = Peer(request);
        if (!client) {
            PlainErr("automation-view: /events client " + peer + " refused: " +
                     std::to_string(m_Feed.GetLimits().clients) + " clients connected already");
            response.status = 503;
            response.set_content("too many live-view clients\n", "text/plain");
            return;
        }
        PlainOut("automation-view: /events client " + peer + " connected (" + std::to_string(m_Feed.ClientCount()) +
                 " of " + std::to_string(m_Feed.GetLimits().clients) + ")");
        response.set_header("X-Accel-Buffering", "no");
        const std::string start = "retry: " + std::to_string(kClientRetry.count()) + "\n\n";
        const std::size_t limit = m_Feed.GetLimits().pendingBytes;
        // A write fails when the client closed the connection or took no
        // data for kWriteTimeout.
        auto write = [peer](httplib::DataSink& sink, std::string_view data) {
            if (sink.write(data.data(), data.size())) return true;
            PlainErr("automation-view: /events client " + peer + " dropped: closed, or took nothing for " +
                     std::to_string(kWriteTimeout.count()) + " s");
            return false;
        };
        // Called again and again until it returns false, with at most one write per call. It is
        // mutable because first has to change between calls: the retry line goes out at once,
        // before the first wait for a message.
        auto provide = [client, peer, start, limit, write, first = true](std::size_t,
                                                                         httplib::DataSink& sink) mutable {
            if (first) {
                first = false;
                return write(sink, start);
            }
            std::string frames;
            switch (client->Next(frames, kKeepAlive)) {
            case LiveFeed::Client::Status::Data:
                return write(sink, frames);
            case LiveFeed::Client::Status::Idle:
                // A line that starts with a colon is a comment to EventSource, so the page sees no
                // message.
                return write(sink, ": keep-alive\n\n");
            case LiveFeed::Client::Status::Dropped:
                PlainErr("automation-view: /events client " + peer + " dropped: more than " +
                         std::to_string(limit) + " bytes behind");
                return false;
            case LiveFeed::Client::Status::Closed:
                return false;
            }
            return false;
        };
        // Runs however the stream ends, and is the one place that gives the client's slot back to
        // the feed.
        auto release = [this, client, peer](bool) {
            m_Feed.Leave(client);
            PlainOut("automation-view: /events client " + peer + " left");
        };
        response.set_chunked_content_provider("text/event-stream", provide, release);
    });
}

int ViewServer::Bind(const std::string& host, int port, std::string& error)
{
    // Cleared so that an older error is not reported. A host that cannot be resolved may fail
    // without setting errno, which selects the other text below.
    errno = 0;
    const int chosen = port == 0 ? m_Server->bind_to_any_port(host) : port;
    const bool bound = port == 0 ? chosen > 0 : m_Server->bind_to_port(host, port);
    if (!bound) {
        error = "cannot listen on " + host + ":" + std::to_string(port) +
                (errno != 0 ? ": " + SystemErrorText(errno) : std::string(": not an address of this machine"));
        return -1;
    }
    return chosen;
}

bool ViewServer::Run()
{
    return m_Server->listen_after_bind();
}

void ViewServer::Stop()
{
    // Closing the feed first wakes providers that wait in Next. Otherwise Run, which joins the
    // pool's threads before it returns, could be held up for as long as kKeepAlive.
    m_Feed.Close();
    m_Server->stop();
}

}  // namespace AutomationView
