/*
 * Defines the self-test groups for BinXML trees, the cstring class and XML documents. Each group's
 * runAllTests constructs its tests one at a time, in a fixed order, and passes each to runTest,
 * which appends that test's result to the caller's vector. Each test body builds a fresh document
 * of its own and joins its steps with &&, so the first step that fails short-circuits the rest and
 * the test returns false. The single cstring test is a chain of free functions, each of which
 * checks one area of the class against expected texts through holds.
 */
#include "selftestgroups.h"

#include "binxml.h"
#include "errdefs.h"
#include "memory.h"
#include "xml.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace VyrSystem {

namespace {

// --- BinXML helpers ----------------------------------------------------------

// Removes the root's first child; false when it has none.
bool removeFirstChild(const BinXML::Ptr& root)
{
    // The child pointer is passed on even when it is empty, so the helper's result is simply what
    // markForRemove reports.
    BinXML::Ptr first = root->firstChild();
    return BinXML::markForRemove(first);
}

// A child "testnode" holding 10 of type T renders as "10" (a float as a text
// that starts with "10").
template <typename T>
bool childRendersTen(const BinXML::Ptr& root)
{
    // The node that appendChild returns is not used. firstChild is read instead, and it is the new
    // node only because every caller empties root before the next call.
    root->appendChild("testnode", static_cast<T>(10));
    BinXML::Ptr child = root->firstChild();
    cstring out;
    if (!child || !child->getValueString(out))
        return false;
    // A float may render with a fraction, so only the prefix is checked: a text such as "10.0"
    // passes. Integer types must render as exactly "10".
    if (std::is_floating_point<T>::value)
        return out.find("10", 0) == 0;
    return out == cstring("10");
}

// A child "testnode" created with `initial` reads back exactly that value.
template <typename T>
bool childReadsBack(const BinXML::Ptr& root, T initial)
{
    BinXML::Ptr child = root->appendChild("testnode", initial);
    // read starts at T(), and every initial value used in the tests is nonzero, so a getValue that
    // writes nothing cannot match.
    T read = T();
    return child && child->getValue(read) && read == initial;
}

// As childReadsBack, then the value is replaced and read back again.
template <typename T>
bool childReadsBackAfterSet(const BinXML::Ptr& root, T initial, T replacement)
{
    if (!childReadsBack(root, initial))
        return false;
    // This is the node just appended only while root had no other child, as in the first step of
    // BinXMLTest5.
    BinXML::Ptr child = root->firstChild();
    T read = T();
    return child && child->setValue(replacement) && child->getValue(read) && read == replacement;
}

// --- XML helpers -------------------------------------------------------------

// The element child of `node` that the next level hangs under: its first
// child, or the one after it when that first child is a text.
boost::intrusive_ptr<XMLNode> firstElementChild(const boost::intrusive_ptr<XMLNode>& node)
{
    boost::intrusive_ptr<XMLNode> child = node->firstChild();
    // Only one leading text is skipped. In XMLDocTest2 an element made with a value can have that
    // text ahead of the elements appended under it later.
    if (child && child->type() == XMLNodeText)
        child = child->nextSibling();
    return child;
}

}  // namespace

// --- BinXML group ------------------------------------------------------------

void BinXMLTestGroup::runAllTests(std::vector<TestResult>& results)
{
    { const BinXMLTest1 test; runTest(test, results); }
    { const BinXMLTest2 test; runTest(test, results); }
    { const BinXMLTest3 test; runTest(test, results); }
    { const BinXMLTest4 test; runTest(test, results); }
    { const BinXMLTest5 test; runTest(test, results); }
    { const BinXMLTest6 test; runTest(test, results); }
    { const BinXMLTest7 test; runTest(test, results); }
}

// The name given to Test is the one runAllTestsAndPrint prints next to the verdict.
BinXMLTest1::BinXMLTest1() : Test("child values") {}
BinXMLTest1::~BinXMLTest1() = default;

bool BinXMLTest1::execute() const
{
    // The widths are those of the byte format's nine numeric types, so each
    // child is of a different type.
    const BinXML::Ptr root = BinXML::newBinXML("TestDoc");
    // Each removeFirstChild empties root again, so the next childRendersTen finds its own node
    // through firstChild. The nine calls cover nine distinct types.
    return childRendersTen<UINT32>(root) && removeFirstChild(root) &&
           childRendersTen<INT32>(root) && removeFirstChild(root) &&
           childRendersTen<UINT64>(root) && removeFirstChild(root) &&
           childRendersTen<INT64>(root) && removeFirstChild(root) &&
           childRendersTen<unsigned short>(root) && removeFirstChild(root) &&
           childRendersTen<short>(root) && removeFirstChild(root) &&
           childRendersTen<float>(root) && removeFirstChild(root) &&
           childRendersTen<unsigned char>(root) && removeFirstChild(root) &&
           childRendersTen<char>(root);
}

BinXMLTest2::BinXMLTest2() : Test("node lifetime") {}
BinXMLTest2::~BinXMLTest2() = default;

bool BinXMLTest2::execute() const
{
    const BinXML::Ptr root = BinXML::newBinXML("TestDoc");
    if (!root)
        return false;
    // Two rounds show that a removed child really leaves root empty and that root can be reused
    // afterwards. The final append repeats that check once more.
    for (int round = 0; round < 2; ++round) {
        root->appendChild("child");
        if (!root->firstChild() || !removeFirstChild(root) || root->firstChild())
            return false;
    }
    root->appendChild("child2");
    return static_cast<bool>(root->firstChild());
}

BinXMLTest3::BinXMLTest3() : Test("child creation test") {}
BinXMLTest3::~BinXMLTest3() = default;

bool BinXMLTest3::execute() const
{
    const BinXML::Ptr root = BinXML::newBinXML("smurf");
    BinXML::Ptr current = root;
    // Ten levels of five children each. After each level the test descends into the first child,
    // and a missing child at any level fails the test.
    for (INT32 level = 0; level < 10; ++level) {
        for (INT32 index = 0; index < 5; ++index)
            current->appendChild(cstring("hallo-%x.%x").arg(level, 1, 10).arg(index, 1, 10));
        current = current->firstChild();
        if (!current)
            return false;
    }
    return true;
}

BinXMLTest4::BinXMLTest4() : Test("node equivalence") {}
BinXMLTest4::~BinXMLTest4() = default;

bool BinXMLTest4::execute() const
{
    const BinXML::Ptr root = BinXML::newBinXML("TestDoc");
    const BinXML::Ptr child = root->appendChild("child");
    // Two separate firstChild calls must compare equal to each other and to the returned child.
    // The check is on pointer equality, not on content.
    return child && root->firstChild() == child && root->firstChild() == root->firstChild();
}

BinXMLTest5::BinXMLTest5() : Test("get/set value") {}
BinXMLTest5::~BinXMLTest5() = default;

bool BinXMLTest5::execute() const
{
    const BinXML::Ptr root = BinXML::newBinXML("TestDoc");
    // Only the UINT32 step also goes through setValue. The other types check only a read-back of
    // their initial value.
    return childReadsBackAfterSet<UINT32>(root, 10, 40) && removeFirstChild(root) &&
           childReadsBack<INT32>(root, -40) && removeFirstChild(root) &&
           childReadsBack<INT64>(root, -90) && removeFirstChild(root) &&
           childReadsBack<unsigned short>(root, 1000) && removeFirstChild(root) &&
           childReadsBack<short>(root, -900) && removeFirstChild(root) &&
           childReadsBack<float>(root, 10.5f) && removeFirstChild(root) &&
           childReadsBack<unsigned char>(root, 255) && removeFirstChild(root) &&
           childReadsBack<char>(root, static_cast<char>(-126));
}

BinXMLTest6::BinXMLTest6() : Test("to/from binary") {}
BinXMLTest6::~BinXMLTest6() = default;

bool BinXMLTest6::execute() const
{
    const BinXML::Ptr root = BinXML::newBinXML("TestDoc");
    root->appendChild("child");
    // The tree is serialised and parsed back, then compared by its text rendering, since the two
    // trees are distinct objects.
    const BinXML::Ptr parsed = BinXML::fromBinary(root->toBinary());
    return parsed && root->toString(true) == parsed->toString(true);
}

BinXMLTest7::BinXMLTest7() : Test("FindSimplePath") {}
BinXMLTest7::~BinXMLTest7() = default;

bool BinXMLTest7::execute() const
{
    const BinXML::Ptr root = BinXML::newBinXML("TestDoc");
    // The chain relies on appendChild returning the new child, so each call hangs one level below
    // the previous one.
    root->appendChild("testnode")->appendChild("child2")->appendChild("child3", cstring("Yay"));
    const BinXML::Ptr found = root->findSimplePath("testnode/child2");
    const BinXML::Ptr leaf = found ? found->firstChild() : BinXML::Ptr();
    cstring out;
    return leaf && leaf->getValueString(out) && out == cstring("Yay");
}

// --- cstring group -----------------------------------------------------------

void CStringTestGroup::runAllTests(std::vector<TestResult>& results)
{
    const CStringTest test;
    runTest(test, results);
}

// --- XML group ---------------------------------------------------------------

void XMLTestGroup::runAllTests(std::vector<TestResult>& results)
{
    { const XMLDocTest1 test; runTest(test, results); }
    { const XMLDocTest2 test; runTest(test, results); }
    { const XMLDocTest3 test; runTest(test, results); }
    { const XMLDocTest4 test; runTest(test, results); }
}

XMLDocTest1::XMLDocTest1() : Test("Root node test") {}
XMLDocTest1::~XMLDocTest1() = default;

bool XMLDocTest1::execute() const
{
    const boost::shared_ptr<XMLDoc> doc = XMLDoc::newXMLDoc("TestDoc");
    // A null document yields a null root, and the test then fails instead of dereferencing it.
    const boost::intrusive_ptr<XMLNode> root = doc ? doc->rootNode() : nullptr;
    return root && root->appendChild("testnode");
}

XMLDocTest2::XMLDocTest2() : Test("Node creation") {}
XMLDocTest2::~XMLDocTest2() = default;

bool XMLDocTest2::execute() const
{
    const boost::shared_ptr<XMLDoc> doc = XMLDoc::newXMLDoc("SampleDocument");
    boost::intrusive_ptr<XMLNode> current = doc ? doc->rootNode() : nullptr;
    // The loop stops early once current becomes null. The check after the loop then fails the
    // test.
    for (int level = 0; level < 10 && current; ++level) {
        for (INT32 index = 0; index < 5; ++index) {
            const boost::intrusive_ptr<XMLNode> element =
                current->appendChild("adfsdf", cstring("hallo%x").arg(index, 1, 10));
            cstring text;
            // The result of textNode is ignored. Only the call itself is exercised here.
            element->textNode(text);
        }
        current = firstElementChild(current);
    }
    if (!current)
        return false;
    // From a node ten levels down, parentDoc must lead back to a document whose root still has
    // children.
    const boost::shared_ptr<XMLDoc> parent = current->parentDoc();
    const boost::intrusive_ptr<XMLNode> root = parent ? parent->rootNode() : nullptr;
    return root && root->firstChild();
}

XMLDocTest3::XMLDocTest3() : Test("Remove test") {}
XMLDocTest3::~XMLDocTest3() = default;

bool XMLDocTest3::execute() const
{
    const boost::shared_ptr<XMLDoc> doc = XMLDoc::newXMLDoc("TestDoc");
    const boost::intrusive_ptr<XMLNode> root = doc->rootNode();
    boost::intrusive_ptr<XMLNode> appended = root->appendChild("child1");
    boost::intrusive_ptr<XMLNode> first = root->firstChild();
    boost::intrusive_ptr<XMLNode> again = root->firstChild();
    if (!appended || appended != first || first != again)
        return false;
    // The node is marked while three references to it are still held. A leaf is then added to it,
    // and the test passes only if root shows no child once all the references are dropped.
    if (!XMLNode::markForRemove(again))
        return false;
    first->appendChild("newleaf");
    appended.reset();
    first.reset();
    again.reset();
    return !root->firstChild();
}

XMLDocTest4::XMLDocTest4() : Test("Simple path test") {}
XMLDocTest4::~XMLDocTest4() = default;

bool XMLDocTest4::execute() const
{
    const boost::shared_ptr<XMLDoc> doc = XMLDoc::newXMLDoc("TestDoc");
    doc->rootNode()->appendChild("testnode")->appendChild("child2")->appendChild("child3", "Yay");
    const boost::intrusive_ptr<XMLNode> found = doc->rootNode()->findSimplePath("testnode/child2");
    const boost::intrusive_ptr<XMLNode> leaf = found ? found->firstChild() : nullptr;
    cstring text;
    return leaf && leaf->textNode(text) && text == cstring("Yay");
}

}  // namespace VyrSystem

// --- the cstring test --------------------------------------------------------

namespace {

// s holds exactly the text `expected` (and so no zero byte inside).
bool holds(const cstring& s, const char* expected)
{
    // Lengths are compared as well, because strcmp stops at a zero byte and would miss one stored
    // inside s.
    return s.length() == std::strlen(expected) && std::strcmp(s.c_str(), expected) == 0;
}

bool constructs()
{
    const char* sample = "This is A T E S T string , used, for, different     things";
    cstring whole(sample);
    cstring limited(sample, 5);
    cstring copy(whole);
    cstring fromChar('a');
    const std::string standard("blah blah standard string");
    cstring fromStandard(standard);
    cstring empty;
    // The limit of 100 is longer than the text, and the result must still be just "hello world".
    cstring bounded("hello world", 100);
    cstring fromZero('\0');
    // A copy must not share storage with its source. An empty text and one made from the zero char
    // must both have size 1.
    if (!holds(whole, sample) || !holds(limited, "This ") || !holds(copy, sample) ||
        copy.data == whole.data || !holds(fromChar, "a") ||
        !holds(fromStandard, standard.c_str()) || empty.size != 1 ||
        !holds(bounded, "hello world") || fromZero.size != 1)
        return false;
    // The assignments are ordered so that each source is read before it is itself overwritten. For
    // example, whole is copied into empty before whole receives limited.
    empty = whole;
    whole = limited;
    limited = bounded;
    bounded = standard;
    fromZero = fromChar;
    return holds(empty, sample) && holds(whole, "This ") && holds(limited, "hello world") &&
           holds(bounded, standard.c_str()) && holds(fromZero, "a");
}

bool appends()
{
    cstring grown("hello");
    grown += " world";
    grown += 'a';
    // Appending the zero char and then a null pointer must leave the text unchanged, so the result
    // is still "hello worlda".
    grown += '\0';
    grown += static_cast<const char*>(nullptr);
    cstring joined;
    joined = cstring("hello") + " world";
    cstring appended("hello");
    return holds(grown, "hello worlda") && holds(joined, "hello world") &&
           appended.append(cstring(" world")) && holds(appended, "hello world");
}

bool assignsWithLimits()
{
    struct Case {
        unsigned long limit;
        const char* expected;
    };
    // A limit of 0 copies the whole text, 200 is past the end and also gives "one", and 1 gives
    // "o".
    const Case cases[] = {{0, "one"}, {200, "one"}, {1, "o"}};
    cstring target;
    for (const Case& c : cases) {
        if (!target.assign("one", c.limit) || !holds(target, c.expected))
            return false;
    }
    return true;
}

bool appendsAndInserts()
{
    cstring digits("123");
    if (!digits.append(cstring("456")) || !holds(digits, "123456"))
        return false;
    digits = cstring("");
    if (!digits.append(cstring("456")) || !holds(digits, "456"))
        return false;
    cstring unchanged("123");
    // Appending an empty text must report false and leave the text as it was.
    if (unchanged.append(cstring("")) || !holds(unchanged, "123"))
        return false;
    cstring limited("123");
    // The count of 3 takes only "456" from "456789".
    if (!limited.append(cstring("456789"), 3) || !holds(limited, "123456"))
        return false;
    cstring inserted("123");
    if (!inserted.insert(0, cstring("0"), 0, 1) || !holds(inserted, "0123"))
        return false;
    return holds(limited + inserted, "1234560123");
}

bool assignsTemplates()
{
    cstring pattern("this is %x a test");
    cstring word("hello");
    // arg works on a copy, so pattern keeps its placeholder. The reassignments that follow show
    // that filled, pattern and word share nothing.
    const cstring filled = cstring(pattern).arg(word);
    pattern = word;
    word = cstring("this is %x a test");
    return holds(filled, "this is hello a test") && holds(pattern, "hello") &&
           holds(word, "this is %x a test");
}

bool replaces()
{
    struct Case {
        unsigned long pos;
        unsigned long count;
        const char* with;
        bool changes;
        const char* expected;
    };
    const Case cases[] = {
        {0, 5, "98765", true, "98765"},
        {1, 4, "12345", true, "h12345"},
        {20, 6, " world", false, "hello"},  // beyond the end: refused
        {0, 999, " world", true, " world"},  // clipped to the whole text
        {0, 5, "", true, ""},
    };
    // Every case starts from a fresh copy of "hello". For example, the second case replaces "ello"
    // at positions 1 to 4 and gives "h12345".
    const cstring original("hello");
    for (const Case& c : cases) {
        cstring edited(original);
        if (edited.replace(c.pos, c.count, cstring(c.with)) != c.changes || !holds(edited, c.expected))
            return false;
    }
    return true;
}

bool replacesAll()
{
    struct Case {
        const char* what;
        const char* with;
        bool changes;
        const char* expected;
    };
    // A replacement that contains what it replaces must not loop.
    const Case cases[] = {
        {"j", "l", true, "heoheo laaaa"},
        {"", "j", false, "heoheo laaaa"},
        {"aaaa", "jklsfjsdj", true, "heoheo ljklsfjsdj"},
        {"heo", "heo", true, "heoheo ljklsfjsdj"},
        {"heoheo", "heo", true, "heo ljklsfjsdj"},
    };
    // The cases run in sequence on one string, each starting from the previous result. An empty
    // pattern is refused, and replacing "heo" with "heo" reports a change while the text stays the
    // same.
    cstring working("heoheo jaaaa");
    for (const Case& c : cases) {
        if (working.replaceAll(cstring(c.what), cstring(c.with)) != c.changes ||
            !holds(working, c.expected))
            return false;
    }
    return true;
}

bool reassigns()
{
    // The repeated and empty texts check reassignment into a buffer already in use, whether it
    // must grow or shrink.
    const char* texts[] = {"hello", "HELLO", "", "hello", "this is a test of the cstring class",
                           "1234", "blahblahblah", "1234", "blahblahblah"};
    cstring target;
    for (const char* text : texts) {
        target = cstring(text);
        if (!holds(target, text))
            return false;
    }
    return true;
}

}  // namespace

CStringTest::CStringTest() : Test("cstring test") {}
CStringTest::~CStringTest() = default;

bool CStringTest::execute() const
{
    // The areas run in this order, and the first one that returns false ends the test.
    return constructs() && appends() && assignsWithLimits() && appendsAndInserts() &&
           assignsTemplates() && replaces() && replacesAll() && reassigns();
}
