// Request/response through the messaging layer against raw loopback TCP,
// measured in the same run.
//
// One connection between two managers in this process, plain or TLS; an
// object sends a request with a "Data" payload of 100 bytes or 1 KiB through
// MsgObject::request, the far echo object answers it, and the next request
// goes out when the answer has reached the sender's processResponse. Every
// message is a BinXML envelope built, serialised, framed, parsed and
// dispatched. Two ways to send the next request (argument "chained"):
//   0  a waiting host thread, woken by a condition variable from
//      processResponse, sends it (one more thread hand-off per round trip);
//   1  processResponse itself sends it, as a host that works in its handlers.
// The baselines are a ping-pong of the same number of bytes between two
// threads on blocking sockets with TCP_NODELAY, and the same ping-pong with a
// reader thread handing each message to an answering thread on each side.
//
// A third baseline is ZeroMQ REQ/REP with requests and answers of the same
// size.
//
// Counters: msg_per_s, raw_per_s, relay_per_s, zmq_per_s, ratio = msg_per_s /
// raw_per_s, relay_ratio = msg_per_s / relay_per_s and zmq_ratio = msg_per_s /
// zmq_per_s. Each iteration runs one batch
// through the managers and one through each baseline, so the figures come
// from the same stretch of time.
// Uses the signal ports 127.0.0.1:8888-8908.
#include "../tests/msg_test_support.h"
#include "raw_tcp_baseline.h"
#include "zmq_baseline.h"

#include <benchmark/benchmark.h>

#include <atomic>

using namespace msgtest;
using namespace rawtcp;

namespace {

void initOnce()
{
    static bool done = [] {
        netInit();
        return true;
    }();
    (void)done;
}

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
            if (m_chainLeft.load() > 0 && --m_chainLeft > 0) {
                m_caller->request(m_conn, "echo", "echo", this->payload());
                return;
            }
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
    // Seconds for count round trips, each request sent by the waiting
    // caller once the previous answer woke it.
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
    // Seconds for count round trips, each request after the first sent by
    // the caller's processResponse.
    double runChained(int count)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_answered = 0;
        }
        m_chainLeft = count;
        Clock::time_point start = Clock::now();
        m_caller->request(m_conn, "echo", "echo", payload());
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_answered != 0; }))
            std::abort();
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
    std::atomic<int> m_chainLeft{0};
};

// Args: TLS (0/1), payload bytes, chained (0/1).
void BM_RequestResponse(benchmark::State& state)
{
    initOnce();
    const bool tls = state.range(0) != 0;
    const size_t payload = static_cast<size_t>(state.range(1));
    const bool chained = state.range(2) != 0;
    const int batch = 500;
    MessagingPingPong messaging(tls, payload);
    RawPingPong raw(messaging.requestBytes());
    RawRelay relay(messaging.requestBytes());
    zmqbase::ZmqReqRep zmq(messaging.requestBytes());
    messaging.run(50);  // warm every path
    raw.run(50);
    relay.run(50);
    double msgSeconds = 0, rawSeconds = 0, relaySeconds = 0, zmqSeconds = 0;
    for (auto _ : state) {
        msgSeconds += chained ? messaging.runChained(batch) : messaging.run(batch);
        rawSeconds += raw.run(batch);
        relaySeconds += relay.run(batch);
        zmqSeconds += zmq.run(batch);
    }
    const double rounds = double(state.iterations()) * batch;
    state.counters["msg_per_s"] = rounds / msgSeconds;
    state.counters["raw_per_s"] = rounds / rawSeconds;
    state.counters["relay_per_s"] = rounds / relaySeconds;
    state.counters["ratio"] = rawSeconds / msgSeconds;
    state.counters["relay_ratio"] = relaySeconds / msgSeconds;
    state.counters["zmq_per_s"] = rounds / zmqSeconds;
    state.counters["zmq_ratio"] = zmqSeconds / msgSeconds;
    state.SetLabel(chained ? "next request from processResponse" : "next request from a woken host thread");
}

}  // namespace

BENCHMARK(BM_RequestResponse)
    ->ArgNames({"tls", "payload", "chained"})
    ->ArgsProduct({{0, 1}, {100, 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
