// Heap functions and shared byte buffers.
//
// Every dynamic block of the library's strings and buffers comes from these
// functions; a refusal never returns null, it throws MemoryException:
//   102  the heap refuses an allocation or reallocation (the old block of a
//        failed MemReAlloc stays valid);
//   101, 103 (the heap cannot be obtained, a free is refused) cannot happen
//        on this platform and are never thrown here.
// A request for 0 bytes gets a valid one-byte block, never null.
#ifndef VYRSYSTEM_MEMORY_H
#define VYRSYSTEM_MEMORY_H

#include "types.h"

#include <boost/shared_ptr.hpp>

namespace VyrSystem {

VYR_API void* MemAlloc(unsigned long size);
VYR_API void* MemReAlloc(void* p, unsigned long size);
// A null p is ignored.
VYR_API void MemFree(void* p);
// The ranges must not overlap.
VYR_API void MemCopy(void* dst, const void* src, unsigned long n);
VYR_API void MemFill(void* dst, unsigned long n, unsigned char b);

// A fixed-size byte block, always held by boost::shared_ptr<Mem> and made by
// newMem; the block lives as long as the last pointer. Its contents start
// uninitialised. Not copyable: a copy would free the block twice.
class VYR_API Mem {
 public:
  // Throws MemoryException 102 when the block cannot be had (sizes above
  // 4 GiB - 1 included); nothing is left half-built.
  static boost::shared_ptr<Mem> newMem(unsigned long size);

  unsigned long size() const;
  void* rawPtr() const;

  virtual ~Mem();
  Mem(const Mem&) = delete;
  Mem& operator=(const Mem&) = delete;

 private:
  Mem();
  UINT32 m_size;
  void* m_data;
};

// TEST USE ONLY: a seam that lets tests force allocation failures. Never call
// it from library or host code.
namespace testonly {
// Makes the next `count` calls of MemAlloc / MemReAlloc (in any thread) fail
// as if the heap had refused them; 0 cancels what is left.
VYR_API void FailNextAllocations(unsigned int count);
}  // namespace testonly

}  // namespace VyrSystem

#endif
