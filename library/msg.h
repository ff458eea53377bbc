// Request/response messaging between components over pooled connections.
//
// Application endpoints derive from MsgObject and are registered with a
// manager under a namespace and a 64-bit MOID. An object sends a request to a
// namespace on the far side of a connection; the far manager hands it to the
// object registered there and sends that object's answer back; this manager
// hands the answer to the sending object, found by its MOID. Nothing waits:
// request() returns the new message id (mid) at once, and matching answers
// to requests by mid is the object's business.
//
// Every message is a BinXML tree in one of three envelopes, carried as the
// body of one frame of type 1 (children in this order, types 11 string and
// 9 unsigned 64-bit):
//   VyrRequest  toNamespace, request, moid, mid [, Data]
//   VyrResponse fromNamespace, request, moid, mid [, Data]
//   VyrError    fromNamespace, request, moid, mid, error
//
// The namespace "_internal" belongs to the manager: MsgManagerExt uses it for
// the connection handshake that exchanges platform, component type and the
// authentication state. Only answers to "_internal" requests this side sent
// itself are acted on, each once.
//
// Threads: every handler runs on the pool's notification thread, one at a
// time. A subclass calls shutdown() first thing in its destructor, so that no
// callback reaches a half-destroyed manager.
#ifndef VYRSYSTEM_MSG_H
#define VYRSYSTEM_MSG_H

#include "binxml.h"
#include "cpool.h"
#include "cstring.h"
#include "sslsocket.h"
#include "taskqueue.h"
#include "thread_common.h"
#include "types.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace VyrSystem {

// The MOID the manager's own "_internal" requests carry.
const UINT64 MSG_INTERNAL_MOID = 0xFFFFFFFFFFFFFFFFull;
// What a peer may store on a connection through the handshake ("OS",
// "componentType" and "_NAMESPACE_" properties, from its requests and from its
// answers to this side's): at most this many namespaces, each name it sends
// and each value within its length, and all of them together (property names
// as stored, with their values) within the total. A request past the bound
// stores nothing and is answered "unable to respond".
const UINT32 MSG_MAX_NAMESPACE_PROPERTIES = 64;
const UINT32 MSG_MAX_PEER_NAME_LENGTH = 256;
const UINT32 MSG_MAX_PEER_VALUE_LENGTH = 4096;
const UINT32 MSG_MAX_PEER_STORED_BYTES = 64 * 1024;
// Bound of the TLS handshake of a connection opened with time-out 0 (a
// blocking connect).
const unsigned short MSG_DEFAULT_HANDSHAKE_MS = 4000;

class MsgManager;

// An application endpoint. It holds its manager; the manager holds it only
// weakly, so an object is reachable from incoming messages until its last
// shared owner lets it go.
class VYR_API MsgObject {
public:
    virtual ~MsgObject();
    MsgObject(const MsgObject&) = default;
    MsgObject& operator=(const MsgObject&) = default;

    UINT64 MOID() const;
    void setMOID(UINT64 moid);
    cstring getNamespace() const;

    // Sends a request; the new mid, or 0 when nothing was sent (no manager,
    // MOID 0, no such connection). A data tree whose root is named "Data" is
    // moved into the envelope; any other tree is left out.
    UINT64 request(UINT64 conn, const cstring& toNamespace, const cstring& request,
                   boost::shared_ptr<BinXML> data);
    // A further response to a request after its handler returned.
    bool respondMore(UINT64 conn, const cstring& ns, const cstring& request, UINT64 moid, UINT64 mid,
                     boost::shared_ptr<BinXML> data);
    bool connectionClose(UINT64 conn);
    // ok: whether the connection's "authVerify" is "true"; false when the
    // object has no manager or the property is missing.
    bool connectionAuth(UINT64 conn, bool& ok);

    // A VyrError tree for a request handler to return.
    static boost::shared_ptr<BinXML> makeErrorResponse(const cstring& error, const cstring& fromNamespace,
                                                       const cstring& request, UINT64 moid, UINT64 mid);

    // The request handler: the answer's "Data" tree, a VyrError tree, or an
    // empty pointer (the requester then gets "unable to respond").
    virtual boost::shared_ptr<BinXML> processRequest(UINT64 conn, const cstring& toNamespace,
                                                     const cstring& request, UINT64 moid, UINT64 mid,
                                                     boost::shared_ptr<BinXML> data) = 0;
    virtual void processResponse(UINT64 conn, const cstring& fromNamespace, const cstring& request,
                                 UINT64 moid, UINT64 mid, boost::shared_ptr<BinXML> data) = 0;
    virtual void processError(UINT64 conn, const cstring& fromNamespace, const cstring& request,
                              UINT64 moid, UINT64 mid, const cstring& error) = 0;

protected:
    MsgObject(boost::shared_ptr<MsgManager> manager, const cstring& ns);

private:
    UINT64 m_moid;
    boost::shared_ptr<MsgManager> m_manager;
    cstring m_namespace;
};

class VYR_API MsgManager : public ConnectionPool {
public:
    ~MsgManager() override;

    // --- pool events (on the notification thread) ----------------------------
    void onConnectionOpened(UINT64 conn) override;
    void onMessageArrive(UINT64 conn, UINT64 msg, UINT8 type, UINT32 length) override;
    // The dispatcher of incoming envelopes.
    void onMessageReceived(UINT64 conn, UINT64 msg, UINT8 type, boost::shared_ptr<Mem> body) override;
    void onMessageDelivered(UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body) override;
    void onMessageError(UINT64 conn, UINT64 msg, boost::shared_ptr<Mem> body, short code) override;

    // --- connections -----------------------------------------------------------
    // Connects (time-out 0: a blocking connect), runs the TLS handshake when
    // asked, adds the socket and raises onConnectionOpened. Never 0: failures
    // throw (SocketException 608/612/613, Exception -1 for TLS,
    // MessagingException 701-704), and nothing is left open.
    UINT64 connectionOpen(const cstring& host, const cstring& port, bool ssl, UINT16 timeoutMs) override;
    // The same to 127.0.0.1 within 1000 ms; the connection is trusted
    // ("authVerify" = "true") before anything can arrive on it. No
    // onConnectionOpened.
    virtual UINT64 connectionOpenLocal(const cstring& port, bool ssl);

    // --- authentication --------------------------------------------------------
    // on: whether the peer reported authentication on; false while unknown.
    virtual bool connectionAuthEnabled(UINT64 conn, bool& on);
    // Asks the peer to verify user and password; true when the request was
    // queued.
    virtual bool connectionAuthVerify(UINT64 conn, const cstring& user, const cstring& password);
    // ok: whether the connection's "authVerify" is "true"; false while unknown.
    virtual bool connectionAuthVerify(UINT64 conn, bool& ok);
    virtual void authEnable(bool on);
    // User names match in any letter case, passwords exactly.
    virtual bool authUserAdd(const cstring& user, const cstring& password);
    virtual bool authUserRemove(const cstring& user);
    virtual bool authUserRemoveAll();
    virtual bool authUserVerify(const cstring& user, const cstring& password);

    // --- the "_internal" namespace ----------------------------------------------
    // Answers a peer's "_internal" request: the answer's "Data", or empty.
    virtual boost::shared_ptr<BinXML> processRequestInternal(UINT64 conn, const cstring& request,
                                                             boost::shared_ptr<BinXML> data);
    // Takes the answer to one of this side's "_internal" requests.
    virtual bool processResponseInternal(UINT64 conn, const cstring& request, boost::shared_ptr<BinXML> data);
    // A connection property was set by the handshake.
    virtual void onConnectionPropertyChanged(UINT64 conn, const cstring& name) = 0;

    // --- objects ---------------------------------------------------------------
    // Registers an object; its new MOID (store it with setMOID), 0 for an
    // empty pointer. An empty ns is set to the MOID in decimal. A namespace
    // that is taken keeps its object for requests.
    UINT64 add(boost::shared_ptr<MsgObject> object, cstring& ns);
    bool respond(UINT64 conn, const cstring& fromNamespace, const cstring& request, UINT64 moid, UINT64 mid,
                 boost::shared_ptr<BinXML> data);

protected:
    explicit MsgManager(boost::shared_ptr<SSLHelper> sslHelper);

    // Sends a VyrRequest; the new mid, or 0 when nothing was queued. Requests
    // to "_internal" are recorded, so that their answers are recognised.
    UINT64 request(UINT64 moid, UINT64 conn, const cstring& toNamespace, const cstring& request,
                   boost::shared_ptr<BinXML> data);
    bool respondError(UINT64 conn, const cstring& fromNamespace, const cstring& request, UINT64 moid,
                      UINT64 mid, const cstring& error);
    bool authEnabled();
    // True on the thread that runs this manager's handlers.
    bool onHandlerThread();
    // Wakes callers waiting for the handshake of a connection.
    void handshakeProgressed();
    // Waits at most ms for handshakeProgressed (or a connection closing).
    void waitForHandshake(UINT32 ms);

private:
    friend class MsgObject;

    struct Registration {
        cstring ns;
        boost::weak_ptr<MsgObject> object;
    };
    struct PendingInternal {
        UINT64 conn;
        cstring request;
    };
    struct Envelope;

    bool cleanup();
    UINT64 _open(SOCKET s, const cstring& host, const cstring& port, bool ssl, unsigned short handshakeMs,
                 bool postOpened, bool trusted);
    bool _send(UINT64 conn, const boost::shared_ptr<BinXML>& envelope);
    bool _gatePasses(UINT64 conn);
    void _dispatch(UINT64 conn, const boost::shared_ptr<Mem>& body, boost::shared_ptr<MsgObject>& holder);
    void _dispatchRequest(UINT64 conn, const Envelope& e, boost::shared_ptr<MsgObject>& holder);
    void _dispatchResponse(UINT64 conn, const Envelope& e, boost::shared_ptr<MsgObject>& holder);
    void _dispatchError(UINT64 conn, const Envelope& e, boost::shared_ptr<MsgObject>& holder);
    bool _takePendingInternal(UINT64 conn, UINT64 mid, const cstring& request);
    void _prunePendingInternal();
    boost::shared_ptr<MsgObject> _objectByNamespace(const cstring& ns, bool& registered);
    boost::shared_ptr<MsgObject> _objectByMoid(UINT64 moid, bool& registered);

    CriticalSection m_lock;
    std::unordered_map<std::string, boost::weak_ptr<MsgObject>> m_namespaces;
    std::unordered_map<UINT64, Registration> m_moids;
    std::map<std::string, cstring> m_users;
    std::atomic<bool> m_authEnabled;
    boost::shared_ptr<SSLHelper> m_sslHelper;
    std::unordered_map<UINT64, PendingInternal> m_pendingInternal;  // by mid

    // Trusted local opens between adding the socket and marking it trusted.
    std::mutex m_trustLock;
    std::condition_variable m_trustDone;
    UINT32 m_trustInFlight;

    std::mutex m_handshakeLock;
    std::condition_variable m_handshakeChanged;
    UINT64 m_handshakeVersion;
};

// The manager with the connection handshake.
class VYR_API MsgManagerExt : public MsgManager {
public:
    ~MsgManagerExt() override;

    boost::shared_ptr<BinXML> processRequestInternal(UINT64 conn, const cstring& request,
                                                     boost::shared_ptr<BinXML> data) override;
    bool processResponseInternal(UINT64 conn, const cstring& request, boost::shared_ptr<BinXML> data) override;

    // Forgets what the connection's peer stored, with the connection.
    bool connectionCleanup(UINT64 conn) override;

    using MsgManager::connectionOpen;
    // Opens a connection and queues the handshake ("_SETGETOS",
    // "_SETGETTYPE", "_GETAUTH" and, with a user, "_GETAUTHVERIFY") without
    // waiting for its answers.
    virtual UINT64 connectionOpen(const cstring& host, const cstring& port, bool ssl, UINT16 timeoutMs,
                                  const cstring& user, const cstring& password);
    // Opens a connection and waits up to authWaitMs (0: 2000) for the
    // handshake to make it usable; 0 (the connection closed) otherwise.
    // Called on the handler thread, where the answers could never arrive,
    // it returns 0 at once without connecting.
    virtual UINT64 connectionOpenOnlySuccess(const cstring& host, const cstring& port, bool ssl,
                                             UINT16 timeoutMs, const cstring& user, const cstring& password,
                                             UINT16 authWaitMs);

    cstring componentType() const;

protected:
    MsgManagerExt(const cstring& componentType, boost::shared_ptr<SSLHelper> sslHelper);

private:
    boost::shared_ptr<BinXML> _answerAuthVerify(UINT64 conn, const boost::shared_ptr<BinXML>& data);
    boost::shared_ptr<BinXML> _answerSetNamespace(UINT64 conn, const boost::shared_ptr<BinXML>& data);
    // The accepting side's take of the peer's "os" or "componentType": false
    // when the request is refused.
    bool _takePeerValue(UINT64 conn, const boost::shared_ptr<BinXML>& data, const char* child,
                        const char* property);
    // What a connection's peer has stored there. Counts only: the
    // properties themselves live, and go, with the connection.
    struct PeerClaims {
        UINT32 namespaces = 0;
        UINT64 bytes = 0;
        bool refusalLogged = false;
    };
    // Stores a property the peer sent, announced to the host, when it
    // stays within the peer's bound; false when it does not (then nothing is
    // stored, and the first refusal on a connection is logged) or when the
    // connection is gone. peerName is the name as the peer sent it.
    bool _storePeerClaim(UINT64 conn, const cstring& property, const cstring& peerName, const cstring& value,
                         bool isNamespace);

    cstring m_componentType;
    // Taken around every change of a peer's stored properties and around the
    // connection's clean-up, so no count outlives its connection.
    std::mutex m_claimsLock;
    std::unordered_map<UINT64, PeerClaims> m_claims;
};

// MsgManagerExt for applications that hold their manager by shared pointer.
class VYR_API BasicMsgManager : public MsgManagerExt, public boost::enable_shared_from_this<BasicMsgManager> {
public:
    ~BasicMsgManager() override;

protected:
    BasicMsgManager(const cstring& componentType, boost::shared_ptr<SSLHelper> sslHelper);
};

// A task that carries the values of one message handler call for the
// application's own queue. The library neither makes nor runs one: a
// subclass gives the fields their meaning and provides isReady, run and
// getName.
class VYR_API MsgTask : public Task {
public:
    MsgTask();
    MsgTask(boost::shared_ptr<BinXML> data, UINT64 conn, const cstring& ns, const cstring& request, UINT64 moid,
            UINT64 mid);
    MsgTask(const MsgTask&) = default;
    MsgTask& operator=(const MsgTask&) = default;
    ~MsgTask() override;

protected:
    boost::shared_ptr<BinXML> data;
    UINT64 conn;
    cstring ns;
    cstring request;
    UINT64 moid;
    UINT64 mid;
};

}  // namespace VyrSystem

#endif
