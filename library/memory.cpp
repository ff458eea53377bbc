/*
 * Implements the copy and fill helpers and the Mem block: newMem allocates through MemAlloc and
 * wraps the result in a boost::shared_ptr, and the destructor hands the block back to MemFree.
 */
#include "memory.h"

#include "errdefs.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace VyrSystem {

void MemCopy(void* dst, const void* src, unsigned long n) {
  if (n != 0) {
    std::memcpy(dst, src, n);
  }
}

void MemFill(void* dst, unsigned long n, unsigned char b) {
  if (n != 0) {
    std::memset(dst, b, n);
  }
}

Mem::Mem() : m_size(0), m_data(nullptr) {}

boost::shared_ptr<Mem> Mem::newMem(unsigned long size) {
  // Checked before allocating because m_size holds only 32 bits; a larger size would otherwise be
  // cut short.
  if (size > UINT32_MAX) {
    throw MemoryException(102);
  }
  std::unique_ptr<Mem> mem(new Mem());
  mem->m_data = MemAlloc(size);
  mem->m_size = static_cast<UINT32>(size);
  return boost::shared_ptr<Mem>(mem.release());
}

unsigned long Mem::size() const { return m_size; }

void* Mem::rawPtr() const { return m_data; }

Mem::~Mem() {
  if (m_data != nullptr) {
    try {
      MemFree(m_data);
    } catch (...) {
      // A destructor never throws; a refused free only leaks the block.
    }
  }
  m_data = nullptr;
  m_size = 0;
}

}  // namespace VyrSystem
