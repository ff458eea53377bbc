// The socket sets: each serves its sockets' frames on a thread of its own
// and hands what arrives to the pool's notification thread.
#include "cpool_internal.h"
#include "errdefs.h"
#include "util.h"
#include "verbose.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace VyrSystem {

using namespace cpool_detail;

namespace {

const short CODE_SEND_FAILED = 614;
const short CODE_RECEIVE_FAILED = 615;
const INT64 NS_PER_MS = 1000000;

// One gathered write: at most this many bytes and pieces.
const UINT32 GATHER_BYTES = 256 * 1024;
const int GATHER_PIECES = 1024;
// Work one socket may do in one turn before the other sockets of its set.
const UINT32 TURN_BYTE_BUDGET = 2 * FrameInputBuffer::CAPACITY;
const UINT32 TURN_WRITE_BUDGET = GATHER_BYTES;
const int TURN_FRAME_BUDGET = 32;
// Messages queued on an idle socket closer together than this are a stream:
// they are left to the set thread to gather.
const INT64 BACK_TO_BACK_NS = 20000;
// Bytes the notification thread may have been handed and not yet handled
// before the sets stop reading; and how often a set that stopped for that
// looks again.
const UINT64 HANDOFF_BACKLOG_LIMIT = UINT64(16) << 20;
const int HANDOFF_RECHECK_MS = 2;
// How often, within one soft time, a set looks at output over the soft
// bound. A peer's kernel may still take a little after the peer stopped
// reading; seen only when the soft time is up, that would start the whole
// time again, while seen this early it moves the close by this much at most.
const INT64 OUTPUT_LOOKS_PER_SOFT_TIME = 8;

UINT64 frameSizeOf(const MBP_MSG& message)
{
    return UINT64(FRAME_HEADER_SIZE) + bodySizeOf(message) + FRAME_TRAILER_SIZE;
}

// What a queued message counts against the output bounds.
UINT64 queuedWeightOf(const MBP_MSG& message)
{
    return frameSizeOf(message) + SocketObject::QUEUED_MESSAGE_OVERHEAD;
}

// Milliseconds from now until a deadline, for a wait: at least 1, so a wait
// never spins on a deadline that is a fraction of a millisecond away.
int msUntil(INT64 deadline, INT64 now)
{
    const INT64 ms = (deadline - now + NS_PER_MS - 1) / NS_PER_MS;
    return ms < 1 ? 1 : ms > 60000 ? 60000 : int(ms);
}

// Raised while a set thread waits, or is about to: a producer that hands it
// a socket must wake it then, and need not otherwise.
class PollingFlag {
public:
    explicit PollingFlag(std::atomic<bool>& flag) : m_flag(flag) {}
    ~PollingFlag() { lower(); }
    PollingFlag(const PollingFlag&) = delete;
    PollingFlag& operator=(const PollingFlag&) = delete;
    void raise() { m_flag.store(true); }
    void lower() { m_flag.store(false); }

private:
    std::atomic<bool>& m_flag;
};

// Lends the hold of the event being handed on to the notification queue
// for as long as the hand-off lasts.
class HandOffHold {
public:
    explicit HandOffHold(const boost::shared_ptr<ConnectionHold>& hold) { t_handOffHold = &hold; }
    ~HandOffHold() { t_handOffHold = nullptr; }
    HandOffHold(const HandOffHold&) = delete;
    HandOffHold& operator=(const HandOffHold&) = delete;
};

// Every socket set of the process: the output bounds are process-wide, and
// a change must reach each set, however idle.
struct SetRegistry {
    std::mutex lock;
    std::vector<SocketSet*> sets;
};

// Never destroyed: a set may outlive the static objects.
SetRegistry& allSets()
{
    static SetRegistry* registry = new SetRegistry();
    return *registry;
}

std::atomic<UINT32> outputBoundsGeneration{0};

void enlistSet(SocketSet* set)
{
    SetRegistry& r = allSets();
    std::lock_guard<std::mutex> guard(r.lock);
    r.sets.push_back(set);
}

void leaveSets(SocketSet* set)
{
    SetRegistry& r = allSets();
    std::lock_guard<std::mutex> guard(r.lock);
    r.sets.erase(std::remove(r.sets.begin(), r.sets.end(), set), r.sets.end());
}

bool listHas(const SOCKETSET& set, UINT32 which, SOCKET s)
{
    const SOCKETLIST& list = which == SOCKETSET_READ ? set.read : set.write;
    for (UINT32 i = 0; i < list.count; ++i)
        if (list.handles[i] == s)
            return true;
    return false;
}

}  // namespace

void cpool_detail::outputBoundsChanged()
{
    outputBoundsGeneration.fetch_add(1);
    SetRegistry& r = allSets();
    // Woken under the lock: a set leaves the registry before it goes.
    std::lock_guard<std::mutex> guard(r.lock);
    for (SocketSet* set : r.sets)
        set->sendSignal();
}

// ---------------------------------------------------------------------------
// SocketObject
// ---------------------------------------------------------------------------

SocketObject::SocketObject(SOCKET s, boost::shared_ptr<SSLHANDLE> ssl, UINT64 conn, UINT32 maxBody,
                           FrameInputBuffer* input, ConnectionSide side)
    : m_socket(s), m_ssl(std::move(ssl)), m_conn(conn), m_maxBody(maxBody), m_side(side)
{
    m_hold = boost::make_shared<ConnectionHold>();
    if (input == nullptr)
        input = &m_ownInput;
    m_transport = openTransport(m_socket, m_ssl, input);
}

SocketObject::~SocketObject() = default;

signed char SocketObject::receive()
{
    return m_receive.step(*m_transport, m_maxBody);
}

bool SocketObject::_beginNext()
{
    std::unique_lock<std::mutex> guard(m_queueLock);
    if (!m_following.empty()) {
        FrameOutgoing next = std::move(m_following.front());
        m_following.pop_front();
        guard.unlock();
        m_send.begin(next.message, next.crc);
        return true;
    }
    if (m_queue.empty())
        return false;
    boost::shared_ptr<MBP_MSG> next = std::move(m_queue.front());
    m_queue.pop_front();
    guard.unlock();
    m_send.begin(next);
    return true;
}

void SocketObject::_noteTaken(UINT64 bytes)
{
    // One writer at a time: a load and a store, no read-modify-write.
    m_taken.store(m_taken.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

// The frame in flight was queued since the queue was last empty, so the
// largest since then covers it too.
UINT64 SocketObject::queuedBehind() const
{
    const UINT64 unsent = m_unsent.load(std::memory_order_relaxed);
    const UINT64 largest = m_largest.load(std::memory_order_relaxed);
    return unsent > largest ? unsent - largest : 0;
}

void SocketObject::_completed(std::vector<boost::shared_ptr<MBP_MSG>>& delivered, UINT64& bytes)
{
    bytes += queuedWeightOf(*m_send.current);
    delivered.push_back(std::move(m_send.current));
    m_send.current.reset();
}

signed char SocketObject::send()
{
    if (m_send.idle() && !_beginNext())
        return FRAME_SEND_NOTHING;
    signed char r = m_send.step(*m_transport);
    _noteTaken(m_send.lastMoved());
    if (r == FRAME_SEND_COMPLETE)
        m_unsent.fetch_sub(queuedWeightOf(*m_send.current), std::memory_order_relaxed);
    return r;
}

// Under the queue lock, like the producer that raised the flag: a producer
// that queued meanwhile has either added its bytes before this looks, or
// sees what left before it decides.
bool SocketObject::outputFellToSoftBound()
{
    if (!m_hold->outputOver.load())
        return false;
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (queuedBehind() > outputSoftLimit.load(std::memory_order_relaxed))
        return false;
    return m_hold->outputOver.exchange(false);
}

// Moves queued messages behind the frame in flight, as many as one gathered
// write takes, and encodes their headers and trailers once.
void SocketObject::_takeFollowing()
{
    UINT64 bytes = 0;
    for (const FrameOutgoing& f : m_following)
        bytes += frameSizeOf(*f.message);
    size_t first = m_following.size();
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        while (!m_queue.empty() && bytes < GATHER_BYTES && m_following.size() * 3 + 3 < size_t(GATHER_PIECES)) {
            FrameOutgoing f;
            f.message = std::move(m_queue.front());
            m_queue.pop_front();
            bytes += frameSizeOf(*f.message);
            m_following.push_back(std::move(f));
        }
    }
    // Only this thread touches the frames taken, so they are encoded
    // without the lock.
    for (size_t i = first; i < m_following.size(); ++i) {
        FrameOutgoing& f = m_following[i];
        f.crc = bodyCrcOf(*f.message);
        FrameEncodeHeader(f.header, bodySizeOf(*f.message), f.message->type);
        FrameEncodeTrailer(f.trailer, f.crc);
    }
}

signed char SocketObject::sendGathered(std::vector<boost::shared_ptr<MBP_MSG>>& delivered)
{
    if (m_send.idle() && !_beginNext())
        return FRAME_SEND_NOTHING;
    FrameSegment pieces[GATHER_PIECES];
    int count = m_send.segments(pieces);
    UINT64 offered = 0;
    for (int i = 0; i < count; ++i)
        offered += pieces[i].size;
    // Frames behind the one in flight join the write once the whole of the
    // current frame is in it.
    if (offered == m_send.bytesLeft() && offered < GATHER_BYTES) {
        _takeFollowing();
        for (const FrameOutgoing& f : m_following) {
            if (offered >= GATHER_BYTES || count + 3 > GATHER_PIECES)
                break;
            const UINT32 size = bodySizeOf(*f.message);
            pieces[count++] = FrameSegment{f.header, FRAME_HEADER_SIZE};
            if (size > 0)
                pieces[count++] = FrameSegment{static_cast<const BYTE*>(f.message->body->rawPtr()), size};
            pieces[count++] = FrameSegment{f.trailer, FRAME_TRAILER_SIZE};
            offered += frameSizeOf(*f.message);
        }
    }
    UINT64 sent;
    try {
        sent = m_transport->send(pieces, count);
    } catch (const Exception&) {
        return FRAME_SEND_FAILED;
    }
    if (sent == 0)
        return FRAME_SEND_MORE;
    _noteTaken(sent);
    // Walks the frames the write covered: each one that went out whole is
    // delivered, and the last one covered in part is the new frame in flight.
    // One lock for the walk, not one per frame: the producers take it for
    // every message they queue.
    UINT64 completed = 0;
    signed char result = FRAME_SEND_COMPLETE;
    std::unique_lock<std::mutex> guard(m_queueLock, std::defer_lock);
    for (;;) {
        const UINT64 left = m_send.bytesLeft();
        if (sent < left) {
            m_send.advance(UINT32(sent));
            result = FRAME_SEND_MORE;
            break;
        }
        m_send.advance(UINT32(left));
        sent -= left;
        _completed(delivered, completed);
        if (sent == 0)
            break;
        if (!guard.owns_lock())
            guard.lock();
        FrameOutgoing& next = m_following.front();
        m_send.begin(next.message, next.crc);
        m_following.pop_front();
    }
    if (guard.owns_lock())
        guard.unlock();
    // One update for the whole write: the producers change it too.
    m_unsent.fetch_sub(completed, std::memory_order_relaxed);
    return result;
}

bool SocketObject::queueMessage(UINT8 type, boost::shared_ptr<Mem> body)
{
    bool kick = false;
    return queueMessage(type, std::move(body), kick);
}

bool SocketObject::queueMessage(UINT8 type, boost::shared_ptr<Mem> body, bool& kick)
{
    Behind behind;
    return queueMessage(type, std::move(body), kick, behind);
}

bool SocketObject::queueMessage(UINT8 type, boost::shared_ptr<Mem> body, bool& kick, Behind& behind)
{
    kick = false;
    // The frame header carries a 32-bit length: a longer body would go out
    // truncated under a checksum of the truncated bytes.
    if (!body || UINT64(body->size()) > UINT64(0xFFFFFFFFu))
        return false;
    boost::shared_ptr<MBP_MSG> message = boost::make_shared<MBP_MSG>();
    message->msg = WireMessageIdNext();
    message->type = type;
    message->body = std::move(body);
    const UINT64 size = queuedWeightOf(*message);
    std::lock_guard<std::mutex> guard(m_queueLock);
    // Under the lock the largest cannot be reset, while the writer only
    // takes bytes away: a message already sent is never counted without the
    // largest that left it out, so the figures can only fall short.
    if (!m_writerActive) {
        m_writerActive = true;
        kick = true;
    }
    behind.before = queuedBehind();
    if (size > m_largest.load(std::memory_order_relaxed))
        m_largest.store(size, std::memory_order_relaxed);
    m_unsent.fetch_add(size, std::memory_order_relaxed);
    m_queue.push_back(std::move(message));
    behind.after = queuedBehind();
    if (m_side == ConnectionSide::Accepted && behind.after > outputSoftLimit.load(std::memory_order_relaxed))
        m_hold->outputOver.store(true);
    return true;
}

bool SocketObject::queuedBackToBack()
{
    const INT64 now = monotonicNs();
    const INT64 last = m_lastKick.exchange(now, std::memory_order_relaxed);
    return last != 0 && now - last < BACK_TO_BACK_NS;
}

bool SocketObject::releaseWriter()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (!m_queue.empty() || !m_following.empty() || !m_send.idle())
        return false;
    m_writerActive = false;
    m_largest.store(0, std::memory_order_relaxed);
    return true;
}

UINT16 SocketObject::queueCount()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    const size_t waiting = m_queue.size() + m_following.size();
    if (waiting == 0)
        return m_send.idle() ? 0 : 1;
    return saturate16(waiting);
}

bool SocketObject::hasBufferedInput() const
{
    return m_transport->hasBufferedInput();
}

// ---------------------------------------------------------------------------
// SocketSet
// ---------------------------------------------------------------------------

SocketSet::SocketSet(ConnectionPoolNotifyInterface* owner, UINT32 maxBody, ConnectionPoolNotify* notify)
    : m_owner(owner), m_maxBody(maxBody), m_notify(notify)
{
    m_input.data.reset(new BYTE[FrameInputBuffer::CAPACITY]);
    SOCKETSETClear(&m_lists);
    SOCKETSETAdd(m_signal.getTailHandle(), SOCKETSET_READ, &m_lists);
    if (!start(0))
        throw MessagingException(704, "socket set thread could not be started");
    try {
        enlistSet(this);
    } catch (...) {
        // No destructor runs for an object whose constructor throws.
        requestStop();
        waitStopped();
        throw;
    }
}

SocketSet::~SocketSet()
{
    leaveSets(this);
    requestStop();
    waitStopped();
    ReceiveBudget::forget(this);
}

void SocketSet::requestStop()
{
    m_stopping = true;
    stop();
    sendSignal();
}

void SocketSet::waitStopped()
{
    if (m_joined.exchange(true))
        return;
    stop(2000);
}

boost::shared_ptr<SocketObject> SocketSet::_find(SOCKET s, UINT64 conn)
{
    auto it = m_sockets.find(s);
    if (it == m_sockets.end())
        return boost::shared_ptr<SocketObject>();
    if (conn != 0 && it->second->connection() != conn)
        return boost::shared_ptr<SocketObject>();
    return it->second;
}

bool SocketSet::addSocket(SOCKET s, boost::shared_ptr<SSLHANDLE> ssl, UINT64 conn, ConnectionSide side)
{
    LocalCriticalSection guard(m_lock);
    if (SOCKETSETCount(&m_lists, SOCKETSET_READ) >= MAX_READ_LIST || listHas(m_lists, SOCKETSET_READ, s))
        return false;
    if (m_sockets.count(s))
        return false;
    SocketSetNonBlocking(s, true);
    cpool_platform::setNoDelay(s);
    boost::shared_ptr<SocketObject> object(new SocketObject(s, std::move(ssl), conn, m_maxBody, &m_input, side));
    object->hold()->set = this;
    {
        std::lock_guard<std::mutex> map(m_mapLock);
        m_sockets.emplace(s, object);
    }
    SOCKETSETAdd(s, SOCKETSET_READ, &m_lists);
    sendSignal();
    return true;
}

bool SocketSet::removeSocket(SOCKET s, bool wake, UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    boost::shared_ptr<SocketObject> object = _find(s, conn);
    if (!object || !listHas(m_lists, SOCKETSET_READ, s))
        return false;
    {
        std::lock_guard<std::mutex> map(m_mapLock);
        m_sockets.erase(s);
    }
    m_retired.push_back(std::move(object));
    SOCKETSETRemove(s, SOCKETSET_READ, &m_lists);
    SOCKETSETRemove(s, SOCKETSET_WRITE, &m_lists);
    m_inputPending.erase(s);
    m_readPaused.erase(s);
    m_midFrame.erase(s);
    if (wake)
        sendSignal();
    return true;
}

void SocketSet::closeSocket(SOCKET s, UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    removeSocket(s, true, conn);
    CPOOLNSTRUCT event;
    event.type = CPOOL_EVENT_CLOSED;
    event.socket = s;
    event.conn = conn;
    event.closedByPeer = false;
    event.code = 0;
    m_outbox.push_back(std::move(event));
}

void SocketSet::removeAllSockets()
{
    std::unordered_map<SOCKET, boost::shared_ptr<SocketObject>> gone;
    LocalCriticalSection guard(m_lock);
    {
        std::lock_guard<std::mutex> map(m_mapLock);
        gone.swap(m_sockets);
    }
    m_inputPending.clear();
    m_readPaused.clear();
    m_midFrame.clear();
    SOCKETSETClear(&m_lists);
    SOCKETSETAdd(m_signal.getTailHandle(), SOCKETSET_READ, &m_lists);
}

UINT64 SocketSet::messageQueue(SOCKET s, UINT8 type, boost::shared_ptr<Mem> body, UINT64 conn)
{
    bool wrote = false;
    UINT64 queued = _queue(s, type, std::move(body), conn, wrote);
    // Only a write on this thread gathers events; otherwise the set lock,
    // which the set thread holds while it writes, is left alone.
    if (wrote)
        flushEvents();
    return queued;
}

boost::shared_ptr<SocketObject> SocketSet::_findForQueue(SOCKET s, UINT64 conn)
{
    std::lock_guard<std::mutex> map(m_mapLock);
    auto it = m_sockets.find(s);
    if (it == m_sockets.end() || (conn != 0 && it->second->connection() != conn))
        return boost::shared_ptr<SocketObject>();
    return it->second;
}

UINT64 SocketSet::_queue(SOCKET s, UINT8 type, boost::shared_ptr<Mem> body, UINT64 conn, bool& wrote)
{
    boost::shared_ptr<SocketObject> object = _findForQueue(s, conn);
    bool kick = false;
    if (!object)
        return 0;
    SocketObject::Behind behind;
    if (!object->queueMessage(type, std::move(body), kick, behind))
        return 0;
    if (behind.after > outputLimit.load(std::memory_order_relaxed)) {
        _closeForOutput(object, behind.after);
        return 0;
    }
    // Output that passes the soft bound is watched by the set thread, which
    // may be waiting without a time limit.
    const UINT64 soft = outputSoftLimit.load(std::memory_order_relaxed);
    if (behind.before <= soft && behind.after > soft)
        sendSignal();
    // A writer is already at work on this socket and takes the message
    // with the rest: no lock of the set, no system call, no wake-up.
    if (!kick)
        return 1;
    // A caller that queues back to back hands the socket to the set thread,
    // which gathers what it queues meanwhile into one write; the set thread
    // is woken only when it waits.
    if (object->queuedBackToBack()) {
        _handOver(s);
        return 1;
    }
    LocalCriticalSection guard(m_lock);
    if (_find(s, conn) != object)
        return 0;
    if (listHas(m_lists, SOCKETSET_WRITE, s))
        return 1;
    // Nothing is in flight on this socket: start the frame at once on the
    // caller's thread, so a small message costs one write and no wake-up.
    // The set thread takes over what the socket does not accept now.
    wrote = true;
    _writeFrom(object, TURN_WRITE_BUDGET);
    if (m_sockets.count(s) && !listHas(m_lists, SOCKETSET_WRITE, s) && !object->releaseWriter()) {
        SOCKETSETAdd(s, SOCKETSET_WRITE, &m_lists);
        sendSignal();
    }
    return 1;
}

// A peer that does not take its output must not make the process hold it
// without end: past the hard bound the connection is closed at once.
void SocketSet::_closeForOutput(const boost::shared_ptr<SocketObject>& object, UINT64 behind)
{
    {
        LocalCriticalSection guard(m_lock);
        if (_find(object->socket(), object->connection()) != object)
            return;
        _dropOverHardBound(object, behind);
    }
    flushEvents();
}

// With the set lock held, for a connection the set still holds.
void SocketSet::_dropOverHardBound(const boost::shared_ptr<SocketObject>& object, UINT64 behind)
{
    console()->error("CPool", CODE_SEND_FAILED,
                     "Connection closed: %" PRIu64 " bytes of output wait unsent beyond its largest message, "
                     "over the bound of %" PRIu64,
                     behind, outputLimit.load(std::memory_order_relaxed));
    _dropClosed(object, false, CODE_SEND_FAILED);
}

void SocketSet::_handOver(SOCKET s)
{
    {
        std::lock_guard<std::mutex> guard(m_handOverLock);
        m_handedOver.push_back(s);
    }
    // Sequentially consistent with the set thread's polling-then-pending.
    m_handOverPending.store(true);
    if (m_polling.load())
        sendSignal();
}

// With the set lock held: sockets handed over join the write list.
void SocketSet::_takeHandedOver()
{
    m_handOverPending.store(false);
    std::vector<SOCKET> handed;
    {
        std::lock_guard<std::mutex> guard(m_handOverLock);
        handed.swap(m_handedOver);
    }
    for (SOCKET s : handed)
        if (m_sockets.count(s) && !listHas(m_lists, SOCKETSET_WRITE, s))
            SOCKETSETAdd(s, SOCKETSET_WRITE, &m_lists);
}

// Writes queued frames while the socket takes them, up to byteBudget. The
// socket stays in the write list while output is left; it leaves only once
// the writer found the queue empty and gave it up.
void SocketSet::_writeFrom(const boost::shared_ptr<SocketObject>& object, UINT32 byteBudget)
{
    UINT64 moved = 0;
    for (;;) {
        // Counted by what the socket took: producers may queue meanwhile.
        const UINT64 before = object->bytesTaken();
        signed char r = object->sendGathered(m_delivered);
        for (boost::shared_ptr<MBP_MSG>& message : m_delivered) {
            CPOOLNSTRUCT event;
            event.type = CPOOL_EVENT_DELIVERED;
            event.socket = object->socket();
            event.conn = object->connection();
            event.msg = message->msg;
            event.body = std::move(message->body);
            m_outbox.push_back(std::move(event));
        }
        m_delivered.clear();
        if (r == FRAME_SEND_FAILED) {
            _dropClosed(object, false, CODE_SEND_FAILED);
            return;
        }
        _outputLeft(object);
        if (r == FRAME_SEND_NOTHING) {
            if (object->releaseWriter())
                SOCKETSETRemove(object->socket(), SOCKETSET_WRITE, &m_lists);
            break;
        }
        moved += object->bytesTaken() - before;
        if (r != FRAME_SEND_COMPLETE || moved >= byteBudget)
            break;
    }
}

// The output of an accepted connection fell back to the soft bound: its
// parked messages go on, and so does its reading, which the set thread
// looks at again on its next pass (a writer on another thread wakes it).
void SocketSet::_outputLeft(const boost::shared_ptr<SocketObject>& object)
{
    if (!object->outputFellToSoftBound())
        return;
    if (m_notify != nullptr)
        m_notify->releaseParked();
    sendSignal();
}

// What holds reading back: what a connection handed to the notification
// thread, which always drains; and on the accepting end, output to the peer
// over the soft bound, which drains as the peer reads. The opening end never
// stops reading for its output, so two peers that both have much to send
// cannot stop each other; the output bounds close a peer that takes nothing.
bool SocketSet::_holdsTooMuch(const boost::shared_ptr<SocketObject>& object)
{
    if (object->hold()->outputOver.load(std::memory_order_acquire))
        return true;
    return m_notify != nullptr &&
           object->hold()->handedOff.load(std::memory_order_acquire) > CONNECTION_HANDOFF_LIMIT;
}

bool SocketSet::_budgetAllows(const boost::shared_ptr<SocketObject>& object)
{
    return ReceiveBudget::mayRead(object->receiveState().budgetTicket());
}

// A stopped connection is read again once the receive budget has room for
// it and the notification thread has handled enough of its input.
bool SocketSet::_mayResume(const boost::shared_ptr<SocketObject>& object)
{
    // The writer that takes the output back under the bound wakes the set.
    if (object->hold()->outputOver.load())
        return false;
    if (!_budgetAllows(object)) {
        ReceiveBudget::waitFor(this);
        // Room may have been given back before the set was listed.
        if (!_budgetAllows(object))
            return false;
    }
    ConnectionHold& hold = *object->hold();
    if (hold.handedOff.load() <= CONNECTION_HANDOFF_LIMIT / 2) {
        hold.waiting.store(false);
        return true;
    }
    // The notification thread wakes the set when it has handled enough.
    hold.waiting.store(true);
    // It may have done so just before it could see the flag.
    if (hold.handedOff.load() <= CONNECTION_HANDOFF_LIMIT / 2) {
        hold.waiting.store(false);
        return true;
    }
    return false;
}

bool SocketSet::_handOffOverBound() const
{
    return m_notify != nullptr && m_notify->backlogBytes().load(std::memory_order_relaxed) > HANDOFF_BACKLOG_LIMIT;
}

// Stopped connections that may be read again leave the paused list; input
// they already hold is served on this very pass, since the socket itself
// will report nothing new.
void SocketSet::_resumePaused()
{
    for (auto it = m_readPaused.begin(); it != m_readPaused.end();) {
        boost::shared_ptr<SocketObject> object = _find(*it, 0);
        if (object && !_mayResume(object)) {
            ++it;
            continue;
        }
        if (object) {
            object->setReadPaused(false);
            // Input the TLS layer already holds does not make the socket
            // readable again.
            if (object->hasBufferedInput())
                m_inputPending.insert(object->socket());
        }
        it = m_readPaused.erase(it);
    }
}

// Once after each change of the output bounds: a connection held back by
// the old soft bound and within the new one goes on, though no write took
// anything away, and one whose output is already past a lowered hard bound
// is closed, though nothing more is queued to it. Between changes no pass
// looks, so a connection that stays over costs nothing while it waits.
void SocketSet::_applyChangedOutputBounds()
{
    const UINT32 generation = outputBoundsGeneration.load();
    if (generation == m_outputBoundsSeen)
        return;
    m_outputBoundsSeen = generation;
    const UINT64 hard = outputLimit.load(std::memory_order_relaxed);
    std::vector<std::pair<boost::shared_ptr<SocketObject>, UINT64>> over;
    bool fell = false;
    for (const auto& entry : m_sockets) {
        const UINT64 behind = entry.second->queuedBehind();
        if (behind > hard)
            over.emplace_back(entry.second, behind);
        else
            fell = entry.second->outputFellToSoftBound() || fell;
    }
    for (const auto& closing : over)
        _dropOverHardBound(closing.first, closing.second);
    if (fell && m_notify != nullptr)
        m_notify->releaseParked();
}

// Sockets that must not be read this pass leave the copy's read list.
void SocketSet::_excludePaused(SOCKETSET& copy, bool handOffFull)
{
    if (!handOffFull && m_readPaused.empty())
        return;
    SOCKET tail = m_signal.getTailHandle();
    UINT32 kept = 0;
    for (UINT32 i = 0; i < copy.read.count; ++i) {
        SOCKET s = copy.read.handles[i];
        if (s == tail || (!handOffFull && !m_readPaused.count(s)))
            copy.read.handles[kept++] = s;
    }
    copy.read.count = kept;
}

bool SocketSet::messageQueueCount(SOCKET s, UINT16& count, UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    boost::shared_ptr<SocketObject> object = _find(s, conn);
    if (!object)
        return false;
    count = object->queueCount();
    return true;
}

bool SocketSet::noWritePending(SOCKET s, UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    boost::shared_ptr<SocketObject> object = _find(s, conn);
    if (!object)
        return false;
    return object->queueCount() == 0 && !listHas(m_lists, SOCKETSET_WRITE, s);
}

bool SocketSet::isSSL(SOCKET s, UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    boost::shared_ptr<SocketObject> object = _find(s, conn);
    return object && object->isSSL();
}

bool SocketSet::isFull()
{
    LocalCriticalSection guard(m_lock);
    return SOCKETSETCount(&m_lists, SOCKETSET_READ) >= MAX_READ_LIST;
}

bool SocketSet::isEmpty()
{
    LocalCriticalSection guard(m_lock);
    return SOCKETSETCount(&m_lists, SOCKETSET_READ) == 0;
}

UINT16 SocketSet::connectionCount()
{
    LocalCriticalSection guard(m_lock);
    return saturate16(m_sockets.size());
}

void SocketSet::workerSocketSetGet(SOCKETSET& copy)
{
    LocalCriticalSection guard(m_lock);
    SOCKETSETCopy(&copy, &m_lists);
}

SOCKET SocketSet::signalHandle()
{
    LocalCriticalSection guard(m_lock);
    return m_signal.getTailHandle();
}

void SocketSet::sendSignal()
{
    try {
        m_signal.send();
    } catch (...) {
        // A lost wake-up only delays the set until its next event.
    }
}

void SocketSet::_post(UINT32 type, const boost::shared_ptr<SocketObject>& object)
{
    CPOOLNSTRUCT event;
    event.type = type;
    event.socket = object->socket();
    event.conn = object->connection();
    FrameReceiveState& state = object->receiveState();
    event.msg = state.msg;
    event.msgType = state.type;
    event.length = state.length;
    if (type == CPOOL_EVENT_RECEIVED) {
        event.body = state.body;
        // Only a pool's notification thread hands the count back.
        if (m_notify != nullptr) {
            event.hold = object->hold();
            event.hold->handedOff.fetch_add(ConnectionPoolNotify::weight(event), std::memory_order_acq_rel);
        }
    }
    m_outbox.push_back(std::move(event));
}

void SocketSet::_postClosed(const boost::shared_ptr<SocketObject>& object, bool closedByPeer, short code)
{
    CPOOLNSTRUCT event;
    event.type = CPOOL_EVENT_CLOSED;
    event.socket = object->socket();
    event.conn = object->connection();
    event.closedByPeer = closedByPeer;
    event.code = code;
    m_outbox.push_back(std::move(event));
}

// The socket leaves the set and its closed event is gathered with the rest.
void SocketSet::_dropClosed(const boost::shared_ptr<SocketObject>& object, bool closedByPeer, short code)
{
    removeSocket(object->socket(), false);
    _postClosed(object, closedByPeer, code);
}

// The object served under s, or null after taking from the list a socket the
// set no longer holds (it was removed while a wait was under way).
boost::shared_ptr<SocketObject> SocketSet::_findOrUnlist(SOCKET s, UINT32 which)
{
    boost::shared_ptr<SocketObject> object = _find(s, 0);
    if (!object)
        SOCKETSETRemove(s, which, &m_lists);
    return object;
}

void SocketSet::flushEvents()
{
    // Declared first, so they are freed after every lock is let go.
    std::vector<boost::shared_ptr<SocketObject>> retired;
    // The flush lock keeps batches in the order they were gathered when
    // several threads flush at once.
    std::lock_guard<std::mutex> order(m_flushLock);
    std::vector<CPOOLNSTRUCT> events;
    {
        LocalCriticalSection guard(m_lock);
        if (m_outbox.empty() && m_retired.empty())
            return;
        events.swap(m_outbox);
        retired.swap(m_retired);
    }
    // The closed event is handed on before the dead connection's queue is
    // freed.
    _handOn(events);
}

void SocketSet::_handOn(std::vector<CPOOLNSTRUCT>& events)
{
    if (events.empty())
        return;
    HandOffBatch batch;
    for (CPOOLNSTRUCT& e : events) {
        HandOffHold hold(e.hold);
        switch (e.type) {
        case CPOOL_EVENT_CLOSED:
            m_owner->notifyConnectionClosed(e.socket, e.conn, e.closedByPeer, e.code);
            break;
        case CPOOL_EVENT_ARRIVE:
            m_owner->notifyMessageArrive(e.socket, e.conn, e.msg, e.msgType, e.length);
            break;
        case CPOOL_EVENT_RECEIVED:
            m_owner->notifyMessageReceived(e.socket, e.conn, e.msg, e.msgType, std::move(e.body));
            break;
        case CPOOL_EVENT_DELIVERED:
            m_owner->notifyMessageDelivered(e.socket, e.conn, e.msg, std::move(e.body));
            break;
        default:
            break;
        }
    }
}

void SocketSet::onReadable(SOCKET s)
{
    _readable(s);
    flushEvents();
}

void SocketSet::onWritable(SOCKET s)
{
    _writable(s);
    flushEvents();
}

void SocketSet::_readable(SOCKET s)
{
    LocalCriticalSection guard(m_lock);
    boost::shared_ptr<SocketObject> object = _findOrUnlist(s, SOCKETSET_READ);
    if (!object || object->readPaused())
        return;
    FrameReceiveState& state = object->receiveState();
    // Every byte read into the set's input buffer is decoded before the
    // turn ends: the buffer serves the next socket. Past the turn's budget,
    // once the connection has handed on too much, or while the receive
    // budget has no room for it, nothing more is read.
    m_input.readAllowed = true;
    m_input.drained = false;
    UINT32 moved = 0;
    int frames = 0;
    for (;;) {
        if (m_input.readAllowed && m_input.empty() &&
            (m_input.drained || moved >= TURN_BYTE_BUDGET || frames >= TURN_FRAME_BUDGET || _holdsTooMuch(object) ||
             !_budgetAllows(object)))
            m_input.readAllowed = false;
        signed char r = object->receive();
        moved += object->lastReceiveMoved();
        switch (r) {
        case FRAME_RECV_HEADER:
            _post(CPOOL_EVENT_ARRIVE, object);
            break;
        case FRAME_RECV_COMPLETE:
            _post(CPOOL_EVENT_RECEIVED, object);
            state.body.reset();
            ++frames;
            break;
        case FRAME_RECV_MORE:
            if (object->lastReceiveMoved() == 0) {
                _endReadTurn(object, moved);
                return;
            }
            break;
        case FRAME_RECV_CLOSED:
            m_input.begin = m_input.end = 0;
            _dropClosed(object, true, 0);
            return;
        default:
            m_input.begin = m_input.end = 0;
            _dropClosed(object, false, CODE_RECEIVE_FAILED);
            return;
        }
    }
}

// After a turn that stopped reading: input that only the TLS layer holds
// does not make the socket readable again, so it is served on the next pass;
// a connection that handed on too much, or that the receive budget has no
// room for, is not read until that changes.
void SocketSet::_endReadTurn(const boost::shared_ptr<SocketObject>& object, UINT32 moved)
{
    m_input.readAllowed = true;
    _watchInput(object, moved);
    if (_holdsTooMuch(object) || !_budgetAllows(object)) {
        object->setReadPaused(true);
        m_readPaused.insert(object->socket());
        return;
    }
    if (object->hasBufferedInput())
        m_inputPending.insert(object->socket());
}

// A frame left in the middle of its body is watched: its clock restarts
// whenever bytes arrive.
void SocketSet::_watchInput(const boost::shared_ptr<SocketObject>& object, UINT32 moved)
{
    const SOCKET s = object->socket();
    if (!object->receiveState().midFrame()) {
        m_midFrame.erase(s);
        return;
    }
    if (m_midFrame.insert(s).second || moved > 0)
        object->setInputClock(monotonicNs());
}

// A peer that stops in the middle of a body holds its part of the receive
// budget; past the stall time it is closed. Time the set itself held the
// connection back counts only where the peer sent nothing meanwhile.
void SocketSet::_closeStalledInput(INT64 now, bool handOffFull, INT64& deadline)
{
    const INT64 stall = INT64(receiveStallMs.load(std::memory_order_relaxed)) * NS_PER_MS;
    std::vector<boost::shared_ptr<SocketObject>> stalled;
    for (SOCKET s : m_midFrame) {
        boost::shared_ptr<SocketObject> object = _find(s, 0);
        if (!object)
            continue;
        // Held back by the set, a peer is waited for only while input it
        // sent waits to be read; one that sent nothing stalled all the same,
        // and many such peers are closed together, not each in its turn.
        if ((handOffFull || object->readPaused()) &&
            (object->hasBufferedInput() || cpool_platform::unreadInKernel(s) > 0)) {
            object->setInputClock(now);
            continue;
        }
        const INT64 due = object->inputClock() + stall;
        if (now >= due)
            stalled.push_back(object);
        else
            deadline = std::min(deadline, due);
    }
    for (const boost::shared_ptr<SocketObject>& object : stalled) {
        const FrameReceiveState& state = object->receiveState();
        console()->error("CPool", CODE_RECEIVE_FAILED,
                         "Connection closed: %u of %u body bytes arrived, then nothing for %u ms",
                         unsigned(state.length - state.remaining), unsigned(state.length),
                         unsigned(receiveStallMs.load(std::memory_order_relaxed)));
        _dropClosed(object, false, CODE_RECEIVE_FAILED);
    }
}

// Output over the soft bound may wait for a slow reader, but not for one
// that takes nothing at all: past the soft time without progress the
// connection is closed.
void SocketSet::_closeStalledOutput(INT64& now, INT64& deadline)
{
    const UINT64 soft = outputSoftLimit.load(std::memory_order_relaxed);
    const INT64 wait = INT64(outputSoftMs.load(std::memory_order_relaxed)) * NS_PER_MS;
    std::vector<boost::shared_ptr<SocketObject>> stalled;
    for (UINT32 i = 0; i < m_lists.write.count; ++i) {
        boost::shared_ptr<SocketObject> object = _find(m_lists.write.handles[i], 0);
        if (!object)
            continue;
        SocketObject::OutputWatch& watch = object->outputWatch();
        if (object->queuedBehind() <= soft) {
            watch.since = 0;
            continue;
        }
        if (now == 0)
            now = monotonicNs();
        // Progress is what the peer took: bytes the socket accepted from the
        // pool, or bytes the kernel held for the peer and no longer does. A
        // slow reader drains the kernel's buffer long before the socket has
        // room enough to be reported writable again.
        const UINT64 taken = object->bytesTaken();
        const UINT64 inKernel = cpool_platform::unsentInKernel(object->socket());
        if (watch.since == 0 || watch.taken != taken || inKernel < watch.inKernel) {
            watch.taken = taken;
            watch.since = now;
        }
        watch.inKernel = inKernel;
        const INT64 due = watch.since + wait;
        if (now >= due)
            stalled.push_back(object);
        else
            deadline = std::min(deadline, std::min(due, now + wait / OUTPUT_LOOKS_PER_SOFT_TIME));
    }
    for (const boost::shared_ptr<SocketObject>& object : stalled) {
        console()->error("CPool", CODE_SEND_FAILED,
                         "Connection closed: the peer took no output for %u ms while %" PRIu64
                         " bytes waited beyond its largest message",
                         unsigned(outputSoftMs.load(std::memory_order_relaxed)), object->queuedBehind());
        _dropClosed(object, false, CODE_SEND_FAILED);
    }
}

void SocketSet::_writable(SOCKET s)
{
    LocalCriticalSection guard(m_lock);
    boost::shared_ptr<SocketObject> object = _findOrUnlist(s, SOCKETSET_WRITE);
    if (!object)
        return;
    // A slow peer only stops its own socket.
    _writeFrom(object, TURN_WRITE_BUDGET);
}

void SocketSet::_backOff(unsigned& failures)
{
    // A wait that keeps failing must not turn into a busy loop.
    ++failures;
    unsigned ms = std::min(80u, 1u << std::min(failures, 7u));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SocketSet::_dropClosedDescriptors()
{
    // A descriptor closed behind the pool makes every wait of the set fail;
    // it is dropped as a failed connection so the others go on being served.
    bool dropped = false;
    {
        LocalCriticalSection guard(m_lock);
        std::vector<boost::shared_ptr<SocketObject>> closed;
        for (const auto& entry : m_sockets) {
            if (cpool_platform::isClosedDescriptor(entry.first))
                closed.push_back(entry.second);
        }
        for (const boost::shared_ptr<SocketObject>& object : closed) {
            if (removeSocket(object->socket(), false)) {
                _postClosed(object, false, CODE_RECEIVE_FAILED);
                dropped = true;
            }
        }
    }
    flushEvents();
    return dropped;
}

void SocketSet::_serve(SOCKETSET& ready, std::vector<SOCKET>& pending)
{
    SOCKET tail = m_signal.getTailHandle();
    for (UINT32 i = 0; i < ready.read.count; ++i) {
        SOCKET s = ready.read.handles[i];
        try {
            if (s == tail) {
                SignalLibAcceptSignal(tail);
            } else {
                pending.erase(std::remove(pending.begin(), pending.end(), s), pending.end());
                onReadable(s);
            }
        } catch (...) {
        }
    }
    for (SOCKET s : pending) {
        try {
            onReadable(s);
        } catch (...) {
        }
    }
    for (UINT32 i = 0; i < ready.write.count; ++i) {
        try {
            onWritable(ready.write.handles[i]);
        } catch (...) {
        }
    }
}

void SocketSet::worker()
{
    unsigned failures = 0;
    std::vector<SOCKET> pending;
    while (workerRun() && !m_stopping) {
        SOCKETSET copy;
        if (!_wait(copy, pending, failures))
            continue;
        if (m_stopping)
            break;
        _serve(copy, pending);
    }
}

// Copies the lists for the next wait, after closing the connections whose
// peers stalled; deadline becomes the time of the next such check (or stays
// INT64_MAX when nothing is watched).
void SocketSet::_copyLists(SOCKETSET& copy, std::vector<SOCKET>& pending, bool handOffFull, INT64& deadline)
{
    LocalCriticalSection guard(m_lock);
    _takeHandedOver();
    deadline = INT64_MAX;
    INT64 now = 0;
    if (!m_midFrame.empty()) {
        now = monotonicNs();
        _closeStalledInput(now, handOffFull, deadline);
    }
    _closeStalledOutput(now, deadline);
    _applyChangedOutputBounds();
    // Before the pending list is taken: a connection resumed now may hold
    // input already.
    _resumePaused();
    SOCKETSETCopy(&copy, &m_lists);
    if (handOffFull) {
        // Nothing is read until the notification thread catches up;
        // input already held waits with the sockets.
        pending.clear();
    } else {
        pending.assign(m_inputPending.begin(), m_inputPending.end());
        m_inputPending.clear();
    }
    _excludePaused(copy, handOffFull);
}

// One wait of the worker loop; false when the pass is to be skipped.
bool SocketSet::_wait(SOCKETSET& copy, std::vector<SOCKET>& pending, unsigned& failures)
{
    PollingFlag polling(m_polling);
    bool handOffFull = false;
    INT64 deadline = INT64_MAX;
    for (;;) {
        polling.lower();
        handOffFull = _handOffOverBound();
        _copyLists(copy, pending, handOffFull, deadline);
        // From here a socket handed over wakes the thread; one handed over
        // before is taken now.
        polling.raise();
        if (!m_handOverPending.load())
            break;
    }
    // Closed events of stalled peers.
    flushEvents();
    if (handOffFull) {
        // The notification thread does not report when it has caught up:
        // look again soon. A wait that times out reports a failure.
        try {
            SocketSelectBlock(&copy, HANDOFF_RECHECK_MS);
        } catch (...) {
            SOCKETSETClear(&copy);
        }
        return true;
    }
    if (!pending.empty()) {
        // Sockets with input already buffered are served without waiting;
        // a zero wait reports "nothing ready" as a failure.
        try {
            SocketSelectBlock(&copy, 0);
        } catch (...) {
            SOCKETSETClear(&copy);
        }
        return true;
    }
    if (deadline != INT64_MAX) {
        // A stalled peer is looked at again when its time is up; a wait
        // that times out reports a failure and serves nothing.
        const int timeout = msUntil(deadline, monotonicNs());
        try {
            SocketSelectBlock(&copy, static_cast<unsigned short>(timeout));
            failures = 0;
        } catch (...) {
            SOCKETSETClear(&copy);
            if (_dropClosedDescriptors())
                return false;
        }
        return true;
    }
    try {
        SocketSelectBlock(&copy);
        failures = 0;
    } catch (...) {
        if (!_dropClosedDescriptors())
            _backOff(failures);
        return false;
    }
    return true;
}

}  // namespace VyrSystem
