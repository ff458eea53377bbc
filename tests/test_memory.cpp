/*
 * Tests the memory helpers. MemCopy and MemFill must write exactly n bytes, MemReAlloc must keep
 * the common prefix, and zero-byte requests must still give usable non-null blocks. Mem blocks
 * must live exactly as long as their shared pointers. Through the testonly::FailNextAllocations
 * seam, a refused allocation must throw a MemoryException with code 102, must leave the old block
 * in place, and must use up one armed failure. The fixture's TearDown disarms the seam after every
 * test, so failures one test leaves armed cannot refuse allocations in the next.
 */
#include "errdefs.h"
#include "error_code.h"
#include "memory.h"

#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>

#include <cstring>
#include <functional>
#include <vector>

using namespace VyrSystem;

namespace {

// Cancels whatever injected failures a test left behind.
class MemoryTest : public ::testing::Test {
 protected:
  void TearDown() override { testonly::FailNextAllocations(0); }
};

// Guard byte placed around the target region, so any write outside the n bytes shows up as a
// changed byte.
const unsigned char kGuard = 0x5A;

}  // namespace

TEST_F(MemoryTest, CopyAndFillTouchExactlyNBytes) {
  const unsigned char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each region starts at offset 1 of a 10-byte buffer. For n = 7, bytes 1..7 are written and
  // bytes 0, 8 and 9 must keep the guard. For n = 0, nothing may change.
  for (unsigned long n = 0; n <= 7; ++n) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> copied(10, kGuard);
    MemCopy(copied.data() + 1, source, n);
    std::vector<unsigned char> filled(10, kGuard);
    MemFill(filled.data() + 1, n, 0xAB);
    for (unsigned long i = 0; i < 10; ++i) {
      // Example: for n = 3, indices 1, 2 and 3 must hold source[0..2] (1, 2, 3) and 0xAB, and
      // every other index must hold kGuard.
      const bool inside = i >= 1 && i <= n;
      EXPECT_EQ(inside ? source[i - 1] : kGuard, copied[i]) << "copy byte " << i;
      EXPECT_EQ(inside ? 0xAB : kGuard, filled[i]) << "fill byte " << i;
    }
  }
}

TEST_F(MemoryTest, ReAllocKeepsTheCommonPrefix) {
  unsigned char* p = static_cast<unsigned char*>(MemAlloc(6));
  MemFill(p, 6, 0xAB);
  // Grows from 6 bytes to 1 << 20 (1,048,576) bytes, and the 6 filled bytes must carry over. The
  // later shrink to 2 must keep the first 2.
  p = static_cast<unsigned char*>(MemReAlloc(p, 1 << 20));
  const unsigned char six[6] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
  EXPECT_EQ(0, std::memcmp(p, six, 6));
  p = static_cast<unsigned char*>(MemReAlloc(p, 2));
  EXPECT_EQ(0xAB, p[0]);
  EXPECT_EQ(0xAB, p[1]);
  MemFree(p);
}

TEST_F(MemoryTest, ZeroByteRequestsGiveValidBlocks) {
  void* p = MemAlloc(0);
  ASSERT_NE(nullptr, p);
  // Resizing to 0 must neither free the block nor return null.
  p = MemReAlloc(p, 0);
  ASSERT_NE(nullptr, p);
  MemFree(p);
  // Freeing null must be accepted.
  MemFree(nullptr);

  boost::shared_ptr<Mem> empty = Mem::newMem(0);
  EXPECT_EQ(0u, empty->size());
  // Even a zero-size Mem must hand out a non-null raw pointer.
  EXPECT_NE(nullptr, empty->rawPtr());
}

TEST_F(MemoryTest, MemBlockIsUsableAndLivesAsLongAsItsLastPointer) {
  boost::shared_ptr<Mem> block = Mem::newMem(4096);
  EXPECT_EQ(4096u, block->size());
  MemFill(block->rawPtr(), block->size(), 0x11);
  boost::shared_ptr<Mem> second = block;
  boost::weak_ptr<Mem> watcher = block;
  // After block is reset, second still owns the memory, so the watcher stays live and the last
  // filled byte (index 4095) is still readable. The watcher expires only once second lets go.
  block.reset();
  ASSERT_FALSE(watcher.expired());
  EXPECT_EQ(0x11, static_cast<unsigned char*>(second->rawPtr())[4095]);
  second.reset();
  EXPECT_TRUE(watcher.expired());
}

TEST_F(MemoryTest, RefusedAllocationsThrow102AndLeakNothing) {
  // Each entry allocates once. The zero-byte newMem entry shows that even size 0 goes through the
  // refusable path.
  const std::vector<std::pair<const char*, std::function<void()>>> refusals = {
      {"MemAlloc", [] { MemFree(MemAlloc(64)); }},
      {"newMem", [] { Mem::newMem(64); }},
      {"newMem of zero bytes", [] { Mem::newMem(0); }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.first);
    testonly::FailNextAllocations(1);
    // The tests read a code of 0 from errorCodeOf as "nothing was thrown", and 102 as the refusal
    // code.
    EXPECT_EQ(102, errorCodeOf<MemoryException>(refusal.second));
  }
  // LeakSanitizer reports at exit anything a refused newMem left behind.
}

TEST_F(MemoryTest, RefusedReAllocKeepsTheOldBlock) {
  unsigned char* p = static_cast<unsigned char*>(MemAlloc(4));
  MemFill(p, 4, 0x77);
  testonly::FailNextAllocations(1);
  // p is reassigned only if MemReAlloc returns. On the throw it keeps the old 4-byte block, whose
  // last byte is checked next.
  EXPECT_EQ(102, errorCodeOf<MemoryException>([&] { p = static_cast<unsigned char*>(MemReAlloc(p, 1 << 16)); }));
  EXPECT_EQ(0x77, p[3]);
  MemFree(p);
}

TEST_F(MemoryTest, BlocksOverFourGibibytesAreRefusedUpFront) {
  // 0x100000000 is 2^32 bytes. No failure is armed here, so the refusal must come from the size
  // alone.
  EXPECT_EQ(102, errorCodeOf<MemoryException>([] { Mem::newMem(0x100000000ul); }));
}

TEST_F(MemoryTest, SeamFailureIsUsedUpByOneRefusal) {
  testonly::FailNextAllocations(1);
  EXPECT_EQ(102, errorCodeOf<MemoryException>([] { MemFree(MemAlloc(8)); }));
  // The single armed failure was used by the first call, so this allocation succeeds.
  EXPECT_EQ(0, errorCodeOf<MemoryException>([] { MemFree(MemAlloc(8)); }));
}

TEST_F(MemoryTest, HeapThatKeepsRefusingStillYieldsAMemoryException) {
  // Building the exception needs the heap too; its own failures must neither
  // recurse without end nor replace the code.
  testonly::FailNextAllocations(1000);
  EXPECT_EQ(102, errorCodeOf<MemoryException>([] { MemFree(MemAlloc(8)); }));
  testonly::FailNextAllocations(0);
  EXPECT_EQ(0, errorCodeOf<MemoryException>([] { MemFree(MemAlloc(8)); }));
}
