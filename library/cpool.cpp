#include "cpool.h"
#include "errdefs.h"
#include "util.h"
#include "verbose.h"

#include <openssl/ssl.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace VyrSystem {

namespace cpool_platform {
UINT32 sendGather(SOCKET s, const FrameSegment* segments, int count);
UINT32 receiveSome(SOCKET s, BYTE* buffer, UINT32 length);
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
std::atomic<UINT64> poolIdCounter{0};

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

const short CODE_PEER_CLOSED = 623;
const short CODE_SEND_FAILED = 614;
const short CODE_RECEIVE_FAILED = 615;

// Bodies at least this long are read straight into their buffer when
// nothing is held ahead of them.
const UINT32 DIRECT_READ_MIN = 16384;
// One gathered write: at most this many bytes and pieces.
const UINT32 GATHER_BYTES = 256 * 1024;
const int GATHER_PIECES = 1024;
// TLS: the pieces of a gathered write go into one SSL_write.
const UINT32 TLS_COALESCE_LIMIT = 65535;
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
// The same for one connection: its answers are still to come, so they are
// not yet in its output. Reading resumes at half.
const UINT64 CONNECTION_HANDOFF_LIMIT = UINT64(256) << 10;
const int HANDOFF_RECHECK_MS = 2;
// Accounted for each event on top of its body.
const UINT64 EVENT_OVERHEAD = sizeof(CPOOLNSTRUCT);

std::atomic<UINT64> receiveBudget{ConnectionPool::DefaultReceiveMemoryBudget};
std::atomic<UINT64> receiveInUse{0};
std::atomic<UINT64> outputLimit{ConnectionPool::DefaultConnectionOutputLimit};

// Counts a body that cannot arrive with one read against the process-wide
// budget; false when it has no room.
bool chargeReceiveBudget(UINT32 bytes)
{
    UINT64 used = receiveInUse.load(std::memory_order_relaxed);
    for (;;) {
        const UINT64 budget = receiveBudget.load(std::memory_order_relaxed);
        if (used > budget || bytes > budget - used)
            return false;
        if (receiveInUse.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed))
            return true;
    }
}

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

// Input goes through a buffer of 64 KiB, so one read brings every small
// frame the socket holds; a long body is read into its own buffer.
class BufferedTransport : public FrameTransport {
public:
    BufferedTransport(FrameInputBuffer* input, bool shortReadDrains)
        : m_input(input), m_shortReadDrains(shortReadDrains)
    {
    }

    UINT32 receive(BYTE* buffer, UINT32 length) override
    {
        if (length == 0)
            return 0;
        if (!m_input->empty())
            return _take(buffer, length);
        if (!m_input->readAllowed)
            return 0;
        if (length >= DIRECT_READ_MIN)
            return _readNoting(buffer, length);
        if (!m_input->data)
            m_input->data.reset(new BYTE[FrameInputBuffer::CAPACITY]);
        UINT32 got = _readNoting(m_input->data.get(), FrameInputBuffer::CAPACITY);
        if (got == 0)
            return 0;
        m_input->begin = 0;
        m_input->end = got;
        return _take(buffer, length);
    }

    bool hasBufferedInput() const override { return !m_input->empty(); }

protected:
    virtual UINT32 _read(BYTE* buffer, UINT32 length) = 0;

private:
    // A plain socket that gave less than was asked for has nothing more
    // now; asking again would only cost a system call.
    UINT32 _readNoting(BYTE* buffer, UINT32 length)
    {
        UINT32 got = _read(buffer, length);
        if (got < length && m_shortReadDrains)
            m_input->drained = true;
        return got;
    }

    UINT32 _take(BYTE* buffer, UINT32 length)
    {
        UINT32 n = std::min(length, m_input->end - m_input->begin);
        std::memcpy(buffer, m_input->data.get() + m_input->begin, n);
        m_input->begin += n;
        if (m_input->begin == m_input->end)
            m_input->begin = m_input->end = 0;
        return n;
    }

    FrameInputBuffer* m_input;
    bool m_shortReadDrains;
};

class PlainTransport : public BufferedTransport {
public:
    PlainTransport(SOCKET s, FrameInputBuffer* input) : BufferedTransport(input, true), m_socket(s) {}

    UINT32 send(const FrameSegment* segments, int count) override
    {
        return cpool_platform::sendGather(m_socket, segments, count);
    }

protected:
    UINT32 _read(BYTE* buffer, UINT32 length) override
    {
        return cpool_platform::receiveSome(m_socket, buffer, length);
    }

private:
    SOCKET m_socket;
};

class TlsTransport : public BufferedTransport {
public:
    TlsTransport(boost::shared_ptr<SSLHANDLE> ssl, FrameInputBuffer* input)
        : BufferedTransport(input, false), m_ssl(std::move(ssl))
    {
    }

    // The pieces of a gathered write go out as one SSL_write. A write that
    // would block must be repeated with the same bytes at the same address,
    // so after one the next call offers exactly those again: they are the
    // front of whatever the caller offers now, which starts at the same
    // position.
    UINT32 send(const FrameSegment* segments, int count) override
    {
        if (m_retryLength == 0)
            _prepare(segments, count);
        UINT32 sent = SSLSocketSendEx(m_ssl->getSSL(), const_cast<BYTE*>(m_retryData), ioLength(m_retryLength));
        if (sent == 0)
            return 0;
        m_retryData = nullptr;
        m_retryLength = 0;
        return sent;
    }

    bool hasBufferedInput() const override
    {
        if (BufferedTransport::hasBufferedInput())
            return true;
        SSL* ssl = m_ssl->getSSL();
        return ssl != nullptr && SSL_has_pending(ssl) == 1;
    }

protected:
    UINT32 _read(BYTE* buffer, UINT32 length) override
    {
        return SSLSocketRecvEx(m_ssl->getSSL(), buffer, ioLength(length));
    }

private:
    void _prepare(const FrameSegment* segments, int count)
    {
        if (count == 1 || segments[0].size >= TLS_COALESCE_LIMIT) {
            m_retryData = segments[0].data;
            m_retryLength = std::min(segments[0].size, UINT32(0xFFFF));
            return;
        }
        if (!m_output)
            m_output.reset(new BYTE[TLS_COALESCE_LIMIT]);
        UINT32 at = 0;
        for (int i = 0; i < count && at < TLS_COALESCE_LIMIT; ++i) {
            UINT32 n = std::min(segments[i].size, TLS_COALESCE_LIMIT - at);
            std::memcpy(m_output.get() + at, segments[i].data, n);
            at += n;
        }
        m_retryData = m_output.get();
        m_retryLength = at;
    }

    boost::shared_ptr<SSLHANDLE> m_ssl;
    std::unique_ptr<BYTE[]> m_output;
    const BYTE* m_retryData = nullptr;
    UINT32 m_retryLength = 0;
};

// While a socket set hands a batch of events on (a frame's arrival and its
// body, say, or every frame of one read), the events bound for each
// notification thread are kept on this thread and appended to its queue at
// once, with one wake-up after the last: a thread woken at the first event
// would otherwise run into the queue lock held for the next one, and every
// event would cost a lock of its own.
class HandOffBatch {
public:
    HandOffBatch() : m_outer(t_current) { t_current = this; }
    ~HandOffBatch()
    {
        t_current = m_outer;
        for (auto& pending : m_pending)
            pending.first->addAll(pending.second);
    }
    HandOffBatch(const HandOffBatch&) = delete;
    HandOffBatch& operator=(const HandOffBatch&) = delete;

    // False when no batch is open on this thread: the caller adds at once.
    static bool append(ConnectionPoolNotify* notify, const CPOOLNSTRUCT& event,
                       const boost::shared_ptr<ConnectionHold>* hold)
    {
        if (t_current == nullptr)
            return false;
        auto& pending = t_current->m_pending;
        auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == notify; });
        if (it == pending.end()) {
            pending.emplace_back(notify, std::vector<CPOOLNSTRUCT>());
            it = pending.end() - 1;
        }
        it->second.push_back(event);
        if (hold != nullptr && *hold)
            it->second.back().hold = *hold;
        return true;
    }

private:
    static thread_local HandOffBatch* t_current;
    HandOffBatch* m_outer;
    std::vector<std::pair<ConnectionPoolNotify*, std::vector<CPOOLNSTRUCT>>> m_pending;
};

thread_local HandOffBatch* HandOffBatch::t_current = nullptr;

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

// The hold of the event a set is handing on, for the notification queue to
// keep with it: the event passes through the pool's notify operations,
// which know nothing of it.
thread_local const boost::shared_ptr<ConnectionHold>* t_handOffHold = nullptr;

class HandOffHold {
public:
    explicit HandOffHold(const boost::shared_ptr<ConnectionHold>& hold) { t_handOffHold = &hold; }
    ~HandOffHold() { t_handOffHold = nullptr; }
    HandOffHold(const HandOffHold&) = delete;
    HandOffHold& operator=(const HandOffHold&) = delete;
};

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

FrameReceiveState::~FrameReceiveState()
{
    _releaseCharge();
}

void FrameReceiveState::_releaseCharge()
{
    if (m_charged != 0) {
        receiveInUse.fetch_sub(m_charged, std::memory_order_relaxed);
        m_charged = 0;
    }
}

signed char FrameReceiveState::step(FrameTransport& transport, UINT32 maxBody)
{
    m_lastMoved = 0;
    m_refusedForMemory = false;
    signed char r;
    try {
        r = _stepInner(transport, maxBody);
    } catch (const Exception& e) {
        state = FRAME_STATE_IDLE;
        r = e.getErrorCode() == CODE_PEER_CLOSED ? FRAME_RECV_CLOSED : FRAME_RECV_BAD;
    } catch (const std::bad_alloc&) {
        state = FRAME_STATE_IDLE;
        r = FRAME_RECV_BAD;
    }
    // A body is no longer partly received once the frame is complete or
    // given up.
    if (state == FRAME_STATE_IDLE)
        _releaseCharge();
    return r;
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
    if (announced > FrameInputBuffer::CAPACITY) {
        if (!chargeReceiveBudget(announced)) {
            state = FRAME_STATE_IDLE;
            length = announced;
            m_refusedForMemory = true;
            return FRAME_RECV_BAD;
        }
        m_charged = announced;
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

namespace {

UINT32 bodySizeOf(const MBP_MSG& message)
{
    return message.body ? UINT32(message.body->size()) : 0;
}

UINT32 bodyCrcOf(const MBP_MSG& message)
{
    CRC32 crc;
    const UINT32 size = bodySizeOf(message);
    if (size > 0)
        crc.update(static_cast<const char*>(message.body->rawPtr()), size);
    return UINT32(crc.CRC());
}

UINT64 frameSizeOf(const MBP_MSG& message)
{
    return UINT64(FRAME_HEADER_SIZE) + bodySizeOf(message) + FRAME_TRAILER_SIZE;
}

}  // namespace

void FrameSendState::begin(const boost::shared_ptr<MBP_MSG>& message)
{
    // The checksum is known before the first byte goes out, so the trailer
    // can share a write with the last piece of the body.
    begin(message, bodyCrcOf(*message));
}

void FrameSendState::begin(const boost::shared_ptr<MBP_MSG>& message, UINT32 bodyCrc)
{
    current = message;
    m_bodySize = bodySizeOf(*message);
    FrameEncodeHeader(buffer, m_bodySize, message->type);
    crc.reset();
    FrameEncodeTrailer(m_trailer, bodyCrc);
    remaining = m_bodySize;
    done = 0;
    state = FRAME_STATE_HEADER;
}

UINT64 FrameSendState::bytesLeft() const
{
    switch (state) {
    case FRAME_STATE_HEADER:
        return UINT64(FRAME_HEADER_SIZE - done) + m_bodySize + FRAME_TRAILER_SIZE;
    case FRAME_STATE_BODY:
        return UINT64(remaining) + FRAME_TRAILER_SIZE;
    case FRAME_STATE_TRAILER:
        return FRAME_TRAILER_SIZE - done;
    default:
        return 0;
    }
}

// The bytes that follow the current position: what is left of the header,
// the next piece of the body, and the trailer when that piece ends the body.
// They depend on the position alone, so a write that took nothing is
// repeated with the same bytes.
int FrameSendState::segments(FrameSegment out[3]) const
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

void FrameSendState::advance(UINT32 count)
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
        FrameSegment pieces[3];
        int count = segments(pieces);
        m_lastMoved = transport.send(pieces, count);
        advance(m_lastMoved);
    } catch (const Exception&) {
        return FRAME_SEND_FAILED;
    }
    return state == FRAME_STATE_IDLE ? FRAME_SEND_COMPLETE : FRAME_SEND_MORE;
}

// ---------------------------------------------------------------------------
// SocketObject
// ---------------------------------------------------------------------------

SocketObject::SocketObject(SOCKET s, boost::shared_ptr<SSLHANDLE> ssl, UINT64 conn, UINT32 maxBody,
                           FrameInputBuffer* input)
    : m_socket(s), m_ssl(std::move(ssl)), m_conn(conn), m_maxBody(maxBody)
{
    m_hold = boost::make_shared<ConnectionHold>();
    if (input == nullptr)
        input = &m_ownInput;
    if (m_ssl)
        m_transport.reset(new TlsTransport(m_ssl, input));
    else
        m_transport.reset(new PlainTransport(m_socket, input));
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

void SocketObject::_completed(std::vector<boost::shared_ptr<MBP_MSG>>& delivered, UINT64& bytes)
{
    bytes += frameSizeOf(*m_send.current);
    delivered.push_back(std::move(m_send.current));
    m_send.current.reset();
}

signed char SocketObject::send()
{
    if (m_send.idle() && !_beginNext())
        return FRAME_SEND_NOTHING;
    signed char r = m_send.step(*m_transport);
    if (r == FRAME_SEND_COMPLETE)
        m_unsent.fetch_sub(frameSizeOf(*m_send.current), std::memory_order_relaxed);
    return r;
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
    kick = false;
    // The frame header carries a 32-bit length: a longer body would go out
    // truncated under a checksum of the truncated bytes.
    if (!body || UINT64(body->size()) > UINT64(0xFFFFFFFFu))
        return false;
    boost::shared_ptr<MBP_MSG> message = boost::make_shared<MBP_MSG>();
    message->msg = WireMessageIdNext();
    message->type = type;
    message->body = std::move(body);
    m_unsent.fetch_add(frameSizeOf(*message), std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_queue.push_back(std::move(message));
    if (!m_writerActive) {
        m_writerActive = true;
        kick = true;
    }
    return true;
}

bool SocketObject::queuedBackToBack()
{
    const INT64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    const bool close = m_lastKick != 0 && now - m_lastKick < BACK_TO_BACK_NS;
    m_lastKick = now;
    return close;
}

bool SocketObject::releaseWriter()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (!m_queue.empty() || !m_following.empty() || !m_send.idle())
        return false;
    m_writerActive = false;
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

SocketSet::SocketSet(ConnectionPoolNotifyInterface* owner, UINT32 maxBody,
                     const std::atomic<UINT64>* handOffBacklog)
    : m_owner(owner), m_maxBody(maxBody), m_handOffBacklog(handOffBacklog)
{
    m_input.data.reset(new BYTE[FrameInputBuffer::CAPACITY]);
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
    boost::shared_ptr<SocketObject> object(new SocketObject(s, std::move(ssl), conn, m_maxBody, &m_input));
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
    if (!_find(s, conn) || !listHas(m_lists, SOCKETSET_READ, s))
        return false;
    {
        std::lock_guard<std::mutex> map(m_mapLock);
        m_sockets.erase(s);
    }
    SOCKETSETRemove(s, SOCKETSET_READ, &m_lists);
    SOCKETSETRemove(s, SOCKETSET_WRITE, &m_lists);
    m_inputPending.erase(s);
    m_readPaused.erase(s);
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
    {
        std::lock_guard<std::mutex> map(m_mapLock);
        m_sockets.clear();
    }
    m_inputPending.clear();
    m_readPaused.clear();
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
    if (!object || !object->queueMessage(type, std::move(body), kick))
        return 0;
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
        const UINT64 before = object->unsentBytes();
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
        if (r == FRAME_SEND_NOTHING) {
            if (object->releaseWriter())
                SOCKETSETRemove(object->socket(), SOCKETSET_WRITE, &m_lists);
            break;
        }
        moved += before - object->unsentBytes();
        if (r != FRAME_SEND_COMPLETE || moved >= byteBudget)
            break;
    }
    _resumeIfDrained(object);
}

// Past either bound a connection is not read: its queued output, or what it
// handed to the notification thread, whose answers are still to come.
bool SocketSet::_holdsTooMuch(const boost::shared_ptr<SocketObject>& object)
{
    if (object->unsentBytes() > outputLimit.load(std::memory_order_relaxed))
        return true;
    return m_handOffBacklog != nullptr &&
           object->hold()->handedOff.load(std::memory_order_acquire) > CONNECTION_HANDOFF_LIMIT;
}

// A stopped connection is read again once its output has fallen to half
// the bound and the notification thread has handled enough of its input.
bool SocketSet::_mayResume(const boost::shared_ptr<SocketObject>& object)
{
    const UINT64 limit = outputLimit.load(std::memory_order_relaxed);
    const UINT64 unsent = object->unsentBytes();
    if (unsent > limit)
        object->setPausedForOutput(true);
    if (object->pausedForOutput()) {
        if (unsent > limit / 2)
            return false;
        object->setPausedForOutput(false);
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

// Output drained by a host thread's write: the set thread may be waiting
// without this socket.
void SocketSet::_resumeIfDrained(const boost::shared_ptr<SocketObject>& object)
{
    if (object->pausedForOutput() && object->unsentBytes() <= outputLimit.load(std::memory_order_relaxed) / 2)
        sendSignal();
}

bool SocketSet::_handOffOverBound() const
{
    return m_handOffBacklog != nullptr && m_handOffBacklog->load(std::memory_order_relaxed) > HANDOFF_BACKLOG_LIMIT;
}

// Sockets that must not be read this pass leave the copy's read list.
void SocketSet::_excludePaused(SOCKETSET& copy, bool handOffFull)
{
    for (auto it = m_readPaused.begin(); it != m_readPaused.end();) {
        boost::shared_ptr<SocketObject> object = _find(*it, 0);
        if (object && !_mayResume(object)) {
            ++it;
            continue;
        }
        if (object)
            object->setReadPaused(false);
        it = m_readPaused.erase(it);
    }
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
        if (m_handOffBacklog != nullptr) {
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
    // or once the connection holds too much output, nothing more is read.
    m_input.readAllowed = true;
    m_input.drained = false;
    UINT32 moved = 0;
    int frames = 0;
    for (;;) {
        if (m_input.readAllowed && m_input.empty() &&
            (m_input.drained || moved >= TURN_BYTE_BUDGET || frames >= TURN_FRAME_BUDGET || _holdsTooMuch(object)))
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
                _endReadTurn(object);
                return;
            }
            break;
        case FRAME_RECV_CLOSED:
            m_input.begin = m_input.end = 0;
            _dropClosed(object, true, 0);
            return;
        default:
            m_input.begin = m_input.end = 0;
            if (state.refusedForMemory())
                console()->error("CPool", CODE_RECEIVE_FAILED,
                                 "Connection closed: a body of %u bytes passes the receive memory budget",
                                 unsigned(state.length));
            _dropClosed(object, false, CODE_RECEIVE_FAILED);
            return;
        }
    }
}

// After a turn that stopped reading: input that only the TLS layer holds
// does not make the socket readable again, so it is served on the next pass;
// a connection over its output bound is not read until its output drains.
void SocketSet::_endReadTurn(const boost::shared_ptr<SocketObject>& object)
{
    m_input.readAllowed = true;
    if (_holdsTooMuch(object)) {
        object->setReadPaused(true);
        m_readPaused.insert(object->socket());
        return;
    }
    if (object->hasBufferedInput())
        m_inputPending.insert(object->socket());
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

void SocketSet::_copyLists(SOCKETSET& copy, std::vector<SOCKET>& pending, bool handOffFull)
{
    LocalCriticalSection guard(m_lock);
    _takeHandedOver();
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
    for (;;) {
        polling.lower();
        handOffFull = _handOffOverBound();
        _copyLists(copy, pending, handOffFull);
        // From here a socket handed over wakes the thread; one handed over
        // before is taken now.
        polling.raise();
        if (!m_handOverPending.load())
            break;
    }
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
        // One wake-up is enough for everything queued until the thread runs.
        wakeNeeded = m_waiting;
        if (m_waiting) {
            m_waiting = false;
            m_wakeWord.fetch_add(1, std::memory_order_relaxed);
        }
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
        wakeNeeded = m_waiting;
        if (m_waiting) {
            m_waiting = false;
            m_wakeWord.fetch_add(1, std::memory_order_relaxed);
        }
    }
    events.clear();
    if (wakeNeeded)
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
}

UINT64 ConnectionPoolNotify::weight(const CPOOLNSTRUCT& event)
{
    return EVENT_OVERHEAD + (event.body ? UINT64(event.body->size()) : 0);
}

// An event leaves the backlog; a set that stopped reading its connection
// for the backlog is woken once enough has been handled.
void ConnectionPoolNotify::_handled(const CPOOLNSTRUCT& event, bool wake)
{
    const UINT64 w = weight(event);
    m_backlogBytes.fetch_sub(w, std::memory_order_relaxed);
    ConnectionHold* hold = event.hold.get();
    if (hold == nullptr)
        return;
    // Sequentially consistent with the set's flag-then-count: either it
    // sees the count fallen or this thread sees the flag.
    const UINT64 left = hold->handedOff.fetch_sub(w) - w;
    if (wake && left <= CONNECTION_HANDOFF_LIMIT / 2 && hold->waiting.load() && hold->waiting.exchange(false))
        hold->set->sendSignal();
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
            if (!workerRun())
                break;
            _handled(event, true);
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
    for (auto& entry : m_connections)
        open.push_back(entry.second.socket);
    // The socket objects go before their sockets: a TLS close notice needs
    // its socket, and a caller still holding a set must find nothing to use.
    for (auto& set : sets)
        set->removeAllSockets();
    m_setTable.clear();
    _tablesChanged();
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
    receiveBudget.store(bytes, std::memory_order_relaxed);
}

UINT64 ConnectionPool::receiveMemoryBudget()
{
    return receiveBudget.load(std::memory_order_relaxed);
}

UINT64 ConnectionPool::receiveMemoryInUse()
{
    return receiveInUse.load(std::memory_order_relaxed);
}

void ConnectionPool::setConnectionOutputLimit(UINT64 bytes)
{
    outputLimit.store(bytes, std::memory_order_relaxed);
}

UINT64 ConnectionPool::connectionOutputLimit()
{
    return outputLimit.load(std::memory_order_relaxed);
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
    boost::shared_ptr<SocketSet> fresh(new SocketSet(this, m_maxBody, &m_notify.backlogBytes()));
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
    m_setTable.erase(owner);
    m_connections.erase(rec);
    auto bySocket = m_bySocket.find(s);
    if (bySocket != m_bySocket.end() && bySocket->second == conn)
        m_bySocket.erase(bySocket);
    _tablesChanged();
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
