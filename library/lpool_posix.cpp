// Platform layer of the listener pool: accepting without blocking.
#include "lpool.h"

#include "errdefs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VyrSystem {

// From the socket layer (socket_posix.cpp): handle 0 means "no socket", and
// descriptors 0 to 2 belong to the standard streams, so a socket that lands
// there is moved up.
__attribute__((visibility("hidden"))) int SocketRaiseAboveStdio(int fd);

SOCKET ListenerAcceptNext(SOCKET listening)
{
    for (;;) {
        const int fd = SocketRaiseAboveStdio(accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd >= 0)
            return static_cast<SOCKET>(fd);
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
            // Readiness without a connection: the client gave up before we
            // came to it, or another thread took it.
            return 0;
        default:
            throw SocketException(611);
        }
    }
}

bool ListenerWaitReady(std::vector<ListenerWaitEntry>& entries, long timeoutMs)
{
    std::vector<pollfd> polled(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        polled[i].fd = static_cast<int>(entries[i].socket);
        polled[i].events = entries[i].forWrite ? POLLOUT : POLLIN;
        polled[i].revents = 0;
        entries[i].ready = false;
    }
    const int ready = ::poll(polled.data(), polled.size(), timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs));
    if (ready < 0)
        return errno == EINTR;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A socket closed under the wait: the caller takes a fresh list.
        if ((polled[i].revents & POLLNVAL) != 0)
            return false;
        // A hang-up or an error counts: the next call on the socket finds it.
        entries[i].ready = polled[i].revents != 0;
    }
    return true;
}

UINT16 ListenerLocalPort(SOCKET s)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}

}  // namespace VyrSystem
