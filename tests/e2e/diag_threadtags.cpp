// Thread tags of the library's threads, seen from an application: the
// records are found by content in the process's heaps, as the library finds
// them. A serial interface's line watcher takes its tag with it at the
// close; the connection's message thread keeps its tag until the unload.
#include <gtest/gtest.h>
#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <cstring>
#include <string>

#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"

namespace {

// Tags whose name starts with `name`.
int CountTags(const char* name) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, GetCurrentProcessId());
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int found = 0;
  HEAPLIST32 list{};
  list.dwSize = sizeof list;
  for (BOOL l = Heap32ListFirst(snap, &list); l; l = Heap32ListNext(snap, &list)) {
    HEAPENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL b = Heap32First(snap, &e, list.th32ProcessID, list.th32HeapID); b; b = Heap32Next(snap, &e)) {
      if ((e.dwFlags & LF32_FREE) || e.dwBlockSize != PlatHeapBlockSize(88)) continue;
      char record[88];
      std::memcpy(record, reinterpret_cast<const void*>(e.dwAddress), sizeof record);
      if (std::memcmp(record, "QuenThreadMagic", 16) == 0 && std::strncmp(record + 24, name, std::strlen(name)) == 0)
        ++found;
    }
  }
  CloseToolhelp32Snapshot(snap);
  return found;
}

TEST(DiagThreadTags, LineWatcherTakesItsTagAtTheClose) {
  sim::LpsAdapter lps;
  sim::SltaAdapter slta;
  ASSERT_TRUE(lps.Start());
  ASSERT_TRUE(slta.Start());
  PlatSetComPort(7, lps.SlavePath().c_str());
  PlatSetComPort(8, slta.SlavePath().c_str());
  // The real clock: a pumped one would shorten the Neuron-ID query's window
  // to a few milliseconds of real time, which a loaded machine can miss.
  for (const char16_t* name : {u"LPS/7", u"SLTA/8", u"LPS/7:38400"}) {
    SCOPED_TRACE(vt::ToUtf8(name));
    ASSERT_EQ(ldv_open(name), LDV_OK);
    EXPECT_EQ(CountTags("WaitCommEventThread"), 1);
    EXPECT_EQ(CountTags("VelmorMsgThread(0)"), 1);
    ASSERT_EQ(ldv_close(0), LDV_OK);
    EXPECT_EQ(CountTags("WaitCommEventThread"), 0);
    EXPECT_EQ(CountTags("VelmorMsgThread(0)"), 1);
  }
  PlatSetComPort(7, nullptr);
  PlatSetComPort(8, nullptr);
}

}  // namespace
