// Ten thousand connections to one pool, each exchanging a few requests,
// against a raw TCP echo server on one epoll thread in the same run.
//
// The pool answers every request from its notification thread; the raw
// server echoes the same bytes. The clients live in this process as plain
// sockets driven by one epoll thread, the same for both servers: each sends a
// request, waits for the answer, and sends the next until it has had its
// share. The clients are a child process of their own.
//
// Counters: connect_s (connect, accept and add every connection), pool_req_per_s,
// raw_req_per_s and ratio = pool_req_per_s / raw_req_per_s, rss_mib_per_kconn
// (the process's resident memory added by the pool's connections, per
// thousand), threads (threads the pool added). A run that loses an answer
// stops with an error. The process raises its own descriptor limit.
// Uses the signal ports 127.0.0.1:8888-8908.
#include "cpool.h"
#include "errdefs.h"
#include "socket.h"

#include "raw_tcp_baseline.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace VyrSystem;
using rawtcp::Clock;
using rawtcp::secondsSince;

namespace {

const int CONNECTIONS = 10000;
const int REQUESTS_EACH = 4;
const UINT32 BODY = 100;

bool raiseDescriptorLimit(rlim_t want)
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= want)
        return true;
    // Raising the hard limit too needs the privilege to; without it the
    // hard limit is as far as it goes.
    limit.rlim_cur = want;
    if (limit.rlim_max < want)
        limit.rlim_max = want;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t countThreads()
{
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++n;
        ::closedir(dir);
    }
    return n;
}

double residentMiB()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::atof(line + 6);
    std::fclose(status);
    return kib / 1024;
}

class Listener {
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_fd, 4096) != 0)
            std::abort();
        socklen_t len = sizeof(addr);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(m_fd); }

    int accept() { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
    UINT16 port() const { return m_port; }

private:
    int m_fd;
    UINT16 m_port = 0;
};

int connectTo(UINT16 port)
{
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (client >= 0)
            ::close(client);
        return -1;
    }
    int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return client;
}

// Drives every client: sends a request, waits for its whole answer (a frame
// of the same size), sends the next. Returns false when an answer is missing
// after the time allowed.
bool exchangeRequests(const std::vector<int>& clients, int requestsEach)
{
    const std::vector<BYTE> body(BODY, 0x42);
    const std::vector<BYTE> request = FrameEncode(1, body.data(), BODY);
    int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> sent(clients.size(), 0);
    std::vector<size_t> got(clients.size(), 0);
    std::vector<char> done(clients.size(), 0);
    for (size_t i = 0; i < clients.size(); ++i) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, clients[i], &ev);
        if (!rawtcp::writeFull(clients[i], request.data(), request.size()))
            std::abort();
        sent[i] = 1;
    }
    size_t finished = 0;
    std::vector<epoll_event> ready(1024);
    std::vector<BYTE> buffer(65536);
    while (finished < clients.size()) {
        int n = ::epoll_wait(poller, ready.data(), int(ready.size()), 30000);
        if (n <= 0)
            break;
        for (int k = 0; k < n; ++k) {
            const size_t i = ready[size_t(k)].data.u64;
            ssize_t r = ::recv(clients[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (r <= 0)
                continue;
            got[i] += size_t(r);
            while (got[i] >= request.size() * size_t(sent[i]) && sent[i] < requestsEach) {
                if (!rawtcp::writeFull(clients[i], request.data(), request.size()))
                    std::abort();
                ++sent[i];
            }
            if (!done[i] && sent[i] == requestsEach && got[i] == request.size() * size_t(requestsEach)) {
                done[i] = 1;
                ++finished;
            }
        }
    }
    ::close(poller);
    return finished == clients.size();
}

class EchoPool : public ConnectionPool {
public:
    ~EchoPool() override { shutdown(); }
    UINT64 connectionOpen(const cstring&, const cstring&, bool, UINT16) override { return 0; }
    void onConnectionOpened(UINT64) override {}
    void onConnectionClosed(UINT64, bool, short) override {}
    void onMessageArrive(UINT64, UINT64, UINT8, UINT32) override {}
    void onMessageDelivered(UINT64, UINT64, boost::shared_ptr<Mem>) override {}
    void onMessageError(UINT64, UINT64, boost::shared_ptr<Mem>, short) override {}
    void onMessageReceived(UINT64 conn, UINT64, UINT8 type, boost::shared_ptr<Mem> body) override
    {
        messageQueue(conn, type, body);
    }
};

// Echoes whatever arrives on any of its sockets, on one epoll thread.
class RawEchoServer {
public:
    explicit RawEchoServer(const std::vector<int>& sockets) : m_poller(::epoll_create1(EPOLL_CLOEXEC))
    {
        for (int fd : sockets) {
            epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(m_poller, EPOLL_CTL_ADD, fd, &ev);
        }
        m_thread = std::thread([this] { _serve(); });
    }
    ~RawEchoServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_poller);
    }

private:
    void _serve()
    {
        std::vector<epoll_event> ready(1024);
        std::vector<BYTE> buffer(65536);
        while (!m_stop) {
            int n = ::epoll_wait(m_poller, ready.data(), int(ready.size()), 50);
            for (int k = 0; k < n; ++k) {
                int fd = ready[size_t(k)].data.fd;
                ssize_t r = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (r > 0)
                    rawtcp::writeFull(fd, buffer.data(), size_t(r));
            }
        }
    }

    int m_poller;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void closeAll(std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// The clients run in a process of their own, so the server's figures are its
// own and each process needs only one descriptor per connection. It is
// forked before the server starts any thread and obeys commands on a pipe.
class ClientProcess {
public:
    enum Op { CONNECT = 1, EXCHANGE = 2, CLOSE = 3 };
    struct Command {
        int op;
        int arg;
    };
    struct Reply {
        int ok;
    };

    ClientProcess()
    {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
            std::abort();
        m_pid = ::fork();
        if (m_pid < 0)
            std::abort();
        if (m_pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            _serve(down[0], up[1]);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        m_commands = down[1];
        m_replies = up[0];
    }
    ~ClientProcess()
    {
        ::close(m_commands);  // the child ends at end-of-file
        ::close(m_replies);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

    void send(Op op, int arg)
    {
        Command c = {op, arg};
        if (::write(m_commands, &c, sizeof c) != ssize_t(sizeof c))
            std::abort();
    }
    bool reply()
    {
        Reply r = {0};
        return ::read(m_replies, &r, sizeof r) == ssize_t(sizeof r) && r.ok != 0;
    }

private:
    static void _serve(int commands, int replies)
    {
        raiseDescriptorLimit(CONNECTIONS + 256);
        std::vector<int> clients;
        Command c;
        while (::read(commands, &c, sizeof c) == ssize_t(sizeof c)) {
            Reply r = {1};
            if (c.op == CONNECT) {
                for (int i = 0; i < CONNECTIONS && r.ok; ++i) {
                    int fd = connectTo(UINT16(c.arg));
                    r.ok = fd >= 0;
                    if (fd >= 0)
                        clients.push_back(fd);
                }
            } else if (c.op == EXCHANGE) {
                r.ok = exchangeRequests(clients, c.arg);
            } else {
                closeAll(clients);
            }
            if (::write(replies, &r, sizeof r) != ssize_t(sizeof r))
                return;
        }
    }

    pid_t m_pid = -1;
    int m_commands = -1;
    int m_replies = -1;
};

// Accepts the client process's connections, handing each to take.
template <typename Take>
bool acceptAll(ClientProcess& clients, Listener& listener, Take take)
{
    clients.send(ClientProcess::CONNECT, listener.port());
    for (int i = 0; i < CONNECTIONS; ++i) {
        int fd = listener.accept();
        if (fd < 0)
            return false;
        take(fd);
    }
    return clients.reply();
}

void BM_TenThousandConnections(benchmark::State& state)
{
    static ClientProcess* clients = new ClientProcess();  // before any thread
    static bool initialised = [] {
        SocketLibInit();
        SignalLibInit();
        return true;
    }();
    (void)initialised;
    if (!raiseDescriptorLimit(CONNECTIONS + 2048)) {
        state.SkipWithError("the descriptor hard limit is too low");
        return;
    }
    Listener listener;
    double connectSeconds = 0, poolSeconds = 0, rawSeconds = 0, rssPerK = 0;
    size_t addedThreads = 0;
    for (auto _ : state) {
        const size_t threadsBefore = countThreads();
        const double rssBefore = residentMiB();
        {
            EchoPool pool;
            Clock::time_point start = Clock::now();
            bool connected = acceptAll(*clients, listener, [&](int fd) {
                pool.addSocket(SOCKET(fd), "127.0.0.1", "c", boost::shared_ptr<SSLHANDLE>());
            });
            connectSeconds += secondsSince(start);
            if (!connected) {
                state.SkipWithError("connect failed");
                return;
            }
            start = Clock::now();
            clients->send(ClientProcess::EXCHANGE, REQUESTS_EACH);
            bool answered = clients->reply();
            poolSeconds += secondsSince(start);
            rssPerK = (residentMiB() - rssBefore) / (CONNECTIONS / 1000.0);
            addedThreads = countThreads() - threadsBefore;
            clients->send(ClientProcess::CLOSE, 0);
            clients->reply();
            if (!answered) {
                state.SkipWithError("the pool lost answers");
                return;
            }
        }
        {
            std::vector<int> servers;
            if (!acceptAll(*clients, listener, [&](int fd) { servers.push_back(fd); })) {
                state.SkipWithError("connect failed");
                closeAll(servers);
                return;
            }
            RawEchoServer server(servers);
            Clock::time_point start = Clock::now();
            clients->send(ClientProcess::EXCHANGE, REQUESTS_EACH);
            bool answered = clients->reply();
            rawSeconds += secondsSince(start);
            clients->send(ClientProcess::CLOSE, 0);
            clients->reply();
            closeAll(servers);
            if (!answered) {
                state.SkipWithError("the raw server lost answers");
                return;
            }
        }
    }
    const double iterations = double(state.iterations());
    const double requests = iterations * CONNECTIONS * REQUESTS_EACH;
    state.counters["connect_s"] = connectSeconds / iterations;
    state.counters["pool_req_per_s"] = requests / poolSeconds;
    state.counters["raw_req_per_s"] = requests / rawSeconds;
    state.counters["ratio"] = rawSeconds / poolSeconds;
    state.counters["rss_mib_per_kconn"] = rssPerK;
    state.counters["threads"] = double(addedThreads);
}

BENCHMARK(BM_TenThousandConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
