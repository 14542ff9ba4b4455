/*
 * Runs the broker thread and the socket file it listens on. Start probes the path, binds the
 * socket and launches the thread, which builds a Router and enters its poll loop. Each pass reads
 * the ready peers and handles their complete frames, accepts newcomers, writes out the queues and
 * last removes peers marked for closing. Handling a frame only appends to outbound queues; nothing
 * is sent before the end of the pass. Peer state belongs to that thread and needs no lock, and
 * other threads see just the atomic peer count. Stop wakes the loop through an eventfd and joins
 * it.
 */
#include "platform/eventbus/BusBroker.h"

#include <cjson/cJSON.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "platform/eventbus/JsonText.h"
#include "util/Console.h"

namespace Kavenor {

namespace {

using Clock = std::chrono::steady_clock;

struct Peer {
    Peer(int f, uint64_t i, std::size_t maxFrame) : fd(f), id(i), reader(maxFrame) {}
    int fd;
    uint64_t id;
    FrameReader reader;
    std::set<std::string> channels;
    std::deque<std::shared_ptr<const std::string>> outbound;
    std::size_t sentOfFront = 0;
    // Counts whole frames, including the part of the front one already sent: with frames of 1000
    // and 500 bytes queued it is 1500, stays 1500 after 400 bytes have gone, and falls to 500 when
    // the first frame is complete.
    std::size_t queuedBytes = 0;
    std::string dropReason;  // set: close at the end of this pass
    bool closed = false;     // the peer hung up (no report)
};

// State of one serving run; lives on the broker thread only.
class Router {
public:
    Router(const BrokerLimits& limits, int listenFd, int wakeFd, std::atomic<std::size_t>& peerCount)
        : m_Limits(limits), m_ListenFd(listenFd), m_WakeFd(wakeFd), m_PeerCount(peerCount)
    {
    }
    // Closes the peers only; the listening and wake descriptors belong to BusBroker, which closes
    // them after joining the thread.
    ~Router()
    {
        for (auto& peer : m_Peers) close(peer->fd);
        m_PeerCount = 0;
    }

    void Run()
    {
        std::vector<pollfd> fds;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const bool acceptPaused = Clock::now() < m_AcceptPausedUntil;
            fds.clear();
            fds.push_back({m_WakeFd, POLLIN, 0});
            // poll skips a negative descriptor, so a paused listener cannot wake the loop, yet its
            // slot keeps the order: 0 wake, 1 listener, peer i at i + 2.
            fds.push_back({acceptPaused ? -1 : m_ListenFd, POLLIN, 0});
            for (auto& peer : m_Peers) {
                // POLLOUT is asked for only while something is queued; an idle socket is nearly
                // always writable and would make poll return at once, over and over.
                fds.push_back({peer->fd, static_cast<short>(POLLIN | (peer->outbound.empty() ? 0 : POLLOUT)), 0});
            }
            if (poll(fds.data(), fds.size(), acceptPaused ? 100 : -1) < 0) {
                if (errno == EINTR) continue;
                PlainErr(std::string("kavenor-bus: poll failed: ") + std::strerror(errno));
                return;
            }
            if (fds[0].revents) return;  // Stop()

            const std::size_t count = m_Peers.size();  // peers accepted below are polled next pass
            for (std::size_t i = 0; i < count; ++i) {
                // References into m_Peers hold for the whole pass: peers are only marked here and
                // erased in RemoveDropped.
                Peer& peer = *m_Peers[i];
                const short events = fds[i + 2].revents;
                if (events & (POLLIN | POLLHUP | POLLERR)) Read(peer, buffer);
            }
            if (fds[1].revents) Accept();
            for (auto& peer : m_Peers) Flush(*peer);
            RemoveDropped();
        }
    }

private:
    // Marks the peer instead of closing it, since callers may be looping over m_Peers. The first
    // reason wins, and a peer that already hung up gets none.
    void Drop(Peer& peer, const std::string& reason)
    {
        if (peer.dropReason.empty() && !peer.closed) peer.dropReason = reason;
    }
    static bool Gone(const Peer& peer) { return peer.closed || !peer.dropReason.empty(); }

    void RemoveDropped()
    {
        std::erase_if(m_Peers, [](const std::unique_ptr<Peer>& peer) {
            if (!Gone(*peer)) return false;
            if (!peer->dropReason.empty()) {
                PlainErr("kavenor-bus: peer " + std::to_string(peer->id) + " dropped: " + peer->dropReason);
            }
            close(peer->fd);
            return true;
        });
        m_PeerCount = m_Peers.size();
    }

    void Accept()
    {
        for (;;) {
            const int fd = accept4(m_ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: stop accepting for a moment instead of spinning.
                    PlainErr(std::string("kavenor-bus: accept failed: ") + std::strerror(errno));
                    m_AcceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
                }
                return;  // EAGAIN: no more pending
            }
            // Surplus connections are accepted first and then closed; left in the backlog they
            // would keep the listener readable and the loop spinning.
            if (m_Peers.size() >= m_Limits.maxPeers) {
                PlainErr("kavenor-bus: peer limit of " + std::to_string(m_Limits.maxPeers) +
                         " reached; connection refused");
                close(fd);
                continue;
            }
            m_Peers.push_back(std::make_unique<Peer>(fd, m_NextPeerId++, m_Limits.maxFrame));
            m_PeerCount = m_Peers.size();
        }
    }

    // Takes at most one buffer, 64 KiB, per peer and pass, so a busy sender cannot keep the others
    // waiting; the rest stays in the kernel until poll reports it again.
    void Read(Peer& peer, std::vector<char>& buffer)
    {
        if (Gone(peer)) return;
        const ssize_t n = recv(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0) {
            peer.closed = true;
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) peer.closed = true;
            return;
        }
        peer.reader.Append(buffer.data(), static_cast<std::size_t>(n));
        std::string payload, error;
        FrameReader::Result r;
        // A frame may get this same peer dropped; the frames behind it are then ignored.
        while (!Gone(peer) && (r = peer.reader.Next(payload, error)) == FrameReader::Result::Frame) {
            HandleFrame(peer, payload);
        }
        if (!error.empty()) Drop(peer, error);
    }

    void HandleFrame(Peer& peer, const std::string& payload)
    {
        std::string error;
        cJSON* root = ParseJsonText(payload.data(), payload.size(), error);
        if (!root) return Drop(peer, "frame does not decode: " + error);
        const char* op = GetString(root, "op");
        if (!op) Drop(peer, "frame without an operation");
        else if (std::strcmp(op, "sub") == 0) Subscribe(peer, root);
        else if (std::strcmp(op, "pub") == 0) Publish(peer, root);
        else if (std::strcmp(op, "reply") == 0) Reply(peer, root);
        else Drop(peer, std::string("unknown operation '") + op + "'");
        cJSON_Delete(root);
    }

    void Subscribe(Peer& peer, const cJSON* root)
    {
        const char* channel = GetString(root, "channel");
        if (!IsValidName(channel)) return Drop(peer, "subscription without a valid channel name");
        const char* refusal = nullptr;
        // A channel already held is accepted again even at the limit. With a limit of 256 the
        // 256th channel finds 255 and goes in, the 257th is refused, and the peer stays connected.
        if (!peer.channels.count(channel) && peer.channels.size() >= m_Limits.maxSubscriptions) {
            refusal = "subscription limit reached";
        } else {
            peer.channels.insert(channel);
        }
        if (const auto id = GetId(root, "id")) {
            cJSON* ack = cJSON_CreateObject();
            cJSON_AddStringToObject(ack, "op", "ack");
            cJSON_AddNumberToObject(ack, "id", static_cast<double>(*id));
            if (refusal) cJSON_AddStringToObject(ack, "error", refusal);
            Enqueue(peer, std::make_shared<const std::string>(EncodeFrame(ack, kMaxFrameSize)));
            cJSON_Delete(ack);
        }
    }

    // Checks channel, type and data of a pub or reply and moves them into a
    // new envelope for the receivers; null (peer dropped) when they are bad.
    cJSON* Forwarded(Peer& peer, cJSON* root, const char* op)
    {
        const char* channel = GetString(root, "channel");
        const char* type = GetString(root, "type");
        cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
        if (!IsValidName(channel) || !IsValidName(type) || !cJSON_IsObject(data)) {
            Drop(peer, std::string(op) + " without a valid channel, type and data object");
            return nullptr;
        }
        cJSON* out = cJSON_CreateObject();
        cJSON_AddStringToObject(out, "op", op);
        cJSON_AddStringToObject(out, "channel", channel);
        cJSON_AddStringToObject(out, "type", type);
        // The data object changes owner without being copied; root is left without it and can
        // still be deleted by HandleFrame.
        cJSON_AddItemToObject(out, "data", cJSON_DetachItemViaPointer(root, data));
        return out;
    }

    // Takes ownership of envelope and deletes it on both paths. The slack above maxFrame leaves
    // room for the added members, so a payload near the limit can still be forwarded.
    std::shared_ptr<const std::string> Frame(Peer& peer, cJSON* envelope)
    {
        std::string frame = EncodeFrame(envelope, m_Limits.maxFrame + kEnvelopeSlack);
        cJSON_Delete(envelope);
        if (frame.empty()) {
            Drop(peer, "message grows over the frame limit when re-encoded");
            return nullptr;
        }
        return std::make_shared<const std::string>(std::move(frame));
    }

    void Publish(Peer& peer, cJSON* root)
    {
        const std::optional<uint64_t> id = GetId(root, "id");
        cJSON* out = Forwarded(peer, root, "msg");
        if (!out) return;
        // Copied because Frame deletes out, and the name is needed after that.
        const std::string channel = GetString(out, "channel");
        // Peer ids keep requests apart when two clients use the same id: peer 3 publishing with id
        // 7 reaches receivers as from 3, id 7, and their reply with to 3, id 7 comes back to peer
        // 3 alone.
        if (id) {
            cJSON_AddNumberToObject(out, "from", static_cast<double>(peer.id));
            cJSON_AddNumberToObject(out, "id", static_cast<double>(*id));
        }
        auto frame = Frame(peer, out);
        if (!frame) return;
        for (auto& other : m_Peers) {
            if (other.get() != &peer && !Gone(*other) && other->channels.count(channel)) Enqueue(*other, frame);
        }
    }

    // The requester gets the reply whether or not it subscribed to the channel, as its peer id
    // alone selects it.
    void Reply(Peer& peer, cJSON* root)
    {
        const std::optional<uint64_t> to = GetId(root, "to");
        const std::optional<uint64_t> id = GetId(root, "id");
        if (!to || !id) return Drop(peer, "reply without a valid to and id");
        cJSON* out = Forwarded(peer, root, "reply");
        if (!out) return;
        cJSON_AddNumberToObject(out, "id", static_cast<double>(*id));
        auto frame = Frame(peer, out);
        if (!frame) return;
        for (auto& other : m_Peers) {
            if (other->id == *to && !Gone(*other)) Enqueue(*other, frame);  // a requester that left gets nothing
        }
    }

    // A total equal to the limit still fits. By default that is 4194304 bytes: with 4000000
    // queued, a frame of 200000 makes 4200000 and drops the receiver, while the publisher carries
    // on.
    void Enqueue(Peer& peer, std::shared_ptr<const std::string> frame)
    {
        if (peer.queuedBytes + frame->size() > m_Limits.maxQueuedBytes) {
            return Drop(peer, "outbound queue over " + std::to_string(m_Limits.maxQueuedBytes) +
                                  " bytes (peer is not reading)");
        }
        peer.queuedBytes += frame->size();
        peer.outbound.push_back(std::move(frame));
    }

    void Flush(Peer& peer)
    {
        while (!Gone(peer) && !peer.outbound.empty()) {
            const std::string& front = *peer.outbound.front();
            const ssize_t n = send(peer.fd, front.data() + peer.sentOfFront, front.size() - peer.sentOfFront,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                peer.closed = true;  // EPIPE and the like: the peer has gone
                return;
            }
            peer.sentOfFront += static_cast<std::size_t>(n);
            if (peer.sentOfFront == front.size()) {
                peer.queuedBytes -= front.size();
                peer.outbound.pop_front();
                peer.sentOfFront = 0;
            }
        }
    }

    const BrokerLimits& m_Limits;
    int m_ListenFd;
    int m_WakeFd;
    std::atomic<std::size_t>& m_PeerCount;
    std::vector<std::unique_ptr<Peer>> m_Peers;
    // Counts up and is never reused, so a late reply cannot reach a newer connection.
    uint64_t m_NextPeerId = 1;
    Clock::time_point m_AcceptPausedUntil{};
};

// 0 when nothing answers on path (stale or absent), -EADDRINUSE when a
// broker does, or another negative errno.
int ProbeExisting(const std::string& path, const sockaddr_un& address)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
    if (!S_ISSOCK(st.st_mode)) return -EEXIST;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    close(fd);
    if (rc == 0 || err == EAGAIN) return -EADDRINUSE;  // EAGAIN: alive, backlog full
    if (err != ECONNREFUSED) return -err;
    // A refused connection means a socket file with no listener. It is removed because bind fails
    // on an existing path; if someone else removed it first, that is fine too.
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

}  // namespace

int BusBroker::Start(const std::string& socketPath)
{
    if (m_Thread.joinable()) return -EALREADY;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty()) return -EINVAL;
    if (socketPath.size() >= sizeof address.sun_path) return -ENAMETOOLONG;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    if (const int probe = ProbeExisting(socketPath, address); probe != 0) return probe;

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    struct stat st{};
    int err = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        err = errno;
        // A failed bind created no file, so only the descriptor is closed; the later failures also
        // unlink the path.
        close(fd);
        return -err;
    }
    // The mode is set before listen, so no client can connect while the file still has its default
    // permissions. The stat records which file is ours for Stop.
    if (chmod(socketPath.c_str(), 0660) != 0 || listen(fd, 64) != 0 || stat(socketPath.c_str(), &st) != 0) {
        err = errno;
    }
    const int wakeFd = err ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!err && wakeFd < 0) err = errno;
    if (err) {
        close(fd);
        unlink(socketPath.c_str());
        return -err;
    }
    m_Path = socketPath;
    m_ListenFd = fd;
    m_WakeFd = wakeFd;
    m_SocketDevice = st.st_dev;
    m_SocketInode = st.st_ino;
    m_Thread = std::thread(&BusBroker::Run, this);
    return 0;
}

void BusBroker::Run()
{
    Router router(m_Limits, m_ListenFd, m_WakeFd, m_PeerCount);
    router.Run();
}

// Does nothing unless a thread was started. The join must come before the closes, as the thread
// polls both descriptors until it ends. No lock is taken, so Start and Stop must not run at the
// same time.
void BusBroker::Stop()
{
    if (!m_Thread.joinable()) return;
    const uint64_t one = 1;
    if (write(m_WakeFd, &one, sizeof one) < 0) {
        // Cannot fail for a single increment of a fresh counter.
    }
    m_Thread.join();
    close(m_WakeFd);
    close(m_ListenFd);
    m_WakeFd = m_ListenFd = -1;
    // Remove the socket file only if it is still ours.
    struct stat st{};
    // Device and inode identify the file; a socket bound at the same path by someone else in the
    // meantime differs and stays.
    if (stat(m_Path.c_str(), &st) == 0 && st.st_dev == m_SocketDevice && st.st_ino == m_SocketInode) {
        unlink(m_Path.c_str());
    }
}

}  // namespace Kavenor
