#include "cpool.h"
#include "errdefs.h"
#include "util.h"
#include "verbose.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace VyrSystem {

namespace cpool_platform {
UINT32 sendGather(SOCKET s, const FrameSegment* segments, int count);
void setNoDelay(SOCKET s);
bool waitChange(std::atomic<UINT32>& word, UINT32 seen, int timeoutMs);
void wakeOne(std::atomic<UINT32>& word);
bool isClosedDescriptor(SOCKET s);
}  // namespace cpool_platform

namespace {

// Process-wide id spaces. Constant-initialised with a trivial destructor, so
// no order of static construction or destruction can reach them.
SUIDGenerator connectionIdGenerator;
SUIDGenerator wireMessageIdGenerator;

const short CODE_PEER_CLOSED = 623;
const short CODE_SEND_FAILED = 614;
const short CODE_RECEIVE_FAILED = 615;

// Input read from a socket in one call where it fits: a small frame then
// costs one receive instead of three.
const UINT32 PLAIN_INPUT_BUFFER = 4096;
// Small TLS frames go out as one record.
const UINT32 TLS_COALESCE_LIMIT = 16384;
// Work one socket may do in one turn before the other sockets of its set.
const UINT32 TURN_BYTE_BUDGET = 2 * FRAME_PIECE_SIZE;
const int TURN_FRAME_BUDGET = 32;


UINT32 readBigEndian32(const BYTE* p)
{
    return (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | UINT32(p[3]);
}

void writeBigEndian32(BYTE* p, UINT32 v)
{
    p[0] = BYTE(v >> 24);
    p[1] = BYTE(v >> 16);
    p[2] = BYTE(v >> 8);
    p[3] = BYTE(v);
}

UINT16 saturate16(size_t n)
{
    return n > 0xFFFF ? UINT16(0xFFFF) : UINT16(n);
}

UINT16 ioLength(UINT32 n)
{
    // The socket layer moves at most 65535 bytes per call; pieces are smaller.
    return n > 0xFFFF ? UINT16(0xFFFF) : UINT16(n);
}

class PlainTransport : public FrameTransport {
public:
    explicit PlainTransport(SOCKET s) : m_socket(s) {}

    UINT32 receive(BYTE* buffer, UINT32 length) override
    {
        if (length == 0)
            return 0;
        if (m_begin < m_end)
            return _take(buffer, length);
        if (length >= PLAIN_INPUT_BUFFER)
            return SocketRecvEx(m_socket, buffer, ioLength(length));
        if (!m_input)
            m_input.reset(new BYTE[PLAIN_INPUT_BUFFER]);
        UINT32 got = SocketRecvEx(m_socket, m_input.get(), ioLength(PLAIN_INPUT_BUFFER));
        if (got == 0)
            return 0;
        m_begin = 0;
        m_end = got;
        return _take(buffer, length);
    }

    UINT32 send(const FrameSegment* segments, int count) override
    {
        if (count == 1)
            return SocketSendEx(m_socket, const_cast<BYTE*>(segments[0].data), ioLength(segments[0].size));
        return cpool_platform::sendGather(m_socket, segments, count);
    }

    bool hasBufferedInput() const override { return m_begin < m_end; }

private:
    UINT32 _take(BYTE* buffer, UINT32 length)
    {
        UINT32 n = std::min(length, m_end - m_begin);
        std::memcpy(buffer, m_input.get() + m_begin, n);
        m_begin += n;
        if (m_begin == m_end) {
            m_begin = m_end = 0;
        }
        return n;
    }

    SOCKET m_socket;
    std::unique_ptr<BYTE[]> m_input;
    UINT32 m_begin = 0;
    UINT32 m_end = 0;
};

class TlsTransport : public FrameTransport {
public:
    explicit TlsTransport(boost::shared_ptr<SSLHANDLE> ssl) : m_ssl(std::move(ssl)) {}

    UINT32 receive(BYTE* buffer, UINT32 length) override
    {
        if (length == 0)
            return 0;
        return SSLSocketRecvEx(m_ssl->getSSL(), buffer, ioLength(length));
    }

    // A write that would block is repeated with the same bytes at the same
    // address: the segments depend only on the frame position, and the
    // coalescing buffer is this object's own.
    UINT32 send(const FrameSegment* segments, int count) override
    {
        UINT32 total = 0;
        for (int i = 0; i < count; ++i)
            total += segments[i].size;
        if (count > 1 && total <= TLS_COALESCE_LIMIT) {
            if (!m_output)
                m_output.reset(new BYTE[TLS_COALESCE_LIMIT]);
            UINT32 at = 0;
            for (int i = 0; i < count; ++i) {
                std::memcpy(m_output.get() + at, segments[i].data, segments[i].size);
                at += segments[i].size;
            }
            return SSLSocketSendEx(m_ssl->getSSL(), m_output.get(), ioLength(total));
        }
        return SSLSocketSendEx(m_ssl->getSSL(), const_cast<BYTE*>(segments[0].data), ioLength(segments[0].size));
    }

    bool hasBufferedInput() const override
    {
        SSL* ssl = m_ssl->getSSL();
        return ssl != nullptr && SSL_has_pending(ssl) == 1;
    }

private:
    boost::shared_ptr<SSLHANDLE> m_ssl;
    std::unique_ptr<BYTE[]> m_output;
};

// While a socket set hands a batch of events on (a frame's arrival and its
// body, say), the notification threads it feeds are woken once, after the
// last event. A thread woken at the first event would otherwise run into the
// queue lock held for the next one, block on it and need a second wake-up.
class DeferredWakes {
public:
    DeferredWakes() : m_outer(t_current) { t_current = this; }
    ~DeferredWakes()
    {
        t_current = m_outer;
        for (ConnectionPoolNotify* notify : m_pending)
            notify->wake();
    }
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;

    // False when no batch is open on this thread: the caller wakes at once.
    static bool defer(ConnectionPoolNotify* notify)
    {
        if (t_current == nullptr)
            return false;
        std::vector<ConnectionPoolNotify*>& pending = t_current->m_pending;
        if (std::find(pending.begin(), pending.end(), notify) == pending.end())
            pending.push_back(notify);
        return true;
    }

private:
    static thread_local DeferredWakes* t_current;
    DeferredWakes* m_outer;
    std::vector<ConnectionPoolNotify*> m_pending;
};

thread_local DeferredWakes* DeferredWakes::t_current = nullptr;

bool listHas(const SOCKETSET& set, UINT32 which, SOCKET s)
{
    const SOCKETLIST& list = which == SOCKETSET_READ ? set.read : set.write;
    for (UINT32 i = 0; i < list.count; ++i)
        if (list.handles[i] == s)
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame encoding
// ---------------------------------------------------------------------------

void FrameEncodeHeader(BYTE out[FRAME_HEADER_SIZE], UINT32 length, UINT8 type)
{
    out[0] = FRAME_HEADER_MARKER;
    writeBigEndian32(out + 1, length);
    out[5] = type;
}

void FrameEncodeTrailer(BYTE out[FRAME_TRAILER_SIZE], UINT32 crc)
{
    out[0] = FRAME_TRAILER_MARKER;
    writeBigEndian32(out + 1, crc);
}

std::vector<BYTE> FrameEncode(UINT8 type, const void* body, UINT32 length)
{
    std::vector<BYTE> frame(FRAME_HEADER_SIZE + size_t(length) + FRAME_TRAILER_SIZE);
    FrameEncodeHeader(frame.data(), length, type);
    CRC32 crc;
    if (length > 0) {
        std::memcpy(frame.data() + FRAME_HEADER_SIZE, body, length);
        crc.update(static_cast<const char*>(body), length);
    }
    FrameEncodeTrailer(frame.data() + FRAME_HEADER_SIZE + length, UINT32(crc.CRC()));
    return frame;
}

UINT64 WireMessageIdNext()
{
    return wireMessageIdGenerator.generate();
}

FrameTransport::~FrameTransport() = default;

bool FrameTransport::hasBufferedInput() const
{
    return false;
}

// ---------------------------------------------------------------------------
// Receive state machine
// ---------------------------------------------------------------------------

signed char FrameReceiveState::step(FrameTransport& transport, UINT32 maxBody)
{
    m_lastMoved = 0;
    try {
        return _stepInner(transport, maxBody);
    } catch (const Exception& e) {
        state = FRAME_STATE_IDLE;
        return e.getErrorCode() == CODE_PEER_CLOSED ? FRAME_RECV_CLOSED : FRAME_RECV_BAD;
    } catch (const std::bad_alloc&) {
        state = FRAME_STATE_IDLE;
        return FRAME_RECV_BAD;
    }
}

signed char FrameReceiveState::_stepInner(FrameTransport& transport, UINT32 maxBody)
{
    if (state == FRAME_STATE_IDLE) {
        state = FRAME_STATE_HEADER;
        done = 0;
        remaining = 0;
        type = 0;
        length = 0;
        crc.reset();
        body.reset();
    }
    switch (state) {
    case FRAME_STATE_HEADER:
        return _readHeader(transport, maxBody);
    case FRAME_STATE_BODY:
        return _readBody(transport);
    case FRAME_STATE_TRAILER:
        return _readTrailer(transport);
    default:
        state = FRAME_STATE_IDLE;
        return FRAME_RECV_BAD;
    }
}

signed char FrameReceiveState::_readHeader(FrameTransport& transport, UINT32 maxBody)
{
    UINT32 got = transport.receive(buffer + done, FRAME_HEADER_SIZE - done);
    m_lastMoved += got;
    done = UINT8(done + got);
    if (done < FRAME_HEADER_SIZE)
        return FRAME_RECV_MORE;
    if (buffer[0] != FRAME_HEADER_MARKER) {
        state = FRAME_STATE_IDLE;
        return FRAME_RECV_BAD;
    }
    UINT32 announced = readBigEndian32(buffer + 1);
    if (announced > maxBody) {
        state = FRAME_STATE_IDLE;
        return FRAME_RECV_BAD;
    }
    length = announced;
    type = buffer[5];
    body = Mem::newMem(length);
    remaining = length;
    done = 0;
    // An empty body has nothing to read: a zero-length receive would look
    // like a closed peer.
    state = length == 0 ? FRAME_STATE_TRAILER : FRAME_STATE_BODY;
    msg = WireMessageIdNext();
    return FRAME_RECV_HEADER;
}

signed char FrameReceiveState::_readBody(FrameTransport& transport)
{
    UINT32 piece = std::min(remaining, UINT32(FRAME_PIECE_SIZE));
    BYTE* at = static_cast<BYTE*>(body->rawPtr()) + (length - remaining);
    UINT32 got = transport.receive(at, piece);
    if (got > piece)
        got = piece;
    m_lastMoved += got;
    if (got > 0)
        crc.update(reinterpret_cast<const char*>(at), got);
    remaining -= got;
    if (remaining != 0)
        return FRAME_RECV_MORE;
    state = FRAME_STATE_TRAILER;
    done = 0;
    return _readTrailer(transport);
}

signed char FrameReceiveState::_readTrailer(FrameTransport& transport)
{
    UINT32 got = transport.receive(buffer + done, FRAME_TRAILER_SIZE - done);
    m_lastMoved += got;
    done = UINT8(done + got);
    if (done < FRAME_TRAILER_SIZE)
        return FRAME_RECV_MORE;
    state = FRAME_STATE_IDLE;
    if (buffer[0] != FRAME_TRAILER_MARKER)
        return FRAME_RECV_BAD;
    if (readBigEndian32(buffer + 1) != UINT32(crc.CRC()))
        return FRAME_RECV_BAD;
    return FRAME_RECV_COMPLETE;
}

// ---------------------------------------------------------------------------
// Send state machine
// ---------------------------------------------------------------------------

void FrameSendState::begin(const boost::shared_ptr<MBP_MSG>& message)
{
    current = message;
    m_bodySize = message->body ? UINT32(message->body->size()) : 0;
    FrameEncodeHeader(buffer, m_bodySize, message->type);
    // The checksum is known before the first byte goes out, so the trailer
    // can share a write with the last piece of the body.
    crc.reset();
    if (m_bodySize > 0)
        crc.update(static_cast<const char*>(message->body->rawPtr()), m_bodySize);
    FrameEncodeTrailer(m_trailer, UINT32(crc.CRC()));
    remaining = m_bodySize;
    done = 0;
    state = FRAME_STATE_HEADER;
}

// The bytes that follow the current position: what is left of the header,
// the next piece of the body, and the trailer when that piece ends the body.
// They depend on the position alone, so a write that took nothing is
// repeated with the same bytes.
int FrameSendState::_segments(FrameSegment out[3]) const
{
    int n = 0;
    UINT32 bodyLeft = remaining;
    if (state == FRAME_STATE_HEADER) {
        out[n++] = FrameSegment{buffer + done, FRAME_HEADER_SIZE - done};
        bodyLeft = m_bodySize;
    }
    if (state == FRAME_STATE_HEADER || state == FRAME_STATE_BODY) {
        if (bodyLeft > 0) {
            UINT32 piece = std::min(bodyLeft, UINT32(FRAME_PIECE_SIZE));
            const BYTE* base = static_cast<const BYTE*>(current->body->rawPtr());
            out[n++] = FrameSegment{base + (m_bodySize - bodyLeft), piece};
            if (piece < bodyLeft)
                return n;
        }
        out[n++] = FrameSegment{m_trailer, FRAME_TRAILER_SIZE};
        return n;
    }
    out[n++] = FrameSegment{m_trailer + done, FRAME_TRAILER_SIZE - done};
    return n;
}

void FrameSendState::_advance(UINT32 count)
{
    while (count > 0 && state != FRAME_STATE_IDLE) {
        if (state == FRAME_STATE_HEADER) {
            UINT32 take = std::min(count, FRAME_HEADER_SIZE - done);
            done = UINT8(done + take);
            count -= take;
            if (done == FRAME_HEADER_SIZE) {
                done = 0;
                state = m_bodySize > 0 ? FRAME_STATE_BODY : FRAME_STATE_TRAILER;
            }
        } else if (state == FRAME_STATE_BODY) {
            UINT32 take = std::min(count, remaining);
            remaining -= take;
            count -= take;
            if (remaining == 0) {
                done = 0;
                state = FRAME_STATE_TRAILER;
            }
        } else {
            UINT32 take = std::min(count, FRAME_TRAILER_SIZE - done);
            done = UINT8(done + take);
            count -= take;
            if (done == FRAME_TRAILER_SIZE)
                state = FRAME_STATE_IDLE;
        }
    }
}

signed char FrameSendState::step(FrameTransport& transport)
{
    m_lastMoved = 0;
    if (state == FRAME_STATE_IDLE)
        return FRAME_SEND_NOTHING;
    try {
        FrameSegment segments[3];
        int count = _segments(segments);
        m_lastMoved = transport.send(segments, count);
        _advance(m_lastMoved);
    } catch (const Exception&) {
        return FRAME_SEND_FAILED;
    }
    return state == FRAME_STATE_IDLE ? FRAME_SEND_COMPLETE : FRAME_SEND_MORE;
}

// ---------------------------------------------------------------------------
// SocketObject
// ---------------------------------------------------------------------------

SocketObject::SocketObject(SOCKET s, boost::shared_ptr<SSLHANDLE> ssl, UINT64 conn, UINT32 maxBody)
    : m_socket(s), m_ssl(std::move(ssl)), m_conn(conn), m_maxBody(maxBody)
{
    if (m_ssl)
        m_transport.reset(new TlsTransport(m_ssl));
    else
        m_transport.reset(new PlainTransport(m_socket));
}

SocketObject::~SocketObject() = default;

signed char SocketObject::receive()
{
    return m_receive.step(*m_transport, m_maxBody);
}

signed char SocketObject::send()
{
    if (m_send.idle()) {
        boost::shared_ptr<MBP_MSG> next;
        {
            LocalCriticalSection guard(m_queueLock);
            if (m_queue.empty())
                return FRAME_SEND_NOTHING;
            next = m_queue.front();
            m_queue.pop_front();
        }
        m_send.begin(next);
    }
    return m_send.step(*m_transport);
}

bool SocketObject::queueMessage(UINT8 type, boost::shared_ptr<Mem> body)
{
    // The frame header carries a 32-bit length: a longer body would go out
    // truncated under a checksum of the truncated bytes.
    if (!body || UINT64(body->size()) > UINT64(0xFFFFFFFFu))
        return false;
    boost::shared_ptr<MBP_MSG> message(new MBP_MSG());
    message->msg = WireMessageIdNext();
    message->type = type;
    message->body = std::move(body);
    LocalCriticalSection guard(m_queueLock);
    m_queue.push_back(std::move(message));
    return true;
}

UINT16 SocketObject::queueCount()
{
    LocalCriticalSection guard(m_queueLock);
    if (m_queue.empty())
        return m_send.idle() ? 0 : 1;
    return saturate16(m_queue.size());
}

bool SocketObject::hasBufferedInput() const
{
    return m_transport->hasBufferedInput();
}

// ---------------------------------------------------------------------------
// SocketSet
// ---------------------------------------------------------------------------

SocketSet::SocketSet(ConnectionPoolNotifyInterface* owner, UINT32 maxBody) : m_owner(owner), m_maxBody(maxBody)
{
    SOCKETSETClear(&m_lists);
    SOCKETSETAdd(m_signal.getTailHandle(), SOCKETSET_READ, &m_lists);
    if (!start(0))
        throw MessagingException(704, "socket set thread could not be started");
}

SocketSet::~SocketSet()
{
    requestStop();
    waitStopped();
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

bool SocketSet::addSocket(SOCKET s, boost::shared_ptr<SSLHANDLE> ssl, UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    if (SOCKETSETCount(&m_lists, SOCKETSET_READ) >= MAX_READ_LIST || listHas(m_lists, SOCKETSET_READ, s))
        return false;
    if (m_sockets.count(s))
        return false;
    SocketSetNonBlocking(s, true);
    cpool_platform::setNoDelay(s);
    boost::shared_ptr<SocketObject> object(new SocketObject(s, std::move(ssl), conn, m_maxBody));
    m_sockets.emplace(s, object);
    SOCKETSETAdd(s, SOCKETSET_READ, &m_lists);
    sendSignal();
    return true;
}

bool SocketSet::removeSocket(SOCKET s, bool wake, UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    if (!_find(s, conn) || !listHas(m_lists, SOCKETSET_READ, s))
        return false;
    m_sockets.erase(s);
    SOCKETSETRemove(s, SOCKETSET_READ, &m_lists);
    SOCKETSETRemove(s, SOCKETSET_WRITE, &m_lists);
    m_inputPending.erase(s);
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
    LocalCriticalSection guard(m_lock);
    m_sockets.clear();
    m_inputPending.clear();
    SOCKETSETClear(&m_lists);
    SOCKETSETAdd(m_signal.getTailHandle(), SOCKETSET_READ, &m_lists);
}

UINT64 SocketSet::messageQueue(SOCKET s, UINT8 type, boost::shared_ptr<Mem> body, UINT64 conn)
{
    UINT64 queued = _queue(s, type, std::move(body), conn);
    flushEvents();
    return queued;
}

UINT64 SocketSet::_queue(SOCKET s, UINT8 type, boost::shared_ptr<Mem> body, UINT64 conn)
{
    LocalCriticalSection guard(m_lock);
    boost::shared_ptr<SocketObject> object = _find(s, conn);
    if (!object || !object->queueMessage(type, std::move(body)))
        return 0;
    if (listHas(m_lists, SOCKETSET_WRITE, s))
        return 1;
    // Nothing is in flight on this socket: start the frame at once on the
    // caller's thread, so a small message costs one write and no wake-up.
    // The set thread takes over what the socket does not accept now.
    signed char r = object->send();
    _handleSendResult(object, r);
    if (r == FRAME_SEND_COMPLETE && object->queueCount() == 0)
        return 1;
    if (m_sockets.count(s) && !listHas(m_lists, SOCKETSET_WRITE, s)) {
        SOCKETSETAdd(s, SOCKETSET_WRITE, &m_lists);
        sendSignal();
    }
    return 1;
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

void SocketSet::_handleSendResult(const boost::shared_ptr<SocketObject>& object, signed char r)
{
    SOCKET s = object->socket();
    switch (r) {
    case FRAME_SEND_COMPLETE:
        _post(CPOOL_EVENT_DELIVERED, object);
        object->sendState().current.reset();
        break;
    case FRAME_SEND_NOTHING:
        SOCKETSETRemove(s, SOCKETSET_WRITE, &m_lists);
        break;
    case FRAME_SEND_FAILED:
        _dropClosed(object, false, CODE_SEND_FAILED);
        break;
    default:
        break;
    }
}

void SocketSet::_post(UINT32 type, const boost::shared_ptr<SocketObject>& object)
{
    CPOOLNSTRUCT event;
    event.type = type;
    event.socket = object->socket();
    event.conn = object->connection();
    if (type == CPOOL_EVENT_DELIVERED) {
        const boost::shared_ptr<MBP_MSG>& sent = object->sendState().current;
        event.msg = sent->msg;
        event.body = sent->body;
    } else {
        FrameReceiveState& state = object->receiveState();
        event.msg = state.msg;
        event.msgType = state.type;
        event.length = state.length;
        if (type == CPOOL_EVENT_RECEIVED)
            event.body = state.body;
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
    // The flush lock keeps batches in the order they were gathered when
    // several threads flush at once.
    std::lock_guard<std::mutex> order(m_flushLock);
    std::vector<CPOOLNSTRUCT> events;
    {
        LocalCriticalSection guard(m_lock);
        if (m_outbox.empty())
            return;
        events.swap(m_outbox);
    }
    DeferredWakes wakes;
    for (CPOOLNSTRUCT& e : events) {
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
    if (!object)
        return;
    FrameReceiveState& state = object->receiveState();
    UINT32 moved = 0;
    int frames = 0;
    for (;;) {
        signed char r = object->receive();
        moved += object->lastReceiveMoved();
        switch (r) {
        case FRAME_RECV_HEADER:
            _post(CPOOL_EVENT_ARRIVE, object);
            break;
        case FRAME_RECV_COMPLETE: {
            _post(CPOOL_EVENT_RECEIVED, object);
            state.body.reset();
            ++frames;
            // Without bytes held in user space the next frame makes the
            // socket readable again; with them nothing would, so they are
            // served now or, past this turn's budget, on the next pass.
            if (!object->hasBufferedInput())
                return;
            if (frames >= TURN_FRAME_BUDGET || moved >= TURN_BYTE_BUDGET) {
                m_inputPending.insert(s);
                return;
            }
            break;
        }
        case FRAME_RECV_MORE:
            if (object->lastReceiveMoved() == 0)
                return;
            if (moved >= TURN_BYTE_BUDGET) {
                m_inputPending.insert(s);
                return;
            }
            break;
        case FRAME_RECV_CLOSED:
            _dropClosed(object, true, 0);
            return;
        default:
            _dropClosed(object, false, CODE_RECEIVE_FAILED);
            return;
        }
    }
}

void SocketSet::_writable(SOCKET s)
{
    LocalCriticalSection guard(m_lock);
    boost::shared_ptr<SocketObject> object = _findOrUnlist(s, SOCKETSET_WRITE);
    if (!object)
        return;
    // Queued frames follow each other in one turn while the socket takes
    // them, up to the turn's budget; a slow peer only stops its own socket.
    UINT32 moved = 0;
    for (int frames = 0; frames < TURN_FRAME_BUDGET && moved < TURN_BYTE_BUDGET; ++frames) {
        signed char r = object->send();
        moved += object->sendState().lastMoved();
        _handleSendResult(object, r);
        if (r != FRAME_SEND_COMPLETE)
            return;
    }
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
        {
            LocalCriticalSection guard(m_lock);
            SOCKETSETCopy(&copy, &m_lists);
            pending.assign(m_inputPending.begin(), m_inputPending.end());
            m_inputPending.clear();
        }
        if (pending.empty()) {
            try {
                SocketSelectBlock(&copy);
                failures = 0;
            } catch (...) {
                if (!_dropClosedDescriptors())
                    _backOff(failures);
                continue;
            }
        } else {
            // Sockets with input already buffered are served without waiting;
            // a zero wait reports "nothing ready" as a failure.
            try {
                SocketSelectBlock(&copy, 0);
            } catch (...) {
                SOCKETSETClear(&copy);
            }
        }
        if (m_stopping)
            break;
        _serve(copy, pending);
    }
}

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
    bool wakeNeeded = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.push_back(event);
        // One wake-up is enough for everything queued until the thread runs.
        wakeNeeded = m_waiting;
        if (m_waiting) {
            m_waiting = false;
            m_wakeWord.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Woken after the lock is released, so the thread does not wake only to
    // wait for it.
    if (wakeNeeded && !DeferredWakes::defer(this))
        wake();
}

void ConnectionPoolNotify::wake()
{
    cpool_platform::wakeOne(m_wakeWord);
}

bool ConnectionPoolNotify::workerGetNotification(CPOOLNSTRUCT& event)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_queue.empty())
        return false;
    event = std::move(m_queue.front());
    m_queue.pop_front();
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
    m_queue.clear();
}

bool ConnectionPoolNotify::_waitForEvents(std::deque<CPOOLNSTRUCT>& batch)
{
    std::unique_lock<std::mutex> guard(m_queueLock);
    // Idle: wait at most 80 ms, woken at once by an event or a stop. The
    // wait is a bare futex on a wake counter: unlike a condition variable it
    // takes no lock on waking, so a wake-up costs one system call on each
    // side.
    while (m_queue.empty() && !m_stopping) {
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
        if (!_waitForEvents(batch))
            continue;
        // Events are taken in order, all that are waiting at once.
        // workerRun() first: an owner released by a callback on this thread
        // takes the pool with it, and only the thread's own state is left.
        while (!batch.empty() && workerRun() && !m_stopping) {
            CPOOLNSTRUCT event = std::move(batch.front());
            batch.pop_front();
            _dispatch(event);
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

ConnectionPool::ConnectionPool() : m_notify(this)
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
    for (auto& entry : m_connections)
        open.push_back(entry.second.socket);
    // The socket objects go before their sockets: a TLS close notice needs
    // its socket, and a caller still holding a set must find nothing to use.
    for (auto& set : sets)
        set->removeAllSockets();
    m_setTable.clear();
    m_sets.clear();
    sets.clear();
    for (SOCKET s : open) {
        try {
            SocketClose(s);
        } catch (...) {
        }
    }
    m_connections.clear();
    m_bySocket.clear();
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

UINT64 ConnectionPool::addSocket(SOCKET s, const cstring& host, const cstring& port,
                                 boost::shared_ptr<SSLHANDLE> ssl, bool postOpened)
{
    LocalCriticalSection guard(m_lock);
    return _addSocket(s, host, port, std::move(ssl), postOpened);
}

boost::shared_ptr<SocketSet> ConnectionPool::_chooseSet()
{
    for (auto& set : m_sets)
        if (!set->isFull())
            return set;
    boost::shared_ptr<SocketSet> fresh(new SocketSet(this, m_maxBody));
    m_sets.push_front(fresh);
    return fresh;
}

UINT64 ConnectionPool::_addSocket(SOCKET s, const cstring& host, const cstring& port,
                                  boost::shared_ptr<SSLHANDLE> ssl, bool postOpened)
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
    if (!m_connections.emplace(conn, record).second)
        throw MessagingException(703);
    if (!m_setTable.emplace(conn, set).second) {
        m_connections.erase(conn);
        throw MessagingException(702);
    }
    m_bySocket[s] = conn;
    auto forget = [&] {
        m_connections.erase(conn);
        m_setTable.erase(conn);
        m_bySocket.erase(s);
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
        added = set->addSocket(s, std::move(ssl), conn);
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
    // Only what a send needs: copying the whole record would cost two
    // string copies per message.
    LocalCriticalSection guard(m_lock);
    auto rec = m_connections.find(conn);
    auto owner = m_setTable.find(conn);
    if (rec == m_connections.end() || owner == m_setTable.end())
        return false;
    s = rec->second.socket;
    set = owner->second;
    return true;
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
    m_setTable.erase(owner);
    m_connections.erase(rec);
    auto bySocket = m_bySocket.find(s);
    if (bySocket != m_bySocket.end() && bySocket->second == conn)
        m_bySocket.erase(bySocket);
    try {
        SocketClose(s);
    } catch (const Exception& e) {
        console()->error("CPool", e.getErrorCode(), "closing socket %u failed", unsigned(s));
    }
    return true;
}

UINT64 ConnectionPool::SUIDFromSocket(SOCKET s)
{
    LocalCriticalSection guard(m_lock);
    auto it = m_bySocket.find(s);
    return it == m_bySocket.end() ? 0 : it->second;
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
