// A file of the connection layer that includes a header of the backend
// layer above it: built with the connection layer's include root, it must
// not compile. With LAYER_CONTROL defined it keeps to its own layer and
// must compile, which shows that only the upward include fails.
#include "conn/connection.h"
#ifndef LAYER_CONTROL
#include "backend/ldv.h"
#endif

int LayerProbe() { return LDV_SLOTS; }
