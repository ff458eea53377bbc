// Socket mode and readiness for the TLS handshakes.
#include <cerrno>

#include <fcntl.h>
#include <poll.h>

namespace VyrSystem {

// Makes fd non-blocking; wasBlocking tells the caller whether to restore it.
__attribute__((visibility("hidden"))) bool SSLSocketMakeNonBlocking(int fd, bool& wasBlocking)
{
    wasBlocking = false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    if ((flags & O_NONBLOCK) != 0)
        return true;
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    wasBlocking = true;
    return true;
}

__attribute__((visibility("hidden"))) void SSLSocketRestoreBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// 1 when fd is ready (a hang-up or error counts: the next TLS call finds it),
// 0 when the time ran out or a signal interrupted the wait, -1 on failure.
__attribute__((visibility("hidden"))) int SSLSocketWait(int fd, bool forWrite, int timeoutMs)
{
    struct pollfd entry;
    entry.fd = fd;
    entry.events = forWrite ? POLLOUT : POLLIN;
    entry.revents = 0;
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    return (entry.revents & POLLNVAL) != 0 ? -1 : 1;
}

}  // namespace VyrSystem
