// ICMP probes and route traces: the echo message, the classification of
// replies (hostile ones included), probe flows against a scripted loopback
// route, live loopback probes, and the parsers of the ping and traceroute
// commands' output.
#include "pingtrace.h"

#include "binxml.h"
#include "errdefs.h"
#include "error_code.h"
#include "memory.h"
#include "thread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/icmp.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;
using namespace VyrSystem::icmpsteps;

namespace {

typedef std::chrono::steady_clock Clock;
typedef std::vector<BYTE> Bytes;

// Kept in network byte order because every comparison below is against socket addresses and parsed
// replies, which carry addresses that way.
const IPv4Address LOOPBACK = htonl(0x7F000001);

IPv4Address loopbackHost(unsigned last)
{
    return htonl(0x7F000000u | last);
}

// A loopback address of this test process (127.<pid bits>.last), apart from
// those of other test processes running at the same time.
IPv4Address processAddress(unsigned last)
{
    // Only the low 16 bits of the process ID go into the address.
    const unsigned pid = static_cast<unsigned>(getpid());
    return htonl(0x7F000000u | ((pid >> 8) & 0xFFu) << 16 | (pid & 0xFFu) << 8 | last);
}

// The target of the scripted route, and the source of its probes.
const IPv4Address TARGET = processAddress(1);
// Probe sockets are bound to this address, and the responder ignores echo requests from any other
// source, so only this process's probes reach its script.
const IPv4Address PROBE_SOURCE = processAddress(2);

// The dotted text is copied into a std::string while the temporary that ICMPAddressText returns is
// still alive.
std::string targetText()
{
    return ICMPAddressText(TARGET).c_str();
}

// Opening a raw ICMP socket is the check itself. Any SocketException counts as missing privilege,
// and a socket that opens is closed at once.
bool rawSocketsAllowed()
{
    try {
        unsigned int s = SocketCreateRawICMP();
        SocketClose(s);
        return true;
    } catch (SocketException&) {
        return false;
    }
}

// The do/while wrapper lets the macro act as one statement after an if. GTEST_SKIP returns from
// the calling test body, so nothing after it runs.
#define REQUIRE_RAW_SOCKETS()                                               \
    do {                                                                    \
        if (!rawSocketsAllowed()) GTEST_SKIP() << "needs CAP_NET_RAW";      \
    } while (0)

// Hop names without the system resolver, so no test asks a name server.
cstring fakeHopName(const cstring& address)
{
    // The table is built once on first use. Any address missing from it maps to an empty name,
    // which the trace tests expect to see replaced by the address.
    static const std::map<std::string, std::string> names = {
        {"127.0.0.1", "localhost"}, {"127.0.0.11", "hop-one"}, {"10.0.0.1", "gateway"},
        {"10.1.0.1", "core-a"},     {"10.0.0.9", "far-name"}};
    const auto found = names.find(address.c_str());
    return cstring(found == names.end() ? "" : found->second.c_str());
}

// Used to drive the path in which the hop-name lookup throws instead of returning.
cstring throwingHopName(const cstring&)
{
    throw SocketException(628);
}

// SetUp swaps in the table-based lookup. TearDown restores the lookup hook, the external-command
// switch and the packet size of 32, so a test that changes any of them leaves defaults for the
// next one.
class HopNamesFaked : public ::testing::Test {
protected:
    void SetUp() override { testonly::SetICMPHopNameLookup(fakeHopName); }
    void TearDown() override
    {
        testonly::SetICMPHopNameLookup(nullptr);
        testonly::SetICMPUseExternal(false);
        testonly::SetICMPPacketSize(32);
    }
};

// Probe buffers and socket made by ICMPPingTraceInit, released at the end.
struct Probe {
    // Filled in by ICMPPingTraceInit. If Init throws, the constructor fails and no destructor
    // runs, so users of Probe first skip on missing raw-socket privilege.
    ICMPHeader* header = nullptr;
    IPHeader* reply = nullptr;
    unsigned int socket = 0;
    Probe() { ICMPPingTraceInit(&header, &reply, socket); }
    ~Probe() { ICMPPingTraceCleanup(header, reply, socket); }
    // Copying is deleted so ICMPPingTraceCleanup runs exactly once per set of buffers and socket.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
};

// Copies the first size bytes of a built message so cases can edit their own copies without
// touching the probe buffer.
Bytes bytesOf(const ICMPHeader* header, size_t size)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(header);
    return Bytes(p, p + size);
}

// ---- hand-made datagrams -----------------------------------------------------

Bytes ipHeader(BYTE ttl, BYTE protocol, IPv4Address source, IPv4Address destination,
               unsigned headerLength = 20)
{
    // The header is zero-filled, so the checksum, identification and fragment fields stay zero.
    Bytes header(headerLength, 0);
    // The version nibble is 4, and the length is counted in 32-bit words: 20 bytes gives 0x45 and
    // 24 bytes gives 0x46.
    header[0] = static_cast<BYTE>(0x40 | (headerLength / 4));
    header[8] = ttl;
    header[9] = protocol;
    // Source and destination go in as given at offsets 12 and 16, already in network order.
    std::memcpy(&header[12], &source, 4);
    std::memcpy(&header[16], &destination, 4);
    return header;
}

// a followed by b. (Element by element: g++ 12 sees a false overrun in
// vector::insert of a short vector.)
Bytes joined(const Bytes& a, const Bytes& b)
{
    // The output is sized once and filled in two passes, keeping a's bytes first and b's after
    // them.
    Bytes out(a.size() + b.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i];
    for (size_t i = 0; i < b.size(); ++i) out[a.size() + i] = b[i];
    return out;
}

Bytes echoReplyTo(const Bytes& probe)
{
    // Only the type byte changes, to 0. Identifier, sequence, time stamp and payload stay as in
    // the probe, and the checksum is not recomputed.
    Bytes reply(probe);
    reply[0] = 0;
    return reply;
}

// Unreachable or time exceeded, quoting the probe's IPv4 header and its
// first 8 bytes as a router does.
Bytes errorQuoting(BYTE type, const Bytes& probe, IPv4Address quotedDestination = TARGET,
                   BYTE quotedProtocol = 1)
{
    // The ICMP error header has the given type, code 0, a zero checksum and four unused zero
    // bytes.
    const Bytes message = {type, 0, 0, 0, 0, 0, 0, 0};
    // The quoted header has TTL 1 and source LOOPBACK. Protocol 1 marks the quoted datagram as
    // ICMP, and a case passes 17 to quote a UDP one.
    const Bytes quotedHeader = ipHeader(1, quotedProtocol, LOOPBACK, quotedDestination);
    // The total is 8 + 20 + 8 = 36 bytes. The probe's first 8 bytes carry its type, code,
    // checksum, identifier and sequence.
    return joined(joined(message, quotedHeader), Bytes(probe.begin(), probe.begin() + 8));
}

// The default TTL 61 is the value ICMPParseReply must report for accepted replies.
Bytes datagram(const Bytes& icmp, BYTE ttl = 61, unsigned headerLength = 20)
{
    return joined(ipHeader(ttl, 1, LOOPBACK, LOOPBACK, headerLength), icmp);
}

// The two bytes are read raw, with no byte-order conversion, so they match fields the code under
// test wrote in machine order.
UINT16 fieldAt(const Bytes& b, size_t at)
{
    UINT16 v = 0;
    // memcpy avoids an unaligned 16-bit load at an odd offset.
    std::memcpy(&v, &b[at], 2);
    return v;
}

// ---- a scripted route on loopback -----------------------------------------------
// Raw IP sockets of an unassigned protocol number carry the probes to a
// responder thread, which answers with hand-made ICMP datagrams from any
// 127.x source. The kernel does not answer such probes itself, so every
// reply, delay and stray datagram is the script's. The responder listens on
// TARGET and answers to PROBE_SOURCE only, so test processes running at the
// same time never see each other's traffic.

const int FAKE_PROTOCOL = 253;

// One datagram the route sends back: the 127.x address it appears to come from, its IP TTL and the
// ICMP bytes it carries.
struct Answer {
    IPv4Address source;
    BYTE ttl;
    Bytes icmp;
};

// Gets the probe's ICMP bytes; returns what the route sends back.
typedef std::function<std::vector<Answer>(const Bytes& probe)> RouteScript;

class ScriptedRoute {
public:
    // The script is called on the responder thread for every probe it accepts.
    explicit ScriptedRoute(RouteScript routeScript) : script(std::move(routeScript))
    {
        // This socket receives the probes. It is bound to TARGET, so only datagrams sent to that
        // address arrive on it.
        listenFd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, FAKE_PROTOCOL);
        // With IP_HDRINCL set on this socket, send writes its own IP header, which is how answers
        // can claim any 127.x source and TTL.
        sendFd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, FAKE_PROTOCOL);
        const int on = 1;
        if (listenFd < 0 || sendFd < 0 || pipe2(stopPipe, O_CLOEXEC) != 0 ||
            setsockopt(sendFd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
            throw std::runtime_error("scripted route sockets");
        }
        // Binding comes before the thread starts, so serve never polls an unbound socket.
        bindTo(listenFd, TARGET);
        responder = std::thread([this] { serve(); });
    }

    // The byte written to the pipe wakes the responder's poll. Joining before any close keeps the
    // thread from touching closed descriptors.
    ~ScriptedRoute()
    {
        const char stop = 1;
        (void)!write(stopPipe[1], &stop, 1);
        responder.join();
        close(listenFd);
        close(sendFd);
        close(stopPipe[0]);
        close(stopPipe[1]);
    }

    // A socket on which the code under test sends its probes.
    static unsigned int probeSocket()
    {
        // The code under test sends its echo requests on this socket as protocol 253 datagrams.
        // The scripted answers come back on it too, because send addresses them with the same
        // protocol to PROBE_SOURCE.
        const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, FAKE_PROTOCOL);
        if (fd < 0) throw std::runtime_error("probe socket");
        bindTo(fd, PROBE_SOURCE);
        return static_cast<unsigned int>(fd);
    }

    // The counter is written on the responder thread, so it is read atomically.
    int probesSeen() const { return probes.load(); }

    // Sends one datagram outside the script (stray traffic).
    void inject(const Answer& answer) { send(answer); }

private:
    static void bindTo(int fd, IPv4Address address)
    {
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("scripted route address");
        }
    }

    // The responder loop runs until the stop pipe becomes readable. Each accepted probe is
    // counted, then its script's answers go out in the order the script lists them.
    void serve()
    {
        Bytes buffer(2048);
        for (;;) {
            // The poll waits with no timeout, so only a datagram or the stop byte wakes the loop.
            pollfd waits[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            // A failed poll, for example one interrupted by a signal, simply waits again.
            if (poll(waits, 2, -1) < 0) continue;
            // Stop is checked before reading, so a probe pending at shutdown is never answered.
            if (waits[1].revents != 0) return;
            sockaddr_in from = {};
            socklen_t fromLength = sizeof from;
            // A raw IPv4 socket delivers the IP header along with the payload.
            const ssize_t n = recvfrom(listenFd, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            // 28 bytes is a 20-byte header plus an 8-byte ICMP header. This also drops a recvfrom
            // failure, which returns -1.
            if (n < 28) continue;
            // The header length comes from the received datagram's own length field, so a header
            // with options is skipped correctly.
            const size_t headerLength = (buffer[0] & 0x0F) * 4u;
            const Bytes icmp(buffer.begin() + headerLength, buffer.begin() + n);
            // A probe: an echo request from the code under test (stray
            // requests come from other addresses).
            if (icmp[0] != 8 || from.sin_addr.s_addr != PROBE_SOURCE) continue;
            // The count goes up before the answers are sent, so a test that reads it after a reply
            // has arrived sees this probe counted.
            ++probes;
            for (const Answer& answer : script(icmp)) send(answer);
        }
    }

    void send(const Answer& answer)
    {
        // The destination is always PROBE_SOURCE and the protocol FAKE_PROTOCOL, so answers reach
        // only the probe socket of this process.
        const Bytes packet = joined(ipHeader(answer.ttl, FAKE_PROTOCOL, answer.source, PROBE_SOURCE), answer.icmp);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = PROBE_SOURCE;
        (void)sendto(sendFd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    }

    // The remaining fields are read on the responder thread. probes is the only one it writes
    // while a test runs.
    RouteScript script;
    int listenFd = -1;
    int sendFd = -1;
    int stopPipe[2] = {-1, -1};
    std::atomic<int> probes{0};
    std::thread responder;
};

// Probe buffers from ICMPPingTraceInit with the socket swapped for one on the
// scripted route.
struct ScriptedProbe : Probe {
    // The base constructor has already made the buffers and a raw ICMP socket. That socket is
    // closed and replaced, and the destructor later closes the replacement.
    ScriptedProbe()
    {
        SocketClose(socket);
        socket = ScriptedRoute::probeSocket();
    }

    // Pings the scripted target once (as a trace's probe when traced); the
    // outputs land in rtt, ttl and message, which keep what they held when
    // the ping does not set them.
    bool ping(UINT32 timeoutMs, bool traced = false)
    {
        // The target is always the scripted TARGET, given by its dotted text.
        return ICMPPingTrace(socket, header, reply, targetText().c_str(), traced, rtt, ttl, message, timeoutMs,
                             false);
    }

    // Traces the route to the scripted target; the hops are appended to
    // times, ttls, addresses and names.
    bool trace(UINT32 timeoutMs)
    {
        // Each hop appends one entry to each of the four vectors.
        return ICMPTraceRoute(socket, header, reply, targetText().c_str(), times, ttls, addresses, names, message,
                              timeoutMs);
    }

    // Tests seed these fields to tell which outputs a call writes.
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    cstring message;
    std::vector<unsigned short> times;
    std::vector<unsigned short> ttls;
    std::vector<cstring> addresses;
    std::vector<cstring> names;
};

// In these tests the sequence equals the probe's TTL: a ping sends 64, and a trace sends 1, 2, 3
// and so on, which fourHopRoute relies on.
UINT16 sequenceOf(const Bytes& probe)
{
    return fieldAt(probe, 6);
}

// ---- tree rendering --------------------------------------------------------------

// "name=value" per node, children in braces; numbers carry their type code.
std::string render(const boost::shared_ptr<BinXML>& node)
{
    // For example, a Hop node with a string child name=gw and a number child sequence 0 renders as
    // "Hop{name=gw;sequence:u32=0}".
    std::string out = node->name().c_str();
    unsigned int number = 0;
    if (node->type() == BinXMLString) {
        out += "=" + std::string(node->getValueString().c_str());
    } else if (node->type() == BinXMLULong && node->getValue(number)) {
        out += ":u32=" + std::to_string(number);
    } else if (node->type() != BinXMLNone) {
        out += ":type" + std::to_string(static_cast<int>(node->type()));
    }
    // Children are visited in sibling order, with ";" between them and none after the last.
    if (node->firstChild()) {
        out += "{";
        for (auto child = node->firstChild(); child; child = child->nextSibling()) {
            out += render(child);
            if (child->nextSibling()) out += ";";
        }
        out += "}";
    }
    return out;
}

// Round trips of live probes vary: "rtt:u32=<n>" becomes "rtt:u32=N".
std::string withRoundTripsMasked(std::string text)
{
    // The search resumes one past the match, because the replacement text starts with the key
    // again and searching from the match itself would never end.
    for (std::string::size_type at = text.find("rtt:u32="); at != std::string::npos;
         at = text.find("rtt:u32=", at + 1)) {
        // If neither terminator follows, end is npos and replace removes everything to the end of
        // the string.
        const std::string::size_type end = text.find_first_of(";}", at);
        // For example, "rtt:u32=3}" becomes "rtt:u32=N}".
        text.replace(at, end - at, "rtt:u32=N");
    }
    return text;
}

// Copies each text into a fresh cstring.
std::vector<cstring> cstrings(const std::vector<std::string>& texts)
{
    std::vector<cstring> out;
    for (const std::string& t : texts) out.push_back(cstring(t.c_str()));
    return out;
}

// Converts back to std::string so vectors can be compared with EXPECT_EQ.
std::vector<std::string> strings(const std::vector<cstring>& texts)
{
    std::vector<std::string> out;
    for (const cstring& t : texts) out.push_back(t.c_str());
    return out;
}

}  // namespace

// ================================================================ echo message

TEST(ICMPEcho, DefaultMessageLayout)
{
    // The 0xAA fill shows any byte the builder writes past the requested size.
    Bytes buffer(ICMP_PACKET_SIZE_MAX, 0xAA);
    ICMPHeader* header = reinterpret_cast<ICMPHeader*>(buffer.data());
    // The arguments are size 32, sequence 0x0102 and an identifier offset of 5.
    ICMPBuildEcho(header, 32, 0x0102, 5);
    const Bytes m(buffer.begin(), buffer.begin() + 32);
    EXPECT_EQ(8, m[0]);
    EXPECT_EQ(0, m[1]);
    // The identifier is the native thread ID plus the offset, truncated to 16 bits.
    EXPECT_EQ(static_cast<UINT16>(getNativeThreadID() + 5), fieldAt(m, 4));
    EXPECT_EQ(0x02, m[6]);  // sequence in the machine's (little-endian) order
    EXPECT_EQ(0x01, m[7]);
    // Bytes 8 to 11 are not compared here, because they hold the send time stamp. The fill pattern
    // starts at byte 12.
    for (size_t i = 12; i < 32; i += 4) {
        EXPECT_EQ((Bytes{0xEF, 0xBE, 0xAD, 0xDE}), Bytes(m.begin() + i, m.begin() + i + 4)) << i;
    }
    // Summing the whole message with its stored checksum gives zero, which ICMPChecksum reports as
    // 0.
    EXPECT_EQ(0, ICMPChecksum(m.data(), 32)) << "a message with its checksum sums to zero";
    EXPECT_EQ(0xAA, buffer[32]) << "nothing beyond the message is written";
}

TEST(ICMPEcho, SizesEndWithPartialPatternAndValidChecksum)
{
    // For a size that is not a multiple of four, the pattern stops partway through. For size 14,
    // bytes 12 and 13 hold its first two bytes.
    const Bytes pattern = {0xEF, 0xBE, 0xAD, 0xDE};
    // Size 12 leaves no payload at all, and 1024 is the largest size the clamp in Init allows.
    for (UINT16 size : {12, 13, 14, 15, 17, 33, 1024}) {
        // Four spare bytes leave room to read the byte after a 1024-byte message.
        Bytes buffer(ICMP_PACKET_SIZE_MAX + 4, 0xAA);
        ICMPBuildEcho(reinterpret_cast<ICMPHeader*>(buffer.data()), size, 1, 0);
        for (size_t i = 12; i < size; ++i) EXPECT_EQ(pattern[(i - 12) % 4], buffer[i]) << size;
        EXPECT_EQ(0, ICMPChecksum(buffer.data(), size)) << size;
        EXPECT_EQ(0xAA, buffer[size]) << size;
    }
}

TEST(ICMPEcho, ChecksumKnownValues)
{
    // RFC 1071's example, summed in little-endian machine order.
    const Bytes rfc = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    // The words are summed in little-endian order: 0x0100 + 0x03F2 + 0xF5F4 + 0xF7F6 = 0x1F2DC.
    // That folds to 0xF2DD, whose complement is 0x0D22.
    EXPECT_EQ(0x0D22, ICMPChecksum(rfc.data(), 8));
    const Bytes odd = {0x01};
    EXPECT_EQ(0xFFFE, ICMPChecksum(odd.data(), 1)) << "a last odd byte adds its value";
    // 0xFFFF + 0xFFFF + 0x0002 = 0x20000, which folds to 0x0002. The expected checksum is its
    // complement, 0xFFFD.
    const Bytes carries = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00};
    EXPECT_EQ(static_cast<UINT16>(~0x0002u), ICMPChecksum(carries.data(), 6));
    // 0x1FFFF folds to 0x10000, whose own carry must be folded in again.
    const Bytes carryOfTheFold = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00};
    EXPECT_EQ(0xFFFE, ICMPChecksum(carryOfTheFold.data(), 6));
}

// ============================================================= set-up, clean-up

TEST_F(HopNamesFaked, InitClampsPacketSizeAndHandsOutBuffers)
{
    // Each case sets a size, runs Init, and checks the size stored afterwards.
    const struct {
        UINT32 set;
        UINT32 stored;
    } cases[] = {{0, 12}, {11, 12}, {12, 12}, {100, 100}, {1024, 1024}, {1025, 1024}, {0xFFFFFFFF, 1024}};
    for (const auto& c : cases) {
        testonly::SetICMPPacketSize(c.set);
        ICMPHeader* header = nullptr;
        IPHeader* reply = nullptr;
        unsigned int socket = 0;
        try {
            // Without raw-socket privilege, Init throws 630 but still stores the size and hands
            // out both buffers.
            ICMPPingTraceInit(&header, &reply, socket);
            EXPECT_GE(socket, 3u);
        } catch (SocketException& e) {
            EXPECT_EQ(630, e.getErrorCode()) << "a refused raw socket";
        }
        // The clamp applies whether or not the socket was created.
        EXPECT_EQ(c.stored, testonly::GetICMPPacketSize()) << c.set;
        EXPECT_NE(nullptr, header);
        EXPECT_NE(nullptr, reply);
        ICMPPingTraceCleanup(header, reply, socket);
        // Cleanup resets the socket number to 0.
        EXPECT_EQ(0u, socket);
    }
}

TEST_F(HopNamesFaked, InitRefusesNullPointersAndFailedAllocations)
{
    // The non-null sentinels prove that a failing Init writes null back instead of leaving the
    // caller's old values.
    ICMPHeader* header = reinterpret_cast<ICMPHeader*>(0x1);
    IPHeader* reply = reinterpret_cast<IPHeader*>(0x1);
    unsigned int socket = 0;
    // Code 4 is what Init throws for a null out-pointer.
    EXPECT_EQ(4, errorCodeOf<ICMPException>([&] { ICMPPingTraceInit(nullptr, &reply, socket); }));
    EXPECT_EQ(4, errorCodeOf<ICMPException>([&] { ICMPPingTraceInit(&header, nullptr, socket); }));
    testonly::FailNextAllocations(1);
    // The allocation failure is thrown as code 5.
    EXPECT_EQ(5, errorCodeOf<ICMPException>([&] { ICMPPingTraceInit(&header, &reply, socket); }));
    // A count of 0 ends the injected failures, so later allocations succeed.
    testonly::FailNextAllocations(0);
    // With both pointers null and the socket 0, the following Cleanup has nothing to release.
    EXPECT_EQ(nullptr, header) << "no stale pointer is left for the caller to free";
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ(0u, socket);
    ICMPPingTraceCleanup(header, reply, socket);
}

TEST(ICMPRawSocket, WakesOnlyForTheTypesThatAnswerAProbe)
{
    REQUIRE_RAW_SOCKETS();
    Probe probe;
    // Each set bit in data blocks the ICMP type of that bit number, so echo reply (0), unreachable
    // (3) and time exceeded (11) must stay clear.
    icmp_filter filter = {};
    socklen_t length = sizeof filter;
    ASSERT_EQ(0, getsockopt(static_cast<int>(probe.socket), SOL_RAW, ICMP_FILTER, &filter, &length));
    // A set bit blocks its type. A trace hears its hops only through
    // time-exceeded messages, and a ping or trace its end through the others.
    const struct {
        unsigned type;
        bool passes;
    } cases[] = {
        {ICMP_ECHOREPLY, true},      {ICMP_DEST_UNREACH, true}, {ICMP_TIME_EXCEEDED, true},
        {ICMP_ECHO, false},          {ICMP_REDIRECT, false},    {ICMP_PARAMETERPROB, false},
        {ICMP_TIMESTAMPREPLY, false}, {ICMP_ADDRESSREPLY, false},
    };
    for (const auto& c : cases) {
        // The bit position is the type number. For example, time exceeded checks 1 << 11.
        EXPECT_EQ(c.passes, (filter.data & (1u << c.type)) == 0) << "ICMP type " << c.type;
    }
}

// ============================================================ reply classification

namespace {

// One hostile or valid reply: make turns the probe into a full IP datagram, sender is the address
// it appears to come from, and tracing selects trace rules.
struct ReplyCase {
    const char* what;
    std::function<Bytes(const Bytes& probe)> make;
    // The sender is passed to ICMPParseReply directly, apart from the addresses written into the
    // datagram's own header.
    IPv4Address sender;
    bool tracing;
    int expected;
    // When answers is false, rtt and ttl must keep their seeded values.
    bool answers;  // rtt and ttl are written
};

// Each helper takes its argument by value and returns an edited copy, so the shared probe bytes
// are never changed.
Bytes withByte(Bytes b, size_t at, BYTE v)
{
    b[at] = v;
    return b;
}

// XOR with 0xFF always gives a different byte, so the field no longer matches.
Bytes flipped(Bytes b, size_t at)
{
    b[at] ^= 0xFF;
    return b;
}

Bytes truncated(Bytes b, size_t length)
{
    b.resize(length);
    return b;
}

}  // namespace

TEST(ICMPParseReply, ClassifiesRepliesAgainstTheProbe)
{
    // Any sender other than TARGET counts as a hop or stranger.
    const IPv4Address other = loopbackHost(9);
    // An echo reply from another address is OTHER_SENDER when pinging but OK when tracing, and
    // both cases write rtt and ttl. Cases that cut the quote or the header lengths probe each
    // bound: 8 + 20 + 7 leaves the quote one byte short, 0x4F claims 60 bytes in a 40-byte
    // datagram, and 27 bytes leaves seven ICMP bytes.
    const ReplyCase cases[] = {
        {"echo reply from the target", [](const Bytes& p) { return datagram(echoReplyTo(p)); },
         TARGET, false, ICMP_REPLY_OK, true},
        {"echo reply from the target, tracing", [](const Bytes& p) { return datagram(echoReplyTo(p)); },
         TARGET, true, ICMP_REPLY_FROM_TARGET, true},
        {"echo reply with IP options", [](const Bytes& p) { return datagram(echoReplyTo(p), 61, 24); },
         TARGET, false, ICMP_REPLY_OK, true},
        {"echo reply from another address", [](const Bytes& p) { return datagram(echoReplyTo(p)); },
         other, false, ICMP_REPLY_OTHER_SENDER, true},
        {"echo reply from another address, tracing",
         [](const Bytes& p) { return datagram(echoReplyTo(p)); }, other, true, ICMP_REPLY_OK, true},
        {"echo reply with another identifier",
         [](const Bytes& p) { return datagram(flipped(echoReplyTo(p), 4)); }, TARGET, false,
         ICMP_REPLY_NOT_OURS, false},
        {"echo reply to an earlier sequence",
         [](const Bytes& p) { return datagram(flipped(echoReplyTo(p), 6)); }, TARGET, true,
         ICMP_REPLY_NOT_OURS, false},
        {"late echo reply to an earlier probe (time stamp)",
         [](const Bytes& p) { return datagram(flipped(echoReplyTo(p), 8)); }, TARGET, false,
         ICMP_REPLY_NOT_OURS, false},
        {"echo reply without the time stamp",
         [](const Bytes& p) { return datagram(truncated(echoReplyTo(p), 8)); }, TARGET, false,
         ICMP_REPLY_NOT_OURS, false},
        {"time exceeded for the probe, tracing",
         [](const Bytes& p) { return datagram(errorQuoting(11, p)); }, other, true, ICMP_REPLY_OK, true},
        {"time exceeded while pinging", [](const Bytes& p) { return datagram(errorQuoting(11, p)); },
         other, false, ICMP_REPLY_TIME_EXCEEDED, false},
        {"time exceeded for another identifier",
         [](const Bytes& p) { return datagram(errorQuoting(11, flipped(p, 4))); }, other, true,
         ICMP_REPLY_NOT_OURS, false},
        {"time exceeded for an earlier sequence",
         [](const Bytes& p) { return datagram(errorQuoting(11, flipped(p, 6))); }, other, true,
         ICMP_REPLY_NOT_OURS, false},
        {"time exceeded for another destination",
         [](const Bytes& p) { return datagram(errorQuoting(11, p, loopbackHost(77))); }, other, true,
         ICMP_REPLY_NOT_OURS, false},
        {"time exceeded for a UDP datagram",
         [](const Bytes& p) { return datagram(errorQuoting(11, p, TARGET, 17)); }, other, true,
         ICMP_REPLY_NOT_OURS, false},
        {"time exceeded quoting a reply, not a request",
         [](const Bytes& p) { return datagram(errorQuoting(11, withByte(p, 0, 0))); }, other, true,
         ICMP_REPLY_NOT_OURS, false},
        {"time exceeded with a cut quote",
         [](const Bytes& p) { return datagram(truncated(errorQuoting(11, p), 8 + 20 + 7)); }, other,
         true, ICMP_REPLY_NOT_OURS, false},
        {"time exceeded whose quote claims a 60-byte header",
         [](const Bytes& p) { return datagram(withByte(errorQuoting(11, p), 8, 0x4F)); }, other, true,
         ICMP_REPLY_NOT_OURS, false},
        {"time exceeded whose quote claims no header",
         [](const Bytes& p) { return datagram(withByte(errorQuoting(11, p), 8, 0x40)); }, other, true,
         ICMP_REPLY_NOT_OURS, false},
        {"unreachable for the probe", [](const Bytes& p) { return datagram(errorQuoting(3, p)); },
         other, false, ICMP_REPLY_UNREACHABLE, false},
        {"unreachable for another program's probe",
         [](const Bytes& p) { return datagram(errorQuoting(3, flipped(p, 4))); }, other, true,
         ICMP_REPLY_NOT_OURS, false},
        {"an echo request", [](const Bytes& p) { return datagram(p); }, TARGET, false,
         ICMP_REPLY_OTHER_TYPE, false},
        {"a redirect", [](const Bytes& p) { return datagram(withByte(p, 0, 5)); }, other, true,
         ICMP_REPLY_OTHER_TYPE, false},
        {"fewer bytes than an IPv4 header", [](const Bytes& p) { return truncated(datagram(p), 19); },
         TARGET, false, ICMP_REPLY_SHORT, false},
        {"header length beyond the datagram",
         [](const Bytes& p) { return withByte(truncated(datagram(echoReplyTo(p)), 40), 0, 0x4F); },
         TARGET, false, ICMP_REPLY_SHORT, false},
        {"header length of zero words",
         [](const Bytes& p) { return withByte(datagram(echoReplyTo(p)), 0, 0x40); }, TARGET, false,
         ICMP_REPLY_SHORT, false},
        {"header length of four words",
         [](const Bytes& p) { return withByte(datagram(echoReplyTo(p)), 0, 0x44); }, TARGET, false,
         ICMP_REPLY_SHORT, false},
        {"seven ICMP bytes", [](const Bytes& p) { return truncated(datagram(echoReplyTo(p)), 27); },
         TARGET, false, ICMP_REPLY_SHORT, false},
    };
    // The probe is built in its own buffer and passed by pointer, so every case is matched against
    // the same identifier, sequence and time stamp.
    Bytes buffer(ICMP_PACKET_SIZE_MAX);
    ICMPHeader* probeHeader = reinterpret_cast<ICMPHeader*>(buffer.data());
    // The sequence is 7, so a case that flips byte 6 quotes or answers a different sequence.
    ICMPBuildEcho(probeHeader, 32, 7, 0);
    const Bytes probe = bytesOf(probeHeader, 32);
    for (const ReplyCase& c : cases) {
        const Bytes d = c.make(probe);
        // The seed values 1111 and 2222 show whether a case writes rtt and ttl.
        unsigned short rtt = 1111;
        unsigned short ttl = 2222;
        // Sent at 1000 ms and received at 1012 ms, an accepted reply gets rtt 12 and the
        // datagram's TTL 61.
        EXPECT_EQ(c.expected, ICMPParseReply(d.data(), static_cast<UINT32>(d.size()), c.sender,
                                             TARGET, c.tracing, probeHeader, 1000, 1012, rtt, ttl))
            << c.what;
        if (c.answers) {
            EXPECT_EQ(12, rtt) << c.what;
            EXPECT_EQ(61, ttl) << c.what;
        } else {
            EXPECT_EQ(1111, rtt) << c.what;
            EXPECT_EQ(2222, ttl) << c.what;
        }
    }
}

TEST(ICMPParseReply, RoundTripAcrossClockWrap)
{
    Bytes buffer(ICMP_PACKET_SIZE_MAX);
    ICMPHeader* probeHeader = reinterpret_cast<ICMPHeader*>(buffer.data());
    // Sequence 64 matches the value a plain ping uses.
    ICMPBuildEcho(probeHeader, 32, 64, 0);
    const Bytes d = datagram(echoReplyTo(bytesOf(probeHeader, 32)));
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    // The send time 0xFFFFFFF0 and the receive time 0x10 straddle the wrap of the 32-bit
    // millisecond clock.
    EXPECT_EQ(ICMP_REPLY_OK, ICMPParseReply(d.data(), static_cast<UINT32>(d.size()), LOOPBACK, LOOPBACK,
                                            false, probeHeader, 0xFFFFFFF0u, 0x10u, rtt, ttl));
    // Unsigned subtraction gives 0x10 - 0xFFFFFFF0 = 0x20 modulo 2^32, which is 32 ms.
    EXPECT_EQ(0x20, rtt);
}

TEST(ICMPReceiveReply, WaitsUntilTheDeadlineThenTimesOut)
{
    // A UDP socket stands in for the raw one: nothing arrives on it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back below.
    ASSERT_GE(fd, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = LOOPBACK;
    // Nothing is sent to the socket yet, so the first wait has nothing to read.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local));
    // The buffer is sized like the reply buffers the probes use.
    Bytes buffer(ICMP_REPLY_BUFFER_SIZE);
    IPv4Address sender = 0;
    UINT32 receivedMs = 0;
    // Deadlines are absolute values on ICMPMonotonicMs, not durations.
    const UINT32 start = ICMPMonotonicMs();
    // A wait that reaches its deadline with nothing read throws code 2.
    EXPECT_EQ(2, errorCodeOf<ICMPException>([&] {
                  ICMPReceiveReply(static_cast<unsigned int>(fd), sender, buffer.data(),
                                   ICMP_REPLY_BUFFER_SIZE, receivedMs, start + 150);
              }));
    // The call returned only after the full 150 ms.
    EXPECT_GE(ICMPMonotonicMs() - start, 150u);
    // A deadline equal to the start time has already passed by now, so this call throws without
    // waiting.
    EXPECT_EQ(2, errorCodeOf<ICMPException>([&] {
                  ICMPReceiveReply(static_cast<unsigned int>(fd), sender, buffer.data(),
                                   ICMP_REPLY_BUFFER_SIZE, receivedMs, start);
              }))
        << "a deadline already passed";
    // A datagram that is there is read with its sender.
    const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof local;
    // The bound port is needed so the peer can address the datagram.
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length));
    ASSERT_EQ(5, sendto(peer, "hello", 5, 0, reinterpret_cast<sockaddr*>(&local), sizeof local));
    // The deadline is set far away, so the call returns as soon as the datagram is read, with its
    // length as the result.
    EXPECT_EQ(5u, ICMPReceiveReply(static_cast<unsigned int>(fd), sender, buffer.data(),
                                   ICMP_REPLY_BUFFER_SIZE, receivedMs, ICMPMonotonicMs() + 2000));
    // The sender's address is filled in from the datagram's source.
    EXPECT_EQ(LOOPBACK, sender);
    close(peer);
    close(fd);
    // The descriptor is already closed, so the wait fails at once instead of waiting 2000 ms.
    EXPECT_EQ(2, errorCodeOf<ICMPException>([&] {
                  ICMPReceiveReply(static_cast<unsigned int>(fd), sender, buffer.data(),
                                   ICMP_REPLY_BUFFER_SIZE, receivedMs, ICMPMonotonicMs() + 2000);
              }))
        << "a closed socket fails the wait at once";
}

TEST(ICMPResolveTarget, NumericNamedAndNull)
{
    // Dotted text is parsed without a lookup.
    EXPECT_EQ(LOOPBACK, ICMPResolveTarget("127.0.0.1"));
    // The short form 127.1 puts the last part in the low three bytes, giving 127.0.0.1.
    EXPECT_EQ(LOOPBACK, ICMPResolveTarget("127.1"));
    // The all-ones address resolves like any other address.
    EXPECT_EQ(htonl(0xFFFFFFFFu), ICMPResolveTarget("255.255.255.255"));
    // A name goes through the resolver, which maps localhost to the loopback address.
    EXPECT_EQ(LOOPBACK, ICMPResolveTarget("localhost"));
    // A null host is refused with code 4.
    EXPECT_EQ(4, errorCodeOf<ICMPException>([] { ICMPResolveTarget(nullptr); }));
}

// ============================================================ scripted route

namespace {

// The route's TTLs differ from each other, so the reported TTL shows which datagram was accepted.
const BYTE TARGET_TTL = 42;
const BYTE STRAY_TTL = 99;

Answer targetReply(const Bytes& probe)
{
    // The answer is the probe turned into an echo reply, coming from TARGET.
    return Answer{TARGET, TARGET_TTL, echoReplyTo(probe)};
}

// Datagrams that do not answer the probe; each carries STRAY_TTL so that a
// wrongly accepted one shows in the reported TTL.
struct StrayCase {
    const char* what;
    std::function<Answer(const Bytes& probe)> make;
};

// Each stray is a datagram the ping must read and skip. Flipping byte 9 changes the time stamp's
// second byte. The last entry is only three bytes of ICMP.
const StrayCase STRAYS[] = {
    {"echo reply with another identifier",
     [](const Bytes& p) { return Answer{TARGET, STRAY_TTL, flipped(echoReplyTo(p), 4)}; }},
    {"echo reply to another sequence",
     [](const Bytes& p) { return Answer{TARGET, STRAY_TTL, flipped(echoReplyTo(p), 6)}; }},
    {"late echo reply to an earlier probe",
     [](const Bytes& p) { return Answer{TARGET, STRAY_TTL, flipped(echoReplyTo(p), 9)}; }},
    {"echo reply from another address",
     [](const Bytes& p) { return Answer{loopbackHost(9), STRAY_TTL, echoReplyTo(p)}; }},
    {"time exceeded while pinging",
     [](const Bytes& p) { return Answer{loopbackHost(11), STRAY_TTL, errorQuoting(11, p)}; }},
    {"unreachable for another program",
     [](const Bytes& p) { return Answer{loopbackHost(11), STRAY_TTL, errorQuoting(3, flipped(p, 4))}; }},
    {"someone else's echo request",
     [](const Bytes& p) { return Answer{loopbackHost(9), STRAY_TTL, p}; }},
    {"a redirect", [](const Bytes& p) { return Answer{loopbackHost(11), STRAY_TTL, withByte(p, 0, 5)}; }},
    {"a datagram too short for ICMP",
     [](const Bytes&) { return Answer{loopbackHost(9), STRAY_TTL, Bytes{0, 0, 0}}; }},
};

}  // namespace

// A plain ping against a route whose target answers at once.
TEST_F(HopNamesFaked, PingAnsweredOnce)
{
    REQUIRE_RAW_SOCKETS();
    ScriptedRoute route([](const Bytes& p) {
        // The expectation runs on the responder thread, and gtest records its result for this
        // test.
        EXPECT_EQ(64, sequenceOf(p)) << "a ping is one probe of TTL 64";
        return std::vector<Answer>{targetReply(p)};
    });
    ScriptedProbe probe;
    // The seeded text must be replaced with OK.
    probe.message = cstring("untouched");
    EXPECT_TRUE(probe.ping(2000));
    EXPECT_STREQ("OK", probe.message.c_str());
    EXPECT_EQ(TARGET_TTL, probe.ttl);
    // The round trip must fall within the 2000 ms limit.
    EXPECT_LT(probe.rtt, 2000);
    // Exactly one probe reached the route.
    EXPECT_EQ(1, route.probesSeen());
}

// Every stray kind is tried against a fresh route and probe.
TEST_F(HopNamesFaked, PingSkipsStrayDatagramsWithoutResending)
{
    REQUIRE_RAW_SOCKETS();
    for (const StrayCase& stray : STRAYS) {
        ScriptedRoute route([&](const Bytes& p) {
            // Each probe gets two copies of the stray ahead of the real reply, so the ping must
            // skip both.
            return std::vector<Answer>{stray.make(p), stray.make(p), targetReply(p)};
        });
        ScriptedProbe probe;
        // A success with the target's TTL shows the strays were read and discarded, not taken as
        // the answer.
        EXPECT_TRUE(probe.ping(2000)) << stray.what;
        EXPECT_EQ(TARGET_TTL, probe.ttl) << stray.what;
        // One probe seen means the strays did not cause a resend.
        EXPECT_EQ(1, route.probesSeen()) << stray.what;
    }
}

// A route that never answers.
TEST_F(HopNamesFaked, PingWithoutReplyTimesOutKeepingOutputs)
{
    REQUIRE_RAW_SOCKETS();
    ScriptedRoute route([](const Bytes&) { return std::vector<Answer>{}; });
    ScriptedProbe probe;
    // The seed values must survive the timeout.
    probe.rtt = 7;
    probe.ttl = 8;
    const auto start = Clock::now();
    // A timeout throws code 2.
    EXPECT_EQ(2, errorCodeOf<ICMPException>([&] {
                  probe.ping(150);
              }));
    // The probe's deadline counts whole milliseconds from a truncated start,
    // so the wait may end up to a millisecond short of the limit.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(149));
    // The message holds this exact text, with its format directive unfilled.
    EXPECT_STREQ("timeout %d", probe.message.c_str());
    // On timeout, rtt and ttl keep the values set before the call.
    EXPECT_EQ(7, probe.rtt);
    EXPECT_EQ(8, probe.ttl);
}

TEST_F(HopNamesFaked, StrayTrafficDoesNotExtendTheWait)
{
    REQUIRE_RAW_SOCKETS();
    // Every stray datagram used to start a new full wait: traffic arriving
    // faster than the time limit held the caller for as long as it lasted.
    std::atomic<bool> flooding{true};
    // The route itself stays silent, so only injected datagrams arrive.
    ScriptedRoute route([](const Bytes&) { return std::vector<Answer>{}; });
    // The flood thread sends a stray every 20 ms for at most four seconds, or until the ping has
    // returned.
    std::thread flood([&] {
        const auto end = Clock::now() + std::chrono::seconds(4);
        // The 32 zero bytes make an echo reply whose identifier and sequence are zero.
        Bytes strayProbe(32, 0);
        strayProbe[0] = 0;
        while (flooding.load() && Clock::now() < end) {
            route.inject(Answer{loopbackHost(9), STRAY_TTL, strayProbe});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ScriptedProbe probe;
    const auto start = Clock::now();
    EXPECT_EQ(2, errorCodeOf<ICMPException>([&] {
                  probe.ping(200);
              }));
    // The wait is measured before the flood is stopped, so joining the thread does not count
    // toward it.
    const auto waited = Clock::now() - start;
    flooding.store(false);
    flood.join();
    // With a 200 ms limit, a wait near the flood's full four seconds would fail this bound.
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

// The route answers every probe with destination unreachable.
TEST_F(HopNamesFaked, PingAnsweredByUnreachableFails)
{
    REQUIRE_RAW_SOCKETS();
    ScriptedRoute route([](const Bytes& p) {
        return std::vector<Answer>{Answer{loopbackHost(11), 50, errorQuoting(3, p)}};
    });
    ScriptedProbe probe;
    probe.message = cstring("before");
    // The ping returns false rather than throwing.
    EXPECT_FALSE(probe.ping(2000));
    // A failed ping leaves the caller's message as it was.
    EXPECT_STREQ("before", probe.message.c_str());
}

namespace {

// Hops 1 and 2 answer with time exceeded, hop 3 stays silent, hop 4 is the
// target. Hop 2 first sends a late answer to hop 1's probe from elsewhere.
std::vector<Answer> fourHopRoute(const Bytes& p)
{
    // Because the sequence equals the TTL, each case is the hop at that distance.
    switch (sequenceOf(p)) {
    case 1:
        return {Answer{loopbackHost(11), 250, errorQuoting(11, p)}};
    case 2: {
        Bytes earlier(p);
        earlier[6] = 1;
        return {Answer{loopbackHost(99), STRAY_TTL, errorQuoting(11, earlier)},
                Answer{loopbackHost(12), 249, errorQuoting(11, p)}};
    }
    // Hop 3 stays silent, so the trace waits out its limit and records nothing for it.
    case 3:
        return {};
    // Every probe with a TTL of 4 or more is answered by the target.
    default:
        return {targetReply(p)};
    }
}

}  // namespace

// A four-hop trace through fourHopRoute.
TEST_F(HopNamesFaked, TraceRouteRecordsAnsweringHopsInOrder)
{
    REQUIRE_RAW_SOCKETS();
    ScriptedRoute route(fourHopRoute);
    ScriptedProbe probe;
    // 60 ms is the wait per probe, and silent hop 3 uses all of it.
    EXPECT_TRUE(probe.trace(60));
    EXPECT_STREQ("OK", probe.message.c_str());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.11", "127.0.0.12", targetText().c_str()}), strings(probe.addresses));
    EXPECT_EQ((std::vector<std::string>{"hop-one", "127.0.0.12", targetText()}), strings(probe.names));
    // The hop's own TTLs are reported, not STRAY_TTL.
    EXPECT_EQ((std::vector<unsigned short>{250, 249, TARGET_TTL}), probe.ttls);
    ASSERT_EQ(3u, probe.times.size());
    // A round trip measured as 0 ms is reported as 1.
    for (unsigned short t : probe.times) EXPECT_GE(t, 1) << "an answer within the same millisecond counts as 1";
    // Four probes went out for TTLs 1 to 4, and the trace stopped once the target answered.
    EXPECT_EQ(4, route.probesSeen()) << "one probe per TTL, none resent while waiting";
}

// A trace in which every hop-name lookup throws.
TEST_F(HopNamesFaked, TraceRouteNameLookupFailureLeavesTheAddress)
{
    REQUIRE_RAW_SOCKETS();
    // TearDown restores the hook afterwards.
    testonly::SetICMPHopNameLookup(throwingHopName);
    ScriptedRoute route([](const Bytes& p) { return std::vector<Answer>{targetReply(p)}; });
    ScriptedProbe probe;
    // The trace still succeeds, so the lookup's exception is not passed on to the caller.
    EXPECT_TRUE(probe.trace(500));
    // The name falls back to the address text.
    EXPECT_EQ((std::vector<std::string>{targetText().c_str()}), strings(probe.names));
}

// A route on which no probe is answered.
TEST_F(HopNamesFaked, TraceRouteWhereNothingAnswers)
{
    REQUIRE_RAW_SOCKETS();
    ScriptedRoute route([](const Bytes&) { return std::vector<Answer>{}; });
    ScriptedProbe probe;
    // The pre-existing entry shows the vectors are appended to, not replaced.
    probe.times = {9};
    // With 3 ms per probe, all 64 TTLs take roughly 200 ms.
    EXPECT_TRUE(probe.trace(3));
    EXPECT_STREQ("OK", probe.message.c_str());
    // Still one entry, so no hop was recorded.
    EXPECT_EQ(1u, probe.times.size()) << "entries are appended, nothing recorded";
    EXPECT_TRUE(probe.addresses.empty());
    // 64 probes went out, one for each TTL from 1 to 64, before the trace gave up. It still
    // returns true with OK.
    EXPECT_EQ(64, route.probesSeen());
}

// A traced ping through fourHopRoute.
TEST_F(HopNamesFaked, PingTraceReportsTheTargetsReply)
{
    REQUIRE_RAW_SOCKETS();
    ScriptedRoute route(fourHopRoute);
    ScriptedProbe probe;
    // The last argument true makes the ping walk the TTLs like a trace.
    EXPECT_TRUE(probe.ping(60, true));
    EXPECT_STREQ("OK", probe.message.c_str());
    // The TTL reported is the target's, not those of the hops that sent time exceeded.
    EXPECT_EQ(TARGET_TTL, probe.ttl);
    // Probes stopped at TTL 4, where the target answered.
    EXPECT_EQ(4, route.probesSeen());
}

// Calls with a missing argument.
TEST_F(HopNamesFaked, ProbesRefuseMissingArguments)
{
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    cstring message;
    std::vector<unsigned short> times;
    std::vector<cstring> texts;
    Bytes header(ICMP_PACKET_SIZE_MAX);
    Bytes reply(ICMP_REPLY_BUFFER_SIZE);
    ICMPHeader* h = reinterpret_cast<ICMPHeader*>(header.data());
    IPHeader* r = reinterpret_cast<IPHeader*>(reply.data());
    // Socket 3 is never opened here. Every call must throw code 4 for the null argument.
    EXPECT_EQ(4, errorCodeOf<ICMPException>([&] { ICMPPingTrace(3, nullptr, r, targetText().c_str(), false, rtt, ttl, message, 10, false); }));
    EXPECT_EQ(4, errorCodeOf<ICMPException>([&] { ICMPPingTrace(3, h, nullptr, targetText().c_str(), false, rtt, ttl, message, 10, false); }));
    EXPECT_EQ(4, errorCodeOf<ICMPException>([&] { ICMPPingTrace(3, h, r, nullptr, false, rtt, ttl, message, 10, false); }));
    // The same vectors are passed for both the times and the TTLs, and for both the addresses and
    // the names.
    EXPECT_EQ(4, errorCodeOf<ICMPException>([&] { ICMPTraceRoute(3, h, nullptr, targetText().c_str(), times, times, texts, texts, message, 10); }));
    EXPECT_EQ(4, errorCodeOf<ICMPException>([&] { ICMPTraceRoute(3, h, r, nullptr, times, times, texts, texts, message, 10); }));
}

// ================================================================ live loopback

TEST_F(HopNamesFaked, LoopbackPingAndTrace)
{
    REQUIRE_RAW_SOCKETS();
    // Also with a packet size raised after the buffers were made.
    for (UINT32 size : {32u, 12u, 1024u}) {
        // The buffers are made while the size is 12, and the probe then runs at the size set next.
        testonly::SetICMPPacketSize(12);
        Probe probe;
        // For size 1024, the probe is bigger than the size the buffers were made at.
        testonly::SetICMPPacketSize(size);
        unsigned short rtt = 0;
        unsigned short ttl = 0;
        cstring message;
        // The loopback reply comes from the kernel itself.
        EXPECT_TRUE(ICMPPingTrace(probe.socket, probe.header, probe.reply, "127.0.0.1", false, rtt,
                                  ttl, message, 2000, false))
            << size;
        EXPECT_STREQ("OK", message.c_str());
        // 64 is the TTL the kernel's loopback replies arrive with.
        EXPECT_EQ(64, ttl);
        std::vector<unsigned short> times;
        std::vector<unsigned short> ttls;
        std::vector<cstring> addresses;
        std::vector<cstring> names;
        // localhost is resolved first, and the trace then reaches it in one hop.
        EXPECT_TRUE(ICMPTraceRoute(probe.socket, probe.header, probe.reply, "localhost", times, ttls,
                                   addresses, names, message, 2000));
        EXPECT_EQ((std::vector<std::string>{"127.0.0.1"}), strings(addresses));
        // The hop's name comes from fakeHopName's table.
        EXPECT_EQ((std::vector<std::string>{"localhost"}), strings(names));
    }
}

// Two live traces, by address and by name, collected into one tree.
TEST_F(HopNamesFaked, TraceRouteHostsBuildsTheResultTree)
{
    REQUIRE_RAW_SOCKETS();
    std::vector<cstring> hosts = cstrings({"127.0.0.1", "localhost"});
    const boost::shared_ptr<BinXML> tree = TraceRouteHosts(hosts);
    // Each host gets a TraceResult with message, target, a Hop numbered from 0 and the targetIP
    // found.
    EXPECT_EQ("Data{"
              "TraceResult{message=OK;target=127.0.0.1;"
              "Hop{name=localhost;ip=127.0.0.1;sequence:u32=0;rtt:u32=N};targetIP=127.0.0.1};"
              "TraceResult{message=OK;target=localhost;"
              "Hop{name=localhost;ip=127.0.0.1;sequence:u32=0;rtt:u32=N};targetIP=127.0.0.1}}",
              withRoundTripsMasked(render(tree)));
}

TEST_F(HopNamesFaked, TraceRouteHostsFromSeveralThreadsAtOnce)
{
    REQUIRE_RAW_SOCKETS();
    // Each call keeps its own socket and buffers, and each probe takes only
    // the replies to itself although every raw socket sees all of them.
    const int threads = 4;
    // Each worker writes only its own slot, so the vector needs no lock.
    std::vector<std::string> results(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // Each worker traces loopback three times and reduces the tree to a summary string.
        workers.emplace_back([&results, i] {
            std::vector<cstring> hosts = cstrings({"127.0.0.1", "127.0.0.1", "127.0.0.1"});
            const boost::shared_ptr<BinXML> tree = TraceRouteHosts(hosts);
            std::string summary;
            // Each TraceResult gives its message followed by its first hop's ip, or "-" when it
            // has no hop.
            for (auto result = tree->firstChild(); result; result = result->nextSibling()) {
                summary += result->find("message")->getValueString().c_str();
                // A summary that mixes up replies shows up as a wrong message or a "-".
                summary += result->find("Hop") ? result->find("Hop")->find("ip")->getValueString().c_str()
                                               : "-";
                summary += ";";
            }
            results[i] = summary;
        });
    }
    for (std::thread& t : workers) t.join();
    // Every worker must have traced all three hosts successfully.
    for (const std::string& r : results) EXPECT_EQ("OK127.0.0.1;OK127.0.0.1;OK127.0.0.1;", r);
}

namespace {

// Gives up CAP_NET_RAW for the rest of the process, as an unprivileged
// program runs.
bool dropRawSocketPrivilege()
{
    // Version 3 of the capability interface uses two 32-bit data words, which together hold 64
    // capability bits.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // If reading the current sets fails, the caller treats the child as still privileged.
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_NET_RAW / 32 selects the data word and CAP_NET_RAW % 32 selects the bit within it.
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    // Once a capability is cleared from the permitted set, the process cannot get it back.
    data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
    // The inheritable set is written back unchanged.
    return syscall(SYS_capset, &header, data) == 0;
}

// Exit codes of the unprivileged child.
enum { CHILD_OK = 0, CHILD_STILL_PRIVILEGED = 2, CHILD_WRONG = 3 };

// Returns CHILD_OK only when everything below holds.
int traceWithoutRawSockets()
{
    // The test cannot be trusted unless opening a raw socket is really refused after the drop.
    if (!dropRawSocketPrivilege() || rawSocketsAllowed()) return CHILD_STILL_PRIVILEGED;
    std::vector<cstring> hosts = cstrings({"127.0.0.1", "localhost"});
    // "Data" with no children means every host was left out of the result.
    if (render(TraceRouteHosts(hosts)) != "Data") return CHILD_WRONG;
    ICMPHeader* header = nullptr;
    IPHeader* reply = nullptr;
    unsigned int socket = 0;
    short code = 0;
    try {
        // Without the privilege, Init throws instead of returning.
        ICMPPingTraceInit(&header, &reply, socket);
    } catch (SocketException& e) {
        code = e.getErrorCode();
    }
    // Handed over means both buffers were allocated and the socket stayed 0.
    const bool handedOver = header != nullptr && reply != nullptr && socket == 0;
    // Cleanup runs before the checks so nothing is left allocated when the child exits.
    ICMPPingTraceCleanup(header, reply, socket);
    // The refusal must be code 630, and it must not switch the process over to the external
    // commands.
    if (code != 630 || !handedOver || testonly::GetICMPUseExternal()) return CHILD_WRONG;
    return CHILD_OK;
}

}  // namespace

// Runs the unprivileged case in a separate process.
TEST(ICMPWithoutPrivilege, RefusedRawSocketLeavesHostsOutAndBuffersToTheCaller)
{
    // In a child process: a refused socket is thrown as 630 with both buffers
    // handed over, TraceRouteHosts leaves every host out, and nothing leaks
    // (the leak checker runs when the child exits).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe death-test style runs the test binary again for the child. std::exit ends the
    // child with the returned code after its exit handlers run.
    EXPECT_EXIT(std::exit(traceWithoutRawSockets()), ::testing::ExitedWithCode(CHILD_OK), "");
}

// No probe runs in this test.
TEST(TraceRouteHosts, EmptyListAndTheProbelessForm)
{
    std::vector<cstring> none;
    // With an empty host list, both functions return a bare root.
    EXPECT_EQ("Data", render(TraceRouteHosts(none)));
    EXPECT_EQ("Data", render(TraceRouteHosts2(none)));
    // TraceRouteHosts2 sends no probes, so a name that may not resolve still gets an entry.
    std::vector<cstring> hosts = cstrings({"a.example", "127.0.0.1"});
    // Each host gets an empty message and its target text, and no hops.
    EXPECT_EQ("Data{TraceResult{message=;target=a.example};TraceResult{message=;target=127.0.0.1}}",
              render(TraceRouteHosts2(hosts)));
}

// ============================================================ external commands

namespace {

bool commandInstalled(const char* name)
{
    // command -v succeeds only when the shell finds the name. Its output and errors are discarded.
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    // A status of 0 means the command exists.
    return std::system(probe.c_str()) == 0;
}

struct TemporaryMarker {
    std::string path;
    // Its path is the witness for shell injection: an injected touch would create it.
    TemporaryMarker()
    {
        char pattern[] = "/tmp/vyr_pingtrace_XXXXXX";
        // mkstemp reserves a unique name by creating the file.
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path = pattern;
        // The file is removed again, so the path exists only if something creates it later.
        unlink(path.c_str());
    }
    // Removes anything an injected command may have created.
    ~TemporaryMarker() { unlink(path.c_str()); }
    // stat succeeding means something created the file.
    bool exists() const
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
};

}  // namespace

// Host texts that may be passed on to the ping and traceroute command lines.
TEST(ExternalCommands, HostTextCheck)
{
    const struct {
        const char* host;
        bool safe;
    } cases[] = {
        {"127.0.0.1", true},
        {"localhost", true},
        {"host-1.example_net.org", true},
        {"9host", true},
        {nullptr, false},
        {"", false},
        {"-f", false},
        {"-c1000", false},
        {".hidden", false},
        {"127.0.0.1; reboot", false},
        {"a b", false},
        {"$(id)", false},
        {"`id`", false},
        {"a|b", false},
        {"a&b", false},
        {"a>b", false},
        {"a\nb", false},
        {"a'b", false},
        {"a\"b", false},
        {"a%xb", false},
        {"a/b", false},
        {"::1", false},
        {"h\xC3\xA9te", false},
    };
    // Letters, digits, dot, dash and underscore pass. A leading dash or dot, whitespace, quotes,
    // shell signs, percent, slash, colon and bytes above 127 are refused.
    for (const auto& c : cases) {
        EXPECT_EQ(c.safe, ICMPHostTextIsSafe(c.host)) << (c.host ? c.host : "(null)");
    }
    // 253 characters is the longest text accepted. One character more is refused.
    EXPECT_TRUE(ICMPHostTextIsSafe(std::string(253, 'a').c_str()));
    EXPECT_FALSE(ICMPHostTextIsSafe(std::string(254, 'a').c_str()));
}

TEST(ExternalCommands, HostileHostNeverReachesTheShell)
{
    // Every hostile host below tries to touch the marker's path.
    TemporaryMarker marker;
    // The hosts cover a command separator, a chained command, two command substitutions and a line
    // break.
    const std::string hosts[] = {"127.0.0.1;touch " + marker.path, "127.0.0.1 && touch " + marker.path,
                                 "$(touch " + marker.path + ")", "`touch " + marker.path + "`",
                                 "127.0.0.1\ntouch " + marker.path};
    // Each host goes through both the external ping and the external trace.
    for (const std::string& host : hosts) {
        unsigned short rtt = 5;
        unsigned short ttl = 5;
        cstring message;
        // A refused host makes the ping fail with its generic message.
        EXPECT_FALSE(pingExternal(host.c_str(), rtt, ttl, message, 1000)) << host;
        EXPECT_STREQ("Failed to ping host", message.c_str());
        // rtt was seeded with 5 and the failed ping sets it to 0.
        EXPECT_EQ(0, rtt);
        std::vector<unsigned short> times{1};
        std::vector<cstring> addresses;
        std::vector<cstring> names;
        // The trace is refused the same way.
        EXPECT_FALSE(traceExternal(cstring(host.c_str()), times, addresses, names, message, 800));
        EXPECT_STREQ("Traceroute failed", message.c_str());
        // The seeded entry is removed on failure.
        EXPECT_TRUE(times.empty());
        // The marker would exist if any host had reached a shell.
        EXPECT_FALSE(marker.exists()) << host;
    }
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    cstring message;
    // A null host fails with the same message.
    EXPECT_FALSE(pingExternal(nullptr, rtt, ttl, message, 1000));
    EXPECT_STREQ("Failed to ping host", message.c_str());
}

// Command lines built from a host text and a timeout in milliseconds.
TEST(ExternalCommands, CommandLines)
{
    const struct {
        UINT32 timeoutMs;
        const char* ping;
        const char* trace;
    } cases[] = {
        {0, "ping -c 1 -W 60 h 2>&1", "traceroute -I -n -w 2 h 2>&1"},
        {1, "ping -c 1 -W 1 h 2>&1", "traceroute -I -n -w 2 h 2>&1"},
        {800, "ping -c 1 -W 1 h 2>&1", "traceroute -I -n -w 2 h 2>&1"},
        {1000, "ping -c 1 -W 1 h 2>&1", "traceroute -I -n -w 2 h 2>&1"},
        {1001, "ping -c 1 -W 2 h 2>&1", "traceroute -I -n -w 2 h 2>&1"},
        {1500, "ping -c 1 -W 2 h 2>&1", "traceroute -I -n -w 2 h 2>&1"},
        {5999, "ping -c 1 -W 6 h 2>&1", "traceroute -I -n -w 5 h 2>&1"},
        {0xFFFFFFFF, "ping -c 1 -W 4294968 h 2>&1", "traceroute -I -n -w 4294967 h 2>&1"},
    };
    // Ping's -W is the timeout rounded up to whole seconds, with 0 meaning 60: 1001 gives 2 and
    // 0xFFFFFFFF gives 4294968. Traceroute's -w is rounded down with a minimum of 2: 1500 gives 2,
    // 5999 gives 5, and 0xFFFFFFFF gives 4294967.
    for (const auto& c : cases) {
        // Output and errors both go into the captured text because of the 2>&1.
        EXPECT_STREQ(c.ping, PingCommand(cstring("h"), c.timeoutMs).c_str()) << c.timeoutMs;
        EXPECT_STREQ(c.trace, TraceCommand(cstring("h"), c.timeoutMs).c_str()) << c.timeoutMs;
    }
}

// Output of Linux ping commands, as captured (empty lines dropped).
TEST(ExternalCommands, PingOutputFixtures)
{
    const struct {
        const char* what;
        std::vector<std::string> lines;
        bool ok;
        unsigned short rtt;
        unsigned short ttl;
        const char* message;
    } cases[] = {
        {"iputils, numeric host",
         {"PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.",
          "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.204 ms",
          "--- 127.0.0.1 ping statistics ---",
          "1 packets transmitted, 1 received, 0% packet loss, time 0ms",
          "rtt min/avg/max/mdev = 0.204/0.204/0.204/0.000 ms"},
         true, 1, 64, "kept"},
        {"iputils, named host",
         {"PING localhost (127.0.0.1) 56(84) bytes of data.",
          "64 bytes from localhost (127.0.0.1): icmp_seq=1 ttl=63 time=12.7 ms"},
         true, 12, 63, "kept"},
        {"slow reply", {"PING h (10.0.0.9) 56(84) bytes of data.", "64 bytes from 10.0.0.9: icmp_seq=1 ttl=52 time=1234 ms"},
         true, 1234, 52, "kept"},
        {"busybox", {"PING 127.0.0.1 (127.0.0.1): 56 data bytes", "64 bytes from 127.0.0.1: seq=0 ttl=64 time=0.071 ms"},
         true, 1, 64, "kept"},
        {"decimal comma", {"PING h (10.0.0.9) 56(84) bytes of data.", "64 bytes from 10.0.0.9: icmp_seq=1 ttl=50 time=3,9 ms"},
         true, 3, 50, "kept"},
        {"largest ttl", {"PING h (10.0.0.9) 56(84) bytes of data.", "64 bytes from 10.0.0.9: icmp_seq=1 ttl=255 time=7.5 ms"},
         true, 7, 255, "kept"},
        {"time below the clock's resolution",
         {"PING h (10.0.0.9) 56(84) bytes of data.", "64 bytes from 10.0.0.9: icmp_seq=1 ttl=128 time<1 ms"},
         true, 1, 128, "kept"},
        {"round trip beyond 16 bits",
         {"PING h (10.0.0.9) 56(84) bytes of data.", "64 bytes from 10.0.0.9: icmp_seq=1 ttl=50 time=70000 ms"},
         true, 65535, 50, "kept"},
        {"no reply",
         {"PING 10.255.255.1 (10.255.255.1) 56(84) bytes of data.", "--- 10.255.255.1 ping statistics ---",
          "1 packets transmitted, 0 received, 100% packet loss, time 0ms"},
         false, 0, 0, "External Ping: Result did not match expected pattern: --- 10.255.255.1 ping statistics ---"},
        {"unreachable",
         {"PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.", "From 10.0.0.1 icmp_seq=1 Destination Host Unreachable"},
         false, 0, 0, "External Ping: Result did not match expected pattern: From 10.0.0.1 icmp_seq=1 Destination Host Unreachable"},
        {"ttl exceeded",
         {"PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.", "From 10.0.0.1 icmp_seq=1 Time to live exceeded"},
         false, 0, 0, "External Ping: Result did not match expected pattern: From 10.0.0.1 icmp_seq=1 Time to live exceeded"},
        {"reply without a time",
         {"PING h (10.0.0.9) 56(84) bytes of data.", "64 bytes from 10.0.0.9: icmp_seq=1 ttl=50"},
         false, 0, 0, "External Ping: Result did not match expected pattern: 64 bytes from 10.0.0.9: icmp_seq=1 ttl=50"},
        {"ttl just out of range",
         {"PING h (10.0.0.9) 56(84) bytes of data.", "64 bytes from 10.0.0.9: icmp_seq=1 ttl=256 time=1 ms"},
         false, 0, 0, "External Ping: Result did not match expected pattern: 64 bytes from 10.0.0.9: icmp_seq=1 ttl=256 time=1 ms"},
        {"ttl out of range",
         {"PING h (10.0.0.9) 56(84) bytes of data.", "64 bytes from 10.0.0.9: icmp_seq=1 ttl=99999 time=1 ms"},
         false, 0, 0, "External Ping: Result did not match expected pattern: 64 bytes from 10.0.0.9: icmp_seq=1 ttl=99999 time=1 ms"},
        {"unknown host", {"ping: nosuch.invalid: Name or service not known"},
         false, 0, 0, "(Ping External) ping: nosuch.invalid: Name or service not known"},
        {"no output", {}, false, 0, 0, "Failed to ping host"},
    };
    // Each case starts from zeroed outputs and the message "kept".
    for (const auto& c : cases) {
        unsigned short rtt = 0;
        unsigned short ttl = 0;
        // Success leaves this message as it was.
        cstring message("kept");
        // On a reply line, time is cut to whole milliseconds with a floor of 1 and a cap of 65535.
        // For example, 0.204 gives 1, 3,9 gives 3, "time<1" gives 1 and 70000 gives 65535. A TTL
        // above 255 fails.
        EXPECT_EQ(c.ok, PingOutputParse(cstrings(c.lines), rtt, ttl, message)) << c.what;
        EXPECT_EQ(c.rtt, rtt) << c.what;
        EXPECT_EQ(c.ttl, ttl) << c.what;
        // A failure after the PING header quotes the second line after the pattern text. A single
        // error line is quoted after "(Ping External)", and no lines at all give "Failed to ping
        // host".
        EXPECT_STREQ(c.message, message.c_str()) << c.what;
    }
}

// Output of Linux traceroute -I -n, as captured (empty lines dropped).
TEST(ExternalCommands, TraceOutputFixtures)
{
    const struct {
        const char* what;
        const char* host;
        std::vector<std::string> lines;
        bool ok;
        std::vector<std::string> addresses;
        std::vector<std::string> names;
        std::vector<unsigned short> times;
        const char* message;
    } cases[] = {
        {"loopback", "127.0.0.1",
         {"traceroute to 127.0.0.1 (127.0.0.1), 30 hops max, 60 byte packets",
          " 1  127.0.0.1  0.009 ms  0.002 ms  0.002 ms"},
         true, {"127.0.0.1"}, {"127.0.0.1"}, {0}, "OK"},
        {"route with silent, partial, split and annotated hops", "far.example",
         {"traceroute to far.example (10.0.0.9), 30 hops max, 60 byte packets",
          " 1  10.0.0.1  1.000 ms  2.000 ms  3.000 ms",
          " 2  * * *",
          " 3  10.1.0.1  3.500 ms * 4.500 ms",
          " 4  * 10.2.0.1  5.000 ms  7.000 ms",
          " 5  * * 10.3.0.1  6.250 ms",
          " 6  10.4.0.1  8.000 ms 10.4.0.2  9.000 ms  10.000 ms",
          " 7  * * *",
          " 8  10.0.0.9  20.000 ms !H  22.000 ms !H  24.000 ms !H"},
         true,
         {"10.0.0.1", "timeout1", "10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1", "timeout2", "10.0.0.9"},
         {"gateway", "timeout1", "core-a", "10.2.0.1", "10.3.0.1", "10.4.0.1", "timeout2", "far.example"},
         {2, 0, 4, 6, 6, 9, 0, 22},
         "OK"},
        {"times printed with a leading <", "10.0.0.1",
         {"traceroute to 10.0.0.1 (10.0.0.1), 30 hops max, 60 byte packets", " 1  10.0.0.1  <1.000 ms  <2.000 ms  <3.000 ms"},
         true, {"10.0.0.1"}, {"10.0.0.1"}, {2}, "OK"},
        {"target reached before a trailing line", "far.example",
         {"traceroute to far.example (10.0.0.9), 30 hops max, 60 byte packets",
          " 1  10.0.0.9  1.000 ms  1.000 ms  1.000 ms", "traceroute: warning: late line"},
         true, {"10.0.0.9"}, {"far.example"}, {1}, "OK"},
        {"target never answers", "10.0.0.9",
         {"traceroute to 10.0.0.9 (10.0.0.9), 3 hops max, 60 byte packets", " 1  10.0.0.1  1.000 ms  1.000 ms  1.000 ms",
          " 2  * * *", " 3  * * *"},
         true, {"10.0.0.1", "timeout1", "timeout2"}, {"gateway", "timeout1", "timeout2"}, {1, 0, 0}, "OK"},
        {"last answering line taken for the target", "far.example",
         {"traceroute to far.example (10.0.0.9), 30 hops max, 60 byte packets", " 1  10.0.0.1  1.000 ms  1.000 ms  1.000 ms",
          " 2  10.0.0.99  2.000 ms  2.000 ms  2.000 ms"},
         true, {"10.0.0.1", "10.0.0.99"}, {"gateway", "far.example"}, {1, 2}, "OK"},
        {"header only", "10.0.0.9", {"traceroute to 10.0.0.9 (10.0.0.9), 30 hops max, 60 byte packets"},
         false, {}, {}, {}, "Traceroute failed"},
        {"unknown host", "nosuch.invalid",
         {"nosuch.invalid: Name or service not known",
          "Cannot handle \"host\" cmdline arg `nosuch.invalid' on position 1 (argc 5)"},
         false, {}, {}, {}, "Traceroute failed"},
        {"no privilege for ICMP", "10.0.0.9",
         {"You do not have enough privileges to use this traceroute method.", "socket: Operation not permitted"},
         false, {}, {}, {}, "Traceroute failed"},
        {"garbage", "10.0.0.9", {"traceroute to", "(", "traceroute to x (", " ", "1", "12 ms ms ms !X"},
         false, {}, {}, {}, "Traceroute failed"},
        {"over-long address", "10.0.0.9",
         {"traceroute to 10.0.0.9 (10.0.0.9), 30 hops max, 60 byte packets", " 1  " + std::string(600, '7') + "  1.0 ms",
          " 2  10.0.0.9  1.0 ms"},
         true, {std::string(600, '7'), "10.0.0.9"}, {std::string(600, '7'), "10.0.0.9"}, {1, 1}, "OK"},
    };
    // Each case starts with outputs that already hold entries.
    for (const auto& c : cases) {
        // The seeded 77 and "stale" must not survive: a parse clears these vectors before it adds
        // anything.
        std::vector<unsigned short> times{77};
        std::vector<cstring> addresses{cstring("stale")};
        std::vector<cstring> names;
        cstring message("kept");
        // The time is the average of the answered probes on the line, cut to whole ms: 3.5 and 4.5
        // give 4, and 8, 9 and 10 give 9. The first address on a line is taken, and silent lines
        // count up as timeout1, timeout2.
        EXPECT_EQ(c.ok, TraceOutputParse(cstrings(c.lines), cstring(c.host), fakeHopName, times, addresses,
                                         names, message))
            << c.what;
        EXPECT_EQ(c.addresses, strings(addresses)) << c.what;
        EXPECT_EQ(c.names, strings(names)) << c.what;
        EXPECT_EQ(c.times, times) << c.what;
        // Without any hop line, the outputs end empty and the message is "Traceroute failed".
        EXPECT_STREQ(c.message, message.c_str()) << c.what;
    }
}

// Builds a TraceResult under a given root from parsed hop vectors.
TEST(ExternalCommands, TraceResultTree)
{
    // A time of 0 for the silent hop passes through as rtt 0.
    const std::vector<unsigned short> times = {1, 0, 300};
    const std::vector<cstring> addresses = cstrings({"10.0.0.1", "timeout1", "10.0.0.9"});
    const std::vector<cstring> names = cstrings({"gw", "timeout1", "far.example"});
    const struct {
        const char* what;
        const char* host;
        bool ok;
        size_t addressCount;
        const char* tree;
    } cases[] = {
        {"by name", "far.example", true, 3,
         "Data{TraceResult{message=M;target=far.example;"
         "Hop{name=gw;ip=10.0.0.1;sequence:u32=0;rtt:u32=1};"
         "Hop{name=timeout1;ip=timeout1;sequence:u32=1;rtt:u32=0};"
         "Hop{name=far.example;ip=10.0.0.9;sequence:u32=2;rtt:u32=300};targetIP=10.0.0.9}}"},
        {"by address", "10.0.0.1", true, 3,
         "Data{TraceResult{message=M;target=10.0.0.1;"
         "Hop{name=gw;ip=10.0.0.1;sequence:u32=0;rtt:u32=1};targetIP=10.0.0.1;"
         "Hop{name=timeout1;ip=timeout1;sequence:u32=1;rtt:u32=0};"
         "Hop{name=far.example;ip=10.0.0.9;sequence:u32=2;rtt:u32=300}}}"},
        {"failed trace", "far.example", false, 3, "Data{TraceResult{message=M;target=far.example}}"},
        {"fewer addresses than names", "far.example", true, 2,
         "Data{TraceResult{message=M;target=far.example}}"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new root, so the rendered trees do not accumulate.
        const boost::shared_ptr<BinXML> root = BinXML::newBinXML("Data");
        // The first addressCount addresses are kept, so the case with 2 pairs two addresses with
        // three names.
        const std::vector<cstring> someAddresses(addresses.begin(), addresses.begin() + c.addressCount);
        // Hops are numbered from 0. targetIP follows the hop whose name or address equals the
        // host: the last hop for far.example, the first for 10.0.0.1.
        AppendTraceResult(root, cstring(c.host), c.ok, cstring("M"), times, someAddresses, names);
        // A failed trace, or counts that differ, gives only the message and target.
        EXPECT_EQ(c.tree, render(root)) << c.what;
    }
}

TEST(ExternalCommands, LoopbackPing)
{
    // Without the ping command, the test is skipped.
    if (!commandInstalled("ping")) GTEST_SKIP() << "ping is not installed";
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    // A successful external ping leaves the message alone.
    cstring message("kept");
    // The reply's TTL comes from the command's output line.
    EXPECT_TRUE(pingExternal("127.0.0.1", rtt, ttl, message, 2000)) << message.c_str();
    EXPECT_EQ(64, ttl);
    // The output's sub-millisecond loopback time is reported as 1.
    EXPECT_GE(rtt, 1);
    EXPECT_STREQ("kept", message.c_str());
    Bytes header(ICMP_PACKET_SIZE_MAX);
    Bytes reply(ICMP_REPLY_BUFFER_SIZE);
    rtt = ttl = 0;
    // With socket 0 and a final argument of true, the ping still succeeds without raw buffers
    // being made by Init.
    EXPECT_TRUE(ICMPPingTrace(0, reinterpret_cast<ICMPHeader*>(header.data()),
                              reinterpret_cast<IPHeader*>(reply.data()), "localhost", false, rtt, ttl,
                              message, 2000, true));
    // The TTL is 64 here as well.
    EXPECT_EQ(64, ttl);
}

TEST_F(HopNamesFaked, TraceRouteHostsThroughTheCommand)
{
    if (!commandInstalled("traceroute")) GTEST_SKIP() << "traceroute is not installed";
    // ICMP traceroute also needs raw-socket privilege.
    REQUIRE_RAW_SOCKETS();  // traceroute -I needs the same privilege
    // TearDown switches the external commands off again.
    testonly::SetICMPUseExternal(true);
    // "-f" fails the host check and never reaches the command.
    std::vector<cstring> hosts = cstrings({"127.0.0.1", "-f"});
    const boost::shared_ptr<BinXML> tree = TraceRouteHosts(hosts);
    // The command runs with -n, so the loopback hop is named by its address. The refused host gets
    // only the failure message.
    EXPECT_EQ("Data{TraceResult{message=OK;target=127.0.0.1;"
              "Hop{name=127.0.0.1;ip=127.0.0.1;sequence:u32=0;rtt:u32=N};targetIP=127.0.0.1};"
              "TraceResult{message=Traceroute failed;target=-f}}",
              withRoundTripsMasked(render(tree)));
}
