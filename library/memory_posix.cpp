// The heap layer over the C library's allocator.
#include "memory.h"

#include "errdefs.h"

#include <atomic>
#include <cstdlib>

namespace VyrSystem {

namespace {

std::atomic<unsigned int> g_failuresToInject{0};

// True when a test asked for this allocation to fail; consumes one request.
bool takeInjectedFailure() {
  unsigned int left = g_failuresToInject.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_failuresToInject.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// glibc's realloc(p, 0) frees p and malloc(0) may return null: never ask for 0.
size_t nonZero(unsigned long size) { return size == 0 ? 1 : size; }

}  // namespace

void* MemAlloc(unsigned long size) {
  void* p = takeInjectedFailure() ? nullptr : std::malloc(nonZero(size));
  if (p == nullptr) {
    throw MemoryException(102);
  }
  return p;
}

void* MemReAlloc(void* p, unsigned long size) {
  void* q = takeInjectedFailure() ? nullptr : std::realloc(p, nonZero(size));
  if (q == nullptr) {
    throw MemoryException(102);
  }
  return q;
}

void MemFree(void* p) { std::free(p); }

namespace testonly {
void FailNextAllocations(unsigned int count) {
  g_failuresToInject.store(count, std::memory_order_relaxed);
}
}  // namespace testonly

}  // namespace VyrSystem
