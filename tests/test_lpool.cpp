#include "lpool_test_support.h"
#include "output_capture.h"

using namespace VyrSystem;
using namespace lpooltest;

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

// A 0 from createListener comes with one line: where, and the system's reason.
TEST(ListenerPool, ARefusedListenerSaysWhereAndWhy)
{
    // A port another socket of this machine listens on.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string heldPort = portText(ntohs(address.sin_port));

    const struct {
        const char* address;
        std::string port;
        std::string reason;
    } cases[] = {
        {"127.0.0.1", heldPort, "Address already in use [609]"},
        // A documentation address, never this machine's: bind alone refuses it.
        {"192.0.2.1", "0", "Cannot assign requested address [609]"},
        {"no.such.host.invalid", "0", "the address does not resolve [608]"},
    };
    RecordingListeners pool;
    for (const auto& c : cases) {
        OutputCapture capture(stderr);
        EXPECT_EQ(pool.createListener(c.address, c.port.c_str()), 0u) << c.address;
        EXPECT_EQ("ListenerPool :: Cannot listen on " + std::string(c.address) + ":" + c.port + ": " + c.reason +
                      " \r\n",
                  capture.finish());
    }
    ::close(holder);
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
    {
        OutputCapture capture(stderr);
        EXPECT_EQ(pool.createListener("127.0.0.1", "0"), 0u);
        EXPECT_EQ("ListenerPool :: Cannot listen on 127.0.0.1:0: the pool holds as many listeners as it can [-1] \r\n",
                  capture.finish());
    }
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
    // Backing off is no giving up: the next try comes after the first pause.
    EXPECT_TRUE(pool.waitFailed(2, 1000)) << "the listener was never tried again after its accept failed";
    std::this_thread::sleep_until(start + std::chrono::milliseconds(300));  // the window being measured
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

// Accepts on a listening socket fail as in a process out of descriptors
// (EMFILE) until release(). Staged at the accept: a process really out of
// descriptors leaves a sanitizer's runtime none for its own checks.
class DescriptorsRunOut {
public:
    explicit DescriptorsRunOut(int listening) { on = listening; }
    ~DescriptorsRunOut() { release(); }
    DescriptorsRunOut(const DescriptorsRunOut&) = delete;
    DescriptorsRunOut& operator=(const DescriptorsRunOut&) = delete;

    void release() { on = -1; }

    // The listening socket staged; -1: none.
    static std::atomic<int> on;
};
std::atomic<int> DescriptorsRunOut::on{-1};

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
    if (fd == DescriptorsRunOut::on.load()) {
        errno = EMFILE;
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

TEST(ListenerPool, AClientKeptOutWhileAcceptsFailForWantOfDescriptorsGetsInSoonAfterTheyAreFreed)
{
    // The process is out of descriptors: each accept fails and the listener
    // backs off, with the client waiting in the backlog. Once descriptors
    // are free again the client gets in at the next try, within the longest
    // pause (1 s) - not when a pending handshake runs out of time, nor never.
    struct Case {
        const char* name;
        bool tls;
    };
    const Case cases[] = {{"plain", false}, {"TLS, with a silent peer's handshake pending", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListeners pool;
        pool.setSSL(c.tls);
        const UINT64 id = pool.createListener("127.0.0.1", "0");
        const UINT16 port = pool.listenerPort(id);
        const int listening = listeningDescriptorOf(port);
        ASSERT_GE(listening, 0);
        SilentPeers pending;
        if (c.tls) {
            ASSERT_TRUE(pending.connect(port, 1));
            ASSERT_TRUE(allTakenIn(port));
        }
        SilentPeers plainClient;
        std::unique_ptr<TlsClientCrowd> tlsClient;
        DescriptorsRunOut runOut(listening);
        if (c.tls) {
            CrowdShape shape;
            shape.patience = std::chrono::milliseconds(LISTENER_SSL_ACCEPT_MS);
            tlsClient.reset(new TlsClientCrowd(port, 1, shape));
        } else {
            ASSERT_TRUE(plainClient.connect(port, 1));
        }
        ASSERT_TRUE(pool.waitFailed(1));
        EXPECT_TRUE(pool.waitFailed(2, 1000)) << "the listener was never tried again after its accept failed";
        const auto freedAt = std::chrono::steady_clock::now();
        runOut.release();
        if (!pool.waitAccepted(1, 3000)) {
            ADD_FAILURE() << "the client was never accepted once descriptors were free";
            continue;
        }
        std::lock_guard<std::mutex> guard(pool.lock);
        EXPECT_LT(pool.accepted[0].at - freedAt, std::chrono::seconds(1))
            << "accepted long after the descriptors were free";
        EXPECT_EQ(pool.accepted[0].tls, c.tls);
        for (const auto& failure : pool.failed)
            EXPECT_EQ(failure, std::make_pair(id, short(611)));
    }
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
