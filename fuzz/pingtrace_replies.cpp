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

void classify(const uint8_t* data, size_t size)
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
    unsigned short rtt = 0;
    unsigned short ttl = 0;
    const IPv4Address target = 0x0100007F;
    for (bool tracing : {false, true}) {
        const int code = ICMPParseReply(datagram.data(), static_cast<UINT32>(datagram.size()), target,
                                        target, tracing, header, 0, 1, rtt, ttl);
        if (code < ICMP_REPLY_OTHER_SENDER || code > ICMP_REPLY_FROM_TARGET) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        classify(data, size);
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
