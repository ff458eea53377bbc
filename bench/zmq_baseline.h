// ZeroMQ baselines for the pool and messaging benchmarks, over loopback TCP
// and measured in the same run as the figures they are set beside. ZeroMQ is
// a benchmark-only dependency; the library does not use it.
//
// ZmqStream   PUSH/PULL: the producer hands each message to ZeroMQ's I/O
//             thread, which writes the socket; the reading side's I/O thread
//             hands them to the consumer. The same design as the pool's
//             one-way stream.
// ZmqReqRep   REQ/REP: a client thread sends a request and waits for the
//             answer, which an echo thread sends back.
#ifndef VYRSYSTEM_BENCH_ZMQ_BASELINE_H
#define VYRSYSTEM_BENCH_ZMQ_BASELINE_H

#include <zmq.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zmqbase {

typedef std::chrono::steady_clock Clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One context per side, as two processes would have: each side's sockets
// share their side's I/O thread, as the pool's connections share its
// threads.
enum Side { SENDER = 0, RECEIVER = 1 };

inline void* context(Side side)
{
    static void* contexts[2] = {zmq_ctx_new(), zmq_ctx_new()};
    if (contexts[side] == nullptr)
        std::abort();
    return contexts[side];
}

inline void* openSocket(Side side, int type)
{
    void* s = zmq_socket(context(side), type);
    if (s == nullptr)
        std::abort();
    int linger = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
    return s;
}

// Binds to an ephemeral loopback port and returns the endpoint to connect to.
inline std::string bindEphemeral(void* s)
{
    if (zmq_bind(s, "tcp://127.0.0.1:*") != 0)
        std::abort();
    char endpoint[256];
    size_t size = sizeof(endpoint);
    if (zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0)
        std::abort();
    return endpoint;
}

class ZmqStream {
public:
    explicit ZmqStream(size_t size) : m_size(size), m_pull(openSocket(RECEIVER, ZMQ_PULL)), m_push(openSocket(SENDER, ZMQ_PUSH))
    {
        std::string endpoint = bindEphemeral(m_pull);
        if (zmq_connect(m_push, endpoint.c_str()) != 0)
            std::abort();
        run(1000);  // connected and warm
    }
    ~ZmqStream()
    {
        zmq_close(m_push);
        zmq_close(m_pull);
    }
    ZmqStream(const ZmqStream&) = delete;
    ZmqStream& operator=(const ZmqStream&) = delete;

    // Seconds from the first send until the consumer has every message.
    double run(int count)
    {
        std::vector<unsigned char> out(m_size, 0x42);
        Clock::time_point start = Clock::now();
        std::thread consumer([&] {
            std::vector<unsigned char> in(m_size);
            for (int i = 0; i < count; ++i)
                if (zmq_recv(m_pull, in.data(), in.size(), 0) < 0)
                    std::abort();
        });
        for (int i = 0; i < count; ++i)
            if (zmq_send(m_push, out.data(), out.size(), 0) < 0)
                std::abort();
        consumer.join();
        return secondsSince(start);
    }

private:
    size_t m_size;
    void* m_pull;
    void* m_push;
};

class ZmqReqRep {
public:
    explicit ZmqReqRep(size_t size) : m_size(size), m_rep(openSocket(RECEIVER, ZMQ_REP)), m_req(openSocket(SENDER, ZMQ_REQ))
    {
        std::string endpoint = bindEphemeral(m_rep);
        if (zmq_connect(m_req, endpoint.c_str()) != 0)
            std::abort();
        m_echo = std::thread([this] {
            std::vector<unsigned char> buffer(m_size);
            for (;;) {
                int n = zmq_recv(m_rep, buffer.data(), buffer.size(), 0);
                if (n < 0 || size_t(n) != m_size || zmq_send(m_rep, buffer.data(), m_size, 0) < 0)
                    return;  // the context is ending
            }
        });
        run(100);
    }
    ~ZmqReqRep()
    {
        // A one-byte request tells the echo thread to end.
        unsigned char stop = 0;
        zmq_send(m_req, &stop, 1, 0);
        m_echo.join();
        zmq_close(m_req);
        zmq_close(m_rep);
    }
    ZmqReqRep(const ZmqReqRep&) = delete;
    ZmqReqRep& operator=(const ZmqReqRep&) = delete;

    // Seconds for count round trips.
    double run(int count)
    {
        std::vector<unsigned char> out(m_size, 0x5A), in(m_size);
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
            if (zmq_send(m_req, out.data(), m_size, 0) < 0 || zmq_recv(m_req, in.data(), m_size, 0) < 0)
                std::abort();
        return secondsSince(start);
    }

private:
    size_t m_size;
    void* m_rep;
    void* m_req;
    std::thread m_echo;
};

}  // namespace zmqbase

#endif
