// Load and unload of Velmor.dll: FreeLibrary never hangs (the entry point
// runs under the loader lock and never waits for the library's threads),
// and never unmaps code that one of those threads still runs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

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

// A failed open leaves no thread behind: the library unloads.
TEST(DllUnload, AFailedOpenLeavesNothingThatKeepsTheLibrary) {
  VelmorDll dll;
  ASSERT_TRUE(dll.Load());
  ASSERT_EQ(dll.open(L"NONE/1"), LDV_OPEN_FAILED);
  ASSERT_EQ(dll.open(L"SLTA/77"), LDV_OPEN_FAILED);
  ASSERT_EQ(dll.close(0), LDV_NOT_OPEN);
  ASSERT_TRUE(FreeLibraryWithin(dll.module, kReturnsAtOnceMs));
  EXPECT_EQ(GetModuleHandleW(L"Velmor.dll"), nullptr);
}

// An open connection's message thread keeps the library loaded: FreeLibrary
// returns at once, the next LoadLibrary gets the same instance with the
// connection intact, and once it is closed FreeLibrary unloads.
TEST(DllUnload, FreeLibraryWithAConnectionOpenKeepsTheInstanceUntilTheClose) {
  VelmorDll dll;
  ASSERT_TRUE(dll.Load());
  ASSERT_EQ(dll.open(L"MIP/sim0"), LDV_OK);
  ASSERT_TRUE(FreeLibraryWithin(dll.module, kReturnsAtOnceMs));
  EXPECT_EQ(GetModuleHandleW(L"Velmor.dll"), dll.module);

  VelmorDll again;
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.module, dll.module);
  uint8_t id[6];
  EXPECT_EQ(again.neuron_idex(0, id), LDV_OK);
  const uint8_t message[4] = {0x70, 0x02, 0x55, 0x66};
  EXPECT_EQ(again.write(0, message, sizeof message), LDV_OK);
  EXPECT_EQ(again.close(1), LDV_NO_SUCH_HANDLE);  // no other connection
  EXPECT_EQ(again.close(0), LDV_OK);
  ASSERT_TRUE(FreeLibraryWithin(again.module, kReturnsAtOnceMs));
  EXPECT_EQ(GetModuleHandleW(L"Velmor.dll"), nullptr);
}

// A close from the callback returns before its message thread has ended:
// when the application frees the library meanwhile, the thread's end
// unloads it, and the library's entry point then runs on that thread.
VelmorDll* g_closing = nullptr;
HANDLE g_closed = nullptr;
void LDV_CALL CloseFromTheCallback() {
  if (g_closing->close(0) == LDV_OK) SetEvent(g_closed);
}

TEST(DllUnload, ACloseFromTheCallbackThenFreeLibraryUnloadsWhenTheThreadEnds) {
  for (int round = 0; round < 10; ++round) {
    VelmorDll dll;
    ASSERT_TRUE(dll.Load());
    g_closing = &dll;
    g_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(dll.open(L"MIP/sim0"), LDV_OK) << "round " << round;
    ASSERT_EQ(dll.register_callback(0, CloseFromTheCallback), LDV_OK);
    const uint8_t message[4] = {0x70, 0x02, 0x55, 0x66};  // looped back: the callback runs
    ASSERT_EQ(dll.write(0, message, sizeof message), LDV_OK);
    ASSERT_EQ(WaitForSingleObject(g_closed, 5000), WAIT_OBJECT_0) << "round " << round;
    ASSERT_TRUE(FreeLibraryWithin(dll.module, kReturnsAtOnceMs)) << "round " << round;
    EXPECT_TRUE(UnloadedWithin(5000)) << "round " << round;
    CloseHandle(g_closed);
  }
}

// A process may end with connections open (this test runs last): the
// system ends the library's threads, and the entry point frees nothing.
TEST(DllUnload, TheProcessEndsWithAConnectionOpen) {
  VelmorDll dll;
  ASSERT_TRUE(dll.Load());
  ASSERT_EQ(dll.open(L"MIP/sim0"), LDV_OK);
  ASSERT_EQ(dll.openex(L"MIP/sim0"), 1);
  ASSERT_TRUE(FreeLibraryWithin(dll.module, kReturnsAtOnceMs));
  EXPECT_EQ(GetModuleHandleW(L"Velmor.dll"), dll.module);
}

}  // namespace

namespace {

// The entry point is the real DllMain: three lines for every call, thread
// attach and detach included, with the zone mask that HKLM\DebugZones gives
// (the value named after the module, "Velmor", wins over "Quenbri").
TEST(DllStartUp, EntryPointLinesAndTheZoneMaskFromTheRegistry) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  const std::wstring out = std::wstring(dir) + L"velmor-dllmain-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(out.c_str());
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"DebugZones", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD quenbri = 3, own = 5;
  RegSetValueExW(key, L"Quenbri", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&quenbri), 4);
  RegSetValueExW(key, L"Velmor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&own), 4);
  RegCloseKey(key);
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMOR_DEBUG_OUTPUT", out.c_str()));

  VelmorDll dll;
  ASSERT_TRUE(dll.Load());
  HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  ASSERT_TRUE(FreeLibrary(dll.module));  // on this thread: a helper thread would add its own lines
  SetEnvironmentVariableW(L"VELMOR_DEBUG_OUTPUT", nullptr);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"DebugZones");

  std::ifstream in(out.c_str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  DeleteFileW(out.c_str());
  ASSERT_EQ(lines.size(), 12u);
  const char* reasons[4] = {"1=DLL_PROCESS_ATTACH", "2=DLL_THREAD_ATTACH", "3=DLL_THREAD_DETACH",
                            "0=DLL_PROCESS_DETACH"};
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(lines[i].rfind("Velmor!DllMain(ulZoneMask" + std::to_string(i % 3 + 1) + "=", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(std::string("Reason=") + reasons[i / 3] + ")"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[0].find("ulZoneMask1=00000010"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ulZoneMask2=00000005"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ulZoneMask3=0000FFFF"), std::string::npos) << lines[2];
}

}  // namespace
