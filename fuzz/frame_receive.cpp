// Feeds arbitrary bytes, in chunks of arbitrary sizes, to the frame receive
// state machine. The frames it delivers must be exactly the well-formed
// frames at the front of the input, no body above the cap is allocated, no
// memory is taken for a body before its bytes are there, and the receive
// budget counts exactly the body bytes a partly received frame holds.
//
// The first byte: its low four bits say how many of the following bytes
// choose chunk sizes; unless its high four bits are all set, the harness
// writes the right checksum into the trailer of every frame whose header and
// length it can follow (the trailer's marker is left as it is), since the
// mutator can hardly forge a CRC and complete frames would come only from
// the seeds.
#include "cpool.h"
#include "crc32.h"
#include "errdefs.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace VyrSystem;

namespace {

const UINT32 FUZZ_MAX_BODY = 1 << 20;

// Hands out the input in chunks; each chunk is followed by one "would block";
// the end of the input reads as a closed peer.
class ChunkedTransport : public FrameTransport {
public:
    ChunkedTransport(const BYTE* data, size_t size, const BYTE* sizes, size_t sizeCount)
        : m_data(data), m_size(size), m_sizes(sizes), m_sizeCount(sizeCount)
    {
        _nextChunk();
    }

    UINT32 receive(BYTE* buffer, UINT32 length) override
    {
        if (m_pos == m_size)
            throw SocketException(623);
        if (m_chunkLeft == 0) {
            _nextChunk();
            return 0;
        }
        UINT32 n = UINT32(std::min<size_t>(std::min<size_t>(length, m_chunkLeft), m_size - m_pos));
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        m_chunkLeft -= n;
        return n;
    }

    UINT32 send(const FrameSegment*, int) override { return 0; }

private:
    void _nextChunk()
    {
        size_t chunk = m_sizeCount ? size_t(m_sizes[m_sizeIndex++ % m_sizeCount]) * 97 + 1 : m_size;
        m_chunkLeft = chunk;
    }

    const BYTE* m_data;
    size_t m_size;
    const BYTE* m_sizes;
    size_t m_sizeCount;
    size_t m_sizeIndex = 0;
    size_t m_pos = 0;
    size_t m_chunkLeft = 0;
};

struct Frame {
    UINT8 type;
    std::vector<BYTE> body;
};

// The well-formed frames at the front of the input, found without the state
// machine: each must have its markers, a length within the cap and a
// matching checksum.
std::vector<Frame> validPrefix(const BYTE* data, size_t size)
{
    std::vector<Frame> frames;
    size_t pos = 0;
    while (size - pos >= FRAME_HEADER_SIZE) {
        const BYTE* h = data + pos;
        UINT32 length = (UINT32(h[1]) << 24) | (UINT32(h[2]) << 16) | (UINT32(h[3]) << 8) | h[4];
        if (h[0] != FRAME_HEADER_MARKER || length > FUZZ_MAX_BODY)
            break;
        if (size - pos - FRAME_HEADER_SIZE < size_t(length) + FRAME_TRAILER_SIZE)
            break;
        std::vector<BYTE> expect = FrameEncode(h[5], h + FRAME_HEADER_SIZE, length);
        if (std::memcmp(expect.data(), h, expect.size()) != 0)
            break;
        frames.push_back(Frame{h[5], std::vector<BYTE>(h + FRAME_HEADER_SIZE, h + FRAME_HEADER_SIZE + length)});
        pos += expect.size();
    }
    return frames;
}

// Writes each frame's checksum, from the front, as long as frames can be
// followed: a header marker, a length within the cap and the whole frame there.
void fixChecksums(BYTE* data, size_t size)
{
    size_t pos = 0;
    while (size - pos >= FRAME_HEADER_SIZE) {
        BYTE* h = data + pos;
        const UINT32 length = (UINT32(h[1]) << 24) | (UINT32(h[2]) << 16) | (UINT32(h[3]) << 8) | h[4];
        if (h[0] != FRAME_HEADER_MARKER || length > FUZZ_MAX_BODY)
            return;
        if (size - pos - FRAME_HEADER_SIZE < size_t(length) + FRAME_TRAILER_SIZE)
            return;
        CRC32 crc;
        if (length > 0)
            crc.update(reinterpret_cast<const char*>(h + FRAME_HEADER_SIZE), length);
        BYTE* trailer = h + FRAME_HEADER_SIZE + length;
        const BYTE marker = trailer[0];
        FrameEncodeTrailer(trailer, UINT32(crc.CRC()));
        trailer[0] = marker;
        pos += FRAME_HEADER_SIZE + size_t(length) + FRAME_TRAILER_SIZE;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte says how many of the following bytes choose chunk sizes.
    size_t sizeCount = std::min<size_t>(data[0] % 16, size - 1);
    const BYTE* sizes = data + 1;
    size_t streamSize = size - 1 - sizeCount;
    // An exact-size copy, so a read past the input is caught, and so the
    // checksums can be written.
    std::vector<BYTE> copy(data + 1 + sizeCount, data + size);
    const BYTE* stream = copy.empty() ? data + size : copy.data();
    if ((data[0] & 0xF0) != 0xF0)
        fixChecksums(copy.data(), copy.size());

    std::vector<Frame> expected = validPrefix(stream, streamSize);
    const UINT64 budgetBefore = ConnectionPool::receiveMemoryInUse();
    std::vector<Frame> delivered;
    {
        ChunkedTransport transport(stream, streamSize, sizes, sizeCount);
        FrameReceiveState state;
        bool headerSeen = false;
        // Every step moves a byte or reports one "would block" per chunk, and
        // the end of the input reads as a closed peer, so the loop ends.
        for (;;) {
            signed char r = state.step(transport, FUZZ_MAX_BODY);
            // The budget counts no more than the body bytes that arrived.
            if (state.charged() > state.length - state.remaining ||
                ConnectionPool::receiveMemoryInUse() != budgetBefore + state.charged())
                abort();
            if (r == FRAME_RECV_HEADER) {
                // An announcement alone takes no memory for the body.
                if (state.length > FUZZ_MAX_BODY || (state.length > 0 && state.body))
                    abort();
                headerSeen = true;
            } else if (r == FRAME_RECV_COMPLETE) {
                if (!headerSeen || !state.body || state.body->size() != state.length)
                    abort();
                const BYTE* b = static_cast<const BYTE*>(state.body->rawPtr());
                delivered.push_back(Frame{state.type, std::vector<BYTE>(b, b + state.body->size())});
                headerSeen = false;
            } else if (r == FRAME_RECV_BAD || r == FRAME_RECV_CLOSED) {
                break;
            }
        }
    }
    // A frame given up half received gives its share back.
    if (ConnectionPool::receiveMemoryInUse() != budgetBefore)
        abort();
    if (delivered.size() != expected.size())
        abort();
    for (size_t i = 0; i < delivered.size(); ++i)
        if (delivered[i].type != expected[i].type || delivered[i].body != expected[i].body)
            abort();
    return 0;
}
