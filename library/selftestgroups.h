// The library's built-in self-test groups: the BinXML tree, the string class
// and the XML document layer. Nothing in the library runs them; a host makes
// a group and calls runAllTests (or runAllTestsAndPrint).
//
// Every test builds its own data and frees it before it returns, and no
// group holds state, so groups may be run any number of times. No test
// touches the file system.
#ifndef VYRSYSTEM_SELFTESTGROUPS_H
#define VYRSYSTEM_SELFTESTGROUPS_H

#include "selftest.h"

#include <vector>

namespace VyrSystem {

// --- BinXML ------------------------------------------------------------------

// Runs BinXMLTest1 to BinXMLTest7, in this order.
class VYR_API BinXMLTestGroup : public Testable {
public:
    void runAllTests(std::vector<TestResult>& results) override;
};

#define VYR_DECLARE_SELF_TEST(Class) \
    class VYR_API Class : public ::VyrSystem::Test { \
    public:                                   \
        Class();                              \
        ~Class() override;                    \
                                              \
    protected:                                \
        bool execute() const override;        \
    };

// "child values": a child of each value type renders its 10 as "10".
VYR_DECLARE_SELF_TEST(BinXMLTest1)
// "node lifetime": removing a root's only child leaves it childless, and a
// new child can then be appended.
VYR_DECLARE_SELF_TEST(BinXMLTest2)
// "child creation test": ten levels of five named children.
VYR_DECLARE_SELF_TEST(BinXMLTest3)
// "node equivalence": firstChild() gives the very node that was appended.
VYR_DECLARE_SELF_TEST(BinXMLTest4)
// "get/set value": each value type reads back what was stored.
VYR_DECLARE_SELF_TEST(BinXMLTest5)
// "to/from binary": a tree survives the byte format unchanged.
VYR_DECLARE_SELF_TEST(BinXMLTest6)
// "FindSimplePath": a path look-up reaches a text value two levels down.
VYR_DECLARE_SELF_TEST(BinXMLTest7)

// --- cstring -----------------------------------------------------------------

// Runs the one CStringTest.
class VYR_API CStringTestGroup : public Testable {
public:
    void runAllTests(std::vector<TestResult>& results) override;
};

// --- XML documents ---------------------------------------------------------------

// Runs XMLDocTest1 to XMLDocTest4, in this order.
class VYR_API XMLTestGroup : public Testable {
public:
    void runAllTests(std::vector<TestResult>& results) override;
};

// "Root node test": a new document's root takes a child.
VYR_DECLARE_SELF_TEST(XMLDocTest1)
// "Node creation": ten levels of five elements with texts.
VYR_DECLARE_SELF_TEST(XMLDocTest2)
// "Remove test": one node has one wrapper, and a node marked for removal
// leaves the tree once its last wrapper is released.
VYR_DECLARE_SELF_TEST(XMLDocTest3)
// "Simple path test": a path look-up reaches a text two levels down.
VYR_DECLARE_SELF_TEST(XMLDocTest4)

}  // namespace VyrSystem

// "cstring test": a long sequence of construction, assignment, appending,
// insertion, replacement and placeholder filling, each result checked.
VYR_DECLARE_SELF_TEST(CStringTest)

#undef VYR_DECLARE_SELF_TEST

#endif
