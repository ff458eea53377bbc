// Connection pool speed against raw loopback TCP measured in the same run.
//
// Request/response: one connection between two pools; each side answers the
// other inside onMessageReceived, so a round trip is two frames and four
// thread hand-offs. The baselines are a ping-pong of the same bytes between two
// threads on blocking sockets with TCP_NODELAY, and the same ping-pong with a
// reader thread handing each message to an answering thread on each side
// (the least four hand-offs cost on this machine).
//
// One-way: the host queues 100 B or 1 KiB messages as fast as it can; the
// other pool counts them. The baselines stream the same frame bytes, one send
// per message, to a reader, and the same bodies through ZeroMQ PUSH/PULL.
//
// Counters: pool_per_s, raw_per_s and ratio = pool_per_s / raw_per_s; for
// round trips also relay_per_s and relay_ratio = pool_per_s / relay_per_s;
// zmq_per_s (PUSH/PULL one way, REQ/REP round trips) and zmq_ratio =
// pool_per_s / zmq_per_s. Each iteration runs one batch through the pools and
// one through each baseline, so the figures come from the same stretch of
// time.
// Uses the signal ports 127.0.0.1:8888-8908.
#include "cpool.h"
#include "crc32.h"
#include "errdefs.h"
#include "socket.h"
#include "sslsocket.h"
#include "util.h"

#include "raw_tcp_baseline.h"
#include "zmq_baseline.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace VyrSystem;
using namespace rawtcp;

namespace {

void initOnce()
{
    static bool done = [] {
        SocketLibInit();
        SignalLibInit();
        return true;
    }();
    (void)done;
}

boost::shared_ptr<SSLHelper> tlsHelper()
{
    static boost::shared_ptr<SSLHelper> helper = [] {
        char dir[] = "/tmp/vyr_bench_cpool_XXXXXX";
        if (!::mkdtemp(dir))
            std::abort();
        CommonDataPathInit(dir);
        X509GenerateFiles(CommonX509PEMPath(), CommonPrivateKeyPEMPath());
        SSLLibInit();
        return SSLHelper::newSSLHelper();
    }();
    return helper;
}

// A pool that counts what it receives and, when asked, answers in place.
class BenchPool : public ConnectionPool {
public:
    ~BenchPool() override { shutdown(); }
    UINT64 connectionOpen(const cstring&, const cstring&, bool, UINT16) override { return 0; }
    void onConnectionOpened(UINT64) override {}
    void onConnectionClosed(UINT64, bool, short) override {}
    void onMessageArrive(UINT64, UINT64, UINT8, UINT32) override {}
    void onMessageDelivered(UINT64, UINT64, boost::shared_ptr<Mem>) override {}
    void onMessageError(UINT64, UINT64, boost::shared_ptr<Mem>, short) override {}
    using ConnectionPool::addOpenedSocket;

    void onMessageReceived(UINT64 conn, UINT64, UINT8 type, boost::shared_ptr<Mem> body) override
    {
        long n = ++received;
        if (answer && n < target.load())
            messageQueue(conn, type, body);
        if (n >= target.load()) {
            std::lock_guard<std::mutex> guard(mutex);
            done.notify_all();
        }
    }

    bool waitFor(long n)
    {
        std::unique_lock<std::mutex> guard(mutex);
        return done.wait_for(guard, std::chrono::seconds(60), [&] { return received.load() >= n; });
    }

    std::atomic<long> received{0};
    std::atomic<long> target{0};
    bool answer = false;
    std::mutex mutex;
    std::condition_variable done;
};

struct PoolLink {
    BenchPool left;
    BenchPool right;
    UINT64 leftConn = 0;
    UINT64 rightConn = 0;

    explicit PoolLink(bool tls)
    {
        TcpPair p = tcpPair();
        boost::shared_ptr<SSLHANDLE> leftSsl, rightSsl;
        if (tls) {
            boost::shared_ptr<SSLHelper> helper = tlsHelper();
            std::thread accepter([&] { rightSsl = helper->newSSLAccept(SOCKET(p.server), 5000); });
            leftSsl = helper->newSSLConnect(SOCKET(p.client), 5000);
            accepter.join();
            if (!leftSsl || !rightSsl)
                std::abort();
        }
        leftConn = left.addOpenedSocket(SOCKET(p.client), "127.0.0.1", "l", leftSsl);
        rightConn = right.addSocket(SOCKET(p.server), "127.0.0.1", "r", rightSsl);
    }
};

void report(benchmark::State& state, double poolRate, double rawRate, double zmqRate)
{
    state.counters["pool_per_s"] = poolRate;
    state.counters["raw_per_s"] = rawRate;
    state.counters["ratio"] = rawRate > 0 ? poolRate / rawRate : 0;
    state.counters["zmq_per_s"] = zmqRate;
    state.counters["zmq_ratio"] = zmqRate > 0 ? poolRate / zmqRate : 0;
}

// Args: body bytes, TLS (0/1). Each iteration runs a batch through the
// pools and the same batch through the raw pair, so both see the same load.
void BM_PoolRoundTrip(benchmark::State& state)
{
    initOnce();
    const size_t bodySize = size_t(state.range(0));
    const bool tls = state.range(1) != 0;
    const int batch = 2000;
    PoolLink link(tls);
    link.left.answer = true;
    link.right.answer = true;
    link.right.target = 1L << 60;
    RawPingPong raw(bodySize + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE);
    RawRelay relay(bodySize + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE);
    zmqbase::ZmqReqRep zmq(bodySize);
    std::vector<BYTE> bytes(bodySize, 0x42);

    double poolSeconds = 0, rawSeconds = 0, relaySeconds = 0, zmqSeconds = 0;
    long batches = 0;
    for (auto _ : state) {
        // Each side answers the other until the left side has seen a batch
        // of answers: the exchange runs on the pools' own threads.
        long base = link.left.received.load();
        link.left.target = base + batch;
        boost::shared_ptr<Mem> body = Mem::newMem(bodySize);
        std::memcpy(body->rawPtr(), bytes.data(), bodySize);
        Clock::time_point start = Clock::now();
        link.left.messageQueue(link.leftConn, 1, body);
        if (!link.left.waitFor(base + batch)) {
            state.SkipWithError("round trips stalled");
            break;
        }
        poolSeconds += secondsSince(start);
        rawSeconds += raw.run(batch);
        relaySeconds += relay.run(batch);
        zmqSeconds += zmq.run(batch);
        ++batches;
    }
    if (batches > 0) {
        report(state, batches * batch / poolSeconds, batches * batch / rawSeconds, batches * batch / zmqSeconds);
        state.counters["relay_per_s"] = batches * batch / relaySeconds;
        state.counters["relay_ratio"] = relaySeconds / poolSeconds;
    }
}

// Args: body bytes, TLS (0/1).
void BM_PoolOneWay(benchmark::State& state)
{
    initOnce();
    const size_t bodySize = size_t(state.range(0));
    const bool tls = state.range(1) != 0;
    const int batch = 20000;
    PoolLink link(tls);
    RawStream raw(bodySize + FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE);
    zmqbase::ZmqStream zmq(bodySize);
    std::vector<BYTE> bytes(bodySize, 0x42);

    double poolSeconds = 0, rawSeconds = 0, zmqSeconds = 0;
    long batches = 0;
    for (auto _ : state) {
        long base = link.right.received.load();
        link.right.target = base + batch;
        Clock::time_point start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            boost::shared_ptr<Mem> body = Mem::newMem(bodySize);
            std::memcpy(body->rawPtr(), bytes.data(), bodySize);
            link.left.messageQueue(link.leftConn, 1, body);
        }
        if (!link.right.waitFor(base + batch)) {
            state.SkipWithError("messages stalled");
            break;
        }
        poolSeconds += secondsSince(start);
        rawSeconds += raw.run(batch);
        zmqSeconds += zmq.run(batch);
        ++batches;
    }
    if (batches > 0)
        report(state, batches * batch / poolSeconds, batches * batch / rawSeconds, batches * batch / zmqSeconds);
}

BENCHMARK(BM_PoolRoundTrip)
    ->Args({100, 0})
    ->Args({1024, 0})
    ->Args({100, 1})
    ->Args({1024, 1})
    ->ArgNames({"body", "tls"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolOneWay)
    ->Args({100, 0})
    ->Args({1024, 0})
    ->Args({100, 1})
    ->Args({1024, 1})
    ->ArgNames({"body", "tls"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
