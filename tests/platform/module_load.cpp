// LoadLibraryW / GetProcAddress(W) / FreeLibrary on real shared objects: the
// Windows name rule, the platform library as KERNEL32, hidden modules and
// the extra search directories.
#include <vplat/testing.h>

#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Asks the dynamic linker which loaded object holds LoadLibraryW and returns that object's folder.
// The tests expect libvpfix_module.so to lie in the same folder.
std::string LibDir() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&LoadLibraryW), &info), 0);
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

// Returns -1 when the export is missing, so a caller comparing with 42 reports a failure instead
// of calling through null. The cast goes by way of void (*)() because compilers accept that as a
// generic function type without a mismatch warning.
int CallAnswer(HMODULE h) {
  auto fn = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(h, "vpfix_answer")));
  return fn ? fn() : -1;
}

TEST(ModuleLoad, WindowsNamesMapToTheSameSharedObject) {
  // This reference is held across the loop, so the FreeLibrary in a round drops just that round's
  // own reference and the module stays loaded. Equal handles therefore mean the same loaded
  // object, not a reload at the same address.
  HMODULE ref = LoadLibraryW(u"libvpfix_module.so");
  ASSERT_NE(ref, nullptr);
  std::u16string full = vt::FromUtf8(LibDir() + "/libvpfix_module.so");
  const std::u16string names[] = {
      u"VPFIX_MODULE.DLL",          u"vpfix_module.dll",       u"VpFix_Module.Dll",
      u"vpfix_module",              u"C:\\Windows\\VPFIX_MODULE.DLL",
      u"\\Windows\\vpfix_module.dll", u"some/dir/VPFIX_MODULE.dll", full,
  };
  for (const auto& name : names) {
    SCOPED_TRACE(vt::ToUtf8(name));
    HMODULE h = LoadLibraryW(name.c_str());
    EXPECT_EQ(h, ref);
    EXPECT_EQ(CallAnswer(h), 42);
    EXPECT_TRUE(FreeLibrary(h));
  }
  EXPECT_TRUE(FreeLibrary(ref));
}

TEST(ModuleLoad, NamesThatMapToNothingFail) {
  // The last name differs from some/dir/VPFIX_MODULE.dll, which does load in the test above: a
  // full path to a .so is not cut down to its file name and searched for elsewhere.
  const char16_t* names[] = {u"libvpfix_module",         // -> liblibvpfix_module.so
                             u"vpfix_module.dll.bak",    // extension kept
                             u"NO_SUCH_LIBRARY.DLL", u"libno_such_library.so",
                             u"/nonexistent/libvpfix_module.so"};
  for (const char16_t* name : names) {
    SCOPED_TRACE(vt::ToUtf8(name));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
}

TEST(ModuleLoad, Kernel32IsThePlatformLibrary) {
  for (const char16_t* name : {u"KERNEL32.dll", u"kernel32.DLL", u"Kernel32"}) {
    SCOPED_TRACE(vt::ToUtf8(name));
    HMODULE k32 = LoadLibraryW(name);
    ASSERT_NE(k32, nullptr);
    // The handle is checked through the address of a function the test links against, so the check
    // does not depend on the platform library's file name.
    EXPECT_EQ(k32, PlatModuleFromAddress(reinterpret_cast<void*>(&CancelIo)));
    FARPROC p = GetProcAddressW(k32, u"CancelIo");
    EXPECT_EQ(reinterpret_cast<void*>(p), reinterpret_cast<void*>(&CancelIo));
    EXPECT_TRUE(FreeLibrary(k32));
  }
}

TEST(ModuleLoad, MissingSymbolAndBadHandles) {
  HMODULE h = LoadLibraryW(u"VPFIX_MODULE.DLL");
  ASSERT_NE(h, nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddressW(h, u"vpfix_no_such_export"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_NE(GetProcAddressW(h, u"vpfix_answer"), nullptr);

  // Not a module: fails instead of handing garbage to the loader.
  int notAModule = 0;
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(&notAModule, "vpfix_answer"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetProcAddress(nullptr, "vpfix_answer"), nullptr);
  EXPECT_FALSE(FreeLibrary(&notAModule));

  // The refused calls above must not have cost the module its reference, so this free still
  // succeeds.
  EXPECT_TRUE(FreeLibrary(h));
  // One reference was taken, so a second free is refused.
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ModuleLoad, HiddenModuleFailsUntilShownAgain) {
  // Hiding outlasts this test unless it is undone, and later loads of the module in the same
  // process would fail. The calls below that pass FALSE are therefore part of the cleanup as well
  // as of the check.
  PlatSetModuleHidden(u"vpfix_module.dll", TRUE);
  // Hidden by its mapped name, so every spelling of it is hidden.
  for (const char16_t* name : {u"VPFIX_MODULE.DLL", u"vpfix_module"}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  PlatSetModuleHidden(u"KERNEL32.dll", TRUE);
  EXPECT_EQ(LoadLibraryW(u"kernel32.dll"), nullptr);
  PlatSetModuleHidden(u"KERNEL32.dll", FALSE);
  PlatSetModuleHidden(u"VPFIX_MODULE.DLL", FALSE);
  HMODULE h = LoadLibraryW(u"VPFIX_MODULE.DLL");
  EXPECT_NE(h, nullptr);
  EXPECT_TRUE(FreeLibrary(h));
  HMODULE k = LoadLibraryW(u"kernel32.dll");
  EXPECT_NE(k, nullptr);
  EXPECT_TRUE(FreeLibrary(k));
}

TEST(ModuleLoad, SearchesVelmorLibraryPathDirectories) {
  // The process id keeps test programs running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() /
             ("vpfix_libpath_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(LibDir() + "/libvpfix_module.so", dir / "libvpfix_copy.so",
                             std::filesystem::copy_options::overwrite_existing);

  // The failed load shows that the copy cannot be found without the setting, so the later success
  // must come from it.
  unsetenv("VELMOR_LIBRARY_PATH");
  EXPECT_EQ(LoadLibraryW(u"VPFIX_COPY.DLL"), nullptr);

  // The list holds a missing folder, an empty entry between the two colons and then the real one;
  // neither of the first two may stop the search.
  std::string path = "/nonexistent/a::" + dir.string();
  setenv("VELMOR_LIBRARY_PATH", path.c_str(), 1);
  HMODULE h = LoadLibraryW(u"VPFIX_COPY.DLL");
  // Cleared before the assertion, which leaves the test on failure and would otherwise let the
  // setting reach later tests.
  unsetenv("VELMOR_LIBRARY_PATH");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(CallAnswer(h), 42);
  // Loaded from the directory of the setting (the handle is the link map).
  EXPECT_EQ(std::string(static_cast<link_map*>(h)->l_name), (dir / "libvpfix_copy.so").string());
  EXPECT_TRUE(FreeLibrary(h));
  std::filesystem::remove_all(dir);
}

TEST(ModuleLoad, ModuleFromAddressMatchesTheLoadedHandle) {
  HMODULE h = LoadLibraryW(u"VPFIX_MODULE.DLL");
  ASSERT_NE(h, nullptr);
  void* fn = reinterpret_cast<void*>(GetProcAddress(h, "vpfix_answer"));
  EXPECT_EQ(PlatModuleFromAddress(fn), h);
  // The module's own entry point saw the same value at process attach.
  auto attach = reinterpret_cast<HINSTANCE (*)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(h, "vpfix_attach_instance")));
  ASSERT_NE(attach, nullptr);
  EXPECT_EQ(attach(), h);
  EXPECT_TRUE(FreeLibrary(h));

  // Static storage puts the variable inside the program's own image; an address on the stack would
  // belong to no module.
  static int local;
  EXPECT_NE(PlatModuleFromAddress(&local), nullptr);  // the test program
  EXPECT_NE(PlatModuleFromAddress(&local), PlatModuleFromAddress(reinterpret_cast<void*>(&CancelIo)));
  EXPECT_EQ(PlatModuleFromAddress(nullptr), nullptr);
}

}  // namespace
