// BinXML: nodes, typed values, look-up, editing, copying, release, the byte
// format and the text forms. Reading and replacing files is in binxml_posix.cpp.
#include "binxml.h"

#include "errdefs.h"
#include "files.h"
#include "memory.h"
#include "util.h"
#include "verbose.h"

#include <boost/make_shared.hpp>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace VyrSystem {

// Byte-format markers.
namespace {
constexpr BYTE kNameTableStart = 0x7C;
constexpr BYTE kNameTableEnd = 0x7D;
constexpr BYTE kNodesStart = 0x7E;
constexpr BYTE kTrailer = 0x7F;
constexpr BYTE kNodeEnd = 0x0D;

// Limits of the byte format's fields.
constexpr UINT64 kMaxNames = 0xFFFF;
constexpr UINT64 kMaxNameLength = 0xFFFE;  // its length with the 0x00 is a 16-bit count
constexpr UINT64 kMaxBlockSize = 0xFFFFFFFFull;

// Bytes a fixed-width value takes (index = type code); 0 for the others.
constexpr UINT32 kFixedWidth[13] = {0, 0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 0, 0};

// What the heap takes for the nodes a parse builds, as an estimate: every
// block carries an allocator header, and a node shares its block with the
// count block of its shared pointer.
constexpr UINT64 kAllocationOverhead = 16;
constexpr size_t kNodeSpace = (sizeof(BinXML) + 15) & ~size_t(15);
constexpr size_t kCountSpace = 48;  // the count block of a node's shared pointer
constexpr size_t kNodeChunk = kNodeSpace + kCountSpace;
constexpr UINT64 kNodeCost = kNodeChunk + kAllocationOverhead;
constexpr UINT64 heapBlockCost(UINT64 bytes) { return bytes + kAllocationOverhead; }

bool isValidType(INT32 type) { return type >= BinXMLNone && type <= BinXMLBinary; }

// A heap copy of length bytes. A zero-length value still gets its own block,
// so that getValueBinary can tell "empty value" from "wrong type".
void* copyToNewBlock(const void* data, UINT32 length) {
  void* block = MemAlloc(length == 0 ? 1 : length);
  if (length) std::memcpy(block, data, length);
  return block;
}

bool nameEquals(const BinXML* node, const char* text, UINT32 length);

[[noreturn]] void throwOutOfMemory() { throw MemoryException(102); }

// Big-endian fields at any alignment: converted to network order, then
// copied byte-wise (never through a cast pointer).
void putBE16(BYTE* p, UINT16 v) {
  v = UINT16toN(v);
  std::memcpy(p, &v, sizeof v);
}
void putBE32(BYTE* p, UINT32 v) {
  v = UINT32toN(v);
  std::memcpy(p, &v, sizeof v);
}
void putBE64(BYTE* p, UINT64 v) {
  v = UINT64toN(v);
  std::memcpy(p, &v, sizeof v);
}
// A value of type T from bytes that need not be aligned for it.
template <typename T>
T loadUnaligned(const BYTE* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
UINT16 getBE16(const BYTE* p) { return NtoUINT16(loadUnaligned<UINT16>(p)); }
UINT32 getBE32(const BYTE* p) { return NtoUINT32(loadUnaligned<UINT32>(p)); }
UINT64 getBE64(const BYTE* p) { return NtoUINT64(loadUnaligned<UINT64>(p)); }

// A stack or list that lives inside its owner while it is short (as it is for
// every message) and moves to the heap only when it grows past N entries.
template <typename T, size_t N>
class ShortList {
 public:
  ShortList() = default;
  ShortList(const ShortList&) = delete;
  ShortList& operator=(const ShortList&) = delete;

  // Built in place from its parts: a value put together on the stack and
  // copied in one wide move stalls on the narrow stores that made it.
  template <typename... Parts>
  void emplace_back(Parts... parts) {
    if (m_size < N)
      new (&m_inline[m_size]) T{parts...};
    else
      m_heap.push_back(T{parts...});
    ++m_size;
  }
  void push_back(T value) { emplace_back(value); }
  void pop_back() {
    --m_size;
    if (m_size >= N) m_heap.pop_back();
  }
  T& back() { return (*this)[m_size - 1]; }
  T& operator[](size_t i) { return i < N ? m_inline[i] : m_heap[i - N]; }
  const T& operator[](size_t i) const { return i < N ? m_inline[i] : m_heap[i - N]; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  void reserve(size_t n) {
    if (n > N) m_heap.reserve(n - N);
  }

 private:
  T m_inline[N];
  std::vector<T> m_heap;
  size_t m_size = 0;
};
}  // namespace

// The copy of a parsed block that its nodes share: their names and their
// string and binary values point into it. One count per node that uses it
// (and one for the reader while it runs); the last one out frees it.
class BinXMLSharedBlock {
 public:
  static BinXMLSharedBlock* copyOf(const BYTE* data, UINT32 size) {
    void* memory = MemAlloc(sizeof(BinXMLSharedBlock) + UINT64(size));
    BinXMLSharedBlock* block = new (memory) BinXMLSharedBlock();
    std::memcpy(block->bytes(), data, size);
    return block;
  }
  BYTE* bytes() { return reinterpret_cast<BYTE*>(this + 1); }
  // Only the thread that parses sees the block until the parse returns, so
  // the nodes it builds are counted without a locked instruction each.
  void addUserWhileParsing() { m_users.store(m_users.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void release() noexcept {
    if (m_users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~BinXMLSharedBlock();
    try {
      MemFree(this);
    } catch (...) {
      // never thrown on this platform; a release must not throw anyway
    }
  }

 private:
  BinXMLSharedBlock() : m_users(1) {}
  std::atomic<size_t> m_users;
};

// Everything that works on the links directly. The walks keep the path from
// the start node in a heap vector, so they use constant stack at any depth.
class BinXMLInternals {
 public:
  typedef BinXML::Ptr Ptr;

  // Keeps a fixed-width value in node's own bytes.
  template <typename T>
  static void storeInline(BinXML& node, T value) {
    static_assert(sizeof(T) <= sizeof(node.m_inline), "inline value too wide");
    std::memcpy(node.m_inline, &value, sizeof(T));
    node.m_valueLength = sizeof(T);
  }

  // Pre-order walk of top's subtree (never its siblings). The visitor gets
  // enter(node, depth) before a node's children, leave(node, depth) after
  // them, and nextSibling() between two siblings below top.
  template <class Visitor>
  static void walk(const BinXML* top, Visitor& visitor) {
    ShortList<const BinXML*, 32> ancestors;
    const BinXML* node = top;
    for (;;) {
      visitor.enter(node, ancestors.size());
      if (node->m_firstChild) {
        ancestors.push_back(node);
        node = node->m_firstChild.get();
        continue;
      }
      visitor.leave(node, ancestors.size());
      while (node != top && !node->m_nextSibling) {
        node = ancestors.back();
        ancestors.pop_back();
        visitor.leave(node, ancestors.size());
      }
      if (node == top) return;
      visitor.nextSibling();
      node = node->m_nextSibling.get();
    }
  }

  static Ptr makeNode(const cstring& name) { return allocateNode(BinXML::ConstructionKey(), name); }

  // A node whose name is set afterwards.
  static Ptr makeUnnamedNode() { return allocateNode(BinXML::ConstructionKey()); }

  static Ptr makeChild(const cstring& name, const Ptr& parent) {
    return allocateNode(BinXML::ConstructionKey(), name, parent);
  }

  // One heap block per node, its shared pointer's count block right behind
  // it (as boost::make_shared lays them out, without the temporary copy of
  // the result that costs make_shared two locked instructions per node).
  template <class... Args>
  static Ptr allocateNode(Args&&... args) {
    try {
      BYTE* chunk = static_cast<BYTE*>(::operator new(kNodeChunk));
      BinXML* node;
      try {
        node = new (chunk) BinXML(std::forward<Args>(args)...);
      } catch (...) {
        ::operator delete(chunk);
        throw;
      }
      return Ptr(node, DestroyInPlace(), CountBehindNode<BinXML>(chunk));
    } catch (const std::bad_alloc&) {
      throwOutOfMemory();
    }
  }

  struct DestroyInPlace {
    void operator()(BinXML* node) const noexcept { node->~BinXML(); }
  };

  // Hands out the space behind the node for the count block, and frees the
  // whole chunk with it once the last weak reference is gone.
  template <class T>
  struct CountBehindNode {
    typedef T value_type;
    explicit CountBehindNode(BYTE* c) noexcept : chunk(c) {}
    template <class U>
    CountBehindNode(const CountBehindNode<U>& other) noexcept : chunk(other.chunk) {}
    T* allocate(size_t n) {
      static_assert(sizeof(T) <= kCountSpace && alignof(T) <= 16, "the count block does not fit");
      if (n != 1) throw std::bad_alloc();
      return reinterpret_cast<T*>(chunk + kNodeSpace);
    }
    void deallocate(T*, size_t) noexcept { ::operator delete(chunk); }
    template <class U>
    bool operator==(const CountBehindNode<U>& other) const noexcept { return chunk == other.chunk; }
    template <class U>
    bool operator!=(const CountBehindNode<U>& other) const noexcept { return chunk != other.chunk; }
    BYTE* chunk;
  };

  // Builds a tree top-down from nodes given in pre-order: open() appends a
  // finished node as the last child of the innermost open node (or makes it
  // the top), close() ends the innermost open node. Nodes are complete, value
  // included, before they are linked, so a failure leaves no half-made node.
  class Builder {
   public:
    void open(Ptr node) {
      BinXML* const raw = node.get();
      if (m_open.empty()) {
        if (!m_top)
          m_top = std::move(node);
        else
          m_dropped = std::move(node);  // a further top-level node: checked, then let go
      } else {
        Level& level = m_open.back();
        raw->m_parent = level.node->weak_from_this();
        if (level.last) {
          raw->m_previousSibling = level.last->weak_from_this();
          level.last->m_nextSibling = std::move(node);
        } else {
          level.node->m_firstChild = std::move(node);
        }
        level.last = raw;
      }
      m_open.emplace_back(raw, static_cast<BinXML*>(nullptr));
    }
    // False when no node is open (the end of the top level). A node's
    // last-child link is set once, when its list is complete.
    bool close() {
      if (m_open.empty()) return false;
      const Level& level = m_open.back();
      if (level.last) level.node->m_lastChild = level.last->weak_from_this();
      m_open.pop_back();
      return true;
    }
    // Closes whatever is still open and returns the first top-level node.
    Ptr finish() {
      while (close()) {
      }
      return m_top;
    }

   private:
    struct Level {
      BinXML* node;
      BinXML* last;
    };
    Ptr m_top;
    Ptr m_dropped;
    ShortList<Level, 32> m_open;
  };

  static const char* nameText(const BinXML* node) { return node->m_nameText; }
  static UINT32 nameLength(const BinXML* node) { return node->m_nameLength; }

  static Ptr duplicate(const BinXML* source);
  static boost::shared_ptr<Mem> toBinary(const BinXML* top);
  static UINT64 binarySize(const BinXML* top);
  static Ptr fromBinary(const boost::shared_ptr<Mem>& buffer);
  static cstring toString(const BinXML* top, bool escape);
  static void toConsole(const BinXML* top, bool debug);
};

// --- construction and release ----------------------------------------------------

namespace {
const char kNoName[] = "";
}  // namespace

BinXML::BinXML(ConstructionKey)
    : m_nameText(kNoName),
      m_nameLength(0),
      m_type(BinXMLNone),
      m_valueLength(0),
      m_ownsName(false),
      m_ownsValue(false),
      m_block(nullptr),
      m_shared(nullptr) {}

BinXML::BinXML(ConstructionKey key, const cstring& name) : BinXML(key) {
  _setName(name.c_str(), name.length());
}

BinXML::BinXML(ConstructionKey key, const cstring& name, const Ptr& parent) : BinXML(key) {
  if (!parent) throw BinaryXMLException(1001);
  _setName(name.c_str(), name.length());
  m_parent = parent;
}

// A name of its own: the bytes and a 0x00 in a new block, made before the old
// name goes, so the new one may come from anywhere.
void BinXML::_setName(const char* text, UINT32 length) {
  if (length == 0) {
    _releaseName();
    return;
  }
  char* copy = static_cast<char*>(MemAlloc(UINT64(length) + 1));
  std::memcpy(copy, text, length);
  copy[length] = 0;
  _releaseName();
  m_nameText = copy;
  m_nameLength = length;
  m_ownsName = true;
}

void BinXML::_releaseName() noexcept {
  if (m_ownsName) {
    try {
      MemFree(const_cast<char*>(m_nameText));
    } catch (...) {
      // never thrown on this platform; a release must not throw anyway
    }
  }
  m_nameText = kNoName;
  m_nameLength = 0;
  m_ownsName = false;
}

BinXML::Ptr BinXML::newBinXML(const cstring& name) { return BinXMLInternals::makeNode(name); }

BinXML::~BinXML() {
  _releaseValue();
  _releaseName();
  if (m_shared) m_shared->release();
  _releaseChain(std::move(m_firstChild));
  // An unlinked node keeps a link to its former next sibling, which may
  // belong to another list by now: that one is only let go of.
  Ptr next = std::move(m_nextSibling);
  if (next && next.use_count() != 1) {
    const boost::weak_ptr<BinXML> self = weak_from_this();  // expired, but still names this node
    if (next->m_previousSibling.owner_before(self) || self.owner_before(next->m_previousSibling))
      return;
  }
  _releaseChain(std::move(next));
}

// This node's next sibling, taken out of the link. When the link is a stale
// one left by unlink and the sibling lives on in another list, the result is
// empty and the sibling is left as it is.
BinXML::Ptr BinXML::_takeNextInList() noexcept {
  Ptr next = std::move(m_nextSibling);
  if (next && next.use_count() != 1 && next->m_previousSibling.lock().get() != this) return Ptr();
  return next;
}

// Releases a chain of nodes (a node, its subtree and its following siblings)
// without recursion. Seen as a binary tree (left = first child, right = next
// sibling), a node with a left subtree is rotated so that its left child
// becomes the top; a node without one dies with both links already empty, so
// its own destructor has nothing to release. A node that somebody else still
// holds survives with its own subtree, but its next-sibling link is cleared
// on the way, so it never keeps the siblings after it alive.
void BinXML::_releaseChain(Ptr cur) noexcept {
  while (cur) {
    if (cur.use_count() != 1 || !cur->m_firstChild) {
      Ptr right = cur->_takeNextInList();
      cur = std::move(right);
      continue;
    }
    Ptr left = std::move(cur->m_firstChild);
    cur->m_firstChild = std::move(left->m_nextSibling);
    if (left.use_count() == 1) {
      left->m_nextSibling = std::move(cur);
      cur = std::move(left);
    }
  }
}

// --- values ----------------------------------------------------------------------

bool BinXML::_isHeapValue() const { return m_type == BinXMLString || m_type == BinXMLBinary; }

const BYTE* BinXML::_valueBytes() const {
  return _isHeapValue() ? static_cast<const BYTE*>(m_block) : m_inline;
}

BYTE* BinXML::_valueBytes() { return _isHeapValue() ? static_cast<BYTE*>(m_block) : m_inline; }

void BinXML::_releaseValue() noexcept {
  if (_isHeapValue() && m_block) {
    if (m_ownsValue) {
      try {
        MemFree(m_block);
      } catch (...) {
        // never thrown on this platform; a destructor must not throw anyway
      }
    }
    m_block = nullptr;
    m_ownsValue = false;
  }
}

// Takes ownership of an already filled block; the old value goes afterwards,
// so a source inside the old value has been copied before it is freed.
void BinXML::_setHeapValue(void* block, UINT32 length) noexcept {
  _releaseValue();
  m_block = block;
  m_ownsValue = true;
  m_valueLength = length;
}

template <typename T>
bool BinXML::_get(BinXMLType wanted, T& out) const {
  static_assert(sizeof(T) <= sizeof(m_inline), "inline value too wide");
  if (m_type != wanted) return false;
  std::memcpy(&out, m_inline, sizeof(T));
  return true;
}

template <typename T>
bool BinXML::_set(BinXMLType wanted, T value) {
  if (m_type != wanted) return false;
  std::memcpy(m_inline, &value, sizeof(T));
  return true;
}

bool BinXML::getValue(char& out) const { return _get(BinXMLChar, out); }
bool BinXML::getValue(unsigned char& out) const { return _get(BinXMLUChar, out); }
bool BinXML::getValue(short& out) const { return _get(BinXMLShort, out); }
bool BinXML::getValue(unsigned short& out) const { return _get(BinXMLUShort, out); }
bool BinXML::getValue(int& out) const { return _get(BinXMLLong, out); }
bool BinXML::getValue(unsigned int& out) const { return _get(BinXMLULong, out); }
bool BinXML::getValue(long& out) const { return _get(BinXMLInt64, out); }
bool BinXML::getValue(unsigned long& out) const { return _get(BinXMLUInt64, out); }
bool BinXML::getValue(long long& out) const { return _get(BinXMLInt64, out); }
bool BinXML::getValue(unsigned long long& out) const { return _get(BinXMLUInt64, out); }
bool BinXML::getValue(float& out) const { return _get(BinXMLFloat, out); }

bool BinXML::setValue(char value) { return _set(BinXMLChar, value); }
bool BinXML::setValue(unsigned char value) { return _set(BinXMLUChar, value); }
bool BinXML::setValue(short value) { return _set(BinXMLShort, value); }
bool BinXML::setValue(unsigned short value) { return _set(BinXMLUShort, value); }
bool BinXML::setValue(int value) { return _set(BinXMLLong, value); }
bool BinXML::setValue(unsigned int value) { return _set(BinXMLULong, value); }
bool BinXML::setValue(long value) { return _set(BinXMLInt64, value); }
bool BinXML::setValue(unsigned long value) { return _set(BinXMLUInt64, value); }
bool BinXML::setValue(long long value) { return _set(BinXMLInt64, value); }
bool BinXML::setValue(unsigned long long value) { return _set(BinXMLUInt64, value); }
bool BinXML::setValue(float value) { return _set(BinXMLFloat, value); }

bool BinXML::setValue(const cstring& value) {
  if (m_type != BinXMLString) return false;
  const UINT32 length = value.length() + 1;
  _setHeapValue(copyToNewBlock(value.c_str(), length), length);
  return true;
}

bool BinXML::setValueBinary(const void* data, UINT32 length) {
  if (m_type != BinXMLBinary) return false;
  _setHeapValue(copyToNewBlock(data, length), length);
  return true;
}

const void* BinXML::getValueBinary(UINT32& length) const {
  if (m_type != BinXMLBinary) {
    length = 0;
    return nullptr;
  }
  length = m_valueLength;
  return m_block;
}

bool BinXML::getValueString(cstring& out) const {
  char text[64];
  const BYTE* v = _valueBytes();
  switch (m_type) {
    case BinXMLNone:
    case BinXMLBinary:
      out = cstring();
      return true;
    case BinXMLString:
      // The stored text holds no 0x00 before its terminator.
      out = cstring(reinterpret_cast<const char*>(v));
      return true;
    case BinXMLChar:
      std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<signed char>(v[0])));
      break;
    case BinXMLUChar:
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(v[0]));
      break;
    case BinXMLShort:
      std::snprintf(text, sizeof text, "%d", static_cast<int>(loadUnaligned<INT16>(v)));
      break;
    case BinXMLUShort:
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(loadUnaligned<UINT16>(v)));
      break;
    case BinXMLLong:
      std::snprintf(text, sizeof text, "%" PRId32, loadUnaligned<INT32>(v));
      break;
    case BinXMLULong:
      std::snprintf(text, sizeof text, "%" PRIu32, loadUnaligned<UINT32>(v));
      break;
    case BinXMLInt64:
      std::snprintf(text, sizeof text, "%" PRId64, loadUnaligned<INT64>(v));
      break;
    case BinXMLUInt64:
      std::snprintf(text, sizeof text, "%" PRIu64, loadUnaligned<UINT64>(v));
      break;
    case BinXMLFloat:
      std::snprintf(text, sizeof text, "%.10f", static_cast<double>(loadUnaligned<float>(v)));
      break;
    default:
      return false;
  }
  out = cstring(text);
  return true;
}

cstring BinXML::getValueString() const {
  cstring out;
  if (!getValueString(out)) return cstring();
  return out;
}

// --- accessors and navigation --------------------------------------------------------

cstring BinXML::name() const { return m_nameLength ? cstring(m_nameText, m_nameLength) : cstring(); }
void BinXML::setName(const cstring& name) { _setName(name.c_str(), name.length()); }
BinXMLType BinXML::type() const { return m_type; }

BinXML::Ptr BinXML::parent() const { return m_parent.lock(); }
BinXML::Ptr BinXML::previousSibling() const { return m_previousSibling.lock(); }
BinXML::Ptr BinXML::lastChild() const { return m_lastChild.lock(); }
BinXML::Ptr BinXML::firstChild() const { return m_firstChild; }
BinXML::Ptr BinXML::nextSibling() const { return m_nextSibling; }

// --- appending ------------------------------------------------------------------------

void BinXML::_linkAsLastChild(const Ptr& child) noexcept {
  Ptr last = m_lastChild.lock();
  if (last) {
    last->m_nextSibling = child;
    child->m_previousSibling = last;
  } else {
    m_firstChild = child;
    child->m_previousSibling.reset();
  }
  m_lastChild = child;
}

BinXML::Ptr BinXML::appendChild(const cstring& name) {
  Ptr child = BinXMLInternals::makeChild(name, shared_from_this());
  _linkAsLastChild(child);
  return child;
}

template <typename T>
BinXML::Ptr BinXML::_appendFixed(const cstring& name, BinXMLType type, T value) {
  Ptr child = BinXMLInternals::makeChild(name, shared_from_this());
  child->m_type = type;
  BinXMLInternals::storeInline(*child, value);
  _linkAsLastChild(child);
  return child;
}

BinXML::Ptr BinXML::appendChild(const cstring& name, char value) {
  return _appendFixed(name, BinXMLChar, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, unsigned char value) {
  return _appendFixed(name, BinXMLUChar, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, short value) {
  return _appendFixed(name, BinXMLShort, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, unsigned short value) {
  return _appendFixed(name, BinXMLUShort, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, int value) {
  return _appendFixed(name, BinXMLLong, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, unsigned int value) {
  return _appendFixed(name, BinXMLULong, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, long value) {
  return _appendFixed(name, BinXMLInt64, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, unsigned long value) {
  return _appendFixed(name, BinXMLUInt64, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, long long value) {
  return _appendFixed(name, BinXMLInt64, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, unsigned long long value) {
  return _appendFixed(name, BinXMLUInt64, value);
}
BinXML::Ptr BinXML::appendChild(const cstring& name, float value) {
  return _appendFixed(name, BinXMLFloat, value);
}

BinXML::Ptr BinXML::appendChild(const cstring& name, const cstring& value) {
  Ptr child = BinXMLInternals::makeChild(name, shared_from_this());
  child->m_type = BinXMLString;
  const UINT32 length = value.length() + 1;
  child->_setHeapValue(copyToNewBlock(value.c_str(), length), length);
  _linkAsLastChild(child);
  return child;
}

BinXML::Ptr BinXML::appendChild(const cstring& name, const void* data, UINT32 length) {
  Ptr child = BinXMLInternals::makeChild(name, shared_from_this());
  child->m_type = BinXMLBinary;
  child->_setHeapValue(copyToNewBlock(data, length), length);
  _linkAsLastChild(child);
  return child;
}

namespace {
bool nameEquals(const BinXML* node, const char* text, UINT32 length) {
  return BinXMLInternals::nameLength(node) == length &&
         std::memcmp(BinXMLInternals::nameText(node), text, length) == 0;
}
}  // namespace

// --- look-up ----------------------------------------------------------------------------

BinXML::Ptr BinXML::find(const cstring& name) const {
  const char* text = name.c_str();
  const UINT32 length = name.length();
  for (BinXML* child = m_firstChild.get(); child; child = child->m_nextSibling.get()) {
    if (nameEquals(child, text, length)) return child->shared_from_this();
  }
  return Ptr();
}

BinXML::Ptr BinXML::findSimplePath(const cstring& path) const {
  boost::shared_ptr<const BinXML> self = shared_from_this();
  const char* text = path.c_str();
  const UINT32 length = path.length();
  if (length == 0) return Ptr();
  const BinXML* current = this;
  BinXML* found = nullptr;
  UINT32 pos = 0;
  while (pos < length) {
    const void* slash = std::memchr(text + pos, '/', length - pos);
    const UINT32 stepEnd = slash ? static_cast<UINT32>(static_cast<const char*>(slash) - text) : length;
    const UINT32 stepLength = stepEnd - pos;
    if (stepLength == 0) return Ptr();  // a leading '/' or "//" names no child
    BinXML* next = nullptr;
    for (BinXML* child = current->m_firstChild.get(); child; child = child->m_nextSibling.get()) {
      if (nameEquals(child, text + pos, stepLength)) {
        next = child;
        break;
      }
    }
    if (!next) return Ptr();
    current = found = next;
    pos = stepEnd + 1;
  }
  return found->shared_from_this();
}

template <typename T>
bool BinXML::_getAt(const cstring& path, T& out) const {
  Ptr node = findSimplePath(path);
  return node && node->getValue(out);
}

bool BinXML::getValue(const cstring& path, char& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, unsigned char& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, short& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, unsigned short& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, int& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, unsigned int& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, long& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, unsigned long& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, long long& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, unsigned long long& out) const { return _getAt(path, out); }
bool BinXML::getValue(const cstring& path, float& out) const { return _getAt(path, out); }

bool BinXML::getValueString(const cstring& path, cstring& out) const {
  Ptr node = findSimplePath(path);
  return node && node->getValueString(out);
}

cstring BinXML::getValueString(const cstring& path) const {
  Ptr node = findSimplePath(path);
  return node ? node->getValueString() : cstring();
}

const void* BinXML::getValueBinary(const cstring& path, UINT32& length) const {
  Ptr node = findSimplePath(path);
  return node ? node->getValueBinary(length) : nullptr;
}

// --- editing ---------------------------------------------------------------------------
//
// A node that was unlinked or removed keeps its old parent, previous-sibling
// and next-sibling links, so those links alone do not prove that a list holds
// it. Every splice first checks that the list really does: the node's
// previous sibling points at it or, for a first child, its parent does.

bool BinXML::_isInParentList(const BinXML* parent) const {
  Ptr previous = m_previousSibling.lock();
  if (previous) return previous->m_nextSibling.get() == this;
  return parent && parent->m_firstChild.get() == this;
}

BinXML* BinXML::_listOwnerParent() const {
  Ptr parent = m_parent.lock();
  if (!parent || !_isInParentList(parent.get())) return nullptr;
  return parent.get();  // alive through its own owners, not through this pointer
}

bool BinXML::_isSelfOrAncestor(const BinXML* node) const {
  for (const BinXML* x = this; x; x = x->_listOwnerParent()) {
    if (x == node) return true;
  }
  return false;
}

void BinXML::_spliceOut() noexcept {
  Ptr previous = m_previousSibling.lock();
  Ptr parent = m_parent.lock();
  const Ptr next = m_nextSibling;
  const bool linkedFromPrevious = previous && previous->m_nextSibling.get() == this;
  const bool linkedFromParent = !previous && parent && parent->m_firstChild.get() == this;
  if (!linkedFromPrevious && !linkedFromParent) {
    // Already detached, or the head of a list whose parent is gone.
    if (!previous && !parent && next && next->m_previousSibling.lock().get() == this)
      next->m_previousSibling.reset();
    return;
  }
  if (linkedFromPrevious) {
    if (next) next->m_previousSibling = previous;
    previous->m_nextSibling = next;
  } else {
    if (next) next->m_previousSibling.reset();
    parent->m_firstChild = next;
  }
  if (parent && parent->m_lastChild.lock().get() == this) {
    if (linkedFromPrevious)
      parent->m_lastChild = previous;
    else
      parent->m_lastChild.reset();
  }
}

bool BinXML::unlink() {
  Ptr self = shared_from_this();  // survives losing its owning link
  _spliceOut();
  return true;
}

bool BinXML::graft(Ptr& node) {
  if (!node) return false;
  Ptr self = shared_from_this();
  if (_isSelfOrAncestor(node.get())) return false;
  Ptr moving = node;
  moving->_spliceOut();
  moving->m_nextSibling.reset();
  moving->m_parent = self;
  _linkAsLastChild(moving);
  return true;
}

bool BinXML::graftChildren(Ptr& node) {
  if (!node) return false;
  Ptr self = shared_from_this();
  if (_isSelfOrAncestor(node.get())) return false;
  Ptr head = std::move(node->m_firstChild);
  node->m_lastChild.reset();
  if (!head) return true;
  BinXML* tail = head.get();
  for (BinXML* child = head.get(); child; child = child->m_nextSibling.get()) {
    child->m_parent = self;
    tail = child;
  }
  Ptr last = m_lastChild.lock();
  if (last) {
    head->m_previousSibling = last;
    last->m_nextSibling = std::move(head);
  } else {
    head->m_previousSibling.reset();
    m_firstChild = std::move(head);
  }
  m_lastChild = tail->weak_from_this();
  return true;
}

bool BinXML::markForRemove(Ptr& node) {
  if (!node) return false;
  node->_spliceOut();
  node.reset();
  return true;
}

// --- copying -----------------------------------------------------------------------------

BinXML::Ptr BinXMLInternals::duplicate(const BinXML* source) {
  struct Copier {
    Builder builder;
    void enter(const BinXML* node, size_t) {
      Ptr copy = makeUnnamedNode();
      copy->_setName(node->m_nameText, node->m_nameLength);
      copy->m_type = node->m_type;
      if (node->_isHeapValue()) {
        copy->_setHeapValue(copyToNewBlock(node->m_block, node->m_valueLength), node->m_valueLength);
      } else {
        copy->m_valueLength = node->m_valueLength;
        std::memcpy(copy->m_inline, node->m_inline, sizeof copy->m_inline);
      }
      builder.open(std::move(copy));
    }
    void leave(const BinXML*, size_t) { builder.close(); }
    void nextSibling() {}
  } copier;
  walk(source, copier);
  return copier.builder.finish();
}

BinXML::Ptr BinXML::duplicate() {
  Ptr self = shared_from_this();
  try {
    return BinXMLInternals::duplicate(this);
  } catch (const std::bad_alloc&) {
    throwOutOfMemory();
  }
}

// --- byte format: writing --------------------------------------------------------------------
//
// Two passes over the subtree. The first gives each distinct name its index
// (in order of first appearance, so equal trees give equal blocks) and sums
// the block size in 64 bits, refusing what the format cannot hold before
// anything is allocated; the second writes into a buffer of exactly that size.

namespace {

struct BlockPlan {
  ShortList<std::string_view, 16> names;  // by index - 1
  ShortList<UINT16, 64> nodeIndex;        // name index of each node, in pre-order
  UINT64 nameBytes = 0;
  UINT64 nodeBytes = 0;

  UINT64 blockSize() const { return 6 + nameBytes + nodeBytes; }

  // The index of name, entering it when it is new. Throws 1003 when the
  // table is full or the name too long for its 16-bit field.
  UINT16 indexOf(std::string_view name) {
    if (m_hashed.empty()) {
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<UINT16>(i + 1);
    } else {
      auto found = m_hashed.find(name);
      if (found != m_hashed.end()) return found->second;
    }
    if (names.size() >= kMaxNames || name.size() > kMaxNameLength) throw BinaryXMLException(1003);
    names.emplace_back(name.data(), name.size());
    nameBytes += name.size() + 1;
    const UINT16 index = static_cast<UINT16>(names.size());
    if (!m_hashed.empty()) {
      m_hashed.emplace(name, index);
    } else if (names.size() > kLinearNames) {
      for (size_t i = 0; i < names.size(); ++i) m_hashed.emplace(names[i], static_cast<UINT16>(i + 1));
    }
    return index;
  }

 private:
  // Messages use a handful of names: a short list is searched faster than
  // a hash map is built; past that size the map takes over.
  static constexpr size_t kLinearNames = 16;
  std::unordered_map<std::string_view, UINT16> m_hashed;
};

// Bounds-checked output: the plan fixes the size, so running out of room
// means the tree changed between the passes.
class BlockOutput {
 public:
  BlockOutput(BYTE* data, UINT64 size) : m_data(data), m_size(size) {}
  BYTE* take(UINT64 n) {
    if (m_size - m_pos < n) throw BinaryXMLException(1003);
    BYTE* at = m_data + m_pos;
    m_pos += n;
    return at;
  }
  void byte(BYTE b) { *take(1) = b; }
  UINT64 position() const { return m_pos; }

 private:
  BYTE* m_data;
  UINT64 m_size;
  UINT64 m_pos = 0;
};

}  // namespace

class BinXMLBlockWriter {
 public:
  static void plan(const BinXML* top, BlockPlan& plan) {
    struct Sizer {
      BlockPlan& plan;
      void enter(const BinXML* node, size_t) {
        const INT32 type = node->m_type;
        if (!isValidType(type)) throw BinaryXMLException(1007);
        plan.nodeIndex.push_back(
            plan.indexOf(std::string_view(node->m_nameText, node->m_nameLength)));
        plan.nodeBytes += 4 + valueBytes(node);
      }
      void leave(const BinXML*, size_t) {}
      void nextSibling() {}
    } sizer{plan};
    BinXMLInternals::walk(top, sizer);
    if (plan.blockSize() > kMaxBlockSize) throw BinaryXMLException(1003);
  }

  static void write(const BinXML* top, const BlockPlan& plan, BYTE* data, UINT64 size) {
    BlockOutput out(data, size);
    out.byte(kNameTableStart);
    putBE16(out.take(2), static_cast<UINT16>(plan.names.size()));
    for (size_t i = 0; i < plan.names.size(); ++i) {
      const std::string_view& name = plan.names[i];
      BYTE* at = out.take(name.size() + 1);
      std::memcpy(at, name.data(), name.size());
      at[name.size()] = 0;
    }
    if (out.position() != 3 + plan.nameBytes) throw BinaryXMLException(1003);
    out.byte(kNameTableEnd);
    out.byte(kNodesStart);

    struct Records {
      const BlockPlan& plan;
      BlockOutput& out;
      size_t next = 0;
      void enter(const BinXML* node, size_t) {
        if (next >= plan.nodeIndex.size()) throw BinaryXMLException(1003);
        const INT32 type = node->m_type;
        if (!isValidType(type)) throw BinaryXMLException(1007);
        BYTE* at = out.take(3 + valueBytes(node));
        at[0] = static_cast<BYTE>(type);
        putBE16(at + 1, plan.nodeIndex[next++]);
        writeValue(node, at + 3);
      }
      void leave(const BinXML*, size_t) { out.byte(kNodeEnd); }
      void nextSibling() {}
    } records{plan, out};
    BinXMLInternals::walk(top, records);

    if (records.next != plan.nodeIndex.size() || out.position() != size - 1)
      throw BinaryXMLException(1003);
    out.byte(kTrailer);
  }

 private:
  // Bytes of a node's value in the block (type 12: its length field included).
  static UINT64 valueBytes(const BinXML* node) {
    switch (node->m_type) {
      case BinXMLString:
        return node->m_valueLength;
      case BinXMLBinary:
        return 4 + UINT64(node->m_valueLength);
      default:
        return kFixedWidth[node->m_type];
    }
  }

  static void writeValue(const BinXML* node, BYTE* at) {
    const BYTE* v = node->_valueBytes();
    switch (node->m_type) {
      case BinXMLNone:
        break;
      case BinXMLChar:
      case BinXMLUChar:
        at[0] = v[0];
        break;
      case BinXMLShort:
      case BinXMLUShort:
        putBE16(at, loadUnaligned<UINT16>(v));
        break;
      case BinXMLLong:
      case BinXMLULong:
      case BinXMLFloat:  // a float travels as its bit pattern, NaN payloads included
        putBE32(at, loadUnaligned<UINT32>(v));
        break;
      case BinXMLInt64:
      case BinXMLUInt64:
        putBE64(at, loadUnaligned<UINT64>(v));
        break;
      case BinXMLString:
        std::memcpy(at, v, node->m_valueLength);
        break;
      case BinXMLBinary:
        putBE32(at, node->m_valueLength);
        if (node->m_valueLength) std::memcpy(at + 4, v, node->m_valueLength);
        break;
    }
  }
};

UINT64 BinXMLInternals::binarySize(const BinXML* top) {
  BlockPlan plan;
  BinXMLBlockWriter::plan(top, plan);
  return plan.blockSize();
}

boost::shared_ptr<Mem> BinXMLInternals::toBinary(const BinXML* top) {
  BlockPlan plan;
  BinXMLBlockWriter::plan(top, plan);
  const UINT64 size = plan.blockSize();
  boost::shared_ptr<Mem> block = Mem::newMem(static_cast<unsigned long>(size));
  if (!block || !block->rawPtr()) throw BinaryXMLException(1009);
  BinXMLBlockWriter::write(top, plan, static_cast<BYTE*>(block->rawPtr()), size);
  return block;
}

boost::shared_ptr<Mem> BinXML::toBinary() {
  Ptr self = shared_from_this();
  try {
    return BinXMLInternals::toBinary(this);
  } catch (const std::bad_alloc&) {
    throwOutOfMemory();
  }
}

UINT32 BinXML::binarySize() {
  Ptr self = shared_from_this();
  try {
    return static_cast<UINT32>(BinXMLInternals::binarySize(this));
  } catch (const Exception&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// --- byte format: reading --------------------------------------------------------------------
//
// Every block is treated as hostile. Each field is checked against the bytes
// that are really there, by subtraction from the end, before it is read; the
// last byte is reserved for the trailer, so no record may reach it.

class BinXMLBlockReader {
 public:
  BinXMLBlockReader(const BYTE* data, UINT32 size) : m_data(data), m_size(size) {}
  // After the builder: the nodes of a failed parse have let go of the copy.
  ~BinXMLBlockReader() {
    if (m_shared) m_shared->release();
  }
  BinXMLBlockReader(const BinXMLBlockReader&) = delete;
  BinXMLBlockReader& operator=(const BinXMLBlockReader&) = delete;

  BinXML::Ptr parse() {
    readNameTable();
    BinXMLInternals::Builder builder;
    const UINT32 last = m_size - 1;  // m_size >= 3 here
    while (m_pos < last) {
      const signed char t = static_cast<signed char>(m_data[m_pos]);
      if (t == kNodeEnd) {
        ++m_pos;
        if (!builder.close()) break;  // the end of the top level
      } else if (t >= BinXMLNone && t <= BinXMLBinary) {
        builder.open(readRecord(static_cast<BinXMLType>(t)));
      } else {
        throw BinaryXMLException(1004);
      }
    }
    if (m_pos != last || m_data[last] != kTrailer) throw BinaryXMLException(1004);
    BinXML::Ptr top = builder.finish();
    if (!top) throw BinaryXMLException(1004);
    return top;
  }

 private:
  struct Name {
    UINT32 offset;
    UINT32 length;
  };

  void readNameTable() {
    if (m_size < 3 || m_data[0] != kNameTableStart) throw BinaryXMLException(1004);
    const UINT16 count = getBE16(m_data + 1);
    m_pos = 3;
    m_names.reserve(count < m_size - 3 ? count : m_size - 3);  // never more than the bytes allow
    while (m_names.size() < count && m_pos < m_size) {
      const void* zero = std::memchr(m_data + m_pos, 0, m_size - m_pos);
      if (!zero) throw BinaryXMLException(1004);
      const UINT32 length = static_cast<UINT32>(static_cast<const BYTE*>(zero) - (m_data + m_pos));
      m_names.emplace_back(m_pos, length);
      m_pos += length + 1;
    }
    if (m_size - m_pos < 2 || m_data[m_pos] != kNameTableEnd || m_data[m_pos + 1] != kNodesStart)
      throw BinaryXMLException(1004);
    m_pos += 2;
  }

  // Bytes left before the trailer.
  UINT32 room() const { return (m_size - 1) - m_pos; }

  const BYTE* take(UINT32 n) {
    if (room() < n) throw BinaryXMLException(1004);
    const BYTE* at = m_data + m_pos;
    m_pos += n;
    return at;
  }

  static cstring text(const BYTE* bytes, UINT32 length) {
    // cstring refuses texts over its limit by staying null; a name or value
    // must never silently become empty.
    if (length > cstring::MaxLength) throw Exception(-1);
    return length ? cstring(reinterpret_cast<const char*>(bytes), length) : cstring();
  }

  // A record's value as it lies in the block: fixed widths still in network
  // order; a string with its terminating zero; raw bytes without their length.
  struct Value {
    const BYTE* bytes;
    UINT32 length;
  };

  BinXML::Ptr readRecord(BinXMLType type) {
    const BYTE* fixed = take(3);
    const UINT16 index = getBE16(fixed + 1);
    if (index == 0 || index > m_names.size()) throw BinaryXMLException(1005);
    const Name name = m_names[index - 1];
    if (name.length > cstring::MaxLength) throw Exception(-1);
    const Value value = readValue(type);
    const bool usesCopy = name.length != 0 || type == BinXMLString || type == BinXMLBinary;
    // The whole record is known to be well formed; only now is it paid for.
    charge(kNodeCost + (usesCopy && !m_shared ? heapBlockCost(sizeof(BinXMLSharedBlock) + UINT64(m_size)) : 0));
    if (usesCopy && !m_shared) m_shared = BinXMLSharedBlock::copyOf(m_data, m_size);
    BinXML::Ptr node = BinXMLInternals::makeUnnamedNode();
    node->m_type = type;
    if (usesCopy) {
      m_shared->addUserWhileParsing();
      node->m_shared = m_shared;
    }
    if (name.length) {
      node->m_nameText = reinterpret_cast<const char*>(m_shared->bytes() + name.offset);
      node->m_nameLength = name.length;
    }
    storeValue(*node, type, value);
    return node;
  }

  Value readValue(BinXMLType type) {
    switch (type) {
      case BinXMLString: {
        const void* zero = std::memchr(m_data + m_pos, 0, room());
        if (!zero) throw BinaryXMLException(1004);
        const UINT32 length = static_cast<UINT32>(static_cast<const BYTE*>(zero) - (m_data + m_pos));
        if (length > cstring::MaxLength) throw Exception(-1);
        return Value{take(length + 1), length + 1};
      }
      case BinXMLBinary: {
        const UINT32 length = getBE32(take(4));
        return Value{take(length), length};
      }
      default:
        return Value{take(kFixedWidth[type]), kFixedWidth[type]};
    }
  }

  void storeValue(BinXML& node, BinXMLType type, const Value& value) {
    switch (type) {
      case BinXMLNone:
        break;
      case BinXMLChar:
      case BinXMLUChar:
        BinXMLInternals::storeInline(node, *value.bytes);
        break;
      case BinXMLShort:
      case BinXMLUShort:
        BinXMLInternals::storeInline(node, getBE16(value.bytes));
        break;
      case BinXMLLong:
      case BinXMLULong:
      case BinXMLFloat:
        BinXMLInternals::storeInline(node, getBE32(value.bytes));
        break;
      case BinXMLInt64:
      case BinXMLUInt64:
        BinXMLInternals::storeInline(node, getBE64(value.bytes));
        break;
      case BinXMLString:
      case BinXMLBinary:
        // The copy's own bytes: the caller's buffer may change after the parse.
        node.m_block = m_shared->bytes() + (value.bytes - m_data);
        node.m_valueLength = value.length;
        break;
    }
  }

  // Refuses the block, as a failed allocation would, once the nodes built
  // from it would pass the budget.
  void charge(UINT64 bytes) {
    if (bytes > m_budget - m_spent) throwOutOfMemory();
    m_spent += bytes;
  }

  const BYTE* m_data;
  UINT32 m_size;
  UINT32 m_pos = 0;
  ShortList<Name, 16> m_names;
  BinXMLSharedBlock* m_shared = nullptr;
  // Read once, so a budget changed during the parse cannot be passed unseen.
  const UINT64 m_budget = BinXML::parseMemoryBudget();
  UINT64 m_spent = 0;
};

BinXML::Ptr BinXMLInternals::fromBinary(const boost::shared_ptr<Mem>& buffer) {
  if (!buffer || !buffer->rawPtr()) throw BinaryXMLException(1010);
  BinXMLBlockReader reader(static_cast<const BYTE*>(buffer->rawPtr()),
                           static_cast<UINT32>(buffer->size()));
  return reader.parse();
}

std::atomic<UINT64> BinXML::m_parseMemoryBudget{BinXML::DefaultParseMemoryBudget};

void BinXML::setParseMemoryBudget(UINT64 bytes) {
  m_parseMemoryBudget.store(bytes, std::memory_order_relaxed);
}

UINT64 BinXML::parseMemoryBudget() { return m_parseMemoryBudget.load(std::memory_order_relaxed); }

BinXML::Ptr BinXML::fromBinary(const boost::shared_ptr<Mem>& buffer) {
  try {
    return BinXMLInternals::fromBinary(buffer);
  } catch (const std::bad_alloc&) {
    throwOutOfMemory();
  }
}

// --- files -------------------------------------------------------------------------------------

BinXML::Ptr BinXML::fromFile(const cstring& path) {
  if (path.empty()) return Ptr();
  try {
    boost::shared_ptr<Mem> block;
    if (!_readWholeFile(path, block)) return Ptr();
    return fromBinary(block);
  } catch (...) {
    return Ptr();
  }
}

bool BinXML::toFile(const cstring& path) {
  if (path.empty()) return false;
  boost::shared_ptr<Mem> block = toBinary();
  try {
    return ReplacingWriter::replace(path, block->rawPtr(), block->size(), ReplacingWriter::Plain);
  } catch (...) {
    return false;
  }
}

// --- text forms -----------------------------------------------------------------------------------

void BinXML::escape(cstring& text) {
  std::string escaped;
  const char* p = text.c_str();
  const UINT32 length = text.length();
  escaped.reserve(length);
  for (UINT32 i = 0; i < length; ++i) {
    switch (p[i]) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '\'': escaped += "&apos;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += p[i]; break;
    }
  }
  text = cstring(escaped);
}

cstring BinXMLInternals::toString(const BinXML* top, bool escapeValues) {
  struct Text {
    std::string text;
    bool escapeValues;
    cstring value;
    void append(const char* s, size_t n) {
      if (cstring::MaxLength - text.size() < n) throw Exception(-1);  // cstring's limit
      text.append(s, n);
    }
    void append(const cstring& s) { append(s.c_str(), s.length()); }
    void enter(const BinXML* node, size_t) {
      append("<", 1);
      append(node->m_nameText, node->m_nameLength);
      append(">", 1);
      if (node->m_type == BinXMLBinary) {
        append("[BINARYDATA]", 12);
      } else if (node->m_type != BinXMLNone) {
        node->getValueString(value);
        if (escapeValues) BinXML::escape(value);
        append(value);
      }
    }
    void leave(const BinXML* node, size_t) {
      append("</", 2);
      append(node->m_nameText, node->m_nameLength);
      append(">", 1);
    }
    void nextSibling() {}
  } text{std::string(), escapeValues, cstring()};
  walk(top, text);
  return cstring(text.text);
}

cstring BinXML::toString(bool escapeValues) {
  Ptr self = shared_from_this();
  try {
    return BinXMLInternals::toString(this, escapeValues);
  } catch (const std::bad_alloc&) {
    throwOutOfMemory();
  }
}

// The listing indents two spaces per level. A peer can send a tree a million
// levels deep; so that one listing cannot grow with the square of the depth,
// the indentation stops growing at the widest 8-bit count.
void BinXMLInternals::toConsole(const BinXML* top, bool debug) {
  struct Listing {
    boost::shared_ptr<ConsoleInterface> console;
    bool debug;
    static int indent(size_t depth) { return depth < 127 ? static_cast<int>(2 * depth) : 254; }
    void lineEnd() {
      if (debug)
        console->debugOutLn("", "%s", "");
      else
        console->outLn("", "%s", "");
    }
    void opening(const BinXML* node, size_t depth) {
      if (debug)
        console->debugOut("", "%*s<%s>", indent(depth), " ", node->m_nameText);
      else
        console->out("", "%*s<%s>", indent(depth), " ", node->m_nameText);
    }
    void closing(const BinXML* node, size_t depth, bool indented) {
      if (indented) {
        if (debug)
          console->debugOut("", "%*s</%s>", indent(depth), " ", node->m_nameText);
        else
          console->out("", "%*s</%s>", indent(depth), " ", node->m_nameText);
      } else {
        if (debug)
          console->debugOut("", "</%s>", node->m_nameText);
        else
          console->out("", "</%s>", node->m_nameText);
      }
    }
    void value(const BinXML* node) {
      switch (node->m_type) {
        case BinXMLUChar:
        case BinXMLUShort:
        case BinXMLULong:
        case BinXMLUInt64:
        case BinXMLFloat:
        case BinXMLString: {
          const cstring text = node->getValueString();
          if (debug)
            console->debugOut("", "%s", text.c_str());
          else
            console->out("", "%s", text.c_str());
          break;
        }
        case BinXMLBinary:
          if (debug)
            console->debugOut("", "[BINARYDATA]");
          else
            console->out("", "[BINARYDATA]");
          break;
        default:  // the signed types and type 1 show no value in the listing
          break;
      }
    }
    void enter(const BinXML* node, size_t depth) {
      opening(node, depth);
      value(node);
      if (node->m_firstChild) lineEnd();
    }
    void leave(const BinXML* node, size_t depth) {
      if (node->m_firstChild) {
        lineEnd();
        closing(node, depth, true);
      } else {
        closing(node, depth, false);
      }
    }
    void nextSibling() { lineEnd(); }
  } listing{console(), debug};
  if (!listing.console) return;
  walk(top, listing);
  listing.lineEnd();
}

void BinXML::toConsole(bool debug) {
  Ptr self = shared_from_this();
  try {
    BinXMLInternals::toConsole(this, debug);
  } catch (const std::bad_alloc&) {
    throwOutOfMemory();
  }
}

void BinXML::toConsoleDebug() { toConsole(true); }

}  // namespace VyrSystem
