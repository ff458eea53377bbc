// The accepting side of the library: listening sockets served by one thread.
//
// A ListenerPool owns any number of listening TCP sockets (at most 62, since
// they share one wait set with the pool's signal socket), each known by a
// 64-bit listener id. Its thread waits on all of them; for every incoming
// connection it accepts the socket, runs the TLS handshake when TLS is on
// (bounded to 4000 ms, and moved on beside every other accept so a client
// that never speaks holds up no other), and hands the socket and its TLS
// handle to the host's onConnectionAccepted, typically to be passed on to
// ConnectionPool::addSocket(s, host, port, ssl, true). While its table of
// handshakes is full, a new client waits in the listen backlog until a
// handshake ends or one has made no progress for a short grace and gives up
// its place (see LISTENER_SSL_PENDING_MAX).
//
// Locking: the pool's lock is held while a connection is accepted, during
// each handshake step and while the host's operations run, so those
// operations must not wait for another thread that calls createListener or
// closeListener of the same pool.
//
// A subclass calls shutdown() first thing in its destructor: the thread
// calls the subclass's operations and must be stopped before they go.
#ifndef VYRSYSTEM_LPOOL_H
#define VYRSYSTEM_LPOOL_H

#include "cstring.h"
#include "socket.h"
#include "sslsocket.h"
#include "thread.h"
#include "thread_common.h"
#include "types.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <unordered_map>
#include <vector>

namespace VyrSystem {

// Time a TLS client is given to complete its handshake.
const unsigned short LISTENER_SSL_ACCEPT_MS = 4000;
// TLS handshakes a pool keeps in progress at once. A client that comes while
// that many are pending takes the place of the handshake that has gone
// longest without progress, once that has lasted LISTENER_SSL_IDLE_GRACE_MS;
// the handshake given up is closed and reported to onConnectionAcceptFailed
// with -1 like any failed handshake. Progress is a change of the handshake's
// state - a message of the client's taken, a reply sent - not bytes
// received, so a hello dripped a byte at a time makes none. A handshake
// accepted, or moved on, within the grace is never closed for another: while
// every pending one is, new clients wait in the listen backlog (SOMAXCONN,
// cut to the system's limit), the pool's thread asleep until the first of
// them reaches the grace, a handshake ends or one runs out of time. Ready
// handshakes are moved on before new clients are accepted, and the one about
// to give way once more, so a flight that has come in counts before a
// newcomer takes a place, however busy the thread was.
//
// What a client meets while the table is full: it waits in the backlog
// behind the connections queued before it. Peers that stall (silent, stopped
// part-way through a record, dripping bytes) give their places up after the
// grace, a table of them at a time, so with k of them queued ahead of it a
// client gets in within about 1 + k / LISTENER_SSL_PENDING_MAX (whole tables)
// graces, however fast they connect again: measured, 0.5 s with 256 or 300
// such peers in all, 1.0 s with 600, 1.5 s with 1,000.
// Behind real clients it waits for their handshakes, about 1.5 ms of the one
// thread's CPU each (a burst of 2,000 is served in 2 to 3 s), and a peer
// that keeps moving its handshake on holds its place at most
// LISTENER_SSL_ACCEPT_MS. A client's own handshake time-out should allow for
// these waits.
//
// What a sustained attacker costs: peers that finish real handshakes, each
// record sent just within the grace, and connect again as soon as they are
// done are never given up, so each holds its place for a whole handshake -
// its hold time, about 2.4 s for a TLS 1.2 client whose every record comes
// 480 ms late, 1.65 s for TLS 1.3. The table then turns over about
// LISTENER_SSL_PENDING_MAX places per hold time, and a client queued behind
// k such peers waits about (k - 256) / 256 hold times. Measured with 1,000
// of them (TLS 1.2, 480 ms): 7.2 s, so none of 100 prompt clients with a 5 s
// time-out got in, while the attackers spent 0.06 to 0.12 of a core and no
// handshake held its place past 3.2 s. The pool cannot tell such a peer from
// a slow client; a host that must serve through this gives its clients that
// much patience, or limits connections per address in front of the listener
// (a firewall's limit on concurrent connections from one source).
const unsigned short LISTENER_SSL_PENDING_MAX = 256;
// How long a handshake may go without progress before a newcomer may take
// its place. Long enough for a real client's next flight when the client or
// the link is slow: in bursts of 2,000 and 3,000 clients on one machine that
// answer 250 ms after the server's reply, the longest wait between two steps
// of a handshake was 390 ms (the clients' own load adds to the delay), and
// graces of 100 and 250 ms closed hundreds of those clients; with every
// flight 20 ms late it was 260 ms. Short against LISTENER_SSL_ACCEPT_MS,
// since peers that stall turn the table over once per grace: at 1,000 ms the
// wait behind 1,000 of them doubled, to 3 s, and behind 600 silent ones to
// 2 s of a 4 s client time-out.
const unsigned short LISTENER_SSL_IDLE_GRACE_MS = 500;

// One socket the pool's thread waits on, and whether it became ready.
struct ListenerWaitEntry {
    SOCKET socket;
    bool forWrite;
    bool ready;
};

class VYR_API ListenerPool : public Thread {
public:
    ~ListenerPool() override;

    ListenerPool(const ListenerPool&) = delete;
    ListenerPool& operator=(const ListenerPool&) = delete;

    // A new listener on the first IPv4 address of address:port; 0 when the
    // pool is full or the socket cannot be made (nothing is left open).
    UINT64 createListener(const cstring& address, const cstring& port);
    // Closes a listener and calls onListenerClosed(listener, 0); false for an
    // id the pool does not hold.
    bool closeListener(UINT64 listener);
    // The local port a listener is bound to (useful after port "0"); 0 for
    // an id the pool does not hold.
    UINT16 listenerPort(UINT64 listener);

    // Accepted connections get a TLS handshake while this is on.
    void setSSL(bool on);
    bool isSSL();

    // Stops the thread, then closes every listener without callbacks.
    // Idempotent. Called on any thread but the pool's own, it returns only
    // once the thread has stopped and no host operation runs, even when
    // another call started the shutdown first; called from a host operation
    // it does not wait for that operation.
    void shutdown();

protected:
    // Throws when the signal socket cannot be made. The thread starts with
    // the first listener.
    explicit ListenerPool(boost::shared_ptr<SSLHelper> sslFactory);

    void worker() override;

    // A connection was accepted on listener; ssl is empty while TLS is off.
    // The receiver owns the socket from then on, unless it throws, in which
    // case the pool closes the socket and reports the failure.
    virtual void onConnectionAccepted(UINT64 listener, SOCKET s, boost::shared_ptr<SSLHANDLE> ssl) = 0;
    // Accepting on listener, or the handshake, failed with code; any socket
    // already accepted has been closed. A listener whose accept failed (611:
    // out of descriptors, say) is tried again after a pause of 10 ms that
    // doubles, up to 1 s, while it keeps failing.
    virtual void onConnectionAcceptFailed(UINT64 listener, short code) = 0;
    // closeListener closed listener (code 0).
    virtual void onListenerClosed(UINT64 listener, short code);

private:
    typedef std::chrono::steady_clock Clock;

    struct Listener {
        UINT64 id = 0;
        // An accept that keeps failing (say, out of descriptors) leaves the
        // socket readable; it is left out of the wait until this time.
        Clock::time_point retryAt{};
        unsigned failures = 0;
    };

    // A TLS client whose handshake is under way; the thread moves it on
    // whenever its socket is ready, beside every other accept.
    struct PendingHandshake {
        UINT64 listener = 0;
        boost::shared_ptr<SSLServerHandshake> handshake;
        Clock::time_point deadline{};
        // Since the accept or the handshake's last change of state.
        Clock::time_point idleSince{};
        unsigned long advances = 0;
        bool wantWrite = false;
    };

    void sendSignal();
    SOCKET workerGetSignalHandle();
    // The lists to wait on, without listeners that are backing off; the time
    // until the first of those may be tried again (-1: none is).
    bool workerSocketSetGet(SOCKETSET& out, long& retryInMs);
    // Everything the thread waits on: the signal tail first, then the
    // listeners, then the pending handshakes; the longest wait before
    // something is due. Returns where the handshakes begin in out.
    size_t _waitList(std::vector<ListenerWaitEntry>& out, long& timeoutMs);
    // The lock and the shut-down flag live apart from the pool: a host
    // operation may destroy the pool on the pool's own thread, which still
    // leaves the lock and reads the flag when that operation returns.
    struct Shared {
        CriticalSection lock;
        std::atomic<bool> shutDown{false};
        // Set when the first shutdown() is done with the pool.
        std::mutex stoppedLock;
        std::condition_variable stoppedChanged;
        bool stopped = false;
    };

    void workerAccept(SOCKET listening);
    void _startHandshake(UINT64 id, SOCKET accepted, const Shared& shared);
    void _stepHandshake(SOCKET s, const Shared& shared);
    void _expireHandshakes(const Shared& shared);
    // Whether a new client can be given a handshake now: a place is free, or
    // one may be given up. When not, wakeInMs is when one may.
    bool _roomForHandshake(Clock::time_point now, long& wakeInMs) const;
    // The handshake that may give way to a new client, 0 for none (a place
    // may have come free meanwhile).
    SOCKET _handshakeGivingWay(Clock::time_point now, const Shared& shared);
    // The handshake that has gone longest without progress, and when it may
    // give way; 0 (and never) for none.
    SOCKET _longestIdleHandshake(Clock::time_point& givesWayAt) const;
    void _closeHandshake(SOCKET s, const Shared& shared);
    void _closeAllPending();
    void _handOver(UINT64 id, SOCKET accepted, boost::shared_ptr<SSLHANDLE> handle, const Shared& shared);
    void _refuse(UINT64 id, SOCKET accepted, short code, const Shared& shared);
    void _backOff(Listener& listener);
    void _waitAfterFailedSelect(SOCKET tail, unsigned failures);
    void _waitForWorker();

    std::shared_ptr<Shared> m_shared;
    CriticalSection& m_lock;
    SignalSocket m_signal;
    SOCKETSET m_lists;
    std::unordered_map<SOCKET, Listener> m_listeners;
    std::unordered_map<SOCKET, PendingHandshake> m_pending;
    std::atomic<bool> m_ssl;
    boost::shared_ptr<SSLHelper> m_sslFactory;
    std::atomic<UINT32> m_workerThread;
};

// Platform layer of the listener pool (lpool_posix.cpp).
// Waits up to timeoutMs milliseconds (-1: no limit) until an entry is ready
// (a hang-up or error counts) and marks those that are; true also when the
// time ran out. False when the wait failed or holds a socket that is no
// longer open.
VYR_API bool ListenerWaitReady(std::vector<ListenerWaitEntry>& entries, long timeoutMs);
// The next pending connection of a non-blocking listening socket, as a
// blocking socket; 0 when none is pending (SocketException 611 on failure).
VYR_API SOCKET ListenerAcceptNext(SOCKET listening);
// The local port of a bound socket; 0 when it cannot be read.
VYR_API UINT16 ListenerLocalPort(SOCKET s);

}  // namespace VyrSystem

#endif
