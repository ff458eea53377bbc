// Request/response through the messaging layer against raw loopback TCP,
// measured in the same run.
//
// One connection between two managers in this process, plain or TLS; an
// object sends a request with a "Data" payload of 100 bytes or 1 KiB through
// MsgObject::request, the far echo object answers it, and the next request
// goes out when the answer has reached the sender's processResponse. Every
// message is a BinXML envelope built, serialised, framed, parsed and
// dispatched. The baseline is a ping-pong of the same number of bytes between
// two threads on blocking sockets with TCP_NODELAY.
//
// Counters: msg_per_s, raw_per_s and ratio = msg_per_s / raw_per_s. Each
// iteration runs one batch through the managers and one through raw TCP, so
// the two figures come from the same stretch of time.
// Uses the signal ports 127.0.0.1:8888-8908.
#include "../tests/msg_test_support.h"

#include <benchmark/benchmark.h>

using namespace msgtest;

namespace {

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void initOnce()
{
    static bool done = [] {
        netInit();
        return true;
    }();
    (void)done;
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

// Raw ping-pong of size bytes each way between two threads.
class RawPingPong {
public:
    explicit RawPingPong(size_t size) : m_size(size), m_pair(tcpPair())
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
    double run(int count)
    {
        std::vector<BYTE> out(m_size, 0x5A), in(m_size);
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
            if (!writeFull(m_pair.client, out.data(), m_size) || !readFull(m_pair.client, in.data(), m_size))
                std::abort();
        return secondsSince(start);
    }

private:
    size_t m_size;
    TcpPair m_pair;
    std::thread m_echo;
};

// Two managers joined by one connection, and an object that waits for each
// answer before it sends the next request.
class MessagingPingPong {
public:
    MessagingPingPong(bool tls, size_t payload) : m_payload(payload)
    {
        m_server.reset(new TestManager("bench-server"));
        m_listener.reset(new ManagerListener(*m_server, tls));
        m_echo = registered<EchoObject>(m_server, "echo");
        m_echo->keepDeliveries = false;
        m_client.reset(new TestManager("bench-client"));
        m_caller = registered<EchoObject>(m_client, "caller");
        m_caller->keepDeliveries = false;
        m_caller->responseHook = [this](UINT64 mid) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_answered = mid;
            m_changed.notify_one();
        };
        m_conn = m_client->connectionOpenOnlySuccess("127.0.0.1", m_listener->port().c_str(), tls, 2000, "", "",
                                                     5000);
        if (m_conn == 0)
            std::abort();
    }
    ~MessagingPingPong()
    {
        m_caller->responseHook = nullptr;
        m_listener.reset();
        m_client->shutdown();
        m_server->shutdown();
    }
    // Bytes of one request envelope, for the baseline.
    size_t requestBytes()
    {
        Tree e = envelope("VyrRequest", "toNamespace", "echo", "echo", 1, 1);
        Tree data = payload();
        e->graft(data);
        return e->toBinary()->size() + 11;
    }
    double run(int count)
    {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const UINT64 mid = m_caller->request(m_conn, "echo", "echo", payload());
            std::unique_lock<std::mutex> guard(m_lock);
            if (!m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_answered == mid; }))
                std::abort();
        }
        return secondsSince(start);
    }

private:
    Tree payload()
    {
        Tree data = BinXML::newBinXML("Data");
        std::string blob(m_payload, 'p');
        data->appendChild("blob", blob.data(), static_cast<UINT32>(blob.size()));
        return data;
    }

    size_t m_payload;
    boost::shared_ptr<TestManager> m_server;
    std::unique_ptr<ManagerListener> m_listener;
    boost::shared_ptr<EchoObject> m_echo;
    boost::shared_ptr<TestManager> m_client;
    boost::shared_ptr<EchoObject> m_caller;
    UINT64 m_conn = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    UINT64 m_answered = 0;
};

void BM_RequestResponse(benchmark::State& state)
{
    initOnce();
    const bool tls = state.range(0) != 0;
    const size_t payload = static_cast<size_t>(state.range(1));
    const int batch = 500;
    MessagingPingPong messaging(tls, payload);
    RawPingPong raw(messaging.requestBytes());
    messaging.run(50);  // warm both paths
    raw.run(50);
    double msgSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        msgSeconds += messaging.run(batch);
        rawSeconds += raw.run(batch);
    }
    const double rounds = double(state.iterations()) * batch;
    state.counters["msg_per_s"] = rounds / msgSeconds;
    state.counters["raw_per_s"] = rounds / rawSeconds;
    state.counters["ratio"] = (rounds / msgSeconds) / (rounds / rawSeconds);
}

}  // namespace

BENCHMARK(BM_RequestResponse)
    ->ArgNames({"tls", "payload"})
    ->Args({0, 100})
    ->Args({0, 1024})
    ->Args({1, 100})
    ->Args({1, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
