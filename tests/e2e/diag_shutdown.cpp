// Start-up and shut-down of libvelmor.so in a process of its own: the
// program of tests/fixtures/diag loads the library with dlopen, and either
// unloads it or calls exit() with connections open and their threads
// serving. What the entry point printed is read back from the debugger
// output file (VELMOR_DEBUG_OUTPUT).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct HostRun {
  int status = -1;
  std::string out;                 // the program's stdout
  std::vector<std::string> debug;  // lines of the debugger output
  std::vector<std::string> Entry() const {  // the entry point's lines only
    std::vector<std::string> r;
    for (const auto& l : debug)
      if (l.rfind("Velmor!DllMain(", 0) == 0) r.push_back(l);
    return r;
  }
  int Count(const std::string& line) const { return int(std::count(debug.begin(), debug.end(), line)); }
  bool Said(const std::string& fact) const { return ("\n" + out).find("\n" + fact + "\n") != std::string::npos; }
};

HostRun RunHost(const std::string& library, const std::string& mode, const std::string& registry = "") {
  TempDir dir;
  const fs::path debugFile = dir.path() / "debug.txt";
  const fs::path regFile = dir.path() / "registry.reg";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("VELMOR_DEBUG_OUTPUT=", 0) != 0 && v.rfind("VELMOR_REGISTRY=", 0) != 0) env.push_back(v);
  }
  env.push_back("VELMOR_DEBUG_OUTPUT=" + debugFile.string());
  if (!registry.empty()) {
    std::ofstream(regFile) << "REGEDIT4\n\n" << registry;
    env.push_back("VELMOR_REGISTRY=" + regFile.string());
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const ChildRun child =
      RunChild({(TestBinDir() / "diagfix_host").string(), (TestLibDir() / library).string(), mode}, envp.data());
  HostRun run;
  run.status = child.status;
  run.out = child.out;
  std::istringstream in(ReadFileBytes(debugFile));
  for (std::string line; std::getline(in, line);) run.debug.push_back(line);
  return run;
}

bool ExitedCleanly(const HostRun& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// The three lines of one DllMain call, with the instance text of the run.
std::vector<std::string> Call(const std::string& inst, const char* m1, const char* m2, int reason) {
  static const char* const names[] = {"DLL_PROCESS_DETACH", "DLL_PROCESS_ATTACH", "DLL_THREAD_ATTACH",
                                      "DLL_THREAD_DETACH"};
  const std::string tail = " hInst=" + inst + " Reason=" + std::to_string(reason) + "=" + names[reason] + ")";
  return {std::string("Velmor!DllMain(ulZoneMask1=") + m1 + tail,
          std::string("Velmor!DllMain(ulZoneMask2=") + m2 + tail, "Velmor!DllMain(ulZoneMask3=0000FFFF" + tail};
}

std::string InstanceOf(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  const auto at = lines[0].find("hInst=");
  return at == std::string::npos ? "" : lines[0].substr(at + 6, 8);
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One thread through CreateThread and one std::thread: only the first is
// announced.
TEST(DiagShutdown, LoadOneThreadUnloadPrintsTwelveLines) {
  const HostRun r = RunHost("libvelmor.so.7", "thread");
  ASSERT_TRUE(ExitedCleanly(r)) << r.out;
  const auto lines = r.Entry();
  const std::string inst = InstanceOf(lines);
  ASSERT_EQ(inst.size(), 8u);
  EXPECT_EQ(lines, Join({Call(inst, "00000010", "00000010", 1), Call(inst, "0000FFFF", "0000FFFF", 2),
                         Call(inst, "0000FFFF", "0000FFFF", 3), Call(inst, "0000FFFF", "0000FFFF", 0)}));
  EXPECT_TRUE(r.Said("tags-after-unload=0")) << r.out;
}

// The module name is the shared object's file name as the loader holds it,
// cut at the last '.': "libvelmor.so" for the soname libvelmor.so.7 (how a
// program linked with -lvelmor loads it), "libvelmor" for a dlopen of the
// development link libvelmor.so.
TEST(DiagShutdown, ZoneMaskComesFromTheRegistryUnderTheModuleName) {
  struct Case {
    const char* library;
    const char* registry;
    const char* mask2;
  } cases[] = {
      {"libvelmor.so.7", "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"Quenbri\"=dword:00000003\n", "00000003"},
      {"libvelmor.so.7",
       "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"libvelmor.so\"=dword:00000005\n\"Quenbri\"=dword:00000003\n",
       "00000005"},
      {"libvelmor.so",
       "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"Quenbri\"=dword:00000003\n\"libvelmor.so\"=dword:00000005\n"
       "\"libvelmor\"=dword:00000009\n",
       "00000009"},
      // Not 4 bytes long: the mask stays as it was.
      {"libvelmor.so.7", "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"Quenbri\"=\"twelve bytes\"\n", "00000010"},
      {"libvelmor.so.7", "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"Other\"=dword:00000007\n", "00000010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + ": " + c.registry);
    const HostRun r = RunHost(c.library, "thread", c.registry);
    ASSERT_TRUE(ExitedCleanly(r)) << r.out;
    const auto lines = r.Entry();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              Call(InstanceOf(lines), "00000010", c.mask2, 1));
    EXPECT_EQ(lines[3], Call(InstanceOf(lines), "0000FFFF", "0000FFFF", 2)[0]);
  }
}

// Four connections (slot 0 with a failed open, three open on the fixture
// driver, one of them closed again), each with its message thread: the
// unload closes every open one and ends every thread, which removes its tag.
TEST(DiagShutdown, UnloadWithConnectionsOpen) {
  const HostRun r = RunHost("libvelmor.so.7", "unload");
  ASSERT_TRUE(ExitedCleanly(r)) << r.out;
  EXPECT_TRUE(r.Said("msg-thread-tags=4")) << r.out;
  EXPECT_TRUE(r.Said("tags-after-unload=0")) << r.out;
  EXPECT_TRUE(r.Said("tags-at-end=0")) << r.out;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(r.Count("diagfix: open " + std::to_string(i)), 1);
    EXPECT_EQ(r.Count("diagfix: close " + std::to_string(i)), 1);
  }
  // Attach, one thread attach per message thread, detach. The message
  // threads end inside the detach, so they announce no thread detach.
  const auto lines = r.Entry();
  const std::string inst = InstanceOf(lines);
  const auto attach = Call(inst, "0000FFFF", "0000FFFF", 2);
  EXPECT_EQ(lines, Join({Call(inst, "00000010", "00000010", 1), attach, attach, attach, attach,
                         Call(inst, "0000FFFF", "0000FFFF", 0)}));
  // The detach comes after the last thread attach and the closes inside it.
  const auto detach = std::find(r.debug.begin(), r.debug.end(), Call(inst, "0000FFFF", "0000FFFF", 0)[0]);
  EXPECT_EQ(std::count_if(detach, r.debug.end(), [](const std::string& l) { return l.rfind("diagfix: close", 0) == 0; }),
            2);
}

// exit() with the connections open: the loader runs the library's detach
// after the static destructors; it must still close everything and return.
TEST(DiagShutdown, ExitWithConnectionsOpen) {
  const HostRun r = RunHost("libvelmor.so.7", "exit");
  ASSERT_TRUE(ExitedCleanly(r)) << r.out;
  EXPECT_TRUE(r.Said("exiting")) << r.out;
  EXPECT_TRUE(r.Said("tags-at-end=0")) << r.out;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(r.Count("diagfix: close " + std::to_string(i)), 1);
  const auto lines = r.Entry();
  ASSERT_EQ(lines.size(), 18u);
  const auto detach = Call(InstanceOf(lines), "0000FFFF", "0000FFFF", 0);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), detach);
}

}  // namespace

namespace {

// exit() while another thread is inside ldv_open: the detach waits for that
// open to give up on the Neuron ID (about two seconds), then frees the
// connection. No hang; a hang would end the program by its alarm.
TEST(DiagShutdown, ExitWhileAnotherThreadOpens) {
  const HostRun r = RunHost("libvelmor.so.7", "exit-in-open");
  ASSERT_TRUE(ExitedCleanly(r)) << r.out;
  EXPECT_TRUE(r.Said("exiting")) << r.out;
  EXPECT_TRUE(r.Said("tags-at-end=0")) << r.out;
  EXPECT_EQ(r.Count("diagfix: close 1"), 1);
  const auto lines = r.Entry();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            Call(InstanceOf(lines), "0000FFFF", "0000FFFF", 0));
}

}  // namespace
