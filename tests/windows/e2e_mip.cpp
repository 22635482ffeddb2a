// End to end through the exports of Velmor.dll on Windows: the MIP kind
// against the simulated driver library LDV_VNI.DLL built for Windows, the
// trace file in the temporary directory, the LDV kind without a driver, and
// two processes that must not meet on one data-event name. (The LDV kind is
// exercised end to end on Linux only: it needs a desktop driver's device.)
// Also: four processes tracing to one log file.
#include <gtest/gtest.h>
#include <velmor/ldv.h>
#include <vplat/win32.h>

#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim_native.h"
#include "support/read_one.h"

namespace {

const wchar_t kMip[] = L"MIP/sim0";

std::wstring ProgramPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// A fresh directory under the system's temporary directory, removed with
// what is in it.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    static std::atomic<unsigned> made{0};
    path_ = std::wstring(base) + L"velmor-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++made);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempDir() {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do DeleteFileW((path_ + L"\\" + found.cFileName).c_str());
      while (FindNextFileW(find, &found));
      FindClose(find);
    }
    RemoveDirectoryW(path_.c_str());
  }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// A UTF-16LE file as ASCII text.
std::string ReadUtf16File(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = unsigned(static_cast<unsigned char>(bytes[i])) |
                          unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(unit < 0x80 ? char(unit) : '?');
  }
  return out;
}

class Mip : public ::testing::Test {
 protected:
  void SetUp() override {
    device = SimNativeDeviceOf(L"LDV_VNI.DLL");
    ASSERT_NE(device, nullptr) << "LDV_VNI.DLL next to the program";
    device->Reset();
  }
  void TearDown() override {
    ldv_close(0);
    ldv_debugmode(nullptr, 0);
  }
  SimNativeDevice* device = nullptr;
};

TEST_F(Mip, OpensWithNeuronIdAndCarriesMessagesBothWays) {
  device->Model().SetNeuronId({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  ASSERT_EQ(ldv_open(kMip), LDV_OK);
  uint8_t id[6];
  ASSERT_EQ(ldv_neuronID(id), LDV_OK);
  EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(device->EventName().rfind("CLdvEv", 0), 0u) << device->EventName();

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  const uint8_t message[5] = {0x70, 0x03, 0xAA, 0xBB, 0xCC};
  ASSERT_EQ(ldv_write(0, message, sizeof message), LDV_OK);  // looped back by the interface
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(message, message + 5));
  const uint8_t arrival[3] = {0x16, 0x01, 0x42};
  device->Arrive(arrival, sizeof arrival);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(arrival, arrival + 3));
  EXPECT_EQ(ldv_close(0), LDV_OK);
  EXPECT_EQ(ldv_close(0), LDV_NOT_OPEN);
  CloseHandle(event);
}

// The default trace file is velmor.log in the directory of GetTempPathW; the
// LDV kind without a desktop driver's device fails with -1 and its line.
TEST_F(Mip, DefaultTraceFileIsInTheTemporaryDirectory) {
  TempDir dir;
  // TMP is the directory's for this test only.
  wchar_t saved[MAX_PATH] = {};
  const bool had = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH) > 0;
  struct Restore {
    const wchar_t* value;
    ~Restore() { SetEnvironmentVariableW(L"TMP", value); }
  } restore{had ? saved : nullptr};
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", (dir.path() + L"\\").c_str()));
  ASSERT_EQ(ldv_debugmode(nullptr, LDV_TRACE_FILE), LDV_OK);
  EXPECT_EQ(ldv_open(L"LDV/LON1:"), LDV_OPEN_FAILED);
  ASSERT_EQ(ldv_open(kMip), LDV_OK);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  ASSERT_EQ(ldv_debugmode(nullptr, 0), LDV_OK);
  const std::string log = ReadUtf16File(dir.path() + L"\\velmor.log");
  EXPECT_NE(log.find(" -1  PHYSLON.LPC\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  0  MIP/sim0\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nc "), std::string::npos) << log;
}

// There is no sharing daemon on Windows: a local NET name fails with -1,
// traced with its name (and the next open works).
TEST_F(Mip, LocalSharedNameFailsWithItsTraceLine) {
  TempDir dir;
  const std::wstring log = dir.path() + L"\\net.log";
  ASSERT_EQ(ldv_debugmode(log.c_str(), LDV_TRACE_FILE), LDV_OK);
  EXPECT_EQ(ldv_open(L"NET/lon1"), LDV_OPEN_FAILED);
  ASSERT_EQ(ldv_open(kMip), LDV_OK);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  ASSERT_EQ(ldv_debugmode(nullptr, 0), LDV_OK);
  const std::string text = ReadUtf16File(log);
  EXPECT_NE(text.find(" -1  NET/lon1\r\n"), std::string::npos) << text;
}

// Named objects are shared by every process of the session: a second
// process that opens while the first holds its connection takes another
// data-event name.
TEST_F(Mip, TwoProcessesNeverShareADataEventName) {
  TempDir dir;
  const std::wstring nameFile = dir.path() + L"\\child-event.txt";
  const std::wstring ready = L"VelmorTestReady" + std::to_wstring(GetCurrentProcessId());
  const std::wstring done = L"VelmorTestDone" + std::to_wstring(GetCurrentProcessId());
  HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  HANDLE doneEvent = CreateEventW(nullptr, TRUE, FALSE, done.c_str());
  std::wstring command = L"\"" + ProgramPath() + L"\" --child \"" + nameFile + L"\" " + ready + L" " + done;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(readyEvent, 30000), WAIT_OBJECT_0) << "the child did not open";

  ASSERT_EQ(ldv_open(kMip), LDV_OK);
  const std::string mine = device->EventName();
  SetEvent(doneEvent);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  std::ifstream in(nameFile.c_str());
  std::string theirs;
  std::getline(in, theirs);
  EXPECT_EQ(theirs.rfind("CLdvEv", 0), 0u) << theirs;
  EXPECT_EQ(mine.rfind("CLdvEv", 0), 0u) << mine;
  EXPECT_NE(mine, theirs);
  for (HANDLE h : {pi.hProcess, pi.hThread, readyEvent, doneEvent}) CloseHandle(h);
}

// Four processes trace to one file at once (the default log is shared):
// every line arrives whole and none is lost. Windows writes every write of a
// handle opened with FILE_APPEND_DATA alone at the file's end in one piece;
// Wine (8.0) does not across processes (its lines overwrite one another, as
// with a seek and a write), so there the test says so and stops.
constexpr int kTraceRounds = 300;

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(TraceProcesses, LinesOfSeveralProcessesArriveWhole) {
  if (UnderWine()) GTEST_SKIP() << "Wine's appending writes of several processes are not atomic";
  TempDir dir;
  const std::wstring log = dir.path() + L"\\shared.log";
  const std::wstring id = std::to_wstring(GetCurrentProcessId());
  const std::wstring go = L"VelmorTestTraceGo" + id, ready = L"VelmorTestTraceReady" + id;
  HANDLE goEvent = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
  HANDLE readySemaphore = CreateSemaphoreW(nullptr, 0, 4, ready.c_str());
  std::vector<PROCESS_INFORMATION> children(4);
  for (auto& pi : children) {
    std::wstring command = L"\"" + ProgramPath() + L"\" --trace-writer \"" + log + L"\" " + go + L" " + ready;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  }
  // All four trace at once: they start together once each has its log open.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(WaitForSingleObject(readySemaphore, 60000), WAIT_OBJECT_0);
  SetEvent(goEvent);
  for (auto& pi : children) {
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(goEvent);
  CloseHandle(readySemaphore);

  std::string hex32 = " 70 26", hex8;
  for (int i = 0; i < 30; ++i) hex32 += " EE";
  for (int i = 0; i < 8; ++i) hex8 += " EE";
  const std::vector<std::string> whole = {"g T  3", "w T  3  > 0000 " + hex32, "w T  3  > 0020 " + hex8};
  std::vector<int> seen(whole.size());
  int malformed = 0;
  const std::string text = ReadUtf16File(log);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 2;
    if (line.size() >= 14) line.replace(2, 12, "T");  // the time of day
    size_t k = 0;
    while (k < whole.size() && whole[k] != line) ++k;
    if (end == std::string::npos || k == whole.size()) {
      if (++malformed <= 3) ADD_FAILURE() << "malformed line: " << line;
    } else {
      ++seen[k];
    }
  }
  EXPECT_EQ(malformed, 0);
  for (size_t k = 0; k < whole.size(); ++k) EXPECT_EQ(seen[k], 4 * kTraceRounds) << whole[k];
}

// A child of LinesOfSeveralProcessesArriveWhole: traces to the log, from
// the moment the parent sets its event (once all four said they are
// ready), lines with and without bytes on a handle that is not open.
int TraceWriterMain(const wchar_t* log, const wchar_t* go, const wchar_t* ready) {
  HANDLE goEvent = OpenEventW(SYNCHRONIZE, FALSE, go);
  HANDLE readySemaphore = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, ready);
  if (goEvent == nullptr || readySemaphore == nullptr) return 3;
  ldv_open(L"NONE/1");  // fails, and leaves handle 0 a connection that is not open
  if (ldv_debugmode(log, LDV_TRACE_FILE) != LDV_OK) return 4;
  ReleaseSemaphore(readySemaphore, 1, nullptr);
  CloseHandle(readySemaphore);
  if (WaitForSingleObject(goEvent, 30000) != WAIT_OBJECT_0) return 5;
  uint8_t message[40];
  std::memset(message, 0xEE, sizeof message);
  message[0] = 0x70;
  message[1] = 38;
  for (int i = 0; i < kTraceRounds; ++i) {
    if (ldv_register(0, nullptr) != LDV_NOT_OPEN) return 6;
    if (ldv_write(0, message, sizeof message) != LDV_NOT_OPEN) return 7;
  }
  ldv_debugmode(nullptr, 0);
  CloseHandle(goEvent);
  return 0;
}

// The thread tags of the library's threads, found by walking every heap of
// the process as a debugger would: "QuenThreadMagic", then the thread id.
std::vector<DWORD> TaggedThreads() {
  std::vector<DWORD> threads;
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 8);
  heaps.resize(GetProcessHeaps(DWORD(heaps.size()), heaps.data()));
  for (HANDLE heap : heaps) {
    if (!HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry)) {
      if (!(entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) || entry.cbData < 88) continue;
      const auto* b = static_cast<const unsigned char*>(entry.lpData);
      if (std::memcmp(b, "QuenThreadMagic", 16) == 0)
        threads.push_back(DWORD(b[16]) | DWORD(b[17]) << 8 | DWORD(b[18]) << 16 | DWORD(b[19]) << 24);
    }
    HeapUnlock(heap);
  }
  return threads;
}

// The tags are found by the heap walk of the CE forms, which the system's
// tool help cannot do under Wine. A failed open leaves no thread and no tag;
// a session's thread has one tag, which goes with it at the close.
TEST_F(Mip, EachSessionsThreadHasOneTagThatGoesWithItAtTheClose) {
  const size_t before = TaggedThreads().size();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ldv_openex(L"NONE/1"), LDV_OPEN_FAILED);
  EXPECT_EQ(TaggedThreads().size(), before);
  for (int round = 0; round < 3; ++round) {
    const int32_t handle = ldv_openex(kMip);
    ASSERT_GE(handle, 1) << round;
    EXPECT_EQ(TaggedThreads().size(), before + 1) << round;
    EXPECT_EQ(ldv_close(handle), LDV_OK) << round;
    EXPECT_EQ(TaggedThreads().size(), before) << round;
  }
}

// LDV_VNI.DLL is never loaded from the current directory: a copy of this
// program with Velmor.dll but without the driver library, run with the
// current directory where one lies, fails its MIP open.
TEST_F(Mip, ADriverLibraryInTheCurrentDirectoryIsNotLoaded) {
  TempDir program, current;
  const std::wstring self = ProgramPath();
  const std::wstring here = self.substr(0, self.rfind(L'\\'));
  ASSERT_TRUE(CopyFileW(self.c_str(), (program.path() + L"\\copy.exe").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW((here + L"\\Velmor.dll").c_str(), (program.path() + L"\\Velmor.dll").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW((here + L"\\LDV_VNI.dll").c_str(), (current.path() + L"\\LDV_VNI.DLL").c_str(), FALSE));
  std::wstring command = L"\"" + program.path() + L"\\copy.exe\" --planted";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, current.path().c_str(),
                             &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u) << "1: the planted LDV_VNI.DLL was loaded";
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// The child of ADriverLibraryInTheCurrentDirectoryIsNotLoaded: 0 when the
// MIP open fails as it must, 1 when it opened.
int PlantedMain() {
  if (ldv_open(kMip) == LDV_OK) {
    ldv_close(0);
    return 1;
  }
  return 0;
}

// The child of TwoProcessesNeverShareADataEventName: opens, writes its data
// event's name, says ready and holds the connection until told.
int ChildMain(const wchar_t* nameFile, const wchar_t* ready, const wchar_t* done) {
  SimNativeDevice* device = SimNativeDeviceOf(L"LDV_VNI.DLL");
  if (device == nullptr || ldv_open(kMip) != LDV_OK) return 2;
  {
    std::ofstream out(nameFile);
    out << device->EventName() << "\n";
  }
  HANDLE readyEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
  HANDLE doneEvent = OpenEventW(SYNCHRONIZE, FALSE, done);
  if (readyEvent == nullptr || doneEvent == nullptr) return 3;
  SetEvent(readyEvent);
  const bool told = WaitForSingleObject(doneEvent, 30000) == WAIT_OBJECT_0;
  ldv_close(0);
  return told ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv != nullptr && wargc == 5 && std::wstring(wargv[1]) == L"--child")
    return ChildMain(wargv[2], wargv[3], wargv[4]);
  if (wargv != nullptr && wargc == 2 && std::wstring(wargv[1]) == L"--planted") return PlantedMain();
  if (wargv != nullptr && wargc == 5 && std::wstring(wargv[1]) == L"--trace-writer")
    return TraceWriterMain(wargv[2], wargv[3], wargv[4]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
