/*
 * Formats into a fixed buffer and writes one line to stderr, cutting text beyond 1022 characters.
 */
#include "log.h"

#include <cstdio>

namespace ldvd {

void LogLine(const char* part, const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line - 1, format, args);
  std::fprintf(stderr, "ldvd: %s%s\n", part, line);
}

}  // namespace ldvd
