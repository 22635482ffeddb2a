// debug_capture.h - collects the platform's debugger output in-process.
#pragma once

#include <vplat/hooks.h>

#include <mutex>
#include <string>
#include <vector>

// Registers itself as the debug sink for its lifetime, so output is gathered from construction
// until destruction. The sink is handed this object's address, hence no copies; one mutex guards
// the list between output calls and the test's reads.
class DebugCapture {
 public:
  DebugCapture() { PlatSetDebugSink(&DebugCapture::Sink, this); }
  ~DebugCapture() { PlatSetDebugSink(nullptr, nullptr); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // Every text of one output call, as UTF-8.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }

 private:
  static void Sink(void* context, LPCWSTR text) {
    auto* self = static_cast<DebugCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Converted and stored here, so the list never depends on the caller's buffer.
    self->texts_.push_back(vt::ToUtf8(text));
  }
  std::mutex mutex_;
  std::vector<std::string> texts_;
};
