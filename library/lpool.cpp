#include "lpool.h"

#include "errdefs.h"
#include "util.h"
#include "util_internal.h"
#include "verbose.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace VyrSystem {

namespace {

// Listener ids: a process-wide space of their own; 0 names no listener.
SUIDGenerator listenerIds;

// The read list holds the signal tail and one entry per listener.
const unsigned short LISTENER_READ_LIST_MAX = 63;

// Back-off of a listener whose accept keeps failing, and of a wait that
// keeps failing: doubles from the first step up to the cap.
const long BACKOFF_FIRST_MS = 10;
const long BACKOFF_CAP_MS = 1000;

long msUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now)
{
    return when <= now ? 0 : static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

// The earlier of two waits, -1 standing for none on either side.
long soonerWait(long wait, long other)
{
    if (wait < 0)
        return other;
    if (other < 0)
        return wait;
    return std::min(wait, other);
}

long backOffMs(unsigned failures)
{
    long ms = BACKOFF_FIRST_MS;
    for (unsigned i = 1; i < failures && ms < BACKOFF_CAP_MS; ++i)
        ms *= 2;
    return std::min(ms, BACKOFF_CAP_MS);
}

void closeQuietly(SOCKET s)
{
    try {
        SocketClose(s);
    } catch (...) {
    }
}

}  // namespace

ListenerPool::ListenerPool(boost::shared_ptr<SSLHelper> sslFactory)
    : m_shared(std::make_shared<Shared>()),
      m_lock(m_shared->lock),
      m_ssl(false),
      m_sslFactory(std::move(sslFactory)),
      m_workerThread(0)
{
    SOCKETSETClear(&m_lists);
    SOCKETSETAdd(m_signal.getTailHandle(), SOCKETSET_READ, &m_lists);
}

ListenerPool::~ListenerPool()
{
    shutdown();
}

void ListenerPool::shutdown()
{
    // Held by the call itself: a waiting caller may destroy the pool as soon
    // as this call reports that it is done.
    const std::shared_ptr<Shared> shared = m_shared;
    const bool onWorker = m_workerThread.load() == getNativeThreadID();
    if (shared->shutDown.exchange(true)) {
        // Another call started first. A call from one of the host's
        // operations must not wait for itself; any other waits for that call
        // and for the thread, so the pool is never destroyed under a running
        // operation.
        if (onWorker)
            return;
        {
            std::unique_lock<std::mutex> guard(shared->stoppedLock);
            shared->stoppedChanged.wait(guard, [&] { return shared->stopped; });
        }
        _waitForWorker();
        return;
    }
    stop();
    sendSignal();
    // Destroyed from one of the host's operations on the thread itself, the
    // thread cannot be waited for: it ends when that operation returns.
    if (!onWorker)
        _waitForWorker();
    {
        LocalCriticalSection guard(m_lock);
        _closeAllPending();
        for (auto& entry : m_listeners)
            closeQuietly(entry.first);
        m_listeners.clear();
        SOCKETSETClear(&m_lists);
    }
    std::lock_guard<std::mutex> guard(shared->stoppedLock);
    shared->stopped = true;
    shared->stoppedChanged.notify_all();
}

void ListenerPool::_waitForWorker()
{
    // The worker ends once the host's operation in progress returns; it must
    // be gone before the sockets and the subclass.
    while (!stop(2000)) {
    }
}

namespace {

// A listener that could not be had returns 0 to the host; this line says why,
// in the system's words where the socket layer failed (609 bind, 610 listen:
// in use, not permitted, not this machine's address).
void logListenerRefused(const cstring& address, const cstring& port, short code, const cstring& reason)
{
    if (auto log = console())
        log->error("ListenerPool", code, "Cannot listen on %s:%s: %s", address.c_str(), port.c_str(),
                   reason.c_str());
}

cstring listenFailureReason(short code, int systemError)
{
    if (code == 608)
        return cstring("the address does not resolve");
    if (code > 600 && code < 640)
        return SystemErrorText(systemError);
    return cstring("the pool could not take the listener");
}

} // namespace

UINT64 ListenerPool::createListener(const cstring& address, const cstring& port)
{
    LocalCriticalSection guard(m_lock);
    if (m_shared->shutDown)
        return 0;
    if (SOCKETSETCount(&m_lists, SOCKETSET_READ) >= LISTENER_READ_LIST_MAX) {
        logListenerRefused(address, port, -1, "the pool holds as many listeners as it can");
        return 0;
    }
    SOCKET s = 0;
    try {
        s = SocketListener(address.c_str(), port.c_str());
        // Readiness may be stale by the time the thread accepts (the client
        // gave up): a blocking accept would then hang every listener.
        SocketSetNonBlocking(s, true);
        // The thread starts with the first listener rather than in the
        // constructor: started there it would call worker() while the
        // subclass is still being built.
        if (status() == THREAD_NOT_STARTED && !start(0))
            throw ThreadException(-1);
        Listener listener;
        listener.id = listenerIds.generate();
        if (!m_listeners.emplace(s, listener).second)
            throw SocketException(-1);
        if (!SOCKETSETAdd(s, SOCKETSET_READ, &m_lists)) {
            m_listeners.erase(s);
            throw SocketException(-1);
        }
        sendSignal();
        return listener.id;
    } catch (const Exception& e) {
        const int systemError = errno;
        if (s != 0)
            closeQuietly(s);
        logListenerRefused(address, port, e.code, listenFailureReason(e.code, systemError));
        return 0;
    }
}

bool ListenerPool::closeListener(UINT64 listener)
{
    if (listener == 0)
        return false;
    LocalCriticalSection guard(m_lock);
    try {
        auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                               [listener](const std::pair<const SOCKET, Listener>& e) { return e.second.id == listener; });
        if (it == m_listeners.end())
            return false;
        SOCKET s = it->first;
        SOCKETSETRemove(s, SOCKETSET_READ, &m_lists);
        m_listeners.erase(it);
        closeQuietly(s);
        // The thread may be waiting on the closed socket: have it take the
        // lists again.
        sendSignal();
        onListenerClosed(listener, 0);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

UINT16 ListenerPool::listenerPort(UINT64 listener)
{
    LocalCriticalSection guard(m_lock);
    for (auto& entry : m_listeners)
        if (entry.second.id == listener && listener != 0)
            return ListenerLocalPort(entry.first);
    return 0;
}

void ListenerPool::setSSL(bool on)
{
    // A thread that left the listeners out for a full table of handshakes
    // takes them back at once when handshakes are no longer wanted.
    if (m_ssl.exchange(on) != on)
        sendSignal();
}

bool ListenerPool::isSSL()
{
    return m_ssl;
}

void ListenerPool::onListenerClosed(UINT64, short) {}

void ListenerPool::sendSignal()
{
    try {
        m_signal.send();
    } catch (...) {
    }
}

SOCKET ListenerPool::workerGetSignalHandle()
{
    LocalCriticalSection guard(m_lock);
    return m_signal.getTailHandle();
}

bool ListenerPool::workerSocketSetGet(SOCKETSET& out, long& retryInMs)
{
    LocalCriticalSection guard(m_lock);
    SOCKETSETCopy(&out, &m_lists);
    retryInMs = -1;
    const Clock::time_point now = Clock::now();
    for (auto& entry : m_listeners) {
        if (entry.second.retryAt <= now)
            continue;
        SOCKETSETRemove(entry.first, SOCKETSET_READ, &out);
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(entry.second.retryAt - now).count()) + 1;
        retryInMs = soonerWait(retryInMs, left);
    }
    return true;
}

size_t ListenerPool::_waitList(std::vector<ListenerWaitEntry>& out, long& timeoutMs)
{
    SOCKETSET lists;
    workerSocketSetGet(lists, timeoutMs);
    LocalCriticalSection guard(m_lock);
    out.clear();
    // With no place for another handshake the listeners are not waited on:
    // their clients stay in the listen backlog, and the thread sleeps until
    // a handshake ends, runs out of time or may give way, and this list is
    // made again.
    const Clock::time_point now = Clock::now();
    long roomInMs = -1;
    const bool accepting = _roomForHandshake(now, roomInMs);
    timeoutMs = soonerWait(timeoutMs, roomInMs);
    for (UINT32 i = 0; i < lists.read.count; ++i) {
        const SOCKET s = lists.read.handles[i];
        if (accepting || m_listeners.find(s) == m_listeners.end())
            out.push_back(ListenerWaitEntry{s, false, false});
    }
    const size_t firstHandshake = out.size();
    for (auto& entry : m_pending) {
        out.push_back(ListenerWaitEntry{entry.first, entry.second.wantWrite, false});
        timeoutMs = soonerWait(timeoutMs, msUntil(entry.second.deadline, now));
    }
    return firstHandshake;
}

void ListenerPool::worker()
{
    // Kept by the thread: the pool itself may be gone when a host operation
    // returns.
    const std::shared_ptr<Shared> shared = m_shared;
    m_workerThread = getNativeThreadID();
    const SOCKET tail = workerGetSignalHandle();
    std::vector<ListenerWaitEntry> waitList;
    unsigned failures = 0;
    while (workerRun() && !shared->shutDown) {
        long timeoutMs = -1;
        const size_t firstHandshake = _waitList(waitList, timeoutMs);
        if (!ListenerWaitReady(waitList, timeoutMs)) {
            // A socket closed under the wait: a fresh list, after a pause
            // when it keeps happening.
            _waitAfterFailedSelect(tail, ++failures);
            continue;
        }
        failures = 0;
        if (!workerRun())
            break;
        // Handshakes first: a flight that came in counts as progress before
        // a newcomer looks for a place to take.
        const size_t count = waitList.size();
        for (size_t k = 0; k < count; ++k) {
            const size_t i = (firstHandshake + k) % count;
            const ListenerWaitEntry& entry = waitList[i];
            if (!entry.ready)
                continue;
            try {
                if (entry.socket == tail)
                    SignalLibAcceptSignal(tail);
                else if (i >= firstHandshake)
                    _stepHandshake(entry.socket, *shared);
                else
                    workerAccept(entry.socket);
            } catch (...) {
            }
            // Shut down, or destroyed, by the host meanwhile: nothing of the
            // pool may be touched any more.
            if (shared->shutDown)
                return;
        }
        _expireHandshakes(*shared);
        if (shared->shutDown)
            return;
    }
}

void ListenerPool::_waitAfterFailedSelect(SOCKET tail, unsigned failures)
{
    if (failures < 2)
        return;
    SOCKETSET signalOnly;
    SOCKETSETClear(&signalOnly);
    SOCKETSETAdd(tail, SOCKETSET_READ, &signalOnly);
    try {
        SocketSelectBlock(&signalOnly, static_cast<unsigned short>(backOffMs(failures)));
    } catch (...) {
    }
}

void ListenerPool::workerAccept(SOCKET listening)
{
    const std::shared_ptr<Shared> shared = m_shared;
    LocalCriticalSection guard(shared->lock);
    // Read once: the handshake table's room and the handshake itself must
    // agree on it.
    const bool tls = m_ssl;
    // A full table gives up only a handshake kept waiting past the grace;
    // with none, the client stays in the backlog until a place is free.
    SOCKET givesWay = 0;
    if (tls && m_pending.size() >= LISTENER_SSL_PENDING_MAX) {
        givesWay = _handshakeGivingWay(Clock::now(), *shared);
        // The host's operation may have shut the pool down.
        if (shared->shutDown || (givesWay == 0 && m_pending.size() >= LISTENER_SSL_PENDING_MAX))
            return;
    }
    // Looked up only now: a host operation run above may have closed it.
    auto it = m_listeners.find(listening);
    if (it == m_listeners.end() || it->second.id == 0)
        return;
    const UINT64 id = it->second.id;
    SOCKET accepted = 0;
    try {
        accepted = ListenerAcceptNext(listening);
    } catch (const Exception& e) {
        _backOff(it->second);
        onConnectionAcceptFailed(id, e.getErrorCode());
        return;
    }
    if (accepted == 0)
        return;
    it->second.failures = 0;
    if (!tls) {
        _handOver(id, accepted, boost::shared_ptr<SSLHANDLE>(), *shared);
        return;
    }
    if (givesWay != 0) {
        _closeHandshake(givesWay, *shared);
        // The host's operation may have shut the pool down.
        if (shared->shutDown) {
            closeQuietly(accepted);
            return;
        }
    }
    _startHandshake(id, accepted, *shared);
}

void ListenerPool::_startHandshake(UINT64 id, SOCKET accepted, const Shared& shared)
{
    PendingHandshake pending;
    pending.listener = id;
    if (m_sslFactory)
        pending.handshake = m_sslFactory->newSSLAcceptSteps(accepted);
    if (!pending.handshake) {
        _refuse(id, accepted, -1, shared);
        return;
    }
    pending.idleSince = Clock::now();
    pending.deadline = pending.idleSince + std::chrono::milliseconds(LISTENER_SSL_ACCEPT_MS);
    m_pending[accepted] = pending;
    // The client's first flight is often there already.
    _stepHandshake(accepted, shared);
}

void ListenerPool::_stepHandshake(SOCKET s, const Shared& shared)
{
    LocalCriticalSection guard(m_lock);
    auto it = m_pending.find(s);
    if (it == m_pending.end())
        return;
    const UINT64 id = it->second.listener;
    const SSLServerHandshake::Progress progress = it->second.handshake->step();
    const unsigned long advances = it->second.handshake->advances();
    if (advances != it->second.advances) {
        it->second.advances = advances;
        it->second.idleSince = Clock::now();
    }
    switch (progress) {
    case SSLServerHandshake::HANDSHAKE_WANT_READ:
        it->second.wantWrite = false;
        return;
    case SSLServerHandshake::HANDSHAKE_WANT_WRITE:
        it->second.wantWrite = true;
        return;
    case SSLServerHandshake::HANDSHAKE_DONE: {
        boost::shared_ptr<SSLHANDLE> handle = it->second.handshake->handOver();
        m_pending.erase(it);
        if (handle)
            _handOver(id, s, std::move(handle), shared);
        else
            _refuse(id, s, -1, shared);
        return;
    }
    default:
        m_pending.erase(it);
        _refuse(id, s, -1, shared);
        return;
    }
}

void ListenerPool::_expireHandshakes(const Shared& shared)
{
    LocalCriticalSection guard(m_lock);
    const Clock::time_point now = Clock::now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        const UINT64 id = it->second.listener;
        const SOCKET s = it->first;
        it = m_pending.erase(it);
        _refuse(id, s, -1, shared);
        // A host operation may have shut the pool down.
        if (shared.shutDown)
            return;
    }
}

bool ListenerPool::_roomForHandshake(Clock::time_point now, long& wakeInMs) const
{
    wakeInMs = -1;
    if (!m_ssl || m_pending.size() < LISTENER_SSL_PENDING_MAX)
        return true;
    Clock::time_point givesWayAt;
    _longestIdleHandshake(givesWayAt);
    if (givesWayAt <= now)
        return true;
    wakeInMs = msUntil(givesWayAt, now);
    return false;
}

// Only the handshake kept waiting longest, and only past the grace: a client
// between its flights, or one accepted before its hello came, keeps its place.
// Each candidate is moved on first: its flight may have come in while the
// thread was busy with others, and a busy thread must not count that against
// the client. One that moves on keeps its place, one that ends frees it.
SOCKET ListenerPool::_handshakeGivingWay(Clock::time_point now, const Shared& shared)
{
    for (;;) {
        Clock::time_point givesWayAt;
        const SOCKET longest = _longestIdleHandshake(givesWayAt);
        if (givesWayAt > now)
            return 0;
        const unsigned long advances = m_pending.at(longest).advances;
        _stepHandshake(longest, shared);
        if (shared.shutDown)
            return 0;
        auto it = m_pending.find(longest);
        if (it == m_pending.end())
            return 0;
        if (it->second.advances == advances)
            return longest;
    }
}

SOCKET ListenerPool::_longestIdleHandshake(Clock::time_point& givesWayAt) const
{
    SOCKET longest = 0;
    Clock::time_point since = Clock::time_point::max();
    for (auto& entry : m_pending) {
        if (entry.second.idleSince < since) {
            since = entry.second.idleSince;
            longest = entry.first;
        }
    }
    givesWayAt =
        longest == 0 ? Clock::time_point::max() : since + std::chrono::milliseconds(LISTENER_SSL_IDLE_GRACE_MS);
    return longest;
}

void ListenerPool::_closeHandshake(SOCKET s, const Shared& shared)
{
    auto it = m_pending.find(s);
    if (it == m_pending.end())
        return;
    const UINT64 id = it->second.listener;
    m_pending.erase(it);
    _refuse(id, s, -1, shared);
}

void ListenerPool::_closeAllPending()
{
    for (auto& entry : m_pending) {
        entry.second.handshake.reset();
        closeQuietly(entry.first);
    }
    m_pending.clear();
}

void ListenerPool::_handOver(UINT64 id, SOCKET accepted, boost::shared_ptr<SSLHANDLE> handle, const Shared& shared)
{
    short failure = 0;
    try {
        onConnectionAccepted(id, accepted, handle);
        return;
    } catch (const Exception& e) {
        failure = e.getErrorCode();
    } catch (...) {
        failure = -1;
    }
    // The session ends on the socket before it is closed: a copy the host
    // kept must not write to the number once another socket has it.
    if (handle)
        handle->close();
    handle.reset();
    _refuse(id, accepted, failure, shared);
}

void ListenerPool::_refuse(UINT64 id, SOCKET accepted, short code, const Shared& shared)
{
    closeQuietly(accepted);
    // An operation that threw may have destroyed the pool first.
    if (!shared.shutDown)
        onConnectionAcceptFailed(id, code);
}

void ListenerPool::_backOff(Listener& listener)
{
    ++listener.failures;
    listener.retryAt = Clock::now() + std::chrono::milliseconds(backOffMs(listener.failures));
}

}  // namespace VyrSystem
