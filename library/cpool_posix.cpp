// Platform layer of the connection pool: gathered sends and socket options
// that the portable socket layer does not offer.
#include "cpool.h"
#include "errdefs.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <linux/futex.h>
#include <linux/sockios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace VyrSystem {
namespace cpool_platform {

namespace {

// The socket layer's non-blocking convention for one call that moves bytes:
// the count moved, 0 = would block, 623 = the peer closed, failCode = any
// other failure; an interrupted call is made again.
template <class Call>
UINT32 nonBlockingResult(Call call, short failCode)
{
    for (;;) {
        const ssize_t moved = call();
        if (moved > 0)
            return static_cast<UINT32>(moved);
        if (moved == 0)
            throw SocketException(623);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        throw SocketException(failCode);
    }
}

}  // namespace

// One sendmsg of the segments (as many as one call takes), with the
// non-blocking result convention of the socket layer: bytes taken, 0 = would
// block, 623 = the peer closed, 614 = any other failure.
UINT32 sendGather(SOCKET s, const FrameSegment* segments, int count)
{
    struct iovec vec[IOV_MAX];
    size_t used = 0;
    size_t total = 0;
    for (int i = 0; i < count && used < IOV_MAX; ++i) {
        if (segments[i].size == 0)
            continue;
        // The result is 32 bits wide; what does not fit goes next time.
        if (total + segments[i].size > 0x7FFFFFFFu)
            break;
        vec[used].iov_base = const_cast<BYTE*>(segments[i].data);
        vec[used].iov_len = segments[i].size;
        total += segments[i].size;
        ++used;
    }
    if (used == 0)
        return 0;
    struct msghdr message = {};
    message.msg_iov = vec;
    message.msg_iovlen = used;
    return nonBlockingResult([&] { return ::sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL | MSG_DONTWAIT); },
                             614);
}

// One recv of up to length bytes without blocking: bytes read, 0 = nothing
// there yet, 623 = the peer closed, 615 = any other failure.
UINT32 receiveSome(SOCKET s, BYTE* buffer, UINT32 length)
{
    if (length > 0x7FFFFFFFu)
        length = 0x7FFFFFFFu;
    return nonBlockingResult([&] { return ::recv(static_cast<int>(s), buffer, length, MSG_DONTWAIT); }, 615);
}

// Small frames must not wait for the peer's delayed acknowledgement.
// Sockets that are not TCP (a socket pair in a test) refuse it harmlessly.
void setNoDelay(SOCKET s)
{
    int on = 1;
    (void)::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Sleeps while word still holds seen, at most timeoutMs (below 0: without
// limit). False when the time ran out; true when woken, or when the word had
// already changed, or spuriously: the caller checks its own condition.
bool waitChange(std::atomic<UINT32>& word, UINT32 seen, int timeoutMs)
{
    static_assert(sizeof(std::atomic<UINT32>) == sizeof(UINT32), "a futex word is 32 bits");
    struct timespec limit = {};
    if (timeoutMs >= 0) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_nsec = long(timeoutMs % 1000) * 1000000L;
    }
    long r = ::syscall(SYS_futex, reinterpret_cast<UINT32*>(&word), FUTEX_WAIT_PRIVATE, seen,
                       timeoutMs >= 0 ? &limit : nullptr, nullptr, 0);
    return !(r != 0 && errno == ETIMEDOUT);
}

void wakeOne(std::atomic<UINT32>& word)
{
    (void)::syscall(SYS_futex, reinterpret_cast<UINT32*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// True only when the descriptor number is no longer open in this process
// (closed behind its owner); any other failure says nothing about it.
bool isClosedDescriptor(SOCKET s)
{
    return ::fcntl(static_cast<int>(s), F_GETFD) == -1 && errno == EBADF;
}

// TCP counts the bytes not yet acknowledged by the peer, a local stream
// socket the bytes its peer has not read yet: either falls as the peer takes.
UINT64 unsentInKernel(SOCKET s)
{
    int queued = 0;
    if (::ioctl(static_cast<int>(s), SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return UINT64(queued);
}

UINT64 unreadInKernel(SOCKET s)
{
    int waiting = 0;
    if (::ioctl(static_cast<int>(s), SIOCINQ, &waiting) != 0 || waiting < 0)
        return 0;
    return UINT64(waiting);
}

}  // namespace cpool_platform
}  // namespace VyrSystem
