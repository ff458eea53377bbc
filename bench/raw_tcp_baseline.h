// Raw loopback TCP baselines for the pool and messaging benchmarks, measured
// in the same run as the figures they are set beside.
//
// RawPingPong   two threads, blocking sockets, TCP_NODELAY: the best a round
//               trip over loopback can do.
// RawRelay      the same ping-pong with one extra thread hop on each side: a
//               reader thread takes each message off the socket and hands it
//               to a handler thread (mutex and condition variable), which
//               writes the answer. That is the least a design with a reading
//               thread and a separate callback thread must pay; on a virtual
//               machine whose idle vCPUs halt, each hop that crosses vCPUs
//               costs a wake-up of tens of microseconds.
// RawStream     one send per message to a reader that counts bytes.
#ifndef VYRSYSTEM_BENCH_RAW_TCP_BASELINE_H
#define VYRSYSTEM_BENCH_RAW_TCP_BASELINE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace rawtcp {

typedef std::chrono::steady_clock Clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct TcpPair {
    int client;
    int server;
};

// A connected loopback pair with TCP_NODELAY on both ends.
inline TcpPair tcpPair()
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 4) != 0)
        std::abort();
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    TcpPair pair;
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(pair.client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        std::abort();
    pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (pair.server < 0)
        std::abort();
    int on = 1;
    ::setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(pair.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return pair;
}

inline bool readFull(int fd, unsigned char* buffer, size_t n)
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

inline bool writeFull(int fd, const unsigned char* buffer, size_t n)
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

// Ping-pong of size bytes each way between two threads.
class RawPingPong {
public:
    explicit RawPingPong(size_t size) : m_size(size), m_pair(tcpPair())
    {
        m_echo = std::thread([this] {
            std::vector<unsigned char> buffer(m_size);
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
    RawPingPong(const RawPingPong&) = delete;
    RawPingPong& operator=(const RawPingPong&) = delete;

    // Seconds for count round trips.
    double run(int count)
    {
        std::vector<unsigned char> out(m_size, 0x5A), in(m_size);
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

// Ping-pong where each side reads on one thread and answers from another.
class RawRelay {
public:
    explicit RawRelay(size_t size) : m_pair(tcpPair()), m_left(m_pair.client, size), m_right(m_pair.server, size)
    {
        m_right.target = ~0ull;
    }
    ~RawRelay()
    {
        ::shutdown(m_pair.client, SHUT_RDWR);
        ::shutdown(m_pair.server, SHUT_RDWR);
        m_left.join();
        m_right.join();
        ::close(m_pair.client);
        ::close(m_pair.server);
    }
    RawRelay(const RawRelay&) = delete;
    RawRelay& operator=(const RawRelay&) = delete;

    // Seconds for count round trips: the handlers answer each other until
    // the left one has seen count answers.
    double run(int count)
    {
        const unsigned long long base = m_left.handled.load();
        m_left.target = base + unsigned(count);
        std::vector<unsigned char> first(m_left.size, 0x5A);
        Clock::time_point start = Clock::now();
        if (!writeFull(m_pair.client, first.data(), first.size()) || !m_left.waitHandled(base + unsigned(count)))
            std::abort();
        return secondsSince(start);
    }

private:
    struct Side {
        Side(int socket, size_t bytes) : fd(socket), size(bytes)
        {
            reader = std::thread([this] { _read(); });
            handler = std::thread([this] { _handle(); });
        }
        void join()
        {
            reader.join();
            handler.join();
        }
        bool waitHandled(unsigned long long n)
        {
            std::unique_lock<std::mutex> guard(lock);
            return finished.wait_for(guard, std::chrono::seconds(60), [&] { return handled.load() >= n; });
        }

        int fd;
        size_t size;
        std::mutex lock;
        std::condition_variable arrivedChanged;
        std::condition_variable finished;
        unsigned long long arrived = 0;
        bool closed = false;
        std::atomic<unsigned long long> handled{0};
        std::atomic<unsigned long long> target{0};
        std::thread reader;
        std::thread handler;

    private:
        void _read()
        {
            std::vector<unsigned char> buffer(size);
            while (readFull(fd, buffer.data(), size)) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    ++arrived;
                }
                arrivedChanged.notify_one();
            }
            std::lock_guard<std::mutex> guard(lock);
            closed = true;
            arrivedChanged.notify_one();
        }
        void _handle()
        {
            std::vector<unsigned char> answer(size, 0x5A);
            unsigned long long seen = 0;
            for (;;) {
                unsigned long long fresh = 0;
                {
                    std::unique_lock<std::mutex> guard(lock);
                    arrivedChanged.wait(guard, [&] { return arrived > seen || closed; });
                    if (arrived == seen)
                        return;
                    fresh = arrived - seen;
                    seen = arrived;
                }
                for (; fresh > 0; --fresh) {
                    const unsigned long long n = ++handled;
                    if (n < target.load()) {
                        writeFull(fd, answer.data(), size);
                    } else {
                        std::lock_guard<std::mutex> guard(lock);
                        finished.notify_all();
                    }
                }
            }
        }
    };

    TcpPair m_pair;
    Side m_left;
    Side m_right;
};

// One send of size bytes per message to a reader that counts what arrives.
class RawStream {
public:
    explicit RawStream(size_t size) : m_size(size), m_pair(tcpPair())
    {
        m_reader = std::thread([this] {
            std::vector<unsigned char> buffer(1 << 16);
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
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;

    // Seconds until count messages were sent and read.
    double run(int count)
    {
        std::vector<unsigned char> frame(m_size, 0x5A);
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

}  // namespace rawtcp

#endif
