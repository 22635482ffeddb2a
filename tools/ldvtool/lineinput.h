// lineinput.h - the lines of the console: edited with libedit (history,
// cursor keys) when standard input is a terminal and the build has it,
// plain lines otherwise (from a pipe, for scripts: no prompt then; and on
// Windows).
#pragma once

#include <memory>
#include <string>

namespace ldvtool {

class LineInput {
 public:
  explicit LineInput(const char* prompt);
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // Whether lines are typed at a terminal (a prompt is shown).
  bool Interactive() const;
  // Blocks for the next line (without its end); false at the end of input
  // (Ctrl-D at a terminal) or once Wake() was called. One thread only.
  bool Next(std::string& line);
  // From another thread: makes Next() return false as soon as it can (on
  // Windows, a read already waiting for the console goes on waiting: the
  // caller leaves that thread behind).
  void Wake();
  // Whether Wake() lets Next() return (the caller may join its thread).
  static bool CanWake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ldvtool
