/*
 * Routes binary XML envelopes between connections and registered message objects. A received body
 * is parsed in _dispatch and, by its root (VyrRequest, VyrResponse or VyrError), sent to the
 * object registered under its namespace or moid, or to the internal handlers when the namespace is
 * "_internal". Registrations are weak, guarded by m_lock, and an object's destructor sweeps the
 * expired ones. MsgManagerExt adds the connection handshake: connectionOpen queues internal
 * requests, and both sides record the peer's answers as connection properties, bounded per
 * connection under m_claimsLock. The "authVerify" property gates non-internal traffic, and
 * m_handshakeVersion lets an opener wait for answers to arrive.
 */
#include "msg.h"

#include "errdefs.h"
#include "memory.h"
#include "socket.h"
#include "thread.h"
#include "util.h"
#include "verbose.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

namespace VyrSystem {

namespace {

// Message ids and message-object ids: two process-wide spaces; 0 is "none".
SUIDGenerator midIds;
SUIDGenerator moidIds;

// Messages in this namespace skip the authentication gate and go to processRequestInternal and
// processResponseInternal rather than to a registered object.
const char* const INTERNAL_NAMESPACE = "_internal";
const char* const AUTH_VERIFY = "authVerify";
const char* const TRUE_TEXT = "true";
const char* const FALSE_TEXT = "false";

// Answers to "_internal" requests that never come (a peer that is not a
// handshake manager) leave records behind; past this many the records of
// closed connections are dropped.
const size_t PENDING_INTERNAL_PRUNE_AT = 1024;

// Used on failure paths, where a close error must not replace the exception already on its way.
void closeQuietly(SOCKET s)
{
    try {
        SocketClose(s);
    } catch (...) {
    }
}

// Log lines print only the low 32 bits of a connection id.
UINT32 low32(UINT64 v)
{
    return static_cast<UINT32>(v);
}

// Appends the four header children every envelope starts with.
void appendHeader(const boost::shared_ptr<BinXML>& envelope, const char* nsName, const cstring& ns,
                  const cstring& request, UINT64 moid, UINT64 mid)
{
    envelope->appendChild(nsName, ns);
    envelope->appendChild("request", request);
    envelope->appendChild("moid", static_cast<unsigned long long>(moid));
    envelope->appendChild("mid", static_cast<unsigned long long>(mid));
}

// Serves both local error replies and MsgObject::makeErrorResponse; respond sends such a VyrError
// tree as it is, in place of its own envelope.
boost::shared_ptr<BinXML> makeError(const cstring& error, const cstring& fromNamespace, const cstring& request,
                                    UINT64 moid, UINT64 mid)
{
    boost::shared_ptr<BinXML> envelope = BinXML::newBinXML("VyrError");
    appendHeader(envelope, "fromNamespace", fromNamespace, request, moid, mid);
    envelope->appendChild("error", error);
    return envelope;
}

// False when the child is missing, which makes _dispatch drop an envelope that lacks a header
// field.
bool readText(const boost::shared_ptr<BinXML>& root, const char* name, cstring& out)
{
    boost::shared_ptr<BinXML> child = root->find(name);
    if (!child)
        return false;
    out = child->getValueString();
    return true;
}

// False also when the child's value does not read as an unsigned number; out is left untouched
// then.
bool readId(const boost::shared_ptr<BinXML>& root, const char* name, UINT64& out)
{
    boost::shared_ptr<BinXML> child = root->find(name);
    unsigned long long value = 0;
    if (!child || !child->getValue(value))
        return false;
    out = value;
    return true;
}

// The text of a direct child, empty when missing.
cstring childText(const boost::shared_ptr<BinXML>& node, const char* name)
{
    if (!node)
        return cstring();
    boost::shared_ptr<BinXML> child = node->find(name);
    return child ? child->getValueString() : cstring();
}

// Built from the length rather than from c_str alone, so a name holding a zero byte stays whole as
// a map key.
std::string key(const cstring& text)
{
    return std::string(text.c_str(), text.length());
}

// Text that came from a peer goes through logTextFrom before it reaches a log line.
std::string fromPeer(const cstring& text)
{
    return logTextFrom(text.c_str(), text.length());
}

// The dispatcher's debug lines name what the peer sent; it is escaped only
// while they are written.
void traceProcessing(const cstring& rootName, const cstring& ns, const cstring& request, bool done)
{
    // Returns before any escaping when debug output is off, so the usual path costs one check.
    boost::shared_ptr<ConsoleInterface> log = console();
    if (!log || !log->debugEnabled())
        return;
    log->debugOutLn("MsgManager", "Processing %s %s::%s%s", rootName.c_str(), fromPeer(ns).c_str(),
                    fromPeer(request).c_str(), done ? " done" : "");
}

}  // namespace

// ===========================================================================
// MsgObject
// ===========================================================================

MsgObject::MsgObject(boost::shared_ptr<MsgManager> manager, const cstring& ns)
    : m_moid(0), m_manager(std::move(manager)), m_namespace(ns)
{
}

// Held by a boost::shared_ptr, the object's own weak registrations have already expired when this
// runs, so cleanup removes them along with any other stale ones; errors are swallowed since a
// destructor must not throw.
MsgObject::~MsgObject()
{
    if (m_manager) {
        try {
            m_manager->cleanup();
        } catch (...) {
        }
    }
}

UINT64 MsgObject::MOID() const
{
    return m_moid;
}

void MsgObject::setMOID(UINT64 moid)
{
    m_moid = moid;
}

cstring MsgObject::getNamespace() const
{
    return m_namespace;
}

// Without a manager nothing can be sent and 0, the "none" message id, comes back. The object's
// moid goes into the envelope, so a response to it finds this object again through _objectByMoid;
// an object never given a moid gets 0 from the manager.
UINT64 MsgObject::request(UINT64 conn, const cstring& toNamespace, const cstring& request,
                          boost::shared_ptr<BinXML> data)
{
    if (!m_manager)
        return 0;
    return m_manager->request(MOID(), conn, toNamespace, request, std::move(data));
}

// Sends nothing and returns false when data, the manager, the namespace, the request name or the
// connection is missing; unlike MsgManager::respond it never sends a bare header.
bool MsgObject::respondMore(UINT64 conn, const cstring& ns, const cstring& request, UINT64 moid, UINT64 mid,
                            boost::shared_ptr<BinXML> data)
{
    if (!data || !m_manager || ns.empty() || request.empty() || conn == 0)
        return false;
    return m_manager->respond(conn, ns, request, moid, mid, std::move(data));
}

bool MsgObject::connectionClose(UINT64 conn)
{
    return m_manager ? m_manager->connectionClose(conn) : false;
}

// ok is cleared first, so the caller sees false both without a manager and while the property is
// not set.
bool MsgObject::connectionAuth(UINT64 conn, bool& ok)
{
    ok = false;
    return m_manager ? m_manager->connectionAuthVerify(conn, ok) : false;
}

boost::shared_ptr<BinXML> MsgObject::makeErrorResponse(const cstring& error, const cstring& fromNamespace,
                                                       const cstring& request, UINT64 moid, UINT64 mid)
{
    return makeError(error, fromNamespace, request, moid, mid);
}

// ===========================================================================
// MsgManager: objects and envelopes
// ===========================================================================

struct MsgManager::Envelope {
    // The header fields _dispatch reads from a message; ns holds toNamespace for a request and
    // fromNamespace for a response or an error, and error is filled only for VyrError.
    cstring rootName;
    cstring ns;
    cstring request;
    UINT64 moid = 0;
    UINT64 mid = 0;
    cstring error;
    // The message's Data child, empty when it has none; handlers receive it as it is.
    boost::shared_ptr<BinXML> data;
};

MsgManager::MsgManager(boost::shared_ptr<SSLHelper> sslHelper)
    : m_authEnabled(false),
      m_sslHelper(std::move(sslHelper)),
      m_trustInFlight(0),
      m_handshakeVersion(0)
{
}

MsgManager::~MsgManager()
{
    // The pool's threads call into the tables: they stop first.
    shutdown();
    LocalCriticalSection guard(m_lock);
    m_namespaces.clear();
    m_moids.clear();
    m_users.clear();
    m_pendingInternal.clear();
}

// Returns the new moid, or 0 for a null object. An empty ns is replaced by the text of the moid,
// and the caller sees that name through the reference. Only weak pointers are stored, so
// registering keeps no object alive.
UINT64 MsgManager::add(boost::shared_ptr<MsgObject> object, cstring& ns)
{
    if (!object)
        return 0;
    LocalCriticalSection guard(m_lock);
    const UINT64 moid = moidIds.generate();
    if (ns.empty())
        ns = cstring::number(moid);
    boost::weak_ptr<MsgObject> weak(object);
    // A name held by a live object stays with it: the newcomer is then reachable by its moid only.
    // A name whose object has expired is taken over at once, before that object's cleanup has
    // removed it.
    auto entry = m_namespaces.find(key(ns));
    if (entry == m_namespaces.end())
        m_namespaces.emplace(key(ns), weak);
    else if (entry->second.expired())
        entry->second = weak;  // the earlier object is gone; its cleanup may still be on its way
    m_moids[moid] = Registration{ns, weak};
    return moid;
}

// Sweeps both maps for registrations whose objects are gone and returns whether it removed any.
// Every MsgObject destructor calls it, so each destruction walks every registration.
bool MsgManager::cleanup()
{
    LocalCriticalSection guard(m_lock);
    bool removed = false;
    for (auto it = m_namespaces.begin(); it != m_namespaces.end();) {
        if (it->second.expired()) {
            it = m_namespaces.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    for (auto it = m_moids.begin(); it != m_moids.end();) {
        if (it->second.object.expired()) {
            it = m_moids.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

// True when messageQueue returned a nonzero id; a queueing error thrown there reaches the caller.
bool MsgManager::_send(UINT64 conn, const boost::shared_ptr<BinXML>& envelope)
{
    return messageQueue(conn, 1, envelope->toBinary()) != 0;
}

// Returns the new mid, or 0 when moid is 0 or nothing could be queued. Only a tree rooted "Data"
// is grafted in; any other data is left out and the request goes without a body.
UINT64 MsgManager::request(UINT64 moid, UINT64 conn, const cstring& toNamespace, const cstring& request,
                           boost::shared_ptr<BinXML> data)
{
    if (moid == 0)
        return 0;
    boost::shared_ptr<BinXML> envelope = BinXML::newBinXML("VyrRequest");
    const UINT64 mid = midIds.generate();
    appendHeader(envelope, "toNamespace", toNamespace, request, moid, mid);
    if (data && data->name() == "Data")
        envelope->graft(data);
    const bool internal = toNamespace == INTERNAL_NAMESPACE;
    if (internal) {
        // Recorded before it can be answered.
        LocalCriticalSection guard(m_lock);
        // The record of an internal request is what admits its answer later, so it must exist
        // before the message leaves; pruning starts only once 1024 records have gathered.
        if (m_pendingInternal.size() >= PENDING_INTERNAL_PRUNE_AT)
            _prunePendingInternal();
        m_pendingInternal[mid] = PendingInternal{conn, request};
    }
    bool queued = false;
    // Whether _send throws or returns false, the record is taken back, so a message that never
    // left cannot admit a response later.
    try {
        queued = _send(conn, envelope);
    } catch (...) {
        if (internal) {
            LocalCriticalSection guard(m_lock);
            m_pendingInternal.erase(mid);
        }
        throw;
    }
    if (!queued) {
        if (internal) {
            LocalCriticalSection guard(m_lock);
            m_pendingInternal.erase(mid);
        }
        return 0;
    }
    return mid;
}

// Runs with m_lock held by request. Keeps only the records whose connection listConnections still
// reports, using a set so each check is one lookup; records of open connections are never dropped.
void MsgManager::_prunePendingInternal()
{
    std::deque<UINT64> open = listConnections();
    std::unordered_set<UINT64> live(open.begin(), open.end());
    for (auto it = m_pendingInternal.begin(); it != m_pendingInternal.end();) {
        if (live.count(it->second.conn))
            ++it;
        else
            it = m_pendingInternal.erase(it);
    }
}

// Matches mid, connection and request name together and erases on a match, so each internal
// request admits at most one answer; the right mid arriving on another connection is refused.
bool MsgManager::_takePendingInternal(UINT64 conn, UINT64 mid, const cstring& request)
{
    LocalCriticalSection guard(m_lock);
    auto it = m_pendingInternal.find(mid);
    if (it == m_pendingInternal.end() || it->second.conn != conn || it->second.request != request)
        return false;
    m_pendingInternal.erase(it);
    return true;
}

// A Data root is grafted under the header; a tree rooted VyrError replaces the whole envelope, so
// its own header goes out; any other root is dropped and the bare header is sent.
bool MsgManager::respond(UINT64 conn, const cstring& fromNamespace, const cstring& request, UINT64 moid,
                         UINT64 mid, boost::shared_ptr<BinXML> data)
{
    boost::shared_ptr<BinXML> envelope = BinXML::newBinXML("VyrResponse");
    appendHeader(envelope, "fromNamespace", fromNamespace, request, moid, mid);
    if (data) {
        const cstring name = data->name();
        if (name == "Data")
            envelope->graft(data);
        else if (name == "VyrError")
            envelope = data;
    }
    return _send(conn, envelope);
}

bool MsgManager::respondError(UINT64 conn, const cstring& fromNamespace, const cstring& request, UINT64 moid,
                              UINT64 mid, const cstring& error)
{
    return _send(conn, makeError(error, fromNamespace, request, moid, mid));
}

// ===========================================================================
// MsgManager: the dispatcher
// ===========================================================================

void MsgManager::onConnectionOpened(UINT64) {}

void MsgManager::onMessageArrive(UINT64, UINT64, UINT8, UINT32) {}

void MsgManager::onMessageDelivered(UINT64, UINT64, boost::shared_ptr<Mem> body)
{
    body.reset();
}

void MsgManager::onMessageError(UINT64, UINT64, boost::shared_ptr<Mem> body, short)
{
    body.reset();
}

void MsgManager::onMessageReceived(UINT64 conn, UINT64, UINT8, boost::shared_ptr<Mem> body)
{
    // Declared first, so released last: the object a handler ran on may be
    // the last holder of this manager, and nothing may touch the manager
    // after it is gone.
    boost::shared_ptr<MsgObject> holder;
    try {
        _dispatch(conn, body, holder);
    } catch (...) {
        // One message lost; the connection and later messages go on.
    }
}

// True on the thread that delivers notifications, where dispatching and the handlers run.
bool MsgManager::onHandlerThread()
{
    return isNotificationThread();
}

// Silently drops a body that does not parse, has another root or lacks a header field; a VyrError
// also needs its error child. holder receives the object a handler runs on, so it stays alive
// until onMessageReceived returns.
void MsgManager::_dispatch(UINT64 conn, const boost::shared_ptr<Mem>& body,
                           boost::shared_ptr<MsgObject>& holder)
{
    boost::shared_ptr<BinXML> root = BinXML::fromBinary(body);
    if (!root)
        return;
    Envelope e;
    e.rootName = root->name();
    const bool isRequest = e.rootName == "VyrRequest";
    const bool isResponse = e.rootName == "VyrResponse";
    const bool isError = e.rootName == "VyrError";
    if (!isRequest && !isResponse && !isError)
        return;
    if (!readText(root, isRequest ? "toNamespace" : "fromNamespace", e.ns) ||
        !readText(root, "request", e.request) || !readId(root, "moid", e.moid) || !readId(root, "mid", e.mid))
        return;
    if (isError && !readText(root, "error", e.error))
        return;
    // Data is optional; handlers get an empty pointer when it is missing.
    e.data = root->find("Data");
    if (isRequest)
        _dispatchRequest(conn, e, holder);
    else if (isResponse)
        _dispatchResponse(conn, e, holder);
    else
        _dispatchError(conn, e, holder);
}

// With authentication off every connection passes; otherwise only one whose authVerify property is
// "true". After a first miss it waits, with no time limit, until no trusted local open is in
// flight; _open takes its count back down on success and on failure, so the wait ends.
bool MsgManager::_gatePasses(UINT64 conn)
{
    if (!m_authEnabled)
        return true;
    cstring verified;
    if (connectionGetProperty(conn, AUTH_VERIFY, verified) && verified == TRUE_TEXT)
        return true;
    {
        // A trusted local connection may be between being added and being
        // marked; what arrived on it is let through once it is marked. The
        // opener may also have marked it just after the read above, so the
        // property is read again even when no open is in flight now.
        std::unique_lock<std::mutex> guard(m_trustLock);
        m_trustDone.wait(guard, [this] { return m_trustInFlight == 0; });
    }
    verified = cstring();
    return connectionGetProperty(conn, AUTH_VERIFY, verified) && verified == TRUE_TEXT;
}

// Internal requests skip the gate and are answered by processRequestInternal; the base class
// answers none, so there each gets "unable to respond". For other namespaces: an unknown one is
// logged and gets no reply, a registered one whose object is gone gets no reply either, and a
// handler that throws or returns nothing gets "unable to respond".
void MsgManager::_dispatchRequest(UINT64 conn, const Envelope& e, boost::shared_ptr<MsgObject>& holder)
{
    traceProcessing(e.rootName, e.ns, e.request, false);
    const bool internal = e.ns == INTERNAL_NAMESPACE;
    if (!internal && !_gatePasses(conn)) {
        respondError(conn, e.ns, e.request, e.moid, e.mid, "Authentication required");
        console()->error("MSG", -1, "Warning authentication required, request abandoned");
        return;
    }
    boost::shared_ptr<BinXML> result;
    if (internal) {
        result = processRequestInternal(conn, e.request, e.data);
    } else {
        bool registered = false;
        holder = _objectByNamespace(e.ns, registered);
        if (!registered) {
            console()->error("MSG", -1, "Warning not finding message namespace for vyrrequest");
        } else if (holder) {
            try {
                result = holder->processRequest(conn, e.ns, e.request, e.moid, e.mid, e.data);
            } catch (...) {
                result.reset();
            }
        }
        if (!holder) {
            traceProcessing(e.rootName, e.ns, e.request, true);
            return;
        }
    }
    if (!result)
        respondError(conn, e.ns, e.request, e.moid, e.mid, "unable to respond");
    else
        respond(conn, e.ns, e.request, e.moid, e.mid, result);
    traceProcessing(e.rootName, e.ns, e.request, true);
}

// An internal response must match a request this side sent; others go by moid when it is nonzero,
// otherwise by namespace. On the namespace path an exception from the handler is not caught here:
// it ends in onMessageReceived and the closing trace line is not written.
void MsgManager::_dispatchResponse(UINT64 conn, const Envelope& e, boost::shared_ptr<MsgObject>& holder)
{
    traceProcessing(e.rootName, e.ns, e.request, false);
    const bool internal = e.ns == INTERNAL_NAMESPACE;
    if (!internal && !_gatePasses(conn)) {
        // The moid names an object of this process, not of the peer.
        respondError(conn, e.ns, e.request, 0, e.mid, "Authentication required");
        console()->error("MSG", -1, "Warning authentication required, response abandoned");
        return;
    }
    if (internal) {
        // Only the answer to a request this side sent, and only once: anything
        // else could set the authentication state of the connection.
        if (!_takePendingInternal(conn, e.mid, e.request)) {
            console()->error("MSG", -1, "Warning unsolicited internal response, response abandoned");
            return;
        }
        processResponseInternal(conn, e.request, e.data);
    } else if (e.moid != 0) {
        bool registered = false;
        holder = _objectByMoid(e.moid, registered);
        if (!registered) {
            console()->error("MSG", -1, "Warning not finding message id for vyrresponse");
        } else if (holder) {
            try {
                holder->processResponse(conn, e.ns, e.request, e.moid, e.mid, e.data);
            } catch (...) {
            }
        }
    } else {
        bool registered = false;
        holder = _objectByNamespace(e.ns, registered);
        if (!registered)
            console()->error("MSG", -1, "Warning not finding message namespace for vyrresponse");
        else if (holder)
            holder->processResponse(conn, e.ns, e.request, e.moid, e.mid, e.data);
    }
    traceProcessing(e.rootName, e.ns, e.request, true);
}

void MsgManager::_dispatchError(UINT64 conn, const Envelope& e, boost::shared_ptr<MsgObject>& holder)
{
    // A peer that cannot answer a handshake request says so with an error:
    // no answer will follow.
    if (e.ns == INTERNAL_NAMESPACE)
        _takePendingInternal(conn, e.mid, e.request);
    // Errors are routed by moid alone and pass no authentication check; one whose moid has no
    // registration is logged and dropped.
    bool registered = false;
    holder = _objectByMoid(e.moid, registered);
    if (!registered) {
        console()->error("MSG", -1, "Warning not finding message id");
        return;
    }
    if (!holder)
        return;
    try {
        holder->processError(conn, e.ns, e.request, e.moid, e.mid, e.error);
    } catch (...) {
    }
}

// registered tells a name never registered from one whose object has expired: callers log the
// first and stay silent on the second. The lock is released before the returned object is used.
boost::shared_ptr<MsgObject> MsgManager::_objectByNamespace(const cstring& ns, bool& registered)
{
    LocalCriticalSection guard(m_lock);
    auto it = m_namespaces.find(key(ns));
    registered = it != m_namespaces.end();
    return registered ? it->second.lock() : boost::shared_ptr<MsgObject>();
}

// Same as _objectByNamespace, keyed by moid.
boost::shared_ptr<MsgObject> MsgManager::_objectByMoid(UINT64 moid, bool& registered)
{
    LocalCriticalSection guard(m_lock);
    auto it = m_moids.find(moid);
    registered = it != m_moids.end();
    return registered ? it->second.object.lock() : boost::shared_ptr<MsgObject>();
}

// The base manager answers no internal request; MsgManagerExt overrides this with the handshake
// answers.
boost::shared_ptr<BinXML> MsgManager::processRequestInternal(UINT64, const cstring&, boost::shared_ptr<BinXML>)
{
    return boost::shared_ptr<BinXML>();
}

// Ignores every internal answer; MsgManagerExt records the handshake values instead.
bool MsgManager::processResponseInternal(UINT64, const cstring&, boost::shared_ptr<BinXML>)
{
    return false;
}

// ===========================================================================
// MsgManager: connections
// ===========================================================================

UINT64 MsgManager::connectionOpen(const cstring& host, const cstring& port, bool ssl, UINT16 timeoutMs)
{
    // No manager lock here: a connect or a handshake may take long, and
    // dispatching, user checks and registrations must go on meanwhile.
    SOCKET s = timeoutMs == 0 ? SocketConnect(host.c_str(), port.c_str())
                              : SocketConnect(host.c_str(), port.c_str(), timeoutMs);
    // A timeout of 0 means the unbounded connect and MSG_DEFAULT_HANDSHAKE_MS for TLS; otherwise
    // the one value bounds both the connect and the handshake. The connection is not trusted, so
    // the gate waits for the peer's verdict.
    const unsigned short handshakeMs = timeoutMs == 0 ? MSG_DEFAULT_HANDSHAKE_MS : timeoutMs;
    return _open(s, host, port, ssl, handshakeMs, true, false);
}

UINT64 MsgManager::connectionOpenLocal(const cstring& port, bool ssl)
{
    // Connects to the loopback address with 1000 ms for connect and handshake and opens it as
    // trusted: _open marks it verified, so the gate passes it without a login.
    SOCKET s = SocketConnect("127.0.0.1", port.c_str(), 1000);
    return _open(s, "127.0.0.1", port, ssl, 1000, false, true);
}

// On success the connection owns the socket and the TLS handle; on any failure both are closed
// here and the exception rethrown, so the caller never holds a half-open socket. TLS without a
// helper, or with a helper that returns nothing, fails with Exception -1.
UINT64 MsgManager::_open(SOCKET s, const cstring& host, const cstring& port, bool ssl,
                         unsigned short handshakeMs, bool postOpened, bool trusted)
{
    boost::shared_ptr<SSLHANDLE> handle;
    bool marking = false;
    try {
        if (ssl) {
            if (m_sslHelper)
                handle = m_sslHelper->newSSLConnect(s, handshakeMs);
            if (!handle)
                throw Exception(-1);
        }
        // The count goes up before the connection is added, so a message dispatched on it before
        // the mark is set makes _gatePasses wait instead of refusing it.
        if (trusted) {
            std::lock_guard<std::mutex> guard(m_trustLock);
            ++m_trustInFlight;
            marking = true;
        }
        const UINT64 conn = addOpenedSocket(s, host, port, handle, postOpened);
        if (conn == 0)
            throw Exception(-1);
        // If setting the property throws, marking is still true and the catch takes the count back
        // down; after the decrement it is cleared, so the count never drops twice.
        if (trusted) {
            connectionSetProperty(conn, AUTH_VERIFY, TRUE_TEXT);
            std::lock_guard<std::mutex> guard(m_trustLock);
            --m_trustInFlight;
            marking = false;
            m_trustDone.notify_all();
        }
        return conn;
    } catch (...) {
        if (marking) {
            std::lock_guard<std::mutex> guard(m_trustLock);
            --m_trustInFlight;
            m_trustDone.notify_all();
        }
        // Nobody else has the socket: the TLS object goes first (it may
        // write its close notice), then the socket.
        handle.reset();
        closeQuietly(s);
        throw;
    }
}

// ===========================================================================
// MsgManager: authentication
// ===========================================================================

bool MsgManager::connectionAuthEnabled(UINT64 conn, bool& on)
{
    // Reports the "auth" property set from the peer's _GETAUTH answer; false, with on left false,
    // while that answer has not arrived.
    on = false;
    cstring value;
    if (!connectionGetProperty(conn, "auth", value))
        return false;
    on = value == TRUE_TEXT;
    return true;
}

bool MsgManager::connectionAuthVerify(UINT64 conn, const cstring& user, const cstring& password)
{
    // True only means the request was queued; the verdict arrives later in the authVerify
    // property, set by processResponseInternal.
    boost::shared_ptr<BinXML> data = BinXML::newBinXML("Data");
    data->appendChild("username", user);
    data->appendChild("password", password);
    return request(MSG_INTERNAL_MOID, conn, INTERNAL_NAMESPACE, "_GETAUTHVERIFY", data) != 0;
}

bool MsgManager::connectionAuthVerify(UINT64 conn, bool& ok)
{
    // False until an authVerify property exists on the connection; ok is then whether it reads
    // "true".
    ok = false;
    cstring value;
    if (!connectionGetProperty(conn, AUTH_VERIFY, value))
        return false;
    ok = value == TRUE_TEXT;
    return true;
}

void MsgManager::authEnable(bool on)
{
    // Changes the gate for messages dispatched from now on; properties already set on connections
    // stay as they are.
    LocalCriticalSection guard(m_lock);
    m_authEnabled = on;
}

bool MsgManager::authEnabled()
{
    return m_authEnabled;
}

bool MsgManager::authUserAdd(const cstring& user, const cstring& password)
{
    // Names are lower-cased, so lookups ignore case; an existing name is never overwritten, and a
    // duplicate returns false.
    const cstring name = user.toLower();
    if (name.empty())
        return false;
    LocalCriticalSection guard(m_lock);
    return m_users.emplace(key(name), password).second;
}

bool MsgManager::authUserRemove(const cstring& user)
{
    const cstring name = user.toLower();
    if (name.empty())
        return false;
    LocalCriticalSection guard(m_lock);
    return m_users.erase(key(name)) != 0;
}

bool MsgManager::authUserRemoveAll()
{
    LocalCriticalSection guard(m_lock);
    m_users.clear();
    return true;
}

// Only the name is case-folded; the password must match exactly, and an empty name never matches.
bool MsgManager::authUserVerify(const cstring& user, const cstring& password)
{
    if (user.empty())
        return false;
    const cstring name = user.toLower();
    if (name.empty())
        return false;
    LocalCriticalSection guard(m_lock);
    auto it = m_users.find(key(name));
    return it != m_users.end() && it->second == password;
}

void MsgManager::handshakeProgressed()
{
    // A counter rather than a flag, so each waiter can tell whether anything has changed since it
    // began waiting.
    std::lock_guard<std::mutex> guard(m_handshakeLock);
    ++m_handshakeVersion;
    m_handshakeChanged.notify_all();
}

// Returns after ms or at the first handshakeProgressed after it began, whichever comes first. The
// counter only says that some handshake moved, so the caller checks its own connection's
// properties again.
void MsgManager::waitForHandshake(UINT32 ms)
{
    std::unique_lock<std::mutex> guard(m_handshakeLock);
    const UINT64 seen = m_handshakeVersion;
    m_handshakeChanged.wait_for(guard, std::chrono::milliseconds(ms),
                                [&] { return m_handshakeVersion != seen; });
}

// ===========================================================================
// MsgManagerExt
// ===========================================================================

MsgManagerExt::MsgManagerExt(const cstring& componentType, boost::shared_ptr<SSLHelper> sslHelper)
    : MsgManager(std::move(sslHelper)), m_componentType(componentType)
{
}

MsgManagerExt::~MsgManagerExt()
{
    // shutdown runs again at this level, so dispatching, which uses m_claims and the other members
    // of this class, has stopped before they are destroyed.
    shutdown();
}

cstring MsgManagerExt::componentType() const
{
    return m_componentType;
}

// When child is present its value is stored as a bounded peer claim. When it is absent nothing is
// stored, yet a change is still reported and true returned, so the request is still answered.
bool MsgManagerExt::_takePeerValue(UINT64 conn, const boost::shared_ptr<BinXML>& data, const char* child,
                                   const char* property)
{
    boost::shared_ptr<BinXML> value = data->find(child);
    if (value)
        return _storePeerClaim(conn, property, cstring(), value->getValueString(), false);
    onConnectionPropertyChanged(conn, property);
    return true;
}

bool MsgManagerExt::connectionCleanup(UINT64 conn)
{
    // m_claimsLock spans the base cleanup and the erase, so a _storePeerClaim on this connection
    // runs wholly before or wholly after them and cannot leave a claims entry behind.
    std::lock_guard<std::mutex> guard(m_claimsLock);
    const bool removed = MsgManager::connectionCleanup(conn);
    m_claims.erase(conn);
    return removed;
}

// Stores a value the peer sent as a connection property while counting, per connection, the bytes
// of names and values stored and the number of namespace properties. Past any bound the value is
// refused, counts stay unchanged and false is returned; a connection that no longer exists gets
// false without a claims entry.
bool MsgManagerExt::_storePeerClaim(UINT64 conn, const cstring& property, const cstring& peerName,
                                    const cstring& value, bool isNamespace)
{
    bool stored = false;
    bool logRefusal = false;
    {
        std::lock_guard<std::mutex> guard(m_claimsLock);
        cstring host, port;
        if (!connectionHostnamePort(conn, host, port))
            return false;  // gone: nothing may be counted for it any more
        PeerClaims& claims = m_claims[conn];
        cstring old;
        const bool replacing = connectionGetProperty(conn, property, old);
        // A property the host set itself was never counted.
        const UINT64 released =
            replacing ? std::min<UINT64>(claims.bytes, UINT64(property.length()) + old.length()) : 0;
        // Replacing releases the old name and value, capped at what was counted. Example: with 100
        // bytes counted, storing "linux" under "OS" over an old "linux" releases 2 + 5 and adds 2
        // + 5, leaving 100.
        const UINT64 bytes = claims.bytes - released + property.length() + value.length();
        // Only a namespace property not yet set adds to the count; replacing one keeps it.
        const UINT32 namespaces = claims.namespaces + (isNamespace && !replacing ? 1 : 0);
        if (peerName.length() > MSG_MAX_PEER_NAME_LENGTH || value.length() > MSG_MAX_PEER_VALUE_LENGTH ||
            namespaces > MSG_MAX_NAMESPACE_PROPERTIES || bytes > MSG_MAX_PEER_STORED_BYTES) {
            logRefusal = !claims.refusalLogged;
            claims.refusalLogged = true;
        } else if (connectionSetProperty(conn, property, value)) {
            claims.bytes = bytes;
            claims.namespaces = namespaces;
            stored = true;
        }
    }
    // A peer that keeps trying writes one line, not one per try.
    if (logRefusal)
        console()->error("MSG", -1, "Warning peer's handshake values past their bound, refused on connection %d",
                         static_cast<int>(low32(conn)));
    // The change is reported after m_claimsLock is released, and only for a value actually stored.
    if (stored)
        onConnectionPropertyChanged(conn, property);
    return stored;
}

// Answers the peer's side of the handshake: OS and component type are stored and this side's sent
// back, _SETNAMESPACE stores a namespace claim, _GETAUTH says whether authentication is on, and
// _GETAUTHVERIFY checks credentials. An unknown request, or a value that cannot be stored, returns
// nothing, which the dispatcher answers with "unable to respond".
boost::shared_ptr<BinXML> MsgManagerExt::processRequestInternal(UINT64 conn, const cstring& request,
                                                                boost::shared_ptr<BinXML> data)
{
    boost::shared_ptr<BinXML> answer;
    if (request == "_SETGETOS") {
        if (!data || !_takePeerValue(conn, data, "os", "OS"))
            return answer;
        answer = BinXML::newBinXML("Data");
        answer->appendChild("os", GetPlatformString().toLower());
    } else if (request == "_SETGETTYPE") {
        if (!data || !_takePeerValue(conn, data, "componentType", "componentType"))
            return answer;
        answer = BinXML::newBinXML("Data");
        answer->appendChild("componentType", m_componentType);
    } else if (request == "_SETNAMESPACE") {
        answer = _answerSetNamespace(conn, data);
    } else if (request == "_GETAUTH") {
        const bool enabled = authEnabled();
        // With authentication off the peer is marked verified at once, so its later requests pass
        // the gate.
        if (!enabled)
            connectionSetProperty(conn, "authVerify", TRUE_TEXT);
        answer = BinXML::newBinXML("Data");
        answer->appendChild("auth", cstring(enabled ? TRUE_TEXT : FALSE_TEXT));
    } else if (request == "_GETAUTHVERIFY") {
        answer = _answerAuthVerify(conn, data);
    }
    return answer;
}

// The property name is "_NAMESPACE_" followed by the peer's name, so "store" is kept as
// "_NAMESPACE_store". A Namespace lacking name or value is acknowledged with an empty Data and
// nothing stored, while a missing Namespace or a refused claim gets no answer.
boost::shared_ptr<BinXML> MsgManagerExt::_answerSetNamespace(UINT64 conn, const boost::shared_ptr<BinXML>& data)
{
    boost::shared_ptr<BinXML> ns = data ? data->find("Namespace") : boost::shared_ptr<BinXML>();
    if (!ns)
        return boost::shared_ptr<BinXML>();
    boost::shared_ptr<BinXML> name = ns->find("name");
    boost::shared_ptr<BinXML> value = ns->find("value");
    if (name && value) {
        const cstring peerName = name->getValueString();
        cstring property("_NAMESPACE_");
        property.append(peerName);
        if (!_storePeerClaim(conn, property, peerName, value->getValueString(), true))
            return boost::shared_ptr<BinXML>();
    }
    return BinXML::newBinXML("Data");
}

// Without data the answer is "false" and the connection's property is left alone. Otherwise the
// verdict is both sent back and stored as authVerify, so a failed attempt takes back an earlier
// success.
boost::shared_ptr<BinXML> MsgManagerExt::_answerAuthVerify(UINT64 conn, const boost::shared_ptr<BinXML>& data)
{
    boost::shared_ptr<BinXML> answer = BinXML::newBinXML("Data");
    if (!data) {
        answer->appendChild("authVerify", cstring(FALSE_TEXT));
        return answer;
    }
    const cstring user = childText(data, "username");
    const cstring password = childText(data, "password");
    console()->debugOut("MsgManager", "Verifying user %s", fromPeer(user).c_str());
    const bool ok = authUserVerify(user, password);
    console()->debugOutLn("", "%s", ok ? ".. success" : ".. failed");
    const cstring verdict(ok ? TRUE_TEXT : FALSE_TEXT);
    answer->appendChild("authVerify", verdict);
    connectionSetProperty(conn, "authVerify", verdict);
    onConnectionPropertyChanged(conn, "authVerify");
    return answer;
}

// Records the peer's answers to the handshake requests connectionOpen queued. Every answer that
// carries data ends in handshakeProgressed, even one that stores nothing, so a waiting
// connectionOpenOnlySuccess looks again.
bool MsgManagerExt::processResponseInternal(UINT64 conn, const cstring& request, boost::shared_ptr<BinXML> data)
{
    if (!data)
        return false;
    if (request == "_SETGETOS") {
        boost::shared_ptr<BinXML> os = data->find("os");
        if (os)
            _storePeerClaim(conn, "OS", cstring(), os->getValueString(), false);
    } else if (request == "_SETGETTYPE") {
        boost::shared_ptr<BinXML> type = data->find("componentType");
        if (type)
            _storePeerClaim(conn, "componentType", cstring(), type->getValueString(), false);
    } else if (request == "_GETAUTH") {
        if (childText(data, "auth") == TRUE_TEXT) {
            connectionSetProperty(conn, "auth", TRUE_TEXT);
        } else {
            // "authVerify" first: an opener waiting for the handshake takes
            // "auth" = "false" as the sign that the connection is usable.
            connectionSetProperty(conn, "authVerify", TRUE_TEXT);
            connectionSetProperty(conn, "auth", FALSE_TEXT);
        }
        onConnectionPropertyChanged(conn, "auth");
    } else if (request == "_GETAUTHVERIFY") {
        // A peer without authentication has nothing to verify: its "false"
        // must not take back the "true" its "_GETAUTH" answer gave.
        cstring auth;
        if (connectionGetProperty(conn, "auth", auth) && auth == FALSE_TEXT) {
            handshakeProgressed();
            return true;
        }
        const bool ok = childText(data, "authVerify") == TRUE_TEXT;
        connectionSetProperty(conn, "authVerify", ok ? TRUE_TEXT : FALSE_TEXT);
        onConnectionPropertyChanged(conn, "authVerify");
    }
    handshakeProgressed();
    return true;
}

UINT64 MsgManagerExt::connectionOpen(const cstring& host, const cstring& port, bool ssl, UINT16 timeoutMs,
                                     const cstring& user, const cstring& password)
{
    // Open failures throw from here and are passed on to the caller.
    const UINT64 conn = MsgManager::connectionOpen(host, port, ssl, timeoutMs);
    if (conn == 0) {
        console()->debugOutLn("MsgManagerExt", "connectionOpen to %s failed, %d", host.c_str(), 0);
        return 0;
    }
    console()->debugOutLn("MsgManagerExt", "connectionOpen to %s succeeded, %d", host.c_str(),
                          static_cast<int>(low32(conn)));
    // Queues the handshake in order: OS, component type, the auth query, then the credentials when
    // a user is given. The results of these calls are not checked; the answers arrive later
    // through processResponseInternal.
    boost::shared_ptr<BinXML> os = BinXML::newBinXML("Data");
    os->appendChild("os", GetPlatformString().toLower());
    request(MSG_INTERNAL_MOID, conn, INTERNAL_NAMESPACE, "_SETGETOS", os);
    boost::shared_ptr<BinXML> type = BinXML::newBinXML("Data");
    type->appendChild("componentType", m_componentType);
    request(MSG_INTERNAL_MOID, conn, INTERNAL_NAMESPACE, "_SETGETTYPE", type);
    request(MSG_INTERNAL_MOID, conn, INTERNAL_NAMESPACE, "_GETAUTH", boost::shared_ptr<BinXML>());
    if (!user.empty())
        connectionAuthVerify(conn, user, password);
    return conn;
}

UINT64 MsgManagerExt::connectionOpenOnlySuccess(const cstring& host, const cstring& port, bool ssl,
                                                UINT16 timeoutMs, const cstring& user, const cstring& password,
                                                UINT16 authWaitMs)
{
    // Polls the connection's properties until the handshake settles or waitMs, 2000 when 0, runs
    // out. The connection is returned only when the peer reported auth "false", or "true" together
    // with authVerify "true"; otherwise it is closed and 0 returned.
    const UINT32 waitMs = authWaitMs == 0 ? 2000 : authWaitMs;
    // The answers are handled on the handler thread: waiting on it for them
    // could only time out.
    if (onHandlerThread()) {
        console()->error("MSG", -1, "Warning connectionOpenOnlySuccess cannot wait on the handler thread");
        return 0;
    }
    const UINT64 conn = connectionOpen(host, port, ssl, timeoutMs, user, password);
    if (conn == 0)
        return 0;
    const auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    cstring auth, verified, h, p;
    for (;;) {
        if (!connectionHostnamePort(conn, h, p))
            return 0;  // closed meanwhile
        auth = cstring();
        verified = cstring();
        const bool hasAuth = connectionGetProperty(conn, "auth", auth);
        const bool hasVerified = connectionGetProperty(conn, "authVerify", verified);
        // Stops waiting once auth has arrived and is not "true", or is "true" and a verdict is
        // present; auth "true" with no authVerify yet keeps waiting.
        if (hasAuth && (auth != TRUE_TEXT || hasVerified))
            break;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        if (elapsed >= static_cast<long long>(waitMs)) {
            timedOut = true;
            break;
        }
        // At most 80 ms per round, less near the deadline: with waitMs 2000 and 1950 ms gone it
        // waits 50. Any handshake progress ends the wait early.
        waitForHandshake(static_cast<UINT32>(std::min<long long>(80, waitMs - elapsed)));
        console()->debugOut("", ".");
    }
    if (!timedOut && ((auth == FALSE_TEXT) || (auth == TRUE_TEXT && verified == TRUE_TEXT)))
        return conn;
    if (timedOut)
        console()->outLn("MsgManagerExt", "connection attempt timed out, connection closed %d",
                         static_cast<int>(low32(conn)));
    else
        console()->debugOutLn("MsgManagerExt", "connection attempt not authenticated, connection closed %d",
                              static_cast<int>(low32(conn)));
    connectionClose(conn);
    return 0;
}

// ===========================================================================
// MsgTask
// ===========================================================================

MsgTask::MsgTask() : conn(0), moid(0), mid(0) {}

MsgTask::MsgTask(boost::shared_ptr<BinXML> data, UINT64 conn, const cstring& ns, const cstring& request,
                 UINT64 moid, UINT64 mid)
    : data(std::move(data)), conn(conn), ns(ns), request(request), moid(moid), mid(mid)
{
}

MsgTask::~MsgTask() = default;

// ===========================================================================
// BasicMsgManager
// ===========================================================================

BasicMsgManager::BasicMsgManager(const cstring& componentType, boost::shared_ptr<SSLHelper> sslHelper)
    : MsgManagerExt(componentType, std::move(sslHelper))
{
}

BasicMsgManager::~BasicMsgManager()
{
    // shutdown runs once more at this level, before this class's members go.
    shutdown();
}

}  // namespace VyrSystem
