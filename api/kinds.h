// kinds.h - the kind table: one constant row (sKind, conn/connection.h) per
// kind of device name. The name parser finds a name's row here; the open
// hands it to the connection.
#pragma once

#include <vplat/win32.h>

#include "conn/connection.h"

// The row whose prefix is exactly prefix (case counts), or null. Any thread.
const sKind* FindKind(LPCWSTR prefix);

// Hands the connection the services of the layers above it (the message
// thread's routine). The entry point calls it at process attach, before any
// export can run; white-box tests and benchmarks call it once the handle
// table is made. Until then every open fails with LDV_OPEN_FAILED. A second
// call changes nothing.
void StartLibrary();
