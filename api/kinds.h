// kinds.h - the kind table: one constant row (sKind, conn/connection.h) per
// kind of device name. The name parser finds a name's row here; the open
// hands it to the connection.
#pragma once

#include <vplat/win32.h>

#include "conn/connection.h"

// The row whose prefix is exactly prefix (case counts), or null. Any thread.
const sKind* FindKind(LPCWSTR prefix);
