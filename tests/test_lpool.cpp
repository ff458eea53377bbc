#include "lpool.h"

#include "crc32.h"
#include "errdefs.h"
#include "socket.h"
#include "sslsocket.h"
#include "util.h"

#include "descriptor_support.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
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
        Accepted a{listener, s, static_cast<bool>(ssl), ssl};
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

namespace {

// ListenerInputWaiting on a thread of its own: 1 or 0 for its answer, -1
// when it had none within ms (the socket is then shut down to let it go).
int inputWaitingWithin(int fd, int ms)
{
    std::mutex lock;
    std::condition_variable done;
    int answer = -1;
    std::thread asking([&] {
        const bool waiting = ListenerInputWaiting(SOCKET(fd));
        std::lock_guard<std::mutex> guard(lock);
        answer = waiting ? 1 : 0;
        done.notify_all();
    });
    bool answered;
    {
        std::unique_lock<std::mutex> guard(lock);
        answered = done.wait_for(guard, std::chrono::milliseconds(ms), [&] { return answer != -1; });
    }
    if (!answered)
        ::shutdown(fd, SHUT_RDWR);
    asking.join();
    return answered ? answer : -1;
}

}  // namespace

TEST(ListenerPool, InputWaitingTellsUnreadBytesFromNoneWithoutTakingThem)
{
    // The accepted socket blocks, as the pool's accepted sockets do: the
    // question must be answered at once all the same.
    struct Case {
        const char* name;
        bool sends;   // the peer sends a byte
        bool closes;  // then closes its end
        int answer;
    };
    const Case cases[] = {
        {"nothing sent", false, false, 0},
        {"a byte sent", true, false, 1},
        {"closed without a byte", false, true, 0},
        {"a byte sent, then closed", true, true, 1},
    };
    SOCKET listening = SocketListener("127.0.0.1", "0");
    SocketSetNonBlocking(listening, true);
    const UINT16 port = ListenerLocalPort(listening);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = connectTo(port);
        ASSERT_GE(peer, 0);
        pollfd ready{int(listening), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 1000), 1);
        const int ours = int(ListenerAcceptNext(listening));
        ASSERT_GT(ours, 0);
        EXPECT_FALSE(::fcntl(ours, F_GETFL) & O_NONBLOCK);
        if (c.sends) {
            ASSERT_EQ(::send(peer, "x", 1, MSG_NOSIGNAL), 1);
        }
        if (c.closes) {
            ::close(peer);
            peer = -1;
        }
        if (c.sends || c.closes) {
            pollfd arrived{ours, POLLIN, 0};
            ASSERT_EQ(::poll(&arrived, 1, 1000), 1);
        }
        EXPECT_EQ(inputWaitingWithin(ours, 1000), c.answer);
        if (c.sends) {
            char byte = 0;
            EXPECT_EQ(::recv(ours, &byte, 1, MSG_DONTWAIT), 1) << "the byte was taken";
            EXPECT_EQ(byte, 'x');
        }
        ::close(ours);
        if (peer >= 0)
            ::close(peer);
    }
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

// True while the pool has closed none of fds.
bool noneClosed(const std::vector<int>& fds)
{
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0)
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

// TLS clients that connect all at once and then shake hands side by side, as
// a crowd of real clients would: each sends its hello as soon as it is
// connected, and answers the server's reply a round trip after it came, as a
// client far away does; a few threads move them all on without blocking. A
// client waits up to the patience given, so one kept in the listen backlog
// for a while is still served.
class TlsClientCrowd {
public:
    TlsClientCrowd(UINT16 port, int count, std::chrono::milliseconds patience,
                   std::chrono::milliseconds roundTrip = std::chrono::milliseconds(0), int threads = 4)
        : m_port(port),
          m_clients(size_t(count)),
          m_deadline(std::chrono::steady_clock::now() + patience),
          m_roundTrip(roundTrip)
    {
        const int used = std::max(1, std::min(threads, count));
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
    enum State { SHAKING, SERVED, REFUSED };
    typedef std::chrono::steady_clock Clock;
    struct Client {
        int fd = -1;
        ssl_st* ssl = nullptr;
        State state = SHAKING;
        bool wantWrite = false;
        Clock::time_point start{};
        // The server's reply is answered at answerAt, once.
        bool replyCame = false;
        Clock::time_point answerAt{};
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
            bool shaking = false;
            for (size_t i : mine) {
                Client& c = m_clients[i];
                if (c.state != SHAKING)
                    continue;
                shaking = true;
                if (c.replyCame && c.answerAt > now) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.answerAt - now);
                    waitMs = std::min(waitMs, long(left.count()));
                    continue;
                }
                polled.push_back(pollfd{c.fd, short(c.wantWrite ? POLLOUT : POLLIN), 0});
                which.push_back(i);
            }
            if (!shaking)
                return;
            if (::poll(polled.data(), polled.size(), int(waitMs)) <= 0)
                continue;
            for (size_t k = 0; k < polled.size(); ++k) {
                Client& c = m_clients[which[k]];
                if (polled[k].revents == 0)
                    continue;
                if (!c.replyCame && !c.wantWrite) {
                    c.replyCame = true;
                    c.answerAt = now + m_roundTrip;
                    if (m_roundTrip.count() > 0)
                        continue;
                }
                _step(c);
            }
        }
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
        _step(c);
    }

    void _step(Client& c)
    {
        ERR_clear_error();
        const int result = SSL_connect(c.ssl);
        if (result == 1) {
            _end(c, SERVED);
            return;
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
    std::chrono::milliseconds m_roundTrip;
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

TEST(ListenerPool, AFullTableOfPendingHandshakesMakesRoomByClosingItsOldestSilentPeer)
{
    // The table is full of peers that connected and then said nothing (but
    // for the oldest, in one case, which sent the first byte of a hello); the
    // next client takes the place of the oldest silent one at once, long
    // before any of them runs out of time.
    struct Case {
        const char* name;
        bool firstSpeaks;  // the oldest peer sent a byte
        size_t closed;     // the peer that makes room, by age
    };
    const Case cases[] = {
        {"all silent", false, 0},
        {"only the oldest has spoken", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsListener listener;
        RecordingListeners& pool = listener.pool;
        SilentPeers peers;
        const auto connectedAt = std::chrono::steady_clock::now();
        for (size_t i = 0; i < LISTENER_SSL_PENDING_MAX; ++i) {
            ASSERT_TRUE(peers.connect(listener.port, 1));
            if (i == 0 && c.firstSpeaks) {
                ASSERT_EQ(::send(peers.fds.back(), "\x16", 1, MSG_NOSIGNAL), 1);
            }
        }
        SOCKET client = SocketConnect("127.0.0.1", portText(listener.port).c_str());
        // Shorter than the silent peers' own bound: only a place made for it
        // lets this client in.
        boost::shared_ptr<SSLHANDLE> handle =
            NetEnvironment::helper->newSSLConnect(client, LISTENER_SSL_ACCEPT_MS - 1000);
        EXPECT_TRUE(handle) << "the client was kept out by a full table";
        EXPECT_TRUE(pool.waitAccepted(1));
        EXPECT_TRUE(closedByPeerWithin(peers.fds[c.closed], 1000));
        if (msSince(connectedAt) < LISTENER_SSL_ACCEPT_MS - 500) {
            std::lock_guard<std::mutex> guard(pool.lock);
            EXPECT_EQ(pool.failed, (std::vector<std::pair<UINT64, short>>{{listener.id, -1}}));
            // The others keep their places.
            for (size_t i = 0; i < peers.fds.size(); ++i) {
                pollfd p{peers.fds[i], POLLIN, 0};
                if (i != c.closed) {
                    EXPECT_EQ(::poll(&p, 1, 0), 0) << "peer " << i << " was closed too";
                }
            }
        }
        handle.reset();
        SocketClose(client);
    }
}

TEST(ListenerPool, AFullTableOfSpokenHandshakesKeepsTheNextClientInTheBacklogUntilOneEnds)
{
    // Every place is held by a peer that has begun its hello: none of them
    // gives way. The newcomer waits in the listen backlog, with the pool's
    // thread asleep, and gets in as soon as a place is free - a peer went
    // away, or the table ran out of time - or TLS is switched off.
    enum Release { PEER_LEAVES, TIME_RUNS_OUT, TLS_SWITCHED_OFF };
    struct Case {
        const char* name;
        Release release;
    };
    const Case cases[] = {
        {"the oldest peer goes away", PEER_LEAVES},
        {"the table runs out of time", TIME_RUNS_OUT},
        {"TLS is switched off", TLS_SWITCHED_OFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsListener listener;
        RecordingListeners& pool = listener.pool;
        SilentPeers peers;
        const auto connectedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(connectSpeakingPeers(peers, listener.port, LISTENER_SSL_PENDING_MAX));
        // A TLS newcomer that waits longer than the table's bound; a plain one
        // for a pool that stops asking for TLS.
        std::unique_ptr<TlsClientCrowd> tlsNewcomer;
        SilentPeers plainNewcomer;
        if (c.release == TLS_SWITCHED_OFF) {
            ASSERT_TRUE(plainNewcomer.connect(listener.port, 1));
        } else {
            const std::chrono::milliseconds patience(3 * LISTENER_SSL_ACCEPT_MS);
            tlsNewcomer.reset(new TlsClientCrowd(listener.port, 1, patience));
        }

        const auto cpuBefore = processCpuTime();
        const auto waitStart = std::chrono::steady_clock::now();
        EXPECT_FALSE(pool.waitAccepted(1, 500)) << "the newcomer got past a full table";
        const double cpuShare = std::chrono::duration<double>(processCpuTime() - cpuBefore).count() /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStart).count();
        EXPECT_LT(cpuShare, 0.25) << "the pool's thread spun while the newcomer waited";
        if (msSince(connectedAt) < LISTENER_SSL_ACCEPT_MS - 500) {
            std::lock_guard<std::mutex> guard(pool.lock);
            EXPECT_TRUE(pool.failed.empty()) << "a handshake under way was closed to make room";
            EXPECT_TRUE(noneClosed(peers.fds)) << "a peer that had spoken was closed";
        }

        switch (c.release) {
        case PEER_LEAVES:
            ASSERT_EQ(::shutdown(peers.fds[0], SHUT_WR), 0);
            break;
        case TIME_RUNS_OUT:
            ASSERT_TRUE(pool.waitFailed(1, LISTENER_SSL_ACCEPT_MS + 2000));
            EXPECT_GE(msSince(connectedAt), LISTENER_SSL_ACCEPT_MS - 100);
            break;
        case TLS_SWITCHED_OFF:
            pool.setSSL(false);
            break;
        }
        EXPECT_TRUE(pool.waitAccepted(1, 1000)) << "the newcomer still waited once a place was free";
        if (tlsNewcomer) {
            tlsNewcomer->join();
            EXPECT_EQ(tlsNewcomer->served(), 1);
        }
        std::lock_guard<std::mutex> guard(pool.lock);
        ASSERT_EQ(pool.accepted.size(), 1u);
        EXPECT_EQ(pool.accepted[0].tls, c.release != TLS_SWITCHED_OFF);
        if (c.release == PEER_LEAVES && msSince(connectedAt) < LISTENER_SSL_ACCEPT_MS - 500) {
            EXPECT_EQ(pool.failed, (std::vector<std::pair<UINT64, short>>{{listener.id, -1}}));
            EXPECT_TRUE(noneClosed(std::vector<int>(peers.fds.begin() + 1, peers.fds.end())));
        }
    }
}

TEST(ListenerPool, NewcomersTakeThePlacesOfSilentPeersOldestFirstAndNeverOfPeersThatSpoke)
{
    // Every other place is held by a peer that said nothing, the rest by
    // peers that began their hello. Each newcomer takes the place of the
    // oldest silent peer; once none is left the next one waits, and no peer
    // that spoke is closed for it.
    TlsListener listener;
    RecordingListeners& pool = listener.pool;
    SilentPeers table;
    std::vector<int> spoken;
    const auto connectedAt = std::chrono::steady_clock::now();
    for (size_t i = 0; i < LISTENER_SSL_PENDING_MAX; ++i) {
        if (i % 2 == 0) {
            ASSERT_TRUE(table.connect(listener.port, 1));
        } else {
            ASSERT_TRUE(connectSpeakingPeers(table, listener.port, 1));
            spoken.push_back(table.fds.back());
        }
    }
    SilentPeers newcomers;
    for (size_t i = 0; i < LISTENER_SSL_PENDING_MAX / 2; ++i) {
        ASSERT_TRUE(connectSpeakingPeers(newcomers, listener.port, 1));
        ASSERT_TRUE(closedByPeerWithin(table.fds[2 * i], 1000)) << "silent peer " << 2 * i << " kept its place";
    }
    ASSERT_TRUE(connectSpeakingPeers(newcomers, listener.port, 1));
    EXPECT_FALSE(pool.waitFailed(LISTENER_SSL_PENDING_MAX / 2 + 1, 500)) << "a peer that spoke was closed";
    ASSERT_LT(msSince(connectedAt), LISTENER_SSL_ACCEPT_MS - 200) << "too slow to tell: the table ran out of time";
    std::lock_guard<std::mutex> guard(pool.lock);
    EXPECT_EQ(pool.failed.size(), LISTENER_SSL_PENDING_MAX / 2);
    EXPECT_TRUE(pool.accepted.empty());
    EXPECT_TRUE(noneClosed(spoken)) << "a peer of the table that spoke was closed";
    EXPECT_TRUE(noneClosed(newcomers.fds)) << "a newcomer was closed";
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

// A TLS client that has sent its whole hello and waits for the answer.
struct HelloSent {
    int fd = -1;
    ssl_st* ssl = nullptr;

    bool send(UINT16 port)
    {
        fd = connectTo(port);
        if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            return false;
        ssl = SSL_new(NetEnvironment::clientContext);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
            return false;
        const int result = SSL_connect(ssl);
        return result < 0 && SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ;
    }
    ~HelloSent()
    {
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

TEST(ListenerPool, APeerWhoseFirstBytesAreStillUnreadIsNotTakenForSilent)
{
    // The table is full: three silent peers, the oldest, then peers that
    // spoke. Two newcomers are ready on two listeners in one pass of the
    // pool's thread; the first takes the place of a silent peer, and while
    // that peer's refusal is reported the last silent one begins its hello.
    // Its bytes are not read yet, but it has spoken: the second newcomer
    // must wait in the backlog rather than close it or be taken in past the
    // table, its hello unanswered.
    auto held = std::make_shared<HeldReports>(2);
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

    SilentPeers silent;
    SilentPeers spoken;
    const auto connectedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.connect(first, 3));
    ASSERT_TRUE(connectSpeakingPeers(spoken, first, LISTENER_SSL_PENDING_MAX - 3));
    SilentPeers newcomers;
    // The first newcomer closes the oldest silent peer; while that is
    // reported, the next two queue up on the two listeners.
    ASSERT_TRUE(connectSpeakingPeers(newcomers, first, 1));
    ASSERT_TRUE(held->waitHeld(1));
    ASSERT_TRUE(connectSpeakingPeers(newcomers, first, 1));
    HelloSent waiting;
    ASSERT_TRUE(waiting.send(second));
    held->release(1);
    // The newcomer on the first listener closes the next silent peer; while
    // that is reported, the last silent peer speaks.
    ASSERT_TRUE(held->waitHeld(2));
    ASSERT_EQ(::send(silent.fds[2], "\x16", 1, MSG_NOSIGNAL), 1);
    held->release(2);

    EXPECT_TRUE(closedByPeerWithin(silent.fds[0], 1000));
    EXPECT_TRUE(closedByPeerWithin(silent.fds[1], 1000));
    EXPECT_FALSE(closedByPeerWithin(silent.fds[2], 500)) << "a peer that had spoken was taken for silent";
    ASSERT_LT(msSince(connectedAt), LISTENER_SSL_ACCEPT_MS - 200) << "too slow to tell: the table ran out of time";
    std::lock_guard<std::mutex> guard(pool.lock);
    EXPECT_EQ(pool.failed.size(), 2u);
    EXPECT_TRUE(noneClosed(spoken.fds));
    EXPECT_TRUE(noneClosed(newcomers.fds));
    EXPECT_TRUE(noneClosed({waiting.fd})) << "the newcomer past a full table was taken in";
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
    const auto patience = std::chrono::seconds(60);
    const auto roundTrip = std::chrono::milliseconds(250);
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
        TlsClientCrowd crowd(port, count, patience, roundTrip);
        crowd.join();
        total += count;
        EXPECT_EQ(crowd.served(), count) << crowd.refused() << " refused";
        EXPECT_TRUE(pool.waitServed(total, 5000)) << pool.served.load() << " of " << total << " handed over";
        EXPECT_EQ(pool.refused.load(), 0);
        std::printf("%d TLS clients at once: %d through their side of the handshake, %d refused, in %ld ms "
                    "(the slowest %ld ms); %ld of %ld handed to the host so far\n",
                    count, crowd.served(), crowd.refused(), msSince(start), crowd.slowestMs(), pool.served.load(),
                    total);
    }
}

namespace {

// Peers that never speak, each connected again as soon as the pool closes
// it: a crowd of idle clients that retry.
class RemadeSilentPeers {
public:
    RemadeSilentPeers(UINT16 port, int count) : m_port(port)
    {
        for (int i = 0; i < count && m_fds.size() == size_t(i); ++i) {
            const int fd = connectTo(port);
            if (fd >= 0)
                m_fds.push_back(fd);
        }
        m_thread = std::thread([this] { _remake(); });
    }
    ~RemadeSilentPeers()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    RemadeSilentPeers(const RemadeSilentPeers&) = delete;
    RemadeSilentPeers& operator=(const RemadeSilentPeers&) = delete;

    size_t count() const { return m_fds.size(); }
    long remade() const { return m_remade.load(); }

private:
    void _remake()
    {
        std::vector<pollfd> polled(m_fds.size());
        while (!m_stop) {
            for (size_t i = 0; i < m_fds.size(); ++i)
                polled[i] = pollfd{m_fds[i], POLLIN, 0};
            if (::poll(polled.data(), polled.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < m_fds.size(); ++i) {
                char byte;
                if (polled[i].revents == 0 || ::recv(m_fds[i], &byte, 1, MSG_DONTWAIT) > 0)
                    continue;
                ::close(m_fds[i]);
                m_fds[i] = connectTo(m_port);
                ++m_remade;
            }
        }
    }

    UINT16 m_port;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_remade{0};
    std::thread m_thread;
};

}  // namespace

TEST(ListenerPool, SilentConnectionsMadeAgainWhenClosedKeepNoTlsClientOut)
{
    const int silentCount = 600;
    const int clientThreads = 10;
    const int clientsEach = 10;
    if (!raiseDescriptorLimit(4096))
        GTEST_SKIP() << "the descriptor hard limit is below the test's need";
    TlsListener listener;
    RecordingListeners& pool = listener.pool;
    RemadeSilentPeers silent(listener.port, silentCount);
    ASSERT_EQ(silent.count(), size_t(silentCount));
    // The table is full once the first silent peer has made room.
    ASSERT_TRUE(pool.waitFailed(1));

    std::atomic<int> served{0};
    std::atomic<long> slowestMs{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < clientThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < clientsEach; ++i) {
                const auto start = std::chrono::steady_clock::now();
                SOCKET client = SocketConnect("127.0.0.1", portText(listener.port).c_str());
                boost::shared_ptr<SSLHANDLE> handle =
                    NetEnvironment::helper->newSSLConnect(client, LISTENER_SSL_ACCEPT_MS);
                const long took = msSince(start);
                const bool ok = static_cast<bool>(handle);
                handle.reset();
                SocketClose(client);
                if (took > slowestMs)
                    slowestMs = took;
                // A client kept out costs the whole bound; the rest of this
                // thread's clients would only repeat it.
                if (!ok)
                    return;
                ++served;
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(served.load(), clientThreads * clientsEach) << "TLS clients kept out by silent peers";
    EXPECT_TRUE(pool.waitAccepted(size_t(served.load())));
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        for (auto& failure : pool.failed)
            ASSERT_EQ(std::make_pair(listener.id, short(-1)), failure);
    }
    std::printf("%d silent peers, made again %ld times: %d of %d TLS clients served, the slowest in %ld ms "
                "(bound %u ms)\n",
                silentCount, silent.remade(), served.load(), clientThreads * clientsEach, slowestMs.load(),
                unsigned(LISTENER_SSL_ACCEPT_MS));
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
