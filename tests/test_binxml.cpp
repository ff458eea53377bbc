#include "binxml.h"
#include "bounded_wait.h"
#include "child_process.h"
#include "errdefs.h"
#include "file_size_limit.h"
#include "memory.h"
#include "output_capture.h"
#include "verbose.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using VyrSystem::BinaryXMLException;
using VyrSystem::BinXML;
using VyrSystem::Mem;

namespace {

typedef std::vector<unsigned char> Bytes;

boost::shared_ptr<Mem> toMem(const Bytes& bytes) {
  boost::shared_ptr<Mem> mem = Mem::newMem(bytes.size());
  if (!bytes.empty()) std::memcpy(mem->rawPtr(), bytes.data(), bytes.size());
  return mem;
}

Bytes toBytes(const boost::shared_ptr<Mem>& mem) {
  const unsigned char* p = static_cast<const unsigned char*>(mem->rawPtr());
  return Bytes(p, p + mem->size());
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char two[4];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02X ", b);
    out += two;
  }
  return out;
}

// The code of the BinaryXMLException that parsing throws, 0 when it parses.
int parseError(const Bytes& bytes) {
  try {
    BinXML::fromBinary(toMem(bytes));
    return 0;
  } catch (const BinaryXMLException& e) {
    return e.getErrorCode();
  }
}

// The first broken link in the subtree of root, or "" when every list of
// children holds the invariants: children name their parent, previous links
// mirror next links, the last-child link names the end of the list.
std::string brokenInvariant(const BinXML::Ptr& root) {
  std::vector<BinXML::Ptr> pending{root};
  while (!pending.empty()) {
    BinXML::Ptr parent = pending.back();
    pending.pop_back();
    BinXML::Ptr previous;
    for (BinXML::Ptr child = parent->firstChild(); child; child = child->nextSibling()) {
      const std::string where = " at child " + std::string(child->name().c_str()) + " of " +
                                parent->name().c_str();
      if (child->parent() != parent) return "parent link" + where;
      if (child->previousSibling() != previous) return "previous-sibling link" + where;
      previous = child;
      pending.push_back(child);
    }
    if (parent->lastChild() != previous)
      return "last-child link of " + std::string(parent->name().c_str());
  }
  return "";
}

std::vector<std::string> childNames(const BinXML::Ptr& node) {
  std::vector<std::string> names;
  for (BinXML::Ptr c = node->firstChild(); c; c = c->nextSibling()) names.push_back(c->name().c_str());
  return names;
}

// Runs body on a thread with a small stack, so that any walk whose stack
// grows with the depth or width of a tree crashes instead of passing.
void runOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 512 * 1024));
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(0, pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

UINT32 floatBits(float f) {
  UINT32 bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

float floatFromBits(UINT32 bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// --- typed values ----------------------------------------------------------------

// One node of every type, with the getter that must be the only one to succeed.
struct TypedCase {
  const char* label;
  std::function<BinXML::Ptr(const BinXML::Ptr&)> make;
  VyrSystem::BinXMLType type;
  const char* text;  // getValueString
};

// Calls every numeric getter on node and returns the types whose getter
// succeeded; each failing getter must leave its sentinel output alone.
std::vector<int> succeedingGetters(const BinXML::Ptr& node) {
  std::vector<int> ok;
  char c = 'q';
  unsigned char uc = 7;
  short s = 7;
  unsigned short us = 7;
  int i = 7;
  unsigned int ui = 7;
  long l = 7;
  unsigned long ul = 7;
  long long ll = 7;
  unsigned long long ull = 7;
  float f = 7;
  if (node->getValue(c)) ok.push_back(2); else EXPECT_EQ('q', c);
  if (node->getValue(uc)) ok.push_back(3); else EXPECT_EQ(7, uc);
  if (node->getValue(s)) ok.push_back(4); else EXPECT_EQ(7, s);
  if (node->getValue(us)) ok.push_back(5); else EXPECT_EQ(7, us);
  if (node->getValue(i)) ok.push_back(6); else EXPECT_EQ(7, i);
  if (node->getValue(ui)) ok.push_back(7); else EXPECT_EQ(7u, ui);
  if (node->getValue(l)) ok.push_back(8); else EXPECT_EQ(7, l);
  if (node->getValue(ll)) ok.push_back(8); else EXPECT_EQ(7, ll);
  if (node->getValue(ul)) ok.push_back(9); else EXPECT_EQ(7u, ul);
  if (node->getValue(ull)) ok.push_back(9); else EXPECT_EQ(7u, ull);
  if (node->getValue(f)) ok.push_back(10); else EXPECT_EQ(7.0f, f);
  UINT32 length = 99;
  if (node->getValueBinary(length)) ok.push_back(12); else EXPECT_EQ(0u, length);
  return ok;
}

TEST(BinXMLValues, EachTypeIsReadOnlyByItsOwnGettersAndRendersAsText) {
  const TypedCase cases[] = {
      {"none", [](const BinXML::Ptr& r) { return r->appendChild("n"); }, VyrSystem::BinXMLNone, ""},
      {"char", [](const BinXML::Ptr& r) { return r->appendChild("n", 'A'); }, VyrSystem::BinXMLChar, "65"},
      {"negative char", [](const BinXML::Ptr& r) { return r->appendChild("n", static_cast<char>(-1)); },
       VyrSystem::BinXMLChar, "-1"},
      {"uchar", [](const BinXML::Ptr& r) { return r->appendChild("n", static_cast<unsigned char>(255)); },
       VyrSystem::BinXMLUChar, "255"},
      {"short", [](const BinXML::Ptr& r) { return r->appendChild("n", static_cast<short>(-900)); },
       VyrSystem::BinXMLShort, "-900"},
      {"ushort", [](const BinXML::Ptr& r) { return r->appendChild("n", static_cast<unsigned short>(1000)); },
       VyrSystem::BinXMLUShort, "1000"},
      {"ushort with the top bit", [](const BinXML::Ptr& r) { return r->appendChild("n", static_cast<unsigned short>(32768)); },
       VyrSystem::BinXMLUShort, "32768"},
      {"largest ushort", [](const BinXML::Ptr& r) { return r->appendChild("n", static_cast<unsigned short>(65535)); },
       VyrSystem::BinXMLUShort, "65535"},
      {"int32", [](const BinXML::Ptr& r) { return r->appendChild("n", INT32(-40)); }, VyrSystem::BinXMLLong, "-40"},
      {"uint32", [](const BinXML::Ptr& r) { return r->appendChild("n", UINT32(4294967295u)); },
       VyrSystem::BinXMLULong, "4294967295"},
      {"long", [](const BinXML::Ptr& r) { return r->appendChild("n", std::numeric_limits<long>::min()); },
       VyrSystem::BinXMLInt64, "-9223372036854775808"},
      {"long long", [](const BinXML::Ptr& r) { return r->appendChild("n", -90LL); }, VyrSystem::BinXMLInt64, "-90"},
      {"unsigned long", [](const BinXML::Ptr& r) { return r->appendChild("n", std::numeric_limits<unsigned long>::max()); },
       VyrSystem::BinXMLUInt64, "18446744073709551615"},
      {"unsigned long long", [](const BinXML::Ptr& r) { return r->appendChild("n", 5ULL); },
       VyrSystem::BinXMLUInt64, "5"},
      {"float", [](const BinXML::Ptr& r) { return r->appendChild("n", 1.5f); }, VyrSystem::BinXMLFloat, "1.5000000000"},
      {"string", [](const BinXML::Ptr& r) { return r->appendChild("n", cstring("x<y")); }, VyrSystem::BinXMLString, "x<y"},
      {"binary", [](const BinXML::Ptr& r) { return r->appendChild("n", "\0\1", 2); }, VyrSystem::BinXMLBinary, ""},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.label);
    BinXML::Ptr root = BinXML::newBinXML("r");
    BinXML::Ptr node = c.make(root);
    EXPECT_EQ(c.type, node->type());
    std::vector<int> expected;
    if (c.type >= 2 && c.type <= 10) {
      expected.push_back(c.type);
      if (c.type == 8 || c.type == 9) expected.push_back(c.type);  // both 64-bit spellings
    }
    if (c.type == 12) expected.push_back(12);
    EXPECT_EQ(expected, succeedingGetters(node));
    cstring text("unchanged");
    EXPECT_TRUE(node->getValueString(text));
    EXPECT_STREQ(c.text, text.c_str());
    EXPECT_STREQ(c.text, node->getValueString().c_str());
    EXPECT_EQ(c.type, node->type());
  }
}

TEST(BinXMLValues, SettersWriteOnlyTheirOwnTypeAndNeverChangeIt) {
  BinXML::Ptr root = BinXML::newBinXML("r");
  BinXML::Ptr u32 = root->appendChild("u32", UINT32(10));
  EXPECT_TRUE(u32->setValue(UINT32(40)));
  EXPECT_FALSE(u32->setValue(INT32(-1)));
  EXPECT_FALSE(u32->setValue(cstring("text")));
  UINT32 v = 0;
  EXPECT_TRUE(u32->getValue(v));
  EXPECT_EQ(40u, v);

  BinXML::Ptr none = root->appendChild("none");
  EXPECT_FALSE(none->setValue(short(3)));
  EXPECT_FALSE(none->setValueBinary("ab", 2));
  EXPECT_EQ(VyrSystem::BinXMLNone, none->type());

  BinXML::Ptr s = root->appendChild("s", cstring("ab"));
  EXPECT_TRUE(s->setValue(cstring("a much longer text")));
  EXPECT_EQ(cstring("a much longer text"), s->getValueString());
  EXPECT_EQ(VyrSystem::BinXMLString, s->type());
  UINT32 length = 5;
  EXPECT_EQ(nullptr, s->getValueBinary(length));
  EXPECT_EQ(0u, length);
}

TEST(BinXMLValues, BinaryValueMayBeReplacedFromItsOwnBytes) {
  BinXML::Ptr root = BinXML::newBinXML("r");
  const unsigned char bytes[] = {1, 0, 2, 0, 3};
  BinXML::Ptr b = root->appendChild("b", bytes, sizeof bytes);
  UINT32 length = 0;
  const unsigned char* own = static_cast<const unsigned char*>(b->getValueBinary(length));
  ASSERT_EQ(5u, length);
  // The source lies inside the value being replaced: it must be copied first.
  ASSERT_TRUE(b->setValueBinary(own + 1, 3));
  const unsigned char* now = static_cast<const unsigned char*>(b->getValueBinary(length));
  ASSERT_EQ(3u, length);
  EXPECT_EQ(Bytes({0, 2, 0}), Bytes(now, now + 3));
  ASSERT_TRUE(b->setValueBinary(now, 0));
  EXPECT_NE(nullptr, b->getValueBinary(length));  // an empty value is not "wrong type"
  EXPECT_EQ(0u, length);
}

TEST(BinXMLValues, FailedAllocationLeavesTreeAndValueAsTheyWere) {
  BinXML::Ptr root = BinXML::newBinXML("r");
  BinXML::Ptr s = root->appendChild("s", cstring("old"));
  BinXML::Ptr b = root->appendChild("b", "xy", 2);

  VyrSystem::testonly::FailNextAllocations(1);
  EXPECT_THROW(s->setValue(cstring("new")), VyrSystem::MemoryException);
  VyrSystem::testonly::FailNextAllocations(1);
  EXPECT_THROW(b->setValueBinary("zzz", 3), VyrSystem::MemoryException);
  EXPECT_EQ(cstring("old"), s->getValueString());
  UINT32 length = 0;
  EXPECT_EQ(0, std::memcmp("xy", b->getValueBinary(length), 2));
  EXPECT_EQ(2u, length);

  // Failing the name copy or the value block: no child is linked either way.
  for (unsigned fail = 1; fail <= 2; ++fail) {
    VyrSystem::testonly::FailNextAllocations(fail);
    EXPECT_THROW(root->appendChild("c", cstring("v")), VyrSystem::MemoryException);
    VyrSystem::testonly::FailNextAllocations(0);
    EXPECT_EQ((std::vector<std::string>{"s", "b"}), childNames(root));
    EXPECT_EQ("", brokenInvariant(root));
  }
}

// --- look-up ----------------------------------------------------------------------

class BinXMLLookup : public ::testing::Test {
 protected:
  // r: a(1) {b "first-b"}, a(2) {c}, ""(3), b
  void SetUp() override {
    root = BinXML::newBinXML("r");
    BinXML::Ptr a1 = root->appendChild("a", 1);
    a1->appendChild("b", cstring("first-b"));
    BinXML::Ptr a2 = root->appendChild("a", 2);
    a2->appendChild("c", UINT32(9));
    root->appendChild("", 3);
    root->appendChild("b");
  }
  BinXML::Ptr root;
};

TEST_F(BinXMLLookup, FindTakesTheFirstDirectChildOfThatName) {
  int v = 0;
  EXPECT_TRUE(root->find("a")->getValue(v));
  EXPECT_EQ(1, v);
  EXPECT_TRUE(root->find("")->getValue(v));
  EXPECT_EQ(3, v);
  EXPECT_EQ(VyrSystem::BinXMLNone, root->find("b")->type());  // not the grandchild
  EXPECT_FALSE(root->find("c"));
  EXPECT_FALSE(root->find("A"));
}

TEST_F(BinXMLLookup, PathsDescendWithoutBacktracking) {
  struct Case {
    const char* path;
    const char* found;  // name of the node found; null for a miss
  } cases[] = {
      {"a/b", "b"},   {"a/b/", "b"}, {"a", "a"},   {"a/c", nullptr},  // only the first "a" is tried
      {"", nullptr},  {"/a", nullptr}, {"a//b", nullptr}, {"a/b/x", nullptr}, {"r", nullptr},
      {"/", nullptr},  // an empty step is no name, not the child named ""
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    BinXML::Ptr node = root->findSimplePath(c.path);
    if (c.found)
      EXPECT_EQ(cstring(c.found), node->name());
    else
      EXPECT_FALSE(node);
  }
}

TEST_F(BinXMLLookup, PathGettersGiveThePlainGetterResultOrLeaveOutputAlone) {
  EXPECT_EQ(cstring("first-b"), root->getValueString("a/b"));
  cstring out("kept");
  EXPECT_FALSE(root->getValueString("a/x", out));
  EXPECT_EQ(cstring("kept"), out);
  EXPECT_EQ(cstring(), root->getValueString("nothing"));

  int v = 5;
  EXPECT_TRUE(root->getValue("a", v));
  EXPECT_EQ(1, v);
  UINT32 wrongType = 5;
  EXPECT_FALSE(root->getValue("a", wrongType));
  EXPECT_EQ(5u, wrongType);

  UINT32 length = 77;
  EXPECT_EQ(nullptr, root->getValueBinary("missing", length));
  EXPECT_EQ(77u, length);
  EXPECT_EQ(nullptr, root->getValueBinary("a/b", length));  // found, wrong type
  EXPECT_EQ(0u, length);
}

// --- editing ------------------------------------------------------------------------

class BinXMLEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    root = BinXML::newBinXML("r");
    a = root->appendChild("a");
    b = root->appendChild("b");
    c = root->appendChild("c");
  }
  BinXML::Ptr root, a, b, c;
};

TEST_F(BinXMLEditing, UnlinkDetachesButKeepsTheNodesOwnLinks) {
  EXPECT_TRUE(b->unlink());
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), childNames(root));
  EXPECT_EQ("", brokenInvariant(root));
  EXPECT_EQ(c, b->nextSibling());  // left in place on purpose
  EXPECT_EQ(root, b->parent());

  EXPECT_TRUE(a->unlink());
  EXPECT_TRUE(c->unlink());
  EXPECT_FALSE(root->firstChild());
  EXPECT_FALSE(root->lastChild());
}

TEST_F(BinXMLEditing, MarkForRemoveSplicesAndResetsTheCallersPointer) {
  BinXML::Ptr first = root->firstChild();
  EXPECT_TRUE(BinXML::markForRemove(first));
  EXPECT_FALSE(first);
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), childNames(root));
  BinXML::Ptr last = root->lastChild();
  EXPECT_TRUE(BinXML::markForRemove(last));
  root->appendChild("d");
  EXPECT_EQ((std::vector<std::string>{"b", "d"}), childNames(root));
  EXPECT_EQ("", brokenInvariant(root));
  BinXML::Ptr empty;
  EXPECT_FALSE(BinXML::markForRemove(empty));
}

TEST_F(BinXMLEditing, GraftMovesANodeBetweenTreesAndWithinOne) {
  BinXML::Ptr other = BinXML::newBinXML("o");
  BinXML::Ptr x = other->appendChild("x");
  x->appendChild("x1");
  EXPECT_TRUE(root->graft(x));
  EXPECT_FALSE(other->firstChild());
  EXPECT_FALSE(other->lastChild());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "x"}), childNames(root));
  EXPECT_FALSE(x->nextSibling());
  EXPECT_EQ(std::vector<std::string>{"x1"}, childNames(x));

  EXPECT_TRUE(root->graft(a));  // already a child: moves to the end
  EXPECT_EQ((std::vector<std::string>{"b", "c", "x", "a"}), childNames(root));
  EXPECT_EQ("", brokenInvariant(root));
  EXPECT_EQ("", brokenInvariant(other));

  BinXML::Ptr empty;
  EXPECT_FALSE(root->graft(empty));
}

TEST_F(BinXMLEditing, GraftChildrenAppendsAllInOrder) {
  BinXML::Ptr other = BinXML::newBinXML("o");
  for (const char* n : {"p", "q", "s"}) other->appendChild(n);
  EXPECT_TRUE(root->graftChildren(other));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "p", "q", "s"}), childNames(root));
  EXPECT_FALSE(other->firstChild());
  EXPECT_FALSE(other->lastChild());
  EXPECT_TRUE(root->graftChildren(other));  // nothing left to move
  EXPECT_EQ(6u, childNames(root).size());
  EXPECT_EQ("", brokenInvariant(root));

  BinXML::Ptr fresh = BinXML::newBinXML("f");
  EXPECT_TRUE(fresh->graftChildren(root));  // into a node without children
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "p", "q", "s"}), childNames(fresh));
  EXPECT_EQ("", brokenInvariant(fresh));
}

TEST_F(BinXMLEditing, GraftIntoItselfOrADescendantIsRefused) {
  BinXML::Ptr deep = b->appendChild("b1")->appendChild("b2");
  BinXML::Ptr rootRef = root;
  BinXML::Ptr bRef = b;
  struct Case {
    const char* label;
    std::function<bool()> call;
  } cases[] = {
      {"graft self", [&] { return b->graft(bRef); }},
      {"graft parent into child", [&] { return deep->graft(bRef); }},
      {"graft root into descendant", [&] { return deep->graft(rootRef); }},
      {"graftChildren self", [&] { return b->graftChildren(bRef); }},
      {"graftChildren of an ancestor", [&] { return deep->graftChildren(rootRef); }},
  };
  const std::string before = std::string(root->toString(false).c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(before, root->toString(false).c_str());
    EXPECT_EQ("", brokenInvariant(root));
  }
  // A node that only used to be an ancestor may be grafted.
  BinXML::Ptr b1 = b->firstChild();
  EXPECT_TRUE(b1->unlink());
  EXPECT_TRUE(deep->graft(bRef));
  EXPECT_EQ(cstring("<r><a></a><c></c></r>"), root->toString(false));
  EXPECT_EQ(cstring("<b1><b2><b></b></b2></b1>"), b1->toString(false));
}

TEST_F(BinXMLEditing, StaleLinksOfADetachedNodeNeverRewriteItsFormerList) {
  // b keeps its old previous, next and parent links after leaving the list.
  ASSERT_TRUE(b->unlink());
  BinXML::Ptr d = root->appendChild("d");
  ASSERT_TRUE(a->unlink());  // the former neighbour moves on too
  BinXML::Ptr other = BinXML::newBinXML("o");
  EXPECT_TRUE(other->graft(b));
  EXPECT_EQ((std::vector<std::string>{"c", "d"}), childNames(root));
  EXPECT_EQ(std::vector<std::string>{"b"}, childNames(other));
  EXPECT_EQ("", brokenInvariant(root));
  EXPECT_EQ("", brokenInvariant(other));

  BinXML::Ptr removedView = c;
  BinXML::Ptr handle = c;
  ASSERT_TRUE(BinXML::markForRemove(handle));  // still alive through removedView
  EXPECT_TRUE(removedView->unlink());           // not in any list any more: no change
  EXPECT_EQ(std::vector<std::string>{"d"}, childNames(root));
  EXPECT_TRUE(other->graft(removedView));
  EXPECT_EQ(std::vector<std::string>{"d"}, childNames(root));
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), childNames(other));
  EXPECT_EQ("", brokenInvariant(root));
  EXPECT_EQ("", brokenInvariant(other));
}

// --- release -------------------------------------------------------------------------

// A node that somebody still holds survives the release of its tree with its
// own subtree, but keeps none of the siblings that came after it.
TEST(BinXMLRelease, HeldNodeKeepsItsSubtreeButNotItsSiblings) {
  // Three children a, b, c, each with the children x and y.
  for (const char* heldPath : {"a", "b", "c", "b/x", "a/y"}) {
    SCOPED_TRACE(heldPath);
    BinXML::Ptr root = BinXML::newBinXML("r");
    std::map<std::string, boost::weak_ptr<BinXML>> nodes;
    for (const char* name : {"a", "b", "c"}) {
      BinXML::Ptr child = root->appendChild(name);
      nodes[name] = child;
      nodes[std::string(name) + "/x"] = child->appendChild("x")->appendChild("leaf")->parent();
      nodes[std::string(name) + "/y"] = child->appendChild("y");
    }
    BinXML::Ptr held = root->findSimplePath(heldPath);
    root.reset();
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->nextSibling());
    EXPECT_FALSE(held->previousSibling());
    EXPECT_FALSE(held->parent());
    for (const auto& node : nodes) {
      const bool inHeldSubtree = node.first.compare(0, std::strlen(heldPath), heldPath) == 0;
      EXPECT_EQ(inHeldSubtree, !node.second.expired()) << node.first;
    }
    if (held->name() == cstring("x")) {
      EXPECT_TRUE(held->find("leaf"));
    }
  }
}

TEST(BinXMLDuplicate, CopiesTheSubtreeOnlyWithSeparateValues) {
  BinXML::Ptr root = BinXML::newBinXML("r");
  root->appendChild("before");
  BinXML::Ptr n = root->appendChild("n", cstring("text"));
  n->appendChild("bin", "\0\1\2", 3)->appendChild("f", 2.5f);
  n->appendChild("u", UINT32(7));
  root->appendChild("after");

  BinXML::Ptr copy = n->duplicate();
  EXPECT_FALSE(copy->parent());
  EXPECT_FALSE(copy->nextSibling());
  EXPECT_FALSE(copy->previousSibling());
  EXPECT_EQ(n->toString(false), copy->toString(false));
  EXPECT_EQ(toBytes(n->toBinary()), toBytes(copy->toBinary()));
  EXPECT_EQ("", brokenInvariant(copy));

  ASSERT_TRUE(copy->setValue(cstring("changed")));
  ASSERT_TRUE(copy->find("u")->setValue(UINT32(8)));
  EXPECT_EQ(cstring("text"), n->getValueString());
  UINT32 u = 0;
  EXPECT_TRUE(n->getValue("u", u));
  EXPECT_EQ(7u, u);
  UINT32 l1 = 0, l2 = 0;
  EXPECT_NE(n->find("bin")->getValueBinary(l1), copy->find("bin")->getValueBinary(l2));
}

// A random sequence of edits on a small forest, checked after every step
// against a plain model of who is whose child and against the link invariants.
TEST(BinXMLRandomEdits, KeepTheTreeMatchingItsModel) {
  std::mt19937 rng(20261212);
  struct ModelNode {
    int parent = -1;  // -1: a root we hold
    std::vector<int> children;
    boost::weak_ptr<BinXML> node;
  };
  std::map<int, ModelNode> model;
  std::vector<BinXML::Ptr> roots;  // the detached roots, held by the test
  int nextId = 0;

  auto add = [&](int parent, const BinXML::Ptr& node) {
    model[nextId].parent = parent;
    model[nextId].node = node;
    if (parent >= 0) model[parent].children.push_back(nextId);
    return nextId++;
  };
  auto idOf = [&](const BinXML::Ptr& node) { return std::stoi(node->name().c_str()); };
  auto pick = [&]() {
    auto it = model.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(rng));
    return it->first;
  };
  auto isAncestorOrSelf = [&](int maybeAncestor, int id) {
    for (int x = id; x >= 0; x = model[x].parent)
      if (x == maybeAncestor) return true;
    return false;
  };
  auto detachInModel = [&](int id) {
    int p = model[id].parent;
    if (p >= 0) {
      auto& siblings = model[p].children;
      siblings.erase(std::find(siblings.begin(), siblings.end(), id));
    } else {
      for (auto it = roots.begin(); it != roots.end(); ++it)
        if (idOf(*it) == id) {
          roots.erase(it);
          break;
        }
    }
    model[id].parent = -1;
  };
  auto dropSubtreeFromModel = [&](int id) {
    std::vector<int> pending{id};
    while (!pending.empty()) {
      int x = pending.back();
      pending.pop_back();
      for (int c : model[x].children) pending.push_back(c);
      model.erase(x);
    }
  };
  auto checkAgainstModel = [&]() {
    for (const BinXML::Ptr& r : roots) {
      ASSERT_EQ("", brokenInvariant(r));
      std::vector<BinXML::Ptr> pending{r};
      while (!pending.empty()) {
        BinXML::Ptr n = pending.back();
        pending.pop_back();
        std::vector<int> actual;
        for (BinXML::Ptr c = n->firstChild(); c; c = c->nextSibling()) {
          actual.push_back(idOf(c));
          pending.push_back(c);
        }
        ASSERT_EQ(model[idOf(n)].children, actual) << "children of " << idOf(n);
      }
    }
  };

  for (int i = 0; i < 3; ++i) {
    BinXML::Ptr r = BinXML::newBinXML(cstring(std::to_string(nextId)));
    roots.push_back(r);
    add(-1, r);
  }

  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    const int x = pick();
    BinXML::Ptr node = model[x].node.lock();
    ASSERT_TRUE(node);
    if (op <= 2) {  // append
      add(x, node->appendChild(cstring(std::to_string(nextId))));
    } else if (op == 3) {  // unlink: the node becomes a root the test holds
      if (model[x].parent < 0) continue;
      ASSERT_TRUE(node->unlink());
      detachInModel(x);
      roots.push_back(node);
    } else if (op == 4 || op == 5) {  // graft
      const int y = pick();
      BinXML::Ptr target = model[y].node.lock();
      const bool refused = isAncestorOrSelf(x, y);
      ASSERT_EQ(!refused, target->graft(node));
      if (!refused) {
        detachInModel(x);
        model[x].parent = y;
        model[y].children.push_back(x);
      }
    } else if (op == 6) {  // graftChildren
      const int y = pick();
      BinXML::Ptr target = model[y].node.lock();
      const bool refused = isAncestorOrSelf(x, y);
      ASSERT_EQ(!refused, target->graftChildren(node));
      if (!refused) {
        for (int c : model[x].children) {
          model[c].parent = y;
          model[y].children.push_back(c);
        }
        model[x].children.clear();
      }
    } else if (op == 7) {  // markForRemove
      if (model[x].parent < 0) continue;
      ASSERT_TRUE(BinXML::markForRemove(node));
      detachInModel(x);
      dropSubtreeFromModel(x);
    } else if (op == 8) {  // a copy joins the forest
      if (model.size() > 400) continue;
      BinXML::Ptr copy = node->duplicate();
      // Rename the copies so that every node keeps a unique id.
      std::vector<std::pair<BinXML::Ptr, int>> order{{copy, -1}};
      while (!order.empty()) {
        auto [n, parentId] = order.back();
        order.pop_back();
        const int id = add(parentId, n);
        n->setName(cstring(std::to_string(id)));
        std::vector<BinXML::Ptr> kids;
        for (BinXML::Ptr c = n->firstChild(); c; c = c->nextSibling()) kids.push_back(c);
        // children must enter the model in order: push in reverse
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) order.push_back({*it, id});
      }
      roots.push_back(copy);
    } else {  // round trip through the byte format
      BinXML::Ptr parsed = BinXML::fromBinary(node->toBinary());
      ASSERT_EQ(node->toString(false), parsed->toString(false));
      ASSERT_EQ("", brokenInvariant(parsed));
    }
    checkAgainstModel();
    if (HasFatalFailure()) return;
    // Keep the forest small: let go of surplus roots.
    while (roots.size() > 8) {
      dropSubtreeFromModel(idOf(roots.front()));
      roots.erase(roots.begin());
    }
  }
}

// --- byte format ----------------------------------------------------------------------

TEST(BinXMLFormat, ExactBlocksOfTheReferenceTrees) {
  BinXML::Ptr a = BinXML::newBinXML("a");
  a->appendChild("b", UINT32(5));
  const Bytes ab = {0x7C, 0x00, 0x02, 0x61, 0x00, 0x62, 0x00, 0x7D, 0x7E, 0x01, 0x00,
                    0x01, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x0D, 0x0D, 0x7F};
  EXPECT_EQ(hex(ab), hex(toBytes(a->toBinary())));
  EXPECT_EQ(22u, a->binarySize());

  BinXML::Ptr x = BinXML::newBinXML("x");
  EXPECT_EQ(hex({0x7C, 0x00, 0x01, 0x78, 0x00, 0x7D, 0x7E, 0x01, 0x00, 0x01, 0x0D, 0x7F}),
            hex(toBytes(x->toBinary())));
  BinXML::Ptr unnamed = BinXML::newBinXML("");
  EXPECT_EQ(hex({0x7C, 0x00, 0x01, 0x00, 0x7D, 0x7E, 0x01, 0x00, 0x01, 0x0D, 0x7F}),
            hex(toBytes(unnamed->toBinary())));
  EXPECT_EQ(11u, unnamed->binarySize());

  // Empty binary: an 8-byte record; empty string: one value byte.
  BinXML::Ptr e = BinXML::newBinXML("e");
  e->appendChild("e", "", 0);
  e->appendChild("e", cstring(""));
  EXPECT_EQ(hex({0x7C, 0x00, 0x01, 0x65, 0x00, 0x7D, 0x7E, 0x01, 0x00, 0x01, 0x0C, 0x00, 0x01, 0x00,
                 0x00, 0x00, 0x00, 0x0D, 0x0B, 0x00, 0x01, 0x00, 0x0D, 0x0D, 0x7F}),
            hex(toBytes(e->toBinary())));
}

TEST(BinXMLFormat, NamesAreListedOnceInOrderOfFirstAppearance) {
  BinXML::Ptr root = BinXML::newBinXML("m");
  for (int i = 0; i < 3; ++i) root->appendChild("k")->appendChild("m");
  const Bytes block = toBytes(root->toBinary());
  const Bytes head = {0x7C, 0x00, 0x02, 'm', 0x00, 'k', 0x00, 0x7D, 0x7E};
  ASSERT_GE(block.size(), head.size());
  EXPECT_EQ(hex(head), hex(Bytes(block.begin(), block.begin() + head.size())));
  EXPECT_EQ(6u + 4 + 7 * 4, block.size());
}

// More nodes than a table can hold names, under more names than are looked
// up one by one: each name is still entered once.
TEST(BinXMLFormat, ManyNodesUnderManyNamesListEachNameOnce) {
  const int names = 18;
  BinXML::Ptr root = BinXML::newBinXML("n0");
  for (int i = 1; i < 70000; ++i) root->appendChild(("n" + std::to_string(i % names)).c_str());
  const Bytes block = toBytes(root->toBinary());
  Bytes head = {0x7C, 0x00, static_cast<unsigned char>(names)};
  for (int i = 0; i < names; ++i) {
    const std::string name = "n" + std::to_string(i);
    head.insert(head.end(), name.begin(), name.end());
    head.push_back(0);
  }
  head.insert(head.end(), {0x7D, 0x7E});
  ASSERT_GE(block.size(), head.size());
  EXPECT_EQ(hex(head), hex(Bytes(block.begin(), block.begin() + head.size())));
}

TEST(BinXMLFormat, OnlyTheSubtreeIsWrittenAndTheResultHasNoLinksOut) {
  BinXML::Ptr root = BinXML::newBinXML("r");
  root->appendChild("before");
  BinXML::Ptr mid = root->appendChild("mid");
  mid->appendChild("child");
  root->appendChild("after");
  BinXML::Ptr parsed = BinXML::fromBinary(mid->toBinary());
  EXPECT_EQ(cstring("<mid><child></child></mid>"), parsed->toString(false));
  EXPECT_FALSE(parsed->parent());
  EXPECT_FALSE(parsed->nextSibling());
  EXPECT_FALSE(parsed->previousSibling());
}

TEST(BinXMLFormat, EveryValueSurvivesTheRoundTripBitForBit) {
  BinXML::Ptr root = BinXML::newBinXML("values");
  root->appendChild("c", static_cast<char>(-128));
  root->appendChild("c", static_cast<char>(127));
  root->appendChild("uc", static_cast<unsigned char>(255));
  root->appendChild("s", std::numeric_limits<short>::min());
  root->appendChild("us", std::numeric_limits<unsigned short>::max());
  root->appendChild("i", std::numeric_limits<INT32>::min());
  root->appendChild("i", std::numeric_limits<INT32>::max());
  root->appendChild("u", std::numeric_limits<UINT32>::max());
  root->appendChild("l", std::numeric_limits<INT64>::min());
  root->appendChild("l", std::numeric_limits<INT64>::max());
  root->appendChild("ul", std::numeric_limits<UINT64>::max());
  const UINT32 floats[] = {0x7FC12345u /* quiet NaN, payload */, 0x7F800001u /* signalling NaN */,
                           0xFFFFFFFFu, 0x80000000u /* -0 */, 0x00000001u /* denormal */,
                           0x7F800000u /* inf */};
  for (UINT32 bits : floats) root->appendChild("f", floatFromBits(bits));
  const unsigned char zeros[] = {0, 0, 0x7F, 0, 0x0D, 0x7C, 0};
  root->appendChild("bin", zeros, sizeof zeros)->appendChild("inner", cstring("nested & deep"));
  root->appendChild("str", cstring("with \x7F and \xFF bytes"));

  BinXML::Ptr parsed = BinXML::fromBinary(root->toBinary());
  EXPECT_EQ(toBytes(root->toBinary()), toBytes(parsed->toBinary()));

  BinXML::Ptr a = root->firstChild(), b = parsed->firstChild();
  for (; a && b; a = a->nextSibling(), b = b->nextSibling()) {
    SCOPED_TRACE(a->name().c_str());
    EXPECT_EQ(a->name(), b->name());
    ASSERT_EQ(a->type(), b->type());
    if (a->type() == VyrSystem::BinXMLFloat) {
      float fa = 0, fb = 0;
      ASSERT_TRUE(a->getValue(fa));
      ASSERT_TRUE(b->getValue(fb));
      EXPECT_EQ(floatBits(fa), floatBits(fb));
    } else if (a->type() == VyrSystem::BinXMLBinary) {
      UINT32 la = 0, lb = 0;
      const unsigned char* pa = static_cast<const unsigned char*>(a->getValueBinary(la));
      const unsigned char* pb = static_cast<const unsigned char*>(b->getValueBinary(lb));
      EXPECT_EQ(Bytes(pa, pa + la), Bytes(pb, pb + lb));
      EXPECT_EQ(cstring("nested & deep"), b->getValueString("inner"));
    } else {
      EXPECT_EQ(a->getValueString(), b->getValueString());
    }
  }
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  INT64 l = 0;
  EXPECT_TRUE(parsed->getValue("l", l));
  EXPECT_EQ(std::numeric_limits<INT64>::min(), l);
}

// A valid block with every kind of record: a{b=5 (u32), s="hi", z=[00 7E], e}
Bytes referenceBlock() {
  return {0x7C, 0x00, 0x05, 'a', 0, 'b', 0, 's', 0, 'z', 0, 'e', 0, 0x7D, 0x7E,  // names
          0x01, 0x00, 0x01,                                                        // a
          0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x0D,                          // b
          0x0B, 0x00, 0x03, 'h', 'i', 0x00, 0x0D,                                  // s
          0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x7E, 0x0D,              // z
          0x01, 0x00, 0x05, 0x0D,                                                  // e
          0x0D, 0x7F};
}

TEST(BinXMLFormat, ReferenceBlockParses) {
  BinXML::Ptr a = BinXML::fromBinary(toMem(referenceBlock()));
  EXPECT_EQ(cstring("<a><b>5</b><s>hi</s><z>[BINARYDATA]</z><e></e></a>"), a->toString(false));
  EXPECT_EQ(hex(referenceBlock()), hex(toBytes(a->toBinary())));
}

// Parsed nodes hold their names and values themselves: the caller's buffer
// may change or go at once, and any node may outlive the rest of its tree,
// before or after its name or value is replaced (checked under ASan).
TEST(BinXMLFormat, ParsedNodesOwnTheirNamesAndValues) {
  enum Edit { None, Rename, NewValue };
  for (Edit edit : {None, Rename, NewValue}) {
    SCOPED_TRACE(edit);
    boost::shared_ptr<Mem> block = toMem(referenceBlock());
    BinXML::Ptr a = BinXML::fromBinary(block);
    std::memset(block->rawPtr(), 0, block->size());
    block.reset();
    BinXML::Ptr s = a->find("s");
    BinXML::Ptr z = a->find("z");
    if (edit == Rename) {
      s->setName("renamed");
      z->setName("");
    } else if (edit == NewValue) {
      s->setValue(cstring("new text"));
      z->setValueBinary("\x01\x02\x03", 3);
    }
    a.reset();
    EXPECT_EQ(edit == Rename ? "renamed" : "s", std::string(s->name().c_str()));
    EXPECT_EQ(edit == NewValue ? "new text" : "hi", std::string(s->getValueString().c_str()));
    UINT32 length = 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(z->getValueBinary(length));
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(edit == NewValue ? Bytes({1, 2, 3}) : Bytes({0x00, 0x7E}), Bytes(bytes, bytes + length));
    EXPECT_EQ(edit == Rename ? "" : "z", std::string(z->name().c_str()));
    s.reset();
    EXPECT_EQ(Bytes(bytes, bytes + length), Bytes(bytes, bytes + length));  // z still holds its block
  }
}

TEST(BinXMLFormat, MalformedBlocksAreRejectedWithTheirCode) {
  const Bytes good = referenceBlock();
  struct Case {
    const char* label;
    Bytes block;
    int code;
  };
  std::vector<Case> cases;
  for (size_t n = 0; n < good.size(); ++n)
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + n), 1004});
  auto patched = [&](size_t at, std::initializer_list<unsigned char> with) {
    Bytes b = good;
    std::copy(with.begin(), with.end(), b.begin() + at);
    return b;
  };
  Bytes extra = good;
  extra.push_back(0x00);
  cases.push_back({"a byte after the trailer", extra, 1004});
  cases.push_back({"wrong first byte", patched(0, {0x7B}), 1004});
  cases.push_back({"last byte not the trailer", patched(good.size() - 1, {0x0D}), 1004});
  cases.push_back({"0x7D missing", patched(13, {0x00}), 1004});
  cases.push_back({"0x7E missing", patched(14, {0x7F}), 1004});
  cases.push_back({"type-12 length 0xFFFFFFFF", patched(36, {0xFF, 0xFF, 0xFF, 0xFF}), 1004});
  cases.push_back({"type-12 length one past the end", patched(36, {0x00, 0x00, 0x00, 0x0A}), 1004});
  cases.push_back({"type byte 0", patched(15, {0x00}), 1004});
  cases.push_back({"type byte 14", patched(15, {0x0E}), 1004});
  cases.push_back({"type byte 0x80", patched(15, {0x80}), 1004});
  cases.push_back({"name index 0", patched(16, {0x00, 0x00}), 1005});
  cases.push_back({"name index N+1", patched(16, {0x00, 0x06}), 1005});
  cases.push_back({"name index 0xFFFF", patched(16, {0xFF, 0xFF}), 1005});
  cases.push_back({"more names announced than present", patched(1, {0x00, 0x09}), 1004});
  cases.push_back({"no node record", {0x7C, 0x00, 0x00, 0x7D, 0x7E, 0x7F}, 1004});
  cases.push_back({"only a surplus end byte", {0x7C, 0x00, 0x00, 0x7D, 0x7E, 0x0D, 0x7F}, 1004});
  cases.push_back({"string without terminator before the trailer",
                   {0x7C, 0x00, 0x01, 'a', 0, 0x7D, 0x7E, 0x0B, 0x00, 0x01, 'A', 'B', 0x7F}, 1004});
  cases.push_back({"fixed value reaching the trailer",
                   {0x7C, 0x00, 0x01, 'a', 0, 0x7D, 0x7E, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7F}, 1004});
  cases.push_back({"name without terminator", {0x7C, 0x00, 0x01, 'a', 'b', 0x7D, 0x7E, 0x7F}, 1004});
  cases.push_back({"record after the end of the node section",
                   {0x7C, 0x00, 0x01, 'a', 0, 0x7D, 0x7E, 0x01, 0x00, 0x01, 0x0D, 0x0D, 0x01, 0x00, 0x01, 0x7F},
                   1004});
  cases.push_back({"malformed second top-level record",
                   {0x7C, 0x00, 0x01, 'a', 0, 0x7D, 0x7E, 0x01, 0x00, 0x01, 0x0D, 0x01, 0x00, 0x02, 0x0D, 0x7F},
                   1005});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ": " + hex(c.block));
    EXPECT_EQ(c.code, parseError(c.block));
  }
  try {
    BinXML::fromBinary(boost::shared_ptr<Mem>());
    ADD_FAILURE() << "an empty pointer parsed";
  } catch (const BinaryXMLException& e) {
    EXPECT_EQ(1010, e.getErrorCode());
  }
}

TEST(BinXMLFormat, TolerantReadingOfWellFormedVariants) {
  struct Case {
    const char* label;
    Bytes block;
    const char* tree;
  } cases[] = {
      {"unused names", {0x7C, 0x00, 0x03, 'u', 0, 'a', 0, 'v', 0, 0x7D, 0x7E, 0x01, 0x00, 0x02, 0x0D, 0x7F}, "<a></a>"},
      {"closers missing before the trailer",
       {0x7C, 0x00, 0x02, 'a', 0, 'b', 0, 0x7D, 0x7E, 0x01, 0x00, 0x01, 0x01, 0x00, 0x02, 0x7F}, "<a><b></b></a>"},
      {"a surplus end byte after the top node",
       {0x7C, 0x00, 0x01, 'a', 0, 0x7D, 0x7E, 0x01, 0x00, 0x01, 0x0D, 0x0D, 0x7F}, "<a></a>"},
      {"further top-level records are dropped",
       {0x7C, 0x00, 0x02, 'a', 0, 'b', 0, 0x7D, 0x7E, 0x01, 0x00, 0x01, 0x0D, 0x01, 0x00, 0x02, 0x01, 0x00,
        0x01, 0x0D, 0x0D, 0x7F},
       "<a></a>"},
      {"type-12 value reaching exactly to the trailer",
       {0x7C, 0x00, 0x01, 'a', 0, 0x7D, 0x7E, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x55, 0x7F},
       "<a>[BINARYDATA]</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BinXML::Ptr node = BinXML::fromBinary(toMem(c.block));
    EXPECT_EQ(cstring(c.tree), node->toString(false));
    EXPECT_FALSE(node->nextSibling());
    EXPECT_FALSE(node->parent());
  }
}

TEST(BinXMLFormat, StringValueOverTheTextLimitIsAnErrorNotAnEmptyValue) {
  const size_t limit = cstring::MaxLength;
  for (size_t length : {limit, limit + 1}) {
    Bytes block = {0x7C, 0x00, 0x01, 'a', 0, 0x7D, 0x7E, 0x0B, 0x00, 0x01};
    block.insert(block.end(), length, 'x');
    block.insert(block.end(), {0x00, 0x0D, 0x7F});
    if (length == limit) {
      BinXML::Ptr a = BinXML::fromBinary(toMem(block));
      EXPECT_EQ(limit, a->getValueString().length());
    } else {
      try {
        BinXML::fromBinary(toMem(block));
        ADD_FAILURE() << "a string over the limit parsed";
      } catch (const BinaryXMLException&) {
        ADD_FAILURE() << "expected the string class's exception";
      } catch (const VyrSystem::Exception& e) {
        EXPECT_EQ(-1, e.getErrorCode());
      }
    }
  }
}

TEST(BinXMLFormat, TreesTheFormatCannotHoldAreRefusedBeforeAllocation) {
  // 65,535 distinct names fit; one more does not.
  BinXML::Ptr root = BinXML::newBinXML("n0");
  for (int i = 1; i < 65535; ++i) root->appendChild(cstring(("n" + std::to_string(i)).c_str()));
  EXPECT_NE(0u, root->binarySize());
  EXPECT_EQ(root->binarySize(), root->toBinary()->size());
  root->appendChild("one too many");
  EXPECT_EQ(0u, root->binarySize());
  try {
    root->toBinary();
    ADD_FAILURE() << "65,536 names serialised";
  } catch (const BinaryXMLException& e) {
    EXPECT_EQ(1003, e.getErrorCode());
  }

  // A name of 65,534 bytes fits; 65,535 does not.
  BinXML::Ptr longest = BinXML::newBinXML(cstring(std::string(65534, 'n')));
  BinXML::Ptr parsed = BinXML::fromBinary(longest->toBinary());
  EXPECT_EQ(65534u, parsed->name().length());
  BinXML::Ptr tooLong = BinXML::newBinXML("r");
  tooLong->appendChild(cstring(std::string(65535, 'n')));
  EXPECT_EQ(0u, tooLong->binarySize());
  EXPECT_THROW(tooLong->toBinary(), BinaryXMLException);
}

// --- memory budget of parsing ----------------------------------------------------------------

// Sets the process's parse budget for one test and puts the previous one back.
class ParseBudget {
 public:
  explicit ParseBudget(UINT64 bytes) : m_previous(BinXML::parseMemoryBudget()) {
    BinXML::setParseMemoryBudget(bytes);
  }
  ~ParseBudget() { BinXML::setParseMemoryBudget(m_previous); }
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

 private:
  UINT64 m_previous;
};

// "parsed", or the exception class and code that parsing throws.
std::string parseOutcome(const Bytes& block) {
  try {
    BinXML::fromBinary(toMem(block));
    return "parsed";
  } catch (const VyrSystem::MemoryException& e) {
    return "MemoryException " + std::to_string(e.getErrorCode());
  } catch (const BinaryXMLException& e) {
    return "BinaryXMLException " + std::to_string(e.getErrorCode());
  } catch (const VyrSystem::Exception& e) {
    return "Exception " + std::to_string(e.getErrorCode());
  }
}

// A block with a single name, then the given node records.
Bytes blockWithOneName(const std::string& name, const Bytes& records) {
  // Built from its first bytes and pushed byte by byte: g++ 12 at -O3 takes
  // an initializer-list insert into a reserved vector for an overflow.
  Bytes block = {0x7C, 0x00, 0x01};
  for (char c : name) block.push_back(static_cast<unsigned char>(c));
  for (unsigned char b : {0x00, 0x7D, 0x7E}) block.push_back(b);
  block.insert(block.end(), records.begin(), records.end());
  block.push_back(0x7F);
  return block;
}

// The block toBinary writes for a node named `name` with `count` children of
// that name, each a record `value` (type byte first, name index after it,
// then the value bytes).
Bytes parentWithChildren(const std::string& name, size_t count, const Bytes& value) {
  Bytes records = {0x01, 0x00, 0x01};
  for (size_t i = 0; i < count; ++i) {
    records.push_back(value[0]);
    records.insert(records.end(), {0x00, 0x01});
    records.insert(records.end(), value.begin() + 1, value.end());
    records.push_back(0x0D);
  }
  records.push_back(0x0D);
  return blockWithOneName(name, records);
}

Bytes binaryRecord(size_t length) {
  Bytes value = {0x0C, BYTE(length >> 24), BYTE(length >> 16), BYTE(length >> 8), BYTE(length)};
  value.insert(value.end(), length, 0xA5);
  return value;
}

Bytes stringRecord(size_t length) {
  Bytes value = {0x0B};
  value.insert(value.end(), length, 's');
  value.push_back(0x00);
  return value;
}

const Bytes kNoValue = {0x01};

// A block whose table holds `count` names of the length of `name` (each
// differing in its first byte): a node named by the first with a child named
// by each of the others.
Bytes manyNames(const std::string& name, size_t count) {
  Bytes block = {0x7C, BYTE(count >> 8), BYTE(count)};
  for (size_t i = 0; i < count; ++i) {
    block.push_back(static_cast<unsigned char>('A' + i));
    block.insert(block.end(), name.begin() + 1, name.end());
    block.push_back(0x00);
  }
  block.insert(block.end(), {0x7D, 0x7E, 0x01, 0x00, 0x01});
  for (size_t i = 2; i <= count; ++i) block.insert(block.end(), {0x01, BYTE(i >> 8), BYTE(i), 0x0D});
  block.insert(block.end(), {0x0D, 0x7F});
  return block;
}

TEST(BinXMLParseBudget, OneLongNameNamedByManyShortRecordsIsHeldOnce) {
  // 32,768 records of 4 bytes all name one 65,534-byte name: were the name
  // copied per node, a block of 192 KiB would take 2 GiB. The tree holds it
  // once, so the nodes themselves (a few MiB) are what the budget sees.
  const std::string name(65534, 'n');
  const size_t records = 32768;
  const Bytes child = {0x01, 0x00, 0x01, 0x0D};
  struct Shape {
    const char* label;
    Bytes records;
  };
  std::vector<Shape> shapes;
  Bytes children = {0x01, 0x00, 0x01};
  Bytes chain;
  Bytes topLevel;
  for (size_t i = 0; i < records; ++i) {
    children.insert(children.end(), child.begin(), child.end());
    chain.insert(chain.end(), {0x01, 0x00, 0x01});
    topLevel.insert(topLevel.end(), child.begin(), child.end());
  }
  children.push_back(0x0D);
  shapes.push_back({"children of one node", children});
  shapes.push_back({"one chain without closing bytes", chain});
  // Only the first top-level node is kept, but every one is built and checked.
  shapes.push_back({"top-level records", topLevel});

  {
    const ParseBudget budget(1 << 20);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.label);
      EXPECT_EQ("MemoryException 102", parseOutcome(blockWithOneName(name, shape.records)));
    }
    // The refusal is of that block only: the next one is counted from nothing.
    EXPECT_EQ("parsed", parseOutcome(parentWithChildren(name, 100, kNoValue)));
  }
  {
    const ParseBudget budget(16 << 20);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.label);
      EXPECT_EQ("parsed", parseOutcome(blockWithOneName(name, shape.records)));
    }
  }
  EXPECT_EQ(BinXML::DefaultParseMemoryBudget, BinXML::parseMemoryBudget());
  EXPECT_EQ(UINT64(256) << 20, BinXML::DefaultParseMemoryBudget);
  BinXML::Ptr tree = BinXML::fromBinary(toMem(blockWithOneName(name, children)));
  EXPECT_EQ(name, tree->name().c_str());
  EXPECT_EQ(name, tree->lastChild()->name().c_str());
}

TEST(BinXMLParseBudget, NamesValuesAndNodesAreCountedAgainstTheBudget) {
  // Each pair differs by a margin no per-node estimate could hide: the
  // smaller block stays under 1 MiB as long as the node itself is counted at
  // less than about 1.5 KiB; the larger passes it on names or values alone.
  const UINT64 budget = 1 << 20;
  const std::string longName(60000, 'n');
  struct Case {
    const char* label;
    Bytes block;
    bool fits;
  } cases[] = {
      {"1,000 nodes named with 60,000 bytes", parentWithChildren(longName, 999, kNoValue), true},
      {"16 names of 60,000 bytes", manyNames(longName, 16), true},
      {"18 names of 60,000 bytes", manyNames(longName, 18), false},
      {"two binary values of 520,000 bytes", parentWithChildren("", 2, binaryRecord(520000)), true},
      {"two binary values of 525,000 bytes", parentWithChildren("", 2, binaryRecord(525000)), false},
      {"two strings of 520,000 bytes", parentWithChildren("v", 2, stringRecord(520000)), true},
      {"two strings of 525,000 bytes", parentWithChildren("v", 2, stringRecord(525000)), false},
      // A node takes at least its own object, and is not counted at more
      // than a few hundred bytes.
      {"2,000 unnamed nodes", parentWithChildren("", 1999, kNoValue), true},
      {"8,000 unnamed nodes", parentWithChildren("", 7999, kNoValue), false},
      {"an ordinary message", referenceBlock(), true},
  };
  const ParseBudget small(budget);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.fits) {
      EXPECT_EQ("MemoryException 102", parseOutcome(c.block));
      continue;
    }
    // Twice: what one parse spent is not carried into the next.
    for (int round = 0; round < 2; ++round) {
      BinXML::Ptr tree = BinXML::fromBinary(toMem(c.block));
      EXPECT_TRUE(c.block == toBytes(tree->toBinary())) << "the tree changed in the round trip";
    }
  }
  EXPECT_EQ(budget, BinXML::parseMemoryBudget());
}

TEST(BinXMLParseBudget, MalformedBlocksKeepTheirCodesUnderABudget) {
  // The budget is charged only for records that are well formed, so a
  // broken record within the budget is reported as broken.
  const ParseBudget small(1 << 20);
  const Bytes good = referenceBlock();
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE("truncated to " + std::to_string(n));
    EXPECT_EQ("BinaryXMLException 1004", parseOutcome(Bytes(good.begin(), good.begin() + n)));
  }
  Bytes hugeBinary = parentWithChildren("", 1, binaryRecord(0));
  std::fill(hugeBinary.begin() + 12, hugeBinary.begin() + 16, 0xFF);  // its length field
  EXPECT_EQ("BinaryXMLException 1004", parseOutcome(hugeBinary));

  // With nothing to spend, even the first record is refused, but only once
  // it is known to be whole.
  const ParseBudget none(0);
  EXPECT_EQ("BinaryXMLException 1004",
            parseOutcome(blockWithOneName("a", {0x07, 0x00, 0x01, 0x00, 0x00, 0x00})));
  EXPECT_EQ("BinaryXMLException 1005", parseOutcome(blockWithOneName("a", {0x01, 0x00, 0x02, 0x0D})));
  EXPECT_EQ("MemoryException 102", parseOutcome(blockWithOneName("a", {0x01, 0x00, 0x01, 0x0D})));
}

// --- depth and width -----------------------------------------------------------------------

TEST(BinXMLScale, MillionDeepChainUsesConstantStack) {
  runOnSmallStack([] {
    const int depth = 1000000;
    BinXML::Ptr root = BinXML::newBinXML("d");
    BinXML::Ptr node = root;
    for (int i = 1; i < depth; ++i) node = node->appendChild("d");
    node.reset();
    const UINT32 size = root->binarySize();
    EXPECT_EQ(6u + 2 + 4u * depth, size);
    BinXML::Ptr parsed = BinXML::fromBinary(root->toBinary());
    BinXML::Ptr copy = parsed->duplicate();
    EXPECT_EQ(size, copy->binarySize());
    EXPECT_EQ(7u * depth, copy->toString(false).length());
    EXPECT_TRUE(root->findSimplePath("d/d/d"));
    root.reset();
    parsed.reset();
    copy.reset();

    // The same depth straight from a peer, without a single closing byte.
    Bytes block = {0x7C, 0x00, 0x01, 'd', 0, 0x7D, 0x7E};
    for (int i = 0; i < depth; ++i) block.insert(block.end(), {0x01, 0x00, 0x01});
    block.push_back(0x7F);
    BinXML::Ptr hostile = BinXML::fromBinary(toMem(block));
    EXPECT_EQ(size, hostile->binarySize());
  });
}

TEST(BinXMLScale, MillionSiblingsUseConstantStack) {
  runOnSmallStack([] {
    const int width = 1000000;
    BinXML::Ptr root = BinXML::newBinXML("w");
    for (int i = 0; i < width; ++i) root->appendChild("c");
    BinXML::Ptr parsed = BinXML::fromBinary(root->toBinary());
    EXPECT_EQ(root->binarySize(), parsed->binarySize());
    BinXML::Ptr copy = parsed->duplicate();
    EXPECT_EQ(7u + 7u * width, copy->toString(false).length());
    root.reset();
    parsed.reset();
    copy.reset();
  });
}

namespace {

// The resident memory of a process, from /proc; 0 once it has gone.
long residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

const int kChildHung = -1;
const int kChildGrew = -2;
const int kChildThrew = CHILD_THREW;

// Runs body in a child process and gives its exit status. A child that has
// not ended within the patience, or whose memory grows by more than a
// quarter of a gigabyte, is killed: a walk that goes round for ever fails the
// test, instead of hanging the suite or taking the machine's memory.
int exitStatusInBoundedChild(const std::function<int()>& body) {
  const long before = residentBytes(getpid());
  bool grew = false;
  const int status = exitStatusInChild(body, [&](pid_t child) {
    grew = residentBytes(child) > before + (256L << 20);
    return grew;
  });
  if (status == CHILD_ABANDONED) return grew ? kChildGrew : kChildHung;
  return status;
}

}  // namespace

// The walks and the builder keep the path from the top in a list that holds
// its first levels inline and the rest on the heap. In a comb every level has
// a branch before the next level, so each walk goes down and back up again at
// every depth, on both sides of that border and far below it.
TEST(BinXMLScale, TreesThatBranchAtEveryDepthPrintCopyAndRoundTrip) {
  const UINT32 depth = 100;
  BinXML::Ptr root = BinXML::newBinXML("r");
  std::string expected = "<r>";
  BinXML::Ptr level = root;
  for (UINT32 k = 1; k <= depth; ++k) {
    const std::string n = std::to_string(k);
    level->appendChild("b", k)->appendChild("c", k);
    level = level->appendChild("n", k);
    expected += "<b>" + n + "<c>" + n + "</c></b><n>" + n;
  }
  for (UINT32 k = 1; k <= depth; ++k) expected += "</n>";
  expected += "</r>";
  level.reset();

  // Each operation in a child of its own, so that one that goes round for
  // ever is told apart from one that gives another tree.
  const struct {
    const char* operation;
    std::function<bool()> givesTheComb;
  } operations[] = {
      {"toString", [&] { return root->toString(false).c_str() == expected; }},
      {"duplicate",
       [&] {
         BinXML::Ptr copy = root->duplicate();
         return copy->toString(false).c_str() == expected && brokenInvariant(copy).empty();
       }},
      {"toBinary and fromBinary",
       [&] {
         BinXML::Ptr parsed = BinXML::fromBinary(root->toBinary());
         return parsed->toString(false).c_str() == expected && brokenInvariant(parsed).empty();
       }},
  };
  for (const auto& o : operations) {
    const int status = exitStatusInBoundedChild([&] { return o.givesTheComb() ? 0 : 1; });
    EXPECT_EQ(0, status) << o.operation << (status == 1            ? " gives another tree"
                                            : status == kChildHung ? " does not end"
                                            : status == kChildGrew ? " goes round until its memory grows"
                                            : status == kChildThrew ? " throws"
                                                                    : " ends the process");
  }
}

// --- files -----------------------------------------------------------------------------------

class BinXMLFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/binxml-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(0, std::system(command.c_str()));
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    std::string command = "ls -A '" + dir + "'";
    FILE* p = popen(command.c_str(), "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) names.push_back(line);
    if (p) pclose(p);
    return names;
  }
  std::string dir;
};

TEST_F(BinXMLFiles, ToFileReplacesALongerFileAndReadsBack) {
  const std::string path = dir + "/tree.bin";
  write(path, std::string(10000, 'z'));
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  BinXML::Ptr root = BinXML::newBinXML("a");
  root->appendChild("b", UINT32(5));
  ASSERT_TRUE(root->toFile(path.c_str()));
  EXPECT_EQ(22u, read(path).size());
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);  // a private file stays private
  BinXML::Ptr back = BinXML::fromFile(path.c_str());
  ASSERT_TRUE(back);
  EXPECT_EQ(root->toString(false), back->toString(false));
  EXPECT_EQ(1u, entries().size());  // no temporary left behind
}

TEST_F(BinXMLFiles, WritingThroughASymbolicLinkReplacesItsTarget) {
  const std::string target = dir + "/target.bin";
  const std::string link = dir + "/link.bin";
  write(target, "old");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  BinXML::Ptr root = BinXML::newBinXML("x");
  ASSERT_TRUE(root->toFile(link.c_str()));
  struct stat info;
  ASSERT_EQ(0, lstat(link.c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(12u, read(target).size());
  EXPECT_EQ(2u, entries().size());
}

TEST_F(BinXMLFiles, UnreadableFilesGiveAnEmptyPointer) {
  write(dir + "/empty", "");
  write(dir + "/damaged", std::string("\x7C\x00\x01", 3));
  const std::string cases[] = {dir + "/missing", dir + "/empty", dir + "/damaged", dir, ""};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(BinXML::fromFile(path.c_str()));
  }
}

TEST_F(BinXMLFiles, FailedWriteKeepsTheOldContent) {
  BinXML::Ptr root = BinXML::newBinXML("root");
  root->appendChild("payload", cstring(std::string(100000, 'p')));
  EXPECT_FALSE(root->toFile(""));
  EXPECT_FALSE(root->toFile((dir + "/no/such/dir/f").c_str()));
  EXPECT_FALSE(root->toFile(dir.c_str()));  // a directory is not replaced

  // The disk "fills up" in the middle of the write.
  const std::string path = dir + "/keep.bin";
  write(path, "previous content");
  bool written = true;
  {
    const FileSizeLimit full(4096);
    ASSERT_TRUE(full.active());
    written = root->toFile(path.c_str());
  }
  EXPECT_FALSE(written);
  EXPECT_EQ("previous content", read(path));
  EXPECT_EQ(1u, entries().size());
}

namespace {

// Holds every read of one file until released, so that a test can look at
// the reader's descriptors while its read waits. Needs fanotify and the
// right to use it (CAP_SYS_ADMIN); active() tells.
class ReadHold {
 public:
  explicit ReadHold(const std::string& path)
      : m_group(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {
    if (m_group >= 0 && fanotify_mark(m_group, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0)
      release();
  }
  ~ReadHold() { release(); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

  bool active() const { return m_group >= 0; }

  // True once some read of the file waits, within ms milliseconds.
  bool readWaitsWithin(int ms) {
    pollfd entry = {m_group, POLLIN, 0};
    if (::poll(&entry, 1, ms) != 1) return false;
    fanotify_event_metadata event;
    if (::read(m_group, &event, sizeof event) < static_cast<ssize_t>(sizeof event)) return false;
    // The event brings a descriptor of its own on the file: it is not the
    // reader's, so it goes at once.
    if (event.fd >= 0) ::close(event.fd);
    return (event.mask & FAN_ACCESS_PERM) != 0;
  }

  // Lets every read go on, now and later.
  void release() {
    if (m_group >= 0) ::close(m_group);
    m_group = -1;
  }

 private:
  int m_group;
};

struct OpenDescriptor {
  int fd;
  bool closeOnExec;
};

// The descriptors this process holds on the file at path, read from /proc
// alone: the descriptors themselves are another thread's, and stay untouched.
std::vector<OpenDescriptor> descriptorsOn(const std::string& path) {
  std::vector<OpenDescriptor> found;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return found;
  const std::string target(real);
  std::free(real);
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string name(entry->d_name);
    char link[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), link, sizeof link);
    if (length <= 0 || std::string(link, static_cast<size_t>(length)) != target) continue;
    // The flags line carries O_CLOEXEC when the descriptor is close-on-exec.
    std::ifstream info("/proc/self/fdinfo/" + name);
    std::string field;
    unsigned long flags = 0;
    while (info >> field && field != "flags:") {
    }
    info >> std::oct >> flags;
    found.push_back(OpenDescriptor{std::atoi(name.c_str()), (flags & O_CLOEXEC) != 0});
  }
  ::closedir(listing);
  return found;
}

}  // namespace

TEST_F(BinXMLFiles, DescriptorOfAReadInProgressIsCloseOnExec) {
  const std::string path = dir + "/tree.bin";
  BinXML::Ptr root = BinXML::newBinXML("a");
  root->appendChild("b", UINT32(5));
  ASSERT_TRUE(root->toFile(path.c_str()));
  ReadHold hold(path);
  if (!hold.active()) GTEST_SKIP() << "reads of a file cannot be held here (fanotify, CAP_SYS_ADMIN)";

  BinXML::Ptr back;
  std::thread reader([&] { back = BinXML::fromFile(path.c_str()); });
  const bool held = hold.readWaitsWithin(10000);
  // While the read waits its descriptor is open: a program another thread
  // starts now would inherit it unless it is close-on-exec.
  const std::vector<OpenDescriptor> open = held ? descriptorsOn(path) : std::vector<OpenDescriptor>();
  hold.release();
  reader.join();
  ASSERT_TRUE(held) << "the file was never read";
  ASSERT_EQ(1u, open.size());
  EXPECT_TRUE(open[0].closeOnExec) << "descriptor " << open[0].fd;
  ASSERT_TRUE(back);
  EXPECT_EQ(root->toString(false), back->toString(false));
}

// --- text forms ---------------------------------------------------------------------------------

TEST(BinXMLText, CompactTextEscapesValuesOnRequest) {
  BinXML::Ptr a = BinXML::newBinXML("a");
  EXPECT_EQ(cstring("<a></a>"), a->toString(true));
  BinXML::Ptr typed = BinXML::newBinXML("x");
  BinXML::Ptr a7 = typed->appendChild("a", UINT32(5));
  a7->appendChild("b", cstring("x<y"));
  EXPECT_EQ(cstring("<a>5<b>x&lt;y</b></a>"), a7->toString(true));
  EXPECT_EQ(cstring("<a>5<b>x<y</b></a>"), a7->toString(false));

  BinXML::Ptr all = BinXML::newBinXML("<n>");
  all->appendChild("s", cstring("&<>'\"\xE9"));
  all->appendChild("bin", "<&>", 3);
  all->appendChild("f", -0.25f);
  EXPECT_EQ(cstring("<<n>><s>&amp;&lt;&gt;&apos;&quot;\xE9</s><bin>[BINARYDATA]</bin><f>-0.2500000000</f></<n>>"),
            all->toString(true));
}

class BinXMLConsole : public ::testing::Test {
 protected:
  std::string listing(const BinXML::Ptr& node, bool debug) {
    OutputCapture out(stdout);
    node->toConsole(debug);
    return out.finish();
  }
  void TearDown() override { VyrSystem::console()->enableDebug(false); }
};

TEST_F(BinXMLConsole, ListingIndentsByLevelAndShowsOnlyUnsignedValues) {
  BinXML::Ptr a = BinXML::newBinXML("a");
  EXPECT_EQ(" <a></a>\r\n", listing(a, false));

  BinXML::Ptr r = BinXML::newBinXML("r");
  r->appendChild("c", static_cast<unsigned char>(1));
  r->appendChild("u", static_cast<unsigned short>(40000));
  BinXML::Ptr d = r->appendChild("d", INT32(2));
  d->appendChild("g", cstring("text"));
  d->appendChild("h", "\1", 1);
  r->appendChild("e", 1.5f);
  EXPECT_EQ(
      " <r>\r\n"
      "  <c>1</c>\r\n"
      "  <u>40000</u>\r\n"
      "  <d>\r\n"
      "    <g>text</g>\r\n"
      "    <h>[BINARYDATA]</h>\r\n"
      "  </d>\r\n"
      "  <e>1.5000000000</e>\r\n"
      " </r>\r\n",
      listing(r, false));
  // A node with siblings lists only itself, at width 0.
  EXPECT_EQ(" <g>text</g>\r\n", listing(d->firstChild(), false));
}

TEST_F(BinXMLConsole, DebugListingFollowsTheConsolesDebugSwitch) {
  BinXML::Ptr a = BinXML::newBinXML("a");
  a->appendChild("b", UINT32(3));
  VyrSystem::console()->enableDebug(false);
  EXPECT_EQ("", listing(a, true));
  {
    OutputCapture out(stdout);
    a->toConsoleDebug();
    EXPECT_EQ("", out.finish());
  }
  VyrSystem::console()->enableDebug(true);
  EXPECT_EQ(" <a>\r\n  <b>3</b>\r\n </a>\r\n", listing(a, true));
}

TEST_F(BinXMLConsole, VeryDeepListingStopsGrowingItsIndentation) {
  BinXML::Ptr root = BinXML::newBinXML("n");
  BinXML::Ptr node = root;
  for (int i = 0; i < 300; ++i) node = node->appendChild("n");
  std::istringstream lines(listing(root, false));
  std::string line;
  size_t widest = 0, count = 0;
  while (std::getline(lines, line)) {
    widest = std::max(widest, line.find('<'));
    ++count;
  }
  EXPECT_EQ(301u * 2 - 1, count);
  EXPECT_EQ(254u, widest);
}
