// HeapCreate / HeapAlloc / HeapFree / HeapDestroy / GetProcessHeap.
#include <vplat/testing.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

namespace {

// A block is the payload plus 8 bytes of header, rounded up to a multiple of 16. So 8 bytes give
// exactly 16, 9 give 17 and round to 32, and 89 give 97 and round to 112. A request for 0 bytes
// still takes a 16-byte block.
TEST(Heap, BlockSizeIsHeaderPlusPayloadRoundedTo16) {
  const struct {
    SIZE_T bytes, block;
  } cases[] = {{0, 16}, {1, 16}, {8, 16}, {9, 32}, {24, 32}, {25, 48}, {88, 96}, {89, 112},
               {4096, 4112}};
  for (const auto& c : cases) EXPECT_EQ(PlatHeapBlockSize(c.bytes), c.block) << c.bytes;
}

TEST(Heap, ZeroFillAlignmentAndReuseOfFreedBlocks) {
  HANDLE h = HeapCreate(0, 88, 0);
  ASSERT_NE(h, nullptr);
  auto* p = static_cast<unsigned char*>(HeapAlloc(h, 0, 88));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  // Dirty bytes give the zero check below its meaning: a fresh block could be zero by chance.
  std::memset(p, 0xAB, 88);
  ASSERT_TRUE(HeapFree(h, 0, p));
  // The freed block is reused by the next allocation of its size, and the
  // zero flag clears what the last user left.
  auto* q = static_cast<unsigned char*>(HeapAlloc(h, HEAP_ZERO_MEMORY, 88));
  // The loop after this proves clearing only if q is the dirtied block, so a different address
  // ends the test here.
  ASSERT_EQ(q, p);
  for (int i = 0; i < 88; ++i) ASSERT_EQ(q[i], 0) << i;
  // Another size gets a block of its own.
  void* r = HeapAlloc(h, HEAP_ZERO_MEMORY, 200);
  EXPECT_NE(r, nullptr);
  EXPECT_NE(r, p);
  EXPECT_TRUE(HeapDestroy(h));
}

TEST(Heap, FreeOfAnythingButAUsedBlockFailsAndChangesNothing) {
  HANDLE h = HeapCreate(0, 0, 0);
  HANDLE other = HeapCreate(0, 0, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(other, nullptr);
  char* p = static_cast<char*>(HeapAlloc(h, 0, 40));
  void* foreign = HeapAlloc(other, 0, 40);
  int onStack = 0;
  // p + 8 lies inside the payload and p - 8 just before it; foreign is a live block, but of the
  // other heap.
  void* bad[] = {nullptr, &onStack, p + 8, p - 8, foreign};
  for (void* b : bad) {
    SetLastError(0);
    EXPECT_FALSE(HeapFree(h, 0, b));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(HeapFree(h, 0, p));
  SetLastError(0);
  EXPECT_FALSE(HeapFree(h, 0, p));  // twice
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Freeing foreign through its own heap still works, so the refused attempt through h left it in
  // use.
  EXPECT_TRUE(HeapFree(other, 0, foreign));
  EXPECT_TRUE(HeapDestroy(h));
  EXPECT_TRUE(HeapDestroy(other));
}

TEST(Heap, StaleAndMadeUpHandlesFail) {
  HANDLE h = HeapCreate(0, 0, 0);
  ASSERT_TRUE(HeapDestroy(h));
  int junk = 0;
  for (HANDLE bad : {h, static_cast<HANDLE>(&junk), static_cast<HANDLE>(nullptr)}) {
    SetLastError(0);
    EXPECT_EQ(HeapAlloc(bad, 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(HeapFree(bad, 0, &junk));
    EXPECT_FALSE(HeapDestroy(bad));
  }
  // A heap handle is no kernel handle, and the process heap stays.
  EXPECT_FALSE(HeapDestroy(GetProcessHeap()));
  EXPECT_EQ(GetProcessHeap(), GetProcessHeap());
  void* p = HeapAlloc(GetProcessHeap(), 0, 10);
  EXPECT_NE(p, nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
}

TEST(Heap, FailNextHeapCreate) {
  // The count is spent one per refused create, so the third HeapCreate works again.
  PlatFailNextHeapCreate(2);
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_EQ(HeapCreate(0, 88, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  HANDLE h = HeapCreate(0, 88, 0);
  EXPECT_NE(h, nullptr);
  EXPECT_TRUE(HeapDestroy(h));
}

TEST(Heap, MaximumSizeLimitsAFixedHeap) {
  HANDLE h = HeapCreate(0, 0, 256);
  ASSERT_NE(h, nullptr);
  void* a = HeapAlloc(h, 0, 88);  // 96
  void* b = HeapAlloc(h, 0, 88);  // 192
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(HeapAlloc(h, 0, 88), nullptr);  // 288 > 256
  EXPECT_TRUE(HeapFree(h, 0, a));
  EXPECT_EQ(HeapAlloc(h, 0, 88), a);  // a freed block fits again
  // With the 8-byte header added, SIZE_MAX - 4 would wrap round to 3, giving a 16-byte block that
  // fits in the 64 bytes left. Null shows that the size is refused before it can wrap.
  EXPECT_EQ(HeapAlloc(h, 0, SIZE_MAX - 4), nullptr);
  EXPECT_TRUE(HeapDestroy(h));
}

}  // namespace
