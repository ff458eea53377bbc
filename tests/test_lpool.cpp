#include "lpool.h"

#include "crc32.h"
#include "errdefs.h"
#include "socket.h"
#include "sslsocket.h"
#include "util.h"

#include "bounded_wait.h"
#include "descriptor_support.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace VyrSystem;

namespace {

class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        SocketLibInit();
        SignalLibInit();
        char dir[] = "/tmp/vyr_lpool_tls_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_TRUE(CommonDataPathInit(dir));
        X509GenerateFiles(CommonX509PEMPath(), CommonPrivateKeyPEMPath());
        SSLLibInit();
        helper = SSLHelper::newSSLHelper();
        // For clients that shake hands without blocking, side by side.
        clientContext = SSLNewContextClient(CommonX509PEMPath(), CommonPrivateKeyPEMPath());
        // The contexts hold the certificate and key now.
        ::unlink(CommonX509PEMPath().c_str());
        ::unlink(CommonPrivateKeyPEMPath().c_str());
        ::rmdir(dir);
    }
    void TearDown() override
    {
        helper.reset();
        if (clientContext != nullptr)
            SSLCTXFree(clientContext);
        clientContext = nullptr;
        SSLLibExit();
        SignalLibExit();
        SocketLibExit();
    }
    static boost::shared_ptr<SSLHelper> helper;
    static ssl_ctx_st* clientContext;
};
boost::shared_ptr<SSLHelper> NetEnvironment::helper;
ssl_ctx_st* NetEnvironment::clientContext = nullptr;

::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

struct Accepted {
    UINT64 listener;
    SOCKET socket;
    bool tls;
    boost::shared_ptr<SSLHANDLE> ssl;
    std::chrono::steady_clock::time_point at;
};

// Records what the pool reports; every wait is bounded.
class RecordingListeners : public ListenerPool {
public:
    explicit RecordingListeners(boost::shared_ptr<SSLHelper> helper = NetEnvironment::helper)
        : ListenerPool(helper)
    {
    }
    ~RecordingListeners() override
    {
        shutdown();
        std::lock_guard<std::mutex> guard(lock);
        // The sessions end before their sockets close.
        for (auto& a : accepted)
            a.ssl.reset();
        for (auto& a : accepted)
            if (!keepOpen)
                ::close(static_cast<int>(a.socket));
    }

    std::function<void(const Accepted&)> onAccept;  // may throw
    std::function<void()> onFail;                    // set before the first listener

    bool waitAccepted(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return accepted.size() >= n; });
    }
    bool waitFailed(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return failed.size() >= n; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Accepted> accepted;
    std::vector<std::pair<UINT64, short>> failed;
    std::vector<std::pair<UINT64, short>> closed;
    bool keepOpen = false;

protected:
    void onConnectionAccepted(UINT64 listener, SOCKET s, boost::shared_ptr<SSLHANDLE> ssl) override
    {
        Accepted a{listener, s, static_cast<bool>(ssl), ssl, std::chrono::steady_clock::now()};
        if (onAccept)
            onAccept(a);
        std::lock_guard<std::mutex> guard(lock);
        accepted.push_back(a);
        changed.notify_all();
    }
    void onConnectionAcceptFailed(UINT64 listener, short code) override
    {
        if (onFail)
            onFail();
        std::lock_guard<std::mutex> guard(lock);
        failed.emplace_back(listener, code);
        changed.notify_all();
    }
    void onListenerClosed(UINT64 listener, short code) override
    {
        std::lock_guard<std::mutex> guard(lock);
        closed.emplace_back(listener, code);
        changed.notify_all();
    }
};

std::string portText(UINT16 port)
{
    return std::to_string(port);
}

// A plain client connection; the descriptor, or -1 when refused.
int connectTo(UINT16 port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closes fd within ms milliseconds.
bool closedByPeerWithin(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

}  // namespace

TEST(ListenerPool, PlainAcceptHandsOverAConnectedSocketWithoutTls)
{
    RecordingListeners pool;
    UINT64 first = pool.createListener("127.0.0.1", "0");
    UINT64 second = pool.createListener("127.0.0.1", "0");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);

    int a = connectTo(pool.listenerPort(first));
    int b = connectTo(pool.listenerPort(second));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(pool.waitAccepted(2));

    std::lock_guard<std::mutex> guard(pool.lock);
    std::vector<UINT64> ids;
    for (auto& acc : pool.accepted) {
        EXPECT_FALSE(acc.tls);
        ids.push_back(acc.listener);
        // The handed-over socket is connected to our client.
        int client = acc.listener == first ? a : b;
        ASSERT_EQ(::send(client, "hi", 2, MSG_NOSIGNAL), 2);
        char buffer[2];
        EXPECT_EQ(::recv(static_cast<int>(acc.socket), buffer, 2, MSG_WAITALL), 2);
    }
    EXPECT_NE(std::find(ids.begin(), ids.end(), first), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), second), ids.end());
    ::close(a);
    ::close(b);
}

TEST(ListenerPool, ListenerLimitsAndAddressFailures)
{
    RecordingListeners pool;
    RecordingListeners other;
    UINT64 taken = other.createListener("127.0.0.1", "0");
    ASSERT_NE(taken, 0u);
    const std::string busyPort = portText(other.listenerPort(taken));

    struct Case {
        const char* address;
        std::string port;
    };
    const Case refused[] = {
        {"127.0.0.1", busyPort},          // already listening elsewhere
        {"no.such.host.invalid", "0"},    // does not resolve
        {"127.0.0.1", "not-a-port"},
        {"", "0"},
    };
    for (const Case& c : refused)
        EXPECT_EQ(pool.createListener(c.address, c.port.c_str()), 0u) << c.address << ":" << c.port;

    // 62 listeners and the signal socket fill the wait set.
    std::vector<UINT64> ids;
    for (int i = 0; i < 62; ++i) {
        UINT64 id = pool.createListener("127.0.0.1", "0");
        ASSERT_NE(id, 0u) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(pool.createListener("127.0.0.1", "0"), 0u);
    ASSERT_TRUE(pool.closeListener(ids.back()));
    UINT64 again = pool.createListener("127.0.0.1", "0");
    ASSERT_NE(again, 0u);

    // The pool still serves every listener after the refusals.
    int c = connectTo(pool.listenerPort(again));
    ASSERT_GE(c, 0);
    EXPECT_TRUE(pool.waitAccepted(1));
    ::close(c);
}

TEST(ListenerPool, CloseListenerReportsOnceAndStopsAccepting)
{
    RecordingListeners pool;
    UINT64 id = pool.createListener("127.0.0.1", "0");
    ASSERT_NE(id, 0u);
    const UINT16 port = pool.listenerPort(id);

    EXPECT_TRUE(pool.closeListener(id));
    EXPECT_FALSE(pool.closeListener(id));
    EXPECT_FALSE(pool.closeListener(0));
    EXPECT_EQ(pool.listenerPort(id), 0u);
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        ASSERT_EQ(pool.closed.size(), 1u);
        EXPECT_EQ(pool.closed[0], std::make_pair(id, short(0)));
    }
    EXPECT_EQ(connectTo(port), -1);

    // The thread took the new lists: a listener made afterwards is served.
    UINT64 next = pool.createListener("127.0.0.1", "0");
    int c = connectTo(pool.listenerPort(next));
    ASSERT_GE(c, 0);
    EXPECT_TRUE(pool.waitAccepted(1));
    ::close(c);
}

TEST(ListenerPool, HostOperationThatThrowsGetsTheSocketClosedAndTheFailureReported)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        short code;
        bool tls;
    };
    const Case cases[] = {
        {"refused", [] { throw MessagingException(701); }, 701, false},
        {"host bug", [] { throw std::runtime_error("host bug"); }, -1, false},
        {"TLS, the host keeps a copy of the handle", [] { throw MessagingException(701); }, 701, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy the host kept, let go of only after the listener closed the
        // socket: the session must have ended on the socket before that.
        boost::shared_ptr<SSLHANDLE> kept;
        RecordingListeners pool;
        pool.setSSL(c.tls);
        pool.onAccept = [&](const Accepted& a) {
            kept = a.ssl;
            c.raise();
        };
        UINT64 id = pool.createListener("127.0.0.1", "0");
        int client = connectTo(pool.listenerPort(id));
        ASSERT_GE(client, 0);
        boost::shared_ptr<SSLHANDLE> session;
        if (c.tls) {
            session = NetEnvironment::helper->newSSLConnect(SOCKET(client), 5000);
            ASSERT_TRUE(session);
        }
        ASSERT_TRUE(pool.waitFailed(1));
        {
            std::lock_guard<std::mutex> guard(pool.lock);
            EXPECT_EQ(pool.failed[0], std::make_pair(id, c.code));
        }
        if (c.tls) {
            EXPECT_GT(bytesBeforeEnd(client, 2000), 0) << "the session ended without a close notice";
        } else {
            EXPECT_TRUE(closedByPeerWithin(client, 2000));
        }
        session.reset();
        ::close(client);
    }
}

int listeningDescriptorOf(UINT16 port);

TEST(ListenerPool, AcceptWithNothingPendingReturnsAtOnce)
{
    // A readiness the client withdrew before the accept must not block the
    // thread: the pool's listening sockets do not block.
    {
        RecordingListeners pool;
        UINT64 id = pool.createListener("127.0.0.1", "0");
        int fd = listeningDescriptorOf(pool.listenerPort(id));
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    }

    SOCKET listening = SocketListener("127.0.0.1", "0");
    SocketSetNonBlocking(listening, true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ListenerAcceptNext(listening), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    SocketClose(listening);
}

TEST(ListenerPool, TlsClientIsHandedOverWithItsHandle)
{
    RecordingListeners pool;
    pool.setSSL(true);
    EXPECT_TRUE(pool.isSSL());
    UINT64 id = pool.createListener("127.0.0.1", "0");
    SOCKET client = SocketConnect("127.0.0.1", portText(pool.listenerPort(id)).c_str());
    boost::shared_ptr<SSLHANDLE> handle = NetEnvironment::helper->newSSLConnect(client, 5000);
    EXPECT_TRUE(handle);
    ASSERT_TRUE(pool.waitAccepted(1));
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        EXPECT_TRUE(pool.accepted[0].tls);
        EXPECT_EQ(pool.accepted[0].listener, id);
    }
    handle.reset();
    SocketClose(client);
}

TEST(ListenerPool, SilentTlsClientIsRefusedWithinTheHandshakeBound)
{
    RecordingListeners pool;
    pool.setSSL(true);
    UINT64 id = pool.createListener("127.0.0.1", "0");
    int silent = connectTo(pool.listenerPort(id));
    ASSERT_GE(silent, 0);

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pool.waitFailed(1, 8000));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(3500));
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        EXPECT_EQ(pool.failed[0], std::make_pair(id, short(-1)));
        EXPECT_TRUE(pool.accepted.empty());
    }
    EXPECT_TRUE(closedByPeerWithin(silent, 2000));
    ::close(silent);

    // A client that is not speaking TLS at all is refused at once.
    int garbage = connectTo(pool.listenerPort(id));
    ASSERT_EQ(::send(garbage, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pool.waitFailed(2, 8000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    ::close(garbage);
}

namespace {

// A TLS listener pool with one listener on a loopback port.
struct TlsListener {
    RecordingListeners pool;
    UINT64 id = 0;
    UINT16 port = 0;

    TlsListener()
    {
        pool.setSSL(true);
        id = pool.createListener("127.0.0.1", "0");
        port = pool.listenerPort(id);
    }
};

// Peers that connect and never speak; closed when the test ends, however it
// ends.
struct SilentPeers {
    std::vector<int> fds;

    // False when a connect is refused.
    bool connect(UINT16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port);
            if (fd < 0)
                return false;
            fds.push_back(fd);
        }
        return true;
    }
    ~SilentPeers()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

long msSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Peers that connect and send the first byte of a hello, then nothing more:
// each holds a handshake under way until it runs out of time.
bool connectSpeakingPeers(SilentPeers& peers, UINT16 port, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (!peers.connect(port, 1) || ::send(peers.fds.back(), "\x16", 1, MSG_NOSIGNAL) != 1)
            return false;
    }
    return true;
}

// True when the pool has closed fd, reading (and dropping) whatever the
// pool sent on it before.
bool endedByPeer(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (got < 0 && errno != EINTR)
            return false;
    }
}

// True while the pool has closed none of fds.
bool noneClosed(const std::vector<int>& fds)
{
    for (int fd : fds) {
        if (endedByPeer(fd))
            return false;
    }
    return true;
}

// The CPU time of the whole process so far.
std::chrono::nanoseconds processCpuTime()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The most connections a listening socket of the library holds in its
// backlog: its own request, cut down to the system's limit.
long listenBacklogLimit()
{
    long system = SOMAXCONN;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%ld", &system) != 1)
            system = SOMAXCONN;
        std::fclose(f);
    }
    return std::min<long>(SOMAXCONN, system);
}

// How a crowd of TLS clients behaves.
struct CrowdShape {
    // Each client's bound for all it does, from its connect on.
    std::chrono::milliseconds patience{0};
    // Each of a client's flights after its hello leaves this long after the
    // server's reply came, as over a link with that much delay...
    std::chrono::milliseconds flightDelay{0};
    // ... and so does its hello, after the connect.
    bool helloLate = false;
    // A client counts as served once one message has come back through its
    // session, not just at the end of its handshake.
    bool echo = false;
    int threads = 4;
};

// TLS clients that connect all at once and then shake hands side by side, as
// a crowd of real clients would; a few threads move them all on without
// blocking. A client waits up to the patience given, so one kept in the
// listen backlog for a while is still served.
class TlsClientCrowd {
public:
    TlsClientCrowd(UINT16 port, int count, const CrowdShape& shape)
        : m_port(port),
          m_clients(size_t(count)),
          m_deadline(std::chrono::steady_clock::now() + shape.patience),
          m_shape(shape)
    {
        const int used = std::max(1, std::min(shape.threads, count));
        for (int t = 0; t < used; ++t)
            m_threads.emplace_back([this, t, used] { _drive(size_t(t), size_t(used)); });
    }
    ~TlsClientCrowd()
    {
        join();
        for (Client& c : m_clients) {
            if (c.ssl != nullptr)
                SSL_free(c.ssl);
            if (c.fd >= 0)
                ::close(c.fd);
        }
    }
    TlsClientCrowd(const TlsClientCrowd&) = delete;
    TlsClientCrowd& operator=(const TlsClientCrowd&) = delete;

    // Until every client is served, refused, or out of patience. The
    // connections stay open until the crowd goes.
    void join()
    {
        for (std::thread& t : m_threads)
            if (t.joinable())
                t.join();
    }
    int served() const { return m_served.load(); }
    int refused() const { return m_refused.load(); }
    long slowestMs() const { return m_slowestMs.load(); }

private:
    enum State { SHAKING, ECHOING, SERVED, REFUSED };
    typedef std::chrono::steady_clock Clock;
    struct Client {
        int fd = -1;
        ssl_st* ssl = nullptr;
        State state = SHAKING;
        bool wantWrite = false;
        Clock::time_point start{};
        // The next step is taken at stepAt, whatever the socket says.
        bool stepDue = false;
        Clock::time_point stepAt{};
        bool replyCame = false;
    };

    void _drive(size_t first, size_t stride)
    {
        std::vector<size_t> mine;
        for (size_t i = first; i < m_clients.size(); i += stride) {
            mine.push_back(i);
            _start(m_clients[i]);
        }
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        for (Clock::time_point now = Clock::now(); now < m_deadline; now = Clock::now()) {
            polled.clear();
            which.clear();
            long waitMs = 100;
            bool busy = false;
            for (size_t i : mine) {
                Client& c = m_clients[i];
                if (c.state == SERVED || c.state == REFUSED)
                    continue;
                busy = true;
                if (c.stepDue) {
                    if (c.stepAt <= now) {
                        c.stepDue = false;
                        _step(c);
                    } else {
                        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.stepAt - now);
                        waitMs = std::min(waitMs, long(left.count()));
                    }
                    continue;
                }
                polled.push_back(pollfd{c.fd, short(c.wantWrite ? POLLOUT : POLLIN), 0});
                which.push_back(i);
            }
            if (!busy)
                return;
            if (::poll(polled.data(), polled.size(), int(waitMs)) <= 0)
                continue;
            for (size_t k = 0; k < polled.size(); ++k) {
                Client& c = m_clients[which[k]];
                if (polled[k].revents == 0)
                    continue;
                if (c.state == SHAKING && !c.replyCame && !c.wantWrite) {
                    c.replyCame = true;
                    if (_delay(c, now))
                        continue;
                }
                _step(c);
            }
        }
    }

    // Puts the client's next step off by the flight delay; false when there
    // is none.
    bool _delay(Client& c, Clock::time_point now)
    {
        if (m_shape.flightDelay.count() <= 0)
            return false;
        c.stepDue = true;
        c.stepAt = now + m_shape.flightDelay;
        return true;
    }

    void _start(Client& c)
    {
        c.start = std::chrono::steady_clock::now();
        // A connect in the backlog is complete; one past a full backlog
        // waits here for the client's own retries.
        c.fd = connectTo(m_port);
        if (c.fd < 0 || ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK) != 0) {
            _end(c, REFUSED);
            return;
        }
        c.ssl = SSL_new(NetEnvironment::clientContext);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
            _end(c, REFUSED);
            return;
        }
        if (!m_shape.helloLate || !_delay(c, c.start))
            _step(c);
    }

    void _step(Client& c)
    {
        ERR_clear_error();
        int result = 0;
        if (c.state == SHAKING) {
            result = SSL_connect(c.ssl);
            if (result == 1) {
                if (!m_shape.echo) {
                    _end(c, SERVED);
                    return;
                }
                c.state = ECHOING;
                result = SSL_write(c.ssl, "ping", 4);
                if (result != 4) {
                    _end(c, REFUSED);
                    return;
                }
                c.wantWrite = false;
                return;
            }
        } else {
            char echoed[4];
            result = SSL_read(c.ssl, echoed, sizeof echoed);
            if (result > 0) {
                _end(c, result == 4 && std::string(echoed, 4) == "ping" ? SERVED : REFUSED);
                return;
            }
        }
        switch (SSL_get_error(c.ssl, result)) {
        case SSL_ERROR_WANT_READ:
            c.wantWrite = false;
            return;
        case SSL_ERROR_WANT_WRITE:
            c.wantWrite = true;
            return;
        default:
            ERR_clear_error();
            _end(c, REFUSED);
        }
    }

    void _end(Client& c, State state)
    {
        c.state = state;
        ++(state == SERVED ? m_served : m_refused);
        const long took = msSince(c.start);
        long slowest = m_slowestMs.load();
        while (took > slowest && !m_slowestMs.compare_exchange_weak(slowest, took)) {
        }
    }

    UINT16 m_port;
    std::vector<Client> m_clients;
    Clock::time_point m_deadline;
    CrowdShape m_shape;
    std::atomic<int> m_served{0};
    std::atomic<int> m_refused{0};
    std::atomic<long> m_slowestMs{0};
    std::vector<std::thread> m_threads;
};

// A TLS host that counts what it is given and lets each connection go at
// once, so a crowd costs the pool's side no descriptors.
class CountingListeners : public ListenerPool {
public:
    CountingListeners() : ListenerPool(NetEnvironment::helper) { setSSL(true); }
    ~CountingListeners() override { shutdown(); }

    bool waitServed(long n, int ms)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return served >= n; });
    }

    std::atomic<long> served{0};
    std::atomic<long> refused{0};

protected:
    void onConnectionAccepted(UINT64, SOCKET s, boost::shared_ptr<SSLHANDLE> ssl) override
    {
        const bool tls = static_cast<bool>(ssl);
        // The session ends on the socket before the number is free for
        // another one.
        if (ssl)
            ssl->close();
        ::close(static_cast<int>(s));
        std::lock_guard<std::mutex> guard(m_lock);
        ++(tls ? served : refused);
        m_changed.notify_all();
    }
    void onConnectionAcceptFailed(UINT64, short) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++refused;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

}  // namespace

TEST(ListenerPool, SilentPeersHoldUpNoTlsClientAndAreRefusedAfterTheBound)
{
    // Port scanners and health checks connect and never speak; a regular
    // TLS client must still get in within its usual time-out.
    const int silentCount = 100;
    const unsigned short clientTimeoutMs = 3000;
    TlsListener listener;
    RecordingListeners& pool = listener.pool;
    const UINT64 id = listener.id;
    const UINT16 port = listener.port;
    SilentPeers silent;
    const auto connectedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.connect(port, silentCount));

    const auto openStart = std::chrono::steady_clock::now();
    SOCKET client = SocketConnect("127.0.0.1", portText(port).c_str());
    boost::shared_ptr<SSLHANDLE> handle = NetEnvironment::helper->newSSLConnect(client, clientTimeoutMs);
    const long openMs = msSince(openStart);
    EXPECT_TRUE(handle) << "a TLS client was kept out by " << silentCount << " silent peers";
    EXPECT_TRUE(pool.waitAccepted(1));
    const long sinceSilent = msSince(connectedAt);
    if (sinceSilent < LISTENER_SSL_ACCEPT_MS - 500) {
        std::lock_guard<std::mutex> guard(pool.lock);
        EXPECT_TRUE(pool.failed.empty()) << "a silent peer was refused before its time was up";
    }

    ASSERT_TRUE(pool.waitFailed(silentCount, LISTENER_SSL_ACCEPT_MS + 10000));
    const long refusedMs = msSince(connectedAt);
    EXPECT_GE(refusedMs, LISTENER_SSL_ACCEPT_MS - 100);
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        EXPECT_EQ(size_t(silentCount), pool.failed.size());
        for (auto& failure : pool.failed)
            EXPECT_EQ(std::make_pair(id, short(-1)), failure);
        EXPECT_EQ(1u, pool.accepted.size());
    }
    for (int fd : silent.fds)
        EXPECT_TRUE(closedByPeerWithin(fd, 2000));
    std::printf("%d silent peers: TLS open took %ld ms (time-out %u ms); all refused %ld ms after they "
                "connected (bound %u ms)\n",
                silentCount, openMs, unsigned(clientTimeoutMs), refusedMs, unsigned(LISTENER_SSL_ACCEPT_MS));
    handle.reset();
    SocketClose(client);
}

namespace {

// Connections waiting in the backlog of a listening socket, not accepted yet;
// -1 when that cannot be read.
long backlogLength(int listening)
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    // For a listening socket this field holds its accept queue.
    return long(info.tcpi_unacked);
}

// True once the pool has accepted every connection made to port so far.
bool allTakenIn(UINT16 port)
{
    const int listening = listeningDescriptorOf(port);
    return listening >= 0 && eventually([&] { return backlogLength(listening) == 0; });
}

// The hello of this process's TLS client, as it goes on the wire.
const std::string& clientHello()
{
    static const std::string hello = [] {
        std::string bytes;
        ssl_st* ssl = SSL_new(NetEnvironment::clientContext);
        if (ssl == nullptr)
            return bytes;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_connect(ssl);
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (size > 0)
            bytes.assign(data, size_t(size));
        SSL_free(ssl);
        ERR_clear_error();
        return bytes;
    }();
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
    // and answered is.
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
        SOCKET client = SocketConnect("127.0.0.1", portText(listener.port).c_str());
        // Shorter than the table's own bound: only a place given up lets
        // this client in.
        boost::shared_ptr<SSLHANDLE> handle =
            NetEnvironment::helper->newSSLConnect(client, LISTENER_SSL_ACCEPT_MS - 1000);
        const auto servedAfter = std::chrono::steady_clock::now() - connectedAt;
        EXPECT_TRUE(handle) << "the client was kept out by a full table";
        EXPECT_GE(servedAfter, graceOfIdleHandshakes()) << "a place was given up within the grace";
        EXPECT_TRUE(pool.waitAccepted(1));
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

        // Watched while every handshake is surely within its grace.
        const long windowMs = std::min(200L, long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     graceEnds - Clock::now()).count()) - 50);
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

}  // namespace

TEST(ListenerPool, AFlightThatCameInIsTakenBeforeANewcomerLooksForAPlace)
{
    // The table is full of silent peers, all past the grace. While the pool
    // reports the oldest closed for a first newcomer, the next oldest sends
    // its hello, and a second newcomer is queued: on the same listener, for
    // the thread's next pass, or already on another listener, for the rest
    // of this pass, which has not seen the hello. Either way the hello is
    // taken first, so that peer has just moved on, and the second newcomer
    // takes the place of the one after it.
    struct Case {
        const char* name;
        bool inThisPass;
    };
    const Case cases[] = {
        {"the newcomer comes in the thread's next pass", false},
        {"the newcomer is taken in the same pass", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<HeldReports>(1);
        RecordingListeners pool;
        pool.setSSL(true);
        pool.onFail = [held] { held->hold(); };
        const UINT16 first = pool.listenerPort(pool.createListener("127.0.0.1", "0"));
        const UINT16 second = pool.listenerPort(pool.createListener("127.0.0.1", "0"));
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        // Whatever happens below, the thread is let go before the pool goes.
        struct LetGo {
            std::shared_ptr<HeldReports> held;
            ~LetGo() { held->release(1 << 30); }
        } letGo{held};

        SilentPeers table;
        ASSERT_TRUE(table.connect(first, LISTENER_SSL_PENDING_MAX));
        ASSERT_TRUE(allTakenIn(first));
        const auto allIn = std::chrono::steady_clock::now();
        // Both newcomers of one pass are queued before the oldest peer's
        // grace wakes the thread.
        SilentPeers newcomers;
        ASSERT_TRUE(newcomers.connect(first, 1));
        if (c.inThisPass) {
            ASSERT_TRUE(newcomers.connect(second, 1));
        }
        ASSERT_TRUE(held->waitHeld(1));
        // The window being staged: every peer of the table past its grace.
        std::this_thread::sleep_until(allIn + graceOfIdleHandshakes() + std::chrono::milliseconds(50));
        HelloOnly hello;
        ASSERT_TRUE(hello.send(table.fds[1]));
        if (!c.inThisPass) {
            ASSERT_TRUE(newcomers.connect(first, 1));
        }
        held->release(1);

        EXPECT_TRUE(closedByPeerWithin(table.fds[0], 1000));
        EXPECT_TRUE(closedByPeerWithin(table.fds[2], 2000)) << "the next idle peer did not give way";
        EXPECT_TRUE(hello.answered(1000)) << "the peer whose hello had come in was closed for a newcomer";
        EXPECT_TRUE(pool.waitFailed(2));
        if (msSince(allIn) < LISTENER_SSL_ACCEPT_MS - 500) {
            std::lock_guard<std::mutex> guard(pool.lock);
            EXPECT_EQ(pool.failed.size(), 2u);
            EXPECT_TRUE(noneClosed(std::vector<int>(table.fds.begin() + 3, table.fds.end())));
        }
    }
}

TEST(ListenerPool, BurstsOfTlsClientsFarPastTheTableAreServedWhole)
{
    // Thousands of real clients connect at once, far more than the
    // handshakes the pool keeps under way; they are far enough away that
    // the table fills with handshakes waiting for their answers. Those past
    // the table wait in the listen backlog and every one is served, burst
    // after burst on the same pool. A client waits as long as those ahead of
    // it may take; its connect is complete once it is in the backlog.
    const int bursts[] = {2000, 3000};
    const int largest = 3000;
    CrowdShape shape;
    shape.patience = std::chrono::seconds(60);
    // Under a sanitizer the crowd's own threads answer hundreds of
    // milliseconds late on top of the delay, past the time a handshake may
    // stay idle while others wait: nearer clients keep the test about the
    // pool rather than about the crowd's speed.
    shape.flightDelay = std::chrono::milliseconds(underSanitizer() ? 100 : 250);
    if (!raiseDescriptorLimit(rlim_t(largest + 1024)))
        GTEST_SKIP() << "the descriptor hard limit is below the test's need";
    // Past a full backlog a connect waits for its own retries, seconds each.
    if (listenBacklogLimit() < largest)
        GTEST_SKIP() << "this system's listen backlog holds fewer than " << largest << " connections";
    CountingListeners pool;
    const UINT16 port = pool.listenerPort(pool.createListener("127.0.0.1", "0"));
    ASSERT_NE(port, 0u);
    long total = 0;
    for (int count : bursts) {
        SCOPED_TRACE(count);
        const auto start = std::chrono::steady_clock::now();
        TlsClientCrowd crowd(port, count, shape);
        crowd.join();
        total += count;
        EXPECT_EQ(crowd.served(), count) << crowd.refused() << " refused";
        // A client is through its side before the pool has taken its last
        // flight.
        EXPECT_TRUE(pool.waitServed(total, int(WAIT_PATIENCE.count())))
            << pool.served.load() << " of " << total << " handed over";
        EXPECT_EQ(pool.refused.load(), 0);
        std::printf("%d TLS clients at once: %d through their side of the handshake, %d refused, in %ld ms "
                    "(the slowest %ld ms); %ld of %ld handed to the host so far\n",
                    count, crowd.served(), crowd.refused(), msSince(start), crowd.slowestMs(), pool.served.load(),
                    total);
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

// The descriptor of the listening socket bound to port.
int listeningDescriptorOf(UINT16 port)
{
    for (int fd = 3; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof(listening);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        if (ListenerLocalPort(static_cast<SOCKET>(fd)) == port)
            return fd;
    }
    return -1;
}

TEST(ListenerPool, AcceptThatKeepsFailingBacksOff)
{
    RecordingListeners pool;
    UINT64 id = pool.createListener("127.0.0.1", "0");
    int fd = listeningDescriptorOf(pool.listenerPort(id));
    ASSERT_GE(fd, 0);
    // A listening socket shut down for reading stays ready for ever and
    // every accept on it fails.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    ASSERT_TRUE(pool.waitFailed(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the window being measured
    std::lock_guard<std::mutex> guard(pool.lock);
    const double windowMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(pool.failed[0], std::make_pair(id, short(611)));
    // Pauses that double from 10 ms allow about log2(window / 10 ms) tries;
    // without them the thread would fail thousands of times meanwhile.
    const size_t allowed = 3 + static_cast<size_t>(std::ceil(std::log2(windowMs / 10.0 + 1.0)));
    EXPECT_LE(pool.failed.size(), allowed) << windowMs << " ms";
}

TEST(ListenerPool, ShutdownClosesTheSocketOfAHandshakeStillPending)
{
    TlsListener listener;
    RecordingListeners& pool = listener.pool;
    SilentPeers silent;
    ASSERT_TRUE(silent.connect(listener.port, 1));
    // Accepted in the order they connected: once the client behind it is
    // through, the silent peer's handshake is pending.
    SOCKET client = SocketConnect("127.0.0.1", portText(listener.port).c_str());
    boost::shared_ptr<SSLHANDLE> handle = NetEnvironment::helper->newSSLConnect(client, 3000);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(pool.waitAccepted(1));
    pool.shutdown();
    EXPECT_TRUE(closedByPeerWithin(silent.fds[0], 1000)) << "the pending handshake's socket outlived the pool";
    handle.reset();
    SocketClose(client);
}

namespace {

// The listening socket whose next accept fails as if its client had given up
// between the readiness and the accept; -1: none.
std::atomic<int> abortNextAcceptOn{-1};

}  // namespace

// The library accepts through this: a client that aborts its connection at
// the right moment cannot be staged from outside.
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags)
{
    int armed = fd;
    if (abortNextAcceptOn.compare_exchange_strong(armed, -1)) {
        errno = ECONNABORTED;
        return -1;
    }
    typedef int (*Accept4)(int, sockaddr*, socklen_t*, int);
    static const Accept4 next = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    return next(fd, address, length, flags);
}

TEST(ListenerPool, AConnectionAbortedBeforeItsAcceptIsNoFailure)
{
    RecordingListeners pool;
    const UINT64 id = pool.createListener("127.0.0.1", "0");
    const int listening = listeningDescriptorOf(pool.listenerPort(id));
    ASSERT_GE(listening, 0);
    abortNextAcceptOn = listening;
    int client = connectTo(pool.listenerPort(id));
    ASSERT_GE(client, 0);
    // The pool tries again and finds the connection that is there.
    ASSERT_TRUE(pool.waitAccepted(1));
    EXPECT_EQ(abortNextAcceptOn.load(), -1) << "the aborted accept was not staged";
    abortNextAcceptOn = -1;
    std::lock_guard<std::mutex> guard(pool.lock);
    EXPECT_TRUE(pool.failed.empty()) << "reported as failed with " << pool.failed[0].second;
    ::close(client);
}

size_t threadCount()
{
    size_t n = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.')
                ++n;
        ::closedir(tasks);
    }
    return n;
}

std::atomic<int> selfDestroyedPools{0};
std::mutex destroyingThreadsLock;
std::vector<pid_t> destroyingThreads;  // the threads the pools were destroyed on

bool threadGone(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    return ::access(path.c_str(), F_OK) != 0;
}

// A host that stops listening once it has its first client, by destroying
// the pool from inside the pool's own operation.
class OneClientListeners : public ListenerPool {
public:
    OneClientListeners() : ListenerPool(NetEnvironment::helper) {}
    ~OneClientListeners() override
    {
        shutdown();
        {
            std::lock_guard<std::mutex> guard(destroyingThreadsLock);
            destroyingThreads.push_back(pid_t(::syscall(SYS_gettid)));
        }
        ++selfDestroyedPools;
    }

protected:
    void onConnectionAccepted(UINT64, SOCKET s, boost::shared_ptr<SSLHANDLE>) override
    {
        ::close(static_cast<int>(s));
        delete this;
    }
    void onConnectionAcceptFailed(UINT64, short) override { delete this; }
};

TEST(ListenerPool, HostOperationMayDestroyThePoolOnItsOwnThread)
{
    // A sanitizer's runtime starts a helper thread with the first thread the
    // program makes; let that happen before counting.
    std::thread([] {}).join();
    const size_t threadsBefore = threadCount();
    struct Case {
        const char* what;
        bool tls;
        bool tableFull;  // the client finds every place for a handshake taken by a silent peer
    };
    // Accepted, failed (a client that is not speaking TLS), and the failure
    // of the oldest silent peer, closed to make room for the client.
    const Case cases[] = {{"accepted", false, false}, {"accept failed", true, false}, {"room made", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int goneBefore = selfDestroyedPools.load();
        auto* pool = new OneClientListeners();
        pool->setSSL(c.tls);
        const UINT16 port = pool->listenerPort(pool->createListener("127.0.0.1", "0"));
        ASSERT_NE(port, 0u);
        SilentPeers silent;
        if (c.tableFull) {
            ASSERT_TRUE(silent.connect(port, LISTENER_SSL_PENDING_MAX));
        }
        int client = connectTo(port);
        ASSERT_GE(client, 0);
        if (c.tls && !c.tableFull) {
            ASSERT_EQ(::send(client, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (selfDestroyedPools.load() == goneBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_NE(selfDestroyedPools.load(), goneBefore);
        EXPECT_TRUE(closedByPeerWithin(client, 2000));
        ::close(client);
        for (int fd : silent.fds)
            EXPECT_TRUE(closedByPeerWithin(fd, 2000)) << "a pending handshake's socket outlived its pool";
        EXPECT_EQ(connectTo(port), -1) << "the listening socket outlived its pool";
    }
    // The pool's thread ends on its own once the operation has returned,
    // and no other thread of the pool is left. A thread of an earlier test
    // may still be ending, so the count may only fall.
    std::vector<pid_t> destroyedOn;
    {
        std::lock_guard<std::mutex> guard(destroyingThreadsLock);
        destroyedOn.swap(destroyingThreads);
    }
    ASSERT_EQ(destroyedOn.size(), sizeof cases / sizeof cases[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto allGone = [&] {
        return std::all_of(destroyedOn.begin(), destroyedOn.end(), threadGone);
    };
    while (!allGone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(allGone());
    EXPECT_LE(threadCount(), threadsBefore);
}

TEST(ListenerPool, ShutdownIsIdempotentAndClosesTheListeners)
{
    RecordingListeners pool;
    UINT64 id = pool.createListener("127.0.0.1", "0");
    const UINT16 port = pool.listenerPort(id);
    pool.shutdown();
    pool.shutdown();
    EXPECT_EQ(connectTo(port), -1);
    EXPECT_EQ(pool.createListener("127.0.0.1", "0"), 0u);
    std::lock_guard<std::mutex> guard(pool.lock);
    EXPECT_TRUE(pool.closed.empty());
}
