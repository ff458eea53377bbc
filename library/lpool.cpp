#include "lpool.h"

#include "errdefs.h"
#include "util.h"

#include <algorithm>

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
    if (m_shared->shutDown.exchange(true))
        return;
    stop();
    sendSignal();
    // The worker ends within one handshake (4000 ms) plus what the host's
    // operations take; it must be gone before the sockets and the subclass.
    // Destroyed from one of the host's operations on the thread itself, the
    // thread cannot be waited for: it ends when that operation returns.
    if (m_workerThread.load() != getNativeThreadID()) {
        while (!stop(2000)) {
        }
    }
    LocalCriticalSection guard(m_lock);
    for (auto& entry : m_listeners)
        closeQuietly(entry.first);
    m_listeners.clear();
    SOCKETSETClear(&m_lists);
}

UINT64 ListenerPool::createListener(const cstring& address, const cstring& port)
{
    LocalCriticalSection guard(m_lock);
    if (m_shared->shutDown || SOCKETSETCount(&m_lists, SOCKETSET_READ) >= LISTENER_READ_LIST_MAX)
        return 0;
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
    } catch (const Exception&) {
        if (s != 0)
            closeQuietly(s);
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
    m_ssl = on;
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
        retryInMs = retryInMs < 0 ? left : std::min(retryInMs, left);
    }
    return true;
}

void ListenerPool::worker()
{
    // Kept by the thread: the pool itself may be gone when a host operation
    // returns.
    const std::shared_ptr<Shared> shared = m_shared;
    m_workerThread = getNativeThreadID();
    const SOCKET tail = workerGetSignalHandle();
    SOCKETSETIterator reads(SOCKETSET_READ, false);
    unsigned failures = 0;
    while (workerRun() && !shared->shutDown) {
        SOCKETSET copy;
        long retryInMs = -1;
        workerSocketSetGet(copy, retryInMs);
        try {
            if (retryInMs < 0)
                SocketSelectBlock(&copy);
            else
                SocketSelectBlock(&copy, static_cast<unsigned short>(std::min(retryInMs, BACKOFF_CAP_MS)));
            failures = 0;
        } catch (...) {
            // A time-out while listeners back off is the normal way round;
            // anything else (a socket closed under the wait) gets a fresh
            // copy, after a pause when it keeps happening.
            if (retryInMs < 0)
                _waitAfterFailedSelect(tail, ++failures);
            continue;
        }
        if (!workerRun())
            break;
        reads.begin(&copy);
        for (SOCKET s = reads.next(); s != 0; s = reads.next()) {
            try {
                if (s == tail)
                    SignalLibAcceptSignal(tail);
                else
                    workerAccept(s);
            } catch (...) {
            }
            // Shut down, or destroyed, by the host meanwhile: nothing of the
            // pool may be touched any more.
            if (shared->shutDown)
                return;
        }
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
    _accepted(id, accepted, *shared);
}

void ListenerPool::_accepted(UINT64 id, SOCKET accepted, const Shared& shared)
{
    short failure = 0;
    {
        boost::shared_ptr<SSLHANDLE> handle;
        try {
            if (m_ssl) {
                if (m_sslFactory)
                    handle = m_sslFactory->newSSLAccept(accepted, LISTENER_SSL_ACCEPT_MS);
                if (!handle)
                    throw Exception(-1);
            }
            onConnectionAccepted(id, accepted, handle);
            return;
        } catch (const Exception& e) {
            failure = e.getErrorCode();
        } catch (...) {
            failure = -1;
        }
        // The TLS object goes first: it may still write its close notice.
    }
    closeQuietly(accepted);
    // An operation that threw may have destroyed the pool first.
    if (!shared.shutDown)
        onConnectionAcceptFailed(id, failure);
}

void ListenerPool::_backOff(Listener& listener)
{
    ++listener.failures;
    listener.retryAt = Clock::now() + std::chrono::milliseconds(backOffMs(listener.failures));
}

}  // namespace VyrSystem
