#include "cpool_internal.h"
#include "errdefs.h"
#include "util.h"
#include "verbose.h"

#include <chrono>
#include <mutex>

namespace VyrSystem {

using namespace cpool_detail;

namespace cpool_detail {

std::atomic<UINT64> receiveBudget{ConnectionPool::DefaultReceiveMemoryBudget};
std::atomic<UINT64> receiveInUse{0};
std::atomic<UINT32> receiveStallMs{ConnectionPool::DefaultReceiveStallMs};
std::atomic<UINT64> outputLimit{ConnectionPool::DefaultConnectionOutputLimit};
std::atomic<UINT64> outputSoftLimit{ConnectionPool::DefaultConnectionOutputSoftLimit};
std::atomic<UINT32> outputSoftMs{ConnectionPool::DefaultConnectionOutputSoftMs};

INT64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

thread_local HandOffBatch* HandOffBatch::t_current = nullptr;

thread_local const boost::shared_ptr<ConnectionHold>* t_handOffHold = nullptr;

}  // namespace cpool_detail

namespace {

// Process-wide id spaces. Constant-initialised with a trivial destructor, so
// no order of static construction or destruction can reach them.
SUIDGenerator connectionIdGenerator;
std::atomic<UINT64> poolIdCounter{0};

// Each output bound is checked against the other and set as one step, so two
// threads setting them cannot leave the soft bound above the hard one.
// Never destroyed, like the bounds it guards.
std::mutex& outputBoundsLock()
{
    static std::mutex* lock = new std::mutex();
    return *lock;
}

// The last look-up of each kind a thread made in a pool's tables, valid while
// the tables' version is unchanged: a producer queueing to one connection, or
// the notification thread turning one socket into its id, then takes the
// pool lock only when something changed.
struct PoolLookupCache {
    UINT64 pool = 0;
    UINT64 version = 0;
    SOCKET socket = 0;
    UINT64 conn = 0;
};

struct PoolQueueCache {
    UINT64 pool = 0;
    UINT64 version = 0;
    UINT64 conn = 0;
    SOCKET socket = 0;
    boost::weak_ptr<SocketSet> set;
};

thread_local PoolLookupCache t_socketLookup;
thread_local PoolQueueCache t_queueLookup;

// Accounted for each event on top of its body.
const UINT64 EVENT_OVERHEAD = sizeof(CPOOLNSTRUCT);

}  // namespace

// ---------------------------------------------------------------------------
// ConnectionPoolNotify
// ---------------------------------------------------------------------------

ConnectionPoolNotify::ConnectionPoolNotify(ConnectionPoolInterface* owner) : m_owner(owner) {}

ConnectionPoolNotify::~ConnectionPoolNotify()
{
    shutdown();
}

void ConnectionPoolNotify::add(const CPOOLNSTRUCT& event)
{
    if (HandOffBatch::append(this, event, t_handOffHold))
        return;
    bool wakeNeeded = false;
    m_backlogBytes.fetch_add(weight(event), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.push_back(event);
        if (t_handOffHold != nullptr && *t_handOffHold)
            m_queue.back().hold = *t_handOffHold;
        wakeNeeded = _takeSleeper();
    }
    // Woken after the lock is released, so the thread does not wake only to
    // wait for it.
    if (wakeNeeded)
        wake();
}

void ConnectionPoolNotify::addAll(std::vector<CPOOLNSTRUCT>& events)
{
    UINT64 bytes = 0;
    for (const CPOOLNSTRUCT& event : events)
        bytes += weight(event);
    m_backlogBytes.fetch_add(bytes, std::memory_order_relaxed);
    bool wakeNeeded = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        for (CPOOLNSTRUCT& event : events)
            m_queue.push_back(std::move(event));
        wakeNeeded = _takeSleeper();
    }
    events.clear();
    if (wakeNeeded)
        wake();
}

void ConnectionPoolNotify::wake()
{
    cpool_platform::wakeOne(m_wakeWord);
}

// With the queue lock held: whether the thread sleeps and is to be woken once
// the lock is let go. One wake-up is enough for everything until it runs.
bool ConnectionPoolNotify::_takeSleeper()
{
    if (!m_waiting)
        return false;
    m_waiting = false;
    m_wakeWord.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void ConnectionPoolNotify::releaseParked()
{
    m_releaseWanted.store(true);
    bool wakeNeeded = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        wakeNeeded = _takeSleeper();
    }
    if (wakeNeeded)
        wake();
}

bool ConnectionPoolNotify::workerGetNotification(CPOOLNSTRUCT& event)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_queue.empty())
        return false;
    event = std::move(m_queue.front());
    m_queue.pop_front();
    _handled(event, false);
    return true;
}

size_t ConnectionPoolNotify::queued()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    return m_queue.size();
}

void ConnectionPoolNotify::shutdown()
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_stopping = true;
        m_wakeWord.fetch_add(1, std::memory_order_relaxed);
    }
    cpool_platform::wakeOne(m_wakeWord);
    stop();
    if (!stop(2000) && !isCurrentThread()) {
        // A callback is still running: the pool must outlive it, so wait for
        // the thread however long it takes (the stop already warned).
        try {
            terminate(0);
        } catch (...) {
        }
    }
    std::lock_guard<std::mutex> guard(m_queueLock);
    for (const CPOOLNSTRUCT& dropped : m_queue)
        _handled(dropped, false);
    m_queue.clear();
    _dropParked();
}

UINT64 ConnectionPoolNotify::weight(const CPOOLNSTRUCT& event)
{
    return EVENT_OVERHEAD + (event.body ? UINT64(event.body->size()) : 0);
}

// An event leaves the backlog; a set that stopped reading its connection
// for the backlog is woken once enough has been handled.
void ConnectionPoolNotify::_handled(const CPOOLNSTRUCT& event, bool wake)
{
    _leaveBacklog(event);
    _leaveHold(event, wake);
}

void ConnectionPoolNotify::_leaveBacklog(const CPOOLNSTRUCT& event)
{
    m_backlogBytes.fetch_sub(weight(event), std::memory_order_relaxed);
}

void ConnectionPoolNotify::_leaveHold(const CPOOLNSTRUCT& event, bool wake)
{
    ConnectionHold* hold = event.hold.get();
    if (hold == nullptr)
        return;
    const UINT64 w = weight(event);
    // Sequentially consistent with the set's flag-then-count: either it
    // sees the count fallen or this thread sees the flag.
    const UINT64 left = hold->handedOff.fetch_sub(w) - w;
    if (wake && left <= CONNECTION_HANDOFF_LIMIT / 2 && hold->waiting.load() && hold->waiting.exchange(false))
        hold->set->sendSignal();
}

// A received message of an accepted connection whose output is over the soft
// bound waits, and so does whatever of that connection comes after it, but
// for deliveries, which a host may pace itself by. A close hands on what
// waited first: the connection's output is gone with it. What waits still
// counts against its connection, whose reading stops once that is too much,
// but no longer against the pool's backlog, so other connections go on.
bool ConnectionPoolNotify::_park(CPOOLNSTRUCT& event)
{
    if (event.conn == 0 || event.type == CPOOL_EVENT_DELIVERED || event.type == CPOOL_EVENT_OPENED)
        return false;
    const bool over = event.type == CPOOL_EVENT_RECEIVED && event.hold && event.hold->outputOver.load();
    // Nothing parked: no look-up for the events of a pool whose peers read.
    if (m_parked.empty() && !over)
        return false;
    auto it = m_parked.find(event.conn);
    if (it == m_parked.end()) {
        if (!over)
            return false;
        it = m_parked.emplace(event.conn, std::deque<CPOOLNSTRUCT>()).first;
    } else if (event.type == CPOOL_EVENT_CLOSED) {
        std::deque<CPOOLNSTRUCT> waiting;
        waiting.swap(it->second);
        m_parked.erase(it);
        if (!_handOnParked(waiting, false))
            return true;
        for (const CPOOLNSTRUCT& dropped : waiting)
            _leaveHold(dropped, false);
        return false;
    }
    _leaveBacklog(event);
    it->second.push_back(std::move(event));
    return true;
}

// Hands on parked events in order (while the connection's output stays within
// the bound, when asked); false once the owner has gone with a callback.
bool ConnectionPoolNotify::_handOnParked(std::deque<CPOOLNSTRUCT>& waiting, bool whileUnderBound)
{
    while (!waiting.empty() && workerRun() && !m_stopping) {
        const CPOOLNSTRUCT& next = waiting.front();
        if (whileUnderBound && next.hold && next.hold->outputOver.load())
            break;
        CPOOLNSTRUCT parked = std::move(waiting.front());
        waiting.pop_front();
        _dispatch(parked);
        if (!workerRun())
            return false;
        _leaveHold(parked, true);
    }
    return true;
}

void ConnectionPoolNotify::_handOn(CPOOLNSTRUCT& event)
{
    if (_park(event))
        return;
    _dispatch(event);
    if (!workerRun())
        return;
    _handled(event, true);
}

// Hands on the parked messages of connections whose output has fallen, in
// order, until a handler takes the output over the bound again.
void ConnectionPoolNotify::_releaseParked()
{
    if (!m_releaseWanted.load(std::memory_order_relaxed) || !m_releaseWanted.exchange(false))
        return;
    for (auto it = m_parked.begin(); it != m_parked.end() && workerRun() && !m_stopping;) {
        std::deque<CPOOLNSTRUCT>& waiting = it->second;
        if (!_handOnParked(waiting, true))
            return;
        if (waiting.empty())
            it = m_parked.erase(it);
        else
            ++it;
    }
}

void ConnectionPoolNotify::_dropParked()
{
    for (auto& entry : m_parked)
        for (const CPOOLNSTRUCT& dropped : entry.second)
            _leaveHold(dropped, false);
    m_parked.clear();
}

bool ConnectionPoolNotify::_waitForEvents(std::deque<CPOOLNSTRUCT>& batch)
{
    std::unique_lock<std::mutex> guard(m_queueLock);
    // Idle: wait at most 80 ms, woken at once by an event or a stop. The
    // wait is a bare futex on a wake counter: unlike a condition variable it
    // takes no lock on waking, so a wake-up costs one system call on each
    // side.
    while (m_queue.empty() && !m_stopping && !m_releaseWanted.load()) {
        m_waiting = true;
        const UINT32 seen = m_wakeWord.load(std::memory_order_relaxed);
        guard.unlock();
        const bool woken = cpool_platform::waitChange(m_wakeWord, seen, 80);
        guard.lock();
        if (!woken)
            break;
    }
    m_waiting = false;
    if (m_queue.empty() || m_stopping)
        return false;
    batch.swap(m_queue);
    return true;
}

bool ConnectionPoolNotify::isCurrentThread() const
{
    return m_nativeThread.load() == getNativeThreadID();
}

void ConnectionPoolNotify::worker()
{
    m_nativeThread = getNativeThreadID();
    std::deque<CPOOLNSTRUCT> batch;
    while (workerRun() && !m_stopping) {
        const bool got = _waitForEvents(batch);
        _releaseParked();
        if (!got)
            continue;
        // Events are taken in order, all that are waiting at once.
        // workerRun() first: an owner released by a callback on this thread
        // takes the pool with it, and only the thread's own state is left.
        while (!batch.empty() && workerRun() && !m_stopping) {
            CPOOLNSTRUCT event = std::move(batch.front());
            batch.pop_front();
            _handOn(event);
            if (!workerRun())
                break;
            _releaseParked();
        }
        if (workerRun()) {
            for (const CPOOLNSTRUCT& dropped : batch)
                _handled(dropped, false);
        }
        batch.clear();
    }
}

void ConnectionPoolNotify::_dispatch(const CPOOLNSTRUCT& event)
{
    if (event.type > CPOOL_EVENT_ERROR)
        return;
    try {
        UINT64 conn = m_owner->SUIDFromSocket(event.socket);
        // The socket must still belong to the connection the event was
        // posted for: a descriptor number is reused as soon as it is closed.
        if (conn == 0 || (event.conn != 0 && event.conn != conn))
            return;
        switch (event.type) {
        case CPOOL_EVENT_OPENED:
            m_owner->onConnectionOpened(conn);
            break;
        case CPOOL_EVENT_CLOSED:
            m_owner->connectionCleanup(conn);
            m_owner->onConnectionClosed(conn, event.closedByPeer, event.code);
            break;
        case CPOOL_EVENT_ARRIVE:
            m_owner->onMessageArrive(conn, event.msg, event.msgType, event.length);
            break;
        case CPOOL_EVENT_RECEIVED:
            m_owner->onMessageReceived(conn, event.msg, event.msgType, event.body);
            break;
        case CPOOL_EVENT_DELIVERED:
            m_owner->onMessageDelivered(conn, event.msg, event.body);
            break;
        default:
            m_owner->onMessageError(conn, event.msg, event.body, event.code);
            break;
        }
    } catch (const Exception& e) {
        console()->error("CPool", e.getErrorCode(), "Notification thread exception %s",
                         e.getErrorMessage().c_str());
    } catch (...) {
        console()->error("CPool", 0, "Notification thread exiting");
    }
}

// ---------------------------------------------------------------------------
// ConnectionPool
// ---------------------------------------------------------------------------

ConnectionPool::ConnectionPool() : m_id(++poolIdCounter), m_notify(this)
{
    if (!m_notify.start(0))
        throw MessagingException(-1, "notification thread could not be started");
}

ConnectionPool::~ConnectionPool()
{
    shutdown();
}

void ConnectionPool::shutdown()
{
    bool first = false;
    {
        LocalCriticalSection guard(m_lock);
        first = !m_shutDown;
        m_shutDown = true;
    }
    if (first) {
        _stopAndClose();
        std::lock_guard<std::mutex> guard(m_stoppedLock);
        m_stopped = true;
        // Notified under the lock: a waiter may destroy the pool as soon as
        // it sees the flag, and must not find the lock still held.
        m_stoppedChanged.notify_all();
        return;
    }
    // A callback that shuts its own pool down must not wait for itself.
    if (isNotificationThread())
        return;
    // Another caller started first: it may still be waiting for the threads,
    // and a caller about to destroy the pool must not go on before them.
    {
        std::unique_lock<std::mutex> guard(m_stoppedLock);
        m_stoppedChanged.wait(guard, [this] { return m_stopped; });
    }
    // A first call made by a callback on the notification thread could not
    // wait for that callback; this one does.
    while (!m_notify.stop(2000)) {
    }
}

void ConnectionPool::_stopAndClose()
{
    m_notify.shutdown();
    std::deque<boost::shared_ptr<SocketSet>> sets;
    {
        LocalCriticalSection guard(m_lock);
        sets = m_sets;
    }
    for (auto& set : sets)
        set->requestStop();
    for (auto& set : sets)
        set->waitStopped();
    LocalCriticalSection guard(m_lock);
    std::vector<SOCKET> open;
    std::vector<boost::shared_ptr<SSLHANDLE>> sessions;
    for (auto& entry : m_connections) {
        open.push_back(entry.second.socket);
        if (entry.second.tls)
            sessions.push_back(entry.second.tls);
    }
    // The socket objects go before their sockets: a caller still holding a
    // set must find nothing to use. Then no thread reads or writes the TLS
    // sessions, which end on their sockets before those are closed.
    for (auto& set : sets)
        set->removeAllSockets();
    m_setTable.clear();
    _tablesChanged();
    m_sets.clear();
    sets.clear();
    for (auto& tls : sessions)
        tls->close();
    for (SOCKET s : open) {
        try {
            SocketClose(s);
        } catch (...) {
        }
    }
    m_connections.clear();
    m_bySocket.clear();
    _tablesChanged();
}

void ConnectionPool::setMaxBodyLength(UINT32 bytes)
{
    LocalCriticalSection guard(m_lock);
    m_maxBody = bytes;
}

UINT32 ConnectionPool::maxBodyLength()
{
    LocalCriticalSection guard(m_lock);
    return m_maxBody;
}

void ConnectionPool::setReceiveMemoryBudget(UINT64 bytes)
{
    ReceiveBudget::resize(bytes);
}

UINT64 ConnectionPool::receiveMemoryBudget()
{
    return receiveBudget.load(std::memory_order_relaxed);
}

UINT64 ConnectionPool::receiveMemoryInUse()
{
    return receiveInUse.load(std::memory_order_relaxed);
}

void ConnectionPool::setReceiveStallTimeout(UINT32 ms)
{
    receiveStallMs.store(ms, std::memory_order_relaxed);
}

UINT32 ConnectionPool::receiveStallTimeout()
{
    return receiveStallMs.load(std::memory_order_relaxed);
}

void ConnectionPool::setConnectionOutputSoftLimit(UINT64 bytes, UINT32 ms)
{
    {
        std::lock_guard<std::mutex> guard(outputBoundsLock());
        if (bytes > outputLimit.load(std::memory_order_relaxed))
            throw MessagingException(-1, "the soft output bound must not be above the hard output bound");
        outputSoftLimit.store(bytes, std::memory_order_relaxed);
        outputSoftMs.store(ms, std::memory_order_relaxed);
    }
    outputBoundsChanged();
}

UINT64 ConnectionPool::connectionOutputSoftLimit()
{
    return outputSoftLimit.load(std::memory_order_relaxed);
}

UINT32 ConnectionPool::connectionOutputSoftMs()
{
    return outputSoftMs.load(std::memory_order_relaxed);
}

void ConnectionPool::setConnectionOutputLimit(UINT64 bytes)
{
    {
        std::lock_guard<std::mutex> guard(outputBoundsLock());
        if (bytes < outputSoftLimit.load(std::memory_order_relaxed))
            throw MessagingException(-1, "the hard output bound must not be below the soft output bound");
        outputLimit.store(bytes, std::memory_order_relaxed);
    }
    outputBoundsChanged();
}

UINT64 ConnectionPool::connectionOutputLimit()
{
    return outputLimit.load(std::memory_order_relaxed);
}

UINT64 ConnectionPool::addSocket(SOCKET s, const cstring& host, const cstring& port,
                                 boost::shared_ptr<SSLHANDLE> ssl, bool postOpened)
{
    LocalCriticalSection guard(m_lock);
    return _addSocket(s, host, port, std::move(ssl), postOpened, ConnectionSide::Accepted);
}

UINT64 ConnectionPool::addOpenedSocket(SOCKET s, const cstring& host, const cstring& port,
                                       boost::shared_ptr<SSLHANDLE> ssl, bool postOpened)
{
    LocalCriticalSection guard(m_lock);
    return _addSocket(s, host, port, std::move(ssl), postOpened, ConnectionSide::Opened);
}

boost::shared_ptr<SocketSet> ConnectionPool::_chooseSet()
{
    for (auto& set : m_sets)
        if (!set->isFull())
            return set;
    boost::shared_ptr<SocketSet> fresh(new SocketSet(this, m_maxBody, &m_notify));
    m_sets.push_front(fresh);
    return fresh;
}

UINT64 ConnectionPool::_addSocket(SOCKET s, const cstring& host, const cstring& port,
                                  boost::shared_ptr<SSLHANDLE> ssl, bool postOpened, ConnectionSide side)
{
    if (m_shutDown)
        throw MessagingException(704);
    // One descriptor serves one connection: a second entry would make two
    // sets read the same socket.
    if (m_bySocket.count(s))
        throw MessagingException(701);
    boost::shared_ptr<SocketSet> set = _chooseSet();
    if (set->isFull())
        throw MessagingException(704);
    UINT64 conn = connectionIdGenerator.generate();
    ConnectionRecord record;
    record.socket = s;
    record.host = host;
    record.port = port;
    record.properties = BinXML::newBinXML("Properties");
    record.tls = ssl;
    if (!m_connections.emplace(conn, record).second)
        throw MessagingException(703);
    if (!m_setTable.emplace(conn, set).second) {
        m_connections.erase(conn);
        throw MessagingException(702);
    }
    m_bySocket[s] = conn;
    _tablesChanged();
    auto forget = [&] {
        m_connections.erase(conn);
        m_setTable.erase(conn);
        m_bySocket.erase(s);
        _tablesChanged();
    };
    // The tables are complete before the set can read the socket, and the
    // opened event is queued before any event the set can post.
    if (postOpened) {
        CPOOLNSTRUCT event;
        event.type = CPOOL_EVENT_OPENED;
        event.socket = s;
        event.conn = conn;
        m_notify.add(event);
    }
    bool added = false;
    try {
        added = set->addSocket(s, std::move(ssl), conn, side);
    } catch (...) {
        forget();
        throw;
    }
    if (!added) {
        forget();
        throw MessagingException(701);
    }
    return conn;
}

bool ConnectionPool::_lookup(UINT64 conn, SOCKET& s, boost::shared_ptr<SocketSet>& set)
{
    PoolQueueCache& cache = t_queueLookup;
    if (cache.pool == m_id && cache.conn == conn && cache.version == m_version.load(std::memory_order_acquire)) {
        set = cache.set.lock();
        if (set) {
            s = cache.socket;
            return true;
        }
    }
    // Only what a send needs: copying the whole record would cost two
    // string copies per message.
    LocalCriticalSection guard(m_lock);
    auto rec = m_connections.find(conn);
    auto owner = m_setTable.find(conn);
    if (rec == m_connections.end() || owner == m_setTable.end())
        return false;
    s = rec->second.socket;
    set = owner->second;
    cache.pool = m_id;
    cache.version = m_version.load(std::memory_order_relaxed);
    cache.conn = conn;
    cache.socket = s;
    cache.set = set;
    return true;
}

// Called with the pool lock held after the tables changed.
void ConnectionPool::_tablesChanged()
{
    m_version.fetch_add(1, std::memory_order_release);
}

bool ConnectionPool::connectionCleanup(UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    auto rec = m_connections.find(conn);
    auto owner = m_setTable.find(conn);
    if (rec == m_connections.end() || owner == m_setTable.end())
        return false;
    SOCKET s = rec->second.socket;
    // A set must never hold a descriptor that is closed and may be reused.
    owner->second->removeSocket(s, true, conn);
    const boost::shared_ptr<SSLHANDLE> tls = std::move(rec->second.tls);
    m_setTable.erase(owner);
    m_connections.erase(rec);
    auto bySocket = m_bySocket.find(s);
    if (bySocket != m_bySocket.end() && bySocket->second == conn)
        m_bySocket.erase(bySocket);
    _tablesChanged();
    // Out of its set, the session is read and written by no thread: a set
    // does both under its lock, for sockets it holds. It ends here, on its
    // own socket; a thread that still holds the object (a producer in the
    // middle of queueing, a listener until its host returns) and lets go of
    // it last writes nothing to the number once another socket has it.
    if (tls)
        tls->close();
    try {
        SocketClose(s);
    } catch (const Exception& e) {
        console()->error("CPool", e.getErrorCode(), "closing socket %u failed", unsigned(s));
    }
    return true;
}

UINT64 ConnectionPool::SUIDFromSocket(SOCKET s)
{
    PoolLookupCache& cache = t_socketLookup;
    if (cache.pool == m_id && cache.socket == s && cache.version == m_version.load(std::memory_order_acquire))
        return cache.conn;
    LocalCriticalSection guard(m_lock);
    auto it = m_bySocket.find(s);
    UINT64 conn = it == m_bySocket.end() ? 0 : it->second;
    cache.pool = m_id;
    cache.version = m_version.load(std::memory_order_relaxed);
    cache.socket = s;
    cache.conn = conn;
    return conn;
}

bool ConnectionPool::connectionClose(UINT64 conn)
{
    SOCKET s;
    boost::shared_ptr<SocketSet> set;
    {
        LocalCriticalSection guard(m_lock);
        auto rec = m_connections.find(conn);
        if (rec == m_connections.end())
            return false;
        s = rec->second.socket;
        auto owner = m_setTable.find(conn);
        if (owner != m_setTable.end()) {
            set = owner->second;
            set->closeSocket(s, conn);
        }
    }
    // The closed event goes behind whatever the set has gathered for the
    // connection: a message received before the close is still delivered.
    if (set)
        set->flushEvents();
    else
        notifyConnectionClosed(s, conn, false, 0);
    return true;
}

UINT64 ConnectionPool::messageQueue(UINT64 conn, UINT8 type, boost::shared_ptr<Mem> body)
{
    if (!body)
        return 0;
    SOCKET s = 0;
    boost::shared_ptr<SocketSet> set;
    if (!_lookup(conn, s, set))
        return 0;
    return set->messageQueue(s, type, std::move(body), conn) ? 1 : 0;
}

bool ConnectionPool::messageQueueCount(UINT64 conn, UINT16& count)
{
    SOCKET s = 0;
    boost::shared_ptr<SocketSet> set;
    return _lookup(conn, s, set) && set->messageQueueCount(s, count, conn);
}

bool ConnectionPool::noWritePending(UINT64 conn)
{
    SOCKET s = 0;
    boost::shared_ptr<SocketSet> set;
    return _lookup(conn, s, set) && set->noWritePending(s, conn);
}

bool ConnectionPool::connectionIsSSL(UINT64 conn)
{
    SOCKET s = 0;
    boost::shared_ptr<SocketSet> set;
    return _lookup(conn, s, set) && set->isSSL(s, conn);
}

UINT16 ConnectionPool::connectionCount()
{
    LocalCriticalSection guard(m_lock);
    return saturate16(m_connections.size());
}

std::deque<UINT64> ConnectionPool::listConnections()
{
    LocalCriticalSection guard(m_lock);
    std::deque<UINT64> ids;
    for (auto& entry : m_connections)
        ids.push_back(entry.first);
    return ids;
}

std::deque<cstring> ConnectionPool::listHostnamePort()
{
    LocalCriticalSection guard(m_lock);
    std::deque<cstring> names;
    for (auto& entry : m_connections) {
        cstring name = entry.second.host;
        name += ":";
        name += entry.second.port;
        names.push_back(name);
    }
    return names;
}

bool ConnectionPool::connectionID(const cstring& host, const cstring& port)
{
    LocalCriticalSection guard(m_lock);
    for (auto& entry : m_connections)
        if (entry.second.host == host && entry.second.port == port)
            return true;
    return false;
}

bool ConnectionPool::connectionHostnamePort(UINT64 conn, cstring& host, cstring& port)
{
    LocalCriticalSection guard(m_lock);
    auto rec = m_connections.find(conn);
    if (rec == m_connections.end())
        return false;
    host = rec->second.host;
    port = rec->second.port;
    return true;
}

bool ConnectionPool::connectionSetProperty(UINT64 conn, const cstring& name, const cstring& value)
{
    if (name.length() == 0)
        return false;
    LocalCriticalSection guard(m_lock);
    auto rec = m_connections.find(conn);
    if (rec == m_connections.end())
        return false;
    boost::shared_ptr<BinXML> child = rec->second.properties->find(name);
    if (child)
        child->setValue(value);
    else
        rec->second.properties->appendChild(name, value);
    return true;
}

bool ConnectionPool::connectionGetProperty(UINT64 conn, const cstring& name, cstring& value)
{
    if (name.length() == 0)
        return false;
    LocalCriticalSection guard(m_lock);
    auto rec = m_connections.find(conn);
    if (rec == m_connections.end())
        return false;
    boost::shared_ptr<BinXML> child = rec->second.properties->find(name);
    if (!child)
        return false;
    value = child->getValueString();
    return true;
}

boost::shared_ptr<BinXML> ConnectionPool::connectionGetProperties(UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    auto rec = m_connections.find(conn);
    if (rec == m_connections.end())
        return boost::shared_ptr<BinXML>();
    return rec->second.properties;
}

int ConnectionPool::socketSetIndex(UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    auto owner = m_setTable.find(conn);
    if (owner == m_setTable.end())
        return -1;
    for (size_t i = 0; i < m_sets.size(); ++i)
        if (m_sets[i] == owner->second)
            return int(i);
    return -1;
}

size_t ConnectionPool::socketSetCount()
{
    LocalCriticalSection guard(m_lock);
    return m_sets.size();
}

// Notify operations: each only queues an event for the notification thread.

bool ConnectionPool::isNotificationThread() const
{
    return m_notify.isCurrentThread();
}

void ConnectionPool::notifyConnectionOpenedExt(SOCKET s)
{
    UINT64 conn = SUIDFromSocket(s);
    if (conn == 0)
        return;  // not a connection of this pool (yet): nothing to announce
    CPOOLNSTRUCT event;
    event.type = CPOOL_EVENT_OPENED;
    event.socket = s;
    event.conn = conn;
    m_notify.add(event);
}

void ConnectionPool::notifyConnectionClosed(SOCKET s, UINT64 conn, bool closedByPeer, short code)
{
    CPOOLNSTRUCT event;
    event.type = CPOOL_EVENT_CLOSED;
    event.socket = s;
    event.conn = conn;
    event.closedByPeer = closedByPeer;
    event.code = code;
    m_notify.add(event);
}

void ConnectionPool::notifyMessageArrive(SOCKET s, UINT64 conn, UINT64 msg, UINT8 type, UINT32 length)
{
    CPOOLNSTRUCT event;
    event.type = CPOOL_EVENT_ARRIVE;
    event.socket = s;
    event.conn = conn;
    event.msg = msg;
    event.msgType = type;
    event.length = length;
    m_notify.add(event);
}

void ConnectionPool::notifyMessageReceived(SOCKET s, UINT64 conn, UINT64 msg, UINT8 type,
                                           boost::shared_ptr<Mem> body)
{
    CPOOLNSTRUCT event;
    event.type = CPOOL_EVENT_RECEIVED;
    event.socket = s;
    event.conn = conn;
    event.msg = msg;
    event.msgType = type;
    event.body = std::move(body);
    m_notify.add(event);
}

void ConnectionPool::notifyMessageDelivered(SOCKET s, UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body)
{
    CPOOLNSTRUCT event;
    event.type = CPOOL_EVENT_DELIVERED;
    event.socket = s;
    event.conn = conn;
    event.msg = msg;
    event.body = std::move(body);
    m_notify.add(event);
}

void ConnectionPool::notifyMessageError(SOCKET s, UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body,
                                        short code)
{
    CPOOLNSTRUCT event;
    event.type = CPOOL_EVENT_ERROR;
    event.socket = s;
    event.conn = conn;
    event.msg = msg;
    event.body = std::move(body);
    event.code = code;
    m_notify.add(event);
}

}  // namespace VyrSystem
