// The listener pool's table of TLS handshakes under way: which handshake gives
// its place up to a newcomer and when, and what clients meet while the table
// is full - bursts of real clients, and peers that stall and connect again.
#include "lpool_test_support.h"

#include "client_hello.h"

using namespace VyrSystem;
using namespace lpooltest;

namespace {

// The hello of this process's TLS client, as it goes on the wire.
const std::string& clientHello()
{
    static const std::string hello = clientHelloOf(NetEnvironment::clientContext);
    return hello;
}

// A TLS client on a connection made before: it sends its hello and then never
// answers the server, whose handshake so moves on once and stalls. (A client
// of its own could finish the handshake unasked, were the server's reply to
// come before it stopped reading.) The connection stays its maker's.
class HelloOnly {
public:
    bool send(int fd)
    {
        m_fd = fd;
        const std::string& hello = clientHello();
        return !hello.empty() && ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size());
    }
    // True when the server's answer comes within ms, the connection still
    // open.
    bool answered(int ms) const { return readableWithin(m_fd, ms) && !endedByPeer(m_fd); }

private:
    int m_fd = -1;
};

std::chrono::milliseconds graceOfIdleHandshakes()
{
    return std::chrono::milliseconds(LISTENER_SSL_IDLE_GRACE_MS);
}

}  // namespace

TEST(ListenerPool, AFullTableGivesUpTheHandshakeIdleLongestOncePastTheGrace)
{
    // Every place is taken; the next client takes the place of the handshake
    // that has gone longest without progress, once that has lasted the
    // grace. Bytes that complete no message are no progress; a hello taken
    // and answered is. The grace is what a host is told: a client behind a
    // table of stalled peers gets in within about half a second of their
    // coming, allowed a second here for a loaded machine.
    enum Oldest { SILENT, SENT_A_BYTE, MOVED_ON_LAST };
    struct Case {
        const char* name;
        Oldest oldest;
        size_t closed;  // the peer that makes room, by age
    };
    const Case cases[] = {
        {"all silent", SILENT, 0},
        {"the oldest sent the first byte of a hello", SENT_A_BYTE, 0},
        {"the oldest sent its hello once all the others were in", MOVED_ON_LAST, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsListener listener;
        RecordingListeners& pool = listener.pool;
        SilentPeers peers;
        const auto connectedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(peers.connect(listener.port, LISTENER_SSL_PENDING_MAX));
        if (c.oldest == SENT_A_BYTE) {
            ASSERT_EQ(::send(peers.fds[0], "\x16", 1, MSG_NOSIGNAL), 1);
        }
        ASSERT_TRUE(allTakenIn(listener.port));
        HelloOnly hello;
        if (c.oldest == MOVED_ON_LAST) {
            ASSERT_TRUE(hello.send(peers.fds[0]));
            ASSERT_TRUE(hello.answered(2000));
        }
        const auto clientAt = std::chrono::steady_clock::now();
        SOCKET client = SocketConnect("127.0.0.1", portText(listener.port).c_str());
        // Shorter than the table's own bound: only a place given up lets
        // this client in.
        boost::shared_ptr<SSLHANDLE> handle =
            NetEnvironment::helper->newSSLConnect(client, LISTENER_SSL_ACCEPT_MS - 1000);
        const auto servedAfter = std::chrono::steady_clock::now() - connectedAt;
        EXPECT_TRUE(handle) << "the client was kept out by a full table";
        EXPECT_GE(servedAfter, graceOfIdleHandshakes()) << "a place was given up within the grace";
        if (pool.waitAccepted(1)) {
            // Staged late, the stalled peers are past the grace when the
            // client comes and it gets in at once.
            const auto promised = std::max(connectedAt + std::chrono::seconds(1),
                                           clientAt + std::chrono::milliseconds(500));
            std::lock_guard<std::mutex> guard(pool.lock);
            EXPECT_LT(pool.accepted[0].at, promised) << "the grace kept the client out past a second";
        } else {
            ADD_FAILURE() << "the host was not given the client";
        }
        EXPECT_TRUE(closedByPeerWithin(peers.fds[c.closed], 1000));
        if (msSince(connectedAt) < LISTENER_SSL_ACCEPT_MS - 500) {
            std::lock_guard<std::mutex> guard(pool.lock);
            EXPECT_EQ(pool.failed, (std::vector<std::pair<UINT64, short>>{{listener.id, -1}}));
            // The others keep their places.
            for (size_t i = 0; i < peers.fds.size(); ++i) {
                if (i != c.closed) {
                    EXPECT_FALSE(endedByPeer(peers.fds[i])) << "peer " << i << " was closed too";
                }
            }
        }
        handle.reset();
        SocketClose(client);
    }
}

TEST(ListenerPool, AFullTableWithinTheGraceKeepsTheNextClientInTheBacklogUntilAPlaceFrees)
{
    // Every place is held by a handshake accepted within the grace: none
    // gives way yet. The newcomer waits in the listen backlog, with the
    // pool's thread asleep, and gets in as soon as a place is free - a peer
    // went away, or TLS is switched off - or the handshake idle longest
    // reaches the grace, long before the table's own time-out.
    enum Release { PEER_LEAVES, TLS_SWITCHED_OFF, GRACE_RUNS_OUT };
    struct Case {
        const char* name;
        Release release;
    };
    const Case cases[] = {
        {"the oldest peer goes away", PEER_LEAVES},
        {"TLS is switched off", TLS_SWITCHED_OFF},
        {"the grace runs out", GRACE_RUNS_OUT},
    };
    typedef std::chrono::steady_clock Clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsListener listener;
        RecordingListeners& pool = listener.pool;
        SilentPeers peers;
        const auto connectedAt = Clock::now();
        const auto graceEnds = connectedAt + graceOfIdleHandshakes();
        ASSERT_TRUE(connectSpeakingPeers(peers, listener.port, LISTENER_SSL_PENDING_MAX));
        ASSERT_TRUE(allTakenIn(listener.port));
        // A TLS newcomer; a plain one for a pool that stops asking for TLS.
        std::unique_ptr<TlsClientCrowd> tlsNewcomer;
        SilentPeers plainNewcomer;
        if (c.release == TLS_SWITCHED_OFF) {
            ASSERT_TRUE(plainNewcomer.connect(listener.port, 1));
        } else {
            CrowdShape shape;
            shape.patience = std::chrono::milliseconds(LISTENER_SSL_ACCEPT_MS);
            tlsNewcomer.reset(new TlsClientCrowd(listener.port, 1, shape));
        }

        // Watched while every handshake is surely within its grace. TLS is
        // switched off well within it, so that the newcomer's prompt accept
        // cannot be the grace's doing.
        const long reserveMs = c.release == TLS_SWITCHED_OFF ? 200 : 50;
        const long windowMs = std::min(200L, long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     graceEnds - Clock::now()).count()) - reserveMs);
        if (windowMs >= 50) {
            const auto cpuBefore = processCpuTime();
            const auto waitStart = Clock::now();
            pool.waitAccepted(1, int(windowMs));
            const double cpuShare = std::chrono::duration<double>(processCpuTime() - cpuBefore).count() /
                std::chrono::duration<double>(Clock::now() - waitStart).count();
            EXPECT_LT(cpuShare, 0.25) << "the pool's thread spun while the newcomer waited";
        }

        const auto releasedAt = Clock::now();
        switch (c.release) {
        case PEER_LEAVES:
            ASSERT_EQ(::shutdown(peers.fds[0], SHUT_WR), 0);
            break;
        case TLS_SWITCHED_OFF:
            pool.setSSL(false);
            break;
        case GRACE_RUNS_OUT:
            break;
        }
        ASSERT_TRUE(pool.waitAccepted(1, LISTENER_SSL_ACCEPT_MS)) << "the newcomer still waited once a place was free";
        if (tlsNewcomer) {
            tlsNewcomer->join();
            EXPECT_EQ(tlsNewcomer->served(), 1);
        }
        std::lock_guard<std::mutex> guard(pool.lock);
        ASSERT_EQ(pool.accepted.size(), 1u);
        const Accepted& newcomer = pool.accepted[0];
        EXPECT_EQ(newcomer.tls, c.release != TLS_SWITCHED_OFF);
        // Never past a full table before a place was free, and not kept
        // until the table ran out of time.
        const auto freedAt = c.release == GRACE_RUNS_OUT ? graceEnds : std::min(releasedAt, graceEnds);
        EXPECT_GE(newcomer.at, freedAt) << "the newcomer got past a full table";
        EXPECT_LT(newcomer.at, connectedAt + std::chrono::milliseconds(LISTENER_SSL_ACCEPT_MS - 500))
            << "the newcomer waited for the table's time-out";
        // A plain pool has no table: its newcomer is accepted at once.
        const auto atOnce = releasedAt + std::chrono::milliseconds(100);
        if (c.release == TLS_SWITCHED_OFF && atOnce <= graceEnds) {
            EXPECT_LT(newcomer.at, atOnce) << "the plain newcomer waited for the grace, not the switch";
        }
        if (c.release == GRACE_RUNS_OUT) {
            EXPECT_EQ(pool.failed, (std::vector<std::pair<UINT64, short>>{{listener.id, -1}}));
            EXPECT_TRUE(closedByPeerWithin(peers.fds[0], 1000)) << "not the oldest gave way";
        } else if (releasedAt < graceEnds) {
            // Freed before any handshake could give way: none did.
            const size_t left = c.release == PEER_LEAVES ? 1 : 0;
            EXPECT_EQ(pool.failed.size(), left);
            EXPECT_TRUE(noneClosed(std::vector<int>(peers.fds.begin() + 1, peers.fds.end())));
        }
    }
}

TEST(ListenerPool, NewcomersTakeThePlacesOfTheHandshakesIdleLongestFirstEachOnlyPastItsGrace)
{
    // Half the table is accepted first but moves on last: those peers send
    // their hellos once all the others, silent, are in. Newcomers take the
    // silent peers' places first, oldest first, then those of the peers that
    // moved on, in the order of their hellos; none before its grace has
    // passed since its last progress, and all long before the table's own
    // time-out.
    typedef std::chrono::steady_clock Clock;
    const size_t half = LISTENER_SSL_PENDING_MAX / 2;
    TlsListener listener;
    RecordingListeners& pool = listener.pool;
    SilentPeers movedOn;
    SilentPeers silent;
    const auto connectedAt = Clock::now();
    ASSERT_TRUE(movedOn.connect(listener.port, int(half)));
    ASSERT_TRUE(silent.connect(listener.port, int(half)));
    ASSERT_TRUE(allTakenIn(listener.port));
    std::vector<std::unique_ptr<HelloOnly>> hellos;
    std::vector<Clock::time_point> helloAt;
    for (int fd : movedOn.fds) {
        helloAt.push_back(Clock::now());
        hellos.emplace_back(new HelloOnly);
        ASSERT_TRUE(hellos.back()->send(fd));
        ASSERT_TRUE(hellos.back()->answered(2000));
    }
    SilentPeers newcomers;
    ASSERT_TRUE(newcomers.connect(listener.port, LISTENER_SSL_PENDING_MAX));

    // When each peer of the table was seen closed: the silent ones first.
    std::vector<int> table(silent.fds);
    table.insert(table.end(), movedOn.fds.begin(), movedOn.fds.end());
    std::vector<Clock::time_point> closedAt(table.size(), Clock::time_point::max());
    const auto giveUpAt = connectedAt + std::chrono::milliseconds(LISTENER_SSL_ACCEPT_MS - 300);
    size_t open = table.size();
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    while (open > 0 && Clock::now() < giveUpAt) {
        polled.clear();
        which.clear();
        for (size_t i = 0; i < table.size(); ++i) {
            if (closedAt[i] == Clock::time_point::max()) {
                polled.push_back(pollfd{table[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        if (::poll(polled.data(), polled.size(), 10) <= 0)
            continue;
        const auto now = Clock::now();
        for (size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents != 0 && endedByPeer(table[which[k]])) {
                closedAt[which[k]] = now;
                --open;
            }
        }
    }
    ASSERT_EQ(open, 0u) << "peers of the table kept their places until its time-out";
    for (size_t i = 0; i < half; ++i) {
        EXPECT_GE(closedAt[i], connectedAt + graceOfIdleHandshakes()) << "silent peer " << i;
        EXPECT_GE(closedAt[half + i], helloAt[i] + graceOfIdleHandshakes()) << "peer " << i << " that moved on";
        if (i > 0) {
            EXPECT_GE(closedAt[i], closedAt[i - 1]) << "silent peer " << i << " went before an older one";
            EXPECT_GE(closedAt[half + i], closedAt[half + i - 1]) << "peer " << i << " that moved on";
        }
    }
    EXPECT_LE(closedAt[half - 1], closedAt[half]) << "a peer that moved on went before a silent one";
    // Each is reported once its socket is closed.
    EXPECT_TRUE(pool.waitFailed(table.size()));
    if (msSince(connectedAt) < LISTENER_SSL_ACCEPT_MS) {
        std::lock_guard<std::mutex> guard(pool.lock);
        EXPECT_EQ(pool.failed.size(), table.size());
        EXPECT_TRUE(noneClosed(newcomers.fds)) << "a newcomer was closed";
    }
}

namespace {

// Holds the pool's thread in the host's first reports until the test lets
// each go; any later report passes.
class HeldReports {
public:
    explicit HeldReports(int count) : m_count(count) {}

    void hold()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        const int mine = ++m_arrived;
        m_changed.notify_all();
        if (mine <= m_count)
            m_changed.wait(guard, [&] { return m_released >= mine; });
    }
    bool waitHeld(int n)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_arrived >= n; });
    }
    void release(int n)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = std::max(m_released, n);
        m_changed.notify_all();
    }

private:
    const int m_count;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_arrived = 0;
    int m_released = 0;
};

// One pass of the pool's thread, staged against a full table of silent peers
// on the first of two listeners: a first newcomer there finds the oldest
// peer past its grace and takes its place, and the thread is held in the
// report of that until release(). A second newcomer comes on the second
// listener before the hold, for the rest of that same pass, or on the first
// listener just before release(), for the thread's next pass. What a peer of
// the table sends during the hold is there before the second newcomer is
// looked at either way, but within the same pass only a step made for the
// newcomer reads it.
class HeldPass {
public:
    HeldPass(HeldReports& held, UINT16 first, UINT16 second, bool inThisPass)
        : m_held(held), m_first(first), m_second(second), m_inThisPass(inThisPass)
    {
    }
    // Whatever happens, the thread is let go before the pool goes.
    ~HeldPass() { m_held.release(1 << 30); }
    HeldPass(const HeldPass&) = delete;
    HeldPass& operator=(const HeldPass&) = delete;

    // Fills the table, the first `early` peers at once and the rest lateBy
    // after them, and returns at the hold, every early peer past its grace.
    bool stage(size_t early = LISTENER_SSL_PENDING_MAX,
               std::chrono::milliseconds lateBy = std::chrono::milliseconds(0))
    {
        if (!table.connect(m_first, int(early)) || !allTakenIn(m_first))
            return false;
        earlyIn = std::chrono::steady_clock::now();
        if (early < LISTENER_SSL_PENDING_MAX) {
            std::this_thread::sleep_until(earlyIn + lateBy);
            lateFrom = std::chrono::steady_clock::now();
            if (!table.connect(m_first, int(LISTENER_SSL_PENDING_MAX - early)) || !allTakenIn(m_first))
                return false;
        }
        // Both newcomers of one pass are queued before the oldest peer's
        // grace wakes the thread.
        if (!newcomers.connect(m_first, 1) || (m_inThisPass && !newcomers.connect(m_second, 1)))
            return false;
        if (!m_held.waitHeld(1))
            return false;
        std::this_thread::sleep_until(earlyIn + graceOfIdleHandshakes() + std::chrono::milliseconds(50));
        return true;
    }
    bool release()
    {
        const bool queued = m_inThisPass || newcomers.connect(m_first, 1);
        m_held.release(1);
        return queued;
    }
    // The listener the second newcomer waits on.
    UINT16 secondNewcomersPort() const { return m_inThisPass ? m_second : m_first; }

    SilentPeers table;
    SilentPeers newcomers;
    // When the early peers were all in, and when the late ones began to
    // connect.
    std::chrono::steady_clock::time_point earlyIn{};
    std::chrono::steady_clock::time_point lateFrom{};

private:
    HeldReports& m_held;
    const UINT16 m_first;
    const UINT16 m_second;
    const bool m_inThisPass;
};

// A TLS pool with two listeners whose host reports as RecordingListeners do,
// the first report held until the test lets it go.
struct TwoListenersHeld {
    std::shared_ptr<HeldReports> held = std::make_shared<HeldReports>(1);
    RecordingListeners pool;
    UINT16 first = 0;
    UINT16 second = 0;

    TwoListenersHeld()
    {
        pool.setSSL(true);
        std::shared_ptr<HeldReports> reports = held;
        pool.onFail = [reports] { reports->hold(); };
        first = pool.listenerPort(pool.createListener("127.0.0.1", "0"));
        second = pool.listenerPort(pool.createListener("127.0.0.1", "0"));
    }
};

}  // namespace

TEST(ListenerPool, AFlightThatCameInIsTakenBeforeANewcomerLooksForAPlace)
{
    // The table is full of silent peers, all past the grace. While the pool
    // reports the oldest closed for a first newcomer, another peer speaks
    // and a second newcomer is queued, for the thread's next pass or for the
    // rest of this one. Whatever has come in is taken before the newcomer
    // looks for a place: a peer whose hello came has just moved on, and the
    // one after it gives way; a peer that is not speaking TLS is closed, and
    // the newcomer takes the place it frees - also when that peer's bytes are
    // first read by the step made for the newcomer. No one else is closed.
    enum Sends { HELLO, NOT_TLS };
    struct Case {
        const char* name;
        Sends sends;
        size_t speaker;  // by age in the table
        bool inThisPass;
        size_t givesWay;  // the peer closed for the second newcomer
    };
    const size_t newest = LISTENER_SSL_PENDING_MAX - 1;
    const Case cases[] = {
        {"a hello, the newcomer in the next pass", HELLO, 1, false, 2},
        {"a hello, the newcomer in the same pass", HELLO, 1, true, 2},
        {"the newest peer is not speaking TLS, the newcomer in the next pass", NOT_TLS, newest, false, newest},
        {"the peer stepped for the newcomer is not speaking TLS, in the same pass", NOT_TLS, 1, true, 1},
    };
    // The cases run side by side, each against a pool of its own, so that
    // their waits for the grace overlap.
    if (!raiseDescriptorLimit(rlim_t(sizeof cases / sizeof cases[0] * 2 * (LISTENER_SSL_PENDING_MAX + 8) + 1024)))
        GTEST_SKIP() << "the descriptor hard limit is below the test's need";
    auto run = [](const Case& c) {
        SCOPED_TRACE(c.name);
        TwoListenersHeld host;
        ASSERT_NE(host.first, 0u);
        ASSERT_NE(host.second, 0u);
        HeldPass pass(*host.held, host.first, host.second, c.inThisPass);
        ASSERT_TRUE(pass.stage());
        const std::vector<int>& table = pass.table.fds;
        HelloOnly hello;
        if (c.sends == HELLO) {
            ASSERT_TRUE(hello.send(table[c.speaker]));
        } else {
            ASSERT_EQ(::send(table[c.speaker], "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
        }
        ASSERT_TRUE(pass.release());

        EXPECT_TRUE(closedByPeerWithin(table[0], 1000));
        EXPECT_TRUE(closedByPeerWithin(table[c.givesWay], 2000)) << "peer " << c.givesWay << " kept its place";
        if (c.sends == HELLO) {
            EXPECT_TRUE(hello.answered(1000)) << "the peer whose hello had come in was closed for a newcomer";
        }
        EXPECT_TRUE(allTakenIn(pass.secondNewcomersPort())) << "the second newcomer was left in the backlog";
        EXPECT_TRUE(host.pool.waitFailed(2));
        if (msSince(pass.earlyIn) < LISTENER_SSL_ACCEPT_MS - 500) {
            std::lock_guard<std::mutex> guard(host.pool.lock);
            EXPECT_EQ(host.pool.failed.size(), 2u);
            for (size_t i = 1; i < table.size(); ++i) {
                if (i != c.givesWay && !(c.sends == HELLO && i == c.speaker)) {
                    EXPECT_FALSE(endedByPeer(table[i])) << "peer " << i << " was closed too";
                }
            }
            EXPECT_TRUE(noneClosed(pass.newcomers.fds)) << "a newcomer was closed";
        }
    };
    std::vector<std::thread> runs;
    for (const Case& c : cases)
        runs.emplace_back(run, std::cref(c));
    for (std::thread& t : runs)
        t.join();
}

TEST(ListenerPool, ANewcomerWhoseCandidateMovesOnWaitsForTheNextHandshakeToReachTheGrace)
{
    // Two peers of a full table are past the grace, the others accepted
    // later and still within theirs. A first newcomer takes the oldest one's
    // place; the other, stepped for a second newcomer in the same pass, has
    // just sent its hello and moves on. Then no handshake may give way: the
    // second newcomer waits in the backlog, the table holding no more than
    // its 256 handshakes, until the next peer reaches its grace and gives
    // way to it.
    TwoListenersHeld host;
    ASSERT_NE(host.second, 0u);
    HeldPass pass(*host.held, host.first, host.second, true);
    ASSERT_TRUE(pass.stage(2, std::chrono::milliseconds(300)));
    const std::vector<int>& table = pass.table.fds;
    const auto nextGraceEnds = pass.lateFrom + graceOfIdleHandshakes();
    HelloOnly hello;
    ASSERT_TRUE(hello.send(table[1]));
    ASSERT_TRUE(pass.release());

    EXPECT_TRUE(hello.answered(1000)) << "the peer that moved on was closed for the newcomer";
    const int listening = listeningDescriptorOf(host.second);
    ASSERT_GE(listening, 0);
    // Watched until just before the next peer's grace ends.
    const auto watched = nextGraceEnds - std::chrono::milliseconds(50) - std::chrono::steady_clock::now();
    if (watched > std::chrono::milliseconds(0)) {
        const bool taken = eventually([&] { return backlogLength(listening) == 0; },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(watched));
        EXPECT_FALSE(taken) << "the newcomer got in while every other place was held within its grace";
    }
    EXPECT_TRUE(closedByPeerWithin(table[2], 2000)) << "the next peer to reach the grace kept its place";
    EXPECT_GE(std::chrono::steady_clock::now(), nextGraceEnds) << "the next peer gave way within its grace";
    EXPECT_TRUE(allTakenIn(host.second)) << "the newcomer was left in the backlog";
    EXPECT_TRUE(host.pool.waitFailed(2));
    if (msSince(pass.earlyIn) < LISTENER_SSL_ACCEPT_MS - 500) {
        std::lock_guard<std::mutex> guard(host.pool.lock);
        EXPECT_EQ(host.pool.failed.size(), 2u);
        EXPECT_TRUE(noneClosed(std::vector<int>(table.begin() + 3, table.end()))) << "another peer was closed";
        EXPECT_TRUE(noneClosed(pass.newcomers.fds)) << "a newcomer was closed";
    }
}

namespace {

// A TLS host that holds its first report until the test lets it go, and
// deletes the pool from its second.
class DeletedOnItsSecondReport : public ListenerPool {
public:
    DeletedOnItsSecondReport(std::shared_ptr<HeldReports> held, std::shared_ptr<std::atomic<bool>> gone)
        : ListenerPool(NetEnvironment::helper), m_held(std::move(held)), m_gone(std::move(gone))
    {
        setSSL(true);
    }
    ~DeletedOnItsSecondReport() override
    {
        shutdown();
        *m_gone = true;
    }

protected:
    void onConnectionAccepted(UINT64, SOCKET s, boost::shared_ptr<SSLHANDLE> ssl) override
    {
        if (ssl)
            ssl->close();
        ::close(static_cast<int>(s));
    }
    void onConnectionAcceptFailed(UINT64, short) override
    {
        if (++m_reports == 1) {
            m_held->hold();
            return;
        }
        delete this;
    }

private:
    std::shared_ptr<HeldReports> m_held;
    std::shared_ptr<std::atomic<bool>> m_gone;
    int m_reports = 0;
};

}  // namespace

TEST(ListenerPool, AHostMayDeleteThePoolWhenAHandshakeSteppedForANewcomerFails)
{
    // The handshake next in line to give way to a newcomer is not speaking
    // TLS: the step made for the newcomer ends it, and the host deletes the
    // pool from that report, on the pool's own thread. Nothing of the pool
    // may be touched after that step (a sanitizer sees any use).
    auto held = std::make_shared<HeldReports>(1);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto* pool = new DeletedOnItsSecondReport(held, gone);
    const UINT16 first = pool->listenerPort(pool->createListener("127.0.0.1", "0"));
    const UINT16 second = pool->listenerPort(pool->createListener("127.0.0.1", "0"));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    HeldPass pass(*held, first, second, true);
    ASSERT_TRUE(pass.stage());
    const std::vector<int>& table = pass.table.fds;
    ASSERT_EQ(::send(table[1], "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    ASSERT_TRUE(pass.release());

    ASSERT_TRUE(eventually([&] { return gone->load(); })) << "the host's report of the failed step never came";
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_TRUE(closedByPeerWithin(table[i], 2000)) << "peer " << i << "'s socket outlived its pool";
    EXPECT_EQ(connectTo(first), -1) << "a listening socket outlived its pool";
    EXPECT_EQ(connectTo(second), -1) << "a listening socket outlived its pool";
}

TEST(ListenerPool, BurstsOfTlsClientsFarPastTheTableAreServedWhole)
{
    // Thousands of real clients connect at once, far more than the
    // handshakes the pool keeps under way; they are far enough away that
    // the table fills with handshakes waiting for their answers. Those past
    // the table wait in the listen backlog and every one is served, burst
    // after burst on the same pool. A client waits as long as those ahead of
    // it may take; its connect is complete once it is in the backlog. Only a
    // client that answered past the grace may lose its place: on a loaded
    // machine the crowd's own threads make some of them that late, and the
    // pool rightly gives their places to others. Served means handed to the
    // host, which ends the session with a close notice.
    const int bursts[] = {2000, 3000};
    const int largest = 3000;
    // An answer that left sooner than this after what it answers came in
    // was surely there before the pool could count its handshake idle past
    // the grace.
    const auto prompt = graceOfIdleHandshakes() - std::chrono::milliseconds(100);
    CrowdShape shape;
    shape.patience = std::chrono::seconds(60);
    // Under a sanitizer the crowd's own threads answer hundreds of
    // milliseconds late on top of the delay: nearer clients keep most of
    // them prompt, so the test stays about the pool.
    shape.flightDelay = std::chrono::milliseconds(underSanitizer() ? 100 : 250);
    shape.awaitHandover = true;
    if (!raiseDescriptorLimit(rlim_t(largest + 1024)))
        GTEST_SKIP() << "the descriptor hard limit is below the test's need";
    // Past a full backlog a connect waits for its own retries, seconds each.
    if (listenBacklogLimit() < largest)
        GTEST_SKIP() << "this system's listen backlog holds fewer than " << largest << " connections";
    CountingListeners pool;
    const UINT16 port = pool.listenerPort(pool.createListener("127.0.0.1", "0"));
    ASSERT_NE(port, 0u);
    long served = 0;
    long refused = 0;
    for (int count : bursts) {
        SCOPED_TRACE(count);
        const auto start = std::chrono::steady_clock::now();
        TlsClientCrowd crowd(port, count, shape);
        crowd.join();
        served += crowd.served();
        refused += crowd.refused();
        EXPECT_EQ(crowd.refusedAnsweringWithin(prompt), 0)
            << "clients whose every answer left within " << prompt.count() << " ms were refused";
        EXPECT_EQ(crowd.served() + crowd.refused(), count) << "clients were left waiting past their patience";
        EXPECT_TRUE(eventually([&] { return pool.served.load() == served && pool.refused.load() == refused; }))
            << pool.served.load() << " of " << served << " handed over, " << pool.refused.load() << " of "
            << refused << " refused";
        std::printf("%d TLS clients at once: %d served, %d refused (%d of those answering within %ld ms), in %ld "
                    "ms (the slowest %ld ms, the latest answer %ld ms after what it answered)\n",
                    count, crowd.served(), crowd.refused(), crowd.refusedAnsweringWithin(prompt),
                    long(prompt.count()), msSince(start), crowd.slowestMs(), long(crowd.slowestAnswer().count()));
    }
}

TEST(ListenerPool, BurstsOfClientsWhoseEveryFlightComesLateAreServedWhole)
{
    // Clients connect at one signal, far more than the table holds, and each
    // of their flights, the hello included, leaves 20 ms after the step
    // before it, as over a link with that much delay; the crowd's own
    // threads make some later still. A client accepted before its hello
    // came, or between its flights, is making its way: none is closed for a
    // newcomer, and every one is served within its bound.
    struct Case {
        int clients;
        int boundMs;
        int runs;
    };
    // Under a sanitizer one run of 600 stands for three: each costs the
    // three builds' serial time again.
    const int runsOf600 = underSanitizer() ? 1 : 3;
    const Case cases[] = {{600, 5000, runsOf600}, {2000, 30000, 1}};
    const int largest = 2000;
    if (!raiseDescriptorLimit(rlim_t(largest + 1024)))
        GTEST_SKIP() << "the descriptor hard limit is below the test's need";
    if (listenBacklogLimit() < largest)
        GTEST_SKIP() << "this system's listen backlog holds fewer than " << largest << " connections";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clients);
        CountingListeners pool;
        const UINT16 port = pool.listenerPort(pool.createListener("127.0.0.1", "0"));
        ASSERT_NE(port, 0u);
        CrowdShape shape;
        shape.patience = std::chrono::milliseconds(c.boundMs);
        shape.flightDelay = std::chrono::milliseconds(20);
        shape.helloLate = true;
        long total = 0;
        for (int run = 0; run < c.runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            TlsClientCrowd crowd(port, c.clients, shape);
            crowd.join();
            total += c.clients;
            EXPECT_EQ(crowd.served(), c.clients) << crowd.refused() << " refused";
            EXPECT_TRUE(pool.waitServed(total, int(WAIT_PATIENCE.count())))
                << pool.served.load() << " of " << total << " handed over";
            EXPECT_EQ(pool.refused.load(), 0) << "clients on their way were closed by the pool";
            std::printf("%d TLS clients at one signal, every flight 20 ms late: %d of them served in %ld ms "
                        "(the slowest %ld ms, bound %d ms), %ld refused by the pool\n",
                        c.clients, crowd.served(), msSince(start), crowd.slowestMs(), c.boundMs,
                        pool.refused.load());
        }
    }
}

namespace {

// How a stalling peer holds a handshake's place without finishing it.
enum class Stall {
    SILENT,         // sends nothing
    FIRST_BYTE,     // the first byte of a hello
    RECORD_HEADER,  // the hello's record header, then nothing
    HELLO_DRIPPED,  // a real hello, a byte every 200 ms
};

// Peers that stall, each connected again, stalling again, as soon as the
// pool closes it: a crowd of idle or slow clients that retry.
class RemadePeers {
public:
    RemadePeers(UINT16 port, int count, Stall stall) : m_port(port), m_stall(stall), m_peers(size_t(count))
    {
        for (Peer& p : m_peers)
            _open(p);
        m_thread = std::thread([this] { _remake(); });
    }
    ~RemadePeers()
    {
        m_stop = true;
        m_thread.join();
        for (Peer& p : m_peers)
            if (p.fd >= 0)
                ::close(p.fd);
    }
    RemadePeers(const RemadePeers&) = delete;
    RemadePeers& operator=(const RemadePeers&) = delete;

    // Before the thread starts: how many connected.
    size_t connected() const
    {
        return size_t(std::count_if(m_peers.begin(), m_peers.end(), [](const Peer& p) { return p.fd >= 0; }));
    }
    long remade() const { return m_remade.load(); }

private:
    typedef std::chrono::steady_clock Clock;
    struct Peer {
        int fd = -1;
        size_t sent = 0;
        Clock::time_point nextByteAt{};
    };
    static constexpr std::chrono::milliseconds DRIP{200};

    void _open(Peer& p)
    {
        p.fd = connectTo(m_port);
        p.sent = 0;
        p.nextByteAt = Clock::now() + DRIP;
        if (p.fd < 0)
            return;
        switch (m_stall) {
        case Stall::SILENT:
            break;
        case Stall::FIRST_BYTE:
        case Stall::HELLO_DRIPPED:
            _send(p, 1);
            break;
        case Stall::RECORD_HEADER:
            _send(p, 5);
            break;
        }
    }

    void _send(Peer& p, size_t count)
    {
        const std::string& hello = clientHello();
        count = std::min(count, hello.size() - p.sent);
        if (count > 0 && ::send(p.fd, hello.data() + p.sent, count, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(count))
            p.sent += count;
    }

    void _remake()
    {
        std::vector<pollfd> polled(m_peers.size());
        while (!m_stop) {
            for (size_t i = 0; i < m_peers.size(); ++i)
                polled[i] = pollfd{m_peers[i].fd, POLLIN, 0};
            const int ready = ::poll(polled.data(), polled.size(), 20);
            const Clock::time_point now = Clock::now();
            for (size_t i = 0; i < m_peers.size(); ++i) {
                Peer& p = m_peers[i];
                if (p.fd < 0) {
                    _open(p);
                    continue;
                }
                if (ready > 0 && polled[i].revents != 0 && endedByPeer(p.fd)) {
                    ::close(p.fd);
                    _open(p);
                    ++m_remade;
                    continue;
                }
                if (m_stall == Stall::HELLO_DRIPPED && p.nextByteAt <= now) {
                    _send(p, 1);
                    p.nextByteAt = now + DRIP;
                }
            }
        }
    }

    UINT16 m_port;
    Stall m_stall;
    std::vector<Peer> m_peers;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_remade{0};
    std::thread m_thread;
};

// A TLS host that sends each client's first message back and then closes the
// connection, on a thread of its own, as a server would.
class EchoingListeners : public ListenerPool {
public:
    EchoingListeners() : ListenerPool(NetEnvironment::helper)
    {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_thread = std::thread([this] { _serve(); });
        setSSL(true);
    }
    ~EchoingListeners() override
    {
        shutdown();
        m_stop = true;
        _wakeUp();
        m_thread.join();
        for (Connection& c : m_incoming)
            _close(c);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    UINT16 listen() { return listenerPort(createListener("127.0.0.1", "0")); }

    std::atomic<long> echoed{0};
    std::atomic<long> refused{0};

protected:
    void onConnectionAccepted(UINT64, SOCKET s, boost::shared_ptr<SSLHANDLE> ssl) override
    {
        ::fcntl(int(s), F_SETFL, ::fcntl(int(s), F_GETFL) | O_NONBLOCK);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_incoming.push_back(Connection{int(s), std::move(ssl)});
        }
        _wakeUp();
    }
    void onConnectionAcceptFailed(UINT64, short) override { ++refused; }

private:
    struct Connection {
        int fd;
        boost::shared_ptr<SSLHANDLE> ssl;
    };

    void _wakeUp()
    {
        const char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
    }

    static void _close(Connection& c)
    {
        if (c.ssl)
            c.ssl->close();
        c.ssl.reset();
        ::close(c.fd);
    }

    void _serve()
    {
        std::vector<Connection> open;
        std::vector<pollfd> polled;
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                for (Connection& c : m_incoming)
                    open.push_back(std::move(c));
                m_incoming.clear();
            }
            polled.assign(1, pollfd{m_wake[0], POLLIN, 0});
            for (Connection& c : open)
                polled.push_back(pollfd{c.fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), -1) <= 0)
                continue;
            char drained[64];
            while (::read(m_wake[0], drained, sizeof drained) > 0) {
            }
            for (size_t i = open.size(); i-- > 0;) {
                if (polled[i + 1].revents == 0)
                    continue;
                ssl_st* ssl = open[i].ssl->getSSL();
                char message[64];
                ERR_clear_error();
                const int got = SSL_read(ssl, message, sizeof message);
                if (got <= 0 && SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ)
                    continue;
                if (got > 0 && SSL_write(ssl, message, got) == got)
                    ++echoed;
                ERR_clear_error();
                _close(open[i]);
                open.erase(open.begin() + long(i));
            }
        }
        for (Connection& c : open)
            _close(c);
    }

    int m_wake[2];
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<Connection> m_incoming;
    std::thread m_thread;
};

}  // namespace

TEST(ListenerPool, StallingPeersMadeAgainWhenClosedKeepNoPromptTlsClientOut)
{
    // Hundreds of peers hold handshakes without finishing them - silent,
    // part-way through a record, or dripping a real hello a byte at a time -
    // and each connects again as soon as the pool closes it. Prompt TLS
    // clients, ten at a time, must each get through connect, handshake and
    // one echo within their bound: a stalling peer gives its place up after
    // the grace, so a client waits behind the peers queued before it, not
    // behind their whole handshake time-out. A client whose flights leave
    // late is accepted before its hello comes and must keep its place.
    struct Case {
        const char* name;
        Stall stall;
        int peers;
        int boundMs;
        int flightDelayMs;
    };
    const Case cases[] = {
        {"1,000 record headers", Stall::RECORD_HEADER, 1000, 5000, 0},
        {"600 record headers", Stall::RECORD_HEADER, 600, 5000, 0},
        {"300 record headers", Stall::RECORD_HEADER, 300, 3000, 0},
        {"256 record headers", Stall::RECORD_HEADER, 256, 3000, 0},
        {"600 first bytes", Stall::FIRST_BYTE, 600, 5000, 0},
        {"600 hellos dripped", Stall::HELLO_DRIPPED, 600, 5000, 0},
        {"1,000 hellos dripped", Stall::HELLO_DRIPPED, 1000, 5000, 0},
        {"600 silent", Stall::SILENT, 600, 4000, 0},
        {"600 silent, the clients' flights 50 ms late", Stall::SILENT, 600, 4000, 50},
    };
    const int atOnce = 10;
    // The cases run side by side, each against a pool of its own: a client's
    // wait is set by its own pool's table and grace, and together the cases
    // take the time of the slowest rather than of all.
    int peersInAll = 0;
    for (const Case& c : cases)
        peersInAll += c.peers + 2 * atOnce;
    if (!raiseDescriptorLimit(rlim_t(2 * peersInAll + 1024)))
        GTEST_SKIP() << "the descriptor hard limit is below the test's need";
    if (listenBacklogLimit() < 1000 + atOnce)
        GTEST_SKIP() << "this system's listen backlog is too short for the stalling peers";
    ASSERT_FALSE(clientHello().empty());
    struct Trial {
        EchoingListeners pool;
        UINT16 port = 0;
        std::unique_ptr<RemadePeers> peers;
        std::unique_ptr<TlsClientCrowd> clients;
    };
    std::vector<std::unique_ptr<Trial>> trials;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trials.emplace_back(new Trial);
        Trial& trial = *trials.back();
        trial.port = trial.pool.listen();
        ASSERT_NE(trial.port, 0u);
        trial.peers.reset(new RemadePeers(trial.port, c.peers, c.stall));
        ASSERT_EQ(trial.peers->connected(), size_t(c.peers));
    }
    // Queued behind every stalling peer past the table, with those the pool
    // closes meanwhile queued again behind them.
    for (size_t i = 0; i < trials.size(); ++i) {
        CrowdShape shape;
        shape.patience = std::chrono::milliseconds(cases[i].boundMs);
        shape.flightDelay = std::chrono::milliseconds(cases[i].flightDelayMs);
        shape.helloLate = true;
        shape.echo = true;
        shape.threads = 1;
        trials[i]->clients.reset(new TlsClientCrowd(trials[i]->port, atOnce, shape));
    }
    for (size_t i = 0; i < trials.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TlsClientCrowd& clients = *trials[i]->clients;
        clients.join();
        EXPECT_EQ(clients.served(), atOnce) << "prompt TLS clients kept out";
        std::printf("%s, made again %ld times: %d of %d prompt TLS clients served, the slowest in %ld ms "
                    "(bound %d ms)\n",
                    c.name, trials[i]->peers->remade(), clients.served(), atOnce, clients.slowestMs(), c.boundMs);
    }
}

