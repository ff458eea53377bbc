// Shared pieces of the connection pool tests: frames and bytes, recording and
// answering pools, loopback pairs, TLS pairs, process-wide settings kept for
// one test, and waits with a bound.
#ifndef VYRSYSTEM_TESTS_CPOOL_TEST_SUPPORT_H
#define VYRSYSTEM_TESTS_CPOOL_TEST_SUPPORT_H

#include "blocked_thread.h"
#include "cpool.h"
#include "crc32.h"
#include "errdefs.h"
#include "socket.h"
#include "sslsocket.h"
#include "util.h"

#include "descriptor_support.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cpooltest {

using namespace VyrSystem;

typedef std::vector<BYTE> Bytes;

Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes frameOf(const std::string& body, UINT8 type = 1)
{
    return FrameEncode(type, body.data(), UINT32(body.size()));
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

boost::shared_ptr<Mem> memOf(const Bytes& bytes)
{
    boost::shared_ptr<Mem> m = Mem::newMem(bytes.size());
    if (!bytes.empty())
        std::memcpy(m->rawPtr(), bytes.data(), bytes.size());
    return m;
}

boost::shared_ptr<Mem> memOf(const std::string& s)
{
    return memOf(bytesOf(s));
}

std::string textOf(const boost::shared_ptr<Mem>& m)
{
    if (!m)
        return "<null>";
    return std::string(static_cast<const char*>(m->rawPtr()), m->size());
}

Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out)
        b = BYTE(gen());
    return out;
}

// ===========================================================================
// Frame format and the two state machines, without sockets
// ===========================================================================

enum class StreamEnd { WouldBlock, PeerClosed, Reset };

// Delivers scripted chunks; each chunk is followed by one "would block".
class ScriptedTransport : public FrameTransport {
public:
    ScriptedTransport(std::vector<Bytes> chunks, StreamEnd end) : m_chunks(std::move(chunks)), m_end(end) {}

    UINT32 receive(BYTE* buffer, UINT32 length) override
    {
        while (m_chunk < m_chunks.size() && m_at == m_chunks[m_chunk].size()) {
            ++m_chunk;
            m_at = 0;
            return 0;
        }
        if (m_chunk == m_chunks.size()) {
            if (m_end == StreamEnd::PeerClosed)
                throw SocketException(623);
            if (m_end == StreamEnd::Reset)
                throw SocketException(615);
            return 0;
        }
        const Bytes& c = m_chunks[m_chunk];
        UINT32 n = UINT32(std::min<size_t>(length, c.size() - m_at));
        std::memcpy(buffer, c.data() + m_at, n);
        m_at += n;
        return n;
    }

    UINT32 send(const FrameSegment*, int) override { return 0; }

    // Like receive, each chunk is followed by one "nothing now".
    bool inputReady() override
    {
        if (m_chunk < m_chunks.size() && m_at == m_chunks[m_chunk].size()) {
            ++m_chunk;
            m_at = 0;
            return false;
        }
        return m_chunk < m_chunks.size() || m_end != StreamEnd::WouldBlock;
    }

    bool exhausted() const { return m_chunk == m_chunks.size(); }

private:
    std::vector<Bytes> m_chunks;
    StreamEnd m_end;
    size_t m_chunk = 0;
    size_t m_at = 0;
};

// The same script from a transport without a buffer of its own: it keeps
// the base class's answer to whether input is ready.
class UnbufferedScriptedTransport : public ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;
    bool inputReady() override { return FrameTransport::inputReady(); }
};

enum class InputBuffer { Own, None };

struct DecodeOutcome {
    std::vector<std::string> events;
    std::string close;  // "open", "peer" (closed by peer, 0) or "615"
};

DecodeOutcome decode(std::vector<Bytes> chunks, StreamEnd end, UINT32 cap, InputBuffer buffer = InputBuffer::Own)
{
    std::unique_ptr<ScriptedTransport> scripted;
    if (buffer == InputBuffer::Own)
        scripted.reset(new ScriptedTransport(std::move(chunks), end));
    else
        scripted.reset(new UnbufferedScriptedTransport(std::move(chunks), end));
    ScriptedTransport& transport = *scripted;
    FrameReceiveState state;
    DecodeOutcome out;
    for (int steps = 0; steps < 100000; ++steps) {
        signed char r = state.step(transport, cap);
        if (r == FRAME_RECV_HEADER) {
            out.events.push_back("arrive " + std::to_string(state.length));
        } else if (r == FRAME_RECV_COMPLETE) {
            out.events.push_back("received " + textOf(state.body));
        } else if (r == FRAME_RECV_CLOSED) {
            out.close = "peer";
            return out;
        } else if (r == FRAME_RECV_BAD) {
            out.close = "615";
            return out;
        } else if (state.lastMoved() == 0 && transport.exhausted() && end == StreamEnd::WouldBlock) {
            break;
        }
    }
    out.close = "open";
    return out;
}

std::vector<Bytes> oneByteAtATime(const Bytes& b)
{
    std::vector<Bytes> out;
    for (BYTE x : b)
        out.push_back(Bytes{x});
    return out;
}

Bytes withByte(Bytes b, size_t at, BYTE value)
{
    b[at] = value;
    return b;
}

Bytes prefix(const Bytes& b, size_t n)
{
    return Bytes(b.begin(), b.begin() + long(n));
}

struct DecodeCase {
    const char* name;
    std::vector<Bytes> chunks;
    StreamEnd end;
    UINT32 cap;
    std::vector<std::string> events;
    const char* close;
};

// Accepts bytes by a repeating script of per-call limits and records what
// each call offered.
class ThrottledTransport : public FrameTransport {
public:
    struct Offer {
        std::vector<FrameSegment> segments;
        UINT32 taken;
    };

    explicit ThrottledTransport(std::vector<UINT32> limits) : m_limits(std::move(limits)) {}

    UINT32 receive(BYTE*, UINT32) override { return 0; }

    UINT32 send(const FrameSegment* segments, int count) override
    {
        UINT32 limit = m_limits[m_calls++ % m_limits.size()];
        UINT32 taken = 0;
        for (int i = 0; i < count && taken < limit; ++i) {
            UINT32 n = std::min(segments[i].size, limit - taken);
            wire.insert(wire.end(), segments[i].data, segments[i].data + n);
            taken += n;
        }
        offers.push_back(Offer{std::vector<FrameSegment>(segments, segments + count), taken});
        return taken;
    }

    Bytes wire;
    std::vector<Offer> offers;

private:
    std::vector<UINT32> m_limits;
    size_t m_calls = 0;
};

struct SendCase {
    const char* name;
    std::vector<UINT32> limits;
};

class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        SocketLibInit();
        SignalLibInit();
    }
    void TearDown() override
    {
        SignalLibExit();
        SocketLibExit();
    }
};

::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

bool waitUntil(const std::function<bool()>& condition, int ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Event {
    std::string kind;
    UINT64 conn = 0;
    UINT64 msg = 0;
    UINT32 length = 0;
    std::string body;
    boost::shared_ptr<Mem> mem;
    bool byPeer = false;
    short code = 0;
    UINT16 countInside = 0;
    bool hostPortInside = false;
};

class RecordingPool : public ConnectionPool {
public:
    ~RecordingPool() override { shutdown(); }

    UINT64 connectionOpen(const cstring&, const cstring&, bool, UINT16) override { return 0; }

    void onConnectionOpened(UINT64 conn) override
    {
        Event e;
        e.kind = "opened";
        e.conn = conn;
        _record(e);
    }
    void onConnectionClosed(UINT64 conn, bool byPeer, short code) override
    {
        Event e;
        e.kind = "closed";
        e.conn = conn;
        e.byPeer = byPeer;
        e.code = code;
        e.countInside = connectionCount();
        cstring host, port;
        e.hostPortInside = connectionHostnamePort(conn, host, port);
        _record(e);
    }
    void onMessageArrive(UINT64 conn, UINT64 msg, UINT8, UINT32 length) override
    {
        Event e;
        e.kind = "arrive";
        e.conn = conn;
        e.msg = msg;
        e.length = length;
        _record(e);
    }
    void onMessageReceived(UINT64 conn, UINT64 msg, UINT8 type, boost::shared_ptr<Mem> body) override
    {
        if (onReceived)
            onReceived(conn, body);
        Event e;
        e.kind = "received";
        e.conn = conn;
        e.msg = msg;
        e.body = textOf(body);
        e.mem = body;
        _record(e);
        // Echo only once the event is on record: the peer may see the echo
        // and look for this side's event before this callback returns.
        if (echo)
            messageQueue(conn, type, body);
    }
    void onMessageDelivered(UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body) override
    {
        Event e;
        e.kind = "delivered";
        e.conn = conn;
        e.msg = msg;
        e.mem = body;
        _record(e);
    }
    void onMessageError(UINT64 conn, UINT64 msg, boost::shared_ptr<Mem>, short code) override
    {
        Event e;
        e.kind = "error";
        e.conn = conn;
        e.msg = msg;
        e.code = code;
        _record(e);
    }

    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

    std::vector<Event> eventsOf(UINT64 conn, const std::string& kind = "")
    {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.conn == conn && (kind.empty() || e.kind == kind))
                out.push_back(e);
        return out;
    }

    bool waitForCount(UINT64 conn, const std::string& kind, size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            size_t count = 0;
            for (auto& e : m_events)
                if ((conn == 0 || e.conn == conn) && e.kind == kind)
                    ++count;
            return count >= n;
        });
    }

    using ConnectionPool::addOpenedSocket;
    using ConnectionPool::notifyConnectionOpenedExt;
    using ConnectionPool::socketSetCount;
    using ConnectionPool::socketSetIndex;

    std::atomic<bool> echo{false};
    std::function<void(UINT64, boost::shared_ptr<Mem>)> onReceived;

private:
    void _record(const Event& e)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(e);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// A loopback TCP listener on an ephemeral port, and connected pairs from it.
class Loopback {
public:
    Loopback()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(m_fd, 1024), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~Loopback() { ::close(m_fd); }

    // (client end, server end)
    std::pair<int, int> pair()
    {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_port);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(client);
            return {-1, -1};
        }
        int server = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return {client, server};
    }

    UINT16 port() const { return m_port; }

private:
    int m_fd;
    UINT16 m_port = 0;
};

void writeAll(int fd, const Bytes& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        ASSERT_GT(n, 0);
        at += size_t(n);
    }
}

// Reads exactly n bytes within ms; fewer when the peer closes or time runs out.
Bytes readExact(int fd, size_t n, int ms = 10000)
{
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<BYTE> buffer(65536);
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            break;
        ssize_t got = ::recv(fd, buffer.data(), std::min(buffer.size(), n - out.size()), 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

// True when the peer's end reads end-of-file (or a reset) within ms.
bool readsEof(int fd, int ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    BYTE buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            return false;
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return true;
    }
}

// Bytes that wait in the kernel to be read from fd; -1 when it cannot tell.
int unreadIn(int fd)
{
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

// Bytes written to fd that the peer's kernel has not taken yet; -1 when it
// cannot tell.
int unsentIn(int fd)
{
    int unsent = 0;
    return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

bool hasNothingToRead(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

class PoolTest : public ::testing::Test {
protected:
    struct RawConnection {
        UINT64 conn;
        int peer;     // the test's end
        int poolEnd;  // what waits unread here, the pool has not read
    };

    RawConnection addRawTo(ConnectionPool& pool)
    {
        auto ends = m_net.pair();
        EXPECT_GE(ends.first, 0);
        UINT64 conn = pool.addSocket(SOCKET(ends.second), "127.0.0.1", "r", boost::shared_ptr<SSLHANDLE>());
        m_peers.push_back(ends.first);
        return RawConnection{conn, ends.first, ends.second};
    }

    // A connection whose socket buffers hold little, so what the pool sends
    // waits in the pool until the peer reads.
    RawConnection addNarrow(ConnectionPool& pool)
    {
        auto ends = m_net.pair();
        EXPECT_GE(ends.first, 0);
        int small = 16384;
        ::setsockopt(ends.second, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(ends.first, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        m_peers.push_back(ends.first);
        UINT64 conn = pool.addSocket(SOCKET(ends.second), "127.0.0.1", "n", boost::shared_ptr<SSLHANDLE>());
        return RawConnection{conn, ends.first, ends.second};
    }

    RawConnection addRaw(RecordingPool& pool, bool postOpened = false)
    {
        auto ends = m_net.pair();
        EXPECT_GE(ends.first, 0);
        UINT64 conn = pool.addSocket(SOCKET(ends.second), "127.0.0.1", cstring(std::to_string(m_net.port()).c_str()),
                                     boost::shared_ptr<SSLHANDLE>(), postOpened);
        m_peers.push_back(ends.first);
        return RawConnection{conn, ends.first, ends.second};
    }

    // Closes the test's end with a zero linger, so the pool sees a reset.
    void resetPeer(int peer)
    {
        linger reset = {1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(peer);
        m_peers.erase(std::find(m_peers.begin(), m_peers.end(), peer));
    }

    void TearDown() override
    {
        for (int fd : m_peers)
            ::close(fd);
    }

    Loopback m_net;
    std::vector<int> m_peers;
};

struct CloseCase {
    const char* name;
    std::function<void(int peer)> act;
    bool closesPeer;
    bool byPeer;
    short code;
};

// Records the arrive events a notification thread delivers and the threads
// they ran on.
class ArriveRecorder : public ConnectionPoolInterface {
public:
    void onConnectionOpened(UINT64) override {}
    void onConnectionClosed(UINT64, bool, short) override {}
    void onMessageArrive(UINT64, UINT64 msg, UINT8, UINT32) override
    {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(msg);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    void onMessageReceived(UINT64, UINT64, UINT8, boost::shared_ptr<Mem>) override {}
    void onMessageDelivered(UINT64, UINT64, boost::shared_ptr<Mem>) override {}
    void onMessageError(UINT64, UINT64, boost::shared_ptr<Mem>, short) override {}
    UINT64 SUIDFromSocket(SOCKET s) override { return s; }
    bool connectionCleanup(UINT64) override { return true; }

    bool waitForCount(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return messages.size() >= n; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<UINT64> messages;
    std::vector<std::thread::id> threads;
};

class SilentOwner : public ConnectionPoolNotifyInterface {
public:
    void notifyConnectionOpenedExt(SOCKET) override {}
    void notifyConnectionClosed(SOCKET, UINT64, bool, short) override {}
    void notifyMessageArrive(SOCKET, UINT64, UINT64, UINT8, UINT32) override {}
    void notifyMessageReceived(SOCKET, UINT64, UINT64, UINT8, boost::shared_ptr<Mem>) override {}
    void notifyMessageDelivered(SOCKET, UINT64, UINT64, boost::shared_ptr<Mem>) override {}
    void notifyMessageError(SOCKET, UINT64, UINT64, boost::shared_ptr<Mem>, short) override {}
};

// Holds the thread that calls hold() until release(); reset() readies it for
// another round. A hold that is never released ends after a minute, so a
// failing test cannot hang its pool's shutdown.
class ThreadHold {
public:
    void hold()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(guard, std::chrono::seconds(60), [this] { return m_released; });
    }

    bool waitEntered()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_entered; });
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

    void reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entered = false;
        m_released = false;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// Holds a set thread inside the hand-over of a received message, where a
// preempted set thread sits between gathering the event and passing it on.
class HeldHandOverPool : public RecordingPool {
public:
    ~HeldHandOverPool() override
    {
        release();
        shutdown();
    }

    bool waitUntilHeld() { return m_hold.waitEntered(); }
    void release() { m_hold.release(); }

protected:
    void notifyMessageReceived(SOCKET s, UINT64 conn, UINT64 msg, UINT8 type,
                               boost::shared_ptr<Mem> body) override
    {
        m_hold.hold();
        RecordingPool::notifyMessageReceived(s, conn, msg, type, std::move(body));
    }

private:
    ThreadHold m_hold;
};

// What one shutdown() call found when it returned.
struct ShutdownCall {
    std::atomic<long> thread{0};
    std::atomic<bool> returned{false};
    UINT16 countAfter = 0xFFFF;
    bool peerSawClose = false;
};

// The process's TLS helper of these tests (TlsFixture, further down).
boost::shared_ptr<SSLHelper> sharedTlsHelper();

// Holds, once armed, the thread that reads the next record of a TLS session,
// inside the TLS library, until released: a set thread held there keeps its
// set's lock.
class TlsReadHold {
public:
    explicit TlsReadHold(SSL* ssl)
    {
        SSL_set_msg_callback_arg(ssl, this);
        SSL_set_msg_callback(ssl, &TlsReadHold::onRecord);
    }

    void arm()
    {
        hold.reset();
        m_armed = true;
    }

    ThreadHold hold;

private:
    static void onRecord(int writing, int, int, const void*, size_t, SSL*, void* arg)
    {
        TlsReadHold* self = static_cast<TlsReadHold*>(arg);
        if (!writing && self->m_armed.exchange(false))
            self->hold.hold();
    }

    std::atomic<bool> m_armed{false};
};

// Reads exactly n bytes of a TLS session's plaintext within ms; fewer when
// the session ends or time runs out. The socket must be non-blocking.
Bytes readTlsExact(SSL* ssl, int fd, size_t n, int ms = 10000)
{
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<BYTE> buffer(65536);
    while (out.size() < n) {
        const int got = SSL_read(ssl, buffer.data(), int(std::min(buffer.size(), n - out.size())));
        if (got > 0) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
            continue;
        }
        if (SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ)
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            break;
    }
    return out;
}

// A TLS session over a loopback connection: the end the pool is given, with
// its server handle, and the test's end as the client.
struct TlsSocketPair {
    int poolEnd = -1;
    int peerEnd = -1;
    boost::shared_ptr<SSLHANDLE> server;
    boost::shared_ptr<SSLHANDLE> client;

    // Without a helper the connection stays plain: the same two ends, no
    // sessions.
    bool open(Loopback& net, const boost::shared_ptr<SSLHelper>& helper)
    {
        const std::pair<int, int> ends = net.pair();
        if (ends.first < 0 || ends.second < 0)
            return false;
        peerEnd = ends.first;
        poolEnd = ends.second;
        if (!helper)
            return true;
        std::thread accepter([&] { server = helper->newSSLAccept(SOCKET(poolEnd), 5000); });
        client = helper->newSSLConnect(SOCKET(peerEnd), 5000);
        accepter.join();
        return server && client;
    }
    ~TlsSocketPair()
    {
        client.reset();
        if (peerEnd >= 0)
            ::close(peerEnd);
    }
    TlsSocketPair() = default;
    TlsSocketPair(const TlsSocketPair&) = delete;
    TlsSocketPair& operator=(const TlsSocketPair&) = delete;
};

// A socket pair made right after a close: the kernel hands out the lowest
// free numbers, so one end takes the closed one, and the other end shows
// whatever is written to that number.
class ReusingPair {
public:
    bool reuses(int number)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_ends) != 0)
            return false;
        m_watcher = m_ends[0] == number ? m_ends[1] : m_ends[0];
        return m_ends[0] == number || m_ends[1] == number;
    }
    int watcher() const { return m_watcher; }
    ReusingPair() = default;
    ~ReusingPair()
    {
        for (int fd : m_ends)
            if (fd >= 0)
                ::close(fd);
    }
    ReusingPair(const ReusingPair&) = delete;
    ReusingPair& operator=(const ReusingPair&) = delete;

private:
    int m_ends[2] = {-1, -1};
    int m_watcher = -1;
};

// Sees every write a server's TLS object makes and counts those made when its
// descriptor number no longer names the socket the session was made on.
class LateWriteWatch {
public:
    void watch(SSLHANDLE& handle, int fd)
    {
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        std::unique_ptr<Watched> watched(new Watched{this, fd, st.st_dev, st.st_ino});
        BIO* bio = SSL_get_wbio(handle.getSSL());
        ASSERT_NE(bio, nullptr);
        BIO_set_callback_arg(bio, reinterpret_cast<char*>(watched.get()));
        BIO_set_callback_ex(bio, &LateWriteWatch::_onBio);
        std::lock_guard<std::mutex> guard(m_lock);
        m_watched.push_back(std::move(watched));
    }
    int lateWrites() const { return m_late.load(); }

private:
    struct Watched {
        LateWriteWatch* owner;
        int fd;
        dev_t device;
        ino_t inode;
    };

    static long _onBio(BIO* bio, int operation, const char*, size_t, int, long, int result, size_t*)
    {
        if (operation != BIO_CB_WRITE)
            return result;
        const Watched* watched = reinterpret_cast<const Watched*>(BIO_get_callback_arg(bio));
        struct stat st;
        if (::fstat(watched->fd, &st) != 0 || st.st_dev != watched->device || st.st_ino != watched->inode)
            ++watched->owner->m_late;
        return result;
    }

    std::mutex m_lock;
    std::vector<std::unique_ptr<Watched>> m_watched;
    std::atomic<int> m_late{0};
};

// Takes every event and counts only the connections that closed: what a
// churn of connections needs to know, and the base of the pools that keep
// a little more. Each pool that overrides an operation shuts down in its
// own destructor, before its operations go.
class QuietPool : public ConnectionPool {
public:
    ~QuietPool() override { shutdown(); }
    UINT64 connectionOpen(const cstring&, const cstring&, bool, UINT16) override { return 0; }
    void onConnectionOpened(UINT64) override {}
    void onConnectionClosed(UINT64, bool, short) override { ++closed; }
    void onMessageArrive(UINT64, UINT64, UINT8, UINT32) override {}
    void onMessageReceived(UINT64, UINT64, UINT8, boost::shared_ptr<Mem>) override {}
    void onMessageDelivered(UINT64, UINT64, boost::shared_ptr<Mem>) override {}
    void onMessageError(UINT64, UINT64, boost::shared_ptr<Mem>, short) override {}
    using ConnectionPool::addOpenedSocket;
    std::atomic<long> closed{0};
};

// Connections that are the newest ones opened, for the threads that queue to
// them while they close.
class RecentIds {
public:
    void add(UINT64 conn)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ids[m_next++ % m_ids.size()] = conn;
    }
    UINT64 pick(std::mt19937& random)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ids[random() % m_ids.size()];
    }

private:
    std::mutex m_lock;
    std::vector<UINT64> m_ids = std::vector<UINT64>(32, 0);
    size_t m_next = 0;
};

struct TlsFixture {
    static boost::shared_ptr<SSLHelper> helper()
    {
        static boost::shared_ptr<SSLHelper> made = make();
        return made;
    }

    static boost::shared_ptr<SSLHelper> make()
    {
        char dir[] = "/tmp/vyr_cpool_tls_XXXXXX";
        if (!::mkdtemp(dir))
            return boost::shared_ptr<SSLHelper>();
        CommonDataPathInit(dir);
        X509GenerateFiles(CommonX509PEMPath(), CommonPrivateKeyPEMPath());
        SSLLibInit();
        return SSLHelper::newSSLHelper();
    }
};

boost::shared_ptr<SSLHelper> sharedTlsHelper()
{
    return TlsFixture::helper();
}

struct Linked {
    UINT64 left;
    UINT64 right;
};

// The left pool opened the connection, the right one accepted it.
template <class Opener, class Accepter>
Linked link(Loopback& net, Opener& left, Accepter& right, bool tls)
{
    auto ends = net.pair();
    boost::shared_ptr<SSLHANDLE> leftSsl, rightSsl;
    if (tls) {
        boost::shared_ptr<SSLHelper> helper = TlsFixture::helper();
        std::thread accepter([&] { rightSsl = helper->newSSLAccept(SOCKET(ends.second), 5000); });
        leftSsl = helper->newSSLConnect(SOCKET(ends.first), 5000);
        accepter.join();
        EXPECT_TRUE(leftSsl);
        EXPECT_TRUE(rightSsl);
    }
    Linked l;
    l.left = left.addOpenedSocket(SOCKET(ends.first), "127.0.0.1", "l", leftSsl);
    l.right = right.addSocket(SOCKET(ends.second), "127.0.0.1", "r", rightSsl);
    return l;
}

class PoolToPool : public ::testing::TestWithParam<bool> {
protected:
    Loopback m_net;
};

// Bytes that differ from one test to the next, made fast enough for bodies
// of many megabytes.
Bytes patternBytes(size_t n, UINT32 seed)
{
    Bytes out(n);
    UINT32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = BYTE(x >> 24);
    }
    return out;
}

bool sameBytes(const boost::shared_ptr<Mem>& m, const Bytes& b)
{
    return m && m->size() == b.size() && std::memcmp(m->rawPtr(), b.data(), b.size()) == 0;
}

// The names in a directory of /proc, such as the ids of the process's threads.
std::set<std::string> entriesOf(const char* dir)
{
    std::set<std::string> names;
    DIR* d = ::opendir(dir);
    if (!d)
        return names;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            names.insert(e->d_name);
    ::closedir(d);
    return names;
}

size_t countEntries(const char* dir)
{
    return entriesOf(dir).size();
}

// Threads running now that were not running at `before`.
size_t threadsStartedSince(const std::set<std::string>& before)
{
    size_t started = 0;
    for (const std::string& id : entriesOf("/proc/self/task"))
        started += before.count(id) == 0;
    return started;
}

// A thread joined however the test ends; stop() unblocks it first.
class JoinedThread {
public:
    JoinedThread(std::function<void()> body, std::function<void()> stop = nullptr)
        : m_stop(std::move(stop)), m_thread(std::move(body))
    {
    }
    ~JoinedThread()
    {
        if (m_stop)
            m_stop();
        m_thread.join();
    }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

private:
    std::function<void()> m_stop;
    std::thread m_thread;
};

// Answers every request with a kilobyte (or answerSize bytes) that starts
// with the request's first four bytes, keeping nothing else.
class AnsweringPool : public QuietPool {
public:
    enum : UINT32 { ANSWER_SIZE = 1024 };
    ~AnsweringPool() override { shutdown(); }
    void onConnectionClosed(UINT64 conn, bool, short code) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed[conn] = code;
    }
    // The code the connection closed with; 0 while it is open.
    short closedWith(UINT64 conn)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_closed.find(conn);
        return it == m_closed.end() ? 0 : it->second;
    }
    void onMessageReceived(UINT64 conn, UINT64, UINT8 type, boost::shared_ptr<Mem> body) override
    {
        boost::shared_ptr<Mem> answer = Mem::newMem(answerSize);
        std::memset(answer->rawPtr(), 0x5A, answerSize);
        std::memcpy(answer->rawPtr(), body->rawPtr(), std::min<size_t>(4, body->size()));
        messageQueue(conn, type, answer);
        ++answered;
    }
    std::atomic<long> answered{0};
    UINT32 answerSize = ANSWER_SIZE;  // set before the first connection

private:
    std::mutex m_lock;
    std::map<UINT64, short> m_closed;
};

// Sends every message back as it came, keeping nothing.
class AnsweringEcho : public QuietPool {
public:
    ~AnsweringEcho() override { shutdown(); }
    void onMessageReceived(UINT64 conn, UINT64, UINT8 type, boost::shared_ptr<Mem> body) override
    {
        messageQueue(conn, type, body);
    }
};

// Keeps only the length and the first and last bytes of what it receives.
class LengthPool : public QuietPool {
public:
    ~LengthPool() override { shutdown(); }
    void onMessageReceived(UINT64, UINT64, UINT8, boost::shared_ptr<Mem> body) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const BYTE* bytes = static_cast<const BYTE*>(body->rawPtr());
        first = bytes[0];
        last = bytes[body->size() - 1];
        length = body->size();
        m_changed.notify_all();
    }
    bool waitForLength(int ms)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return length != 0; });
    }
    BYTE first = 0, last = 0;
    size_t length = 0;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

Bytes requestFrame(UINT32 sequence)
{
    Bytes body(64, 0x11);
    std::memcpy(body.data(), &sequence, sizeof sequence);
    return FrameEncode(1, body.data(), UINT32(body.size()));
}

// A process-wide pool setting changed for one test and put back after it.
class ScopedSetting {
public:
    ScopedSetting(std::function<void()> apply, std::function<void()> restore) : m_restore(std::move(restore))
    {
        apply();
    }
    ~ScopedSetting() { m_restore(); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::function<void()> m_restore;
};

ScopedSetting stallTimeout(UINT32 ms)
{
    const UINT32 old = ConnectionPool::receiveStallTimeout();
    return ScopedSetting([ms] { ConnectionPool::setReceiveStallTimeout(ms); },
                         [old] { ConnectionPool::setReceiveStallTimeout(old); });
}

ScopedSetting receiveBudget(UINT64 bytes)
{
    const UINT64 old = ConnectionPool::receiveMemoryBudget();
    return ScopedSetting([bytes] { ConnectionPool::setReceiveMemoryBudget(bytes); },
                         [old] { ConnectionPool::setReceiveMemoryBudget(old); });
}

ScopedSetting softOutputBound(UINT64 bytes, UINT32 ms)
{
    const UINT64 oldBytes = ConnectionPool::connectionOutputSoftLimit();
    const UINT32 oldMs = ConnectionPool::connectionOutputSoftMs();
    return ScopedSetting([bytes, ms] { ConnectionPool::setConnectionOutputSoftLimit(bytes, ms); },
                         [oldBytes, oldMs] { ConnectionPool::setConnectionOutputSoftLimit(oldBytes, oldMs); });
}

// Sends a frame's header and the first byte of its body, and waits until the
// pool counts that byte against the receive budget, which held base before.
bool sendsHeaderAndFirstByte(int fd, const Bytes& frame, UINT64 base)
{
    writeAll(fd, prefix(frame, FRAME_HEADER_SIZE + 1));
    return waitUntil([base] { return ConnectionPool::receiveMemoryInUse() == base + 1; });
}

// The largest value a counter took while it runs, sampled by a thread of its
// own.
class PeakWatch {
public:
    explicit PeakWatch(std::function<UINT64()> sample)
        : m_sample(std::move(sample)), m_thread([this] {
              while (!m_stop) {
                  _take();
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~PeakWatch() { stop(); }
    UINT64 stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        _take();
        return m_peak;
    }

private:
    void _take()
    {
        UINT64 now = m_sample();
        UINT64 peak = m_peak.load();
        while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
        }
    }
    std::function<UINT64()> m_sample;
    std::atomic<bool> m_stop{false};
    std::atomic<UINT64> m_peak{0};
    std::thread m_thread;
};

// How late a thread of this process wakes from a short sleep, at worst, while
// the probe runs: a timed check allows for the load of the machine it runs
// on by measuring it, not by guessing.
class LatenessProbe {
public:
    LatenessProbe()
        : m_thread([this] {
              const auto asked = std::chrono::milliseconds(1);
              while (!m_stop) {
                  const auto before = std::chrono::steady_clock::now();
                  std::this_thread::sleep_for(asked);
                  const long long late =
                      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before - asked)
                          .count();
                  if (late > m_worstUs)
                      m_worstUs = late;
              }
          })
    {
    }
    ~LatenessProbe()
    {
        m_stop = true;
        m_thread.join();
    }
    LatenessProbe(const LatenessProbe&) = delete;
    LatenessProbe& operator=(const LatenessProbe&) = delete;
    std::chrono::microseconds worst() const { return std::chrono::microseconds(m_worstUs.load()); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_worstUs{0};
    std::thread m_thread;
};

std::string capturedUntil(const std::function<bool()>& done, int ms)
{
    waitUntil(done, ms);
    return ::testing::internal::GetCapturedStderr();
}

Bytes slice(const Bytes& b, size_t from, size_t to)
{
    return Bytes(b.begin() + long(from), b.begin() + long(to));
}

size_t eventCount(RecordingPool& pool, const std::string& kind)
{
    size_t n = 0;
    for (const Event& e : pool.events())
        n += e.kind == kind;
    return n;
}

}  // namespace cpooltest

#endif
