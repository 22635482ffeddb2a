// debugout.h - the library's debugger output (and its trace lines) on
// stderr, for --debug.
#pragma once

#include <optional>

namespace ldvtool {

// Starts (true) or ends (false) sending the library's debugger output to
// stderr; returns nothing to go on. On Windows, where the library's output
// goes where VELMOR_DEBUG_OUTPUT said at its load (before main), a start with
// that unset runs the same command line in a child process that has it set
// to stderr, and returns the child's exit code, with which the tool ends
// (any code: one of a crashed child is negative as an int).
std::optional<int> DebugOutputToStderr(bool on);

}  // namespace ldvtool
