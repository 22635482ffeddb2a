// library_env.h - the library's start and end for white-box tests linked
// with its layers rather than loaded: what the entry point does at load
// (trace clock, handle table, the start function) before the first test,
// and at unload after the last.
#pragma once

#include <gtest/gtest.h>

#include "api/kinds.h"
#include "conn/connection.h"
#include "trace/trace.h"

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    InitTraceClock();
    InitHandleTable();
    StartLibrary();
  }
  void TearDown() override {
    FreeAllHandles();
    DeleteHandleTable();
  }
};
inline const auto* const kLibraryEnvironment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
