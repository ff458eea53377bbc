// The messaging tests' shared fixture: a manager with a listener, an echo
// object and raw peers, and a check of an envelope's children.
#ifndef VYRSYSTEM_TESTS_MSG_FIXTURE_H
#define VYRSYSTEM_TESTS_MSG_FIXTURE_H

#include "msg_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace msgtest {

class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override { netInit(); }
};
::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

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

inline void expectChildren(const Tree& root, const std::vector<ChildSpec>& expected)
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

}  // namespace msgtest

#endif
