// The daemon's log: one line on stderr per event, "ldvd: " and the text (a
// part of the daemon puts its own word first, as the bridge puts "mqtt: ").
// Never a secret.
#pragma once

#include <cstdarg>

namespace ldvd {

void LogLine(const char* part, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace ldvd
