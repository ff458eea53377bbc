#include "errdefs.h"
#include "memory.h"

#include <gtest/gtest.h>

using namespace VyrSystem;

TEST(MemoryTest, AllocCopyFillAndGrowKeepBytes) {
  unsigned char* p = static_cast<unsigned char*>(MemAlloc(8));
  MemFill(p, 8, 0xAB);
  const unsigned char src[4] = {1, 2, 3, 4};
  MemCopy(p, src, 4);
  p = static_cast<unsigned char*>(MemReAlloc(p, 4096));
  const unsigned char expected[8] = {1, 2, 3, 4, 0xAB, 0xAB, 0xAB, 0xAB};
  EXPECT_EQ(0, memcmp(p, expected, 8));
  MemFree(p);
}

TEST(MemoryTest, NewMemOfZeroBytesHasAValidBlock) {
  boost::shared_ptr<Mem> m = Mem::newMem(0);
  EXPECT_EQ(0u, m->size());
  EXPECT_NE(nullptr, m->rawPtr());
}
