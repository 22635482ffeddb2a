// Placeholder until the LPS link protocol lands: ends the service at once.
#include "serial/service.h"
BYTE RunLpsService(cLdvHandle*) { return 0; }
