// The entry point called directly: its three debugger lines per call, the
// zone mask from the registry, the module name, and what process attach and
// detach do to the handle table and the library's threads.
#include <gtest/gtest.h>
#include <velmor/ldv.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conn/connection.h"
#include "api/dllmain.h"
#include "trace/tag_walk.h"
#include "support/debug_capture.h"

namespace {

std::string Hex8(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", unsigned(v));
  return b;
}

std::vector<std::string> CallLines(HINSTANCE h, ULONG mask1, ULONG mask2, DWORD reason, const char* name) {
  char tail[96];
  std::snprintf(tail, sizeof tail, " hInst=%08X Reason=%X=%s)\n", unsigned(ULONG_PTR(h)), unsigned(reason), name);
  return {"Velmor!DllMain(ulZoneMask1=" + Hex8(mask1) + tail, "Velmor!DllMain(ulZoneMask2=" + Hex8(mask2) + tail,
          "Velmor!DllMain(ulZoneMask3=0000FFFF" + std::string(tail)};
}

const char kDriverRegistry[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\DiagFix]\n"
    "\"Prefix\"=\"DZF\"\n"
    "\"Dll\"=\"libdiagfix_driver.so\"\n"
    "\"Index\"=dword:00000001\n";

// Each test starts as a freshly loaded library would: mask 0x10, no name.
class DllMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbgZoneSettings.ulZoneMask = 0x00000010;
    DbgZoneSettings.lpszName[0] = 0;
    PlatRegistryReset();
    // The platform library: its file libvelmor_platform.so.7 names it.
    platform = LoadLibraryW(u"KERNEL32.dll");
    ASSERT_NE(platform, nullptr);
  }
  void TearDown() override {
    FreeLibrary(platform);
    PlatRegistryReset();
  }
  // Process attach with `registry` loaded; returns the three lines.
  std::vector<std::string> Attach(HINSTANCE h, const char* registry = nullptr) {
    if (registry) PlatRegistryLoadText(registry);
    capture.Clear();
    EXPECT_EQ(DllMain(h, DLL_PROCESS_ATTACH, nullptr), TRUE);
    return capture.Texts();
  }
  std::vector<std::string> Detach(HINSTANCE h) {
    capture.Clear();
    EXPECT_EQ(DllMain(h, DLL_PROCESS_DETACH, nullptr), TRUE);
    return capture.Texts();
  }
  HMODULE platform = nullptr;
  DebugCapture capture;
};

TEST_F(DllMainTest, EveryCallPrintsThreeLinesAndLeavesAllZonesOn) {
  EXPECT_EQ(Attach(platform), CallLines(platform, 0x10, 0x10, 1, "DLL_PROCESS_ATTACH"));
  EXPECT_EQ(std::u16string(DbgZoneSettings.lpszName), u"libvelmor_platform.so");
  EXPECT_EQ(DbgZoneSettings.ulZoneMask, 0x0000FFFFu);
  struct {
    DWORD reason;
    const char* name;
  } later[] = {{2, "DLL_THREAD_ATTACH"}, {3, "DLL_THREAD_DETACH"}, {4, "???"}, {7, "???"}, {0xFFFFFFFF, "???"}};
  for (const auto& c : later) {
    DbgZoneSettings.ulZoneMask = 0x00000123;  // as a debugger might set it
    capture.Clear();
    EXPECT_EQ(DllMain(platform, c.reason, nullptr), TRUE);
    EXPECT_EQ(capture.Texts(), CallLines(platform, 0x123, 0x123, c.reason, c.name));
    EXPECT_EQ(DbgZoneSettings.ulZoneMask, 0x0000FFFFu);
  }
  EXPECT_EQ(Detach(platform), CallLines(platform, 0xFFFF, 0xFFFF, 0, "DLL_PROCESS_DETACH"));
  // The name is set once, at attach.
  EXPECT_EQ(std::u16string(DbgZoneSettings.lpszName), u"libvelmor_platform.so");
}

TEST_F(DllMainTest, ZoneMaskFromTheRegistry) {
  struct Case {
    const char* values;
    ULONG mask;
  } cases[] = {
      {"", 0x10},  // the key without values
      {"\"Quenbri\"=dword:00000003\n", 0x3},
      {"\"Quenbri\"=dword:00000003\n\"libvelmor_platform.so\"=dword:00000005\n", 0x5},
      {"\"libvelmor_platform.so\"=dword:00000005\n\"Quenbri\"=dword:00000003\n", 0x5},
      {"\"libvelmor_platform.so\"=dword:0000FFFF\n", 0xFFFF},
      // Longer than 4 bytes: left alone, so "Quenbri" stays in force.
      {"\"Quenbri\"=dword:00000003\n\"libvelmor_platform.so\"=\"not a mask\"\n", 0x3},
      {"\"Quenbri\"=\"long text\"\n", 0x10},
      // Shorter than 4 bytes (an empty text is its 2-byte zero): left alone too.
      {"\"Quenbri\"=\"\"\n", 0x10},
      // Exactly 4 bytes of another type count: u"a" and its zero.
      {"\"Quenbri\"=\"a\"\n", 0x61},
      // Named after the file with its extension, or without the ".so": not ours.
      {"\"libvelmor_platform.so.7\"=dword:00000001\n\"libvelmor_platform\"=dword:00000002\n", 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    DbgZoneSettings.ulZoneMask = 0x10;
    PlatRegistryReset();
    const std::string reg = std::string("[HKEY_LOCAL_MACHINE\\DebugZones]\n") + c.values;
    EXPECT_EQ(Attach(platform, reg.c_str()), CallLines(platform, 0x10, c.mask, 1, "DLL_PROCESS_ATTACH"));
    Detach(platform);
  }
}

TEST_F(DllMainTest, NoKeyLeavesTheMask) {
  // The values exist, but under another key.
  EXPECT_EQ(Attach(platform, "[HKEY_LOCAL_MACHINE\\Other]\n\"Quenbri\"=dword:00000003\n"),
            CallLines(platform, 0x10, 0x10, 1, "DLL_PROCESS_ATTACH"));
  Detach(platform);
}

// No module of the snapshot has this handle: the name stays empty and the
// read by module name reads the key's unnamed value.
TEST_F(DllMainTest, UnknownInstanceReadsTheUnnamedValue) {
  HINSTANCE notAModule = reinterpret_cast<HINSTANCE>(ULONG_PTR(0x5A5A1230));
  EXPECT_EQ(Attach(notAModule, "[HKEY_LOCAL_MACHINE\\DebugZones]\n@=dword:00000007\n"),
            CallLines(notAModule, 0x10, 0x7, 1, "DLL_PROCESS_ATTACH"));
  EXPECT_EQ(DbgZoneSettings.lpszName[0], 0);
  Detach(notAModule);
}

TEST_F(DllMainTest, ModuleNameIsCutAtTheLastDotAndTo29Characters) {
  HMODULE m = LoadLibraryW(u"libdiagfix_module_with_a_long_file_name.so");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Attach(m, "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"libdiagfix_module_with_a_long\"=dword:00000021\n"),
            CallLines(m, 0x10, 0x21, 1, "DLL_PROCESS_ATTACH"));
  EXPECT_EQ(std::u16string(DbgZoneSettings.lpszName), u"libdiagfix_module_with_a_long");
  Detach(m);
  FreeLibrary(m);
}

// Attach makes the handle table usable; detach frees every connection,
// closes the open ones, ends every message thread, and each thread takes
// its tag with it. A close alone leaves the thread (and its tag) in place.
TEST_F(DllMainTest, DetachFreesEveryConnectionAndItsThread) {
  Attach(platform, kDriverRegistry);
  ASSERT_EQ(ldv_open(u"LDV/NONE1:"), LDV_OPEN_FAILED);
  ASSERT_EQ(ldv_openex(u"LDV/DZF1:"), 1);
  ASSERT_EQ(ldv_openex(u"LDV/DZF1:"), 2);
  ASSERT_EQ(ldv_close(2), LDV_OK);
  std::vector<DWORD> threads;
  for (int h = 0; h <= 2; ++h) {
    cLdvHandle* c = GetHandle(h);
    ASSERT_NE(c, nullptr) << h;
    const auto tags = TagsOf(c->ThreadId());
    ASSERT_EQ(tags.size(), 1u) << h;
    EXPECT_EQ(ReadTag(tags[0]),
              ExpectedTag(c->ThreadId(), GetCurrentProcessId(), "VelmorMsgThread(" + std::to_string(h) + ")"));
    threads.push_back(c->ThreadId());
  }
  Detach(platform);
  for (int h = 0; h < LDV_SLOTS; ++h) EXPECT_EQ(GetHandle(h), nullptr) << h;
  for (DWORD t : threads) EXPECT_TRUE(TagsOf(t).empty()) << t;
}

}  // namespace
