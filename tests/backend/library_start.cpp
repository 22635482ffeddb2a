// The library's start function: until it has handed the connection its
// services, an open of an interface that is there fails with -1; once it
// has, the same open succeeds.
#include <velmor/ldv.h>
#include <vplat/testing.h>

#include <gtest/gtest.h>

#include "api/kinds.h"
#include "conn/connection.h"
#include "sim_native.h"
#include "trace/trace.h"

namespace {

TEST(LibraryStart, OpensFailUntilTheStartFunctionHasRun) {
  InitTraceClock();
  InitHandleTable();
  ASSERT_TRUE(PlatRegistryLoadText(kSimStreamDriverRegistry));
  for (const char16_t* name : {u"LDV/LON1:", u"MIP/sim0"}) {
    SCOPED_TRACE(vt::ToUtf8(name));
    EXPECT_EQ(ldv_open(name), LDV_OPEN_FAILED);
    EXPECT_EQ(ldv_openex(name), LDV_OPEN_FAILED);
  }
  StartLibrary();
  StartLibrary();  // a second call changes nothing
  ASSERT_EQ(ldv_open(u"LDV/LON1:"), LDV_OK);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  const int32_t handle = ldv_openex(u"MIP/sim0");
  ASSERT_GE(handle, 1);
  EXPECT_EQ(ldv_close(handle), LDV_OK);
  FreeAllHandles();
  DeleteHandleTable();
}

}  // namespace
