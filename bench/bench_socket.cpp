// Wake-up latency of signal sockets, the cost of one select over a full
// socket set, and loopback throughput of the non-blocking send and receive.
// Uses the signal ports 127.0.0.1:8888-8908.
#include "socket.h"

#include "errdefs.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;

namespace {

// Reads back the port the kernel chose after listening on port "0", as a decimal string because
// SocketConnect takes the port as text.
std::string localPortOf(SOCKET s)
{
    sockaddr_in address;
    socklen_t length = sizeof(address);
    getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &length);
    return std::to_string(ntohs(address.sin_port));
}

struct Pair {
    SOCKET client;
    SOCKET server;
};

// Connects before accepting: the loopback connection waits queued on the listener, so the accept
// that follows finds it without another thread.
Pair connectedPair(SOCKET listener, const std::string& port)
{
    Pair pair;
    pair.client = SocketConnect("127.0.0.1", port.c_str());
    pair.server = SocketAccept(listener);
    return pair;
}

// Blocks in select until the tail handle is readable, then accepts the pending signal; each side
// of the round trip waits this way once per send.
void waitAndDrain(SOCKET tail)
{
    SOCKETSET set;
    SOCKETSETClear(&set);
    SOCKETSETAdd(tail, SOCKETSET_READ, &set);
    SocketSelectBlock(&set);
    SignalLibAcceptSignal(tail);
}

// One wake-up to a thread blocked in select and one back.
void BM_SignalRoundTrip(benchmark::State& state)
{
    SocketLibInit();
    SignalLibInit();
    {
        SignalSocket toWorker;
        SignalSocket toMain;
        std::atomic<bool> running(true);
        std::thread worker([&] {
            while (running) {
                waitAndDrain(toWorker.getTailHandle());
                toMain.send();
            }
        });
        for (auto _ : state) {
            toWorker.send();
            waitAndDrain(toMain.getTailHandle());
        }
        // The extra send wakes the worker out of its select so it rechecks running and ends;
        // without it the join would wait forever.
        running = false;
        toWorker.send();
        worker.join();
    }
    SignalLibExit();
}
BENCHMARK(BM_SignalRoundTrip)->UseRealTime();

// One select over 63 sockets (a full socket set) of which the last is ready.
void BM_SelectFullSet(benchmark::State& state)
{
    SocketLibInit();
    SOCKET listener = SocketListener("127.0.0.1", "0");
    const std::string port = localPortOf(listener);
    std::vector<Pair> pairs;
    SOCKETSET master;
    SOCKETSETClear(&master);
    for (int i = 0; i < 63; ++i) {
        pairs.push_back(connectedPair(listener, port));
        SOCKETSETAdd(pairs.back().server, SOCKETSET_READ, &master);
    }
    // Only the last server end becomes readable, and the byte is never read, so every select
    // returns at once with one ready socket.
    SocketSend(pairs.back().client, "x", 1);
    SOCKETSET working;
    for (auto _ : state) {
        // Select writes its result into the set it is given, so each iteration starts from a fresh
        // copy of master.
        SOCKETSETCopy(&working, &master);
        SocketSelectBlock(&working);
        benchmark::DoNotOptimize(working.read.count);
    }
    for (const Pair& pair : pairs) {
        SocketClose(pair.client);
        SocketClose(pair.server);
    }
    SocketClose(listener);
}
BENCHMARK(BM_SelectFullSet);

// Bytes per second through SocketSendEx / SocketRecvEx in 32 KB pieces.
void BM_LoopbackThroughput(benchmark::State& state)
{
    SocketLibInit();
    SOCKET listener = SocketListener("127.0.0.1", "0");
    Pair pair = connectedPair(listener, localPortOf(listener));
    // Non-blocking on both ends, so a send or receive takes only what fits or is waiting instead
    // of stalling the loop.
    SocketSetNonBlocking(pair.client, true);
    SocketSetNonBlocking(pair.server, true);
    std::vector<char> out(32768, 'x');
    std::vector<char> in(32768);
    SOCKETSET master;
    SOCKETSETClear(&master);
    SOCKETSETAdd(pair.server, SOCKETSET_READ, &master);
    SOCKETSETAdd(pair.client, SOCKETSET_WRITE, &master);
    std::size_t moved = 0;
    for (auto _ : state) {
        SOCKETSET working;
        SOCKETSETCopy(&working, &master);
        SocketSelectBlock(&working);
        if (SOCKETSETIsSet(pair.client, SOCKETSET_WRITE, &working)) {
            // A 32768-byte piece still fits the unsigned short length.
            SocketSendEx(pair.client, out.data(), static_cast<unsigned short>(out.size()));
        }
        if (SOCKETSETIsSet(pair.server, SOCKETSET_READ, &working)) {
            // Only received bytes are counted, so bytes still in flight at the end add nothing.
            moved += SocketRecvEx(pair.server, in.data(), static_cast<unsigned short>(in.size()));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(moved));
    SocketClose(pair.client);
    SocketClose(pair.server);
    SocketClose(listener);
}
BENCHMARK(BM_LoopbackThroughput);

}  // namespace
