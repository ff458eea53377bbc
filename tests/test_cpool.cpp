#include "cpool_test_support.h"

using namespace VyrSystem;
using namespace cpooltest;

namespace {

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

// However a connection goes while output waits for a peer that reads none,
// that output is freed within a moment, though nothing else happens on its
// set; and where the pool raises a closed event, the event is handed on
// before the free, so the host hears of the close while the free is still
// under way.
TEST_F(PoolTest, OutputQueuedToAConnectionThatGoesIsFreedSoonAfterItsClosedEventIsHandedOn)
{
    struct Case {
        const char* name;
        std::function<void(RecordingPool&, const RawConnection&)> end;
        bool raisesClosed;
    };
    const std::vector<Case> cases = {
        {"the host cleans it up", [](RecordingPool& pool, const RawConnection& c) {
             EXPECT_TRUE(pool.connectionCleanup(c.conn));
         }, false},
        {"the host closes it", [](RecordingPool& pool, const RawConnection& c) {
             EXPECT_TRUE(pool.connectionClose(c.conn));
         }, true},
        {"the peer resets it", [this](RecordingPool&, const RawConnection& c) { resetPeer(c.peer); }, true},
        {"the peer closes in order", [](RecordingPool&, const RawConnection& c) { ::shutdown(c.peer, SHUT_WR); },
         true},
    };
    const int messages = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> freed{0};
        std::atomic<bool> freedBeforeTheClose{false};
        RecordingPool pool;
        const RawConnection conn = addNarrow(pool);
        // The free waits, a while at most, for the host to hear of the close.
        auto onFree = [&] {
            if (c.raisesClosed && !freedBeforeTheClose && !pool.waitForCount(conn.conn, "closed", 1))
                freedBeforeTheClose = true;
            ++freed;
        };
        for (int i = 0; i < messages; ++i) {
            boost::shared_ptr<Mem> raw = memOf(patternBytes(1 << 20, UINT32(i)));
            boost::shared_ptr<Mem> body(raw.get(), [raw, onFree](Mem*) { onFree(); });
            ASSERT_EQ(pool.messageQueue(conn.conn, 1, body), 1u);
        }
        // The set's thread waits for the peer with nothing else to wake it:
        // on its signal and the one connection's input and output, with no
        // time limit.
        ASSERT_TRUE(waitUntil([] { return someThreadPollsWithoutTimeLimit(3); }));
        ASSERT_EQ(freed.load(), 0);
        c.end(pool, conn);
        EXPECT_TRUE(waitUntil([&] { return freed.load() == messages; }, 3000))
            << freed.load() << " of " << messages << " freed";
        EXPECT_FALSE(freedBeforeTheClose.load()) << "output was freed before the closed event was handed on";
        if (c.raisesClosed) {
            EXPECT_TRUE(pool.waitForCount(conn.conn, "closed", 1));
        }
        EXPECT_EQ(pool.connectionCount(), 0u);
        // Whatever the outcome, nothing may free into this case's state once
        // it is gone.
        pool.shutdown();
        ASSERT_EQ(freed.load(), messages);
    }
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

// Small frames go out at once instead of waiting for the peer's
// acknowledgement of the last.
TEST_F(PoolTest, AnAddedTcpSocketSendsWithoutDelay)
{
    RecordingPool pool;
    auto ends = m_net.pair();
    m_peers.push_back(ends.first);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(0, ::getsockopt(ends.second, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length));
    ASSERT_EQ(0, noDelay);
    pool.addSocket(SOCKET(ends.second), "h", "p", boost::shared_ptr<SSLHANDLE>());
    ASSERT_EQ(0, ::getsockopt(ends.second, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length));
    EXPECT_EQ(1, noDelay);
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
    // The pool's threads are those started from here on: a thread of the
    // process that ends meanwhile is none of its concern.
    const std::set<std::string> threadsBefore = entriesOf("/proc/self/task");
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
    EXPECT_TRUE(waitUntil([&] { return threadsStartedSince(threadsBefore) == 0; }))
        << threadsStartedSince(threadsBefore) << " threads the pool started still run";
    if (!underSanitizer()) {
        malloc_trim(0);
        const size_t heapAfter = mallinfo2().uordblks;
        EXPECT_LT(heapAfter, heapBefore + 256 * 1024) << heapBefore << " -> " << heapAfter;
    }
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
