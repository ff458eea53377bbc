// A raw ICMP socket sees every ICMP datagram of the machine, so classifying
// one that is not ours must cost next to nothing; a raw loopback ping is set
// beside the system ping command it replaces, and the traceroute parser is
// timed on a full 30-hop output.
#include "pingtrace.h"

#include "errdefs.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

using namespace VyrSystem;
using namespace VyrSystem::icmpsteps;

namespace {

// Passed as both addresses to ICMPParseReply; the built datagrams keep zero addresses in their own
// IP headers.
const IPv4Address LOOPBACK = 0x0100007F;

// Builds one probe and two datagrams from it: an echo reply quoting the probe's first 32 bytes,
// and a time-exceeded message whose quoted packet names another destination.
struct ProbeAndReplies {
    std::vector<BYTE> probe = std::vector<BYTE>(ICMP_PACKET_SIZE_MAX);
    std::vector<BYTE> echoReply;
    std::vector<BYTE> strayTimeExceeded;

    ProbeAndReplies()
    {
        ICMPBuildEcho(header(), 32, 64, 0);
        // A 20-byte IPv4 header: byte 0 gives version 4 with five 32-bit words, byte 8 the TTL,
        // and byte 9 protocol 1, ICMP.
        std::vector<BYTE> ip(20, 0);
        ip[0] = 0x45;
        ip[8] = 64;
        ip[9] = 1;
        echoReply = ip;
        echoReply.insert(echoReply.end(), probe.begin(), probe.begin() + 32);
        // The copied probe starts at offset 20; setting its type byte to 0 turns the copy into an
        // echo reply.
        echoReply[20] = 0;
        strayTimeExceeded = ip;
        // Type 11 is time exceeded; after this 8-byte header come a quoted IP header and the
        // probe's first 8 bytes.
        const BYTE icmp[8] = {11, 0, 0, 0, 0, 0, 0, 0};
        strayTimeExceeded.insert(strayTimeExceeded.end(), icmp, icmp + 8);
        strayTimeExceeded.insert(strayTimeExceeded.end(), ip.begin(), ip.end());
        strayTimeExceeded.insert(strayTimeExceeded.end(), probe.begin(), probe.begin() + 8);
        // Offset 28 is the 20-byte outer header plus the 8-byte ICMP header, so index 16 of the
        // quoted header is the first byte of its destination.
        strayTimeExceeded[28 + 16] = 10;  // quoted destination: someone else's target
    }
    ICMPHeader* header() { return reinterpret_cast<ICMPHeader*>(probe.data()); }
};

// Both classify benchmarks pass the same probe, addresses and flags, so their timings differ only
// by the datagram; rtt and ttl are reused outputs.
void classify(benchmark::State& state, const std::vector<BYTE>& datagram, ProbeAndReplies& p)
{
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ICMPParseReply(datagram.data(), static_cast<UINT32>(datagram.size()),
                                                LOOPBACK, LOOPBACK, true, p.header(), 0, 1, rtt, ttl));
    }
}

void BM_ClassifyEchoReply(benchmark::State& state)
{
    ProbeAndReplies p;
    classify(state, p.echoReply, p);
}

void BM_ClassifyStrayTimeExceeded(benchmark::State& state)
{
    ProbeAndReplies p;
    classify(state, p.strayTimeExceeded, p);
}

void BM_BuildEcho(benchmark::State& state)
{
    ProbeAndReplies p;
    for (auto _ : state) {
        ICMPBuildEcho(p.header(), 32, 64, 0);
        benchmark::ClobberMemory();
    }
}

void BM_RawLoopbackPing(benchmark::State& state)
{
    ICMPHeader* header = nullptr;
    IPHeader* reply = nullptr;
    unsigned int socket = 0;
    // Init needs a raw socket; if it throws, whatever it already set up is released before the
    // benchmark is skipped.
    try {
        ICMPPingTraceInit(&header, &reply, socket);
    } catch (SocketException&) {
        ICMPPingTraceCleanup(header, reply, socket);
        state.SkipWithError("raw sockets need CAP_NET_RAW");
        return;
    }
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    cstring message;
    for (auto _ : state) {
        // A single failed ping ends the loop with an error, rather than timing a mix of answered
        // and unanswered pings.
        if (!ICMPPingTrace(socket, header, reply, "127.0.0.1", false, rtt, ttl, message, 1000, false)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    ICMPPingTraceCleanup(header, reply, socket);
}

// Baseline: the system's ping command, which the library runs when it
// cannot use raw sockets itself.
void BM_PingCommandLoopback(benchmark::State& state)
{
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    cstring message;
    for (auto _ : state) {
        if (!pingExternal("127.0.0.1", rtt, ttl, message, 1000)) {
            state.SkipWithError(message.c_str());
            break;
        }
    }
}

// Returns an empty name for every address, so TraceOutputParse gets no host names from its
// callback.
cstring noName(const cstring&)
{
    return cstring();
}

void BM_TraceOutputParse30Hops(benchmark::State& state)
{
    std::vector<cstring> lines;
    lines.push_back(cstring("traceroute to far.example (10.0.0.30), 30 hops max, 60 byte packets"));
    for (int hop = 1; hop <= 30; ++hop) {
        const std::string line = (hop < 10 ? " " : "") + std::to_string(hop) + "  10.0.0." +
                                 std::to_string(hop) + "  1.234 ms  2.345 ms  3.456 ms";
        lines.push_back(cstring(line.c_str()));
    }
    std::vector<unsigned short> times;
    std::vector<cstring> addresses;
    std::vector<cstring> names;
    cstring message;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            TraceOutputParse(lines, cstring("far.example"), noName, times, addresses, names, message));
    }
}

}  // namespace

BENCHMARK(BM_ClassifyEchoReply);
BENCHMARK(BM_ClassifyStrayTimeExceeded);
BENCHMARK(BM_BuildEcho);
// Real time, since a ping spends most of its time waiting on the socket rather than using CPU.
BENCHMARK(BM_RawLoopbackPing)->UseRealTime();
// A fixed 50 iterations keeps the run short, since each one runs the external ping command.
BENCHMARK(BM_PingCommandLoopback)->UseRealTime()->Iterations(50);
BENCHMARK(BM_TraceOutputParse30Hops);

BENCHMARK_MAIN();
