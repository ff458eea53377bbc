// Shared pieces of the listener pool tests: the TLS set-up, a host that records
// what the pool reports, plain and TLS clients, crowds of them, and checks of
// what the pool did to a connection.
#ifndef VYRSYSTEM_TESTS_LPOOL_TEST_SUPPORT_H
#define VYRSYSTEM_TESTS_LPOOL_TEST_SUPPORT_H

#include "lpool.h"

#include "crc32.h"
#include "errdefs.h"
#include "socket.h"
#include "sslsocket.h"
#include "util.h"

#include "bounded_wait.h"
#include "descriptor_support.h"
#include "process_usage.h"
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
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lpooltest {

using namespace VyrSystem;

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
    // session, not just at the end of its handshake...
    bool echo = false;
    // ... or once the host ends the session it was handed with a close
    // notice; an end without one is the pool's refusal.
    bool awaitHandover = false;
    int threads = 4;
};

// When the data waiting on fd came in, as the system stamped it (the socket
// asks for stamps); now when there is none.
std::chrono::system_clock::time_point arrivalOfWaitingData(int fd)
{
    // Read through to the last segment waiting: its stamp is the latest.
    static thread_local char data[65536];
    char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{data, sizeof data};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT) > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const auto sinceEpoch = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
        }
    }
    return std::chrono::system_clock::now();
}

// TLS clients that connect all at once and then shake hands side by side, as
// a crowd of real clients would; a few threads move them all on without
// blocking. A client waits up to the patience given, so one kept in the
// listen backlog for a while is still served. Each client keeps how late its
// slowest answer left: its hello after the connect, each later flight after
// the server's had come in.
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
    // After join(): clients refused although every answer of theirs left
    // within the time given.
    int refusedAnsweringWithin(std::chrono::milliseconds within) const
    {
        return int(std::count_if(m_clients.begin(), m_clients.end(), [&](const Client& c) {
            return c.state == REFUSED && c.slowestAnswer < within;
        }));
    }
    // After join(): the slowest answer of any client.
    std::chrono::milliseconds slowestAnswer() const
    {
        std::chrono::milliseconds slowest(0);
        for (const Client& c : m_clients)
            slowest = std::max(slowest, c.slowestAnswer);
        return slowest;
    }

private:
    enum State { SHAKING, ECHOING, AWAITING_END, SERVED, REFUSED };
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
        // What the client answers next came in at answerDue.
        bool answering = false;
        std::chrono::system_clock::time_point answerDue{};
        std::chrono::milliseconds slowestAnswer{0};
        // The server's close notice came: the host had the session. The
        // library's contexts take an end without one for one too.
        bool closeNoticeCame = false;
    };

    static void _noteCloseNotice(int written, int, int type, const void* message, size_t size, ssl_st*, void* client)
    {
        const unsigned char* alert = static_cast<const unsigned char*>(message);
        if (!written && type == SSL3_RT_ALERT && size >= 2 && alert[1] == SSL_AD_CLOSE_NOTIFY)
            static_cast<Client*>(client)->closeNoticeCame = true;
    }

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
                if (c.state == SHAKING && !c.wantWrite) {
                    c.answering = true;
                    c.answerDue = arrivalOfWaitingData(c.fd);
                }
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
        c.answering = true;
        c.answerDue = std::chrono::system_clock::now();
        const int stamped = 1;
        if (c.fd < 0 || ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK) != 0 ||
            ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamped, sizeof stamped) != 0) {
            _end(c, REFUSED);
            return;
        }
        c.ssl = SSL_new(NetEnvironment::clientContext);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
            _end(c, REFUSED);
            return;
        }
        SSL_set_msg_callback(c.ssl, _noteCloseNotice);
        SSL_set_msg_callback_arg(c.ssl, &c);
        if (!m_shape.helloLate || !_delay(c, c.start))
            _step(c);
    }

    void _step(Client& c)
    {
        ERR_clear_error();
        int result = 0;
        if (c.state == SHAKING) {
            const uint64_t sentBefore = BIO_number_written(SSL_get_wbio(c.ssl));
            result = SSL_connect(c.ssl);
            if (BIO_number_written(SSL_get_wbio(c.ssl)) != sentBefore)
                _answered(c);
            if (result == 1 && m_shape.awaitHandover) {
                c.state = AWAITING_END;
                c.wantWrite = false;
                return;
            }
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
        } else if (c.state == ECHOING) {
            char echoed[4];
            result = SSL_read(c.ssl, echoed, sizeof echoed);
            if (result > 0) {
                _end(c, result == 4 && std::string(echoed, 4) == "ping" ? SERVED : REFUSED);
                return;
            }
        } else {
            char unasked[256];
            result = SSL_read(c.ssl, unasked, sizeof unasked);
            if (result > 0)
                return;
            if (SSL_get_error(c.ssl, result) == SSL_ERROR_ZERO_RETURN) {
                _end(c, c.closeNoticeCame ? SERVED : REFUSED);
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

    void _answered(Client& c)
    {
        if (!c.answering)
            return;
        c.answering = false;
        const auto late =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - c.answerDue);
        c.slowestAnswer = std::max(c.slowestAnswer, late);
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
}  // namespace lpooltest

#endif
