// Parses arbitrary bytes as a BinXML block, as every message body from a peer
// is parsed. A block must either be refused with the library's exception or
// give a tree that re-serialises to a block that parses to the same tree
// (within the same memory budget: the copy costs no more than the original).
#include "binxml.h"
#include "errdefs.h"
#include "memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using VyrSystem::BinXML;
using VyrSystem::Mem;

namespace {

bool sameBytes(const boost::shared_ptr<Mem>& a, const boost::shared_ptr<Mem>& b) {
  return a->size() == b->size() && std::memcmp(a->rawPtr(), b->rawPtr(), a->size()) == 0;
}

}  // namespace

// A few thousand nodes reach every path of the reader. A budget far below
// the default keeps each input fast, however often it repeats a long name,
// and lets the fuzzer reach the refusal of a block that passes it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  BinXML::setParseMemoryBudget(1 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::shared_ptr<Mem> input = Mem::newMem(size);
  if (size) std::memcpy(input->rawPtr(), data, size);

  BinXML::Ptr tree;
  try {
    tree = BinXML::fromBinary(input);
  } catch (const VyrSystem::Exception&) {
    return 0;  // refused: the expected outcome for most inputs
  }
  if (!tree || tree->parent() || tree->nextSibling()) std::abort();

  boost::shared_ptr<Mem> first;
  try {
    first = tree->toBinary();
  } catch (const VyrSystem::BinaryXMLException& e) {
    // Only a name too long for the format's 16-bit field may stop it.
    if (e.getErrorCode() == 1003 && size > 0xFFFF) return 0;
    std::abort();
  }
  if (first->size() != tree->binarySize()) std::abort();

  BinXML::Ptr again = BinXML::fromBinary(first);
  if (!sameBytes(first, again->toBinary())) std::abort();
  if (tree->toString(true) != again->toString(true)) std::abort();
  if (!sameBytes(first, tree->duplicate()->toBinary())) std::abort();
  return 0;
}
