// lineinput_win32.cpp - console lines on Windows: plain lines from standard
// input, with a prompt when it is a console.
#include "lineinput.h"

#include <vplat/win32.h>

#include <atomic>
#include <cstdio>

namespace ldvtool {

struct LineInput::Impl {
  std::string prompt;
  bool interactive = false;
  std::atomic<bool> woken{false};
};

LineInput::LineInput(const char* prompt) : impl_(std::make_unique<Impl>()) {
  impl_->prompt = prompt;
  // A console, not any character device (NUL is one too).
  DWORD mode = 0;
  impl_->interactive = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

LineInput::~LineInput() = default;

bool LineInput::Interactive() const { return impl_->interactive; }
bool LineInput::CanWake() { return false; }
void LineInput::Wake() { impl_->woken = true; }

bool LineInput::Next(std::string& line) {
  if (impl_->interactive) {
    std::fputs(impl_->prompt.c_str(), stdout);
    std::fflush(stdout);
  }
  line.clear();
  char buf[512];
  bool any = false;
  while (std::fgets(buf, sizeof buf, stdin)) {
    any = true;
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  if (!any || impl_->woken) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

}  // namespace ldvtool
