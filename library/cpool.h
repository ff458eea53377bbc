// Connection pool: framed message connections, plain TCP or TLS, served by
// socket-set threads and reported to the pool's owner on one notification
// thread.
//
// Frame on the wire (every number big-endian), N = body length:
//   0x79 | N (u32) | type (u8) | body (N bytes) | 0x7B | CRC-32 of body (u32)
#ifndef VYRSYSTEM_CPOOL_H
#define VYRSYSTEM_CPOOL_H

#include "types.h"
#include "cstring.h"
#include "memory.h"
#include "thread_common.h"
#include "thread.h"
#include "socket.h"
#include "sslsocket.h"
#include "crc32.h"
#include "binxml.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VyrSystem {

// ---------------------------------------------------------------------------
// Interfaces joining the set threads, the notification thread and the owner.
// ---------------------------------------------------------------------------

// What a pool reports to its owner; called on the pool's notification thread
// only, one event at a time.
class VYR_API ConnectionPoolInterface {
public:
    virtual void onConnectionOpened(UINT64 conn) = 0;
    virtual void onConnectionClosed(UINT64 conn, bool closedByPeer, short code) = 0;
    virtual void onMessageArrive(UINT64 conn, UINT64 msg, UINT8 type, UINT32 length) = 0;
    virtual void onMessageReceived(UINT64 conn, UINT64 msg, UINT8 type, boost::shared_ptr<Mem> body) = 0;
    virtual void onMessageDelivered(UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body) = 0;
    virtual void onMessageError(UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body, short code) = 0;
    virtual UINT64 SUIDFromSocket(SOCKET s) = 0;
    virtual bool connectionCleanup(UINT64 conn) = 0;

protected:
    ~ConnectionPoolInterface() = default;
};

// What a socket-set thread reports about its sockets. Every event names the
// socket and the connection id it belonged to when the event happened, so an
// event that arrives after the descriptor number was reused for another
// connection is recognised and dropped.
class VYR_API ConnectionPoolNotifyInterface {
public:
    virtual void notifyConnectionOpenedExt(SOCKET s) = 0;
    virtual void notifyConnectionClosed(SOCKET s, UINT64 conn, bool closedByPeer, short code) = 0;
    virtual void notifyMessageArrive(SOCKET s, UINT64 conn, UINT64 msg, UINT8 type, UINT32 length) = 0;
    virtual void notifyMessageReceived(SOCKET s, UINT64 conn, UINT64 msg, UINT8 type,
                                       boost::shared_ptr<Mem> body) = 0;
    virtual void notifyMessageDelivered(SOCKET s, UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body) = 0;
    virtual void notifyMessageError(SOCKET s, UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body,
                                    short code) = 0;

protected:
    ~ConnectionPoolNotifyInterface() = default;
};

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

enum : BYTE {
    FRAME_HEADER_MARKER = 0x79,
    FRAME_TRAILER_MARKER = 0x7B,
};

enum : UINT32 {
    FRAME_HEADER_SIZE = 6,
    FRAME_TRAILER_SIZE = 5,
    FRAME_PIECE_SIZE = 32768,           // body bytes moved per step at most
    FRAME_DEFAULT_MAX_BODY = 64u << 20  // largest body a reader accepts unless told otherwise
};

// Frame state values, shared by the receive and the send side.
enum : UINT32 {
    FRAME_STATE_HEADER = 121,
    FRAME_STATE_BODY = 122,
    FRAME_STATE_TRAILER = 123,
    FRAME_STATE_IDLE = 124
};

// Results of one receive step.
enum : signed char {
    FRAME_RECV_HEADER = 2,    // a header was read; the body follows
    FRAME_RECV_COMPLETE = 1,  // a whole frame arrived and its checksum matched
    FRAME_RECV_MORE = 0,      // more bytes are needed
    FRAME_RECV_BAD = -2,      // malformed frame, over-long body or receive failure
    FRAME_RECV_CLOSED = -3    // the peer closed the connection
};

// Results of one send step.
enum : signed char {
    FRAME_SEND_COMPLETE = 1,
    FRAME_SEND_MORE = 0,
    FRAME_SEND_NOTHING = -1,
    FRAME_SEND_FAILED = -2
};

// Writes the 6-byte header and the 5-byte trailer of a frame.
VYR_API void FrameEncodeHeader(BYTE out[FRAME_HEADER_SIZE], UINT32 length, UINT8 type);
VYR_API void FrameEncodeTrailer(BYTE out[FRAME_TRAILER_SIZE], UINT32 crc);
// The whole frame of one message, for tests and tools.
VYR_API std::vector<BYTE> FrameEncode(UINT8 type, const void* body, UINT32 length);

// Wire-message ids: drawn by the sender when a message is queued and by the
// receiver when a header has been read.
VYR_API UINT64 WireMessageIdNext();

// One piece of a gathered write.
struct FrameSegment {
    const BYTE* data;
    UINT32 size;
};

// A byte stream with the library's non-blocking result convention: a result
// above 0 is the number of bytes moved, 0 means "would block", SocketException
// 623 means the peer closed, any other exception is a failure.
class VYR_API FrameTransport {
public:
    virtual ~FrameTransport();
    virtual UINT32 receive(BYTE* buffer, UINT32 length) = 0;
    // Sends the segments in order as one write where the stream allows it;
    // returns the number of bytes taken from the front of the sequence.
    virtual UINT32 send(const FrameSegment* segments, int count) = 0;
    // Bytes already taken off the socket and held in user space: they will
    // not make the socket readable again.
    virtual bool hasBufferedInput() const;
    // Whether bytes can be received now, reading ahead into user space where
    // the transport keeps a buffer. One without a buffer cannot tell and
    // answers true; the receive that follows may still get nothing.
    virtual bool inputReady();
};

// One message waiting to be sent.
struct VYR_API MBP_MSG {
    UINT64 msg = 0;
    UINT8 type = 0;
    boost::shared_ptr<Mem> body;
};

// Receive side of one connection: turns bytes into frames.
class VYR_API FrameReceiveState {
public:
    FrameReceiveState() = default;
    ~FrameReceiveState();
    FrameReceiveState(const FrameReceiveState&) = delete;
    FrameReceiveState& operator=(const FrameReceiveState&) = delete;

    UINT32 state = FRAME_STATE_IDLE;
    BYTE buffer[FRAME_HEADER_SIZE] = {};
    UINT8 done = 0;
    UINT8 type = 0;
    UINT32 length = 0;
    UINT64 msg = 0;
    UINT32 remaining = 0;
    CRC32 crc;
    boost::shared_ptr<Mem> body;

    // One step; see the FRAME_RECV_* results. A body longer than maxBody is
    // refused. Nothing is allocated for a body until its first bytes are
    // there, and a frame still partly received when the step ends is counted
    // against the process-wide receive budget for the body bytes it holds.
    signed char step(FrameTransport& transport, UINT32 maxBody);
    // Bytes moved by the last step (0: the transport had nothing).
    UINT32 lastMoved() const { return m_lastMoved; }
    // A header has been read and the frame is not complete yet.
    bool midFrame() const { return state == FRAME_STATE_BODY || state == FRAME_STATE_TRAILER; }
    // The body's place in the budget's order (0: not counted).
    UINT64 budgetTicket() const { return m_ticket; }
    // Body bytes counted against the budget.
    UINT32 charged() const { return m_charged; }

private:
    UINT32 m_lastMoved = 0;
    UINT32 m_charged = 0;
    UINT64 m_ticket = 0;
    void _chargeHeld();
    void _releaseCharge();
    signed char _stepInner(FrameTransport& transport, UINT32 maxBody);
    signed char _readHeader(FrameTransport& transport, UINT32 maxBody);
    signed char _readBody(FrameTransport& transport);
    signed char _readTrailer(FrameTransport& transport);
};

// Send side of one connection: turns the current message into bytes.
class VYR_API FrameSendState {
public:
    UINT32 state = FRAME_STATE_IDLE;
    BYTE buffer[FRAME_HEADER_SIZE] = {};   // the header of the frame in flight
    UINT8 done = 0;
    UINT32 remaining = 0;
    CRC32 crc;
    boost::shared_ptr<MBP_MSG> current;

    // Starts a frame for msg; the state must be idle.
    void begin(const boost::shared_ptr<MBP_MSG>& msg);
    // The same with the body's checksum already known.
    void begin(const boost::shared_ptr<MBP_MSG>& msg, UINT32 bodyCrc);
    // One step: FRAME_SEND_COMPLETE, FRAME_SEND_MORE or FRAME_SEND_FAILED.
    signed char step(FrameTransport& transport);
    bool idle() const { return state == FRAME_STATE_IDLE; }
    // Bytes the last step put on the wire.
    UINT32 lastMoved() const { return m_lastMoved; }

    // For a writer that gathers several frames into one write: the bytes
    // that follow the current position (at most one piece of the body),
    // the bytes of the frame still to go, and moving the position on.
    int segments(FrameSegment out[3]) const;
    UINT64 bytesLeft() const;
    void advance(UINT32 count);

private:
    UINT32 m_lastMoved = 0;
    BYTE m_trailer[FRAME_TRAILER_SIZE] = {};
    UINT32 m_bodySize = 0;
};

class SocketSet;
class ConnectionPoolNotify;

// What one connection has handed to its pool's notification thread and the
// thread has not yet handled. Its set stops reading the connection while
// this is high, and is woken when it has fallen.
struct VYR_API ConnectionHold {
    std::atomic<UINT64> handedOff{0};
    std::atomic<bool> waiting{false};  // the set stopped reading for it
    SocketSet* set = nullptr;          // sets live as long as their pool
    // Output of an accepted connection is over the soft bound: its peer asked
    // for more than it has taken yet, so neither its socket is read nor its
    // received messages handed to the owner until the output has fallen.
    std::atomic<bool> outputOver{false};
};

// Which end of the connection this process is. The end that accepted it
// slows its peer down while output to it waits beyond the soft bound; the
// end that opened it never stops reading for output, so the two can never
// wait on each other.
enum class ConnectionSide : UINT8 { Accepted, Opened };

// One queued event of a pool's notification thread.
struct VYR_API CPOOLNSTRUCT {
    UINT32 type = 0;
    SOCKET socket = 0;
    bool closedByPeer = false;
    short code = 0;
    UINT64 msg = 0;
    UINT8 msgType = 0;
    UINT32 length = 0;
    boost::shared_ptr<Mem> body;
    UINT64 conn = 0;  // the connection the socket belonged to when posted
    boost::shared_ptr<ConnectionHold> hold;  // counts the event until handled
};

enum : UINT32 {
    CPOOL_EVENT_OPENED = 0,
    CPOOL_EVENT_CLOSED = 1,
    CPOOL_EVENT_ARRIVE = 2,
    CPOOL_EVENT_RECEIVED = 3,
    CPOOL_EVENT_DELIVERED = 4,
    CPOOL_EVENT_ERROR = 5
};

// Input read from a socket ahead of the frame reader. A socket set lends
// one to all its sockets, which it serves one at a time, each emptying it
// before the next; a socket without a set gets its own.
struct VYR_API FrameInputBuffer {
    enum : UINT32 { CAPACITY = 65536 };
    std::unique_ptr<BYTE[]> data;
    UINT32 begin = 0;
    UINT32 end = 0;
    bool readAllowed = true;  // false: hand out what is held, read nothing more
    bool drained = false;     // the socket had no more when last read
    bool empty() const { return begin == end; }
};

// A frame taken off the send queue behind the one in flight, with the body's
// checksum computed once.
struct VYR_API FrameOutgoing {
    boost::shared_ptr<MBP_MSG> message;
    BYTE header[FRAME_HEADER_SIZE] = {};
    BYTE trailer[FRAME_TRAILER_SIZE] = {};
    UINT32 crc = 0;
};

// ---------------------------------------------------------------------------
// SocketObject: one pooled socket, its frame states and its send queue.
// ---------------------------------------------------------------------------
class VYR_API SocketObject {
public:
    // Counted for each queued message on top of its frame bytes: the memory
    // that holds it in the queue (the message, its body's object and the
    // allocators' own headers), so many small messages cannot hold far more
    // than the bounds say.
    enum : UINT32 { QUEUED_MESSAGE_OVERHEAD = 192 };

    SocketObject(SOCKET s, boost::shared_ptr<SSLHANDLE> ssl, UINT64 conn = 0,
                 UINT32 maxBody = FRAME_DEFAULT_MAX_BODY, FrameInputBuffer* input = nullptr,
                 ConnectionSide side = ConnectionSide::Accepted);
    ~SocketObject();
    SocketObject(const SocketObject&) = delete;
    SocketObject& operator=(const SocketObject&) = delete;

    signed char receive();
    signed char send();
    // Sends as much of the queued output as one write takes, frames behind
    // the one in flight gathered into the same write. Frames that went out
    // whole are appended to delivered. FRAME_SEND_COMPLETE: everything
    // offered went out; FRAME_SEND_MORE: the socket took less;
    // FRAME_SEND_NOTHING: nothing was queued; FRAME_SEND_FAILED.
    signed char sendGathered(std::vector<boost::shared_ptr<MBP_MSG>>& delivered);
    bool queueMessage(UINT8 type, boost::shared_ptr<Mem> body);
    // What the output bounds count: the weight of the messages waiting to be
    // sent (frame bytes and QUEUED_MESSAGE_OVERHEAD each), less the largest
    // single one queued since the queue was last empty (the one in flight
    // among them), so one message of any size is never over them.
    struct Behind {
        UINT64 before = 0;  // as the message joined the queue
        UINT64 after = 0;   // with it
    };
    // Queues, and tells whether the caller must get the socket written: true
    // for the first message after the set found the queue empty; later
    // messages only join the queue, which the set drains on its own.
    bool queueMessage(UINT8 type, boost::shared_ptr<Mem> body, bool& kick);
    bool queueMessage(UINT8 type, boost::shared_ptr<Mem> body, bool& kick, Behind& behind);
    // Exact where no write and no queueing runs meanwhile; a producer uses
    // the figures queueMessage took under the queue's lock instead.
    UINT64 queuedBehind() const;
    // Bytes the socket has taken, in all.
    UINT64 bytesTaken() const { return m_taken.load(std::memory_order_relaxed); }
    // Called by whoever writes the socket when the queue ran dry: true when
    // it is still empty, and the next message kicks again.
    bool releaseWriter();
    // Called by the thread that got the kick: true when the previous kick
    // was only moments ago.
    bool queuedBackToBack();
    UINT16 queueCount();
    // Weight of the messages queued or in flight and not yet wholly taken by
    // the socket.
    UINT64 unsentBytes() const { return m_unsent.load(std::memory_order_relaxed); }
    // For the writer, after output left: true when the output of an accepted
    // connection has just fallen back to the soft bound, so its reading and
    // its parked messages go on.
    bool outputFellToSoftBound();
    bool isSSL() const { return static_cast<bool>(m_ssl); }

    SOCKET socket() const { return m_socket; }
    UINT64 connection() const { return m_conn; }
    FrameReceiveState& receiveState() { return m_receive; }
    FrameSendState& sendState() { return m_send; }
    // Input already read from the socket but not yet taken by the frame reader.
    bool hasBufferedInput() const;
    // Bytes moved by the last receive step.
    UINT32 lastReceiveMoved() const { return m_receive.lastMoved(); }

    const boost::shared_ptr<ConnectionHold>& hold() const { return m_hold; }
    // Reading of this socket stopped while its input waits for the
    // notification thread or for room in the receive budget.
    bool readPaused() const { return m_readPaused; }
    void setReadPaused(bool paused) { m_readPaused = paused; }

    // Kept by the set thread under the set lock: since when a frame in the
    // middle of its body has made no progress that the peer could make,
    // and since when output over the soft bound has not moved.
    INT64 inputClock() const { return m_inputClock; }
    void setInputClock(INT64 ns) { m_inputClock = ns; }
    struct OutputWatch {
        UINT64 taken = 0;
        UINT64 inKernel = 0;  // bytes the kernel still held for the peer
        INT64 since = 0;      // 0: output is not over the soft bound
    };
    OutputWatch& outputWatch() { return m_outputWatch; }

private:
    SOCKET m_socket;
    boost::shared_ptr<SSLHANDLE> m_ssl;
    UINT64 m_conn;
    UINT32 m_maxBody;
    ConnectionSide m_side;
    FrameReceiveState m_receive;
    FrameSendState m_send;
    std::mutex m_queueLock;
    std::deque<boost::shared_ptr<MBP_MSG>> m_queue;
    std::deque<FrameOutgoing> m_following;   // taken off the queue, in order
    bool m_writerActive = false;             // under m_queueLock
    bool m_readPaused = false;               // under the set lock
    INT64 m_inputClock = 0;                  // under the set lock
    OutputWatch m_outputWatch;               // under the set lock
    // Written by whichever producer took the writer, after the queue lock:
    // by then the writer may have been released and taken by another.
    std::atomic<INT64> m_lastKick{0};
    std::atomic<UINT64> m_unsent{0};
    std::atomic<UINT64> m_largest{0};        // largest queued since the queue was last empty
    std::atomic<UINT64> m_taken{0};          // written by the writer only
    boost::shared_ptr<ConnectionHold> m_hold;
    FrameInputBuffer m_ownInput;
    std::unique_ptr<FrameTransport> m_transport;

    bool _beginNext();
    void _takeFollowing();
    void _completed(std::vector<boost::shared_ptr<MBP_MSG>>& delivered, UINT64& bytes);
    void _noteTaken(UINT64 bytes);
};

// ---------------------------------------------------------------------------
// SocketSet: one thread serving up to 62 sockets plus its signal socket.
// ---------------------------------------------------------------------------
class VYR_API SocketSet : public Thread {
public:
    enum { MAX_READ_LIST = 63 };  // 62 connections and the signal tail

    // notify, when given, is the owner's notification thread: the set stops
    // reading while it is too far behind, and tells it when the output of a
    // connection whose messages it parked has fallen.
    explicit SocketSet(ConnectionPoolNotifyInterface* owner, UINT32 maxBody = FRAME_DEFAULT_MAX_BODY,
                       ConnectionPoolNotify* notify = nullptr);
    ~SocketSet() override;

    bool addSocket(SOCKET s, boost::shared_ptr<SSLHANDLE> ssl, UINT64 conn = 0,
                   ConnectionSide side = ConnectionSide::Accepted);
    // Called with the set lock held or from outside; conn 0 matches any.
    bool removeSocket(SOCKET s, bool wake, UINT64 conn = 0);
    // Removes a connection the host closes and gathers its closed event
    // behind the events already gathered; flushEvents() hands them on.
    void closeSocket(SOCKET s, UINT64 conn);
    UINT64 messageQueue(SOCKET s, UINT8 type, boost::shared_ptr<Mem> body, UINT64 conn = 0);
    bool messageQueueCount(SOCKET s, UINT16& count, UINT64 conn = 0);
    bool noWritePending(SOCKET s, UINT64 conn = 0);
    bool isSSL(SOCKET s, UINT64 conn = 0);
    bool isFull();
    bool isEmpty();
    UINT16 connectionCount();
    void workerSocketSetGet(SOCKETSET& copy);
    SOCKET signalHandle();
    void sendSignal();

    // Forgets every socket (they stay open), for an owner that closes them.
    void removeAllSockets();

    // Stopping in two halves, so an owner stops many sets in parallel.
    void requestStop();
    void waitStopped();

    void onReadable(SOCKET s);
    void onWritable(SOCKET s);
    // Hands the events gathered under the set lock to the owner, in order.
    void flushEvents();

protected:
    void worker() override;

private:
    CriticalSection m_lock;
    SignalSocket m_signal;
    SOCKETSET m_lists;
    // Changed under m_lock and m_mapLock together; a producer looks a socket
    // up under m_mapLock alone, so queueing behind a frame in flight does
    // not wait for the set thread's write.
    std::unordered_map<SOCKET, boost::shared_ptr<SocketObject>> m_sockets;
    std::mutex m_mapLock;
    ConnectionPoolNotifyInterface* m_owner;
    UINT32 m_maxBody;
    ConnectionPoolNotify* m_notify;
    FrameInputBuffer m_input;                   // lent to the socket being read
    std::vector<boost::shared_ptr<MBP_MSG>> m_delivered;
    std::unordered_set<SOCKET> m_readPaused;    // input held back: not read
    std::unordered_set<SOCKET> m_midFrame;      // a frame stopped in its body
    // Sockets a producer handed to this thread to write, without its lock.
    std::mutex m_handOverLock;
    std::vector<SOCKET> m_handedOver;
    std::atomic<bool> m_handOverPending{false};
    std::atomic<bool> m_polling{false};          // waiting, or about to
    std::unordered_set<SOCKET> m_inputPending;  // served next pass without waiting
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_joined{false};
    UINT32 m_outputBoundsSeen = 0;              // under m_lock

    // Events are gathered under the set lock and handed on after it is
    // released, so the notification thread never wakes up only to wait for
    // the lock the poster still holds.
    std::mutex m_flushLock;
    std::vector<CPOOLNSTRUCT> m_outbox;
    // Sockets that left the set, let go of only after the set lock is
    // released: the messages still queued to a dead connection may be many,
    // and freeing them must not hold up the set's other connections.
    std::vector<boost::shared_ptr<SocketObject>> m_retired;

    boost::shared_ptr<SocketObject> _find(SOCKET s, UINT64 conn);
    void _post(UINT32 type, const boost::shared_ptr<SocketObject>& object);
    void _postClosed(const boost::shared_ptr<SocketObject>& object, bool closedByPeer, short code);
    void _dropClosed(const boost::shared_ptr<SocketObject>& object, bool closedByPeer, short code);
    boost::shared_ptr<SocketObject> _findOrUnlist(SOCKET s, UINT32 which);
    void _readable(SOCKET s);
    void _handOn(std::vector<CPOOLNSTRUCT>& events);
    UINT64 _queue(SOCKET s, UINT8 type, boost::shared_ptr<Mem> body, UINT64 conn, bool& wrote);
    void _writable(SOCKET s);
    void _endReadTurn(const boost::shared_ptr<SocketObject>& object, UINT32 moved);
    void _watchInput(const boost::shared_ptr<SocketObject>& object, UINT32 moved);
    void _closeStalledInput(INT64 now, bool handOffFull, INT64& deadline);
    void _closeStalledOutput(INT64& now, INT64& deadline);
    void _closeForOutput(const boost::shared_ptr<SocketObject>& object, UINT64 behind);
    void _dropOverHardBound(const boost::shared_ptr<SocketObject>& object, UINT64 behind);
    bool _wait(SOCKETSET& copy, std::vector<SOCKET>& pending, unsigned& failures);
    void _copyLists(SOCKETSET& copy, std::vector<SOCKET>& pending, bool handOffFull, INT64& deadline);
    void _handOver(SOCKET s);
    void _takeHandedOver();
    void _serve(SOCKETSET& ready, std::vector<SOCKET>& pending);
    boost::shared_ptr<SocketObject> _findForQueue(SOCKET s, UINT64 conn);
    void _writeFrom(const boost::shared_ptr<SocketObject>& object, UINT32 byteBudget);
    bool _holdsTooMuch(const boost::shared_ptr<SocketObject>& object);
    bool _budgetAllows(const boost::shared_ptr<SocketObject>& object);
    bool _mayResume(const boost::shared_ptr<SocketObject>& object);
    bool _handOffOverBound() const;
    void _resumePaused();
    void _applyChangedOutputBounds();
    void _excludePaused(SOCKETSET& copy, bool handOffFull);
    void _outputLeft(const boost::shared_ptr<SocketObject>& object);
    void _backOff(unsigned& failures);
    bool _dropClosedDescriptors();
};

// ---------------------------------------------------------------------------
// Notification thread
// ---------------------------------------------------------------------------
class VYR_API ConnectionPoolNotify : public Thread {
public:
    // What an event counts against its connection's hold and the backlog.
    static UINT64 weight(const CPOOLNSTRUCT& event);

    explicit ConnectionPoolNotify(ConnectionPoolInterface* owner);
    ~ConnectionPoolNotify() override;
    ConnectionPoolNotify(const ConnectionPoolNotify&) = delete;
    ConnectionPoolNotify& operator=(const ConnectionPoolNotify&) = delete;

    void add(const CPOOLNSTRUCT& event);
    // Appends events in order under one lock, with one wake-up.
    void addAll(std::vector<CPOOLNSTRUCT>& events);
    // Wakes the thread if it waits for events.
    void wake();
    // The output of a connection whose messages were parked has fallen: the
    // thread hands them on.
    void releaseParked();
    bool workerGetNotification(CPOOLNSTRUCT& event);
    // Stops the thread; events still queued are dropped without callbacks.
    void shutdown();
    size_t queued();
    // Body bytes handed to the thread and not yet handled.
    const std::atomic<UINT64>& backlogBytes() const { return m_backlogBytes; }
    // True on the notification thread itself.
    bool isCurrentThread() const;

protected:
    void worker() override;

private:
    std::mutex m_queueLock;
    ConnectionPoolInterface* m_owner;
    std::deque<CPOOLNSTRUCT> m_queue;
    bool m_waiting = false;                // the thread sleeps on m_wakeWord
    std::atomic<UINT32> m_wakeWord{0};     // bumped under m_queueLock to wake it
    std::atomic<bool> m_stopping{false};
    std::atomic<UINT32> m_nativeThread{0};
    std::atomic<UINT64> m_backlogBytes{0};
    std::atomic<bool> m_releaseWanted{false};
    // Received messages of accepted connections whose output is over the
    // soft bound, with whatever of those connections came after them, in
    // order; the notification thread alone touches them. They no longer
    // count against the pool's backlog, only against their connection.
    std::unordered_map<UINT64, std::deque<CPOOLNSTRUCT>> m_parked;

    bool _takeSleeper();
    void _dispatch(const CPOOLNSTRUCT& event);
    void _handled(const CPOOLNSTRUCT& event, bool wake);
    void _leaveBacklog(const CPOOLNSTRUCT& event);
    void _leaveHold(const CPOOLNSTRUCT& event, bool wake);
    bool _park(CPOOLNSTRUCT& event);
    bool _handOnParked(std::deque<CPOOLNSTRUCT>& waiting, bool whileUnderBound);
    void _handOn(CPOOLNSTRUCT& event);
    void _releaseParked();
    void _dropParked();
    bool _waitForEvents(std::deque<CPOOLNSTRUCT>& batch);
};

// ---------------------------------------------------------------------------
// ConnectionPool
// ---------------------------------------------------------------------------
struct VYR_API ConnectionRecord {
    SOCKET socket = 0;
    cstring host;
    cstring port;
    boost::shared_ptr<BinXML> properties;
    // The TLS session, ended by the pool before it closes the socket.
    boost::shared_ptr<SSLHANDLE> tls;
};

class VYR_API ConnectionPool : public ConnectionPoolInterface, public ConnectionPoolNotifyInterface {
public:
    ConnectionPool();
    virtual ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    UINT64 SUIDFromSocket(SOCKET s) override;
    bool connectionCleanup(UINT64 conn) override;
    virtual UINT64 connectionOpen(const cstring& host, const cstring& port, bool ssl, UINT16 timeoutMs) = 0;

    // Adds a connected socket that a listener accepted. With postOpened the
    // opened event is queued before the socket can be read, so it reaches the
    // owner first. A pool that opened the socket itself uses addOpenedSocket.
    UINT64 addSocket(SOCKET s, const cstring& host, const cstring& port, boost::shared_ptr<SSLHANDLE> ssl,
                     bool postOpened = false);
    bool connectionClose(UINT64 conn);
    UINT64 messageQueue(UINT64 conn, UINT8 type, boost::shared_ptr<Mem> body);
    bool messageQueueCount(UINT64 conn, UINT16& count);
    bool noWritePending(UINT64 conn);
    bool connectionIsSSL(UINT64 conn);
    UINT16 connectionCount();
    std::deque<UINT64> listConnections();
    std::deque<cstring> listHostnamePort();
    bool connectionID(const cstring& host, const cstring& port);
    bool connectionHostnamePort(UINT64 conn, cstring& host, cstring& port);
    bool connectionSetProperty(UINT64 conn, const cstring& name, const cstring& value);
    bool connectionGetProperty(UINT64 conn, const cstring& name, cstring& value);
    boost::shared_ptr<BinXML> connectionGetProperties(UINT64 conn);

    // Largest frame body a connection of this pool accepts from its peer;
    // a longer header closes the connection with 615. Applies to sets made
    // afterwards; set it before the first connection.
    void setMaxBodyLength(UINT32 bytes);
    UINT32 maxBodyLength();

    // Memory that frame bodies still being received may hold, across every
    // pool of the process. A body is counted for the bytes that have
    // arrived, not for what its header announces, and only while it is
    // partly received. When the budget has no room, a connection with a body
    // partly received is not read (its input waits in the kernel) until room
    // is given back, and bodies go on in the order they started: the oldest
    // is always read, so the budget never stops every body, and a single
    // body larger than the budget still arrives. A connection with no body
    // partly received is read all the same, one read-ahead (64 KiB) at a
    // time: frames that fit in it are handed on, and a body it leaves partly
    // received waits in line with the others. Bodies hold at most the
    // budget, a read-ahead per connection, and what the oldest adds past them.
    static constexpr UINT64 DefaultReceiveMemoryBudget = UINT64(128) << 20;
    static void setReceiveMemoryBudget(UINT64 bytes);
    static UINT64 receiveMemoryBudget();
    static UINT64 receiveMemoryInUse();

    // A frame whose body stops arriving for this long closes the connection
    // with 615 and an error line: a peer that stalls mid-body cannot keep its
    // share of the receive budget. Time the pool held the connection back
    // counts only while the peer sent nothing (no byte of it waits in the
    // kernel), so peers that stop are closed together, each on its time.
    static constexpr UINT32 DefaultReceiveStallMs = 30000;
    static void setReceiveStallTimeout(UINT32 ms);
    static UINT32 receiveStallTimeout();

    // Output of one connection. What counts is what the messages waiting to
    // be sent hold in memory (their frame bytes and QUEUED_MESSAGE_OVERHEAD
    // each), less the largest single message queued since the queue was last
    // empty, so one message of any size is never over a bound.
    // - Past the soft bound, the end that accepted the connection (addSocket)
    //   slows its peer down: it neither reads the connection nor hands its
    //   received messages to the owner until the output has fallen back to
    //   the bound, so a peer that asks faster than it reads its answers gets
    //   them as fast as it reads. The end that opened it (addOpenedSocket)
    //   never stops reading for its output, so two ends can never wait on
    //   each other. Other connections are not held up.
    // - Past the soft bound, either end closes the connection once the peer
    //   has taken nothing for the soft time: neither the socket took a byte
    //   nor did the kernel's unsent queue fall. A reader whose taking the
    //   kernel shows within the soft time keeps its connection, at any rate.
    // - Past the hard bound the connection is closed at once. The host's own
    //   messageQueue is never refused for its size: the message that passes
    //   the hard bound is dropped with its connection (messageQueue returns
    //   0), so a host that keeps more than the hard bound waiting for one peer
    //   paces itself with messageQueueCount or onMessageDelivered.
    // Both close with 614 and an error line that says which bound.
    // The bounds and the soft time (ms, the second argument) are process-wide.
    // Each setter wakes every set of every pool, which applies the new values
    // to the connections it holds on its next pass, with nothing queued:
    // - setConnectionOutputSoftLimit: a connection held back by a soft bound
    //   now raised past its output is read again and its held messages are
    //   handed on; one the new bound leaves over it is watched from that pass
    //   (or, if it was over before, from when it last took something, so a
    //   shortened soft time may close it then), and the accepting end stops
    //   reading it from the next message queued to it.
    // - setConnectionOutputLimit: a connection whose output is already past a
    //   lowered hard bound is closed on that pass, with the hard bound's line.
    // The pool looks eight times in each soft time, so a peer that stops
    // taking is closed within the soft time and an eighth; a soft time of 0
    // closes on the set's next pass. A soft bound above the hard one would
    // never apply: a setter that would leave it so throws
    // MessagingException -1 and changes nothing.
    static constexpr UINT64 DefaultConnectionOutputLimit = UINT64(128) << 20;
    static void setConnectionOutputLimit(UINT64 bytes);
    static UINT64 connectionOutputLimit();
    static constexpr UINT64 DefaultConnectionOutputSoftLimit = UINT64(16) << 20;
    static constexpr UINT32 DefaultConnectionOutputSoftMs = 20000;
    static void setConnectionOutputSoftLimit(UINT64 bytes, UINT32 ms);
    static UINT64 connectionOutputSoftLimit();
    static UINT32 connectionOutputSoftMs();

    // Stops the notification thread and every set thread and closes the
    // sockets of connections still open, without events. Idempotent; the
    // most-derived destructor calls it before its own members go. Called on
    // any thread but the notification thread, it returns only once the
    // pool's threads have stopped and no callback runs, even when another
    // call started the shutdown first; called from a callback it does not
    // wait for that callback.
    void shutdown();

protected:
    void notifyConnectionOpenedExt(SOCKET s) override;

    // addSocket for a socket this process connected (connectionOpen): the
    // opening end of a connection never stops reading for its output, while
    // the accepting end slows a peer that asks faster than it reads.
    UINT64 addOpenedSocket(SOCKET s, const cstring& host, const cstring& port, boost::shared_ptr<SSLHANDLE> ssl,
                           bool postOpened = false);

    // True on the pool's notification thread, where the owner's operations
    // run: an operation that waits for a later event must not wait there.
    bool isNotificationThread() const;

    // Where the pool placed a connection: the position of its set in the set
    // list (0 = front), or -1. And the number of sets.
    int socketSetIndex(UINT64 conn);
    size_t socketSetCount();

    // Where the sets hand their events on (on the set's thread, in order);
    // a derived pool may watch them and must pass each on. They run while
    // the set keeps its events in order, so they must not call back into
    // the pool.
    void notifyConnectionClosed(SOCKET s, UINT64 conn, bool closedByPeer, short code) override;
    void notifyMessageArrive(SOCKET s, UINT64 conn, UINT64 msg, UINT8 type, UINT32 length) override;
    void notifyMessageReceived(SOCKET s, UINT64 conn, UINT64 msg, UINT8 type,
                               boost::shared_ptr<Mem> body) override;
    void notifyMessageDelivered(SOCKET s, UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body) override;
    void notifyMessageError(SOCKET s, UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body,
                            short code) override;

private:

    UINT64 _addSocket(SOCKET s, const cstring& host, const cstring& port, boost::shared_ptr<SSLHANDLE> ssl,
                      bool postOpened, ConnectionSide side);
    boost::shared_ptr<SocketSet> _chooseSet();
    bool _lookup(UINT64 conn, SOCKET& s, boost::shared_ptr<SocketSet>& set);
    void _stopAndClose();
    void _tablesChanged();

    CriticalSection m_lock;
    std::deque<boost::shared_ptr<SocketSet>> m_sets;
    std::unordered_map<UINT64, ConnectionRecord> m_connections;
    std::unordered_map<UINT64, boost::shared_ptr<SocketSet>> m_setTable;
    std::unordered_map<SOCKET, UINT64> m_bySocket;
    UINT32 m_maxBody = FRAME_DEFAULT_MAX_BODY;
    bool m_shutDown = false;
    // Set once the first shutdown() has stopped the threads it can stop.
    std::mutex m_stoppedLock;
    std::condition_variable m_stoppedChanged;
    bool m_stopped = false;
    const UINT64 m_id;                       // unique in the process
    std::atomic<UINT64> m_version{0};        // bumped when the tables change
    ConnectionPoolNotify m_notify;
};

}  // namespace VyrSystem

#endif
