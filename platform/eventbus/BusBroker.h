#pragma once
// Event-bus broker: accepts EventClient connections on a Unix stream socket
// and forwards each published message to the other peers subscribed to its
// channel (wire format in BusProtocol.h). One thread, poll() over
// non-blocking sockets.
//
// Bounded everywhere, and a misbehaving peer costs only its own connection:
// - a frame over maxFrame, a frame that does not decode or an unknown
//   operation drops that peer;
// - each peer has an outbound queue of at most maxQueuedBytes; a peer that
//   stops reading is dropped when its queue would overflow (no message is
//   silently lost for a peer that stays connected);
// - at most maxPeers connections (further ones are closed at once) and
//   maxSubscriptions channels per peer (further ones are refused).
// Each drop is reported on stderr with its reason.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include <sys/types.h>

#include "platform/eventbus/BusProtocol.h"

namespace Kavenor {

struct BrokerLimits {
    std::size_t maxFrame = kMaxFrameSize;
    std::size_t maxPeers = 64;
    std::size_t maxQueuedBytes = 4 * 1024 * 1024;
    std::size_t maxSubscriptions = 256;
};

class BusBroker {
public:
    explicit BusBroker(BrokerLimits limits = {}) : m_Limits(limits) {}
    ~BusBroker() { Stop(); }
    BusBroker(const BusBroker&) = delete;
    BusBroker& operator=(const BusBroker&) = delete;

    // Creates the socket (mode 0660) and starts serving. A socket file that
    // no broker answers on is replaced. 0, or a negative errno:
    // -EADDRINUSE a live broker answers on the path, -EEXIST the path is not
    // a socket, -EALREADY already serving, others from the system calls.
    int Start(const std::string& socketPath);
    // Closes every connection and removes the socket file. Idempotent.
    void Stop();

    std::size_t PeerCount() const { return m_PeerCount.load(); }
    const std::string& Path() const { return m_Path; }

private:
    void Run();

    BrokerLimits m_Limits;
    std::string m_Path;
    int m_ListenFd = -1;
    int m_WakeFd = -1;
    dev_t m_SocketDevice = 0;
    ino_t m_SocketInode = 0;
    std::thread m_Thread;
    std::atomic<std::size_t> m_PeerCount{0};
};

}  // namespace Kavenor
