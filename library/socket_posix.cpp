// The socket area's Linux layer: descriptors, the resolver, poll-based select,
// the signal-socket pairing and the interface snapshot.
//
// Rules kept throughout: every descriptor is close-on-exec and at least 3
// (0 means "no socket" to the library), EINTR is retried, EAGAIN is "would
// block", sends never raise SIGPIPE, and a system result is tested for < 0
// before it is narrowed.
#include "socket.h"

#include "errdefs.h"
#include "files.h"
#include "util_internal.h"
#include "verbose.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VyrSystem {

namespace {

typedef std::chrono::steady_clock MonotonicClock;

const int FIRST_LIBRARY_DESCRIPTOR = 3;
const int LINGER_SECONDS = 20;
const int NO_TIMEOUT = -1;

}  // namespace

// ---- descriptors -----------------------------------------------------------

// Moves a new descriptor out of the standard-stream range, keeping
// close-on-exec. Returns -1 (errno set) when that fails; the original is
// closed either way. Every area that makes descriptors for handles uses it.
__attribute__((visibility("hidden"))) int SocketRaiseAboveStdio(int fd)
{
    if (fd < 0 || fd >= FIRST_LIBRARY_DESCRIPTOR) {
        return fd;
    }
    const int raised = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_LIBRARY_DESCRIPTOR);
    const int savedErrno = errno;
    close(fd);
    errno = savedErrno;
    return raised;
}

// A handle the system can take as a descriptor, or -1. Handle 0 is "no
// socket": passing it on would reach the standard input, so every call made
// with it fails like one on a closed socket.
__attribute__((visibility("hidden"))) int SocketDescriptorOf(SOCKET socket)
{
    return socket == 0 || socket > static_cast<unsigned int>(INT_MAX) ? -1 : static_cast<int>(socket);
}

namespace {

// Descriptor 0 is never one of ours (it stands for "no socket").
void closeQuietly(int fd)
{
    if (fd > 0) {
        close(fd);
    }
}

// Closes a descriptor on scope exit unless released.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int descriptor) : fd(descriptor) {}
    ~DescriptorGuard() { closeQuietly(fd); }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    int get() const { return fd; }
    SOCKET release()
    {
        const int kept = fd;
        fd = -1;
        return static_cast<SOCKET>(kept);
    }

private:
    int fd;
};

int newStreamSocket(int extraTypeFlags)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extraTypeFlags, 0);
    return SocketRaiseAboveStdio(fd);
}

bool setNonBlocking(int fd, bool nonBlocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// ---- time ------------------------------------------------------------------

// Milliseconds left until deadline for poll(); never negative.
int millisecondsUntil(MonotonicClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - MonotonicClock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// poll() that resumes after a signal with the time that is left. timeoutMs
// NO_TIMEOUT waits without limit. Returns poll's result (0 on time-out).
int pollRetrying(pollfd* fds, nfds_t count, int timeoutMs)
{
    const MonotonicClock::time_point deadline =
        MonotonicClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int wait = timeoutMs;
    for (;;) {
        const int result = poll(fds, count, wait);
        if (result >= 0 || errno != EINTR) {
            return result;
        }
        if (timeoutMs != NO_TIMEOUT) {
            wait = millisecondsUntil(deadline);
        }
    }
}

// Waits for one descriptor; true when one of events (or an error) came.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd entry = {fd, events, 0};
    return pollRetrying(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLNVAL) == 0;
}

// The pending error of a socket whose connect was started; 0 when connected.
int pendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// ---- resolver --------------------------------------------------------------

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
typedef std::unique_ptr<addrinfo, AddressListDeleter> AddressList;

// getaddrinfo for a stream socket; 608 on any failure. Connect and listen ask
// for IPv4 only, as every socket of the library is IPv4.
AddressList SocketResolveAddress(const char* host, const char* port, int family)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0 || list == nullptr) {
        if (list != nullptr) {
            freeaddrinfo(list);
        }
        throw SocketException(608);
    }
    return AddressList(list);
}

cstring textOf(const char* text)
{
    return cstring(text, 0);
}

// getnameinfo into host (and service) texts; 628 on failure.
void nameOfAddress(const sockaddr* address, socklen_t length, int flags,
                   cstring* host, cstring* service)
{
    char hostText[NI_MAXHOST];
    char serviceText[NI_MAXSERV];
    if (getnameinfo(address, length, hostText, sizeof(hostText), serviceText,
                    sizeof(serviceText), flags) != 0) {
        throw SocketException(628);
    }
    if (host != nullptr) {
        *host = textOf(hostText);
    }
    if (service != nullptr) {
        *service = textOf(serviceText);
    }
}

void peerNameOf(SOCKET socket, int flags, cstring* host, cstring* service)
{
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getpeername(SocketDescriptorOf(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw SocketException(627);
    }
    nameOfAddress(reinterpret_cast<sockaddr*>(&address), length, flags, host, service);
}

cstring resolvedName(const cstring& name, int flags)
{
    AddressList list = SocketResolveAddress(name.c_str(), "80", AF_UNSPEC);
    cstring host;
    nameOfAddress(list->ai_addr, list->ai_addrlen, flags, &host, nullptr);
    return host;
}

// ---- send and receive ------------------------------------------------------

ssize_t sendRetrying(SOCKET socket, const void* buffer, std::size_t length, int flags)
{
    for (;;) {
        const ssize_t sent = ::send(SocketDescriptorOf(socket), buffer, length, flags | MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) {
            return sent;
        }
    }
}

ssize_t recvRetrying(SOCKET socket, void* buffer, std::size_t length, int flags)
{
    for (;;) {
        const ssize_t received = ::recv(SocketDescriptorOf(socket), buffer, length, flags);
        if (received >= 0 || errno != EINTR) {
            return received;
        }
    }
}

// The non-blocking send convention: count, 0 = would block, 623, 614.
unsigned short sendNonBlocking(SOCKET socket, const void* buffer, unsigned short length)
{
    if (length == 0) {
        return 0;
    }
    const ssize_t sent = sendRetrying(socket, buffer, length, 0);
    if (sent < 0) {
        if (wouldBlock(errno)) {
            return 0;
        }
        throw SocketException(614);
    }
    if (sent == 0) {
        throw SocketException(623);
    }
    return static_cast<unsigned short>(sent);
}

// The non-blocking receive convention: count, 0 = would block, 623, 615.
unsigned short receiveNonBlocking(SOCKET socket, void* buffer, unsigned short length)
{
    if (length == 0) {
        return 0;
    }
    const ssize_t received = recvRetrying(socket, buffer, length, 0);
    if (received < 0) {
        if (wouldBlock(errno)) {
            return 0;
        }
        throw SocketException(615);
    }
    if (received == 0) {
        throw SocketException(623);
    }
    return static_cast<unsigned short>(received);
}

// ---- select ----------------------------------------------------------------

const short READ_READY = POLLIN | POLLHUP | POLLERR;
const short WRITE_READY = POLLOUT | POLLHUP | POLLERR;

// Appends one list's handles to the poll entries; false for a handle that
// cannot be a descriptor or a damaged count.
bool addPollEntries(const SOCKETLIST& list, short events, pollfd* entries, nfds_t* used)
{
    if (list.count > SOCKETSET_CAPACITY) {
        return false;
    }
    for (UINT32 i = 0; i < list.count; ++i) {
        const int fd = SocketDescriptorOf(list.handles[i]);
        if (fd < 0) {
            return false;
        }
        entries[*used] = pollfd{fd, events, 0};
        ++*used;
    }
    return true;
}

// Keeps the ready handles of a list, in order.
void keepReady(SOCKETLIST* list, const pollfd* entries, short readyEvents)
{
    UINT32 kept = 0;
    for (UINT32 i = 0; i < list->count; ++i) {
        if ((entries[i].revents & readyEvents) != 0) {
            list->handles[kept++] = list->handles[i];
        }
    }
    list->count = kept;
}

void selectOnPoll(SOCKETSET* set, int timeoutMs)
{
    if (set == nullptr) {
        throw SocketException(613);
    }
    pollfd entries[2 * SOCKETSET_CAPACITY];
    nfds_t used = 0;
    if (!addPollEntries(set->read, POLLIN, entries, &used)
        || !addPollEntries(set->write, POLLOUT, entries, &used) || used == 0) {
        throw SocketException(613);
    }
    const int ready = pollRetrying(entries, used, timeoutMs);
    if (ready <= 0) {
        throw SocketException(613);
    }
    for (nfds_t i = 0; i < used; ++i) {
        if ((entries[i].revents & POLLNVAL) != 0) {
            throw SocketException(613);
        }
    }
    const UINT32 readCount = set->read.count;
    keepReady(&set->read, entries, READ_READY);
    keepReady(&set->write, entries + readCount, WRITE_READY);
}

// ---- connect ---------------------------------------------------------------

// Starts a connect on a non-blocking descriptor. Returns 0 when connected at
// once, EINPROGRESS when pending, or the error.
int startConnect(int fd, const sockaddr* address, socklen_t length)
{
    if (connect(fd, address, length) == 0) {
        return 0;
    }
    // An interrupted connect goes on in the background, like a pending one.
    return errno == EINTR ? EINPROGRESS : errno;
}

// Connects a blocking descriptor; 0 or the error.
int connectBlocking(int fd, const sockaddr* address, socklen_t length)
{
    if (connect(fd, address, length) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return errno;
    }
    // Interrupted: the connection proceeds; wait for its outcome.
    if (!waitFor(fd, POLLOUT, NO_TIMEOUT)) {
        return ETIMEDOUT;
    }
    return pendingError(fd);
}

void requireHostAndPort(const char* host, const char* port)
{
    if (host == nullptr || port == nullptr) {
        throw SocketException(2);
    }
}

// ---- signal sockets --------------------------------------------------------

const int SIGNAL_FIRST_PORT = 8888;
const int SIGNAL_PORT_COUNT = 21;
const int SIGNAL_PAIRING_TIMEOUT_MS = 5000;
const char SIGNAL_MESSAGE[2] = {'S', 'T'};
// Upper bound of reads per drain, so a head that never stops sending cannot
// hold the select thread.
const int SIGNAL_DRAIN_READS = 16;

// Guards the listener and serialises pairing: a pair is the one connection of
// our own head, so no two pairs may be made at once. Taken last (a leaf), and
// constant-initialised so that start-up order cannot bite.
std::mutex signalLock;
SOCKET signalLibListener = 0;
// The port text of the listener; keeps the last port tried.
char signalLibPort[8] = "";

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port
        && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool localAddressOf(int fd, sockaddr_in* address)
{
    socklen_t length = sizeof(*address);
    return getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) == 0
        && length == sizeof(*address) && address->sin_family == AF_INET;
}

bool peerAddressOf(int fd, sockaddr_in* address)
{
    socklen_t length = sizeof(*address);
    return getpeername(fd, reinterpret_cast<sockaddr*>(address), &length) == 0
        && length == sizeof(*address) && address->sin_family == AF_INET;
}

// Accepts, from the signal listener, the connection whose peer is our head;
// strangers (any local process may connect) are closed. Returns the tail, or
// throws 620 when the deadline passes and 611 when accepting fails.
int acceptOwnConnection(int listener, const sockaddr_in& headAddress,
                        MonotonicClock::time_point deadline)
{
    for (;;) {
        const int candidate =
            SocketRaiseAboveStdio(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (candidate >= 0) {
            sockaddr_in peer;
            if (peerAddressOf(candidate, &peer) && sameEndpoint(peer, headAddress)) {
                return candidate;
            }
            close(candidate);
            // A stream of strangers must not hold us past the deadline.
            if (millisecondsUntil(deadline) == 0) {
                throw SocketException(620);
            }
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (!wouldBlock(errno)) {
            throw SocketException(611);
        }
        const int left = millisecondsUntil(deadline);
        if (left == 0 || !waitFor(listener, POLLIN, left)) {
            throw SocketException(620);
        }
    }
}

// ---- interfaces ------------------------------------------------------------

const char ABSENT_ADDRESS_TEXT[] = "0.0.0.0";

cstring dottedText(const sockaddr* address)
{
    if (address == nullptr || address->sa_family != AF_INET) {
        return textOf(ABSENT_ADDRESS_TEXT);
    }
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof(ipv4));
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof(text)) == nullptr) {
        return textOf(ABSENT_ADDRESS_TEXT);
    }
    return textOf(text);
}

NetworkInterfaceRecord recordOf(const ifaddrs& entry)
{
    NetworkInterfaceRecord record;
    record.ipAddress = dottedText(entry.ifa_addr);
    // The broadcast slot is shared with a point-to-point peer's address; it
    // holds a broadcast address only when the interface says so.
    record.broadcastAddress =
        dottedText((entry.ifa_flags & IFF_BROADCAST) != 0 ? entry.ifa_broadaddr : nullptr);
    record.netmask = dottedText(entry.ifa_netmask);
    record.up = (entry.ifa_flags & IFF_UP) != 0;
    record.loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
    return record;
}

}  // namespace

// ---- library start and stop ------------------------------------------------

void SocketLibInit()
{
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) != 0) {
        throw SocketException(601);
    }
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore;
        std::memset(&ignore, 0, sizeof(ignore));
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
            throw SocketException(601);
        }
    }
}

void SocketLibExit()
{
    // SIGPIPE stays ignored: sockets may outlive this call in a host.
}

// ---- sockets ---------------------------------------------------------------

SOCKET SocketCreate()
{
    const int fd = newStreamSocket(0);
    if (fd < 0) {
        throw SocketException(604);
    }
    return static_cast<SOCKET>(fd);
}

SOCKET SocketConnect(const char* host, const char* port)
{
    requireHostAndPort(host, port);
    AddressList list = SocketResolveAddress(host, port, AF_INET);
    DescriptorGuard socket(static_cast<int>(SocketCreate()));
    if (connectBlocking(socket.get(), list->ai_addr, list->ai_addrlen) != 0) {
        throw SocketException(612);
    }
    return socket.release();
}

SOCKET SocketConnect(const char* host, const char* port, unsigned short timeoutMs)
{
    requireHostAndPort(host, port);
    AddressList list = SocketResolveAddress(host, port, AF_INET);
    DescriptorGuard socket(static_cast<int>(SocketCreate()));
    SocketSetNonBlocking(static_cast<SOCKET>(socket.get()), true);
    const int started = startConnect(socket.get(), list->ai_addr, list->ai_addrlen);
    if (started == 0) {
        return socket.release();
    }
    if (started == ECONNREFUSED) {
        throw SocketException(613);
    }
    if (started != EINPROGRESS) {
        throw SocketException(612);
    }
    SOCKETSET set;
    SOCKETSETClear(&set);
    SOCKETSETAdd(static_cast<SOCKET>(socket.get()), SOCKETSET_WRITE, &set);
    SocketSelectBlock(&set, timeoutMs);
    // A refused connect is writable too: only the pending error tells.
    if (pendingError(socket.get()) != 0) {
        throw SocketException(613);
    }
    return socket.release();
}

SOCKET SocketListener(const char* host, const char* port)
{
    requireHostAndPort(host, port);
    DescriptorGuard socket(static_cast<int>(SocketCreate()));
    const int reuse = 1;
    if (setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        throw SocketException(609);
    }
    AddressList list = SocketResolveAddress(host, port, AF_INET);
    if (bind(socket.get(), list->ai_addr, list->ai_addrlen) != 0) {
        throw SocketException(609);
    }
    if (listen(socket.get(), SOMAXCONN) != 0) {
        throw SocketException(610);
    }
    return socket.release();
}

SOCKET SocketAccept(SOCKET listener)
{
    for (;;) {
        const int fd = SocketRaiseAboveStdio(accept4(SocketDescriptorOf(listener), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd >= 0) {
            return static_cast<SOCKET>(fd);
        }
        if (errno != EINTR) {
            throw SocketException(611);
        }
    }
}

void SocketClose(SOCKET socket)
{
    const int fd = SocketDescriptorOf(socket);
    // Handle 0 means "no socket": never close the standard input through it.
    if (fd <= 0) {
        throw SocketException(606);
    }
    // After EINTR Linux has released the descriptor already; retrying could
    // close a descriptor another thread has just been given.
    if (close(fd) != 0 && errno != EINTR) {
        throw SocketException(606);
    }
}

// ---- send and receive ------------------------------------------------------

unsigned short SocketSend(SOCKET socket, const void* buffer, unsigned short length)
{
    if (length == 0) {
        return 0;
    }
    const ssize_t sent = sendRetrying(socket, buffer, length, 0);
    if (sent < 0) {
        throw SocketException(614);
    }
    return static_cast<unsigned short>(sent);
}

unsigned short SocketSendEx(SOCKET socket, const void* buffer, unsigned short length)
{
    return sendNonBlocking(socket, buffer, length);
}

unsigned short SocketSendExFromFile(SOCKET socket, File* file, void* buffer,
                                    unsigned short size, unsigned short count)
{
    if (count > size) {
        throw SocketException(626);
    }
    if (count == 0) {
        return 0;
    }
    file->read(buffer, count);
    return sendNonBlocking(socket, buffer, count);
}

unsigned short SocketRecv(SOCKET socket, void* buffer, unsigned short length)
{
    if (length == 0) {
        return 0;
    }
    const ssize_t received = recvRetrying(socket, buffer, length, 0);
    if (received < 0) {
        throw SocketException(615);
    }
    if (received == 0) {
        throw SocketException(623);
    }
    return static_cast<unsigned short>(received);
}

unsigned short SocketRecvEx(SOCKET socket, void* buffer, unsigned short length)
{
    return receiveNonBlocking(socket, buffer, length);
}

unsigned short SocketRecvExToFile(SOCKET socket, File* file, void* buffer,
                                  unsigned short size, unsigned short count)
{
    if (count > size) {
        throw SocketException(625);
    }
    const unsigned short received = receiveNonBlocking(socket, buffer, count);
    if (received > 0) {
        file->write(buffer, received);
    }
    return received;
}

// ---- select ----------------------------------------------------------------

void SocketSelectBlock(SOCKETSET* set)
{
    selectOnPoll(set, NO_TIMEOUT);
}

void SocketSelectBlock(SOCKETSET* set, unsigned short ms)
{
    selectOnPoll(set, ms);
}

// ---- options ---------------------------------------------------------------

void SocketSetNonBlocking(SOCKET socket, bool nonBlocking)
{
    if (!setNonBlocking(SocketDescriptorOf(socket), nonBlocking)) {
        throw SocketException(624);
    }
}

void SocketSetOptionTTL(SOCKET socket, UINT32 ttl)
{
    const int value = ttl > static_cast<UINT32>(INT_MAX) ? INT_MAX : static_cast<int>(ttl);
    if (setsockopt(SocketDescriptorOf(socket), IPPROTO_IP, IP_TTL, &value, sizeof(value)) != 0) {
        throw SocketException(631);
    }
}

void SocketSetLinger(SOCKET socket, bool on)
{
    linger value;
    value.l_onoff = on ? 1 : 0;
    value.l_linger = LINGER_SECONDS;
    if (setsockopt(SocketDescriptorOf(socket), SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) {
        throw SocketException(632);
    }
}

// ---- names -----------------------------------------------------------------

cstring SocketGetPeerName(SOCKET socket)
{
    cstring host;
    peerNameOf(socket, NI_NUMERICSERV, &host, nullptr);
    return host;
}

cstring SocketGetPeerIPAddress(SOCKET socket)
{
    cstring host;
    peerNameOf(socket, NI_NUMERICHOST | NI_NUMERICSERV, &host, nullptr);
    return host;
}

void SocketGetPeerNamePort(SOCKET socket, cstring& host, cstring& port)
{
    peerNameOf(socket, NI_NUMERICSERV, &host, &port);
}

cstring SocketGetLocalName(SOCKET socket)
{
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getsockname(SocketDescriptorOf(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw SocketException(629);
    }
    cstring host;
    nameOfAddress(reinterpret_cast<sockaddr*>(&address), length, NI_NUMERICSERV, &host, nullptr);
    return host;
}

cstring GetHostname()
{
    char name[500];
    if (gethostname(name, sizeof(name)) != 0) {
        return cstring();
    }
    name[sizeof(name) - 1] = '\0';
    return textOf(name);
}

cstring GetHostname(const cstring& name)
{
    return resolvedName(name, NI_NUMERICSERV);
}

cstring GetIPAddress(const cstring& name)
{
    return resolvedName(name, NI_NUMERICHOST | NI_NUMERICSERV);
}

// ---- signal sockets --------------------------------------------------------

void SignalLibInit()
{
    std::lock_guard<std::mutex> hold(signalLock);
    if (signalLibListener != 0) {
        return;
    }
    int lastError = 0;
    for (int n = 0; n < SIGNAL_PORT_COUNT; ++n) {
        std::snprintf(signalLibPort, sizeof(signalLibPort), "%4d", SIGNAL_FIRST_PORT + n);
        try {
            DescriptorGuard listener(static_cast<int>(SocketListener("127.0.0.1", signalLibPort)));
            // Pairing accepts without blocking so that a missing connection
            // ends in a bounded wait, never a hang.
            SocketSetNonBlocking(static_cast<SOCKET>(listener.get()), true);
            signalLibListener = listener.release();
            return;
        } catch (const SocketException&) {
            lastError = errno;
            continue;
        }
    }
    // Each process of the library holds one of these ports; a host that
    // cannot start learns that they are all taken, not just "622".
    if (auto log = console())
        log->error("SignalLibInit", 622, "No signal port free on 127.0.0.1 from %d to %d: %s", SIGNAL_FIRST_PORT,
                   SIGNAL_FIRST_PORT + SIGNAL_PORT_COUNT - 1, SystemErrorText(lastError).c_str());
    throw SocketException(622);
}

void SignalLibExit()
{
    std::lock_guard<std::mutex> hold(signalLock);
    if (signalLibListener == 0) {
        return;
    }
    SocketClose(signalLibListener);
    signalLibListener = 0;
}

void SignalLibSendSignal(SOCKET head)
{
    const ssize_t sent = sendRetrying(head, SIGNAL_MESSAGE, sizeof(SIGNAL_MESSAGE), MSG_DONTWAIT);
    // A full buffer already holds a wake-up the tail has not drained yet.
    if (sent < 0 && !wouldBlock(errno)) {
        throw SocketException(614);
    }
}

void SignalLibAcceptSignal(SOCKET tail)
{
    char drained[256];
    for (int reads = 0; reads < SIGNAL_DRAIN_READS; ++reads) {
        const ssize_t received = recvRetrying(tail, drained, sizeof(drained), MSG_DONTWAIT);
        if (received < 0) {
            if (wouldBlock(errno)) {
                return;
            }
            throw SocketException(615);
        }
        if (received == 0) {
            throw SocketException(623);
        }
        if (static_cast<std::size_t>(received) < sizeof(drained)) {
            return;
        }
    }
}

SignalSocket::SignalSocket() : initialised(false), head(0), tail(0)
{
    Initialize();
}

SignalSocket::~SignalSocket()
{
    // Closing cannot usefully fail here, and a destructor must not throw.
    closeQuietly(SocketDescriptorOf(head));
    closeQuietly(SocketDescriptorOf(tail));
}

void SignalSocket::Initialize()
{
    std::lock_guard<std::mutex> hold(signalLock);
    if (signalLibListener == 0) {
        throw SocketException(621);
    }
    const int listener = SocketDescriptorOf(signalLibListener);
    const MonotonicClock::time_point deadline =
        MonotonicClock::now() + std::chrono::milliseconds(SIGNAL_PAIRING_TIMEOUT_MS);

    sockaddr_in listenerAddress;
    if (!localAddressOf(listener, &listenerAddress)) {
        throw SocketException(617);
    }
    const int headFd = newStreamSocket(0);
    if (headFd < 0) {
        throw SocketException(604);
    }
    DescriptorGuard newHead(headFd);
    if (!setNonBlocking(headFd, true)) {
        throw SocketException(619);
    }
    // Without this, a wake-up sent while an earlier one awaits its ACK waits
    // in the head for the peer's delayed ACK (Nagle).
    const int noDelay = 1;
    if (setsockopt(headFd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0) {
        throw SocketException(617);
    }
    const int started = startConnect(headFd, reinterpret_cast<const sockaddr*>(&listenerAddress),
                                     sizeof(listenerAddress));
    sockaddr_in headAddress;
    if ((started != 0 && started != EINPROGRESS) || !localAddressOf(headFd, &headAddress)) {
        throw SocketException(617);
    }
    DescriptorGuard newTail(acceptOwnConnection(listener, headAddress, deadline));
    if (!waitFor(headFd, POLLOUT, millisecondsUntil(deadline))) {
        throw SocketException(620);
    }
    if (pendingError(headFd) != 0) {
        throw SocketException(617);
    }
    head = newHead.release();
    tail = newTail.release();
    initialised = true;
}

// ---- network interfaces ----------------------------------------------------

void NetworkInterfaceEnum::initialize()
{
    if (initialised) {
        return;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        throw SocketException(607);
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    // Built aside and swapped in, so a failure part-way leaves nothing behind.
    std::deque<NetworkInterfaceRecord> snapshot;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            snapshot.push_back(recordOf(*entry));
        }
    }
    records.swap(snapshot);
    initialised = true;
}

}  // namespace VyrSystem
