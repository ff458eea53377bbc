// ICMP echo probes, the route trace and the external ping and traceroute
// commands. The socket calls live in pingtrace_posix.cpp.
#include "pingtrace.h"

#include "binxml.h"
#include "errdefs.h"
#include "memory.h"
#include "thread.h"
#include "util.h"
#include "verbose.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

namespace VyrSystem {

namespace {

// Probe length used until SetICMPPacketSize changes it; every read goes through clampPacketSize,
// so the stored value may lie outside the allowed range.
const UINT32 DEFAULT_PACKET_SIZE = 32;
const UINT32 IPV4_MIN_HEADER = 20;
const UINT32 ICMP_HEADER_SIZE = 8;
const UINT32 ECHO_MATCH_OFFSET = 4;    // identifier, sequence, time stamp
const UINT32 ECHO_MATCH_LENGTH = 8;
const UINT32 QUOTE_MATCH_LENGTH = 4;   // identifier and sequence
const BYTE ICMP_TYPE_ECHO_REPLY = 0;
const BYTE ICMP_TYPE_UNREACHABLE = 3;
const BYTE ICMP_TYPE_ECHO_REQUEST = 8;
const BYTE ICMP_TYPE_TIME_EXCEEDED = 11;
const BYTE IP_PROTOCOL_ICMP = 1;
// Equal to MAX_TRACE_TTL, so a plain ping in ICMPPingTrace starts its TTL loop at the last value
// and sends exactly one probe.
const UINT32 PING_TTL = 64;
const UINT32 MAX_TRACE_TTL = 64;
const UINT32 DEFAULT_WAIT_MS = 1000;
// ICMPTraceRoute waits this many times for one hop before moving on. With HOSTS_TRACE_TIMEOUT_MS
// of 800, a silent hop costs about 3 × 800 = 2400 ms.
const int TRACE_WAITS_PER_HOP = 3;
const UINT32 HOSTS_TRACE_TIMEOUT_MS = 800;
const UINT32 PING_COMMAND_ATTEMPTS = 3;
const UINT32 MAX_HOST_TEXT = 253;
const BYTE FILLER_PATTERN[4] = {0xEF, 0xBE, 0xAD, 0xDE};
const char* const TRACE_MODULE = "TraceExternal";

// Shared by all threads. ICMPPingTraceInit writes back the clamped value, and SetICMPPacketSize
// can store any value.
std::atomic<UINT32> icmpPacketSize{DEFAULT_PACKET_SIZE};
// Once set, plain pings use the external ping command and TraceRouteHosts uses traceroute.
// ICMPPingTraceInit sets it when no raw ICMP socket can be made, and nothing in this file clears
// it except SetICMPUseExternal.
std::atomic<bool> icmpUseExternal{false};
// A null pointer means names come from GetHostname. Tests swap it through SetICMPHopNameLookup.
std::atomic<icmpsteps::HopNameLookup> hopNameLookup{nullptr};
SUIDGenerator icmpTraceIdGenerator;

// Example: with the bounds ICMP_PACKET_SIZE_MIN and ICMP_PACKET_SIZE_MAX, a request of 0 becomes
// the minimum and any size above the maximum becomes the maximum.
UINT32 clampPacketSize(UINT32 size)
{
    if (size < ICMP_PACKET_SIZE_MIN) return ICMP_PACKET_SIZE_MIN;
    if (size > ICMP_PACKET_SIZE_MAX) return ICMP_PACKET_SIZE_MAX;
    return size;
}

// The size of the next probe. Probe buffers always hold the largest message,
// so a size changed after they were made can never overrun them.
UINT16 probeSize()
{
    return static_cast<UINT16>(clampPacketSize(icmpPacketSize.load()));
}

// A timeout of 0 means "use the default": for instance, 0 gives 1000 ms, while 800 stays 800.
UINT32 effectiveWaitMs(UINT32 timeoutMs)
{
    return timeoutMs == 0 ? DEFAULT_WAIT_MS : timeoutMs;
}

void requireProbeBuffers(const ICMPHeader* header, const IPHeader* reply)
{
    if (header == nullptr || reply == nullptr) throw ICMPException(4);
}

// Only codes 2 and 3 change the message; any other error code leaves the caller's message as it
// was.
void noteReceiveFailure(const ICMPException& failure, cstring& message)
{
    if (failure.getErrorCode() == 2) {
        message = cstring("timeout %d");
    } else if (failure.getErrorCode() == 3) {
        message = cstring("receive error");
    }
}

// Only these two classifications count as an answer. Unreachable, time exceeded outside a trace,
// and other-sender replies all fail the probe.
bool replyAnswersProbe(int code)
{
    return code == ICMP_REPLY_OK || code == ICMP_REPLY_FROM_TARGET;
}

// A failed lookup yields an empty name rather than an exception, so recordHop can fall back to the
// address text.
cstring lookUpHopName(const cstring& address)
{
    const icmpsteps::HopNameLookup lookup = hopNameLookup.load();
    try {
        return lookup != nullptr ? lookup(address) : GetHostname(address);
    } catch (SocketException&) {
        return cstring();
    }
}

// An echo reply answers the probe when identifier, sequence and time stamp
// come back as they were sent: a late reply to an earlier probe of the same
// thread carries another time stamp or sequence.
bool echoesProbe(const BYTE* icmp, UINT32 icmpLength, const BYTE* probe)
{
    // A reply shorter than 12 ICMP bytes cannot carry the time stamp, so it is never taken as an
    // echo of this probe.
    if (icmpLength < ECHO_MATCH_OFFSET + ECHO_MATCH_LENGTH) return false;
    return std::memcmp(icmp + ECHO_MATCH_OFFSET, probe + ECHO_MATCH_OFFSET, ECHO_MATCH_LENGTH) == 0;
}

// An error message (unreachable, time exceeded) answers the probe when the
// datagram it quotes is this probe: an ICMP echo request to the target with
// this identifier and sequence. Every raw ICMP socket of the machine sees
// every such message, also those meant for other programs.
bool quotesProbe(const BYTE* icmp, UINT32 icmpLength, icmpsteps::IPv4Address target,
                 const BYTE* probe)
{
    // The checks run in order, so no later index reads past icmpLength. Each step needs the room
    // the one before proved.
    if (icmpLength < ICMP_HEADER_SIZE) return false;
    const BYTE* quoted = icmp + ICMP_HEADER_SIZE;
    const UINT32 quotedLength = icmpLength - ICMP_HEADER_SIZE;
    // The high nibble of the first byte is the IP version. Anything but 4 cannot be a quote of
    // this IPv4 probe.
    if (quotedLength < IPV4_MIN_HEADER || (quoted[0] >> 4) != 4) return false;
    // The low nibble counts 32-bit words. Example: 0x45 gives 5 × 4 = 20 bytes.
    const UINT32 quotedHeader = (quoted[0] & 0x0F) * 4u;
    if (quotedHeader < IPV4_MIN_HEADER || quotedLength < quotedHeader) return false;
    // Only the quoted ICMP header's 8 bytes are required, so the time stamp is not compared,
    // unlike in echoesProbe.
    if (quotedLength - quotedHeader < ICMP_HEADER_SIZE) return false;
    // Byte 9 of the quoted header is the protocol and bytes 16 to 19 the destination. The target
    // is compared in the byte order it is stored in.
    if (quoted[9] != IP_PROTOCOL_ICMP) return false;
    if (std::memcmp(quoted + 16, &target, sizeof target) != 0) return false;
    const BYTE* quotedProbe = quoted + quotedHeader;
    return quotedProbe[0] == ICMP_TYPE_ECHO_REQUEST &&
           std::memcmp(quotedProbe + ECHO_MATCH_OFFSET, probe + ECHO_MATCH_OFFSET,
                       QUOTE_MATCH_LENGTH) == 0;
}

// Waits for the answer to the probe sent at sentMs. Datagrams for other
// probes are skipped without extending the wait, so a stream of unrelated
// ICMP traffic cannot hold the caller beyond its time limit. Every
// classification is left in lastCode. Throws ICMPException 2 or 3.
int awaitReply(unsigned int socket, IPHeader* reply, icmpsteps::IPv4Address target,
               bool tracing, const ICMPHeader* probe, UINT32 sentMs, UINT32 deadlineMs,
               icmpsteps::IPv4Address& sender, unsigned short& rtt, unsigned short& ttl,
               int& lastCode)
{
    // The deadline is fixed by the caller. Each skipped datagram re-enters with the same
    // deadlineMs, so foreign traffic only uses up the remaining time.
    for (;;) {
        UINT32 receivedMs = 0;
        const UINT32 length = icmpsteps::ICMPReceiveReply(socket, sender, reply, ICMP_REPLY_BUFFER_SIZE,
                                                          receivedMs, deadlineMs);
        lastCode = icmpsteps::ICMPParseReply(reply, length, sender, target, tracing, probe, sentMs,
                                             receivedMs, rtt, ttl);
        if (!icmpsteps::ICMPReplyIsForeign(lastCode)) return lastCode;
    }
}

// The identifier is the thread ID plus this offset, cut to 16 bits. A draw whose low 16 bits are
// zero (say 0x30000) would leave the identifier equal to a plain ping's from the same thread, so
// it is drawn again.
UINT32 drawTraceIdentifierOffset()
{
    UINT32 offset = 0;
    do {
        offset = static_cast<UINT32>(icmpTraceIdGenerator.generate());
    } while ((offset & 0xFFFFu) == 0);
    return offset;
}

// Appends to all four vectors together, so they stay the same length. AppendTraceResult relies on
// that.
void recordHop(icmpsteps::IPv4Address sender, unsigned short rtt, unsigned short ttl,
               std::vector<unsigned short>& times, std::vector<unsigned short>& replyTTLs,
               std::vector<cstring>& addresses, std::vector<cstring>& names)
{
    const cstring address = icmpsteps::ICMPAddressText(sender);
    cstring name = lookUpHopName(address);
    if (name.length() == 0) name = address;
    addresses.push_back(address);
    names.push_back(name);
    // A round trip under one millisecond measures 0 and is stored as 1, keeping 0 out of the
    // recorded times.
    times.push_back(rtt == 0 ? static_cast<unsigned short>(1) : rtt);
    replyTTLs.push_back(ttl);
}

// Probe socket and buffers of one traced host, released on every way out.
class ProbeResources {
public:
    ProbeResources() : header(nullptr), reply(nullptr), socket(0) {}
    // Runs on every way out of the scope, including when ICMPPingTraceInit or ICMPTraceRoute
    // throws. That is why copying is forbidden: a copy would release the same socket and buffers
    // twice.
    ~ProbeResources() { ICMPPingTraceCleanup(header, reply, socket); }
    ProbeResources(const ProbeResources&) = delete;
    ProbeResources& operator=(const ProbeResources&) = delete;

    ICMPHeader* header;
    IPHeader* reply;
    unsigned int socket;
};

// ---- command output ------------------------------------------------------------

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::string::size_type pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        const std::string::size_type start = pos;
        while (pos < line.size() && !isBlank(line[pos])) ++pos;
        if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    return words;
}

// An empty text is not a number, so a line starting with blanks only never passes as a hop number
// or byte count.
bool allDigits(const std::string& text)
{
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A decimal number of the commands' output ("0.204", "12", "3,5" under a
// locale with a decimal comma) read from text[pos]; pos moves past it.
// Independent of the process locale. False when no digit is there.
bool readDecimal(const std::string& text, std::string::size_type& pos, double& value)
{
    double whole = 0;
    bool digits = false;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        whole = whole * 10 + (text[pos++] - '0');
        digits = true;
    }
    // A separator counts only when a digit follows. In "12." pos stops at the dot with value 12.
    // In ".5" value is 0.5 and pos moves past it, but the result is false because no whole digit
    // came first.
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',') && pos + 1 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[pos + 1]))) {
        double scale = 0.1;
        for (++pos; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
            whole += (text[pos] - '0') * scale;
            scale /= 10;
        }
    }
    value = whole;
    return digits;
}

// Rejects a number with a suffix. Example: "3.201" passes, while "3.201ms" stops at 'm' and fails.
bool wholeWordIsDecimal(const std::string& word, double& value)
{
    std::string::size_type pos = 0;
    return readDecimal(word, pos, value) && pos == word.size();
}

// The fraction is dropped (3.9 becomes 3), and anything from 65535 up is held at 65535 instead of
// wrapping.
unsigned short saturatedMs(double ms)
{
    if (ms >= 65535.0) return 65535;
    return static_cast<unsigned short>(ms);
}

// "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.204 ms", also with a
// name before the address ("from localhost (127.0.0.1):"). A time below one
// millisecond reads as 1, as a reply "<1ms" always did.
bool readPingReplyLine(const std::string& line, unsigned short& rtt, unsigned short& ttl)
{
    const std::vector<std::string> words = splitWords(line);
    if (words.size() < 3 || !allDigits(words[0]) || words[1] != "bytes" || words[2] != "from") {
        return false;
    }
    // Both markers are searched for in the raw line, so their order does not matter. The +5
    // offsets below skip " ttl=" and " time".
    const std::string::size_type ttlAt = line.find(" ttl=");
    const std::string::size_type timeAt = line.find(" time");
    if (ttlAt == std::string::npos || timeAt == std::string::npos) return false;
    std::string::size_type pos = ttlAt + 5;
    double ttlValue = 0;
    if (!readDecimal(line, pos, ttlValue) || ttlValue > 255) return false;
    // After " time" comes '=' or '<'. Example: "time=0.204 ms" gives 0.204 and then rtt 1, and
    // "time<1ms" gives 1 as well.
    pos = timeAt + 5;
    if (pos >= line.size() || (line[pos] != '=' && line[pos] != '<')) return false;
    ++pos;
    double ms = 0;
    if (!readDecimal(line, pos, ms)) return false;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (line.compare(pos, 2, "ms") != 0) return false;
    // A time of 1.0 or more is truncated. Example: 12.7 ms gives 12.
    rtt = ms < 1.0 ? static_cast<unsigned short>(1) : saturatedMs(ms);
    ttl = static_cast<unsigned short>(ttlValue);
    return true;
}

// "traceroute to NAME (ADDRESS), 30 hops max, 60 byte packets"
bool readTraceHeader(const std::string& line, std::string& targetAddress)
{
    const std::vector<std::string> words = splitWords(line);
    if (words.size() < 4 || words[0] != "traceroute" || words[1] != "to") return false;
    const std::string& quoted = words[3];
    if (quoted.size() < 2 || quoted[0] != '(') return false;
    const std::string::size_type close = quoted.find(')');
    if (close == std::string::npos || close < 2) return false;
    targetAddress = quoted.substr(1, close - 1);
    return true;
}

// One parsed traceroute hop line. The caller must pass a fresh one, because readTraceHopLine only
// fills an empty address.
struct TraceHopLine {
    std::string address;   // the first answering address, "*" when all were silent
    double rttMs = 0;      // the mean of the probe times on the line
};

// " 3  10.1.0.1  3.201 ms * 3.150 ms !H" and the like: a hop number, then per
// probe "*" or an address (printed when it changes) and "<time> ms", each
// time possibly followed by an annotation ("!H", "!N", ...).
bool readTraceHopLine(const std::string& line, TraceHopLine& hop)
{
    const std::vector<std::string> words = splitWords(line);
    // Every non-hop line fails here: the header, blank lines and error text.
    if (words.empty() || !allDigits(words[0])) return false;
    bool silentProbe = false;
    double total = 0;
    int count = 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        double ms = 0;
        if (word == "*") {
            silentProbe = true;
        } else if (i + 1 < words.size() && words[i + 1] == "ms" && wholeWordIsDecimal(word, ms)) {
            total += ms;
            ++count;
            ++i;
        } else if (word[0] == '!' || word == "ms") {
            continue;
        } else if (hop.address.empty()) {
            hop.address = word;
        }
    }
    // "*" marks a hop where no probe answered. A line with only a hop number gives an empty
    // address and is rejected.
    if (hop.address.empty() && silentProbe) hop.address = "*";
    // A hop with no times, such as all "*", gets 0 ms.
    hop.rttMs = count > 0 ? total / count : 0;
    return !hop.address.empty();
}

}  // namespace

// ---- set-up and clean-up -------------------------------------------------------

void ICMPPingTraceInit(ICMPHeader** header, IPHeader** reply, unsigned int& socket)
{
    if (header == nullptr || reply == nullptr) throw ICMPException(4);
    // Writes the clamped size back so the shared setting stays within range after setup.
    icmpPacketSize.store(clampPacketSize(icmpPacketSize.load()));
    *header = nullptr;
    *reply = nullptr;
    // Both outputs are nulled first. If the second allocation fails, the first is freed and
    // neither pointer is left dangling.
    try {
        *header = static_cast<ICMPHeader*>(MemAlloc(ICMP_PACKET_SIZE_MAX));
        *reply = static_cast<IPHeader*>(MemAlloc(ICMP_REPLY_BUFFER_SIZE));
    } catch (MemoryException&) {
        MemFree(*header);
        *header = nullptr;
        throw ICMPException(5);
    }
    // A socket of 0 is not an error here: the call returns normally, and from then on plain pings
    // and TraceRouteHosts go through the external commands.
    socket = SocketCreateRawICMP();
    if (socket == 0) {
        console()->out("", "Unable to use ICMP; Using external ping\r\n");
        icmpUseExternal.store(true);
    }
}

// Swallows every close or free failure so it can run from ProbeResources' destructor. Zeroing the
// socket keeps a second call from closing it again.
void ICMPPingTraceCleanup(ICMPHeader* header, IPHeader* reply, unsigned int& socket)
{
    if (socket != 0) {
        try {
            SocketClose(socket);
        } catch (Exception&) {
        }
        socket = 0;
    }
    try {
        MemFree(header);
        MemFree(reply);
    } catch (Exception&) {
    }
}

// ---- probes --------------------------------------------------------------------

bool ICMPPingTrace(unsigned int socket, ICMPHeader* header, IPHeader* reply, const char* host,
                   bool trace, unsigned short& rtt, unsigned short& ttl, cstring& message,
                   UINT32 timeoutMs, bool external)
{
    // An explicit external request always wins. The fallback flag redirects only plain pings,
    // because the external path has no per-hop results to offer a trace.
    if (external || (icmpUseExternal.load() && !trace)) {
        return pingExternal(host, rtt, ttl, message, timeoutMs);
    }
    requireProbeBuffers(header, reply);
    const icmpsteps::IPv4Address target = icmpsteps::ICMPResolveTarget(host);
    // 0xFFFF stays in rtt and ttl when no probe is ever classified.
    unsigned short localRtt = 0xFFFF;
    unsigned short localTtl = 0xFFFF;
    int lastCode = ICMP_REPLY_OK;
    const UINT16 size = probeSize();
    // A trace raises the TTL from 1 until the target itself answers. A plain ping runs once at TTL
    // 64.
    for (UINT32 probeTtl = trace ? 1 : PING_TTL; probeTtl <= MAX_TRACE_TTL; ++probeTtl) {
        SocketSetOptionTTL(socket, probeTtl);
        icmpsteps::ICMPBuildEcho(header, size, static_cast<UINT16>(probeTtl), 0);
        UINT32 sentMs = 0;
        icmpsteps::ICMPSendEcho(socket, target, header, size, sentMs);
        icmpsteps::IPv4Address sender = 0;
        try {
            awaitReply(socket, reply, target, trace, header, sentMs,
                       sentMs + effectiveWaitMs(timeoutMs), sender, localRtt, localTtl, lastCode);
        } catch (ICMPException& failure) {
            noteReceiveFailure(failure, message);
            // A plain ping passes the receive error on to the caller. A trace notes it in message
            // and tries the next TTL.
            if (!trace) throw;
            continue;
        }
        // Intermediate hops keep the loop going. Only the target's own reply stops it early.
        if (lastCode == ICMP_REPLY_FROM_TARGET) break;
    }
    rtt = localRtt;
    ttl = localTtl;
    // The result rests only on the last probe's classification. On failure, message keeps whatever
    // noteReceiveFailure wrote, or the caller's text.
    if (!replyAnswersProbe(lastCode)) return false;
    message = cstring("OK");
    return true;
}

bool ICMPTraceRoute(unsigned int socket, ICMPHeader* header, IPHeader* reply, const char* host,
                    std::vector<unsigned short>& times, std::vector<unsigned short>& replyTTLs,
                    std::vector<cstring>& addresses, std::vector<cstring>& names,
                    cstring& message, UINT32 timeoutMs)
{
    requireProbeBuffers(header, reply);
    const icmpsteps::IPv4Address target = icmpsteps::ICMPResolveTarget(host);
    // One offset per trace, so every probe of this route shares an identifier that differs from
    // the thread's plain pings.
    const UINT32 identifierOffset = drawTraceIdentifierOffset();
    const UINT16 size = probeSize();
    const UINT32 waitMs = effectiveWaitMs(timeoutMs);
    int lastCode = ICMP_REPLY_OK;
    for (UINT32 probeTtl = 1; probeTtl <= MAX_TRACE_TTL; ++probeTtl) {
        SocketSetOptionTTL(socket, probeTtl);
        // The TTL doubles as the sequence number, so a reply quoting sequence 5 belongs to the
        // fifth hop's probe.
        icmpsteps::ICMPBuildEcho(header, size, static_cast<UINT16>(probeTtl), identifierOffset);
        UINT32 sentMs = 0;
        icmpsteps::ICMPSendEcho(socket, target, header, size, sentMs);
        UINT32 waitStart = sentMs;
        // Only failures advance the counter. A classified datagram, answering or not, ends the hop
        // through the break below.
        for (int failures = 0; failures < TRACE_WAITS_PER_HOP;) {
            icmpsteps::IPv4Address sender = 0;
            unsigned short rtt = 0xFFFF;
            unsigned short ttl = 0xFFFF;
            try {
                awaitReply(socket, reply, target, true, header, sentMs, waitStart + waitMs, sender,
                           rtt, ttl, lastCode);
            } catch (ICMPException& failure) {
                noteReceiveFailure(failure, message);
                ++failures;
                // After a timeout the next window starts from now rather than from sentMs. Each of
                // the three waits therefore gets a full waitMs.
                waitStart = icmpsteps::ICMPMonotonicMs();
                continue;
            }
            // Hops that stay silent, or answer with something other than OK or FROM_TARGET, add no
            // entry. The four vectors then list only answering hops.
            if (replyAnswersProbe(lastCode)) {
                recordHop(sender, rtt, ttl, times, replyTTLs, addresses, names);
            }
            break;
        }
        if (lastCode == ICMP_REPLY_FROM_TARGET) break;
    }
    // Success depends on the classification of the last hop tried, not on how many hops answered.
    if (!replyAnswersProbe(lastCode) && !icmpsteps::ICMPReplyIsForeign(lastCode)) return false;
    message = cstring("OK");
    return true;
}

// ---- external commands --------------------------------------------------------------

bool pingExternal(const char* host, unsigned short& rtt, unsigned short& ttl, cstring& message,
                  UINT32 timeoutMs)
{
    rtt = 0;
    ttl = 0;
    std::vector<cstring> lines;
    bool ran = false;
    // Host text that fails the check is never put into a command, and the result is the same
    // failure as a command that did not run.
    if (icmpsteps::ICMPHostTextIsSafe(host)) {
        const cstring command = icmpsteps::PingCommand(cstring(host), timeoutMs);
        // Up to three runs. A run counts only when the command reports success and printed at
        // least one line.
        for (UINT32 attempt = 0; attempt < PING_COMMAND_ATTEMPTS && !ran; ++attempt) {
            int exitCode = 0;
            try {
                ran = executeCommand(command, lines, exitCode, true, false, true) && !lines.empty();
            } catch (Exception&) {
                ran = false;
            }
        }
    }
    if (!ran) {
        message = cstring("Failed to ping host");
        return false;
    }
    // rtt and ttl stay 0 unless the parse finds a reply line.
    return icmpsteps::PingOutputParse(lines, rtt, ttl, message);
}

boost::shared_ptr<BinXML> TraceRouteHosts(std::vector<cstring>& hosts)
{
    boost::shared_ptr<BinXML> root = BinXML::newBinXML("Data");
    std::vector<unsigned short> times;
    std::vector<unsigned short> replyTTLs;
    std::vector<cstring> addresses;
    std::vector<cstring> names;
    cstring message;
    // The vectors and message are reused and cleared for each host, so one host's hops never leak
    // into the next host's entry.
    for (const cstring& host : hosts) {
        times.clear();
        replyTTLs.clear();
        addresses.clear();
        names.clear();
        message = cstring("");
        try {
            bool ok = false;
            if (!icmpUseExternal.load()) {
                // Each host gets its own socket and buffers. ICMPPingTraceInit may switch later
                // hosts to the external traceroute.
                ProbeResources probe;
                ICMPPingTraceInit(&probe.header, &probe.reply, probe.socket);
                ok = ICMPTraceRoute(probe.socket, probe.header, probe.reply, host.c_str(), times,
                                    replyTTLs, addresses, names, message, HOSTS_TRACE_TIMEOUT_MS);
            } else {
                ok = icmpsteps::traceExternal(host, times, addresses, names, message,
                                              HOSTS_TRACE_TIMEOUT_MS);
            }
            icmpsteps::AppendTraceResult(root, host, ok, message, times, addresses, names);
        } catch (...) {
            // A host whose trace fails is left out of the tree.
        }
    }
    return root;
}

// Builds the same top node and one TraceResult per host with an empty message and the target,
// without sending any probe.
boost::shared_ptr<BinXML> TraceRouteHosts2(std::vector<cstring>& hosts)
{
    boost::shared_ptr<BinXML> root = BinXML::newBinXML("Data");
    for (const cstring& host : hosts) {
        boost::shared_ptr<BinXML> result = root->appendChild("TraceResult");
        result->appendChild("message", cstring(""));
        result->appendChild("target", host);
    }
    return root;
}

namespace icmpsteps {

// The one's-complement Internet checksum over 16-bit words in memory order. An odd last byte is
// added on its own.
UINT16 ICMPChecksum(const void* buffer, UINT32 length)
{
    const BYTE* bytes = static_cast<const BYTE*>(buffer);
    UINT32 sum = 0;
    UINT32 i = 0;
    for (; length - i >= 2; i += 2) {
        UINT16 word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        sum += word;
    }
    if (i < length) sum += bytes[i];
    // Two folds are needed, since the first can itself carry. Example: sum 0x2FFFE folds to 0x2 +
    // 0xFFFE = 0x10000, then to 0x10001, whose low 16 bits 0x0001 invert to 0xFFFE.
    sum = (sum >> 16) + (sum & 0xFFFFu);
    sum += sum >> 16;
    return static_cast<UINT16>(~sum);
}

void ICMPBuildEcho(ICMPHeader* header, UINT16 size, UINT16 sequence, UINT32 identifierOffset)
{
    if (header == nullptr) throw ICMPException(4);
    const UINT32 length = clampPacketSize(size);
    BYTE* bytes = reinterpret_cast<BYTE*>(header);
    // The thread ID plus offset, cut to 16 bits, separates probes of different threads sharing the
    // machine's ICMP traffic.
    const UINT16 identifier = static_cast<UINT16>(getNativeThreadID() + identifierOffset);
    // The time stamp fills bytes 8 to 11, which echoesProbe compares. A late reply to an earlier
    // probe with the same sequence then differs there.
    const UINT32 timestamp = static_cast<UINT32>(GetSystemClockMillisecond());
    const UINT16 noChecksum = 0;
    bytes[0] = ICMP_TYPE_ECHO_REQUEST;
    bytes[1] = 0;
    std::memcpy(bytes + 2, &noChecksum, sizeof noChecksum);
    std::memcpy(bytes + 4, &identifier, sizeof identifier);
    std::memcpy(bytes + 6, &sequence, sizeof sequence);
    std::memcpy(bytes + 8, &timestamp, sizeof timestamp);
    // Bytes from ICMP_PACKET_SIZE_MIN up to the clamped length repeat the four-byte pattern in
    // order.
    for (UINT32 i = ICMP_PACKET_SIZE_MIN; i < length; ++i) {
        bytes[i] = FILLER_PATTERN[(i - ICMP_PACKET_SIZE_MIN) % sizeof FILLER_PATTERN];
    }
    // The checksum is taken while its own field holds zero and written afterwards, as a receiver
    // checking the whole message expects.
    const UINT16 checksum = ICMPChecksum(bytes, length);
    std::memcpy(bytes + 2, &checksum, sizeof checksum);
}

int ICMPParseReply(const void* datagram, UINT32 length, IPv4Address sender, IPv4Address target,
                   bool tracing, const ICMPHeader* probe, UINT32 sentMs, UINT32 receivedMs,
                   unsigned short& rtt, unsigned short& ttl)
{
    const BYTE* bytes = static_cast<const BYTE*>(datagram);
    const BYTE* sent = reinterpret_cast<const BYTE*>(probe);
    // Anything shorter than a minimal IPv4 header cannot be read, and is reported as short rather
    // than thrown.
    if (bytes == nullptr || sent == nullptr || length < IPV4_MIN_HEADER) return ICMP_REPLY_SHORT;
    // The header length is the sender's claim: it must describe a real IPv4
    // header and leave room for an ICMP header within what arrived.
    const UINT32 headerLength = (bytes[0] & 0x0F) * 4u;
    // Example: IHL 5 needs at least 28 bytes in all. A 24-byte datagram with IHL 5 is short, and
    // so is an IHL of 15 (60 bytes) in a 40-byte datagram.
    if (headerLength < IPV4_MIN_HEADER || length < headerLength ||
        length - headerLength < ICMP_HEADER_SIZE) {
        return ICMP_REPLY_SHORT;
    }
    const BYTE* icmp = bytes + headerLength;
    const UINT32 icmpLength = length - headerLength;
    const BYTE type = icmp[0];
    if (type == ICMP_TYPE_UNREACHABLE) {
        // Unreachable messages are checked for this probe's quote before any other type, so
        // another program's unreachable is skipped as foreign.
        return quotesProbe(icmp, icmpLength, target, sent) ? ICMP_REPLY_UNREACHABLE : ICMP_REPLY_NOT_OURS;
    }
    if (type != ICMP_TYPE_ECHO_REPLY && type != ICMP_TYPE_TIME_EXCEEDED) return ICMP_REPLY_OTHER_TYPE;
    if (type == ICMP_TYPE_TIME_EXCEEDED) {
        // Outside a trace, any time-exceeded message is reported without checking its quote, and
        // rtt and ttl are left unchanged.
        if (!tracing) return ICMP_REPLY_TIME_EXCEEDED;
        if (!quotesProbe(icmp, icmpLength, target, sent)) return ICMP_REPLY_NOT_OURS;
    } else if (!echoesProbe(icmp, icmpLength, sent)) {
        return ICMP_REPLY_NOT_OURS;
    }
    // Unsigned subtraction cut to 16 bits. Example: sent 1000 and received 1012 give 12.
    rtt = static_cast<unsigned short>(receivedMs - sentMs);
    // Byte 8 of the reply's IP header is the TTL left on arrival, not the TTL the probe was sent
    // with.
    ttl = bytes[8];
    // In a trace, a matching reply from a router is an ordinary hop and one from the target ends
    // the trace. A plain ping answered by another address is not counted as a reply.
    if (sender == target) return tracing ? ICMP_REPLY_FROM_TARGET : ICMP_REPLY_OK;
    return tracing ? ICMP_REPLY_OK : ICMP_REPLY_OTHER_SENDER;
}

// Besides SHORT, every code not above ICMP_REPLY_OTHER_TYPE counts as foreign. The numeric order
// of the reply codes therefore decides which classifications awaitReply skips.
bool ICMPReplyIsForeign(int classification)
{
    // A malformed datagram or one of another ICMP type (an echo request on
    // loopback, another program's traffic) cannot answer the probe either.
    return classification == ICMP_REPLY_SHORT || classification <= ICMP_REPLY_OTHER_TYPE;
}

// The host text goes into a shell command, so it must start with a letter or digit (no leading
// '-'), hold only letters, digits, '.', '-' and '_', and be at most 253 characters. Example: "-c5"
// and "a b" both fail.
bool ICMPHostTextIsSafe(const char* host)
{
    if (host == nullptr || !std::isalnum(static_cast<unsigned char>(host[0]))) return false;
    UINT32 length = 0;
    for (const char* p = host; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Length is counted as the loop goes, so an overlong text is rejected at character 254
        // without reading to its end.
        if (++length > MAX_HOST_TEXT) return false;
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

cstring PingCommand(const cstring& host, UINT32 timeoutMs)
{
    // Whole seconds, rounded up. Example: 0 gives 60000 ms and so 60 s, 800 gives 1 s, and 1500
    // gives 2 s.
    const UINT32 waitMs = timeoutMs == 0 ? 60000u : timeoutMs;
    UINT32 seconds = waitMs / 1000 + (waitMs % 1000 != 0 ? 1 : 0);
    if (seconds == 0) seconds = 1;
    // Standard error joins the output, so a refusal ("ping: x: Name or
    // service not known") arrives as the one line of the result.
    return cstring("ping -c 1 -W %x %x 2>&1").arg(seconds, 1, 10).arg(host);
}

cstring TraceCommand(const cstring& host, UINT32 timeoutMs)
{
    // Rounded down with a floor of 2. Example: 800 ms becomes 0 and then 2 seconds, and 5500
    // becomes 5. The -n flag prints hop addresses only, so names come from the lookup in
    // TraceOutputParse.
    UINT32 seconds = timeoutMs / 1000;
    if (seconds < 2) seconds = 2;
    return cstring("traceroute -I -n -w %x %x 2>&1").arg(seconds, 1, 10).arg(host);
}

// The reply is expected on the second line, after the command's opening line. Extra lines after it
// are ignored.
bool PingOutputParse(const std::vector<cstring>& lines, unsigned short& rtt, unsigned short& ttl,
                     cstring& message)
{
    if (lines.empty()) {
        message = cstring("Failed to ping host");
        return false;
    }
    // A single line is taken as the command's own error text, such as a failed name lookup, and
    // handed back in message.
    if (lines.size() == 1) {
        message = cstring("(Ping External) ") + lines[0];
        return false;
    }
    unsigned short replyRtt = 0;
    unsigned short replyTtl = 0;
    if (!readPingReplyLine(std::string(lines[1].c_str()), replyRtt, replyTtl)) {
        message = cstring("External Ping: Result did not match expected pattern: ") + lines[1];
        return false;
    }
    rtt = replyRtt;
    ttl = replyTtl;
    return true;
}

// Unlike ICMPTraceRoute, a silent hop still gets an entry, named "timeout1", "timeout2" and so on,
// with time 0. Hop numbers stay in step with the output that way.
bool TraceOutputParse(const std::vector<cstring>& lines, const cstring& host, HopNameLookup lookup,
                      std::vector<unsigned short>& times, std::vector<cstring>& addresses,
                      std::vector<cstring>& names, cstring& message)
{
    times.clear();
    addresses.clear();
    names.clear();
    UINT32 silentHops = 1;
    // The header names the target's address once; it holds for every hop line.
    std::string targetAddress;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line(lines[i].c_str());
        // '<' becomes a blank before parsing, so "<1 ms" reads as the time 1.
        for (char& c : line) {
            if (c == '<') c = ' ';
        }
        console()->debugOutLn(TRACE_MODULE, "Looking at result %u", static_cast<unsigned>(i));
        if (readTraceHeader(line, targetAddress)) continue;
        TraceHopLine hop;
        if (!readTraceHopLine(line, hop)) continue;
        // With -n the first word after the hop number is an address. "*" marks a hop where no
        // probe got an answer.
        const bool silent = hop.address == "*";
        // Only silent hops advance the counter. Example: silent hops 4 and 7 become "timeout1" and
        // "timeout2".
        cstring address(silent ? "timeout" + std::to_string(silentHops++) : hop.address);
        // The last line stands for the target, unless nothing answered there.
        const bool isTarget = (!targetAddress.empty() && hop.address == targetAddress) ||
                              (i + 1 == lines.size() && !silent);
        cstring name;
        // A target hop takes the caller's host text as its name, with no lookup. A silent hop
        // skips the lookup and falls back to its "timeoutN" address.
        if (isTarget) {
            name = host;
        } else if (!silent) {
            try {
                name = lookup != nullptr ? lookup(address) : GetHostname(address);
            } catch (SocketException&) {
                name = cstring();
            }
        }
        console()->debugOutLn(TRACE_MODULE, "Saving host %s", name.c_str());
        // A failed or empty lookup leaves the address as the name, so no entry has an empty name.
        if (name.length() == 0) name = address;
        times.push_back(saturatedMs(hop.rttMs));
        names.push_back(name);
        addresses.push_back(address);
    }
    // Without a single parsed hop line, for example output holding only the header or an error,
    // the trace fails.
    if (addresses.empty()) {
        message = cstring("Traceroute failed");
        console()->debugOutLn(TRACE_MODULE, "Failed - Status = %s", message.c_str());
        return false;
    }
    message = cstring("OK");
    console()->debugOutLn(TRACE_MODULE, "Done - Status = %s", message.c_str());
    return true;
}

// Clears the vectors first, so every failure leaves them empty. A failed or silent command returns
// false without setting message.
bool traceExternal(const cstring& host, std::vector<unsigned short>& times,
                   std::vector<cstring>& addresses, std::vector<cstring>& names, cstring& message,
                   UINT32 timeoutMs)
{
    console()->debugOutLn(TRACE_MODULE, "Starting");
    times.clear();
    addresses.clear();
    names.clear();
    if (!ICMPHostTextIsSafe(host.c_str())) {
        message = cstring("Traceroute failed");
        console()->debugOutLn(TRACE_MODULE, "Failed - Status = %s", message.c_str());
        return false;
    }
    const cstring platform = GetPlatformString();
    const cstring command = TraceCommand(host, timeoutMs);
    console()->debugOutLn(TRACE_MODULE, "Executing command %s", command.c_str());
    std::vector<cstring> lines;
    int exitCode = 0;
    bool ran = false;
    try {
        ran = executeCommand(command, lines, exitCode, false, true, true);
    } catch (Exception&) {
        ran = false;
    }
    console()->debugOutLn(TRACE_MODULE, "Executed");
    // A command that did not run and an empty output are treated alike.
    if (!ran || lines.empty()) return false;
    if (!TraceOutputParse(lines, host, hopNameLookup.load(), times, addresses, names, message)) {
        return false;
    }
    console()->debugOutLn(TRACE_MODULE, "Strings: command=%s platform=%s", command.c_str(),
                          platform.c_str());
    return true;
}

// The result node always carries message and target, even when the trace failed. Hops are added
// only when ok is true and all three vectors match in length.
void AppendTraceResult(const boost::shared_ptr<BinXML>& root, const cstring& host, bool ok,
                       const cstring& message, const std::vector<unsigned short>& times,
                       const std::vector<cstring>& addresses, const std::vector<cstring>& names)
{
    boost::shared_ptr<BinXML> result = root->appendChild("TraceResult");
    result->appendChild("message", message);
    result->appendChild("target", host);
    // The sequence is the zero-based index among recorded hops, not the TTL. Silent hops left out
    // by ICMPTraceRoute therefore close the gap.
    if (!ok || times.size() != names.size() || addresses.size() != names.size()) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
        boost::shared_ptr<BinXML> hop = result->appendChild("Hop");
        hop->appendChild("name", names[i]);
        hop->appendChild("ip", addresses[i]);
        hop->appendChild("sequence", static_cast<UINT32>(i));
        hop->appendChild("rtt", static_cast<UINT32>(times[i]));
        // targetIP is added for each hop whose name or address equals the host text, so it can
        // appear more than once or not at all.
        if (names[i] == host || addresses[i] == host) {
            result->appendChild("targetIP", addresses[i]);
        }
    }
}

}  // namespace icmpsteps

namespace testonly {

// Stored as given. Probe sizes are clamped where they are read.
void SetICMPPacketSize(UINT32 size)
{
    icmpPacketSize.store(size);
}

UINT32 GetICMPPacketSize()
{
    return icmpPacketSize.load();
}

void SetICMPUseExternal(bool on)
{
    icmpUseExternal.store(on);
}

bool GetICMPUseExternal()
{
    return icmpUseExternal.load();
}

void SetICMPHopNameLookup(icmpsteps::HopNameLookup lookup)
{
    hopNameLookup.store(lookup);
}

}  // namespace testonly

}  // namespace VyrSystem
