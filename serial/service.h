// service.h - one service of a serial interface, from the open to the close.
//
// Called on the connection's message thread when a service of a serial-kind
// connection begins. Each creates its link protocol object for the
// connection, runs its loop, destroys it and returns: 1 when the service was
// ended by the close routine (hEvClose; RxQueue cleared, hEvClose reset),
// 0 when the message thread has to end (hEvTerminate, a failed wait, or the
// object could not be made).
//
// Hand-off: the run loop sets the connection's hEvServing once it has cleared
// both queues and started its line watcher; the open routine waits for that
// before it writes its first message. Before it returns, the run loop stops
// its line watcher and waits for it to end, so that the watcher never
// outlives the protocol object.
#pragma once

#include <vplat/win32.h>

class cLdvHandle;

BYTE RunSltaService(cLdvHandle* connection);
BYTE RunLpsService(cLdvHandle* connection);
