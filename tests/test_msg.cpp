#include "msg_test_support.h"
#include "sanitized_build.h"

#include "errdefs.h"
#include "output_capture.h"
#include "verbose.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <set>
#include <sstream>

extern char** environ;

using namespace msgtest;

namespace {

class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override { netInit(); }
};
::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// The open descriptors, each as its number and what it refers to.
std::set<std::string> openDescriptors()
{
    std::set<std::string> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return open;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir))
            continue;
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof(target) - 1) < 0)
            continue;  // closed meanwhile
        open.insert(std::string(entry->d_name) + " -> " + target);
    }
    ::closedir(dir);
    return open;
}

// Descriptors open now that were not open at `before`. Others of the process
// (the sanitizer's, the TLS library's) may come and go at any time, so a
// descriptor that has closed since is no concern, and one that has just
// appeared gets a moment to close again.
std::vector<std::string> leakedSince(const std::set<std::string>& before)
{
    std::vector<std::string> leaked;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        leaked.clear();
        for (const std::string& d : openDescriptors())
            if (before.count(d) == 0)
                leaked.push_back(d);
        if (leaked.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return leaked;
}

// A manager with a listener, one echo object under "echo", and raw peers
// connected to it.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager.reset(new TestManager("server-type"));
        listener.reset(new ManagerListener(*manager, false));
        echo = registered<EchoObject>(manager, "echo");
    }
    void TearDown() override
    {
        listener.reset();
        echo.reset();
        if (manager)
            manager->shutdown();
        manager.reset();
    }

    // A raw peer and the manager's id of its connection.
    std::pair<std::unique_ptr<RawPeer>, UINT64> connectRaw()
    {
        size_t before = manager->openedConnections().size();
        std::unique_ptr<RawPeer> peer(new RawPeer(listener->port()));
        EXPECT_TRUE(waitUntil([&] { return manager->openedConnections().size() > before; }));
        return std::make_pair(std::move(peer), manager->openedConnections().back());
    }

    // Sends a probe request and reads frames until its answer: every frame
    // before it is returned, so a case that must get no answer shows none.
    std::vector<Tree> framesBeforeProbe(RawPeer& peer)
    {
        const UINT64 probeMid = 0xC0FFEE;
        // An "_internal" request passes every gate and reaches no object.
        EXPECT_TRUE(peer.send(withData(envelope("VyrRequest", "toNamespace", "_internal", "_SETGETOS", 77, probeMid),
                                       {{"os", "probe"}})));
        std::vector<Tree> before;
        for (int i = 0; i < 10; ++i) {
            Tree t = peer.read();
            if (!t) {
                ADD_FAILURE() << "probe answer missing";
                break;
            }
            if (t->name() == "VyrResponse" && id(t, "mid") == probeMid)
                return before;
            before.push_back(t);
        }
        return before;
    }

    boost::shared_ptr<TestManager> manager;
    std::unique_ptr<ManagerListener> listener;
    boost::shared_ptr<EchoObject> echo;
};

struct ChildSpec {
    std::string name;
    BinXMLType type;
    std::string value;  // text form
};

void expectChildren(const Tree& root, const std::vector<ChildSpec>& expected)
{
    ASSERT_TRUE(root);
    std::vector<ChildSpec> actual;
    for (Tree c = root->firstChild(); c; c = c->nextSibling())
        actual.push_back(ChildSpec{c->name().c_str(), c->type(), c->getValueString().c_str()});
    ASSERT_EQ(actual.size(), expected.size()) << root->toString(false).c_str();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << i;
        EXPECT_EQ(actual[i].type, expected[i].type) << expected[i].name;
        if (!expected[i].value.empty()) {
            EXPECT_EQ(actual[i].value, expected[i].value) << expected[i].name;
        }
    }
}

}  // namespace

// ===========================================================================
// Envelopes
// ===========================================================================

TEST_F(ServerFixture, EnvelopesCarryTheirChildrenInOrderWithTheirTypes)
{
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;
    const UINT64 conn = raw.second;

    // A request from an object: header, then the payload named Data.
    Tree payload = BinXML::newBinXML("Data");
    payload->appendChild("x", cstring("1"));
    const UINT64 mid = echo->request(conn, "far", "ask", payload);
    ASSERT_NE(mid, 0u);
    Tree got = peer.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->name().c_str()), "VyrRequest");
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
        ASSERT_TRUE(c.send());
        Tree frame = peer.read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::string(frame->name().c_str()), c.root);
        expectChildren(frame, c.children);
    }
}

TEST_F(ServerFixture, SendingRefusesWhatCannotGoOut)
{
    boost::shared_ptr<EchoObject> unregistered(new EchoObject(manager, "x"));  // MOID 0
    boost::shared_ptr<EchoObject> orphan(new EchoObject(boost::shared_ptr<MsgManager>(), "x"));
    orphan->setMOID(5);
    Tree d = BinXML::newBinXML("Data");
    auto raw = connectRaw();
    const UINT64 conn = raw.second;
    bool ok = true;

    EXPECT_EQ(unregistered->request(conn, "echo", "r", d), 0u);
    EXPECT_EQ(orphan->request(conn, "echo", "r", d), 0u);
    EXPECT_EQ(echo->request(999999, "echo", "r", d), 0u);  // no such connection
    EXPECT_FALSE(manager->respond(999999, "echo", "r", 1, 2, d));
    EXPECT_FALSE(orphan->connectionClose(conn));
    EXPECT_FALSE(orphan->connectionAuth(conn, ok));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(echo->respondMore(conn, "echo", "r", 1, 2, Tree()));
    EXPECT_FALSE(echo->respondMore(conn, "", "r", 1, 2, d));
    EXPECT_FALSE(echo->respondMore(0, "echo", "r", 1, 2, d));
    cstring empty;
    EXPECT_EQ(manager->add(boost::shared_ptr<MsgObject>(), empty), 0u);
}

TEST_F(ServerFixture, AddNamesObjectsAndKeepsTheFirstOwnerOfANamespace)
{
    boost::shared_ptr<EchoObject> anonymous(new EchoObject(manager, ""));
    cstring ns;
    const UINT64 moid = manager->add(anonymous, ns);
    EXPECT_EQ(std::string(ns.c_str()), std::to_string(moid));

    // A second object under "echo": requests still reach the first, responses
    // by MOID reach the second.
    boost::shared_ptr<EchoObject> second = registered<EchoObject>(manager, "echo");
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;
    ASSERT_TRUE(peer.send(envelope("VyrRequest", "toNamespace", "echo", "echo", 1, 1)));
    ASSERT_TRUE(peer.send(envelope("VyrResponse", "fromNamespace", "far", "r", second->MOID(), 2)));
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
    manager->add(doomed, goneNs);
    doomed.reset();

    Tree bigData = BinXML::newBinXML("Data");
    std::string blob(100, 'b');
    bigData->appendChild("blob", blob.data(), static_cast<UINT32>(blob.size()));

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
    Tree notData = envelope("VyrRequest", "toNamespace", "echo", "echo", 5, 2);
    notData->appendChild("Payload")->appendChild("x", cstring("1"));

    struct Case {
        const char* what;
        std::string body;
        const char* answerRoot;  // nullptr: no answer at all
        std::string error;       // for VyrError answers
        const char* warning;     // expected on standard error, or nullptr
    };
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
        OutputCapture errors(stderr);
        ASSERT_TRUE(peer.sendBody(c.body));
        std::vector<Tree> answers = framesBeforeProbe(peer);
        const std::string logged = errors.finish();
        if (c.answerRoot == nullptr) {
            EXPECT_TRUE(answers.empty());
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(std::string(answers[0]->name().c_str()), c.answerRoot);
            if (!c.error.empty()) {
                EXPECT_EQ(text(answers[0], "error"), c.error);
            }
        }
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
    Tree error = envelope("VyrError", "fromNamespace", "far", "r", moid, 11);
    error->appendChild("error", cstring("oops"));
    Tree errorNoMoid = envelope("VyrError", "fromNamespace", "echo", "r", 0, 12);
    errorNoMoid->appendChild("error", cstring("oops"));
    Tree errorWithoutText = envelope("VyrError", "fromNamespace", "far", "r", moid, 13);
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
        const size_t before = echo->deliveries().size();
        OutputCapture errors(stderr);
        ASSERT_TRUE(peer.send(c.envelope));
        EXPECT_TRUE(framesBeforeProbe(peer).empty());
        const std::string logged = errors.finish();
        std::vector<Delivery> seen = echo->deliveries();
        std::vector<Delivery> fresh(seen.begin() + before, seen.end());
        if (c.delivered) {
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(fresh[0].kind, c.delivered);
            EXPECT_EQ(fresh[0].mid, id(c.envelope, "mid"));
        } else {
            EXPECT_TRUE(fresh.empty());
        }
        if (c.warning) {
            EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
        }
    }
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
// The authentication gate
// ===========================================================================

TEST_F(ServerFixture, GateOverEnabledVerifiedNamespaceAndKind)
{
    const char* verifiedStates[] = {nullptr, "false", "true"};
    const UINT64 moid = echo->MOID();
    for (const char* verified : verifiedStates) {
        auto raw = connectRaw();
        RawPeer& peer = *raw.first;
        if (verified) {
            ASSERT_TRUE(manager->connectionSetProperty(raw.second, "authVerify", verified));
        }
        for (bool enabled : {false, true}) {
            for (const char* ns : {"echo", "_internal"}) {
                for (const char* kind : {"VyrRequest", "VyrResponse", "VyrError"}) {
                    SCOPED_TRACE(std::string(verified ? verified : "absent") + (enabled ? " enabled " : " off ") +
                                 ns + " " + kind);
                    manager->authEnable(enabled);
                    const bool request = std::string(kind) == "VyrRequest";
                    const bool internal = std::string(ns) == "_internal";
                    const bool gated = enabled && !internal && std::string(kind) != "VyrError" &&
                                       !(verified && std::string(verified) == "true");
                    const UINT64 mid = 500;
                    Tree e = envelope(kind, request ? "toNamespace" : "fromNamespace", ns,
                                      request ? (internal ? "_SETGETTYPE" : "echo") : "r", moid, mid);
                    if (request && internal)
                        e->appendChild("Data")->appendChild("componentType", cstring("x"));
                    if (std::string(kind) == "VyrError")
                        e->appendChild("error", cstring("e"));
                    const size_t before = echo->deliveries().size();
                    ASSERT_TRUE(peer.send(e));
                    std::vector<Tree> answers = framesBeforeProbe(peer);
                    manager->authEnable(false);
                    const size_t reached = echo->deliveries().size() - before;

                    if (gated) {
                        ASSERT_EQ(answers.size(), 1u);
                        EXPECT_EQ(std::string(answers[0]->name().c_str()), "VyrError");
                        EXPECT_EQ(text(answers[0], "error"), "Authentication required");
                        EXPECT_EQ(id(answers[0], "mid"), mid);
                        // A refused response names an object of this process:
                        // the error must not carry that MOID to the peer.
                        EXPECT_EQ(id(answers[0], "moid"), request ? moid : 0u);
                        EXPECT_EQ(reached, 0u);
                    } else if (request) {
                        ASSERT_EQ(answers.size(), 1u);
                        EXPECT_EQ(std::string(answers[0]->name().c_str()), "VyrResponse");
                        EXPECT_EQ(reached, internal ? 0u : 1u);
                    } else {
                        EXPECT_TRUE(answers.empty());
                        // An unsolicited "_internal" response reaches nobody;
                        // errors go by MOID whatever their namespace.
                        EXPECT_EQ(reached, internal && std::string(kind) == "VyrResponse" ? 0u : 1u);
                    }
                }
            }
        }
    }
}

TEST_F(ServerFixture, ForgedHandshakeResponsesDoNotOpenTheGate)
{
    manager->authEnable(true);
    manager->authUserAdd("tester", "pw");
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;

    OutputCapture errors(stderr);
    // What a peer without a password would send to pass for verified.
    ASSERT_TRUE(peer.send(withData(envelope("VyrResponse", "fromNamespace", "_internal", "_GETAUTH",
                                            MSG_INTERNAL_MOID, 1),
                                   {{"auth", "false"}})));
    ASSERT_TRUE(peer.send(withData(envelope("VyrResponse", "fromNamespace", "_internal", "_GETAUTHVERIFY",
                                            MSG_INTERNAL_MOID, 2),
                                   {{"authVerify", "true"}})));
    ASSERT_TRUE(peer.send(envelope("VyrRequest", "toNamespace", "echo", "echo", 9, 3)));
    Tree answer = peer.read();
    const std::string logged = errors.finish();
    EXPECT_EQ(text(answer, "error"), "Authentication required");
    EXPECT_EQ(manager->property(raw.second, "authVerify"), "<none>");
    EXPECT_EQ(manager->property(raw.second, "auth"), "<none>");
    EXPECT_NE(logged.find("Warning unsolicited internal response"), std::string::npos) << logged;
    bool ok = true;
    EXPECT_FALSE(manager->connectionAuthVerify(raw.second, ok));
    EXPECT_FALSE(ok);
}

// A process that both opens and accepts connections with authentication on:
// the "_internal" answers its opener waits for belong to the connection it
// opened. Message ids count up process-wide, so an inbound peer can guess
// them; answering the opener's pending "_GETAUTH" from another connection
// must not open the gate for that peer.
TEST_F(ServerFixture, AnInboundPeerCannotAnswerTheOpenersPendingHandshake)
{
    manager->authEnable(true);
    manager->authUserAdd("tester", "pw");
    SOCKET listening = SocketListener("127.0.0.1", "0");
    const std::string port = std::to_string(ListenerLocalPort(listening));
    std::thread opener([&] { manager->connectionOpen("127.0.0.1", port.c_str(), false, 2000, "", ""); });
    RawPeer opened(static_cast<int>(SocketAccept(listening)));
    opener.join();
    ASSERT_TRUE(waitUntil([&] { return !manager->openedConnections().empty(); }));
    const UINT64 openedConn = manager->openedConnections().at(0);
    std::map<std::string, UINT64> mids;
    for (int i = 0; i < 3; ++i) {
        Tree request = opened.read();
        ASSERT_TRUE(request);
        mids[text(request, "request")] = id(request, "mid");
    }
    ASSERT_EQ(mids.count("_GETAUTH"), 1u);
    auto authAnswer = [&](RawPeer& peer) {
        return peer.send(withData(envelope("VyrResponse", "fromNamespace", "_internal", "_GETAUTH",
                                           MSG_INTERNAL_MOID, mids["_GETAUTH"]),
                                  {{"auth", "false"}}));
    };

    auto raw = connectRaw();
    RawPeer& intruder = *raw.first;
    OutputCapture errors(stderr);
    ASSERT_TRUE(authAnswer(intruder));
    ASSERT_TRUE(intruder.send(envelope("VyrRequest", "toNamespace", "echo", "echo", 9, 3)));
    Tree answer = intruder.read();
    const std::string logged = errors.finish();
    EXPECT_EQ(text(answer, "error"), "Authentication required");
    EXPECT_EQ(manager->property(raw.second, "authVerify"), "<none>");
    EXPECT_NE(logged.find("Warning unsolicited internal response"), std::string::npos) << logged;
    EXPECT_TRUE(echo->deliveries().empty());

    // The answer is still awaited from the peer it was asked of.
    ASSERT_TRUE(authAnswer(opened));
    EXPECT_TRUE(waitUntil([&] { return manager->property(openedConn, "auth") == "false"; }));
    EXPECT_EQ(manager->property(openedConn, "authVerify"), "true");
    SocketClose(listening);
}

// Handshake answers that never come leave records behind, and past 1024 of
// them the manager cleans up. A peer still connected may answer later than a
// thousand other requests: its answer still counts.
TEST_F(ServerFixture, ALivePeersLateHandshakeAnswerOutlastsTheCleanUp)
{
    const int pastTheCleanUp = 1100;
    auto live = connectRaw();
    const UINT64 first = manager->request(MSG_INTERNAL_MOID, live.second, "_internal", "_SETGETOS", Tree());
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(live.first->read());

    auto gone = connectRaw();
    for (int i = 0; i < pastTheCleanUp; ++i) {
        ASSERT_NE(manager->request(MSG_INTERNAL_MOID, gone.second, "_internal", "_SETGETOS", Tree()), 0u) << i;
        ASSERT_TRUE(gone.first->read()) << i;
    }
    gone.first.reset();
    ASSERT_TRUE(waitUntil([&] { return manager->connectionCount() == 1; }));
    // Past the threshold: this request makes the manager clean up.
    ASSERT_NE(manager->request(MSG_INTERNAL_MOID, live.second, "_internal", "_SETGETTYPE", Tree()), 0u);
    ASSERT_TRUE(live.first->read());

    OutputCapture errors(stderr);
    ASSERT_TRUE(live.first->send(withData(envelope("VyrResponse", "fromNamespace", "_internal", "_SETGETOS",
                                                   MSG_INTERNAL_MOID, first),
                                          {{"os", "late"}})));
    EXPECT_TRUE(waitUntil([&] { return manager->property(live.second, "OS") == "late"; }));
    const std::string logged = errors.finish();
    EXPECT_EQ(logged.find("Warning unsolicited internal response"), std::string::npos) << logged;
}

// ===========================================================================
// Users
// ===========================================================================

TEST_F(ServerFixture, UserNamesMatchInAnyCaseAndPasswordsExactly)
{
    ASSERT_TRUE(manager->authUserAdd("Alice", "Secret"));
    EXPECT_FALSE(manager->authUserAdd("ALICE", "other"));
    EXPECT_FALSE(manager->authUserAdd("", "x"));
    struct Case {
        const char* user;
        const char* password;
        bool ok;
    };
    const Case cases[] = {
        {"alice", "Secret", true}, {"ALICE", "Secret", true}, {"aLiCe", "Secret", true},
        {"alice", "secret", false}, {"alice", "", false},     {"bob", "Secret", false},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager->authUserVerify(c.user, c.password), c.ok) << c.user << "/" << c.password;
    EXPECT_FALSE(manager->authUserRemove("bob"));
    EXPECT_FALSE(manager->authUserRemove(""));
    EXPECT_TRUE(manager->authUserRemove("ALICE"));
    EXPECT_FALSE(manager->authUserVerify("alice", "Secret"));
    ASSERT_TRUE(manager->authUserAdd("carol", "c"));
    EXPECT_TRUE(manager->authUserRemoveAll());
    EXPECT_FALSE(manager->authUserVerify("carol", "c"));
}

TEST_F(ServerFixture, AuthVerifyReportsWhetherItWasQueued)
{
    auto raw = connectRaw();
    EXPECT_FALSE(manager->connectionAuthVerify(987654321, "u", "p"));
    EXPECT_TRUE(manager->connectionAuthVerify(raw.second, "u", "p"));
    Tree sent = raw.first->read();
    EXPECT_EQ(text(sent, "request"), "_GETAUTHVERIFY");
    EXPECT_EQ(id(sent, "moid"), MSG_INTERNAL_MOID);
    expectChildren(sent->find("Data"), {{"username", BinXMLString, "u"}, {"password", BinXMLString, "p"}});
}

TEST_F(ServerFixture, SetNamespaceAddsPropertiesUpToTheCap)
{
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;
    auto setNamespaceFrom = [&](RawPeer& from, const std::string& name, const char* value, UINT64 mid) {
        Tree e = envelope("VyrRequest", "toNamespace", "_internal", "_SETNAMESPACE", MSG_INTERNAL_MOID, mid);
        Tree ns = e->appendChild("Data")->appendChild("Namespace");
        ns->appendChild("name", cstring(name.c_str()));
        if (value)
            ns->appendChild("value", cstring(value));
        EXPECT_TRUE(from.send(e));
        Tree answer = from.read();
        EXPECT_EQ(std::string(answer ? answer->name().c_str() : ""), "VyrResponse");
        return answer;
    };
    auto setNamespace = [&](const std::string& name, const char* value, UINT64 mid) {
        return setNamespaceFrom(peer, name, value, mid);
    };
    auto namespaceCount = [&] {
        UINT32 count = 0;
        Tree properties = manager->connectionGetProperties(raw.second);
        for (Tree c = properties->firstChild(); c; c = c->nextSibling())
            if (c->name().startsWith("_NAMESPACE_"))
                ++count;
        return count;
    };
    Tree answer = setNamespace("first", nullptr, 1);
    EXPECT_TRUE(answer->find("Data"));
    EXPECT_EQ(manager->property(raw.second, "_NAMESPACE_first"), "<none>");

    for (UINT32 i = 0; i < MSG_MAX_NAMESPACE_PROPERTIES + 20; ++i)
        setNamespace("n" + std::to_string(i), "v", 100 + i);
    EXPECT_EQ(namespaceCount(), MSG_MAX_NAMESPACE_PROPERTIES);
    // A namespace already set may still change.
    setNamespace("n0", "changed", 1000);
    EXPECT_EQ(manager->property(raw.second, "_NAMESPACE_n0"), "changed");
    std::vector<std::string> changes = manager->changesOf(raw.second);
    EXPECT_EQ(changes.size(), MSG_MAX_NAMESPACE_PROPERTIES + 1);
    EXPECT_EQ(changes.front(), "_NAMESPACE_n0");

    // Peers that each set a namespace and leave, one at a time, enough of
    // them for the manager to drop what it kept for closed connections: what
    // it keeps for the peer still connected holds that peer at the cap.
    for (int i = 0; i < 40; ++i) {
        auto other = connectRaw();
        setNamespaceFrom(*other.first, "o" + std::to_string(i), "v", 5000 + i);
        other.first.reset();
        ASSERT_TRUE(waitUntil([&] { return manager->connectionCount() == 1; })) << i;
    }
    setNamespace("late", "v", 2000);
    EXPECT_EQ(manager->property(raw.second, "_NAMESPACE_late"), "<none>");
    EXPECT_EQ(namespaceCount(), MSG_MAX_NAMESPACE_PROPERTIES);
}

// ===========================================================================
// Handshake between two managers
// ===========================================================================

class Handshake : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        server.reset(new TestManager("server-type"));
        listener.reset(new ManagerListener(*server, GetParam()));
        serverEcho = registered<EchoObject>(server, "echo");
        client.reset(new TestManager("client-type"));
        clientObject = registered<EchoObject>(client, "caller");
    }
    void TearDown() override
    {
        listener.reset();
        serverEcho.reset();
        clientObject.reset();
        client->shutdown();
        server->shutdown();
    }
    UINT64 serverSide()
    {
        EXPECT_TRUE(waitUntil([&] { return !server->openedConnections().empty(); }));
        return server->openedConnections().empty() ? 0 : server->openedConnections().back();
    }
    // A round trip through the echo object, so everything queued before has
    // been handled on both sides.
    void roundTrip(UINT64 conn)
    {
        const UINT64 mid = clientObject->request(conn, "echo", "echo", Tree());
        ASSERT_NE(mid, 0u);
        ASSERT_TRUE(clientObject->waitFor([&](const Delivery& d) { return d.mid == mid; }));
    }

    boost::shared_ptr<TestManager> server;
    std::unique_ptr<ManagerListener> listener;
    boost::shared_ptr<EchoObject> serverEcho;
    boost::shared_ptr<TestManager> client;
    boost::shared_ptr<EchoObject> clientObject;
};

TEST_P(Handshake, WithoutAuthenticationTheConnectionIsUsableAtOnce)
{
    const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", listener->port().c_str(), GetParam(), 2000,
                                                          "", "", 3000);
    ASSERT_NE(conn, 0u);
    EXPECT_EQ(client->property(conn, "auth"), "false");
    EXPECT_EQ(client->property(conn, "authVerify"), "true");
    roundTrip(conn);
    EXPECT_EQ(client->property(conn, "OS"), "linux");
    EXPECT_EQ(client->property(conn, "componentType"), "server-type");
    EXPECT_EQ(client->changesOf(conn), (std::vector<std::string>{"OS", "componentType", "auth"}));
    const UINT64 far = serverSide();
    EXPECT_EQ(server->property(far, "OS"), "linux");
    EXPECT_EQ(server->property(far, "componentType"), "client-type");
    EXPECT_EQ(server->property(far, "authVerify"), "true");
    EXPECT_EQ(client->connectionIsSSL(conn), GetParam());
    EXPECT_EQ(client->openedConnections().size(), 1u);
}

TEST_P(Handshake, CredentialsDecideBothSides)
{
    server->authEnable(true);
    server->authUserAdd("Tester", "pw");
    struct Case {
        const char* user;
        const char* password;
        bool usable;
        const char* serverVerdict;
    };
    const Case cases[] = {
        {"tester", "pw", true, "true"},
        {"tester", "PW", false, "false"},
        {"nobody", "pw", false, "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        const size_t before = server->openedConnections().size();
        const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", listener->port().c_str(), GetParam(),
                                                              2000, c.user, c.password, 3000);
        EXPECT_EQ(conn != 0, c.usable);
        ASSERT_TRUE(waitUntil([&] { return server->openedConnections().size() > before; }));
        const UINT64 far = server->openedConnections().back();
        cstring host, portText;
        ASSERT_TRUE(waitUntil([&] { return server->property(far, "authVerify") != "<none>" ||
                                           !server->connectionHostnamePort(far, host, portText); }));
        if (c.usable) {
            EXPECT_EQ(server->property(far, "authVerify"), c.serverVerdict);
            EXPECT_EQ(client->property(conn, "auth"), "true");
            // The announcement follows the property it announces.
            roundTrip(conn);
            EXPECT_EQ(client->changesOf(conn),
                      (std::vector<std::string>{"OS", "componentType", "auth", "authVerify"}));
        }
    }
}

TEST_P(Handshake, WithoutAUserTheOpenerWaitsOutItsTimeAndCloses)
{
    server->authEnable(true);
    const auto start = std::chrono::steady_clock::now();
    const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", listener->port().c_str(), GetParam(), 2000,
                                                          "", "", 300);
    EXPECT_EQ(conn, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(waitUntil([&] { return !server->closedConnections().empty(); }));
}

TEST_P(Handshake, APeerWithoutAuthenticationCannotTakeBackTheVerdict)
{
    // The peer has no users, so it answers "false" to the user check: that
    // answer comes after its "_GETAUTH" said authentication is off.
    const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", listener->port().c_str(), GetParam(), 2000,
                                                          "someone", "pw", 3000);
    ASSERT_NE(conn, 0u);
    const UINT64 far = serverSide();
    ASSERT_TRUE(waitUntil([&] { return server->property(far, "authVerify") == "false"; }));
    roundTrip(conn);
    EXPECT_EQ(client->property(conn, "authVerify"), "true");
    bool ok = false;
    EXPECT_TRUE(client->connectionAuthVerify(conn, ok));
    EXPECT_TRUE(ok);
}

TEST_P(Handshake, ClosingIsSeenByThePeerAsAnOrderlyClose)
{
    const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", listener->port().c_str(), GetParam(), 2000,
                                                          "", "", 3000);
    ASSERT_NE(conn, 0u);
    const UINT64 far = serverSide();
    EXPECT_TRUE(clientObject->connectionClose(conn));
    ASSERT_TRUE(waitUntil([&] { return !server->closedConnections().empty(); }));
    TestManager::Closed closed = server->closedConnections().at(0);
    EXPECT_EQ(closed.conn, far);
    EXPECT_TRUE(closed.byPeer);
    EXPECT_EQ(closed.code, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Handshake, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// Answers the opener's handshake by hand, so that the answers can be played
// with.
TEST(HandshakeAnswers, EachInternalAnswerIsTakenOnce)
{
    boost::shared_ptr<TestManager> client(new TestManager("client-type"));
    SOCKET listening = SocketListener("127.0.0.1", "0");
    const std::string port = std::to_string(ListenerLocalPort(listening));
    std::thread opener([&] { client->connectionOpen("127.0.0.1", port.c_str(), false, 2000, "u", "p"); });
    RawPeer peer(static_cast<int>(SocketAccept(listening)));
    opener.join();
    ASSERT_TRUE(waitUntil([&] { return !client->openedConnections().empty(); }));
    const UINT64 conn = client->openedConnections().at(0);

    std::map<std::string, UINT64> mids;
    for (int i = 0; i < 4; ++i) {
        Tree request = peer.read();
        ASSERT_TRUE(request);
        EXPECT_EQ(id(request, "moid"), MSG_INTERNAL_MOID);
        mids[text(request, "request")] = id(request, "mid");
    }
    ASSERT_EQ(mids.size(), 4u);
    auto answer = [&](const char* request, UINT64 mid, const std::map<std::string, std::string>& data) {
        ASSERT_TRUE(peer.send(withData(envelope("VyrResponse", "fromNamespace", "_internal", request,
                                                MSG_INTERNAL_MOID, mid),
                                       data)));
    };
    answer("_GETAUTH", mids["_GETAUTH"], {{"auth", "true"}});
    answer("_GETAUTHVERIFY", mids["_GETAUTHVERIFY"], {{"authVerify", "false"}});
    // Replayed, or under another request's mid: neither may change the verdict.
    answer("_GETAUTHVERIFY", mids["_GETAUTHVERIFY"], {{"authVerify", "true"}});
    answer("_GETAUTHVERIFY", mids["_SETGETOS"], {{"authVerify", "true"}});
    // A peer that cannot answer says so with an error; nothing after it for
    // that request counts.
    Tree refusal = envelope("VyrError", "fromNamespace", "_internal", "_SETGETTYPE", MSG_INTERNAL_MOID,
                            mids["_SETGETTYPE"]);
    refusal->appendChild("error", cstring("unable to respond"));
    ASSERT_TRUE(peer.send(refusal));
    answer("_SETGETTYPE", mids["_SETGETTYPE"], {{"componentType", "late"}});
    answer("_SETGETOS", mids["_SETGETOS"], {{"os", "plan9"}});
    ASSERT_TRUE(waitUntil([&] { return client->property(conn, "OS") == "plan9"; }));
    EXPECT_EQ(client->property(conn, "auth"), "true");
    EXPECT_EQ(client->property(conn, "authVerify"), "false");
    EXPECT_EQ(client->property(conn, "componentType"), "<none>");
    client->shutdown();
    SocketClose(listening);
}

// ===========================================================================
// Opening connections
// ===========================================================================

TEST(ConnectionOpen, FailuresThrowAndLeaveNothingOpen)
{
    boost::shared_ptr<TestManager> client(new TestManager());
    // Accepts at the kernel level but never speaks: a TLS handshake times out.
    SOCKET silent = SocketListener("127.0.0.1", "0");
    const std::string silentPort = std::to_string(ListenerLocalPort(silent));
    SOCKET closed = SocketListener("127.0.0.1", "0");
    const std::string closedPort = std::to_string(ListenerLocalPort(closed));
    SocketClose(closed);

    struct Case {
        const char* what;
        std::string port;
        bool tls;
        UINT16 timeoutMs;
        short code;
    };
    const Case cases[] = {
        {"TLS to a peer that never answers", silentPort, true, 300, -1},
        {"nothing listening, bounded", closedPort, false, 500, 613},
        {"nothing listening, blocking", closedPort, false, 0, 612},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<std::string> before = openDescriptors();
        short code = 0;
        try {
            client->connectionOpen("127.0.0.1", c.port.c_str(), c.tls, c.timeoutMs);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            code = e.getErrorCode();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(leakedSince(before), std::vector<std::string>());
        EXPECT_EQ(client->connectionCount(), 0u);
    }
    client->shutdown();
    SocketClose(silent);
}

TEST(ConnectionOpen, ASlowOpenDoesNotHoldUpTheManager)
{
    boost::shared_ptr<TestManager> client(new TestManager());
    SOCKET silent = SocketListener("127.0.0.1", "0");
    const std::string port = std::to_string(ListenerLocalPort(silent));
    std::atomic<bool> done{false};
    std::thread opener([&] {
        try {
            client->connectionOpen("127.0.0.1", port.c_str(), true, 1500);
        } catch (...) {
        }
        done = true;
    });
    // The connect is complete once the listener has it pending; the opener is
    // now in its handshake.
    pollfd p{static_cast<int>(silent), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);

    const auto start = std::chrono::steady_clock::now();
    boost::shared_ptr<EchoObject> object = registered<EchoObject>(client, "meanwhile");
    EXPECT_TRUE(client->authUserAdd("someone", "pw"));
    EXPECT_TRUE(client->authUserVerify("someone", "pw"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(done.load());
    opener.join();
    object.reset();
    client->shutdown();
    SocketClose(silent);
}

namespace {

// Runs body on a thread of its own that is kept, with every thread it starts,
// on the processor it started on.
void onOneProcessor(const std::function<void()>& body)
{
    std::thread runner([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
        body();
    });
    runner.join();
}

// Puts the calling thread in a scheduling class, where the system allows it,
// while it lives; the threads it starts meanwhile stay in that class.
class ScopedSchedulingClass {
public:
    ScopedSchedulingClass(int policy, int priority)
    {
        ::pthread_getschedparam(::pthread_self(), &m_oldPolicy, &m_oldParam);
        sched_param param{};
        param.sched_priority = priority;
        ::pthread_setschedparam(::pthread_self(), policy, &param);
    }
    ~ScopedSchedulingClass() { ::pthread_setschedparam(::pthread_self(), m_oldPolicy, &m_oldParam); }
    ScopedSchedulingClass(const ScopedSchedulingClass&) = delete;
    ScopedSchedulingClass& operator=(const ScopedSchedulingClass&) = delete;

private:
    int m_oldPolicy = SCHED_OTHER;
    sched_param m_oldParam{};
};

}  // namespace

// The request waits on the socket before the opener adds it. Every thread of
// the manager shares one processor with the opener, in the real-time class
// while the opener is not: each thread the opener wakes (the set thread by
// the socket it adds, the handler thread by the manager's lock it releases)
// runs at once, before the opener goes on. So the request is judged after the
// socket is added and before it is marked trusted, every time. Where the
// real-time class is refused the opener only lowers itself to the idle class,
// and the order is likely, not certain.
TEST(ConnectionOpen, LocalConnectionIsTrustedBeforeAnythingArrives)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        onOneProcessor([&] {
            SOCKET listening = SocketListener("127.0.0.1", "0");
            const std::string port = std::to_string(ListenerLocalPort(listening));
            int spare[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spare), 0);
            boost::shared_ptr<TestManager> client;
            Tree answer;
            std::unique_ptr<RawPeer> peer;
            std::thread peerThread;
            {
                ScopedSchedulingClass starter(SCHED_FIFO, 1);
                client.reset(new TestManager());
                // A first connection starts the set thread now.
                client->addSocket(SOCKET(spare[0]), "spare", "0", boost::shared_ptr<SSLHANDLE>());
                peerThread = std::thread([&] {
                    peer.reset(new RawPeer(static_cast<int>(SocketAccept(listening))));
                    peer->send(envelope("VyrRequest", "toNamespace", "echo", "echo", 3, 4));
                    answer = peer->read();
                });
            }
            client->authEnable(true);
            boost::shared_ptr<EchoObject> echo = registered<EchoObject>(client, "echo");
            UINT64 conn = 0;
            {
                ScopedSchedulingClass opener(SCHED_IDLE, 0);
                conn = client->connectionOpenLocal(port.c_str(), false);
            }
            peerThread.join();
            EXPECT_EQ(std::string(answer ? answer->name().c_str() : "none"), "VyrResponse") << text(answer, "error");
            bool ok = false;
            EXPECT_TRUE(client->connectionAuthVerify(conn, ok));
            EXPECT_TRUE(ok);
            EXPECT_TRUE(client->openedConnections().empty());
            peer.reset();
            echo.reset();
            client->shutdown();
            ::close(spare[1]);
            SocketClose(listening);
        });
    }
}

TEST(ConnectionOpen, OnlySuccessOnTheHandlerThreadFailsAtOnce)
{
    boost::shared_ptr<TestManager> server(new TestManager("server-type"));
    ManagerListener listener(*server, false);
    boost::shared_ptr<TestManager> client(new TestManager());
    std::atomic<bool> called{false};
    std::atomic<UINT64> nested{1};
    std::atomic<long long> tookMs{-1};
    std::atomic<UINT16> nestedCount{0};
    client->openedHook = [&](UINT64) {
        if (called.exchange(true))
            return;
        const auto start = std::chrono::steady_clock::now();
        nested = client->connectionOpenOnlySuccess("127.0.0.1", listener.port().c_str(), false, 2000, "", "", 2000);
        nestedCount = client->connectionCount();
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count();
    };
    client->connectionOpen("127.0.0.1", listener.port().c_str(), false, 2000, "", "");
    ASSERT_TRUE(waitUntil([&] { return tookMs.load() >= 0; }));
    EXPECT_EQ(nested.load(), 0u);
    EXPECT_LT(tookMs.load(), 1000);
    EXPECT_EQ(nestedCount.load(), 1u) << "no connection is opened for nothing";
    client->shutdown();
    server->shutdown();
}

// ===========================================================================
// Message tasks
// ===========================================================================

namespace {

// Answers a request later, from a task queue.
class DeferredAnswer : public MsgTask {
public:
    DeferredAnswer(boost::shared_ptr<EchoObject> object, Tree data, UINT64 conn, const cstring& ns,
                   const cstring& request, UINT64 moid, UINT64 mid)
        : MsgTask(data, conn, ns, request, moid, mid), object(object)
    {
    }
    bool isReady() override { return true; }
    bool run() override
    {
        Tree answer = BinXML::newBinXML("Data");
        answer->appendChild("late", data ? data->getValueString("word") : cstring("none"));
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
    boost::weak_ptr<EchoObject> weakEcho(serverEcho);
    serverEcho->requestHook = [&](UINT64 conn, const cstring& ns, const cstring& request, UINT64 moid, UINT64 mid,
                                  Tree data) -> Tree {
        boost::shared_ptr<DeferredAnswer> task(
            new DeferredAnswer(weakEcho.lock(), data, conn, ns, request, moid, mid));
        // A copy shares the payload.
        DeferredAnswer copy(*task);
        EXPECT_EQ(copy.payload().get(), task->payload().get());
        queue.add(task);
        Tree now = BinXML::newBinXML("Data");
        now->appendChild("late", cstring("not yet"));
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
    ASSERT_TRUE(waitUntil([&] {
        answers.clear();
        for (auto& d : caller->deliveries())
            if (d.mid == mid)
                answers.insert(text(d.data, "late"));
        return answers.size() >= 2;
    }));
    EXPECT_EQ(answers, (std::multiset<std::string>{"not yet", "hello"}));

    queue.shutdown();
    serverEcho->requestHook = nullptr;
    client->shutdown();
    server->shutdown();
}

// ===========================================================================
// Lifetime
// ===========================================================================

namespace {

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
    static boost::shared_ptr<EchoObject> last;
    last = registered<EchoObject>(client, "caller");
    // The handler lets go of the object, the object of the last manager.
    last->responseHook = [](UINT64) { last.reset(); };
    ASSERT_NE(last->request(conn, "echo", "echo", Tree()), 0u);
    client.reset();
    EXPECT_TRUE(waitUntil([] { return selfDestroyedManagerGone.load(); }));
    server->shutdown();
}

TEST(Lifetime, DestroyingAManagerWithTrafficInFlight)
{
    boost::shared_ptr<TestManager> server(new TestManager("server-type"));
    ManagerListener listener(*server, false);
    boost::shared_ptr<EchoObject> serverEcho = registered<EchoObject>(server, "echo");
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
    std::atomic<bool> entered{false};
    std::atomic<bool> inside{false};
    // Set when the derived part of the pool went while the callback ran.
    std::atomic<bool> destroyedUnderCallback{false};
};

// The callback: optionally shuts its own pool down, then works on in the
// derived part of the pool, long enough for the test to act meanwhile.
void slowCallback(CallbackProbe& probe, const std::function<void()>& shutdown, std::vector<int>& ownState)
{
    probe.inside = true;
    if (probe.callsShutdown)
        shutdown();
    probe.entered = true;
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
    ~SlowClosingManager() override
    {
        shutdown();
        probe.destroyedUnderCallback = probe.inside.load();
    }
    void onConnectionClosed(UINT64, bool, short) override
    {
        slowCallback(probe, [this] { shutdown(); }, ownState);
    }

private:
    CallbackProbe& probe;
    std::vector<int> ownState;
};

class ManagerSubject : public ShutdownSubject {
public:
    explicit ManagerSubject(CallbackProbe& probe)
        : server(new TestManager("server-type")), listener(*server, false), client(new SlowClosingManager(probe))
    {
    }
    ~ManagerSubject() override { server->shutdown(); }
    void provokeCallback() override
    {
        const UINT64 conn = client->connectionOpen("127.0.0.1", listener.port().c_str(), false, 2000);
        ASSERT_NE(0u, conn);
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
        const UINT64 id = pool->createListener("127.0.0.1", "0");
        ASSERT_NE(0u, id);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(pool->listenerPort(id));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        probe.callsShutdown = c.teardown == Teardown::ReleaseWhileTheCallbackShutsDown;
        std::unique_ptr<ShutdownSubject> subject = makeSubject(c.kind, probe);
        subject->provokeCallback();
        ASSERT_TRUE(waitUntil([&] { return probe.entered.load(); }));
        if (c.teardown == Teardown::SecondCallFromAnotherThread) {
            // Both calls are made while the callback runs; whichever comes
            // second must wait as long as the first.
            std::atomic<bool> otherReturnedEarly{false};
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
        objects.back()->responseHook = [&](UINT64 mid) {
            std::lock_guard<std::mutex> guard(lock);
            ++answered[mid];
        };
    }
    std::atomic<bool> churn{true};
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
                if (mid != 0)
                    sent[t].push_back(mid);
            }
        });
    }
    for (auto& s : senders)
        s.join();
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

class Flow : public ::testing::TestWithParam<bool> {};


TEST_P(Flow, PipelinedRequestsAreAllAnsweredAtTheDefaultBounds)
{
    const bool tls = GetParam();
    // Sanitizers run the small-message cases at a quarter of the count: the
    // volume that matters there is the count, and it stays far above what a
    // peer could hold in its socket buffers.
    const int smallScale = underSanitizer() ? 4 : 1;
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
        ASSERT_TRUE(waitUntil([&] { return server->openedConnections().size() == size_t(c.connections); }));
        const std::vector<UINT64> serverConns = server->openedConnections();

        std::atomic<long> answered{0};
        std::vector<boost::shared_ptr<EchoObject>> keep;
        for (const boost::shared_ptr<TestManager>& manager : {client, server}) {
            keep.push_back(registered<EchoObject>(manager, "echo"));
            keep.back()->keepDeliveries = false;
        }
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
                threads.emplace_back(send, clientSenders[size_t(t)], clientConns[size_t(t % c.connections)]);
                if (c.bothWays)
                    threads.emplace_back(send, serverSenders[size_t(t)], serverConns[size_t(t % c.connections)]);
            }
            for (auto& t : threads)
                t.join();
        }
        const long expected = long(c.threads) * c.perThread * (c.bothWays ? 2 : 1);
        EXPECT_EQ(queued.load(), expected);
        EXPECT_TRUE(waitUntil([&] { return answered.load() >= expected; }, 120000))
            << answered.load() << " of " << expected << " answered";
        EXPECT_TRUE(client->closedConnections().empty());
        EXPECT_TRUE(server->closedConnections().empty());
        for (auto& o : keep)
            o->responseHook = nullptr;
        client->shutdown();
        server->shutdown();
    }
}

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
    void run()
    {
        manager.reset(new TestManager("e2e-server"));
        manager->authEnable(true);
        manager->authUserAdd("tester", "pw");
        echo = registered<EchoObject>(manager, "echo");
        echo->keepDeliveries = false;
        echo->requestHook = [this](UINT64 conn, const cstring&, const cstring& request, UINT64, UINT64,
                                   Tree data) -> Tree {
            Tree answer = BinXML::newBinXML("Data");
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
        std::printf("PORTS %s %s\n", plain->port().c_str(), tls->port().c_str());
        std::fflush(stdout);
        // Serves until the parent closes our standard input (or kills us).
        char c;
        while (::read(0, &c, 1) > 0) {
        }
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
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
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
        std::istringstream in(line.substr(at + 6));
        in >> plainPort >> tlsPort;
        return !plainPort.empty() && !tlsPort.empty();
    }
    void killHard()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~ServerChild()
    {
        if (input >= 0)
            ::close(input);  // asks the server to end
        if (pid > 0) {
            int status = 0;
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
        Tree far = props.data->find("Properties");
        EXPECT_EQ(text(far, "OS"), "linux");
        EXPECT_EQ(text(far, "componentType"), "e2e-client");
        EXPECT_EQ(text(far, "authVerify"), "true");
        EXPECT_EQ(client->property(conn, "OS"), "linux");
        EXPECT_EQ(client->property(conn, "componentType"), "e2e-server");
        const UINT64 farConn = id(props.data, "conn");

        // A tree of 100,000 bytes travels there and back intact.
        Tree big = BinXML::newBinXML("Data");
        std::string blob(100000, '\0');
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
        for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
            Delivery closes = ask(control, "closes", Tree());
            ASSERT_EQ(closes.kind, "response");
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
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(1));
    caller.reset();
    client->shutdown();
}
