// Shared pieces of the messaging tests and benchmark: a recording manager, an
// echo object, a listener that feeds a manager, and a raw peer that speaks
// frames and envelopes directly.
#ifndef VYRSYSTEM_TESTS_MSG_TEST_SUPPORT_H
#define VYRSYSTEM_TESTS_MSG_TEST_SUPPORT_H

#include "binxml.h"
#include "cpool.h"
#include "crc32.h"
#include "errdefs.h"
#include "lpool.h"
#include "memory.h"
#include "msg.h"
#include "socket.h"
#include "sslsocket.h"
#include "util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace msgtest {

using namespace VyrSystem;
// A null Tree means no tree: read returns one on timeout or a short frame, and text and id check
// for it.
typedef boost::shared_ptr<BinXML> Tree;

// Polls the condition about once a millisecond and returns true as soon as it holds, or false once
// ms have passed with it still false; the condition is checked again before each deadline check.
inline bool waitUntil(const std::function<bool()>& condition, int ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The TLS helper of the process, made once with its own certificate.
inline boost::shared_ptr<SSLHelper> tlsHelper()
{
    // The local static is set up only once, on the first call, so every manager and listener
    // shares one helper; if mkdtemp fails, the null helper is kept and returned on every later
    // call.
    static boost::shared_ptr<SSLHelper> made = [] {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char dir[] = "/tmp/vyr_msg_tls_XXXXXX";
        if (!::mkdtemp(dir))
            return boost::shared_ptr<SSLHelper>();
        // The data path must point at the new directory before the certificate and key are written
        // and before newSSLHelper loads them.
        CommonDataPathInit(dir);
        X509GenerateFiles(CommonX509PEMPath(), CommonPrivateKeyPEMPath());
        SSLLibInit();
        boost::shared_ptr<SSLHelper> helper = SSLHelper::newSSLHelper();
        // The contexts hold the certificate and key now: nothing is left
        // behind in /tmp.
        ::unlink(CommonX509PEMPath().c_str());
        ::unlink(CommonPrivateKeyPEMPath().c_str());
        ::rmdir(dir);
        return helper;
    }();
    return made;
}

// Called from the global test environment's SetUp before any test runs, so the certificate already
// exists when the first manager or listener asks for the helper.
inline void netInit()
{
    SocketLibInit();
    SignalLibInit();
    tlsHelper();
}

// A manager that records its connections and the handshake's property
// announcements.
class TestManager : public BasicMsgManager {
public:
    explicit TestManager(const char* type = "test-component") : BasicMsgManager(type, tlsHelper()) {}
    // Shuts the manager down on destruction, so one dropped without an explicit shutdown still
    // stops.
    ~TestManager() override { shutdown(); }

    // One close event, with the connection, byPeer and code exactly as onConnectionClosed received
    // them.
    struct Closed {
        UINT64 conn;
        bool byPeer;
        short code;
    };

    // Runs before the connection is added to opened and outside the lock, so a hook may call the
    // accessors below without deadlock, but it will not yet find its own connection in
    // openedConnections.
    std::function<void(UINT64)> openedHook;

    void onConnectionOpened(UINT64 conn) override
    {
        if (openedHook)
            openedHook(conn);
        // Each recording callback takes the lock because the accessors read the same containers
        // from the test's thread.
        std::lock_guard<std::mutex> guard(lock);
        opened.push_back(conn);
    }
    void onConnectionClosed(UINT64 conn, bool byPeer, short code) override
    {
        std::lock_guard<std::mutex> guard(lock);
        closed.push_back(Closed{conn, byPeer, code});
    }
    void onConnectionPropertyChanged(UINT64 conn, const cstring& name) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // Names are appended in arrival order, and repeats are kept, so a test can count how often
        // a property was announced.
        changes[conn].push_back(name.c_str());
    }

    std::string property(UINT64 conn, const char* name)
    {
        cstring value;
        return connectionGetProperty(conn, name, value) ? std::string(value.c_str()) : std::string("<none>");
    }
    std::vector<std::string> changesOf(UINT64 conn)
    {
        std::lock_guard<std::mutex> guard(lock);
        // operator[] inserts an empty list for a connection never seen, so this returns an empty
        // vector rather than failing.
        return changes[conn];
    }
    std::vector<UINT64> openedConnections()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy taken under the lock; connectRaw reads back() of it as the newest
        // connection.
        return opened;
    }
    std::vector<Closed> closedConnections()
    {
        std::lock_guard<std::mutex> guard(lock);
        return closed;
    }

    using MsgManager::request;

    std::mutex lock;
    std::vector<UINT64> opened;
    std::vector<Closed> closed;
    std::map<UINT64, std::vector<std::string>> changes;
};

// Hands every accepted socket to a manager, raising its opened event.
class ManagerListener : public ListenerPool {
public:
    ManagerListener(MsgManager& manager, bool tls) : ListenerPool(tlsHelper()), manager(manager)
    {
        setSSL(tls);
        id = createListener("127.0.0.1", "0");
    }
    ~ManagerListener() override { shutdown(); }
    std::string port() { return std::to_string(listenerPort(id)); }

protected:
    // Each accepted socket goes straight to the manager, which then raises onConnectionOpened; the
    // listener keeps no record of its own.
    void onConnectionAccepted(UINT64, SOCKET s, boost::shared_ptr<SSLHANDLE> ssl) override
    {
        manager.addSocket(s, "peer", "0", ssl, true);
    }
    // Failed accepts are dropped, so a test only notices them as a connection that never appears.
    void onConnectionAcceptFailed(UINT64, short) override {}

private:
    MsgManager& manager;
    UINT64 id;
};

// What reached an object's handlers.
struct Delivery {
    // data is null for errors, and error is empty except for errors.
    std::string kind;  // "request", "response", "error"
    UINT64 conn;
    std::string ns;
    std::string request;
    UINT64 moid;
    UINT64 mid;
    Tree data;
    std::string error;
};

// Answers by request name: "echo" returns the Data it got (or an empty
// Data), "throw" throws, "nothing" returns nothing, "error" returns its own
// VyrError, "other" returns a tree named neither Data nor VyrError.
class EchoObject : public MsgObject {
public:
    EchoObject(boost::shared_ptr<MsgManager> manager, const char* ns) : MsgObject(manager, ns) {}

    // The delivery is recorded before any answer is chosen, so even a throwing request shows up; a
    // set requestHook replaces every built-in answer, and any name not matched below falls through
    // to the echo case.
    Tree processRequest(UINT64 conn, const cstring& ns, const cstring& request, UINT64 moid, UINT64 mid,
                        Tree data) override
    {
        record(Delivery{"request", conn, ns.c_str(), request.c_str(), moid, mid, data, ""});
        if (requestHook)
            return requestHook(conn, ns, request, moid, mid, data);
        if (request == "throw")
            throw Exception(-1);
        if (request == "nothing")
            return Tree();
        if (request == "error")
            return makeErrorResponse("handler says no", ns, request, moid, mid);
        if (request == "other")
            return BinXML::newBinXML("Other");
        // Returns a copy, so the reply does not share the tree kept in the recorded Delivery.
        if (data)
            return data->duplicate();
        // With no Data in the request, the answer is Data containing empty="yes".
        Tree empty = BinXML::newBinXML("Data");
        empty->appendChild("empty", cstring("yes"));
        return empty;
    }
    void processResponse(UINT64 conn, const cstring& ns, const cstring& request, UINT64 moid, UINT64 mid,
                         Tree data) override
    {
        record(Delivery{"response", conn, ns.c_str(), request.c_str(), moid, mid, data, ""});
        if (responseHook)
            responseHook(mid);
    }
    void processError(UINT64 conn, const cstring& ns, const cstring& request, UINT64 moid, UINT64 mid,
                      const cstring& error) override
    {
        record(Delivery{"error", conn, ns.c_str(), request.c_str(), moid, mid, Tree(), error.c_str()});
    }

    std::vector<Delivery> deliveries()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    // The predicate scans every recorded delivery, not just new ones, so it returns true at once
    // if a match is already stored and false only when ms pass without one; with keepDeliveries
    // false nothing is stored, so it can never match.
    bool waitFor(const std::function<bool(const Delivery&)>& match, int ms = 10000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            for (auto& d : seen)
                if (match(d))
                    return true;
            return false;
        });
    }

    // Drops what was recorded so far.
    void forget()
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.clear();
        // shrink_to_fit also releases the vector's memory, not just its elements.
        seen.shrink_to_fit();
    }

    std::function<Tree(UINT64, const cstring&, const cstring&, UINT64, UINT64, Tree)> requestHook;
    std::function<void(UINT64)> responseHook;  // on the handler thread
    // When false, record still notifies waiters but stores nothing, so deliveries() stays empty.
    bool keepDeliveries = true;

private:
    void record(const Delivery& d)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (keepDeliveries)
            seen.push_back(d);
        // Notifies while holding the lock after the push, so a waiter that wakes sees the new
        // delivery.
        changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> seen;
};

// Registers an object under ns and stores its MOID.
template <typename T>
boost::shared_ptr<T> registered(const boost::shared_ptr<MsgManager>& manager, const char* ns)
{
    boost::shared_ptr<T> object(new T(manager, ns));
    cstring name(ns);
    // The MOID exists only once add returns, so the object is built first and told its id
    // afterwards.
    object->setMOID(manager->add(object, name));
    return object;
}

// ---------------------------------------------------------------------------
// Envelopes built by hand
// ---------------------------------------------------------------------------

inline Tree envelope(const char* root, const char* nsName, const char* ns, const char* request, UINT64 moid,
                     UINT64 mid)
{
    // Children come in the order namespace, request, moid, mid; nsName picks the namespace child's
    // tag, such as "toNamespace" in framesBeforeProbe.
    Tree e = BinXML::newBinXML(root);
    e->appendChild(nsName, cstring(ns));
    e->appendChild("request", cstring(request));
    // The casts pick the unsigned long long overload, which matches the type id() reads back.
    e->appendChild("moid", static_cast<unsigned long long>(moid));
    e->appendChild("mid", static_cast<unsigned long long>(mid));
    return e;
}

inline Tree withData(Tree e, const std::map<std::string, std::string>& children)
{
    Tree data = e->appendChild("Data");
    // std::map iterates in key order, so {"b":..,"a":..} yields children a then b.
    for (auto& c : children)
        data->appendChild(c.first.c_str(), cstring(c.second.c_str()));
    return e;
}

inline std::string bytesOf(const boost::shared_ptr<Mem>& m)
{
    // Copies size() bytes, embedded zeros included, so the whole binary body reaches sendBody.
    return std::string(static_cast<const char*>(m->rawPtr()), m->size());
}

// A plain TCP peer that writes and reads frames itself.
class RawPeer {
public:
    explicit RawPeer(const std::string& port)
    {
        // If connect fails, fd is set to -1, and later send and read calls then fail instead of
        // using a bad descriptor; std::stoi throws on a non-numeric port.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // Adopts an already connected descriptor, which the destructor will close.
    explicit RawPeer(int connected) : fd(connected) {}
    ~RawPeer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Copying is deleted so two peers never close the same descriptor.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool sendBody(const std::string& body, UINT8 type = 1)
    {
        // FrameEncode wraps the body with the frame type, which defaults to 1.
        std::vector<BYTE> frame = FrameEncode(type, body.data(), static_cast<UINT32>(body.size()));
        return sendAll(frame.data(), frame.size());
    }
    bool send(const Tree& tree) { return sendBody(bytesOf(tree->toBinary())); }

    // The next frame's body parsed, or empty when none comes within ms.
    Tree read(int ms = 5000)
    {
        BYTE header[6];
        if (!readAll(header, 6, ms))
            return Tree();
        // The length is bytes 1 to 4 of the header, big-endian; header 01 00 00 01 00 .. gives
        // 256. Bytes 0 and 5 are not inspected.
        UINT32 length = (UINT32(header[1]) << 24) | (UINT32(header[2]) << 16) | (UINT32(header[3]) << 8) |
                        UINT32(header[4]);
        boost::shared_ptr<Mem> body = Mem::newMem(length);
        BYTE trailer[5];
        // The 5-byte trailer is read only to keep the stream aligned for the next frame and is not
        // checked.
        if (!readAll(static_cast<BYTE*>(body->rawPtr()), length, ms) || !readAll(trailer, 5, ms))
            return Tree();
        return BinXML::fromBinary(body);
    }

    // True when the manager closes the connection within ms.
    bool closedWithin(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error counts as not closed.
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char c;
        // MSG_PEEK leaves any pending data unread; recv returning 0 (end of stream) or an error
        // means closed, while waiting data returns false.
        return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
    }

    int fd;

private:
    bool sendAll(const BYTE* p, size_t n)
    {
        while (n > 0) {
            // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
            // SIGPIPE; the loop covers partial sends.
            ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            p += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }
    bool readAll(BYTE* p, size_t n, int ms)
    {
        // One deadline covers the whole read: with ms=5000, a first chunk that takes 2000 ms
        // leaves about 3000 ms for the rest.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (n > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd pf{fd, POLLIN, 0};
            // left is checked first because poll treats a negative timeout as wait forever.
            if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) <= 0)
                return false;
            ssize_t got = ::recv(fd, p, n, 0);
            // recv returns 0 when the peer has closed, which ends the read as a failure.
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
};

inline std::string text(const Tree& root, const char* child)
{
    // Two sentinels keep a missing tree apart from a missing child in assertion output.
    if (!root)
        return "<no tree>";
    Tree c = root->find(child);
    return c ? std::string(c->getValueString().c_str()) : std::string("<none>");
}

// Returns 0 for a null root or a missing child, so a real value of 0 cannot be told apart from
// absence.
inline UINT64 id(const Tree& root, const char* child)
{
    unsigned long long v = 0;
    Tree c = root ? root->find(child) : Tree();
    if (c)
        c->getValue(v);
    return v;
}

}  // namespace msgtest

#endif
