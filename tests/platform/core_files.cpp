// Ordinary files: dispositions and their last errors, the mode of new files,
// appending through SetFilePointer, symbolic links refused on request, the
// TEMP mapping, close-on-exec, and errors of reads, writes and controls.
#include <vplat/win32.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// These tests open real files through the Win32-style calls, then check the outcome twice: by
// return value and last error, and by looking at the disk with plain POSIX or stream calls. SetUp
// makes a fresh directory and points TMPDIR at it, so Path, Open and the TEMP names all lead to
// the same place; TearDown puts the variable back and deletes the directory. Most checks of a
// failure first set the last error to a known value, so that a code left by an earlier call cannot
// pass for the expected one.
class CoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/velmor_core_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = getenv("TMPDIR");
    hadTmpdir_ = old != nullptr;
    if (old) oldTmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpdir_) setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    else unsetenv("TMPDIR");
    // Runs after a failed assertion too, so files that a test did not get round to deleting go
    // with the directory.
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }

  std::string Path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  // Widens byte by byte, which is right for ASCII only. A name with other characters has to be
  // written as a UTF-16 literal, as WideNamesBecomeUtf8 does.
  std::u16string W(const std::string& s) const { return std::u16string(s.begin(), s.end()); }

  HANDLE Open(const std::string& leaf, DWORD access, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(W(Path(leaf)).c_str(), access, 0, nullptr, disposition, flags, nullptr);
  }

  // A missing file reads as an empty string, just like an empty one. Where the difference matters,
  // a test must also check access() or Mode().
  static std::string Contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and the
  // file closed before the call under test opens it.
  static void Put(const std::string& path, const std::string& s) {
    std::ofstream(path, std::ios::binary) << s;
  }
  // Gives 0 when stat fails, because st starts zeroed; a missing file therefore never matches an
  // expected mode such as 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  // A short write counts as a failure, even when WriteFile itself reports success.
  static bool Write(HANDLE h, const std::string& s) {
    DWORD n = 0;
    return WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) && n == s.size();
  }

  std::string dir_;
  // Tells a TMPDIR that was unset from one that was set to an empty string, so that TearDown can
  // restore either state.
  bool hadTmpdir_ = false;
  std::string oldTmpdir_;
};

TEST_F(CoreFiles, NewFileIsPrivateAndReadsBack) {
  const mode_t old = umask(0);  // the mode must not rely on the umask
  HANDLE h = Open("a.bin", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  // The mask belongs to the whole process. It is restored before the first ASSERT, which would
  // leave the test early and let later tests run with a mask of 0.
  umask(old);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Mode(Path("a.bin")), 0600u);
  ASSERT_TRUE(Write(h, "hello, world"));
  // Offset 7 is the "w": "hello," takes 0 to 5 and the space is 6. Five of the 12 bytes remain, so
  // the read into a 32-byte buffer is short yet succeeds.
  EXPECT_EQ(SetFilePointer(h, 7, nullptr, FILE_BEGIN), 7u);
  char buf[32] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  // At the end: success with nothing read.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);

  SetLastError(0);
  EXPECT_EQ(Open("a.bin", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(CoreFiles, DispositionsOnNewAndExistingFiles) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;  // last error after the call
    // Null means that no file may exist afterwards, which is a different expectation from an empty
    // file.
    const char* after;  // contents after the call (file held "old")
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {0, true, false, ERROR_INVALID_PARAMETER, "old"},
      {9, false, false, ERROR_INVALID_PARAMETER, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets its own name, d0, d1 and so on, so no case meets a file left by an earlier
    // one.
    const std::string leaf = "d" + std::to_string(i++);
    if (c.exists) {
      Put(Path(leaf), "old");
      // chmod ignores the umask, so the mode is exactly 0644. It differs from the 0600 of new
      // files, which makes a change of permissions visible.
      chmod(Path(leaf).c_str(), 0644);
    }
    // No case expects 12345, so a successful open that leaves the last error untouched fails the
    // check for ERROR_SUCCESS.
    SetLastError(12345);
    const mode_t mask = umask(0);
    HANDLE h = Open(leaf, GENERIC_READ | GENERIC_WRITE, c.disposition);
    // Saved at once, before umask, the stream output or CloseHandle has a chance to change it.
    const DWORD err = GetLastError();
    umask(mask);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << "disposition " << c.disposition << " exists " << c.exists;
    EXPECT_EQ(err, c.error) << "disposition " << c.disposition << " exists " << c.exists;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.after) {
      EXPECT_EQ(Contents(Path(leaf)), c.after) << "disposition " << c.disposition;
    } else {
      EXPECT_NE(access(Path(leaf).c_str(), F_OK), 0) << "disposition " << c.disposition;
    }
    // An existing file keeps its permissions; a new one is private.
    if (c.exists) {
      EXPECT_EQ(Mode(Path(leaf)), 0644u);
    } else if (c.opens) {
      // Also proves that the file was created: Contents gives "" for a missing file as well, but
      // Mode would then give 0.
      EXPECT_EQ(Mode(Path(leaf)), 0600u) << "disposition " << c.disposition;
    }
  }
}

TEST_F(CoreFiles, MissingFileAndMissingDirectory) {
  SetLastError(0);
  EXPECT_EQ(Open("nothing", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(0);
  // CREATE_ALWAYS may create the last component but not the directories above it. A missing
  // directory has its own code, distinct from that of a missing file.
  EXPECT_EQ(Open("no/such/dir/file", GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A directory is not a file.
  mkdir(Path("sub").c_str(), 0700);
  SetLastError(0);
  EXPECT_EQ(Open("sub", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // TRUNCATE_EXISTING needs write access.
  Put(Path("ro"), "x");
  SetLastError(0);
  EXPECT_EQ(Open("ro", GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The refusal must come before any truncation, so the one byte is still there.
  EXPECT_EQ(Contents(Path("ro")), "x");
}

TEST_F(CoreFiles, AppendThroughSetFilePointerAtTheEnd) {
  Put(Path("log"), "first\n");
  for (const char* line : {"second\n", "third\n"}) {
    HANDLE h = Open("log", GENERIC_WRITE, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The size is read afresh in each round: 6 after "first\n", then 13 once "second\n" has been
    // added. OPEN_ALWAYS keeps those bytes, and the seek to the end stops the write from covering
    // them.
    const DWORD size = static_cast<DWORD>(Contents(Path("log")).size());
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), size);
    ASSERT_TRUE(Write(h, line));
    CloseHandle(h);
  }
  EXPECT_EQ(Contents(Path("log")), "first\nsecond\nthird\n");
}

TEST_F(CoreFiles, SetFilePointerMovesAndRefuses) {
  HANDLE h = Open("seek", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_TRUE(Write(h, "0123456789"));
  // With 10 bytes in the file, the end less 4 is 6, then 2 forward is 8 and 3 back is 5. The read
  // that follows takes the '5' and leaves the position at 6.
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_CURRENT), 8u);
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_CURRENT), 5u);
  char c = 0;
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_EQ(c, '5');
  // Before the start: refused, the position stays.
  SetLastError(0);
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), 131u);  // ERROR_NEGATIVE_SEEK
  // A move by 0 from the current position changes nothing and reports where the pointer is.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 6u);
  SetLastError(0);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A 64-bit position through the high part: 4 GiB + 16.
  LONG high = 1;
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  // Cleared so that the 1 checked below can only have been written by the call.
  high = 0;
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), 16u);
  EXPECT_EQ(high, 1);
  // That position does not fit the low part alone.
  SetLastError(0);
  // The position is still 4294967312, and without a high part there is nowhere to return its upper
  // half, so even a move by 0 is refused.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A low part of all ones is a position: the last error says success.
  high = 0;
  SetLastError(99);
  // With a high part given, the two halves form one 64-bit distance: 0 and 0xFFFFFFFF make
  // 4294967295, not -1. The low half returned then equals INVALID_SET_FILE_POINTER, and only the
  // last error tells success from failure.
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_EQ(high, 0);
  CloseHandle(h);
}

TEST_F(CoreFiles, PlantedSymlinkIsRefusedWithTheReparsePointFlag) {
  Put(Path("target"), "secret");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  for (DWORD disposition : {DWORD{OPEN_EXISTING}, DWORD{OPEN_ALWAYS}, DWORD{CREATE_ALWAYS},
                            DWORD{TRUNCATE_EXISTING}}) {
    SetLastError(0);
    EXPECT_EQ(Open("link", GENERIC_READ | GENERIC_WRITE, disposition, FILE_FLAG_OPEN_REPARSE_POINT),
              INVALID_HANDLE_VALUE)
        << disposition;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
  }
  // CREATE_ALWAYS and TRUNCATE_EXISTING would have emptied the target had the link been followed,
  // so its contents show that the refusal came first.
  EXPECT_EQ(Contents(Path("target")), "secret");
  // Without the flag the link is followed.
  HANDLE h = Open("link", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[16];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "secret");
  CloseHandle(h);
}

TEST_F(CoreFiles, TempNamesTheTmpdirDirectory) {
  struct Case {
    const char16_t* name;
    std::string file;  // empty: not under TMPDIR
  } cases[] = {
      {u"TEMP\\one.txt", "one.txt"},
      {u"\\TEMP\\two.txt", "two.txt"},
      {u"\\temp\\Sub\\..\\three.txt", "three.txt"},
      {u"/Temp/four.txt", "four.txt"},
  };
  // Makes the component before ".." a real directory, so the third name resolves even if the
  // kernel walks it step by step.
  mkdir(Path("Sub").c_str(), 0700);
  // The names vary the separator, the leading separator, the letter case and a ".." inside; all
  // must land directly in dir_.
  for (const Case& c : cases) {
    HANDLE h = CreateFileW(c.name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(Write(h, "t"));
    CloseHandle(h);
    EXPECT_EQ(Contents(Path(c.file)), "t");
    // Deletion takes the same TEMP name, so both calls must map it alike.
    EXPECT_TRUE(DeleteFileW(c.name));
    EXPECT_NE(access(Path(c.file).c_str(), F_OK), 0);
  }
  // "TEMPLATE\\x" is not under TEMP: a relative path, not found here.
  SetLastError(0);
  // The code also shows that the backslash separates: TEMPLATE is a missing directory here,
  // whereas a single odd file name would give ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CreateFileW(u"TEMPLATE\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Without TMPDIR, TEMP is /tmp.
  unsetenv("TMPDIR");
  // This file lies in the shared /tmp, outside dir_, so TearDown does not remove it. The process
  // id keeps parallel runs apart, as CREATE_NEW fails on a name already taken.
  const std::string leaf = "velmor_core_files_" + std::to_string(getpid());
  const std::u16string name = u"TEMP\\" + W(leaf);
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(access(("/tmp/" + leaf).c_str(), F_OK), 0);
  EXPECT_TRUE(DeleteFileW(name.c_str()));
}

TEST_F(CoreFiles, WideNamesBecomeUtf8) {
  const std::u16string name = W(dir_) + u"\\Gr\u00FC\u00DFe \u20AC.txt";
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The literal is split after \x9F because the following "e" would otherwise be read as another
  // hex digit.
  EXPECT_EQ(access(Path("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC.txt").c_str(), F_OK), 0);
}

TEST_F(CoreFiles, DescriptorIsCloseOnExec) {
  HANDLE h = Open("cloexec", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Find the descriptor by its path and read its flags.
  bool found = false;
  for (int fd = 3; fd < 1024 && !found; ++fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the string below is built from the returned length. Numbers
    // with no open descriptor give -1 and are skipped.
    const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, n) != Path("cloexec")) continue;
    found = true;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // Without this check the test would pass when no descriptor matched and the flag was never
  // looked at.
  EXPECT_TRUE(found);
  CloseHandle(h);
}

TEST_F(CoreFiles, ReadsWritesAndControlsThatFail) {
  HANDLE w = Open("wo", GENERIC_WRITE, CREATE_NEW);
  char buf[8];
  // Starts nonzero so that the check for 0 proves the failed read cleared the count.
  DWORD n = 5;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(w, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  SetLastError(0);
  // The handle is write-only here too, so this code shows that the null buffer is checked before
  // the access right.
  EXPECT_FALSE(ReadFile(w, nullptr, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(w, 0x12345, nullptr, 0, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(CancelIo(w));
  CloseHandle(w);
  HANDLE r = Open("wo", GENERIC_READ, OPEN_EXISTING);
  SetLastError(0);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(r);
  SetLastError(0);
  // Only the variable still holds the old value. The error changes from access denied to invalid
  // handle because the lookup now fails before any access right matters.
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CoreFiles, DeleteFile) {
  Put(Path("del"), "x");
  EXPECT_TRUE(DeleteFileW(W(Path("del")).c_str()));
  EXPECT_NE(access(Path("del").c_str(), F_OK), 0);
  SetLastError(0);
  EXPECT_FALSE(DeleteFileW(W(Path("del")).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(0);
  EXPECT_FALSE(DeleteFileW(W(Path("none/del")).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
