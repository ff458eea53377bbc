// Connection pool speed against raw loopback TCP measured in the same run.
//
// Request/response: one connection between two pools; each side answers the
// other inside onMessageReceived, so a round trip is two frames and four
// thread hand-offs. The baseline is a ping-pong of the same bytes between two
// threads on blocking sockets with TCP_NODELAY.
//
// One-way: the host queues 1 KiB messages as fast as it can; the other pool
// counts them. The baseline streams the same frame bytes, one send per
// message, to a reader.
//
// Counters: pool_per_s, raw_per_s and ratio = pool_per_s / raw_per_s. Each
// iteration runs one batch through the pools and one through raw TCP, so the
// two figures come from the same stretch of time.
// Uses the signal ports 127.0.0.1:8888-8908.
#include "cpool.h"
#include "crc32.h"
#include "errdefs.h"
#include "socket.h"
#include "sslsocket.h"
#include "util.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;

namespace {

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

struct TcpPair {
    int client;
    int server;
};

TcpPair tcpPair()
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener, 4);
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    TcpPair pair;
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(pair.client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        std::abort();
    pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    int on = 1;
    ::setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(pair.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return pair;
}

bool readFull(int fd, BYTE* buffer, size_t n)
{
    size_t at = 0;
    while (at < n) {
        ssize_t got = ::recv(fd, buffer + at, n - at, 0);
        if (got <= 0)
            return false;
        at += size_t(got);
    }
    return true;
}

bool writeFull(int fd, const BYTE* buffer, size_t n)
{
    size_t at = 0;
    while (at < n) {
        ssize_t sent = ::send(fd, buffer + at, n - at, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        at += size_t(sent);
    }
    return true;
}

// Raw ping-pong of frameSize bytes each way between two threads.
class RawPingPong {
public:
    explicit RawPingPong(size_t frameSize) : m_size(frameSize), m_pair(tcpPair())
    {
        m_echo = std::thread([this] {
            std::vector<BYTE> buffer(m_size);
            while (readFull(m_pair.server, buffer.data(), m_size) && writeFull(m_pair.server, buffer.data(), m_size)) {
            }
        });
    }
    ~RawPingPong()
    {
        ::shutdown(m_pair.client, SHUT_RDWR);
        m_echo.join();
        ::close(m_pair.client);
        ::close(m_pair.server);
    }
    // Seconds for count round trips.
    double run(int count)
    {
        std::vector<BYTE> out(m_size, 0x5A), in(m_size);
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (!writeFull(m_pair.client, out.data(), m_size) || !readFull(m_pair.client, in.data(), m_size))
                std::abort();
        }
        return secondsSince(start);
    }

private:
    size_t m_size;
    TcpPair m_pair;
    std::thread m_echo;
};

// Raw stream of frames of frameSize bytes, one send each, to a reader.
class RawStream {
public:
    explicit RawStream(size_t frameSize) : m_size(frameSize), m_pair(tcpPair())
    {
        m_reader = std::thread([this] {
            std::vector<BYTE> buffer(1 << 16);
            for (;;) {
                ssize_t n = ::recv(m_pair.server, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return;
                m_received += size_t(n);
            }
        });
    }
    ~RawStream()
    {
        ::shutdown(m_pair.client, SHUT_RDWR);
        m_reader.join();
        ::close(m_pair.client);
        ::close(m_pair.server);
    }
    // Seconds until count frames were sent and read.
    double run(int count)
    {
        std::vector<BYTE> frame(m_size, 0x5A);
        const size_t target = m_received.load() + m_size * size_t(count);
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
            if (!writeFull(m_pair.client, frame.data(), m_size))
                std::abort();
        while (m_received.load() < target)
            std::this_thread::yield();
        return secondsSince(start);
    }

private:
    size_t m_size;
    TcpPair m_pair;
    std::atomic<size_t> m_received{0};
    std::thread m_reader;
};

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
        leftConn = left.addSocket(SOCKET(p.client), "127.0.0.1", "l", leftSsl);
        rightConn = right.addSocket(SOCKET(p.server), "127.0.0.1", "r", rightSsl);
    }
};

void report(benchmark::State& state, double poolRate, double rawRate)
{
    state.counters["pool_per_s"] = poolRate;
    state.counters["raw_per_s"] = rawRate;
    state.counters["ratio"] = rawRate > 0 ? poolRate / rawRate : 0;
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
    std::vector<BYTE> bytes(bodySize, 0x42);

    double poolSeconds = 0, rawSeconds = 0;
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
        ++batches;
    }
    if (batches > 0)
        report(state, batches * batch / poolSeconds, batches * batch / rawSeconds);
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
    std::vector<BYTE> bytes(bodySize, 0x42);

    double poolSeconds = 0, rawSeconds = 0;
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
        ++batches;
    }
    if (batches > 0)
        report(state, batches * batch / poolSeconds, batches * batch / rawSeconds);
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
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->ArgNames({"body", "tls"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
