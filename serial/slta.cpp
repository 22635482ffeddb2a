// Placeholder until the SLTA/2 link protocol lands: ends the service at once.
#include "serial/service.h"
BYTE RunSltaService(cLdvHandle*) { return 0; }
