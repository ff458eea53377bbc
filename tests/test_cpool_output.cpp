#include "cpool_test_support.h"
#include "process_usage.h"

using namespace VyrSystem;
using namespace cpooltest;

namespace {

// What a pool with nothing to do may cost, in every build: its threads wake
// only for their idle time-outs, which cost it well under this.
const std::chrono::microseconds IDLE_POOL_CPU_PER_SECOND(10000);

// What the output bounds count for a queued message besides its body.
const UINT64 QUEUED_WEIGHT_BESIDE_BODY =
    FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE + SocketObject::QUEUED_MESSAGE_OVERHEAD;

void setOutputBounds(UINT64 soft, UINT32 ms, UINT64 hard)
{
    // In the order that never leaves the soft bound above the hard one.
    if (hard >= ConnectionPool::connectionOutputSoftLimit()) {
        ConnectionPool::setConnectionOutputLimit(hard);
        ConnectionPool::setConnectionOutputSoftLimit(soft, ms);
    } else {
        ConnectionPool::setConnectionOutputSoftLimit(soft, ms);
        ConnectionPool::setConnectionOutputLimit(hard);
    }
}

// Both output bounds and the soft time, for one test.
ScopedSetting outputBounds(UINT64 soft, UINT32 ms, UINT64 hard)
{
    const UINT64 oldSoft = ConnectionPool::connectionOutputSoftLimit();
    const UINT32 oldMs = ConnectionPool::connectionOutputSoftMs();
    const UINT64 oldHard = ConnectionPool::connectionOutputLimit();
    return ScopedSetting([=] { setOutputBounds(soft, ms, hard); },
                         [=] { setOutputBounds(oldSoft, oldMs, oldHard); });
}

// A peer that floods small requests and never reads its answers costs at
// most the hard bound in memory, whichever end it is, while the pool's other
// connections are answered. The accepting end slows it down first: once what
// waits for it passes the soft bound its requests wait in the kernel, and it
// is closed when it has taken nothing for the soft time. The opening end,
// which never stops reading for output, closes it at the hard bound, counting
// the memory each small answer holds, not only its frame bytes.
TEST_F(PoolTest, APeerThatFloodsRequestsAndNeverReadsCostsAtMostTheHardBound)
{
    const UINT64 bound = ConnectionPool::connectionOutputLimit();
    const bool measureHeap = !underSanitizer();
    struct FloodCase {
        const char* name;
        ConnectionSide side;
        UINT32 softMs;  // shorter than the default where the soft time ends it
        std::string line;
    };
    const FloodCase cases[] = {
        {"accepted", ConnectionSide::Accepted, 1500, "the peer took no output for 1500 ms while "},
        {"opened", ConnectionSide::Opened, ConnectionPool::connectionOutputSoftMs(),
         " bytes of output wait unsent beyond its largest message, over the bound of " + std::to_string(bound) +
             " [614]"},
    };
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSetting soft = softOutputBound(ConnectionPool::connectionOutputSoftLimit(), c.softMs);
        malloc_trim(0);
        const size_t heapBefore = mallinfo2().uordblks;
        AnsweringPool pool;
        pool.answerSize = 353;
        auto flood = m_net.pair();
        auto other = m_net.pair();
        ASSERT_GE(flood.first, 0);
        ASSERT_GE(other.first, 0);
        m_peers.push_back(flood.first);
        m_peers.push_back(other.first);
        const boost::shared_ptr<SSLHANDLE> plain;
        const UINT64 floodConn = c.side == ConnectionSide::Opened
                                     ? pool.addOpenedSocket(SOCKET(flood.second), "127.0.0.1", "f", plain)
                                     : pool.addSocket(SOCKET(flood.second), "127.0.0.1", "f", plain);
        pool.addSocket(SOCKET(other.second), "127.0.0.1", "o", plain);

        ::testing::internal::CaptureStderr();
        std::atomic<bool> floodEnded{false};
        JoinedThread writer(
            [&] {
                Bytes batch;
                for (UINT32 i = 0; !floodEnded; ++i) {
                    Bytes frame = requestFrame(i);
                    batch.insert(batch.end(), frame.begin(), frame.end());
                    if (batch.size() < 65536)
                        continue;
                    if (::send(flood.first, batch.data(), batch.size(), MSG_NOSIGNAL) < 0 && errno != EINTR)
                        break;
                    batch.clear();
                }
            },
            [&] {
                floodEnded = true;
                ::shutdown(flood.first, SHUT_RDWR);
            });

        size_t heapPeak = 0;
        auto sample = [&] {
            if (measureHeap)
                heapPeak = std::max(heapPeak, size_t(mallinfo2().uordblks));
        };
        const size_t answerFrame = pool.answerSize + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE;
        for (UINT32 i = 0; i < 20; ++i) {
            writeAll(other.first, requestFrame(1000 + i));
            Bytes answer = readExact(other.first, answerFrame);
            ASSERT_EQ(answer.size(), answerFrame) << i;
            UINT32 sequence;
            std::memcpy(&sequence, answer.data() + FRAME_HEADER_SIZE, sizeof sequence);
            EXPECT_EQ(sequence, 1000 + i);
            sample();
        }
        const bool closed = waitUntil(
            [&] {
                sample();
                return pool.closedWith(floodConn) != 0;
            },
            60000);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(closed) << pool.answered << " answered";
        EXPECT_EQ(pool.closedWith(floodConn), 614);
        EXPECT_NE(err.find("CPool :: Connection closed: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        // The accepting end holds what waits up to the soft bound; the
        // opening end up to the hard one.
        if (measureHeap) {
            const UINT64 most = c.side == ConnectionSide::Accepted ? UINT64(64) << 20 : bound;
            EXPECT_LT(heapPeak, heapBefore + most) << heapBefore << " -> " << heapPeak;
        }
    }
}

// What the output bounds count, on one socket object driven by hand: the
// bytes waiting beyond the largest message queued since the queue was last
// empty, and the bytes the socket took, by either way of sending.
TEST(SocketObjectOutput, TheBoundsCountWhatWaitsBeyondTheLargestAndWhatTheSocketTook)
{
    const UINT64 overhead = QUEUED_WEIGHT_BESIDE_BODY;
    for (const bool gathered : {false, true}) {
        SCOPED_TRACE(gathered ? "gathered" : "one frame at a time");
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const int small = 16384;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        SocketObject object(static_cast<SOCKET>(sv[0]), boost::shared_ptr<SSLHANDLE>());
        const std::vector<UINT32> sizes = {1000, 300000, 2000};
        Bytes expected;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const Bytes body = patternBytes(sizes[i], UINT32(i));
            ASSERT_TRUE(object.queueMessage(1, memOf(body)));
            const Bytes frame = FrameEncode(1, body.data(), sizes[i]);
            expected.insert(expected.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(object.queuedBehind(), 1000 + overhead + 2000 + overhead);
        EXPECT_EQ(object.bytesTaken(), 0u);

        // The socket takes a little at a time while the peer reads.
        Bytes got;
        std::vector<boost::shared_ptr<MBP_MSG>> delivered;
        for (int step = 0; step < 100000 && got.size() < expected.size(); ++step) {
            const signed char r = gathered ? object.sendGathered(delivered) : object.send();
            ASSERT_NE(r, FRAME_SEND_FAILED);
            BYTE buffer[65536];
            const ssize_t n = ::recv(sv[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
        }
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(object.bytesTaken(), UINT64(expected.size()));
        EXPECT_EQ(object.queuedBehind(), 0u);
        EXPECT_EQ(gathered ? object.sendGathered(delivered) : object.send(), FRAME_SEND_NOTHING);
        ASSERT_TRUE(object.releaseWriter());

        // The large message has gone: what is queued now is counted against
        // the largest among itself.
        for (UINT32 i = 0; i < 2; ++i)
            ASSERT_TRUE(object.queueMessage(1, memOf(patternBytes(100, i))));
        EXPECT_EQ(object.queuedBehind(), 100 + overhead);
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

// The output bounds leave out the largest message waiting, so one message
// of any size crosses, wherever it stands in the queue; a second one as
// large is counted. What is left out is the largest since the queue was
// last empty: a large message that has gone out covers nothing queued after.
TEST_F(PoolTest, OneMessageOfAnySizeIsNeverOverTheOutputBound)
{
    struct BoundCase {
        const char* name;
        std::vector<UINT32> drained;  // sent and read whole before the others are queued
        std::vector<UINT32> sizes;
        bool closes;  // the last message passes the bound and closes the connection
    };
    const UINT64 bound = 1u << 20;
    const UINT32 exact = UINT32(bound - QUEUED_WEIGHT_BESIDE_BODY);
    ScopedSetting bounds = outputBounds(bound, ConnectionPool::connectionOutputSoftMs(), bound);
    const std::vector<BoundCase> cases = {
        {"one large message between small ones", {}, {100, 8u << 20, 100, 100}, false},
        // The socket cannot take the first one whole: the large one waits
        // behind it, and small ones behind that.
        {"one large message behind one in flight", {}, {256u << 10, 8u << 20, 100, 100}, false},
        {"a second message as large", {}, {2u << 20, 2u << 20}, true},
        // Messages that weigh exactly the bound: the second brings the
        // output to it, the third passes it.
        {"output at the bound, then over it", {}, {exact, exact, exact}, true},
        {"a large message that has gone out", {4u << 20}, {400u << 10, 400u << 10, 400u << 10, 400u << 10}, true},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPool pool;
        RawConnection r = addNarrow(pool);
        for (size_t i = 0; i < c.drained.size(); ++i) {
            const Bytes body = patternBytes(c.drained[i], UINT32(100 + i));
            ASSERT_EQ(pool.messageQueue(r.conn, 1, memOf(body)), 1u);
            const Bytes frame = FrameEncode(1, body.data(), c.drained[i]);
            EXPECT_TRUE(readExact(r.peer, frame.size()) == frame);
        }
        ASSERT_TRUE(pool.waitForCount(r.conn, "delivered", c.drained.size()));
        ASSERT_TRUE(waitUntil([&] { return pool.noWritePending(r.conn); }));
        ::testing::internal::CaptureStderr();
        Bytes expected;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const Bytes body = patternBytes(c.sizes[i], UINT32(i));
            const bool last = i + 1 == c.sizes.size();
            EXPECT_EQ(pool.messageQueue(r.conn, 1, memOf(body)), c.closes && last ? 0u : 1u) << i;
            const Bytes frame = FrameEncode(1, body.data(), c.sizes[i]);
            expected.insert(expected.end(), frame.begin(), frame.end());
        }
        if (c.closes) {
            EXPECT_TRUE(pool.waitForCount(r.conn, "closed", 1));
            const std::vector<Event> closed = pool.eventsOf(r.conn, "closed");
            EXPECT_EQ(closed.empty() ? 0 : closed[0].code, 614);
            EXPECT_TRUE(readsEof(r.peer));
        } else {
            EXPECT_TRUE(readExact(r.peer, expected.size()) == expected);
            EXPECT_TRUE(pool.waitForCount(r.conn, "delivered", c.drained.size() + c.sizes.size()));
            EXPECT_TRUE(pool.eventsOf(r.conn, "closed").empty());
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("over the bound of 1048576 [614]") != std::string::npos, c.closes) << err;
    }
}

// A TLS peer that never reads is closed at the hard bound like a plain one:
// what the TLS layer holds of a record it could not send does not hide the
// output waiting behind it.
TEST_F(PoolTest, ATlsPeerThatNeverReadsIsClosedAtTheHardOutputBound)
{
    const UINT64 bound = 4u << 20;
    ScopedSetting bounds = outputBounds(bound, ConnectionPool::connectionOutputSoftMs(), bound);
    RecordingPool pool;
    TlsSocketPair tls;
    ASSERT_TRUE(tls.open(m_net, TlsFixture::helper()));
    UINT64 conn = pool.addSocket(SOCKET(tls.poolEnd), "127.0.0.1", "t", tls.server);

    ::testing::internal::CaptureStderr();
    const UINT32 size = 65536;
    UINT64 queued = 0;
    bool refused = false;
    // Far more than the bound and the socket buffers hold together.
    for (int i = 0; i < 1000 && !refused; ++i) {
        if (pool.messageQueue(conn, 1, memOf(patternBytes(size, UINT32(i)))) == 0)
            refused = true;
        else
            queued += size;
    }
    const bool closed = pool.waitForCount(conn, "closed", 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused);
    ASSERT_TRUE(closed);
    EXPECT_EQ(pool.eventsOf(conn, "closed")[0].code, 614);
    EXPECT_LT(queued, 2 * bound);
    EXPECT_NE(err.find(" bytes of output wait unsent beyond its largest message, over the bound of " +
                       std::to_string(bound) + " [614]"),
              std::string::npos)
        << err;
}

// Lowered bounds act on what already waits, though nothing more is queued
// and the soft time is far off. A connection whose output is past a lowered
// hard bound is closed on its set's next pass, with the hard bound's line, at
// either end; one that a lowered bound still covers is left alone. A lowered
// soft bound starts the soft time on that pass, so with a soft time of 0 it
// closes there too, with the soft bound's line.
TEST_F(PoolTest, LoweredBoundsActAtOnceOnOutputAlreadyQueued)
{
    const UINT32 size = 256u << 10;
    const UINT64 weight = size + QUEUED_WEIGHT_BESIDE_BODY;
    const UINT64 MiB = 1u << 20;
    struct Bounds {
        UINT64 soft;
        UINT32 ms;
        UINT64 hard;
    };
    const Bounds defaults = {ConnectionPool::DefaultConnectionOutputSoftLimit, 60000,
                             ConnectionPool::DefaultConnectionOutputLimit};
    auto hardLine = [](UINT64 behind, UINT64 hard) {
        return std::to_string(behind) + " bytes of output wait unsent beyond its largest message, over the bound of " +
               std::to_string(hard) + " [614]";
    };
    struct LowerCase {
        const char* name;
        ConnectionSide side;
        UINT64 behind;  // output beyond the largest message: whole messages
        Bounds before;
        std::vector<Bounds> after;  // set in turn; only the last closes
        std::string line;
    };
    const LowerCase cases[] = {
        {"accepted, 8 MiB waiting, hard bound 16 then 4 MiB", ConnectionSide::Accepted, 32 * weight,
         {MiB, 60000, defaults.hard}, {{MiB, 60000, 16 * MiB}, {MiB, 60000, 4 * MiB}}, hardLine(32 * weight, 4 * MiB)},
        {"opened, 16 MiB waiting, bounds 1 and 2 MiB", ConnectionSide::Opened, 64 * weight, defaults,
         {{MiB, 60000, 2 * MiB}}, hardLine(64 * weight, 2 * MiB)},
        {"accepted, 8 MiB waiting, soft bound 1 MiB with a soft time of 0", ConnectionSide::Accepted, 32 * weight,
         defaults, {{MiB, 0, defaults.hard}},
         "the peer took no output for 0 ms while " + std::to_string(32 * weight) +
             " bytes waited beyond its largest message [614]"},
    };
    for (const LowerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSetting bounds = outputBounds(c.before.soft, c.before.ms, c.before.hard);
        RecordingPool pool;
        auto ends = m_net.pair();
        ASSERT_GE(ends.first, 0);
        m_peers.push_back(ends.first);
        const int small = 16384;
        ::setsockopt(ends.second, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(ends.first, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const boost::shared_ptr<SSLHANDLE> plain;
        const UINT64 conn = c.side == ConnectionSide::Opened
                                ? pool.addOpenedSocket(SOCKET(ends.second), "127.0.0.1", "h", plain)
                                : pool.addSocket(SOCKET(ends.second), "127.0.0.1", "h", plain);
        // The first message is in flight and the largest; the rest wait.
        const boost::shared_ptr<Mem> body = memOf(patternBytes(size, 4));
        for (UINT64 i = 0; i <= c.behind / weight; ++i)
            ASSERT_EQ(pool.messageQueue(conn, 1, body), 1u) << i;
        ::testing::internal::CaptureStderr();
        for (size_t i = 0; i < c.after.size(); ++i) {
            setOutputBounds(c.after[i].soft, c.after[i].ms, c.after[i].hard);
            if (i + 1 < c.after.size()) {
                EXPECT_FALSE(pool.waitForCount(conn, "closed", 1, 300)) << "closed by bounds above its output";
            }
        }
        // On the set's next pass, long before the soft time's first look.
        const bool closed = pool.waitForCount(conn, "closed", 1, 1000);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(closed) << "the lowered bound did not act on the output already queued";
        EXPECT_EQ(pool.eventsOf(conn, "closed")[0].code, 614);
        EXPECT_TRUE(readsEof(ends.first));
        EXPECT_NE(err.find("CPool :: Connection closed: " + c.line), std::string::npos) << err;
    }
}

// Output over the soft bound is closed once the socket has taken nothing
// for the soft time; a peer that reads, however slowly, keeps its
// connection and gets everything.
TEST_F(PoolTest, OutputThePeerStopsTakingIsClosedAfterTheSoftTime)
{
    // Long beside the slow reader's pauses, which a loaded machine may
    // stretch to a second or more.
    const UINT32 softMs = 3000;
    ScopedSetting soft = softOutputBound(1u << 20, softMs);
    RecordingPool pool;
    RawConnection deaf = addNarrow(pool);
    RawConnection slow = addNarrow(pool);
    const UINT32 messages = 64, size = 32768;
    Bytes expected;
    ::testing::internal::CaptureStderr();
    const auto queued = std::chrono::steady_clock::now();
    for (UINT32 i = 0; i < messages; ++i) {
        const Bytes body = patternBytes(size, i);
        EXPECT_EQ(pool.messageQueue(deaf.conn, 1, memOf(body)), 1u);
        EXPECT_EQ(pool.messageQueue(slow.conn, 1, memOf(body)), 1u);
        const Bytes frame = FrameEncode(1, body.data(), size);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    // The slow reader takes a little at a time, never pausing as long as
    // the soft time, until the deaf one is closed; then it takes the rest.
    Bytes got;
    while (pool.eventsOf(deaf.conn, "closed").empty() &&
           std::chrono::steady_clock::now() - queued < std::chrono::seconds(20)) {
        Bytes piece = readExact(slow.peer, 16384, 1000);
        got.insert(got.end(), piece.begin(), piece.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto closedAfter = std::chrono::steady_clock::now() - queued;
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(pool.eventsOf(deaf.conn, "closed").size(), 1u);
    EXPECT_EQ(pool.eventsOf(deaf.conn, "closed")[0].code, 614);
    EXPECT_GE(closedAfter, std::chrono::milliseconds(softMs));
    EXPECT_NE(err.find("CPool :: Connection closed: the peer took no output for 3000 ms while "), std::string::npos)
        << err;
    Bytes rest = readExact(slow.peer, expected.size() - got.size(), 20000);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(pool.eventsOf(slow.conn, "closed").empty());
}

// The soft bound, too, leaves out the largest message: a peer may take its
// time over one message of any size. Both peers below take nothing; the one
// with a second message waiting is closed, and by then the other has waited
// as long, yet keeps its connection and then gets its message whole.
TEST_F(PoolTest, OneMessageOfAnySizeWaitsPastTheSoftTime)
{
    const UINT32 softMs = 300;
    ScopedSetting soft = softOutputBound(256u << 10, softMs);
    RecordingPool pool;
    RawConnection single = addNarrow(pool);
    RawConnection two = addNarrow(pool);
    const Bytes big = patternBytes(4u << 20, 7);
    ASSERT_EQ(pool.messageQueue(single.conn, 1, memOf(big)), 1u);
    ::testing::internal::CaptureStderr();
    for (UINT32 i = 0; i < 2; ++i)
        EXPECT_EQ(pool.messageQueue(two.conn, 1, memOf(patternBytes(300u << 10, i))), 1u);
    const bool closed = pool.waitForCount(two.conn, "closed", 1, int(softMs) + 10000);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_EQ(pool.eventsOf(two.conn, "closed")[0].code, 614);
    EXPECT_NE(err.find("the peer took no output for 300 ms while "), std::string::npos) << err;
    EXPECT_TRUE(readExact(single.peer, big.size() + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE) ==
                FrameEncode(1, big.data(), UINT32(big.size())));
    EXPECT_TRUE(pool.waitForCount(single.conn, "delivered", 1));
    EXPECT_TRUE(pool.eventsOf(single.conn, "closed").empty());
}

// The set thread may be waiting with nothing to time when output passes the
// soft bound: the producer that passes it, by however little, wakes the
// thread, which then looks again when the soft time is up, with no other
// traffic to wake it.
TEST_F(PoolTest, OutputPassingTheSoftBoundOfAnIdleSetIsClosedOnTime)
{
    const UINT32 size = 256u << 10;
    const UINT64 weightOfEmpty = QUEUED_WEIGHT_BESIDE_BODY;
    const UINT64 frame = size + weightOfEmpty;
    struct SoftCase {
        const char* name;
        UINT64 soft;
        UINT32 lastSize;  // body of the message that passes the bound
        UINT32 softMs;
    };
    // The first message is in flight and the largest; the second one
    // brings what waits beyond it to the frame size, and the last passes.
    const SoftCase cases[] = {
        {"from exactly the bound", frame, size, 300},
        {"to one byte over it", frame + weightOfEmpty - 1, 0, 300},
        // No time at all: closed on the pass the producer wakes.
        {"with a soft time of 0", frame, size, 0},
    };
    for (const SoftCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSetting soft = softOutputBound(c.soft, c.softMs);
        RecordingPool pool;
        RawConnection deaf = addNarrow(pool);
        ASSERT_EQ(pool.messageQueue(deaf.conn, 1, memOf(patternBytes(size, 1))), 1u);
        ASSERT_EQ(pool.messageQueue(deaf.conn, 1, memOf(patternBytes(size, 2))), 1u);
        // A frame from the peer makes the set thread look at the output
        // again with both messages queued. The socket cannot take the first
        // one whole, and what waits beyond it is not over the bound: the
        // thread then waits on its signal and on this socket, read and
        // write, for as long as it takes.
        writeAll(deaf.peer, frameOf(""));
        ASSERT_TRUE(pool.waitForCount(deaf.conn, "received", 1));
        ASSERT_TRUE(waitUntil([] { return someThreadPollsWithoutTimeLimit(3); }));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(pool.messageQueue(deaf.conn, 1, memOf(patternBytes(c.lastSize, 3))), 1u);
        const bool closed = pool.waitForCount(deaf.conn, "closed", 1, int(c.softMs) + 10000);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(closed) << "output over the soft bound was never looked at again";
        EXPECT_EQ(pool.eventsOf(deaf.conn, "closed")[0].code, 614);
        const UINT64 behind = frame + c.lastSize + weightOfEmpty;
        EXPECT_NE(err.find("the peer took no output for " + std::to_string(c.softMs) + " ms while " +
                           std::to_string(behind) +
                           " bytes waited beyond its largest message [614]"),
                  std::string::npos)
            << err;
    }
}

// Each message waiting to be sent holds more than its frame bytes: the
// message itself, its body's object and the allocators' headers. What the
// bounds count must cover that, or many small messages hold far more than
// the bounds allow.
TEST(SocketObjectOutput, QueuedMessagesCountNoLessThanTheMemoryTheyHold)
{
    if (underSanitizer())
        GTEST_SKIP() << "the sanitizers' allocator keeps its own figures";
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    for (const UINT32 size : {0u, 16u, 100u, 353u, 1000u}) {
        SCOPED_TRACE(size);
        const int messages = 20000;
        std::unique_ptr<SocketObject> object(new SocketObject(SOCKET(sv[0]), boost::shared_ptr<SSLHANDLE>()));
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < messages; ++i) {
            boost::shared_ptr<Mem> body = Mem::newMem(size);
            if (size > 0)
                std::memset(body->rawPtr(), 0x33, size);
            ASSERT_TRUE(object->queueMessage(1, body));
        }
        const size_t held = mallinfo2().uordblks - before;
        EXPECT_GE(object->unsentBytes(), UINT64(held)) << held / messages << " bytes held per message";
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

// The peer's end of a TLS or plain connection, read a little at a time.
class SlowPeer {
public:
    SlowPeer(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl)
    {
        if (m_ssl != nullptr)
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    Bytes read(size_t n, int ms) { return m_ssl ? readTlsExact(m_ssl, m_fd, n, ms) : readExact(m_fd, n, ms); }

private:
    int m_fd;
    SSL* m_ssl;
};

class OutputSides : public PoolTest, public ::testing::WithParamInterface<bool> {};

// Progress is what the peer takes. A reader far slower than a large send
// buffer drains keeps the socket from being reported writable for longer
// than the soft time, yet it takes bytes all along: it keeps its connection
// and gets everything in order, plain and TLS.
TEST_P(OutputSides, AReaderSlowerThanItsSendBufferDrainsKeepsItsConnection)
{
    const bool tls = GetParam();
    const UINT32 softMs = 1200;
    ScopedSetting soft = softOutputBound(1u << 20, softMs);
    RecordingPool pool;
    TlsSocketPair pair;
    ASSERT_TRUE(pair.open(m_net, tls ? TlsFixture::helper() : boost::shared_ptr<SSLHelper>()));
    const int poolEnd = pair.poolEnd, peerEnd = pair.peerEnd;
    // The peer's receive buffer is left to the kernel: one made small after
    // the connection is up holds back its window updates for longer than the
    // soft time, and nothing the peer does can be seen without them.
    const int large = 2 << 20;
    ::setsockopt(poolEnd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    const UINT64 conn = pool.addSocket(SOCKET(poolEnd), "127.0.0.1", "s", tls ? pair.server : boost::shared_ptr<SSLHANDLE>());
    ::testing::internal::CaptureStderr();
    Bytes expected;
    for (UINT32 i = 0; i < 8; ++i) {
        const Bytes body = patternBytes(1u << 20, i);
        ASSERT_EQ(pool.messageQueue(conn, 1, memOf(body)), 1u);
        const Bytes frame = FrameEncode(1, body.data(), UINT32(body.size()));
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    SlowPeer peer(peerEnd, tls ? pair.client->getSSL() : nullptr);
    // About 320 KB a second, for three soft times: the kernel's buffer frees
    // a third of itself only after several seconds.
    Bytes got;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3 * softMs)) {
        const Bytes piece = peer.read(32768, 1000);
        got.insert(got.end(), piece.begin(), piece.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Bytes rest = peer.read(expected.size() - got.size(), 20000);
    got.insert(got.end(), rest.begin(), rest.end());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(pool.eventsOf(conn, "closed").empty()) << err;
}

// Counts the answers it gets and takes its time over each, while it keeps at
// most a few requests of its own queued, as a host that paces itself does.
class PacedClient : public QuietPool {
public:
    ~PacedClient() override { shutdown(); }
    void onMessageReceived(UINT64, UINT64, UINT8, boost::shared_ptr<Mem> body) override
    {
        if (body->size() != expectedSize)
            ++wrongSize;
        std::this_thread::sleep_for(std::chrono::microseconds(handleUs));
        ++answers;
    }
    UINT32 handleUs = 0;
    size_t expectedSize = 0;
    std::atomic<long> answers{0};
    std::atomic<long> wrongSize{0};
};

// A client that asks faster than it reads its answers, though it paces its
// own queue and reads all the time, is slowed down by the server, not closed:
// the server's answers are what the client asked for, so its host cannot pace
// them. Pool to pool, the client the opening end; the bounds are a quarter
// of their defaults, so twice the hard bound is asked for in a second or two.
TEST_P(OutputSides, AClientThatAsksFasterThanItReadsIsSlowedDownNotClosed)
{
    const bool tls = GetParam();
    const UINT64 oldHard = ConnectionPool::connectionOutputLimit();
    ScopedSetting hard([] { ConnectionPool::setConnectionOutputLimit(32u << 20); },
                       [oldHard] { ConnectionPool::setConnectionOutputLimit(oldHard); });
    ScopedSetting soft = softOutputBound(8u << 20, ConnectionPool::connectionOutputSoftMs());
    struct PaceCase {
        const char* name;
        int requests;
        UINT32 answerSize;
        UINT32 handleUs;
    };
    const PaceCase cases[] = {
        {"answers of 1,000,000 bytes handled in 20 ms", 64, 1000000, 20000},
        {"answers of 100,000 bytes handled in 1 ms", 640, 100000, 1000},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacedClient client;
        client.handleUs = c.handleUs;
        client.expectedSize = c.answerSize;
        AnsweringPool server;
        server.answerSize = c.answerSize;
        const Linked l = link(m_net, client, server, tls);
        const UINT64 conn = l.left, served = l.right;
        for (int i = 0; i < c.requests; ++i) {
            ASSERT_TRUE(waitUntil([&] {
                UINT16 count = 0;
                return !client.messageQueueCount(conn, count) || count < 4;
            }));
            ASSERT_EQ(client.messageQueue(conn, 1, memOf(requestFrame(UINT32(i)))), 1u) << i;
        }
        EXPECT_TRUE(waitUntil([&] { return client.answers.load() == c.requests || server.closedWith(served) != 0; },
                              60000));
        EXPECT_EQ(client.answers.load(), c.requests);
        EXPECT_EQ(client.wrongSize.load(), 0);
        EXPECT_EQ(server.closedWith(served), 0);
        EXPECT_EQ(client.closed.load(), 0);
    }
}

// Answers the other side's requests (type 1) with type 2, and counts the
// answers to its own.
class TwoWayPool : public QuietPool {
public:
    ~TwoWayPool() override { shutdown(); }
    void onMessageReceived(UINT64 conn, UINT64, UINT8 type, boost::shared_ptr<Mem> body) override
    {
        if (type == 1)
            messageQueue(conn, 2, body);
        else
            ++answers;
    }
    std::atomic<long> answers{0};
};

// The accepting end holds back its peer's requests while its own output is
// over the soft bound, and the opening end never does: two peers that both
// queue far more than the bound, each answering the other, never wait on
// each other, however low the bound.
TEST_P(OutputSides, PipelinedRequestsBothWaysAreAllAnsweredWhileTheAcceptingEndSlowsItsPeer)
{
    const bool tls = GetParam();
    ScopedSetting soft = softOutputBound(256u << 10, ConnectionPool::connectionOutputSoftMs());
    TwoWayPool opener, accepter;
    const Linked l = link(m_net, opener, accepter, tls);
    const UINT64 out = l.left, in = l.right;
    const int requests = 200;
    const Bytes body = patternBytes(64u << 10, 9);
    {
        JoinedThread fromOpener([&] {
            for (int i = 0; i < requests; ++i)
                opener.messageQueue(out, 1, memOf(body));
        });
        JoinedThread fromAccepter([&] {
            for (int i = 0; i < requests; ++i)
                accepter.messageQueue(in, 1, memOf(body));
        });
    }
    EXPECT_TRUE(waitUntil([&] { return opener.answers.load() == requests && accepter.answers.load() == requests; },
                          60000))
        << opener.answers.load() << " and " << accepter.answers.load() << " of " << requests;
    EXPECT_EQ(opener.closed.load(), 0);
    EXPECT_EQ(accepter.closed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, OutputSides, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// A connection whose reading was held back while its notification thread
// caught up may hold input already taken off its socket: the TLS layer reads
// ahead when its context asks it to. That input is served on the pass that
// resumes the connection, since the socket reports nothing new.
TEST_F(PoolTest, InputATlsLayerReadAheadIsServedWhenItsConnectionResumes)
{
    boost::shared_ptr<SSLHelper> helper = TlsFixture::helper();
    ASSERT_TRUE(helper);
    SSL_CTX* context = SSLNewContextServer(CommonX509PEMPath(), CommonPrivateKeyPEMPath());
    ASSERT_NE(context, nullptr);
    // Large enough that the layer takes the whole stream off the socket.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, 1u << 20);
    auto ends = m_net.pair();
    ASSERT_GE(ends.first, 0);
    m_peers.push_back(ends.first);
    SSL* serverSsl = SSLCreate(context, unsigned(ends.second));
    ASSERT_NE(serverSsl, nullptr);
    std::thread accepter([&] { SSLAccept(serverSsl, 5000); });
    boost::shared_ptr<SSLHANDLE> client = helper->newSSLConnect(SOCKET(ends.first), 5000);
    accepter.join();
    ASSERT_TRUE(client);
    boost::shared_ptr<SSLHANDLE> server(new SSLHANDLE(serverSsl));

    ThreadHold gate;
    RecordingPool pool;
    std::atomic<bool> first{true};
    pool.onReceived = [&](UINT64, boost::shared_ptr<Mem>) {
        if (first.exchange(false))
            gate.hold();
    };
    const UINT64 conn = pool.addSocket(SOCKET(ends.second), "127.0.0.1", "t", server);
    const int frames = 4000;
    const std::string pad(100, 'r');
    Bytes all;
    for (int i = 0; i < frames; ++i) {
        const Bytes frame = frameOf(std::to_string(i) + pad);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    for (size_t at = 0; at < all.size();) {
        const UINT16 piece = UINT16(std::min<size_t>(16384, all.size() - at));
        const UINT16 sent = SSLSocketSendEx(client->getSSL(), all.data() + at, piece);
        ASSERT_GT(sent, 0u);
        at += sent;
    }
    if (!gate.waitEntered()) {
        gate.release();
        FAIL() << "the notification thread never took a message";
    }
    // The set stops reading once enough waits to be handled, and waits on its
    // signal alone; the sender has nothing more to send, so nothing else will
    // make the socket readable.
    if (!waitUntil([] { return someThreadPollsWithoutTimeLimit(1); })) {
        gate.release();
        FAIL() << "the set never stopped reading";
    }
    gate.release();
    ASSERT_TRUE(pool.waitForCount(conn, "received", size_t(frames), 10000))
        << pool.eventsOf(conn, "received").size() << " of " << frames;
    const std::vector<Event> got = pool.eventsOf(conn, "received");
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(got[size_t(i)].body, std::to_string(i) + pad) << i;
    pool.shutdown();
    SSLCTXFree(context);
}

// When a peer resets a connection with many messages still queued to it,
// they are freed after the set has let its lock go: the set's other
// connections, and the closed event itself, do not wait for them.
TEST_F(PoolTest, ADeadConnectionsQueueIsFreedOutsideItsSetsLock)
{
    RecordingPool pool;
    RawConnection dying = addNarrow(pool);
    RawConnection other = addRaw(pool);
    ASSERT_EQ(pool.socketSetIndex(dying.conn), pool.socketSetIndex(other.conn));
    std::atomic<int> lockHeld{0}, probed{0};
    std::vector<std::thread> probes;
    std::mutex probesLock;
    auto probe = [&] {
        // The last message freed looks, from another thread, whether the set
        // can be entered meanwhile.
        std::lock_guard<std::mutex> guard(probesLock);
        auto entered = std::make_shared<std::atomic<bool>>(false);
        probes.emplace_back([&pool, &other, entered] {
            UINT16 count = 0;
            pool.messageQueueCount(other.conn, count);
            *entered = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!*entered && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        lockHeld += !*entered;
        ++probed;
    };
    const int messages = 2000;
    for (int i = 0; i < messages; ++i) {
        boost::shared_ptr<Mem> raw = memOf(patternBytes(4096, UINT32(i)));
        // Only the last of them probes: by then the others are gone.
        boost::shared_ptr<Mem> body = i + 1 == messages ? boost::shared_ptr<Mem>(raw.get(), [raw, probe](Mem*) mutable {
            probe();
            raw.reset();
        })
                                                        : raw;
        ASSERT_EQ(pool.messageQueue(dying.conn, 1, body), 1u);
    }
    resetPeer(dying.peer);
    ASSERT_TRUE(pool.waitForCount(dying.conn, "closed", 1));
    ASSERT_TRUE(waitUntil([&] { return probed.load() == 1; }));
    {
        std::lock_guard<std::mutex> guard(probesLock);
        for (std::thread& t : probes)
            t.join();
    }
    EXPECT_EQ(lockHeld.load(), 0) << "the queue was freed while the set's lock was held";
}

// Messages an accepted connection's peer sent before its output went over the
// soft bound, and not yet handed on, wait behind that output, in order;
// deliveries do not, since a host may pace itself by them. The messages
// follow soon once the peer has read its output, until one of them takes the
// output over the bound again; a peer that goes instead has them all handed
// on before the close.
TEST_F(PoolTest, MessagesOfAPeerBehindOnItsOutputWaitInOrderAndFollowSoon)
{
    ScopedSetting soft = softOutputBound(256u << 10, 60000);
    struct ParkCase {
        const char* name;
        bool resets;  // the peer resets the connection instead of reading
    };
    const ParkCase cases[] = {{"the peer reads its output", false}, {"the peer resets the connection", true}};
    for (const ParkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const UINT32 messages = 16, size = 64u << 10;
        const size_t frame = size + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE;
        const boost::shared_ptr<Mem> body = memOf(patternBytes(size, 5));
        ThreadHold gate;
        RecordingPool pool;
        pool.onReceived = [&](UINT64 conn, boost::shared_ptr<Mem> got) {
            if (textOf(got) == "gate")
                gate.hold();
            // Its answer takes the output over the bound again.
            if (textOf(got) == "m1")
                for (UINT32 i = 0; i < messages; ++i)
                    pool.messageQueue(conn, 1, body);
        };
        RawConnection r = addNarrow(pool);
        writeAll(r.peer, concat(concat(concat(frameOf("gate"), frameOf("m1")), frameOf("m2")), frameOf("m3")));
        // The messages behind the first are read with it and wait for the
        // notification thread while the output passes the bound.
        if (!gate.waitEntered()) {
            gate.release();
            FAIL() << "the first message was never handed on";
        }
        for (UINT32 i = 0; i < messages; ++i)
            EXPECT_EQ(pool.messageQueue(r.conn, 1, body), 1u);
        gate.release();
        ASSERT_EQ(readExact(r.peer, 2 * frame).size(), 2 * frame);
        EXPECT_TRUE(pool.waitForCount(r.conn, "delivered", 2, 1000)) << "deliveries waited with the messages";
        EXPECT_EQ(pool.eventsOf(r.conn, "received").size(), 1u);

        if (c.resets) {
            resetPeer(r.peer);
            EXPECT_TRUE(pool.waitForCount(r.conn, "closed", 1, 2000));
        } else {
            ASSERT_EQ(readExact(r.peer, (messages - 2) * frame).size(), (messages - 2) * frame);
            EXPECT_TRUE(pool.waitForCount(r.conn, "received", 2, 1000)) << "the waiting messages were not handed on";
            ASSERT_EQ(readExact(r.peer, 2 * frame).size(), 2 * frame);
            EXPECT_TRUE(pool.waitForCount(r.conn, "delivered", messages + 2, 1000));
            EXPECT_EQ(pool.eventsOf(r.conn, "received").size(), 2u) << "handed on while the output was over again";
            ASSERT_EQ(readExact(r.peer, (messages - 2) * frame).size(), (messages - 2) * frame);
            EXPECT_TRUE(pool.waitForCount(r.conn, "received", 4, 1000)) << "the waiting messages were not handed on";
            EXPECT_TRUE(pool.waitForCount(r.conn, "delivered", 2 * messages));
        }
        std::vector<std::string> order;
        for (const Event& e : pool.eventsOf(r.conn))
            if (e.kind == "received" || e.kind == "closed")
                order.push_back(e.kind == "closed" ? "closed" : e.body);
        std::vector<std::string> expected = {"gate", "m1", "m2", "m3"};
        if (c.resets)
            expected.push_back("closed");
        EXPECT_EQ(order, expected);
    }
}

// Messages waiting behind their connection's output still count against that
// connection, but no longer against the pool's backlog of events to hand on:
// the pool goes on reading its other connections however much has waited.
// Two rounds below each leave less waiting than the backlog holds, and
// together more.
TEST_F(PoolTest, MessagesWaitingBehindOutputLeaveThePoolsBacklog)
{
    ScopedSetting soft = softOutputBound(64u << 10, 60000);
    ThreadHold gates[2];
    RecordingPool pool;
    pool.onReceived = [&](UINT64, boost::shared_ptr<Mem> got) {
        const std::string text = textOf(got);
        if (text.size() == 5 && text.compare(0, 4, "gate") == 0)
            gates[text[4] - '0'].hold();
    };
    RawConnection gateConn = addRaw(pool);
    const boost::shared_ptr<Mem> output = memOf(patternBytes(256u << 10, 3));
    Bytes requests;
    for (UINT32 i = 0; i < 5; ++i)
        requests = concat(requests, frameOf(std::string(60u << 10, char('a' + i))));
    const int perRound = 40;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ThreadHold& gate = gates[round];
        writeAll(gateConn.peer, frameOf("gate" + std::to_string(round)));
        if (!gate.waitEntered()) {
            gate.release();
            FAIL() << "the notification thread never took the gate";
        }
        // While the notification thread is held, each connection's messages
        // are read and wait for it; then its output passes the soft bound.
        std::vector<RawConnection> conns;
        for (int i = 0; i < perRound; ++i) {
            conns.push_back(addNarrow(pool));
            ASSERT_GE(conns.back().peer, 0);
            writeAll(conns.back().peer, requests);
        }
        const bool allRead = waitUntil(
            [&] {
                for (const RawConnection& c : conns)
                    if (unreadIn(c.poolEnd) != 0)
                        return false;
                return true;
            },
            3000);
        for (const RawConnection& c : conns)
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(pool.messageQueue(c.conn, 1, output), 1u);
        gate.release();
        ASSERT_TRUE(allRead) << "the pool stopped reading its connections";
    }
    // The gate's connection is answered as well.
    writeAll(gateConn.peer, frameOf("last"));
    EXPECT_TRUE(pool.waitForCount(gateConn.conn, "received", 3, 2000));
}

// A connection whose reading stopped for the messages waiting behind its
// output is read again once they have been handed on, though the set has
// gone to sleep in the meantime with nothing else to wake it.
TEST_F(PoolTest, AConnectionStoppedForWaitingMessagesIsReadAgainOnceTheyAreHandedOn)
{
    ScopedSetting soft = softOutputBound(64u << 10, 60000);
    ThreadHold gate, first;
    RecordingPool pool;
    pool.onReceived = [&](UINT64, boost::shared_ptr<Mem> got) {
        const std::string text = textOf(got);
        if (text == "gate")
            gate.hold();
        else if (text.size() > 1 && text[0] == 'a')
            first.hold();
    };
    const RawConnection r = addNarrow(pool);
    ASSERT_GE(r.peer, 0);
    const UINT64 conn = r.conn;
    // More than the connection may hand on before its reading stops.
    Bytes requests = frameOf("gate");
    for (UINT32 i = 0; i < 5; ++i)
        requests = concat(requests, frameOf(std::string(60u << 10, char('a' + i))));
    writeAll(r.peer, requests);
    auto releaseAll = [&] {
        gate.release();
        first.release();
    };
    if (!gate.waitEntered()) {
        releaseAll();
        FAIL() << "the first message was never handed on";
    }
    const bool allRead = waitUntil([&] { return unreadIn(r.poolEnd) == 0; });
    const boost::shared_ptr<Mem> output = memOf(patternBytes(256u << 10, 4));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pool.messageQueue(conn, 1, output), 1u);
    gate.release();
    ASSERT_TRUE(allRead) << "the messages were not read";
    // The peer reads its output; the waiting messages are handed on, and the
    // first of them is held until the set sleeps on its signal alone.
    const size_t frame = output->size() + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE;
    ASSERT_EQ(readExact(r.peer, 4 * frame).size(), 4 * frame);
    if (!first.waitEntered() || !waitUntil([] { return someThreadPollsWithoutTimeLimit(1); })) {
        releaseAll();
        FAIL() << "the waiting messages were not handed on, or the set never slept";
    }
    first.release();
    writeAll(r.peer, frameOf("after"));
    EXPECT_TRUE(pool.waitForCount(conn, "received", 7, 1000)) << pool.eventsOf(conn, "received").size() << " of 7";
}

// While an accepted connection's output is over the soft bound, what its peer
// sends waits in the kernel, unread. Output that falls back to exactly the
// soft bound is within it: the connection is read again at once, though the
// peer takes nothing more.
TEST_F(PoolTest, OutputFallingToExactlyTheSoftBoundLetsThePeerBeReadAgain)
{
    const UINT32 size = 256u << 10;
    const UINT64 weight = size + QUEUED_WEIGHT_BESIDE_BODY;
    ScopedSetting soft = softOutputBound(weight, 60000);
    RecordingPool pool;
    const RawConnection r = addNarrow(pool);
    ASSERT_GE(r.peer, 0);
    // The first is the largest and in flight; the two behind it are over.
    const boost::shared_ptr<Mem> body = memOf(patternBytes(size, 6));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pool.messageQueue(r.conn, 1, body), 1u);
    writeAll(r.peer, frameOf("ask"));
    EXPECT_FALSE(pool.waitForCount(r.conn, "arrive", 1, 300)) << "read while the output was over the bound";
    EXPECT_GT(unreadIn(r.poolEnd), 0);
    // Once the first has gone, one message's weight waits behind the one in
    // flight.
    const size_t frame = size + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE;
    ASSERT_EQ(readExact(r.peer, frame).size(), frame);
    EXPECT_TRUE(pool.waitForCount(r.conn, "received", 1, 1000)) << "the connection was not read again";
}

// A connection stopped for its output, with its peer's request waiting
// unread or handed on and held back, costs nothing while it waits: the set
// looks at it again only when something changes. A change of the soft
// bound is such a change, though nothing is written: one that leaves the
// output over still costs nothing, and one that takes it within the bound
// has the request handed on at once.
TEST_F(PoolTest, AConnectionStoppedForItsOutputWaitsIdleAndIsReadOnceARaisedSoftBoundAdmitsIt)
{
    const UINT32 size = 256u << 10;
    const UINT64 weight = size + QUEUED_WEIGHT_BESIDE_BODY;
    const UINT32 softMs = 60000;
    struct WaitCase {
        const char* name;
        bool handedOn;  // read before the output passed the bound
    };
    const WaitCase cases[] = {{"the request waits in the kernel", false}, {"the request waits handed on", true}};
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSetting soft = softOutputBound(weight, softMs);
        ThreadHold gate;
        RecordingPool pool;
        pool.onReceived = [&](UINT64, boost::shared_ptr<Mem> got) {
            if (textOf(got) == "gate")
                gate.hold();
        };
        const RawConnection r = addNarrow(pool);
        ASSERT_GE(r.peer, 0);
        // The first is the largest and in flight; two wait behind it.
        const boost::shared_ptr<Mem> body = memOf(patternBytes(size, 8));
        auto queueOutput = [&] {
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(pool.messageQueue(r.conn, 1, body), 1u);
        };
        size_t asked = 1;
        if (c.handedOn) {
            writeAll(r.peer, concat(frameOf("gate"), frameOf("ask")));
            if (!gate.waitEntered()) {
                gate.release();
                FAIL() << "the first message was never handed on";
            }
            const bool read = waitUntil([&] { return unreadIn(r.poolEnd) == 0; });
            queueOutput();
            gate.release();
            ASSERT_TRUE(read);
            asked = 2;
        } else {
            queueOutput();
            writeAll(r.peer, frameOf("ask"));
            ASSERT_TRUE(waitUntil([&] { return unreadIn(r.poolEnd) > 0; }));
        }
        struct Step {
            const char* name;
            UINT64 soft;
            bool admits;
        };
        const Step steps[] = {
            {"a bound still below the output", weight + weight / 2, false},
            {"a bound of sixteen messages", 16 * weight, true},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            EXPECT_FALSE(pool.waitForCount(r.conn, "received", asked, 300)) << "handed on while the output was over";
            // A set thread that resumed and stopped the connection on every
            // pass, or any thread of the pool that woke far more often than
            // its idle waits let it, would cost many times as much.
            const auto used = cpuPerSecondWhileAsleep(std::chrono::milliseconds(500));
            EXPECT_LT(used, IDLE_POOL_CPU_PER_SECOND) << used.count() << " us of CPU a second";
            ConnectionPool::setConnectionOutputSoftLimit(step.soft, softMs);
            if (step.admits) {
                EXPECT_TRUE(pool.waitForCount(r.conn, "received", asked, 2000)) << "not handed on after the raise";
            }
        }
        EXPECT_EQ(unreadIn(r.poolEnd), 0);
        EXPECT_TRUE(pool.eventsOf(r.conn, "closed").empty());
    }
}

// One raise of the soft bound reaches every connection it admits: each of
// several stopped in one set is read, and so is each of many pools' sets,
// which must see the change once woken for it.
TEST_F(PoolTest, ARaisedSoftBoundReadsEveryConnectionItAdmits)
{
    const UINT32 size = 256u << 10;
    const UINT64 weight = size + QUEUED_WEIGHT_BESIDE_BODY;
    const UINT32 softMs = 60000;
    struct RaiseCase {
        const char* name;
        int pools;
        int perPool;
    };
    const RaiseCase cases[] = {{"three connections stopped in one set", 1, 3},
                               {"forty pools, a stopped connection each", 40, 1}};
    const boost::shared_ptr<Mem> body = memOf(patternBytes(size, 8));
    for (const RaiseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSetting soft = softOutputBound(weight, softMs);
        std::vector<std::unique_ptr<RecordingPool>> pools;
        std::vector<std::pair<RecordingPool*, RawConnection>> stopped;
        for (int p = 0; p < c.pools; ++p) {
            pools.emplace_back(new RecordingPool());
            for (int k = 0; k < c.perPool; ++k) {
                const RawConnection r = addNarrow(*pools.back());
                ASSERT_GE(r.peer, 0);
                // The first is the largest and in flight; two wait behind it.
                for (int i = 0; i < 3; ++i)
                    ASSERT_EQ(pools.back()->messageQueue(r.conn, 1, body), 1u);
                writeAll(r.peer, frameOf("ask"));
                stopped.emplace_back(pools.back().get(), r);
            }
        }
        for (const auto& s : stopped)
            ASSERT_EQ(s.first->socketSetIndex(s.second.conn), stopped[0].first->socketSetIndex(stopped[0].second.conn));
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& s : stopped)
                if (unreadIn(s.second.poolEnd) <= 0)
                    return false;
            return true;
        }));
        ConnectionPool::setConnectionOutputSoftLimit(16 * weight, softMs);
        auto readCount = [&] {
            size_t read = 0;
            for (const auto& s : stopped)
                read += !s.first->eventsOf(s.second.conn, "received").empty();
            return read;
        };
        EXPECT_TRUE(waitUntil([&] { return readCount() == stopped.size(); }, 2000))
            << readCount() << " of " << stopped.size() << " read after the raise";
    }
}

// A pool's sets leave the process's registry with it: a later change of the
// bounds signals no set that has gone, so it writes no byte into sockets
// made since, which may have taken a gone set's descriptors.
TEST_F(PoolTest, ABoundChangeWritesNothingIntoSocketsMadeAfterAPoolWent)
{
    for (int i = 0; i < 4; ++i) {
        RecordingPool pool;
        addRaw(pool);
    }
    std::vector<int> made;
    for (int i = 0; i < 60; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        made.push_back(sv[0]);
        made.push_back(sv[1]);
    }
    setOutputBounds(ConnectionPool::connectionOutputSoftLimit(), ConnectionPool::connectionOutputSoftMs(),
                    ConnectionPool::connectionOutputLimit());
    std::vector<pollfd> polled;
    for (int fd : made)
        polled.push_back(pollfd{fd, POLLIN, 0});
    EXPECT_EQ(::poll(polled.data(), polled.size(), 100), 0) << "a bound change wrote into a socket made later";
    for (int fd : made)
        ::close(fd);
}

// Pools come and go while another thread changes the bounds: the registry of
// sets is walked only under the lock that its changes take. The pools grow
// to many at once, so the registry grows while it is walked, and then go in
// an order of their own.
TEST_F(PoolTest, BoundChangesWhilePoolsComeAndGoReachOnlyLiveSets)
{
    const UINT64 soft = ConnectionPool::connectionOutputSoftLimit();
    const UINT32 ms = ConnectionPool::connectionOutputSoftMs();
    const UINT64 hard = ConnectionPool::connectionOutputLimit();
    std::atomic<bool> churning{true};
    std::atomic<long> changes{0};
    {
        JoinedThread changer(
            [&] {
                while (churning) {
                    setOutputBounds(soft, ms, hard);
                    ++changes;
                    // Lets the pools' own use of the registry in between.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            },
            [&] { churning = false; });
        std::mt19937 order(37);
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<RecordingPool>> pools;
            for (int i = 0; i < 80; ++i) {
                pools.emplace_back(new RecordingPool());
                ASSERT_GE(addRaw(*pools.back()).peer, 0);
            }
            std::shuffle(pools.begin(), pools.end(), order);
        }
    }
    EXPECT_GT(changes.load(), 0);
}

// A peer that stops taking its output, or never takes any, is closed within
// the soft time and an eighth of it from the last thing it took, plain and
// TLS. What it took is what the pool sees: the socket taking bytes, or its
// kernel's queue of unsent bytes falling, which goes on a while after the
// peer stopped reading (its kernel still takes a little). The set sees the
// kernel's taking only when it looks, eight times in each soft time, so the
// peers, each in a pool of its own, stop at their own moments between their
// sets' looks. The cases run side by side; what they are allowed past the
// eighth is what the test measures of its own threads' lateness.
TEST_F(PoolTest, APeerThatStopsTakingIsClosedWithinTheSoftTimeAndAnEighth)
{
    const auto softTime = std::chrono::milliseconds(2000);
    const UINT64 softBytes = 4u << 20;
    ScopedSetting soft = softOutputBound(softBytes, UINT32(softTime.count()));
    struct StopCase {
        const char* name;
        bool tls;
        size_t piece;  // read each quarter of the soft time, four times; 0: never read
    };
    const StopCase cases[] = {
        {"plain, never read", false, 0},
        {"TLS, never read", true, 0},
        {"plain, read 128 KB at a time, then not", false, 128u << 10},
        {"plain, read 512 KB at a time, then not", false, 512u << 10},
        {"TLS, read 256 KB at a time, then not", true, 256u << 10},
    };
    using Clock = std::chrono::steady_clock;
    struct Run {
        RecordingPool pool;
        TlsSocketPair pair;
        UINT64 conn = 0;
        Clock::time_point lastTaken;
        Clock::time_point closedAt;
        int piecesRead = 0;
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<Run>> runs;
    // Connected one after another: the listener hands each connection to
    // whoever accepts next.
    for (const StopCase& c : cases) {
        runs.emplace_back(new Run());
        Run& r = *runs.back();
        ASSERT_TRUE(r.pair.open(m_net, c.tls ? TlsFixture::helper() : boost::shared_ptr<SSLHelper>())) << c.name;
        // Large enough that a piece read does not make the socket writable:
        // the set sees it only by looking.
        const int large = 2 << 20;
        ::setsockopt(r.pair.poolEnd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        r.conn = r.pool.addSocket(SOCKET(r.pair.poolEnd), "127.0.0.1", "p", c.tls ? r.pair.server : nullptr);
    }
    const boost::shared_ptr<Mem> body = memOf(patternBytes(256u << 10, 3));
    auto stopTaking = [&](const StopCase& c, Run& r) {
        SlowPeer peer(r.pair.peerEnd, c.tls ? r.pair.client->getSSL() : nullptr);
        const Clock::time_point start = Clock::now();
        // The soft bound, what the kernels hold and what the peer reads, and
        // as much again: the output stays over the bound throughout.
        for (UINT64 queued = 0; queued < 2 * (softBytes + (8u << 20)); queued += body->size())
            EXPECT_EQ(r.pool.messageQueue(r.conn, 1, body), 1u);
        r.lastTaken = Clock::now();
        // Its own descriptor: the pool closes its own when it drops the
        // connection. A change seen as the connection closes is the close.
        const int watched = ::dup(r.pair.poolEnd);
        int unsent = unsentIn(watched);
        Clock::time_point nextPiece = r.lastTaken + softTime / 4;
        for (;;) {
            const int now = unsentIn(watched);
            if (!r.pool.eventsOf(r.conn, "closed").empty() || Clock::now() - start > 4 * softTime)
                break;
            if (now != unsent) {
                unsent = now;
                r.lastTaken = Clock::now();
            }
            if (c.piece > 0 && r.piecesRead < 4 && Clock::now() >= nextPiece) {
                r.piecesRead += peer.read(c.piece, 5000).size() == c.piece;
                r.lastTaken = Clock::now();
                nextPiece += softTime / 4;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        r.closedAt = Clock::now();
        ::close(watched);
        EXPECT_GE(r.closedAt - start, softTime) << c.name;
    };
    ::testing::internal::CaptureStderr();
    LatenessProbe lateness;
    {
        std::vector<std::unique_ptr<JoinedThread>> side;
        for (size_t i = 0; i < count; ++i)
            side.emplace_back(new JoinedThread([&, i] { stopTaking(cases[i], *runs[i]); }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The set thread, the notification thread and this test's poll may each
    // be late.
    const auto allowed = softTime + softTime / 8 + 3 * lateness.worst();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("the peer took no output for 2000 ms while ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, count) << err;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        Run& r = *runs[i];
        const std::vector<Event> closed = r.pool.eventsOf(r.conn, "closed");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].code, 614);
        if (cases[i].piece > 0) {
            EXPECT_EQ(r.piecesRead, 4) << "closed while the peer was taking";
        }
        const auto closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(r.closedAt - r.lastTaken);
        EXPECT_LE(closedAfter, allowed) << closedAfter.count() << " ms, allowed "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(allowed).count();
    }
}

// The soft bound is of no use above the hard one, which closes first: a
// setter that would leave it there is refused, and the bounds stay as
// they were. Each setter acts on every pool of the process at once.
TEST(OutputBoundSetters, ASoftBoundAboveTheHardOneIsRefused)
{
    const UINT64 soft = ConnectionPool::connectionOutputSoftLimit();
    const UINT32 ms = ConnectionPool::connectionOutputSoftMs();
    const UINT64 hard = ConnectionPool::connectionOutputLimit();
    struct SetterCase {
        const char* name;
        std::function<void()> set;
        bool refused;
    };
    const SetterCase cases[] = {
        {"soft above hard", [&] { ConnectionPool::setConnectionOutputSoftLimit(hard + 1, ms); }, true},
        {"hard below soft", [&] { ConnectionPool::setConnectionOutputLimit(soft - 1); }, true},
        {"soft equal to hard", [&] { ConnectionPool::setConnectionOutputSoftLimit(hard, ms); }, false},
        {"hard equal to soft", [&] { ConnectionPool::setConnectionOutputLimit(soft); }, false},
        {"a soft bound and time of 0", [&] { ConnectionPool::setConnectionOutputSoftLimit(0, 0); }, false},
    };
    for (const SetterCase& c : cases) {
        SCOPED_TRACE(c.name);
        short code = 0;
        std::string detail;
        try {
            c.set();
        } catch (const MessagingException& e) {
            code = e.getErrorCode();
            detail = e.detail.c_str();
        }
        if (c.refused) {
            EXPECT_EQ(code, -1);
            EXPECT_NE(detail.find("soft output bound"), std::string::npos) << detail;
            EXPECT_EQ(ConnectionPool::connectionOutputSoftLimit(), soft);
            EXPECT_EQ(ConnectionPool::connectionOutputSoftMs(), ms);
            EXPECT_EQ(ConnectionPool::connectionOutputLimit(), hard);
        } else {
            EXPECT_EQ(code, 0) << detail;
        }
        setOutputBounds(soft, ms, hard);
    }
}

// Each setter checks one bound against the other and sets its own as one
// step. Two threads that race a raise of the soft bound against a lowering
// of the hard one, each allowed by the bounds as they were, end with exactly
// one of them refused and the soft bound never above the hard one.
TEST(OutputBoundSetters, RacingSettersNeverLeaveTheSoftBoundAboveTheHardOne)
{
    const UINT64 soft = ConnectionPool::connectionOutputSoftLimit();
    const UINT32 ms = ConnectionPool::connectionOutputSoftMs();
    const UINT64 hard = ConnectionPool::connectionOutputLimit();
    const UINT64 low = 1u << 20, middle = 4u << 20, high = 8u << 20;
    std::atomic<int> round{0}, done{0}, refused{0};
    auto racer = [&](const std::function<void()>& set) {
        for (int seen = 0;;) {
            int now;
            while ((now = round.load()) == seen)
                std::this_thread::yield();
            if (now < 0)
                return;
            seen = now;
            try {
                set();
            } catch (const MessagingException&) {
                ++refused;
            }
            ++done;
        }
    };
    int rounds = 0, inverted = 0, bothOrNeither = 0;
    {
        JoinedThread raiser([&] { racer([&] { ConnectionPool::setConnectionOutputSoftLimit(middle + 1, ms); }); },
                            [&] { round = -1; });
        JoinedThread lowerer([&] { racer([&] { ConnectionPool::setConnectionOutputLimit(middle); }); },
                             [&] { round = -1; });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (; rounds < 20000 && std::chrono::steady_clock::now() < end; ++rounds) {
            setOutputBounds(low, ms, high);
            refused = 0;
            done = 0;
            round = rounds + 1;
            while (done.load() < 2)
                std::this_thread::yield();
            inverted += ConnectionPool::connectionOutputSoftLimit() > ConnectionPool::connectionOutputLimit();
            bothOrNeither += refused.load() != 1;
        }
    }
    setOutputBounds(soft, ms, hard);
    EXPECT_EQ(inverted, 0) << "of " << rounds << " races";
    EXPECT_EQ(bothOrNeither, 0) << "of " << rounds << " races";
}

}  // namespace
