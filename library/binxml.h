// BinXML: the library's tree of named, typed values.
//
// An element-only form of XML: every node has a name, at most one value of
// one of eleven fixed types, and an ordered list of children. Message
// envelopes, connection properties, queue status, key stores and trace-route
// results are all BinXML trees, and the compact byte block of toBinary /
// fromBinary is what travels between processes.
//
// Ownership: a node owns its first child and every child owns the child after
// it; every other link (parent, previous sibling, last child) is weak. Nodes
// live only on the heap, held by boost::shared_ptr<BinXML>; operations that
// need the node's own pointer throw boost::bad_weak_ptr on a node that is not.
//
// Typed access never converts: a getter or setter of the wrong type returns
// false (null for raw bytes) and changes nothing. A node's type is fixed when
// it is created.
//
// Every walk of a tree (destruction, copying, serialising, rendering) is a
// loop over the links, so trees of any depth or width use constant stack.
//
// Trees are not synchronised: one tree may be read by several threads at
// once, but must not be changed while anybody else reads or changes it.
#ifndef VYRSYSTEM_BINXML_H
#define VYRSYSTEM_BINXML_H

#include "cstring.h"
#include "types.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>

namespace VyrSystem {

class Mem;
class BinXMLSharedBlock;

// Value type codes; the numbers are part of the byte format.
enum BinXMLType : INT32 {
  BinXMLNone = 1,     // no value
  BinXMLChar = 2,     // char, 1 byte
  BinXMLUChar = 3,    // unsigned char, 1 byte
  BinXMLShort = 4,    // short, 2 bytes
  BinXMLUShort = 5,   // unsigned short, 2 bytes
  BinXMLLong = 6,     // 32-bit signed (int / INT32)
  BinXMLULong = 7,    // 32-bit unsigned (unsigned int / UINT32)
  BinXMLInt64 = 8,    // 64-bit signed (long / long long / INT64)
  BinXMLUInt64 = 9,   // 64-bit unsigned (unsigned long / unsigned long long / UINT64)
  BinXMLFloat = 10,   // IEEE 754 single
  BinXMLString = 11,  // text with its terminating zero
  BinXMLBinary = 12   // raw bytes, 0 or more
};

class VYR_API BinXML : public boost::enable_shared_from_this<BinXML> {
  // Only members can name this, so only members can build nodes.
  struct ConstructionKey {};

 public:
  typedef boost::shared_ptr<BinXML> Ptr;

  // --- construction ---------------------------------------------------------
  // A new root: the given name, type 1, no links.
  static Ptr newBinXML(const cstring& name);

  // Reachable only with a ConstructionKey; use newBinXML / appendChild.
  BinXML(ConstructionKey, const cstring& name);
  BinXML(ConstructionKey, const cstring& name, const Ptr& parent);
  // A node without a name yet (the block reader gives it one).
  explicit BinXML(ConstructionKey);
  // Releases the subtree (and, when nobody else holds them, the following
  // siblings) one node at a time, without recursion.
  virtual ~BinXML();

  // A node is never copied by value: trees are copied with duplicate().
  BinXML(const BinXML&) = delete;
  BinXML& operator=(const BinXML&) = delete;

  // --- accessors --------------------------------------------------------------
  cstring name() const;
  void setName(const cstring& name);
  BinXMLType type() const;

  // --- navigation (empty when there is no such node) --------------------------
  Ptr parent() const;
  Ptr previousSibling() const;
  Ptr lastChild() const;
  Ptr firstChild() const;
  Ptr nextSibling() const;

  // --- appending children (the new child is returned) -------------------------
  Ptr appendChild(const cstring& name);
  Ptr appendChild(const cstring& name, char value);
  Ptr appendChild(const cstring& name, unsigned char value);
  Ptr appendChild(const cstring& name, short value);
  Ptr appendChild(const cstring& name, unsigned short value);
  Ptr appendChild(const cstring& name, int value);
  Ptr appendChild(const cstring& name, unsigned int value);
  Ptr appendChild(const cstring& name, long value);
  Ptr appendChild(const cstring& name, unsigned long value);
  Ptr appendChild(const cstring& name, long long value);
  Ptr appendChild(const cstring& name, unsigned long long value);
  Ptr appendChild(const cstring& name, float value);
  Ptr appendChild(const cstring& name, const cstring& value);
  Ptr appendChild(const cstring& name, const void* data, UINT32 length);

  // --- typed values (false, and nothing changed, on a type mismatch) ----------
  bool getValue(char& out) const;
  bool getValue(unsigned char& out) const;
  bool getValue(short& out) const;
  bool getValue(unsigned short& out) const;
  bool getValue(int& out) const;
  bool getValue(unsigned int& out) const;
  bool getValue(long& out) const;
  bool getValue(unsigned long& out) const;
  bool getValue(long long& out) const;
  bool getValue(unsigned long long& out) const;
  bool getValue(float& out) const;

  bool setValue(char value);
  bool setValue(unsigned char value);
  bool setValue(short value);
  bool setValue(unsigned short value);
  bool setValue(int value);
  bool setValue(unsigned int value);
  bool setValue(long value);
  bool setValue(unsigned long value);
  bool setValue(long long value);
  bool setValue(unsigned long long value);
  bool setValue(float value);
  // Type 11 only. The new text is copied before the old one is released, so
  // the value may come from this very node.
  bool setValue(const cstring& value);
  // Type 12 only; as above, data may point into the node's own value.
  bool setValueBinary(const void* data, UINT32 length);
  // Type 12: the node's own block (valid until the value is replaced or the
  // node dies) and its length; any other type: null and length 0.
  const void* getValueBinary(UINT32& length) const;

  // The value as text for every type: numbers in decimal (a char as its
  // number), a float with ten decimals, a string as stored, the empty text
  // for types 1 and 12.
  bool getValueString(cstring& out) const;
  cstring getValueString() const;

  // --- look-up ---------------------------------------------------------------
  // First direct child with this name (grandchildren are not searched).
  Ptr find(const cstring& name) const;
  // Descends by '/'-separated child names ("a/b" is the child b of the child
  // a); a trailing '/' is ignored; an empty path or an empty step finds nothing.
  Ptr findSimplePath(const cstring& path) const;

  // The getters above applied to the node at `path`; a miss gives false (or
  // the empty text, or null) and leaves the output unchanged.
  bool getValue(const cstring& path, char& out) const;
  bool getValue(const cstring& path, unsigned char& out) const;
  bool getValue(const cstring& path, short& out) const;
  bool getValue(const cstring& path, unsigned short& out) const;
  bool getValue(const cstring& path, int& out) const;
  bool getValue(const cstring& path, unsigned int& out) const;
  bool getValue(const cstring& path, long& out) const;
  bool getValue(const cstring& path, unsigned long& out) const;
  bool getValue(const cstring& path, long long& out) const;
  bool getValue(const cstring& path, unsigned long long& out) const;
  bool getValue(const cstring& path, float& out) const;
  bool getValueString(const cstring& path, cstring& out) const;
  cstring getValueString(const cstring& path) const;
  const void* getValueBinary(const cstring& path, UINT32& length) const;

  // --- editing ---------------------------------------------------------------
  // Detaches this node from its parent's list and its siblings. The node's own
  // links are kept: nextSibling() still gives the former next sibling, and
  // parent() the former parent while it lives. Always true.
  bool unlink();
  // Moves node (with its subtree) to the end of this node's children. False
  // for an empty node, for this node itself and for any of its ancestors
  // (the tree would own itself).
  bool graft(Ptr& node);
  // Moves all children of node, in order, to the end of this node's children.
  // False for an empty node, for this node and for any of its ancestors.
  bool graftChildren(Ptr& node);
  // Removes node from its tree and resets the caller's pointer; false when
  // node is empty.
  static bool markForRemove(Ptr& node);
  // A deep copy of this node and its subtree as a new root.
  Ptr duplicate();

  // --- byte format -----------------------------------------------------------
  // Serialises this node and its descendants (never its siblings) into a new
  // buffer of exactly binarySize() bytes. Throws BinaryXMLException 1003 when
  // the tree cannot be represented (more than 65,535 names, a name of 65,535
  // bytes or more, a block over 4 GiB), before anything is allocated.
  boost::shared_ptr<Mem> toBinary();
  // Bytes that toBinary would produce now; 0 when it would fail.
  UINT32 binarySize();
  // Parses a block from any source (it is treated as hostile) and returns its
  // top node as a new root without siblings. Throws BinaryXMLException 1004
  // (malformed), 1005 (bad name index) or 1010 (no buffer); a string value
  // over cstring's limit throws Exception -1; a block whose nodes would take
  // more memory than parseMemoryBudget() throws MemoryException 102, as a
  // refused allocation does; nothing half-built survives.
  static Ptr fromBinary(const boost::shared_ptr<Mem>& buffer);

  // The heap one call of fromBinary (and so fromFile) may spend on the tree
  // it builds: one copy of the block, which the nodes share for their names
  // and their string and binary values (a name is held once however many
  // records use it), plus each node's own fixed size, counted as the records
  // are read, before each node is allocated. A block that passes the budget
  // is refused with MemoryException 102. Process-wide, 256 MiB by default
  // (about 1.3 million nodes); it may be read and changed from any thread at
  // any time and applies from the next parse. 0 refuses every tree.
  static constexpr UINT64 DefaultParseMemoryBudget = UINT64(256) << 20;
  static void setParseMemoryBudget(UINT64 bytes);
  static UINT64 parseMemoryBudget();

  // Reads and parses a whole file; an empty pointer for every failure.
  static Ptr fromFile(const cstring& path);
  // Writes the block as the whole content of the file. The old content is
  // replaced atomically (temporary file, fsync, rename), so a failure leaves
  // it intact. False for an empty path or a file failure; a serialisation
  // failure throws as toBinary does.
  bool toFile(const cstring& path);

  // --- text forms (for people; never read back) --------------------------------
  // "<name>value<child>...</child></name>"; value texts entity-escaped when
  // escape is true; binary values show as "[BINARYDATA]".
  cstring toString(bool escape);
  // Indented listing through console(): out/outLn, or debugOut/debugOutLn.
  void toConsole(bool debug);
  void toConsoleDebug();

 private:
  static void escape(cstring& text);

  const BYTE* _valueBytes() const;
  BYTE* _valueBytes();
  bool _isHeapValue() const;
  void _releaseValue() noexcept;
  void _releaseName() noexcept;
  void _setName(const char* text, UINT32 length);
  void _setHeapValue(void* block, UINT32 length) noexcept;
  template <typename T>
  bool _get(BinXMLType wanted, T& out) const;
  template <typename T>
  bool _set(BinXMLType wanted, T value);
  template <typename T>
  Ptr _appendFixed(const cstring& name, BinXMLType type, T value);
  template <typename T>
  bool _getAt(const cstring& path, T& out) const;

  static bool _readWholeFile(const cstring& path, boost::shared_ptr<Mem>& block);
  void _linkAsLastChild(const Ptr& child) noexcept;
  void _spliceOut() noexcept;
  bool _isInParentList(const BinXML* parent) const;
  BinXML* _listOwnerParent() const;
  bool _isSelfOrAncestor(const BinXML* node) const;
  Ptr _takeNextInList() noexcept;
  static void _releaseChain(Ptr chain) noexcept;

  static std::atomic<UINT64> m_parseMemoryBudget;

  // The walks, the byte-format writer and reader and the text forms, all in
  // binxml.cpp, work on the links directly.
  friend class BinXMLInternals;
  friend class BinXMLBlockWriter;
  friend class BinXMLBlockReader;

  // The name: its bytes (followed by a 0x00) either in this node's own
  // MemAlloc block or in the shared copy of the block it was parsed from.
  const char* m_nameText;
  UINT32 m_nameLength;
  BinXMLType m_type;
  UINT32 m_valueLength;
  bool m_ownsName;
  bool m_ownsValue;
  // Types 2..10 keep their bytes inline; types 11 and 12 keep a MemAlloc
  // block of their own or point into the shared copy of a parsed block.
  union {
    BYTE m_inline[8];
    void* m_block;
  };
  // The copy of a parsed block that the name or value points into (null for
  // nodes made otherwise); counted, and freed with the last node using it.
  BinXMLSharedBlock* m_shared;
  boost::weak_ptr<BinXML> m_parent;
  boost::weak_ptr<BinXML> m_previousSibling;
  boost::weak_ptr<BinXML> m_lastChild;
  Ptr m_firstChild;
  Ptr m_nextSibling;
};

}  // namespace VyrSystem

#endif
