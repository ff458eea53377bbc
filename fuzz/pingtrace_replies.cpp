// Datagrams from the network and the output of the ping and traceroute
// commands are read as they come: a reply classification must stay inside
// the bytes received, and the parsers must hold their results together
// (one time, one name and one address per hop) whatever the text.
#include "pingtrace.h"

#include "memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace VyrSystem;
using namespace VyrSystem::icmpsteps;

namespace {

// No name server is asked while fuzzing.
cstring noName(const cstring&)
{
    return cstring();
}

std::vector<cstring> linesOf(const uint8_t* data, size_t size)
{
    std::vector<cstring> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n' || c == '\0') {
            if (!line.empty()) lines.push_back(cstring(line.c_str()));
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(cstring(line.c_str()));
    return lines;
}

// The reply comes from the target or, when otherSender, from a router on the
// way; either way a datagram taken as an answer to the probe is classified
// by who sent it, and carries the rtt and the ttl of its own header.
void classify(const uint8_t* data, size_t size, bool otherSender)
{
    // The probe's identifier, sequence and time stamp come from the input,
    // so that matching replies can be found.
    std::vector<BYTE> probe(ICMP_PACKET_SIZE_MAX, 0);
    ICMPHeader* header = reinterpret_cast<ICMPHeader*>(probe.data());
    ICMPBuildEcho(header, 32, 1, 0);
    if (size >= 8) std::memcpy(probe.data() + 4, data, 8);
    const size_t skip = size >= 8 ? 8 : size;
    // An exact-size heap copy, so a read one byte too far is caught.
    std::vector<BYTE> datagram(data + skip, data + size);
    const IPv4Address target = 0x0100007F;
    const IPv4Address sender = otherSender ? 0x0101A8C0 : target;
    for (bool tracing : {false, true}) {
        unsigned short rtt = 0;
        unsigned short ttl = 0;
        const int code = ICMPParseReply(datagram.data(), static_cast<UINT32>(datagram.size()), sender,
                                        target, tracing, header, 1000, 1042, rtt, ttl);
        if (code < ICMP_REPLY_OTHER_SENDER || code > ICMP_REPLY_FROM_TARGET) std::abort();
        if (tracing && (code == ICMP_REPLY_TIME_EXCEEDED || code == ICMP_REPLY_OTHER_SENDER)) std::abort();
        if (!tracing && code == ICMP_REPLY_FROM_TARGET) std::abort();
        const bool answered = code == ICMP_REPLY_OK || code == ICMP_REPLY_FROM_TARGET || code == ICMP_REPLY_OTHER_SENDER;
        if (!answered) continue;
        const int expected = tracing ? (otherSender ? ICMP_REPLY_OK : ICMP_REPLY_FROM_TARGET)
                                     : (otherSender ? ICMP_REPLY_OTHER_SENDER : ICMP_REPLY_OK);
        if (code != expected || rtt != 42 || ttl != datagram[8]) std::abort();
        // An echo reply from another host answers nothing: the wait goes on.
        if (ICMPReplyIsForeign(code) != (code == ICMP_REPLY_OTHER_SENDER)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;
    const uint8_t mode = data[0] % 3;
    const bool otherSender = (data[0] & 0x80) != 0;
    ++data;
    --size;
    if (mode == 0) {
        classify(data, size, otherSender);
        return 0;
    }
    const std::vector<cstring> lines = linesOf(data, size);
    cstring message;
    if (mode == 1) {
        unsigned short rtt = 0;
        unsigned short ttl = 0;
        const bool ok = PingOutputParse(lines, rtt, ttl, message);
        if (ok && ttl > 255) std::abort();
        if (!ok && message.length() == 0) std::abort();
        return 0;
    }
    std::vector<unsigned short> times;
    std::vector<cstring> addresses;
    std::vector<cstring> names;
    const bool ok = TraceOutputParse(lines, cstring("far.example"), noName, times, addresses, names, message);
    if (times.size() != addresses.size() || names.size() != addresses.size()) std::abort();
    if (ok != !addresses.empty()) std::abort();
    for (const cstring& name : names) {
        if (name.length() == 0) std::abort();
    }
    return 0;
}
