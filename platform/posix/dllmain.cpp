// dllmain.cpp - DllMain dispatch for shared objects that register an entry
// point, and the module of an address.
//
// The rule that keeps unloading free of deadlocks and of calls into freed
// code:
//  - No lock of this file is held while an entry point runs. Thread attach
//    and detach copy the list of entries under the lock, mark each entry
//    busy for the calling thread, call them without the lock, then unmark.
//  - PlatUnregisterDllMain first marks the entry as leaving, so that no new
//    thread call starts on it, waits until the thread calls already running
//    on it have returned, takes it off the list, and only then calls
//    DLL_PROCESS_DETACH, again without the lock.
//  - So a DLL_PROCESS_DETACH that waits for threads to end does not wait on
//    their DLL_THREAD_DETACH: those threads find the entry leaving and skip
//    it. A thread that ends during the unregistration either makes its
//    THREAD_DETACH before the PROCESS_DETACH or skips it; never after it,
//    and never into an unloaded module.
//  - An entry point that unregisters its own module from inside a thread
//    call does not wait for itself.
#include "devices.h"

#include <vplat/hooks.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vplat {
namespace {

struct Entry {
  HINSTANCE instance;
  PFN_DLLMAIN fn;
  bool leaving = false;
  std::vector<std::thread::id> busy;  // threads inside a thread call of fn
};

struct Dispatch {
  std::mutex lock;
  std::condition_variable idle;
  std::vector<std::shared_ptr<Entry>> entries;  // registration order
};

Dispatch& D() {
  // Never destroyed: threads may end after static destructors ran.
  static Dispatch* d = new Dispatch;
  return *d;
}

void NotifyThread(DWORD reason) {
  Dispatch& d = D();
  const auto self = std::this_thread::get_id();
  std::vector<std::shared_ptr<Entry>> calls;
  {
    std::lock_guard<std::mutex> g(d.lock);
    for (auto& e : d.entries)
      if (!e->leaving) {
        e->busy.push_back(self);
        calls.push_back(e);
      }
  }
  auto unmark = [&](Entry& e) {
    std::lock_guard<std::mutex> g(d.lock);
    auto it = std::find(e.busy.begin(), e.busy.end(), self);
    if (it != e.busy.end()) e.busy.erase(it);
    d.idle.notify_all();
  };
  for (auto& e : calls) {
    // An entry whose unregistration began while an earlier one ran is
    // skipped; one that begins during this call waits for it (the busy mark).
    bool skip;
    {
      std::lock_guard<std::mutex> g(d.lock);
      skip = e->leaving;
    }
    if (!skip) e->fn(e->instance, reason, nullptr);
    unmark(*e);
  }
}

}  // namespace

void NotifyThreadAttach() { NotifyThread(DLL_THREAD_ATTACH); }
void NotifyThreadDetach() { NotifyThread(DLL_THREAD_DETACH); }

}  // namespace vplat

using namespace vplat;

extern "C" {

// The entry sees PROCESS_ATTACH before it is on the list, so no thread call
// reaches it before its process attach has returned. Its result is not used.
VPLAT_API void PlatRegisterDllMain(HINSTANCE hInstance, PFN_DLLMAIN pfnDllMain) {
  if (!pfnDllMain) return;
  pfnDllMain(hInstance, DLL_PROCESS_ATTACH, nullptr);
  auto e = std::make_shared<Entry>();
  e->instance = hInstance;
  e->fn = pfnDllMain;
  Dispatch& d = D();
  std::lock_guard<std::mutex> g(d.lock);
  d.entries.push_back(std::move(e));
}

VPLAT_API void PlatUnregisterDllMain(HINSTANCE hInstance) {
  Dispatch& d = D();
  const auto self = std::this_thread::get_id();
  std::shared_ptr<Entry> e;
  {
    std::unique_lock<std::mutex> g(d.lock);
    auto it = std::find_if(d.entries.begin(), d.entries.end(), [&](const auto& x) {
      return x->instance == hInstance && !x->leaving;
    });
    if (it == d.entries.end()) return;
    e = *it;
    e->leaving = true;
    d.idle.wait(g, [&] {
      return std::all_of(e->busy.begin(), e->busy.end(), [&](auto id) { return id == self; });
    });
    d.entries.erase(std::find(d.entries.begin(), d.entries.end(), e));
  }
  e->fn(e->instance, DLL_PROCESS_DETACH, nullptr);
}

VPLAT_API HMODULE PlatModuleFromAddress(const void* pAddress) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!pAddress ||
      dladdr1(pAddress, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
    return nullptr;
  return map;
}

}  // extern "C"
