// Load and unload of Velmor.dll: FreeLibrary never hangs (the entry point
// runs under the loader lock and never waits for the library's threads),
// and never unmaps code that one of those threads still runs.
#include <gtest/gtest.h>

#include "velmor_dll.h"

namespace {

constexpr DWORD kReturnsAtOnceMs = 5000;

TEST(DllUnload, LoadAndFreeWithoutConnectionsUnloadsEveryRound) {
  for (int round = 0; round < 100; ++round) {
    VelmorDll dll;
    ASSERT_TRUE(dll.Load()) << "round " << round << ", error " << GetLastError();
    ASSERT_NE(dll.get_version(), nullptr);
    ASSERT_TRUE(FreeLibraryWithin(dll.module, kReturnsAtOnceMs)) << "round " << round;
    ASSERT_EQ(GetModuleHandleW(L"Velmor.dll"), nullptr) << "round " << round;
  }
}

// A connection's message thread keeps the library loaded: FreeLibrary
// returns at once, and the next LoadLibrary gets the same instance with its
// connection intact. The process then ends with the thread still there.
TEST(DllUnload, FreeLibraryWithAConnectionReturnsAtOnceAndKeepsTheInstance) {
  VelmorDll dll;
  ASSERT_TRUE(dll.Load());
  // A failed open of handle 0 keeps its connection (and its thread).
  ASSERT_EQ(dll.open(L"NONE/1"), LDV_OPEN_FAILED);
  ASSERT_EQ(dll.close(0), LDV_NOT_OPEN);
  ASSERT_TRUE(FreeLibraryWithin(dll.module, kReturnsAtOnceMs));
  EXPECT_EQ(GetModuleHandleW(L"Velmor.dll"), dll.module);

  VelmorDll again;
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.module, dll.module);
  EXPECT_EQ(again.close(0), LDV_NOT_OPEN);      // handle 0 still there, not open
  EXPECT_EQ(again.close(1), LDV_NO_SUCH_HANDLE);  // no other connection
  EXPECT_NE(again.get_version(), nullptr);
}

}  // namespace
