// Tool-help snapshots of the own process: heap lists and walks, modules,
// OpenProcess and ReadProcessMemory.
#include <vplat/testing.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes snapshots of the running process and checks that walks over its heaps, blocks and modules
// report what is there and end with the right error. The helpers prepare sized entries and collect
// a whole walk for the tests to compare. Heap blocks are walked live rather than copied, so some
// tests destroy or change a heap during a walk. The process and memory calls are checked against
// real blocks, an unmapped address and a mapping that ends midway.
constexpr DWORD kNoMoreFiles = 18;
constexpr DWORD kPartialCopy = 299;

// dwSize has to be set before the first call, since an entry of another size is refused with
// FALSE.
HEAPLIST32 NewList() {
  HEAPLIST32 l{};
  l.dwSize = sizeof l;
  return l;
}
HEAPENTRY32 NewEntry() {
  HEAPENTRY32 e{};
  e.dwSize = sizeof e;
  return e;
}

// Keeps the order of the walk, because a caller checks the first and last heap. The walk ends with
// FALSE whether it finished or failed, so the last error is checked to tell the two apart.
std::vector<ULONG_PTR> HeapIds(HANDLE snap) {
  std::vector<ULONG_PTR> ids;
  HEAPLIST32 l = NewList();
  for (BOOL ok = Heap32ListFirst(snap, &l); ok; ok = Heap32ListNext(snap, &l)) {
    EXPECT_EQ(l.th32ProcessID, GetCurrentProcessId());
    ids.push_back(l.th32HeapID);
  }
  EXPECT_EQ(GetLastError(), kNoMoreFiles);
  return ids;
}

// Every block of one heap: address -> (size, flags).
std::map<ULONG_PTR, std::pair<SIZE_T, DWORD>> Walk(HANDLE snap, ULONG_PTR heapId) {
  // Keyed by address, so a block reported twice would count once in size().
  std::map<ULONG_PTR, std::pair<SIZE_T, DWORD>> blocks;
  HEAPENTRY32 e = NewEntry();
  for (BOOL ok = Heap32First(snap, &e, GetCurrentProcessId(), heapId); ok;
       ok = Heap32Next(snap, &e)) {
    EXPECT_EQ(e.th32HeapID, heapId);
    EXPECT_EQ(e.th32ProcessID, GetCurrentProcessId());
    blocks[e.dwAddress] = {e.dwBlockSize, e.dwFlags};
  }
  return blocks;
}

TEST(ToolhelpHeaps, ListsEveryHeapWithTheProcessHeapFirst) {
  HANDLE mine = HeapCreate(0, 88, 0);
  ASSERT_NE(mine, nullptr);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, GetCurrentProcessId());
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  auto ids = HeapIds(snap);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids.front(), reinterpret_cast<ULONG_PTR>(GetProcessHeap()));
  // The heap created last is expected at the end of the list.
  EXPECT_EQ(ids.back(), reinterpret_cast<ULONG_PTR>(mine));
  EXPECT_TRUE(CloseToolhelp32Snapshot(snap));
  EXPECT_TRUE(HeapDestroy(mine));

  // Without heap lists, or asking for them in another process.
  snap = CreateToolhelp32Snapshot(TH32CS_SNAPNOHEAPS | TH32CS_SNAPMODULE | TH32CS_SNAPHEAPLIST, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  HEAPLIST32 l = NewList();
  // TH32CS_SNAPNOHEAPS wins over TH32CS_SNAPHEAPLIST when both are given.
  EXPECT_FALSE(Heap32ListFirst(snap, &l));
  EXPECT_TRUE(CloseHandle(snap));  // CloseHandle closes a snapshot too
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, GetCurrentProcessId() + 1),
            INVALID_HANDLE_VALUE);
}

TEST(ToolhelpHeaps, WalkReportsBlockSizesAndFlags) {
  HANDLE h = HeapCreate(0, 88, 0);
  void* tag = HeapAlloc(h, HEAP_ZERO_MEMORY, 88);
  void* small = HeapAlloc(h, 0, 10);
  void* freed = HeapAlloc(h, 0, 300);
  ASSERT_TRUE(HeapFree(h, 0, freed));
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, 0);
  auto blocks = Walk(snap, reinterpret_cast<ULONG_PTR>(h));
  // The freed block still counts: it stays in the walk, marked LF32_FREE.
  ASSERT_EQ(blocks.size(), 3u);
  using B = std::pair<SIZE_T, DWORD>;
  // The reported size is that of the block, not of the request: 88 bytes asked for show as 96.
  EXPECT_EQ(blocks[reinterpret_cast<ULONG_PTR>(tag)], B(96, LF32_FIXED));
  EXPECT_EQ(blocks[reinterpret_cast<ULONG_PTR>(small)], B(PlatHeapBlockSize(10), LF32_FIXED));
  EXPECT_EQ(blocks[reinterpret_cast<ULONG_PTR>(freed)], B(PlatHeapBlockSize(300), LF32_FREE));

  // Entry sizes are checked.
  HEAPENTRY32 e = NewEntry();
  e.dwSize = 36;
  SetLastError(0);
  // A process id of 0 stands for the own process here, as it does when taking the snapshot.
  EXPECT_FALSE(Heap32First(snap, &e, 0, reinterpret_cast<ULONG_PTR>(h)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HEAPLIST32 l = NewList();
  l.dwSize = 16;
  EXPECT_FALSE(Heap32ListFirst(snap, &l));
  // An empty heap ends at once.
  HANDLE empty = HeapCreate(0, 0, 0);
  e = NewEntry();
  SetLastError(0);
  EXPECT_FALSE(Heap32First(snap, &e, 0, reinterpret_cast<ULONG_PTR>(empty)));
  EXPECT_EQ(GetLastError(), kNoMoreFiles);
  EXPECT_TRUE(CloseToolhelp32Snapshot(snap));
  EXPECT_TRUE(HeapDestroy(empty));
  EXPECT_TRUE(HeapDestroy(h));
}

TEST(ToolhelpHeaps, WalkOverADestroyedHeapEndsCleanly) {
  HANDLE h = HeapCreate(0, 0, 0);
  for (int i = 0; i < 4; ++i) HeapAlloc(h, 0, 88);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, 0);
  HEAPENTRY32 e = NewEntry();
  // Leaves e on a block of the heap that is destroyed next, so the following step has to notice
  // that the heap is gone instead of reading its memory.
  ASSERT_TRUE(Heap32First(snap, &e, 0, reinterpret_cast<ULONG_PTR>(h)));
  ASSERT_TRUE(HeapDestroy(h));
  SetLastError(0);
  EXPECT_FALSE(Heap32Next(snap, &e));
  EXPECT_EQ(GetLastError(), kNoMoreFiles);
  EXPECT_FALSE(Heap32First(snap, &e, 0, reinterpret_cast<ULONG_PTR>(h)));
  EXPECT_TRUE(CloseToolhelp32Snapshot(snap));
}

// Walks and reads blocks while other threads allocate and free in the same
// heap, and one heap is destroyed under the walk: nothing may fault or race.
TEST(ToolhelpHeaps, WalkWhileOtherThreadsAllocateAndFree) {
  HANDLE h = HeapCreate(0, 88, 0);
  // Worker 0 destroys this heap while worker 1 allocates in it and the main thread walks.
  HANDLE doomed = HeapCreate(0, 0, 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t)
    workers.emplace_back([&, t] {
      std::vector<void*> mine;
      for (unsigned i = 0; !stop; ++i) {
        if (mine.size() < 32) {
          // Sizes run through 16, 40, 64, 88 and 112; for i = 1 and t = 2, 9 % 5 is 4, which gives
          // 112.
          void* p = HeapAlloc(h, HEAP_ZERO_MEMORY, 16 + ((i * 7 + t) % 5) * 24);
          if (p) mine.push_back(p);
        } else {
          for (void* p : mine) HeapFree(h, 0, p);
          mine.clear();
        }
        if (t == 0 && i == 200) HeapDestroy(doomed);
        // The result is ignored, since the heap may already be destroyed by worker 0.
        if (t == 1 && i < 200) HeapAlloc(doomed, 0, 88);
      }
      for (void* p : mine) HeapFree(h, 0, p);
    });
  HANDLE proc = OpenProcess(0, FALSE, GetCurrentProcessId());
  ASSERT_NE(proc, nullptr);
  for (int round = 0; round < 50; ++round) {
    // A new snapshot per round, so later rounds list the heaps without the destroyed one.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, 0);
    HEAPLIST32 l = NewList();
    for (BOOL ok = Heap32ListFirst(snap, &l); ok; ok = Heap32ListNext(snap, &l)) {
      HEAPENTRY32 e = NewEntry();
      for (BOOL b = Heap32First(snap, &e, l.th32ProcessID, l.th32HeapID); b;
           b = Heap32Next(snap, &e)) {
        ASSERT_TRUE(e.dwFlags == LF32_FIXED || e.dwFlags == LF32_FREE);
        ASSERT_EQ(e.dwBlockSize % 16, 0u);
        unsigned char buf[16];
        SIZE_T got = 0;
        // The result is ignored on purpose: the block may be gone between the walk and the read,
        // and then the read has to fail rather than fault.
        ReadProcessMemory(proc, reinterpret_cast<void*>(e.dwAddress), buf, sizeof buf, &got);
      }
    }
    CloseToolhelp32Snapshot(snap);
  }
  // The workers loop until this is set, so it has to come before the joins; the heap can go only
  // after them.
  stop = true;
  for (auto& w : workers) w.join();
  CloseHandle(proc);
  HeapDestroy(h);
}

TEST(ToolhelpProcess, ReadProcessMemoryOfABlockAndOfBadAddresses) {
  HANDLE h = HeapCreate(0, 88, 0);
  auto* rec = static_cast<char*>(HeapAlloc(h, HEAP_ZERO_MEMORY, 88));
  std::strcpy(rec, "QuenThreadMagic");
  HANDLE proc = OpenProcess(0, FALSE, GetCurrentProcessId());
  ASSERT_NE(proc, nullptr);
  char buf[88] = {};
  SIZE_T got = 0;
  ASSERT_TRUE(ReadProcessMemory(proc, rec, buf, sizeof buf, &got));
  EXPECT_EQ(got, 88u);
  EXPECT_STREQ(buf, "QuenThreadMagic");

  SetLastError(0);
  // A nonzero start value shows that the failing read sets the count to 0.
  got = 123;
  EXPECT_FALSE(ReadProcessMemory(proc, reinterpret_cast<void*>(16), buf, 8, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(GetLastError(), kPartialCopy);

  // A read that runs off the end of a mapping brings what was there.
  long page = sysconf(_SC_PAGESIZE);
  auto* m = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(m, MAP_FAILED);
  // Removes the second of two mapped pages, so the first ends at a known unmapped address.
  ASSERT_EQ(munmap(m + page, page), 0);
  std::memset(m + page - 40, 'x', 40);
  SetLastError(0);
  // Of the 80 bytes asked for, 40 lie before the gap. The call fails, yet reports and delivers
  // those 40.
  EXPECT_FALSE(ReadProcessMemory(proc, m + page - 40, buf, 80, &got));
  EXPECT_EQ(got, 40u);
  EXPECT_EQ(GetLastError(), kPartialCopy);
  EXPECT_EQ(buf[39], 'x');
  munmap(m, page);

  EXPECT_TRUE(CloseHandle(proc));
  EXPECT_FALSE(ReadProcessMemory(proc, rec, buf, 8, &got));  // closed
  SetLastError(0);
  EXPECT_EQ(OpenProcess(0, FALSE, GetCurrentProcessId() + 1), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HeapDestroy(h);
}

TEST(ToolhelpModules, SnapshotHoldsThePlatformLibraryAndTheTestProgram) {
  // The name differs in case and extension from libvpfix_module.so, which it has to resolve to. It
  // is loaded before the snapshot so that it appears in it.
  HMODULE fix = LoadLibraryW(u"VPFIX_MODULE.DLL");
  ASSERT_NE(fix, nullptr);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPNOHEAPS | TH32CS_SNAPMODULE | 0x2, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  MODULEENTRY32 me{};
  me.dwSize = sizeof me;
  std::map<std::string, MODULEENTRY32> byName;
  for (BOOL ok = Module32First(snap, &me); ok; ok = Module32Next(snap, &me))
    byName[vt::ToUtf8(me.szModule)] = me;
  EXPECT_EQ(GetLastError(), kNoMoreFiles);
  EXPECT_TRUE(CloseToolhelp32Snapshot(snap));

  HMODULE platform = PlatModuleFromAddress(reinterpret_cast<void*>(&CancelIo));
  ASSERT_TRUE(byName.count("libvelmor_platform.so.7")) << "modules: " << byName.size();
  const MODULEENTRY32& p = byName["libvelmor_platform.so.7"];
  EXPECT_EQ(p.hModule, platform);
  EXPECT_EQ(p.th32ProcessID, GetCurrentProcessId());
  std::string path = vt::ToUtf8(p.szExePath);
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("/libvelmor_platform.so.7"), std::string::npos);
  // With the next check this places the function's address inside the module's range, whose end is
  // exclusive.
  EXPECT_LE(p.modBaseAddr, reinterpret_cast<BYTE*>(&CancelIo));
  EXPECT_GT(p.modBaseAddr + p.modBaseSize, reinterpret_cast<BYTE*>(&CancelIo));

  ASSERT_TRUE(byName.count("test_platform_toolhelp_snapshot"));
  // A static variable lives in the test program's own image, so its address identifies that
  // module; a stack variable would not.
  static int local;
  EXPECT_EQ(byName["test_platform_toolhelp_snapshot"].hModule, PlatModuleFromAddress(&local));
  ASSERT_TRUE(byName.count("libvpfix_module.so"));
  EXPECT_EQ(byName["libvpfix_module.so"].hModule, fix);
  EXPECT_TRUE(FreeLibrary(fix));

  me.dwSize = 1076;
  snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  SetLastError(0);
  EXPECT_FALSE(Module32First(snap, &me));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CloseToolhelp32Snapshot(snap));
  // The first close ended the snapshot, so a second one has to report failure.
  EXPECT_FALSE(CloseToolhelp32Snapshot(snap));
}

}  // namespace
