/*
 * Exercises the XML layer over libxml2 and libxslt: parsing, navigating and editing nodes,
 * removing subtrees, XPath queries, XSLT transforms and conversion to BinXML. Each test builds its
 * own document with parse or XMLDoc::newXMLDoc, holds Node wrappers and XPathNodeSet results, and
 * checks both values and pointer identity, because every route to one libxml2 node must yield the
 * same wrapper. The removal tests release wrappers, node sets and documents in chosen orders,
 * since a removed subtree is freed only once nothing refers into it. Some tests touch process-wide
 * libxml2 state (parser switches, error handler, entity loader) and check that the host's own raw
 * calls keep their behaviour.
 */
#include "xml.h"

#include "binxml.h"
#include "child_process.h"
#include "errdefs.h"
#include "error_code.h"
#include "output_capture.h"
#include "xml_test_support.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace VyrSystem;

namespace {

// Wrappers are counted intrusively. Several removal tests depend on this: dropping the last Node
// that points at a marked node is what takes that node out of the tree.
typedef boost::intrusive_ptr<XMLNode> Node;

// Only text.c_str() is passed, and text is a const reference that lives until the call returns. A
// parse failure comes back as an XMLException from newFromString (code 1202 in ParseFailures), so
// callers that expect failure wrap it in errorCodeOf or a try block.
boost::shared_ptr<XMLDoc> parse(const std::string& text)
{
    return XMLDoc::newFromString(cstring(text.c_str()));
}

// ------------------------------------------------------------ identity

TEST(XmlIdentity, EveryWayToANodeGivesTheSameWrapper)
{
    // The same element is reached by rootNode, by the parent of a child, by findFirst, by sibling
    // steps and by an XPath set. Comparing get() shows that one wrapper object is shared, not just
    // that the contents match.
    auto doc = parse("<r><a/><b/></r>");
    Node root = doc->rootNode();
    EXPECT_EQ(root.get(), doc->rootNode().get());
    EXPECT_EQ(root.get(), root->firstChild()->parent().get());
    EXPECT_EQ(root.get(), XPathContext::findFirst(doc, "/r").get());
    Node b = root->lastChild();
    EXPECT_EQ(b.get(), root->firstChild()->nextSibling().get());
    EXPECT_EQ(b.get(), doc->evaluateXPath("//b")->itemAt(0).get());
}

// The only wrapper for <a> goes out of scope first. Asking for a again must give a wrapper that
// points at the same libxml2 node and still reads "x", so releasing a handle must not free a node
// that is still linked.
TEST(XmlIdentity, ANewWrapperAfterAllPointersAreReleasedIsUsable)
{
    auto doc = parse("<r><a>x</a></r>");
    xmlNode* raw = nullptr;
    {
        Node a = doc->rootNode()->firstChild();
        // The raw pointer is only compared afterwards and never dereferenced, so it stays valid to
        // hold after the wrapper is gone.
        raw = a->rawPointer();
    }
    Node again = doc->rootNode()->firstChild();
    EXPECT_EQ(raw, again->rawPointer());
    EXPECT_EQ("x", str(again->textNode()));
}

// Seventy thousand copies push one wrapper's count past 65535. Shrinking back to a single copy and
// reading the name checks that the count neither wrapped nor reached zero early. The survivor must
// also still be the wrapper that rootNode hands out.
TEST(XmlIdentity, WrapperCountIsNotLimitedTo16Bits)
{
    auto doc = parse("<r/>");
    std::vector<Node> holders(70000, doc->rootNode());
    holders.resize(1);
    EXPECT_EQ("r", str(holders[0]->name()));
    EXPECT_EQ(holders[0].get(), doc->rootNode().get());
}

// The XMLDoc shared_ptr goes out of scope while a leaf wrapper is still held. The leaf must still
// read its text and reach its document through parentDoc, so a Node keeps its document alive.
TEST(XmlIdentity, NodeKeepsItsDocumentAlive)
{
    Node leaf;
    {
        auto doc = parse("<r><a>kept</a></r>");
        leaf = doc->rootNode()->firstChild();
    }
    EXPECT_EQ("kept", str(leaf->textNode()));
    EXPECT_EQ("r", str(leaf->parentDoc()->rootNode()->name()));
}

TEST(XmlIdentity, FromRawRefusesNullAndForeignNodes)
{
    auto doc = parse("<r/>");
    auto other = parse("<o/>");
    // A null pointer and a node from another document both raise 1215: from_raw accepts only nodes
    // of its own document.
    EXPECT_EQ(1215, errorCodeOf<XMLException>([&] { doc->from_raw(nullptr); }));
    EXPECT_EQ(1215, errorCodeOf<XMLException>([&] { doc->from_raw(other->rootNode()->rawPointer()); }));
}

// ------------------------------------------------------------ navigation

TEST(XmlNavigation, NodesOfEveryKindAreReachable)
{
    // The mixed content, in order, is text t1, element a, a comment, element b holding CDATA, then
    // text t2. Text reports XMLNodeText and the name "text", so find("text") returns the first
    // text child. Comments fall under XMLNodeOther.
    auto doc = parse("<r>t1<a/><!--c--><b><![CDATA[a<b]]></b>t2</r>");
    Node root = doc->rootNode();
    Node first = root->firstChild();
    EXPECT_EQ(XMLNodeText, first->type());
    EXPECT_EQ("text", str(first->name()));
    EXPECT_EQ("t1", str(first->content()));
    EXPECT_EQ(first.get(), root->find("text").get());
    EXPECT_EQ("t2", str(root->lastChild()->content()));
    Node comment = root->find("b")->previousSibling();
    EXPECT_EQ(XMLNodeOther, comment->type());
    EXPECT_EQ("c", str(comment->content()));
    // Above the root element sits the document node, whose type is XMLNodeDocument and whose
    // parent is empty.
    Node document = root->parent();
    EXPECT_EQ(XMLNodeDocument, document->type());
    EXPECT_FALSE(document->parent());
    EXPECT_EQ(XMLNodeElement, root->type());
    // content() of an element reads empty even though its children hold t1 and t2. For text,
    // comment and CDATA nodes it returns the node's own characters.
    EXPECT_EQ("", str(root->content()));
    EXPECT_FALSE(root->find("missing"));
    EXPECT_FALSE(root->find("a")->firstChild());
    // CDATA content comes back raw: "a<b" with no escaping.
    EXPECT_EQ("a<b", str(root->find("b")->firstChild()->content()));
}

TEST(XmlNavigation, DepthPositionAndChildCount)
{
    // The children of r are x, a, y and b. Depth is 0 for the document node and 1 for the root, so
    // c under b is 3. position numbers element siblings from 1 (a is 1, b is 2) and gives 0 to
    // text. countChildren counts only the two elements and skips x and y.
    auto doc = parse("<r>x<a/>y<b><c/></b></r>");
    Node root = doc->rootNode();
    Node b = root->find("b");
    EXPECT_EQ(1, root->depth());
    EXPECT_EQ(2, b->depth());
    EXPECT_EQ(3, b->firstChild()->depth());
    EXPECT_EQ(0, root->parent()->depth());
    EXPECT_EQ(1u, root->find("a")->position());
    EXPECT_EQ(2u, b->position());
    EXPECT_EQ(0u, root->firstChild()->position());
    EXPECT_EQ(2u, root->countChildren());
    EXPECT_EQ(0u, root->find("a")->countChildren());
}

TEST(XmlNavigation, SimplePaths)
{
    // A step names a whole element name: "a" passes over the "ab" before it.
    auto doc = parse("<r><ab><b>decoy</b></ab><a><b>deep</b></a><a><c/></a></r>");
    Node root = doc->rootNode();
    Node b = root->find("a")->firstChild();
    // Paths are relative to the node and match whole names only. A trailing slash is accepted. A
    // leading slash, an empty step, an empty path or "/" finds nothing, as does a path with a
    // missing or extra step.
    struct Case {
        const char* path;
        bool finds;
    } cases[] = {
        {"a/b", true}, {"a/b/", true}, {"/a/b", false}, {"a//b", false},
        {"", false},   {"/", false},   {"a/c", false},  {"a/b/x", false},
    };
    for (const Case& c : cases) {
        Node found = root->findSimplePath(c.path);
        EXPECT_EQ(c.finds ? b.get() : nullptr, found.get()) << c.path;
    }
    // textNodeValue follows the same path rules and then reads the text of the node it reaches.
    EXPECT_EQ("deep", str(root->textNodeValue("a/b")));
    cstring out("untouched");
    // When the path fails, the out overload returns false and leaves out unchanged.
    EXPECT_FALSE(root->textNodeValue("a/x", out));
    EXPECT_EQ("untouched", str(out));
    // The first a holds only element b and no text, so the lookup fails instead of returning an
    // empty string.
    EXPECT_FALSE(root->textNodeValue("a", out));
    // The first child of b is the text "deep". A path search from a text node finds nothing.
    EXPECT_FALSE(b->firstChild()->findSimplePath("x"));
}

// ------------------------------------------------------------ attributes

TEST(XmlAttributes, AppendSetReadListAndRemove)
{
    // newXMLDoc builds a document whose root element has the given name and no attributes.
    auto doc = XMLDoc::newXMLDoc("r");
    Node root = doc->rootNode();
    // The deque starts with "stale". With no attributes, attributeList returns false and keeps
    // that entry (size 1). Once the list succeeds there are exactly two names, so a successful
    // call replaces the deque's contents.
    std::deque<cstring> names{"stale"};
    EXPECT_FALSE(root->attributeList(names));
    EXPECT_EQ(1u, names.size());
    root->appendAttribute("a", "1");
    EXPECT_TRUE(root->setAttribute("b", "2"));
    // setAttribute on an existing name replaces its value. Markup characters are stored literally
    // and come back unescaped.
    EXPECT_TRUE(root->setAttribute("a", "one & <two>"));
    ASSERT_TRUE(root->attributeList(names));
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ("a", str(names[0]));
    EXPECT_EQ("b", str(names[1]));
    EXPECT_EQ("one & <two>", str(root->attributeValue("a")));
    // Removing reports true only when the attribute was present, so a second remove of the same
    // name returns false.
    EXPECT_TRUE(root->removeAttribute("a"));
    EXPECT_FALSE(root->removeAttribute("a"));
    cstring out("untouched");
    // The out overload leaves out untouched when the attribute is missing. The one-argument form
    // gives an empty string instead.
    EXPECT_FALSE(root->attributeValue("a", out));
    EXPECT_EQ("untouched", str(out));
    EXPECT_EQ("", str(root->attributeValue("a")));
    // An empty name makes the lookup and remove return false, but append and set raise 1216.
    EXPECT_FALSE(root->attributeValue("", out));
    EXPECT_FALSE(root->removeAttribute(""));
    EXPECT_EQ(1216, errorCodeOf<XMLException>([&] { root->appendAttribute("", "x"); }));
    EXPECT_EQ(1216, errorCodeOf<XMLException>([&] { root->setAttribute("", "x"); }));
    // appendChild("t", "x") gives an element whose first child is text. Putting an attribute on
    // that text node raises 1217.
    EXPECT_EQ(1217, errorCodeOf<XMLException>([&] { root->appendChild("t", "x")->firstChild()->appendAttribute("a", "1"); }));
    // The reparse checks that the attributes set through the wrapper survive serialization.
    auto reparsed = XMLDoc::newFromString(doc->toString());
    EXPECT_EQ("2", str(reparsed->rootNode()->attributeValue("b")));
}

TEST(XmlAttributes, RemovingADefaultFromTheDtdLeavesTheDtdIntact)
{
    // The attribute d exists only as a DTD default. attributeValue still reports it, but
    // removeAttribute returns false because the element carries no d of its own, and the ATTLIST
    // declaration must remain in the serialized document.
    auto doc = parse("<!DOCTYPE r [<!ATTLIST r d CDATA \"dflt\">]><r/>");
    Node root = doc->rootNode();
    EXPECT_EQ("dflt", str(root->attributeValue("d")));
    EXPECT_FALSE(root->removeAttribute("d"));
    EXPECT_EQ("dflt", str(root->attributeValue("d")));
    EXPECT_NE(std::string::npos, str(doc->toString()).find("ATTLIST r d CDATA \"dflt\""));
}

TEST(XmlAttributes, AttributeWrappersSurviveRemovalAndNewValues)
{
    auto doc = parse("<r a='old' b='gone'/>");
    // Three wrappers are held: attribute a, its value text "old", and attribute b.
    Node a = doc->evaluateXPath("/r/@a")->itemAt(0);
    Node oldValue = a->firstChild();
    Node b = doc->evaluateXPath("/r/@b")->itemAt(0);
    ASSERT_TRUE(a && oldValue && b);
    EXPECT_EQ("old", str(a->content()));
    // After a is set and b removed, the old value text still reads "old" and the a wrapper reads
    // "new". The value node is replaced and the attribute node is kept. The detached b still reads
    // "gone" while the element no longer reports it.
    EXPECT_TRUE(doc->rootNode()->setAttribute("a", "new"));
    EXPECT_TRUE(doc->rootNode()->removeAttribute("b"));
    EXPECT_EQ("old", str(oldValue->content()));
    EXPECT_EQ("new", str(a->content()));
    EXPECT_EQ("gone", str(b->content()));
    EXPECT_EQ("new", str(doc->rootNode()->attributeValue("a")));
    EXPECT_EQ("", str(doc->rootNode()->attributeValue("b")));
}

TEST(XmlAttributes, NewValueOfADtdIdIsWhatIdFinds)
{
    // The DTD declares key as an ID, so the XPath id() function finds elements through the
    // document's ID table, not by scanning attributes.
    auto doc = parse("<!DOCTYPE r [<!ATTLIST e key ID #IMPLIED>]><r><e key='old'/><e key='other'/></r>");
    Node first = doc->rootNode()->firstChild();
    Node second = first->nextSibling();
    // byId returns the single match or an empty Node. EXPECT_TRUE flags an expression that failed
    // to evaluate, which is different from a set with no items.
    auto byId = [&](const char* value) {
        boost::shared_ptr<XPathNodeSet> found = doc->evaluateXPath(cstring("id('") + value + "')");
        EXPECT_TRUE(found) << value;
        return found && found->size() == 1 ? found->itemAt(0) : Node();
    };
    ASSERT_EQ(first.get(), byId("old").get());
    // Changing an ID value must move the table entry: id('new') finds the first element, id('old')
    // finds nothing, and the other element is unaffected.
    EXPECT_TRUE(first->setAttribute("key", "new"));
    EXPECT_EQ(first.get(), byId("new").get());
    EXPECT_EQ(0u, doc->evaluateXPath("id('old')")->size());
    EXPECT_EQ(second.get(), byId("other").get());
}

// The removed attribute lives on in the query's result, but no longer
// holds its value as an ID.
TEST(XmlAttributes, AnIdRemovedWhileAQueryHoldsItCanBeGivenAgain)
{
    auto doc = parse("<!DOCTYPE r [<!ATTLIST e key ID #IMPLIED>]><r><e key='k'/></r>");
    Node element = doc->rootNode()->firstChild();
    // This set holds the key attribute alive through its removal below.
    boost::shared_ptr<XPathNodeSet> held = doc->evaluateXPath("/r/e/@key");
    ASSERT_EQ(1u, held->size());
    EXPECT_TRUE(element->removeAttribute("key"));
    EXPECT_EQ(0u, doc->evaluateXPath("id('k')")->size());
    // Giving the same value again must register it as an ID once more, even though the removed
    // attribute holding "k" still exists in held.
    EXPECT_TRUE(element->setAttribute("key", "k"));
    boost::shared_ptr<XPathNodeSet> found = doc->evaluateXPath("id('k')");
    ASSERT_EQ(1u, found->size());
    EXPECT_EQ(element.get(), found->itemAt(0).get());
    EXPECT_EQ("k", str(held->itemAt(0)->content()));
}

// ------------------------------------------------------------ building

TEST(XmlBuilding, TextIsStoredLiterally)
{
    // Each text holds characters that are special in markup, including an entity reference and the
    // CDATA terminator. None of them may be escaped in storage or lost on a round trip.
    const char* texts[] = {"a & b", "x < y > z", "&amp; stays", "<tag/>", "]]> and \"quotes\" 'too'"};
    for (const char* text : texts) {
        auto doc = XMLDoc::newXMLDoc("r");
        Node root = doc->rootNode();
        // The text is added four ways: as a new child, as the next sibling, as the previous
        // sibling, and through setTextNode on an empty element.
        Node child = root->appendChild("c", text);
        Node next = child->appendNextSibling("n", text);
        Node prev = child->appendPrevSibling("p", text);
        Node set = root->appendChild("s");
        EXPECT_TRUE(set->setTextNode(text));
        for (const Node& n : {child, next, prev, set})
            EXPECT_EQ(text, str(n->textNode())) << text;
        // Serializing the document and parsing it again must give back the same text under each of
        // the four names.
        auto reparsed = XMLDoc::newFromString(doc->toString());
        Node again = reparsed->rootNode();
        for (const char* name : {"c", "n", "p", "s"})
            EXPECT_EQ(text, str(again->find(name)->textNode())) << name << ": " << text;
        // toString of a single element gives a fragment that parses on its own as a document.
        EXPECT_EQ(text, str(XMLDoc::newFromString(child->toString())->rootNode()->textNode()));
    }
}

TEST(XmlBuilding, SiblingsGoRightBeforeAndAfter)
{
    auto doc = XMLDoc::newXMLDoc("r");
    Node root = doc->rootNode();
    Node mid = root->appendChild("mid");
    mid->appendNextSibling("after");
    mid->appendPrevSibling("before", "t");
    // A node's toString has no XML declaration and no indentation. The siblings sit right next to
    // mid, on either side.
    EXPECT_EQ("<r><before>t</before><mid/><after/></r>", str(root->toString()));
    // An empty name makes the sibling calls return an empty handle instead of raising, and nothing
    // is added: countChildren stays at 3.
    EXPECT_FALSE(mid->appendNextSibling(""));
    EXPECT_FALSE(mid->appendPrevSibling("", "x"));
    EXPECT_EQ(3u, root->countChildren());
    // The document node takes no siblings.
    EXPECT_FALSE(root->parent()->appendNextSibling("x"));
}

TEST(XmlBuilding, RefusedArguments)
{
    auto doc = XMLDoc::newXMLDoc("r");
    Node root = doc->rootNode();
    // text is the text node inside <c>t</c>.
    Node text = root->appendChild("c", "t")->firstChild();
    EXPECT_EQ(1216, errorCodeOf<XMLException>([&] { root->appendChild(""); }));
    EXPECT_EQ(1216, errorCodeOf<XMLException>([&] { root->appendChild("", "x"); }));
    // A text node refuses a child element with 1208, while an empty element name raises 1216 in
    // every form.
    EXPECT_EQ(1208, errorCodeOf<XMLException>([&] { text->appendChild("x"); }));
    EXPECT_EQ(1216, errorCodeOf<XMLException>([&] { XMLDoc::newXMLDoc(""); }));
    // setTextNode on a text node returns false and leaves its content alone.
    EXPECT_FALSE(text->setTextNode("x"));
    EXPECT_EQ("t", str(text->content()));
    // None of the refused calls added anything: r still holds only c.
    EXPECT_EQ(1u, root->countChildren());
}

TEST(XmlBuilding, SetTextNodeReplacesAllContent)
{
    // a holds x, then b, then y.
    auto doc = parse("<r><a>x<b/>y</a></r>");
    Node a = doc->rootNode()->firstChild();
    Node b = a->find("b");
    // setTextNode drops every child of a, elements included, and leaves one text node. The b
    // wrapper survives the removal, detached with no parent.
    EXPECT_TRUE(a->setTextNode("only"));
    EXPECT_EQ("<a>only</a>", str(a->toString()));
    EXPECT_EQ("b", str(b->name()));
    EXPECT_FALSE(b->parent());
    // Empty text leaves a with no child at all, not an empty text node.
    EXPECT_TRUE(a->setTextNode(""));
    EXPECT_FALSE(a->firstChild());
}

TEST(XmlBuilding, AppendCopyDeepShallowAndAcrossDocuments)
{
    auto source = parse("<s><item k='v'><inner>deep</inner></item></s>");
    Node item = source->rootNode()->firstChild();
    auto target = XMLDoc::newXMLDoc("t");
    Node root = target->rootNode();
    // A deep copy takes the children. A shallow copy keeps the attributes but drops <inner>.
    Node deep = root->appendCopy(item, true);
    Node shallow = root->appendCopy(item, false);
    EXPECT_EQ("<item k=\"v\"><inner>deep</inner></item>", str(deep->toString()));
    EXPECT_EQ("<item k=\"v\"/>", str(shallow->toString()));
    // The copy belongs to the target document, and the first call puts it first.
    EXPECT_EQ(target.get(), deep->parentDoc().get());
    EXPECT_EQ(deep.get(), root->firstChild().get());
    // With the source document and its wrapper released, the copy must still read its content, so
    // it shares no nodes with the source.
    source.reset();
    item.reset();
    EXPECT_EQ("deep", str(deep->textNodeValue("inner")));
    // A null source raises 1216 and the document node raises 1214. Copying the text of inner into
    // root returns the new text node, and copying anything into that text node raises 1213.
    EXPECT_EQ(1216, errorCodeOf<XMLException>([&] { root->appendCopy(Node(), true); }));
    EXPECT_EQ(1214, errorCodeOf<XMLException>([&] { root->appendCopy(root->parent(), true); }));
    EXPECT_EQ(1213, errorCodeOf<XMLException>([&] { root->appendCopy(deep->find("inner")->firstChild(), true)->appendCopy(deep, true); }));
}

TEST(XmlBuilding, AppendCopyOfTextMergedIntoTheLastTextGivesThatNode)
{
    // The text "two" is copied into a, whose last child is already the text "one".
    auto doc = parse("<r><a>one</a><b>two</b></r>");
    Node a = doc->rootNode()->firstChild();
    Node oneText = a->firstChild();
    // libxml2 merges a text node added after a text node. appendCopy must then return the existing
    // node, now reading "onetwo", not a wrapper for a copy that was merged away.
    Node merged = a->appendCopy(doc->rootNode()->lastChild()->firstChild(), true);
    EXPECT_EQ(oneText.get(), merged.get());
    EXPECT_EQ("onetwo", str(merged->content()));
    EXPECT_EQ(merged.get(), a->lastChild().get());
}

// ------------------------------------------------------------ removal

TEST(XmlRemoval, MarkedChildGoesWhenItsLastPointerGoes)
{
    auto doc = XMLDoc::newXMLDoc("TestDoc");
    Node root = doc->rootNode();
    // c, f1 and f2 are three handles on one wrapper object, as the two checks that follow show.
    Node c = root->appendChild("child1");
    Node f1 = root->firstChild();
    Node f2 = root->firstChild();
    EXPECT_EQ(c.get(), f1.get());
    EXPECT_EQ(c.get(), f2.get());
    // Marking does not remove the node while handles remain. It stays in the tree and still takes
    // children.
    EXPECT_TRUE(XMLNode::markForRemove(f2));
    EXPECT_TRUE(f2);
    f1->appendChild("newleaf");
    EXPECT_TRUE(root->firstChild());
    // Only when the third handle, f2, is released does the child leave root. A null handle cannot
    // be marked.
    c.reset();
    f1.reset();
    EXPECT_TRUE(root->firstChild());
    f2.reset();
    EXPECT_FALSE(root->firstChild());
    Node none;
    EXPECT_FALSE(XMLNode::markForRemove(none));
}

TEST(XmlRemoval, UnlinkTakesTheNodeOutAtOnce)
{
    auto doc = parse("<r><a><b>t</b></a><c/></r>");
    Node a = doc->rootNode()->firstChild();
    // unlink detaches at once, whatever handles exist. a keeps its subtree and has no parent.
    EXPECT_TRUE(a->unlink());
    EXPECT_EQ("<r><c/></r>", str(doc->rootNode()->toString()));
    EXPECT_FALSE(a->parent());
    EXPECT_EQ("t", str(a->textNodeValue("b")));
}

TEST(XmlRemoval, DocumentNodeCannotBeRemoved)
{
    auto doc = parse("<r/>");
    Node document = doc->rootNode()->parent();
    // The document node refuses both unlink and marking, and releasing its wrapper leaves the
    // document usable.
    EXPECT_FALSE(document->unlink());
    EXPECT_FALSE(XMLNode::markForRemove(document));
    document.reset();
    EXPECT_EQ("r", str(doc->rootNode()->name()));
}

// Wrappers and node sets that reach into a removed subtree stay usable; the
// subtree is freed only after the last of them (checked under ASan).
TEST(XmlRemoval, DescendantsOutliveTheirRemovedAncestor)
{
    // Six runs in all: each way of holding into the subtree (wrapper, live node set, or both) is
    // combined with each way of removing a.
    enum Holder { DescendantWrapper, LiveNodeSet, Both };
    enum Removal { Unlink, Mark };
    for (Holder holder : {DescendantWrapper, LiveNodeSet, Both}) {
        for (Removal removal : {Unlink, Mark}) {
            auto doc = parse("<r><a><b><c>leaf</c></b></a><keep/></r>");
            Node c = holder != LiveNodeSet ? doc->rootNode()->findSimplePath("a/b/c") : Node();
            // The set is in document order, so item 0 is b and item 1 is c.
            boost::shared_ptr<XPathNodeSet> set = holder != DescendantWrapper ? doc->evaluateXPath("//b | //c") : nullptr;
            {
                // a's own wrapper is released at the end of this block, so only c or the set
                // refers into the removed subtree.
                Node a = doc->rootNode()->firstChild();
                if (removal == Unlink)
                    a->unlink();
                else
                    XMLNode::markForRemove(a);
            }
            // With a marked and its wrapper gone, the tree already shows the removal, just as it
            // does after unlink.
            EXPECT_EQ("<r><keep/></r>", str(doc->rootNode()->toString()));
            if (set) {
                ASSERT_EQ(2u, set->size());
                EXPECT_EQ("leaf", str(set->itemAt(1)->textNode()));
                // Inside the removed subtree the links stay intact: b still has a as its parent.
                EXPECT_EQ("a", str(set->itemAt(0)->parent()->name()));
                set.reset();
            }
            if (c) {
                EXPECT_EQ("leaf", str(c->textNode()));
                Node up = c->parent()->parent();
                EXPECT_EQ("a", str(up->name()));
                // a is the top of the removed subtree and has no parent.
                EXPECT_FALSE(up->parent());
                up.reset();
                c.reset();
            }
            // Releasing the last holders frees the subtree and leaves the kept tree as it was.
            EXPECT_EQ("<r><keep/></r>", str(doc->rootNode()->toString()));
        }
    }
}

TEST(XmlRemoval, RemovedNodeInsideARemovedSubtree)
{
    auto doc = parse("<r><a><b><c/></b></a></r>");
    // b and c are held, and c is marked while it is still held.
    Node b = doc->rootNode()->findSimplePath("a/b");
    Node c = b->firstChild();
    XMLNode::markForRemove(c);
    // The wrapper for a is a temporary that is released at the end of this statement, so a, b and
    // c remain only as a removed subtree held by b and c.
    doc->rootNode()->firstChild()->unlink();
    EXPECT_FALSE(doc->rootNode()->firstChild());
    // Releasing the marked c takes it out of b, even though b is itself inside a removed subtree.
    c.reset();
    EXPECT_FALSE(b->firstChild());
    EXPECT_EQ("a", str(b->parent()->name()));
}

// Nodes move between removed subtrees; whatever is still held stays valid.
TEST(XmlRemoval, NodesLeavingAKeptSubtreeTakeTheirReferencesAlong)
{
    auto doc = parse("<r><a><b><c>t</c></b><d/></a></r>");
    // c and the set holding d both refer into a.
    Node c = doc->rootNode()->findSimplePath("a/b/c");
    boost::shared_ptr<XPathNodeSet> dSet = doc->evaluateXPath("//d");
    {
        Node a = doc->rootNode()->firstChild();
        XMLNode::markForRemove(a);
    }
    EXPECT_FALSE(doc->rootNode()->firstChild());
    // b is taken from c and unlinked out of a's removed subtree. It then has no parent of its own.
    Node b = c->parent();
    EXPECT_TRUE(b->unlink());
    EXPECT_FALSE(b->parent());
    // Dropping the set leaves nothing holding into a, while b and c keep b's subtree alive. Asking
    // for c's parent again returns the same b wrapper.
    dSet.reset();
    EXPECT_EQ("b", str(c->parent()->name()));
    Node again = c->parent();
    EXPECT_EQ(b.get(), again.get());
    // With both b handles gone, c alone still keeps its parent alive, as its text and
    // serialization show.
    b.reset();
    again.reset();
    EXPECT_EQ("t", str(c->textNode()));
    EXPECT_EQ("<b><c>t</c></b>", str(c->parent()->toString()));
    // b is the top of its detached subtree, so marking it and dropping that handle leaves it in
    // place while c still refers into it.
    Node head = c->parent();
    XMLNode::markForRemove(head);
    head.reset();
    EXPECT_EQ("b", str(c->parent()->name()));
    EXPECT_EQ("<c>t</c>", str(c->toString()));
}

// A removed element keeps the namespaces it uses after the ancestor that
// declared them is freed: each way of reaching a kept descendant reads its
// namespaces (checked under ASan).
TEST(XmlRemoval, KeptNodesKeepTheNamespacesOfAFreedAncestor)
{
    const std::string text =
        "<r><m xmlns:p='urn:p' xmlns='urn:d'><a><p:b p:x='1' y='2'><c/></p:b></a></m><keep/></r>";
    // Eight runs: each way of using the kept p:b is combined with each way of removing a.
    enum Use { RemoveAttribute, ToString, NodeSetItem, CopyOfHeldWrapper };
    enum Removal { Unlink, Mark };
    for (Use use : {RemoveAttribute, ToString, NodeSetItem, CopyOfHeldWrapper}) {
        for (Removal removal : {Unlink, Mark}) {
            SCOPED_TRACE(testing::Message() << "use " << use << ", removal " << removal);
            auto doc = parse(text);
            Node b;
            boost::shared_ptr<XPathNodeSet> set;
            // The set matches by local name, so the expression needs no prefix bound in the XPath
            // context.
            if (use == NodeSetItem)
                set = doc->evaluateXPath("//*[local-name()='b']");
            else
                b = doc->rootNode()->findSimplePath("m/a/b");
            {
                // a is removed and its wrapper dropped. Only b, or the set holding b, refers into
                // the subtree that still depends on m's declarations.
                Node a = doc->rootNode()->findSimplePath("m/a");
                if (removal == Unlink)
                    a->unlink();
                else
                    XMLNode::markForRemove(a);
            }
            // Nothing refers into m any more: it is freed, declarations and all.
            doc->rootNode()->firstChild()->unlink();
            EXPECT_EQ("<r><keep/></r>", str(doc->rootNode()->toString()));
            if (set) {
                ASSERT_EQ(1u, set->size());
                b = set->itemAt(0);
            }
            switch (use) {
            case RemoveAttribute:
                // A prefixed name still removes p:x after m is gone, and only once. y, which has
                // no namespace, is untouched.
                EXPECT_TRUE(b->removeAttribute("p:x"));
                EXPECT_FALSE(b->removeAttribute("p:x"));
                EXPECT_EQ("2", str(b->attributeValue("y")));
                break;
            case ToString:
                // b's serialization declares p itself. Its parent a declares the default namespace
                // urn:d, which a uses and b does not.
                EXPECT_EQ("<p:b xmlns:p=\"urn:p\" p:x=\"1\" y=\"2\"><c/></p:b>", str(b->toString()));
                EXPECT_EQ("<a xmlns=\"urn:d\"><p:b xmlns:p=\"urn:p\" p:x=\"1\" y=\"2\"><c/></p:b></a>",
                          str(b->parent()->toString()));
                break;
            case NodeSetItem:
                // attributeValue("x") matches p:x by local name.
                EXPECT_EQ("1", str(b->attributeValue("x")));
                EXPECT_EQ("<p:b xmlns:p=\"urn:p\" p:x=\"1\" y=\"2\"><c/></p:b>", str(b->toString()));
                break;
            case CopyOfHeldWrapper:
                // The deep copy placed under r declares both namespaces itself, as the expected
                // text shows.
                doc->rootNode()->appendCopy(b, true);
                EXPECT_EQ("<r><keep/><p:b xmlns:p=\"urn:p\" xmlns=\"urn:d\" p:x=\"1\" y=\"2\"><c/></p:b></r>",
                          str(doc->rootNode()->toString()));
                break;
            }
            b.reset();
            set.reset();
        }
    }
}

// An attribute taken out of its element on its own keeps its namespace too,
// and its own prefix where two prefixes name the same namespace.
TEST(XmlRemoval, RemovedAttributeKeepsItsNamespace)
{
    // The first case pairs prefix p with the built-in xml prefix. The second binds p and q to one
    // URI, and each attribute must keep its own prefix.
    struct Case {
        const char* document;
        const char* first;  // the attributes of m/a, in order
        const char* second;
    };
    const Case cases[] = {
        {"<r><m xmlns:p='urn:p'><a p:x='1' xml:lang='en'/></m></r>", "p:x=\"1\"", "xml:lang=\"en\""},
        {"<r><m xmlns:p='urn:same' xmlns:q='urn:same'><a p:x='1' q:y='2'/></m></r>", "p:x=\"1\"", "q:y=\"2\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        auto doc = parse(c.document);
        // //@* lists the two attributes of a in document order. Both are held before they are
        // removed.
        boost::shared_ptr<XPathNodeSet> attrs = doc->evaluateXPath("//@*");
        ASSERT_EQ(2u, attrs->size());
        const Node held[] = {attrs->itemAt(0), attrs->itemAt(1)};
        Node a = doc->rootNode()->findSimplePath("m/a");
        for (const char* attribute : {c.first, c.second}) {
            const std::string text = attribute;
            // The name is the text before '=', so "p:x=\"1\"" gives "p:x".
            EXPECT_TRUE(a->removeAttribute(cstring(text.substr(0, text.find('=')).c_str()))) << text;
        }
        // a is released and m unlinked, so the declarations on m are freed while the held
        // attributes remain.
        a.reset();
        doc->rootNode()->firstChild()->unlink();
        EXPECT_EQ("<r/>", str(doc->rootNode()->toString()));
        // An attribute's toString starts with a space, which substr(1) drops: " p:x=\"1\"" becomes
        // "p:x=\"1\"".
        EXPECT_EQ(c.first, str(held[0]->toString()).substr(1));
        EXPECT_EQ(c.second, str(held[1]->toString()).substr(1));
    }
}

// A nested namespace declaration inside a removed subtree stays where it was,
// and a node that leaves a kept subtree takes what it needs from it.
TEST(XmlRemoval, NodesLeavingAKeptSubtreeKeepTheirNamespaces)
{
    auto doc = parse("<r xmlns:p='urn:p'><p:a><b xmlns:q='urn:q'><q:c p:x='1'><d/></q:c></b></p:a></r>");
    // d is held. p:a is marked and released right away, so it leaves the tree while d still refers
    // into it.
    Node d = doc->rootNode()->findSimplePath("a/b/c/d");
    {
        Node a = doc->rootNode()->firstChild();
        XMLNode::markForRemove(a);
    }
    Node c = d->parent();
    // c is unlinked from the removed subtree. It carries q from b and p from r into its own
    // serialization.
    EXPECT_TRUE(c->unlink());
    // The rest of the kept subtree goes now: nothing refers into it.
    EXPECT_EQ("<q:c xmlns:q=\"urn:q\" xmlns:p=\"urn:p\" p:x=\"1\"><d/></q:c>", str(c->toString()));
    c.reset();
    // After c's handle is dropped, d keeps c alive, declarations included.
    EXPECT_EQ("<q:c xmlns:q=\"urn:q\" xmlns:p=\"urn:p\" p:x=\"1\"><d/></q:c>", str(d->parent()->toString()));
}

// Wrappers along a deep chain cost the same at every depth: a chain far
// deeper than any document builds, navigates and releases in about a second
// (a walk to the top per wrapper would take many minutes here).
TEST(XmlBuilding, DeepChainOfWrappers)
{
    // The chain is 200000 levels deep and is built one appendChild at a time, with every wrapper
    // held.
    const int levels = 200000;
    auto doc = XMLDoc::newXMLDoc("r");
    std::vector<Node> chain;
    chain.reserve(levels);
    Node node = doc->rootNode();
    for (int i = 0; i < levels; ++i) {
        node = node->appendChild("n");
        chain.push_back(node);
    }
    // chain[i] sits at depth i + 2 (the root is 1), so chain[59999] is at depth 60001, which still
    // fits in 16 bits.
    EXPECT_EQ(60001, chain[59999]->depth());  // depth() counts in 16 bits
    EXPECT_EQ(chain[levels / 2].get(), chain[levels / 2 + 1]->parent().get());
    // Releasing every wrapper removes nothing, because none was marked. The root still has its one
    // child n.
    chain.clear();
    node.reset();
    EXPECT_EQ(1u, doc->rootNode()->countChildren());
}

// Random sequences of edits, look-ups, transforms and releases on a document
// full of namespaces: whatever order wrappers, node sets and removals come
// in, nothing reads freed memory (checked under ASan). Thousands of seeds,
// within a few seconds.
TEST(XmlRemoval, RandomEditsOnNamespacedDocuments)
{
    const std::string text =
        "<r xmlns='urn:d' xmlns:p='urn:p'><p:a p:x='1' y='2'><b xmlns:q='urn:q' q:y='3'>"
        "<q:c p:x='4'>t<p:d/></q:c></b><e xml:lang='en'/></p:a><p:a><f xmlns=''/>txt<!--c--></p:a></r>";
    const char* const expressions[] = {"//*", "//@*", "//namespace::*", "//*[local-name()='c']",
                                       "//text()", "/*/*", "//@*[local-name()='x']", "//*[@y]"};
    const char* const attributes[] = {"p:x", "x", "q:y", "y", "xml:lang", "z"};
    // This stylesheet copies every node and attribute, so case 12 transforms the whole, possibly
    // damaged, document.
    auto identity = XSLTDoc::newFromString(
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:template match='@*|node()'><xsl:copy><xsl:apply-templates select='@*|node()'/></xsl:copy>"
        "</xsl:template></xsl:stylesheet>");
    // The loop ends after 5000 seeds or 3 seconds, whichever comes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    unsigned seeds = 0;
    for (unsigned seed = 1; seed <= 5000 && std::chrono::steady_clock::now() < deadline; ++seed) {
        ++seeds;
        // Each seed gets its own generator, so a failing seed replays the same sequence.
        std::mt19937 random(seed);
        // pick returns a value in [0, count). Every caller checks that count is nonzero first.
        auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
        auto doc = parse(text);
        // held starts with the root element, and the sequence grows from it.
        std::vector<Node> held{doc->rootNode()};
        std::vector<boost::shared_ptr<XPathNodeSet>> sets;
        for (int step = 0; step < 40; ++step) {
            try {
                // The root element may be gone: rootNode() then raises.
                Node node = held.empty() ? doc->rootNode() : held[pick(held.size())];
                // Fourteen actions: navigation, queries, taking set items, both kinds of removal,
                // dropping handles, attribute edits, serialization, copies, new children,
                // transforms, and setTextNode in the default case.
                switch (pick(14)) {
                case 0: {
                    Node next;
                    switch (pick(5)) {
                    case 0: next = node->firstChild(); break;
                    case 1: next = node->lastChild(); break;
                    case 2: next = node->parent(); break;
                    case 3: next = node->nextSibling(); break;
                    default: next = node->previousSibling(); break;
                    }
                    if (next)
                        held.push_back(next);
                    break;
                }
                case 1:
                    if (auto set = doc->evaluateXPath(expressions[pick(8)]))
                        sets.push_back(set);
                    break;
                case 2:
                    if (!sets.empty()) {
                        auto& set = sets[pick(sets.size())];
                        if (set->size() > 0) {
                            if (Node item = set->itemAt(static_cast<UINT32>(pick(set->size()))))
                                held.push_back(item);
                        }
                    }
                    break;
                case 3: node->unlink(); break;
                case 4: XMLNode::markForRemove(node); break;
                case 5:
                    if (!held.empty())
                        held.erase(held.begin() + static_cast<long>(pick(held.size())));
                    break;
                case 6:
                    if (!sets.empty())
                        sets.erase(sets.begin() + static_cast<long>(pick(sets.size())));
                    break;
                case 7: node->removeAttribute(attributes[pick(6)]); break;
                case 8: node->setAttribute(attributes[pick(6)], "v"); break;
                case 9: node->toString(); break;
                // The copy goes under a random held node, or under node itself when nothing is
                // held. This can copy a node into its own subtree.
                case 10: (held.empty() ? node : held[pick(held.size())])->appendCopy(node, pick(2) == 0); break;
                case 11: held.push_back(node->appendChild("n", "x")); break;
                case 12: identity->transformXMLDoc(doc)->toString(); break;
                default: node->setTextNode(pick(2) == 0 ? "" : "x"); break;
                }
            } catch (const XMLException&) {
                // refused for this kind of node
            }
        }
        // Everything goes, in random order, after one last look at each node.
        while (!held.empty() || !sets.empty()) {
            if (!held.empty() && (sets.empty() || pick(2) == 0)) {
                const size_t at = pick(held.size());
                held[at]->toString();
                held.erase(held.begin() + static_cast<long>(at));
            } else {
                sets.erase(sets.begin() + static_cast<long>(pick(sets.size())));
            }
        }
        doc->toString();
    }
    // At least 100 seeds must finish inside the deadline. RecordProperty adds the count to the
    // test report.
    EXPECT_GE(seeds, 100u);
    RecordProperty("seeds", static_cast<int>(seeds));
}

// ------------------------------------------------------------ documents

TEST(XmlDocument, ParseFailures)
{
    // Empty input, unclosed or mismatched tags, non-XML and a duplicate attribute all raise 1202.
    // A missing file or an empty path raises 1201.
    const char* broken[] = {"", "<r>", "<r></s>", "not xml", "<r a='1' a='2'/>"};
    for (const char* text : broken)
        EXPECT_EQ(1202, errorCodeOf<XMLException>([&] { XMLDoc::newFromString(text); })) << text;
    EXPECT_EQ(1201, errorCodeOf<XMLException>([] { XMLDoc::newFromFile("/nonexistent/file.xml"); }));
    EXPECT_EQ(1201, errorCodeOf<XMLException>([] { XMLDoc::newFromFile(""); }));
}

TEST(XmlDocument, ToStringHasTheDeclaration)
{
    auto doc = XMLDoc::newXMLDoc("r");
    doc->rootNode()->appendChild("a", "1");
    // A document's toString starts with the declaration and ends with a newline, with no
    // indentation between elements.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<r><a>1</a></r>\n", str(doc->toString()));
}

TEST(XmlDocument, SaveAndReadBack)
{
    TempDir dir;
    auto doc = XMLDoc::newXMLDoc("r");
    doc->rootNode()->appendChild("a", "x & y");
    // The file already exists with other content, so the save must overwrite it.
    const std::string path = dir.file("out.xml");
    writeFile(path, "previous");
    doc->saveToFile(path.c_str());
    // A saved file is indented two spaces per level and escapes &. Reading it back yields the
    // literal text.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<r>\n  <a>x &amp; y</a>\n</r>\n", readFile(path));
    EXPECT_EQ("x & y", str(XMLDoc::newFromFile(path.c_str())->rootNode()->textNodeValue("a")));
    // An empty path raises 1216. A path in a missing directory raises 1209.
    EXPECT_EQ(1216, errorCodeOf<XMLException>([&] { doc->saveToFile(""); }));
    EXPECT_EQ(1209, errorCodeOf<XMLException>([&] { doc->saveToFile(dir.file("missing/out.xml").c_str()); }));
}

TEST(XmlDocument, RootNodeOfADocumentWithoutRootRaises)
{
    // A text-output stylesheet gives a result document with no root element, so rootNode raises
    // 1215 instead of returning an empty handle.
    auto sheet = XSLTDoc::newFromString(
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:output method='text'/><xsl:template match='/'>plain</xsl:template></xsl:stylesheet>");
    auto result = sheet->transformXMLDoc(parse("<r/>"));
    ASSERT_TRUE(result);
    EXPECT_EQ(1215, errorCodeOf<XMLException>([&] { result->rootNode(); }));
}

// The layer's switches are process-wide and sticky: a save on one thread
// makes a parse on another drop whitespace-only text.
TEST(XmlDocument, SaveSwitchesOnBlankDroppingForEveryThread)
{
    TempDir dir;
    // The save runs on this thread before the parser thread starts. The parse on the other thread
    // then drops "\n  ", so its first child is a, not text.
    XMLDoc::newXMLDoc("r")->saveToFile(dir.file("x.xml").c_str());
    std::string firstChild;
    std::thread parser([&] {
        firstChild = str(parse("<r>\n  <a/>\n</r>")->rootNode()->firstChild()->name());
    });
    parser.join();
    EXPECT_EQ("a", firstChild);
}

// Different documents on different threads, while another thread flips the
// process-wide switches by saving and reading files.
TEST(XmlDocument, DocumentsOnSeveralThreadsAtOnce)
{
    TempDir dir;
    // One thread reads and saves files 20 times while four threads work on their own documents.
    writeFile(dir.file("in.xml"), "<r><a>1</a></r>");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            XMLDoc::newFromFile(dir.file("in.xml").c_str())->saveToFile(dir.file("out.xml").c_str());
        }
    });
    for (int t = 0; t < 4; ++t) {
        // Thread t builds t + 1 a elements 50 times, round-trips them through toString, and checks
        // them by XPath, BinXML and a transform. Mismatches are counted in an atomic, so the check
        // stays on the main thread.
        threads.emplace_back([&, t] {
            auto sheet = XSLTDoc::newFromString(
                "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                "<xsl:template match='/'><n><xsl:value-of select='count(//a)'/></n></xsl:template></xsl:stylesheet>");
            for (int i = 0; i < 50; ++i) {
                auto doc = XMLDoc::newXMLDoc("r");
                for (int k = 0; k <= t; ++k)
                    doc->rootNode()->appendChild("a", "x");
                auto copy = XMLDoc::newFromString(doc->toString());
                boost::shared_ptr<BinXML> tree = copy->toBinXML();
                const bool good = copy->evaluateXPath("//a")->size() == UINT32(t + 1) && tree->find("a") &&
                                  str(sheet->transformXMLDoc(copy)->rootNode()->textNode()) == std::to_string(t + 1);
                if (!good)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
}

TEST(XmlDocument, FileReadSwitchesOnEntitySubstitutionForEveryThread)
{
    TempDir dir;
    writeFile(dir.file("x.xml"), "<r/>");
    // A file read on this thread makes a string parse on another thread expand the internal entity
    // e.
    XMLDoc::newFromFile(dir.file("x.xml").c_str());
    std::string text;
    std::thread parser([&] {
        text = str(parse("<!DOCTYPE r [<!ENTITY e 'expanded'>]><r>&e;</r>")->rootNode()->textNode());
    });
    parser.join();
    EXPECT_EQ("expanded", text);
}

TEST(XmlDocument, FileReadExpandsLocalEntitiesButStringParsesNeverReadFiles)
{
    TempDir dir;
    writeFile(dir.file("secret.txt"), "SECRET");
    writeFile(dir.file("doc.xml"), "<!DOCTYPE r [<!ENTITY e SYSTEM 'secret.txt'>]><r>&e;</r>");
    // A file parse resolves the SYSTEM entity relative to the file's directory and expands it.
    EXPECT_EQ("SECRET", str(XMLDoc::newFromFile(dir.file("doc.xml").c_str())->rootNode()->textNode()));
    // The same entity given by absolute file URI in a string parse must either fail with 1202 or
    // leave the file's content out of the document.
    const std::string text = "<!DOCTYPE r [<!ENTITY e SYSTEM 'file://" + dir.file("secret.txt") + "'>]><r>&e;</r>";
    boost::shared_ptr<XMLDoc> doc;
    try {
        doc = parse(text);
    } catch (const XMLException& e) {
        EXPECT_EQ(1202, e.getErrorCode());
    }
    if (doc) {
        EXPECT_EQ(std::string::npos, str(doc->toString()).find("SECRET"));
    }
}

// The layer's rules for external resources bind its own parses only: once it
// has been used (and while it is used on another thread), the host's own
// libxml2 and libxslt calls read what they read before.
TEST(XmlDocument, HostsOwnParsesKeepTheirExternalResources)
{
    TempDir dir;
    writeFile(dir.file("ent.txt"), "FROM FILE");
    writeFile(dir.file("doc.xml"), "<!DOCTYPE r [<!ENTITY e SYSTEM 'ent.txt'>]><r>&e;</r>");
    writeFile(dir.file("inc.xsl"),
              "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
              "<xsl:template match='a'><got/></xsl:template></xsl:stylesheet>");
    writeFile(dir.file("main.xsl"),
              "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
              "<xsl:include href='inc.xsl'/></xsl:stylesheet>");
    // The library at work first: file and string parses, a stylesheet.
    EXPECT_EQ("FROM FILE", str(XMLDoc::newFromFile(dir.file("doc.xml").c_str())->rootNode()->textNode()));
    parse("<r/>");
    XSLTDoc::newFromFile(dir.file("main.xsl").c_str());

    // The host's own parse with XML_PARSE_NOENT must still expand the external entity, and the
    // host's stylesheet must still compile with its include.
    xmlDoc* own = xmlReadFile(dir.file("doc.xml").c_str(), nullptr, XML_PARSE_NOENT);
    ASSERT_NE(nullptr, own);
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(own));
    EXPECT_STREQ("FROM FILE", reinterpret_cast<const char*>(content));
    xmlFree(content);
    xmlFreeDoc(own);

    xsltStylesheet* sheet = xsltParseStylesheetFile(reinterpret_cast<const xmlChar*>(dir.file("main.xsl").c_str()));
    ASSERT_NE(nullptr, sheet);
    xsltFreeStylesheet(sheet);

    // A string parse of the library still reads nothing from a file.
    const std::string text = "<!DOCTYPE r [<!ENTITY e SYSTEM 'file://" + dir.file("ent.txt") + "'>]><r>&e;</r>";
    try {
        EXPECT_EQ(std::string::npos, str(parse(text)->toString()).find("FROM FILE"));
    } catch (const XMLException& e) {
        EXPECT_EQ(1202, e.getErrorCode());
    }
}

// The library silences libxml2's error channels for its own calls only.
TEST(XmlDocument, HostsOwnErrorHandlerStillHearsTheHostsParses)
{
    int heard = 0;
    // The captureless lambda converts to the plain function pointer libxml2 expects, and it counts
    // every error it is given.
    xmlSetStructuredErrorFunc(&heard, [](void* count, xmlErrorPtr) { ++*static_cast<int*>(count); });
    // The library's failing parse must not reach the host's handler. The host's own failing
    // xmlReadMemory must reach it.
    EXPECT_EQ(1202, errorCodeOf<XMLException>([] { parse("<r>"); }));
    EXPECT_EQ(0, heard);
    xmlDoc* own = xmlReadMemory("<r>", 3, "host.xml", nullptr, 0);
    // The handler is cleared before the checks, so a failed expectation cannot leave it installed
    // for later tests.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    EXPECT_EQ(nullptr, own);
    EXPECT_GT(heard, 0);
}

// The loader a host installed before the library was first used stays the
// host's, however often the library is freed and used again. Run in a child:
// the loader cannot be taken back out of a process.
TEST(XmlDocument, HostsEntityLoaderOutlivesLibraryFree)
{
    const int status = exitStatusInChild([] {
        // Whatever entity is requested, this loader returns the text FROM HOST.
        xmlSetExternalEntityLoader([](const char*, const char*, xmlParserCtxtPtr context) {
            return xmlNewStringInputStream(context, reinterpret_cast<const xmlChar*>("FROM HOST"));
        });
        // As if the library were used for the first time.
        XmlLibraryFree();
        // Two rounds of use and free, then one more use. After that, the host's parse with
        // XML_PARSE_NOENT must still go through the host's loader.
        for (int round = 0; round < 2; ++round) {
            parse("<r/>");
            XmlLibraryFree();
        }
        parse("<r/>");
        const std::string text = "<!DOCTYPE r [<!ENTITY e SYSTEM 'anywhere'>]><r>&e;</r>";
        xmlDoc* own = xmlReadMemory(text.c_str(), static_cast<int>(text.size()), "host.xml", nullptr, XML_PARSE_NOENT);
        if (own == nullptr)
            return 2;
        xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(own));
        const bool fromHost = std::string(reinterpret_cast<const char*>(content)) == "FROM HOST";
        xmlFree(content);
        xmlFreeDoc(own);
        // The exit status encodes the result: 0 means the host's text arrived, 1 means other text,
        // 2 means the parse failed.
        return fromHost ? 0 : 1;
    });
    EXPECT_EQ(0, status) << "1: another text, 2: the parse failed, " << CHILD_ABANDONED << ": hung";
}

TEST(XmlDocument, NetworkIsNeverUsed)
{
    LoopbackListener listener;
    TempDir dir;
    // The DTD and the entity both point at the listener. Each is tried as a file parse and as a
    // string parse, in two rounds.
    const std::string dtd = "<!DOCTYPE r SYSTEM '" + listener.url("x.dtd") + "'><r/>";
    const std::string entity = "<!DOCTYPE r [<!ENTITY e SYSTEM '" + listener.url("e") + "'>]><r>&e;</r>";
    writeFile(dir.file("dtd.xml"), dtd);
    writeFile(dir.file("entity.xml"), entity);
    for (int round = 0; round < 2; ++round) {
        for (const std::string& file : {dir.file("dtd.xml"), dir.file("entity.xml")}) {
            // Failing is allowed. What matters is that no connection reaches the listener.
            try {
                XMLDoc::newFromFile(file.c_str());
            } catch (const XMLException&) {
            }
            EXPECT_FALSE(listener.connectionPending()) << file;
        }
        for (const std::string& text : {dtd, entity}) {
            try {
                parse(text);
            } catch (const XMLException&) {
            }
            EXPECT_FALSE(listener.connectionPending()) << text;
        }
    }
}

TEST(XmlDocument, FailuresPrintNothing)
{
    // Standard error is captured across every failure below, and finish must return an empty
    // capture.
    OutputCapture err(stderr);
    errorCodeOf<XMLException>([] { XMLDoc::newFromString("<r><unclosed></r>"); });
    errorCodeOf<XMLException>([] { XMLDoc::newFromFile("/nonexistent/file.xml"); });
    // This parse is not wrapped, so a missing external entity must not make it fail. Neither the
    // parse nor the bad XPath that follows may print anything.
    auto doc = parse("<!DOCTYPE r [<!ENTITY e SYSTEM '/nonexistent/entity'>]><r>&e;</r>");
    doc->evaluateXPath("//[");
    errorCodeOf<XMLException>([] { XSLTDoc::newFromString("<notastylesheet/>"); });
    errorCodeOf<XMLException>([] { XSLTDoc::newFromFile("/nonexistent/sheet.xsl"); });
    errorCodeOf<XMLException>([&] { doc->saveToFile("/nonexistent/dir/out.xml"); });
    EXPECT_EQ("", err.finish());
}

TEST(XmlDocument, LibraryFreeThenUseAgain)
{
    // The library is used, freed, then used again. Both a good parse and a failing parse must
    // behave as before.
    parse("<r/>");
    XmlLibraryFree();
    EXPECT_EQ("a", str(parse("<r><a/></r>")->rootNode()->firstChild()->name()));
    EXPECT_EQ(1202, errorCodeOf<XMLException>([] { parse("<r>"); }));
}

// ------------------------------------------------------------ BinXML

TEST(XmlToBinXML, ConversionRules)
{
    // The parser turns a raw carriage return into a line feed; a character
    // reference keeps it.
    auto doc = parse("<r>lost<s>short</s><n>\n</n><cr>\rx</cr><cref>&#13;x</cref><e/><m>a<x>1</x></m><!--c-->"
                     "<cd><![CDATA[z]]></cd></r>");
    // Text placed directly in r ("lost") makes no child, and r itself has type BinXMLNone.
    boost::shared_ptr<BinXML> tree = doc->toBinXML();
    EXPECT_EQ("r", str(tree->name()));
    EXPECT_EQ(BinXMLNone, tree->type());
    // Only s, whose text is "short", becomes BinXMLString. The line-break texts, the empty
    // element, the mixed m and the CDATA holder all come out as BinXMLNone with an empty value.
    // The comment makes no child.
    struct Expected {
        const char* name;
        BinXMLType type;
        const char* value;
        bool hasChildren;
    } expected[] = {
        {"s", BinXMLString, "short", false}, {"n", BinXMLNone, "", false}, {"cr", BinXMLNone, "", false},
        {"cref", BinXMLNone, "", false},     {"e", BinXMLNone, "", false}, {"m", BinXMLNone, "", true},
        {"cd", BinXMLNone, "", false},
    };
    boost::shared_ptr<BinXML> child = tree->firstChild();
    for (const Expected& e : expected) {
        ASSERT_TRUE(child) << e.name;
        EXPECT_EQ(e.name, str(child->name()));
        EXPECT_EQ(e.type, child->type()) << e.name;
        EXPECT_EQ(e.value, str(child->getValueString())) << e.name;
        EXPECT_EQ(e.hasChildren, bool(child->firstChild())) << e.name;
        child = child->nextSibling();
    }
    EXPECT_FALSE(child);
    // Inside m, the text "a" is dropped, and x is the only child, holding "1".
    boost::shared_ptr<BinXML> x = tree->find("m")->firstChild();
    ASSERT_TRUE(x);
    EXPECT_EQ("x", str(x->name()));
    EXPECT_EQ("1", str(x->getValueString()));
    EXPECT_FALSE(x->nextSibling());
}

TEST(XmlToBinXML, RootHoldingOnlyTextHasNoChildren)
{
    // Unlike s, a root holding only text keeps type BinXMLNone and has no children.
    boost::shared_ptr<BinXML> tree = parse("<r>text</r>")->toBinXML();
    EXPECT_EQ(BinXMLNone, tree->type());
    EXPECT_FALSE(tree->firstChild());
}

TEST(XmlToBinXML, DeepDocumentConvertsWithoutRecursion)
{
    const int depth = 200000;
    auto doc = XMLDoc::newXMLDoc("r");
    // The chain is built with raw libxml2 calls, so no wrappers exist during the conversion. The
    // bottom element gets the text "bottom".
    xmlNode* cursor = doc->rootNode()->rawPointer();
    for (int i = 0; i < depth; ++i)
        cursor = xmlNewChild(cursor, nullptr, reinterpret_cast<const xmlChar*>("d"), nullptr);
    xmlNodeSetContent(cursor, reinterpret_cast<const xmlChar*>("bottom"));
    boost::shared_ptr<BinXML> tree = doc->toBinXML();
    boost::shared_ptr<BinXML> node = tree;
    int levels = 0;
    // Walking firstChild down from the top counts 200000 levels and ends at the element holding
    // "bottom".
    while (node->firstChild()) {
        node = node->firstChild();
        ++levels;
    }
    EXPECT_EQ(depth, levels);
    EXPECT_EQ("bottom", str(node->getValueString()));
}

// ------------------------------------------------------------ XPath

TEST(XmlXPath, ResultsOfEveryKind)
{
    // Node-set expressions give a set of matches. Scalar results such as count or string give a
    // set of size 0, not a null. An invalid or empty expression gives a null.
    auto doc = parse("<r xmlns:p='urn:p'><a x='1'/><a x='2'/><b/></r>");
    struct Case {
        const char* expr;
        bool evaluates;
        UINT32 size;
    } cases[] = {
        {"//a", true, 2}, {"/r/*", true, 3}, {"//zzz", true, 0}, {"count(//a)", true, 0},
        {"string(//a/@x)", true, 0}, {"//[", false, 0}, {"", false, 0},
    };
    for (const Case& c : cases) {
        boost::shared_ptr<XPathNodeSet> set = doc->evaluateXPath(c.expr);
        EXPECT_EQ(c.evaluates, bool(set)) << c.expr;
        if (set) {
            EXPECT_EQ(c.size, set->size()) << c.expr;
            // itemAt returns an empty handle for any index at or past size, including 0x80000000.
            EXPECT_FALSE(set->itemAt(set->size())) << c.expr;
            EXPECT_FALSE(set->itemAt(0x80000000u)) << c.expr;
        }
    }
}

TEST(XmlXPath, FindFirstAndItemAtAgree)
{
    auto doc = parse("<r><a>1</a><a>2</a></r>");
    auto context = XPathContext::newFromXMLDoc(doc);
    boost::shared_ptr<XPathNodeSet> set = context->evaluate("//a");
    // findFirst matches item 0 of the same expression. It returns an empty handle both when
    // nothing matches and when the expression is invalid.
    EXPECT_EQ(set->itemAt(0).get(), XPathContext::findFirst(doc, "//a").get());
    EXPECT_EQ("2", str(set->itemAt(1)->textNode()));
    EXPECT_FALSE(XPathContext::findFirst(doc, "//none"));
    EXPECT_FALSE(XPathContext::findFirst(doc, "//["));
    // A context over a null document raises 1215.
    EXPECT_EQ(1215, errorCodeOf<XMLException>([] { XPathContext::newFromXMLDoc(boost::shared_ptr<XMLDoc>()); }));
}

TEST(XmlXPath, NamespaceAndAttributeResults)
{
    auto doc = parse("<r xmlns:p='urn:p'><a x='1'/></r>");
    // Namespace nodes are counted in the set, but itemAt gives an empty handle for each of them.
    boost::shared_ptr<XPathNodeSet> namespaces = doc->evaluateXPath("/r/namespace::*");
    ASSERT_TRUE(namespaces);
    ASSERT_GT(namespaces->size(), 0u);
    for (UINT32 i = 0; i < namespaces->size(); ++i)
        EXPECT_FALSE(namespaces->itemAt(i));
    // An attribute from XPath wraps as XMLNodeOther. Its name, content and text read as expected,
    // its parent is the owning element and its position is 0.
    Node attr = doc->evaluateXPath("//@x")->itemAt(0);
    ASSERT_TRUE(attr);
    EXPECT_EQ(XMLNodeOther, attr->type());
    EXPECT_EQ("x", str(attr->name()));
    EXPECT_EQ("1", str(attr->content()));
    EXPECT_EQ("1", str(attr->textNode()));
    EXPECT_EQ("a", str(attr->parent()->name()));
    EXPECT_EQ(0u, attr->position());
    // An attribute takes no attributes (1217) and no setTextNode. It can be marked, and once its
    // handle is dropped it is gone from a.
    EXPECT_EQ(1217, errorCodeOf<XMLException>([&] { attr->setAttribute("y", "2"); }));
    EXPECT_FALSE(attr->setTextNode("z"));
    EXPECT_TRUE(XMLNode::markForRemove(attr));
    attr.reset();
    EXPECT_EQ("<a/>", str(doc->rootNode()->firstChild()->toString()));
}

TEST(XmlXPath, NodeSetOutlivesContextAndKeepsDocument)
{
    boost::shared_ptr<XPathNodeSet> set;
    {
        auto doc = parse("<r><a>v</a></r>");
        // The context and document are temporaries. The set alone keeps the document alive.
        set = XPathContext::newFromXMLDoc(doc)->evaluate("//a");
    }
    EXPECT_EQ("v", str(set->itemAt(0)->textNode()));
}

// ------------------------------------------------------------ XSLT

const char* const kParamSheet =
    "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
    "<xsl:param name='greeting' select=\"'none'\"/>"
    "<xsl:template match='/'><out g='{$greeting}'><xsl:value-of select='count(//a)'/></out></xsl:template>"
    "</xsl:stylesheet>";

TEST(XmlXslt, TransformWithAndWithoutParameters)
{
    // The parameter greeting defaults to 'none'. The result carries it in g, with the count of a
    // elements as text.
    auto sheet = XSLTDoc::newFromString(kParamSheet);
    auto input = parse("<r><a/><a/></r>");
    auto plain = sheet->transformXMLDoc(input);
    ASSERT_TRUE(plain);
    EXPECT_EQ("none", str(plain->rootNode()->attributeValue("g")));
    EXPECT_EQ("2", str(plain->rootNode()->textNode()));
    // Parameters come as name, value pairs. Each value is an XPath expression, so a string needs
    // its own quotes.
    std::vector<cstring> params{"greeting", "'hello'"};
    auto withParams = sheet->transformXMLDoc(input, params);
    ASSERT_TRUE(withParams);
    EXPECT_EQ("hello", str(withParams->rootNode()->attributeValue("g")));
    // An odd count of entries, or a null input document, gives a null result instead of raising.
    std::vector<cstring> odd{"greeting", "'hello'", "dangling"};
    EXPECT_FALSE(sheet->transformXMLDoc(input, odd));
    EXPECT_FALSE(sheet->transformXMLDoc(boost::shared_ptr<XMLDoc>()));
}

TEST(XmlXslt, CompileFailures)
{
    // Malformed XML raises 1202. A document that is not a stylesheet, a bad expression inside a
    // stylesheet, a missing file and an empty path all raise 1203.
    EXPECT_EQ(1202, errorCodeOf<XMLException>([] { XSLTDoc::newFromString("<xsl:stylesheet"); }));
    EXPECT_EQ(1203, errorCodeOf<XMLException>([] { XSLTDoc::newFromString("<r/>"); }));
    EXPECT_EQ(1203, errorCodeOf<XMLException>([] {
        XSLTDoc::newFromString("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                               "<xsl:template match='/'><xsl:value-of select='//['/></xsl:template></xsl:stylesheet>");
    }));
    EXPECT_EQ(1203, errorCodeOf<XMLException>([] { XSLTDoc::newFromFile("/nonexistent/sheet.xsl"); }));
    EXPECT_EQ(1203, errorCodeOf<XMLException>([] { XSLTDoc::newFromFile(""); }));
}

TEST(XmlXslt, StylesheetFilesAndTheirIncludes)
{
    TempDir dir;
    writeFile(dir.file("inc.xsl"),
              "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
              "<xsl:template match='a'><got><xsl:value-of select='.'/></got></xsl:template></xsl:stylesheet>");
    writeFile(dir.file("main.xsl"),
              "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
              "<xsl:include href='inc.xsl'/>"
              "<xsl:template match='/'><all><xsl:apply-templates select='//a'/></all></xsl:template>"
              "</xsl:stylesheet>");
    // The include is resolved relative to main.xsl's directory, and the included template handles
    // each a.
    auto sheet = XSLTDoc::newFromFile(dir.file("main.xsl").c_str());
    auto result = sheet->transformXMLDoc(parse("<r><a>1</a><a>2</a></r>"));
    ASSERT_TRUE(result);
    EXPECT_EQ("<all><got>1</got><got>2</got></all>", str(result->rootNode()->toString()));
}

TEST(XmlXslt, TransformToFile)
{
    TempDir dir;
    auto sheet = XSLTDoc::newFromString(kParamSheet);
    auto input = parse("<r><a/></r>");
    std::vector<cstring> params{"greeting", "'hi'"};
    // The output file gets the declaration and the result, with the parameter applied.
    EXPECT_TRUE(sheet->transformXMLDocToFile(input, dir.file("out.xml").c_str(), params));
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<out g=\"hi\">1</out>\n", readFile(dir.file("out.xml")));
    std::vector<cstring> odd{"greeting"};
    // An odd parameter list, a missing directory, or a transform with empty text output each make
    // the call return false.
    EXPECT_FALSE(sheet->transformXMLDocToFile(input, dir.file("odd.xml").c_str(), odd));
    EXPECT_FALSE(sheet->transformXMLDocToFile(input, dir.file("missing/out.xml").c_str()));
    auto empty = XSLTDoc::newFromString(
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:output method='text'/><xsl:template match='/'/></xsl:stylesheet>");
    EXPECT_FALSE(empty->transformXMLDocToFile(input, dir.file("empty.txt").c_str()));
}

TEST(XmlXslt, StylesheetsNeverUseTheNetwork)
{
    LoopbackListener listener;
    TempDir dir;
    writeFile(dir.file("import.xsl"),
              "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
              "<xsl:import href='" + listener.url("x.xsl") + "'/></xsl:stylesheet>");
    // An import from a network address makes compilation fail with 1203, and no connection is
    // attempted.
    EXPECT_EQ(1203, errorCodeOf<XMLException>([&] { XSLTDoc::newFromFile(dir.file("import.xsl").c_str()); }));
    EXPECT_FALSE(listener.connectionPending());
    // document() on a network address yields nothing, so the count is 0, and the listener sees no
    // connection.
    auto sheet = XSLTDoc::newFromString(
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:template match='/'><n><xsl:value-of select=\"count(document('" + std::string(listener.url("d.xml")) +
        "')/*)\"/></n></xsl:template></xsl:stylesheet>");
    auto result = sheet->transformXMLDoc(parse("<r/>"));
    EXPECT_FALSE(listener.connectionPending());
    ASSERT_TRUE(result);
    EXPECT_EQ("0", str(result->rootNode()->textNode()));
}

// A stylesheet builds its result; it never writes a file of its own.
TEST(XmlXslt, StylesheetsNeverWriteFilesOfTheirOwn)
{
    TempDir dir;
    const std::string sideFile = dir.file("side.txt");
    // Version 1.1 permits xsl:document. Neither way of transforming may create the side file, so
    // access must report it missing.
    auto sheet = XSLTDoc::newFromString(
        ("<xsl:stylesheet version='1.1' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
         "<xsl:template match='/'><xsl:document href='" + sideFile + "' method='text'>side</xsl:document>"
         "<r/></xsl:template></xsl:stylesheet>").c_str());
    sheet->transformXMLDoc(parse("<a/>"));
    sheet->transformXMLDocToFile(parse("<a/>"), dir.file("out.xml").c_str());
    EXPECT_NE(0, access(sideFile.c_str(), F_OK));
}

TEST(XmlXslt, StrippingSpaceLeavesTheInputAlone)
{
    // The strip-space rule sits either in the stylesheet itself or in an imported one. Both cases
    // count the nodes directly under r.
    const std::string stripping = "<xsl:strip-space elements='*'/>";
    const std::string counting = "<xsl:template match='/'><n><xsl:value-of select='count(/r/node())'/></n></xsl:template>";
    const std::string head = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>";
    const std::string tail = "</xsl:stylesheet>";
    TempDir dir;
    writeFile(dir.file("strip.xsl"), head + stripping + tail);
    writeFile(dir.file("main.xsl"), head + "<xsl:import href='strip.xsl'/>" + counting + tail);
    struct Case {
        const char* label;
        std::function<boost::shared_ptr<XSLTDoc>()> compile;
    };
    const Case cases[] = {
        {"its own rule", [&] { return XSLTDoc::newFromString((head + stripping + counting + tail).c_str()); }},
        {"an imported rule", [&] { return XSLTDoc::newFromFile(dir.file("main.xsl").c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto sheet = c.compile();
        // Built by hand: whether a parse keeps blanks depends on earlier saves.
        auto input = XMLDoc::newXMLDoc("r");
        // r gets a blank text node, then a, then another blank, all added through raw libxml2
        // calls.
        xmlNode* root = input->rootNode()->rawPointer();
        xmlAddChild(root, xmlNewText(reinterpret_cast<const xmlChar*>(" ")));
        xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("a"), nullptr);
        xmlAddChild(root, xmlNewText(reinterpret_cast<const xmlChar*>(" ")));
        // A wrapper for the first blank and a set of all three children are held across the
        // transform.
        Node blank = input->rootNode()->firstChild();
        ASSERT_EQ(XMLNodeText, blank->type());
        boost::shared_ptr<XPathNodeSet> set = input->evaluateXPath("/r/node()");
        auto result = sheet->transformXMLDoc(input);
        ASSERT_TRUE(result);
        // The transform sees only a, so its count is 1. The input keeps both blanks, the held
        // wrapper and set are intact, and the input serializes unchanged.
        EXPECT_EQ("1", str(result->rootNode()->textNode()));
        EXPECT_EQ(" ", str(blank->content()));
        EXPECT_EQ(3u, set->size());
        EXPECT_EQ("<r> <a/> </r>", str(input->rootNode()->toString()));
    }
}

} // namespace
