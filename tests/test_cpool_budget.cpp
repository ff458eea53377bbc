#include "cpool_test_support.h"

#include <fstream>

using namespace VyrSystem;
using namespace cpooltest;

namespace {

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

}  // namespace
