/*
 * Checks the frame codec against a scripted transport, on both the receiving and the sending side.
 * Each receive test feeds a FrameReceiveState through repeated step() calls and reads back its
 * results and fields. Those fields are type, length, msg, body, lastMoved and budgetTicket. Each
 * send test calls FrameSendState::begin with a message, then steps it until it reports complete or
 * failed. The transport records every offer it was given and how much of it was taken. The
 * receive-memory test also relies on the process-wide figure ConnectionPool::receiveMemoryInUse,
 * which every FrameReceiveState adds to and gives back to.
 */
#include "cpool_test_support.h"

using namespace VyrSystem;
using namespace cpooltest;

namespace {

TEST(FrameFormat, GoldenBytesOfAbc)
{
    // The encoding of "abc" must match this fixed sequence byte for byte, so any change to the
    // header, trailer or checksum layout fails here first.
    const Bytes golden = {0x79, 0x00, 0x00, 0x00, 0x03, 0x01, 0x61, 0x62, 0x63, 0x7B, 0x35, 0x24, 0x41, 0xC2};
    EXPECT_EQ(frameOf("abc"), golden);
}

TEST(FrameReceive, DecodeTable)
{
    const Bytes abc = frameOf("abc");
    const Bytes header1025 = {0x79, 0x00, 0x00, 0x04, 0x01, 0x01};
    const std::string kib(1024, 'k');
    // Each case lists its chunks, how the stream ends, the length cap, the expected events, and
    // the expected close, which is "open", "peer" or an error code as text. The bad-marker and
    // bad-crc cases change byte 0, byte 9 and byte 13 of the 14-byte "abc" frame.
    const std::vector<DecodeCase> cases = {
        {"whole frame", {abc}, StreamEnd::WouldBlock, 1024, {"arrive 3", "received abc"}, "open"},
        {"one byte at a time", oneByteAtATime(abc), StreamEnd::WouldBlock, 1024, {"arrive 3", "received abc"}, "open"},
        {"two frames in one write", {concat(abc, frameOf("de"))}, StreamEnd::WouldBlock, 1024,
         {"arrive 3", "received abc", "arrive 2", "received de"}, "open"},
        {"bad start marker", {withByte(abc, 0, 0x78)}, StreamEnd::WouldBlock, 1024, {}, "615"},
        {"bad end marker", {withByte(abc, 9, 0x7A)}, StreamEnd::WouldBlock, 1024, {"arrive 3"}, "615"},
        {"bad crc", {withByte(abc, 13, 0xC3)}, StreamEnd::WouldBlock, 1024, {"arrive 3"}, "615"},
        {"eof inside header", {prefix(abc, 3)}, StreamEnd::PeerClosed, 1024, {}, "peer"},
        {"eof inside body", {prefix(abc, 7)}, StreamEnd::PeerClosed, 1024, {"arrive 3"}, "peer"},
        {"eof inside trailer", {prefix(abc, 11)}, StreamEnd::PeerClosed, 1024, {"arrive 3"}, "peer"},
        {"eof after a whole frame", {abc}, StreamEnd::PeerClosed, 1024, {"arrive 3", "received abc"}, "peer"},
        {"reset inside body", {prefix(abc, 7)}, StreamEnd::Reset, 1024, {"arrive 3"}, "615"},
        {"length above the cap", {header1025}, StreamEnd::WouldBlock, 1024, {}, "615"},
        {"length at the cap", {frameOf(kib)}, StreamEnd::WouldBlock, 1024, {"arrive 1024", "received " + kib}, "open"},
        {"empty body", {frameOf("")}, StreamEnd::WouldBlock, 1024, {"arrive 0", "received "}, "open"},
        {"empty body then a frame", {concat(frameOf(""), abc)}, StreamEnd::WouldBlock, 1024,
         {"arrive 0", "received ", "arrive 3", "received abc"}, "open"},
    };
    // A transport that cannot tell whether input is ready is read all the
    // same: its frames' bodies arrive as from one that reads ahead.
    for (const auto& c : cases) {
        // Every case runs twice, once through a transport with its own input buffer and once
        // without one, and both runs must give the same events.
        for (InputBuffer buffer : {InputBuffer::Own, InputBuffer::None}) {
            SCOPED_TRACE(std::string(c.name) + (buffer == InputBuffer::Own ? "" : ", transport without a buffer"));
            DecodeOutcome out = decode(c.chunks, c.end, c.cap, buffer);
            EXPECT_EQ(out.events, c.events);
            EXPECT_EQ(out.close, c.close);
        }
    }
}

TEST(FrameReceive, HeaderByteByByteGivesFiveMoreThenHeader)
{
    // Only the first 6 bytes of the frame are fed, one per read, so the loop covers exactly the
    // header.
    ScriptedTransport transport(oneByteAtATime(prefix(frameOf("abc"), 6)), StreamEnd::WouldBlock);
    FrameReceiveState state;
    std::vector<int> results;
    while (results.size() < 6) {
        signed char r = state.step(transport, 1024);
        // Steps that moved no byte are not recorded, so each result belongs to one byte. The first
        // five header bytes give 0 and the sixth gives 2, the header-complete result.
        if (state.lastMoved() > 0)
            results.push_back(r);
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(state.type, 1);
    EXPECT_EQ(state.length, 3u);
    // A wire message id is assigned as soon as the header is complete.
    EXPECT_NE(state.msg, 0u);
}

TEST(FrameReceive, EachFrameGetsItsOwnWireMessageId)
{
    ScriptedTransport transport({concat(frameOf("a"), frameOf("b"))}, StreamEnd::WouldBlock);
    FrameReceiveState state;
    std::vector<UINT64> ids;
    // The 100-step limit stops a decoder that never reports a header from looping forever.
    for (int i = 0; i < 100 && ids.size() < 2; ++i)
        if (state.step(transport, 1024) == FRAME_RECV_HEADER)
            ids.push_back(state.msg);
    ASSERT_EQ(ids.size(), 2u);
    // Ids are strictly increasing, so the second frame can never reuse the first frame's id.
    EXPECT_LT(ids[0], ids[1]);
}

// A body is counted for the bytes that have arrived, and only while it is
// partly received: a header alone costs nothing (no memory is even taken
// for the body), a body that arrives whole within one step is never
// counted, and whatever is counted is given back when the frame completes
// or is dropped half received.
TEST(FrameReceive, PartlyReceivedBodiesCountTheBytesThatArrived)
{
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    const UINT32 big = 100000;
    const Bytes frame = FrameEncode(1, randomBytes(big, 3).data(), big);
    auto piece = [&](size_t from, size_t to) { return Bytes(frame.begin() + long(from), frame.begin() + long(to)); };
    // The first piece holds the header, the second holds body bytes 0–1000, the third runs to
    // 50000 and the fourth holds the rest plus the trailer. Each drain() therefore consumes
    // exactly one piece.
    ScriptedTransport transport({piece(0, 6), piece(6, 1006), piece(1006, 50006), piece(50006, frame.size())},
                                StreamEnd::WouldBlock);
    FrameReceiveState state;
    // Steps until the transport has nothing more now.
    auto drain = [&] {
        signed char r;
        do
            r = state.step(transport, FRAME_DEFAULT_MAX_BODY);
        while (r != FRAME_RECV_COMPLETE && r >= 0 && state.lastMoved() > 0);
        return r;
    };
    ASSERT_EQ(drain(), FRAME_RECV_MORE);
    EXPECT_EQ(state.length, big);
    EXPECT_FALSE(state.body) << "a header alone must not take the announced memory";
    EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base);
    EXPECT_EQ(state.budgetTicket(), 0u);

    // After 1000 body bytes arrive, the body is partly received and counted at exactly 1000; after
    // the next piece the count is 50000.
    ASSERT_EQ(drain(), FRAME_RECV_MORE);
    EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base + 1000);
    const UINT64 ticket = state.budgetTicket();
    EXPECT_NE(ticket, 0u);
    ASSERT_EQ(drain(), FRAME_RECV_MORE);
    EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base + 50000);
    EXPECT_EQ(state.budgetTicket(), ticket) << "a body keeps its place in the order while it arrives";

    // A second body, partly received and then dropped, adds up and gives
    // its share back; it comes later in the order.
    {
        // The header plus 3000 body bytes give the second state 3000 counted bytes, so the total
        // is 50000 + 3000 = 53000.
        ScriptedTransport other({piece(0, 3006)}, StreamEnd::WouldBlock);
        FrameReceiveState second;
        for (int i = 0; i < 10; ++i)
            second.step(other, FRAME_DEFAULT_MAX_BODY);
        EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base + 53000);
        EXPECT_GT(second.budgetTicket(), ticket);
    }
    // The second state went out of scope half received, so its 3000 bytes were given back.
    EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base + 50000);

    ASSERT_EQ(drain(), FRAME_RECV_COMPLETE);
    EXPECT_TRUE(state.body && std::memcmp(state.body->rawPtr(), frame.data() + 6, big) == 0);
    // On completion the 50000 counted bytes return to the pool and the ticket resets to 0.
    EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base);
    EXPECT_EQ(state.budgetTicket(), 0u);

    // Whole within one step: never counted.
    ScriptedTransport whole({FrameEncode(1, randomBytes(30000, 4).data(), 30000)}, StreamEnd::WouldBlock);
    FrameReceiveState quick;
    signed char r = FRAME_RECV_MORE;
    // This frame arrives in one chunk, so the body completes within a single step and the usage
    // figure must never rise above base.
    for (int i = 0; i < 10 && r != FRAME_RECV_COMPLETE; ++i) {
        r = quick.step(whole, FRAME_DEFAULT_MAX_BODY);
        EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base) << i;
    }
    EXPECT_EQ(r, FRAME_RECV_COMPLETE);
}

TEST(FrameSend, LargeBodyCrossesWholeWhateverTheSocketTakes)
{
    const Bytes body = randomBytes(100000, 7);
    const Bytes expected = FrameEncode(1, body.data(), UINT32(body.size()));
    const std::vector<SendCase> cases = {
        {"socket takes everything", {0xFFFFFFFFu}},
        {"seven bytes per call", {7}},
        {"every other call would block", {0, 5000}},
        {"uneven", {1, 0, 40000, 3, 0, 0, 70000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThrottledTransport transport(c.limits);
        FrameSendState state;
        boost::shared_ptr<MBP_MSG> msg(new MBP_MSG());
        msg->type = 1;
        msg->body = memOf(body);
        state.begin(msg);
        signed char r = FRAME_SEND_MORE;
        // The iteration cap only guards against a hang. The seven-byte case needs about 100011 / 7
        // ≈ 14288 calls.
        for (int i = 0; i < 200000 && r == FRAME_SEND_MORE; ++i)
            r = state.step(transport);
        ASSERT_EQ(r, FRAME_SEND_COMPLETE);
        EXPECT_TRUE(transport.wire == expected);
        EXPECT_TRUE(state.idle());
        for (size_t i = 0; i < transport.offers.size(); ++i) {
            UINT32 offered = 0;
            for (const auto& seg : transport.offers[i].segments)
                offered += seg.size;
            // No offer may exceed one body piece plus the header and the trailer.
            EXPECT_LE(offered, FRAME_PIECE_SIZE + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE);
            // A call that took nothing is repeated with the same bytes at
            // the same addresses, as a TLS write that must be retried needs.
            if (transport.offers[i].taken == 0 && i + 1 < transport.offers.size()) {
                const auto& again = transport.offers[i + 1].segments;
                const auto& before = transport.offers[i].segments;
                ASSERT_EQ(again.size(), before.size());
                for (size_t k = 0; k < again.size(); ++k) {
                    EXPECT_EQ(again[k].data, before[k].data);
                    EXPECT_EQ(again[k].size, before[k].size);
                }
            }
        }
    }
}

TEST(FrameSend, BodyGoesOutInPiecesOf32768WithHeaderAndTrailerAlongside)
{
    const Bytes body = randomBytes(100000, 9);
    ThrottledTransport transport({0xFFFFFFFFu});
    FrameSendState state;
    boost::shared_ptr<MBP_MSG> msg(new MBP_MSG());
    msg->type = 1;
    msg->body = memOf(body);
    state.begin(msg);
    while (state.step(transport) == FRAME_SEND_MORE) {
    }
    std::vector<std::vector<UINT32>> shapes;
    for (const auto& offer : transport.offers) {
        std::vector<UINT32> sizes;
        for (const auto& seg : offer.segments)
            sizes.push_back(seg.size);
        shapes.push_back(sizes);
    }
    // 100000 = 3 × 32768 + 1696. The header rides with the first piece and the 5-byte trailer with
    // the last.
    const std::vector<std::vector<UINT32>> expected = {{6, 32768}, {32768}, {32768}, {1696, 5}};
    EXPECT_EQ(shapes, expected);
}

TEST(FrameSend, SmallAndEmptyBodiesAreOneWrite)
{
    // The small body and the empty body are both sent in one call, so the frame is exactly one
    // offer.
    for (const std::string& text : {std::string("abc"), std::string()}) {
        ThrottledTransport transport({0xFFFFFFFFu});
        FrameSendState state;
        boost::shared_ptr<MBP_MSG> msg(new MBP_MSG());
        msg->type = 1;
        msg->body = memOf(text);
        state.begin(msg);
        EXPECT_EQ(state.step(transport), FRAME_SEND_COMPLETE);
        EXPECT_EQ(transport.offers.size(), 1u);
        EXPECT_TRUE(transport.wire == frameOf(text));
    }
}

TEST(FrameSend, FailureOfTheSendCallIsReported)
{
    // This transport throws on every send. step() must turn the exception into FRAME_SEND_FAILED
    // rather than let it escape.
    struct Failing : FrameTransport {
        short code;
        explicit Failing(short c) : code(c) {}
        UINT32 receive(BYTE*, UINT32) override { return 0; }
        UINT32 send(const FrameSegment*, int) override { throw SocketException(code); }
    };
    // Each of these error codes is checked separately.
    for (short code : {short(614), short(623), short(638)}) {
        SCOPED_TRACE(code);
        Failing transport(code);
        FrameSendState state;
        boost::shared_ptr<MBP_MSG> msg(new MBP_MSG());
        msg->body = memOf("x");
        state.begin(msg);
        EXPECT_EQ(state.step(transport), FRAME_SEND_FAILED);
    }
}

}  // namespace
