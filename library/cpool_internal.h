// Helpers the connection pool's sources share: the frame codec, the socket
// sets and the pool itself. Private to the library; never installed.
#ifndef VYRSYSTEM_CPOOL_INTERNAL_H
#define VYRSYSTEM_CPOOL_INTERNAL_H

#include "cpool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace VyrSystem {

namespace cpool_platform {
UINT32 sendGather(SOCKET s, const FrameSegment* segments, int count);
UINT32 receiveSome(SOCKET s, BYTE* buffer, UINT32 length);
void setNoDelay(SOCKET s);
bool waitChange(std::atomic<UINT32>& word, UINT32 seen, int timeoutMs);
void wakeOne(std::atomic<UINT32>& word);
bool isClosedDescriptor(SOCKET s);
// Bytes written to the socket that its peer has not taken yet, as far as the
// kernel tells; 0 where it cannot.
UINT64 unsentInKernel(SOCKET s);
// Bytes the peer sent that wait in the kernel to be read; 0 where it cannot
// tell.
UINT64 unreadInKernel(SOCKET s);
}  // namespace cpool_platform

// Hidden: the pool's sources share these; hosts never see them.
#pragma GCC visibility push(hidden)
namespace cpool_detail {

// Bytes one connection may have handed to the notification thread and not
// yet had handled before its set stops reading it: its answers are still to
// come, so they are not yet in its output. Reading resumes at half.
const UINT64 CONNECTION_HANDOFF_LIMIT = UINT64(256) << 10;

// The pool's process-wide settings and the receive memory in use.
extern std::atomic<UINT64> receiveBudget;
extern std::atomic<UINT64> receiveInUse;
extern std::atomic<UINT32> receiveStallMs;
extern std::atomic<UINT64> outputLimit;
extern std::atomic<UINT64> outputSoftLimit;
extern std::atomic<UINT32> outputSoftMs;

// Nanoseconds of the monotonic clock.
INT64 monotonicNs();

// The output bounds changed: every socket set of the process looks at its
// connections again, since one held back by the old soft bound may be
// within the new one though nothing was written, one may already be past a
// lowered hard bound, and a set may be waiting for a soft time that is no
// longer the one set.
void outputBoundsChanged();

// The memory that partly received bodies hold, across every pool. A body is
// charged for the bytes that have arrived, never for what its header
// announces, and admitted (given a ticket, in order) when it first stays
// partly received. While the budget has no room for another read, of the
// admitted bodies only the oldest is read; the others wait, and their sets
// are woken when room is given back. A connection with no admitted body is
// read all the same, one read-ahead at a time.
class ReceiveBudget {
public:
    // Whether a connection whose body holds ticket (0: none) may read now.
    static bool mayRead(UINT64 ticket);
    static UINT64 admit();
    static void retire(UINT64 ticket);
    static void charge(UINT64 bytes);
    static void release(UINT64 bytes);
    // A new size: a larger one is room given back.
    static void resize(UINT64 bytes);
    // Wakes set once, the next time room is given back or the oldest body
    // changes; a set that still finds no room asks again.
    static void waitFor(SocketSet* set);
    static void forget(SocketSet* set);

private:
    static void _wakeWaiting();
};

inline UINT16 saturate16(size_t n)
{
    return n > 0xFFFF ? UINT16(0xFFFF) : UINT16(n);
}

UINT32 bodySizeOf(const MBP_MSG& message);
UINT32 bodyCrcOf(const MBP_MSG& message);

// The transport a socket's frames travel through: TLS when it has a
// session, else the plain socket.
std::unique_ptr<FrameTransport> openTransport(SOCKET s, const boost::shared_ptr<SSLHANDLE>& ssl,
                                              FrameInputBuffer* input);

// While a socket set hands a batch of events on (a frame's arrival and its
// body, say, or every frame of one read), the events bound for each
// notification thread are kept on this thread and appended to its queue at
// once, with one wake-up after the last: a thread woken at the first event
// would otherwise run into the queue lock held for the next one, and every
// event would cost a lock of its own.
class HandOffBatch {
public:
    HandOffBatch() : m_outer(t_current) { t_current = this; }
    ~HandOffBatch()
    {
        t_current = m_outer;
        for (auto& pending : m_pending)
            pending.first->addAll(pending.second);
    }
    HandOffBatch(const HandOffBatch&) = delete;
    HandOffBatch& operator=(const HandOffBatch&) = delete;

    // False when no batch is open on this thread: the caller adds at once.
    static bool append(ConnectionPoolNotify* notify, const CPOOLNSTRUCT& event,
                       const boost::shared_ptr<ConnectionHold>* hold)
    {
        if (t_current == nullptr)
            return false;
        auto& pending = t_current->m_pending;
        auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == notify; });
        if (it == pending.end()) {
            pending.emplace_back(notify, std::vector<CPOOLNSTRUCT>());
            it = pending.end() - 1;
        }
        it->second.push_back(event);
        if (hold != nullptr && *hold)
            it->second.back().hold = *hold;
        return true;
    }

private:
    static thread_local HandOffBatch* t_current;
    HandOffBatch* m_outer;
    std::vector<std::pair<ConnectionPoolNotify*, std::vector<CPOOLNSTRUCT>>> m_pending;
};

// The hold of the event a set is handing on, for the notification queue to
// keep with it: the event passes through the pool's notify operations,
// which know nothing of it.
extern thread_local const boost::shared_ptr<ConnectionHold>* t_handOffHold;

}  // namespace cpool_detail
#pragma GCC visibility pop

}  // namespace VyrSystem

#endif
