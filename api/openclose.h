// openclose.h - the open of an interface on a connection, and the Neuron-ID
// query that it makes unless the kind identifies itself.
#pragma once

#include <vplat/win32.h>

#include "conn/connection.h"

// On the application's thread; holds the connection's csOpenClose
// throughout. In this order: the name is parsed and its row found, the
// row's open makes the link, the service starts, the row's identify (by
// default QueryNeuronId) gets the Neuron ID, the link's description is
// appended to the version text; a failed identify closes again. Answers
// LDV_OK, LDV_ALREADY_OPEN, LDV_OPEN_FAILED or LDV_DEVICE_ERROR, each open
// traced with its name or with what failed.
LONG OpenInterface(cLdvHandle* connection, LPCWSTR name);
// The Neuron-ID query on the connection being opened (csOpenClose held):
// the local read-memory request, written and answered through the
// connection's own write and read. LDV_OK with the Neuron ID stored, or
// LDV_DEVICE_ERROR.
LONG QueryNeuronId(cLdvHandle* connection);
