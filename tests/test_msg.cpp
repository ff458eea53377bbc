/*
 * Tests the message layer. It covers the envelopes that request, respond and respondMore put on
 * the wire, the cases where sending is refused, and how namespaces are registered. It also covers
 * what the dispatcher answers or drops for each kind of incoming frame, and how responses and
 * errors are routed to objects. Further tests cover answers deferred to a task queue, the lifetime
 * of managers and listener pools while callbacks run, concurrent and pipelined traffic over plain
 * and TLS connections, and a two-process run in which the test binary spawns itself as the server.
 * Most tests build a server manager with a listener and an echo object, then talk to it either
 * through a client manager or through a RawPeer that sends and reads raw frames.
 */
#include "msg_fixture.h"
#include "sanitized_build.h"

#include "errdefs.h"
#include "output_capture.h"
#include "verbose.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <sstream>

// The process environment, copied into the server child that ServerChild::start spawns.
extern char** environ;

using namespace msgtest;

// ===========================================================================
// Envelopes
// ===========================================================================

TEST_F(ServerFixture, EnvelopesCarryTheirChildrenInOrderWithTheirTypes)
{
    // The pair holds the raw peer socket and the server manager's connection id for it, which the
    // sends below address.
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;
    const UINT64 conn = raw.second;

    // A request from an object: header, then the payload named Data.
    Tree payload = BinXML::newBinXML("Data");
    payload->appendChild("x", cstring("1"));
    // A nonzero mid means the request was queued. The peer must then read an envelope carrying
    // that same mid.
    const UINT64 mid = echo->request(conn, "far", "ask", payload);
    ASSERT_NE(mid, 0u);
    Tree got = peer.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->name().c_str()), "VyrRequest");
    // Children are checked by name, type and value, in order. A tree child such as Data has type
    // BinXMLNone and no value.
    expectChildren(got, {{"toNamespace", BinXMLString, "far"},
                         {"request", BinXMLString, "ask"},
                         {"moid", BinXMLUInt64, std::to_string(echo->MOID())},
                         {"mid", BinXMLUInt64, std::to_string(mid)},
                         {"Data", BinXMLNone, ""}});

    struct Case {
        const char* what;
        std::function<bool()> send;
        const char* root;
        std::vector<ChildSpec> children;
    };
    // Only a root named Data is carried as the payload: any other root is left out. A VyrError
    // passed to respond goes out as built, so its own header (e, q, 3, 4) appears instead of the
    // call's ns, r, 7, 9.
    const Case cases[] = {
        {"respond with Data",
         [&] {
             Tree d = BinXML::newBinXML("Data");
             d->appendChild("y", cstring("2"));
             return manager->respond(conn, "ns", "r", 7, 9, d);
         },
         "VyrResponse",
         {{"fromNamespace", BinXMLString, "ns"},
          {"request", BinXMLString, "r"},
          {"moid", BinXMLUInt64, "7"},
          {"mid", BinXMLUInt64, "9"},
          {"Data", BinXMLNone, ""}}},
        {"respond with another root leaves the payload out",
         [&] { return manager->respond(conn, "ns", "r", 7, 9, BinXML::newBinXML("Other")); },
         "VyrResponse",
         {{"fromNamespace", BinXMLString, "ns"},
          {"request", BinXMLString, "r"},
          {"moid", BinXMLUInt64, "7"},
          {"mid", BinXMLUInt64, "9"}}},
        {"respond with a VyrError sends it unchanged",
         [&] { return manager->respond(conn, "ns", "r", 7, 9, MsgObject::makeErrorResponse("bad", "e", "q", 3, 4)); },
         "VyrError",
         {{"fromNamespace", BinXMLString, "e"},
          {"request", BinXMLString, "q"},
          {"moid", BinXMLUInt64, "3"},
          {"mid", BinXMLUInt64, "4"},
          {"error", BinXMLString, "bad"}}},
        {"respondMore",
         [&] {
             Tree d = BinXML::newBinXML("Data");
             return echo->respondMore(conn, "echo", "more", 5, 6, d);
         },
         "VyrResponse",
         {{"fromNamespace", BinXMLString, "echo"},
          {"request", BinXMLString, "more"},
          {"moid", BinXMLUInt64, "5"},
          {"mid", BinXMLUInt64, "6"},
          {"Data", BinXMLNone, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sends one frame and reads exactly one, so every frame is matched to its own
        // case.
        ASSERT_TRUE(c.send());
        Tree frame = peer.read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::string(frame->name().c_str()), c.root);
        expectChildren(frame, c.children);
    }
}

TEST_F(ServerFixture, SendingRefusesWhatCannotGoOut)
{
    // Built with the manager but never added, so its MOID stays 0. orphan has a MOID but no
    // manager.
    boost::shared_ptr<EchoObject> unregistered(new EchoObject(manager, "x"));  // MOID 0
    boost::shared_ptr<EchoObject> orphan(new EchoObject(boost::shared_ptr<MsgManager>(), "x"));
    orphan->setMOID(5);
    Tree d = BinXML::newBinXML("Data");
    auto raw = connectRaw();
    const UINT64 conn = raw.second;
    bool ok = true;

    // Each refused request returns mid 0 and each refused send returns false. ok starts true, so
    // finding it false afterwards shows connectionAuth cleared it.
    EXPECT_EQ(unregistered->request(conn, "echo", "r", d), 0u);
    EXPECT_EQ(orphan->request(conn, "echo", "r", d), 0u);
    EXPECT_EQ(echo->request(999999, "echo", "r", d), 0u);  // no such connection
    EXPECT_FALSE(manager->respond(999999, "echo", "r", 1, 2, d));
    EXPECT_FALSE(orphan->connectionClose(conn));
    EXPECT_FALSE(orphan->connectionAuth(conn, ok));
    EXPECT_FALSE(ok);
    // Refused inputs: null data, an empty namespace, and connection 0.
    EXPECT_FALSE(echo->respondMore(conn, "echo", "r", 1, 2, Tree()));
    EXPECT_FALSE(echo->respondMore(conn, "", "r", 1, 2, d));
    EXPECT_FALSE(echo->respondMore(0, "echo", "r", 1, 2, d));
    cstring empty;
    // Adding a null object returns MOID 0.
    EXPECT_EQ(manager->add(boost::shared_ptr<MsgObject>(), empty), 0u);
}

TEST_F(ServerFixture, AddNamesObjectsAndKeepsTheFirstOwnerOfANamespace)
{
    boost::shared_ptr<EchoObject> anonymous(new EchoObject(manager, ""));
    cstring ns;
    // An empty namespace is filled in with the new MOID in decimal, so MOID 17 gives "17".
    const UINT64 moid = manager->add(anonymous, ns);
    EXPECT_EQ(std::string(ns.c_str()), std::to_string(moid));

    // A second object under "echo": requests still reach the first, responses
    // by MOID reach the second.
    boost::shared_ptr<EchoObject> second = registered<EchoObject>(manager, "echo");
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;
    // The request names "echo" and must reach the first owner. The response carries second's MOID
    // and must reach second.
    ASSERT_TRUE(peer.send(envelope("VyrRequest", "toNamespace", "echo", "echo", 1, 1)));
    ASSERT_TRUE(peer.send(envelope("VyrResponse", "fromNamespace", "far", "r", second->MOID(), 2)));
    // The returned frames are ignored. The delivery counts below are read only after this call
    // returns.
    framesBeforeProbe(peer);
    EXPECT_EQ(second->deliveries().size(), 1u);
    EXPECT_EQ(second->deliveries().at(0).kind, "response");
    EXPECT_EQ(echo->deliveries().size(), 1u);
    EXPECT_EQ(echo->deliveries().at(0).kind, "request");
}

// ===========================================================================
// The dispatcher
// ===========================================================================

TEST_F(ServerFixture, DispatcherAnswersOrDropsEachKindOfRequest)
{
    // An object registered without a manager never erases its entry: after it
    // dies the namespace stays registered but expired.
    boost::shared_ptr<EchoObject> doomed(new EchoObject(boost::shared_ptr<MsgManager>(), "gone"));
    cstring goneNs("gone");
    // Registered without a manager, so the entry under "gone" is left behind after the object
    // dies.
    manager->add(doomed, goneNs);
    doomed.reset();

    Tree bigData = BinXML::newBinXML("Data");
    std::string blob(100, 'b');
    // A 100-byte binary child, later grafted into withBig so that the echo has content to return.
    bigData->appendChild("blob", blob.data(), static_cast<UINT32>(blob.size()));

    // noMid lacks its mid child, stringMoid carries its moid as a string, and signedMidFixed
    // carries its mid as a signed integer. The dispatcher must answer none of them.
    Tree noMid = BinXML::newBinXML("VyrRequest");
    noMid->appendChild("toNamespace", cstring("echo"));
    noMid->appendChild("request", cstring("echo"));
    noMid->appendChild("moid", static_cast<unsigned long long>(1));
    Tree stringMoid = BinXML::newBinXML("VyrRequest");
    stringMoid->appendChild("toNamespace", cstring("echo"));
    stringMoid->appendChild("request", cstring("echo"));
    stringMoid->appendChild("moid", cstring("1"));
    stringMoid->appendChild("mid", static_cast<unsigned long long>(1));
    Tree signedMid = envelope("VyrRequest", "toNamespace", "echo", "echo", 1, 1);
    Tree signedMidFixed = BinXML::newBinXML("VyrRequest");
    signedMidFixed->appendChild("toNamespace", cstring("echo"));
    signedMidFixed->appendChild("request", cstring("echo"));
    signedMidFixed->appendChild("moid", static_cast<unsigned long long>(1));
    signedMidFixed->appendChild("mid", static_cast<long long>(1));
    Tree withBig = envelope("VyrRequest", "toNamespace", "echo", "echo", 5, 1);
    Tree bigCopy = bigData->duplicate();
    withBig->graft(bigCopy);
    // Its payload is rooted at Payload, not Data. Its mid of 2 is how the closing check finds this
    // delivery.
    Tree notData = envelope("VyrRequest", "toNamespace", "echo", "echo", 5, 2);
    notData->appendChild("Payload")->appendChild("x", cstring("1"));

    struct Case {
        const char* what;
        std::string body;
        const char* answerRoot;  // nullptr: no answer at all
        std::string error;       // for VyrError answers
        const char* warning;     // expected on standard error, or nullptr
    };
    // The answer depends on where handling stops. A malformed frame, an unknown root or an expired
    // object gets no answer, and an unknown namespace gets a warning only. A handler that throws
    // or returns nothing gets a generic VyrError. A handler's own error keeps its text, and any
    // other returned root still goes out as a VyrResponse.
    const Case cases[] = {
        {"echo of the incoming Data", bytesOf(withBig->toBinary()), "VyrResponse", "", nullptr},
        {"a payload not named Data reaches the handler as none", bytesOf(notData->toBinary()), "VyrResponse", "",
         nullptr},
        {"missing mid", bytesOf(noMid->toBinary()), nullptr, "", nullptr},
        {"moid of the wrong type", bytesOf(stringMoid->toBinary()), nullptr, "", nullptr},
        {"mid of the wrong type", bytesOf(signedMidFixed->toBinary()), nullptr, "", nullptr},
        {"unknown namespace", bytesOf(envelope("VyrRequest", "toNamespace", "nobody", "r", 1, 1)->toBinary()),
         nullptr, "", "Warning not finding message namespace for vyrrequest"},
        {"expired object", bytesOf(envelope("VyrRequest", "toNamespace", "gone", "r", 1, 1)->toBinary()), nullptr,
         "", nullptr},
        {"handler throws", bytesOf(envelope("VyrRequest", "toNamespace", "echo", "throw", 1, 1)->toBinary()),
         "VyrError", "unable to respond", nullptr},
        {"handler returns nothing",
         bytesOf(envelope("VyrRequest", "toNamespace", "echo", "nothing", 1, 1)->toBinary()), "VyrError",
         "unable to respond", nullptr},
        {"handler returns its own error",
         bytesOf(envelope("VyrRequest", "toNamespace", "echo", "error", 1, 1)->toBinary()), "VyrError",
         "handler says no", nullptr},
        {"handler returns another root",
         bytesOf(envelope("VyrRequest", "toNamespace", "echo", "other", 1, 1)->toBinary()), "VyrResponse", "",
         nullptr},
        {"body that is not a tree", std::string("\x7C\x00\x01garbage", 10), nullptr, "", nullptr},
        {"unknown root", bytesOf(BinXML::newBinXML("Hello")->toBinary()), nullptr, "", nullptr},
        {"unknown internal request",
         bytesOf(envelope("VyrRequest", "toNamespace", "_internal", "_NOSUCH", 1, 1)->toBinary()), "VyrError",
         "unable to respond", nullptr},
        {"handshake request that needs Data",
         bytesOf(envelope("VyrRequest", "toNamespace", "_internal", "_SETGETOS", 1, 1)->toBinary()), "VyrError",
         "unable to respond", nullptr},
    };
    (void)signedMid;
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Capturing starts before the send, so any warning logged while the frame is handled lands
        // in the capture.
        OutputCapture errors(stderr);
        ASSERT_TRUE(peer.sendBody(c.body));
        std::vector<Tree> answers = framesBeforeProbe(peer);
        const std::string logged = errors.finish();
        // No answer root given means the peer must see no frame at all.
        if (c.answerRoot == nullptr) {
            EXPECT_TRUE(answers.empty());
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(std::string(answers[0]->name().c_str()), c.answerRoot);
            if (!c.error.empty()) {
                EXPECT_EQ(text(answers[0], "error"), c.error);
            }
        }
        // Where no warning is expected, any "Warning" on standard error fails the case, so silent
        // drops must be silent.
        if (c.warning)
            EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
        else
            EXPECT_EQ(logged.find("Warning"), std::string::npos) << logged;
    }

    // The echo came back whole, with the request's header echoed.
    ASSERT_TRUE(peer.send(withData(envelope("VyrRequest", "toNamespace", "echo", "echo", 41, 42), {{"k", "v"}})));
    Tree answer = peer.read();
    expectChildren(answer, {{"fromNamespace", BinXMLString, "echo"},
                            {"request", BinXMLString, "echo"},
                            {"moid", BinXMLUInt64, "41"},
                            {"mid", BinXMLUInt64, "42"},
                            {"Data", BinXMLNone, ""}});
    EXPECT_EQ(text(answer->find("Data"), "k"), "v");
    // The payload not named Data arrived as none.
    bool sawEmpty = false;
    for (auto& d : echo->deliveries())
        if (d.kind == "request" && d.mid == 2 && !d.data)
            sawEmpty = true;
    EXPECT_TRUE(sawEmpty);
}

TEST_F(ServerFixture, ResponsesRouteByMoidThenNamespaceAndErrorsByMoidOnly)
{
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;
    const UINT64 moid = echo->MOID();
    struct Case {
        const char* what;
        Tree envelope;
        const char* delivered;  // kind reaching the echo object, or nullptr
        const char* warning;
    };
    // Error frames need an error child. This one names "far" as its sender, which the final loop
    // checks.
    Tree error = envelope("VyrError", "fromNamespace", "far", "r", moid, 11);
    error->appendChild("error", cstring("oops"));
    // Moid 0 with namespace "echo", which does exist: errors must still not fall back to the
    // namespace.
    Tree errorNoMoid = envelope("VyrError", "fromNamespace", "echo", "r", 0, 12);
    errorNoMoid->appendChild("error", cstring("oops"));
    // This error has no error child at all.
    Tree errorWithoutText = envelope("VyrError", "fromNamespace", "far", "r", moid, 13);
    // Responses are routed by MOID, and moid 0 falls back to the namespace. Errors are routed by
    // MOID only. Each miss must log its warning and deliver nothing.
    const Case cases[] = {
        {"response by moid", withData(envelope("VyrResponse", "fromNamespace", "far", "r", moid, 1), {{"a", "b"}}),
         "response", nullptr},
        {"response with moid 0 by namespace", envelope("VyrResponse", "fromNamespace", "echo", "r", 0, 2),
         "response", nullptr},
        {"response for an unknown moid", envelope("VyrResponse", "fromNamespace", "far", "r", 987654321, 3),
         nullptr, "Warning not finding message id for vyrresponse"},
        {"response with moid 0 for an unknown namespace", envelope("VyrResponse", "fromNamespace", "far", "r", 0, 4),
         nullptr, "Warning not finding message namespace for vyrresponse"},
        {"error by moid", error, "error", nullptr},
        {"error with moid 0 has no namespace fallback", errorNoMoid, nullptr, "Warning not finding message id"},
        {"error without its text", errorWithoutText, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the deliveries added by this case are compared, sliced off from the count taken
        // before.
        const size_t before = echo->deliveries().size();
        OutputCapture errors(stderr);
        ASSERT_TRUE(peer.send(c.envelope));
        // Responses and errors are never answered, so the peer must receive nothing.
        EXPECT_TRUE(framesBeforeProbe(peer).empty());
        const std::string logged = errors.finish();
        std::vector<Delivery> seen = echo->deliveries();
        std::vector<Delivery> fresh(seen.begin() + before, seen.end());
        if (c.delivered) {
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(fresh[0].kind, c.delivered);
            // id reads a UInt64 child. The delivered mid must be the envelope's own.
            EXPECT_EQ(fresh[0].mid, id(c.envelope, "mid"));
        } else {
            EXPECT_TRUE(fresh.empty());
        }
        if (c.warning) {
            EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
        }
    }
    // Over everything delivered, the one error must carry its text "oops" and the sender's
    // namespace. The mid-1 response must carry its Data child a = b.
    std::vector<Delivery> seen = echo->deliveries();
    for (auto& d : seen) {
        if (d.kind == "error") {
            EXPECT_EQ(d.error, "oops");
            EXPECT_EQ(d.ns, "far");
        }
        if (d.kind == "response" && d.mid == 1) {
            EXPECT_EQ(text(d.data, "a"), "b");
        }
    }
}

// ===========================================================================
// Message tasks
// ===========================================================================

namespace {

// Answers a request later, from a task queue.
class DeferredAnswer : public MsgTask {
public:
    // The request's header and data are kept by the MsgTask base. run reads them back to answer
    // with the same connection, namespace, MOID and mid.
    DeferredAnswer(boost::shared_ptr<EchoObject> object, Tree data, UINT64 conn, const cstring& ns,
                   const cstring& request, UINT64 moid, UINT64 mid)
        : MsgTask(data, conn, ns, request, moid, mid), object(object)
    {
    }
    // Always ready, so the queue runs the task as soon as it takes it.
    bool isReady() override { return true; }
    bool run() override
    {
        Tree answer = BinXML::newBinXML("Data");
        // Answers with the request's word, or "none" if the request came without data.
        answer->appendChild("late", data ? data->getValueString("word") : cstring("none"));
        // A second VyrResponse with the request's mid, which follows the handler's immediate one.
        object->respondMore(conn, ns, request, moid, mid, answer);
        return true;
    }
    cstring getName() override { return "deferred"; }
    Tree payload() const { return data; }

private:
    boost::shared_ptr<EchoObject> object;
};

class TestQueue : public TaskQueue {
public:
    // Stops the queue's work while the derived object still exists, before the TaskQueue base is
    // destroyed.
    ~TestQueue() override { shutdown(); }
    cstring getName() override { return "msg-test-queue"; }
};

}  // namespace

TEST(MessageTasks, AHandlerHandsItsRequestToAQueueThatAnswersLater)
{
    boost::shared_ptr<TestManager> server(new TestManager("server-type"));
    ManagerListener listener(*server, false);
    boost::shared_ptr<EchoObject> serverEcho = registered<EchoObject>(server, "echo");
    TestQueue queue;
    ASSERT_TRUE(queue.start(0));
    // The hook captures only a weak pointer. Each task locks it, so the object stays alive while
    // its task is queued.
    boost::weak_ptr<EchoObject> weakEcho(serverEcho);
    serverEcho->requestHook = [&](UINT64 conn, const cstring& ns, const cstring& request, UINT64 moid, UINT64 mid,
                                  Tree data) -> Tree {
        boost::shared_ptr<DeferredAnswer> task(
            new DeferredAnswer(weakEcho.lock(), data, conn, ns, request, moid, mid));
        // A copy shares the payload.
        DeferredAnswer copy(*task);
        // Copying the task copies the pointer to the payload tree, not the tree itself.
        EXPECT_EQ(copy.payload().get(), task->payload().get());
        queue.add(task);
        Tree now = BinXML::newBinXML("Data");
        now->appendChild("late", cstring("not yet"));
        // The immediate answer says "not yet". The queued task later answers with the request's
        // word.
        return now;
    };

    boost::shared_ptr<TestManager> client(new TestManager());
    boost::shared_ptr<EchoObject> caller = registered<EchoObject>(client, "caller");
    const UINT64 conn = client->connectionOpen("127.0.0.1", listener.port().c_str(), false, 2000);
    Tree data = BinXML::newBinXML("Data");
    data->appendChild("word", cstring("hello"));
    const UINT64 mid = caller->request(conn, "echo", "ask", data);
    // Two responses with the request's mid; the queue may well be first.
    std::multiset<std::string> answers;
    // waitUntil polls the predicate. The set is rebuilt from scratch on every poll, so answers are
    // not counted twice.
    ASSERT_TRUE(waitUntil([&] {
        answers.clear();
        for (auto& d : caller->deliveries())
            if (d.mid == mid)
                answers.insert(text(d.data, "late"));
        return answers.size() >= 2;
    }));
    // A multiset, because both answers share a mid and may arrive in either order.
    EXPECT_EQ(answers, (std::multiset<std::string>{"not yet", "hello"}));

    // Order: first the queue stops, then the hook that adds to it is cleared, then both managers
    // shut down.
    queue.shutdown();
    serverEcho->requestHook = nullptr;
    client->shutdown();
    server->shutdown();
}

// ===========================================================================
// Lifetime
// ===========================================================================

namespace {

// Written by the manager's destructor on another thread and polled here, hence atomic.
std::atomic<bool> selfDestroyedManagerGone{false};

class SelfDestroyingManager : public TestManager {
public:
    ~SelfDestroyingManager() override
    {
        shutdown();
        selfDestroyedManagerGone = true;
    }
};

}  // namespace

TEST(Lifetime, ManagerReleasedOnItsOwnHandlerThread)
{
    boost::shared_ptr<TestManager> server(new TestManager("server-type"));
    ManagerListener listener(*server, false);
    boost::shared_ptr<EchoObject> serverEcho = registered<EchoObject>(server, "echo");

    boost::shared_ptr<MsgManager> client(new SelfDestroyingManager());
    UINT64 conn = client->connectionOpen("127.0.0.1", listener.port().c_str(), false, 2000);
    // Static so that the captureless hook can reach it. Once client is reset, this object is what
    // keeps the manager alive.
    static boost::shared_ptr<EchoObject> last;
    last = registered<EchoObject>(client, "caller");
    // The handler lets go of the object, the object of the last manager.
    last->responseHook = [](UINT64) { last.reset(); };
    ASSERT_NE(last->request(conn, "echo", "echo", Tree()), 0u);
    client.reset();
    // The flag is set only at the end of the destructor, after shutdown() ran inside it, on the
    // thread that delivered the response.
    EXPECT_TRUE(waitUntil([] { return selfDestroyedManagerGone.load(); }));
    server->shutdown();
}

TEST(Lifetime, DestroyingAManagerWithTrafficInFlight)
{
    boost::shared_ptr<TestManager> server(new TestManager("server-type"));
    ManagerListener listener(*server, false);
    boost::shared_ptr<EchoObject> serverEcho = registered<EchoObject>(server, "echo");
    // Each round queues 50 requests and then shuts the client down at once, while answers may
    // still be in flight.
    for (int round = 0; round < 5; ++round) {
        boost::shared_ptr<TestManager> client(new TestManager());
        boost::shared_ptr<EchoObject> caller = registered<EchoObject>(client, "caller");
        UINT64 conn = client->connectionOpen("127.0.0.1", listener.port().c_str(), false, 2000);
        for (int i = 0; i < 50; ++i)
            caller->request(conn, "echo", "echo", Tree());
        client->shutdown();
        // The object outlives its manager's threads and still may go.
        caller.reset();
        client.reset();
    }
    server->shutdown();
}

// ---------------------------------------------------------------------------
// Shutdown while a callback runs: whoever calls shutdown() on another thread,
// and whichever call came first, no callback outlives the call.
// ---------------------------------------------------------------------------

namespace {

// What the slow callback under test lets the test see. It outlives the pool.
struct CallbackProbe {
    bool callsShutdown = false;
    // entered is set only after the optional self-shutdown, so the test acts only once the
    // callback is past it. inside brackets the whole callback.
    std::atomic<bool> entered{false};
    std::atomic<bool> inside{false};
    // Set when the derived part of the pool went while the callback ran.
    std::atomic<bool> destroyedUnderCallback{false};
};

// The callback: optionally shuts its own pool down, then works on in the
// derived part of the pool, long enough for the test to act meanwhile.
void slowCallback(CallbackProbe& probe, const std::function<void()>& shutdown, std::vector<int>& ownState)
{
    // Order: mark inside, optionally shut the pool down from within, mark entered, wait 600 ms,
    // write ownState, clear inside.
    probe.inside = true;
    if (probe.callsShutdown)
        shutdown();
    probe.entered = true;
    // The window in which the test calls shutdown or release. The write after it touches ownState,
    // which belongs to the derived object.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ownState.assign(4096, 7);
    probe.inside = false;
}

// One kind of pool whose callback the test provokes, then shuts down or
// releases.
class ShutdownSubject {
public:
    virtual ~ShutdownSubject() = default;
    virtual void provokeCallback() = 0;
    virtual void shutdown() = 0;
    // The owner lets go of the pool: its destructors run on this thread.
    virtual void release() = 0;
};

class SlowClosingManager : public TestManager {
public:
    explicit SlowClosingManager(CallbackProbe& probe) : probe(probe) {}
    // Records whether the callback was still running when shutdown() returned here during
    // destruction.
    ~SlowClosingManager() override
    {
        shutdown();
        probe.destroyedUnderCallback = probe.inside.load();
    }
    void onConnectionClosed(UINT64, bool, short) override
    {
        // Runs on the client's own thread when a connection closes, and may shut that same manager
        // down.
        slowCallback(probe, [this] { shutdown(); }, ownState);
    }

private:
    CallbackProbe& probe;
    std::vector<int> ownState;
};

class ManagerSubject : public ShutdownSubject {
public:
    // Members are built in declaration order. server comes before listener, which is built from
    // *server.
    explicit ManagerSubject(CallbackProbe& probe)
        : server(new TestManager("server-type")), listener(*server, false), client(new SlowClosingManager(probe))
    {
    }
    // Only the server is shut down here. The client was already handed to release() by the test.
    ~ManagerSubject() override { server->shutdown(); }
    void provokeCallback() override
    {
        const UINT64 conn = client->connectionOpen("127.0.0.1", listener.port().c_str(), false, 2000);
        ASSERT_NE(0u, conn);
        // Closing the connection is what makes the client call onConnectionClosed.
        ASSERT_TRUE(client->connectionClose(conn));
    }
    void shutdown() override { client->shutdown(); }
    void release() override { client.reset(); }

private:
    boost::shared_ptr<TestManager> server;
    ManagerListener listener;
    boost::shared_ptr<SlowClosingManager> client;
};

class SlowAcceptingListeners : public ListenerPool {
public:
    explicit SlowAcceptingListeners(CallbackProbe& probe) : ListenerPool(tlsHelper()), probe(probe) {}
    ~SlowAcceptingListeners() override
    {
        shutdown();
        probe.destroyedUnderCallback = probe.inside.load();
    }

protected:
    void onConnectionAccepted(UINT64, SOCKET s, boost::shared_ptr<SSLHANDLE>) override
    {
        ::close(static_cast<int>(s));
        slowCallback(probe, [this] { shutdown(); }, ownState);
    }
    void onConnectionAcceptFailed(UINT64, short) override {}

private:
    CallbackProbe& probe;
    std::vector<int> ownState;
};

class ListenerSubject : public ShutdownSubject {
public:
    explicit ListenerSubject(CallbackProbe& probe) : pool(new SlowAcceptingListeners(probe)) {}
    ~ListenerSubject() override
    {
        if (client >= 0)
            ::close(client);
    }
    void provokeCallback() override
    {
        // Port "0" lets the system choose a port, which listenerPort then reports.
        const UINT64 id = pool->createListener("127.0.0.1", "0");
        ASSERT_NE(0u, id);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(pool->listenerPort(id));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The connect makes the pool accept the connection and call onConnectionAccepted.
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    }
    void shutdown() override { pool->shutdown(); }
    void release() override { pool.reset(); }

private:
    std::unique_ptr<SlowAcceptingListeners> pool;
    int client = -1;
};

enum class PoolKind { Manager, Listeners };
enum class Teardown { SecondCallFromAnotherThread, ReleaseWhileTheCallbackShutsDown };

struct ShutdownCase {
    PoolKind kind;
    Teardown teardown;
    const char* name;
};

std::unique_ptr<ShutdownSubject> makeSubject(PoolKind kind, CallbackProbe& probe)
{
    if (kind == PoolKind::Manager)
        return std::unique_ptr<ShutdownSubject>(new ManagerSubject(probe));
    return std::unique_ptr<ShutdownSubject>(new ListenerSubject(probe));
}

}  // namespace

TEST(Lifetime, NoShutdownOrReleaseReturnsWhileACallbackStillRuns)
{
    const ShutdownCase cases[] = {
        {PoolKind::Manager, Teardown::SecondCallFromAnotherThread, "manager, two shutdown calls"},
        {PoolKind::Manager, Teardown::ReleaseWhileTheCallbackShutsDown, "manager released"},
        {PoolKind::Listeners, Teardown::SecondCallFromAnotherThread, "listeners, two shutdown calls"},
        {PoolKind::Listeners, Teardown::ReleaseWhileTheCallbackShutsDown, "listeners released"},
    };
    for (const ShutdownCase& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackProbe probe;
        // The callback calls shutdown itself only in the release variant.
        probe.callsShutdown = c.teardown == Teardown::ReleaseWhileTheCallbackShutsDown;
        std::unique_ptr<ShutdownSubject> subject = makeSubject(c.kind, probe);
        subject->provokeCallback();
        // The test waits until the callback is past its optional self-shutdown and inside its 600
        // ms window.
        ASSERT_TRUE(waitUntil([&] { return probe.entered.load(); }));
        if (c.teardown == Teardown::SecondCallFromAnotherThread) {
            // Both calls are made while the callback runs; whichever comes
            // second must wait as long as the first.
            std::atomic<bool> otherReturnedEarly{false};
            // Two shutdown calls overlap the callback, one here and one on the main thread. Each
            // samples inside right after it returns, so whichever returns first is still caught.
            std::thread other([&] {
                subject->shutdown();
                otherReturnedEarly = probe.inside.load();
            });
            subject->shutdown();
            const bool returnedEarly = probe.inside.load();
            other.join();
            EXPECT_FALSE(returnedEarly) << "shutdown() returned while the callback ran";
            EXPECT_FALSE(otherReturnedEarly.load()) << "shutdown() returned while the callback ran";
        }
        // Destructors run on this thread. In the release variant the callback's own shutdown has
        // already begun, so the release must still wait for the callback to finish.
        subject->release();
        EXPECT_FALSE(probe.destroyedUnderCallback.load()) << "the pool was released under a running callback";
        EXPECT_FALSE(probe.inside.load()) << "the pool was released under a running callback";
        subject.reset();
    }
}

// ===========================================================================
// Concurrency
// ===========================================================================

TEST(Concurrency, EightThreadsOfAThousandRequestsAreEachAnsweredOnce)
{
    boost::shared_ptr<TestManager> server(new TestManager("server-type"));
    ManagerListener listener(*server, false);
    boost::shared_ptr<EchoObject> serverEcho = registered<EchoObject>(server, "echo");
    // Deliveries are not stored. Answers are counted through the hooks below instead.
    serverEcho->keepDeliveries = false;
    boost::shared_ptr<TestManager> client(new TestManager());
    const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", listener.port().c_str(), false, 2000, "",
                                                          "", 3000);
    ASSERT_NE(conn, 0u);

    const int threads = 8;
    const int perThread = 1000;
    std::mutex lock;
    std::map<UINT64, int> answered;  // mid -> times
    std::vector<std::vector<UINT64>> sent(threads);
    std::vector<boost::shared_ptr<EchoObject>> objects;
    for (int t = 0; t < threads; ++t) {
        objects.push_back(registered<EchoObject>(client, ("worker" + std::to_string(t)).c_str()));
        objects.back()->keepDeliveries = false;
        // Counts answers per mid under the lock, so a mid answered twice shows a count of 2.
        objects.back()->responseHook = [&](UINT64 mid) {
            std::lock_guard<std::mutex> guard(lock);
            ++answered[mid];
        };
    }
    std::atomic<bool> churn{true};
    // Registers and drops objects on both managers while the traffic runs. The requests it sends
    // come from an object without a hook, so they never touch answered.
    std::thread churner([&] {
        // Objects come and go on both sides while the traffic runs.
        while (churn) {
            boost::shared_ptr<EchoObject> a = registered<EchoObject>(client, "");
            boost::shared_ptr<EchoObject> b = registered<EchoObject>(server, "echo-shadow");
            a->request(conn, "echo", "echo", Tree());
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                Tree data = BinXML::newBinXML("Data");
                data->appendChild("i", static_cast<int>(i));
                UINT64 mid = objects[t]->request(conn, "echo", "echo", data);
                // Mid 0 means the request was refused. Only accepted mids are kept, and the checks
                // below require all 1000 per thread.
                if (mid != 0)
                    sent[t].push_back(mid);
            }
        });
    }
    for (auto& s : senders)
        s.join();
    // Bounded at 60000 ms. Churn is stopped only after this wait, so it overlaps the whole run.
    const bool all = waitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return answered.size() >= size_t(threads * perThread);
        },
        60000);
    churn = false;
    churner.join();
    ASSERT_TRUE(all);
    std::lock_guard<std::mutex> guard(lock);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(sent[t].size(), size_t(perThread));
        for (UINT64 mid : sent[t])
            EXPECT_EQ(answered[mid], 1) << mid;
    }
    // 8 × 1000 = 8000 distinct mids, each answered exactly once.
    EXPECT_EQ(answered.size(), size_t(threads * perThread));
    for (auto& o : objects)
        o->responseHook = nullptr;
    client->shutdown();
    server->shutdown();
}

// Requests queued without waiting, in the volumes and shapes an application
// sends at the pool's default settings: large and small, one way and both
// ways at once, from one thread or many, over one connection or several.
// Each side's output then runs far ahead of what the other has read, and
// every request must still be answered, plain and TLS.
struct FlowCase {
    const char* name;
    int threads;      // sending threads on each sending side
    int perThread;    // requests each queues at once
    UINT32 payload;   // bytes of each request's Data
    int connections;  // the client's connections; thread t uses t % connections
    bool bothWays;    // the server sends the same load to the client
};

// The parameter selects TLS (true) or plain connections.
class Flow : public ::testing::TestWithParam<bool> {};


TEST_P(Flow, PipelinedRequestsAreAllAnsweredAtTheDefaultBounds)
{
    const bool tls = GetParam();
    // Sanitizers run the small-message cases at a quarter of the count: the
    // volume that matters there is the count, and it stays far above what a
    // peer could hold in its socket buffers.
    const int smallScale = underSanitizer() ? 4 : 1;
    // With 16 threads over 4 connections, thread t uses connection t % 4, so each connection
    // carries four sending threads.
    const std::vector<FlowCase> cases = {
        {"16 requests of 1 MiB", 1, 16, 1u << 20, 1, false},
        {"64 requests of 256 KiB each way", 1, 64, 256u << 10, 1, true},
        {"8192 requests of 1 KiB each way", 1, 8192 / smallScale, 1024, 1, true},
        {"one request of 8 MiB each way", 1, 1, 8u << 20, 1, true},
        {"16 threads of 100 requests of 40000 bytes over 4 connections", 16, 100, 40000, 4, false},
        {"16 threads of 20000 small requests over one connection", 16, 20000 / smallScale, 16, 1, false},
        {"800 requests of 40000 bytes from one thread", 1, 800, 40000, 1, false},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<TestManager> server(new TestManager("server-type"));
        ManagerListener listener(*server, tls);
        boost::shared_ptr<TestManager> client(new TestManager());
        std::vector<UINT64> clientConns;
        for (int i = 0; i < c.connections; ++i) {
            clientConns.push_back(client->connectionOpenOnlySuccess("127.0.0.1", listener.port().c_str(), tls, 2000,
                                                                    "", "", 5000));
            ASSERT_NE(clientConns.back(), 0u);
        }
        // Waits until the server has opened all the connections, so serverConns can be listed for
        // server-side senders.
        ASSERT_TRUE(waitUntil([&] { return server->openedConnections().size() == size_t(c.connections); }));
        const std::vector<UINT64> serverConns = server->openedConnections();

        std::atomic<long> answered{0};
        std::vector<boost::shared_ptr<EchoObject>> keep;
        // Each side gets an "echo" object that answers the other side's requests.
        for (const boost::shared_ptr<TestManager>& manager : {client, server}) {
            keep.push_back(registered<EchoObject>(manager, "echo"));
            keep.back()->keepDeliveries = false;
        }
        // Registers one sender per thread on the given manager. Each sender's hook counts answers,
        // and keep holds the senders until their hooks are cleared.
        auto side = [&](const boost::shared_ptr<TestManager>& manager, const char* prefix) {
            std::vector<boost::shared_ptr<EchoObject>> senders;
            for (int t = 0; t < c.threads; ++t) {
                senders.push_back(registered<EchoObject>(manager, (prefix + std::to_string(t)).c_str()));
                senders.back()->keepDeliveries = false;
                senders.back()->responseHook = [&](UINT64) { ++answered; };
                keep.push_back(senders.back());
            }
            return senders;
        };
        std::vector<boost::shared_ptr<EchoObject>> clientSenders = side(client, "client-sender");
        std::vector<boost::shared_ptr<EchoObject>> serverSenders;
        if (c.bothWays)
            serverSenders = side(server, "server-sender");

        // Every request carries the same c.payload bytes.
        const std::vector<BYTE> bytes(c.payload, 0x5C);
        std::atomic<long> queued{0};
        auto send = [&](const boost::shared_ptr<EchoObject>& sender, UINT64 conn) {
            for (int i = 0; i < c.perThread; ++i) {
                Tree data = BinXML::newBinXML("Data");
                data->appendChild("payload", bytes.data(), c.payload);
                if (sender->request(conn, "echo", "echo", data) != 0)
                    ++queued;
            }
        };
        {
            std::vector<std::thread> threads;
            for (int t = 0; t < c.threads; ++t) {
                // Client thread t sends on clientConns[t % connections]. When bothWays is set, a
                // matching server thread sends on the same index of serverConns.
                threads.emplace_back(send, clientSenders[size_t(t)], clientConns[size_t(t % c.connections)]);
                if (c.bothWays)
                    threads.emplace_back(send, serverSenders[size_t(t)], serverConns[size_t(t % c.connections)]);
            }
            for (auto& t : threads)
                t.join();
        }
        // Examples: 64 requests each way gives 1 × 64 × 2 = 128, and 16 threads of 100 gives 1600.
        const long expected = long(c.threads) * c.perThread * (c.bothWays ? 2 : 1);
        EXPECT_EQ(queued.load(), expected);
        EXPECT_TRUE(waitUntil([&] { return answered.load() >= expected; }, 120000))
            << answered.load() << " of " << expected << " answered";
        // The backlog must not have closed any connection on either side.
        EXPECT_TRUE(client->closedConnections().empty());
        EXPECT_TRUE(server->closedConnections().empty());
        for (auto& o : keep)
            o->responseHook = nullptr;
        client->shutdown();
        server->shutdown();
    }
}

// Names the two instances Plain and Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Flow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// ===========================================================================
// Two processes
// ===========================================================================

namespace {

// The server side of the two-process test: authentication on, one user, an
// echo object that also reports the connection's properties ("props") and the
// connections closed so far ("closes").
class ServerProcess {
public:
    // Runs only in the spawned child. It prints the ports line that the parent parses, then serves
    // until its standard input ends.
    void run()
    {
        manager.reset(new TestManager("e2e-server"));
        // Authentication is on with a single user, so connections without that user are refused
        // service.
        manager->authEnable(true);
        manager->authUserAdd("tester", "pw");
        echo = registered<EchoObject>(manager, "echo");
        echo->keepDeliveries = false;
        echo->requestHook = [this](UINT64 conn, const cstring&, const cstring& request, UINT64, UINT64,
                                   Tree data) -> Tree {
            Tree answer = BinXML::newBinXML("Data");
            // "props" returns the server's properties for this connection plus its own id for it.
            // "closes" lists every connection closed so far with byPeer and code. Any other
            // request with data gets a duplicate of that data back.
            if (request == "props") {
                Tree copy = manager->connectionGetProperties(conn)->duplicate();
                answer->graft(copy);
                answer->appendChild("conn", static_cast<unsigned long long>(conn));
            } else if (request == "closes") {
                for (auto& c : manager->closedConnections()) {
                    Tree entry = answer->appendChild("closed");
                    entry->appendChild("conn", static_cast<unsigned long long>(c.conn));
                    entry->appendChild("byPeer", cstring(c.byPeer ? "true" : "false"));
                    entry->appendChild("code", static_cast<int>(c.code));
                }
            } else if (data) {
                return data->duplicate();
            }
            return answer;
        };
        plain.reset(new ManagerListener(*manager, false));
        tls.reset(new ManagerListener(*manager, true));
        // Flushed at once because standard output is the parent's pipe, not a terminal.
        std::printf("PORTS %s %s\n", plain->port().c_str(), tls->port().c_str());
        std::fflush(stdout);
        // Serves until the parent closes our standard input (or kills us).
        char c;
        // read returns 0 when the parent closes the pipe and -1 on error; either ends the loop.
        while (::read(0, &c, 1) > 0) {
        }
        // The listeners are released before the manager shuts down.
        plain.reset();
        tls.reset();
        manager->shutdown();
    }

private:
    boost::shared_ptr<TestManager> manager;
    boost::shared_ptr<EchoObject> echo;
    std::unique_ptr<ManagerListener> plain;
    std::unique_ptr<ManagerListener> tls;
};

class ServerChild {
public:
    bool start()
    {
        int toChild[2], fromChild[2];
        // O_CLOEXEC keeps the original pipe ends out of the child. The dup2 copies on descriptors
        // 0 and 1 do not keep that flag, so they survive the exec.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        // The binary re-runs itself filtered to ServerSide. The added variable is what stops that
        // test from skipping.
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=TwoProcesses.ServerSide";
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
            envText.push_back(*e);
        envText.push_back("VYR_MSG_TEST_SERVER=1");
        std::vector<char*> env;
        for (auto& e : envText)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // Stored before the spawn result is checked, so the destructor closes them even on
        // failure.
        input = toChild[1];
        output = fromChild[0];
        if (rc != 0)
            return false;
        // Wait (bounded) for the line with the ports.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto complete = [&] {
            const size_t at = line.find("PORTS ");
            return at != std::string::npos && line.find('\n', at) != std::string::npos;
        };
        // The loop waits at most 30 s, polling 1 s at a time. The line counts as complete only at
        // its newline, so both ports are present.
        while (!complete() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            char buffer[256];
            ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            line.append(buffer, static_cast<size_t>(n));
        }
        const size_t at = line.find("PORTS ");
        if (at == std::string::npos)
            return false;
        // Skips the 6 characters of "PORTS ".
        std::istringstream in(line.substr(at + 6));
        in >> plainPort >> tlsPort;
        return !plainPort.empty() && !tlsPort.empty();
    }
    void killHard()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // Reset so that later calls do nothing.
            pid = -1;
        }
    }
    ~ServerChild()
    {
        // Closing the child's input ends its read loop.
        if (input >= 0)
            ::close(input);  // asks the server to end
        if (pid > 0) {
            int status = 0;
            // Polls every 50 ms for up to 100 × 50 = 5000 ms before falling back to killHard.
            for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            killHard();
        }
        if (output >= 0)
            ::close(output);
    }

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string plainPort;
    std::string tlsPort;
};

}  // namespace

TEST(TwoProcesses, ServerSide)
{
    // Skipped in a normal run. Only the child spawned with the variable serves.
    if (std::getenv("VYR_MSG_TEST_SERVER") == nullptr)
        GTEST_SKIP() << "the server half of TwoProcesses.EndToEnd";
    ServerProcess().run();
}

TEST(TwoProcesses, EndToEnd)
{
    ServerChild child;
    ASSERT_TRUE(child.start());
    boost::shared_ptr<TestManager> client(new TestManager("e2e-client"));
    boost::shared_ptr<EchoObject> caller = registered<EchoObject>(client, "caller");
    // Sends the request and waits for a delivery with its mid. Returns the last such delivery, or
    // an empty one if none arrived.
    auto ask = [&](UINT64 conn, const char* request, Tree data) -> Delivery {
        const UINT64 mid = caller->request(conn, "echo", request, data);
        EXPECT_NE(mid, 0u);
        Delivery found{};
        caller->waitFor([&](const Delivery& d) { return d.mid == mid; });
        for (auto& d : caller->deliveries())
            if (d.mid == mid)
                found = d;
        return found;
    };

    // The authenticated control connection stays open across both rounds, so the server can be
    // asked about closes.
    const UINT64 control = client->connectionOpenOnlySuccess("127.0.0.1", child.plainPort.c_str(), false, 2000,
                                                             "tester", "pw", 5000);
    ASSERT_NE(control, 0u);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const std::string port = tls ? child.tlsPort : child.plainPort;
        const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", port.c_str(), tls, 2000, "tester", "pw",
                                                              5000);
        ASSERT_NE(conn, 0u);
        EXPECT_EQ(client->connectionIsSSL(conn), tls);
        EXPECT_EQ(client->property(conn, "auth"), "true");
        EXPECT_EQ(client->property(conn, "authVerify"), "true");

        Delivery props = ask(conn, "props", Tree());
        ASSERT_EQ(props.kind, "response");
        // The server's view of this connection carries what the client announced: OS and
        // componentType e2e-client. client->property gives the server's values.
        Tree far = props.data->find("Properties");
        EXPECT_EQ(text(far, "OS"), "linux");
        EXPECT_EQ(text(far, "componentType"), "e2e-client");
        EXPECT_EQ(text(far, "authVerify"), "true");
        EXPECT_EQ(client->property(conn, "OS"), "linux");
        EXPECT_EQ(client->property(conn, "componentType"), "e2e-server");
        // The server's id for this connection, matched later against the closed entries.
        const UINT64 farConn = id(props.data, "conn");

        // A tree of 100,000 bytes travels there and back intact.
        Tree big = BinXML::newBinXML("Data");
        std::string blob(100000, '\0');
        // i × 7 + 3 wraps modulo 256 (i = 0 gives 3, i = 1 gives 10). Because 7 and 256 share no
        // factor, each run of 256 bytes holds every byte value, zero included.
        for (size_t i = 0; i < blob.size(); ++i)
            blob[i] = static_cast<char>(i * 7 + 3);
        big->appendChild("blob", blob.data(), static_cast<UINT32>(blob.size()));
        big->appendChild("tail", cstring("end"));
        Delivery echoed = ask(conn, "echo", big);
        ASSERT_EQ(echoed.kind, "response");
        UINT32 length = 0;
        const void* bytes = echoed.data->getValueBinary("blob", length);
        ASSERT_EQ(length, blob.size());
        EXPECT_EQ(std::memcmp(bytes, blob.data(), length), 0);
        EXPECT_EQ(text(echoed.data, "tail"), "end");

        // Without a user nothing gets through.
        const UINT64 anonymous = client->connectionOpen("127.0.0.1", port.c_str(), tls, 2000, "", "");
        Delivery refused = ask(anonymous, "echo", Tree());
        EXPECT_EQ(refused.kind, "error");
        EXPECT_EQ(refused.error, "Authentication required");

        // An orderly close, as the server saw it (asked over the control
        // connection).
        ASSERT_TRUE(client->connectionClose(conn));
        bool seen = false;
        // Up to 200 tries, since the server may record the close only after connectionClose
        // returns here.
        for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
            Delivery closes = ask(control, "closes", Tree());
            ASSERT_EQ(closes.kind, "response");
            // Each child of the closes Data is one closed entry.
            for (Tree c = closes.data ? closes.data->firstChild() : Tree(); c; c = c->nextSibling())
                if (id(c, "conn") == farConn) {
                    EXPECT_EQ(text(c, "byPeer"), "true");
                    EXPECT_EQ(text(c, "code"), "0");
                    seen = true;
                }
        }
        EXPECT_TRUE(seen);
    }

    // The forged answers of a peer without a password change nothing.
    {
        // An unauthenticated raw peer sends forged internal auth responses under
        // MSG_INTERNAL_MOID. Its next request must still be refused.
        RawPeer forger(child.plainPort);
        ASSERT_TRUE(forger.send(withData(envelope("VyrResponse", "fromNamespace", "_internal", "_GETAUTH",
                                                  MSG_INTERNAL_MOID, 1),
                                         {{"auth", "false"}})));
        ASSERT_TRUE(forger.send(withData(envelope("VyrResponse", "fromNamespace", "_internal", "_GETAUTHVERIFY",
                                                  MSG_INTERNAL_MOID, 2),
                                         {{"authVerify", "true"}})));
        ASSERT_TRUE(forger.send(envelope("VyrRequest", "toNamespace", "echo", "echo", 5, 3)));
        Tree answer = forger.read();
        EXPECT_EQ(text(answer, "error"), "Authentication required");
    }

    // The server dies: the client hears of it within a second.
    const size_t closedBefore = client->closedConnections().size();
    const auto killedAt = std::chrono::steady_clock::now();
    child.killHard();
    ASSERT_TRUE(waitUntil([&] { return client->closedConnections().size() > closedBefore; }, 5000));
    // The close must be noticed within one second of the SIGKILL.
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(1));
    caller.reset();
    client->shutdown();
}
