// Thread tags: the 88-byte records, read back from the tag heap through the
// platform's heap walk, and their removal. Tests that need a process in
// which no tag heap exists yet run in a fresh process of their own (a death
// test in the "threadsafe" style re-runs this program for just that test).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "trace/tag_walk.h"
#include "trace/threadtag.h"
#include "support/debug_capture.h"

// Counts the snapshots taken in this program and passes each call on.
std::atomic<int> gSnapshots{0};
extern "C" HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
  using Fn = HANDLE (*)(DWORD, DWORD);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "CreateToolhelp32Snapshot"));
  ++gSnapshots;
  return real(dwFlags, th32ProcessID);
}

namespace {

// Registers a tag on a new thread, which then ends without removing it.
DWORD RegisterOnNewThread(const std::u16string& name) {
  DWORD id = 0;
  std::thread([&] {
    id = GetCurrentThreadId();
    RegisterQuenThread(name.c_str());
  }).join();
  return id;
}

#define CHILD_CHECK(cond)                                                         \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "line %d: failed: %s\n", __LINE__, #cond);             \
      _exit(1);                                                                   \
    }                                                                             \
  } while (0)

template <class F>
void InFreshProcess(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadTag, RecordIsWrittenByteForByte) {
  for (const std::u16string name : {u"VelmorMsgThread(7)", u"WaitCommEventThread", u""}) {
    const DWORD tid = RegisterOnNewThread(name);
    const auto tags = TagsOf(tid);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(ReadTag(tags[0]), ExpectedTag(tid, GetCurrentProcessId(), vt::ToUtf8(name)));
    UnRegisterQuenThread(tid);
    EXPECT_TRUE(TagsOf(tid).empty());
    EXPECT_FALSE(IsUsed(GetThreadTagHeap(), tags[0]));
  }
}

TEST(ThreadTag, NameOfSeventyCharactersIsCutToSixtyThree) {
  const std::string name(70, 'N');
  const DWORD tid = RegisterOnNewThread(vt::FromUtf8(name.substr(0, 60) + "0123456789"));
  const auto tags = TagsOf(tid);
  ASSERT_EQ(tags.size(), 1u);
  const TagBytes t = ReadTag(tags[0]);
  EXPECT_EQ(t, ExpectedTag(tid, GetCurrentProcessId(), name.substr(0, 60) + "012"));
  EXPECT_EQ(t[87], '\0');
  UnRegisterQuenThread(tid);
}

TEST(ThreadTag, TwoTagsOfOneThreadGoOneAtATimeFirstInWalkFirst) {
  DWORD tid = 0;
  std::thread([&] {
    tid = GetCurrentThreadId();
    RegisterQuenThread(u"first");
    RegisterQuenThread(u"second");
  }).join();
  const auto both = TagsOf(tid);
  ASSERT_EQ(both.size(), 2u);
  UnRegisterQuenThread(tid);
  EXPECT_EQ(TagsOf(tid), std::vector<ULONG_PTR>{both[1]});
  UnRegisterQuenThread(tid);
  EXPECT_TRUE(TagsOf(tid).empty());
}

TEST(ThreadTag, IdWithoutTagRemovesNothingAndPrintsNothing) {
  const DWORD tid = RegisterOnNewThread(u"kept");
  const auto before = WalkHeap(GetThreadTagHeap());
  DebugCapture capture;
  UnRegisterQuenThread(0xFFFFFFF0u);  // no thread has this id
  UnRegisterQuenThread(tid + 0x01000000u);
  EXPECT_TRUE(capture.Texts().empty());
  const auto after = WalkHeap(GetThreadTagHeap());
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].used, before[i].used) << i;
  EXPECT_EQ(TagsOf(tid).size(), 1u);
  UnRegisterQuenThread(tid);
}

TEST(ThreadTagFresh, UnregisterBeforeAnyRegistrationTakesNoSnapshot) {
  InFreshProcess([] {
    CHILD_CHECK(GetThreadTagHeap() == nullptr);
    const int snapshots = gSnapshots.load();
    UnRegisterQuenThread(GetCurrentThreadId());
    CHILD_CHECK(gSnapshots.load() == snapshots);
    RegisterQuenThread(u"main");
    UnRegisterQuenThread(GetCurrentThreadId());
    CHILD_CHECK(gSnapshots.load() == snapshots + 1);
    CHILD_CHECK(TagsOf(GetCurrentThreadId()).empty());
  });
}

TEST(ThreadTagFresh, FailedHeapCreationLeavesThreadUntaggedAndNextThreadTries) {
  InFreshProcess([] {
    PlatFailNextHeapCreate(1);
    const DWORD first = RegisterOnNewThread(u"first");
    CHILD_CHECK(GetThreadTagHeap() == nullptr);
    const int snapshots = gSnapshots.load();
    UnRegisterQuenThread(first);
    CHILD_CHECK(gSnapshots.load() == snapshots);
    const DWORD second = RegisterOnNewThread(u"second");
    CHILD_CHECK(GetThreadTagHeap() != nullptr);
    CHILD_CHECK(TagsOf(second).size() == 1);
    CHILD_CHECK(TagsOf(first).empty());
  });
}

TEST(ThreadTagFresh, ThreadsRegisteringFirstTogetherShareOneHeap) {
  InFreshProcess([] {
    const size_t heapsBefore = HeapIds().size();
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<DWORD> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ids[i] = GetCurrentThreadId();
        start.arrive_and_wait();
        RegisterQuenThread(u"together");
      });
    for (auto& t : threads) t.join();
    CHILD_CHECK(GetThreadTagHeap() != nullptr);
    CHILD_CHECK(HeapIds().size() == heapsBefore + 1);
    for (DWORD id : ids) CHILD_CHECK(TagsOf(id).size() == 1);
  });
}

// The walk passes over one used block of another size, and leaves the heap
// at the second one: a tag behind two such blocks is not found.
TEST(ThreadTagFresh, WalkLeavesHeapAtSecondBlockOfAnotherSize) {
  InFreshProcess([] {
    const DWORD early = RegisterOnNewThread(u"early");  // creates the heap: block 0
    HANDLE heap = GetThreadTagHeap();
    CHILD_CHECK(heap != nullptr);
    CHILD_CHECK(HeapAlloc(heap, 0, 200) != nullptr);  // block 1
    const DWORD behindOne = RegisterOnNewThread(u"behind one");
    CHILD_CHECK(HeapAlloc(heap, 0, 300) != nullptr);
    const DWORD behindTwo = RegisterOnNewThread(u"behind two");
    UnRegisterQuenThread(behindTwo);
    CHILD_CHECK(TagsOf(behindTwo).size() == 1);
    UnRegisterQuenThread(behindOne);
    CHILD_CHECK(TagsOf(behindOne).empty());
    UnRegisterQuenThread(early);
    CHILD_CHECK(TagsOf(early).empty());
  });
}

// A record with the magic and the thread's id in a heap walked before the
// tag heap is never released through the tag heap, nor altered.
TEST(ThreadTagFresh, MatchInAnotherHeapIsLeftAlone) {
  InFreshProcess([] {
    HANDLE other = HeapCreate(0, 0, 0);
    CHILD_CHECK(other != nullptr);
    void* copy = HeapAlloc(other, HEAP_ZERO_MEMORY, 88);
    CHILD_CHECK(copy != nullptr);
    const TagBytes impostor = ExpectedTag(GetCurrentThreadId(), GetCurrentProcessId(), "impostor");
    std::memcpy(copy, impostor.data(), 88);
    RegisterQuenThread(u"real");
    CHILD_CHECK(GetThreadTagHeap() != other);
    CHILD_CHECK(TagsOf(GetCurrentThreadId()).size() == 1);
    UnRegisterQuenThread(GetCurrentThreadId());
    CHILD_CHECK(TagsOf(GetCurrentThreadId()).empty());
    UnRegisterQuenThread(GetCurrentThreadId());
    CHILD_CHECK(IsUsed(other, ULONG_PTR(copy)));
    CHILD_CHECK(ReadTag(ULONG_PTR(copy)) == impostor);
  });
}

}  // namespace
