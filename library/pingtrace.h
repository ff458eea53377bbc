// ICMP echo probes: a single ping (round trip and reply TTL) and a route
// trace (one probe per TTL, every hop that answers), over a raw ICMP socket
// or through the system's own ping and traceroute commands.
//
// Raw ICMP sockets need CAP_NET_RAW on Linux. Without it the socket cannot be
// made and SocketException 630 reaches the caller; the external commands are
// used only when asked for (pingExternal, or ICMPPingTrace with external set)
// or while the process-wide use-external flag is set.
//
// Failures of the probes are ICMPException codes:
//   1 sending failed or sent fewer bytes than the message
//   2 no reply within the time limit (or the wait itself failed)
//   3 receiving failed
//   4 a null buffer, address or host argument
//   5 a buffer could not be allocated
//   6 the host name could not be resolved
// SocketExceptions of the socket layer (630 raw socket, 631 TTL) pass through.
//
// There is no lock here: a socket and the buffers made for it serve one call
// at a time. Different threads may probe at once on sockets of their own.
#ifndef VYRSYSTEM_PINGTRACE_H
#define VYRSYSTEM_PINGTRACE_H

#include "types.h"
#include "cstring.h"
#include "socket.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace VyrSystem {

class BinXML;

// The echo request as sent: the first 12 bytes of a buffer of the process's
// packet size (32 unless changed), followed by the 0xDEADBEEF filler.
// Multi-byte fields are in the machine's own order. Code works on the buffer
// as bytes; the structure documents the layout.
struct ICMPHeader {
    BYTE type;
    BYTE code;
    UINT16 checksum;
    UINT16 identifier;
    UINT16 sequence;
    UINT32 timestamp;
};

// The receive buffer: one IPv4 datagram as a raw socket delivers it (IPv4
// header, then the ICMP message), ICMP_REPLY_BUFFER_SIZE bytes in all.
struct IPHeader {
    BYTE versionAndLength;  // header length in 32-bit words in the low 4 bits
    BYTE typeOfService;
    UINT16 totalLength;
    UINT16 identification;
    UINT16 fragment;
    BYTE ttl;
    BYTE protocol;
    UINT16 checksum;
    UINT32 source;
    UINT32 destination;
};

const UINT32 ICMP_REPLY_BUFFER_SIZE = 1044;
const UINT32 ICMP_PACKET_SIZE_MIN = 12;
const UINT32 ICMP_PACKET_SIZE_MAX = 1024;

// Classification of one received datagram.
enum : int {
    ICMP_REPLY_FROM_TARGET = 1,    // tracing: the target answered
    ICMP_REPLY_OK = 0,             // pinging: the echo reply; tracing: a hop
    ICMP_REPLY_SHORT = -1,         // malformed: no room for an ICMP header
    ICMP_REPLY_UNREACHABLE = -2,   // destination unreachable for this probe
    ICMP_REPLY_OTHER_TYPE = -3,    // neither echo reply, unreachable nor time exceeded
    ICMP_REPLY_NOT_OURS = -4,      // an answer to some other probe
    ICMP_REPLY_TIME_EXCEEDED = -5, // time exceeded while pinging
    ICMP_REPLY_OTHER_SENDER = -6   // pinging: an echo reply from another address
};

// ---- set-up and clean-up -----------------------------------------------------

// Allocates the probe and reply buffers into *header and *reply (ICMPException
// 4 for a null pointer, 5 when allocation fails), clamps the packet size into
// 12..1024, and makes the raw socket. A refused socket (SocketException 630)
// is thrown on with both buffers already stored: the caller releases them with
// ICMPPingTraceCleanup.
VYR_API void ICMPPingTraceInit(ICMPHeader** header, IPHeader** reply, unsigned int& socket);
// Closes a non-zero socket (setting it to 0) and frees non-null buffers;
// never throws.
VYR_API void ICMPPingTraceCleanup(ICMPHeader* header, IPHeader* reply, unsigned int& socket);
// A raw IPv4 ICMP socket that only receives echo replies, unreachable and
// time-exceeded messages (SocketException 630 when it cannot be made).
VYR_API unsigned int SocketCreateRawICMP();

// ---- probes -------------------------------------------------------------------

// Pings host once with TTL 64 (trace false) or sends probes of TTL 1..64
// until the target answers (trace true), waiting timeoutMs (0: one second)
// for each reply. True with message "OK" when the reply came; rtt (ms) and
// ttl receive the last reply's values. A ping that gets no reply throws
// ICMPException 2 (message "timeout %d") or 3 ("receive error") and leaves
// rtt and ttl alone. With external true, or for a ping while the use-external
// flag is set, the result is pingExternal's.
VYR_API bool ICMPPingTrace(unsigned int socket, ICMPHeader* header, IPHeader* reply,
                           const char* host, bool trace, unsigned short& rtt,
                           unsigned short& ttl, cstring& message, UINT32 timeoutMs,
                           bool external);

// Traces the route to host with TTL 1..64, three waits of timeoutMs per hop,
// and appends one entry per answering hop to the four vectors (rtt in ms,
// at least 1; the reply's TTL; the address text; its host name or the address
// text). True with "OK" unless the last hop failed; a failed send throws
// ICMPException 1.
VYR_API bool ICMPTraceRoute(unsigned int socket, ICMPHeader* header, IPHeader* reply,
                            const char* host, std::vector<unsigned short>& times,
                            std::vector<unsigned short>& replyTTLs,
                            std::vector<cstring>& addresses, std::vector<cstring>& names,
                            cstring& message, UINT32 timeoutMs);

// Runs "ping -c 1 -W <seconds> <host>" (timeoutMs rounded up to whole seconds,
// 0 meaning 60) and reads its reply line. True with rtt and ttl set; false
// with a message otherwise. A host text that is not a plain host name or
// address never reaches the command ("Failed to ping host"). Never throws.
VYR_API bool pingExternal(const char* host, unsigned short& rtt, unsigned short& ttl,
                          cstring& message, UINT32 timeoutMs);

// Traces every host (raw probes, 800 ms per wait; the traceroute command
// while the use-external flag is set) and returns a tree "Data" with one
// "TraceResult" per host whose trace did not throw. Safe to call from several
// threads at once.
VYR_API boost::shared_ptr<BinXML> TraceRouteHosts(std::vector<cstring>& hosts);
// The same tree without probing: "message" empty, no hops.
VYR_API boost::shared_ptr<BinXML> TraceRouteHosts2(std::vector<cstring>& hosts);

// ---- the steps the probes are built from ---------------------------------------
// Declared for the area's tests and tools; hosts use the operations above.
namespace icmpsteps {

// An IPv4 address in network byte order.
typedef UINT32 IPv4Address;

// RFC 1071 checksum of length bytes, in machine order.
VYR_API UINT16 ICMPChecksum(const void* buffer, UINT32 length);
// Writes an echo request of size bytes (at least 12) into header: identifier
// low 16 bits of (thread id + identifierOffset), the sequence, the wall-clock
// time stamp, the filler, then the checksum.
VYR_API void ICMPBuildEcho(ICMPHeader* header, UINT16 size, UINT16 sequence,
                           UINT32 identifierOffset);
// Milliseconds of a monotonic clock, low 32 bits: the time base of round trips.
VYR_API UINT32 ICMPMonotonicMs();
// Sends size bytes of buffer to target; sentMs is read just before. ICMPException
// 1 on failure or a short send.
VYR_API UINT32 ICMPSendEcho(unsigned int socket, IPv4Address target, const void* buffer,
                            UINT32 size, UINT32& sentMs);
// Waits until deadlineMs (ICMPMonotonicMs time) for one datagram and reads it
// into buffer; sender receives its source address. ICMPException 2 when the
// deadline passes first (or the wait fails), 3 when reading fails.
VYR_API UINT32 ICMPReceiveReply(unsigned int socket, IPv4Address& sender, void* buffer,
                                UINT32 capacity, UINT32& receivedMs, UINT32 deadlineMs);
// Classifies a received datagram against the probe that was sent (its
// identifier, sequence and, for an echo reply, time stamp must come back).
// rtt and ttl are written once the datagram is known to answer the probe.
VYR_API int ICMPParseReply(const void* datagram, UINT32 length, IPv4Address sender,
                           IPv4Address target, bool tracing, const ICMPHeader* probe,
                           UINT32 sentMs, UINT32 receivedMs, unsigned short& rtt,
                           unsigned short& ttl);
// True for the classifications that leave a datagram to some other probe:
// the wait goes on without sending again.
VYR_API bool ICMPReplyIsForeign(int classification);
// Dotted text of an address.
VYR_API cstring ICMPAddressText(IPv4Address address);
// The host's IPv4 address: dotted text directly, else a name look-up
// (ICMPException 4 for a null host, 6 when nothing is found).
VYR_API IPv4Address ICMPResolveTarget(const char* host);

// Whether host may be put on a command line: 1 to 253 characters of letters,
// digits, '.', '-' and '_', starting with a letter or digit.
VYR_API bool ICMPHostTextIsSafe(const char* host);
// The command lines run for a host (the host must be safe).
VYR_API cstring PingCommand(const cstring& host, UINT32 timeoutMs);
VYR_API cstring TraceCommand(const cstring& host, UINT32 timeoutMs);
// Reads the output of the ping command (lines without line ends, empty lines
// dropped) as pingExternal does.
VYR_API bool PingOutputParse(const std::vector<cstring>& lines, unsigned short& rtt,
                             unsigned short& ttl, cstring& message);
// The host-name look-up used for hops: returns the name or the empty text.
typedef cstring (*HopNameLookup)(const cstring& address);
// Reads the output of the traceroute command into the three vectors (which
// it clears) as the external trace does; hop names come from lookup.
VYR_API bool TraceOutputParse(const std::vector<cstring>& lines, const cstring& host,
                              HopNameLookup lookup, std::vector<unsigned short>& times,
                              std::vector<cstring>& addresses, std::vector<cstring>& names,
                              cstring& message);
// Runs the traceroute command for host and reads its output.
VYR_API bool traceExternal(const cstring& host, std::vector<unsigned short>& times,
                           std::vector<cstring>& addresses, std::vector<cstring>& names,
                           cstring& message, UINT32 timeoutMs);
// Appends the "TraceResult" of one host to root.
VYR_API void AppendTraceResult(const boost::shared_ptr<BinXML>& root, const cstring& host,
                               bool ok, const cstring& message,
                               const std::vector<unsigned short>& times,
                               const std::vector<cstring>& addresses,
                               const std::vector<cstring>& names);

}  // namespace icmpsteps

// TEST USE ONLY: seams over process-wide settings. Never call them from
// library or host code.
namespace testonly {
VYR_API void SetICMPPacketSize(UINT32 size);
VYR_API UINT32 GetICMPPacketSize();
VYR_API void SetICMPUseExternal(bool on);
VYR_API bool GetICMPUseExternal();
// Replaces the host-name look-up of hops (nullptr restores GetHostname).
VYR_API void SetICMPHopNameLookup(icmpsteps::HopNameLookup lookup);
}  // namespace testonly

}  // namespace VyrSystem

#endif
