// TCP sockets, select sets, loopback signal sockets and the interface list.
//
// Every failure is a thrown SocketException carrying one of the 601-632 codes
// (or 2 for a missing argument); no function returns an error value.
//
// Non-blocking I/O follows one convention that the connection pool and the
// listener pool rely on:
//   result > 0          the number of bytes moved
//   result == 0         the socket would block; nothing moved
//   SocketException 623 the peer closed the connection
//   SocketException 614 (send) / 615 (receive) any other failure
//
// Descriptor budget: one descriptor per connection, two per SignalSocket
// (so two per socket set and per listener pool), one for the process-wide
// signal listener.
#ifndef VYRSYSTEM_SOCKET_H
#define VYRSYSTEM_SOCKET_H

#include "types.h"
#include "cstring.h"

#include <cstddef>
#include <deque>

namespace VyrSystem {

class File;

// A socket handle. 0 stands for "no socket"; the library never hands out a
// descriptor below 3, so 0 can never name a live socket of its own.
typedef unsigned int SOCKET;

// Capacity of each list of a SOCKETSET.
const unsigned int SOCKETSET_CAPACITY = 64;

// List selectors ("which") for the SOCKETSET helpers and the iterator.
const UINT32 SOCKETSET_READ = 0;
const UINT32 SOCKETSET_WRITE = 1;

// One list of a select set: a count, then up to 64 handles of any value.
struct SOCKETLIST {
    UINT32 count;
    SOCKET handles[SOCKETSET_CAPACITY];
};

// The read list and the write list handed to SocketSelectBlock as they are;
// after the call each list holds only its ready sockets, in their original
// order. Plain structure without a constructor: clear it with SOCKETSETClear.
struct SOCKETSET {
    SOCKETLIST read;
    SOCKETLIST write;
};

// ---- library start and stop ------------------------------------------------

// Ignores SIGPIPE when it is at its default disposition, so that a write to a
// dead peer is an error code rather than the end of the process (601).
VYR_API void SocketLibInit();
// Nothing to release; kept for the host's shut-down order (never throws 603).
VYR_API void SocketLibExit();

// ---- sockets ---------------------------------------------------------------

// A new blocking IPv4 stream socket (604).
VYR_API SOCKET SocketCreate();
// A connected blocking socket to the first IPv4 address of host:port
// (2, 608, 604, 612).
VYR_API SOCKET SocketConnect(const char* host, const char* port);
// A connected NON-BLOCKING socket, or 613 when the connection is refused or
// does not complete within timeoutMs (2, 608, 604, 624, 612, 613). Nothing is
// left open on failure.
VYR_API SOCKET SocketConnect(const char* host, const char* port, unsigned short timeoutMs);
// A blocking listening socket bound to the first IPv4 address of host:port,
// with SO_REUSEADDR (2, 604, 608, 609, 610). Nothing is left open on failure.
VYR_API SOCKET SocketListener(const char* host, const char* port);
// The next connection of a listener (611).
VYR_API SOCKET SocketAccept(SOCKET listener);
// Closes a socket; handle 0 ("no socket") and a bad handle give 606.
VYR_API void SocketClose(SOCKET socket);

// ---- send and receive ------------------------------------------------------
// A zero length moves nothing and returns 0 without asking the system: a
// zero-byte transfer must not be mistaken for a closed peer.

// One send; the count sent, which may be short (614).
VYR_API unsigned short SocketSend(SOCKET socket, const void* buffer, unsigned short length);
// One send on a non-blocking socket; 0 = would block (614, 623).
VYR_API unsigned short SocketSendEx(SOCKET socket, const void* buffer, unsigned short length);
// Reads count bytes of file into buffer, then sends them as SocketSendEx does.
// A would-block result returns 0 after the file was read: the caller owns the
// file position (626 when count > size, 614, 623, and File::read failures).
VYR_API unsigned short SocketSendExFromFile(SOCKET socket, File* file, void* buffer,
                                            unsigned short size, unsigned short count);
// One receive on a blocking socket; never 0 for a non-zero length (615, 623).
VYR_API unsigned short SocketRecv(SOCKET socket, void* buffer, unsigned short length);
// One receive on a non-blocking socket; 0 = would block (615, 623).
VYR_API unsigned short SocketRecvEx(SOCKET socket, void* buffer, unsigned short length);
// Receives up to count bytes as SocketRecvEx does and writes them to file
// (625 when count > size, 615, 623, and File::write failures).
VYR_API unsigned short SocketRecvExToFile(SOCKET socket, File* file, void* buffer,
                                          unsigned short size, unsigned short count);

// ---- select ----------------------------------------------------------------

// Waits until at least one socket of the set is ready and rewrites both lists
// to their ready sockets (order kept). A hang-up or an error counts as ready,
// so the next read or write reports it. 613 for a null set, empty lists (which
// could never become ready), a handle that is not an open descriptor, or a
// failed wait.
VYR_API void SocketSelectBlock(SOCKETSET* set);
// As above, waiting at most ms milliseconds; running out of time is 613.
VYR_API void SocketSelectBlock(SOCKETSET* set, unsigned short ms);

// ---- options ---------------------------------------------------------------

VYR_API void SocketSetNonBlocking(SOCKET socket, bool nonBlocking);   // 624
VYR_API void SocketSetOptionTTL(SOCKET socket, UINT32 ttl);           // 631
// Linger on close for 20 seconds when on; off restores the default (632).
VYR_API void SocketSetLinger(SOCKET socket, bool on);

// ---- names -----------------------------------------------------------------

// The peer's host name (looked up when possible) (627, 628).
VYR_API cstring SocketGetPeerName(SOCKET socket);
// The peer's numeric address text (627, 628).
VYR_API cstring SocketGetPeerIPAddress(SOCKET socket);
// The peer's host name and numeric port text (627, 628).
VYR_API void SocketGetPeerNamePort(SOCKET socket, cstring& host, cstring& port);
// The host name of the socket's local address (629, 628).
VYR_API cstring SocketGetLocalName(SOCKET socket);
// This machine's host name; the empty text when it cannot be read.
VYR_API cstring GetHostname();
// The host name of the first address of name, of any family (608, 628).
VYR_API cstring GetHostname(const cstring& name);
// The numeric address text of the first address of name, of any family
// (608, 628).
VYR_API cstring GetIPAddress(const cstring& name);

// ---- select-set helpers ----------------------------------------------------
// "which" is SOCKETSET_READ (0) or SOCKETSET_WRITE (1); any other value is
// refused.

// Empties both lists; false for a null set.
VYR_API bool SOCKETSETClear(SOCKETSET* set);
// Appends the socket unless it is already listed; true when added or present;
// false for a null set, a bad which, handle 0 (no socket), or a full list.
VYR_API bool SOCKETSETAdd(SOCKET socket, UINT32 which, SOCKETSET* set);
// Removes the socket keeping the order of the others; true when removed or not
// present; false for a null set, a bad which, or an empty list.
VYR_API bool SOCKETSETRemove(SOCKET socket, UINT32 which, SOCKETSET* set);
// Whether the socket is in the chosen list (after a select: is it ready);
// false for a null set, a bad which, or an empty list.
VYR_API bool SOCKETSETIsSet(SOCKET socket, UINT32 which, SOCKETSET* set);
// Copies both lists whole; false when either pointer is null.
VYR_API bool SOCKETSETCopy(SOCKETSET* to, const SOCKETSET* from);
// The count of the chosen list; 0 for a null set or a bad which.
VYR_API unsigned short SOCKETSETCount(const SOCKETSET* set, UINT32 which);

// Walks one list of a set in order.
class VYR_API SOCKETSETIterator {
public:
    SOCKETSETIterator(UINT32 which, bool flag);
    // Attaches the set and starts at its first entry; false for a null set.
    bool begin(SOCKETSET* set);
    // The next socket of the list; 0 at the end, for a bad which, or before
    // begin.
    SOCKET next();

private:
    UINT32 which;
    [[maybe_unused]] bool flag;  // kept for the caller; nothing reads it
    SOCKETSET* set;
    UINT16 index;
};

// ---- signal sockets --------------------------------------------------------
// A thread blocked in SocketSelectBlock is woken through a connected loopback
// pair: the tail sits in its read list, any thread sends two bytes on the head.
// Pairs are made through one process-wide listener on 127.0.0.1, on the first
// free port of 8888 to 8908.

// Opens the process-wide listener once; 622 when all 21 ports are taken.
VYR_API void SignalLibInit();
// Closes it (606). Every SignalSocket should be gone first.
VYR_API void SignalLibExit();
// Sends the 2-byte wake-up "ST" on a head without blocking. A full buffer
// means a wake-up is already pending and is not an error (614).
VYR_API void SignalLibSendSignal(SOCKET head);
// Drains every pending wake-up from a tail without blocking (615, 623).
VYR_API void SignalLibAcceptSignal(SOCKET tail);

class VYR_API SignalSocket {
public:
    // Makes the connected pair; both ends are non-blocking.
    // 621 without a listener, 604, 619, 617, 611, 620 (no connection within
    // 5 seconds). Nothing is left open on failure.
    SignalSocket();
    // Closes head and tail; never throws.
    ~SignalSocket();

    SignalSocket(const SignalSocket&) = delete;
    SignalSocket& operator=(const SignalSocket&) = delete;

    void send();               // 616, 614
    void accept();             // 616, 615, 623
    SOCKET getHeadHandle();    // 616
    SOCKET getTailHandle();    // 616

private:
    void Initialize();
    void _checkInitialised() const;

    bool initialised;
    SOCKET head;
    SOCKET tail;
};

// ---- network interfaces ----------------------------------------------------

// One IPv4 interface. An address the system does not give (no broadcast
// address without IFF_BROADCAST, no netmask) reads "0.0.0.0".
struct VYR_API NetworkInterfaceRecord {
    cstring ipAddress;
    cstring broadcastAddress;
    cstring netmask;
    bool up;
    bool loopback;
};

// A snapshot of the machine's IPv4 interfaces in the order the kernel lists
// them, walked with a cursor.
class VYR_API NetworkInterfaceEnum {
public:
    NetworkInterfaceEnum();
    ~NetworkInterfaceEnum();
    NetworkInterfaceEnum(const NetworkInterfaceEnum&) = default;
    NetworkInterfaceEnum& operator=(const NetworkInterfaceEnum&) = default;

    // Takes the snapshot once; later calls do nothing. A failure (607) leaves
    // the object as it was.
    void initialize();
    // The number of records, saturating at 255.
    unsigned char count();
    void begin();
    bool hasMore();
    void next();
    cstring getIPAddress();
    cstring getBCAddress();
    cstring getNetMask();
    bool getIFFUp();
    bool getIFFLoopback();

private:
    const NetworkInterfaceRecord* _current() const;

    bool initialised;
    std::deque<NetworkInterfaceRecord> records;
    std::size_t cursor;
};

}  // namespace VyrSystem

#endif
