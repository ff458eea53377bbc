#include "cpool_test_support.h"

using namespace VyrSystem;
using namespace cpooltest;

namespace {

const UINT32 READ_AHEAD = FrameInputBuffer::CAPACITY;
// Requests are this long; anything longer is an upload.
const size_t REQUEST_SIZE = 100;

UINT64 inUseSince(UINT64 base)
{
    return ConnectionPool::receiveMemoryInUse() - base;
}

// No room in the receive budget for another read.
bool budgetFull()
{
    return ConnectionPool::receiveMemoryInUse() + READ_AHEAD > ConnectionPool::receiveMemoryBudget();
}

// The test's end of one pooled connection, plain or TLS, without blocking:
// every wait here has a bound, so a pool that does not read cannot hang a
// test.
class PeerEnd {
public:
    // A new connection of pool; null when it could not be made.
    static std::unique_ptr<PeerEnd> open(ConnectionPool& pool, Loopback& net, bool tls, int sendBuffer = 0)
    {
        std::unique_ptr<PeerEnd> peer(new PeerEnd());
        int poolEnd = -1;
        boost::shared_ptr<SSLHANDLE> server;
        if (tls) {
            peer->m_tls.reset(new TlsSocketPair());
            if (!peer->m_tls->open(net, TlsFixture::helper()))
                return nullptr;
            peer->m_fd = peer->m_tls->peerEnd;
            poolEnd = peer->m_tls->poolEnd;
            server = peer->m_tls->server;
            // A write that could not go out is offered again with the
            // same length, wherever its bytes are.
            SSL_set_mode(peer->_ssl(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        } else {
            const std::pair<int, int> ends = net.pair();
            if (ends.first < 0 || ends.second < 0)
                return nullptr;
            peer->m_fd = ends.first;
            poolEnd = ends.second;
        }
        if (sendBuffer > 0)
            ::setsockopt(peer->m_fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        ::fcntl(peer->m_fd, F_SETFL, ::fcntl(peer->m_fd, F_GETFL) | O_NONBLOCK);
        peer->conn = pool.addSocket(SOCKET(poolEnd), "127.0.0.1", "peer", server);
        return peer;
    }

    ~PeerEnd()
    {
        if (!m_tls && m_fd >= 0)
            ::close(m_fd);
    }
    PeerEnd(const PeerEnd&) = delete;
    PeerEnd& operator=(const PeerEnd&) = delete;

    // The bytes of data the connection takes now; 0 when it takes none.
    size_t offer(const BYTE* data, size_t n)
    {
        if (n == 0)
            return 0;
        if (!m_tls) {
            const ssize_t sent = ::send(m_fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            return sent > 0 ? size_t(sent) : 0;
        }
        const int length = m_retryLength != 0 ? m_retryLength : int(std::min<size_t>(n, 16384));
        const int sent = SSL_write(_ssl(), data, length);
        if (sent > 0) {
            m_retryLength = 0;
            return size_t(sent);
        }
        m_retryLength = length;
        return 0;
    }

    // All of bytes, within ms.
    bool write(const Bytes& bytes, int ms = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t n = offer(bytes.data() + at, bytes.size() - at);
            at += n;
            if (n > 0)
                continue;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd p = {m_fd, POLLOUT | POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        return true;
    }

    // Exactly n bytes within ms; fewer when time runs out.
    Bytes read(size_t n, int ms)
    {
        return m_tls ? readTlsExact(_ssl(), m_fd, n, ms) : readExact(m_fd, n, ms);
    }

    UINT64 conn = 0;

private:
    PeerEnd() = default;
    SSL* _ssl() const { return m_tls->client->getSSL(); }

    std::unique_ptr<TlsSocketPair> m_tls;
    int m_fd = -1;
    int m_retryLength = 0;
};

std::vector<std::unique_ptr<PeerEnd>> openPeers(ConnectionPool& pool, Loopback& net, bool tls, int count,
                                                 int sendBuffer = 0)
{
    std::vector<std::unique_ptr<PeerEnd>> peers;
    for (int i = 0; i < count; ++i) {
        peers.push_back(PeerEnd::open(pool, net, tls, sendBuffer));
        if (!peers.back())
            break;
    }
    return peers;
}

bool allOpen(const std::vector<std::unique_ptr<PeerEnd>>& peers, int count)
{
    return peers.size() == size_t(count) && peers.back() != nullptr;
}

// Sends frames on a thread of its own, each from where its peer left off:
// a first burst at once and then a steady rate, holding each frame's last
// byte back until finish(), after which the rest goes as fast as the pool
// takes it. The thread ends when everything went out, or at the latest when
// the sender is destroyed.
class BackgroundSender {
public:
    struct Stream {
        PeerEnd* peer;
        const Bytes* frame;
        size_t from;
    };

    BackgroundSender(std::vector<Stream> streams, size_t burst, size_t bytesPerSecond)
        : m_streams(std::move(streams)), m_burst(burst), m_rate(bytesPerSecond), m_thread([this] { _run(); })
    {
    }
    ~BackgroundSender()
    {
        m_stop = true;
        m_thread.join();
    }
    BackgroundSender(const BackgroundSender&) = delete;
    BackgroundSender& operator=(const BackgroundSender&) = delete;

    void finish() { m_finish = true; }
    bool waitSent(int ms)
    {
        return waitUntil([this] { return m_sent.load(); }, ms);
    }

private:
    void _run()
    {
        const auto started = std::chrono::steady_clock::now();
        std::vector<size_t> at;
        for (const Stream& s : m_streams)
            at.push_back(s.from);
        while (!m_stop) {
            const bool finishing = m_finish;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const size_t paced = m_burst == SIZE_MAX ? SIZE_MAX : m_burst + size_t(double(m_rate) * seconds);
            bool all = true;
            for (size_t i = 0; i < m_streams.size(); ++i) {
                const Bytes& frame = *m_streams[i].frame;
                const size_t end = finishing ? frame.size()
                                             : std::min(frame.size() - 1, std::max(paced, m_streams[i].from));
                while (at[i] < end) {
                    const size_t n = m_streams[i].peer->offer(frame.data() + at[i], end - at[i]);
                    if (n == 0)
                        break;
                    at[i] += n;
                }
                all = all && at[i] == frame.size();
            }
            if (all) {
                m_sent = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<Stream> m_streams;
    size_t m_burst;
    size_t m_rate;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finish{false};
    std::atomic<bool> m_sent{false};
    std::thread m_thread;
};

// Answers each request at once and counts the uploads, keeping nothing.
class UploadServer : public QuietPool {
public:
    ~UploadServer() override { shutdown(); }
    void onMessageReceived(UINT64 conn, UINT64, UINT8 type, boost::shared_ptr<Mem> body) override
    {
        if (body->size() <= REQUEST_SIZE)
            messageQueue(conn, type, body);
        else
            ++uploads;
    }
    std::atomic<long> uploads{0};
};

// Requests on a connection of their own while the budget has no room: each
// is answered within a second, before any upload completes and while the
// budget is still full. A few of them, apart, so one that slipped through
// while the budget filled proves nothing.
void expectRequestsAnsweredWhileFull(PeerEnd& client, UploadServer& pool)
{
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Bytes request = frameOf(std::string(REQUEST_SIZE, char('a' + i)));
        ASSERT_TRUE(client.write(request));
        const auto sent = std::chrono::steady_clock::now();
        const Bytes answer = client.read(request.size(), 1000);
        EXPECT_TRUE(answer == request) << "no answer within a second; "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - sent)
                                              .count()
                                       << " ms";
        EXPECT_EQ(pool.uploads.load(), 0);
        EXPECT_TRUE(budgetFull());
    }
}

struct UploadCase {
    const char* name;
    int uploaders;
    UINT32 size;
    size_t burst;           // sent at once; together more than the budget
    size_t bytesPerSecond;  // then, until the test lets the uploads end
    UINT64 budget;          // 0: the default
    bool tls;
};

void PrintTo(const UploadCase& c, std::ostream* os)
{
    *os << c.name;
}

class RequestsBesideUploads : public PoolTest, public ::testing::WithParamInterface<UploadCase> {};

// Honest uploads that fill the receive budget and go on slowly do not hold
// up small requests on other connections: a connection with no body partly
// received is read while the budget is full. Memory stays within the budget,
// one read-ahead per connection, and the oldest body, which is always read.
// Every upload arrives once it is sent in full.
TEST_P(RequestsBesideUploads, AreAnsweredWithinASecondWhileTheBudgetIsFull)
{
    const UploadCase& c = GetParam();
    ASSERT_TRUE(raiseDescriptorLimit(rlim_t(2 * c.uploaders + 600)));
    ScopedSetting room = receiveBudget(c.budget != 0 ? c.budget : ConnectionPool::DefaultReceiveMemoryBudget);
    const UINT64 budget = ConnectionPool::receiveMemoryBudget();
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    const Bytes frame = FrameEncode(1, patternBytes(c.size, 3).data(), c.size);
    UploadServer pool;
    std::vector<std::unique_ptr<PeerEnd>> uploaders = openPeers(pool, m_net, c.tls, c.uploaders);
    ASSERT_TRUE(allOpen(uploaders, c.uploaders));
    std::unique_ptr<PeerEnd> client = PeerEnd::open(pool, m_net, c.tls);
    ASSERT_TRUE(client);
    PeakWatch peak([base] { return inUseSince(base); });
    {
        std::vector<BackgroundSender::Stream> streams;
        for (const std::unique_ptr<PeerEnd>& u : uploaders)
            streams.push_back(BackgroundSender::Stream{u.get(), &frame, 0});
        BackgroundSender uploads(streams, c.burst, c.bytesPerSecond);
        ASSERT_TRUE(waitUntil(budgetFull, 60000)) << inUseSince(base);
        expectRequestsAnsweredWhileFull(*client, pool);
        uploads.finish();
        EXPECT_TRUE(uploads.waitSent(120000));
        EXPECT_TRUE(waitUntil([&] { return pool.uploads.load() == c.uploaders; }, 120000)) << pool.uploads.load();
    }
    const UINT64 slack = 4u << 20;
    EXPECT_LE(peak.stop(), budget + UINT64(c.uploaders + 1) * READ_AHEAD + c.size + slack);
    EXPECT_EQ(pool.closed.load(), 0);
    EXPECT_TRUE(waitUntil([&] { return inUseSince(base) == 0; })) << inUseSince(base);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, RequestsBesideUploads,
    ::testing::Values(UploadCase{"Twenty1MiBAt50KBpsInto4MiB", 20, 1u << 20, 256u << 10, 50000, 4u << 20, false},
                      UploadCase{"Twenty1MiBAt50KBpsInto4MiBTls", 20, 1u << 20, 256u << 10, 50000, 4u << 20, true},
                      UploadCase{"TwoHundred1MiBAt100KBpsIntoTheDefault", 200, 1u << 20, 700u << 10, 100000, 0,
                                 false},
                      UploadCase{"TwoHundred1MiBAt100KBpsIntoTheDefaultTls", 200, 1u << 20, 700u << 10, 100000, 0,
                                 true}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

struct ShortCase {
    const char* name;
    int peers;
    UINT64 budget;  // 0: the default
    bool tls;
};

void PrintTo(const ShortCase& c, std::ostream* os)
{
    *os << c.name;
}

class RequestsBesideShortPeers : public PoolTest, public ::testing::WithParamInterface<ShortCase> {};

// Peers that each stop one byte short of a body one read-ahead brings, more
// than the budget holds, do not keep other connections from being read
// until the stall time closes them: each is read once, holds what it sent,
// and waits; requests are answered meanwhile. Once the peers send the rest,
// every body arrives.
TEST_P(RequestsBesideShortPeers, AreAnsweredWithinASecondWhileTheBudgetIsFull)
{
    const ShortCase& c = GetParam();
    if (!raiseDescriptorLimit(rlim_t(2 * c.peers + 600)))
        GTEST_SKIP() << "descriptor limit below the test's need";
    ScopedSetting room = receiveBudget(c.budget != 0 ? c.budget : ConnectionPool::DefaultReceiveMemoryBudget);
    const UINT64 budget = ConnectionPool::receiveMemoryBudget();
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    const Bytes frame = FrameEncode(1, patternBytes(READ_AHEAD, 9).data(), READ_AHEAD);
    const size_t sent = frame.size() - 1 - FRAME_TRAILER_SIZE;
    UploadServer pool;
    // The whole of what each peer sends fits its socket's buffer.
    std::vector<std::unique_ptr<PeerEnd>> peers = openPeers(pool, m_net, c.tls, c.peers, 4 * int(READ_AHEAD));
    ASSERT_TRUE(allOpen(peers, c.peers));
    std::unique_ptr<PeerEnd> client = PeerEnd::open(pool, m_net, c.tls);
    ASSERT_TRUE(client);
    PeakWatch peak([base] { return inUseSince(base); });
    for (const std::unique_ptr<PeerEnd>& p : peers)
        ASSERT_TRUE(p->write(prefix(frame, sent)));
    ASSERT_TRUE(waitUntil(budgetFull, 60000)) << inUseSince(base);
    expectRequestsAnsweredWhileFull(*client, pool);
    EXPECT_EQ(pool.closed.load(), 0);

    std::vector<BackgroundSender::Stream> streams;
    for (const std::unique_ptr<PeerEnd>& p : peers)
        streams.push_back(BackgroundSender::Stream{p.get(), &frame, sent});
    BackgroundSender rest(streams, SIZE_MAX, 0);
    rest.finish();
    EXPECT_TRUE(waitUntil([&] { return pool.uploads.load() == c.peers; }, 120000)) << pool.uploads.load();
    const UINT64 slack = 4u << 20;
    EXPECT_LE(peak.stop(), budget + UINT64(c.peers + 1) * READ_AHEAD + slack);
    EXPECT_EQ(pool.closed.load(), 0);
    EXPECT_TRUE(waitUntil([&] { return inUseSince(base) == 0; })) << inUseSince(base);
}

// Under the sanitizers fewer peers, which still send more than the default
// budget holds (2400 read-aheads are 150 MiB) in a third of the time.
INSTANTIATE_TEST_SUITE_P(OneByteShort, RequestsBesideShortPeers,
                         ::testing::Values(ShortCase{"ThousandsAtTheDefault", underSanitizer() ? 2400 : 4000, 0,
                                                     false},
                                           ShortCase{"HundredsInto4MiBTls", 150, 4u << 20, true}),
                         [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

class BodyOrder : public PoolTest, public ::testing::WithParamInterface<bool> {};

// Bodies waiting for room go on in the order they started. The oldest
// holds a byte; the next filled the budget; later ones were read as far as
// their read-ahead while it was full. All of them send the rest, then the
// oldest completes: the body admitted next to it is the one read next and
// completes first, and only the room it gives back lets the later ones go
// on.
TEST_P(BodyOrder, TheNextOldestBodyCompletesBeforeLaterOnes)
{
    const bool tls = GetParam();
    const UINT64 budget = 256u << 10;
    ScopedSetting room = receiveBudget(budget);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    RecordingPool pool;
    std::unique_ptr<PeerEnd> oldest = PeerEnd::open(pool, m_net, tls);
    std::unique_ptr<PeerEnd> next = PeerEnd::open(pool, m_net, tls);
    std::vector<std::unique_ptr<PeerEnd>> later = openPeers(pool, m_net, tls, 3);
    ASSERT_TRUE(oldest && next && allOpen(later, 3));
    const Bytes oldestBody = patternBytes(1000, 1), nextBody = patternBytes(1u << 20, 2),
                laterBody = patternBytes(200000, 3);
    const Bytes oldestFrame = FrameEncode(1, oldestBody.data(), UINT32(oldestBody.size()));
    const Bytes nextFrame = FrameEncode(1, nextBody.data(), UINT32(nextBody.size()));
    const Bytes laterFrame = FrameEncode(1, laterBody.data(), UINT32(laterBody.size()));

    ASSERT_TRUE(oldest->write(prefix(oldestFrame, FRAME_HEADER_SIZE + 1)));
    ASSERT_TRUE(waitUntil([&] { return inUseSince(base) == 1; })) << inUseSince(base);
    const size_t nextSent = FRAME_HEADER_SIZE + budget;
    ASSERT_TRUE(next->write(prefix(nextFrame, nextSent)));
    ASSERT_TRUE(waitUntil(budgetFull)) << inUseSince(base);
    const size_t laterSent = FRAME_HEADER_SIZE + laterBody.size() / 2;
    for (const std::unique_ptr<PeerEnd>& p : later) {
        const UINT64 before = inUseSince(base);
        ASSERT_TRUE(p->write(prefix(laterFrame, laterSent)));
        ASSERT_TRUE(waitUntil([&] { return inUseSince(base) > before; })) << "a later body was not read at all";
    }

    std::vector<BackgroundSender::Stream> streams{{next.get(), &nextFrame, nextSent}};
    for (const std::unique_ptr<PeerEnd>& p : later)
        streams.push_back(BackgroundSender::Stream{p.get(), &laterFrame, laterSent});
    BackgroundSender rest(streams, SIZE_MAX, 0);
    rest.finish();
    ASSERT_TRUE(oldest->write(slice(oldestFrame, FRAME_HEADER_SIZE + 1, oldestFrame.size())));
    ASSERT_TRUE(pool.waitForCount(0, "received", 5, 30000)) << eventCount(pool, "received");

    std::vector<UINT64> order;
    for (const Event& e : pool.events())
        if (e.kind == "received")
            order.push_back(e.conn);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], oldest->conn);
    EXPECT_EQ(order[1], next->conn) << "a later body went on before the next oldest";
    EXPECT_TRUE(sameBytes(pool.eventsOf(oldest->conn, "received")[0].mem, oldestBody));
    EXPECT_TRUE(sameBytes(pool.eventsOf(next->conn, "received")[0].mem, nextBody));
    for (const std::unique_ptr<PeerEnd>& p : later) {
        const std::vector<Event> got = pool.eventsOf(p->conn, "received");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(sameBytes(got[0].mem, laterBody));
    }
    EXPECT_EQ(eventCount(pool, "closed"), 0u);
    EXPECT_TRUE(waitUntil([&] { return inUseSince(base) == 0; })) << inUseSince(base);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BodyOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tls" : "Plain");
                         });

class BudgetEdge : public PoolTest, public ::testing::WithParamInterface<bool> {};

// Room for exactly one more read-ahead is room: a body behind the oldest is
// read on while that much is left, and stops only once less is.
TEST_P(BudgetEdge, ABodyBehindTheOldestIsReadWhileExactlyOneReadAheadOfRoomIsLeft)
{
    const bool tls = GetParam();
    const UINT64 budget = 256u << 10;
    ScopedSetting room = receiveBudget(budget);
    const UINT64 base = ConnectionPool::receiveMemoryInUse();
    RecordingPool pool;
    std::unique_ptr<PeerEnd> oldest = PeerEnd::open(pool, m_net, tls);
    std::unique_ptr<PeerEnd> next = PeerEnd::open(pool, m_net, tls);
    ASSERT_TRUE(oldest && next);
    const Bytes oldestBody = patternBytes(1000, 4), nextBody = patternBytes(1u << 20, 5);
    const Bytes oldestFrame = FrameEncode(1, oldestBody.data(), UINT32(oldestBody.size()));
    const Bytes nextFrame = FrameEncode(1, nextBody.data(), UINT32(nextBody.size()));

    ASSERT_TRUE(oldest->write(prefix(oldestFrame, FRAME_HEADER_SIZE + 1)));
    ASSERT_TRUE(waitUntil([&] { return inUseSince(base) == 1; })) << inUseSince(base);
    // Together with the oldest's byte, this leaves exactly one read-ahead.
    const size_t nextSent = FRAME_HEADER_SIZE + size_t(budget - READ_AHEAD - 1);
    ASSERT_TRUE(next->write(prefix(nextFrame, nextSent)));
    ASSERT_TRUE(waitUntil([&] { return inUseSince(base) == budget - READ_AHEAD; })) << inUseSince(base);

    ASSERT_TRUE(next->write(slice(nextFrame, nextSent, nextSent + READ_AHEAD)));
    EXPECT_TRUE(waitUntil([&] { return inUseSince(base) > budget - READ_AHEAD; }, 1000))
        << "the body was not read with a read-ahead of room left";
    EXPECT_LE(inUseSince(base), budget);

    // The oldest completes; the next, oldest now, is read to its end.
    std::vector<BackgroundSender::Stream> streams{{next.get(), &nextFrame, nextSent + READ_AHEAD}};
    BackgroundSender rest(streams, SIZE_MAX, 0);
    rest.finish();
    ASSERT_TRUE(oldest->write(slice(oldestFrame, FRAME_HEADER_SIZE + 1, oldestFrame.size())));
    ASSERT_TRUE(pool.waitForCount(0, "received", 2, 30000)) << eventCount(pool, "received");
    EXPECT_TRUE(sameBytes(pool.eventsOf(oldest->conn, "received")[0].mem, oldestBody));
    EXPECT_TRUE(sameBytes(pool.eventsOf(next->conn, "received")[0].mem, nextBody));
    EXPECT_EQ(eventCount(pool, "closed"), 0u);
    EXPECT_TRUE(waitUntil([&] { return inUseSince(base) == 0; })) << inUseSince(base);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BudgetEdge, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tls" : "Plain");
                         });

}  // namespace
