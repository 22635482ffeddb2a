// The platform's contract, one source for both platforms: built against the
// POSIX platform here and against the system's kernel32 under Wine
// (tests/windows). It holds what the library relies on of events, waits,
// threads, critical sections, files and the registry; the tests of the
// POSIX platform's own hooks (the movable clock, injected time-outs) stay in
// the other files of this folder, which are Linux-only.
#include <gtest/gtest.h>
#include <vplat/win32.h>

#include <atomic>
#include <string>

namespace {

// A manual event stays set until ResetEvent, while an automatic one is cleared by the wait it
// satisfies. Every wait has a time-out of 0, so it only asks for the state and never blocks.
TEST(Contract, EventsResetManuallyOrAutomatically) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Created already set (the third argument), so the first wait succeeds without a SetEvent.
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // a wait took it
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST(Contract, NamedEventsAreOneObject) {
  const WCHAR* name = VTEXT("VelmorContractEvent");
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, name);
  ASSERT_NE(first, nullptr);
  // The last error is read right after the call, because a handle comes back whether the event was
  // created or only opened.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, name);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // SetEvent needs EVENT_MODIFY_STATE and a wait needs SYNCHRONIZE.
  HANDLE opened = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
  ASSERT_NE(opened, nullptr);
  SetEvent(opened);
  // Set through one handle and seen through another: the name leads to the same event.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  // All three must be closed, since a single open handle would keep the name alive for the check
  // below.
  for (HANDLE h : {first, second, opened}) CloseHandle(h);
  // Gone with its last handle.
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name), nullptr);
}

TEST(Contract, WaitForAnyReportsTheLowestSignalledIndex) {
  HANDLE events[3];
  // Manual events, so a successful wait leaves them set for the next one.
  for (HANDLE& e : events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(events[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(events[1]);
  // Event 2 is still set, so 1 and 2 are both ready and the lower index wins, although it was set
  // later.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  for (HANDLE e : events) CloseHandle(e);
}

TEST(Contract, AThreadWakesAWaitAndEndsWithItsExitCode) {
  // The thread gets a pointer to this local, so it must outlive the thread; the wait on the
  // thread's handle sees to that order.
  struct Shared {
    HANDLE go;
    std::atomic<bool> ran{false};
  } shared{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  DWORD id = 0;
  // Only a lambda without captures converts to the function pointer CreateThread takes, so its
  // data comes through the LPVOID.
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        s->ran = true;
        SetEvent(s->go);
        return 42;
      },
      &shared, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(shared.go, 10000), WAIT_OBJECT_0);
  // A thread's handle is signalled when the thread has ended. Until then GetExitCodeThread would
  // report STILL_ACTIVE and not the 42.
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(shared.ran.load());
  CloseHandle(thread);
  CloseHandle(shared.go);
}

TEST(Contract, CriticalSectionsAreRecursiveAndExclusive) {
  // Static, so that the lambda below can use it without a capture.
  static CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // Entering is counted: two entries need the two LeaveCriticalSection calls below before another
  // thread could get in.
  EnterCriticalSection(&cs);  // the owner enters again
  // The try must come from another thread, since the owner would be let in again.
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return TryEnterCriticalSection(&cs) ? 1 : 0; }, nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  // Starts as 2, which the thread never returns, so a failed query is not taken for a refusal.
  DWORD code = 2;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 0u) << "another thread entered a held section";
  CloseHandle(thread);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(Contract, FilesAreCreatedAppendedAndReadBack) {
  WCHAR path[MAX_PATH];
  // The process id keeps test programs that run at the same time out of each other's file.
  vtFormat(path, MAX_PATH, VTEXT("TEMP\\velmor-contract-%u.bin"), unsigned(GetCurrentProcessId()));
  // Removes what an earlier run with the same id may have left, which would make CREATE_NEW fail.
  // That there is usually no such file does not matter.
  DeleteFileW(path);
  // Share mode 0 keeps the file to this handle, so it is closed before the path is opened again.
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  CloseHandle(h);
  // CREATE_NEW of an existing file fails; OPEN_ALWAYS opens it and says so.
  EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  // The failed CREATE_NEW reports ERROR_FILE_EXISTS, but the OPEN_ALWAYS below succeeds and
  // reports ERROR_ALREADY_EXISTS. Code that tells the cases apart must not mix the two.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                  nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // A file is opened with its pointer at 0, where "de" would overwrite the start and leave "dec".
  // The call returns the new position, 3.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 3u);
  ASSERT_TRUE(WriteFile(h, "de", 2, &n, nullptr));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  char buffer[8] = {};
  // Asks for eight bytes and gets five: a short read is a success, and n tells how many bytes
  // count.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "abcde");
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u);  // the end of the file
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(path));
}

// An append-only handle (FILE_APPEND_DATA without GENERIC_WRITE) writes at
// the file's end whatever its file pointer, also when another handle has
// made the file longer meanwhile: the trace log's writers rely on it.
TEST(Contract, AppendOnlyHandlesWriteAtTheEnd) {
  WCHAR path[MAX_PATH];
  vtFormat(path, MAX_PATH, VTEXT("TEMP\\velmor-append-%u.bin"), unsigned(GetCurrentProcessId()));
  DeleteFileW(path);
  // Both handles are open at once, so each must allow the other to write.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE first = CreateFileW(path, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  HANDLE second = CreateFileW(path, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(first, "ab", 2, &n, nullptr));
  // The second handle has written nothing yet, but its bytes must land behind the "ab" of the
  // first.
  ASSERT_TRUE(WriteFile(second, "cd", 2, &n, nullptr));
  // Moves the pointer to the start on purpose. A handle with GENERIC_WRITE would now write "ef"
  // over "ab" and leave "efcd".
  SetFilePointer(first, 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(WriteFile(first, "ef", 2, &n, nullptr));
  CloseHandle(first);
  CloseHandle(second);
  // The append-only handles have no right to read, so the file is opened again for it.
  HANDLE h = CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "abcdef");
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(path));
}

// Stores a number and a text under a key of its own, reads both back and removes the key at the
// end.
TEST(Contract, RegistryValuesRoundTrip) {
  const WCHAR* sub = VTEXT("Software\\VelmorContractTest");
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, sub, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  const DWORD value = 0x1234ABCD;
  ASSERT_EQ(RegSetValueExW(key, VTEXT("Word"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  const WCHAR text[] = VTEXT("COM12");
  // The size is in bytes and includes the terminating zero: six characters for COM12.
  ASSERT_EQ(RegSetValueExW(key, VTEXT("Text"), 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  // The size goes in as the room in the buffer and comes back as the size of the data, so it is
  // set anew before the reads of Text below.
  DWORD type = 0, read = 0, size = sizeof read;
  ASSERT_EQ(RegQueryValueExW(key, VTEXT("Word"), nullptr, &type, reinterpret_cast<BYTE*>(&read), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(read, value);
  // Room for two characters where six are needed, to force ERROR_MORE_DATA.
  WCHAR small[2];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key, VTEXT("Text"), nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, DWORD(sizeof text));  // the size it needs
  WCHAR back[16] = {};
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExW(key, VTEXT("Text"), nullptr, &type, reinterpret_cast<BYTE*>(back), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(vtCmp(back, text), 0);
  EXPECT_EQ(RegQueryValueExW(key, VTEXT("Missing"), nullptr, &type, reinterpret_cast<BYTE*>(back), &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  // The key is closed first and has no subkeys, which RegDeleteKeyW would refuse to delete. The
  // failed open below shows that it is gone.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, sub), ERROR_SUCCESS);
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, sub, 0, KEY_READ, &key), ERROR_SUCCESS);
}

}  // namespace
