// thread.cpp - threads made by CreateThread: detached pthreads running a
// trampoline that tells the registered library entry points of the thread's
// start and end, and signals the thread object when the thread is done.
// As on Windows, a wait for the thread returns only once the thread has
// really ended: each thread opens a descriptor on itself (a thread pidfd),
// which the kernel makes readable when the thread is gone, and the first
// wait that finds the start routine done waits for that too; so no code of
// the thread (nor of a library that it ran, nor of this one) still runs
// when the wait returns. The threads stay detached, so a forked child's
// threads never meet ids of the parent's that nobody joined. Where the
// kernel has no thread pidfds, the wait ends when the start routine is done.
//
// ExitThread on such a thread throws a private type that only the
// trampoline catches, so every C++ object on the thread's stack is
// destroyed on the way out. A start routine must therefore not swallow it
// with catch (...) without rethrowing, as for any unwinding.
#include "core_internal.h"
#include "devices.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <memory>

namespace vplat {
namespace {

struct ThreadExitUnwind {
  DWORD code;
};

class Thread final : public KObject {
 public:
  Thread(LPTHREAD_START_ROUTINE start, void* param) : start_(start), param_(param) {}
  ~Thread() override {
    if (exitFd_ >= 0) ::close(exitFd_);
  }

  // Called with Lock() held. A thread of the parent of a fork() is not in
  // this process: waits for it end at once, as for an ended thread. Once
  // the start routine is done the thread runs only its way out (thread
  // locals' destructors, the system's thread exit), which takes no lock of
  // this object: the wait for its descriptor waits for that alone.
  bool IsWaitable() const override { return true; }
  bool IsSignalled() const override {
    if (Inherited()) return true;
    if (!ended_) return false;
    if (!gone_ && exitFd_ >= 0) {
      pollfd p{exitFd_, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    gone_ = true;
    return true;
  }

  DWORD ExitCode() {
    std::lock_guard g(Lock());
    return ended_ ? exitCode_ : Inherited() ? 0 : STILL_ACTIVE;
  }

  void SetPriority(int p) { priority_.store(p, std::memory_order_relaxed); }
  int Priority() const { return priority_.load(std::memory_order_relaxed); }

  // The id is published by the new thread itself; the creator waits for it
  // only when it asked for it.
  DWORD WaitForId() {
    std::unique_lock g(idLock_);
    idKnown_.wait(g, [&] { return id_ != 0; });
    return id_;
  }

  static void* Trampoline(void* arg);

 private:
  void Run();

  const LPTHREAD_START_ROUTINE start_;
  void* const param_;
  std::atomic<int> priority_{THREAD_PRIORITY_NORMAL};
  std::mutex idLock_;
  std::condition_variable idKnown_;
  DWORD id_ = 0;         // guarded by idLock_
  int exitFd_ = -1;      // the thread's pidfd, or -1; set before id_ is published
  bool ended_ = false;   // guarded by Lock()
  mutable bool gone_ = false;  // guarded by Lock(): the kernel has let the thread go
  DWORD exitCode_ = 0;   // guarded by Lock()
};

// True on threads that run Thread::Run, where ExitThread may unwind.
thread_local bool tOwnThread = false;

void* Thread::Trampoline(void* arg) {
  // The thread's own reference: the object outlives the thread's last
  // handle until the thread is done.
  std::unique_ptr<std::shared_ptr<Thread>> self(static_cast<std::shared_ptr<Thread>*>(arg));
  (*self)->Run();
  return nullptr;
}

// A descriptor that becomes readable when the calling thread has ended, or
// -1 (a kernel before thread pidfds).
int OpenOwnExitFd() {
  constexpr unsigned kPidfdThread = O_EXCL;  // PIDFD_THREAD
#ifdef SYS_pidfd_open
  return int(::syscall(SYS_pidfd_open, ::gettid(), kPidfdThread));
#else
  return -1;
#endif
}

void Thread::Run() {
  {
    std::lock_guard g(idLock_);
    exitFd_ = OpenOwnExitFd();
    id_ = GetCurrentThreadId();
  }
  idKnown_.notify_all();
  // Signals the object however the thread leaves this frame, even by a
  // pthread_exit from inside an entry point's detach call.
  struct Finish {
    Thread* t;
    DWORD code = 0;
    ~Finish() {
      t->Signal([this] {
        t->exitCode_ = code;
        t->ended_ = true;
      });
    }
  } finish{this};
  tOwnThread = true;
  try {
    NotifyThreadAttach();
    finish.code = start_(param_);
  } catch (const ThreadExitUnwind& e) {
    finish.code = e.code;
  }
  tOwnThread = false;
  NotifyThreadDetach();
}

}  // namespace
}  // namespace vplat

using namespace vplat;

extern "C" {

VPLAT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                              LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  // The stack size is ignored, as on Windows CE: the default is ample.
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (dwCreationFlags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto thread = std::make_shared<Thread>(lpStartAddress, lpParameter);
  HANDLE h = HandleInsert(thread);
  if (h == INVALID_HANDLE_VALUE) return nullptr;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* ref = new std::shared_ptr<Thread>(thread);
  pthread_t tid;
  const int err = pthread_create(&tid, &attr, &Thread::Trampoline, ref);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete ref;
    CloseHandle(h);
    SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
    return nullptr;
  }
  if (lpThreadId) *lpThreadId = thread->WaitForId();
  return h;
}

VPLAT_API BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  auto t = HandleGetAs<Thread>(hThread);
  if (!t) return FALSE;
  if (nPriority < THREAD_PRIORITY_TIME_CRITICAL || nPriority > THREAD_PRIORITY_IDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Recorded only: an unprivileged process cannot raise its threads above
  // the normal policy, and lowering them would slow whoever wanted speed.
  t->SetPriority(nPriority);
  return TRUE;
}

VPLAT_API int GetThreadPriority(HANDLE hThread) {
  auto t = HandleGetAs<Thread>(hThread);
  return t ? t->Priority() : THREAD_PRIORITY_ERROR_RETURN;
}

VPLAT_API void ExitThread(DWORD dwExitCode) {
  if (tOwnThread) throw ThreadExitUnwind{dwExitCode};
  // A thread that CreateThread did not make has no object to signal.
  pthread_exit(nullptr);
}

VPLAT_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = HandleGetAs<Thread>(hThread);
  if (!t) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = t->ExitCode();
  return TRUE;
}

VPLAT_API DWORD GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }

VPLAT_API DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

}  // extern "C"
