// DllMain dispatch: process attach at registration, thread attach/detach on
// CreateThread threads, process detach at unregistration, and an unload
// whose process detach waits for the module's own thread.
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Call {
  HINSTANCE instance;
  DWORD reason;
  DWORD thread;
};

std::mutex gLock;
std::vector<Call> gCalls;

BOOL Recorder(HINSTANCE h, DWORD reason, LPVOID) {
  std::lock_guard<std::mutex> g(gLock);
  gCalls.push_back({h, reason, GetCurrentThreadId()});
  return TRUE;
}

std::vector<Call> TakeCalls() {
  std::lock_guard<std::mutex> g(gLock);
  return std::exchange(gCalls, {});
}

HINSTANCE Fake(int n) { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x1000 + n)); }

DWORD ReportId(LPVOID p) {
  *static_cast<DWORD*>(p) = GetCurrentThreadId();
  return 0;
}

void RunThread(LPTHREAD_START_ROUTINE fn, LPVOID arg) {
  HANDLE t = CreateThread(nullptr, 0, fn, arg, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
}

TEST(DllMainDispatch, AttachThreadCallsAndDetachInOrder) {
  TakeCalls();
  DWORD self = GetCurrentThreadId();
  PlatRegisterDllMain(Fake(1), &Recorder);
  PlatRegisterDllMain(Fake(2), &Recorder);
  DWORD worker = 0;
  RunThread(&ReportId, &worker);
  // A thread that is not made by CreateThread makes no calls.
  std::thread([] {}).join();
  PlatUnregisterDllMain(Fake(1));
  PlatUnregisterDllMain(Fake(1));  // already gone: nothing
  PlatUnregisterDllMain(Fake(2));

  auto calls = TakeCalls();
  const struct {
    int inst;
    DWORD reason;
    bool onWorker;
  } want[] = {
      {1, DLL_PROCESS_ATTACH, false}, {2, DLL_PROCESS_ATTACH, false},
      {1, DLL_THREAD_ATTACH, true},   {2, DLL_THREAD_ATTACH, true},
      {1, DLL_THREAD_DETACH, true},   {2, DLL_THREAD_DETACH, true},
      {1, DLL_PROCESS_DETACH, false}, {2, DLL_PROCESS_DETACH, false},
  };
  ASSERT_EQ(calls.size(), std::size(want));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].instance, Fake(want[i].inst));
    EXPECT_EQ(calls[i].reason, want[i].reason);
    EXPECT_EQ(calls[i].thread, want[i].onWorker ? worker : self);
  }

  // Unregistered entries get no further thread calls.
  RunThread(&ReportId, &worker);
  EXPECT_TRUE(TakeCalls().empty());
}

// The library's own shape: its process detach ends its thread and waits for
// it, and that thread's thread detach must not wait on the unregistration.
HANDLE gStop;
HANDLE gWorker;
std::atomic<bool> gDetached{false};
std::atomic<int> gLateCalls{0};

DWORD WaitForStop(LPVOID) {
  WaitForSingleObject(gStop, INFINITE);
  return 0;
}

BOOL WaitingDllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    SetEvent(gStop);
    EXPECT_EQ(WaitForSingleObject(gWorker, INFINITE), WAIT_OBJECT_0);
    gDetached = true;
  } else if (reason != DLL_PROCESS_ATTACH && gDetached) {
    ++gLateCalls;
  }
  return TRUE;
}

TEST(DllMainDispatch, ProcessDetachWaitingForAThreadDoesNotDeadlock) {
  gStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PlatRegisterDllMain(Fake(3), &WaitingDllMain);
  gWorker = CreateThread(nullptr, 0, &WaitForStop, nullptr, 0, nullptr);
  ASSERT_NE(gWorker, nullptr);
  PlatUnregisterDllMain(Fake(3));
  EXPECT_TRUE(gDetached);
  EXPECT_EQ(gLateCalls, 0);
  CloseHandle(gWorker);
  CloseHandle(gStop);
}

// Threads start and end all the time while entries come and go: no entry
// sees a thread call after its process detach.
std::atomic<int> gPhase[8];  // 0 before attach, 1 attached, 2 detached
std::atomic<int> gViolations{0};

template <int N>
BOOL PhaseDllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) gPhase[N] = 1;
  else if (reason == DLL_PROCESS_DETACH) gPhase[N] = 2;
  else if (gPhase[N] != 1) ++gViolations;
  return TRUE;
}

DWORD Nothing(LPVOID) { return 0; }

TEST(DllMainDispatch, NoThreadCallAfterProcessDetach) {
  PFN_DLLMAIN fns[] = {&PhaseDllMain<0>, &PhaseDllMain<1>, &PhaseDllMain<2>, &PhaseDllMain<3>,
                       &PhaseDllMain<4>, &PhaseDllMain<5>, &PhaseDllMain<6>, &PhaseDllMain<7>};
  std::atomic<bool> stop{false};
  std::vector<std::thread> spawners;
  for (int s = 0; s < 3; ++s)
    spawners.emplace_back([&] {
      while (!stop) {
        HANDLE t = CreateThread(nullptr, 0, &Nothing, nullptr, 0, nullptr);
        if (t) {
          WaitForSingleObject(t, INFINITE);
          CloseHandle(t);
        }
      }
    });
  for (int round = 0; round < 20; ++round)
    for (int i = 0; i < 8; ++i) {
      gPhase[i] = 0;
      PlatRegisterDllMain(Fake(100 + i), fns[i]);
      PlatUnregisterDllMain(Fake(100 + i));
    }
  stop = true;
  for (auto& t : spawners) t.join();
  EXPECT_EQ(gViolations, 0);
}

// A real shared object registering from its constructor: FreeLibrary runs
// its process detach, which ends the module's own thread.
std::mutex gModLock;
std::vector<std::pair<DWORD, DWORD>> gModCalls;  // reason, thread

void Observe(DWORD reason, DWORD thread) {
  std::lock_guard<std::mutex> g(gModLock);
  gModCalls.push_back({reason, thread});
}

TEST(DllMainDispatch, UnloadingAModuleThatWaitsForItsThread) {
  {
    std::lock_guard<std::mutex> g(gModLock);
    gModCalls.clear();
  }
  HMODULE h = LoadLibraryW(u"VPFIX_MODULE.DLL");
  ASSERT_NE(h, nullptr);
  auto setObserver = reinterpret_cast<void (*)(void (*)(DWORD, DWORD))>(
      reinterpret_cast<void (*)()>(GetProcAddress(h, "vpfix_set_observer")));
  auto startWorker = reinterpret_cast<DWORD (*)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(h, "vpfix_start_worker")));
  ASSERT_TRUE(setObserver && startWorker);
  setObserver(&Observe);
  DWORD worker = startWorker();
  ASSERT_TRUE(FreeLibrary(h));  // returns: no deadlock

  std::lock_guard<std::mutex> g(gModLock);
  int detaches = 0;
  for (const auto& [reason, thread] : gModCalls) {
    if (detaches) ADD_FAILURE() << "call " << reason << " after process detach";
    if (reason == DLL_PROCESS_DETACH) ++detaches;
    else EXPECT_EQ(thread, worker);
  }
  EXPECT_EQ(detaches, 1);
}

}  // namespace
