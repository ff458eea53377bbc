// The frame codec: encoding, the receive and send state machines, and the
// transports that carry frames over a plain or a TLS socket.
#include "cpool_internal.h"
#include "errdefs.h"
#include "util.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace VyrSystem {

using namespace cpool_detail;

namespace {

// Process-wide id space. Constant-initialised with a trivial destructor, so
// no order of static construction or destruction can reach it.
SUIDGenerator wireMessageIdGenerator;

const short CODE_PEER_CLOSED = 623;

// Bodies at least this long are read straight into their buffer when
// nothing is held ahead of them.
const UINT32 DIRECT_READ_MIN = 16384;
// TLS: the pieces of a gathered write go into one SSL_write.
const UINT32 TLS_COALESCE_LIMIT = 65535;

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
        if (!_fill())
            return 0;
        return _take(buffer, length);
    }

    bool hasBufferedInput() const override { return !m_input->empty(); }

    bool inputReady() override
    {
        if (!m_input->empty())
            return true;
        if (!m_input->readAllowed)
            return false;
        return _fill();
    }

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

    // Reads ahead into the empty buffer; false when nothing came.
    bool _fill()
    {
        if (!m_input->data)
            m_input->data.reset(new BYTE[FrameInputBuffer::CAPACITY]);
        const UINT32 got = _readNoting(m_input->data.get(), FrameInputBuffer::CAPACITY);
        m_input->begin = 0;
        m_input->end = got;
        return got > 0;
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

}  // namespace

namespace cpool_detail {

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

std::unique_ptr<FrameTransport> openTransport(SOCKET s, const boost::shared_ptr<SSLHANDLE>& ssl,
                                              FrameInputBuffer* input)
{
    if (ssl)
        return std::unique_ptr<FrameTransport>(new TlsTransport(ssl, input));
    return std::unique_ptr<FrameTransport>(new PlainTransport(s, input));
}

}  // namespace cpool_detail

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

bool FrameTransport::inputReady()
{
    return true;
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
    const UINT32 charged = m_charged;
    const UINT64 ticket = m_ticket;
    m_charged = 0;
    m_ticket = 0;
    ReceiveBudget::retire(ticket);
    ReceiveBudget::release(charged);
}

// The body bytes a partly received frame holds are counted; the first time
// a body is left partly received it takes its place in the budget's order.
void FrameReceiveState::_chargeHeld()
{
    if (!body)
        return;
    const UINT32 held = length - remaining;
    if (held <= m_charged)
        return;
    ReceiveBudget::charge(held - m_charged);
    m_charged = held;
    if (m_ticket == 0)
        m_ticket = ReceiveBudget::admit();
}

signed char FrameReceiveState::step(FrameTransport& transport, UINT32 maxBody)
{
    m_lastMoved = 0;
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
    // given up; a body that arrived whole within one step was never counted.
    if (state == FRAME_STATE_IDLE)
        _releaseCharge();
    else
        _chargeHeld();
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
    length = announced;
    type = buffer[5];
    // An empty body is complete as it is; any other is made when its first
    // bytes are there, so an announcement alone costs nothing.
    if (length == 0)
        body = Mem::newMem(0);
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
    if (!body) {
        if (!transport.inputReady())
            return FRAME_RECV_MORE;
        body = Mem::newMem(length);
    }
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

}  // namespace VyrSystem
