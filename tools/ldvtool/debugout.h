// debugout.h - the library's debugger output (and its trace lines) on
// stderr, for --debug.
#pragma once

namespace ldvtool {

// Starts (true) or ends (false) sending the library's debugger output to
// stderr. On Windows, where the library's output goes where
// VELMOR_DEBUG_OUTPUT says from its load on, it says so when that is unset.
void DebugOutputToStderr(bool on);

}  // namespace ldvtool
