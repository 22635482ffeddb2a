// Threads: start, exit codes, ExitThread with unwinding, signalled thread
// handles, DllMain attach and detach, priorities, ids, the per-thread last
// error, and recursive critical sections.
#include "platform/core_testutil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A thread that never ends fails its test instead of hanging the program.
constexpr DWORD kGuardMs = 20000;

struct Gate {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Gate() { CloseHandle(go); }
};

DWORD ReturnParam(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

DWORD WaitForGate(LPVOID p) {
  WaitForSingleObject(static_cast<Gate*>(p)->go, INFINITE);
  return 7;
}

TEST(CoreThreads, RunsWithItsArgumentAndEndsSignalled) {
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, ReturnParam, reinterpret_cast<LPVOID>(uintptr_t{1234}), 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 1234u);
  EXPECT_TRUE(CloseHandle(t));
}

TEST(CoreThreads, StillActiveWhileRunning) {
  Gate g;
  HANDLE t = CreateThread(nullptr, 0, WaitForGate, &g, 0, nullptr);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(g.go);
  EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(t, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(t);
}

struct Unwound {
  std::atomic<int>* count;
  ~Unwound() { ++*count; }
};

std::atomic<int> gUnwound{0};

[[noreturn]] void Deep(int depth) {
  Unwound u{&gUnwound};
  if (depth == 0) ExitThread(42);
  Deep(depth - 1);
}

DWORD ExitsDeep(LPVOID) {
  std::vector<int> heap(1000, 1);  // freed on the way out (ASan sees a leak otherwise)
  Unwound u{&gUnwound};
  Deep(3);
}

TEST(CoreThreads, ExitThreadUnwindsTheStackAndSignals) {
  gUnwound = 0;
  HANDLE t = CreateThread(nullptr, 0, ExitsDeep, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  EXPECT_EQ(gUnwound.load(), 5);  // four frames of Deep and the start routine
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(t);
}

// DllMain calls seen for the threads of these tests, in order.
std::mutex gCallsLock;
std::vector<std::pair<DWORD, DWORD>> gCalls;  // (reason, thread id)

BOOL RecordingDllMain(HINSTANCE, DWORD reason, LPVOID) {
  std::lock_guard g(gCallsLock);
  gCalls.emplace_back(reason, GetCurrentThreadId());
  return TRUE;
}

DWORD RecordStart(LPVOID p) {
  {
    std::lock_guard g(gCallsLock);
    gCalls.emplace_back(100, GetCurrentThreadId());  // the start routine itself
  }
  if (p) ExitThread(3);
  return 4;
}

TEST(CoreThreads, DllMainSeesAttachBeforeAndDetachAfterTheRoutine) {
  HINSTANCE self = reinterpret_cast<HINSTANCE>(uintptr_t{0x5A5A0000});
  PlatRegisterDllMain(self, RecordingDllMain);
  for (LPVOID how : {static_cast<LPVOID>(nullptr), reinterpret_cast<LPVOID>(uintptr_t{1})}) {
    {
      std::lock_guard g(gCallsLock);
      gCalls.clear();
    }
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, RecordStart, how, 0, &id);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    // Detach ran before the handle was signalled.
    std::lock_guard g(gCallsLock);
    const std::vector<std::pair<DWORD, DWORD>> want = {
        {DLL_THREAD_ATTACH, id}, {100, id}, {DLL_THREAD_DETACH, id}};
    EXPECT_EQ(gCalls, want) << (how ? "ExitThread" : "return");
    CloseHandle(t);
  }
  PlatUnregisterDllMain(self);
}

TEST(CoreThreads, HandleClosedWhileTheThreadRuns) {
  Gate g;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Args {
    Gate* g;
    HANDLE done;
  } args{&g, done};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        WaitForSingleObject(a->g->go, INFINITE);
        SetEvent(a->done);
        return 0;
      },
      &args, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(CloseHandle(t));
  SetEvent(g.go);
  EXPECT_EQ(WaitForSingleObject(done, kGuardMs), WAIT_OBJECT_0);
  CloseHandle(done);
}

// A thread's way out after its start routine (here a thread_local's
// destructor, which the system runs at the thread's exit) is over before a
// wait for the thread returns: the thread has really ended, as on Windows.
std::atomic<bool> wayOutOver{false};
struct SlowWayOut {
  ~SlowWayOut() {
    usleep(50000);  // long enough to be seen running if the wait returned early
    wayOutOver.store(true);
  }
};
thread_local SlowWayOut slowWayOut;

TEST(CoreThreads, WaitReturnsOnceTheThreadHasReallyEnded) {
  for (int i = 0; i < 3; ++i) {
    wayOutOver.store(false);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
          (void)&slowWayOut;  // constructs it on this thread
          return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    EXPECT_TRUE(wayOutOver.load()) << "round " << i;
    EXPECT_TRUE(CloseHandle(t));
  }
}

// fork() copies only the calling thread: in the child, the parent's running
// thread counts as ended, so that no wait for it blocks for ever, while in
// the parent it still runs; threads the child makes are its own.
TEST(CoreThreads, ParentsThreadsCountAsEndedInAForkedChild) {
  static Gate gate;
  static HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(gate.go);
  ResetEvent(ready);
  // The fork comes once the thread is in its routine, past the platform's
  // start-up (whose locks a child could not take).
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
    SetEvent(ready);
    return WaitForGate(&gate);
  }, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, kGuardMs), WAIT_OBJECT_0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a wait that blocks for ever ends the child as failed
    DWORD code = STILL_ACTIVE;
    const bool ended = WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0 && GetExitCodeThread(t, &code) &&
                       code != STILL_ACTIVE;
    bool ownRunsAndEnds = true;
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer ends a child of threads that starts one
    HANDLE own = CreateThread(nullptr, 0, WaitForGate, &gate, 0, nullptr);
    ownRunsAndEnds = own != nullptr && WaitForSingleObject(own, 0) == WAIT_TIMEOUT;
    SetEvent(gate.go);
    ownRunsAndEnds = ownRunsAndEnds && WaitForSingleObject(own, kGuardMs) == WAIT_OBJECT_0;
#endif
    _exit(ended && ownRunsAndEnds ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
  CloseHandle(t);
}

TEST(CoreThreads, RefusedCreations) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, ReturnParam, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CoreThreads, PriorityIsRemembered) {
  Gate g;
  HANDLE t = CreateThread(nullptr, 0, WaitForGate, &g, 0, nullptr);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  for (int bad : {-1, 8, 99}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(t, bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  SetEvent(g.go);
  WaitForSingleObject(t, kGuardMs);
  CloseHandle(t);
  SetLastError(0);
  EXPECT_FALSE(SetThreadPriority(t, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CoreThreads, IdsOfAnyThreadAndTheProcess) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(getpid()));  // gtest runs on the main thread
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, GetCurrentThreadId());
}

TEST(CoreThreads, LastErrorIsPerThread) {
  SetLastError(1111);
  DWORD seen = 0;
  std::thread([&] {
    seen = GetLastError();
    SetLastError(2222);
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 1111u);
}

TEST(CoreThreads, CriticalSectionIsRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner again
  BOOL otherGot = TRUE;
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot);  // still held once
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&cs);
    if (otherGot) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(otherGot);

  // Mutual exclusion of threads made by CreateThread.
  struct Shared {
    CRITICAL_SECTION* cs;
    long counter = 0;
  } shared{&cs};
  auto bump = [](LPVOID p) -> DWORD {
    auto* s = static_cast<Shared*>(p);
    for (int i = 0; i < 20000; ++i) {
      EnterCriticalSection(s->cs);
      EnterCriticalSection(s->cs);
      ++s->counter;
      LeaveCriticalSection(s->cs);
      LeaveCriticalSection(s->cs);
    }
    return 0;
  };
  HANDLE ts[4];
  for (HANDLE& t : ts) t = CreateThread(nullptr, 0, bump, &shared, 0, nullptr);
  for (HANDLE t : ts) {
    EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(shared.counter, 4 * 20000);
  DeleteCriticalSection(&cs);
}

}  // namespace
