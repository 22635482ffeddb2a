// debugout.cpp - --debug through the platform's debug sink.
#include "debugout.h"

#include <velmor/ldv.hpp>
#include <vplat/hooks.h>

#include <cstdio>
#include <string>

namespace ldvtool {
namespace {

// Writes the library's debugger output to stderr as UTF-8 through a callback set as the platform's
// debug sink; switching off removes it, and the command goes on either way.
void DebugToStderr(void*, LPCWSTR text) {
  if (text == nullptr) return;
  const std::string s = velmor::to_utf8(text);
  std::fputs(s.c_str(), stderr);
}

}  // namespace

std::optional<int> DebugOutputToStderr(bool on) {
  if (on)
    PlatSetDebugSink(DebugToStderr, nullptr);
  else
    PlatSetDebugSink(nullptr, nullptr);
  return std::nullopt;
}

}  // namespace ldvtool
