// api.cpp - the C interface of libvelmor_diagnose (<velmor/diagnose.h>).
#include <velmor/diagnose.h>

#include <cstring>
#include <new>

#include "explain.h"

namespace {

// Copies text into the caller's buffer, cut at a UTF-8 character boundary
// so that a cut text is still valid UTF-8, with its terminating zero.
void Copy(const std::string& text, char* out, size_t size) {
  if (size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

template <typename F>
int Answer(char* text, size_t size, F explain) {
  try {
    const diagnose::Explanation e = explain();
    Copy(e.text, text, size);
    return e.reason;
  } catch (const std::bad_alloc&) {
    Copy("no memory to explain the failure", text, size);
    return VELMOR_REASON_NONE_FOUND;
  }
}

}  // namespace

extern "C" {

VELMOR_DIAGNOSE_API int velmor_explain_open(const char* device_utf8, int32_t result, char* text, size_t size) {
  if (!device_utf8 || (!text && size != 0)) return -1;
  return Answer(text, size, [&] { return diagnose::ExplainOpen(device_utf8, result); });
}

VELMOR_DIAGNOSE_API int velmor_explain_write(const char* device_utf8, int32_t result, const void* message,
                                             size_t length, char* text, size_t size) {
  if (!device_utf8 || (!text && size != 0)) return -1;
  return Answer(text, size, [&] {
    return diagnose::ExplainWrite(device_utf8, result, static_cast<const std::uint8_t*>(message), length);
  });
}

}  // extern "C"
