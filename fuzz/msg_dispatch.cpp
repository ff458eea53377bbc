// Feeds arbitrary frame bodies to the message dispatcher: envelopes of any
// shape, wrong types, missing children, and bytes that are no tree at all.
//
// The first byte chooses the circumstances, the rest is the body:
//   bit 0     authentication on
//   bits 1-2  the connection it arrives on: 0 and 3 one that exists and is
//             verified, 1 one that exists and is not, 2 one the pool lacks
//   bit 3     an answer from "_internal" answers a request this side really
//             sent: the harness sends one named as the answer says and puts
//             its mid into the body, so the answer can match
//   bit 4     the body arrives twice (an answer is taken only once)
// Each input gets connections of its own (socket pairs whose far ends nobody
// reads), so what one input sets on a connection does not carry over.
#include "binxml.h"
#include "errdefs.h"
#include "memory.h"
#include "msg.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace VyrSystem;

namespace {

class FuzzManager : public BasicMsgManager {
public:
    FuzzManager() : BasicMsgManager("fuzz", boost::shared_ptr<SSLHelper>()) {}
    ~FuzzManager() override { shutdown(); }
    void onConnectionClosed(UINT64, bool, short) override {}
    void onConnectionPropertyChanged(UINT64, const cstring&) override {}

    // One of this side's "_internal" requests, as the handshake sends them.
    UINT64 sendInternal(UINT64 conn, const cstring& name)
    {
        return request(MSG_INTERNAL_MOID, conn, "_internal", name, boost::shared_ptr<BinXML>());
    }
};

// Answers with the request's data, with nothing ("unable to respond"), with
// an error tree, or by throwing, as the request's name asks.
class Echo : public MsgObject {
public:
    explicit Echo(boost::shared_ptr<MsgManager> manager, const cstring& ns) : MsgObject(manager, ns) {}
    boost::shared_ptr<BinXML> processRequest(UINT64, const cstring& ns, const cstring& request, UINT64 moid,
                                             UINT64 mid, boost::shared_ptr<BinXML> data) override
    {
        if (request == "none")
            return boost::shared_ptr<BinXML>();
        if (request == "error")
            return makeErrorResponse("refused", ns, request, moid, mid);
        if (request == "throw")
            throw Exception(-1);
        return data;
    }
    void processResponse(UINT64, const cstring&, const cstring&, UINT64, UINT64, boost::shared_ptr<BinXML>) override {}
    void processError(UINT64, const cstring&, const cstring&, UINT64, UINT64, const cstring&) override {}
};

struct Peer {
    int far = -1;
    UINT64 conn = 0;
};

struct Fixture {
    Fixture() : manager(new FuzzManager())
    {
        SocketLibInit();
        SignalLibInit();
        manager->authUserAdd("user", "secret");
        register_(echo, "echo");
        // A namespace whose object is gone: registered, but nobody holds it.
        boost::shared_ptr<Echo> gone;
        register_(gone, "gone");
    }

    void register_(boost::shared_ptr<Echo>& object, const char* name)
    {
        object.reset(new Echo(manager, name));
        cstring ns(name);
        object->setMOID(manager->add(object, ns));
    }

    Peer connect(bool verified)
    {
        Peer peer;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return peer;
        peer.far = ends[1];
        peer.conn = manager->addSocket(ends[0], "127.0.0.1", "1", boost::shared_ptr<SSLHANDLE>());
        if (verified)
            manager->connectionSetProperty(peer.conn, "authVerify", "true");
        return peer;
    }

    void disconnect(Peer& peer)
    {
        if (peer.conn)
            manager->connectionClose(peer.conn);
        if (peer.far >= 0)
            ::close(peer.far);
    }

    boost::shared_ptr<FuzzManager> manager;
    boost::shared_ptr<Echo> echo;
};

// The body with its mid replaced by that of a request this side sent, named
// as the answer names it; the body as it is when it is no answer from
// "_internal".
boost::shared_ptr<Mem> answerToOwnRequest(FuzzManager& manager, UINT64 conn, const boost::shared_ptr<Mem>& body)
{
    BinXML::Ptr root;
    try {
        root = BinXML::fromBinary(body);
    } catch (const Exception&) {
        return body;
    }
    if (!root || (root->name() != "VyrResponse" && root->name() != "VyrError"))
        return body;
    cstring ns, request;
    BinXML::Ptr mid = root->find("mid");
    if (!root->getValueString("fromNamespace", ns) || ns != "_internal" || !mid ||
        !root->getValueString("request", request))
        return body;
    const UINT64 sent = manager.sendInternal(conn, request);
    if (sent == 0 || !mid->setValue(static_cast<unsigned long long>(sent)))
        return body;
    return root->toBinary();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* fixture = new Fixture();  // lives for the whole run
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    FuzzManager& manager = *fixture->manager;
    manager.authEnable(flags & 1);

    Peer verified = fixture->connect(true);
    Peer unverified = fixture->connect(false);
    UINT64 conn = verified.conn;
    switch ((flags >> 1) & 3) {
    case 1: conn = unverified.conn; break;
    case 2: conn = 0xFFFFFFF0; break;
    default: break;
    }

    boost::shared_ptr<Mem> body = Mem::newMem(size - 1);
    std::memcpy(body->rawPtr(), data + 1, size - 1);
    if (flags & 8)
        body = answerToOwnRequest(manager, conn, body);
    manager.onMessageReceived(conn, 1, 1, body);
    if (flags & 16)
        manager.onMessageReceived(conn, 2, 1, body);

    fixture->disconnect(verified);
    fixture->disconnect(unverified);
    return 0;
}
