// Platform layer of the connection pool: gathered sends and socket options
// that the portable socket layer does not offer.
#include "cpool.h"
#include "errdefs.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace VyrSystem {
namespace cpool_platform {

// One sendmsg of up to three segments, with the non-blocking result
// convention of the socket layer: bytes taken, 0 = would block, 623 = the
// peer closed, 614 = any other failure.
UINT32 sendGather(SOCKET s, const FrameSegment* segments, int count)
{
    struct iovec vec[4];
    int used = 0;
    for (int i = 0; i < count && used < 4; ++i) {
        if (segments[i].size == 0)
            continue;
        vec[used].iov_base = const_cast<BYTE*>(segments[i].data);
        vec[used].iov_len = segments[i].size;
        ++used;
    }
    if (used == 0)
        return 0;
    struct msghdr message = {};
    message.msg_iov = vec;
    message.msg_iovlen = static_cast<size_t>(used);
    for (;;) {
        ssize_t sent = ::sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            return static_cast<UINT32>(sent);
        if (sent == 0)
            throw SocketException(623);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        throw SocketException(614);
    }
}

// Small frames must not wait for the peer's delayed acknowledgement.
// Sockets that are not TCP (a socket pair in a test) refuse it harmlessly.
void setNoDelay(SOCKET s)
{
    int on = 1;
    (void)::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace cpool_platform
}  // namespace VyrSystem
