// probe_os_win32.cpp - what ldvtool probe needs of Windows: a PORT is a COM
// number there, and the searches of several ports run at once as child
// processes whose output goes to files of their own.
#include "probe_os.h"

#include <vplat/win32.h>

#include <io.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ldvtool {

unsigned long PortForPath(const std::string& path, bool& set) {
  set = false;
  std::fprintf(stderr, "ldvtool: '%s' is no PORT here: on Windows a PORT is a COM number (3)\n", path.c_str());
  return 0;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {

struct Child {
  PortSearch* result = nullptr;
  HANDLE process = nullptr;
  std::wstring out, err;  // the files of its output
};

std::wstring TempFile() {
  wchar_t dir[MAX_PATH + 1], file[MAX_PATH + 1];
  if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"ldv", 0, file)) return L"";
  return file;
}

HANDLE Inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // The console's CR LF as the Linux build writes it.
  std::string out;
  for (char c : s)
    if (c != '\r') out.push_back(c);
  return out;
}

bool StartSearch(Child& c, const std::vector<std::string>& options) {
  wchar_t self[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return false;
  // The arguments are the tool's own words: a COM number, options and rates.
  std::wstring line = L"\"" + std::wstring(self) + L"\" probe " + std::wstring(c.result->port.begin(), c.result->port.end());
  for (const std::string& o : options) line += L" " + std::wstring(o.begin(), o.end());
  c.out = TempFile();
  c.err = TempFile();
  if (c.out.empty() || c.err.empty()) return false;
  HANDLE out = Inheritable(c.out, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(c.err, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                       CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  for (HANDLE h : {out, err, in})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!started) return false;
  CloseHandle(pi.hThread);
  c.process = pi.hProcess;
  return true;
}

}  // namespace

std::vector<PortSearch> RunSearches(const std::vector<std::string>& ports, const std::vector<std::string>& options,
                                    StopSignals& stop) {
  std::vector<PortSearch> results(ports.size());
  std::vector<Child> children;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    results[i].port = ports[i];
    Child c;
    c.result = &results[i];
    if (StartSearch(c, options)) {
      children.push_back(c);
    } else {
      results[i].err = "ldvtool: could not start the search (error " + std::to_string(GetLastError()) + ")\n";
      if (!c.out.empty()) DeleteFileW(c.out.c_str());
      if (!c.err.empty()) DeleteFileW(c.err.c_str());
    }
  }
  // Each in turn: they run at once, so the wait for the last is the longest.
  bool stopped = false;
  for (Child& c : children) {
    while (WaitForSingleObject(c.process, 100) == WAIT_TIMEOUT) {
      if (!stopped && stop.Stopped()) {
        stopped = true;  // a console's Ctrl-C reaches the searches too; they are ended
        for (Child& other : children) TerminateProcess(other.process, 130);
      }
    }
    DWORD code = 0;
    c.result->exitCode = GetExitCodeProcess(c.process, &code) ? static_cast<int>(code) : -1;
    CloseHandle(c.process);
    c.result->out = ReadAll(c.out);
    c.result->err = ReadAll(c.err);
    DeleteFileW(c.out.c_str());
    DeleteFileW(c.err.c_str());
  }
  return results;
}

}  // namespace ldvtool
