// The socket side of the ICMP probes: the raw socket, one echo sent, one
// datagram received, and the target's address.
#include "pingtrace.h"

#include "errdefs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VyrSystem {

// From the socket layer (socket_posix.cpp): handle 0 means "no socket", so a
// new descriptor below 3 is moved up.
__attribute__((visibility("hidden"))) int SocketRaiseAboveStdio(int fd);
__attribute__((visibility("hidden"))) int SocketDescriptorOf(SOCKET socket);

namespace {

// Only the types that can answer an echo request wake the socket; without
// this every echo request on loopback, and any ICMP traffic of the machine,
// would be read and skipped.
void keepOnlyReplyTypes(int fd)
{
    icmp_filter filter;
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED));
    // Best effort: datagrams of other types are skipped by the reader anyway.
    (void)setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
}

int remainingMs(UINT32 deadlineMs)
{
    const INT32 left = static_cast<INT32>(deadlineMs - icmpsteps::ICMPMonotonicMs());
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

unsigned int SocketCreateRawICMP()
{
    const int fd = SocketRaiseAboveStdio(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (fd < 0) throw SocketException(630);
    keepOnlyReplyTypes(fd);
    return static_cast<unsigned int>(fd);
}

namespace icmpsteps {

UINT32 ICMPMonotonicMs()
{
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<UINT32>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

UINT32 ICMPSendEcho(unsigned int socket, IPv4Address target, const void* buffer, UINT32 size,
                    UINT32& sentMs)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    ssize_t sent = -1;
    do {
        sentMs = ICMPMonotonicMs();
        sent = ::sendto(SocketDescriptorOf(socket), buffer, size, 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 || static_cast<UINT32>(sent) != size) throw ICMPException(1);
    return static_cast<UINT32>(sent);
}

UINT32 ICMPReceiveReply(unsigned int socket, IPv4Address& sender, void* buffer, UINT32 capacity,
                        UINT32& receivedMs, UINT32 deadlineMs)
{
    for (;;) {
        const int waitMs = remainingMs(deadlineMs);
        if (waitMs == 0) throw ICMPException(2);
        pollfd entry = {SocketDescriptorOf(socket), POLLIN, 0};
        const int ready = ::poll(&entry, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (entry.revents & POLLNVAL) != 0) throw ICMPException(2);
        if (ready == 0) continue;
        sockaddr_in from = {};
        socklen_t fromLength = sizeof from;
        const ssize_t received = ::recvfrom(SocketDescriptorOf(socket), buffer, capacity, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        receivedMs = ICMPMonotonicMs();
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw ICMPException(3);
        }
        sender = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
        return static_cast<UINT32>(received);
    }
}

cstring ICMPAddressText(IPv4Address address)
{
    in_addr in = {};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return cstring();
    return cstring(text);
}

IPv4Address ICMPResolveTarget(const char* host)
{
    if (host == nullptr) throw ICMPException(4);
    in_addr numeric = {};
    if (inet_aton(host, &numeric) != 0) return numeric.s_addr;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        throw ICMPException(6);
    }
    IPv4Address address = 0;
    bool haveAddress = false;
    for (const addrinfo* entry = found; entry != nullptr && !haveAddress; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            haveAddress = true;
        }
    }
    freeaddrinfo(found);
    if (!haveAddress) throw ICMPException(6);
    return address;
}

}  // namespace icmpsteps

}  // namespace VyrSystem
