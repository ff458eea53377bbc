#include "cpool_test_support.h"

#include <fstream>

using namespace VyrSystem;
using namespace cpooltest;

namespace {


TEST(FrameFormat, GoldenBytesOfAbc)
{
    const Bytes golden = {0x79, 0x00, 0x00, 0x00, 0x03, 0x01, 0x61, 0x62, 0x63, 0x7B, 0x35, 0x24, 0x41, 0xC2};
    EXPECT_EQ(frameOf("abc"), golden);
}

TEST(FrameReceive, DecodeTable)
{
    const Bytes abc = frameOf("abc");
    const Bytes header1025 = {0x79, 0x00, 0x00, 0x04, 0x01, 0x01};
    const std::string kib(1024, 'k');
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeOutcome out = decode(c.chunks, c.end, c.cap);
        EXPECT_EQ(out.events, c.events);
        EXPECT_EQ(out.close, c.close);
    }
}

TEST(FrameReceive, HeaderByteByByteGivesFiveMoreThenHeader)
{
    ScriptedTransport transport(oneByteAtATime(prefix(frameOf("abc"), 6)), StreamEnd::WouldBlock);
    FrameReceiveState state;
    std::vector<int> results;
    while (results.size() < 6) {
        signed char r = state.step(transport, 1024);
        if (state.lastMoved() > 0)
            results.push_back(r);
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(state.type, 1);
    EXPECT_EQ(state.length, 3u);
    EXPECT_NE(state.msg, 0u);
}

TEST(FrameReceive, EachFrameGetsItsOwnWireMessageId)
{
    ScriptedTransport transport({concat(frameOf("a"), frameOf("b"))}, StreamEnd::WouldBlock);
    FrameReceiveState state;
    std::vector<UINT64> ids;
    for (int i = 0; i < 100 && ids.size() < 2; ++i)
        if (state.step(transport, 1024) == FRAME_RECV_HEADER)
            ids.push_back(state.msg);
    ASSERT_EQ(ids.size(), 2u);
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
        ScriptedTransport other({piece(0, 3006)}, StreamEnd::WouldBlock);
        FrameReceiveState second;
        for (int i = 0; i < 10; ++i)
            second.step(other, FRAME_DEFAULT_MAX_BODY);
        EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base + 53000);
        EXPECT_GT(second.budgetTicket(), ticket);
    }
    EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base + 50000);

    ASSERT_EQ(drain(), FRAME_RECV_COMPLETE);
    EXPECT_TRUE(state.body && std::memcmp(state.body->rawPtr(), frame.data() + 6, big) == 0);
    EXPECT_EQ(ConnectionPool::receiveMemoryInUse(), base);
    EXPECT_EQ(state.budgetTicket(), 0u);

    // Whole within one step: never counted.
    ScriptedTransport whole({FrameEncode(1, randomBytes(30000, 4).data(), 30000)}, StreamEnd::WouldBlock);
    FrameReceiveState quick;
    signed char r = FRAME_RECV_MORE;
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
        for (int i = 0; i < 200000 && r == FRAME_SEND_MORE; ++i)
            r = state.step(transport);
        ASSERT_EQ(r, FRAME_SEND_COMPLETE);
        EXPECT_TRUE(transport.wire == expected);
        EXPECT_TRUE(state.idle());
        for (size_t i = 0; i < transport.offers.size(); ++i) {
            UINT32 offered = 0;
            for (const auto& seg : transport.offers[i].segments)
                offered += seg.size;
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
    const std::vector<std::vector<UINT32>> expected = {{6, 32768}, {32768}, {32768}, {1696, 5}};
    EXPECT_EQ(shapes, expected);
}

TEST(FrameSend, SmallAndEmptyBodiesAreOneWrite)
{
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
    struct Failing : FrameTransport {
        short code;
        explicit Failing(short c) : code(c) {}
        UINT32 receive(BYTE*, UINT32) override { return 0; }
        UINT32 send(const FrameSegment*, int) override { throw SocketException(code); }
    };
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

// ===========================================================================
// Pools over real sockets
// ===========================================================================

TEST_F(PoolTest, FramesCrossBothWaysWithTheirEventsInOrder)
{
    RecordingPool pool;
    RawConnection c = addRaw(pool, true);
    writeAll(c.peer, frameOf("abc"));
    ASSERT_TRUE(pool.waitForCount(c.conn, "received", 1));

    boost::shared_ptr<Mem> reply = memOf("xyz");
    EXPECT_EQ(pool.messageQueue(c.conn, 1, reply), 1u);
    EXPECT_TRUE(readExact(c.peer, 14) == frameOf("xyz"));
    ASSERT_TRUE(pool.waitForCount(c.conn, "delivered", 1));

    std::vector<Event> events = pool.eventsOf(c.conn);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, "opened");
    EXPECT_EQ(events[1].kind, "arrive");
    EXPECT_EQ(events[1].length, 3u);
    EXPECT_EQ(events[2].kind, "received");
    EXPECT_EQ(events[2].body, "abc");
    EXPECT_EQ(events[2].msg, events[1].msg);
    EXPECT_EQ(events[3].kind, "delivered");
    EXPECT_EQ(events[3].mem.get(), reply.get());
}

TEST_F(PoolTest, OpenedEventPrecedesInputThatWasAlreadyWaiting)
{
    RecordingPool pool;
    auto ends = m_net.pair();
    m_peers.push_back(ends.first);
    writeAll(ends.first, concat(frameOf("early"), frameOf("bird")));
    // Give the bytes time to be readable on the server end before it is added.
    pollfd p = {ends.second, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    UINT64 conn = pool.addSocket(SOCKET(ends.second), "h", "p", boost::shared_ptr<SSLHANDLE>(), true);
    ASSERT_TRUE(pool.waitForCount(conn, "received", 2));
    std::vector<Event> events = pool.eventsOf(conn);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, "opened");
    EXPECT_EQ(pool.eventsOf(conn, "opened").size(), 1u);
}

TEST_F(PoolTest, WhatThePeerDoesDecidesTheCloseCode)
{
    const std::vector<CloseCase> cases = {
        {"orderly close", [](int peer) { ::shutdown(peer, SHUT_WR); }, false, true, 0},
        {"bad checksum", [](int peer) { writeAll(peer, withByte(frameOf("abc"), 13, 0)); }, false, false, 615},
        {"bad start marker", [](int peer) { writeAll(peer, withByte(frameOf("abc"), 0, 0x7A)); }, false, false, 615},
        {"length above the cap", [](int peer) { writeAll(peer, Bytes{0x79, 0x00, 0x01, 0x00, 0x01, 0x01}); }, false,
         false, 615},
        {"reset", [](int peer) {
             linger l = {1, 0};
             ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
             writeAll(peer, prefix(frameOf("abc"), 8));
             ::close(peer);  // with a zero linger: a reset
         }, true, false, 615},
    };
    RecordingPool pool;
    pool.setMaxBodyLength(65535);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw = addRaw(pool);
        c.act(raw.peer);
        if (c.closesPeer)
            m_peers.erase(std::find(m_peers.begin(), m_peers.end(), raw.peer));
        ASSERT_TRUE(pool.waitForCount(raw.conn, "closed", 1));
        std::vector<Event> closed = pool.eventsOf(raw.conn, "closed");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].byPeer, c.byPeer);
        EXPECT_EQ(closed[0].code, c.code);
        EXPECT_EQ(pool.eventsOf(raw.conn, "received").size(), 0u);
        EXPECT_EQ(pool.connectionCount(), 0u);
    }
}

TEST_F(PoolTest, ClosingRaisesOneCallbackAfterTheConnectionIsForgotten)
{
    RecordingPool pool;
    RawConnection local = addRaw(pool);
    RawConnection both = addRaw(pool);

    EXPECT_TRUE(pool.connectionClose(local.conn));
    ASSERT_TRUE(pool.waitForCount(local.conn, "closed", 1));
    EXPECT_TRUE(readsEof(local.peer));

    // The peer closes while the host closes too: still one callback.
    ::shutdown(both.peer, SHUT_WR);
    pool.connectionClose(both.conn);
    ASSERT_TRUE(pool.waitForCount(both.conn, "closed", 1));

    // A marker connection's event shows the notification thread has moved
    // past anything else queued for the two.
    RawConnection marker = addRaw(pool);
    writeAll(marker.peer, frameOf("m"));
    ASSERT_TRUE(pool.waitForCount(marker.conn, "received", 1));

    // Inside each callback the connection is already forgotten.
    const std::vector<std::pair<UINT64, UINT16>> leftInside = {{local.conn, 1}, {both.conn, 0}};
    for (const auto& expect : leftInside) {
        UINT64 conn = expect.first;
        std::vector<Event> closed = pool.eventsOf(conn, "closed");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].countInside, expect.second);
        EXPECT_FALSE(closed[0].hostPortInside);
        EXPECT_FALSE(pool.connectionClose(conn));
        EXPECT_EQ(pool.messageQueue(conn, 1, memOf("late")), 0u);
    }
    std::vector<Event> localClosed = pool.eventsOf(local.conn, "closed");
    EXPECT_FALSE(localClosed[0].byPeer);
    EXPECT_EQ(localClosed[0].code, 0);
}

TEST_F(PoolTest, MessagesStillQueuedAtCloseAreDroppedWithoutEvents)
{
    RecordingPool pool;
    RawConnection c = addRaw(pool);  // the peer never reads
    const int queued = 40;
    for (int i = 0; i < queued; ++i)
        ASSERT_EQ(pool.messageQueue(c.conn, 1, memOf(randomBytes(256 * 1024, unsigned(i)))), 1u);
    UINT16 count = 0;
    ASSERT_TRUE(pool.messageQueueCount(c.conn, count));
    EXPECT_GT(count, 0u);
    EXPECT_FALSE(pool.noWritePending(c.conn));

    EXPECT_TRUE(pool.connectionClose(c.conn));
    ASSERT_TRUE(pool.waitForCount(c.conn, "closed", 1));
    std::vector<Event> events = pool.eventsOf(c.conn);
    EXPECT_EQ(events.back().kind, "closed");
    EXPECT_LT(pool.eventsOf(c.conn, "delivered").size(), size_t(queued));
    EXPECT_EQ(pool.eventsOf(c.conn, "error").size(), 0u);
}

TEST_F(PoolTest, QueueCountsFollowTheFrameInFlight)
{
    RecordingPool pool;
    RawConnection c = addRaw(pool);
    // Large enough that the socket cannot take it at once.
    Bytes big = randomBytes(8 << 20, 3);
    ASSERT_EQ(pool.messageQueue(c.conn, 1, memOf(big)), 1u);
    UINT16 count = 99;
    ASSERT_TRUE(pool.messageQueueCount(c.conn, count));
    EXPECT_EQ(count, 1u);  // the queue is empty but a frame is half sent
    EXPECT_FALSE(pool.noWritePending(c.conn));

    Bytes wire = readExact(c.peer, big.size() + 11, 20000);
    EXPECT_TRUE(wire == FrameEncode(1, big.data(), UINT32(big.size())));
    ASSERT_TRUE(pool.waitForCount(c.conn, "delivered", 1));
    ASSERT_TRUE(waitUntil([&] { return pool.noWritePending(c.conn); }));
    ASSERT_TRUE(pool.messageQueueCount(c.conn, count));
    EXPECT_EQ(count, 0u);
}

TEST_F(PoolTest, QueueCountSaturatesInsteadOfWrapping)
{
    RecordingPool pool;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    m_peers.push_back(sv[1]);  // never read
    UINT64 conn = pool.addSocket(SOCKET(sv[0]), "h", "p", boost::shared_ptr<SSLHANDLE>());
    boost::shared_ptr<Mem> body = memOf(std::string(64, 'q'));
    for (int i = 0; i < 70000; ++i)
        ASSERT_EQ(pool.messageQueue(conn, 1, body), 1u);
    UINT16 count = 0;
    ASSERT_TRUE(pool.messageQueueCount(conn, count));
    EXPECT_EQ(count, 65535u);
}

TEST_F(PoolTest, UnknownIdsAndNullBodiesChangeNothing)
{
    RecordingPool pool;
    RawConnection c = addRaw(pool);
    UINT16 count = 7;
    cstring host = "keep", port = "keep", value = "keep";
    EXPECT_EQ(pool.messageQueue(c.conn + 1000, 1, memOf("x")), 0u);
    EXPECT_EQ(pool.messageQueue(c.conn, 1, boost::shared_ptr<Mem>()), 0u);
    EXPECT_FALSE(pool.messageQueueCount(c.conn + 1000, count));
    EXPECT_EQ(count, 7u);
    EXPECT_FALSE(pool.noWritePending(c.conn + 1000));
    EXPECT_FALSE(pool.connectionIsSSL(c.conn + 1000));
    EXPECT_FALSE(pool.connectionIsSSL(c.conn));
    EXPECT_FALSE(pool.connectionHostnamePort(c.conn + 1000, host, port));
    EXPECT_EQ(std::string(host.c_str()), "keep");
    EXPECT_FALSE(pool.connectionCleanup(c.conn + 1000));
    EXPECT_FALSE(pool.connectionClose(c.conn + 1000));
    EXPECT_FALSE(pool.connectionSetProperty(c.conn + 1000, "a", "b"));
    EXPECT_FALSE(pool.connectionGetProperty(c.conn + 1000, "a", value));
    EXPECT_FALSE(pool.connectionGetProperties(c.conn + 1000));
    EXPECT_EQ(pool.SUIDFromSocket(SOCKET(c.peer)), 0u);
    EXPECT_EQ(pool.connectionCount(), 1u);

    // An opened event for a socket the pool does not hold reaches nobody.
    pool.notifyConnectionOpenedExt(SOCKET(c.peer));
    writeAll(c.peer, frameOf("marker"));
    ASSERT_TRUE(pool.waitForCount(c.conn, "received", 1));
    for (const Event& e : pool.events())
        EXPECT_NE(e.kind, "opened");
}

// The thread sleeps between bursts (past its idle time-out too) and is woken
// only by posters: every event of every burst must still come, once, in each
// poster's order, on the one thread.
TEST(PoolNotification, BurstsFromManyPostersAfterIdleSpellsArriveOnceInOrder)
{
    ArriveRecorder owner;
    ConnectionPoolNotify notify(&owner);
    ASSERT_TRUE(notify.start(0));
    const int posters = 4;
    const int perPoster = 300;
    const int idleMs[] = {0, 100, 1, 200};
    size_t expected = 0;
    for (int burst = 0; burst < 4; ++burst) {
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs[burst]));
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&, p, burst] {
                for (int i = 0; i < perPoster; ++i) {
                    CPOOLNSTRUCT event;
                    event.type = CPOOL_EVENT_ARRIVE;
                    event.socket = SOCKET(p + 1);
                    event.conn = UINT64(p + 1);
                    event.msg = UINT64(burst) * 1000000 + UINT64(p) * 10000 + UINT64(i);
                    notify.add(event);
                }
            });
        }
        for (auto& t : threads)
            t.join();
        expected += size_t(posters) * perPoster;
        ASSERT_TRUE(owner.waitForCount(expected)) << "burst " << burst;
    }
    notify.shutdown();
    std::lock_guard<std::mutex> guard(owner.lock);
    ASSERT_EQ(owner.messages.size(), expected);
    std::vector<UINT64> last(posters, 0);
    std::vector<bool> seen(posters, false);
    for (UINT64 msg : owner.messages) {
        const int p = int((msg / 10000) % 100);
        ASSERT_LT(p, posters);
        if (seen[p]) {
            EXPECT_GT(msg, last[p]);
        }
        seen[p] = true;
        last[p] = msg;
    }
    for (const std::thread::id& id : owner.threads)
        EXPECT_EQ(id, owner.threads.front());
    EXPECT_NE(owner.threads.front(), std::this_thread::get_id());
}

TEST(SocketSetLimits, SixtyTwoSocketsAndTheSignalFillASet)
{
    SilentOwner owner;
    SocketSet set(&owner);
    std::vector<int> fds;
    auto pair = [&]() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        return sv[0];
    };
    int first = pair();
    EXPECT_TRUE(set.addSocket(SOCKET(first), boost::shared_ptr<SSLHANDLE>()));
    EXPECT_FALSE(set.addSocket(SOCKET(first), boost::shared_ptr<SSLHANDLE>()));
    for (int i = 1; i < 62; ++i)
        EXPECT_TRUE(set.addSocket(SOCKET(pair()), boost::shared_ptr<SSLHANDLE>()));
    EXPECT_TRUE(set.isFull());
    EXPECT_FALSE(set.addSocket(SOCKET(pair()), boost::shared_ptr<SSLHANDLE>()));
    EXPECT_TRUE(set.removeSocket(SOCKET(first), true));
    EXPECT_FALSE(set.removeSocket(SOCKET(first), true));
    EXPECT_FALSE(set.isFull());
    set.requestStop();
    set.waitStopped();
    set.removeAllSockets();
    for (int fd : fds)
        ::close(fd);
}

TEST_F(PoolTest, EmptyBodyCrossesAsAnElevenByteFrame)
{
    RecordingPool pool;
    RawConnection c = addRaw(pool);
    ASSERT_EQ(pool.messageQueue(c.conn, 1, Mem::newMem(0)), 1u);
    EXPECT_TRUE(readExact(c.peer, 11) == frameOf(""));
    writeAll(c.peer, concat(frameOf(""), frameOf("after")));
    ASSERT_TRUE(pool.waitForCount(c.conn, "received", 2));
    std::vector<Event> received = pool.eventsOf(c.conn, "received");
    EXPECT_EQ(received[0].body, "");
    EXPECT_EQ(received[1].body, "after");
    EXPECT_EQ(pool.eventsOf(c.conn, "closed").size(), 0u);
}

TEST_F(PoolTest, SameSocketTwiceIsRefused)
{
    RecordingPool pool;
    auto ends = m_net.pair();
    m_peers.push_back(ends.first);
    const UINT64 first = pool.addSocket(SOCKET(ends.second), "h", "1", boost::shared_ptr<SSLHANDLE>());
    try {
        pool.addSocket(SOCKET(ends.second), "h", "1", boost::shared_ptr<SSLHANDLE>());
        FAIL() << "no exception";
    } catch (const MessagingException& e) {
        EXPECT_EQ(e.getErrorCode(), 701);
    }
    EXPECT_EQ(pool.connectionCount(), 1u);
    // The refusal leaves the first connection whole: its socket still names
    // it, and what its peer sends still reaches it.
    EXPECT_EQ(first, pool.SUIDFromSocket(SOCKET(ends.second)));
    writeAll(ends.first, frameOf("still mine"));
    ASSERT_TRUE(pool.waitForCount(first, "received", 1));
    EXPECT_EQ("still mine", pool.eventsOf(first, "received")[0].body);
}

TEST_F(PoolTest, PropertiesAndAddressQueries)
{
    RecordingPool pool;
    auto ends = m_net.pair();
    m_peers.push_back(ends.first);
    UINT64 conn = pool.addSocket(SOCKET(ends.second), "example.host", "0080", boost::shared_ptr<SSLHANDLE>());

    cstring value = "unchanged";
    EXPECT_FALSE(pool.connectionGetProperty(conn, "auth", value));
    EXPECT_EQ(std::string(value.c_str()), "unchanged");
    EXPECT_FALSE(pool.connectionSetProperty(conn, "", "x"));
    EXPECT_FALSE(pool.connectionGetProperty(conn, "", value));

    EXPECT_TRUE(pool.connectionSetProperty(conn, "auth", "first"));
    EXPECT_TRUE(pool.connectionSetProperty(conn, "OS", "Linux"));
    EXPECT_TRUE(pool.connectionSetProperty(conn, "auth", "second"));
    EXPECT_TRUE(pool.connectionGetProperty(conn, "auth", value));
    EXPECT_EQ(std::string(value.c_str()), "second");

    boost::shared_ptr<BinXML> tree = pool.connectionGetProperties(conn);
    ASSERT_TRUE(tree);
    EXPECT_EQ(std::string(tree->name().c_str()), "Properties");
    int children = 0;
    for (boost::shared_ptr<BinXML> child = tree->firstChild(); child; child = child->nextSibling())
        ++children;
    EXPECT_EQ(children, 2);
    EXPECT_EQ(pool.connectionGetProperties(conn).get(), tree.get());

    EXPECT_TRUE(pool.connectionID("example.host", "0080"));
    EXPECT_FALSE(pool.connectionID("example.host", "80"));
    cstring host, port;
    EXPECT_TRUE(pool.connectionHostnamePort(conn, host, port));
    EXPECT_EQ(std::string(host.c_str()), "example.host");
    std::deque<cstring> names = pool.listHostnamePort();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(std::string(names[0].c_str()), "example.host:0080");
    EXPECT_EQ(pool.listConnections(), std::deque<UINT64>{conn});
}

TEST_F(PoolTest, SetPlacementFillsTheNewestSetWithRoomFirst)
{
    RecordingPool pool;
    std::vector<int> ends;
    auto addPair = [&]() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ends.push_back(sv[1]);
        return pool.addSocket(SOCKET(sv[0]), "local", "0", boost::shared_ptr<SSLHANDLE>());
    };
    std::vector<UINT64> first;
    for (int i = 0; i < 62; ++i)
        first.push_back(addPair());
    EXPECT_EQ(pool.socketSetCount(), 1u);

    UINT64 sixtyThird = addPair();
    EXPECT_EQ(pool.socketSetCount(), 2u);
    EXPECT_EQ(pool.socketSetIndex(sixtyThird), 0);
    EXPECT_EQ(pool.socketSetIndex(first[0]), 1);

    // Room appears in the older set; the newer one still fills first.
    for (int i = 0; i < 2; ++i) {
        pool.connectionClose(first[size_t(i)]);
        ASSERT_TRUE(pool.waitForCount(first[size_t(i)], "closed", 1));
    }
    UINT64 next = addPair();
    EXPECT_EQ(pool.socketSetIndex(next), 0);

    // Once the newer set is full, the older set's room is used before a
    // third set is made.
    for (int i = 0; i < 60; ++i)
        addPair();
    UINT64 intoOld = addPair();
    EXPECT_EQ(pool.socketSetIndex(intoOld), 1);
    EXPECT_EQ(pool.socketSetCount(), 2u);
    addPair();
    UINT64 third = addPair();
    EXPECT_EQ(pool.socketSetCount(), 3u);
    EXPECT_EQ(pool.socketSetIndex(third), 0);

    pool.shutdown();
    for (int fd : ends)
        ::close(fd);
}

TEST_F(PoolTest, ALocalCloseNeverOvertakesAMessageAlreadyReceived)
{
    HeldHandOverPool pool;
    RawConnection c = addRaw(pool);
    writeAll(c.peer, frameOf("before the close"));
    ASSERT_TRUE(pool.waitUntilHeld());

    std::thread closer([&] { EXPECT_TRUE(pool.connectionClose(c.conn)); });
    // Once the connection has left its set the close is under way.
    UINT16 queued = 0;
    EXPECT_TRUE(waitUntil([&] { return !pool.messageQueueCount(c.conn, queued); }));
    pool.release();
    closer.join();

    ASSERT_TRUE(pool.waitForCount(c.conn, "closed", 1));
    std::vector<std::string> order;
    for (const Event& e : pool.eventsOf(c.conn))
        if (e.kind != "arrive")
            order.push_back(e.kind == "received" ? e.kind + ":" + e.body : e.kind);
    EXPECT_EQ(order, (std::vector<std::string>{"received:before the close", "closed"}));
    pool.shutdown();
}

TEST_F(PoolTest, LateEventsOfAClosedConnectionNeverTouchTheOneReusingItsDescriptor)
{
    RecordingPool pool;
    int a[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    UINT64 connA = pool.addSocket(SOCKET(a[0]), "a", "1", boost::shared_ptr<SSLHANDLE>());
    const int reused = a[0];
    ::close(a[1]);
    ASSERT_TRUE(pool.waitForCount(connA, "closed", 1));

    // The kernel hands out the lowest free number: A's descriptor again,
    // unless a thread of the runtime took it first for a moment.
    int b[2];
    ASSERT_TRUE(waitUntil([&] {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0)
            return false;
        if (b[0] == reused || b[1] == reused)
            return true;
        ::close(b[0]);
        ::close(b[1]);
        return false;
    })) << "descriptor was not reused; the regression cannot be staged";
    int poolEnd = b[0] == reused ? b[0] : b[1];
    int peerEnd = b[0] == reused ? b[1] : b[0];
    UINT64 connB = pool.addSocket(SOCKET(poolEnd), "b", "2", boost::shared_ptr<SSLHANDLE>());
    ASSERT_NE(connA, connB);

    // A's id reaches nothing of B's.
    EXPECT_EQ(pool.messageQueue(connA, 1, memOf("for A")), 0u);
    EXPECT_FALSE(pool.connectionCleanup(connA));
    EXPECT_FALSE(pool.connectionClose(connA));
    EXPECT_TRUE(hasNothingToRead(peerEnd));

    // Events a set thread posted for A before it was closed arrive late.
    ConnectionPoolNotifyInterface& notify = pool;
    notify.notifyMessageArrive(SOCKET(reused), connA, 1, 1, 5);
    notify.notifyMessageReceived(SOCKET(reused), connA, 1, 1, memOf("stale"));
    notify.notifyConnectionClosed(SOCKET(reused), connA, true, 0);

    writeAll(peerEnd, frameOf("for B"));
    ASSERT_TRUE(pool.waitForCount(connB, "received", 1));
    std::vector<Event> ofB = pool.eventsOf(connB);
    ASSERT_EQ(ofB.size(), 2u);
    EXPECT_EQ(ofB[1].body, "for B");
    EXPECT_EQ(pool.eventsOf(connA).size(), 1u);  // only its own closed event
    EXPECT_EQ(pool.connectionCount(), 1u);
    EXPECT_EQ(pool.SUIDFromSocket(SOCKET(reused)), connB);

    ASSERT_EQ(pool.messageQueue(connB, 1, memOf("to B")), 1u);
    EXPECT_TRUE(readExact(peerEnd, 15) == frameOf("to B"));
    pool.shutdown();
    ::close(peerEnd);
}

TEST_F(PoolTest, CallbackExceptionIsLoggedAndLaterEventsStillCome)
{
    RecordingPool pool;
    RawConnection c = addRaw(pool);
    std::atomic<int> calls{0};
    pool.onReceived = [&](UINT64, boost::shared_ptr<Mem>) {
        if (calls++ == 0)
            throw MessagingException(702);
    };
    ::testing::internal::CaptureStderr();
    writeAll(c.peer, concat(frameOf("one"), frameOf("two")));
    bool second = pool.waitForCount(c.conn, "received", 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second);
    std::vector<Event> received = pool.eventsOf(c.conn, "received");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "two");
    EXPECT_NE(err.find("CPool :: Notification thread exception"), std::string::npos) << err;
    EXPECT_NE(err.find("[702]"), std::string::npos) << err;
}

TEST_F(PoolTest, AnOverlappingShutdownReturnsOnlyOnceTheFirstHasStoppedAndClosed)
{
    // Declared before the pool: the callback waits on it until released.
    ThreadHold callback;
    RecordingPool pool;
    RawConnection c = addRaw(pool);
    pool.onReceived = [&](UINT64, boost::shared_ptr<Mem>) { callback.hold(); };
    writeAll(c.peer, frameOf("hold"));
    ASSERT_TRUE(callback.waitEntered());

    auto shutdownFrom = [&](ShutdownCall& call) {
        call.thread = currentKernelThreadId();
        pool.shutdown();
        call.countAfter = pool.connectionCount();
        call.returned = true;
        call.peerSawClose = readsEof(c.peer, 2000);
    };
    // A caller asleep in a futex wait is inside shutdown(): the first waits
    // for the callback before it stops anything, the second for the first.
    auto waiting = [](ShutdownCall& call) { return call.thread != 0 && blockedInFutexWait(call.thread); };
    ShutdownCall first, second;
    std::thread firstCaller([&] { shutdownFrom(first); });
    const bool firstWaits = waitUntil([&] { return waiting(first); });
    std::thread secondCaller([&] { shutdownFrom(second); });
    const bool secondStarted = waitUntil([&] { return second.returned || waiting(second); });
    callback.release();
    firstCaller.join();
    secondCaller.join();

    ASSERT_TRUE(firstWaits);
    ASSERT_TRUE(secondStarted);
    for (ShutdownCall* call : {&first, &second}) {
        SCOPED_TRACE(call == &first ? "first call" : "second call");
        EXPECT_EQ(call->countAfter, 0u);
        EXPECT_TRUE(call->peerSawClose);
    }
    EXPECT_EQ(pool.eventsOf(c.conn, "closed").size(), 0u);
}

TEST_F(PoolTest, TwoClosedEventsQueuedForOneConnectionGiveOneCallback)
{
    ThreadHold callback;
    RecordingPool pool;
    RawConnection c = addRaw(pool);
    RawConnection marker = addRaw(pool);
    pool.onReceived = [&](UINT64 conn, boost::shared_ptr<Mem>) {
        if (conn == c.conn)
            callback.hold();
    };
    writeAll(c.peer, frameOf("hold"));
    ASSERT_TRUE(callback.waitEntered());
    // The notification thread, which forgets a closed connection, is busy:
    // both closes still find the connection and each queues a closed event.
    pool.connectionClose(c.conn);
    pool.connectionClose(c.conn);
    callback.release();
    ASSERT_TRUE(pool.waitForCount(c.conn, "closed", 1));
    // The marker's event comes after everything queued for the closed one.
    writeAll(marker.peer, frameOf("marker"));
    ASSERT_TRUE(pool.waitForCount(marker.conn, "received", 1));
    EXPECT_EQ(pool.eventsOf(c.conn, "closed").size(), 1u);
    EXPECT_EQ(pool.connectionCount(), 1u);
    EXPECT_TRUE(readsEof(c.peer));
}

// Producers queue to one connection while another producer, whose message
// found no writer at work, waits to write it on its own thread. That writer
// then takes them along in gathered writes until its turn's budget is spent.
// A TLS write takes 65535 bytes, fifteen whole frames of these, so every write
// ends exactly at a frame's end. The rounds queue so many frames that, for any
// budget up to several times today's, some turn ends with frames already taken
// off the queue for gathering and none left in it: they must still go out,
// though nothing more is queued.
TEST_F(PoolTest, FramesQueuedWhileAWriterWaitsAllGoOutWithoutAFurtherMessage)
{
    const UINT32 frameSize = 65535 / 15;
    const UINT32 body = frameSize - FRAME_HEADER_SIZE - FRAME_TRAILER_SIZE;
    const int framesPerRound[] = {2, 20, 61, 62, 76, 90, 120, 150, 170, 200};

    RecordingPool pool;
    auto ends = m_net.pair();
    ASSERT_GE(ends.first, 0);
    m_peers.push_back(ends.first);
    // Room for the writer's whole turn, so no write of it stops short.
    const int sendBuffer = 4 << 20;
    ::setsockopt(ends.second, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    boost::shared_ptr<SSLHelper> helper = sharedTlsHelper();
    boost::shared_ptr<SSLHANDLE> serverSsl, clientSsl;
    std::thread accepter([&] { serverSsl = helper->newSSLAccept(SOCKET(ends.second), 5000); });
    clientSsl = helper->newSSLConnect(SOCKET(ends.first), 5000);
    accepter.join();
    ASSERT_TRUE(serverSsl && clientSsl);
    ASSERT_EQ(::fcntl(ends.first, F_SETFL, ::fcntl(ends.first, F_GETFL) | O_NONBLOCK), 0);
    TlsReadHold readHold(serverSsl->getSSL());
    const UINT64 conn = pool.addSocket(SOCKET(ends.second), "h", "p", serverSsl);

    size_t delivered = 0;
    for (int frames : framesPerRound) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        ASSERT_TRUE(waitUntil([&] { return pool.noWritePending(conn); }));
        std::vector<boost::shared_ptr<Mem>> bodies;
        Bytes expected;
        for (int i = 0; i < frames; ++i) {
            bodies.push_back(memOf(randomBytes(body, unsigned(frames * 1000 + i))));
            const Bytes frame = FrameEncode(1, bodies.back()->rawPtr(), body);
            expected.insert(expected.end(), frame.begin(), frame.end());
        }
        // The set thread, reading a message of the peer, keeps the set's lock:
        // the first producer takes the writer and waits for the lock.
        readHold.arm();
        const Bytes ping = frameOf("ping");
        ASSERT_EQ(SSL_write(clientSsl->getSSL(), ping.data(), int(ping.size())), int(ping.size()));
        const bool held = readHold.hold.waitEntered();
        std::atomic<long> writer{0};
        std::thread first([&] {
            writer = currentKernelThreadId();
            EXPECT_EQ(pool.messageQueue(conn, 1, bodies[0]), 1u);
        });
        int blockedLooks = 0;
        const bool waits = held && waitUntil([&] {
            blockedLooks = writer != 0 && blockedInFutexWait(writer) ? blockedLooks + 1 : 0;
            return blockedLooks >= 3;
        });
        for (int i = 1; i < frames && waits; ++i)
            EXPECT_EQ(pool.messageQueue(conn, 1, bodies[size_t(i)]), 1u);
        readHold.hold.release();
        first.join();
        ASSERT_TRUE(held) << "the set thread did not read the peer's message";
        ASSERT_TRUE(waits) << "the first producer did not wait to write";

        const Bytes wire = readTlsExact(clientSsl->getSSL(), ends.first, expected.size(), 5000);
        ASSERT_EQ(wire.size(), expected.size()) << (expected.size() - wire.size()) / frameSize << " frames missing";
        EXPECT_TRUE(wire == expected);
        delivered += size_t(frames);
        EXPECT_TRUE(pool.waitForCount(conn, "delivered", delivered));
    }
    EXPECT_TRUE(pool.waitForCount(conn, "received", sizeof(framesPerRound) / sizeof(framesPerRound[0])));
    pool.shutdown();
}

TEST_F(PoolTest, SlowPeerDoesNotHoldUpItsNeighbourInTheSameSet)
{
    RecordingPool pool;
    pool.echo = true;
    RawConnection stalled = addRaw(pool);  // never reads
    RawConnection lively = addRaw(pool);
    ASSERT_EQ(pool.socketSetIndex(stalled.conn), pool.socketSetIndex(lively.conn));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(pool.messageQueue(stalled.conn, 1, memOf(randomBytes(1 << 20, unsigned(i)))), 1u);

    for (int i = 0; i < 50; ++i) {
        std::string text = "ping " + std::to_string(i);
        writeAll(lively.peer, frameOf(text));
        ASSERT_TRUE(readExact(lively.peer, text.size() + 11, 5000) == frameOf(text)) << i;
    }
    UINT16 count = 0;
    ASSERT_TRUE(pool.messageQueueCount(stalled.conn, count));
    EXPECT_GT(count, 0u);  // still stuck behind its peer
}

TEST_F(PoolTest, ShutdownClosesSocketsOfOpenConnectionsWithoutEvents)
{
    auto pool = std::make_unique<RecordingPool>();
    std::vector<RawConnection> open;
    for (int i = 0; i < 3; ++i)
        open.push_back(addRaw(*pool));
    pool->shutdown();
    pool->shutdown();  // idempotent
    EXPECT_EQ(pool->events().size(), 0u);
    for (auto& c : open)
        EXPECT_TRUE(readsEof(c.peer));
    pool.reset();
}

// ---------------------------------------------------------------------------
// A TLS connection ends before its socket is closed: nothing of it reaches
// the descriptor's number afterwards, whoever lets go of its handle last.
// ---------------------------------------------------------------------------

// Whoever holds a connection's TLS handle last may let go of it after the
// pool closed the socket and the number went to a new socket: a listener
// until its host's operation returns, a host thread in the middle of
// queueing a message.
TEST_F(PoolTest, ATlsHandleOutlivingItsConnectionWritesNothingIntoTheSocketThatTookItsNumber)
{
    struct Case {
        const char* name;
        // Ends the connection; true once the pool has closed the socket.
        std::function<bool(RecordingPool&, UINT64, TlsSocketPair&)> end;
        bool byThisSide;  // the session is ended here: the peer gets the close notice first
    };
    const Case cases[] = {
        {"local close",
         [](RecordingPool& pool, UINT64 conn, TlsSocketPair&) {
             return pool.connectionClose(conn) && pool.waitForCount(conn, "closed", 1);
         },
         true},
        {"closed by the peer",
         [](RecordingPool& pool, UINT64 conn, TlsSocketPair& tls) {
             tls.client.reset();
             return pool.waitForCount(conn, "closed", 1);
         },
         false},
        {"pool shut down",
         [](RecordingPool& pool, UINT64, TlsSocketPair&) {
             pool.shutdown();
             return true;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPool pool;
        TlsSocketPair tls;
        ASSERT_TRUE(tls.open(m_net, sharedTlsHelper()));
        const int number = tls.poolEnd;
        boost::shared_ptr<SSLHANDLE> held = tls.server;
        const UINT64 conn = pool.addSocket(SOCKET(number), "h", "p", tls.server);
        tls.server.reset();
        ASSERT_NE(conn, 0u);
        ASSERT_TRUE(c.end(pool, conn, tls));
        if (c.byThisSide) {
            EXPECT_GT(bytesBeforeEnd(tls.peerEnd, 10000), 0) << "the session ended without a close notice";
        }
        ReusingPair next;
        ASSERT_TRUE(next.reuses(number)) << "the closed number was not reused; the fault cannot be staged";
        held.reset();
        EXPECT_TRUE(hasNothingToRead(next.watcher())) << "a TLS record reached the socket that took the number";
    }
}

TEST_F(PoolTest, TlsConnectionsClosedWhileHostsQueueToThemWriteNothingOnceTheirSocketIsClosed)
{
    const int openers = 8;
    const int queuers = 8;
    const int connectionsEach = 40;
    boost::shared_ptr<SSLHelper> helper = sharedTlsHelper();
    ASSERT_TRUE(helper);
    // Declared before the pool: the pool's TLS objects report to it.
    LateWriteWatch watch;
    QuietPool pool;
    RecentIds recent;
    std::atomic<int> openersLeft{openers};
    std::atomic<int> failedHandshakes{0};
    std::atomic<long> opened{0};
    const Bytes hello = frameOf("hello");

    auto open = [&](int thread) {
        Loopback net;  // one listener per thread: a pair is one connect and its accept
        for (int i = 0; i < connectionsEach; ++i) {
            TlsSocketPair tls;
            if (!tls.open(net, helper)) {
                ++failedHandshakes;
                tls.server.reset();
                ::close(tls.poolEnd);
                continue;
            }
            watch.watch(*tls.server, tls.poolEnd);
            const UINT64 conn = pool.addSocket(SOCKET(tls.poolEnd), "h", "p", tls.server);
            tls.server.reset();
            ++opened;
            recent.add(conn);
            SSLSocketSendEx(tls.client->getSSL(), hello.data(), UINT16(hello.size()));
            if ((i + thread) % 2 == 0)
                pool.connectionClose(conn);
            else
                tls.client.reset();
        }
        --openersLeft;
    };
    auto queue = [&](unsigned seed) {
        std::mt19937 random(seed);
        boost::shared_ptr<Mem> body = memOf("to a connection being closed");
        while (openersLeft.load() > 0)
            pool.messageQueue(recent.pick(random), 1, body);
    };
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < queuers; ++t)
            threads.emplace_back(queue, unsigned(t + 1));
        for (int t = 0; t < openers; ++t)
            threads.emplace_back(open, t);
        for (std::thread& t : threads)
            t.join();
    }
    EXPECT_TRUE(waitUntil([&] { return pool.closed.load() == opened.load(); }))
        << pool.closed.load() << " of " << opened.load() << " closed";
    pool.shutdown();
    EXPECT_EQ(failedHandshakes.load(), 0) << "a stray record broke a handshake";
    EXPECT_EQ(watch.lateWrites(), 0) << "TLS records were written to descriptors already closed";
}

TEST_F(PoolTest, ShutdownWaitsForACallbackThatOutlastsTheStopBound)
{
    // Declared before the pool: the callback may use them until the pool's
    // threads are gone.
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    std::atomic<bool> inside{false};
    RecordingPool pool;
    RawConnection c = addRaw(pool);
    pool.onReceived = [&](UINT64, boost::shared_ptr<Mem>) {
        {
            std::lock_guard<std::mutex> guard(lock);
            entered = true;
            inside = true;
        }
        changed.notify_all();
        // Slow work, longer than the notification thread's 2000 ms stop
        // bound: the pool must not be torn down under it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        inside = false;
    };
    writeAll(c.peer, frameOf("slow"));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return entered; }));
    }
    pool.shutdown();
    EXPECT_FALSE(inside.load()) << "shutdown returned while a callback was still running";
}

TEST_F(PoolTest, ADescriptorClosedBehindThePoolDoesNotStarveItsSet)
{
    // A host bug (a pooled socket closed directly) makes every wait of the
    // set fail on that descriptor; the other connections must still be
    // served.
    RecordingPool pool;
    int broken[2], healthy[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, broken), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, healthy), 0);
    m_peers.push_back(broken[1]);
    m_peers.push_back(healthy[1]);
    const UINT64 lost = pool.addSocket(SOCKET(broken[0]), "broken", "1", boost::shared_ptr<SSLHANDLE>());
    const UINT64 conn = pool.addSocket(SOCKET(healthy[0]), "healthy", "1", boost::shared_ptr<SSLHANDLE>());
    ASSERT_EQ(pool.socketSetIndex(conn), 0);
    ::close(broken[0]);
    writeAll(healthy[1], frameOf("still served"));
    EXPECT_TRUE(pool.waitForCount(conn, "received", 1, 5000));
    // The lost descriptor ends as a failed connection of this side.
    ASSERT_TRUE(pool.waitForCount(lost, "closed", 1, 5000));
    std::vector<Event> closed = pool.eventsOf(lost, "closed");
    EXPECT_FALSE(closed[0].byPeer);
    EXPECT_EQ(closed[0].code, 615);
    EXPECT_EQ(pool.connectionCount(), 1u);
    pool.shutdown();
}

// Pool-to-pool connections, plain and TLS.

TEST_F(PoolTest, TlsFramesSharingOneRecordAreDeliveredWithoutFurtherInput)
{
    RecordingPool pool;
    auto ends = m_net.pair();
    m_peers.push_back(ends.first);
    boost::shared_ptr<SSLHelper> helper = TlsFixture::helper();
    boost::shared_ptr<SSLHANDLE> serverSsl, clientSsl;
    std::thread accepter([&] { serverSsl = helper->newSSLAccept(SOCKET(ends.second), 5000); });
    clientSsl = helper->newSSLConnect(SOCKET(ends.first), 5000);
    accepter.join();
    ASSERT_TRUE(serverSsl && clientSsl);
    UINT64 conn = pool.addSocket(SOCKET(ends.second), "h", "p", serverSsl);

    // One write, one record: once the first frame is decrypted the rest sit
    // in the TLS layer, and no further byte will make the socket readable.
    Bytes three = concat(concat(frameOf("first"), frameOf("second")), frameOf("third"));
    ASSERT_EQ(SSLSocketSendEx(clientSsl->getSSL(), three.data(), UINT16(three.size())), three.size());
    ASSERT_TRUE(pool.waitForCount(conn, "received", 3, 5000));
    std::vector<Event> got = pool.eventsOf(conn, "received");
    EXPECT_EQ(got[0].body, "first");
    EXPECT_EQ(got[1].body, "second");
    EXPECT_EQ(got[2].body, "third");
    pool.shutdown();
}

TEST_P(PoolToPool, HundredThousandByteBodyCrossesIntactBothWays)
{
    RecordingPool left, right;
    right.echo = true;
    Linked l = link(m_net, left, right, GetParam());
    EXPECT_EQ(left.connectionIsSSL(l.left), GetParam());

    const Bytes body = randomBytes(100000, 11);
    const std::string expected(body.begin(), body.end());
    ASSERT_EQ(left.messageQueue(l.left, 1, memOf(body)), 1u);
    ASSERT_TRUE(left.waitForCount(l.left, "received", 1));
    std::vector<Event> back = left.eventsOf(l.left, "received");
    EXPECT_TRUE(back[0].body == expected);
    std::vector<Event> there = right.eventsOf(l.right, "received");
    ASSERT_EQ(there.size(), 1u);
    EXPECT_TRUE(there[0].body == expected);
    std::vector<Event> arrive = right.eventsOf(l.right, "arrive");
    ASSERT_EQ(arrive.size(), 1u);
    EXPECT_EQ(arrive[0].length, 100000u);
    EXPECT_TRUE(left.waitForCount(l.left, "delivered", 1));
}

// Both sides queue one large frame to each other at the same moment. Each
// side's output is then far above any bound while the other's input waits:
// neither may stop reading for its own output, or both wait for ever.
TEST_P(PoolToPool, LargeFramesCrossBothWaysAtOnce)
{
    const UINT32 justOverFourMiB = (4u << 20) - FRAME_HEADER_SIZE - FRAME_TRAILER_SIZE + 1;
    for (UINT32 size : {justOverFourMiB, 8u << 20, 16u << 20, UINT32(FRAME_DEFAULT_MAX_BODY)}) {
        SCOPED_TRACE(size);
        RecordingPool left, right;
        Linked l = link(m_net, left, right, GetParam());
        const Bytes toRight = patternBytes(size, 1), toLeft = patternBytes(size, 2);
        ASSERT_EQ(left.messageQueue(l.left, 1, memOf(toRight)), 1u);
        ASSERT_EQ(right.messageQueue(l.right, 1, memOf(toLeft)), 1u);
        ASSERT_TRUE(right.waitForCount(l.right, "received", 1, 60000));
        ASSERT_TRUE(left.waitForCount(l.left, "received", 1, 60000));
        EXPECT_TRUE(sameBytes(right.eventsOf(l.right, "received")[0].mem, toRight));
        EXPECT_TRUE(sameBytes(left.eventsOf(l.left, "received")[0].mem, toLeft));
        EXPECT_TRUE(left.eventsOf(l.left, "closed").empty());
        EXPECT_TRUE(right.eventsOf(l.right, "closed").empty());
    }
}

TEST_P(PoolToPool, ManySmallFramesKeepTheirOrder)
{
    RecordingPool left, right;
    Linked l = link(m_net, left, right, GetParam());
    const int n = 500;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(left.messageQueue(l.left, 1, memOf("m" + std::to_string(i))), 1u);
    ASSERT_TRUE(right.waitForCount(l.right, "received", n));
    std::vector<Event> got = right.eventsOf(l.right, "received");
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(got[size_t(i)].body, "m" + std::to_string(i));
    EXPECT_TRUE(left.waitForCount(l.left, "delivered", n));
}

// Queued back to back, frames go out gathered into large writes that the
// socket takes in arbitrary parts; each must still cross whole, in order,
// with one delivered event each in the same order.
TEST_P(PoolToPool, BackToBackFramesOfMixedSizesCrossWholeAndInOrder)
{
    RecordingPool left, right;
    Linked l = link(m_net, left, right, GetParam());
    std::mt19937 gen(5);
    std::vector<boost::shared_ptr<Mem>> sent;
    for (int i = 0; i < 3000; ++i) {
        size_t size = gen() % 3000;
        if (i % 500 == 7)
            size = 70000 + gen() % 50000;  // longer than a read, a piece and a TLS record
        if (i % 250 == 3)
            size = 0;
        Bytes body = randomBytes(size, unsigned(i));
        sent.push_back(memOf(body));
        ASSERT_EQ(left.messageQueue(l.left, 1, sent.back()), 1u) << i;
    }
    ASSERT_TRUE(right.waitForCount(l.right, "received", sent.size(), 30000));
    std::vector<Event> got = right.eventsOf(l.right, "received");
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(got[i].body, textOf(sent[i])) << i;
    ASSERT_TRUE(left.waitForCount(l.left, "delivered", sent.size()));
    std::vector<Event> delivered = left.eventsOf(l.left, "delivered");
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(delivered[i].mem.get(), sent[i].get()) << i;
        if (i > 0) {
            EXPECT_LT(delivered[i - 1].msg, delivered[i].msg);
        }
    }
}

TEST_P(PoolToPool, ClosingOneSideIsSeenAsAnOrderlyCloseByTheOther)
{
    RecordingPool left, right;
    Linked l = link(m_net, left, right, GetParam());
    EXPECT_TRUE(left.connectionClose(l.left));
    ASSERT_TRUE(right.waitForCount(l.right, "closed", 1));
    std::vector<Event> closed = right.eventsOf(l.right, "closed");
    EXPECT_TRUE(closed[0].byPeer);
    EXPECT_EQ(closed[0].code, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, PoolToPool, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------
// Many connections: descriptors past 1024, 33 sets, and everything returned.
// ---------------------------------------------------------------------------

TEST(PoolScale, TwoThousandConnectionsExchangeAndCloseLeavingNothingBehind)
{
    const int n = 2000;
    if (!raiseDescriptorLimit(4400))
        GTEST_SKIP() << "descriptor hard limit is below the test's need";
    Loopback net;
    // Warm up lazily built process-wide state before the baseline.
    {
        RecordingPool warm;
    }
    const size_t fdsBefore = countEntries("/proc/self/fd");
    const size_t threadsBefore = countEntries("/proc/self/task");
    malloc_trim(0);
    const size_t heapBefore = mallinfo2().uordblks;
    {
        RecordingPool pool;
        pool.echo = true;
        std::vector<int> peers;
        std::vector<UINT64> conns;
        for (int i = 0; i < n; ++i) {
            auto ends = net.pair();
            ASSERT_GE(ends.first, 0) << i;
            peers.push_back(ends.first);
            conns.push_back(pool.addSocket(SOCKET(ends.second), "127.0.0.1", "x", boost::shared_ptr<SSLHANDLE>()));
        }
        EXPECT_EQ(pool.socketSetCount(), 33u);
        EXPECT_EQ(pool.connectionCount(), UINT16(n));
        EXPECT_GT(*std::max_element(peers.begin(), peers.end()), 1024);
        for (int i = 0; i < n; ++i)
            writeAll(peers[size_t(i)], frameOf("hello " + std::to_string(i)));
        for (int i = 0; i < n; ++i) {
            std::string text = "hello " + std::to_string(i);
            ASSERT_TRUE(readExact(peers[size_t(i)], text.size() + 11) == frameOf(text)) << i;
        }
        for (int fd : peers)
            ::close(fd);
        ASSERT_TRUE(pool.waitForCount(0, "closed", size_t(n), 30000));
        EXPECT_EQ(pool.connectionCount(), 0u);
    }
    EXPECT_EQ(countEntries("/proc/self/fd"), fdsBefore);
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") == threadsBefore; }))
        << countEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
    if (!underSanitizer()) {
        malloc_trim(0);
        const size_t heapAfter = mallinfo2().uordblks;
        EXPECT_LT(heapAfter, heapBefore + 256 * 1024) << heapBefore << " -> " << heapAfter;
    }
}


// Two peers announce bodies as large as a reader takes and send one byte of
// each, then nothing: they hold two bytes of the receive budget, not the
// announced memory, so others' large requests still cross; and once they
// have sent nothing for the stall time they are closed. A peer that keeps
// sending, however slowly, is not stalled.
TEST_F(PoolTest, StalledBodiesHoldOnlyWhatArrivedAndAreClosedAfterTheStallTime)
{
    const UINT32 stallMs = 1500;
    ScopedSetting stall = stallTimeout(stallMs);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    RecordingPool pool;
    pool.echo = true;
    RawConnection tricklers[2] = {addRaw(pool), addRaw(pool)};
    RawConnection client = addRaw(pool);
    RawConnection slow = addRaw(pool);

    ::testing::internal::CaptureStderr();
    Bytes announcement = FrameEncode(1, patternBytes(FRAME_DEFAULT_MAX_BODY, 5).data(), FRAME_DEFAULT_MAX_BODY);
    const auto started = std::chrono::steady_clock::now();
    for (RawConnection& t : tricklers) {
        writeAll(t.peer, prefix(announcement, FRAME_HEADER_SIZE + 1));
        ASSERT_TRUE(pool.waitForCount(t.conn, "arrive", 1));
    }
    EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base + 2; }))
        << ConnectionPool::receiveMemoryInUse() - base;

    // The slow peer sends a byte of its body at a third of the stall time,
    // for twice the stall time, then the rest.
    const Bytes slowFrame = FrameEncode(1, patternBytes(10000, 6).data(), 10000);
    writeAll(slow.peer, prefix(slowFrame, FRAME_HEADER_SIZE + 1));
    JoinedThread trickle([&] {
        for (size_t at = FRAME_HEADER_SIZE + 1; at < FRAME_HEADER_SIZE + 7; ++at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs / 3));
            writeAll(slow.peer, Bytes(slowFrame.begin() + long(at), slowFrame.begin() + long(at) + 1));
        }
        writeAll(slow.peer, Bytes(slowFrame.begin() + FRAME_HEADER_SIZE + 7, slowFrame.end()));
    });

    for (UINT32 size : {100000u, 1u << 20}) {
        const Bytes frame = FrameEncode(1, patternBytes(size, size).data(), size);
        writeAll(client.peer, frame);
        EXPECT_TRUE(readExact(client.peer, frame.size()) == frame) << size;
    }

    for (RawConnection& t : tricklers) {
        ASSERT_TRUE(pool.waitForCount(t.conn, "closed", 1, int(stallMs) + 10000));
        EXPECT_EQ(pool.eventsOf(t.conn, "closed")[0].code, 615);
        EXPECT_TRUE(readsEof(t.peer));
    }
    const auto closedAfter = std::chrono::steady_clock::now() - started;
    EXPECT_GE(closedAfter, std::chrono::milliseconds(stallMs));
    std::string err = capturedUntil([] { return true; }, 0);
    EXPECT_NE(err.find("CPool :: Connection closed: 1 of 67108864 body bytes arrived, then nothing for 1500 ms [615]"),
              std::string::npos)
        << err;

    EXPECT_TRUE(readExact(slow.peer, slowFrame.size(), 20000) == slowFrame);
    EXPECT_TRUE(pool.eventsOf(slow.conn, "closed").empty());
    EXPECT_TRUE(pool.eventsOf(client.conn, "closed").empty());
    EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base; }));
}

// However a connection ends while a body is partly received, the bytes it
// held go back to the receive budget: a share kept after its connection is
// gone would shrink the budget for good, until nothing could be read.
TEST_F(PoolTest, APartlyReceivedBodyGivesItsBytesBackHoweverItsConnectionEnds)
{
    enum class End { HostCloses, PeerCloses, PoolShutdown, PoolDestroyed };
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"the host closes the connection", End::HostCloses},
        {"the peer closes the connection", End::PeerCloses},
        {"the pool shuts down", End::PoolShutdown},
        {"the pool is destroyed", End::PoolDestroyed},
    };
    const UINT32 size = 10u << 20;
    const size_t part = 3u << 20;
    const Bytes frame = FrameEncode(1, patternBytes(size, 1).data(), size);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UINT64 base = ConnectionPool::receiveMemoryInUse();
        std::unique_ptr<RecordingPool> pool(new RecordingPool);
        RawConnection r = addRaw(*pool);
        writeAll(r.peer, prefix(frame, FRAME_HEADER_SIZE + part));
        ASSERT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base + part; }))
            << ConnectionPool::receiveMemoryInUse() - base;
        switch (c.end) {
        case End::HostCloses:
            EXPECT_TRUE(pool->connectionClose(r.conn));
            break;
        case End::PeerCloses:
            ::shutdown(r.peer, SHUT_RDWR);
            EXPECT_TRUE(pool->waitForCount(r.conn, "closed", 1));
            break;
        case End::PoolShutdown:
            pool->shutdown();
            break;
        case End::PoolDestroyed:
            pool.reset();
            break;
        }
        EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base; }))
            << ConnectionPool::receiveMemoryInUse() - base;
    }
}

// TLS connections the pool holds back, for room in the receive budget or
// for the notification thread to catch up, are read again once the hold
// ends, whatever the TLS layer had read ahead of the frames: every message
// arrives whole and in order, and nothing is closed.
TEST_F(PoolTest, TlsInputHeldBackArrivesWhenTheHoldEnds)
{
    ScopedSetting budget = receiveBudget(1u << 20);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();

    // Large bodies on several connections, together far above the budget.
    {
        RecordingPool left, right;
        std::vector<Linked> links;
        for (int i = 0; i < 8; ++i)
            links.push_back(link(m_net, left, right, true));
        const UINT32 size = 4u << 20;
        std::vector<boost::shared_ptr<Mem>> sent;
        for (size_t i = 0; i < links.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                sent.push_back(memOf(patternBytes(size, UINT32(i * 3 + k))));
                ASSERT_EQ(left.messageQueue(links[i].left, 1, sent.back()), 1u);
            }
        }
        for (size_t i = 0; i < links.size(); ++i) {
            ASSERT_TRUE(right.waitForCount(links[i].right, "received", 3, 60000)) << i;
            std::vector<Event> got = right.eventsOf(links[i].right, "received");
            for (size_t k = 0; k < 3; ++k)
                EXPECT_TRUE(got[k].mem->size() == size &&
                            std::memcmp(got[k].mem->rawPtr(), sent[i * 3 + k]->rawPtr(), size) == 0)
                    << i << " " << k;
        }
        EXPECT_TRUE(right.eventsOf(0, "closed").empty());
        size_t closed = 0;
        for (const Event& e : right.events())
            closed += e.kind == "closed";
        EXPECT_EQ(closed, 0u);
    }
    EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base; }));

    // Many small frames while the receiver's notification thread is held up.
    {
        ThreadHold gate;
        RecordingPool left, right;
        Linked l = link(m_net, left, right, true);
        right.onReceived = [&](UINT64, boost::shared_ptr<Mem>) { gate.hold(); };
        const int frames = 20000;
        const std::string pad(1000, 'y');
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(left.messageQueue(l.left, 1, memOf(std::to_string(i) + pad)), 1u);
        if (!gate.waitEntered()) {
            gate.release();
            FAIL() << "the notification thread never took a message";
        }
        // Held until the sender's socket takes nothing more: the receiver has
        // stopped reading, with whatever its TLS layer had read ahead.
        size_t delivered = 0;
        int steady = 0;
        EXPECT_TRUE(waitUntil([&] {
            const size_t now = left.eventsOf(l.left, "delivered").size();
            steady = now == delivered ? steady + 1 : 0;
            delivered = now;
            return steady >= 50 || now == size_t(frames);
        }));
        gate.release();
        ASSERT_TRUE(right.waitForCount(l.right, "received", size_t(frames), 30000))
            << right.eventsOf(l.right, "received").size();
        std::vector<Event> got = right.eventsOf(l.right, "received");
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(got[size_t(i)].body, std::to_string(i) + pad) << i;
    }
}

// With nothing else to wake it, the set thread still looks again at a body
// that stopped arriving when its stall time is up.
TEST_F(PoolTest, ABodyStalledOnAnIdleSetIsClosedOnTime)
{
    const UINT32 stallMs = 300;
    ScopedSetting stall = stallTimeout(stallMs);
    RecordingPool pool;
    RawConnection t = addRaw(pool);
    ::testing::internal::CaptureStderr();
    const Bytes frame = FrameEncode(1, patternBytes(1000, 8).data(), 1000);
    writeAll(t.peer, prefix(frame, FRAME_HEADER_SIZE + 1));
    const bool closed = pool.waitForCount(t.conn, "closed", 1, int(stallMs) + 10000);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed) << "a stalled body was never looked at again";
    EXPECT_EQ(pool.eventsOf(t.conn, "closed")[0].code, 615);
    EXPECT_NE(err.find("Connection closed: 1 of 1000 body bytes arrived, then nothing for 300 ms [615]"),
              std::string::npos)
        << err;
    EXPECT_TRUE(readsEof(t.peer));
}

// Many clients upload large requests at once, together far more than the
// receive budget: connections wait for room instead of being closed, the
// budget is never passed by more than the one body always let through and
// a read-ahead for each connection, and every request is answered whole.
TEST_F(PoolTest, UploadsTogetherAboveTheBudgetWaitForRoomAndAllArrive)
{
    struct UploadCase {
        int clients;
        UINT32 size;
    };
    const UINT64 budget = ConnectionPool::receiveMemoryBudget();
    ASSERT_TRUE(raiseDescriptorLimit(1024));
    for (const UploadCase c : {UploadCase{20, 10u << 20}, UploadCase{200, 1u << 20}}) {
        SCOPED_TRACE(c.clients);
        const UINT64 base = ConnectionPool::receiveMemoryInUse();
        AnsweringEcho pool;
        std::vector<RawConnection> conns;
        for (int i = 0; i < c.clients; ++i)
            conns.push_back(addRawTo(pool));
        PeakWatch inUse([] { return ConnectionPool::receiveMemoryInUse(); });
        std::atomic<int> answered{0};
        {
            std::vector<std::thread> uploads;
            for (int i = 0; i < c.clients; ++i) {
                uploads.emplace_back([&, i] {
                    const Bytes frame = FrameEncode(1, patternBytes(c.size, UINT32(i)).data(), c.size);
                    std::thread writer([&] { writeAll(conns[size_t(i)].peer, frame); });
                    if (readExact(conns[size_t(i)].peer, frame.size(), 120000) == frame)
                        ++answered;
                    writer.join();
                });
            }
            for (auto& t : uploads)
                t.join();
        }
        const UINT64 peak = inUse.stop();
        EXPECT_EQ(answered.load(), c.clients);
        EXPECT_EQ(pool.closed.load(), 0);
        EXPECT_LE(peak, base + budget + UINT64(c.clients) * FrameInputBuffer::CAPACITY + c.size + (8u << 20));
        EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base; }));
        for (RawConnection& r : conns)
            ::close(r.peer);
        m_peers.clear();
    }
}

// The process's resident memory.
size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// Thousands of peers each stop one byte short of a body that two reads
// bring: while the budget has room their bodies are read, and once it has
// none every other peer is read one read-ahead and the rest of its body waits
// in the kernel, so the process holds no more than the budget and a
// read-ahead for each; when they finish, every message arrives.
TEST_F(PoolTest, PeersOneByteShortOfTheirBodiesStayWithinTheBudgetAndAReadAheadEach)
{
    const int n = underSanitizer() ? 2400 : 4000;
    if (!raiseDescriptorLimit(rlim_t(2 * n + 400)))
        GTEST_SKIP() << "descriptor limit below the test's need";
    const UINT64 budget = ConnectionPool::receiveMemoryBudget();
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    const UINT32 readAhead = FrameInputBuffer::CAPACITY;
    const UINT32 size = 2 * readAhead;
    const Bytes frame = FrameEncode(1, patternBytes(size, 9).data(), size);
    const size_t shortBy = 1 + FRAME_TRAILER_SIZE;
    // Bodies are made whole when their first bytes come: what the process
    // holds of them is the part that arrived, its resident memory.
    malloc_trim(0);
    const size_t residentBefore = residentBytes();
    RecordingPool pool;
    std::vector<int> peers;
    for (int i = 0; i < n; ++i) {
        auto ends = m_net.pair();
        ASSERT_GE(ends.first, 0) << i;
        // The whole prefix fits the sender's buffer: the writes below never
        // wait for a server that does not read.
        int bytes = 4 * int(size);
        ::setsockopt(ends.first, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        peers.push_back(ends.first);
        m_peers.push_back(ends.first);
        pool.addSocket(SOCKET(ends.second), "127.0.0.1", "x", boost::shared_ptr<SSLHANDLE>());
    }
    PeakWatch inUse([] { return ConnectionPool::receiveMemoryInUse(); });
    size_t residentPeak = 0;
    for (int fd : peers)
        writeAll(fd, prefix(frame, frame.size() - shortBy));
    // The budget fills with partly received bodies; then every peer is read
    // once more at most.
    EXPECT_TRUE(waitUntil(
        [&] {
            residentPeak = std::max(residentPeak, residentBytes());
            return ConnectionPool::receiveMemoryInUse() + 2 * readAhead >= base + budget;
        },
        60000))
        << ConnectionPool::receiveMemoryInUse() - base;
    EXPECT_TRUE(pool.waitForCount(0, "arrive", size_t(n), 60000));
    EXPECT_EQ(pool.eventsOf(0, "closed").size(), 0u);
    for (int i = 0; i < 50; ++i) {
        residentPeak = std::max(residentPeak, residentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const UINT64 readAheads = UINT64(n) * readAhead;
    EXPECT_LE(inUse.stop(), base + budget + readAheads + (8u << 20));
    if (!underSanitizer()) {
        EXPECT_LT(residentPeak, residentBefore + budget + readAheads + (32u << 20))
            << residentBefore << " -> " << residentPeak;
    }

    const Bytes rest(frame.end() - long(shortBy), frame.end());
    for (int fd : peers)
        writeAll(fd, rest);
    EXPECT_TRUE(pool.waitForCount(0, "received", size_t(n), 120000)) << pool.eventsOf(0, "received").size();
    EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base; }));
}

// Three pools share the receive budget. While the oldest body stands first
// in line and goes on arriving, a byte at a time, the bodies behind it wait
// for room: one that filled the budget as far as it may, one that started
// after it in another pool, and a frame sent whole once the budget was full,
// of which one read-ahead could be read.
// For three times the stall time they are neither closed nor delivered. Once
// the oldest completes, the next in line goes on; its completion then wakes
// the other pools, which have nothing else to wake them and had been woken
// once before without finding room.
TEST_F(PoolTest, BodiesWaitingForRoomAreNotStalledAndGoOnInTheirOrder)
{
    const UINT32 stallMs = 600;
    const UINT64 budget = 256u << 10;
    ScopedSetting stall = stallTimeout(stallMs);
    ScopedSetting room = receiveBudget(budget);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    auto inUse = [base] { return ConnectionPool::receiveMemoryInUse() - base; };
    RecordingPool first, second, third;
    RawConnection oldest = addRaw(first);
    RawConnection filler = addRaw(first);
    RawConnection later = addRaw(second);
    RawConnection unread = addRaw(third);
    const Bytes oldestBody = patternBytes(1000, 1), fillerBody = patternBytes(512u << 10, 2),
                laterBody = patternBytes(100000, 3), unreadBody = patternBytes(100000, 4);
    const Bytes oldestFrame = FrameEncode(1, oldestBody.data(), UINT32(oldestBody.size()));
    const Bytes fillerFrame = FrameEncode(1, fillerBody.data(), UINT32(fillerBody.size()));
    const Bytes laterFrame = FrameEncode(1, laterBody.data(), UINT32(laterBody.size()));
    const Bytes unreadFrame = FrameEncode(1, unreadBody.data(), UINT32(unreadBody.size()));

    // Each body takes its place in line with its first byte.
    size_t oldestSent = FRAME_HEADER_SIZE + 1;
    writeAll(oldest.peer, prefix(oldestFrame, oldestSent));
    ASSERT_TRUE(waitUntil([&] { return inUse() == 1; }));
    writeAll(filler.peer, prefix(fillerFrame, FRAME_HEADER_SIZE + 1));
    ASSERT_TRUE(waitUntil([&] { return inUse() == 2; }));
    writeAll(later.peer, prefix(laterFrame, FRAME_HEADER_SIZE + 1));
    ASSERT_TRUE(waitUntil([&] { return inUse() == 3; }));
    // The filler is read until the budget has no room for another read.
    const size_t fillerOffered = FRAME_HEADER_SIZE + budget;
    writeAll(filler.peer, slice(fillerFrame, FRAME_HEADER_SIZE + 1, fillerOffered));
    ASSERT_TRUE(waitUntil([&] { return inUse() + FrameInputBuffer::CAPACITY > budget; })) << inUse();
    writeAll(later.peer, slice(laterFrame, FRAME_HEADER_SIZE + 1, laterFrame.size()));
    writeAll(unread.peer, unreadFrame);

    for (int i = 0; i < 9; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stallMs / 3));
        writeAll(oldest.peer, slice(oldestFrame, oldestSent, oldestSent + 1));
        ++oldestSent;
    }
    for (RecordingPool* pool : {&first, &second, &third}) {
        EXPECT_EQ(eventCount(*pool, "closed"), 0u);
        EXPECT_EQ(eventCount(*pool, "received"), 0u);
    }

    writeAll(oldest.peer, slice(oldestFrame, oldestSent, oldestFrame.size()));
    ASSERT_TRUE(first.waitForCount(oldest.conn, "received", 1));
    writeAll(filler.peer, slice(fillerFrame, fillerOffered, fillerFrame.size()));
    ASSERT_TRUE(first.waitForCount(filler.conn, "received", 1));
    ASSERT_TRUE(second.waitForCount(later.conn, "received", 1));
    ASSERT_TRUE(third.waitForCount(unread.conn, "received", 1));
    EXPECT_TRUE(sameBytes(first.eventsOf(oldest.conn, "received")[0].mem, oldestBody));
    EXPECT_TRUE(sameBytes(first.eventsOf(filler.conn, "received")[0].mem, fillerBody));
    EXPECT_TRUE(sameBytes(second.eventsOf(later.conn, "received")[0].mem, laterBody));
    EXPECT_TRUE(sameBytes(third.eventsOf(unread.conn, "received")[0].mem, unreadBody));
    for (RecordingPool* pool : {&first, &second, &third})
        EXPECT_EQ(eventCount(*pool, "closed"), 0u);
    EXPECT_TRUE(waitUntil([&] { return inUse() == 0; })) << inUse();
}

// Bodies other than the oldest are read only while the budget has room for
// a whole read: behind an oldest body that waits, later ones fill the budget
// up to it, and past it a body goes no further than the one read-ahead that
// began it, also one whose header came alone before its bytes; with a budget
// smaller than one read, that read-ahead is all a later body gets, and then
// one body at a time goes on. Once the oldest completes, every body arrives.
TEST_F(PoolTest, LaterBodiesFillTheBudgetAndGoNoFurtherThanAReadAheadPastIt)
{
    struct FillCase {
        const char* name;
        UINT64 budget;
    };
    const int count = 9, announcing = 3;
    const UINT32 size = 200000;
    for (const FillCase c : {FillCase{"room for several reads", 256u << 10}, FillCase{"less than one read", 1000}}) {
        SCOPED_TRACE(c.name);
        ScopedSetting room = receiveBudget(c.budget);
        const UINT64 base = ConnectionPool::receiveMemoryInUse();
        auto inUse = [base] { return ConnectionPool::receiveMemoryInUse() - base; };
        RecordingPool pool;
        RawConnection oldest = addRaw(pool);
        const Bytes oldestBody = patternBytes(1000, 7);
        const Bytes oldestFrame = FrameEncode(1, oldestBody.data(), UINT32(oldestBody.size()));
        writeAll(oldest.peer, prefix(oldestFrame, FRAME_HEADER_SIZE + 1));
        ASSERT_TRUE(waitUntil([&] { return inUse() == 1; }));

        PeakWatch peak([inUse] { return inUse(); });
        std::vector<RawConnection> later;
        std::vector<Bytes> bodies, frames;
        for (int i = 0; i < count; ++i) {
            later.push_back(addRaw(pool));
            bodies.push_back(patternBytes(size, UINT32(10 + i)));
            frames.push_back(FrameEncode(1, bodies.back().data(), size));
        }
        // The first ones announce their bodies alone, while there is room.
        for (int i = 0; i < announcing; ++i)
            writeAll(later[size_t(i)].peer, prefix(frames[size_t(i)], FRAME_HEADER_SIZE));
        if (c.budget >= FrameInputBuffer::CAPACITY) {
            ASSERT_TRUE(pool.waitForCount(0, "arrive", size_t(announcing) + 1));
        }
        for (int i = announcing; i < count; ++i)
            writeAll(later[size_t(i)].peer, prefix(frames[size_t(i)], FRAME_HEADER_SIZE + size / 2));
        // Filled as far as a read may go, and then nothing more is read.
        ASSERT_TRUE(waitUntil([&] { return inUse() + FrameInputBuffer::CAPACITY > c.budget; })) << inUse();
        for (int i = 0; i < announcing; ++i)
            writeAll(later[size_t(i)].peer, slice(frames[size_t(i)], FRAME_HEADER_SIZE, FRAME_HEADER_SIZE + size / 2));
        UINT64 last = UINT64(-1);
        int steady = 0;
        ASSERT_TRUE(waitUntil([&] {
            const UINT64 now = inUse();
            steady = now == last ? steady + 1 : 0;
            last = now;
            return steady >= 50;
        }));
        EXPECT_LE(peak.stop(), c.budget + UINT64(count) * FrameInputBuffer::CAPACITY);
        EXPECT_EQ(eventCount(pool, "received"), 0u);

        writeAll(oldest.peer, slice(oldestFrame, FRAME_HEADER_SIZE + 1, oldestFrame.size()));
        ASSERT_TRUE(pool.waitForCount(oldest.conn, "received", 1));
        {
            // The rest of a body the pool does not read yet may not fit the
            // socket buffers: each is written on a thread of its own, which
            // a failed wait unblocks.
            std::atomic<bool> arrived{false};
            std::vector<std::unique_ptr<JoinedThread>> writers;
            for (int i = 0; i < count; ++i) {
                const int fd = later[size_t(i)].peer;
                const Bytes rest = slice(frames[size_t(i)], FRAME_HEADER_SIZE + size / 2, frames[size_t(i)].size());
                writers.emplace_back(new JoinedThread([fd, rest] { writeAll(fd, rest); },
                                                      [fd, &arrived] {
                                                          if (!arrived)
                                                              ::shutdown(fd, SHUT_RDWR);
                                                      }));
            }
            arrived = pool.waitForCount(0, "received", size_t(count) + 1, 30000);
            EXPECT_TRUE(arrived);
        }
        EXPECT_TRUE(sameBytes(pool.eventsOf(oldest.conn, "received")[0].mem, oldestBody));
        for (int i = 0; i < count; ++i) {
            std::vector<Event> got = pool.eventsOf(later[size_t(i)].conn, "received");
            ASSERT_EQ(got.size(), 1u) << i;
            EXPECT_TRUE(sameBytes(got[0].mem, bodies[size_t(i)])) << i;
        }
        EXPECT_EQ(eventCount(pool, "closed"), 0u);
        EXPECT_TRUE(waitUntil([&] { return inUse() == 0; })) << inUse();
    }
}

// A body held back for room is the pool's doing while its peer goes on
// sending: however long it is held, it is not closed, and it has the whole
// stall time once it is read again. Held-back bodies whose peers send nothing
// have stalled all the same: they are closed together after the stall time,
// not one after another as each comes first in line.
TEST_F(PoolTest, BodiesHeldBackForRoomAreClosedOnlyWhenTheirPeersSendNothing)
{
    const UINT32 stallMs = 1500;
    ScopedSetting stall = stallTimeout(stallMs);
    ScopedSetting room = receiveBudget(FrameInputBuffer::CAPACITY + 200);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    RecordingPool pool;
    RawConnection oldest = addRaw(pool);
    const Bytes oldestBody = patternBytes(100, 1);
    const Bytes oldestFrame = FrameEncode(1, oldestBody.data(), UINT32(oldestBody.size()));
    ASSERT_TRUE(sendsHeaderAndFirstByte(oldest.peer, oldestFrame, base));
    size_t oldestSent = FRAME_HEADER_SIZE + 1;

    // Read in part while there is room; then the budget has none for it.
    RawConnection held = addRaw(pool);
    const Bytes body = patternBytes(5000, 2);
    const Bytes frame = FrameEncode(1, body.data(), UINT32(body.size()));
    size_t heldSent = FRAME_HEADER_SIZE + 300;
    writeAll(held.peer, prefix(frame, heldSent));
    ASSERT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base + 301; }));
    // Bodies that start once the budget is full, and then stop.
    std::vector<RawConnection> stopped;
    const Bytes stoppedBody = patternBytes(200000, 3);
    const Bytes stoppedFrame = FrameEncode(1, stoppedBody.data(), UINT32(stoppedBody.size()));
    for (int i = 0; i < 4; ++i) {
        stopped.push_back(addRaw(pool));
        // Less than a read-ahead: the pool takes all of it, and waits for room.
        writeAll(stopped.back().peer, prefix(stoppedFrame, 30000));
    }

    // The oldest goes on arriving for longer than the stall time, and so does
    // the held body, a byte at a time, while the pool does not read it.
    const auto start = std::chrono::steady_clock::now();
    const auto heldUntil = start + std::chrono::milliseconds(stallMs * 2);
    while (std::chrono::steady_clock::now() < heldUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writeAll(oldest.peer, slice(oldestFrame, oldestSent, oldestSent + 1));
        ++oldestSent;
        writeAll(held.peer, slice(frame, heldSent, heldSent + 1));
        ++heldSent;
    }
    EXPECT_TRUE(pool.eventsOf(held.conn, "closed").empty()) << "closed while its peer sent";
    EXPECT_TRUE(pool.eventsOf(oldest.conn, "closed").empty());
    for (const RawConnection& r : stopped) {
        const std::vector<Event> closed = pool.eventsOf(r.conn, "closed");
        ASSERT_EQ(closed.size(), 1u) << "a stopped peer held back was not closed within twice the stall time";
        EXPECT_EQ(closed[0].code, 615);
    }
    writeAll(oldest.peer, slice(oldestFrame, oldestSent, oldestFrame.size()));
    ASSERT_TRUE(pool.waitForCount(oldest.conn, "received", 1));

    // Well inside the stall time of its being read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs / 3));
    writeAll(held.peer, slice(frame, heldSent, frame.size()));
    const bool arrived = pool.waitForCount(held.conn, "received", 1);
    EXPECT_TRUE(pool.eventsOf(held.conn, "closed").empty()) << "closed before its stall time";
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(sameBytes(pool.eventsOf(held.conn, "received")[0].mem, body));
}

// Raising the budget is room given back: a body waiting for room, longer
// than the read-ahead that began it, is read at once, not only when the
// oldest body next gives some back.
TEST_F(PoolTest, RaisingTheBudgetReadsTheBodiesWaitingForRoomAtOnce)
{
    ScopedSetting room = receiveBudget(1000);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    RecordingPool pool;
    RawConnection oldest = addRaw(pool);
    const Bytes oldestBody = patternBytes(1000, 1);
    const Bytes oldestFrame = FrameEncode(1, oldestBody.data(), UINT32(oldestBody.size()));
    ASSERT_TRUE(sendsHeaderAndFirstByte(oldest.peer, oldestFrame, base));

    RawConnection waiting = addRaw(pool);
    const Bytes body = patternBytes(100000, 2);
    writeAll(waiting.peer, FrameEncode(1, body.data(), UINT32(body.size())));
    ASSERT_FALSE(pool.waitForCount(waiting.conn, "received", 1, 300)) << "read without room in the budget";

    ConnectionPool::setReceiveMemoryBudget(1u << 20);
    ASSERT_TRUE(pool.waitForCount(waiting.conn, "received", 1, 3000));
    EXPECT_TRUE(sameBytes(pool.eventsOf(waiting.conn, "received")[0].mem, body));
    writeAll(oldest.peer, slice(oldestFrame, FRAME_HEADER_SIZE + 1, oldestFrame.size()));
    EXPECT_TRUE(pool.waitForCount(oldest.conn, "received", 1));
}

// A peer that stops anywhere inside a frame, from just after its header to
// just before the trailer's last byte, is closed once it has sent nothing
// for the stall time, also when nothing else happens in its set; what it
// held of the budget is given back.
TEST_F(PoolTest, AFrameStoppedAnywhereAfterItsHeaderIsClosedAfterTheStallTime)
{
    struct StopCase {
        const char* name;
        size_t sent;      // bytes of the frame the peer sends
        UINT32 arrived;   // body bytes the error line reports
    };
    const UINT32 size = 1000;
    const Bytes frame = FrameEncode(1, patternBytes(size, 8).data(), size);
    const std::vector<StopCase> cases = {
        {"header alone", FRAME_HEADER_SIZE, 0},
        {"a byte of the body", FRAME_HEADER_SIZE + 1, 1},
        {"the whole body", FRAME_HEADER_SIZE + size, size},
        {"all but the trailer's last byte", frame.size() - 1, size},
    };
    ScopedSetting stall = stallTimeout(300);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPool pool;
        RawConnection r = addRaw(pool);
        ::testing::internal::CaptureStderr();
        writeAll(r.peer, prefix(frame, c.sent));
        const bool closed = pool.waitForCount(r.conn, "closed", 1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(closed);
        EXPECT_EQ(pool.eventsOf(r.conn, "closed")[0].code, 615);
        EXPECT_TRUE(pool.eventsOf(r.conn, "received").empty());
        EXPECT_NE(err.find("CPool :: Connection closed: " + std::to_string(c.arrived) +
                           " of 1000 body bytes arrived, then nothing for 300 ms [615]"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(readsEof(r.peer));
        EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base; }));
    }
}

// Only a frame stopped midway is closed. A connection that completed its
// frame over several reads and went quiet, and a new connection that took
// the descriptor number of one closed in the middle of a body, stay open
// while a peer that stalls after both is closed.
TEST_F(PoolTest, QuietConnectionsBetweenFramesAreNotTakenForStalled)
{
    ScopedSetting stall = stallTimeout(300);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    RecordingPool pool;
    pool.echo = true;
    const UINT32 size = 100000;
    const Bytes frame = FrameEncode(1, patternBytes(size, 9).data(), size);

    RawConnection finished = addRaw(pool);
    ASSERT_TRUE(sendsHeaderAndFirstByte(finished.peer, frame, base));
    writeAll(finished.peer, slice(frame, FRAME_HEADER_SIZE + 1, frame.size()));
    ASSERT_TRUE(pool.waitForCount(finished.conn, "received", 1));

    // The next connection is made before the gone one closes, and moved to
    // its number once that is free.
    auto gone = m_net.pair();
    auto next = m_net.pair();
    ASSERT_GE(gone.first, 0);
    ASSERT_GE(next.first, 0);
    m_peers.push_back(next.first);
    const int number = gone.second;
    UINT64 goneConn = pool.addSocket(SOCKET(number), "127.0.0.1", "g", boost::shared_ptr<SSLHANDLE>());
    ASSERT_TRUE(sendsHeaderAndFirstByte(gone.first, frame, base));
    ::close(gone.first);
    ASSERT_TRUE(pool.waitForCount(goneConn, "closed", 1));
    ASSERT_TRUE(waitUntil([&] { return ::fcntl(number, F_GETFD) == -1; }));
    ASSERT_EQ(::dup2(next.second, number), number);
    ::close(next.second);
    UINT64 reused = pool.addSocket(SOCKET(number), "127.0.0.1", "n", boost::shared_ptr<SSLHANDLE>());

    RawConnection staller = addRaw(pool);
    ::testing::internal::CaptureStderr();
    writeAll(staller.peer, prefix(frame, FRAME_HEADER_SIZE + 1));
    const bool closed = pool.waitForCount(staller.conn, "closed", 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_EQ(pool.eventsOf(staller.conn, "closed")[0].code, 615);
    EXPECT_NE(err.find("Connection closed: 1 of 100000 body bytes arrived, then nothing for 300 ms [615]"),
              std::string::npos)
        << err;
    EXPECT_TRUE(pool.eventsOf(finished.conn, "closed").empty());
    EXPECT_TRUE(pool.eventsOf(reused, "closed").empty());

    // Both still carry frames.
    EXPECT_TRUE(readExact(finished.peer, frame.size()) == frame);
    for (int fd : {finished.peer, next.first}) {
        writeAll(fd, frameOf("still here"));
        EXPECT_TRUE(readExact(fd, frameOf("still here").size()) == frameOf("still here")) << fd;
    }
    EXPECT_TRUE(pool.eventsOf(finished.conn, "closed").empty());
    EXPECT_TRUE(pool.eventsOf(reused, "closed").empty());
    EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base; }));
}

// A pool whose connection waits for room may be destroyed before room is
// given back; the room given back afterwards wakes only the sets still
// there.
TEST_F(PoolTest, APoolDestroyedWhileWaitingForRoomIsNotWokenAfterwards)
{
    const UINT64 budget = 256u << 10;
    const UINT32 stallMs = 300;
    ScopedSetting room = receiveBudget(budget);
    ScopedSetting stall = stallTimeout(stallMs);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    RecordingPool holder;
    RawConnection oldest = addRaw(holder);
    const Bytes body = patternBytes(300000, 12);
    const Bytes frame = FrameEncode(1, body.data(), UINT32(body.size()));
    ASSERT_TRUE(sendsHeaderAndFirstByte(oldest.peer, frame, base));
    size_t oldestSent = FRAME_HEADER_SIZE + budget;
    {
        RecordingPool waiting;
        RawConnection staller = addRaw(waiting);
        RawConnection blocked = addRaw(waiting);
        writeAll(staller.peer, prefix(frame, FRAME_HEADER_SIZE + 1));
        ASSERT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base + 2; }));
        // The oldest fills the budget, and goes on arriving a byte at a
        // time; the blocked connection finds no room.
        writeAll(oldest.peer, slice(frame, FRAME_HEADER_SIZE + 1, oldestSent));
        ASSERT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base + budget + 1; }));
        // Longer than a read-ahead: what that brings is all it gets.
        writeAll(blocked.peer, FrameEncode(1, body.data(), 100000));
        std::atomic<bool> stallerClosed{false};
        {
            JoinedThread trickle(
                [&] {
                    while (!stallerClosed) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(stallMs / 3));
                        writeAll(oldest.peer, slice(frame, oldestSent, oldestSent + 1));
                        ++oldestSent;
                    }
                },
                [&] { stallerClosed = true; });
            // The staller's close comes from a later pass of the waiting
            // set than the one that found the blocked connection without
            // room.
            ::testing::internal::CaptureStderr();
            const bool closed = waiting.waitForCount(staller.conn, "closed", 1);
            ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(closed);
        }
        EXPECT_TRUE(waiting.eventsOf(blocked.conn, "received").empty());
    }
    writeAll(oldest.peer, slice(frame, oldestSent, frame.size()));
    ASSERT_TRUE(holder.waitForCount(oldest.conn, "received", 1));
    EXPECT_TRUE(sameBytes(holder.eventsOf(oldest.conn, "received")[0].mem, body));
    EXPECT_TRUE(holder.eventsOf(oldest.conn, "closed").empty());
    EXPECT_TRUE(waitUntil([&] { return ConnectionPool::receiveMemoryInUse() == base; }));
}

// A header alone takes no memory for the body it announces: many peers
// that announce bodies and send nothing more leave the heap as it was, over
// TLS too, where the pool cannot see the socket's bytes for the records.
TEST_F(PoolTest, AnnouncedBodiesTakeNoMemoryBeforeTheirBytes)
{
    if (underSanitizer())
        GTEST_SKIP() << "the sanitizers keep their own heap";
    const int n = 100;
    const UINT32 size = 100000;
    const Bytes header = prefix(FrameEncode(1, patternBytes(size, 13).data(), size), FRAME_HEADER_SIZE);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        RecordingPool pool;
        std::vector<RawConnection> peers;
        std::vector<std::unique_ptr<TlsSocketPair>> sessions;
        for (int i = 0; i < n; ++i) {
            if (!tls) {
                peers.push_back(addRaw(pool));
                continue;
            }
            sessions.emplace_back(new TlsSocketPair());
            ASSERT_TRUE(sessions.back()->open(m_net, TlsFixture::helper()));
            pool.addSocket(SOCKET(sessions.back()->poolEnd), "127.0.0.1", "t", sessions.back()->server);
        }
        malloc_trim(0);
        const size_t heapBefore = mallinfo2().uordblks;
        for (const RawConnection& r : peers)
            writeAll(r.peer, header);
        for (const std::unique_ptr<TlsSocketPair>& session : sessions)
            ASSERT_EQ(SSL_write(session->client->getSSL(), header.data(), int(header.size())), int(header.size()));
        ASSERT_TRUE(pool.waitForCount(0, "arrive", size_t(n)));
        const size_t heapAfter = mallinfo2().uordblks;
        EXPECT_LT(heapAfter, heapBefore + size_t(n) * size / 4) << heapBefore << " -> " << heapAfter;
    }
}

// A frame with the longest body the header can announce still reaches a
// peer that takes it: no bound counts the one message at the head of the
// line, and the receive budget always lets the oldest body through.
TEST(PoolLargest, AFrameOfTheLongestLengthReachesAPeerThatReads)
{
    if (underSanitizer())
        GTEST_SKIP() << "needs 8 GiB of plain memory";
    long long available = 0;
    {
        FILE* f = ::fopen("/proc/meminfo", "r");
        char line[256];
        while (f && ::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %lld kB", &available) == 1)
                break;
        if (f)
            ::fclose(f);
    }
    if (available < (12LL << 20))
        GTEST_SKIP() << "needs 12 GiB available, " << (available >> 10) << " MiB are";
    const UINT32 longest = 0xFFFFFFFFu;
    Loopback net;
    LengthPool left, right;
    right.setMaxBodyLength(longest);
    auto ends = net.pair();
    UINT64 conn = left.addSocket(SOCKET(ends.first), "127.0.0.1", "l", boost::shared_ptr<SSLHANDLE>());
    right.addSocket(SOCKET(ends.second), "127.0.0.1", "r", boost::shared_ptr<SSLHANDLE>());
    boost::shared_ptr<Mem> body = Mem::newMem(longest);
    BYTE* bytes = static_cast<BYTE*>(body->rawPtr());
    std::memset(bytes, 0x6B, longest);
    bytes[0] = 0x01;
    bytes[longest - 1] = 0x02;
    ASSERT_EQ(left.messageQueue(conn, 1, body), 1u);
    body.reset();
    ASSERT_TRUE(right.waitForLength(300000));
    EXPECT_EQ(right.first, 0x01);
    EXPECT_EQ(right.last, 0x02);
    EXPECT_EQ(right.closed.load(), 0);
    EXPECT_EQ(left.closed.load(), 0);
}

// While the notification thread is held up, a connection's input is left in
// the kernel once enough of it waits to be handled, instead of piling up in
// the process; when the thread catches up, reading resumes and every
// message arrives, in order.
TEST_F(PoolTest, InputWaitsInTheKernelWhileTheNotificationThreadIsBehind)
{
    RecordingPool pool;
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool entered = false, open = false;
    pool.onReceived = [&](UINT64, boost::shared_ptr<Mem>) {
        std::unique_lock<std::mutex> guard(gateLock);
        entered = true;
        gateChanged.notify_all();
        gateChanged.wait(guard, [&] { return open; });
    };
    auto releaseGate = [&] {
        std::lock_guard<std::mutex> guard(gateLock);
        open = true;
        gateChanged.notify_all();
    };
    auto ends = m_net.pair();
    ASSERT_GE(ends.first, 0);
    m_peers.push_back(ends.first);
    const int server = ends.second;
    UINT64 conn = pool.addSocket(SOCKET(server), "127.0.0.1", "p", boost::shared_ptr<SSLHANDLE>());

    const int frames = 20000;
    const std::string pad(1000, 'x');
    std::atomic<bool> writerDone{false};
    std::atomic<size_t> written{0};
    JoinedThread writer(
        [&] {
            for (int i = 0; i < frames; ++i) {
                const Bytes frame = frameOf(std::to_string(i) + pad);
                writeAll(ends.first, frame);
                written += frame.size();
            }
            writerDone = true;
        },
        releaseGate);
    {
        std::unique_lock<std::mutex> guard(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(guard, std::chrono::seconds(10), [&] { return entered; }));
    }
    // Well past what one connection may hand on, the rest stays unread,
    // and TCP holds the writer back.
    // Once the pool stops reading, input waits in the server's queue and
    // the writer's queue holds what TCP could not send. What the pool took
    // off the socket is what was written less what those queues hold (bytes
    // sent and not yet acknowledged are in the server's queue); it must
    // settle, over twenty looks in a row, well below what the writer offers.
    // How much the server's queue holds is the kernel's choice: a loaded
    // machine's receive window can stay below one segment.
    long long taken = -1;
    int steady = 0, unread = 0, unsent = 0;
    EXPECT_TRUE(waitUntil([&] {
        if (::ioctl(server, FIONREAD, &unread) != 0 || ::ioctl(ends.first, SIOCOUTQNSD, &unsent) != 0)
            return false;
        const long long now = (long long)written.load() - unread - unsent;
        steady = unread > 0 && unsent >= 16384 && now == taken ? steady + 1 : 0;
        taken = now;
        return steady >= 20 || writerDone;
    })) << "the pool kept reading a connection whose messages were not handled: written " << written.load()
        << ", unread " << unread << ", unsent " << unsent << ", taken " << taken;
    EXPECT_FALSE(writerDone.load());
    EXPECT_LT(taken, 2LL << 20);
    releaseGate();
    ASSERT_TRUE(pool.waitForCount(conn, "received", size_t(frames), 30000));
    std::vector<Event> got = pool.eventsOf(conn, "received");
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(got[size_t(i)].body, std::to_string(i) + pad) << i;
}

}  // namespace
