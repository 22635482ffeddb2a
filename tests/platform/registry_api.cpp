// The registry's Win32 functions: keys, values, sizes, enumeration, handles
// of closed and deleted keys, and use from several threads at once.
#include <vplat/testing.h>
#include <vplat/vtext.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the registry calls against one key tree that the whole process shares, emptied before and
// after each test so that no key carries over. The helpers set up keys and values; the tests then
// mostly call the API directly, because the status codes, sizes and types it hands back are what
// is being checked. Create and the setters report a failure themselves, while Open returns its
// status, since many tests expect it to fail. Handles are separate from keys: a test closes what
// it opened, and a handle can outlive the key it was opened on.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { PlatRegistryReset(); }
  void TearDown() override { PlatRegistryReset(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // call the test goes on with whatever handle is in h, which starts as null.
  static HKEY Create(HKEY base, const char16_t* path, DWORD* disposition = nullptr) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(base, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, disposition),
              ERROR_SUCCESS);
    return h;
  }
  // Passes h straight through, so a test can also hand in null to see it refused.
  static LONG Open(HKEY base, const char16_t* path, HKEY* h) {
    return RegOpenKeyExW(base, path, 0, KEY_READ, h);
  }
  // The size is in bytes and includes the terminator: "hello" gives (5 + 1) * 2 = 12. A failed
  // ASSERT leaves only this helper, not the test that called it.
  static void SetString(HKEY k, const char16_t* name, const char16_t* text) {
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             DWORD((vtLen(text) + 1) * 2)),
              ERROR_SUCCESS);
  }
  // A null name writes the unnamed value of the key.
  static void SetDword(HKEY k, const char16_t* name, DWORD v) {
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_SUCCESS);
  }
};

// Names match without regard to case at each step of a path, for keys and for values, and a second
// create opens the key that is there rather than making another.
TEST_F(Registry, CreateOpenAndCaseInsensitiveNames) {
  DWORD disp = 0;
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\LON1", &disp);
  EXPECT_EQ(disp, DWORD(REG_CREATED_NEW_KEY));
  HKEY again = Create(HKEY_LOCAL_MACHINE, u"drivers\\BUILTIN\\lon1", &disp);
  EXPECT_EQ(disp, DWORD(REG_OPENED_EXISTING_KEY));
  // A handle must be neither null nor equal to a predefined root, or a caller could not tell an
  // opened key from either.
  for (HKEY h : {k, again}) {
    EXPECT_NE(h, nullptr);
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS})
      EXPECT_NE(h, root);
  }
  // Two opens of one key give two handles, and each needs its own close.
  EXPECT_NE(k, again);
  SetDword(k, u"Index", 7);

  HKEY o = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"DRIVERS\\builtin\\Lon1", &o), ERROR_SUCCESS);
  // The size goes in as the room in the buffer and comes back as the size of the data, so it has
  // to be set before a read.
  DWORD v = 0, size = 4, type = 0;
  EXPECT_EQ(RegQueryValueExW(o, u"INDEX", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  // Relative to an opened key, and the key itself with an empty path.
  HKEY b = nullptr, self = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Drivers", &b), ERROR_SUCCESS);
  ASSERT_EQ(Open(b, u"BuiltIn\\LON1", &self), ERROR_SUCCESS);
  // With no output pointers at all, the query just tells whether the value exists.
  EXPECT_EQ(RegQueryValueExW(self, u"Index", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  HKEY same = nullptr;
  ASSERT_EQ(Open(self, nullptr, &same), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(same, u"Index", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Drivers\\Nope", &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Drivers", &missing), ERROR_FILE_NOT_FOUND);  // other root
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Drivers", nullptr), ERROR_INVALID_PARAMETER);
  for (HKEY h : {k, again, o, b, self, same}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(Registry, QuerySizesAndTheUnnamedValue) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"DebugZones");
  // The three values differ in size on purpose: 12 bytes of text, 8 of binary and 4 of DWORD, to
  // be read into buffers that fit or fall short.
  SetString(k, u"Text", u"hello");
  ULONGLONG eight = 0x1122334455667788ULL;
  ASSERT_EQ(RegSetValueExW(k, u"Velmor", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&eight), 8),
            ERROR_SUCCESS);
  SetDword(k, nullptr, 0x55);

  // REG_SZ counts its terminator; a null buffer asks for the size only.
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(type, DWORD(REG_SZ));
  char16_t text[6];
  // Exactly the 12 bytes needed, so this is the smallest buffer that succeeds.
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExW(k, u"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"hello");

  // A value longer than the buffer: ERROR_MORE_DATA, the size needed, and
  // the buffer as it was (the 4-byte mask read of the debug zones).
  DWORD mask = 0x10;
  // Room for 4 of the 8 bytes. The mask starts as 0x10 so that a partial copy into it would show.
  size = 4;
  type = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"velmor", nullptr, &type, reinterpret_cast<BYTE*>(&mask), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(mask, 0x10u);
  // The type is reported even though the data did not fit.
  EXPECT_EQ(type, DWORD(REG_BINARY));
  // One byte short of the 12 needed, the other side of the limit tested above.
  size = 11;
  EXPECT_EQ(RegQueryValueExW(k, u"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);

  // Null and empty names read the unnamed value.
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
    DWORD v = 0;
    // Set again in each round because the call before has written to it.
    size = 4;
    EXPECT_EQ(RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 0x55u);
  }
  size = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"Quenbri", nullptr, nullptr, reinterpret_cast<BYTE*>(&mask), &size),
            ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, since the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExW(k, u"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(text), nullptr),
            ERROR_INVALID_PARAMETER);
  // Null data with a length of 4 is refused, and so is never read.
  EXPECT_EQ(RegSetValueExW(k, u"Bad", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  // Overwriting changes type and size; the name keeps its first spelling.
  SetDword(k, u"TEXT", 3);
  // Starts at 0, so the 4 below must come from the query. The old text took 12 bytes, which shows
  // that the size was replaced too.
  size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  RegCloseKey(k);
}

// The order expected is by name without regard to case, not by creation: a plain comparison of
// character codes would put "missing" after "TestStream".
TEST_F(Registry, EnumeratesSubkeysInAStableOrder) {
  HKEY root = Create(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn");
  for (const char16_t* n : {u"TestStream", u"missing", u"NoIoControl", u"LON1"})
    RegCloseKey(Create(root, n));
  std::vector<std::u16string> names;
  // Only ERROR_NO_MORE_ITEMS ends the loop normally. The ASSERT leaves the test on another error,
  // so the loop cannot spin on a call that keeps failing.
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    // Goes in as the room including the terminator and comes back as the length without it: 64 in,
    // 4 out for "LON1". It is therefore set afresh for each index.
    DWORD cch = 64;
    LONG rc = RegEnumKeyExW(root, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(cch, vtLen(name));
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"LON1", u"missing", u"NoIoControl", u"TestStream"}));
  char16_t small[4];
  DWORD cch = 4;
  // Index 3 is "TestStream", which needs 11 characters with its terminator and gets 4.
  EXPECT_EQ(RegEnumKeyExW(root, 3, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // "LON1" needs exactly 5 with its terminator.
  cch = 5;
  char16_t fits[5];
  EXPECT_EQ(RegEnumKeyExW(root, 0, fits, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(fits), u"LON1");
  RegCloseKey(root);
}

// A handle that is closed or was never given out yields ERROR_INVALID_HANDLE, unlike an open
// handle of a deleted key, which yields ERROR_FILE_NOT_FOUND.
TEST_F(Registry, ClosedAndForeignHandlesFail) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"A");
  SetDword(k, u"v", 1);
  ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  DWORD v, size = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_INVALID_HANDLE);
  // The slot is used again under another value; the old one stays dead.
  HKEY k2 = Create(HKEY_LOCAL_MACHINE, u"A");
  // If the new handle had the old value, the stale copy in k would quietly reach the new key.
  EXPECT_NE(k2, k);
  EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_INVALID_HANDLE);
  HKEY out;
  for (ULONG_PTR bad : {ULONG_PTR(0), ULONG_PTR(0x80000004u), ULONG_PTR(0xFFFFFFFFu),
                        ULONG_PTR(0x12345678u), ~ULONG_PTR(0)}) {
    HKEY h = reinterpret_cast<HKEY>(bad);
    EXPECT_EQ(RegOpenKeyExW(h, u"A", 0, 0, &out), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  }
  // Closing a predefined root succeeds.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k2), ERROR_SUCCESS);
}

TEST_F(Registry, DeletedKeysFailThroughTheirOpenHandles) {
  HKEY parent = Create(HKEY_LOCAL_MACHINE, u"Software\\Velmor");
  // Creates "Ports" on the way, so the branch has a middle key that no handle refers to.
  HKEY child = Create(parent, u"Ports\\Deep");
  SetDword(child, u"v", 1);
  HKEY out;
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Nope"), ERROR_FILE_NOT_FOUND);
  // An empty path would name the base key itself, here a root, and is refused.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);
  // The whole branch goes, subkeys included.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"software\\VELMOR"), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Velmor\\Ports", &out), ERROR_FILE_NOT_FOUND);
  // Deleting a branch leaves its parent in place, even when that parent has no other subkey.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software", &out), ERROR_SUCCESS);
  RegCloseKey(out);

  // One handle is of the key named in the deletion, the other of a key that went with it; both
  // must fail alike in reading, writing, enumerating, opening and creating.
  for (HKEY h : {parent, child}) {
    DWORD v = 0, size = 4;
    char16_t name[16];
    DWORD cch = 16;
    EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueExW(h, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open(h, u"Ports", &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCreateKeyExW(h, u"X", 0, nullptr, 0, 0, nullptr, &out, nullptr),
              ERROR_FILE_NOT_FOUND);
  }
  // A new key of the same name is not reached through the old handle.
  HKEY fresh = Create(HKEY_LOCAL_MACHINE, u"Software\\Velmor\\Ports\\Deep");
  SetDword(fresh, u"v", 2);
  DWORD v = 0, size = 4;
  // The new key has the same path and a value "v", so a handle that looked its path up again would
  // succeed here.
  EXPECT_EQ(RegQueryValueExW(child, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_FILE_NOT_FOUND);
  // Reset deletes everything the same way.
  PlatRegistryReset();
  EXPECT_EQ(RegQueryValueExW(fresh, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software", &out), ERROR_FILE_NOT_FOUND);
  // Deletion does not close handles: each of these still has to be closed, and closing it
  // succeeds.
  for (HKEY h : {parent, child, fresh}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(Registry, ThreadsShareTheTreeSafely) {
  constexpr int kThreads = 6, kRounds = 300;
  // The workers only count failures; the total is checked once, after they are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing t, while the counter is shared
    // and outlives the threads through the joins below.
    threads.emplace_back([t, &failures] {
      const std::u16string own = u"Stress\\T" + vt::FromUtf8(std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, own.c_str(), 0, nullptr, 0, 0, nullptr, &k,
                            nullptr) != ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        DWORD v = DWORD(i), got = 0, size = 4;
        // The status is not looked at because the read that follows would show a failure: in round
        // 0 the value would be missing, and later it would still be that of the round before.
        RegSetValueExW(k, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        if (RegQueryValueExW(k, u"n", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size) !=
                ERROR_SUCCESS ||
            got != v)
          ++failures;
        // A shared key that every thread deletes and recreates: reads through
        // an HKEY of it either succeed or see the deletion, nothing else.
        HKEY s = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Stress\\Shared", 0, nullptr, 0, 0, nullptr, &s,
                            nullptr) == ERROR_SUCCESS) {
          LONG rc = RegSetValueExW(s, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
          if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) ++failures;
          char16_t name[16];
          DWORD cch = 16;
          // Index 0 must exist here: this thread's own key keeps "Stress" in place whatever
          // happens to the shared key.
          rc = RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
          if (rc != ERROR_SUCCESS) ++failures;
          // The close must succeed even if another thread has deleted the key meanwhile.
          if (RegCloseKey(s) != ERROR_SUCCESS) ++failures;
        }
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Stress\\Shared");  // may be gone already
        if (RegCloseKey(k) != ERROR_SUCCESS) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  HKEY k;
  // The last of the six threads, 0 to 5, wrote 299 in its final round.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Stress\\T5", 0, 0, &k), ERROR_SUCCESS);
  DWORD got = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"n", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(got, DWORD(kRounds - 1));
  RegCloseKey(k);
}

}  // namespace
