#include "msg_fixture.h"

#include "output_capture.h"
#include "process_usage.h"
#include "verbose.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <set>

using namespace msgtest;

namespace {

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

}  // namespace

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
        return from.read();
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

    for (UINT32 i = 0; i < MSG_MAX_NAMESPACE_PROPERTIES + 20; ++i) {
        answer = setNamespace("n" + std::to_string(i), "v", 100 + i);
        const bool fits = i < MSG_MAX_NAMESPACE_PROPERTIES;
        EXPECT_EQ(std::string(answer->name().c_str()), fits ? "VyrResponse" : "VyrError") << i;
        EXPECT_EQ(text(answer, "error"), fits ? "<none>" : "unable to respond") << i;
    }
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

namespace {

// A handshake request with the children given, each in its Data (for
// "_SETNAMESPACE", in the Data's Namespace).
Tree handshakeRequest(const char* request, UINT64 mid, const std::vector<std::pair<std::string, std::string>>& children)
{
    Tree e = envelope("VyrRequest", "toNamespace", "_internal", request, MSG_INTERNAL_MOID, mid);
    Tree parent = e->appendChild("Data");
    if (std::string(request) == "_SETNAMESPACE")
        parent = parent->appendChild("Namespace");
    for (const auto& c : children)
        parent->appendChild(c.first.c_str(), cstring(c.second.c_str()));
    return e;
}

// Bytes of the properties a peer set on a connection: their names and values.
size_t peerStoredBytes(MsgManager& manager, UINT64 conn)
{
    size_t bytes = 0;
    Tree properties = manager.connectionGetProperties(conn);
    for (Tree c = properties ? properties->firstChild() : Tree(); c; c = c->nextSibling()) {
        const cstring name = c->name();
        if (name == "OS" || name == "componentType" || name.startsWith("_NAMESPACE_"))
            bytes += name.length() + c->getValueString().length();
    }
    return bytes;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

TEST_F(ServerFixture, WhatAPeerStoresThroughTheHandshakeIsBounded)
{
    manager->authEnable(true);
    manager->authUserAdd("tester", "pw");
    const std::string overValue(MSG_MAX_PEER_VALUE_LENGTH + 1, 'v');
    const std::string fullValue(MSG_MAX_PEER_VALUE_LENGTH, 'v');
    const std::string overName(MSG_MAX_PEER_NAME_LENGTH + 1, 'n');
    const std::string mebibyte(1 << 20, 'm');
    struct Refused {
        const char* request;
        std::vector<std::pair<std::string, std::string>> children;
    };
    const std::vector<Refused> refused = {
        {"_SETGETOS", {{"os", overValue}}},
        {"_SETGETTYPE", {{"componentType", mebibyte}}},
        {"_SETNAMESPACE", {{"name", overName}, {"value", "v"}}},
        {"_SETNAMESPACE", {{"name", "big"}, {"value", mebibyte}}},
    };

    OutputCapture errors(stderr);
    std::vector<std::pair<std::unique_ptr<RawPeer>, UINT64>> peers;
    peers.push_back(connectRaw());
    peers.push_back(connectRaw());
    for (auto& peer : peers) {
        UINT64 mid = 1;
        for (const Refused& r : refused) {
            ASSERT_TRUE(peer.first->send(handshakeRequest(r.request, mid, r.children)));
            Tree answer = peer.first->read();
            EXPECT_EQ(std::string(answer ? answer->name().c_str() : "<none>"), "VyrError") << mid;
            EXPECT_EQ(text(answer, "error"), "unable to respond") << mid;
            ++mid;
        }
        EXPECT_EQ(peerStoredBytes(*manager, peer.second), 0u);
        EXPECT_TRUE(manager->changesOf(peer.second).empty());
        // Values just over their bound, then as many as the total takes.
        for (UINT32 i = 0; i < MSG_MAX_NAMESPACE_PROPERTIES; ++i)
            ASSERT_TRUE(peer.first->send(handshakeRequest("_SETNAMESPACE", mid++,
                                                          {{"name", "o" + std::to_string(i)}, {"value", overValue}})));
        size_t stored = 0;
        for (UINT32 i = 0; i < MSG_MAX_NAMESPACE_PROPERTIES; ++i) {
            ASSERT_TRUE(peer.first->send(handshakeRequest("_SETNAMESPACE", mid++,
                                                          {{"name", "f" + std::to_string(i)}, {"value", fullValue}})));
        }
        for (UINT32 i = 0; i < 2 * MSG_MAX_NAMESPACE_PROPERTIES; ++i) {
            Tree answer = peer.first->read();
            ASSERT_TRUE(answer) << i;
            if (answer->name() == "VyrResponse")
                ++stored;
        }
        EXPECT_GT(stored, 0u);
        EXPECT_EQ(manager->changesOf(peer.second).size(), stored);
    }
    // A real login goes through meanwhile, and its calls are answered.
    boost::shared_ptr<TestManager> client(new TestManager("client-type"));
    boost::shared_ptr<EchoObject> caller = registered<EchoObject>(client, "caller");
    const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", listener->port().c_str(), false, 2000,
                                                          "tester", "pw", 3000);
    ASSERT_NE(conn, 0u);
    const UINT64 mid = caller->request(conn, "echo", "echo", Tree());
    EXPECT_TRUE(caller->waitFor([&](const Delivery& d) { return d.mid == mid && d.kind == "response"; }));

    for (auto& peer : peers) {
        const size_t bytes = peerStoredBytes(*manager, peer.second);
        EXPECT_LE(bytes, MSG_MAX_PEER_STORED_BYTES);
        // The total, not the count, stopped the values that fit each.
        EXPECT_GT(bytes, MSG_MAX_PEER_STORED_BYTES - MSG_MAX_PEER_VALUE_LENGTH - MSG_MAX_PEER_NAME_LENGTH);
    }
    client->shutdown();
    const std::string logged = errors.finish();
    EXPECT_EQ(occurrences(logged, "Warning peer's handshake values past their bound"), peers.size()) << logged;
}

TEST_F(ServerFixture, PeerTextsInLogLinesAreEscapedAndCut)
{
    const std::string mark = "...[cut, 1048576 bytes]";
    struct Case {
        std::string sent;
        std::string logged;
    };
    const Case cases[] = {
        {"evil\x1b[2J\r\nMSG :: forged [-1] ", "evil\\x1b[2J\\x0d\\x0aMSG :: forged [-1] "},
        {"back\\x41slash", "back\\\\x41slash"},
        {"caf\xc3\xa9\x7f\t", "caf\\xc3\\xa9\\x7f\\x09"},
        {std::string(LOG_TEXT_MAX_BYTES, 'w'), std::string(LOG_TEXT_MAX_BYTES, 'w')},
        {std::string(1 << 20, 'a'), std::string(LOG_TEXT_MAX_BYTES - mark.size(), 'a') + mark},
        // Escapes are never cut in two.
        {std::string(1 << 20, '\n'), [&] {
             std::string e;
             while (e.size() + 4 + mark.size() <= LOG_TEXT_MAX_BYTES)
                 e += "\\x0a";
             return e + mark;
         }()},
    };
    auto raw = connectRaw();
    RawPeer& peer = *raw.first;
    OutputCapture errors(stderr);
    OutputCapture lines(stdout);
    console()->enableDebug(true);
    UINT64 mid = 1;
    for (const Case& c : cases) {
        // To a namespace nobody has (no answer), then a login (answered).
        ASSERT_TRUE(peer.send(envelope("VyrRequest", "toNamespace", c.sent.c_str(), c.sent.c_str(), 7, mid++)));
        ASSERT_TRUE(peer.send(withData(envelope("VyrRequest", "toNamespace", "_internal", "_GETAUTHVERIFY",
                                                MSG_INTERNAL_MOID, mid++),
                                       {{"username", c.sent}, {"password", "pw"}})));
        ASSERT_TRUE(peer.read());
    }
    framesBeforeProbe(peer);
    console()->enableDebug(false);
    const std::string out = lines.finish();
    const std::string err = errors.finish();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const std::string processing = "MsgManager :: Processing VyrRequest " + c.logged + "::" + c.logged;
        EXPECT_NE(out.find(processing + "\r\n"), std::string::npos);
        EXPECT_NE(out.find(processing + " done\r\n"), std::string::npos);
        EXPECT_NE(out.find("MsgManager :: Verifying user " + c.logged + ".. failed\r\n"), std::string::npos);
    }
    // Nothing a peer sent ends a line or reaches the terminal raw.
    for (const std::string& text : {out, err}) {
        size_t lineLength = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                lineLength = 0;
                ++i;
                continue;
            }
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " at " << i;
            ASSERT_LT(++lineLength, 2 * LOG_TEXT_MAX_BYTES + 64) << "at " << i;
        }
    }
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

TEST_P(Handshake, NothingIsKeptForTheNamespacesOfClosedConnections)
{
    // Each round a peer sets as many namespaces, with names as long, as it
    // may, and leaves.
    auto peerSetsNamespacesAndLeaves = [&](size_t round) {
        const UINT64 conn = client->connectionOpenOnlySuccess("127.0.0.1", listener->port().c_str(), GetParam(),
                                                              2000, "", "", 3000);
        ASSERT_NE(conn, 0u);
        for (UINT32 i = 0; i < MSG_MAX_NAMESPACE_PROPERTIES; ++i) {
            Tree data = BinXML::newBinXML("Data");
            Tree ns = data->appendChild("Namespace");
            std::string name = std::to_string(i) + ":";
            name.resize(MSG_MAX_PEER_NAME_LENGTH, 'n');
            ns->appendChild("name", cstring(name.c_str()));
            ns->appendChild("value", cstring("v"));
            ASSERT_NE(client->request(MSG_INTERNAL_MOID, conn, "_internal", "_SETNAMESPACE", data), 0u);
        }
        roundTrip(conn);
        const UINT64 far = server->openedConnections().back();
        EXPECT_EQ(server->changesOf(far).size(), MSG_MAX_NAMESPACE_PROPERTIES + 2) << round;
        EXPECT_TRUE(clientObject->connectionClose(conn));
        ASSERT_TRUE(waitUntil([&] {
            return server->closedConnections().size() == round && client->closedConnections().size() == round;
        }));
        // What the test itself recorded goes too.
        for (TestManager* m : {server.get(), client.get()}) {
            std::lock_guard<std::mutex> guard(m->lock);
            m->changes.clear();
        }
        serverEcho->forget();
        clientObject->forget();
    };
    // The first round leaves what any connection leaves behind for good
    // (tables grown to their size, the TLS library's caches).
    peerSetsNamespacesAndLeaves(1);
    const size_t rounds = 16;
    const size_t before = heapInUse();
    for (size_t round = 2; round <= rounds + 1; ++round)
        peerSetsNamespacesAndLeaves(round);
    const size_t after = heapInUse();
    const size_t grown = after > before ? after - before : 0;
    // Keeping the names would hold more than rounds x 16 KiB (413 to 465 KB
    // measured). The sanitizers' count is exact (about 100 bytes a round,
    // the test's own records); the C library's counts what its threads keep
    // cached for reuse as used, which depends on how they were scheduled: up
    // to 150 KB after these rounds on a loaded machine. More rounds would not
    // widen the gap, as the names' keeper used to forget closed connections
    // once it held those of about 18.
    EXPECT_LT(grown, rounds * MSG_MAX_NAMESPACE_PROPERTIES * MSG_MAX_PEER_NAME_LENGTH);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Handshake, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// Answers the opener's handshake by hand, so that the answers can be played
// with.
// A client manager that opened a connection with a user, and the raw peer
// that accepted it and has read its four handshake requests.
class HandshakeAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.reset(new TestManager("client-type"));
        listening = SocketListener("127.0.0.1", "0");
        const std::string port = std::to_string(ListenerLocalPort(listening));
        std::thread opener([&] { client->connectionOpen("127.0.0.1", port.c_str(), false, 2000, "u", "p"); });
        peer.reset(new RawPeer(static_cast<int>(SocketAccept(listening))));
        opener.join();
        ASSERT_TRUE(waitUntil([&] { return !client->openedConnections().empty(); }));
        conn = client->openedConnections().at(0);
        for (int i = 0; i < 4; ++i) {
            Tree request = peer->read();
            ASSERT_TRUE(request);
            EXPECT_EQ(id(request, "moid"), MSG_INTERNAL_MOID);
            mids[text(request, "request")] = id(request, "mid");
        }
        ASSERT_EQ(mids.size(), 4u);
    }
    void TearDown() override
    {
        client->shutdown();
        SocketClose(listening);
    }
    void answer(const char* request, UINT64 mid, const std::map<std::string, std::string>& data)
    {
        ASSERT_TRUE(peer->send(withData(envelope("VyrResponse", "fromNamespace", "_internal", request,
                                                 MSG_INTERNAL_MOID, mid),
                                        data)));
    }

    boost::shared_ptr<TestManager> client;
    SOCKET listening = 0;
    std::unique_ptr<RawPeer> peer;
    UINT64 conn = 0;
    std::map<std::string, UINT64> mids;
};

TEST_F(HandshakeAnswers, EachInternalAnswerIsTakenOnce)
{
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
    ASSERT_TRUE(peer->send(refusal));
    answer("_SETGETTYPE", mids["_SETGETTYPE"], {{"componentType", "late"}});
    answer("_SETGETOS", mids["_SETGETOS"], {{"os", "plan9"}});
    ASSERT_TRUE(waitUntil([&] { return client->property(conn, "OS") == "plan9"; }));
    EXPECT_EQ(client->property(conn, "auth"), "true");
    EXPECT_EQ(client->property(conn, "authVerify"), "false");
    EXPECT_EQ(client->property(conn, "componentType"), "<none>");
}

TEST_F(HandshakeAnswers, AnAnswerPastThePeersBoundIsNotStored)
{
    OutputCapture errors(stderr);
    answer("_SETGETOS", mids["_SETGETOS"], {{"os", std::string(MSG_MAX_PEER_VALUE_LENGTH + 1, 'o')}});
    answer("_SETGETTYPE", mids["_SETGETTYPE"], {{"componentType", "fits"}});
    ASSERT_TRUE(waitUntil([&] { return client->property(conn, "componentType") == "fits"; }));
    EXPECT_EQ(client->property(conn, "OS"), "<none>");
    EXPECT_EQ(client->changesOf(conn), std::vector<std::string>{"componentType"});
    EXPECT_NE(errors.finish().find("Warning peer's handshake values past their bound"), std::string::npos);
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
